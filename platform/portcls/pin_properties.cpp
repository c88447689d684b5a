// The pin properties every port answers for its filter (KSPROPSETID_Pin),
// from the miniport's filter descriptor and the pins open, and the data
// intersection: the miniport's DataRangeIntersection asked first, the
// port's default handler when it answers STATUS_NOT_IMPLEMENTED.
#include <algorithm>
#include <cstring>

#include "portcls/pc_internal.h"

namespace portcls::detail {
namespace {

ULONG QuadAligned(ULONG n) {
    return (n + 7) & ~7u;
}

// The pin a KSP_PIN request names.
NTSTATUS RequestedPin(const PropertyCall& call, ULONG* pinId, const PCPIN_DESCRIPTOR** pin) {
    const ULONG needed = sizeof(KSP_PIN) - sizeof(KSPROPERTY);
    if (call.instanceSize < needed) {
        return Refuse(STATUS_INVALID_BUFFER_SIZE,
                      "pin property: " + std::to_string(call.instanceSize) +
                          " bytes after the KSPROPERTY, a KSP_PIN needs " + std::to_string(needed));
    }
    std::memcpy(pinId, call.instance, sizeof(*pinId));
    const PCFILTER_DESCRIPTOR* d = call.filter->port->descriptor;
    if (*pinId >= d->PinCount) {
        return Refuse(STATUS_INVALID_PARAMETER, "pin property: pin " + std::to_string(*pinId) +
                                                    " of " + std::to_string(d->PinCount));
    }
    *pin = PinAt(d, *pinId);
    return STATUS_SUCCESS;
}

NTSTATUS GetPinTypes(PropertyCall& call) {
    ULONG count = call.filter->port->descriptor->PinCount;
    return AnswerValue(call, &count, sizeof(count));
}

// The instance counts: on this filter instance, on the subdevice, and the
// least a filter needs to run.
enum class Count {
    Filter,
    Global,
    Necessary
};

template <Count kind>
NTSTATUS GetInstances(PropertyCall& call) {
    ULONG id;
    const PCPIN_DESCRIPTOR* pin;
    NTSTATUS status = RequestedPin(call, &id, &pin);
    if (!NT_SUCCESS(status))
        return status;
    if (kind == Count::Necessary) {
        ULONG necessary = pin->MinFilterInstanceCount;
        return AnswerValue(call, &necessary, sizeof(necessary));
    }
    KSPIN_CINSTANCES instances;
    if (kind == Count::Filter) {
        instances.PossibleCount = pin->MaxFilterInstanceCount;
        instances.CurrentCount = call.filter->pinCounts[id];
    } else {
        instances.PossibleCount = pin->MaxGlobalInstanceCount;
        instances.CurrentCount = call.filter->port->globalPinCounts[id];
    }
    return AnswerValue(call, &instances, sizeof(instances));
}

NTSTATUS GetDataFlow(PropertyCall& call) {
    ULONG id;
    const PCPIN_DESCRIPTOR* pin;
    NTSTATUS status = RequestedPin(call, &id, &pin);
    if (!NT_SUCCESS(status))
        return status;
    KSPIN_DATAFLOW flow = pin->KsPinDescriptor.DataFlow;
    return AnswerValue(call, &flow, sizeof(flow));
}

NTSTATUS GetCommunication(PropertyCall& call) {
    ULONG id;
    const PCPIN_DESCRIPTOR* pin;
    NTSTATUS status = RequestedPin(call, &id, &pin);
    if (!NT_SUCCESS(status))
        return status;
    KSPIN_COMMUNICATION communication = pin->KsPinDescriptor.Communication;
    return AnswerValue(call, &communication, sizeof(communication));
}

NTSTATUS GetCategory(PropertyCall& call) {
    ULONG id;
    const PCPIN_DESCRIPTOR* pin;
    NTSTATUS status = RequestedPin(call, &id, &pin);
    if (!NT_SUCCESS(status))
        return status;
    if (pin->KsPinDescriptor.Category == nullptr) {
        // The documentation is silent on a pin without a category; there is
        // none to give.
        return Refuse(STATUS_NOT_FOUND,
                      "pin property: pin " + std::to_string(id) + " has no category");
    }
    return AnswerValue(call, pin->KsPinDescriptor.Category, sizeof(GUID));
}

// A list answered as a KSMULTIPLE_ITEM and its items: no buffer learns the
// whole size (STATUS_BUFFER_OVERFLOW), a ULONG gets the size alone, a
// KSMULTIPLE_ITEM the header alone, a buffer of the whole size everything,
// any other size is too small.
NTSTATUS AnswerList(PropertyCall& call, const std::vector<UCHAR>& list) {
    const ULONG total = ULONG(list.size());
    if (call.capacity == 0) {
        call.valueSize = total;
        return STATUS_BUFFER_OVERFLOW;
    }
    ULONG answered;
    if (call.capacity >= total)
        answered = total;
    else if (call.capacity == sizeof(ULONG) || call.capacity == sizeof(KSMULTIPLE_ITEM))
        answered = call.capacity;
    else {
        call.valueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(call.value, list.data(), answered);
    call.valueSize = answered;
    return STATUS_SUCCESS;
}

NTSTATUS GetDataRanges(PropertyCall& call) {
    ULONG id;
    const PCPIN_DESCRIPTOR* pin;
    NTSTATUS status = RequestedPin(call, &id, &pin);
    if (!NT_SUCCESS(status))
        return status;
    // Each range starts on an 8-byte boundary.
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    std::vector<UCHAR> list(sizeof(KSMULTIPLE_ITEM));
    for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
        const KSDATARANGE* range = ks.DataRanges[r];
        size_t at = list.size();
        list.resize(at + QuadAligned(range->FormatSize), 0);
        std::memcpy(list.data() + at, range, range->FormatSize);
    }
    KSMULTIPLE_ITEM header{ULONG(list.size()), ks.DataRangesCount};
    std::memcpy(list.data(), &header, sizeof(header));
    return AnswerList(call, list);
}

// ---------------------------------------------------------------- data intersection

// A GUID the two ranges agree on: the pin's, unless it is the wildcard.
const GUID& Agreed(const GUID& pin, const GUID& client) {
    return IsEqualGUID(pin, GUID_NULL) ? client : pin;
}

// The port's default intersection, for wave formats: the format lies
// inside both ranges. The documentation does not say which format inside
// them it picks; this one takes the most channels and the highest bits and
// rate both allow, so a miniport that leaves the choice to the port must
// check what it is given in NewStream. Ranges of other specifiers, or of a
// subformat that carries no wave format tag, get no answer from it.
NTSTATUS DefaultIntersection(const KSDATARANGE* client, const KSDATARANGE* pinRange, ULONG capacity,
                             PVOID result, ULONG* resultSize) {
    const GUID& major = Agreed(pinRange->MajorFormat, client->MajorFormat);
    const GUID& sub = Agreed(pinRange->SubFormat, client->SubFormat);
    const GUID& specifier = Agreed(pinRange->Specifier, client->Specifier);
    const bool dsound = IsEqualGUID(specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
    if (!IsEqualGUID(major, KSDATAFORMAT_TYPE_AUDIO) ||
        !(dsound || IsEqualGUID(specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) ||
        !IS_VALID_WAVEFORMATEX_GUID(&sub) || pinRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
        return STATUS_NO_MATCH;
    }
    const KSDATARANGE_AUDIO* a = reinterpret_cast<const KSDATARANGE_AUDIO*>(pinRange);
    ULONG channels = a->MaximumChannels;
    ULONG minBits = a->MinimumBitsPerSample, maxBits = a->MaximumBitsPerSample;
    ULONG minRate = a->MinimumSampleFrequency, maxRate = a->MaximumSampleFrequency;
    // A client range short of the audio fields sets no limits of its own.
    if (client->FormatSize >= sizeof(KSDATARANGE_AUDIO)) {
        const KSDATARANGE_AUDIO* c = reinterpret_cast<const KSDATARANGE_AUDIO*>(client);
        channels = std::min(channels, c->MaximumChannels);
        minBits = std::max(minBits, c->MinimumBitsPerSample);
        maxBits = std::min(maxBits, c->MaximumBitsPerSample);
        minRate = std::max(minRate, c->MinimumSampleFrequency);
        maxRate = std::min(maxRate, c->MaximumSampleFrequency);
    }
    if (channels == 0 || minBits > maxBits || minRate > maxRate || maxBits == 0 ||
        maxBits > 0xFFFF || channels > 0xFFFF) {
        return STATUS_NO_MATCH;
    }
    const ULONG size = dsound ? sizeof(KSDATAFORMAT_DSOUND) : sizeof(KSDATAFORMAT_WAVEFORMATEX);
    *resultSize = size;
    if (capacity == 0)
        return STATUS_BUFFER_OVERFLOW;
    if (capacity < size)
        return STATUS_BUFFER_TOO_SMALL;

    KSDATAFORMAT format{};
    format.FormatSize = size;
    format.MajorFormat = major;
    format.SubFormat = sub;
    format.Specifier = specifier;
    WAVEFORMATEX wave{};
    wave.wFormatTag = EXTRACT_WAVEFORMATEX_ID(&sub);
    wave.nChannels = USHORT(channels);
    wave.nSamplesPerSec = maxRate;
    wave.wBitsPerSample = USHORT(maxBits);
    wave.nBlockAlign = USHORT(channels * ((maxBits + 7) / 8));
    wave.nAvgBytesPerSec = maxRate * wave.nBlockAlign;
    wave.cbSize = 0;
    format.SampleSize = wave.nBlockAlign;
    std::memset(result, 0, size);
    if (dsound) {
        auto* out = static_cast<KSDATAFORMAT_DSOUND*>(result);
        out->DataFormat = format;
        out->BufferDesc.WaveFormatEx = wave;
    } else {
        auto* out = static_cast<KSDATAFORMAT_WAVEFORMATEX*>(result);
        out->DataFormat = format;
        out->WaveFormatEx = wave;
    }
    return STATUS_SUCCESS;
}

// The client's ranges follow the KSP_PIN as a KSMULTIPLE_ITEM: each range
// on an 8-byte boundary, each at least a KSDATARANGE and inside the list.
NTSTATUS ClientRanges(const PropertyCall& call, std::vector<const KSDATARANGE*>* ranges) {
    const ULONG offset = sizeof(KSP_PIN) - sizeof(KSPROPERTY);
    const ULONG available = call.instanceSize - offset;
    const UCHAR* list = call.instance + offset;
    const std::string where = "data intersection: ";
    if (available < sizeof(KSMULTIPLE_ITEM)) {
        return Refuse(STATUS_INVALID_BUFFER_SIZE, where + "no KSMULTIPLE_ITEM after the KSP_PIN");
    }
    KSMULTIPLE_ITEM header;
    std::memcpy(&header, list, sizeof(header));
    if (header.Size < sizeof(header) || header.Size > available) {
        return Refuse(STATUS_INVALID_BUFFER_SIZE,
                      where + "the list's Size " + std::to_string(header.Size) +
                          " is outside the " + std::to_string(available) + " bytes given");
    }
    ULONG at = sizeof(header);
    for (ULONG i = 0; i < header.Count; ++i) {
        if (header.Size - at < sizeof(KSDATARANGE)) {
            return Refuse(STATUS_INVALID_PARAMETER, where + "range " + std::to_string(i) + " of " +
                                                        std::to_string(header.Count) +
                                                        " is beyond the list's end");
        }
        const KSDATARANGE* range = reinterpret_cast<const KSDATARANGE*>(list + at);
        if (range->FormatSize < sizeof(KSDATARANGE) || range->FormatSize > header.Size - at) {
            return Refuse(STATUS_INVALID_PARAMETER,
                          where + "range " + std::to_string(i) + " has FormatSize " +
                              std::to_string(range->FormatSize) + ", outside the list");
        }
        ranges->push_back(range);
        at = std::min(header.Size, QuadAligned(at + range->FormatSize));
    }
    return STATUS_SUCCESS;
}

NTSTATUS GetDataIntersection(PropertyCall& call) {
    ULONG id;
    const PCPIN_DESCRIPTOR* pin;
    NTSTATUS status = RequestedPin(call, &id, &pin);
    if (!NT_SUCCESS(status))
        return status;
    std::vector<const KSDATARANGE*> clientRanges;
    status = ClientRanges(call, &clientRanges);
    if (!NT_SUCCESS(status))
        return status;

    // The client's ranges in its order of preference, each against the
    // pin's ranges whose GUIDs it admits; the first answer stands.
    PMINIPORT miniport = call.filter->port->miniport;
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    for (const KSDATARANGE* client : clientRanges) {
        for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
            PKSDATARANGE pinRange = ks.DataRanges[r];
            if (!RangeGuidsMatch(pinRange, client))
                continue;
            ULONG resultSize = 0;
            ClearError();
            status = miniport->DataRangeIntersection(id, const_cast<PKSDATARANGE>(client), pinRange,
                                                     call.capacity, call.value, &resultSize);
            const bool byPort = status == STATUS_NOT_IMPLEMENTED;
            if (byPort) {
                resultSize = 0;
                status =
                    DefaultIntersection(client, pinRange, call.capacity, call.value, &resultSize);
            }
            if (km::Tracing()) {
                km::Trace("pin " + std::to_string(id) + " data range " + std::to_string(r) + ": " +
                          (byPort ? "the port's default intersection"
                                  : "IMiniport::DataRangeIntersection") +
                          " -> " + StatusText(status) + ", " + std::to_string(resultSize) +
                          " bytes");
            }
            if (status == STATUS_NO_MATCH)
                continue;
            if (NT_SUCCESS(status) && resultSize > call.capacity) {
                km::BugCheck(
                    km::kDriverVerifierDetectedViolation, 0x1014, resultSize, call.capacity, 0,
                    "DataRangeIntersection answered a format of " + std::to_string(resultSize) +
                        " bytes into a buffer of " + std::to_string(call.capacity));
            }
            call.valueSize =
                (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) ? resultSize : 0;
            return status;
        }
    }
    call.valueSize = 0;
    return Refuse(STATUS_NO_MATCH, "data intersection: none of the client's " +
                                       std::to_string(clientRanges.size()) +
                                       " ranges meets one of pin " + std::to_string(id) + "'s");
}

} // namespace

// The port answers these for every pin of its filter; a miniport item of
// the same set and id is never reached. Not modelled: INTERFACES, MEDIUMS,
// PHYSICALCONNECTION, NAME (looked up in the registry's media categories),
// CONSTRAINEDDATARANGES and PROPOSEDATAFORMAT; requests for them go on to
// the miniport's table.
const PortPropertyItem kPortFilterItems[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, KSPROPERTY_TYPE_GET, GetInstances<Count::Filter>},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, GetPinTypes},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET, GetDataFlow},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET, GetDataRanges},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, GetDataIntersection},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_COMMUNICATION, KSPROPERTY_TYPE_GET, GetCommunication},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_GLOBALCINSTANCES, KSPROPERTY_TYPE_GET,
     GetInstances<Count::Global>},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_NECESSARYINSTANCES, KSPROPERTY_TYPE_GET,
     GetInstances<Count::Necessary>},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY, KSPROPERTY_TYPE_GET, GetCategory},
};
const size_t kPortFilterItemCount = sizeof(kPortFilterItems) / sizeof(kPortFilterItems[0]);

} // namespace portcls::detail
