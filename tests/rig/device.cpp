/*
 * Takes one simulated device from add to removal and sends it the property requests of a mixer
 * client. The bring-up is a chain that stops at the first refusal: each NTSTATUS goes through
 * Outcome::Of, and the next call is made only while the outcome is ok. The later calls depend on
 * that chain: pins and data intersections go through the Wave filter, levels, mutes and the source
 * through the Topology filter, and neither pointer is checked before use.
 */
#include "rig/device.h"

#include <cstdio>

#include "kernel/kernel_model.h"
#include "sco_audio.h"

namespace rig {

Outcome Outcome::Of(const char* step, NTSTATUS status) {
    // Success keeps the default Outcome, whose null step means that nothing failed. PortCls is
    // asked for its reason only on a failing status.
    if (NT_SUCCESS(status))
        return {};
    return {status, step, portcls::LastError()};
}

KSDATAFORMAT_WAVEFORMATEX LinkFormat() {
    return portcls::MakePcmFormat(8000, 1, 16);
}

std::string Outcome::Describe() const {
    if (ok())
        return "done";
    char hex[16];
    // NTSTATUS is signed, so it is made unsigned for %08X. The text takes ten characters and a
    // terminator, which fits the 16 bytes.
    std::snprintf(hex, sizeof hex, "0x%08X", unsigned(ULONG(status)));
    std::string text =
        std::string(step != nullptr ? step : "a step") + " failed with status " + hex;
    if (!detail.empty())
        text += ": " + detail;
    return text;
}

NTSTATUS Device::Add(portcls::AdapterDriver& driver) {
    // A headset set up by the caller before this call is kept.
    if (!headset)
        headset = std::make_unique<headset::Headset>();
    return driver.AddDevice(headset->Pdo(), &fdo);
}

NTSTATUS Device::Start() {
    return portcls::StartDevice(fdo);
}

Outcome Device::OpenFilters() {
    Outcome outcome =
        Outcome::Of("opening the Wave filter", portcls::KsFilter::Open(fdo, L"Wave", &wave));
    // If the second open fails, the Wave filter stays open until Remove.
    if (outcome.ok()) {
        outcome = Outcome::Of("opening the Topology filter",
                              portcls::KsFilter::Open(fdo, L"Topology", &topology));
    }
    return outcome;
}

Outcome Device::AddAndStart(portcls::AdapterDriver& driver) {
    Outcome outcome = Outcome::Of("adding the device", Add(driver));
    if (outcome.ok())
        outcome = Outcome::Of("starting the device", Start());
    if (outcome.ok())
        outcome = OpenFilters();
    return outcome;
}

NTSTATUS Device::OpenPin(ULONG pin, std::unique_ptr<portcls::KsPin>* out) const {
    const KSDATAFORMAT_WAVEFORMATEX format = LinkFormat();
    return wave->CreatePin(pin, &format.DataFormat, out);
}

NTSTATUS Device::SetLevel(ULONG node, LONG level) const {
    return Channel(node, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, &level, sizeof level);
}

NTSTATUS Device::QueryLevel(ULONG node, LONG* level) const {
    return Channel(node, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, level, sizeof *level);
}

NTSTATUS Device::SetMute(ULONG node, ULONG flag) const {
    return Channel(node, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, &flag, sizeof flag);
}

NTSTATUS Device::QueryMute(ULONG node, ULONG* flag) const {
    return Channel(node, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, flag, sizeof *flag);
}

NTSTATUS Device::QuerySource(ULONG* source) const {
    ULONG size = sizeof *source;
    return topology->Property(TOPO_RECORD_MUX, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE,
                              KSPROPERTY_TYPE_GET, source, &size);
}

NTSTATUS Device::AskDataIntersection(ULONG pin, KSDATARANGE_AUDIO range,
                                     KSDATAFORMAT_WAVEFORMATEX* format, ULONG* size) const {
    struct {
        KSP_PIN pin;
        KSMULTIPLE_ITEM list;
        KSDATARANGE_AUDIO range;
    } request{};
    request.pin.Property.Set = KSPROPSETID_Pin;
    request.pin.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
    request.pin.Property.Flags = KSPROPERTY_TYPE_GET;
    request.pin.PinId = pin;
    // The item's Size counts its own header as well as the one range that follows, as kernel
    // streaming defines it.
    request.list = {sizeof(request.list) + sizeof(request.range), 1};
    request.range = range;
    request.range.DataRange.FormatSize = sizeof(request.range);
    request.range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    return wave->RawProperty(&request, sizeof request, format, size);
}

NTSTATUS Device::Channel(ULONG node, ULONG id, ULONG verb, void* value, ULONG size) const {
    return topology->ChannelProperty(node, KSPROPSETID_Audio, id, verb, 0, value, &size);
}

std::string Device::SettingsKey() const {
    return km::DeviceDriverKeyPath(headset->Pdo()) + "\\Settings";
}

NTSTATUS Device::Remove() {
    // The filters were opened on fdo, so they are closed before it goes. The headset stays, and
    // WaitForCompletions still works afterwards.
    wave.reset();
    topology.reset();
    return portcls::RemoveDevice(fdo);
}

void Device::WaitForCompletions() const {
    if (headset)
        headset->WaitForCompletions();
}

} // namespace rig
