// The topology miniport: its filter description, its life with the adapter
// object, and its node property handlers.
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "driver_fixture.h"
#include "topology_miniport.h"

namespace sco_test {
namespace {

// --- the constant description ---------------------------------------------

TEST(TopologyTables, FilterDescription) {
    const PCFILTER_DESCRIPTOR& d = TopologyFilterDescriptor;
    EXPECT_EQ(d.Version, 0u);
    EXPECT_EQ(d.AutomationTable, nullptr);
    EXPECT_EQ(d.PinSize, sizeof(PCPIN_DESCRIPTOR));
    EXPECT_EQ(d.PinCount, 4u);
    EXPECT_EQ(d.NodeSize, sizeof(PCNODE_DESCRIPTOR));
    EXPECT_EQ(d.NodeCount, 8u);
    EXPECT_EQ(d.ConnectionCount, 6u);
    EXPECT_EQ(d.CategoryCount, 0u);
    EXPECT_EQ(d.Categories, nullptr);

    struct PinRow {
        KSPIN_DATAFLOW flow;
        const GUID* category;
        const GUID* name;
    };
    // The index is the pin number that the connections use: 0 and 1 go in, 2 and 3 come out.
    const PinRow pins[4] = {
        {KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO, nullptr},
        {KSPIN_DATAFLOW_IN, &KSNODETYPE_MICROPHONE, nullptr},
        {KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER, &KSAUDFNAME_VOLUME_CONTROL},
        {KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO, nullptr},
    };
    for (ULONG i = 0; i < d.PinCount; ++i) {
        const PCPIN_DESCRIPTOR& pin = d.Pins[i];
        const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
        // The counts are unsigned, so a sum of 0 means that all three are 0: a bridge pin, which
        // clients cannot open as a stream.
        EXPECT_EQ(pin.MaxGlobalInstanceCount + pin.MaxFilterInstanceCount +
                      pin.MinFilterInstanceCount,
                  0u);
        EXPECT_EQ(pin.AutomationTable, nullptr);
        EXPECT_EQ(ks.InterfacesCount + ks.MediumsCount, 0u);
        EXPECT_EQ(ks.DataFlow, pins[i].flow) << i;
        EXPECT_EQ(ks.Communication, KSPIN_COMMUNICATION_NONE) << i;
        EXPECT_TRUE(IsSameGuid(*ks.Category, *pins[i].category)) << i;
        if (pins[i].name == nullptr) {
            EXPECT_EQ(ks.Name, nullptr) << i;
        } else {
            EXPECT_TRUE(IsSameGuid(*ks.Name, *pins[i].name)) << i;
        }
        // Stops here if the count is wrong, because the next line reads the first range.
        ASSERT_EQ(ks.DataRangesCount, 1u);
        const KSDATARANGE& range = *ks.DataRanges[0];
        // 64 bytes is a plain KSDATARANGE, with no audio limits appended.
        EXPECT_EQ(range.FormatSize, 64u);
        EXPECT_EQ(range.Flags + range.SampleSize + range.Reserved, 0u);
        EXPECT_TRUE(IsSameGuid(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
        EXPECT_TRUE(IsSameGuid(range.SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG));
        EXPECT_TRUE(IsSameGuid(range.Specifier, KSDATAFORMAT_SPECIFIER_NONE));
    }

    struct NodeRow {
        const GUID* type;
        const GUID* name;
        const PCAUTOMATION_TABLE* automation;
    };
    // The index is the node number that the TOPO_ constants, the connections and the mixer tables
    // use, so a row out of place would send a volume request to another control. The sum node has
    // neither name nor automation table.
    const NodeRow nodes[8] = {
        {&KSNODETYPE_VOLUME, &KSAUDFNAME_WAVE_VOLUME, &VolumeNodeAutomation},
        {&KSNODETYPE_MUTE, &KSAUDFNAME_WAVE_MUTE, &MuteNodeAutomation},
        {&KSNODETYPE_VOLUME, &KSAUDFNAME_MIC_VOLUME, &VolumeNodeAutomation},
        {&KSNODETYPE_MUTE, &KSAUDFNAME_MIC_MUTE, &MuteNodeAutomation},
        {&KSNODETYPE_SUM, nullptr, nullptr},
        {&KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME, &VolumeNodeAutomation},
        {&KSNODETYPE_MUTE, &KSAUDFNAME_MASTER_MUTE, &MuteNodeAutomation},
        {&KSNODETYPE_MUX, &KSAUDFNAME_RECORDING_SOURCE, &MuxNodeAutomation},
    };
    for (ULONG i = 0; i < d.NodeCount; ++i) {
        const PCNODE_DESCRIPTOR& node = d.Nodes[i];
        EXPECT_EQ(node.Flags, 0u);
        EXPECT_TRUE(IsSameGuid(*node.Type, *nodes[i].type)) << i;
        EXPECT_EQ(node.AutomationTable, nodes[i].automation) << i;
        if (nodes[i].name == nullptr) {
            EXPECT_EQ(node.Name, nullptr) << i;
        } else {
            EXPECT_TRUE(IsSameGuid(*node.Name, *nodes[i].name)) << i;
        }
    }
}

TEST(TopologyTables, AutomationTablesServeEveryItemWithOneHandler) {
    struct TableRow {
        const PCAUTOMATION_TABLE* table;
        // The table's own property comes first; the CPU resources item follows in each table.
        ULONG firstId;
    };
    for (const TableRow& row : {TableRow{&VolumeNodeAutomation, KSPROPERTY_AUDIO_VOLUMELEVEL},
                                TableRow{&MuteNodeAutomation, KSPROPERTY_AUDIO_MUTE},
                                TableRow{&MuxNodeAutomation, KSPROPERTY_AUDIO_MUX_SOURCE}}) {
        const PCAUTOMATION_TABLE& t = *row.table;
        EXPECT_EQ(t.PropertyItemSize, sizeof(PCPROPERTY_ITEM));
        ASSERT_EQ(t.PropertyCount, 2u);
        EXPECT_EQ(t.MethodItemSize + t.MethodCount + t.EventItemSize + t.EventCount + t.Reserved,
                  0u);
        EXPECT_EQ(t.Methods, nullptr);
        EXPECT_EQ(t.Events, nullptr);
        const ULONG ids[2] = {row.firstId, KSPROPERTY_AUDIO_CPU_RESOURCES};
        // Get is 1, set 2 and basic support 0x200, so 0x203 allows all three and 0x201 leaves out
        // set; the port refuses a set of CPU resources on the strength of this.
        const ULONG flags[2] = {0x203, 0x201};
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(IsSameGuid(*t.Properties[i].Set, KSPROPSETID_Audio));
            EXPECT_EQ(t.Properties[i].Id, ids[i]);
            EXPECT_EQ(t.Properties[i].Flags, flags[i]);
            EXPECT_EQ(t.Properties[i].Handler, TopologyPropertyHandler);
        }
    }
}

TEST(TopologyTables, ConnectionsReachOnlyThePathNodes) {
    const PCFILTER_DESCRIPTOR& d = TopologyFilterDescriptor;
    // Each row is from node, from pin, to node, to pin; a node is entered at its pin 1 and left at
    // its pin 0. Playback runs from filter pin 0 through nodes 0, 4 and 5 to filter pin 2, the
    // microphone from filter pin 1 through node 2 to filter pin 3.
    const PCCONNECTION_DESCRIPTOR expected[6] = {
        {PCFILTER_NODE, 0, 0, 1},
        {0, 0, 4, 1},
        {4, 0, 5, 1},
        {5, 0, PCFILTER_NODE, 2},
        {PCFILTER_NODE, 1, 2, 1},
        {2, 0, PCFILTER_NODE, 3},
    };
    std::set<ULONG> reached;
    for (ULONG i = 0; i < d.ConnectionCount; ++i) {
        const PCCONNECTION_DESCRIPTOR& c = d.Connections[i];
        // The descriptor is four ULONGs without padding, so comparing raw bytes is exact.
        EXPECT_EQ(std::memcmp(&c, &expected[i], sizeof(c)), 0) << "connection " << i;
        if (c.FromNode != PCFILTER_NODE)
            reached.insert(c.FromNode);
        if (c.ToNode != PCFILTER_NODE)
            reached.insert(c.ToNode);
    }
    // The mute nodes and the recording multiplexer appear in no connection; a client reaches them
    // by node number through their properties.
    EXPECT_EQ(reached,
              (std::set<ULONG>{TOPO_WAVE_VOLUME, TOPO_MIC_VOLUME, TOPO_SUM, TOPO_MASTER_VOLUME}));
}

// --- a stand-in adapter that logs what the miniport asks of it ------------

class LoggingAdapter : public IScoAdapter {
public:
    // With false the object refuses IID_IScoAdapter, which makes the miniport's Init fail.
    explicit LoggingAdapter(bool answersScoAdapter) : answers_(answersScoAdapter) {}
    // The tests compare the entries in their order. AddRef logs nothing, so references taken are
    // checked through count.
    std::vector<std::string> log;
    // Starts with the test's own reference. The object lives on the test's stack, so Release
    // counts down and deletes nothing.
    LONG count = 1;

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* out) override {
        if (answers_ && IsSameGuid(iid, IID_IScoAdapter)) {
            *out = static_cast<PSCOADAPTER>(this);
            // A pointer handed out through QueryInterface carries a reference, as COM requires;
            // the caller gives it back with Release.
            AddRef();
            return STATUS_SUCCESS;
        }
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++count); }
    STDMETHODIMP_(ULONG) Release() override {
        log.push_back("Release");
        return ULONG(--count);
    }
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT) override { return Log("Init"); }
    STDMETHODIMP_(PDEVICE_OBJECT) GetDeviceObject() override { return nullptr; }
    STDMETHODIMP_(void) SetWaveServiceGroup(PSERVICEGROUP) override {}
    STDMETHODIMP_(PPORTWAVECYCLIC*) WavePortDestination() override { return nullptr; }
    STDMETHODIMP_(ULONG) GetMute(ULONG) override { return 0; }
    STDMETHODIMP_(void) SetMute(ULONG, ULONG) override {}
    STDMETHODIMP_(ULONG) GetMuxSource() override { return 0; }
    STDMETHODIMP_(void) SetMuxSource(ULONG) override {}
    STDMETHODIMP_(LONG) GetVolume(ULONG, LONG) override { return 0; }
    STDMETHODIMP_(void) SetVolume(ULONG, LONG, LONG) override {}
    // The failure status lets a test see that the miniport's Init goes on regardless.
    STDMETHODIMP_(NTSTATUS) ResetMixer() override { return Log("ResetMixer", STATUS_UNSUCCESSFUL); }
    STDMETHODIMP_(NTSTATUS) LoadMixerSettings() override { return Log("LoadMixerSettings"); }
    STDMETHODIMP_(NTSTATUS) StoreMixerSettings() override {
        // Fails as well, so that the Release expected after it proves that a failed store does not
        // keep the adapter referenced.
        return Log("StoreMixerSettings", STATUS_UNSUCCESSFUL);
    }
    STDMETHODIMP_(const ScoNodeControls*) NodeControls() override { return nullptr; }

private:
    NTSTATUS Log(const char* what, NTSTATUS status = STATUS_SUCCESS) {
        log.push_back(what);
        return status;
    }
    bool answers_;
};

PMINIPORTTOPOLOGY NewTopology() {
    PUNKNOWN unknown = nullptr;
    // The caller owns the one reference the creator leaves; the last Release destroys the
    // miniport.
    EXPECT_EQ(NewScoTopologyMiniport(&unknown, CLSID_PortTopology, nullptr, kResidentPool),
              STATUS_SUCCESS);
    return static_cast<PMINIPORTTOPOLOGY>(unknown);
}

using TopologyMiniportTest = ModelTest;

TEST_F(TopologyMiniportTest, InitResetsTheMixerAndDestructionStoresItOnceBeforeRelease) {
    LoggingAdapter adapter(true);
    PMINIPORTTOPOLOGY miniport = NewTopology();
    // A value that is not null, so that the null below must have been written by GetDescription.
    PPCFILTER_DESCRIPTOR description = reinterpret_cast<PPCFILTER_DESCRIPTOR>(0x1);
    EXPECT_EQ(miniport->GetDescription(&description), STATUS_SUCCESS);
    EXPECT_EQ(description, nullptr);

    // ResetMixer's failure does not fail the filter.
    EXPECT_EQ(miniport->Init(&adapter, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(adapter.log, (std::vector<std::string>{"ResetMixer"}));
    // The test's reference and the one the miniport got from QueryInterface in Init.
    EXPECT_EQ(adapter.count, 2);
    EXPECT_EQ(miniport->GetDescription(&description), STATUS_SUCCESS);
    EXPECT_EQ(description, &TopologyFilterDescriptor);

    EXPECT_EQ(miniport->Release(), 0u);
    // The store has to come first: it goes through the adapter pointer, which must not be used
    // once its reference is given back.
    EXPECT_EQ(adapter.log,
              (std::vector<std::string>{"ResetMixer", "StoreMixerSettings", "Release"}));
    EXPECT_EQ(adapter.count, 1);
}

TEST_F(TopologyMiniportTest, AdapterWithoutTheInterfaceFailsInitAndIsNeverTouchedAgain) {
    LoggingAdapter adapter(false);
    PMINIPORTTOPOLOGY miniport = NewTopology();
    EXPECT_EQ(miniport->Init(&adapter, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    PPCFILTER_DESCRIPTOR description = nullptr;
    EXPECT_EQ(miniport->GetDescription(&description), STATUS_SUCCESS);
    EXPECT_EQ(description, nullptr);
    EXPECT_EQ(miniport->Release(), 0u);
    // With no adapter kept, destruction has nothing to store and nothing to release.
    EXPECT_TRUE(adapter.log.empty());
    EXPECT_EQ(adapter.count, 1);
}

TEST_F(TopologyMiniportTest, QueryTableAndIntersection) {
    PMINIPORTTOPOLOGY miniport = NewTopology();
    for (const GUID* iid : {&IID_IUnknown, &IID_IMiniport, &IID_IMiniportTopology}) {
        PVOID answer = nullptr;
        EXPECT_EQ(miniport->QueryInterface(*iid, &answer), STATUS_SUCCESS);
        EXPECT_EQ(answer, static_cast<PVOID>(miniport));
    }
    // One reference from creation and three from the loop; the four releases at the end match
    // them.
    EXPECT_EQ(CountOf(miniport), 4u);
    PVOID answer = reinterpret_cast<PVOID>(0x1);
    // This is the port's interface, not the miniport's: the answer is nulled and no reference is
    // added.
    EXPECT_EQ(miniport->QueryInterface(IID_IPortTopology, &answer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(CountOf(miniport), 4u);

    unsigned char out[64];
    std::memset(out, 0xEE, sizeof(out));
    ULONG length = 0xEEEEEEEE;
    for (ULONG pin = 0; pin < TOPO_PIN_COUNT; ++pin) {
        EXPECT_EQ(miniport->DataRangeIntersection(pin, nullptr, nullptr, sizeof(out), out, &length),
                  STATUS_NOT_IMPLEMENTED);
    }
    // The length and the buffer keep their fill, so the port gets nothing but the status and has
    // to do the intersection itself.
    EXPECT_EQ(length, 0xEEEEEEEEu);
    EXPECT_EQ(out[0], 0xEE);
    for (int i = 0; i < 4; ++i)
        miniport->Release();
}

TEST_F(TopologyMiniportTest, CreatorWithoutMemory) {
    km::FailPoolTag(kTagCreator);
    // An address that is compared and not followed: a failed creation leaves the caller's pointer
    // as it was.
    PUNKNOWN unknown = reinterpret_cast<PUNKNOWN>(0x1234);
    EXPECT_EQ(NewScoTopologyMiniport(&unknown, CLSID_PortTopology, nullptr, kResidentPool),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(unknown, reinterpret_cast<PUNKNOWN>(0x1234));
}

// --- the node property handlers, with hand-built requests -----------------

constexpr ULONG GET = KSPROPERTY_TYPE_GET;
constexpr ULONG SET = KSPROPERTY_TYPE_SET;
constexpr ULONG BASIC = KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG kNoValue = 0xFFFFFFFF;   // the request carries no value buffer
constexpr LONG kNoInstance = 0x7EEEEEEE; // the request carries no instance buffer

struct HandlerCase {
    const char* name;
    ULONG id;
    ULONG node;
    ULONG verb;
    ULONG valueSize;
    ULONG value; // written into the value buffer first; kNoValue for none
    ULONG instanceSize;
    LONG channel; // the instance's first LONG; kNoInstance for none
    NTSTATUS status;
    // What the handler leaves in ValueSize, on failure too; after a refusal it may be the offered
    // size, the needed size or 0.
    ULONG sizeAfter;
    ULONG valueAfter; // the value buffer's first ULONG afterwards
};
void PrintTo(const HandlerCase& c, std::ostream* os) {
    *os << c.name;
}

// A device added to the model, its adapter initialised with the master
// volume at -2 dB, master mute 2 and source 5, and an initialised miniport.
class TopologyHandlerTest : public ModelTest, public ::testing::WithParamInterface<HandlerCase> {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        device_ = std::make_unique<AddedDevice>();
        adapter_ = NewAdapter();
        ASSERT_EQ(adapter_->Init(device_->Fdo()), STATUS_SUCCESS);
        miniport_ = NewTopology();
        // Runs before the levels are set because Init resets the mixer; values set earlier would
        // be lost.
        ASSERT_EQ(miniport_->Init(adapter_, nullptr, nullptr), STATUS_SUCCESS);
        adapter_->SetVolume(TOPO_MASTER_VOLUME, 0, -0x20000);
        adapter_->SetMute(TOPO_MASTER_MUTE, 2);
        adapter_->SetMuxSource(5);
    }
    void TearDown() override {
        // The miniport goes first, since its destruction stores the settings through the adapter,
        // which in turn needs the device.
        if (miniport_ != nullptr)
            miniport_->Release();
        if (adapter_ != nullptr)
            adapter_->Release();
        device_.reset();
        ModelTest::TearDown();
    }

    NTSTATUS Send(ULONG id, ULONG node, ULONG verb, ULONG valueSize, void* value,
                  ULONG instanceSize, void* instance, ULONG* sizeAfter) {
        // Built here with flags 0x203 for each id, and the handler is called without the port, so
        // a set of CPU resources, null buffers and odd verbs reach it. Its answer for CPU
        // resources is still 0x201, so those flags come from the handler and not from this item.
        PCPROPERTY_ITEM item{&KSPROPSETID_Audio, id, 0x203, TopologyPropertyHandler};
        PCPROPERTY_REQUEST request{};
        // The handler finds the mixer through this target, so it must be a miniport whose Init has
        // succeeded.
        request.MajorTarget = miniport_;
        request.Node = node;
        request.PropertyItem = &item;
        request.Verb = verb;
        request.InstanceSize = instanceSize;
        request.Instance = instance;
        request.ValueSize = valueSize;
        request.Value = value;
        NTSTATUS status = TopologyPropertyHandler(&request);
        *sizeAfter = request.ValueSize;
        return status;
    }

    std::unique_ptr<AddedDevice> device_;
    PSCOADAPTER adapter_ = nullptr;
    PMINIPORTTOPOLOGY miniport_ = nullptr;
};

TEST_P(TopologyHandlerTest, AnswersAsTheMixerHoldsIt) {
    const HandlerCase& c = GetParam();
    alignas(8) unsigned char value[96];
    std::memset(value, 0xEE, sizeof(value));
    if (c.value != kNoValue)
        std::memcpy(value, &c.value, sizeof(c.value));
    // Two LONGs make the 8 bytes of a full instance, the channel first; a smaller instanceSize
    // announces less than is there.
    LONG instance[2] = {c.channel, 0};
    ULONG sizeAfter = 0;
    // Taken before the request, as a refused set must leave the global table where it was.
    const LONG masterGain = NodeGainTable[TOPO_MASTER_VOLUME];

    NTSTATUS status =
        Send(c.id, c.node, c.verb, c.valueSize, c.value == kNoValue ? nullptr : value,
             c.instanceSize, c.channel == kNoInstance ? nullptr : instance, &sizeAfter);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(sizeAfter, c.sizeAfter);
    if (c.value != kNoValue) {
        ULONG first;
        std::memcpy(&first, value, sizeof(first));
        // For a refusal this is the value put in beforehand, which shows that the handler wrote
        // nothing there.
        EXPECT_EQ(first, c.valueAfter) << std::hex << first;
    }
    // A refused request changes nothing in the mixer.
    if (!NT_SUCCESS(status)) {
        EXPECT_EQ(adapter_->GetVolume(TOPO_MASTER_VOLUME, 0), -0x20000);
        EXPECT_EQ(NodeGainTable[TOPO_MASTER_VOLUME], masterGain);
        EXPECT_EQ(adapter_->GetMute(TOPO_MASTER_MUTE), 2u);
        EXPECT_EQ(adapter_->GetMuxSource(), 5u);
    }
}

constexpr ULONG V = KSPROPERTY_AUDIO_VOLUMELEVEL;
constexpr ULONG M = KSPROPERTY_AUDIO_MUTE;
constexpr ULONG X = KSPROPERTY_AUDIO_MUX_SOURCE;
constexpr ULONG C = KSPROPERTY_AUDIO_CPU_RESOURCES;
constexpr ULONG U = 0xEEEEEEEE; // untouched
constexpr NTSTATUS OK = STATUS_SUCCESS;
constexpr NTSTATUS BAD = STATUS_INVALID_PARAMETER;
constexpr NTSTATUS REFUSED = STATUS_INVALID_DEVICE_REQUEST;

// The handlers differ in their size rules. Volume wants exactly 4 bytes; volume and mute answer a
// size query with STATUS_INVALID_PARAMETER, yet leave 4 in ValueSize. The multiplexer takes 4 or
// more and leaves a refused size alone; CPU resources pass on the status of the size check. A
// volume get works for channels 0, 2 and -1 but not for 1. A set above the advertised range,
// 0x60000, is kept as it is. 0xFFFE0000 is the fixture's -0x20000 read as a ULONG. Volume basic
// support answers 4, 40 or 72 bytes, the largest that fits.
INSTANTIATE_TEST_SUITE_P(
    Requests, TopologyHandlerTest,
    ::testing::Values(
        // volume level
        HandlerCase{"VolumeGet", V, 5, GET, 4, 0, 8, 0, OK, 4, 0xFFFE0000},
        HandlerCase{"VolumeGetChannel2", V, 5, GET, 4, 0, 8, 2, OK, 4, 0xFFFE0000},
        HandlerCase{"VolumeGetChannelMinus1", V, 5, GET, 4, 0, 4, -1, OK, 4, 0xFFFE0000},
        HandlerCase{"VolumeGetChannel1", V, 5, GET, 4, 0, 8, 1, REFUSED, 4, 0},
        HandlerCase{"VolumeGetLongValue", V, 5, GET, 8, 0, 8, 0, BAD, 0, 0},
        HandlerCase{"VolumeSizeQuery", V, 5, GET, 0, 0, 8, 0, BAD, 4, 0},
        HandlerCase{"VolumeShortInstance", V, 5, GET, 4, 0, 2, 0, BAD, 0, 0},
        HandlerCase{"VolumeNoValueBuffer", V, 5, GET, 4, kNoValue, 8, 0, BAD, 0, 0},
        HandlerCase{"VolumeNoInstanceBuffer", V, 5, SET, 4, 0, 8, kNoInstance, BAD, 4, 0},
        HandlerCase{"VolumeSetAboveRange", V, 5, SET, 4, 0x60000, 8, 0, OK, 4, 0x60000},
        HandlerCase{"VolumeOtherVerb", V, 5, 0x100, 4, 0, 8, 0, OK, 4, 0},
        HandlerCase{"VolumeBasicSizeQuery", V, 5, BASIC, 0, kNoValue, 0, kNoInstance,
                    STATUS_BUFFER_OVERFLOW, 72, 0},
        HandlerCase{"VolumeBasicShort", V, 5, BASIC, 2, 0, 0, kNoInstance, STATUS_BUFFER_TOO_SMALL,
                    0, 0},
        HandlerCase{"VolumeBasicFlags", V, 5, BASIC, 4, 0, 0, kNoInstance, OK, 4, 0x203},
        HandlerCase{"VolumeBasicDescription", V, 5, BASIC, 56, 0, 0, kNoInstance, OK, 40, 0x203},
        HandlerCase{"VolumeBasicFull", V, 5, BASIC, 96, 0, 0, kNoInstance, OK, 72, 0x203},
        HandlerCase{"VolumeBasicNoValueBuffer", V, 5, BASIC, 72, kNoValue, 0, kNoInstance, BAD, 0,
                    0},
        // mute
        HandlerCase{"MuteGet", M, 6, GET, 4, 0, 8, 0, OK, 4, 2},
        HandlerCase{"MuteSet", M, 6, SET, 4, 7, 8, 0, OK, 4, 7},
        HandlerCase{"MuteNoInstance", M, 6, GET, 4, 0, 0, 0, BAD, 0, 0},
        HandlerCase{"MuteNoInstanceBuffer", M, 6, GET, 4, 0, 4, kNoInstance, BAD, 4, 0},
        HandlerCase{"MuteSizeQuery", M, 6, GET, 0, 0, 8, 0, BAD, 4, 0},
        HandlerCase{"MuteBasic", M, 6, BASIC, 40, 0, 0, kNoInstance, OK, 40, 0x203},
        HandlerCase{"MuteBasicNoValueBuffer", M, 6, BASIC, 40, kNoValue, 0, kNoInstance, BAD, 0, 0},
        // multiplexer
        HandlerCase{"MuxGetLongBuffer", X, 7, GET, 8, 0, 0, kNoInstance, OK, 4, 5},
        HandlerCase{"MuxSet", X, 7, SET, 4, 9, 0, kNoInstance, OK, 4, 9},
        HandlerCase{"MuxShort", X, 7, GET, 3, 0, 0, kNoInstance, BAD, 3, 0},
        HandlerCase{"MuxBasicSizeQuery", X, 7, BASIC, 0, 0, 0, kNoInstance, BAD, 0, 0},
        HandlerCase{"MuxBasic", X, 7, BASIC, 40, 0, 0, kNoInstance, OK, 40, 0x203},
        HandlerCase{"MuxNoValueBuffer", X, 7, GET, 4, kNoValue, 0, kNoInstance, BAD, 4, 0},
        HandlerCase{"MuxBasicNoValueBuffer", X, 7, BASIC, 40, kNoValue, 0, kNoInstance, BAD, 40, 0},
        HandlerCase{"MuxOtherVerb", X, 7, 0x100, 4, 0, 0, kNoInstance, REFUSED, 4, 0},
        // CPU resources
        HandlerCase{"CpuGet", C, 2, GET, 4, 0xAA, 0, kNoInstance, OK, 4, 0},
        HandlerCase{"CpuSizeQuery", C, 6, GET, 0, 0, 0, kNoInstance, STATUS_BUFFER_OVERFLOW, 4, 0},
        HandlerCase{"CpuLongBuffer", C, 6, GET, 8, 0, 0, kNoInstance, STATUS_UNSUCCESSFUL, 0, 0},
        HandlerCase{"CpuNoValueBuffer", C, 6, GET, 4, kNoValue, 0, kNoInstance, STATUS_UNSUCCESSFUL,
                    0, 0},
        HandlerCase{"CpuBasicNoValueBuffer", C, 7, BASIC, 40, kNoValue, 0, kNoInstance, BAD, 0, 0},
        HandlerCase{"CpuBasic", C, 7, BASIC, 40, 0, 0, kNoInstance, OK, 4, 0x201},
        HandlerCase{"CpuSet", C, 5, SET, 4, 0, 0, kNoInstance, REFUSED, 4, 0},
        // anything else
        HandlerCase{"UnknownId", 99, 5, GET, 4, 0, 8, 0, REFUSED, 4, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole answer, and the description alone for a buffer of 40 to 71
// bytes: that part still announces the 72 bytes and the one member list.
TEST_F(TopologyHandlerTest, VolumeBasicSupportDescribesTheSteppedRange) {
    // The 72 bytes as 18 words. The first ten are the description: flags, total size, GUID, type
    // and one member list. The next four are the list's header: stepped ranges, 16 bytes a member,
    // one member. The last four are the member: a step of 0x20000, or 2 dB, then the bounds
    // 0xFFC20000, which is -62 dB, and 0.
    const ULONG expected[18] = {0x203, 72, 0,  0, 0, 0,       VT_I4, 0,          1,
                                0,     2,  16, 1, 0, 0x20000, 0,     0xFFC20000, 0};
    for (const ULONG offered : {72u, 56u, 40u}) {
        SCOPED_TRACE(testing::Message() << offered << "-byte buffer");
        // A buffer that does not hold the whole answer gets the description without a part of the
        // list: 56 bytes offered, 40 written.
        const ULONG answered = offered >= 72 ? 72 : 40;
        alignas(8) unsigned char value[72];
        std::memset(value, 0xEE, sizeof(value));
        ULONG size = 0;
        ASSERT_EQ(Send(V, 5, BASIC, offered, value, 0, nullptr, &size), STATUS_SUCCESS);
        ASSERT_EQ(size, answered);
        // All 72 bytes are copied even after a 40-byte answer, so the loop can see that words 10
        // to 17 kept their fill.
        ULONG words[18];
        std::memcpy(words, value, sizeof(words));
        GUID set;
        std::memcpy(&set, value + 8, sizeof(set));
        EXPECT_TRUE(IsSameGuid(set, KSPROPTYPESETID_General));
        for (ULONG i = 0; i < 18; ++i) {
            if (i >= 2 && i < 6)
                continue; // the GUID
            // For a 40-byte answer, word 9 at byte 36 is the last to be compared with expected;
            // word 10 at byte 40 must be untouched.
            EXPECT_EQ(words[i], 4 * i < answered ? expected[i] : 0xEEEEEEEEu) << "bytes " << 4 * i;
        }
    }
}

// The mute and the multiplexer describe their values by type: a BOOL flag
// and a four-byte integer source.
TEST_F(TopologyHandlerTest, BasicSupportNamesEachControlsValueType) {
    const struct {
        ULONG id;
        ULONG node;
        ULONG type;
    } cases[] = {
        {M, TOPO_MASTER_MUTE, VT_BOOL}, {M, TOPO_MIC_MUTE, VT_BOOL}, {X, TOPO_RECORD_MUX, VT_I4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "property " << c.id << " node " << c.node);
        alignas(8) unsigned char value[40];
        ULONG size = 0;
        ASSERT_EQ(Send(c.id, c.node, BASIC, sizeof(value), value, 0, nullptr, &size),
                  STATUS_SUCCESS);
        // Exactly the size of KSPROPERTY_DESCRIPTION, so the copy below takes in nothing beyond
        // the handler's answer.
        ASSERT_EQ(size, 40u);
        KSPROPERTY_DESCRIPTION description;
        std::memcpy(&description, value, sizeof(description));
        EXPECT_EQ(description.AccessFlags, 0x203u);
        EXPECT_EQ(description.DescriptionSize, 40u);
        EXPECT_TRUE(IsSameGuid(description.PropTypeSet.Set, KSPROPTYPESETID_General));
        EXPECT_EQ(description.PropTypeSet.Id, c.type);
        EXPECT_EQ(description.PropTypeSet.Flags, 0u);
        EXPECT_EQ(description.MembersListCount, 0u);
        EXPECT_EQ(description.Reserved, 0u);
    }
}

TEST_F(TopologyHandlerTest, SetsReachTheMixerUnchanged) {
    LONG level = -100 << 16; // below the advertised range
    LONG channel[2] = {0, 0};
    ULONG size = 0;
    ASSERT_EQ(Send(V, TOPO_MASTER_VOLUME, SET, 4, &level, 8, channel, &size), STATUS_SUCCESS);
    // The handler does not clamp to -62 dB: the record keeps -100 dB, and any finite attenuation
    // from 32 dB on gives gain 1.
    EXPECT_EQ(adapter_->GetVolume(TOPO_MASTER_VOLUME, 0), level);
    EXPECT_EQ(NodeGainTable[TOPO_MASTER_VOLUME], 1);
    ULONG mute = 2;
    ASSERT_EQ(Send(M, TOPO_MASTER_MUTE, SET, 4, &mute, 8, channel, &size), STATUS_SUCCESS);
    EXPECT_EQ(NodeMuteTable[TOPO_MASTER_MUTE], 2u);
}

// A few requests the way a mixer application sends them, through the port.
TEST_F(TopologyMiniportTest, RequestsThroughThePortReachTheHandler) {
    AddedDevice device;
    // Starting the device sets up the filter through the port, unlike the fixture above, which
    // makes the miniport itself; Open needs it done.
    ASSERT_EQ(portcls::StartDevice(device.Fdo()), STATUS_SUCCESS) << portcls::LastError();
    std::unique_ptr<portcls::KsFilter> filter;
    ASSERT_EQ(portcls::KsFilter::Open(device.Fdo(), L"Topology", &filter), STATUS_SUCCESS);

    LONG level = -0x20000;
    ULONG size = sizeof(level);
    EXPECT_EQ(filter->ChannelProperty(TOPO_MASTER_VOLUME, KSPROPSETID_Audio,
                                      KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, 0, &level,
                                      &size),
              STATUS_SUCCESS);
    EXPECT_EQ(NodeGainTable[TOPO_MASTER_VOLUME], 704);
    // Cleared so that the -0x20000 expected below can come just from a get; the refused get for
    // channel 1 comes in between.
    level = 0;
    EXPECT_EQ(filter->ChannelProperty(TOPO_MASTER_VOLUME, KSPROPSETID_Audio,
                                      KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 1, &level,
                                      &size),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(filter->ChannelProperty(TOPO_MASTER_VOLUME, KSPROPSETID_Audio,
                                      KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 0, &level,
                                      &size),
              STATUS_SUCCESS);
    EXPECT_EQ(level, -0x20000);

    ULONG mute = 1;
    size = sizeof(mute);
    EXPECT_EQ(filter->ChannelProperty(TOPO_MIC_MUTE, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
                                      KSPROPERTY_TYPE_SET, 0, &mute, &size),
              STATUS_SUCCESS);
    EXPECT_EQ(NodeMuteTable[TOPO_MIC_MUTE], 1u);

    // The item declares no set: the port refuses before the handler runs.
    ULONG cpu = 0;
    size = sizeof(cpu);
    // Just failure is asked for, since the status is the port's choice and not the handler's.
    EXPECT_NE(filter->Property(TOPO_MIC_VOLUME, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES,
                               KSPROPERTY_TYPE_SET, &cpu, &size),
              STATUS_SUCCESS);
    EXPECT_EQ(filter->Property(TOPO_MIC_VOLUME, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES,
                               KSPROPERTY_TYPE_GET, &cpu, &size),
              STATUS_SUCCESS);
    EXPECT_EQ(cpu, 0u);
}

// Two clients setting one node's volume at once through the port, which
// does not serialise them: whichever set lands last, the node reports the
// level whose gain the data path applies. The two sets overlap in only a few
// nanoseconds of their way, so the clients meet many times, at a different
// offset each round (a set of -32 dB takes longer than one of 0 dB between
// its level and its gain, so one can fall inside the other).
TEST_F(TopologyMiniportTest, SetsOfOneNodeAtOnceLeaveTheReportAndTheDataPathAgreeing) {
    AddedDevice device;
    ASSERT_EQ(portcls::StartDevice(device.Fdo()), STATUS_SUCCESS) << portcls::LastError();
    std::unique_ptr<portcls::KsFilter> clients[2];
    for (auto& client : clients)
        ASSERT_EQ(portcls::KsFilter::Open(device.Fdo(), L"Topology", &client), STATUS_SUCCESS);
    // Far apart in gain, 1 and 1024, so the level of one client left with the gain of the other
    // shows as a disagreement.
    const LONG levels[2] = {-0x200000, 0}; // -32 dB, 0 dB
    constexpr int kRounds = 100000;
    // start holds the number of the round that may run, done the total of finished sets, two for
    // each round.
    std::atomic<int> start{0}, done{0};
    std::atomic<int> lag{0}; // > 0: client 0 waits after the start, < 0: client 1 does
    auto client = [&](int i) {
        for (int round = 1; round <= kRounds; ++round) {
            // Both clients are held here until the main thread opens the round, so their sets
            // start close together.
            while (start.load() < round)
                std::this_thread::yield();
            // One of the two values is negative or both are 0: a lag of 30 makes client 0 spin 30
            // turns and client 1 none.
            const int wait = i == 0 ? lag.load() : -lag.load();
            // volatile keeps the compiler from removing the empty loop.
            for (volatile int spin = 0; spin < wait; spin = spin + 1) {
            }
            LONG level = levels[i];
            ULONG size = sizeof(level);
            EXPECT_EQ(clients[i]->ChannelProperty(TOPO_MASTER_VOLUME, KSPROPSETID_Audio,
                                                  KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET,
                                                  0, &level, &size),
                      STATUS_SUCCESS);
            // Counted after the set has returned; the main thread reads back just when both have.
            ++done;
        }
    };
    std::thread first(client, 0), second(client, 1);
    // A fixed seed gives the same sequence of lags in each run.
    std::minstd_rand random(1);
    int disagreements = 0;
    for (int round = 1; round <= kRounds; ++round) {
        // Gives -100 to 100. It must be stored before start, because a client reads lag as soon as
        // it sees the new round.
        lag = int(random() % 201) - 100;
        start = round;
        // After round 3, for example, done must be 6; until then a set could still be under way
        // and a mismatch would mean nothing.
        while (done.load() < 2 * round)
            std::this_thread::yield();
        LONG reported = 0;
        ULONG size = sizeof(reported);
        EXPECT_EQ(clients[0]->ChannelProperty(TOPO_MASTER_VOLUME, KSPROPSETID_Audio,
                                              KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 0,
                                              &reported, &size),
                  STATUS_SUCCESS);
        // Either order of the sets is right, so the gain is compared with the level reported and
        // not with a fixed one: 1 for -32 dB, 1024 for 0 dB. Counting lets the loop run to its
        // end, as the clients wait for every round.
        disagreements += NodeGainTable[TOPO_MASTER_VOLUME] == GainForLevel(reported) ? 0 : 1;
    }
    // A std::thread destroyed while joinable ends the program, so both are joined before the scope
    // ends.
    first.join();
    second.join();
    EXPECT_EQ(disagreements, 0) << "of " << kRounds << " rounds";
}

} // namespace
} // namespace sco_test
