// The topology filter's constant description: pins, nodes, connections and
// the node automation tables. One set serves every device.
#include "pin_descriptors.h"
#include "topology_miniport.h"

namespace {

// Indexed by the TOPO_PIN_* numbers. Every pin of this filter is an analog
// bridge: to the wave filter, or the headset's speaker or microphone.
constinit const PCPIN_DESCRIPTOR TopologyPins[TOPO_PIN_COUNT] = {
    AnalogBridgePin(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO, nullptr),      // TOPO_PIN_WAVEOUT_SOURCE
    AnalogBridgePin(KSPIN_DATAFLOW_IN, &KSNODETYPE_MICROPHONE, nullptr), // TOPO_PIN_MIC_SOURCE
    AnalogBridgePin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER,
                    &KSAUDFNAME_VOLUME_CONTROL),                     // TOPO_PIN_SPEAKER_DEST
    AnalogBridgePin(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO, nullptr), // TOPO_PIN_WAVEIN_DEST
};

// Builds one property entry. Every entry names the same handler, which tells properties apart by
// Id alone, so a new property needs a case in TopologyPropertyHandler as well as an entry here;
// without the case it is answered STATUS_INVALID_DEVICE_REQUEST. Flags declares the verbs the
// entry supports and should agree with what the handler accepts.
#define SCO_NODE_PROPERTY(id, flags)                                                               \
    { .Set = &KSPROPSETID_Audio, .Id = id, .Flags = flags, .Handler = TopologyPropertyHandler }

// Shared by the wave, microphone and master volume nodes. The CPU-resources entry carries no set
// flag, in step with HandleCpuResources, which answers only get and basic support.
constinit const PCPROPERTY_ITEM VolumeNodeProperties[] = {
    SCO_NODE_PROPERTY(KSPROPERTY_AUDIO_VOLUMELEVEL, PCPROPERTY_ITEM_FLAG_GET |
                                                        PCPROPERTY_ITEM_FLAG_SET |
                                                        PCPROPERTY_ITEM_FLAG_BASICSUPPORT),
    SCO_NODE_PROPERTY(KSPROPERTY_AUDIO_CPU_RESOURCES,
                      PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT),
};

// Shared by the three mute nodes. They lie on no connection, yet their properties work like the
// others, since a request names its node by number and needs no path through the filter.
constinit const PCPROPERTY_ITEM MuteNodeProperties[] = {
    SCO_NODE_PROPERTY(KSPROPERTY_AUDIO_MUTE, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET |
                                                 PCPROPERTY_ITEM_FLAG_BASICSUPPORT),
    SCO_NODE_PROPERTY(KSPROPERTY_AUDIO_CPU_RESOURCES,
                      PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT),
};

// Used by the one multiplexer node. HandleMuxSource does not pass the node number on, so a second
// node given this table would read and change the same selection.
constinit const PCPROPERTY_ITEM MuxNodeProperties[] = {
    SCO_NODE_PROPERTY(KSPROPERTY_AUDIO_MUX_SOURCE, PCPROPERTY_ITEM_FLAG_GET |
                                                       PCPROPERTY_ITEM_FLAG_SET |
                                                       PCPROPERTY_ITEM_FLAG_BASICSUPPORT),
    SCO_NODE_PROPERTY(KSPROPERTY_AUDIO_CPU_RESOURCES,
                      PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT),
};

} // namespace

// Wraps a property array into an automation table with no methods or events. The argument must be
// the array itself, not a pointer to it, because the count is taken from its size: two entries
// give a PropertyCount of 2. PropertyItemSize is the stride by which the port driver steps from
// entry to entry. The initialisers have to stay in the order of the structure's members, as C++
// requires of designated initialisers.
#define SCO_NODE_AUTOMATION(items)                                                                 \
    {                                                                                              \
        .PropertyItemSize = sizeof(PCPROPERTY_ITEM), .PropertyCount = SIZEOF_ARRAY(items),         \
        .Properties = items, .MethodItemSize = 0, .MethodCount = 0, .Methods = nullptr,            \
        .EventItemSize = 0, .EventCount = 0, .Events = nullptr, .Reserved = 0                      \
    }

// The three automation tables stand outside the unnamed namespace because the header declares them
// extern, while the arrays they point to stay private. constinit makes the build fail if a table
// would need code to run at load time to fill it in.
constinit const PCAUTOMATION_TABLE VolumeNodeAutomation = SCO_NODE_AUTOMATION(VolumeNodeProperties);
// Nodes refer to these tables by address, so a change here reaches every node of the kind: for
// mute, the wave, microphone and master nodes together.
constinit const PCAUTOMATION_TABLE MuteNodeAutomation = SCO_NODE_AUTOMATION(MuteNodeProperties);
// Only TOPO_RECORD_MUX points here. TOPO_SUM has no automation table at all and so offers no
// properties.
constinit const PCAUTOMATION_TABLE MuxNodeAutomation = SCO_NODE_AUTOMATION(MuxNodeProperties);

namespace {

// Indexed by topology node number; the mixer and the data path use the same numbers.
constinit const PCNODE_DESCRIPTOR TopologyNodes[TOPO_NODE_COUNT] = {
    // TOPO_WAVE_VOLUME
    {.Flags = 0,
     .AutomationTable = &VolumeNodeAutomation,
     .Type = &KSNODETYPE_VOLUME,
     .Name = &KSAUDFNAME_WAVE_VOLUME},
    // TOPO_WAVE_MUTE
    {.Flags = 0,
     .AutomationTable = &MuteNodeAutomation,
     .Type = &KSNODETYPE_MUTE,
     .Name = &KSAUDFNAME_WAVE_MUTE},
    // TOPO_MIC_VOLUME
    {.Flags = 0,
     .AutomationTable = &VolumeNodeAutomation,
     .Type = &KSNODETYPE_VOLUME,
     .Name = &KSAUDFNAME_MIC_VOLUME},
    // TOPO_MIC_MUTE
    {.Flags = 0,
     .AutomationTable = &MuteNodeAutomation,
     .Type = &KSNODETYPE_MUTE,
     .Name = &KSAUDFNAME_MIC_MUTE},
    // TOPO_SUM
    {.Flags = 0, .AutomationTable = nullptr, .Type = &KSNODETYPE_SUM, .Name = nullptr},
    // TOPO_MASTER_VOLUME
    {.Flags = 0,
     .AutomationTable = &VolumeNodeAutomation,
     .Type = &KSNODETYPE_VOLUME,
     .Name = &KSAUDFNAME_MASTER_VOLUME},
    // TOPO_MASTER_MUTE
    {.Flags = 0,
     .AutomationTable = &MuteNodeAutomation,
     .Type = &KSNODETYPE_MUTE,
     .Name = &KSAUDFNAME_MASTER_MUTE},
    // TOPO_RECORD_MUX
    {.Flags = 0,
     .AutomationTable = &MuxNodeAutomation,
     .Type = &KSNODETYPE_MUX,
     .Name = &KSAUDFNAME_RECORDING_SOURCE},
};

// Playback: pin 0 -> wave volume -> sum -> master volume -> pin 2.
// Recording: pin 1 -> microphone volume -> pin 3. The mute nodes and the
// multiplexer sit in no connection; they are reached by node number alone.
constinit const PCCONNECTION_DESCRIPTOR TopologyConnections[] = {
    {.FromNode = PCFILTER_NODE,
     .FromNodePin = TOPO_PIN_WAVEOUT_SOURCE,
     .ToNode = TOPO_WAVE_VOLUME,
     .ToNodePin = KSNODEPIN_STANDARD_IN},
    {.FromNode = TOPO_WAVE_VOLUME,
     .FromNodePin = KSNODEPIN_STANDARD_OUT,
     .ToNode = TOPO_SUM,
     .ToNodePin = KSNODEPIN_SUM_MUX_IN},
    {.FromNode = TOPO_SUM,
     .FromNodePin = KSNODEPIN_SUM_MUX_OUT,
     .ToNode = TOPO_MASTER_VOLUME,
     .ToNodePin = KSNODEPIN_STANDARD_IN},
    {.FromNode = TOPO_MASTER_VOLUME,
     .FromNodePin = KSNODEPIN_STANDARD_OUT,
     .ToNode = PCFILTER_NODE,
     .ToNodePin = TOPO_PIN_SPEAKER_DEST},
    {.FromNode = PCFILTER_NODE,
     .FromNodePin = TOPO_PIN_MIC_SOURCE,
     .ToNode = TOPO_MIC_VOLUME,
     .ToNodePin = KSNODEPIN_STANDARD_IN},
    {.FromNode = TOPO_MIC_VOLUME,
     .FromNodePin = KSNODEPIN_STANDARD_OUT,
     .ToNode = PCFILTER_NODE,
     .ToNodePin = TOPO_PIN_WAVEIN_DEST},
};

} // namespace

// The root that Init stores and GetDescription hands to the port. The counts follow from the
// arrays, here 4 pins, 8 nodes and 6 connections, so a longer array needs no edit in this place.
// Connections name pins and nodes by their position, so reordering either array without its TOPO_
// numbers would rewire the filter and send volume or mute requests to the wrong control. With no
// categories listed, the port driver's defaults for a topology filter apply.
constinit const PCFILTER_DESCRIPTOR TopologyFilterDescriptor = {
    .Version = 0,
    .AutomationTable = nullptr, // no filter-level properties
    .PinSize = sizeof(PCPIN_DESCRIPTOR),
    .PinCount = SIZEOF_ARRAY(TopologyPins),
    .Pins = TopologyPins,
    .NodeSize = sizeof(PCNODE_DESCRIPTOR),
    .NodeCount = SIZEOF_ARRAY(TopologyNodes),
    .Nodes = TopologyNodes,
    .ConnectionCount = SIZEOF_ARRAY(TopologyConnections),
    .Connections = TopologyConnections,
    .CategoryCount = 0,
    .Categories = nullptr,
};
