// Pins of the wave-cyclic port: the checks before NewStream, the stream's
// setup, the state walk, and the service passes that move audio between
// the client and the cyclic DMA buffer.
#include <atomic>
#include <numeric>
#include <thread>

#include "fakes.h"

namespace {

using fake::LastStream;
using fake::LastWaveMiniport;
using fake::Stream;

constexpr ULONG kCapturePin = 0, kCaptureBridge = 1, kRenderPin = 2;

class Pins : public fake::StartedDevice {
protected:
    void SetUp() override {
        StartedDevice::SetUp();
        ASSERT_EQ(portcls::KsFilter::Open(fdo, L"Wave", &wave), STATUS_SUCCESS);
        format = portcls::MakePcmFormat();
    }
    void TearDown() override {
        wave.reset();
        StartedDevice::TearDown();
    }
    std::unique_ptr<portcls::KsPin>
    Create(ULONG pin, const portcls::PinOptions& options = portcls::PinOptions()) {
        std::unique_ptr<portcls::KsPin> out;
        EXPECT_EQ(wave->CreatePin(pin, &format.DataFormat, &out, options), STATUS_SUCCESS)
            << portcls::LastError();
        return out;
    }
    // What the stream's timer DPC does: the port's Notify with the group.
    void Notify(ULONG position, bool capture = false) {
        LastStream(capture)->position = position;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        LastWaveMiniport()->port->Notify(LastWaveMiniport()->group);
        KeLowerIrql(old);
        km::RunQueuedDpcs(); // the group's DPC, which Notify queued
    }
    std::unique_ptr<portcls::KsFilter> wave;
    KSDATAFORMAT_WAVEFORMATEX format;
};

TEST_F(Pins, CreationSetsTheIntervalAndLowersTheBufferToWholeFrames) {
    auto pin = Create(kRenderPin);
    Stream* s = LastStream(false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(LastWaveMiniport()->newStreams, 1);
    EXPECT_EQ(s->intervals, std::vector<ULONG>{10});
    EXPECT_EQ(pin->FramingSize(), 160u);
    EXPECT_EQ(pin->NotificationInterval(), 10u);
    EXPECT_EQ(pin->AllocatedBufferSize(), 1000u);
    EXPECT_EQ(s->setBufferSizes, std::vector<ULONG>{960}); // six frames of 160
    EXPECT_EQ(pin->BufferSize(), 960u);
    EXPECT_EQ(pin->DmaBuffer(), s->buffer.data());
    EXPECT_EQ(pin->State(), KSSTATE_STOP);

    portcls::PinOptions slow;
    slow.notificationIntervalMs = 7; // frames of 112: eight fit
    auto capture = Create(kCapturePin, slow);
    EXPECT_EQ(LastStream(true)->intervals, std::vector<ULONG>{7});
    EXPECT_EQ(capture->BufferSize(), 896u);
}

TEST_F(Pins, InstanceCountsAreCheckedBeforeNewStream) {
    auto first = Create(kRenderPin);
    std::unique_ptr<portcls::KsPin> second;
    EXPECT_EQ(wave->CreatePin(kRenderPin, &format.DataFormat, &second), STATUS_DEVICE_BUSY);
    EXPECT_NE(portcls::LastError().find("MaxFilterInstanceCount 1"), std::string::npos);
    std::unique_ptr<portcls::KsFilter> other;
    ASSERT_EQ(portcls::KsFilter::Open(fdo, L"Wave", &other), STATUS_SUCCESS);
    EXPECT_EQ(other->CreatePin(kRenderPin, &format.DataFormat, &second), STATUS_DEVICE_BUSY);
    EXPECT_NE(portcls::LastError().find("MaxGlobalInstanceCount 1"), std::string::npos);
    EXPECT_EQ(other->Describe().pins[kRenderPin].globalInstances, 1u);
    EXPECT_EQ(LastWaveMiniport()->newStreams, 1);
    auto capture = Create(kCapturePin); // the other direction is free
    first->Close();
    EXPECT_EQ(other->CreatePin(kRenderPin, &format.DataFormat, &second), STATUS_SUCCESS);
}

struct FormatCase {
    const char* name;
    void (*change)(KSDATAFORMAT_WAVEFORMATEX& format, ULONG& size);
    NTSTATUS expected; // STATUS_SUCCESS: the port hands the format to NewStream
    const char* error; // what LastError names, for a refusal
};

// The port matches the GUIDs against the pin's ranges and checks that the
// format fits the bytes sent; all else is the miniport's to judge.
const FormatCase kFormats[] = {
    {"Stereo", [](KSDATAFORMAT_WAVEFORMATEX& f, ULONG&) { f.WaveFormatEx.nChannels = 2; },
     STATUS_SUCCESS, ""},
    {"NoChannel", [](KSDATAFORMAT_WAVEFORMATEX& f, ULONG&) { f.WaveFormatEx.nChannels = 0; },
     STATUS_SUCCESS, ""},
    {"EightBits", [](KSDATAFORMAT_WAVEFORMATEX& f, ULONG&) { f.WaveFormatEx.wBitsPerSample = 8; },
     STATUS_SUCCESS, ""},
    {"OtherRate",
     [](KSDATAFORMAT_WAVEFORMATEX& f, ULONG&) { f.WaveFormatEx.nSamplesPerSec = 16000; },
     STATUS_SUCCESS, ""},
    {"NoBlockAlign", [](KSDATAFORMAT_WAVEFORMATEX& f, ULONG&) { f.WaveFormatEx.nBlockAlign = 0; },
     STATUS_SUCCESS, ""},
    {"NoWaveFormat",
     [](KSDATAFORMAT_WAVEFORMATEX& f, ULONG& size) { size = f.DataFormat.FormatSize = 64; },
     STATUS_SUCCESS, ""},
    {"FloatSubformat",
     [](KSDATAFORMAT_WAVEFORMATEX& f, ULONG&) {
         f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
     },
     STATUS_NO_MATCH, "subformat differs"},
    {"AnalogSubformat",
     [](KSDATAFORMAT_WAVEFORMATEX& f, ULONG&) {
         f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
     },
     STATUS_NO_MATCH, "subformat differs"},
    {"OtherMajor",
     [](KSDATAFORMAT_WAVEFORMATEX& f, ULONG&) { f.DataFormat.MajorFormat = KSCATEGORY_AUDIO; },
     STATUS_NO_MATCH, "major format differs"},
    {"OtherSpecifier",
     [](KSDATAFORMAT_WAVEFORMATEX& f, ULONG&) {
         f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
     },
     STATUS_NO_MATCH, "specifier differs"},
    {"ShorterThanAFormat", [](KSDATAFORMAT_WAVEFORMATEX&, ULONG& size) { size = 40; },
     STATUS_INVALID_PARAMETER, "data format of 40 bytes"},
    {"SizeBeyondTheBytesGiven",
     [](KSDATAFORMAT_WAVEFORMATEX& f, ULONG& size) {
         size = 70;
         (void)f;
     },
     STATUS_INVALID_PARAMETER, "FormatSize 82 does not fit the 70 bytes"},
};

class Formats : public Pins, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(Formats, ThePortChecksTheGuidsAndTheSizeAndLeavesTheRestToNewStream) {
    ULONG size = sizeof(format);
    GetParam().change(format, size);
    std::unique_ptr<portcls::KsPin> pin;
    EXPECT_EQ(wave->CreatePin(kRenderPin, &format.DataFormat, &pin, portcls::PinOptions(), size),
              GetParam().expected)
        << portcls::LastError();
    if (GetParam().expected == STATUS_SUCCESS) {
        EXPECT_EQ(LastWaveMiniport()->newStreams, 1);
        EXPECT_NE(pin, nullptr);
        return;
    }
    EXPECT_NE(portcls::LastError().find(GetParam().error), std::string::npos)
        << portcls::LastError();
    EXPECT_EQ(LastWaveMiniport()->newStreams, 0);
    EXPECT_EQ(pin, nullptr);
}

INSTANTIATE_TEST_SUITE_P(All, Formats, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                             return info.param.name;
                         });

TEST_F(Pins, OnlyStreamingPinsOfAWaveFilterAreCreated) {
    std::unique_ptr<portcls::KsPin> pin;
    EXPECT_EQ(wave->CreatePin(kCaptureBridge, &format.DataFormat, &pin),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(wave->CreatePin(4, &format.DataFormat, &pin), STATUS_INVALID_PARAMETER);
    std::unique_ptr<portcls::KsFilter> topology;
    ASSERT_EQ(portcls::KsFilter::Open(fdo, L"Topology", &topology), STATUS_SUCCESS);
    EXPECT_EQ(topology->CreatePin(0, &format.DataFormat, &pin), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(LastWaveMiniport()->newStreams, 0);
}

TEST_F(Pins, StatesAreWalkedOneAtATimeBothWays) {
    auto pin = Create(kRenderPin);
    Stream* s = LastStream(false);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(s->states, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN,
                                               KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP,
                                               KSSTATE_ACQUIRE, KSSTATE_PAUSE}));
    EXPECT_EQ(pin->SetState(KSSTATE(7)), STATUS_INVALID_PARAMETER);
}

TEST_F(Pins, ARefusedStepEndsTheWalkThere) {
    LastWaveMiniport()->streamConfig.failStateArmed = true;
    LastWaveMiniport()->streamConfig.failAt = KSSTATE_PAUSE;
    LastWaveMiniport()->streamConfig.failState = STATUS_DEVICE_NOT_READY;
    auto pin = Create(kRenderPin);
    EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(pin->State(), KSSTATE_ACQUIRE);
    EXPECT_EQ(LastStream(false)->states, std::vector<KSSTATE>{KSSTATE_ACQUIRE});
}

// The fake's 960-byte buffer at 16,000 bytes a second: the port's lead is
// 640 bytes (40 ms), and silence is written below 480 (30 ms).
TEST_F(Pins, RunPrefillsTheLeadAndEachPassKeepsItAhead) {
    auto pin = Create(kRenderPin);
    Stream* s = LastStream(false);
    std::vector<UCHAR> data(2000);
    std::iota(data.begin(), data.end(), UCHAR(0));
    pin->Write(data.data(), data.size());
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // Before any pass: the lead, copied before the stream was told to run.
    ASSERT_EQ(s->copies.size(), 1u);
    EXPECT_EQ(s->copies[0].offset, 0u);
    EXPECT_EQ(s->copies[0].count, 640u);
    EXPECT_EQ(s->copies[0].state, KSSTATE_PAUSE);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 640, s->buffer.begin()));

    Notify(400); // 400 played: the lead is topped up across the buffer's end
    ASSERT_EQ(s->copies.size(), 3u);
    EXPECT_EQ(s->copies[1].offset, 640u);
    EXPECT_EQ(s->copies[1].count, 320u);
    EXPECT_EQ(s->copies[1].state, KSSTATE_RUN);
    EXPECT_EQ(s->copies[2].offset, 0u);
    EXPECT_EQ(s->copies[2].count, 80u);
    EXPECT_TRUE(std::equal(data.begin() + 640, data.begin() + 960, s->buffer.begin() + 640));
    EXPECT_TRUE(std::equal(data.begin() + 960, data.begin() + 1040, s->buffer.begin()));

    Notify(401); // less than a sample played: nothing to do
    EXPECT_EQ(s->copies.size(), 3u);
    KSAUDIO_POSITION position;
    ASSERT_EQ(pin->AudioPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, 401u); // what the stream says now, not what was copied
    EXPECT_EQ(position.WriteOffset, 2000u);

    Notify(200); // wrapped, 760 played: 120 more than the port had written
    ASSERT_EQ(s->copies.size(), 4u);
    EXPECT_EQ(s->copies[3].offset, 200u);
    EXPECT_EQ(s->copies[3].count, 640u);
    portcls::PinCounts counts = pin->Counts();
    EXPECT_EQ(counts.servicePasses, 3u);
    EXPECT_EQ(counts.splitRegions, 1u);
    EXPECT_EQ(counts.copyToBytes, 1680u);
    EXPECT_EQ(counts.lateBytes, 120u);
    EXPECT_EQ(counts.silenceBytes, 0u);
    EXPECT_EQ(pin->PositionHistory(), (std::vector<ULONG>{400, 401, 200}));
    ASSERT_EQ(pin->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, 1680u);
    EXPECT_EQ(pin->QueuedBytes(), 320u);
}

// Each copy comes from one client buffer; a buffer that ends inside a
// sample frame is read on into the next, so no sample is split.
TEST_F(Pins, NoCopySpansTwoClientBuffersOrSplitsASample) {
    auto pin = Create(kRenderPin);
    Stream* s = LastStream(false);
    for (size_t size : {100, 101, 99, 300, 400})
        pin->Write(std::vector<UCHAR>(size, UCHAR(size)).data(), size);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(s->copies.size(), 4u);
    const ULONG offsets[] = {0, 100, 300, 600}, counts[] = {100, 200, 300, 40};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(s->copies[i].offset, offsets[i]) << i;
        EXPECT_EQ(s->copies[i].count, counts[i]) << i;
    }
    EXPECT_EQ(s->buffer[200], UCHAR(101));
    EXPECT_EQ(s->buffer[201], UCHAR(99));
}

// A client that falls behind gets silence written for the rest of the lead;
// its next data overwrites the silence not yet played, so that region is
// handed to the stream a second time.
TEST_F(Pins, SilenceWrittenAheadIsOverwrittenByTheNextData) {
    auto pin = Create(kRenderPin);
    Stream* s = LastStream(false);
    pin->Write(std::vector<UCHAR>(101, 0x11).data(), 101); // the odd byte waits for its sample
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(s->copies.size(), 1u);
    EXPECT_EQ(s->copies[0].count, 100u);
    ASSERT_EQ(s->silences.size(), 1u);
    EXPECT_EQ(s->silences[0].offset, 100u);
    EXPECT_EQ(s->silences[0].count, 540u);

    Notify(320); // the data and 220 of silence played; the lead is silence again
    ASSERT_EQ(s->silences.size(), 2u);
    EXPECT_EQ(s->silences[1].offset, 640u);
    EXPECT_EQ(s->silences[1].count, 320u);

    pin->Write(std::vector<UCHAR>(300, 0x22).data(), 300);
    Notify(320); // the new data goes where the play position is, over the silence
    ASSERT_EQ(s->copies.size(), 2u);
    EXPECT_EQ(s->copies[1].offset, 320u);
    EXPECT_EQ(s->copies[1].count, 300u);
    EXPECT_EQ(s->buffer[320], UCHAR(0x11)); // the byte that waited
    EXPECT_EQ(s->buffer[321], UCHAR(0x22));
    portcls::PinCounts counts = pin->Counts();
    EXPECT_EQ(counts.overwrittenBytes, 300u);
    EXPECT_EQ(counts.silencePlayedBytes, 220u); // the rest was overwritten or is still ahead
    EXPECT_EQ(counts.silenceBytes, 860u);
    EXPECT_EQ(s->silences.size(), 2u); // the lead is whole: no more silence
    EXPECT_EQ(counts.lateBytes, 0u);
}

TEST_F(Pins, OnlyARunningStreamIsServiced) {
    auto pin = Create(kRenderPin);
    pin->Write(std::vector<UCHAR>(500).data(), 500);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    Notify(320);
    EXPECT_EQ(pin->Counts().serviceRequests, 1u);
    EXPECT_EQ(pin->Counts().servicePasses, 0u);
    EXPECT_TRUE(LastStream(false)->copies.empty());
}

TEST_F(Pins, CaptureAppendsWhatTheStreamDelivers) {
    portcls::PinOptions options;
    options.captureLimitBytes = 250;
    auto pin = Create(kCapturePin, options);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Notify(300, true);
    Stream* s = LastStream(true);
    ASSERT_EQ(s->copies.size(), 1u);
    EXPECT_EQ(s->copies[0].count, 300u);
    EXPECT_EQ(pin->CapturedBytes(), 250u);
    EXPECT_EQ(pin->Counts().captureDroppedBytes, 50u);
    std::vector<UCHAR> got(400);
    ASSERT_EQ(pin->Read(got.data(), got.size()), 250u);
    EXPECT_EQ(got[0], UCHAR(0x40 + 50)); // the oldest were dropped
    KSAUDIO_POSITION position;
    ASSERT_EQ(pin->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.WriteOffset, 300u);
    EXPECT_EQ(position.PlayOffset, 250u);
}

// A client that reads late keeps the newest bytes up to the limit, in
// order, whichever of the queued or the new ones have to go.
TEST_F(Pins, CaptureKeepsTheNewestBytesUpToItsLimitAcrossPasses) {
    portcls::PinOptions options;
    options.captureLimitBytes = 250;
    auto pin = Create(kCapturePin, options);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    const UCHAR first = LastStream(true)->captureByte;
    std::vector<UCHAR> got(400);
    struct Pass {
        ULONG position;
        size_t captured; // bytes the client can read after the pass
        uint64_t dropped;
    };
    // 200 captured, then 200 more (150 of the old go), then a read of 100,
    // then 600 in two regions split at the end of the 960-byte buffer.
    for (const Pass& pass : {Pass{200, 200, 0}, Pass{400, 250, 150}}) {
        Notify(pass.position, true);
        EXPECT_EQ(pin->CapturedBytes(), pass.captured);
        EXPECT_EQ(pin->Counts().captureDroppedBytes, pass.dropped);
    }
    ASSERT_EQ(pin->Read(got.data(), 100), 100u);
    EXPECT_EQ(got[0], UCHAR(first + 150));
    EXPECT_EQ(got[99], UCHAR(first + 249));
    Notify(40, true); // 560 to the end and 40 from the start
    EXPECT_EQ(pin->CapturedBytes(), 250u);
    EXPECT_EQ(pin->Counts().captureDroppedBytes, 150u + 150 + 560 - 250 + 40);
    ASSERT_EQ(pin->Read(got.data(), got.size()), 250u);
    for (size_t i = 0; i < 250; i++)
        ASSERT_EQ(got[i], UCHAR(first + 1000 - 250 + i)) << i;
}

TEST_F(Pins, PositionHistoryKeepsTheLastPassesOldestFirst) {
    portcls::PinOptions options;
    options.positionHistory = 3;
    auto pin = Create(kRenderPin, options);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    const std::vector<std::vector<ULONG>> after = {
        {10}, {10, 20}, {10, 20, 30}, {20, 30, 40}, {30, 40, 50}, {40, 50, 60}, {50, 60, 70}};
    for (size_t i = 0; i < after.size(); i++) {
        Notify(ULONG(10 * (i + 1)));
        EXPECT_EQ(pin->PositionHistory(), after[i]) << "after pass " << i + 1;
    }
}

TEST_F(Pins, StopDropsUnplayedDataAndStartsOver) {
    auto pin = Create(kRenderPin);
    pin->Write(std::vector<UCHAR>(800).data(), 800);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Notify(200);
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(pin->QueuedBytes(), 0u);
    KSAUDIO_POSITION position;
    pin->GetPosition(&position);
    EXPECT_EQ(position.PlayOffset + position.WriteOffset, 0u);
    pin->Write(std::vector<UCHAR>(100).data(), 100);
    LastStream(false)->position = 0; // a stopped stream is back at the start
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(LastStream(false)->copies.back().offset, 0u);
    EXPECT_EQ(LastStream(false)->copies.back().count, 100u);
}

TEST_F(Pins, CloseLeavesTheGroupAndReleasesTheStream) {
    auto pin = Create(kRenderPin);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    fake::WaveMiniport* miniport = LastWaveMiniport();
    ULONG groupRefs = miniport->group->AddRef() - 1;
    miniport->group->Release();
    pin->Close();
    EXPECT_GE(fake::Find("render stream destroyed"), 0);
    EXPECT_TRUE(pin->IsClosed());
    EXPECT_EQ(pin->Stream(), nullptr);
    // The pin's reference on the group is gone with it.
    EXPECT_EQ(miniport->group->AddRef() - 1, groupRefs - 1);
    miniport->group->Release();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    miniport->port->Notify(miniport->group);
    KeLowerIrql(old);
    EXPECT_EQ(pin->Counts().serviceRequests, 0u);
    EXPECT_EQ(wave->Describe().pins[kRenderPin].globalInstances, 0u);
    pin->Close();
}

// The port answers the position itself, from the stream's position now:
// a size query, a short buffer and a set get the answers a client expects.
TEST_F(Pins, ThePortAnswersThePositionPropertyItself) {
    auto capture = Create(kCapturePin);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Notify(300, true);
    LastStream(true)->position = 340; // the stream has moved on since the pass
    KSAUDIO_POSITION position{};
    ASSERT_EQ(capture->AudioPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, 340u);
    EXPECT_EQ(position.WriteOffset, 300u);

    struct Case {
        ULONG verb;
        ULONG size;
        NTSTATUS status;
        ULONG sizeAfter;
    };
    const Case cases[] = {
        {KSPROPERTY_TYPE_GET, 0, STATUS_BUFFER_OVERFLOW, 16},
        {KSPROPERTY_TYPE_GET, 8, STATUS_BUFFER_TOO_SMALL, 16},
        {KSPROPERTY_TYPE_SET, 16, STATUS_INVALID_DEVICE_REQUEST, 16},
        {KSPROPERTY_TYPE_BASICSUPPORT, 4, STATUS_SUCCESS, 4},
    };
    for (const Case& c : cases) {
        ULONG size = c.size;
        UCHAR value[16] = {};
        EXPECT_EQ(capture->Property(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, c.verb,
                                    c.size ? value : nullptr, &size),
                  c.status)
            << "verb " << c.verb << ", " << c.size << " bytes";
        EXPECT_EQ(size, c.sizeAfter) << "verb " << c.verb;
    }
    capture->Close();
    EXPECT_EQ(capture->AudioPosition(&position), STATUS_DEVICE_REMOVED);
}

// A stop on another thread between the port's look at its accounting and
// the stream's answer rewinds both: the answer is from after the stop, not
// the old accounting against the rewound position.
TEST_F(Pins, APositionAskedAcrossAStopIsFromAfterIt) {
    auto pin = Create(kRenderPin);
    pin->Write(std::vector<UCHAR>(800).data(), 800);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Notify(400);
    Stream* s = LastStream(false);
    s->position = 500;
    s->whileAsked = [&] {
        ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        s->position = 0; // a stopped stream starts again at the buffer's start
    };
    KSAUDIO_POSITION position{};
    ASSERT_EQ(pin->AudioPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, 0u);
    EXPECT_EQ(position.WriteOffset, 0u);
}

TEST_F(Pins, TheStreamPositionIsAskedOnRequest) {
    auto pin = Create(kRenderPin);
    LastStream(false)->position = 42;
    ULONG position = 0;
    ASSERT_EQ(pin->GetStreamPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, 42u);
}

} // namespace

namespace {

// The stream's timer DPC services the pin on its own thread while the
// client writes: nothing is lost or copied twice.
TEST_F(Pins, AServiceThreadAndTheClientShareThePin) {
    auto pin = Create(kRenderPin);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Stream* s = LastStream(false);
    fake::WaveMiniport* miniport = LastWaveMiniport();
    std::atomic<bool> done{false};
    std::thread dpc([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        for (ULONG step = 1; !done.load(); ++step) {
            s->position = (step * 160) % 960;
            miniport->port->Notify(miniport->group);
            KeLowerIrql(old);
            km::RunQueuedDpcs();
            KeRaiseIrql(DISPATCH_LEVEL, &old);
        }
        KeLowerIrql(old);
    });
    std::vector<UCHAR> chunk(64, 0x5A);
    for (int i = 0; i < 2000; ++i)
        pin->Write(chunk.data(), chunk.size());
    while (pin->QueuedBytes() != 0)
        std::this_thread::yield();
    done = true;
    dpc.join();
    EXPECT_EQ(pin->Counts().copyToBytes, 2000u * 64u);
    KSAUDIO_POSITION position;
    pin->GetPosition(&position);
    EXPECT_EQ(position.PlayOffset, position.WriteOffset);
}

} // namespace
