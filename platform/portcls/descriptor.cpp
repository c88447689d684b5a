// What a port reads from its miniport's filter descriptor: the checks made
// when the port takes the descriptor and the match of a client's data
// format against a pin's data ranges.
#include <cstring>

#include "portcls/pc_internal.h"

namespace portcls::detail {
namespace {

// Decides which ranges CheckRange reads as a KSDATARANGE_AUDIO. An audio range with any other
// specifier has to be no longer than a plain KSDATARANGE, and its audio limits are not looked at.
bool IsAudioRange(const KSDATARANGE* range) {
    return IsEqualGUID(range->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
           (IsEqualGUID(range->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
            IsEqualGUID(range->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND));
}

// A range GUID of all zeros matches anything.
bool GuidMatches(const GUID& range, const GUID& format) {
    return IsEqualGUID(range, GUID_NULL) || IsEqualGUID(range, format);
}

// Gives the failed checks in this namespace one status and one message prefix. Refuse stores the
// text, so LastError names the entry that was refused.
NTSTATUS Bad(const std::string& what) {
    return Refuse(STATUS_INVALID_PARAMETER, "filter descriptor: " + what);
}

// Walks a driver's table by the driver's own item size, so items may carry more fields than Item
// has. With an itemSize of 40, item 2 starts 80 bytes into the table. A count of 0 passes whatever
// the pointer and the item size hold.
template <class Item>
NTSTATUS CheckItems(const std::string& where, const char* kind, ULONG itemSize, ULONG count,
                    const Item* items, bool needHandler) {
    if (count == 0)
        return STATUS_SUCCESS;
    if (items == nullptr)
        return Bad(where + ": " + std::to_string(count) + " " + kind + " items but no table");
    // A step shorter than Item would make each read run into the next entry, and the last read run
    // past the end of the table.
    if (itemSize < sizeof(Item)) {
        return Bad(where + ": " + kind + " item size " + std::to_string(itemSize) + ", below " +
                   std::to_string(sizeof(Item)));
    }
    for (ULONG i = 0; i < count; ++i) {
        const Item* item = reinterpret_cast<const Item*>(reinterpret_cast<const UCHAR*>(items) +
                                                         size_t(i) * itemSize);
        // ItemsOf later dereferences Set of the property items without a test of its own, so a
        // null one has to stop here.
        if (item->Set == nullptr)
            return Bad(where + ": " + kind + " item " + std::to_string(i) + " has no set");
        // CheckAutomation asks for a handler on property items only; method and event items pass
        // without one.
        if (needHandler && item->Handler == nullptr) {
            return Bad(where + ": " + kind + " item " + std::to_string(i) + " has no handler");
        }
    }
    return STATUS_SUCCESS;
}

// A null table is a valid way to say there is nothing to automate. The three tables are checked in
// turn and the first failure ends the check, so its message is the one kept.
NTSTATUS CheckAutomation(const std::string& where, const PCAUTOMATION_TABLE* table) {
    if (table == nullptr)
        return STATUS_SUCCESS;
    NTSTATUS status = CheckItems(where, "property", table->PropertyItemSize, table->PropertyCount,
                                 table->Properties, true);
    if (NT_SUCCESS(status)) {
        status = CheckItems(where, "method", table->MethodItemSize, table->MethodCount,
                            table->Methods, false);
    }
    if (NT_SUCCESS(status)) {
        status = CheckItems(where, "event", table->EventItemSize, table->EventCount, table->Events,
                            false);
    }
    return status;
}

// The order of the tests is what makes the reads valid: null first, then a FormatSize that covers
// the three GUIDs, then one that covers the audio fields, and only then the cast to
// KSDATARANGE_AUDIO.
NTSTATUS CheckRange(const std::string& where, const KSDATARANGE* range) {
    if (range == nullptr)
        return Bad(where + " is null");
    if (range->FormatSize < sizeof(KSDATARANGE)) {
        return Bad(where + " FormatSize " + std::to_string(range->FormatSize) + ", below " +
                   std::to_string(sizeof(KSDATARANGE)));
    }
    if (!IsAudioRange(range))
        return STATUS_SUCCESS;
    if (range->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
        return Bad(where + " is an audio range of FormatSize " + std::to_string(range->FormatSize) +
                   ", below " + std::to_string(sizeof(KSDATARANGE_AUDIO)));
    }
    const KSDATARANGE_AUDIO* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
    if (audio->MaximumChannels == 0)
        return Bad(where + " allows no channel");
    // Equal limits pass, here and for the frequency below: 16 to 16 bits is a range that holds one
    // width, while 24 to 16 is refused.
    if (audio->MinimumBitsPerSample > audio->MaximumBitsPerSample) {
        return Bad(where + " bits per sample " + std::to_string(audio->MinimumBitsPerSample) +
                   " above its maximum " + std::to_string(audio->MaximumBitsPerSample));
    }
    if (audio->MinimumSampleFrequency > audio->MaximumSampleFrequency) {
        return Bad(where + " sample frequency " + std::to_string(audio->MinimumSampleFrequency) +
                   " above its maximum " + std::to_string(audio->MaximumSampleFrequency));
    }
    return STATUS_SUCCESS;
}

// The caller must have checked PinSize first, so that the whole descriptor can be read. The prefix
// in `where` grows with each level, giving messages such as "pin 1 data range 0 is null".
NTSTATUS CheckPin(ULONG id, const PCPIN_DESCRIPTOR* pin) {
    std::string where = "pin " + std::to_string(id);
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    // Read as the 32-bit words they are: a damaged descriptor may hold any value.
    ULONG flow, communication;
    std::memcpy(&flow, &ks.DataFlow, sizeof(flow));
    std::memcpy(&communication, &ks.Communication, sizeof(communication));
    if (flow != KSPIN_DATAFLOW_IN && flow != KSPIN_DATAFLOW_OUT) {
        return Bad(where + " data flow " + std::to_string(flow) + " is neither in nor out");
    }
    // The known values run from 0 up to KSPIN_COMMUNICATION_BRIDGE, so for an unsigned word one
    // upper bound is enough.
    if (communication > ULONG(KSPIN_COMMUNICATION_BRIDGE)) {
        return Bad(where + " communication " + std::to_string(communication) + " is unknown");
    }
    if (ks.InterfacesCount != 0 && ks.Interfaces == nullptr)
        return Bad(where + " counts interfaces but has no table");
    if (ks.MediumsCount != 0 && ks.Mediums == nullptr)
        return Bad(where + " counts mediums but has no table");
    // Interfaces and mediums may be absent, but a data range may not: MatchDataFormat accepts a
    // format only by finding a range that admits it, so a pin without ranges could never be
    // opened.
    if (ks.DataRangesCount == 0 || ks.DataRanges == nullptr)
        return Bad(where + " has no data range");
    for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
        NTSTATUS status = CheckRange(where + " data range " + std::to_string(r), ks.DataRanges[r]);
        if (!NT_SUCCESS(status))
            return status;
    }
    // KSINSTANCE_INDETERMINATE means no upper limit, so no minimum can be above it. Otherwise a
    // minimum of 2 with a maximum of 1 is refused, and 1 with 1 passes.
    if (pin->MaxFilterInstanceCount != KSINSTANCE_INDETERMINATE &&
        pin->MinFilterInstanceCount > pin->MaxFilterInstanceCount) {
        return Bad(where + " needs " + std::to_string(pin->MinFilterInstanceCount) +
                   " instances but allows " + std::to_string(pin->MaxFilterInstanceCount));
    }
    return CheckAutomation(where + " automation table", pin->AutomationTable);
}

// Checks one end of a connection. PCFILTER_NODE stands for the filter itself, whose pins are
// counted by PinCount: with 3 pins, pin 2 passes and pin 3 is refused. Any other value is a node
// index and must be below NodeCount.
NTSTATUS CheckEnd(const std::string& where, ULONG node, ULONG pin, const PCFILTER_DESCRIPTOR* d) {
    if (node == PCFILTER_NODE) {
        if (pin >= d->PinCount) {
            return Bad(where + " names filter pin " + std::to_string(pin) + " of " +
                       std::to_string(d->PinCount));
        }
    } else if (node >= d->NodeCount) {
        return Bad(where + " names node " + std::to_string(node) + " of " +
                   std::to_string(d->NodeCount));
    }
    return STATUS_SUCCESS;
}

} // namespace

// Steps by the descriptor's PinSize, since a driver's entries may be longer than PCPIN_DESCRIPTOR.
// There is no bounds test here: pinId must be below PinCount, and the descriptor must have passed
// ValidateFilterDescriptor's size check.
const PCPIN_DESCRIPTOR* PinAt(const PCFILTER_DESCRIPTOR* d, ULONG pinId) {
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->Pins) +
                                                     size_t(pinId) * d->PinSize);
}

// The same step for nodes, with the same duty on the caller to keep nodeId below NodeCount.
// Widening the index before the multiplication makes the offset a size_t product rather than a
// ULONG one.
const PCNODE_DESCRIPTOR* NodeAt(const PCFILTER_DESCRIPTOR* d, ULONG nodeId) {
    return reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->Nodes) +
                                                      size_t(nodeId) * d->NodeSize);
}

// Each table's pointer and entry size are checked before the loop that walks it, because PinAt and
// NodeAt rely on both. The first failure is returned at once. Describe and CreatePin read the same
// tables without repeating these tests, so a check dropped here leaves them exposed to null
// pointers and short entries.
NTSTATUS ValidateFilterDescriptor(const PCFILTER_DESCRIPTOR* d, bool waveCyclic) {
    (void)waveCyclic;
    if (d == nullptr)
        return Refuse(STATUS_INVALID_PARAMETER, "the miniport gave no filter descriptor");
    NTSTATUS status = CheckAutomation("filter automation table", d->AutomationTable);
    if (!NT_SUCCESS(status))
        return status;

    if (d->PinCount != 0) {
        if (d->Pins == nullptr)
            return Bad(std::to_string(d->PinCount) + " pins but no pin table");
        // A larger PinSize is accepted and used as the step. A smaller one would make neighbouring
        // entries overlap.
        if (d->PinSize < sizeof(PCPIN_DESCRIPTOR)) {
            return Bad("PinSize " + std::to_string(d->PinSize) + ", below " +
                       std::to_string(sizeof(PCPIN_DESCRIPTOR)));
        }
    }
    for (ULONG p = 0; p < d->PinCount; ++p) {
        status = CheckPin(p, PinAt(d, p));
        if (!NT_SUCCESS(status))
            return status;
    }

    // A filter without nodes is valid and needs neither a table nor a NodeSize.
    if (d->NodeCount != 0) {
        if (d->Nodes == nullptr)
            return Bad(std::to_string(d->NodeCount) + " nodes but no node table");
        if (d->NodeSize < sizeof(PCNODE_DESCRIPTOR)) {
            return Bad("NodeSize " + std::to_string(d->NodeSize) + ", below " +
                       std::to_string(sizeof(PCNODE_DESCRIPTOR)));
        }
    }
    for (ULONG n = 0; n < d->NodeCount; ++n) {
        const PCNODE_DESCRIPTOR* node = NodeAt(d, n);
        // Describe dereferences Type for every node, while a null Name is allowed and tested
        // there.
        if (node->Type == nullptr)
            return Bad("node " + std::to_string(n) + " has no type");
        status = CheckAutomation("node " + std::to_string(n) + " automation table",
                                 node->AutomationTable);
        if (!NT_SUCCESS(status))
            return status;
    }

    if (d->ConnectionCount != 0 && d->Connections == nullptr) {
        return Bad(std::to_string(d->ConnectionCount) + " connections but no connection table");
    }
    // The far end is looked at only when the near one passed, so the message kept is that of the
    // first bad end. An entry here has a fixed size, which is why plain indexing does.
    for (ULONG c = 0; c < d->ConnectionCount; ++c) {
        const PCCONNECTION_DESCRIPTOR& connection = d->Connections[c];
        std::string where = "connection " + std::to_string(c);
        status = CheckEnd(where + " from", connection.FromNode, connection.FromNodePin, d);
        if (NT_SUCCESS(status))
            status = CheckEnd(where + " to", connection.ToNode, connection.ToNodePin, d);
        if (!NT_SUCCESS(status))
            return status;
    }

    if (d->CategoryCount != 0 && d->Categories == nullptr) {
        return Bad(std::to_string(d->CategoryCount) + " categories but no category table");
    }
    return STATUS_SUCCESS;
}

// Returns a pointer into the caller's own record, valid only as long as that record is. The result
// is null when the specifier is neither of the two, or when formatSize is too short for the
// structure the specifier announces, so callers have to test it.
const WAVEFORMATEX* WaveFormatOf(const KSDATAFORMAT* format, ULONG formatSize) {
    if (IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
        formatSize >= sizeof(KSDATAFORMAT_WAVEFORMATEX)) {
        return &reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(format)->WaveFormatEx;
    }
    if (IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND) &&
        formatSize >= sizeof(KSDATAFORMAT_DSOUND)) {
        return &reinterpret_cast<const KSDATAFORMAT_DSOUND*>(format)->BufferDesc.WaveFormatEx;
    }
    return nullptr;
}

// Here GUID_NULL is a wildcard on either side, as both arguments are ranges. GuidMatches above
// treats it so on the range's side only: a format whose subformat is GUID_NULL does not match a
// range that names PCM.
bool RangeGuidsMatch(const KSDATARANGE* range, const KSDATARANGE* other) {
    auto admits = [](const GUID& a, const GUID& b) {
        return IsEqualGUID(a, GUID_NULL) || IsEqualGUID(b, GUID_NULL) || IsEqualGUID(a, b);
    };
    return admits(range->MajorFormat, other->MajorFormat) &&
           admits(range->SubFormat, other->SubFormat) && admits(range->Specifier, other->Specifier);
}

// A missing or badly sized record gives STATUS_INVALID_PARAMETER; a well-formed one that no range
// admits gives STATUS_NO_MATCH. On success the stored error text is left as it was.
NTSTATUS MatchDataFormat(const PCPIN_DESCRIPTOR* pin, ULONG pinId, const KSDATAFORMAT* format,
                         ULONG formatSize) {
    std::string where = "pin " + std::to_string(pinId) + ": ";
    if (format == nullptr)
        return Refuse(STATUS_INVALID_PARAMETER, where + "no data format");
    if (formatSize < sizeof(KSDATAFORMAT)) {
        return Refuse(STATUS_INVALID_PARAMETER, where + "data format of " +
                                                    std::to_string(formatSize) + " bytes, below " +
                                                    std::to_string(sizeof(KSDATAFORMAT)));
    }
    // FormatSize may be less than the bytes given but not more: in a buffer of 100 bytes, 82
    // passes and 120 is refused.
    if (format->FormatSize < sizeof(KSDATAFORMAT) || format->FormatSize > formatSize) {
        return Refuse(STATUS_INVALID_PARAMETER,
                      where + "FormatSize " + std::to_string(format->FormatSize) +
                          " does not fit the " + std::to_string(formatSize) + " bytes given");
    }
    // Kernel streaming matches the three GUIDs only: channels, bits, rate,
    // block alignment and even whether the record is long enough for its
    // wave format are the miniport's to check in NewStream or SetFormat.
    std::string why = "no data range";
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    // The first range that admits all three GUIDs ends the search. Each failed range overwrites
    // `why`, so with several ranges the message tells what differed in the last one, and within it
    // the first GUID that did not match.
    for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
        const KSDATARANGE* range = ks.DataRanges[r];
        std::string which = "data range " + std::to_string(r);
        if (!GuidMatches(range->MajorFormat, format->MajorFormat))
            why = which + ": major format differs";
        else if (!GuidMatches(range->SubFormat, format->SubFormat))
            why = which + ": subformat differs";
        else if (!GuidMatches(range->Specifier, format->Specifier))
            why = which + ": specifier differs";
        else
            return STATUS_SUCCESS;
    }
    return Refuse(STATUS_NO_MATCH,
                  where + "the format matches none of the pin's data ranges (" + why + ")");
}

} // namespace portcls::detail
