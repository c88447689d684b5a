// A day-long call in virtual time: both streams, random pauses, volume and
// mute changes, pins closed and reopened. Every byte the client writes must
// reach the headset once, and every byte the microphone gives must reach the
// client once, each scaled by the controls in force when it was copied;
// positions must follow the running time; the pool must come back to the
// same figure at every hour. And the same call in low resources, where a
// share of the allocations and request builds fail at random.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../device/device_fixture.h"
#include "adapter.h"
#include "figures.h"
#include "rig/signal_path.h"

namespace {

using namespace device_test;

constexpr LONGLONG kSecond = 10'000'000; // 100-ns units

// Hours from SCO_SOAK_HOURS (the sanitizer runs shorten it), else a day.
double SoakHours() {
    const char* text = std::getenv("SCO_SOAK_HOURS");
    const double hours = text ? std::atof(text) : 24.0;
    return hours > 0 ? hours : 24.0;
}

ULONG CyclicDistance(ULONG a, ULONG b, ULONG size) {
    const ULONG d = (a + size - b) % size;
    return std::min(d, size - d);
}

// One stream as the soak's client sees it.
struct Stream {
    ULONG pinId;
    std::unique_ptr<KsPin> pin;
    LONGLONG running = 0;   // time spent in KSSTATE_RUN since the pin opened
    LONGLONG runSince = -1; // interrupt time of the last RUN, -1 when paused
    LONGLONG resumeAt = 0;  // a paused stream runs again at this time

    bool Running() const { return runSince >= 0; }
    LONGLONG RunTime(LONGLONG now) const { return running + (Running() ? now - runSince : 0); }
};

// One direction's bytes as they pass the headset (see rig::SignalPath):
// the signal its source gives, and the nodes whose controls scale it.
class Path {
public:
    Path(const char* name, Signal signal, ULONG volumeNode, ULONG muteNode)
        : bytes_(name), signal_(signal), volumeNode_(volumeNode), muteNode_(muteNode) {}

    // The controls in force as a client reads them: the mute, and the gain
    // the driver's step table gives the level.
    void NoteControls(uint64_t bytesAtHeadset, device_test::Rig& rig) {
        const bool muted = rig.GetMute(muteNode_) != 0;
        const LONG gain = GainForLevel(rig.GetLevel(volumeNode_));
        bytes_.NoteControls(bytesAtHeadset, muted, gain);
    }

    // The next bytes of the path, in order.
    ::testing::AssertionResult Check(const std::vector<uint8_t>& bytes) {
        std::string mismatch;
        if (!bytes_.Check(bytes.data(), bytes.size(), signal_, &mismatch))
            return ::testing::AssertionFailure() << mismatch;
        return ::testing::AssertionSuccess();
    }
    uint64_t Checked() const { return bytes_.Checked(); }

private:
    rig::SignalPath bytes_;
    Signal signal_;
    ULONG volumeNode_;
    ULONG muteNode_;
};

class Soak : public DeviceTest {
protected:
    void Open(Stream& s) {
        ASSERT_EQ(rig_.OpenPin(s.pinId, &s.pin), STATUS_SUCCESS) << portcls::LastError();
        s.running = 0;
        s.runSince = -1;
        Run(s);
    }
    void Run(Stream& s) {
        ASSERT_EQ(s.pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        s.runSince = LONGLONG(km::InterruptTime());
    }
    void Pause(Stream& s, LONGLONG until) {
        ASSERT_EQ(s.pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        s.running += LONGLONG(km::InterruptTime()) - s.runSince;
        s.runSince = -1;
        s.resumeAt = until;
    }

    void NoteControls() {
        const headset::Counts counts = rig_.headset->GetCounts();
        speaker_.NoteControls(counts.renderBytes, rig_);
        mic_.NoteControls(counts.captureBytes, rig_);
    }

    // What the headset heard since the last look.
    void CheckHeard() {
        const std::vector<uint8_t> bytes = rig_.headset->SpeakerBytes();
        rig_.headset->ClearSpeaker();
        ASSERT_TRUE(speaker_.Check(bytes));
    }
    // What the client got from the microphone.
    void CheckCaptured(Stream& capture) { ASSERT_TRUE(mic_.Check(ReadAll(*capture.pin))); }

    void TopUp(Stream& render) {
        constexpr size_t kAhead = 3 * kBytesPerSecond / 2;
        const size_t queued = render.pin->QueuedBytes();
        if (queued >= kAhead)
            return;
        const size_t samples = (kAhead - queued) / 2;
        Write(*render.pin, Samples(&NoiseSample, written_ / 2, samples));
        written_ += samples * 2;
    }

    // A render pin closed with data queued would drop it: it plays out first.
    void Drain(Stream& render) {
        if (!render.Running())
            Run(render);
        while (render.pin->QueuedBytes() != 0)
            km::AdvanceMs(100);
        km::AdvanceMs(20);
    }

    void CheckPosition(Stream& s, LONGLONG now) {
        const ULONG size = s.pin->BufferSize();
        const auto expected = static_cast<ULONG>(s.RunTime(now) * kBytesPerSecond / kSecond);
        ASSERT_LE(CyclicDistance(StreamPosition(*s.pin), expected % size, size), 2u)
            << (s.pin->Capture() ? "capture" : "render") << " at " << now / kSecond << " s";
    }

    Path speaker_{"render", &NoiseSample, TOPO_MASTER_VOLUME, TOPO_MASTER_MUTE};
    Path mic_{"capture", &RampSample, TOPO_MIC_VOLUME, TOPO_MIC_MUTE};
    uint64_t written_ = 0; // render bytes written by the client
};

TEST_F(Soak, ADayLongCallKeepsTimeEveryByteAndThePool) {
    const double hours = SoakHours();
    const auto wallStart = std::chrono::steady_clock::now();
    km::SetTimerJitter(20000, 11); // expiries up to 2 ms early or late
    rig_.headset->MicGenerator(&RampSample);
    std::mt19937 random(20261222);
    auto chance = [&random](double p) {
        return std::uniform_real_distribution<>(0, 1)(random) < p;
    };
    auto between = [&random](LONGLONG lo, LONGLONG hi) {
        return std::uniform_int_distribution<LONGLONG>(lo, hi)(random);
    };

    const size_t idlePool = km::GetPoolStats().bytesOutstanding;
    const size_t idleBlocks = km::GetPoolStats().blocksOutstanding;
    Stream render{WAVE_PIN_RENDER, nullptr};
    Stream capture{WAVE_PIN_CAPTURE, nullptr};
    NoteControls();
    ASSERT_NO_FATAL_FAILURE(Open(render));
    ASSERT_NO_FATAL_FAILURE(Open(capture));
    uint64_t pauses = 0, changes = 0, reopens = 0;

    const LONGLONG start = LONGLONG(km::InterruptTime());
    const LONGLONG end = start + LONGLONG(hours * 3600 * kSecond);
    LONGLONG nextHour = start + 3600 * kSecond;
    LONGLONG nextCheck = start + 60 * kSecond;
    while (LONGLONG(km::InterruptTime()) < end) {
        TopUp(render);
        km::AdvanceTime(between(kSecond / 5, kSecond));
        const LONGLONG now = LONGLONG(km::InterruptTime());
        for (Stream* s : {&render, &capture}) {
            ASSERT_NO_FATAL_FAILURE(CheckPosition(*s, now));
            if (!s->Running() && now >= s->resumeAt) {
                ASSERT_NO_FATAL_FAILURE(Run(*s));
            }
        }
        ASSERT_NO_FATAL_FAILURE(CheckCaptured(capture));

        // What the user does.
        if (chance(0.02)) {
            Stream& s = chance(0.5) ? render : capture;
            if (s.Running()) {
                ASSERT_NO_FATAL_FAILURE(Pause(s, now + between(kSecond / 10, 10 * kSecond)));
                ++pauses;
            }
        }
        if (chance(0.05)) {
            static constexpr ULONG kVolumes[] = {TOPO_WAVE_VOLUME, TOPO_MIC_VOLUME,
                                                 TOPO_MASTER_VOLUME};
            const LONG level = chance(0.1) ? kSilentLevel : LONG(-2 * kDb * between(0, 31));
            ASSERT_EQ(rig_.SetLevel(kVolumes[between(0, 2)], level), STATUS_SUCCESS);
            NoteControls();
            ++changes;
        }
        if (chance(0.03)) {
            static constexpr ULONG kMutes[] = {TOPO_WAVE_MUTE, TOPO_MIC_MUTE, TOPO_MASTER_MUTE};
            ASSERT_EQ(rig_.SetMute(kMutes[between(0, 2)], chance(0.3)), STATUS_SUCCESS);
            NoteControls();
            ++changes;
        }
        if (chance(0.002)) {
            Stream& s = chance(0.5) ? render : capture;
            if (&s == &render) {
                ASSERT_NO_FATAL_FAILURE(Drain(render));
            } else {
                ASSERT_NO_FATAL_FAILURE(CheckCaptured(capture));
            }
            s.pin.reset();
            ASSERT_NO_FATAL_FAILURE(Open(s));
            ++reopens;
        }

        if (now >= nextCheck) {
            ASSERT_NO_FATAL_FAILURE(CheckHeard());
            nextCheck += 60 * kSecond;
        }
        if (now >= nextHour) {
            // With both pins closed the pool is what the idle device holds.
            ASSERT_NO_FATAL_FAILURE(Drain(render));
            ASSERT_NO_FATAL_FAILURE(CheckHeard());
            // A DPC still running on another processor may serve the
            // capture pin while the render pin closes: the client reads
            // what it captured once only the capture pin is left.
            render.pin.reset();
            ASSERT_NO_FATAL_FAILURE(CheckCaptured(capture));
            capture.pin.reset();
            ASSERT_EQ(km::GetPoolStats().bytesOutstanding, idlePool)
                << "after hour " << (now - start) / (3600 * kSecond);
            ASSERT_EQ(km::GetPoolStats().blocksOutstanding, idleBlocks);
            ASSERT_NO_FATAL_FAILURE(Open(render));
            ASSERT_NO_FATAL_FAILURE(Open(capture));
            nextHour += 3600 * kSecond;
        }
    }
    ASSERT_NO_FATAL_FAILURE(Drain(render));
    ASSERT_NO_FATAL_FAILURE(CheckHeard());
    ASSERT_NO_FATAL_FAILURE(CheckCaptured(capture));
    EXPECT_EQ(speaker_.Checked(), written_) << "every byte written is heard once";
    EXPECT_EQ(rig_.headset->GetCounts().renderBytes, written_);
    EXPECT_EQ(mic_.Checked(), rig_.headset->GetCounts().captureBytes)
        << "every byte captured reaches the client";
    EXPECT_GT(pauses, 0u);
    EXPECT_GT(changes, 0u);
    EXPECT_GT(reopens, 0u);
    for (Stream* s : {&render, &capture})
        EXPECT_EQ(s->pin->Counts().badPositions, 0u);

    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    char figure[96];
    std::snprintf(figure, sizeof figure, "soak: %.2f virtual hours per wall second",
                  hours / (wall > 0 ? wall : 1e-9));
    std::printf("soak: %.1f virtual hours in %.1f s; %llu pauses, %llu control changes, %llu "
                "reopens, %zu DPC runs beside a run of the same DPC\n",
                hours, wall, static_cast<unsigned long long>(pauses),
                static_cast<unsigned long long>(changes), static_cast<unsigned long long>(reopens),
                km::DpcOverlaps());
    reliability::ReportFigure(figure);
}

} // namespace

namespace {

// The low-resources run: SCO_LOWRES_SEED picks which calls fail (default:
// one from the clock, printed so that a failing run can be replayed), and
// SCO_LOWRES_MINUTES how long the call lasts in virtual time.
uint32_t LowResourcesSeed() {
    if (const char* text = std::getenv("SCO_LOWRES_SEED"))
        return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
    return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() %
                                 1000000007u);
}
double LowResourcesMinutes() {
    const char* text = std::getenv("SCO_LOWRES_MINUTES");
    const double minutes = text ? std::atof(text) : 60.0;
    return minutes > 0 ? minutes : 60.0;
}

// A call in low resources, as the verifier's mode of that name makes it: a
// tenth of the pool allocations and request builds fail, at random from the
// seed, while the client pauses, changes the controls and closes and
// reopens its pins, and the device is removed and started again now and
// then. A pin the driver cannot create is refused for want of
// resources and nothing else; a pin it creates runs; the pool comes back to
// the idle device's figure whenever both pins are closed, no request but
// the adapter's reserved one is live, and the device is removed and unloaded at the end with no pool
// left (the rig's unload checks).
TEST_F(Soak, ACallInLowResourcesSurvivesEveryFailureWithTheStatusOwedAndNoPoolLeft) {
    const uint32_t seed = LowResourcesSeed();
    const double minutes = LowResourcesMinutes();
    constexpr unsigned kPerMille = 100;
    SCOPED_TRACE("low resources seed " + std::to_string(seed) + " (SCO_LOWRES_SEED)");
    const auto wallStart = std::chrono::steady_clock::now();
    rig_.headset->MicGenerator(&RampSample);
    std::mt19937 random(seed);
    auto chance = [&random](double p) {
        return std::uniform_real_distribution<>(0, 1)(random) < p;
    };
    auto between = [&random](LONGLONG lo, LONGLONG hi) {
        return std::uniform_int_distribution<LONGLONG>(lo, hi)(random);
    };

    size_t idlePool = km::GetPoolStats().bytesOutstanding;
    size_t idleBlocks = km::GetPoolStats().blocksOutstanding;
    const size_t idleIrps = km::LiveIrpCount(); // the adapter's reserved close
    km::FailAllocationsAtRandom(kPerMille, seed);
    Stream streams[] = {{WAVE_PIN_RENDER, nullptr}, {WAVE_PIN_CAPTURE, nullptr}};
    uint64_t opened = 0, refused = 0, closes = 0, pauses = 0, checks = 0, starts = 0,
             refusedStarts = 0;

    auto open = [&](Stream& s) {
        const NTSTATUS status = rig_.OpenPin(s.pinId, &s.pin);
        if (!NT_SUCCESS(status)) {
            ASSERT_EQ(status, STATUS_INSUFFICIENT_RESOURCES)
                << "pin " << s.pinId << ": " << portcls::LastError();
            ASSERT_EQ(s.pin, nullptr);
            ++refused;
            return;
        }
        ++opened;
        ASSERT_EQ(s.pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    };
    auto closeBoth = [&] {
        for (Stream& s : streams)
            s.pin.reset();
        ASSERT_EQ(km::GetPoolStats().bytesOutstanding, idlePool);
        ASSERT_EQ(km::GetPoolStats().blocksOutstanding, idleBlocks);
        ASSERT_EQ(km::LiveIrpCount(), idleIrps) << "a request neither completed nor freed";
        ++checks;
    };
    // The device removed and started again in the same low resources: a
    // start the driver cannot make is refused for want of resources, and a
    // removal leaves nothing. The idle figure is the new device's (a start
    // without the mixer's record still succeeds).
    auto restart = [&] {
        ASSERT_EQ(rig_.Remove(), STATUS_SUCCESS) << portcls::LastError();
        ASSERT_EQ(km::GetPoolStats().blocksOutstanding, 0u) << "pool left after removal";
        ASSERT_EQ(km::LiveIrpCount(), 0u);
        ASSERT_FALSE(rig_.headset->LinkOpen());
        for (;;) {
            ASSERT_EQ(rig_.Add(*driver_), STATUS_SUCCESS) << portcls::LastError();
            const NTSTATUS status = rig_.Start();
            if (NT_SUCCESS(status))
                break;
            ASSERT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << portcls::LastError();
            ++refusedStarts;
            ASSERT_EQ(portcls::RemoveDevice(rig_.fdo), STATUS_SUCCESS) << portcls::LastError();
            ASSERT_EQ(km::GetPoolStats().blocksOutstanding, 0u) << "pool left by a failed start";
            ASSERT_FALSE(rig_.headset->LinkOpen());
        }
        ++starts;
        const rig::Outcome filters = rig_.OpenFilters();
        ASSERT_TRUE(filters.ok()) << filters.Describe();
        idlePool = km::GetPoolStats().bytesOutstanding;
        idleBlocks = km::GetPoolStats().blocksOutstanding;
    };

    const LONGLONG start = LONGLONG(km::InterruptTime());
    const LONGLONG end = start + LONGLONG(minutes * 60 * kSecond);
    LONGLONG nextCheck = start + 60 * kSecond;
    while (LONGLONG(km::InterruptTime()) < end) {
        for (Stream& s : streams) {
            if (!s.pin && chance(0.3)) {
                ASSERT_NO_FATAL_FAILURE(open(s));
            }
        }
        if (Stream& render = streams[0]; render.pin) {
            const size_t queued = render.pin->QueuedBytes();
            if (queued < kBytesPerSecond)
                Write(*render.pin, Samples(&NoiseSample, 0, (kBytesPerSecond - queued) / 2));
        }
        km::AdvanceTime(between(kSecond / 10, kSecond / 2));
        if (Stream& capture = streams[1]; capture.pin)
            (void)ReadAll(*capture.pin);

        for (Stream& s : streams) {
            if (!s.pin)
                continue;
            if (chance(0.05)) {
                ASSERT_EQ(s.pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
                ASSERT_EQ(s.pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
                ++pauses;
            } else if (chance(0.08)) {
                s.pin.reset();
                ++closes;
            }
        }
        if (chance(0.05)) {
            static constexpr ULONG kVolumes[] = {TOPO_WAVE_VOLUME, TOPO_MIC_VOLUME,
                                                 TOPO_MASTER_VOLUME};
            ASSERT_EQ(rig_.SetLevel(kVolumes[between(0, 2)], LONG(-2 * kDb * between(0, 31))),
                      STATUS_SUCCESS);
            ASSERT_EQ(rig_.SetMute(TOPO_MASTER_MUTE, chance(0.3)), STATUS_SUCCESS);
        }
        if (LONGLONG(km::InterruptTime()) >= nextCheck) {
            ASSERT_NO_FATAL_FAILURE(closeBoth());
            if (checks % 5 == 0) {
                ASSERT_NO_FATAL_FAILURE(restart());
            }
            nextCheck += 60 * kSecond;
        }
    }
    ASSERT_NO_FATAL_FAILURE(closeBoth());
    const size_t injected = km::InjectedFailureCount();
    const size_t calls = km::FallibleCallCount();
    EXPECT_GT(opened, 0u);
    EXPECT_GT(refused, 0u) << "no pin open met a failure";
    EXPECT_GT(starts, 0u);
    // The teardown (removal and unload) meets the same low resources.

    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    char figure[200];
    std::snprintf(figure, sizeof figure,
                  "low resources: seed %lu, %u per mille: %zu of %zu fallible calls failed, %llu "
                  "pin opens and %llu device starts refused, in %.0f virtual minutes (%.1f s)",
                  static_cast<unsigned long>(seed), kPerMille, injected, calls,
                  static_cast<unsigned long long>(refused),
                  static_cast<unsigned long long>(refusedStarts), minutes, wall);
    std::printf("%s; %llu pins made, %llu closes, %llu pauses, %llu pool checks, %llu restarts\n",
                figure, static_cast<unsigned long long>(opened),
                static_cast<unsigned long long>(closes), static_cast<unsigned long long>(pauses),
                static_cast<unsigned long long>(checks), static_cast<unsigned long long>(starts));
    reliability::ReportFigure(figure);
}

} // namespace
