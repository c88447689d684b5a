// Property requests through the port's dispatch: the item is found by set
// and id in the filter's or the node's automation table, a verb the item
// does not declare is refused, and the handler gets the request the client
// described. And the filter description an inspector reads.
#include "fakes.h"

namespace {

using fake::Seen;

class Properties : public fake::StartedDevice {
protected:
    void SetUp() override {
        StartedDevice::SetUp();
        ASSERT_EQ(portcls::KsFilter::Open(fdo, L"Wave", &wave), STATUS_SUCCESS);
        ASSERT_EQ(portcls::KsFilter::Open(fdo, L"Topology", &topology), STATUS_SUCCESS);
    }
    void TearDown() override {
        wave.reset();
        topology.reset();
        StartedDevice::TearDown();
    }
    std::unique_ptr<portcls::KsFilter> wave, topology;
};

TEST_F(Properties, AFilterItemGetsTheRequestAtPassiveLevel) {
    ULONG value = 0, size = sizeof(value);
    ASSERT_EQ(wave->Property(portcls::kFilterNode, KSPROPSETID_General,
                             KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET, &value, &size),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(Seen().calls, 1);
    EXPECT_EQ(Seen().node, portcls::kFilterNode);
    EXPECT_EQ(Seen().minorTarget, nullptr);
    EXPECT_EQ(Seen().verb, ULONG(KSPROPERTY_TYPE_GET));
    EXPECT_EQ(Seen().instanceSize, 0u);
    EXPECT_EQ(Seen().irql, PASSIVE_LEVEL);
    // The major target is the miniport, as its wave-cyclic interface.
    PVOID miniport = nullptr;
    ASSERT_EQ(Seen().majorTarget->QueryInterface(IID_IMiniportWaveCyclic, &miniport),
              STATUS_SUCCESS);
    EXPECT_EQ(miniport, Seen().majorTarget);
    static_cast<PUNKNOWN>(miniport)->Release();
}

TEST_F(Properties, ANodeItemGetsTheNodeAndTheChannel) {
    LONG level = 0;
    ULONG size = sizeof(level);
    ASSERT_EQ(topology->ChannelProperty(0, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                        KSPROPERTY_TYPE_GET, 3, &level, &size),
              STATUS_SUCCESS);
    EXPECT_EQ(Seen().node, 0u);
    EXPECT_EQ(Seen().id, ULONG(KSPROPERTY_AUDIO_VOLUMELEVEL));
    EXPECT_EQ(Seen().verb, ULONG(KSPROPERTY_TYPE_GET)); // without the topology flag
    ASSERT_EQ(Seen().instanceSize, 8u);                 // the channel and the reserved word
    LONG channel;
    std::memcpy(&channel, Seen().instance.data(), sizeof(channel));
    EXPECT_EQ(channel, 3);

    ULONG newLevel = 77;
    size = sizeof(newLevel);
    ASSERT_EQ(topology->ChannelProperty(0, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                        KSPROPERTY_TYPE_SET, 0, &newLevel, &size),
              STATUS_SUCCESS);
    EXPECT_EQ(fake::SetValue(), 77u);
}

TEST_F(Properties, ASizeQueryHasNoValueBufferAndReportsTheSize) {
    ULONG size = 0;
    EXPECT_EQ(topology->Property(0, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES,
                                 KSPROPERTY_TYPE_GET, nullptr, &size),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_FALSE(Seen().valuePresent);
    EXPECT_EQ(Seen().valueSize, 0u);
    EXPECT_EQ(size, 4u);
}

struct Refusal {
    const char* name;
    bool onTopology;
    ULONG node;
    const GUID* set;
    ULONG id;
    ULONG verb;
    NTSTATUS expected;
};

const Refusal kRefusals[] = {
    {"NoFilterItems", true, portcls::kFilterNode, &KSPROPSETID_Audio, 4, KSPROPERTY_TYPE_GET,
     STATUS_PROPSET_NOT_FOUND},
    {"NodeWithoutItems", true, 1, &KSPROPSETID_Audio, 13, KSPROPERTY_TYPE_GET,
     STATUS_PROPSET_NOT_FOUND},
    {"OtherSet", true, 0, &KSPROPSETID_General, 4, KSPROPERTY_TYPE_GET, STATUS_PROPSET_NOT_FOUND},
    {"OtherId", true, 0, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET,
     STATUS_NOT_FOUND},
    {"UndeclaredSet", true, 0, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES,
     KSPROPERTY_TYPE_SET, STATUS_INVALID_DEVICE_REQUEST},
    {"UndeclaredBasicSupport", true, 0, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES,
     KSPROPERTY_TYPE_BASICSUPPORT, STATUS_INVALID_DEVICE_REQUEST},
    {"NoVerb", true, 0, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 0,
     STATUS_INVALID_DEVICE_REQUEST},
    {"UnknownVerb", true, 0, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SETSUPPORT, STATUS_INVALID_DEVICE_REQUEST},
    {"NodeOutOfRange", true, 9, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     KSPROPERTY_TYPE_GET, STATUS_INVALID_DEVICE_REQUEST},
    {"WaveSetOfAGetItem", false, portcls::kFilterNode, &KSPROPSETID_General, 0, KSPROPERTY_TYPE_SET,
     STATUS_INVALID_DEVICE_REQUEST},
};

class Refusals : public Properties, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, TheHandlerIsNotCalled) {
    const Refusal& r = GetParam();
    ULONG value = 0, size = sizeof(value);
    portcls::KsFilter* filter = r.onTopology ? topology.get() : wave.get();
    EXPECT_EQ(filter->Property(r.node, *r.set, r.id, r.verb, &value, &size), r.expected);
    EXPECT_FALSE(portcls::LastError().empty());
    EXPECT_EQ(Seen().calls, 0);
}

INSTANTIATE_TEST_SUITE_P(All, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                             return info.param.name;
                         });

TEST_F(Properties, MalformedRequestsAreRefused) {
    KSNODEPROPERTY request{};
    request.Property.Set = KSPROPSETID_Audio;
    request.Property.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
    request.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
    ULONG value = 0, size = sizeof(value);
    EXPECT_EQ(topology->RawProperty(&request, sizeof(KSPROPERTY) - 1, &value, &size),
              STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(topology->RawProperty(&request, sizeof(KSPROPERTY), &value, &size),
              STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(topology->RawProperty(&request, sizeof(request), nullptr, &size),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Seen().calls, 0);
    // The same header, whole, reaches the item with no instance data.
    EXPECT_EQ(topology->RawProperty(&request, sizeof(request), &value, &size), STATUS_SUCCESS);
    EXPECT_EQ(Seen().instanceSize, 0u);
}

TEST_F(Properties, OnlyRegisteredFiltersOpen) {
    std::unique_ptr<portcls::KsFilter> none;
    EXPECT_EQ(portcls::KsFilter::Open(fdo, L"wave2", &none), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(none, nullptr);
}

TEST_F(Properties, TheDescriptionShowsPinsNodesConnectionsAndItems) {
    portcls::FilterDescription w = wave->Describe();
    EXPECT_TRUE(w.waveCyclic);
    ASSERT_EQ(w.pins.size(), 4u);
    EXPECT_EQ(w.pins[0].dataFlow, KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(w.pins[2].communication, KSPIN_COMMUNICATION_SINK);
    EXPECT_EQ(w.pins[2].maxFilterInstances, 1u);
    ASSERT_EQ(w.pins[2].dataRanges.size(), 1u);
    EXPECT_TRUE(w.pins[2].dataRanges[0].audio);
    EXPECT_EQ(w.pins[2].dataRanges[0].maximumSampleFrequency, 8000u);
    EXPECT_FALSE(w.pins[1].dataRanges[0].audio);
    EXPECT_TRUE(IsEqualGUID(w.pins[1].dataRanges[0].subFormat, KSDATAFORMAT_SUBTYPE_ANALOG));
    ASSERT_EQ(w.properties.size(), 1u);
    EXPECT_EQ(w.properties[0].flags,
              ULONG(PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT));
    EXPECT_EQ(w.nodes.size(), 2u);
    EXPECT_EQ(w.connections.size(), 4u);
    EXPECT_EQ(w.physicalConnections.size(), 2u);

    portcls::FilterDescription t = topology->Describe();
    EXPECT_FALSE(t.waveCyclic);
    ASSERT_EQ(t.nodes.size(), 2u);
    EXPECT_TRUE(IsEqualGUID(t.nodes[0].type, KSNODETYPE_VOLUME));
    EXPECT_TRUE(t.nodes[0].hasName);
    EXPECT_EQ(t.nodes[0].properties.size(), 2u);
    EXPECT_TRUE(t.nodes[1].properties.empty());
    EXPECT_FALSE(t.nodes[1].hasName);
}

} // namespace
