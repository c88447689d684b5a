// How the two filters' tables describe a pin: one builder for every pin of
// the driver (no interfaces, no mediums, no automation table of its own),
// and the analog bridge pin both filters have.
#pragma once

#include "sco_audio.h"

// A pin with `instances` instances at most, globally and per filter (0: never
// instantiated), its data ranges, direction, communication, category and
// name (null: none).
template <ULONG RangeCount>
constexpr PCPIN_DESCRIPTOR PinDescriptor(ULONG instances, const PKSDATARANGE (&ranges)[RangeCount],
                                         KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication,
                                         const GUID* category, const GUID* name) {
    return {
        .MaxGlobalInstanceCount = instances,
        .MaxFilterInstanceCount = instances,
        .MinFilterInstanceCount = 0,
        .AutomationTable = nullptr,
        .KsPinDescriptor =
            {
                .InterfacesCount = 0,
                .Interfaces = nullptr,
                .MediumsCount = 0,
                .Mediums = nullptr,
                .DataRangesCount = RangeCount,
                .DataRanges = ranges,
                .DataFlow = flow,
                .Communication = communication,
                .Category = category,
                .Name = name,
                .Reserved = 0,
            },
    };
}

// The one data range of a bridge pin: analog audio.
inline constinit const KSDATARANGE AnalogBridgeRange = {
    .FormatSize = sizeof(KSDATARANGE),
    .Flags = 0,
    .SampleSize = 0,
    .Reserved = 0,
    .MajorFormat = {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
    .SubFormat = {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)},
    .Specifier = {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)},
};

// The pin descriptor wants non-const range pointers; nothing writes through
// them.
inline constinit const PKSDATARANGE AnalogBridgeRanges[] = {
    const_cast<PKSDATARANGE>(&AnalogBridgeRange),
};

// An analog bridge pin: never instantiated, it joins the wave filter to the
// topology filter, or stands for the headset's speaker and microphone.
constexpr PCPIN_DESCRIPTOR AnalogBridgePin(KSPIN_DATAFLOW flow, const GUID* category,
                                           const GUID* name) {
    return PinDescriptor(0, AnalogBridgeRanges, flow, KSPIN_COMMUNICATION_NONE, category, name);
}
