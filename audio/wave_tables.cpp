// The constant description of the "Wave" filter: two streaming pins that
// carry 8000 Hz 16-bit mono PCM, two analog bridge pins that join the
// topology filter, an ADC and a DAC between them, and the component id.
#include "pin_descriptors.h"
#include "wave_miniport.h"

namespace {

// Streaming pins take exactly one format. FormatSize is the structure's 84
// bytes rounded up to the 8-byte alignment of a data range.
constinit const KSDATARANGE_AUDIO WavePcmRange = {
    .DataRange =
        {
            .FormatSize = (sizeof(KSDATARANGE_AUDIO) + 7) & ~7u,
            .Flags = 0,
            .SampleSize = 0,
            .Reserved = 0,
            .MajorFormat = {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
            .SubFormat = {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_PCM)},
            .Specifier = {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)},
        },
    .MaximumChannels = 1,
    .MinimumBitsPerSample = 16,
    .MaximumBitsPerSample = 16,
    .MinimumSampleFrequency = 8000,
    .MaximumSampleFrequency = 8000,
};

// The pin descriptor wants non-const range pointers; nothing writes through
// them.
constinit const PKSDATARANGE WavePcmRanges[] = {
    const_cast<PKSDATARANGE>(&WavePcmRange.DataRange),
};

// A streaming pin: one instance at a time, the PCM range, a sink for the
// client's connection.
constexpr PCPIN_DESCRIPTOR StreamingPin(KSPIN_DATAFLOW flow, const GUID* name) {
    return PinDescriptor(1, WavePcmRanges, flow, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, name);
}

// Indexed by the WAVE_PIN_* numbers.
constinit const PCPIN_DESCRIPTOR WavePins[] = {
    // WAVE_PIN_CAPTURE: recorded audio leaves the filter here.
    StreamingPin(KSPIN_DATAFLOW_OUT, &KSAUDFNAME_RECORDING_CONTROL),
    // WAVE_PIN_CAPTURE_BRIDGE: fed by the topology filter's capture output.
    AnalogBridgePin(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO, nullptr),
    // WAVE_PIN_RENDER: playback audio enters the filter here.
    StreamingPin(KSPIN_DATAFLOW_IN, &KSAUDFNAME_VOLUME_CONTROL),
    // WAVE_PIN_RENDER_BRIDGE: feeds the topology filter's playback input.
    AnalogBridgePin(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO, nullptr),
};

// Indexed by the WAVE_NODE_* numbers.
constinit const PCNODE_DESCRIPTOR WaveNodes[] = {
    {.Flags = 0, .AutomationTable = nullptr, .Type = &KSNODETYPE_ADC, .Name = nullptr},
    {.Flags = 0, .AutomationTable = nullptr, .Type = &KSNODETYPE_DAC, .Name = nullptr},
};

constinit const PCCONNECTION_DESCRIPTOR WaveConnections[] = {
    {.FromNode = PCFILTER_NODE,
     .FromNodePin = WAVE_PIN_CAPTURE_BRIDGE,
     .ToNode = WAVE_NODE_ADC,
     .ToNodePin = KSNODEPIN_STANDARD_IN},
    {.FromNode = WAVE_NODE_ADC,
     .FromNodePin = KSNODEPIN_STANDARD_OUT,
     .ToNode = PCFILTER_NODE,
     .ToNodePin = WAVE_PIN_CAPTURE},
    {.FromNode = PCFILTER_NODE,
     .FromNodePin = WAVE_PIN_RENDER,
     .ToNode = WAVE_NODE_DAC,
     .ToNodePin = KSNODEPIN_STANDARD_IN},
    {.FromNode = WAVE_NODE_DAC,
     .FromNodePin = KSNODEPIN_STANDARD_OUT,
     .ToNode = PCFILTER_NODE,
     .ToNodePin = WAVE_PIN_RENDER_BRIDGE},
};

constinit const PCPROPERTY_ITEM WaveFilterProperties[] = {
    {.Set = &KSPROPSETID_General,
     .Id = KSPROPERTY_GENERAL_COMPONENTID,
     .Flags = PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     .Handler = WaveFilterPropertyHandler},
};

constinit const PCAUTOMATION_TABLE WaveFilterAutomation = {
    .PropertyItemSize = sizeof(PCPROPERTY_ITEM),
    .PropertyCount = SIZEOF_ARRAY(WaveFilterProperties),
    .Properties = WaveFilterProperties,
    .MethodItemSize = 0,
    .MethodCount = 0,
    .Methods = nullptr,
    .EventItemSize = 0,
    .EventCount = 0,
    .Events = nullptr,
    .Reserved = 0,
};

} // namespace

constinit const PCFILTER_DESCRIPTOR WaveFilterDescriptor = {
    .Version = 0,
    .AutomationTable = &WaveFilterAutomation,
    .PinSize = sizeof(PCPIN_DESCRIPTOR),
    .PinCount = SIZEOF_ARRAY(WavePins),
    .Pins = WavePins,
    .NodeSize = sizeof(PCNODE_DESCRIPTOR),
    .NodeCount = SIZEOF_ARRAY(WaveNodes),
    .Nodes = WaveNodes,
    .ConnectionCount = SIZEOF_ARRAY(WaveConnections),
    .Connections = WaveConnections,
    .CategoryCount = 0,
    .Categories = nullptr,
};

constinit const KSCOMPONENTID WaveComponentId = {
    // The registered manufacturer id of Microsoft (1), in its GUID form.
    .Manufacturer = {0xD5A47FA8, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}},
    .Product = {0x3C9E61D4, 0x27B8, 0x4F05, {0xA6, 0xD3, 0xE1, 0xB0, 0x4C, 0x72, 0x98, 0x5F}},
    // No component of its own.
    .Component = {0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    // The key under which the installation registers the display name.
    .Name = {0xA7406E2C, 0x91D3, 0x4B6A, {0x8C, 0x15, 0xF0, 0xD2, 0xE3, 0x5B, 0x71, 0x94}},
    .Version = 1,
    .Revision = 0,
};
