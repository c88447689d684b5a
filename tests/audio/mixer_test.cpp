// Mixer state and the level-to-gain conversion the data path relies on.
#include <cstdio>
#include <iterator>

#include "driver_fixture.h"

namespace sco_test {
namespace {

// The published steps: attenuation bound (raw 16.16 dB) and the gain of the
// band below it.
struct Band {
    // Exclusive: an attenuation of bound - 1 is still in the band, bound itself starts the next.
    // In 16.16, 0x10000 is 1 dB.
    LONG bound;
    LONG gain;
};
// Must stay in ascending order, since GainCases takes the neighbour's gain as the answer at a
// bound. From the last bound, 0x200000 or 32 dB, the gain is 1.
constexpr Band kBands[] = {
    {0x2000, 1024}, {0x7000, 960},  {0x10000, 896}, {0x18000, 832}, {0x20000, 768}, {0x28000, 704},
    {0x30000, 640}, {0x38000, 576}, {0x40000, 512}, {0x48000, 448}, {0x50000, 384}, {0x58000, 320},
    {0x60000, 256}, {0x68000, 224}, {0x70000, 192}, {0x78000, 128}, {0x80000, 112}, {0x90000, 96},
    {0xA0000, 80},  {0xB0000, 64},  {0xC0000, 48},  {0xD0000, 32},  {0xE0000, 16},  {0xF0000, 12},
    {0x100000, 8},  {0x140000, 6},  {0x180000, 5},  {0x1C0000, 3},  {0x200000, 2},
};

struct GainCase {
    LONG level;
    LONG gain;
};
void PrintTo(const GainCase& c, std::ostream* os) {
    *os << "level 0x" << std::hex << static_cast<ULONG>(c.level) << " gain " << std::dec << c.gain;
}

std::vector<GainCase> GainCases() {
    std::vector<GainCase> cases = {
        {0, 1024},
        {0x7FFFFFFF, 1024},                 // the mixer never amplifies
        {-0x3E0000, 1},                     // -62 dB
        {static_cast<LONG>(0x80000001), 1}, // any finite attenuation gives at least 1
        {static_cast<LONG>(0x80000000), 0}, // silence, and only silence, is 0
    };
    // The last attenuation of each band, and the first of the next.
    const size_t count = std::size(kBands);
    for (size_t i = 0; i < count; ++i) {
        // For the first band, -0x1FFF gives 1024 and -0x2000 gives 960; the last band has no
        // neighbour, so -0x200000 gives 1.
        cases.push_back({-(kBands[i].bound - 1), kBands[i].gain});
        cases.push_back({-kBands[i].bound, i + 1 < count ? kBands[i + 1].gain : 1});
    }
    return cases;
}

class GainStepTest : public ModelTest, public ::testing::WithParamInterface<GainCase> {};

TEST_P(GainStepTest, SetVolumeStoresTheBandGain) {
    const GainCase& c = GetParam();
    FunctionalDevice device;
    PSCOADAPTER adapter = NewAdapter();
    ASSERT_EQ(adapter->Init(device.Fdo()), STATUS_SUCCESS);
    // A gain that no level gives, so the check below shows that SetVolume wrote this entry of the
    // global table.
    NodeGainTable[TOPO_MASTER_VOLUME] = -7;
    adapter->SetVolume(TOPO_MASTER_VOLUME, 0, c.level);
    EXPECT_EQ(AsObject(adapter)->Controls.Gain[TOPO_MASTER_VOLUME], c.gain);
    EXPECT_EQ(NodeGainTable[TOPO_MASTER_VOLUME], c.gain);
    EXPECT_EQ(adapter->GetVolume(TOPO_MASTER_VOLUME, 0), c.level); // the level, not the gain
    adapter->Release();
}

INSTANTIATE_TEST_SUITE_P(Levels, GainStepTest, ::testing::ValuesIn(GainCases()),
                         [](const auto& info) {
                             // GoogleTest names may hold just letters, digits and underscores, and
                             // must differ within the suite. The bit pattern avoids a minus sign:
                             // -0x20000 becomes Level_FFFE0000, 14 characters, well within the
                             // buffer.
                             char name[32];
                             std::snprintf(name, sizeof(name), "Level_%08X",
                                           static_cast<unsigned>(info.param.level));
                             return std::string(name);
                         });

class MixerTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        device_ = std::make_unique<FunctionalDevice>();
        adapter_ = NewAdapter();
        ASSERT_EQ(adapter_->Init(device_->Fdo()), STATUS_SUCCESS);
        // Drops what SetUp printed, so that a test can compare the whole debug output with the
        // lines it caused itself.
        km::ClearDebugOutput();
    }
    void TearDown() override {
        if (adapter_ != nullptr)
            adapter_->Release();
        device_.reset();
        ModelTest::TearDown();
    }
    std::unique_ptr<FunctionalDevice> device_;
    PSCOADAPTER adapter_ = nullptr;
};

TEST_F(MixerTest, ResetStateAfterInitLeavesTheGlobalTablesAlone) {
    adapter_->Release();
    // Marks such as an earlier device could leave: the tables are global, so the Init of a new
    // adapter must not overwrite what is in force.
    NodeGainTable[TOPO_MIC_VOLUME] = 224;
    NodeMuteTable[TOPO_MASTER_MUTE] = 1;
    adapter_ = NewAdapter();
    ASSERT_EQ(adapter_->Init(device_->Fdo()), STATUS_SUCCESS);
    for (ULONG node = 0; node < TOPO_NODE_COUNT; ++node) {
        EXPECT_EQ(adapter_->GetVolume(node, 0), -1) << node;
        EXPECT_EQ(adapter_->GetMute(node), 0u) << node;
    }
    EXPECT_EQ(adapter_->GetMuxSource(), 2u);
    EXPECT_EQ(NodeGainTable[TOPO_MIC_VOLUME], 224);
    EXPECT_EQ(NodeMuteTable[TOPO_MASTER_MUTE], 1u);
    // The device's own data path starts where its mixer does: the reset
    // level's gain, nothing muted.
    for (ULONG node = 0; node < TOPO_NODE_COUNT; ++node) {
        EXPECT_EQ(AsObject(adapter_)->Controls.Gain[node], 1024) << node;
        EXPECT_EQ(AsObject(adapter_)->Controls.Mute[node], 0u) << node;
    }
}

TEST_F(MixerTest, SetVolumePrintsNodeChannelLevelAndGain) {
    adapter_->SetVolume(TOPO_MASTER_VOLUME, 1, -0x20000);
    adapter_->SetVolume(TOPO_MIC_VOLUME, -1, static_cast<LONG>(0x80000000));
    // Node and channel are decimal, level and gain hexadecimal: 2c0 is 704, the gain at 2 dB down,
    // and 80000000 is silence with gain 0.
    EXPECT_EQ(km::DebugOutput(), "  Volume[5][1] = fffe0000 2c0\n"
                                 "  Volume[2][-1] = 80000000 0\n");
}

TEST_F(MixerTest, ChannelSelectsNothing) {
    adapter_->SetVolume(TOPO_WAVE_VOLUME, 1, -0x60000);
    // Set on channel 1 and read through 0 and 7: a node holds one level, whatever the channel.
    EXPECT_EQ(adapter_->GetVolume(TOPO_WAVE_VOLUME, 0), -0x60000);
    EXPECT_EQ(adapter_->GetVolume(TOPO_WAVE_VOLUME, 7), -0x60000);
    EXPECT_EQ(NodeGainTable[TOPO_WAVE_VOLUME], 224);
}

TEST_F(MixerTest, MuteFlagsAndSourcePassThroughUnchanged) {
    adapter_->SetMute(TOPO_MASTER_MUTE, 1);
    EXPECT_EQ(NodeMuteTable[TOPO_MASTER_MUTE], 1u);
    // A flag of 2 is kept as 2, not turned into 1, in the record, the global table and the
    // device's controls alike.
    adapter_->SetMute(TOPO_MASTER_MUTE, 2);
    EXPECT_EQ(NodeMuteTable[TOPO_MASTER_MUTE], 2u);
    EXPECT_EQ(adapter_->GetMute(TOPO_MASTER_MUTE), 2u);
    EXPECT_EQ(AsObject(adapter_)->Controls.Mute[TOPO_MASTER_MUTE], 2u);
    adapter_->SetMuxSource(5);
    EXPECT_EQ(adapter_->GetMuxSource(), 5u);
}

TEST_F(MixerTest, NodesPastTheTableChangeNothing) {
    // The valid nodes are 0 to 7: 8 is the first past the end, and 0xFFFFFFFF would catch a
    // comparison made as a signed number.
    for (ULONG node : {8u, 9u, 0xFFFFFFFFu}) {
        adapter_->SetVolume(node, 0, -0x20000);
        adapter_->SetMute(node, 1);
        // A node out of range reads as 0, which differs from the reset level -1 that the valid
        // nodes keep.
        EXPECT_EQ(adapter_->GetVolume(node, 0), 0);
        EXPECT_EQ(adapter_->GetMute(node), 0u);
    }
    for (ULONG node = 0; node < TOPO_NODE_COUNT; ++node) {
        // The global tables hold 0 here, not 1024, because Init fills the device's own controls
        // and leaves these alone.
        EXPECT_EQ(NodeGainTable[node], 0) << node;
        EXPECT_EQ(NodeMuteTable[node], 0u) << node;
        EXPECT_EQ(AsObject(adapter_)->Controls.Gain[node], 1024) << node;
        EXPECT_EQ(AsObject(adapter_)->Controls.Mute[node], 0u) << node;
        EXPECT_EQ(adapter_->GetVolume(node, 0), -1) << node;
    }
    EXPECT_EQ(km::DebugOutput(), "");
}

TEST_F(MixerTest, WithoutTheMixerRecordTheTablesStillFollow) {
    adapter_->Release();
    adapter_ = NewAdapter();
    // The adapter object exists before the fault is armed, so what fails is the mixer record that
    // Init allocates, and Init carries on without it.
    km::FailPoolTag(kTagDriver);
    ASSERT_EQ(adapter_->Init(device_->Fdo()), STATUS_SUCCESS);
    km::ClearFaults();
    EXPECT_EQ(AsObject(adapter_)->Mixer, nullptr);

    adapter_->SetVolume(TOPO_MASTER_VOLUME, 0, -0x70000);
    adapter_->SetMute(TOPO_MIC_MUTE, 1);
    adapter_->SetMuxSource(5);
    EXPECT_EQ(NodeGainTable[TOPO_MASTER_VOLUME], 128);
    EXPECT_EQ(NodeMuteTable[TOPO_MIC_MUTE], 1u);
    EXPECT_EQ(AsObject(adapter_)->Controls.Gain[TOPO_MASTER_VOLUME], 128);
    EXPECT_EQ(AsObject(adapter_)->Controls.Mute[TOPO_MIC_MUTE], 1u);
    // The getters read the record and answer 0 without it, though the gain for -7 dB, 128, is in
    // force.
    EXPECT_EQ(adapter_->GetVolume(TOPO_MASTER_VOLUME, 0), 0);
    EXPECT_EQ(adapter_->GetMute(TOPO_MIC_MUTE), 0u);
    EXPECT_EQ(adapter_->GetMuxSource(), 0u);
    EXPECT_EQ(km::DebugOutput(), "  Volume[5][0] = fff90000 80\n");
}

} // namespace
} // namespace sco_test
