// The topology filter's constant description: pins, nodes, connections and
// the node automation tables. One set serves every device.
#include "topology_miniport.h"

// The one data range of the analog bridge pins.
static const KSDATARANGE BridgeDataRange = {{
    sizeof(KSDATARANGE),
    0,
    0,
    0,
    {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
    {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)},
    {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)},
}};

static const PKSDATARANGE BridgeDataRanges[] = {
    const_cast<PKSDATARANGE>(&BridgeDataRange),
};

#define SCO_BRIDGE_PIN(flow, category, name)                                                       \
    {                                                                                              \
        0, 0, 0, NULL,                                                                             \
            {                                                                                      \
                0,                                                                                 \
                NULL,                                                                              \
                0,                                                                                 \
                NULL,                                                                              \
                SIZEOF_ARRAY(BridgeDataRanges),                                                    \
                BridgeDataRanges,                                                                  \
                flow,                                                                              \
                KSPIN_COMMUNICATION_NONE,                                                          \
                category,                                                                          \
                name,                                                                              \
                {0},                                                                               \
            },                                                                                     \
    }

static const PCPIN_DESCRIPTOR TopologyPins[TOPO_PIN_COUNT] = {
    SCO_BRIDGE_PIN(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO, NULL),      // TOPO_PIN_WAVEOUT_SOURCE
    SCO_BRIDGE_PIN(KSPIN_DATAFLOW_IN, &KSNODETYPE_MICROPHONE, NULL), // TOPO_PIN_MIC_SOURCE
    SCO_BRIDGE_PIN(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER,
                   &KSAUDFNAME_VOLUME_CONTROL),                  // TOPO_PIN_SPEAKER_DEST
    SCO_BRIDGE_PIN(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO, NULL), // TOPO_PIN_WAVEIN_DEST
};

#define SCO_NODE_PROPERTY(id, flags)                                                               \
    { &KSPROPSETID_Audio, id, flags, TopologyPropertyHandler }

static const PCPROPERTY_ITEM VolumeNodeProperties[] = {
    SCO_NODE_PROPERTY(KSPROPERTY_AUDIO_VOLUMELEVEL, PCPROPERTY_ITEM_FLAG_GET |
                                                        PCPROPERTY_ITEM_FLAG_SET |
                                                        PCPROPERTY_ITEM_FLAG_BASICSUPPORT),
    SCO_NODE_PROPERTY(KSPROPERTY_AUDIO_CPU_RESOURCES,
                      PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT),
};

static const PCPROPERTY_ITEM MuteNodeProperties[] = {
    SCO_NODE_PROPERTY(KSPROPERTY_AUDIO_MUTE, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET |
                                                 PCPROPERTY_ITEM_FLAG_BASICSUPPORT),
    SCO_NODE_PROPERTY(KSPROPERTY_AUDIO_CPU_RESOURCES,
                      PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT),
};

static const PCPROPERTY_ITEM MuxNodeProperties[] = {
    SCO_NODE_PROPERTY(KSPROPERTY_AUDIO_MUX_SOURCE, PCPROPERTY_ITEM_FLAG_GET |
                                                       PCPROPERTY_ITEM_FLAG_SET |
                                                       PCPROPERTY_ITEM_FLAG_BASICSUPPORT),
    SCO_NODE_PROPERTY(KSPROPERTY_AUDIO_CPU_RESOURCES,
                      PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT),
};

#define SCO_NODE_AUTOMATION(items)                                                                 \
    { sizeof(PCPROPERTY_ITEM), SIZEOF_ARRAY(items), items, 0, 0, NULL, 0, 0, NULL, 0 }

const PCAUTOMATION_TABLE VolumeNodeAutomation = SCO_NODE_AUTOMATION(VolumeNodeProperties);
const PCAUTOMATION_TABLE MuteNodeAutomation = SCO_NODE_AUTOMATION(MuteNodeProperties);
const PCAUTOMATION_TABLE MuxNodeAutomation = SCO_NODE_AUTOMATION(MuxNodeProperties);

// Indexed by topology node number; the mixer and the data path use the same numbers.
static const PCNODE_DESCRIPTOR TopologyNodes[TOPO_NODE_COUNT] = {
    {0, &VolumeNodeAutomation, &KSNODETYPE_VOLUME, &KSAUDFNAME_WAVE_VOLUME},   // TOPO_WAVE_VOLUME
    {0, &MuteNodeAutomation, &KSNODETYPE_MUTE, &KSAUDFNAME_WAVE_MUTE},         // TOPO_WAVE_MUTE
    {0, &VolumeNodeAutomation, &KSNODETYPE_VOLUME, &KSAUDFNAME_MIC_VOLUME},    // TOPO_MIC_VOLUME
    {0, &MuteNodeAutomation, &KSNODETYPE_MUTE, &KSAUDFNAME_MIC_MUTE},          // TOPO_MIC_MUTE
    {0, NULL, &KSNODETYPE_SUM, NULL},                                          // TOPO_SUM
    {0, &VolumeNodeAutomation, &KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME}, // TOPO_MASTER_VOLUME
    {0, &MuteNodeAutomation, &KSNODETYPE_MUTE, &KSAUDFNAME_MASTER_MUTE},       // TOPO_MASTER_MUTE
    {0, &MuxNodeAutomation, &KSNODETYPE_MUX, &KSAUDFNAME_RECORDING_SOURCE},    // TOPO_RECORD_MUX
};

// Playback: pin 0 -> wave volume -> sum -> master volume -> pin 2.
// Recording: pin 1 -> microphone volume -> pin 3. The mute nodes and the
// multiplexer sit in no connection; they are reached by node number alone.
static const PCCONNECTION_DESCRIPTOR TopologyConnections[] = {
    {PCFILTER_NODE, TOPO_PIN_WAVEOUT_SOURCE, TOPO_WAVE_VOLUME, KSNODEPIN_STANDARD_IN},
    {TOPO_WAVE_VOLUME, KSNODEPIN_STANDARD_OUT, TOPO_SUM, KSNODEPIN_SUM_MUX_IN},
    {TOPO_SUM, KSNODEPIN_SUM_MUX_OUT, TOPO_MASTER_VOLUME, KSNODEPIN_STANDARD_IN},
    {TOPO_MASTER_VOLUME, KSNODEPIN_STANDARD_OUT, PCFILTER_NODE, TOPO_PIN_SPEAKER_DEST},
    {PCFILTER_NODE, TOPO_PIN_MIC_SOURCE, TOPO_MIC_VOLUME, KSNODEPIN_STANDARD_IN},
    {TOPO_MIC_VOLUME, KSNODEPIN_STANDARD_OUT, PCFILTER_NODE, TOPO_PIN_WAVEIN_DEST},
};

const PCFILTER_DESCRIPTOR TopologyFilterDescriptor = {
    0,    // Version
    NULL, // no filter-level properties
    sizeof(PCPIN_DESCRIPTOR),
    SIZEOF_ARRAY(TopologyPins),
    TopologyPins,
    sizeof(PCNODE_DESCRIPTOR),
    SIZEOF_ARRAY(TopologyNodes),
    TopologyNodes,
    SIZEOF_ARRAY(TopologyConnections),
    TopologyConnections,
    0, // no categories
    NULL,
};
