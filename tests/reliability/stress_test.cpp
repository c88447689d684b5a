// Both streams on the real clock while other threads turn the mixer's
// controls and a client pauses, stops, closes and reopens its pins; at the
// end the device is removed with both streams running, also while those
// threads go on calling; then races aimed at one meeting each (a stream's
// stop or close against the other's pass, the link's close against a
// callback, sleep and wake against position reads), in many short rounds.
// Built under the thread sanitizer this is the race check of the driver's
// lock-free words and of the model's removal.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

#include "../device/device_fixture.h"

namespace {

using namespace device_test;

std::chrono::milliseconds StressTime() {
    const char* text = std::getenv("SCO_STRESS_MS");
    const long ms = text ? std::atol(text) : 0;
    return std::chrono::milliseconds(ms > 0 ? ms : 1500);
}

struct Case {
    const char* name;
    bool completeLater; // the transport answers the pins' requests from its own thread
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Stress : public DeviceTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Stress, ControlsStatesAndReopenedPinsWhileStreamingThenRemoval) {
    rig_.headset->MicGenerator(&RampSample);
    rig_.headset->SpeakerDiscard();
    if (GetParam().completeLater)
        rig_.headset->CompleteLater(200);
    km::SetClockMode(km::ClockMode::Real);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> refused{0};
    auto mixer = [&](unsigned seed, bool mutes) {
        std::mt19937 random(seed);
        while (!stop.load()) {
            const ULONG node =
                (mutes ? std::array{1u, 3u, 6u} : std::array{0u, 2u, 5u})[random() % 3];
            const NTSTATUS status = mutes ? rig_.SetMute(node, random() % 4 == 0)
                                          : rig_.SetLevel(node, -LONG(random() % 32) * 2 * kDb);
            if (status != STATUS_SUCCESS)
                refused.fetch_add(1);
            if (!mutes && random() % 8 == 0) {
                ULONG source = 0;
                if (rig_.QuerySource(&source) != STATUS_SUCCESS)
                    refused.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 800));
        }
    };

    // The client: the only thread that touches its pins until it hands them
    // back running.
    std::unique_ptr<KsPin> render;
    std::unique_ptr<KsPin> capture;
    std::atomic<uint64_t> clientFailures{0};
    std::atomic<uint64_t> reopened{0};
    auto client = [&] {
        std::mt19937 random(7);
        auto open = [&](ULONG id, std::unique_ptr<KsPin>& pin) {
            if (rig_.OpenPin(id, &pin) != STATUS_SUCCESS ||
                pin->SetState(KSSTATE_RUN) != STATUS_SUCCESS) {
                clientFailures.fetch_add(1);
            }
        };
        open(WAVE_PIN_RENDER, render);
        open(WAVE_PIN_CAPTURE, capture);
        uint64_t sample = 0;
        std::vector<uint8_t> sink(64 * 1024);
        while (!stop.load()) {
            if (render && render->QueuedBytes() < kBytesPerSecond / 2) {
                Write(*render, Samples(&NoiseSample, sample, 2000));
                sample += 2000;
            }
            if (capture)
                capture->Read(sink.data(), sink.size());
            std::unique_ptr<KsPin>& pin = random() % 2 ? render : capture;
            const ULONG id = &pin == &render ? WAVE_PIN_RENDER : WAVE_PIN_CAPTURE;
            switch (random() % 10) {
                case 0:
                    pin.reset();
                    open(id, pin);
                    reopened.fetch_add(1);
                    break;
                case 1:
                case 2:
                    if (pin->SetState(KSSTATE_PAUSE) != STATUS_SUCCESS)
                        clientFailures.fetch_add(1);
                    break;
                case 3:
                    if (pin->SetState(KSSTATE_STOP) != STATUS_SUCCESS)
                        clientFailures.fetch_add(1);
                    break;
                default:
                    if (pin->SetState(KSSTATE_RUN) != STATUS_SUCCESS)
                        clientFailures.fetch_add(1);
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 15));
        }
        for (KsPin* p : {render.get(), capture.get()}) {
            if (p->SetState(KSSTATE_RUN) != STATUS_SUCCESS)
                clientFailures.fetch_add(1);
        }
        Write(*render, Samples(&NoiseSample, sample, 8000));
    };

    std::vector<std::thread> threads;
    threads.emplace_back(mixer, 1u, false);
    threads.emplace_back(mixer, 2u, true);
    threads.emplace_back(client);
    std::this_thread::sleep_for(StressTime());
    stop.store(true);
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_EQ(clientFailures.load(), 0u);
    EXPECT_GT(reopened.load(), 0u);

    // Mid-stream: both pins running, the timers firing on their own threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const headset::Counts before = rig_.headset->GetCounts();
    EXPECT_GT(before.renderBytes, 0u);
    EXPECT_GT(before.captureBytes, 0u);
    ASSERT_NO_FATAL_FAILURE(Remove(rig_));
    EXPECT_TRUE(render->IsClosed());
    EXPECT_TRUE(capture->IsClosed());
    EXPECT_FALSE(rig_.headset->LinkOpen());
    EXPECT_EQ(km::GetPoolStats().blocksOutstanding, 0u);
    const headset::Counts removed = rig_.headset->GetCounts();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rig_.headset->GetCounts().renderCalls, removed.renderCalls);
    EXPECT_EQ(rig_.headset->GetCounts().captureCalls, removed.captureCalls);
    EXPECT_EQ(rig_.headset->GetCounts().callsWhileClosed, 0u);
    km::SetClockMode(km::ClockMode::Virtual);
    render.reset();
    capture.reset();
}

// A surprise removal does not wait for the client: its threads keep turning
// the controls, walking the pins' states, reopening pins and opening the
// filters while the device goes. Each call either works or answers that the
// device is gone; none may reach freed memory, and once the removal has
// returned every call answers so.
TEST_P(Stress, RemovalWhileClientThreadsKeepCalling) {
    rig_.headset->MicGenerator(&RampSample);
    rig_.headset->SpeakerDiscard();
    if (GetParam().completeLater)
        rig_.headset->CompleteLater(200);
    km::SetClockMode(km::ClockMode::Real);

    std::unique_ptr<KsPin> render = rig_.Pin(WAVE_PIN_RENDER);
    std::unique_ptr<KsPin> capture = rig_.Pin(WAVE_PIN_CAPTURE);
    ASSERT_TRUE(render && capture);
    Write(*render, Samples(&NoiseSample, 0, 16000));
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);

    std::atomic<bool> removed{false};
    // What each thread saw: calls refused as gone, other failures, and
    // whether a call after the removal still worked.
    struct Seen {
        std::atomic<uint64_t> gone{0}, otherFailures{0}, workedAfterRemoval{0};
    };
    Seen mixer, pins, filters;
    auto note = [](Seen& seen, NTSTATUS status, bool wasRemoved, NTSTATUS goneStatus) {
        if (status == goneStatus) {
            seen.gone.fetch_add(1);
        } else if (status != STATUS_SUCCESS) {
            seen.otherFailures.fetch_add(1);
        } else if (wasRemoved) {
            seen.workedAfterRemoval.fetch_add(1);
        }
    };
    // Each thread goes on until it has seen the device gone a few times
    // after the removal returned.
    auto keepGoing = [&removed](const Seen& seen) {
        return !removed.load() || seen.gone.load() < 20;
    };

    std::thread mixerThread([&] {
        std::mt19937 random(11);
        while (keepGoing(mixer)) {
            const bool wasRemoved = removed.load();
            const ULONG node = std::array{0u, 2u, 5u}[random() % 3];
            const NTSTATUS status = random() % 2
                                        ? rig_.SetLevel(node, -LONG(random() % 32) * 2 * kDb)
                                        : rig_.SetMute(node + 1, random() % 2 == 0);
            note(mixer, status, wasRemoved, STATUS_DEVICE_REMOVED);
            std::this_thread::sleep_for(std::chrono::microseconds(100 + random() % 400));
        }
    });
    std::thread pinThread([&] {
        std::mt19937 random(12);
        std::vector<uint8_t> sink(16 * 1024);
        while (keepGoing(pins)) {
            const bool wasRemoved = removed.load();
            std::unique_ptr<KsPin>& pin = random() % 2 ? render : capture;
            const ULONG id = &pin == &render ? WAVE_PIN_RENDER : WAVE_PIN_CAPTURE;
            NTSTATUS status;
            switch (random() % 8) {
                case 0:
                    pin.reset();
                    status = rig_.OpenPin(id, &pin);
                    if (NT_SUCCESS(status))
                        status = pin->SetState(KSSTATE_RUN);
                    break;
                case 1: status = pin ? pin->SetState(KSSTATE_PAUSE) : STATUS_DEVICE_REMOVED; break;
                default: status = pin ? pin->SetState(KSSTATE_RUN) : STATUS_DEVICE_REMOVED; break;
            }
            note(pins, status, wasRemoved, STATUS_DEVICE_REMOVED);
            if (render)
                Write(*render, Samples(&NoiseSample, 0, 800));
            if (capture)
                capture->Read(sink.data(), sink.size());
            std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 800));
        }
    });
    std::thread filterThread([&] {
        while (keepGoing(filters)) {
            const bool wasRemoved = removed.load();
            std::unique_ptr<KsFilter> filter;
            // A removed device is no longer one PortCls knows; one whose
            // removal is under way refuses the open as removed.
            NTSTATUS status = KsFilter::Open(rig_.fdo, L"Topology", &filter);
            if (status == STATUS_DEVICE_REMOVED)
                status = STATUS_INVALID_PARAMETER;
            if (NT_SUCCESS(status)) {
                ULONG source = 0;
                ULONG size = sizeof source;
                status = filter->Property(TOPO_RECORD_MUX, KSPROPSETID_Audio,
                                          KSPROPERTY_AUDIO_MUX_SOURCE, KSPROPERTY_TYPE_GET, &source,
                                          &size);
                if (status == STATUS_DEVICE_REMOVED)
                    status = STATUS_INVALID_PARAMETER;
            }
            note(filters, status, wasRemoved, STATUS_INVALID_PARAMETER);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });

    std::this_thread::sleep_for(StressTime() / 3);
    EXPECT_EQ(portcls::RemoveDevice(rig_.fdo), STATUS_SUCCESS) << portcls::LastError();
    removed.store(true);
    const headset::Counts atRemoval = rig_.headset->GetCounts();
    for (std::thread* t : {&mixerThread, &pinThread, &filterThread})
        t->join();

    for (const auto& [name, seen] :
         {std::pair{"mixer", &mixer}, std::pair{"pins", &pins}, std::pair{"filters", &filters}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(seen->otherFailures.load(), 0u);
        EXPECT_EQ(seen->workedAfterRemoval.load(), 0u);
        EXPECT_GE(seen->gone.load(), 20u);
    }
    EXPECT_FALSE(rig_.headset->LinkOpen());
    EXPECT_EQ(km::GetPoolStats().blocksOutstanding, 0u);
    EXPECT_EQ(rig_.headset->GetCounts().renderCalls, atRemoval.renderCalls);
    EXPECT_EQ(rig_.headset->GetCounts().captureCalls, atRemoval.captureCalls);
    EXPECT_EQ(rig_.headset->GetCounts().callsWhileClosed, 0u);
    km::SetClockMode(km::ClockMode::Virtual);
    render.reset();
    capture.reset();
    rig_.wave.reset();
    rig_.topology.reset();
}

// ---------------------------------------------------------------------------
// Races aimed at one meeting each, in many short rounds on the real clock.

class Races : public DeviceTest {
protected:
    void TearDown() override {
        km::SetClockMode(km::ClockMode::Virtual);
        DeviceTest::TearDown();
    }
};

// The ramp, a little slowly: a capture callback then lasts long enough for
// the other stream to stop, close and come back while it runs.
int16_t SlowRamp(uint64_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
    while (std::chrono::steady_clock::now() < until) {
    }
    return RampSample(n);
}

// One stream runs on while the other is walked up and down and closed, so
// that its stops and its stream's destruction meet the pass that is in the
// running stream's callback: the running stream loses and repeats nothing.
TEST_F(Races, OneStreamComesAndGoesWhileTheOtherRunsOn) {
    rig_.headset->MicGenerator(&SlowRamp);
    km::SetClockMode(km::ClockMode::Real);
    const auto churn = [&](ULONG id, std::mt19937& random) {
        std::unique_ptr<KsPin> pin = rig_.Pin(id);
        ASSERT_TRUE(pin);
        if (id == WAVE_PIN_RENDER)
            Write(*pin, Samples(&NoiseSample, 0, 400));
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
        switch (random() % 3) {
            case 0: ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS); break;
            case 1: ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS); break;
            default: break; // closed running
        }
    };
    const auto rounds = [&](ULONG id) {
        std::mt19937 random(id);
        const auto end = std::chrono::steady_clock::now() + StressTime() / 4;
        int done = 0;
        while (std::chrono::steady_clock::now() < end || done < 20) {
            ASSERT_NO_FATAL_FAILURE(churn(id, random));
            done++;
        }
    };

    // Capture runs on while render comes and goes.
    std::unique_ptr<KsPin> capture = rig_.Pin(WAVE_PIN_CAPTURE);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<uint8_t> captured;
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading.load()) {
            const std::vector<uint8_t> bytes = ReadAll(*capture);
            captured.insert(captured.end(), bytes.begin(), bytes.end());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    rounds(WAVE_PIN_RENDER);
    reading.store(false);
    reader.join();
    ASSERT_EQ(capture->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    const std::vector<uint8_t> rest = ReadAll(*capture);
    captured.insert(captured.end(), rest.begin(), rest.end());
    uint64_t at = 0;
    EXPECT_GT(captured.size(), 1000u);
    EXPECT_TRUE(IsSignal(captured, &RampSample, at));
    capture.reset();

    // Render plays on while capture comes and goes.
    rig_.headset->ClearSpeaker();
    std::unique_ptr<KsPin> render = rig_.Pin(WAVE_PIN_RENDER);
    const size_t written = 2 * kBytesPerSecond / 2; // two seconds, more than the rounds last
    Write(*render, Samples(&NoiseSample, 0, written));
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    rounds(WAVE_PIN_CAPTURE);
    ASSERT_EQ(render->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    const std::vector<int16_t> heard = rig_.headset->SpeakerSamples();
    EXPECT_GT(heard.size(), 800u);
    EXPECT_LT(heard.size(), written);
    EXPECT_TRUE(IsSignalStart(heard, &NoiseSample));
    EXPECT_EQ(render->Counts().silenceCalls, 0u);
    EXPECT_EQ(rig_.headset->GetCounts().callsWhileClosed, 0u);
}

// The link's close goes to the transport only once no callback can come any
// more: devices removed in many short rounds with both streams running and a
// capture callback under way.
TEST_F(Races, TheLinkClosesAfterTheLastCallback) {
    rig_.headset->MicGenerator(&SlowRamp);
    rig_.headset->SpeakerDiscard();
    km::SetClockMode(km::ClockMode::Real);
    std::mt19937 random(5);
    const auto end = std::chrono::steady_clock::now() + StressTime() / 4;
    int rounds = 0;
    while (std::chrono::steady_clock::now() < end || rounds < 10) {
        if (rounds != 0) {
            ASSERT_NO_FATAL_FAILURE(AddAndStart(rig_));
        }
        std::unique_ptr<KsPin> render = rig_.Pin(WAVE_PIN_RENDER);
        std::unique_ptr<KsPin> capture = rig_.Pin(WAVE_PIN_CAPTURE);
        ASSERT_TRUE(render && capture);
        Write(*render, Samples(&NoiseSample, 0, 4000));
        ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 8000));
        ASSERT_NO_FATAL_FAILURE(Remove(rig_));
        EXPECT_FALSE(rig_.headset->LinkOpen());
        EXPECT_EQ(km::GetPoolStats().blocksOutstanding, 0u);
        rounds++;
    }
    EXPECT_EQ(rig_.headset->GetCounts().callsWhileClosed, 0u);
    EXPECT_EQ(rig_.headset->GetCounts().linkCloses, uint64_t(rounds));
}

// Sleep and wake over and over while both streams run and client threads
// ask both pins for their positions: a position never goes back nor runs
// ahead of the time since RUN, and neither direction loses a byte.
TEST_F(Races, PositionsKeepTimeThroughSleepAndWake) {
    rig_.headset->MicGenerator(&RampSample);
    std::unique_ptr<KsPin> render = rig_.Pin(WAVE_PIN_RENDER);
    std::unique_ptr<KsPin> capture = rig_.Pin(WAVE_PIN_CAPTURE);
    const size_t written = 3 * kBytesPerSecond / 2;
    Write(*render, Samples(&NoiseSample, 0, written));
    km::SetClockMode(km::ClockMode::Real);
    const LONGLONG before = LONGLONG(km::InterruptTime());
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);

    std::atomic<bool> stop{false};
    std::vector<std::string> faults[2];
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; i++) {
        threads.emplace_back([&, i] {
            KsPin& pin = i == 0 ? *render : *capture;
            uint64_t last = 0;
            while (!stop.load() && faults[i].size() < 5) {
                KSAUDIO_POSITION position{};
                const NTSTATUS status = pin.AudioPosition(&position);
                const LONGLONG now = LONGLONG(km::InterruptTime());
                const uint64_t high =
                    uint64_t((now - before) * LONGLONG(kBytesPerSecond) / 10'000'000 + 2);
                if (status != STATUS_SUCCESS || position.PlayOffset < last ||
                    position.PlayOffset > high) {
                    faults[i].push_back("status " + portcls::StatusText(status) + ", play " +
                                        std::to_string(position.PlayOffset) + " after " +
                                        std::to_string(last) + ", at most " + std::to_string(high));
                }
                last = position.PlayOffset;
                reads++;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    std::vector<uint8_t> captured;
    std::mt19937 random(9);
    const auto end = std::chrono::steady_clock::now() + StressTime() / 4;
    int cycles = 0;
    while (std::chrono::steady_clock::now() < end || cycles < 10) {
        std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 4000));
        const NTSTATUS asleep = portcls::SetDevicePowerState(rig_.fdo, PowerDeviceD3);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        const NTSTATUS awake = portcls::SetDevicePowerState(rig_.fdo, PowerDeviceD0);
        EXPECT_EQ(asleep, STATUS_SUCCESS);
        EXPECT_EQ(awake, STATUS_SUCCESS);
        if (asleep != STATUS_SUCCESS || awake != STATUS_SUCCESS)
            break;
        const std::vector<uint8_t> bytes = ReadAll(*capture);
        captured.insert(captured.end(), bytes.begin(), bytes.end());
        cycles++;
    }
    stop.store(true);
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_EQ(render->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    const std::vector<uint8_t> rest = ReadAll(*capture);
    captured.insert(captured.end(), rest.begin(), rest.end());

    for (const auto& fault : faults)
        EXPECT_TRUE(fault.empty()) << fault.front();
    EXPECT_GT(reads.load(), 100u);
    uint64_t at = 0;
    EXPECT_GT(captured.size(), 1000u);
    EXPECT_TRUE(IsSignal(captured, &RampSample, at));
    const std::vector<int16_t> heard = rig_.headset->SpeakerSamples();
    EXPECT_GT(heard.size(), 800u);
    EXPECT_LT(heard.size(), written);
    EXPECT_TRUE(IsSignalStart(heard, &NoiseSample));
    EXPECT_EQ(render->Counts().silenceCalls, 0u);
}

INSTANTIATE_TEST_SUITE_P(RealClock, Stress,
                         ::testing::Values(Case{"TransportAnswersAtOnce", false},
                                           Case{"TransportAnswersLater", true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return info.param.name;
                         });

} // namespace
