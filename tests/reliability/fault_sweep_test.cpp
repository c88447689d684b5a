// Every fallible platform call the driver's life makes, failed one at a
// time. Each phase is run once to count its calls, then once per call with
// that call failed. Every run must end without a stop, with the status the
// driver owes for that failure, with no pool left once the device is gone
// and the driver unloaded, with the link closed if it was opened, and a
// clean run after it must work.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../device/device_fixture.h"
#include "figures.h"
#include "headset/headset.h"
#include "kernel/kernel_model.h"
#include "portcls/portcls_model.h"
#include "sco_audio.h"

namespace {

using headset::Headset;
using portcls::KsPin;
using rig::kDb;

// The three stored levels: node and registry value name.
struct Setting {
    ULONG node;
    const char* name;
};
constexpr Setting kSettings[] = {
    {TOPO_WAVE_VOLUME, "WaveVol"}, {TOPO_MIC_VOLUME, "MicVol"}, {TOPO_MASTER_VOLUME, "MasterVol"}};
constexpr LONG kStored[] = {-4 * kDb, -10 * kDb,
                            -6 * kDb};                   // what the registry holds before a start
constexpr LONG kSet[] = {-2 * kDb, -8 * kDb, -12 * kDb}; // what a client sets before a store

std::string Describe(const km::FallibleCall& call) {
    std::string text = std::string(km::FaultSiteName(call.site)) + " " + call.what;
    if (call.site == km::FaultSite::PoolAllocation)
        text += " '" + km::PoolTagName(call.tag) + "'";
    return text;
}

bool IsPool(const km::FallibleCall& call, const char* tag) {
    return call.site == km::FaultSite::PoolAllocation && call.tag == km::PoolTagValue(tag);
}
bool IsRegistry(const km::FallibleCall& call) {
    return call.site == km::FaultSite::RegistryOpen || call.site == km::FaultSite::RegistryQuery ||
           call.site == km::FaultSite::RegistryWrite ||
           (call.site == km::FaultSite::PortClsCall &&
            (call.what == "PcNewRegistryKey" || call.what == "IRegistryKey::NewSubKey"));
}

// One device on its own headset, and what a client holds of it: the device
// suites' rig, with the driver and the two pins beside it.
struct World : device_test::Rig {
    rig::Driver driver;
    std::unique_ptr<KsPin> render;
    std::unique_ptr<KsPin> capture;

    // The headset (the base's) outlives the image: a request it completes
    // late must have left the image's completion routine before the image
    // is unmapped.
    ~World() { WaitForCompletions(); }

    // The driver's own refusal is the phase's status; an image that cannot
    // be mapped is the run's failure.
    NTSTATUS Load() {
        const rig::Outcome loaded = driver.Load();
        if (loaded.step == rig::kMappingStep) {
            ADD_FAILURE() << loaded.detail;
            return STATUS_UNSUCCESSFUL;
        }
        return loaded.status;
    }
    NTSTATUS Add() { return Rig::Add(*driver); }
};

void StoreLevels(World& w, const LONG (&levels)[3]) {
    for (size_t i = 0; i < 3; ++i)
        km::RegSetDword(w.SettingsKey(), kSettings[i].name, ULONG(levels[i]));
}

// Up to a started device with both filters open.
void Started(World& w) {
    ASSERT_EQ(w.Load(), STATUS_SUCCESS) << portcls::LastError();
    const rig::Outcome started = w.AddAndStart(*w.driver);
    ASSERT_TRUE(started.ok()) << started.Describe();
}

// Both streams running for a while, with data on the way.
void Streaming(World& w) {
    ASSERT_NO_FATAL_FAILURE(Started(w));
    ASSERT_EQ(w.OpenPin(WAVE_PIN_RENDER, &w.render), STATUS_SUCCESS) << portcls::LastError();
    ASSERT_EQ(w.OpenPin(WAVE_PIN_CAPTURE, &w.capture), STATUS_SUCCESS) << portcls::LastError();
    std::vector<int16_t> samples(4000, 1000);
    w.render->Write(samples.data(), samples.size() * 2);
    ASSERT_EQ(w.render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(w.capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceMs(100);
}

constexpr size_t kNoneFailed = size_t(-1);

// What a phase owes for one failed call: the status, and a look at what it
// left behind while the device is still there.
struct Expected {
    // None for a phase whose act answers no status of the driver's (a stop
    // or a removal): what it owes is checked by what it leaves.
    std::optional<NTSTATUS> status;
    std::vector<LONG> levels;  // levels of nodes 0, 2, 5 afterwards; empty: not looked at
    bool closeRefused = false; // the transport itself refused to close the link
};

struct Phase {
    const char* name;
    bool completeLater; // the transport answers from another thread
    // Whether the act makes fallible calls. A phase that makes none is run
    // once and reported as such; one that changes its mind fails the sweep.
    bool fallible;
    void (*prepare)(World&); // runs without faults
    NTSTATUS (*act)(World&); // runs with one call failed
    // `calls` are the calls the phase makes when nothing fails; the one at
    // index `failed` is the one failed (kNoneFailed: none).
    Expected (*expect)(const std::vector<km::FallibleCall>& calls, size_t failed);
    void (*after)(World&, const Expected&); // checks once the phase has run; may be null
};

// ---------------------------------------------------------------- device start
// The first start of a device: no stored settings yet.
void PrepareLoaded(World&) {}
NTSTATUS ActLoadAddStart(World& w) {
    NTSTATUS status = w.Load();
    if (NT_SUCCESS(status))
        status = w.Add();
    if (NT_SUCCESS(status))
        status = w.Start();
    return status;
}
// A start goes on without the mixer record and without the stored levels;
// every other failure fails it with the resource shortage the platform gave.
// For the levels: a key that cannot be opened applies nothing; no query
// buffer applies every default; a failed query applies that row's default.
Expected ExpectSettings(const std::vector<km::FallibleCall>& calls, size_t failed,
                        const std::vector<LONG>& loaded) {
    if (failed == kNoneFailed)
        return {STATUS_SUCCESS, loaded};
    const km::FallibleCall& call = calls[failed];
    if (call.site == km::FaultSite::RegistryQuery) {
        size_t row = 0;
        for (size_t i = 0; i < failed; ++i)
            row += calls[i].site == km::FaultSite::RegistryQuery;
        std::vector<LONG> levels = loaded;
        if (row < levels.size())
            levels[row] = 0;
        return {STATUS_SUCCESS, levels};
    }
    if (IsRegistry(call))
        return {STATUS_SUCCESS,
                {SCO_MIXER_RESET_LEVEL, SCO_MIXER_RESET_LEVEL, SCO_MIXER_RESET_LEVEL}};
    if (IsPool(call, "Wdm "))
        return {STATUS_SUCCESS, {0, 0, 0}};
    if (IsPool(call, "Scoa"))
        return {STATUS_SUCCESS, {0, 0, 0}}; // getters answer 0 without the record
    return {STATUS_INSUFFICIENT_RESOURCES, {}};
}
// The first start finds no stored levels and applies the defaults.
Expected ExpectStart(const std::vector<km::FallibleCall>& calls, size_t failed) {
    return ExpectSettings(calls, failed, {0, 0, 0});
}
void AfterStart(World& w, const Expected& expected) {
    if (!NT_SUCCESS(*expected.status)) {
        if (w.fdo) {
            EXPECT_NE(portcls::GetDeviceState(w.fdo), portcls::DeviceState::Started);
        }
        return;
    }
    ASSERT_EQ(w.OpenFilters().status, STATUS_SUCCESS);
    for (size_t i = 0; i < expected.levels.size(); ++i) {
        EXPECT_EQ(w.GetLevel(kSettings[i].node), expected.levels[i]) << kSettings[i].name;
    }
}

// ---------------------------------------------------------------- settings load
void PrepareStored(World& w) {
    ASSERT_EQ(w.Load(), STATUS_SUCCESS);
    ASSERT_EQ(w.Add(), STATUS_SUCCESS);
    StoreLevels(w, kStored);
}
NTSTATUS ActStart(World& w) {
    return w.Start();
}
Expected ExpectLoad(const std::vector<km::FallibleCall>& calls, size_t failed) {
    return ExpectSettings(calls, failed, {std::begin(kStored), std::end(kStored)});
}

// ---------------------------------------------------------------- pin creation
NTSTATUS ActPins(World& w) {
    NTSTATUS status = w.OpenPin(WAVE_PIN_RENDER, &w.render);
    const NTSTATUS capture = w.OpenPin(WAVE_PIN_CAPTURE, &w.capture);
    if (NT_SUCCESS(status))
        status = capture;
    for (KsPin* pin : {w.render.get(), w.capture.get()}) {
        if (pin) {
            EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        }
    }
    km::AdvanceMs(50);
    return status;
}
Expected ExpectPins(const std::vector<km::FallibleCall>&, size_t failed) {
    return {failed == kNoneFailed ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES, {}};
}
// The pin that did open streams; the one that failed can be opened now.
void AfterPins(World& w, const Expected& expected) {
    if (!NT_SUCCESS(*expected.status)) {
        EXPECT_TRUE(w.render == nullptr || w.capture == nullptr) << "both pins opened";
    }
    for (auto [pin, id] :
         {std::pair{&w.render, WAVE_PIN_RENDER}, std::pair{&w.capture, WAVE_PIN_CAPTURE}}) {
        if (*pin == nullptr) {
            ASSERT_EQ(w.OpenPin(id, pin), STATUS_SUCCESS) << portcls::LastError();
            ASSERT_EQ((*pin)->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        }
    }
    const std::vector<int16_t> samples(800, 1000);
    w.render->Write(samples.data(), samples.size() * 2);
    const uint64_t rendered = w.headset->GetCounts().renderCalls;
    const uint64_t captured = w.headset->GetCounts().captureCalls;
    km::AdvanceMs(50);
    EXPECT_GT(w.headset->GetCounts().renderCalls, rendered);
    EXPECT_GT(w.headset->GetCounts().captureCalls, captured);
}

// ---------------------------------------------------------------- property requests
NTSTATUS ActProperties(World& w) {
    NTSTATUS status = STATUS_SUCCESS;
    auto keep = [&status](NTSTATUS s) {
        if (NT_SUCCESS(status))
            status = s;
    };
    for (const Setting& setting : kSettings)
        keep(w.SetLevel(setting.node, -6 * kDb));
    for (ULONG node : {ULONG(TOPO_WAVE_MUTE), ULONG(TOPO_MIC_MUTE), ULONG(TOPO_MASTER_MUTE)}) {
        keep(w.SetMute(node, 1));
        keep(w.SetMute(node, 0));
    }
    ULONG source = 0;
    keep(w.QuerySource(&source));
    ULONG cpu = 0;
    ULONG size = sizeof cpu;
    keep(w.topology->Property(TOPO_MASTER_VOLUME, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES,
                              KSPROPERTY_TYPE_GET, &cpu, &size));
    unsigned char support[72];
    size = sizeof support;
    keep(w.topology->ChannelProperty(TOPO_MASTER_VOLUME, KSPROPSETID_Audio,
                                     KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_BASICSUPPORT, 0,
                                     support, &size));
    unsigned char component[72];
    size = sizeof component;
    keep(w.wave->Property(portcls::kFilterNode, KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
                          KSPROPERTY_TYPE_GET, component, &size));
    return status;
}
// The requests make no fallible platform call, so only the clean run is
// expected; a call failed here would have no expectation to meet.
Expected ExpectProperties(const std::vector<km::FallibleCall>& calls, size_t failed) {
    EXPECT_TRUE(calls.empty() && failed == kNoneFailed)
        << "a property request made a fallible call";
    return {STATUS_SUCCESS, {-6 * kDb, -6 * kDb, -6 * kDb}};
}
// What the requests set, read back: the levels, the mutes set and cleared
// again, and the recording source left at its reset value.
void AfterProperties(World& w, const Expected& expected) {
    for (size_t i = 0; i < expected.levels.size(); ++i) {
        EXPECT_EQ(w.GetLevel(kSettings[i].node), expected.levels[i]) << kSettings[i].name;
    }
    for (ULONG node : {ULONG(TOPO_WAVE_MUTE), ULONG(TOPO_MIC_MUTE), ULONG(TOPO_MASTER_MUTE)}) {
        EXPECT_EQ(w.GetMute(node), 0u) << "mute of node " << node;
    }
    ULONG source = 0;
    EXPECT_EQ(w.QuerySource(&source), STATUS_SUCCESS);
    EXPECT_EQ(source, 2u);
}

// ---------------------------------------------------------------- settings store
// The removal of the idle device destroys both miniports, and each stores
// the levels (the port refuses to stop a wave-cyclic device).
void PrepareLevelsSet(World& w) {
    ASSERT_NO_FATAL_FAILURE(Started(w));
    for (size_t i = 0; i < 3; ++i)
        ASSERT_EQ(w.SetLevel(kSettings[i].node, kSet[i]), STATUS_SUCCESS);
    w.wave.reset();
    w.topology.reset();
}
NTSTATUS ActRemove(World& w) {
    return portcls::RemoveDevice(w.fdo);
}
// The device pulled out while streaming; the removal, and the teardown with
// it, come with the clients' last close.
NTSTATUS ActSurpriseRemoveAndClose(World& w) {
    NTSTATUS status = portcls::SurpriseRemoveDevice(w.fdo);
    w.render->Close();
    w.capture->Close();
    w.wave.reset();
    w.topology.reset();
    if (NT_SUCCESS(status) && portcls::GetDeviceState(w.fdo) != portcls::DeviceState::Removed)
        ADD_FAILURE() << "the device outlived the last close";
    return status;
}
// A stop or a removal answers no status of the driver's: what it owes is the
// levels stored, the streams gone and the link closed, whatever call fails.
// A transport that refuses the close keeps its link open: the driver has
// nothing more it can do about it.
Expected ExpectTeardown(const std::vector<km::FallibleCall>& calls, size_t failed) {
    const bool refused = failed != kNoneFailed &&
                         calls[failed].site == km::FaultSite::HeadsetCall &&
                         calls[failed].what == "IOCTL_SCO_LINK_CONTROL";
    return {std::nullopt, {kSet[0], kSet[1], kSet[2]}, refused};
}
// The levels are stored twice, so one failed store is made good by the other.
void AfterStore(World& w, const Expected& expected) {
    for (size_t i = 0; i < expected.levels.size(); ++i) {
        const std::optional<km::RegValue> value =
            km::RegGetValue(w.SettingsKey(), kSettings[i].name);
        ASSERT_TRUE(value.has_value()) << kSettings[i].name;
        EXPECT_EQ(value->type, ULONG{REG_DWORD}) << kSettings[i].name;
        ASSERT_EQ(value->data.size(), 4u) << kSettings[i].name;
        LONG level;
        std::memcpy(&level, value->data.data(), 4);
        EXPECT_EQ(level, expected.levels[i]) << kSettings[i].name;
    }
}

// ---------------------------------------------------------------- device removal
void PrepareStreamingWithLevels(World& w) {
    ASSERT_NO_FATAL_FAILURE(Streaming(w));
    for (size_t i = 0; i < 3; ++i)
        ASSERT_EQ(w.SetLevel(kSettings[i].node, kSet[i]), STATUS_SUCCESS);
}
void AfterRemoval(World& w, const Expected& expected) {
    EXPECT_TRUE(w.render->IsClosed());
    EXPECT_TRUE(w.capture->IsClosed());
    const headset::Counts removed = w.headset->GetCounts();
    km::AdvanceMs(50);
    EXPECT_EQ(w.headset->GetCounts().renderCalls, removed.renderCalls) << "render after removal";
    EXPECT_EQ(w.headset->GetCounts().captureCalls, removed.captureCalls) << "capture after removal";
    AfterStore(w, expected);
}

// ---------------------------------------------------------------- power-down store
// Sleep while streaming on a first start (nothing stored yet): the adapter
// stores the levels on the way to D3. A failed call stores nothing from
// there on; the rows written before it keep what was set. The device goes
// down, and back up, all the same.
NTSTATUS ActPowerDown(World& w) {
    return portcls::SetDevicePowerState(w.fdo, PowerDeviceD3);
}
Expected ExpectPowerDown(const std::vector<km::FallibleCall>& calls, size_t failed) {
    Expected expected{STATUS_SUCCESS, {}};
    size_t writes = 0;
    for (size_t i = 0; i < calls.size() && i < failed; ++i)
        writes += calls[i].site == km::FaultSite::RegistryWrite;
    for (size_t i = 0; i < writes && i < 3; ++i)
        expected.levels.push_back(kSet[i]);
    return expected;
}
// Here `levels` are the rows stored, in table order; the rest are absent.
void AfterPowerDown(World& w, const Expected& expected) {
    EXPECT_EQ(portcls::GetDevicePowerState(w.fdo), PowerDeviceD3);
    EXPECT_EQ(w.render->State(), KSSTATE_PAUSE);
    for (size_t i = 0; i < 3; ++i) {
        const std::optional<km::RegValue> value =
            km::RegGetValue(w.SettingsKey(), kSettings[i].name);
        if (i >= expected.levels.size()) {
            EXPECT_FALSE(value.has_value()) << kSettings[i].name;
            continue;
        }
        ASSERT_TRUE(value.has_value()) << kSettings[i].name;
        ASSERT_EQ(value->data.size(), 4u) << kSettings[i].name;
        LONG level;
        std::memcpy(&level, value->data.data(), 4);
        EXPECT_EQ(level, expected.levels[i]) << kSettings[i].name;
    }
    ASSERT_EQ(portcls::SetDevicePowerState(w.fdo, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(w.render->State(), KSSTATE_RUN);
    const uint64_t captured = w.headset->GetCounts().captureBytes;
    km::AdvanceMs(50);
    EXPECT_GT(w.headset->GetCounts().captureBytes, captured);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(w.GetLevel(kSettings[i].node), kSet[i]) << kSettings[i].name;
}

const Phase kPhases[] = {
    {"device start", false, true, PrepareLoaded, ActLoadAddStart, ExpectStart, AfterStart},
    {"device start, transport completing later", true, true, PrepareLoaded, ActLoadAddStart,
     ExpectStart, AfterStart},
    {"settings load", false, true, PrepareStored, ActStart, ExpectLoad, AfterStart},
    {"pin creation", false, true, Started, ActPins, ExpectPins, AfterPins},
    {"pin creation, transport completing later", true, true, Started, ActPins, ExpectPins,
     AfterPins},
    {"property requests", false, false, Started, ActProperties, ExpectProperties, AfterProperties},
    {"settings store", false, true, PrepareLevelsSet, ActRemove, ExpectTeardown, AfterStore},
    {"device removal", false, true, PrepareStreamingWithLevels, ActRemove, ExpectTeardown,
     AfterRemoval},
    {"device removal, transport completing later", true, true, PrepareStreamingWithLevels,
     ActRemove, ExpectTeardown, AfterRemoval},
    {"surprise removal, then the last close", false, true, PrepareStreamingWithLevels,
     ActSurpriseRemoveAndClose, ExpectTeardown, AfterRemoval},
    {"settings store at a power-down", false, true, PrepareStreamingWithLevels, ActPowerDown,
     ExpectPowerDown, AfterPowerDown},
};

// Pins and filters closed, the device removed, the driver unloaded: no pool
// is left, and the link is closed as often as it was opened.
void TearDown(World& w, bool closeRefused = false) {
    w.render.reset();
    w.capture.reset();
    w.wave.reset();
    w.topology.reset();
    if (w.fdo && portcls::GetDeviceState(w.fdo) != portcls::DeviceState::Removed) {
        EXPECT_EQ(portcls::RemoveDevice(w.fdo), STATUS_SUCCESS) << portcls::LastError();
    }
    // A request the transport completed late may still be returning through
    // the driver's completion routine: the image stays mapped until it has.
    w.headset->WaitForCompletions();
    const std::vector<km::PoolBlock> left = km::OutstandingPoolBlocks();
    for (const km::PoolBlock& block : left) {
        ADD_FAILURE() << "pool left after removal: '" << km::PoolTagName(block.tag) << "', "
                      << block.size << " bytes";
    }
    if (left.empty()) {
        w.driver.Unload(); // the verifier's own pool check
    } else {
        // Unloading now would stop the run on the leak already reported; the
        // driver object (and its image) is given up so that the sweep can go on.
        w.driver.Abandon();
    }
    const headset::Counts counts = w.headset->GetCounts();
    if (closeRefused) {
        EXPECT_EQ(counts.linkCloses, 0u);
    } else {
        EXPECT_FALSE(counts.linkOpen) << "link left open";
        // The adapter sends its close even after an open that never went out.
        EXPECT_GE(counts.linkCloses, counts.linkOpens);
    }
    // A transport that completes later does so on threads of its own, which
    // may still be on their way back out of the driver's completion routine
    // after the driver has seen its request done: they are joined (with the
    // headset) before the driver's image is unmapped.
    w.headset.reset();
    if (left.empty())
        w.driver.Release();
    EXPECT_EQ(counts.callsWhileClosed, 0u);
    EXPECT_EQ(km::SetTimerCount(), 0u);
    EXPECT_EQ(km::OpenRegistryHandleCount(), 0u);
    EXPECT_EQ(km::LiveIrpCount(), 0u) << "a request neither completed nor freed";
}

// Runs one phase with call `failNth` failed (0: none); returns its calls.
std::vector<km::FallibleCall> RunPhase(const Phase& phase, size_t failNth,
                                       const std::vector<km::FallibleCall>& counted) {
    km::ResetModel();
    World w;
    w.headset = std::make_unique<Headset>();
    if (phase.completeLater)
        w.headset->CompleteLater(0);
    phase.prepare(w);
    if (::testing::Test::HasFatalFailure())
        return {};
    if (failNth != 0) {
        km::FailNth(failNth);
    } else {
        km::ClearFaults();
    }
    const NTSTATUS status = phase.act(w);
    std::vector<km::FallibleCall> calls = km::FallibleCalls();
    const size_t injected = km::InjectedFailureCount();
    km::ClearFaults();
    const Expected expected =
        phase.expect(failNth == 0 ? calls : counted, failNth == 0 ? kNoneFailed : failNth - 1);
    if (expected.status) {
        EXPECT_EQ(status, *expected.status);
    }
    EXPECT_EQ(injected, failNth == 0 ? 0u : 1u);
    if (phase.after && !::testing::Test::HasFatalFailure())
        phase.after(w, expected);
    TearDown(w, expected.closeRefused);
    return calls;
}

// A whole life without faults: start, stream both ways, store, remove. The
// model is not reset: the run starts on whatever registry the faulted run
// left behind.
void CleanRun() {
    km::ClearFaults();
    World w;
    w.headset = std::make_unique<Headset>();
    ASSERT_NO_FATAL_FAILURE(Streaming(w));
    EXPECT_GT(w.headset->GetCounts().renderBytes, 0u);
    EXPECT_GT(w.headset->GetCounts().captureBytes, 0u);
    TearDown(w);
}

bool NewFailures(int& seen) {
    const int now =
        ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    const bool more = now != seen;
    seen = now;
    return more;
}

TEST(FaultSweep, EveryFallibleCallFailedInTurn) {
    size_t tried = 0;
    int seen = 0;
    NewFailures(seen);
    for (const Phase& phase : kPhases) {
        SCOPED_TRACE(phase.name);
        const std::vector<km::FallibleCall> counted = RunPhase(phase, 0, {});
        ASSERT_FALSE(NewFailures(seen)) << "the phase fails without faults";
        if (!phase.fallible) {
            std::printf("%s: no injection point (no fallible call made)\n", phase.name);
            continue;
        }
        ASSERT_FALSE(counted.empty()) << "the phase makes no fallible call any more";
        if (std::getenv("SCO_SWEEP_LIST")) {
            for (size_t n = 1; n <= counted.size(); ++n) {
                std::printf("  %s %zu: %s\n", phase.name, n, Describe(counted[n - 1]).c_str());
            }
        }
        for (size_t n = 1; n <= counted.size(); ++n) {
            SCOPED_TRACE("failing call " + std::to_string(n) + " of " +
                         std::to_string(counted.size()) + ": " + Describe(counted[n - 1]));
            RunPhase(phase, n, counted);
            {
                SCOPED_TRACE("the clean run after it");
                CleanRun();
            }
            ASSERT_FALSE(NewFailures(seen));
        }
        std::printf("%s: %zu injection points\n", phase.name, counted.size());
        tried += counted.size();
    }
    reliability::ReportFigure("fault sweep: " + std::to_string(tried) + " injection points tried");
}

} // namespace
