// The constant description of the "Wave" filter: two streaming pins that
// carry 8000 Hz 16-bit mono PCM, two analog bridge pins that join the
// topology filter, an ADC and a DAC between them, and the component id.
#include "wave_miniport.h"

namespace {

// Streaming pins take exactly one format. FormatSize is the structure's 84
// bytes rounded up to the 8-byte alignment of a data range.
constinit const KSDATARANGE_AUDIO WavePcmRange = {
    {{
        (sizeof(KSDATARANGE_AUDIO) + 7) & ~7u,
        0,
        0,
        0,
        {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
        {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_PCM)},
        {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)},
    }},
    1,    // MaximumChannels
    16,   // MinimumBitsPerSample
    16,   // MaximumBitsPerSample
    8000, // MinimumSampleFrequency
    8000, // MaximumSampleFrequency
};

constinit const KSDATARANGE WaveAnalogRange = {{
    sizeof(KSDATARANGE),
    0,
    0,
    0,
    {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
    {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)},
    {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)},
}};

// The pin descriptor wants non-const range pointers; nothing writes through
// them.
constinit const PKSDATARANGE WavePcmRanges[] = {
    const_cast<PKSDATARANGE>(&WavePcmRange.DataRange),
};
constinit const PKSDATARANGE WaveAnalogRanges[] = {
    const_cast<PKSDATARANGE>(&WaveAnalogRange),
};

constinit const PCPIN_DESCRIPTOR WavePins[] = {
    // WAVE_PIN_CAPTURE: recorded audio leaves the filter here.
    {1,
     1,
     0,
     nullptr,
     {0,
      nullptr,
      0,
      nullptr,
      1,
      WavePcmRanges,
      KSPIN_DATAFLOW_OUT,
      KSPIN_COMMUNICATION_SINK,
      &KSCATEGORY_AUDIO,
      &KSAUDFNAME_RECORDING_CONTROL,
      {0}}},
    // WAVE_PIN_CAPTURE_BRIDGE: fed by the topology filter's capture output.
    {0,
     0,
     0,
     nullptr,
     {0,
      nullptr,
      0,
      nullptr,
      1,
      WaveAnalogRanges,
      KSPIN_DATAFLOW_IN,
      KSPIN_COMMUNICATION_NONE,
      &KSCATEGORY_AUDIO,
      nullptr,
      {0}}},
    // WAVE_PIN_RENDER: playback audio enters the filter here.
    {1,
     1,
     0,
     nullptr,
     {0,
      nullptr,
      0,
      nullptr,
      1,
      WavePcmRanges,
      KSPIN_DATAFLOW_IN,
      KSPIN_COMMUNICATION_SINK,
      &KSCATEGORY_AUDIO,
      &KSAUDFNAME_VOLUME_CONTROL,
      {0}}},
    // WAVE_PIN_RENDER_BRIDGE: feeds the topology filter's playback input.
    {0,
     0,
     0,
     nullptr,
     {0,
      nullptr,
      0,
      nullptr,
      1,
      WaveAnalogRanges,
      KSPIN_DATAFLOW_OUT,
      KSPIN_COMMUNICATION_NONE,
      &KSCATEGORY_AUDIO,
      nullptr,
      {0}}},
};

constinit const PCNODE_DESCRIPTOR WaveNodes[] = {
    {0, nullptr, &KSNODETYPE_ADC, nullptr}, // WAVE_NODE_ADC
    {0, nullptr, &KSNODETYPE_DAC, nullptr}, // WAVE_NODE_DAC
};

constinit const PCCONNECTION_DESCRIPTOR WaveConnections[] = {
    {PCFILTER_NODE, WAVE_PIN_CAPTURE_BRIDGE, WAVE_NODE_ADC, KSNODEPIN_STANDARD_IN},
    {WAVE_NODE_ADC, KSNODEPIN_STANDARD_OUT, PCFILTER_NODE, WAVE_PIN_CAPTURE},
    {PCFILTER_NODE, WAVE_PIN_RENDER, WAVE_NODE_DAC, KSNODEPIN_STANDARD_IN},
    {WAVE_NODE_DAC, KSNODEPIN_STANDARD_OUT, PCFILTER_NODE, WAVE_PIN_RENDER_BRIDGE},
};

constinit const PCPROPERTY_ITEM WaveFilterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, WaveFilterPropertyHandler},
};

constinit const PCAUTOMATION_TABLE WaveFilterAutomation = {
    sizeof(PCPROPERTY_ITEM),
    sizeof(WaveFilterProperties) / sizeof(WaveFilterProperties[0]),
    WaveFilterProperties,
    0,
    0,
    nullptr,
    0,
    0,
    nullptr,
    0,
};

} // namespace

constinit const PCFILTER_DESCRIPTOR WaveFilterDescriptor = {
    0,
    &WaveFilterAutomation,
    sizeof(PCPIN_DESCRIPTOR),
    sizeof(WavePins) / sizeof(WavePins[0]),
    WavePins,
    sizeof(PCNODE_DESCRIPTOR),
    sizeof(WaveNodes) / sizeof(WaveNodes[0]),
    WaveNodes,
    sizeof(WaveConnections) / sizeof(WaveConnections[0]),
    WaveConnections,
    0,
    nullptr,
};

constinit const KSCOMPONENTID WaveComponentId = {
    // The registered manufacturer id of Microsoft (1), in its GUID form.
    {0xD5A47FA8, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}},
    // Product
    {0x3C9E61D4, 0x27B8, 0x4F05, {0xA6, 0xD3, 0xE1, 0xB0, 0x4C, 0x72, 0x98, 0x5F}},
    // Component: none
    {0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    // Name: the key under which the installation registers the display name
    {0xA7406E2C, 0x91D3, 0x4B6A, {0x8C, 0x15, 0xF0, 0xD2, 0xE3, 0x5B, 0x71, 0x94}},
    1, // Version
    0, // Revision
};
