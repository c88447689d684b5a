// The three volume levels kept in the device's registry key between starts.
#include <cstring>
#include <optional>

#include "driver_fixture.h"

namespace sco_test {
namespace {

// Index i pairs a node with the value name at kValueNames[i], and the levels and gains of a
// LoadCase follow the same order, so the arrays must be changed together.
constexpr ULONG kVolumeNodes[3] = {TOPO_WAVE_VOLUME, TOPO_MIC_VOLUME, TOPO_MASTER_VOLUME};
// The order is also the order of the writes: StoreStopsAtTheFirstFailingWrite lets the first
// write, WaveVol, through and fails the second, MicVol.
constexpr const char* kValueNames[3] = {"WaveVol", "MicVol", "MasterVol"};
// One raw step below 0 dB. It differs from 0, the level given to a value that is not stored, while
// both have gain 1024, so just the level tells a skipped value from a defaulted one.
constexpr LONG kResetLevel = -1;
constexpr LONG kResetGain = 1024;        // the gain of the reset level
constexpr LONG kEarlierLevel = -0x60000; // set before the reset: gain 224

// Copies at most four bytes and leaves the rest zero, so a size other than 4 makes data of the
// wrong length for a level: on little-endian x86 Bytes(-0x20000, 2) is 00 00 and Bytes(-0x20000,
// 8) is 00 00 FE FF followed by four zeros.
std::vector<uint8_t> Bytes(LONG value, size_t size = 4) {
    std::vector<uint8_t> bytes(size, 0);
    std::memcpy(bytes.data(), &value, std::min(size, sizeof(value)));
    return bytes;
}

struct Stored {
    const char* name;
    ULONG type;
    std::vector<uint8_t> data;
};

// RegistryOpen fails the driver key; SubkeyOpen opens it and fails "Settings".
enum class Fault {
    None,
    QueryBuffer,
    RegistryOpen,
    SubkeyOpen
};

struct LoadCase {
    const char* name;
    bool subkeyExists;
    std::vector<Stored> stored;
    Fault fault;
    // Independent of the levels: a load can apply a stored level and still report failure, as when
    // the value queried last is absent.
    bool loadSucceeds;
    LONG levels[3]; // after the load, nodes 0, 2, 5
    LONG gains[3];  // what the data path applies to them
};
void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

// A device added to the model with its adapter object initialised, as the
// topology miniport finds it when it resets the mixer.
class SettingsTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        device_ = std::make_unique<AddedDevice>();
        adapter_ = NewAdapter();
        ASSERT_EQ(adapter_->Init(device_->Fdo()), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Disarms what a test left behind when an assertion returned early, so that the release
        // below and the test that follows run without injected failures.
        km::ClearFaults();
        if (adapter_ != nullptr)
            adapter_->Release();
        device_.reset();
        // Every load and store closes both keys it opened, on every path.
        EXPECT_EQ(km::OpenRegistryHandleCount(), 0u) << "registry keys left open";
        ModelTest::TearDown();
    }
    std::unique_ptr<AddedDevice> device_;
    // Holds one counted reference that TearDown gives back; a test that releases it itself must
    // put a new adapter here, or the pointer would be released twice.
    PSCOADAPTER adapter_ = nullptr;
};

class SettingsLoadTest : public SettingsTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(SettingsLoadTest, ResetMixerAppliesStoredLevelsOrDefaults) {
    const LoadCase& c = GetParam();
    const std::string key = device_->SettingsKeyPath();
    if (c.subkeyExists)
        km::RegCreateKey(key);
    for (const Stored& value : c.stored)
        km::RegSetValue(key, value.name, value.type, value.data);
    // Levels, mutes and the source set before the reset: the reset takes them
    // all back, in the record and in what the data path applies, before
    // anything is loaded.
    for (ULONG node : kVolumeNodes)
        adapter_->SetVolume(node, 0, kEarlierLevel);
    for (ULONG node = 0; node < TOPO_NODE_COUNT; ++node)
        adapter_->SetMute(node, 1);
    adapter_->SetMuxSource(5);

    switch (c.fault) {
        case Fault::None: break;
        case Fault::QueryBuffer: km::FailPoolTag(kTagRegistry); break;
        case Fault::RegistryOpen: km::FailSite(km::FaultSite::RegistryOpen); break;
        // The 1 lets one open through, so the driver key opens and the next open, that of the
        // subkey, fails.
        case Fault::SubkeyOpen: km::FailSite(km::FaultSite::RegistryOpen, 1); break;
    }
    NTSTATUS status = adapter_->ResetMixer();
    km::ClearFaults();

    EXPECT_EQ(NT_SUCCESS(status), c.loadSucceeds) << std::hex << status;
    if (c.fault == Fault::QueryBuffer) {
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    }
    const ScoNodeControls& applied = AsObject(adapter_)->Controls;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(adapter_->GetVolume(kVolumeNodes[i], 0), c.levels[i]) << kValueNames[i];
        EXPECT_EQ(applied.Gain[kVolumeNodes[i]], c.gains[i]) << kValueNames[i];
    }
    for (ULONG node = 0; node < TOPO_NODE_COUNT; ++node) {
        EXPECT_EQ(adapter_->GetMute(node), 0u) << node;
        EXPECT_EQ(applied.Mute[node], 0u) << node;
    }
    EXPECT_EQ(adapter_->GetMuxSource(), 2u);
    // A load never writes: what was there is all there is.
    if (c.fault != Fault::RegistryOpen) {
        EXPECT_TRUE(km::RegKeyExists(key));
        // A default is not written back, so the count stays as prepared: 0 values after a first
        // start, 1 where just MicVol was stored.
        EXPECT_EQ(km::RegValues(key).size(), c.stored.size());
    }
}

// The most negative LONG stands for silence and has gain 0; the next level up, 0x80000001, still
// gives 1.
const LONG kSilence = static_cast<LONG>(0x80000000);

// What happens to a value depends on its length, not its type. Four bytes are a level, even as
// REG_BINARY; two or eight bytes are skipped and leave the reset level -1; twelve bytes, like an
// absent value, give the default 0. The value queried last, MasterVol, decides the status: with
// just MicVol stored the load fails although MicVol is applied. Gains follow the bands: -0x20000
// is 2 dB down and gives 704, -0x70000 is 7 dB down and gives 128. Where a key cannot be opened,
// no defaults are applied and the reset level stays.
INSTANTIATE_TEST_SUITE_P(
    Registry, SettingsLoadTest,
    ::testing::Values(
        LoadCase{"FirstStartCreatesTheKeyAndAppliesDefaults",
                 false,
                 {},
                 Fault::None,
                 true,
                 {0, 0, 0},
                 {1024, 1024, 1024}},
        LoadCase{"AllStored",
                 true,
                 {{"WaveVol", REG_DWORD, Bytes(-0x20000)},
                  {"MicVol", REG_DWORD, Bytes(kSilence)},
                  {"MasterVol", REG_DWORD, Bytes(-0x70000)}},
                 Fault::None,
                 true,
                 {-0x20000, kSilence, -0x70000},
                 {704, 0, 128}},
        LoadCase{"MissingValuesGetDefaultsAndTheLastQueryDecides",
                 true,
                 {{"MicVol", REG_DWORD, Bytes(-0x60000)}},
                 Fault::None,
                 false,
                 {0, -0x60000, 0},
                 {1024, 224, 1024}},
        LoadCase{"FourBytesOfAnotherTypeAreALevel",
                 true,
                 {{"MasterVol", REG_BINARY, Bytes(-0x20000)}},
                 Fault::None,
                 true,
                 {0, 0, -0x20000},
                 {1024, 1024, 704}},
        LoadCase{"TwoBytesAreSkipped",
                 true,
                 {{"WaveVol", REG_BINARY, Bytes(-0x20000, 2)}, {"MasterVol", REG_DWORD, Bytes(0)}},
                 Fault::None,
                 true,
                 {kResetLevel, 0, 0},
                 {kResetGain, 1024, 1024}},
        LoadCase{"EightBytesAreSkipped",
                 true,
                 {{"WaveVol", REG_QWORD, Bytes(-0x20000, 8)}, {"MasterVol", REG_DWORD, Bytes(0)}},
                 Fault::None,
                 true,
                 {kResetLevel, 0, 0},
                 {kResetGain, 1024, 1024}},
        LoadCase{"LongerThanEightBytesGetsTheDefault",
                 true,
                 {{"WaveVol", REG_BINARY, Bytes(-0x20000, 12)}, {"MasterVol", REG_DWORD, Bytes(0)}},
                 Fault::None,
                 true,
                 {0, 0, 0},
                 {1024, 1024, 1024}},
        LoadCase{"NoQueryBufferAppliesDefaults",
                 true,
                 {{"WaveVol", REG_DWORD, Bytes(-0x20000)}},
                 Fault::QueryBuffer,
                 false,
                 {0, 0, 0},
                 {1024, 1024, 1024}},
        LoadCase{"UnopenableKeyAppliesNothing",
                 true,
                 {{"WaveVol", REG_DWORD, Bytes(-0x20000)}},
                 Fault::RegistryOpen,
                 false,
                 {kResetLevel, kResetLevel, kResetLevel},
                 {kResetGain, kResetGain, kResetGain}},
        LoadCase{"UnopenableSubkeyAppliesNothing",
                 true,
                 {{"WaveVol", REG_DWORD, Bytes(-0x20000)}},
                 Fault::SubkeyOpen,
                 false,
                 {kResetLevel, kResetLevel, kResetLevel},
                 {kResetGain, kResetGain, kResetGain}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, FirstStartWritesNothingUntilAStore) {
    const std::string key = device_->SettingsKeyPath();
    ASSERT_FALSE(km::RegKeyExists(key));
    ASSERT_EQ(adapter_->ResetMixer(), STATUS_SUCCESS);
    EXPECT_TRUE(km::RegKeyExists(key));
    EXPECT_TRUE(km::RegValues(key).empty());
}

TEST_F(SettingsTest, StoreWritesEachLevelAsADword) {
    adapter_->SetVolume(TOPO_WAVE_VOLUME, 0, -0x20000);
    adapter_->SetVolume(TOPO_MIC_VOLUME, 0, kSilence);
    // A level above 0 dB has the same gain as 0 dB, 1024, so reading 0x60000 back shows that the
    // level is stored and not the gain.
    adapter_->SetVolume(TOPO_MASTER_VOLUME, 0, 0x60000);
    ASSERT_EQ(adapter_->StoreMixerSettings(), STATUS_SUCCESS);
    const LONG expected[3] = {-0x20000, kSilence, 0x60000};
    for (int i = 0; i < 3; ++i) {
        std::optional<km::RegValue> value =
            km::RegGetValue(device_->SettingsKeyPath(), kValueNames[i]);
        // Must stop here for an absent value: the lines below dereference the optional.
        ASSERT_TRUE(value.has_value()) << kValueNames[i];
        EXPECT_EQ(value->type, static_cast<ULONG>(REG_DWORD));
        EXPECT_EQ(value->data, Bytes(expected[i])) << kValueNames[i];
    }
    // And they come back as they went.
    ASSERT_EQ(adapter_->ResetMixer(), STATUS_SUCCESS);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(adapter_->GetVolume(kVolumeNodes[i], 0), expected[i]);
}

TEST_F(SettingsTest, StoreStopsAtTheFirstFailingWrite) {
    adapter_->SetVolume(TOPO_WAVE_VOLUME, 0, -0x20000);
    // Only the second write fails: the third, which would succeed, is not made.
    km::FailSite(km::FaultSite::RegistryWrite, 1, 1);
    EXPECT_FALSE(NT_SUCCESS(adapter_->StoreMixerSettings()));
    km::ClearFaults();
    const std::string key = device_->SettingsKeyPath();
    // The first value stays written: a failed store does not take back what it has already done.
    EXPECT_TRUE(km::RegGetValue(key, "WaveVol").has_value());
    EXPECT_FALSE(km::RegGetValue(key, "MicVol").has_value());
    EXPECT_FALSE(km::RegGetValue(key, "MasterVol").has_value());
}

// The driver key (no open allowed) or the "Settings" subkey (one allowed).
class StoreUnopenableTest : public SettingsTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(StoreUnopenableTest, WritesNothing) {
    // The parameter is the number of opens let through before the failure: 0 stops at the driver
    // key, 1 at the subkey.
    km::FailSite(km::FaultSite::RegistryOpen, GetParam());
    EXPECT_FALSE(NT_SUCCESS(adapter_->StoreMixerSettings()));
    km::ClearFaults();
    EXPECT_FALSE(km::RegKeyExists(device_->SettingsKeyPath()));
}

INSTANTIATE_TEST_SUITE_P(Keys, StoreUnopenableTest, ::testing::Values(0u, 1u),
                         [](const auto& info) { return info.param == 0 ? "DriverKey" : "Subkey"; });

TEST_F(SettingsTest, WithoutTheMixerRecordLoadStillSetsGainsAndStoreKeepsTheStoredLevels) {
    adapter_->Release();
    adapter_ = NewAdapter();
    // Armed after NewAdapter and cleared after Init, so just Init's allocations with this tag
    // fail; Init still succeeds, but without the mixer record.
    km::FailPoolTag(kTagDriver);
    ASSERT_EQ(adapter_->Init(device_->Fdo()), STATUS_SUCCESS);
    km::ClearFaults();
    const std::string key = device_->SettingsKeyPath();
    km::RegCreateKey(key);
    km::RegSetDword(key, "MasterVol", static_cast<ULONG>(-0x60000));

    adapter_->ResetMixer();
    // 6 dB down is the bound of the band with gain 256 and therefore belongs to the next band,
    // 224.
    EXPECT_EQ(AsObject(adapter_)->Controls.Gain[TOPO_MASTER_VOLUME], 224);
    // The getters answer 0 without the record; that is not the level in
    // force, so the store writes nothing and says so.
    EXPECT_EQ(adapter_->StoreMixerSettings(), STATUS_INSUFFICIENT_RESOURCES);
    // Had the store written the getter's 0, the stored -6 dB would be lost.
    EXPECT_EQ(km::RegGetValue(key, "MasterVol")->data, Bytes(-0x60000));
    EXPECT_FALSE(km::RegGetValue(key, "WaveVol").has_value());
    EXPECT_FALSE(km::RegGetValue(key, "MicVol").has_value());
}

} // namespace
} // namespace sco_test
