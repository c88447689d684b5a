// The device end to end: a client plays and records through the "Wave"
// filter, sets the mixer through "Topology", and the audio arrives at and
// comes from the headset.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "device_fixture.h"

namespace {

using namespace device_test;

// ---------------------------------------------------------------------------
// Playback: every sample reaches the headset scaled by the master gain.

struct RenderCase {
    const char* signalName;
    Signal signal;
    Level level;
    bool muted;
};

class RenderTest : public DeviceTest, public ::testing::WithParamInterface<RenderCase> {};

void PrintTo(const RenderCase& c, std::ostream* os) {
    *os << c.signalName << (c.muted ? " muted" : " at ") << (c.muted ? "" : c.level.name);
}

TEST_P(RenderTest, TheHeadsetGetsEverySampleScaledInOrder) {
    const RenderCase c = GetParam();
    ASSERT_EQ(rig_.SetLevel(TOPO_MASTER_VOLUME, c.level.level), STATUS_SUCCESS);
    ASSERT_EQ(rig_.SetMute(TOPO_MASTER_MUTE, c.muted), STATUS_SUCCESS);
    // Mixer state the playback must not follow: the wave volume and mute.
    ASSERT_EQ(rig_.SetLevel(TOPO_WAVE_VOLUME, -20 * kDb), STATUS_SUCCESS);
    ASSERT_EQ(rig_.SetMute(TOPO_WAVE_MUTE, true), STATUS_SUCCESS);

    std::unique_ptr<KsPin> pin = rig_.Pin(WAVE_PIN_RENDER);
    const std::vector<int16_t> played = Samples(c.signal, 0, 8000);
    Write(*pin, played);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceMs(1500);

    const std::vector<int16_t> heard = rig_.headset->SpeakerSamples();
    ASSERT_EQ(heard.size(), played.size());
    const LONG gain = c.muted ? 0 : c.level.gain;
    for (size_t i = 0; i < played.size(); ++i) {
        ASSERT_EQ(heard[i], Scaled(played[i], gain)) << "sample " << i << " of " << played[i];
    }
    EXPECT_EQ(pin->QueuedBytes(), 0u);
    EXPECT_EQ(rig_.headset->GetCounts().renderBytes, played.size() * 2);
}

std::vector<RenderCase> RenderCases() {
    std::vector<RenderCase> cases;
    for (auto [name, signal] : {std::pair{"Ramp", &RampSample}, std::pair{"Noise", &NoiseSample}}) {
        for (const Level& level : {kUnity, kMinus2dB, kMinus6dB}) {
            cases.push_back({name, signal, level, false});
        }
        cases.push_back({name, signal, kUnity, true});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(All, RenderTest, ::testing::ValuesIn(RenderCases()), [](const auto& info) {
    return std::string(info.param.signalName) + "_" +
           (info.param.muted ? "Muted" : info.param.level.name);
});

TEST_F(DeviceTest, AMasterVolumeChangeActsFromTheNextCopy) {
    std::unique_ptr<KsPin> pin = rig_.Pin(WAVE_PIN_RENDER);
    const std::vector<int16_t> played = Samples(&NoiseSample, 0, 16000);
    Write(*pin, played);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceMs(505);
    const size_t before = rig_.headset->SpeakerSamples().size();
    ASSERT_GT(before, 0u);
    ASSERT_LT(before, played.size());

    ASSERT_EQ(rig_.SetLevel(TOPO_MASTER_VOLUME, kMinus6dB.level), STATUS_SUCCESS);
    km::AdvanceMs(2000);
    const std::vector<int16_t> heard = rig_.headset->SpeakerSamples();
    ASSERT_EQ(heard.size(), played.size());
    for (size_t i = 0; i < heard.size(); ++i) {
        const LONG gain = i < before ? kUnity.gain : kMinus6dB.gain;
        ASSERT_EQ(heard[i], Scaled(played[i], gain)) << "sample " << i << ", change at " << before;
    }
}

// ---------------------------------------------------------------------------
// Recording: the microphone reaches the client scaled by the microphone gain.

struct CaptureCase {
    Level level;
    bool muted;
};

class CaptureTest : public DeviceTest, public ::testing::WithParamInterface<CaptureCase> {};

void PrintTo(const CaptureCase& c, std::ostream* os) {
    *os << (c.muted ? "muted" : c.level.name);
}

TEST_P(CaptureTest, TheClientGetsTheMicrophoneScaled) {
    const CaptureCase c = GetParam();
    ASSERT_EQ(rig_.SetLevel(TOPO_MIC_VOLUME, c.level.level), STATUS_SUCCESS);
    ASSERT_EQ(rig_.SetMute(TOPO_MIC_MUTE, c.muted), STATUS_SUCCESS);
    rig_.headset->MicGenerator(&NoiseSample);

    std::unique_ptr<KsPin> pin = rig_.Pin(WAVE_PIN_CAPTURE);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceMs(1000);
    const std::vector<uint8_t> bytes = ReadAll(*pin);
    // A second of audio, less what the last pass has not reached yet.
    ASSERT_GE(bytes.size(), kBytesPerSecond - 320);
    ASSERT_LE(bytes.size(), kBytesPerSecond);

    uint64_t at = 0;
    EXPECT_TRUE(IsSignal(bytes, &NoiseSample, at, c.muted ? 0 : c.level.gain));
    EXPECT_EQ(rig_.headset->GetCounts().underruns, 0u);
}

INSTANTIATE_TEST_SUITE_P(All, CaptureTest,
                         ::testing::Values(CaptureCase{kUnity, false},
                                           CaptureCase{kMinus2dB, false},
                                           CaptureCase{kMinus6dB, false},
                                           CaptureCase{kUnity, true}),
                         [](const auto& info) {
                             return std::string(info.param.muted ? "Muted" : info.param.level.name);
                         });

// A mute flag is a BOOL: whatever nonzero value a client sets, it reads the
// same value back, and both directions are silent under it.
TEST_F(DeviceTest, AnyNonzeroMuteFlagSilencesItsPath) {
    rig_.headset->MicGenerator(&NoiseSample);
    std::unique_ptr<KsPin> render = rig_.Pin(WAVE_PIN_RENDER);
    std::unique_ptr<KsPin> capture = rig_.Pin(WAVE_PIN_CAPTURE);
    Write(*render, Samples(&NoiseSample, 0, 8000));
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (ULONG flag : {2u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(flag);
        for (ULONG node : {ULONG(TOPO_MASTER_MUTE), ULONG(TOPO_MIC_MUTE)}) {
            ULONG value = flag;
            ULONG size = sizeof value;
            ASSERT_EQ(rig_.topology->ChannelProperty(node, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
                                                     KSPROPERTY_TYPE_SET, 0, &value, &size),
                      STATUS_SUCCESS);
            EXPECT_EQ(rig_.GetMute(node), flag);
        }
        ReadAll(*capture);
        rig_.headset->ClearSpeaker();
        km::AdvanceMs(100);
        const std::vector<int16_t> heard = rig_.headset->SpeakerSamples();
        ASSERT_FALSE(heard.empty());
        EXPECT_TRUE(std::all_of(heard.begin(), heard.end(), [](int16_t s) { return s == 0; }));
        const std::vector<uint8_t> captured = ReadAll(*capture);
        ASSERT_FALSE(captured.empty());
        EXPECT_TRUE(
            std::all_of(captured.begin(), captured.end(), [](uint8_t b) { return b == 0; }));
    }
}

// ---------------------------------------------------------------------------
// An hour of both streams on a jittery timer.

// Distance between two positions in a cyclic buffer.
ULONG CyclicDistance(ULONG a, ULONG b, ULONG size) {
    const ULONG d = (a + size - b) % size;
    return std::min(d, size - d);
}

TEST_F(DeviceTest, AnHourOfBothStreamsKeepsTimeAndEveryByte) {
    km::SetTimerJitter(20000, 7);   // each expiry up to 2 ms early or late
    rig_.headset->SpeakerDiscard(); // the CRC and the counts are enough
    rig_.headset->MicGenerator(&RampSample);
    std::unique_ptr<KsPin> render = rig_.Pin(WAVE_PIN_RENDER);
    std::unique_ptr<KsPin> capture = rig_.Pin(WAVE_PIN_CAPTURE);

    // Half a second ahead, topped up every second.
    uint64_t written = 0;
    uint32_t crc = 0;
    auto writeSeconds = [&](double seconds) {
        const std::vector<int16_t> chunk =
            Samples(&NoiseSample, written / 2, static_cast<size_t>(seconds * 8000));
        Write(*render, chunk);
        crc = headset::Crc32(chunk.data(), chunk.size() * 2, crc);
        written += chunk.size() * 2;
    };
    writeSeconds(0.5);

    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    const ULONGLONG start = km::InterruptTime();
    uint64_t captured = 0;
    for (int second = 1; second <= 3600; ++second) {
        writeSeconds(1.0);
        // Off the timer's grid, so that the positions are asked between passes.
        km::AdvanceUs(second % 7 == 0 ? 999'937 : 1'000'003);
        const ULONGLONG elapsed = km::InterruptTime() - start;
        const ULONG expected = static_cast<ULONG>(elapsed * kBytesPerSecond / 10'000'000);
        for (KsPin* pin : {render.get(), capture.get()}) {
            const ULONG size = pin->BufferSize();
            ASSERT_LE(CyclicDistance(StreamPosition(*pin), expected % size, size), 2u)
                << (pin == render.get() ? "render" : "capture") << " after " << second << " s";
        }
        ASSERT_TRUE(IsSignal(ReadAll(*capture), &RampSample, captured))
            << "after " << second << " s";
    }
    // Let the queue run dry: every byte written has reached the headset. On
    // the platform's timing a pass may come later than the port's lead
    // reaches, and the data after it plays that much later: the queue is
    // given up to ten seconds to empty.
    km::AdvanceMs(1000);
    for (int wait = 0; wait < 90 && render->QueuedBytes() != 0; ++wait)
        km::AdvanceMs(100);
    const headset::Counts counts = rig_.headset->GetCounts();
    EXPECT_EQ(render->QueuedBytes(), 0u);
    EXPECT_EQ(counts.renderBytes, written);
    EXPECT_EQ(counts.renderCrc, crc);
    EXPECT_GE(captured, 3600ull * kBytesPerSecond - 640);
    EXPECT_EQ(render->Counts().badPositions, 0u);
    EXPECT_EQ(capture->Counts().badPositions, 0u);
}

// ---------------------------------------------------------------------------
// States.

TEST_F(DeviceTest, PauseKeepsThePositionAndTheTimerStopResetsIt) {
    std::unique_ptr<KsPin> pin = rig_.Pin(WAVE_PIN_RENDER);
    Write(*pin, Samples(&RampSample, 0, 8000));
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceMs(100);
    EXPECT_EQ(StreamPosition(*pin), 1600u);

    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    const uint64_t requests = pin->Counts().serviceRequests;
    const size_t heard = rig_.headset->SpeakerBytes().size();
    km::AdvanceMs(50);
    EXPECT_EQ(StreamPosition(*pin), 1600u);
    EXPECT_EQ(StreamPosition(*pin), 1600u);
    // The timer keeps notifying; nothing moves.
    EXPECT_EQ(pin->Counts().serviceRequests, requests + 5);
    EXPECT_EQ(rig_.headset->SpeakerBytes().size(), heard);

    // Running again counts no paused time.
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceMs(100);
    EXPECT_EQ(StreamPosition(*pin), 3200u);

    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(StreamPosition(*pin), 0u);
    const uint64_t stopped = pin->Counts().serviceRequests;
    km::AdvanceMs(50);
    EXPECT_EQ(pin->Counts().serviceRequests, stopped);
    EXPECT_EQ(StreamPosition(*pin), 0u);
}

// A pause that falls between two service passes: the stream ran 5 ms past
// the last position read, and those 5 ms count, as the paused hardware would
// stand where it stopped. Every stretch the stream ran for is in the
// position the client reads, and a recording holds all of it.
class PauseBetweenPassesTest : public DeviceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PauseBetweenPassesTest, TheTimeRunSinceTheLastReadCounts) {
    const bool capture = GetParam();
    rig_.headset->MicGenerator(&RampSample);
    std::unique_ptr<KsPin> pin = rig_.Pin(capture ? WAVE_PIN_CAPTURE : WAVE_PIN_RENDER);
    if (!capture)
        Write(*pin, Samples(&RampSample, 0, 8000));
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceMs(105); // the last pass read the position at 100 ms
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(StreamPosition(*pin), 105u * 16);
    km::AdvanceMs(50);
    EXPECT_EQ(StreamPosition(*pin), 105u * 16);

    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceMs(100);
    EXPECT_EQ(StreamPosition(*pin), 205u * 16);
    KSAUDIO_POSITION position{};
    ASSERT_EQ(pin->AudioPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, 205u * 16);
    if (capture) {
        const std::vector<uint8_t> recorded = ReadAll(*pin);
        EXPECT_EQ(recorded.size(), 205u * 16);
        uint64_t at = 0;
        EXPECT_TRUE(IsSignal(recorded, &RampSample, at));
    }
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Both, PauseBetweenPassesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Capture" : "Render"; });

TEST_F(DeviceTest, AcquireKeepsThePositionAndOnlyStopResetsIt) {
    std::unique_ptr<KsPin> pin = rig_.Pin(WAVE_PIN_RENDER);
    Write(*pin, Samples(&RampSample, 0, 16000));
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceMs(100);
    EXPECT_EQ(StreamPosition(*pin), 1600u);
    ASSERT_EQ(pin->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS); // through PAUSE
    EXPECT_EQ(StreamPosition(*pin), 1600u);
    const uint64_t requests = pin->Counts().serviceRequests;
    km::AdvanceMs(50);
    EXPECT_EQ(pin->Counts().serviceRequests, requests);
    EXPECT_EQ(StreamPosition(*pin), 1600u);

    // Running again, the stream and the port go on from the same place: the
    // link gets what the time allows and the port's 40 ms lead, no more.
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceMs(100);
    EXPECT_EQ(StreamPosition(*pin), 3200u);
    EXPECT_EQ(rig_.headset->SpeakerSamples(), Samples(&RampSample, 0, 1600 + 320));
    EXPECT_EQ(pin->Counts().badPositions, 0u);

    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(StreamPosition(*pin), 0u);
}

TEST_F(DeviceTest, APositionAskedAfterALongStallCountsTheWholeGap) {
    std::unique_ptr<KsPin> pin = rig_.Pin(WAVE_PIN_CAPTURE);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceMs(10);
    ASSERT_EQ(StreamPosition(*pin), 160u);
    // Five minutes in which no timer DPC runs (a debugger break, a stalled
    // processor), then the position is asked.
    km::SetVirtualInterruptTime(km::InterruptTime() + 300 * 10'000'000LL);
    EXPECT_EQ(StreamPosition(*pin), ULONG((160 + 300 * kBytesPerSecond) % pin->BufferSize()));
}

TEST_F(DeviceTest, PausedStraightFromStopIsNeverNotified) {
    std::unique_ptr<KsPin> pin = rig_.Pin(WAVE_PIN_RENDER);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    km::AdvanceMs(50);
    EXPECT_EQ(pin->Counts().serviceRequests, 0u);
    EXPECT_EQ(StreamPosition(*pin), 0u);
}

// Whatever notification interval the port asks for, the stream serves one it
// can: at least a millisecond, and at most half its buffer, so that the port
// always has two frames to work with.
struct IntervalCase {
    const char* name;
    ULONG asked;
    ULONG inForce;
};

class IntervalTest : public DeviceTest, public ::testing::WithParamInterface<IntervalCase> {};

void PrintTo(const IntervalCase& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(IntervalTest, EverySampleIsPlayedInItsTime) {
    const IntervalCase c = GetParam();
    portcls::PinOptions options;
    options.notificationIntervalMs = c.asked;
    const KSDATAFORMAT_WAVEFORMATEX format = PcmFormat();
    std::unique_ptr<KsPin> pin;
    ASSERT_EQ(rig_.wave->CreatePin(WAVE_PIN_RENDER, &format.DataFormat, &pin, options),
              STATUS_SUCCESS);
    EXPECT_EQ(pin->NotificationInterval(), c.inForce);
    EXPECT_GE(pin->BufferSize() / std::max<ULONG>(pin->FramingSize(), 1), 2u);

    const std::vector<int16_t> played = Samples(&NoiseSample, 0, 40000); // 5 s
    Write(*pin, played);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceMs(20000);
    EXPECT_EQ(rig_.headset->SpeakerSamples(), played);
    EXPECT_EQ(pin->Counts().badPositions, 0u);
}

INSTANTIATE_TEST_SUITE_P(All, IntervalTest,
                         ::testing::Values(IntervalCase{"Usual", 10, 10},
                                           IntervalCase{"HalfTheBuffer", 3072, 3072},
                                           IntervalCase{"FourSeconds", 4000, 3072},
                                           IntervalCase{"FiveSeconds", 5000, 3072},
                                           IntervalCase{"SevenSeconds", 7000, 3072},
                                           IntervalCase{"TwoToThe31", 0x80000000u, 3072}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Pins.

TEST_F(DeviceTest, OneRenderPinAtATime) {
    std::unique_ptr<KsPin> first = rig_.Pin(WAVE_PIN_RENDER);
    const uint64_t asked = rig_.headset->GetCounts().getCallbacksRequests;
    std::unique_ptr<KsPin> second;
    EXPECT_FALSE(NT_SUCCESS(rig_.OpenPin(WAVE_PIN_RENDER, &second)));
    EXPECT_EQ(second, nullptr);
    // A capture pin still opens beside it.
    std::unique_ptr<KsPin> capture = rig_.Pin(WAVE_PIN_CAPTURE);
    EXPECT_EQ(rig_.headset->GetCounts().getCallbacksRequests, asked + 1);

    first.reset();
    std::unique_ptr<KsPin> again = rig_.Pin(WAVE_PIN_RENDER);
    ASSERT_NE(again, nullptr);
    Write(*again, Samples(&RampSample, 0, 800));
    ASSERT_EQ(again->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceMs(200);
    EXPECT_EQ(rig_.headset->SpeakerSamples(), Samples(&RampSample, 0, 800));
}

// The port asks each stream's DMA channel for its buffer's physical address
// the way the platform's own compiler calls that slot (a result pointer
// after `this`); a slot built to return the value in registers would
// unbalance the port's stack here. The value is the buffer's address
// sign-extended from the pointer's own width, so on x64 no bits are lost.
TEST_F(DeviceTest, ThePortReadsEachBuffersPhysicalAddressThroughTheSlot) {
    for (ULONG pinId : {WAVE_PIN_RENDER, WAVE_PIN_CAPTURE}) {
        std::unique_ptr<KsPin> pin = rig_.Pin(pinId);
        ASSERT_NE(pin, nullptr);
        const auto system = LONGLONG{reinterpret_cast<LONG_PTR>(pin->DmaBuffer())};
        EXPECT_EQ(pin->DmaPhysicalAddress().QuadPart, system) << "pin " << pinId;
    }
}

TEST_F(DeviceTest, ATransportWithoutCallbacksRefusesThePin) {
    rig_.headset->HandOutNullCallbacks(false, true);
    std::unique_ptr<KsPin> pin;
    EXPECT_EQ(rig_.OpenPin(WAVE_PIN_RENDER, &pin), STATUS_INVALID_PARAMETER);
    rig_.headset->HandOutNullCallbacks(false, false);
    EXPECT_NE(rig_.Pin(WAVE_PIN_RENDER), nullptr);
}

// A format the port lets through its data range but that is not, whole, the
// one the link moves: the pin is refused, and a running pin keeps its own.
struct BadFormatCase {
    const char* name;
    USHORT blockAlign;
    ULONG bytesPerSecond;
};

class BadFormatTest : public DeviceTest, public ::testing::WithParamInterface<BadFormatCase> {};

void PrintTo(const BadFormatCase& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(BadFormatTest, IsRefusedAtCreationAndAsANewFormat) {
    const BadFormatCase c = GetParam();
    KSDATAFORMAT_WAVEFORMATEX format = PcmFormat();
    format.WaveFormatEx.nBlockAlign = c.blockAlign;
    format.WaveFormatEx.nAvgBytesPerSec = c.bytesPerSecond;
    for (ULONG id : {WAVE_PIN_RENDER, WAVE_PIN_CAPTURE}) {
        std::unique_ptr<KsPin> pin;
        EXPECT_EQ(rig_.wave->CreatePin(id, &format.DataFormat, &pin), STATUS_UNSUCCESSFUL) << id;
        EXPECT_EQ(pin, nullptr);
    }

    std::unique_ptr<KsPin> pin = rig_.Pin(WAVE_PIN_RENDER);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(pin->SetFormat(&format.DataFormat), STATUS_UNSUCCESSFUL);
    const std::vector<int16_t> played = Samples(&NoiseSample, 0, 800);
    Write(*pin, played);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceMs(100);
    EXPECT_EQ(StreamPosition(*pin), 1600u);
    EXPECT_EQ(rig_.headset->SpeakerSamples(), played);
}

INSTANTIATE_TEST_SUITE_P(All, BadFormatTest,
                         ::testing::Values(BadFormatCase{"BlockAlign1", 1, 16000},
                                           BadFormatCase{"BlockAlign3", 3, 16000},
                                           BadFormatCase{"BlockAlign161", 161, 16000},
                                           BadFormatCase{"NoBytesPerSecond", 2, 0},
                                           BadFormatCase{"HalfSpeed", 2, 8000},
                                           BadFormatCase{"DoubleSpeed", 2, 32000},
                                           BadFormatCase{"MegabytesASecond", 2, 0x7FFFFFFF}),
                         [](const auto& info) { return std::string(info.param.name); });

// Formats the port lets through because their GUIDs meet the pin's range:
// the driver's own NewStream refuses each, and the direction stays free.
struct NewStreamRefusal {
    const char* name;
    void (*change)(KSDATAFORMAT_WAVEFORMATEX& format);
};

const NewStreamRefusal kNewStreamRefusals[] = {
    {"Stereo", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.nChannels = 2; }},
    {"NoChannel", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.nChannels = 0; }},
    {"EightBits", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.wBitsPerSample = 8; }},
    {"Rate16000", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.nSamplesPerSec = 16000; }},
    {"NoBlockAlign", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.nBlockAlign = 0; }},
    {"FloatTag", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.wFormatTag = 3; }},
    // FormatSize says the record ends before its wave format; the link's
    // wave format the client sent after it is not part of the format.
    {"FormatSizeShortOfTheWaveFormat",
     [](KSDATAFORMAT_WAVEFORMATEX& f) { f.DataFormat.FormatSize = sizeof(KSDATAFORMAT); }},
};

class NewStreamRefusalTest : public DeviceTest,
                             public ::testing::WithParamInterface<NewStreamRefusal> {};

TEST_P(NewStreamRefusalTest, ReachesTheDriverThroughPinCreation) {
    KSDATAFORMAT_WAVEFORMATEX format = PcmFormat();
    GetParam().change(format);
    for (ULONG id : {WAVE_PIN_RENDER, WAVE_PIN_CAPTURE}) {
        std::unique_ptr<KsPin> pin;
        EXPECT_EQ(rig_.wave->CreatePin(id, &format.DataFormat, &pin, portcls::PinOptions(),
                                       sizeof(format)),
                  STATUS_UNSUCCESSFUL)
            << id << ": " << portcls::LastError();
        EXPECT_EQ(pin, nullptr);
        EXPECT_NE(rig_.Pin(id), nullptr); // the refusal left the direction free
    }
}

INSTANTIATE_TEST_SUITE_P(All, NewStreamRefusalTest, ::testing::ValuesIn(kNewStreamRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// The driver leaves the data intersection to the port: a client that offers
// a wide range gets the link's format, and a pin opens with it.
TEST_F(DeviceTest, TheDataIntersectionGivesTheLinksFormat) {
    KSDATARANGE_AUDIO range{}; // subformat and specifier: any
    range.MaximumChannels = 2;
    range.MinimumBitsPerSample = 8;
    range.MaximumBitsPerSample = 24;
    range.MinimumSampleFrequency = 8000;
    range.MaximumSampleFrequency = 48000;
    for (ULONG id : {WAVE_PIN_RENDER, WAVE_PIN_CAPTURE}) {
        KSDATAFORMAT_WAVEFORMATEX format{};
        ULONG size = sizeof(format);
        ASSERT_EQ(rig_.AskDataIntersection(id, range, &format, &size), STATUS_SUCCESS)
            << portcls::LastError();
        KSDATAFORMAT_WAVEFORMATEX link = PcmFormat();
        link.DataFormat.SampleSize = 2; // one frame, as the port states it
        EXPECT_EQ(std::memcmp(&format, &link, sizeof(link)), 0) << id;
        std::unique_ptr<KsPin> pin;
        EXPECT_EQ(rig_.wave->CreatePin(id, &format.DataFormat, &pin), STATUS_SUCCESS) << id;
    }
}

// Node requests reach the driver with KSPROPERTY_TYPE_TOPOLOGY in the verb,
// as the platform sends them: every control answers each verb it declares
// (a handler comparing the verb whole would refuse them all).
TEST_F(DeviceTest, EveryControlAnswersNodeRequestsWithTheTopologyFlag) {
    struct Control {
        ULONG node;
        ULONG id;
        bool channel; // the request carries a channel
        bool settable;
    };
    const Control controls[] = {
        {TOPO_MASTER_VOLUME, KSPROPERTY_AUDIO_VOLUMELEVEL, true, true},
        {TOPO_MIC_MUTE, KSPROPERTY_AUDIO_MUTE, true, true},
        {TOPO_RECORD_MUX, KSPROPERTY_AUDIO_MUX_SOURCE, false, true},
        {TOPO_WAVE_VOLUME, KSPROPERTY_AUDIO_CPU_RESOURCES, false, false},
    };
    for (const Control& c : controls) {
        auto send = [&](ULONG verb, void* value, ULONG* size) {
            return c.channel ? rig_.topology->ChannelProperty(c.node, KSPROPSETID_Audio, c.id, verb,
                                                              0, value, size)
                             : rig_.topology->Property(c.node, KSPROPSETID_Audio, c.id, verb, value,
                                                       size);
        };
        ULONG value = 0, size = sizeof(value);
        EXPECT_EQ(send(KSPROPERTY_TYPE_GET, &value, &size), STATUS_SUCCESS) << c.node;
        EXPECT_EQ(size, sizeof(value)) << c.node;
        if (c.settable) {
            size = sizeof(value);
            EXPECT_EQ(send(KSPROPERTY_TYPE_SET, &value, &size), STATUS_SUCCESS) << c.node;
        }
        KSPROPERTY_DESCRIPTION description{};
        size = sizeof(description);
        EXPECT_EQ(send(KSPROPERTY_TYPE_BASICSUPPORT, &description, &size), STATUS_SUCCESS)
            << c.node;
        EXPECT_NE(description.AccessFlags & KSPROPERTY_TYPE_GET, 0u) << c.node;
    }
}

// ---------------------------------------------------------------------------
// Removal and the settings it leaves behind.

// Three volumes at levels of their own, set through the mixer: what a
// removal must leave stored (wave -4 dB, microphone -2 dB, master -6 dB).
struct StoredLevels {
    LONG wave, mic, master;
};
constexpr StoredLevels kStoredLevels{-4 * kDb, -2 * kDb, kMinus6dB.level};

void SetStoredLevels(Rig& rig) {
    ASSERT_EQ(rig.SetLevel(TOPO_WAVE_VOLUME, kStoredLevels.wave), STATUS_SUCCESS);
    ASSERT_EQ(rig.SetLevel(TOPO_MIC_VOLUME, kStoredLevels.mic), STATUS_SUCCESS);
    ASSERT_EQ(rig.SetLevel(TOPO_MASTER_VOLUME, kStoredLevels.master), STATUS_SUCCESS);
}

TEST_F(DeviceTest, RemovalWhileStreamingTearsDownAndKeepsTheLevels) {
    const auto [wave, mic, master] = kStoredLevels;
    ASSERT_NO_FATAL_FAILURE(SetStoredLevels(rig_));

    std::unique_ptr<KsPin> render = rig_.Pin(WAVE_PIN_RENDER);
    std::unique_ptr<KsPin> capture = rig_.Pin(WAVE_PIN_CAPTURE);
    Write(*render, Samples(&NoiseSample, 0, 16000));
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceMs(250);
    ASSERT_GT(rig_.headset->GetCounts().renderBytes, 0u);
    ASSERT_GT(rig_.headset->GetCounts().captureBytes, 0u);

    ASSERT_NO_FATAL_FAILURE(Remove(rig_));
    EXPECT_TRUE(render->IsClosed());
    EXPECT_TRUE(capture->IsClosed());
    EXPECT_EQ(km::GetPoolStats().blocksOutstanding, 0u);
    EXPECT_EQ(km::SetTimerCount(), 0u);
    EXPECT_FALSE(rig_.headset->LinkOpen());
    EXPECT_EQ(rig_.headset->GetCounts().linkCloses, 1u);
    // Nothing comes after the teardown.
    const headset::Counts removed = rig_.headset->GetCounts();
    km::AdvanceMs(100);
    EXPECT_EQ(rig_.headset->GetCounts().renderCalls, removed.renderCalls);
    EXPECT_EQ(rig_.headset->GetCounts().captureCalls, removed.captureCalls);

    const std::string settings = rig_.SettingsKey();
    for (auto [name, level] :
         {std::pair{"WaveVol", wave}, std::pair{"MicVol", mic}, std::pair{"MasterVol", master}}) {
        const std::optional<km::RegValue> value = km::RegGetValue(settings, name);
        ASSERT_TRUE(value.has_value()) << name;
        EXPECT_EQ(value->type, ULONG{REG_DWORD}) << name;
        ASSERT_EQ(value->data.size(), 4u) << name;
        LONG stored;
        std::memcpy(&stored, value->data.data(), 4);
        EXPECT_EQ(stored, level) << name;
    }

    // The next start on the same headset brings them back, gains included.
    render.reset();
    capture.reset();
    ASSERT_NO_FATAL_FAILURE(AddAndStart(rig_));
    EXPECT_EQ(rig_.GetLevel(TOPO_WAVE_VOLUME), wave);
    EXPECT_EQ(rig_.GetLevel(TOPO_MIC_VOLUME), mic);
    EXPECT_EQ(rig_.GetLevel(TOPO_MASTER_VOLUME), master);
    rig_.headset->ClearSpeaker();
    std::unique_ptr<KsPin> again = rig_.Pin(WAVE_PIN_RENDER);
    const std::vector<int16_t> played = Samples(&RampSample, 0, 1600);
    Write(*again, played);
    ASSERT_EQ(again->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceMs(300);
    const std::vector<int16_t> heard = rig_.headset->SpeakerSamples();
    ASSERT_EQ(heard.size(), played.size());
    for (size_t i = 0; i < heard.size(); ++i) {
        ASSERT_EQ(heard[i], Scaled(played[i], kMinus6dB.gain)) << "sample " << i;
    }
}

// A level as the registry holds it: four bytes of REG_DWORD, or nothing.
std::optional<LONG> StoredLevel(const std::string& settings, const char* name) {
    const std::optional<km::RegValue> value = km::RegGetValue(settings, name);
    if (!value.has_value() || value->type != REG_DWORD || value->data.size() != sizeof(LONG))
        return std::nullopt;
    LONG level;
    std::memcpy(&level, value->data.data(), sizeof(level));
    return level;
}

// Sleep, hibernation and shutdown take the device to a lower power state and
// leave it in place: no removal comes to store the levels, and the machine
// may never wake. The levels a client set must be in the registry once the
// device has left D0 (or gone deeper), and the next boot starts from the
// registry as that left it. A level set while the device idles below D0 is
// stored when it goes deeper.
struct PowerDownCase {
    const char* name;
    DEVICE_POWER_STATE setAt; // where the client sets the new levels
    DEVICE_POWER_STATE to;    // where the device then goes
};

class PowerDownTest : public DeviceTest, public ::testing::WithParamInterface<PowerDownCase> {};

void PrintTo(const PowerDownCase& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(PowerDownTest, TheLevelsSetAreStoredWithoutARemoval) {
    const PowerDownCase c = GetParam();
    // The levels of the last removal are the old ones.
    ASSERT_NO_FATAL_FAILURE(SetStoredLevels(rig_));
    ASSERT_NO_FATAL_FAILURE(Remove(rig_));
    ASSERT_NO_FATAL_FAILURE(AddAndStart(rig_));
    const std::string settings = rig_.SettingsKey();
    ASSERT_EQ(StoredLevel(settings, "MasterVol"), kStoredLevels.master);

    if (c.setAt != PowerDeviceD0) {
        ASSERT_EQ(portcls::SetDevicePowerState(rig_.fdo, c.setAt), STATUS_SUCCESS);
    }
    constexpr StoredLevels kNew{-9 * kDb, -7 * kDb, -11 * kDb};
    ASSERT_EQ(rig_.SetLevel(TOPO_WAVE_VOLUME, kNew.wave), STATUS_SUCCESS);
    ASSERT_EQ(rig_.SetLevel(TOPO_MIC_VOLUME, kNew.mic), STATUS_SUCCESS);
    ASSERT_EQ(rig_.SetLevel(TOPO_MASTER_VOLUME, kNew.master), STATUS_SUCCESS);
    ASSERT_EQ(portcls::SetDevicePowerState(rig_.fdo, c.to), STATUS_SUCCESS);

    EXPECT_EQ(StoredLevel(settings, "WaveVol"), kNew.wave);
    EXPECT_EQ(StoredLevel(settings, "MicVol"), kNew.mic);
    EXPECT_EQ(StoredLevel(settings, "MasterVol"), kNew.master);
    // The device is as it was: started, its link open, its mixer unchanged.
    EXPECT_EQ(portcls::GetDeviceState(rig_.fdo), portcls::DeviceState::Started);
    EXPECT_TRUE(rig_.headset->LinkOpen());
    EXPECT_EQ(rig_.GetLevel(TOPO_MASTER_VOLUME), kNew.master);

    // The power goes: what the registry holds now is what the next boot
    // finds. The model's removal would store again, so the registry is put
    // back as the power change left it before the device starts anew.
    const std::vector<km::RegValue> kept = km::RegValues(settings);
    ASSERT_NO_FATAL_FAILURE(Remove(rig_));
    km::RegDeleteKey(settings);
    km::RegImport(settings, km::RegKeyTree{"Settings", kept, {}});
    ASSERT_NO_FATAL_FAILURE(AddAndStart(rig_));
    EXPECT_EQ(rig_.GetLevel(TOPO_WAVE_VOLUME), kNew.wave);
    EXPECT_EQ(rig_.GetLevel(TOPO_MIC_VOLUME), kNew.mic);
    EXPECT_EQ(rig_.GetLevel(TOPO_MASTER_VOLUME), kNew.master);
}

INSTANTIATE_TEST_SUITE_P(All, PowerDownTest,
                         ::testing::Values(PowerDownCase{"SleepToD3", PowerDeviceD0, PowerDeviceD3},
                                           PowerDownCase{"IdleToD1", PowerDeviceD0, PowerDeviceD1},
                                           PowerDownCase{"IdleToD2", PowerDeviceD0, PowerDeviceD2},
                                           PowerDownCase{"SetAtD1ThenD3", PowerDeviceD1,
                                                         PowerDeviceD3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The device pulled out while both streams run: the port keeps the device
// and every handle until the clients close them, the streams' timers go on
// firing and the port goes on servicing them, the clients' requests fail,
// and the adapter's teardown (which closes the link) comes with the last
// close.
TEST_F(DeviceTest, SurpriseRemovalKeepsStreamingUntilTheLastHandleCloses) {
    rig_.headset->MicGenerator(&RampSample);
    std::unique_ptr<KsPin> render = rig_.Pin(WAVE_PIN_RENDER);
    std::unique_ptr<KsPin> capture = rig_.Pin(WAVE_PIN_CAPTURE);
    Write(*render, Samples(&RampSample, 0, 800));
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceMs(50);

    ASSERT_EQ(portcls::SurpriseRemoveDevice(rig_.fdo), STATUS_SUCCESS) << portcls::LastError();
    EXPECT_EQ(portcls::GetDeviceState(rig_.fdo), portcls::DeviceState::SurpriseRemoved);
    EXPECT_TRUE(rig_.headset->LinkOpen());
    const headset::Counts removed = rig_.headset->GetCounts();
    km::AdvanceMs(50);
    const headset::Counts later = rig_.headset->GetCounts();
    EXPECT_GT(later.renderCalls, removed.renderCalls);
    EXPECT_GT(later.captureCalls, removed.captureCalls);
    EXPECT_EQ(later.renderBytes, 1600u); // all that was written before the removal
    uint64_t at = 0;
    EXPECT_TRUE(IsSignal(ReadAll(*capture), &RampSample, at));
    EXPECT_GE(at, 100u * kBytesPerSecond / 1000 - 160);

    const int16_t more[80] = {};
    EXPECT_EQ(render->Write(more, sizeof more), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(rig_.SetMute(TOPO_MASTER_MUTE, true), STATUS_DEVICE_REMOVED);
    std::unique_ptr<KsPin> another;
    EXPECT_EQ(rig_.OpenPin(WAVE_PIN_RENDER, &another), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(render->SetState(KSSTATE_STOP), STATUS_SUCCESS); // a stream may still go down

    render.reset();
    capture.reset();
    EXPECT_EQ(portcls::GetDeviceState(rig_.fdo), portcls::DeviceState::SurpriseRemoved);
    EXPECT_TRUE(rig_.headset->LinkOpen());
    rig_.wave.reset();
    EXPECT_TRUE(rig_.headset->LinkOpen());
    rig_.topology.reset(); // the last handle
    EXPECT_EQ(portcls::GetDeviceState(rig_.fdo), portcls::DeviceState::Removed);
    EXPECT_FALSE(rig_.headset->LinkOpen());
    EXPECT_EQ(rig_.headset->GetCounts().linkCloses, 1u);
    EXPECT_EQ(km::GetPoolStats().blocksOutstanding, 0u);
    EXPECT_EQ(km::SetTimerCount(), 0u);
}

// The system puts the device in D3 while both streams run and brings it
// back: the port pauses the streams for the adapter's power change, nothing
// moves meanwhile, and both run on from where they were, no byte lost or
// repeated.
TEST_F(DeviceTest, SleepWhileStreamingResumesWhereTheStreamsWere) {
    rig_.headset->MicGenerator(&RampSample);
    std::unique_ptr<KsPin> render = rig_.Pin(WAVE_PIN_RENDER);
    std::unique_ptr<KsPin> capture = rig_.Pin(WAVE_PIN_CAPTURE);
    const std::vector<int16_t> played = Samples(&RampSample, 0, 1600);
    Write(*render, played);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceMs(50);

    ASSERT_EQ(portcls::SetDevicePowerState(rig_.fdo, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(render->State(), KSSTATE_PAUSE);
    EXPECT_EQ(capture->State(), KSSTATE_PAUSE);
    const ULONG position = StreamPosition(*render);
    const headset::Counts asleep = rig_.headset->GetCounts();
    const uint64_t passes = render->Counts().servicePasses;
    km::AdvanceMs(500);
    EXPECT_EQ(rig_.headset->GetCounts().renderBytes, asleep.renderBytes);
    EXPECT_EQ(rig_.headset->GetCounts().captureBytes, asleep.captureBytes);
    EXPECT_EQ(render->Counts().servicePasses, passes);
    EXPECT_EQ(StreamPosition(*render), position);

    ASSERT_EQ(portcls::SetDevicePowerState(rig_.fdo, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(render->State(), KSSTATE_RUN);
    EXPECT_EQ(capture->State(), KSSTATE_RUN);
    km::AdvanceMs(300);
    EXPECT_TRUE(rig_.headset->LinkOpen());
    const std::vector<int16_t> heard = rig_.headset->SpeakerSamples();
    EXPECT_EQ(heard.size(), played.size());
    EXPECT_TRUE(IsSignalStart(heard, &RampSample));
    uint64_t at = 0;
    const std::vector<uint8_t> captured = ReadAll(*capture);
    EXPECT_TRUE(IsSignal(captured, &RampSample, at));
    EXPECT_GE(captured.size(), 350u * kBytesPerSecond / 1000 - 160);
    EXPECT_LE(captured.size(), 350u * kBytesPerSecond / 1000 + 160);
}

// ---------------------------------------------------------------------------
// Two devices side by side.

TEST_F(DeviceTest, TwoHeadsetsEachGetTheirOwnStreams) {
    ASSERT_NO_FATAL_FAILURE(AddAndStart(other_));
    rig_.headset->MicGenerator(&RampSample);
    other_.headset->MicGenerator(&NoiseSample);
    std::unique_ptr<KsPin> renderA = rig_.Pin(WAVE_PIN_RENDER);
    std::unique_ptr<KsPin> captureA = rig_.Pin(WAVE_PIN_CAPTURE);
    std::unique_ptr<KsPin> renderB = other_.Pin(WAVE_PIN_RENDER);
    std::unique_ptr<KsPin> captureB = other_.Pin(WAVE_PIN_CAPTURE);
    Write(*renderA, Samples(&RampSample, 0, 16000));
    Write(*renderB, Samples(&NoiseSample, 0, 8000));
    for (KsPin* pin : {renderA.get(), captureA.get(), renderB.get(), captureB.get()}) {
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    }
    km::AdvanceMs(1200);
    const std::vector<int16_t> heardA = rig_.headset->SpeakerSamples();
    EXPECT_GE(heardA.size(), 8000u);
    EXPECT_TRUE(IsSignalStart(heardA, &RampSample));
    EXPECT_EQ(other_.headset->SpeakerSamples(), Samples(&NoiseSample, 0, 8000));

    uint64_t atA = 0;
    uint64_t atB = 0;
    EXPECT_TRUE(IsSignal(ReadAll(*captureA), &RampSample, atA));
    EXPECT_TRUE(IsSignal(ReadAll(*captureB), &NoiseSample, atB));
    EXPECT_GT(atA, 0u);
    EXPECT_GT(atB, 0u);

    // The other device goes; this one keeps streaming to its own headset.
    renderB.reset();
    captureB.reset();
    ASSERT_NO_FATAL_FAILURE(Remove(other_));
    EXPECT_FALSE(other_.headset->LinkOpen());
    EXPECT_TRUE(rig_.headset->LinkOpen());
    const headset::Counts gone = other_.headset->GetCounts();
    km::AdvanceMs(1000);
    EXPECT_EQ(rig_.headset->SpeakerSamples(), Samples(&RampSample, 0, 16000));
    const uint64_t before = atA;
    EXPECT_TRUE(IsSignal(ReadAll(*captureA), &RampSample, atA));
    EXPECT_GT(atA, before);
    EXPECT_EQ(other_.headset->GetCounts().renderCalls, gone.renderCalls);
    EXPECT_EQ(other_.headset->GetCounts().captureCalls, gone.captureCalls);
    EXPECT_EQ(other_.headset->GetCounts().callsWhileClosed, 0u);

    // A new stream on the device left asks its own headset.
    captureA.reset();
    const uint64_t asked = rig_.headset->GetCounts().getCallbacksRequests;
    std::unique_ptr<KsPin> again = rig_.Pin(WAVE_PIN_CAPTURE);
    EXPECT_EQ(rig_.headset->GetCounts().getCallbacksRequests, asked + 1);
    EXPECT_EQ(other_.headset->GetCounts().getCallbacksRequests, gone.getCallbacksRequests);
}

// ---------------------------------------------------------------------------
// Each device's audio follows its own mixer, and always as that mixer
// reports it.

// Whether `heard` is `played` scaled by `gain`, sample for sample.
::testing::AssertionResult IsScaled(const std::vector<int16_t>& heard,
                                    const std::vector<int16_t>& played, LONG gain) {
    if (heard.size() != played.size()) {
        return ::testing::AssertionFailure() << heard.size() << " samples, not " << played.size();
    }
    for (size_t i = 0; i < heard.size(); ++i) {
        if (heard[i] != Scaled(played[i], gain)) {
            return ::testing::AssertionFailure()
                   << "sample " << i << " is " << heard[i] << ", not " << Scaled(played[i], gain)
                   << " (gain " << gain << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

std::vector<int16_t> Tail(const std::vector<int16_t>& all, size_t from) {
    return std::vector<int16_t>(all.begin() + std::min(from, all.size()), all.end());
}

TEST_F(DeviceTest, TwoHeadsetsEachFollowTheirOwnMixer) {
    // Set before the other device starts: its settings load must not reach
    // this device's audio.
    ASSERT_EQ(rig_.SetLevel(TOPO_MASTER_VOLUME, kMinus6dB.level), STATUS_SUCCESS);
    ASSERT_EQ(rig_.SetLevel(TOPO_MIC_VOLUME, kMinus2dB.level), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(AddAndStart(other_));
    ASSERT_EQ(other_.SetLevel(TOPO_MASTER_VOLUME, kMinus2dB.level), STATUS_SUCCESS);
    EXPECT_EQ(rig_.GetLevel(TOPO_MASTER_VOLUME), kMinus6dB.level);
    EXPECT_EQ(other_.GetLevel(TOPO_MIC_VOLUME), 0);

    rig_.headset->MicGenerator(&RampSample);
    other_.headset->MicGenerator(&NoiseSample);
    std::unique_ptr<KsPin> renderA = rig_.Pin(WAVE_PIN_RENDER);
    std::unique_ptr<KsPin> captureA = rig_.Pin(WAVE_PIN_CAPTURE);
    std::unique_ptr<KsPin> renderB = other_.Pin(WAVE_PIN_RENDER);
    std::unique_ptr<KsPin> captureB = other_.Pin(WAVE_PIN_CAPTURE);
    const std::vector<int16_t> playedA = Samples(&RampSample, 0, 4000);
    const std::vector<int16_t> playedB = Samples(&NoiseSample, 0, 4000);
    Write(*renderA, playedA);
    Write(*renderB, playedB);
    for (KsPin* pin : {renderA.get(), captureA.get(), renderB.get(), captureB.get()}) {
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    }
    km::AdvanceMs(700);
    EXPECT_TRUE(IsScaled(rig_.headset->SpeakerSamples(), playedA, kMinus6dB.gain));
    EXPECT_TRUE(IsScaled(other_.headset->SpeakerSamples(), playedB, kMinus2dB.gain));
    uint64_t atA = 0;
    uint64_t atB = 0;
    EXPECT_TRUE(IsSignal(ReadAll(*captureA), &RampSample, atA, kMinus2dB.gain));
    EXPECT_TRUE(IsSignal(ReadAll(*captureB), &NoiseSample, atB, kUnity.gain));

    // A mute silences its own device only.
    ASSERT_EQ(rig_.SetMute(TOPO_MASTER_MUTE, true), STATUS_SUCCESS);
    ASSERT_EQ(other_.SetMute(TOPO_MIC_MUTE, true), STATUS_SUCCESS);
    const std::vector<int16_t> moreA = Samples(&RampSample, 4000, 4000);
    const std::vector<int16_t> moreB = Samples(&NoiseSample, 4000, 4000);
    Write(*renderA, moreA);
    Write(*renderB, moreB);
    km::AdvanceMs(700);
    EXPECT_TRUE(IsScaled(Tail(rig_.headset->SpeakerSamples(), 4000), moreA, 0));
    EXPECT_TRUE(IsScaled(Tail(other_.headset->SpeakerSamples(), 4000), moreB, kMinus2dB.gain));
    const uint64_t heardA = atA;
    EXPECT_TRUE(IsSignal(ReadAll(*captureA), &RampSample, atA, kMinus2dB.gain));
    EXPECT_TRUE(IsSignal(ReadAll(*captureB), &NoiseSample, atB, 0));
    EXPECT_GT(atA, heardA);
}

TEST_F(DeviceTest, ARestartedDevicePlaysAsItsMixerReports) {
    ASSERT_EQ(rig_.SetMute(TOPO_MASTER_MUTE, true), STATUS_SUCCESS);
    ASSERT_EQ(rig_.SetMute(TOPO_MIC_MUTE, true), STATUS_SUCCESS);
    // The port will not stop a wave-cyclic device: it is removed and added
    // again, as disabling and enabling it does.
    EXPECT_EQ(portcls::StopDevice(rig_.fdo), STATUS_UNSUCCESSFUL);
    ASSERT_NO_FATAL_FAILURE(Remove(rig_));
    const rig::Outcome restarted = rig_.AddAndStart(*driver_);
    ASSERT_TRUE(restarted.ok()) << restarted.Describe();
    // Mutes are not kept: the new start reports both off, and plays so.
    EXPECT_EQ(rig_.GetMute(TOPO_MASTER_MUTE), 0u);
    EXPECT_EQ(rig_.GetMute(TOPO_MIC_MUTE), 0u);
    EXPECT_EQ(rig_.GetLevel(TOPO_MASTER_VOLUME), 0);

    rig_.headset->MicGenerator(&NoiseSample);
    std::unique_ptr<KsPin> render = rig_.Pin(WAVE_PIN_RENDER);
    std::unique_ptr<KsPin> capture = rig_.Pin(WAVE_PIN_CAPTURE);
    const std::vector<int16_t> played = Samples(&RampSample, 0, 1600);
    Write(*render, played);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceMs(300);
    EXPECT_TRUE(IsScaled(rig_.headset->SpeakerSamples(), played, kUnity.gain));
    uint64_t at = 0;
    EXPECT_TRUE(IsSignal(ReadAll(*capture), &NoiseSample, at, kUnity.gain));
    EXPECT_GT(at, 0u);
}

// A start short of memory for the mixer record still plays at the stored
// levels, but cannot tell them: its removal must leave them stored, not
// write over them the 0 dB its mixer then answers, or the next start would
// play at full volume.
TEST_F(DeviceTest, AStartWithoutTheMixerRecordLeavesTheStoredLevels) {
    const auto [wave, mic, master] = kStoredLevels;
    ASSERT_NO_FATAL_FAILURE(SetStoredLevels(rig_));
    ASSERT_NO_FATAL_FAILURE(Remove(rig_));

    km::FailPoolTag(SCO_TAG_DRIVER, 0, 1); // the mixer record
    ASSERT_NO_FATAL_FAILURE(AddAndStart(rig_));
    km::ClearFaults();
    EXPECT_EQ(rig_.GetLevel(TOPO_MASTER_VOLUME), 0); // no record: the mixer answers 0
    std::unique_ptr<KsPin> render = rig_.Pin(WAVE_PIN_RENDER);
    const std::vector<int16_t> played = Samples(&RampSample, 0, 1600);
    Write(*render, played);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceMs(300);
    EXPECT_TRUE(IsScaled(rig_.headset->SpeakerSamples(), played, kMinus6dB.gain));
    render.reset();
    ASSERT_NO_FATAL_FAILURE(Remove(rig_));

    ASSERT_NO_FATAL_FAILURE(AddAndStart(rig_));
    EXPECT_EQ(rig_.GetLevel(TOPO_WAVE_VOLUME), wave);
    EXPECT_EQ(rig_.GetLevel(TOPO_MIC_VOLUME), mic);
    EXPECT_EQ(rig_.GetLevel(TOPO_MASTER_VOLUME), master);
}

// A start that cannot read the stored levels for want of resources (the
// driver key or its subkey cannot be opened, or there is no memory for the
// query, or a query fails) plays at the reset or default levels it reports; its removal must
// not store those over the levels kept, which it never read. A level the
// client sets meanwhile is stored as usual.
struct TransientLoadCase {
    const char* name;
    km::FaultSite site; // the site failed during the start
    size_t skip;        // calls of that site that succeed first
    ULONG tag;          // for a pool site, the tag failed
};

class TransientLoadTest : public DeviceTest,
                          public ::testing::WithParamInterface<TransientLoadCase> {};

void PrintTo(const TransientLoadCase& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(TransientLoadTest, TheRemovalKeepsTheLevelsTheStartCouldNotRead) {
    const TransientLoadCase c = GetParam();
    const auto [wave, mic, master] = kStoredLevels;
    ASSERT_NO_FATAL_FAILURE(SetStoredLevels(rig_));
    ASSERT_NO_FATAL_FAILURE(Remove(rig_));

    if (c.tag != 0)
        km::FailPoolTag(c.tag, c.skip, 1);
    else
        km::FailSite(c.site, c.skip, 1);
    ASSERT_NO_FATAL_FAILURE(AddAndStart(rig_));
    km::ClearFaults();
    EXPECT_NE(rig_.GetLevel(TOPO_WAVE_VOLUME), wave); // not loaded
    constexpr LONG kSetMeanwhile = -10 * kDb;
    ASSERT_EQ(rig_.SetLevel(TOPO_MASTER_VOLUME, kSetMeanwhile), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Remove(rig_));

    ASSERT_NO_FATAL_FAILURE(AddAndStart(rig_));
    EXPECT_EQ(rig_.GetLevel(TOPO_WAVE_VOLUME), wave);
    EXPECT_EQ(rig_.GetLevel(TOPO_MIC_VOLUME), mic);
    EXPECT_EQ(rig_.GetLevel(TOPO_MASTER_VOLUME), kSetMeanwhile);
    (void)master;
}

INSTANTIATE_TEST_SUITE_P(
    All, TransientLoadTest,
    ::testing::Values(TransientLoadCase{"DriverKeyUnopenable", km::FaultSite::RegistryOpen, 0, 0},
                      TransientLoadCase{"SettingsKeyUnopenable", km::FaultSite::RegistryOpen, 1, 0},
                      TransientLoadCase{"NoQueryBuffer", km::FaultSite::PoolAllocation, 0,
                                        SCO_TAG_REGISTRY},
                      TransientLoadCase{"QueryFailed", km::FaultSite::RegistryQuery, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A second device whose stored settings cannot be loaded, started while the
// first one plays at -6 dB: its mixer reports the reset level, and its audio
// follows that, not what the first device set.
struct UnloadableSettingsCase {
    const char* name;
    size_t opensAllowed; // registry opens that succeed during the start
    size_t storedBytes;  // bytes of each stored level, 0 for none
};

class UnloadableSettingsTest : public DeviceTest,
                               public ::testing::WithParamInterface<UnloadableSettingsCase> {};

void PrintTo(const UnloadableSettingsCase& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(UnloadableSettingsTest, TheDevicePlaysAtTheResetLevelItReports) {
    const UnloadableSettingsCase c = GetParam();
    ASSERT_EQ(rig_.SetLevel(TOPO_MASTER_VOLUME, kMinus6dB.level), STATUS_SUCCESS);
    ASSERT_EQ(rig_.SetLevel(TOPO_MIC_VOLUME, kMinus6dB.level), STATUS_SUCCESS);

    other_.headset = std::make_unique<Headset>();
    const std::string settings = other_.SettingsKey();
    if (c.storedBytes != 0) {
        const std::vector<uint8_t> level(c.storedBytes, 0xF0);
        km::RegSetValue(settings, "MasterVol", REG_BINARY, level);
        km::RegSetValue(settings, "MicVol", REG_BINARY, level);
    }
    ASSERT_EQ(other_.Add(*driver_), STATUS_SUCCESS);
    if (c.opensAllowed != SIZE_MAX)
        km::FailSite(km::FaultSite::RegistryOpen, c.opensAllowed);
    ASSERT_EQ(other_.Start(), STATUS_SUCCESS) << portcls::LastError();
    km::ClearFaults();
    ASSERT_EQ(other_.OpenFilters().status, STATUS_SUCCESS);
    constexpr LONG kResetLevel = -1; // -1/65536 dB: unity
    EXPECT_EQ(other_.GetLevel(TOPO_MASTER_VOLUME), kResetLevel);
    EXPECT_EQ(other_.GetLevel(TOPO_MIC_VOLUME), kResetLevel);

    other_.headset->MicGenerator(&RampSample);
    std::unique_ptr<KsPin> render = other_.Pin(WAVE_PIN_RENDER);
    std::unique_ptr<KsPin> capture = other_.Pin(WAVE_PIN_CAPTURE);
    const std::vector<int16_t> played = Samples(&NoiseSample, 0, 1600);
    Write(*render, played);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceMs(300);
    EXPECT_TRUE(IsScaled(other_.headset->SpeakerSamples(), played, kUnity.gain));
    uint64_t at = 0;
    EXPECT_TRUE(IsSignal(ReadAll(*capture), &RampSample, at, kUnity.gain));
    EXPECT_GT(at, 0u);
}

INSTANTIATE_TEST_SUITE_P(All, UnloadableSettingsTest,
                         ::testing::Values(UnloadableSettingsCase{"DriverKeyUnopenable", 0, 4},
                                           UnloadableSettingsCase{"SettingsKeyUnopenable", 1, 4},
                                           UnloadableSettingsCase{"TwoByteLevels", SIZE_MAX, 2},
                                           UnloadableSettingsCase{"SixByteLevels", SIZE_MAX, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A transport that answers later, or refuses the link.

struct TransportCase {
    const char* name;
    bool later;
    NTSTATUS linkStatus;
};

class TransportTest : public DeviceTest, public ::testing::WithParamInterface<TransportCase> {};

void PrintTo(const TransportCase& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(TransportTest, TheDeviceWaitsForItsAnswers) {
    const TransportCase c = GetParam();
    other_.headset = std::make_unique<Headset>();
    if (c.later)
        other_.headset->CompleteLater(3000);
    if (!NT_SUCCESS(c.linkStatus))
        other_.headset->FailRequests(headset::kIoctlLinkControl, c.linkStatus);
    ASSERT_EQ(other_.Add(*driver_), STATUS_SUCCESS);
    // The start returns the transport's final answer to the link request.
    ASSERT_EQ(other_.Start(), c.linkStatus);
    // A refused start destroys the adapter, whose last word is the close.
    const headset::Counts started = other_.headset->GetCounts();
    EXPECT_EQ(started.linkControlRequests, NT_SUCCESS(c.linkStatus) ? 1u : 2u);
    EXPECT_EQ(started.pendedRequests, c.later ? started.linkControlRequests : 0u);
    EXPECT_EQ(other_.headset->LinkOpen(), NT_SUCCESS(c.linkStatus));
    if (!NT_SUCCESS(c.linkStatus)) {
        EXPECT_TRUE(portcls::SubdeviceNames(other_.fdo).empty());
        return;
    }

    ASSERT_EQ(other_.OpenFilters().status, STATUS_SUCCESS);
    ASSERT_EQ(other_.SetMute(TOPO_MASTER_MUTE, false), STATUS_SUCCESS);
    std::unique_ptr<KsPin> pin = other_.Pin(WAVE_PIN_RENDER);
    Write(*pin, Samples(&RampSample, 0, 800));
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceMs(200);
    EXPECT_EQ(other_.headset->SpeakerSamples(), Samples(&RampSample, 0, 800));

    // The link close at removal is waited for as well.
    pin.reset();
    ASSERT_NO_FATAL_FAILURE(Remove(other_));
    EXPECT_FALSE(other_.headset->LinkOpen());
    EXPECT_EQ(other_.headset->GetCounts().pendedRequests, c.later ? 3u : 0u);
}

INSTANTIATE_TEST_SUITE_P(All, TransportTest,
                         ::testing::Values(TransportCase{"Later", true, STATUS_SUCCESS},
                                           TransportCase{"RefusedNow", false,
                                                         STATUS_DEVICE_NOT_CONNECTED},
                                           TransportCase{"RefusedLater", true, STATUS_IO_TIMEOUT}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The real clock: timer and DPC threads, the headset called from them.

TEST_F(DeviceTest, BothStreamsForASecondOnTheRealClock) {
    rig_.headset->MicGenerator(&RampSample);
    std::unique_ptr<KsPin> render = rig_.Pin(WAVE_PIN_RENDER);
    std::unique_ptr<KsPin> capture = rig_.Pin(WAVE_PIN_CAPTURE);
    const std::vector<int16_t> played = Samples(&NoiseSample, 0, 16000);
    Write(*render, played);
    km::SetClockMode(km::ClockMode::Real);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<uint8_t> captured;
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::vector<uint8_t> bytes = ReadAll(*capture);
        captured.insert(captured.end(), bytes.begin(), bytes.end());
    }
    ASSERT_EQ(render->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    km::SetClockMode(km::ClockMode::Virtual);

    // About a second each way, every byte in order.
    const std::vector<int16_t> heard = rig_.headset->SpeakerSamples();
    EXPECT_GT(heard.size(), 4000u);
    EXPECT_LE(heard.size(), played.size());
    EXPECT_TRUE(IsSignalStart(heard, &NoiseSample));
    EXPECT_GT(captured.size(), 8000u);
    uint64_t at = 0;
    EXPECT_TRUE(IsSignal(captured, &RampSample, at));
    EXPECT_EQ(rig_.headset->GetCounts().maxCallbackIrql, DISPATCH_LEVEL);
}

// Sleep, wake and a surprise removal while the streams' DPCs run on the
// clock's own thread: the pause, the resume, the refusals and the teardown
// at the last close all race the service passes.
TEST_F(DeviceTest, PowerAndSurpriseRemovalOnTheRealClock) {
    std::unique_ptr<KsPin> render = rig_.Pin(WAVE_PIN_RENDER);
    std::unique_ptr<KsPin> capture = rig_.Pin(WAVE_PIN_CAPTURE);
    Write(*render, Samples(&NoiseSample, 0, 8000));
    km::SetClockMode(km::ClockMode::Real);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(portcls::SetDevicePowerState(rig_.fdo, PowerDeviceD3), STATUS_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(portcls::SetDevicePowerState(rig_.fdo, PowerDeviceD0), STATUS_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(portcls::SurpriseRemoveDevice(rig_.fdo), STATUS_SUCCESS);
    const uint64_t calls = rig_.headset->GetCounts().captureCalls;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(rig_.headset->GetCounts().captureCalls, calls); // still serviced
    EXPECT_EQ(render->Write("\0\0", 2), STATUS_DEVICE_REMOVED);
    render.reset();
    capture.reset();
    rig_.wave.reset();
    rig_.topology.reset();
    EXPECT_EQ(portcls::GetDeviceState(rig_.fdo), portcls::DeviceState::Removed);
    km::SetClockMode(km::ClockMode::Virtual);
    EXPECT_FALSE(rig_.headset->LinkOpen());
    EXPECT_EQ(km::GetPoolStats().blocksOutstanding, 0u);
}

// The port answers the position property on the client's thread, at
// PASSIVE_LEVEL and outside its data path's lock, while the service DPC asks
// the same stream at DISPATCH_LEVEL: every answer lies within the time
// around its own request, and no reader sees the position go back.
TEST_F(DeviceTest, ThePositionPropertyKeepsTimeWhileClientThreadsAskIt) {
    std::unique_ptr<KsPin> render = rig_.Pin(WAVE_PIN_RENDER);
    Write(*render, Samples(&NoiseSample, 0, 32000)); // 4 s
    km::SetClockMode(km::ClockMode::Real);
    const LONGLONG before = LONGLONG(km::InterruptTime());
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    const LONGLONG after = LONGLONG(km::InterruptTime());
    auto bytesIn = [](LONGLONG units) { return units * LONGLONG(kBytesPerSecond) / 10'000'000; };
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::vector<std::string> faults[3];
    std::vector<std::thread> readers;
    for (auto& fault : faults) {
        readers.emplace_back([&, out = &fault] {
            uint64_t last = 0;
            while (!stop.load() && out->size() < 5) {
                KSAUDIO_POSITION position{};
                const LONGLONG asked = LONGLONG(km::InterruptTime());
                NTSTATUS status = render->AudioPosition(&position);
                const LONGLONG answered = LONGLONG(km::InterruptTime());
                const LONGLONG low = bytesIn(asked - after) - 2;
                const LONGLONG high = bytesIn(answered - before) + 2;
                const auto play = LONGLONG(position.PlayOffset);
                if (status != STATUS_SUCCESS || play < LONGLONG(last) || play < low ||
                    play > high || position.WriteOffset != 64000) {
                    out->push_back("status " + portcls::StatusText(status) + ", play " +
                                   std::to_string(play) + " after " + std::to_string(last) +
                                   ", time allows " + std::to_string(low) + ".." +
                                   std::to_string(high));
                }
                last = position.PlayOffset;
                reads++;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    for (std::thread& reader : readers)
        reader.join();
    ASSERT_EQ(render->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    km::SetClockMode(km::ClockMode::Virtual);
    for (const auto& fault : faults)
        EXPECT_TRUE(fault.empty()) << fault.front();
    EXPECT_GT(reads.load(), 100u);
    EXPECT_GT(render->Counts().servicePasses, 10u);
}

} // namespace
