// Wave streams: creation, format, notification interval, state machine,
// clock and timer, and their destruction, on the virtual clock.
#include "wave_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace wave_test {
namespace {

constexpr LONGLONG kMs = 10000; // 100-ns units

// ---------------------------------------------------------------- creation

TEST_F(WaveTest, OneStreamPerDirection) {
    Created render = MustCreate(false);
    Created capture = MustCreate(true);
    ASSERT_NE(render.stream, nullptr);
    ASSERT_NE(capture.stream, nullptr);
    EXPECT_EQ(miniport_->RenderAllocated, 1u);
    EXPECT_EQ(miniport_->CaptureAllocated, 1u);
    EXPECT_EQ(GetCallbacksRequests(), 2u);

    Created second;
    EXPECT_EQ(NewStream(false, second), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(NewStream(true, second), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(second.stream, nullptr);
    EXPECT_EQ(GetCallbacksRequests(), 2u) << "a refused stream must not reach the transport";

    render.Release();
    EXPECT_EQ(miniport_->RenderAllocated, 0u);
    EXPECT_EQ(miniport_->CaptureAllocated, 1u);
    Created again = MustCreate(false);
    EXPECT_NE(again.stream, nullptr);
    again.Release();
    capture.Release();
}

TEST_F(WaveTest, NewStreamHandsOutOneObjectAndTheServiceGroupWithAReferenceEach) {
    const auto countOf = [](PSERVICEGROUP group) {
        group->AddRef();
        return group->Release();
    };
    const ULONG groupBefore = countOf(miniport_->ServiceGroup);
    Created s;
    ASSERT_EQ(NewStream(false, s), STATUS_SUCCESS);
    ScoWaveStream* object = s.object();
    EXPECT_EQ(static_cast<ScoWaveStream*>(s.channel), object);
    EXPECT_NE(static_cast<void*>(s.channel), static_cast<void*>(s.stream));
    EXPECT_EQ(object->ReferenceCount, 2); // the stream and its DMA channel
    // Asked for paged pool, the stream, its DMA buffer and its timer storage
    // still come from non-paged pool: the copies and the clock run at
    // DISPATCH_LEVEL.
    size_t resident = 0;
    for (const km::PoolBlock& block : km::OutstandingPoolBlocks()) {
        if (block.tag != kScoa)
            continue;
        EXPECT_EQ(block.type, kResidentPool) << block.size << " bytes";
        ++resident;
    }
    EXPECT_EQ(resident, 4u); // the stream, its buffer, its KDPC and its KTIMER
    EXPECT_EQ(s.group, miniport_->ServiceGroup);
    EXPECT_EQ(countOf(s.group), groupBefore + 1);

    EXPECT_EQ(object->Miniport, miniport_);
    EXPECT_EQ(object->Device, static_cast<ScoWaveDevice*>(miniport_));
    EXPECT_EQ(object->State, KSSTATE_STOP);
    EXPECT_EQ(object->BufferLength, 0x18000u);
    EXPECT_EQ(object->BytesPerSecond, 16000u);
    EXPECT_EQ(miniport_->SamplingFrequency, 8000u);
    const headset::DataCallbacks handedOut = headset_->Callbacks();
    EXPECT_EQ(reinterpret_cast<void*>(object->RenderDataCallback),
              reinterpret_cast<void*>(handedOut.Render));
    EXPECT_EQ(reinterpret_cast<void*>(object->CaptureDataCallback),
              reinterpret_cast<void*>(handedOut.Capture));

    // The stream's interfaces: the DMA channel's IUnknown is the stream's.
    PVOID answer = nullptr;
    EXPECT_EQ(s.channel->QueryInterface(IID_IMiniportWaveCyclicStream, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer, s.stream);
    EXPECT_EQ(s.stream->QueryInterface(IID_IDmaChannel, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer, s.channel);
    EXPECT_EQ(object->ReferenceCount, 4);
    s.stream->Release();
    s.channel->Release();
    EXPECT_EQ(s.stream->QueryInterface(IID_IMiniportWaveCyclic, &answer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(answer, nullptr);
    s.Release();
}

// An outer object that counts what reaches it.
class CountingUnknown : public IUnknown {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Object) override {
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++references); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--references); }
    LONG references = 1;
};

TEST_F(WaveTest, AnOuterObjectIsRefusedAndTheDirectionStaysFree) {
    CountingUnknown outer;
    KSDATAFORMAT_WAVEFORMATEX pcm = PcmFormat();
    for (bool capture : {false, true}) {
        Created s;
        EXPECT_EQ(miniport_->NewStream(&s.stream, &outer, kResidentPool,
                                       capture ? WAVE_PIN_CAPTURE : WAVE_PIN_RENDER, capture,
                                       AsFormat(pcm), &s.channel, &s.group),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(s.stream, nullptr);
        EXPECT_EQ(s.channel, nullptr);
        EXPECT_EQ(s.group, nullptr);
    }
    EXPECT_EQ(outer.references, 1);
    EXPECT_EQ(GetCallbacksRequests(), 0u);
    EXPECT_EQ(km::GetPoolTagStats(kScoa).blocksOutstanding, 0u);
    Created render = MustCreate(false);
    Created capture = MustCreate(true);
    EXPECT_NE(render.stream, nullptr);
    EXPECT_NE(capture.stream, nullptr);
    render.Release();
    capture.Release();
}

struct NullCallbackCase {
    bool nullRender;
    bool nullCapture;
    bool capture;
};

class NullCallbackTest : public WaveTest, public ::testing::WithParamInterface<NullCallbackCase> {};

TEST_P(NullCallbackTest, EitherNullCallbackRefusesEitherDirection) {
    headset_->HandOutNullCallbacks(GetParam().nullRender, GetParam().nullCapture);
    Created s;
    EXPECT_EQ(NewStream(GetParam().capture, s), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(s.stream, nullptr);
    EXPECT_EQ(s.channel, nullptr);
    EXPECT_EQ(s.group, nullptr);
    EXPECT_EQ(miniport_->RenderAllocated + miniport_->CaptureAllocated, 0u);
    EXPECT_EQ(km::GetPoolTagStats(kScoa).blocksOutstanding, 0u);

    headset_->HandOutNullCallbacks(false, false);
    Created good = MustCreate(GetParam().capture);
    EXPECT_NE(good.stream, nullptr);
    good.Release();
}

INSTANTIATE_TEST_SUITE_P(All, NullCallbackTest,
                         ::testing::Values(NullCallbackCase{false, true, false},
                                           NullCallbackCase{true, false, false},
                                           NullCallbackCase{false, true, true},
                                           NullCallbackCase{true, false, true},
                                           NullCallbackCase{true, true, false}));

// A stream whose Init fails is destroyed at once; its destruction must clear
// only its own direction's mark, not that of the stream already open.
class HalfMadeStreamTest : public WaveTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HalfMadeStreamTest, LeavesTheOtherDirectionMarked) {
    const bool capture = GetParam();
    Created open = MustCreate(!capture);
    km::FailPoolTag(kScoa, 1, 1); // the new stream gets its block, not its DMA buffer
    Created s;
    EXPECT_EQ(NewStream(capture, s), STATUS_INSUFFICIENT_RESOURCES);
    km::ClearFaults();
    EXPECT_EQ(capture ? miniport_->CaptureAllocated : miniport_->RenderAllocated, 0u);
    EXPECT_EQ(capture ? miniport_->RenderAllocated : miniport_->CaptureAllocated, 1u);
    Created second;
    EXPECT_EQ(NewStream(!capture, second), STATUS_INSUFFICIENT_RESOURCES)
        << "the open stream is still counted";
    open.Release();
}

INSTANTIATE_TEST_SUITE_P(Directions, HalfMadeStreamTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Capture" : "Render"; });

TEST_F(WaveTest, ATransportFailureFailsTheStreamWithItsStatus) {
    headset_->FailRequests(IOCTL_SCO_GET_DATA_CALLBACKS, STATUS_DEVICE_NOT_READY);
    Created s;
    EXPECT_EQ(NewStream(false, s), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(s.stream, nullptr);
    EXPECT_EQ(miniport_->RenderAllocated, 0u);

    // Completed later, the answer still arrives before the stream is made.
    headset_->FailRequests(IOCTL_SCO_GET_DATA_CALLBACKS, STATUS_SUCCESS);
    headset_->CompleteLater(200);
    Created later = MustCreate(false);
    EXPECT_NE(later.stream, nullptr);
    later.Release();
}

TEST_F(WaveTest, ARequestThatCannotBeBuiltIsNotSent) {
    km::FailSite(km::FaultSite::IrpBuild);
    Created s;
    EXPECT_EQ(NewStream(true, s), STATUS_INSUFFICIENT_RESOURCES);
    km::ClearFaults();
    EXPECT_EQ(GetCallbacksRequests(), 0u);
    EXPECT_EQ(s.stream, nullptr);
    EXPECT_EQ(miniport_->CaptureAllocated, 0u);
}

TEST_F(WaveTest, ARefusedFormatIsAnsweredAfterTheTransportWasAsked) {
    KSDATAFORMAT_WAVEFORMATEX stereo = PcmFormat(2);
    Created s;
    EXPECT_EQ(NewStream(false, s, AsFormat(stereo)), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(GetCallbacksRequests(), 1u);
    EXPECT_EQ(s.stream, nullptr);
    EXPECT_EQ(km::GetPoolTagStats(kScoa).blocksOutstanding, 0u);
}

// --- a lower driver that answers the callbacks request with a chosen length

// Four callbacks the test tells apart: an earlier pair and the pair the
// transport holds now.
VOID NTAPI EarlierRender(ULONG, PVOID) {}
VOID NTAPI EarlierCapture(ULONG, PVOID) {}
VOID NTAPI CurrentRender(ULONG, PVOID) {}
VOID NTAPI CurrentCapture(ULONG, PVOID) {}

struct CallbacksAnswer {
    ScoDataCallbacks pair;
    ULONG_PTR bytes; // of the pair written, and reported in Information
};
CallbacksAnswer g_answer;

NTSTATUS NTAPI AnsweringDispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG_PTR written = 0;
    if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SCO_GET_DATA_CALLBACKS) {
        written = std::min<ULONG_PTR>(g_answer.bytes,
                                      stack->Parameters.DeviceIoControl.OutputBufferLength);
        std::memcpy(irp->AssociatedIrp.SystemBuffer, &g_answer.pair, written);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = written;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

struct ShortAnswerCase {
    const char* name;
    bool answeredBefore; // a whole answer with the earlier pair came first
    ULONG_PTR bytes;     // what the transport then writes of the current pair
};
void PrintTo(const ShortAnswerCase& c, std::ostream* os) {
    *os << c.name;
}

// The transport answers success but writes less than the whole record. The
// callbacks it did not write are not its answer: whatever an earlier answer
// left there, or a pointer of which it wrote only the low bytes. The stream
// must not be made with them; a whole answer afterwards makes it with the
// pair the transport holds.
class ShortCallbacksAnswerTest : public WaveTest,
                                 public ::testing::WithParamInterface<ShortAnswerCase> {};

TEST_P(ShortCallbacksAnswerTest, MakesNoStream) {
    const ShortAnswerCase& c = GetParam();
    PDRIVER_OBJECT lower = km::CreateDriverObject(L"\\Driver\\answering");
    lower->MajorFunction[IRP_MJ_DEVICE_CONTROL] = AnsweringDispatch;
    PDEVICE_OBJECT pdo = nullptr;
    ASSERT_EQ(IoCreateDevice(lower, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo),
              STATUS_SUCCESS);
    RecordTransportDeviceObject(fdo_, pdo);
    const bool capture = false;

    if (c.answeredBefore) {
        g_answer = {{EarlierRender, EarlierCapture}, sizeof(ScoDataCallbacks)};
        Created earlier = MustCreate(capture);
        ASSERT_NE(earlier.stream, nullptr);
        earlier.Release();
    }
    g_answer = {{CurrentRender, CurrentCapture}, c.bytes};
    Created s;
    const NTSTATUS status = NewStream(capture, s);
    EXPECT_FALSE(NT_SUCCESS(status)) << "made with " << c.bytes << " bytes of the answer";
    if (s.stream != nullptr) {
        EXPECT_EQ(reinterpret_cast<void*>(s.object()->CaptureDataCallback),
                  reinterpret_cast<void*>(CurrentCapture))
            << "the stream calls a capture callback the transport did not hand out";
        s.Release();
    }
    EXPECT_EQ(miniport_->RenderAllocated, 0u);

    g_answer.bytes = sizeof(ScoDataCallbacks);
    Created whole = MustCreate(capture);
    ASSERT_NE(whole.stream, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(whole.object()->RenderDataCallback),
              reinterpret_cast<void*>(CurrentRender));
    EXPECT_EQ(reinterpret_cast<void*>(whole.object()->CaptureDataCallback),
              reinterpret_cast<void*>(CurrentCapture));
    whole.Release();

    RecordTransportDeviceObject(fdo_, headset_->Pdo());
    IoDeleteDevice(pdo);
    km::DeleteDriverObject(lower);
}

INSTANTIATE_TEST_SUITE_P(Answers, ShortCallbacksAnswerTest,
                         ::testing::Values(ShortAnswerCase{"NothingWritten", true, 0},
                                           ShortAnswerCase{"RenderOnly", true, sizeof(PVOID)},
                                           ShortAnswerCase{"AllButTheLastTwoBytes", false,
                                                           sizeof(ScoDataCallbacks) - 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The stream, its DMA buffer, its KDPC and its KTIMER, in that order.
class AllocationFailureTest : public WaveTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(AllocationFailureTest, EachFailedAllocationLeavesNoPool) {
    km::FailPoolTag(kScoa, GetParam(), 1);
    Created s;
    EXPECT_EQ(NewStream(false, s), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(km::InjectedFailureCount(), 1u);
    km::ClearFaults();
    EXPECT_EQ(s.stream, nullptr);
    EXPECT_EQ(s.channel, nullptr);
    EXPECT_EQ(s.group, nullptr);
    EXPECT_EQ(miniport_->RenderAllocated, 0u);
    EXPECT_EQ(km::GetPoolTagStats(kScoa).blocksOutstanding, 0u);
    EXPECT_EQ(km::SetTimerCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(StreamBufferDpcTimer, AllocationFailureTest,
                         ::testing::Values(0, 1, 2, 3));

TEST_F(WaveTest, EachMiniportReachesItsOwnHeadset) {
    // A second headset's device, initialised last: the one a driver-wide
    // record would name.
    Device otherDevice(driver_);
    headset::Headset& other = otherDevice.Headset();
    AdapterDeviceObject = otherDevice.Fdo();
    const uint64_t otherBefore = other.GetCounts().getCallbacksRequests;

    Created s = MustCreate(false);
    EXPECT_EQ(GetCallbacksRequests(), 1u);
    EXPECT_EQ(other.GetCounts().getCallbacksRequests, otherBefore);
    const headset::DataCallbacks mine = headset_->Callbacks();
    EXPECT_EQ(reinterpret_cast<void*>(s.object()->RenderDataCallback),
              reinterpret_cast<void*>(mine.Render));
    s.Release();
    AdapterDeviceObject = nullptr;
}

// ---------------------------------------------------------------- format and framing

struct FramingCase {
    ULONG interval;
    ULONG inForce; // from 1 ms to half the 98,304-byte buffer: 3072 ms
    ULONG framing;
};

class FramingTest : public WaveTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(FramingTest, FramesWholeBlocksOfTheInterval) {
    Created s = MustCreate(false);
    ULONG framing = 0xFFFFFFFF;
    EXPECT_EQ(s.stream->SetNotificationFreq(GetParam().interval, &framing), GetParam().inForce);
    EXPECT_EQ(framing, GetParam().framing);
    EXPECT_EQ(miniport_->NotificationInterval, GetParam().inForce);
    s.Release();
}

// 2 bytes × 8000 Hz × the interval in force / 1000.
INSTANTIATE_TEST_SUITE_P(
    All, FramingTest,
    ::testing::Values(FramingCase{10, 10, 160}, FramingCase{1, 1, 16}, FramingCase{0, 1, 16},
                      FramingCase{25, 25, 400}, FramingCase{3072, 3072, 49152},
                      FramingCase{3073, 3072, 49152}, FramingCase{4000, 3072, 49152},
                      FramingCase{268436, 3072, 49152}, FramingCase{0x80000000u, 3072, 49152},
                      FramingCase{0xFFFFFFFFu, 3072, 49152}));

TEST_F(WaveTest, TheLongestIntervalIsHalfTheBufferThatIsLeft) {
    Created s = MustCreate(false);
    s.channel->SetBufferSize(16000); // one second
    ULONG framing = 0;
    EXPECT_EQ(s.stream->SetNotificationFreq(4000, &framing), 500u);
    EXPECT_EQ(framing, 8000u);
    // Less than two milliseconds left: still a millisecond, the shortest
    // period the timer is given.
    s.channel->SetBufferSize(30);
    EXPECT_EQ(s.stream->SetNotificationFreq(10, &framing), 1u);
    EXPECT_EQ(framing, 16u);
    s.Release();
}

TEST_F(WaveTest, TheIntervalIsTheMiniportsForWhicheverStreamRunsNext) {
    Created render = MustCreate(false, 10);
    Created capture = MustCreate(true, 20);
    EXPECT_EQ(miniport_->NotificationInterval, 20u);
    render.stream->SetState(KSSTATE_RUN);
    km::AdvanceTime(0);
    km::AdvanceTime(60 * kMs);
    EXPECT_EQ(port_->notifyTimes.size(), 4u); // at once, then every 20 ms
    render.Release();
    capture.Release();
}

struct SetFormatCase {
    const char* name;
    KSSTATE state;
    USHORT channels;
    ULONG rate;
    USHORT bits;
    bool withWave;
    NTSTATUS expected;
    void (*change)(WAVEFORMATEX&) = nullptr;
};

const SetFormatCase kSetFormats[] = {
    {"PausedMono8000", KSSTATE_PAUSE, 1, 8000, 16, true, STATUS_SUCCESS},
    {"StoppedEightBit", KSSTATE_STOP, 1, 8000, 8, true, STATUS_UNSUCCESSFUL},
    {"EightBitInTwoByteBlocks", KSSTATE_PAUSE, 1, 8000, 8, true, STATUS_UNSUCCESSFUL,
     [](WAVEFORMATEX& w) {
         w.nBlockAlign = 2;
         w.nAvgBytesPerSec = 16000;
     }},
    {"BlockAlign3", KSSTATE_PAUSE, 1, 8000, 16, true, STATUS_UNSUCCESSFUL,
     [](WAVEFORMATEX& w) { w.nBlockAlign = 3; }},
    {"NoBytesPerSecond", KSSTATE_STOP, 1, 8000, 16, true, STATUS_UNSUCCESSFUL,
     [](WAVEFORMATEX& w) { w.nAvgBytesPerSec = 0; }},
    {"TwiceTheBytesPerSecond", KSSTATE_PAUSE, 1, 8000, 16, true, STATUS_UNSUCCESSFUL,
     [](WAVEFORMATEX& w) { w.nAvgBytesPerSec = 32000; }},
    {"Running", KSSTATE_RUN, 1, 8000, 16, true, STATUS_INVALID_DEVICE_REQUEST},
    {"NoWaveFormat", KSSTATE_PAUSE, 1, 8000, 16, false, STATUS_INVALID_DEVICE_REQUEST},
    {"Stereo", KSSTATE_PAUSE, 2, 8000, 16, true, STATUS_UNSUCCESSFUL},
    {"Rate11025", KSSTATE_STOP, 1, 11025, 16, true, STATUS_UNSUCCESSFUL},
    // Held to the same whole test as a format at creation: PCM, and no
    // extra format bytes.
    {"ALawTag", KSSTATE_PAUSE, 1, 8000, 16, true, STATUS_UNSUCCESSFUL,
     [](WAVEFORMATEX& w) { w.wFormatTag = 6; }},
    {"ExtraFormatBytes", KSSTATE_STOP, 1, 8000, 16, true, STATUS_UNSUCCESSFUL,
     [](WAVEFORMATEX& w) { w.cbSize = 0xFF00; }},
};

class SetFormatTest : public WaveTest, public ::testing::WithParamInterface<SetFormatCase> {};

TEST_P(SetFormatTest, ChangesTheFormatOnlyWhenItAccepts) {
    const SetFormatCase& c = GetParam();
    Created s = MustCreate(false);
    s.stream->SetState(c.state);
    KSDATAFORMAT_WAVEFORMATEX f = PcmFormat(c.channels, c.rate, c.bits);
    if (!c.withWave)
        f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    if (c.change != nullptr)
        c.change(f.WaveFormatEx);
    EXPECT_EQ(s.stream->SetFormat(AsFormat(f)), c.expected);
    const bool changed = NT_SUCCESS(c.expected);
    EXPECT_EQ(s.object()->Format16Bit, changed ? c.bits == 16 : TRUE);
    EXPECT_EQ(s.object()->BytesPerSecond, changed ? f.WaveFormatEx.nAvgBytesPerSec : 16000u);
    s.stream->SetState(KSSTATE_STOP);
    s.Release();
}

INSTANTIATE_TEST_SUITE_P(All, SetFormatTest, ::testing::ValuesIn(kSetFormats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WaveTest, AFormatOfAnotherByteRateLeavesTheClockAtTheLinksRate) {
    Created s = MustCreate(false);
    s.stream->SetState(KSSTATE_PAUSE);
    KSDATAFORMAT_WAVEFORMATEX f = PcmFormat();
    f.WaveFormatEx.nAvgBytesPerSec = 32000;
    EXPECT_EQ(s.stream->SetFormat(AsFormat(f)), STATUS_UNSUCCESSFUL);
    s.stream->SetState(KSSTATE_RUN);
    km::SetVirtualInterruptTime(km::InterruptTime() + 10 * kMs);
    ULONG position = 0;
    s.stream->GetPosition(&position);
    EXPECT_EQ(position, 160u);
    s.Release();
}

// ---------------------------------------------------------------- states and timer

TEST_F(WaveTest, RunNotifiesAtOnceThenEveryIntervalAtDispatchLevel) {
    Created s = MustCreate(false);
    const ULONGLONG start = km::InterruptTime();
    ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    km::AdvanceTime(0);
    ASSERT_EQ(port_->notifyTimes.size(), 1u);
    EXPECT_EQ(port_->notifyTimes[0], start);
    km::AdvanceTime(35 * kMs);
    ASSERT_EQ(port_->notifyTimes.size(), 4u);
    for (size_t i = 1; i < port_->notifyTimes.size(); i++) {
        EXPECT_EQ(port_->notifyTimes[i] - port_->notifyTimes[i - 1], uint64_t(10 * kMs));
    }
    for (KIRQL irql : port_->notifyIrql)
        EXPECT_EQ(irql, DISPATCH_LEVEL);
    EXPECT_EQ(port_->lastGroup, miniport_->ServiceGroup);
    s.Release();
}

TEST_F(WaveTest, PauseKeepsThePositionAndTheTimer) {
    Created s = MustCreate(false);
    s.stream->SetState(KSSTATE_RUN);
    km::AdvanceTime(0);
    km::AdvanceTime(20 * kMs);
    ULONG position = 0;
    s.stream->GetPosition(&position);
    EXPECT_EQ(position, 320u);

    s.stream->SetState(KSSTATE_PAUSE);
    const size_t before = port_->notifyTimes.size();
    km::AdvanceTime(30 * kMs);
    EXPECT_EQ(port_->notifyTimes.size(), before + 3) << "a paused stream still notifies";
    for (int i = 0; i < 3; i++) {
        s.stream->GetPosition(&position);
        EXPECT_EQ(position, 320u);
    }

    // Back to RUN: the paused time does not count.
    s.stream->SetState(KSSTATE_RUN);
    km::AdvanceTime(10 * kMs);
    s.stream->GetPosition(&position);
    EXPECT_EQ(position, 480u);
    s.Release();
}

// A walk through the states, each step followed by some time; at its end the
// position, the state kept, the timer and the notifications so far.
struct WalkStep {
    KSSTATE state;
    LONGLONG ms; // time after the step
};

struct WalkCase {
    const char* name;
    std::vector<WalkStep> steps;
    ULONG position;
    KSSTATE state;
    bool timerSet;
    size_t notifications;
};

void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << c.name;
}

class StateWalkTest : public WaveTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(StateWalkTest, EndsWhereTheWalkLeads) {
    const WalkCase& c = GetParam();
    Created s = MustCreate(false);
    ULONG position = 0xFFFFFFFF;
    for (const WalkStep& step : c.steps) {
        ASSERT_EQ(s.stream->SetState(step.state), STATUS_SUCCESS);
        km::AdvanceTime(0);
        km::AdvanceTime(step.ms * kMs);
        s.stream->GetPosition(&position); // as the port's next pass would
    }
    s.stream->GetPosition(&position);
    EXPECT_EQ(position, c.position);
    EXPECT_EQ(s.object()->State, c.state);
    EXPECT_EQ(km::SetTimerCount(), c.timerSet ? 1u : 0u);
    EXPECT_EQ(port_->notifyTimes.size(), c.notifications);
    // A stopped or acquired stream is never notified; a later stop starts the
    // buffer over.
    if (!c.timerSet) {
        km::AdvanceTime(50 * kMs);
        EXPECT_EQ(port_->notifyTimes.size(), c.notifications);
        EXPECT_EQ(s.stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        s.stream->GetPosition(&position);
        EXPECT_EQ(position, 0u);
        EXPECT_EQ(s.object()->State, KSSTATE_STOP);
    }
    s.Release();
}

const WalkCase kWalks[] = {
    {"StopResets", {{KSSTATE_RUN, 20}, {KSSTATE_STOP, 0}}, 0, KSSTATE_STOP, false, 3},
    // Only STOP resets: the port keeps its own position through ACQUIRE.
    {"AcquireKeepsThePosition",
     {{KSSTATE_RUN, 20}, {KSSTATE_ACQUIRE, 0}},
     320,
     KSSTATE_ACQUIRE,
     false,
     3},
    {"AcquireCountsNoTime",
     {{KSSTATE_RUN, 20}, {KSSTATE_PAUSE, 5}, {KSSTATE_ACQUIRE, 50}},
     320,
     KSSTATE_ACQUIRE,
     false,
     3},
    {"BackFromAcquireGoesOn",
     {{KSSTATE_RUN, 20},
      {KSSTATE_PAUSE, 0},
      {KSSTATE_ACQUIRE, 50},
      {KSSTATE_PAUSE, 0},
      {KSSTATE_RUN, 10}},
     480,
     KSSTATE_RUN,
     true,
     5},
    // RUN again from PAUSE sets the timer anew: a notification at once.
    {"RunAfterPauseNotifiesAtOnce",
     {{KSSTATE_RUN, 20}, {KSSTATE_PAUSE, 3}, {KSSTATE_RUN, 0}},
     320,
     KSSTATE_RUN,
     true,
     4},
    // The state in force again changes nothing: the time base stays, and no
    // notification comes early.
    {"RunAgainChangesNothing", {{KSSTATE_RUN, 5}, {KSSTATE_RUN, 3}}, 128, KSSTATE_RUN, true, 1},
};

INSTANTIATE_TEST_SUITE_P(All, StateWalkTest, ::testing::ValuesIn(kWalks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WaveTest, PausedFromStopNeverNotifies) {
    Created s = MustCreate(true);
    s.stream->SetState(KSSTATE_ACQUIRE);
    s.stream->SetState(KSSTATE_PAUSE);
    km::AdvanceTime(0);
    km::AdvanceTime(100 * kMs);
    EXPECT_TRUE(port_->notifyTimes.empty());
    ULONG position = 1;
    s.stream->GetPosition(&position);
    EXPECT_EQ(position, 0u);
    s.Release();
}

// ---------------------------------------------------------------- clock

// A running stream whose clock is read at chosen instants; the virtual time
// jumps, so no timer expires in between.
class ClockTest : public WaveTest {
protected:
    void SetUp() override {
        WaveTest::SetUp();
        s_ = MustCreate(false);
        s_.stream->SetState(KSSTATE_RUN);
    }
    void TearDown() override {
        s_.Release();
        WaveTest::TearDown();
    }
    ULONG After(LONGLONG units) {
        km::SetVirtualInterruptTime(km::InterruptTime() + units);
        ULONG position = 0xFFFFFFFF;
        EXPECT_EQ(s_.stream->GetPosition(&position), STATUS_SUCCESS);
        return position;
    }
    ScoWaveStream& Stream() { return *s_.object(); }
    Created s_;
};

TEST_F(ClockTest, TenMillisecondsAre160Bytes) {
    EXPECT_EQ(After(10 * kMs), 160u);
    EXPECT_EQ(Stream().PositionRemainder, 0);
}

TEST_F(ClockTest, AFractionOfAByteIsKept) {
    EXPECT_EQ(After(1000), 1u);
    EXPECT_EQ(Stream().PositionRemainder, 375);
}

struct CarryCase {
    LONG remainderBefore;
    ULONG position; // after 0.1 ms: 1 byte, plus a carried sample
    LONG remainderAfter;
};

class CarryTest : public ClockTest, public ::testing::WithParamInterface<CarryCase> {};

TEST_P(CarryTest, OneSampleIsCarriedAbove1250) {
    Stream().PositionRemainder = GetParam().remainderBefore;
    EXPECT_EQ(After(1000), GetParam().position);
    EXPECT_EQ(Stream().PositionRemainder, GetParam().remainderAfter);
}

INSTANTIATE_TEST_SUITE_P(All, CarryTest,
                         ::testing::Values(CarryCase{876, 3, 1}, CarryCase{875, 1, 1250},
                                           CarryCase{0, 1, 375}, CarryCase{1249, 3, 374}));

// A stop starts the clock again from the buffer's start: the fractions of a
// byte the run before it dropped are not the next run's, which otherwise
// counts a sample played before a byte's time has passed.
TEST_F(ClockTest, AStopDropsTheFractionsOfTheRunBefore) {
    EXPECT_EQ(After(620), 0u);
    EXPECT_EQ(After(620), 0u);
    ASSERT_EQ(Stream().PositionRemainder, 1240);
    s_.stream->SetState(KSSTATE_STOP);
    s_.stream->SetState(KSSTATE_RUN);
    EXPECT_EQ(After(624), 0u);
    EXPECT_EQ(Stream().PositionRemainder, 624);
}

TEST_F(ClockTest, ThePositionWrapsAtTheBufferLength) {
    // 6.15 s are 98,400 bytes, 96 past the end of the 98,304-byte buffer.
    EXPECT_EQ(After(6150 * kMs), 96u);
    // A buffer the port trimmed: 960 bytes, six 10 ms frames.
    s_.channel->SetBufferSize(960);
    EXPECT_EQ(After(70 * kMs), (96u + 1120u) % 960u);
}

// A position not asked for a long time (a stalled DPC, a debugger break)
// counts the whole gap, not its low 32 bits of 100-ns units; one of more
// bytes than 32 bits hold (100 hours) wraps in the buffer as a whole.
class LongGapTest : public ClockTest, public ::testing::WithParamInterface<LONGLONG> {};

TEST_P(LongGapTest, TheWholeGapCounts) {
    const LONGLONG seconds = GetParam();
    EXPECT_EQ(After(seconds * 1000 * kMs), ULONG(seconds * 16000 % 0x18000));
    EXPECT_EQ(Stream().PositionRemainder, 0);
}

INSTANTIATE_TEST_SUITE_P(Seconds, LongGapTest,
                         ::testing::Values(214, 215, 430, 3600, 86400, 360000));

// A gap of almost two buffers, taken from the last byte of the buffer with a
// sample carried, lands exactly two lengths on: the position is the
// buffer's start, never its length.
TEST_F(ClockTest, TwoWholeLengthsOnIsTheStartAgain) {
    constexpr LONGLONG kLength = 0x18000;
    EXPECT_EQ(After(624), 0u);
    EXPECT_EQ(After(624), 0u);
    EXPECT_EQ(After(625 * (kLength - 1)), ULONG(kLength - 1));
    ASSERT_EQ(Stream().PositionRemainder, 1248);
    // 2 * length - 1 bytes and 3 units: the remainder passes 1250.
    EXPECT_EQ(After(625 * (2 * kLength - 1) + 3), 0u);
    EXPECT_EQ(Stream().PositionRemainder, 1);
}

TEST_F(ClockTest, WithoutABufferThePositionStays) {
    EXPECT_EQ(After(10 * kMs), 160u);
    s_.channel->SetBufferSize(0);
    EXPECT_EQ(After(10 * kMs), 160u);
    s_.channel->FreeBuffer();
    EXPECT_EQ(After(10 * kMs), 160u);
}

TEST_F(ClockTest, NormalisesBytesToTime) {
    LONGLONG position = 16000;
    EXPECT_EQ(s_.stream->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, 10000000);
    position = 160;
    s_.stream->NormalizePhysicalPosition(&position);
    EXPECT_EQ(position, 100000);
    // Four years of streaming, past where bytes times units would overflow.
    const LONGLONG years = 4LL * 365 * 86400 * 16000 + 7;
    position = years;
    s_.stream->NormalizePhysicalPosition(&position);
    EXPECT_EQ(position, years * 625);
}

// Two running streams read with ordinary timer jitter: each clock loses no
// time of its own and lends none to the other, so every position stays
// within one sample of the time elapsed.
TEST_F(ClockTest, TwoStreamsKeepTheirOwnRemainders) {
    Created capture = MustCreate(true);
    capture.stream->SetState(KSSTATE_RUN);
    ScoWaveStream* streams[] = {&Stream(), capture.object()};
    LONGLONG elapsed[2] = {0, 0};
    ULONGLONG lastRead[2] = {km::InterruptTime(), km::InterruptTime()};

    uint32_t random = 12345;
    const ULONG length = 0x18000;
    for (int i = 0; i < 2 * 6000; i++) { // two minutes of 10 ms reads each
        random = random * 1103515245u + 12345u;
        const LONGLONG jitter = LONGLONG((random >> 8) % 10001) - 5000; // +/- 0.5 ms
        km::SetVirtualInterruptTime(km::InterruptTime() + (10 * kMs + jitter) / 2);
        const int which = i % 2;
        const ULONGLONG now = km::InterruptTime();
        elapsed[which] += LONGLONG(now - lastRead[which]);
        lastRead[which] = now;
        ULONG position = 0;
        streams[which]->GetPosition(&position);

        const LONG remainder = streams[which]->PositionRemainder;
        ASSERT_GE(remainder, 0);
        ASSERT_LE(remainder, 1250);
        ASSERT_EQ((elapsed[which] - remainder) % 625, 0);
        ASSERT_EQ(ULONG((elapsed[which] - remainder) / 625 % length), position) << "read " << i;
    }
    capture.Release();
}

// ---------------------------------------------------------------- destruction

struct DestroyCase {
    const char* name;
    KSSTATE state;
    bool queueDpc;
    // The DPC has left the queue and still runs on the other processor when
    // the port lets go: its Notify comes from there, after the release began.
    bool runningElsewhere = false;
};

class DestroyTest : public WaveTest, public ::testing::WithParamInterface<DestroyCase> {};

TEST_P(DestroyTest, TheKernelHoldsNothingOfADestroyedStream) {
    if (GetParam().runningElsewhere) {
        km::PlatformTiming twoProcessors;
        twoProcessors.processors = 2;
        twoProcessors.overlapPerMille = 1000;
        km::SetPlatformTiming(twoProcessors);
    }
    Created s = MustCreate(false);
    s.stream->SetState(GetParam().state);
    if (GetParam().queueDpc) {
        // An expiry whose DPC has not run yet when the port lets go.
        KeInsertQueueDpc(s.object()->Dpc, nullptr, nullptr);
        ASSERT_EQ(km::QueuedDpcCount(), 1u);
    }
    if (GetParam().runningElsewhere) {
        // The timer's first expiry: its DPC is taken and runs on processor 1.
        const size_t before = port_->notifyTimes.size();
        km::AdvanceTime(0);
        ASSERT_EQ(km::QueuedDpcCount(), 0u);
        ASSERT_EQ(port_->notifyTimes.size(), before);
    }
    s.Release();
    EXPECT_EQ(km::QueuedDpcCount(), 0u);
    EXPECT_EQ(km::SetTimerCount(), 0u);
    EXPECT_EQ(km::GetPoolTagStats(kScoa).blocksOutstanding, 0u);
    const size_t notified = port_->notifyTimes.size();
    km::AdvanceTime(50 * kMs);
    EXPECT_EQ(port_->notifyTimes.size(), notified);
}

INSTANTIATE_TEST_SUITE_P(All, DestroyTest,
                         ::testing::Values(DestroyCase{"RunningWithQueuedDpc", KSSTATE_RUN, true},
                                           DestroyCase{"Running", KSSTATE_RUN, false},
                                           DestroyCase{"PausedWithQueuedDpc", KSSTATE_PAUSE, true},
                                           DestroyCase{"StoppedWithQueuedDpc", KSSTATE_STOP, true},
                                           DestroyCase{"RunningWithItsDpcOnTheOtherProcessor",
                                                       KSSTATE_RUN, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// On the real clock the timer expires and its DPC runs on the kernel's own
// threads while the port lets go of the stream.
TEST_F(WaveTest, ARunningStreamCanGoWhileItsTimerFiresOnTheRealClock) {
    km::SetClockMode(km::ClockMode::Real);
    for (int round = 0; round < 40; round++) {
        Created s = MustCreate(round % 2 == 0, 1);
        s.stream->SetState(KSSTATE_RUN);
        std::this_thread::sleep_for(std::chrono::microseconds(250 * (round % 8)));
        s.Release();
    }
    km::SetClockMode(km::ClockMode::Virtual);
    EXPECT_EQ(km::QueuedDpcCount(), 0u);
    EXPECT_EQ(km::SetTimerCount(), 0u);
    EXPECT_GT(port_->notifyTimes.size(), 0u);
}

// On the real clock the port may ask for the position from a DPC on one
// processor while a state change or another position request runs on
// another: the clock must come out of every such meeting whole.
TEST_F(WaveTest, AStopLeavesNoPositionBehindWhileAnotherThreadReads) {
    Created s = MustCreate(false, 1000);
    km::SetClockMode(km::ClockMode::Real);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        ULONG position = 0;
        while (!done.load(std::memory_order_relaxed))
            s.stream->GetPosition(&position);
    });
    int leftBehind = 0;
    for (int round = 0; round < 3000; ++round) {
        s.stream->SetState(KSSTATE_RUN);
        // Long enough for a byte or more to pass.
        const ULONGLONG until = km::InterruptTime() + 1000;
        while (km::InterruptTime() < until) {
        }
        s.stream->SetState(KSSTATE_STOP);
        ULONG position = 1;
        s.stream->GetPosition(&position);
        if (position != 0)
            ++leftBehind;
    }
    done = true;
    reader.join();
    km::SetClockMode(km::ClockMode::Virtual);
    EXPECT_EQ(leftBehind, 0) << "of 3000 stops";
    s.Release();
}

TEST_F(WaveTest, TwoReadersAtOnceCountEveryByteOnce) {
    Created s = MustCreate(false, 1000);
    km::SetClockMode(km::ClockMode::Real);
    s.stream->SetState(KSSTATE_RUN);
    const ULONGLONG start = s.object()->LastInterruptTime;
    const auto read = [&] {
        for (int i = 0; i < 200000; ++i) {
            ULONG position = 0;
            s.stream->GetPosition(&position);
        }
    };
    std::thread first(read);
    std::thread second(read);
    first.join();
    second.join();
    ULONG position = 0;
    s.stream->GetPosition(&position);
    // Every byte time since RUN is in the position or in the remainder, once.
    const LONGLONG elapsed = LONGLONG(s.object()->LastInterruptTime - start);
    const LONG remainder = s.object()->PositionRemainder;
    s.stream->SetState(KSSTATE_STOP);
    km::SetClockMode(km::ClockMode::Virtual);
    ASSERT_EQ((elapsed - remainder) % 625, 0)
        << "elapsed " << elapsed << ", remainder " << remainder;
    EXPECT_EQ(ULONG((elapsed - remainder) / 625 % 0x18000), position)
        << "after " << elapsed << " units";
    s.Release();
}

} // namespace
} // namespace wave_test
