// The simulated headset: its lower driver's answers to the two control
// requests, the link, the callback slots, and the speaker and microphone.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "headset/headset.h"
#include "kernel/kernel_model.h"
#include "support.h"

namespace {

using namespace headset_test;

// ---------------------------------------------------------------------------
// Requests: every size and value check, in both completion modes.

struct RequestCase {
    // Becomes the first half of the test's name in RequestName, so it may hold only letters,
    // digits and underscores and must differ from row to row.
    const char* name;
    ULONG code;
    // Zero sends a null input pointer along with the zero length; the same holds for outLength and
    // the output.
    ULONG inLength;
    ULONG linkValue; // the input's first ULONG
    ULONG outLength;
    // The final status. It also decides in the test whether the request may pend and which
    // counters must move.
    NTSTATUS expected;
};

// The rows start from a valid request and then spoil it, mostly in one respect at a time, so that
// a single check is responsible for the refusal. In a control code the device type sits in the
// high 16 bits, the function in bits 2 to 13 and the method in the low two: 0x22202F and 0x2D202C
// share function 0x80B but differ in method and device type, while 0x222024 is function 0x809.
const RequestCase kRequests[] = {
    {"Open", kIoctlLinkControl, 4, kLinkOpen, 0, STATUS_SUCCESS},
    {"Close", kIoctlLinkControl, 4, kLinkClose, 0, STATUS_SUCCESS},
    {"LinkValueZero", kIoctlLinkControl, 4, 0, 0, STATUS_INVALID_PARAMETER},
    {"LinkValueThree", kIoctlLinkControl, 4, 3, 0, STATUS_INVALID_PARAMETER},
    {"LinkNoInput", kIoctlLinkControl, 0, 0, 0, STATUS_INVALID_PARAMETER},
    {"LinkShortInput", kIoctlLinkControl, 2, kLinkOpen, 0, STATUS_INVALID_PARAMETER},
    {"LinkLongInput", kIoctlLinkControl, 8, kLinkOpen, 0, STATUS_INVALID_PARAMETER},
    {"LinkWithOutput", kIoctlLinkControl, 4, kLinkOpen, 4, STATUS_INVALID_PARAMETER},
    {"Callbacks", kIoctlGetDataCallbacks, 0, 0, kCallbacksSize, STATUS_SUCCESS},
    {"CallbacksNoOutput", kIoctlGetDataCallbacks, 0, 0, 0, STATUS_INVALID_PARAMETER},
    {"CallbacksOnePointer", kIoctlGetDataCallbacks, 0, 0, kCallbacksSize / 2,
     STATUS_INVALID_PARAMETER},
    {"CallbacksShortByOne", kIoctlGetDataCallbacks, 0, 0, kCallbacksSize - 1,
     STATUS_INVALID_PARAMETER},
    {"CallbacksLong", kIoctlGetDataCallbacks, 0, 0, kCallbacksSize + 4, STATUS_INVALID_PARAMETER},
    {"CallbacksWithInput", kIoctlGetDataCallbacks, 4, 0, kCallbacksSize, STATUS_INVALID_PARAMETER},
    {"NeighbourFunction", 0x222024, 0, 0, 0, STATUS_INVALID_DEVICE_REQUEST},
    {"LinkCodeOtherMethod", 0x22202F, 4, kLinkOpen, 0, STATUS_INVALID_DEVICE_REQUEST},
    {"OtherDeviceType", 0x2D202C, 4, kLinkOpen, 0, STATUS_INVALID_DEVICE_REQUEST},
};

// The order matters: RequestName casts the value to an index into kModes, so a mode added here
// needs its name added there at the same place.
enum class Mode {
    Synchronous,
    Later,
    LaterDelayed
};

// GoogleTest finds this by argument-dependent lookup, which is why it sits in the same namespace
// as the type; without it a failing case would be printed as raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}
void PrintTo(Mode m, std::ostream* os) {
    *os << static_cast<int>(m);
}

// Holds no headset of its own: each case resets the model first and then builds one, in that
// order.
class RequestTest : public ::testing::TestWithParam<std::tuple<RequestCase, Mode>> {};

TEST_P(RequestTest, AnswersAsTheInterfaceSays) {
    const auto& [c, mode] = GetParam();
    // Clears what earlier tests left in the model, since LastUnmodelled() is compared with an
    // exact expectation below.
    km::ResetModel();
    Headset h;
    if (mode == Mode::Later)
        h.CompleteLater();
    // The delay is in microseconds, as the Pending test's 30000 for 30 ms shows; here the answer
    // comes about 2 ms later.
    if (mode == Mode::LaterDelayed)
        h.CompleteLater(2000);

    // Both buffers are larger than the longest length in the table: 8 bytes in, and two pointers
    // plus 4 bytes out, which is 20 on a 64-bit build.
    uint8_t in[16];
    uint8_t out[32];
    std::memset(in, 0, sizeof in);
    // The whole value is copied whatever inLength says, so LinkShortInput still starts with the
    // bytes of a valid kLinkOpen and can only be refused for its length.
    std::memcpy(in, &c.linkValue, sizeof c.linkValue);
    // The fill makes every stray write visible: the last check wants all 32 bytes unchanged,
    // including those beyond outLength.
    std::memset(out, kUntouched, sizeof out);
    const Reply reply = Send(h.Pdo(), c.code, c.inLength ? in : nullptr, c.inLength,
                             c.outLength ? out : nullptr, c.outLength);

    EXPECT_EQ(reply.status, c.expected);
    // Only a request that passed the checks is left pending; a refusal is
    // answered at once.
    const bool pends = mode != Mode::Synchronous && NT_SUCCESS(c.expected);
    // `returned` is what the driver call gave back and `status` what the completion delivered.
    // They differ only for a pended request: Open in a later mode returns STATUS_PENDING and ends
    // with STATUS_SUCCESS, while LinkValueZero gives STATUS_INVALID_PARAMETER in both places.
    EXPECT_EQ(reply.returned, pends ? STATUS_PENDING : c.expected);

    const Counts counts = h.GetCounts();
    // A request is counted under its code before its fate matters: LinkValueZero raises
    // linkControlRequests and refusedRequests by one each, and NeighbourFunction raises
    // otherRequests and refusedRequests.
    EXPECT_EQ(counts.linkControlRequests, c.code == kIoctlLinkControl ? 1u : 0u);
    EXPECT_EQ(counts.getCallbacksRequests, c.code == kIoctlGetDataCallbacks ? 1u : 0u);
    EXPECT_EQ(counts.otherRequests,
              c.code != kIoctlLinkControl && c.code != kIoctlGetDataCallbacks ? 1u : 0u);
    EXPECT_EQ(counts.refusedRequests, NT_SUCCESS(c.expected) ? 0u : 1u);
    EXPECT_EQ(counts.pendedRequests, pends ? 1u : 0u);
    // This member is the present state of the link, not a tally. A new headset starts closed, so
    // among these rows only the successful open leaves it true.
    EXPECT_EQ(counts.linkOpen,
              NT_SUCCESS(c.expected) && c.code == kIoctlLinkControl && c.linkValue == kLinkOpen);
    // A code of neither request is a gap of the model, and says so; a
    // request the interface refuses is not.
    if (counts.otherRequests != 0) {
        char code[16];
        // Eight digits with leading zeros, so 0x222024 is looked for as "0x00222024". The cast
        // keeps the argument in step with the %lX format whatever type ULONG is in the model.
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(c.code));
        // Searching backwards from position 0 can only match at the start, so this is a "begins
        // with" test; the model may add detail after the prefix.
        EXPECT_EQ(km::LastUnmodelled().rfind(
                      std::string("headset: control code ") + code + " is not modelled", 0),
                  0u)
            << km::LastUnmodelled();
    } else {
        EXPECT_EQ(km::LastUnmodelled(), "");
    }

    if (NT_SUCCESS(c.expected) && c.code == kIoctlGetDataCallbacks) {
        // An assertion that stops the test, because the copy below makes sense only if the whole
        // structure was delivered.
        ASSERT_EQ(reply.information, kCallbacksSize);
        DataCallbacks got;
        std::memcpy(&got, out, sizeof got);
        EXPECT_EQ(got.Render, h.Callbacks().Render);
        EXPECT_EQ(got.Capture, h.Callbacks().Capture);
        // Equality alone would also pass if both sides were null, hence the separate checks.
        EXPECT_NE(got.Render, nullptr);
        EXPECT_NE(got.Capture, nullptr);
    } else {
        EXPECT_EQ(reply.information, 0u);
        EXPECT_TRUE(std::all_of(out, out + sizeof out, [](uint8_t b) { return b == kUntouched; }));
    }
}

// Builds names such as "Open_Now" or "CallbacksLong_LaterDelayed", which can be used to filter for
// one case.
std::string RequestName(const ::testing::TestParamInfo<RequestTest::ParamType>& info) {
    static const char* const kModes[] = {"Now", "Later", "LaterDelayed"};
    return std::string(std::get<0>(info.param).name) + "_" +
           kModes[static_cast<int>(std::get<1>(info.param))];
}

// The cross product of 17 rows and 3 modes, 51 tests in all.
INSTANTIATE_TEST_SUITE_P(All, RequestTest,
                         ::testing::Combine(::testing::ValuesIn(kRequests),
                                            ::testing::Values(Mode::Synchronous, Mode::Later,
                                                              Mode::LaterDelayed)),
                         RequestName);

// ---------------------------------------------------------------------------
// Forced failures: the status comes back directly or through the I/O status
// block, and the request has no effect.

struct FailureCase {
    const char* name;
    ULONG code;
    NTSTATUS status;
    // True sends the failure through a pended request, so that the caller learns of it from the
    // I/O status block and not from the return value.
    bool later;
};

// Each code fails once directly and once after pending, and all four statuses differ, so a
// transport that answered with one fixed failure status would not pass.
const FailureCase kFailures[] = {
    {"LinkNow", kIoctlLinkControl, STATUS_DEVICE_NOT_CONNECTED, false},
    {"LinkLater", kIoctlLinkControl, STATUS_IO_TIMEOUT, true},
    {"CallbacksNow", kIoctlGetDataCallbacks, STATUS_INSUFFICIENT_RESOURCES, false},
    {"CallbacksLater", kIoctlGetDataCallbacks, STATUS_UNSUCCESSFUL, true},
};

class FailureTest : public ::testing::TestWithParam<FailureCase> {};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(FailureTest, FailsWithTheGivenStatusAndDoesNothing) {
    const FailureCase& c = GetParam();
    Headset h;
    if (c.later)
        h.CompleteLater(500);
    h.FailRequests(c.code, c.status);

    // Left uninitialised on purpose of the check below: the expected kUntouched bytes have to come
    // from SendGetCallbacks filling the structure before it sends.
    DataCallbacks callbacks;
    const Reply reply =
        c.code == kIoctlLinkControl ? SendLink(h, kLinkOpen) : SendGetCallbacks(h, callbacks);
    // A forced failure pends in the later mode, unlike a refusal in RequestTest, because the
    // request itself is valid and has passed the checks.
    EXPECT_EQ(reply.returned, c.later ? STATUS_PENDING : c.status);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.information, 0u);
    EXPECT_FALSE(h.LinkOpen());
    EXPECT_EQ(h.GetCounts().failedRequests, 1u);
    if (c.code == kIoctlGetDataCallbacks) {
        const auto* raw = reinterpret_cast<const uint8_t*>(&callbacks);
        EXPECT_TRUE(
            std::all_of(raw, raw + sizeof callbacks, [](uint8_t b) { return b == kUntouched; }));
    }

    // Only the chosen request fails, and only until told otherwise.
    const ULONG other = c.code == kIoctlLinkControl ? kIoctlGetDataCallbacks : kIoctlLinkControl;
    // In the callbacks rows this send opens the link, and in the link rows the retry below does;
    // either way the link is open at the end.
    EXPECT_EQ((other == kIoctlLinkControl ? SendLink(h, kLinkOpen) : SendGetCallbacks(h, callbacks))
                  .status,
              STATUS_SUCCESS);
    // STATUS_SUCCESS is the value that lifts the forced failure for this code.
    h.FailRequests(c.code, STATUS_SUCCESS);
    EXPECT_EQ(
        (c.code == kIoctlLinkControl ? SendLink(h, kLinkOpen) : SendGetCallbacks(h, callbacks))
            .status,
        STATUS_SUCCESS);
    EXPECT_TRUE(h.LinkOpen());
}

INSTANTIATE_TEST_SUITE_P(All, FailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FailRequests, TheFaultHookCanFailAnyRequestTheTransportWouldCarryOut) {
    Headset h;
    // Skipping one and failing one means the first request to reach the hook passes, the second
    // fails and the third passes again, which is the order of the three sends below.
    km::FailSite(km::FaultSite::HeadsetCall, /*skip=*/1, /*count=*/1);
    DataCallbacks callbacks;
    EXPECT_EQ(SendLink(h, kLinkOpen).status, STATUS_SUCCESS);
    EXPECT_EQ(SendGetCallbacks(h, callbacks).status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(SendGetCallbacks(h, callbacks).status, STATUS_SUCCESS);
    // A refused request never reaches the hook.
    EXPECT_EQ(SendLink(h, 7).status, STATUS_INVALID_PARAMETER);
    // The record is copied before the faults are cleared, so the loop reads what was noted while
    // the fault was armed.
    const std::vector<km::FallibleCall> calls = km::FallibleCalls();
    km::ClearFaults();
    size_t seen = 0;
    for (const km::FallibleCall& call : calls) {
        // The record is shared by all fault sites, so only the headset's entries are numbered by
        // `seen`.
        if (call.site != km::FaultSite::HeadsetCall)
            continue;
        const char* expected[] = {"IOCTL_SCO_LINK_CONTROL", "IOCTL_SCO_GET_DATA_CALLBACKS",
                                  "IOCTL_SCO_GET_DATA_CALLBACKS"};
        // Keeps the index inside `expected` should a fourth call have been recorded.
        ASSERT_LT(seen, 3u);
        EXPECT_EQ(call.what, expected[seen]);
        EXPECT_EQ(call.failed, seen == 1);
        ++seen;
    }
    // Four requests were sent but three recorded: the link value 7 was refused before the hook.
    EXPECT_EQ(seen, 3u);
    EXPECT_EQ(h.GetCounts().failedRequests, 1u);
}

// STATUS_PENDING and STATUS_TIMEOUT both count as success under NT_SUCCESS, so neither can stand
// for a failure. The third call has a proper failure status but a control code that is neither of
// the two requests.
TEST(FailRequests, RefusesWhatIsNotAFailure) {
    Headset h;
    EXPECT_THROW(h.FailRequests(kIoctlLinkControl, STATUS_PENDING), std::invalid_argument);
    EXPECT_THROW(h.FailRequests(kIoctlLinkControl, STATUS_TIMEOUT), std::invalid_argument);
    EXPECT_THROW(h.FailRequests(0x222024, STATUS_UNSUCCESSFUL), std::invalid_argument);
}

// ---------------------------------------------------------------------------

class NullCallbackTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

// Runs all four combinations. The request succeeds in each, and Callbacks() goes on returning the
// real pointers, which is what lets the half that was not nulled be compared with them.
TEST_P(NullCallbackTest, HandsOutTheChosenNulls) {
    const auto [nullRender, nullCapture] = GetParam();
    Headset h;
    h.HandOutNullCallbacks(nullRender, nullCapture);
    DataCallbacks got;
    ASSERT_EQ(SendGetCallbacks(h, got).status, STATUS_SUCCESS);
    EXPECT_EQ(got.Render, nullRender ? nullptr : h.Callbacks().Render);
    EXPECT_EQ(got.Capture, nullCapture ? nullptr : h.Callbacks().Capture);
}

INSTANTIATE_TEST_SUITE_P(All, NullCallbackTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

TEST(Pending, TheSenderWaitsAndTheEffectComesWithTheCompletion) {
    Headset h;
    h.CompleteLater(30000);
    const auto start = std::chrono::steady_clock::now();
    const Reply reply = SendLink(h, kLinkOpen);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.returned, STATUS_PENDING);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    // Only a lower bound: 30000 microseconds must have passed, but a busy machine may take any
    // amount longer.
    EXPECT_GE(waited, std::chrono::milliseconds(30));
    EXPECT_TRUE(h.LinkOpen());
}

TEST(Pending, ADestroyedHeadsetFinishesItsPendingRequests) {
    // The completing thread is joined before the device goes: an IRP it
    // still holds is completed, not lost.
    KEVENT done;
    // A notification event stays signalled once set, so its state can still be read after the
    // block. The event and the status block are declared outside it because the completion writes
    // to them while the headset is being destroyed.
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    {
        Headset h;
        // At 20 ms the request should still be pending when the block ends, so the destructor
        // meets it unfinished.
        h.CompleteLater(20000);
        ULONG value = kLinkOpen;
        PIRP irp = IoBuildDeviceIoControlRequest(kIoctlLinkControl, h.Pdo(), &value, sizeof value,
                                                 nullptr, 0, FALSE, &done, &io);
        ASSERT_EQ(IoCallDriver(h.Pdo(), irp), STATUS_PENDING);
    }
    // The state is read without waiting: the completion must have happened before the destructor
    // returned.
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
}

// A request of a major and minor function, sent with the status the I/O
// manager gives a new plug-and-play request; `caps` for a capabilities query.
Reply SendMajor(Headset& h, UCHAR major, UCHAR minor, PDEVICE_CAPABILITIES caps = nullptr) {
    PIRP irp = IoAllocateIrp(h.Pdo()->StackSize, FALSE);
    EXPECT_NE(irp, nullptr);
    // EXPECT_NE does not leave the function, and the fatal ASSERT form cannot be used in one that
    // returns a value, so the null case needs its own return.
    if (irp == nullptr)
        return {STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES, 0};
    IO_STATUS_BLOCK io{};
    irp->UserIosb = &io;
    // A driver that does not handle a plug-and-play request completes it with the status it found.
    // That is how the IRP_MN_QUERY_ID row comes to expect STATUS_NOT_SUPPORTED.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->MinorFunction = minor;
    stack->Parameters.DeviceCapabilities.Capabilities = caps;
    // Nothing waits here, so `io` is filled in time only when the request completes within the
    // call. Use this with a headset that was not told to complete later.
    const NTSTATUS returned = IoCallDriver(h.Pdo(), irp);
    return {returned, io.Status, io.Information};
}

// The physical device object answers the plug-and-play requests a bus
// driver answers, and leaves the others' status alone; what the model does
// not carry says so.
TEST(Pnp, AnswersWhatAPhysicalDeviceObjectAnswers) {
    // One headset serves all the rows, so the ones after IRP_MN_REMOVE_DEVICE show that it keeps
    // answering for as long as the object lives.
    Headset h;
    const struct {
        UCHAR major;
        UCHAR minor;
        NTSTATUS expected;
        const char* unmodelled; // how LastUnmodelled() begins; null: a modelled answer
    } cases[] = {
        {IRP_MJ_PNP, IRP_MN_START_DEVICE, STATUS_SUCCESS, nullptr},
        {IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS, nullptr},
        {IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, STATUS_SUCCESS, nullptr},
        {IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL, STATUS_SUCCESS, nullptr},
        {IRP_MJ_PNP, IRP_MN_QUERY_ID, STATUS_NOT_SUPPORTED,
         "headset: plug-and-play request 0x13 is not modelled"},
        // without the structure to fill
        {IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, STATUS_INVALID_PARAMETER, nullptr},
        {IRP_MJ_POWER, IRP_MN_SET_POWER, STATUS_SUCCESS, nullptr},
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, STATUS_INVALID_DEVICE_REQUEST,
         "headset: major function 0x0F is not modelled"},
        {IRP_MJ_CREATE, 0, STATUS_INVALID_DEVICE_REQUEST,
         "headset: major function 0x00 is not modelled"},
    };
    for (const auto& c : cases) {
        km::ResetModel();
        const Reply reply = SendMajor(h, c.major, c.minor);
        // The braces turn the UCHAR into an int; streamed as it is, it would print as a character.
        EXPECT_EQ(reply.returned, c.expected) << int{c.major} << "/" << int{c.minor};
        EXPECT_EQ(reply.status, c.expected) << int{c.major} << "/" << int{c.minor};
        if (c.unmodelled) {
            EXPECT_EQ(km::LastUnmodelled().rfind(c.unmodelled, 0), 0u)
                << int{c.major} << "/" << int{c.minor} << ": " << km::LastUnmodelled();
        } else {
            EXPECT_EQ(km::LastUnmodelled(), "") << int{c.major} << "/" << int{c.minor};
        }
    }
    // The capabilities a bus driver gives its child: removable at any time,
    // D3 in every sleeping state.
    DEVICE_CAPABILITIES caps{};
    // The sender has to set size and version before a capabilities query; the driver fills in the
    // rest.
    caps.Size = sizeof caps;
    caps.Version = 1;
    EXPECT_EQ(SendMajor(h, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, &caps).returned, STATUS_SUCCESS);
    EXPECT_TRUE(caps.SurpriseRemovalOK);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
}

// ---------------------------------------------------------------------------
// The link and the data callbacks.

TEST(Link, KeepsItsStateAndCounts) {
    Headset h;
    const struct {
        ULONG value;
        bool open;
    } steps[] = {{kLinkOpen, true},
                 {kLinkOpen, true},
                 {kLinkClose, false},
                 {kLinkClose, false},
                 {kLinkOpen, true}};
    // Repeating an open or a close succeeds and is counted although the state stays the same:
    // three opens are counted here, but only two of them change a closed link.
    for (const auto& step : steps) {
        EXPECT_EQ(SendLink(h, step.value).status, STATUS_SUCCESS);
        EXPECT_EQ(h.LinkOpen(), step.open);
    }
    Counts counts = h.GetCounts();
    EXPECT_EQ(counts.linkControlRequests, 5u);
    EXPECT_EQ(counts.linkOpens, 3u);
    EXPECT_EQ(counts.linkCloses, 2u);

    // Counting starts afresh; the link stays as it is.
    h.ResetCounts();
    counts = h.GetCounts();
    EXPECT_EQ(counts.linkControlRequests, 0u);
    EXPECT_EQ(counts.linkOpens, 0u);
    EXPECT_TRUE(counts.linkOpen);
}

TEST(Callbacks, TheSpeakerKeepsEveryByteInOrder) {
    Headset h;
    OpenLink(h);
    // Odd counts included: the driver passes them on whole.
    const std::vector<uint8_t> all = Ramp(1001);
    size_t at = 0;
    // The sizes add up to 1001, with an empty call among them that must count as a call: six calls
    // in all.
    for (size_t chunk : {160u, 1u, 0u, 321u, 7u, 512u}) {
        Render(h, std::vector<uint8_t>(all.begin() + at, all.begin() + at + chunk));
        at += chunk;
    }
    ASSERT_EQ(at, all.size());
    EXPECT_EQ(h.SpeakerBytes(), all);
    // The stream has an odd length, so both sides must treat the lone last byte in the same way.
    EXPECT_EQ(h.SpeakerSamples(), AsSamples(all));

    const Counts counts = h.GetCounts();
    EXPECT_EQ(counts.renderCalls, 6u);
    EXPECT_EQ(counts.renderBytes, all.size());
    // One CRC runs on over all the callbacks, so it must equal that of the bytes taken in one
    // piece.
    EXPECT_EQ(counts.renderCrc, headset::Crc32(all.data(), all.size()));
    EXPECT_EQ(counts.maxCallbackIrql, DISPATCH_LEVEL);
    EXPECT_EQ(counts.callsWhileClosed, 0u);

    // Discard keeps the counts and the CRC, not the bytes.
    h.ClearSpeaker();
    h.SpeakerDiscard();
    Render(h, all);
    EXPECT_TRUE(h.SpeakerBytes().empty());
    // Clearing the speaker drops the stored bytes but not the tally: 1001 from before and 1001
    // discarded make 2002.
    EXPECT_EQ(h.GetCounts().renderBytes, 2 * all.size());
}

TEST(Callbacks, WithTheLinkClosedTheyAreCountedAndCarryNothing) {
    Headset h;
    // With a tone set, the zeros captured below can only come from the closed link and not from a
    // silent source.
    h.MicTone(1000, 8000);
    Render(h, Ramp(64));
    EXPECT_EQ(Capture(h, 33), std::vector<uint8_t>(33, 0));

    OpenLink(h);
    ASSERT_EQ(SendLink(h, kLinkClose).status, STATUS_SUCCESS);
    Render(h, Ramp(64));

    const Counts counts = h.GetCounts();
    // Two renders and one capture. They are counted here only; the ordinary call and byte counts
    // stay at zero.
    EXPECT_EQ(counts.callsWhileClosed, 3u);
    EXPECT_EQ(counts.renderCalls, 0u);
    EXPECT_EQ(counts.renderBytes, 0u);
    EXPECT_EQ(counts.captureCalls, 0u);
    EXPECT_TRUE(h.SpeakerBytes().empty());
}

TEST(Callbacks, ADestroyedHeadsetsCallbacksAreCountedAsOrphans) {
    DataCallbacks stale;
    {
        Headset h;
        stale = h.Callbacks();
    }
    // The count belongs to no headset and may already hold calls from other tests, so only the
    // difference is checked.
    const uint64_t before = headset::OrphanCallbacks();
    std::vector<uint8_t> buffer(40, kUntouched);
    AtDispatch(stale.Render, buffer);
    AtDispatch(stale.Capture, buffer);
    EXPECT_EQ(headset::OrphanCallbacks(), before + 2);
    // The buffer began as kUntouched, so an orphaned capture still fills it with silence and does
    // not leave old bytes in it.
    EXPECT_EQ(buffer, std::vector<uint8_t>(40, 0));
}

// ---------------------------------------------------------------------------
// Several headsets: each routes its callbacks to itself.

TEST(Slots, TwoHeadsetsGetTheirOwnCallbacks) {
    Headset a;
    Headset b;
    EXPECT_NE(a.Slot(), b.Slot());
    EXPECT_NE(a.Callbacks().Render, b.Callbacks().Render);
    EXPECT_NE(a.Callbacks().Capture, b.Callbacks().Capture);
    EXPECT_NE(a.Pdo(), b.Pdo());
    // Both devices belong to one driver object, so a request can be told apart only by the device
    // it is sent to.
    EXPECT_EQ(a.Pdo()->DriverObject, b.Pdo()->DriverObject);
    OpenLink(a);
    OpenLink(b);
    a.MicSamples({1, 2, 3, 4});
    b.MicSamples({-1, -2, -3, -4});

    Render(a, {1, 1});
    Render(b, {2, 2, 2, 2});
    EXPECT_EQ(a.SpeakerBytes(), std::vector<uint8_t>({1, 1}));
    EXPECT_EQ(b.SpeakerBytes(), std::vector<uint8_t>({2, 2, 2, 2}));
    EXPECT_EQ(AsSamples(Capture(a, 8)), std::vector<int16_t>({1, 2, 3, 4}));
    EXPECT_EQ(AsSamples(Capture(b, 8)), std::vector<int16_t>({-1, -2, -3, -4}));
}

TEST(Slots, AreLimitedAndTheOldestFreedIsReusedFirst) {
    std::vector<std::unique_ptr<Headset>> all;
    // Takes every slot, which works only while no other headset is alive. The indexes used below
    // also need at least six slots.
    for (unsigned i = 0; i < headset::kSlotCount; ++i)
        all.push_back(std::make_unique<Headset>());
    try {
        Headset one_too_many;
        ADD_FAILURE() << "a headset beyond the slots was made";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("slots"), std::string::npos) << e.what();
    }
    // The slot numbers are noted before the headsets are destroyed. Slot `first` is freed before
    // `second`, and the two new headsets must take them in that order.
    const unsigned first = all[2]->Slot();
    const unsigned second = all[5]->Slot();
    all[2].reset();
    all[5].reset();
    Headset next;
    EXPECT_EQ(next.Slot(), first);
    Headset after;
    EXPECT_EQ(after.Slot(), second);
}

TEST(Slots, CallbacksRacingTheHostAndTheDestructionStaySafe) {
    auto h = std::make_unique<Headset>();
    OpenLink(*h);
    h->MicEcho(4);
    // A copy, since the thread goes on calling through these pointers after the headset is gone.
    const DataCallbacks callbacks = h->Callbacks();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> calls{0};
    std::thread dpc([&] {
        std::vector<uint8_t> buffer(160, 7);
        while (!stop.load()) {
            AtDispatch(callbacks.Render, buffer);
            AtDispatch(callbacks.Capture, buffer);
            calls += 2;
        }
    });
    const uint64_t orphansBefore = headset::OrphanCallbacks();
    // The counter rises by two after each render and capture pair, so 100 calls mean at least 50
    // complete renders, the bound checked at the end.
    while (calls.load() < 100)
        std::this_thread::yield();
    for (int i = 0; i < 200; ++i) {
        (void)h->GetCounts();
        (void)h->SpeakerBytes();
        // Cleared at every step: on a loaded machine the "DPC" may run far
        // ahead of this loop, and the speaker's memory must not grow with it.
        h->ClearSpeaker();
        // Replaces the source while captures may be running, ten times over the loop and already
        // at step 0, where the echo gives way to a tone.
        if (i % 20 == 0)
            h->MicTone(300 + i, 1000);
        std::this_thread::yield();
    }
    const Counts counts = h->GetCounts();
    h.reset(); // while the "DPC" keeps calling
    // Waits until a call has really arrived after the destruction; otherwise the test could end
    // without having tried it.
    while (headset::OrphanCallbacks() == orphansBefore)
        std::this_thread::yield();
    stop = true;
    dpc.join();
    EXPECT_GE(counts.renderCalls, 50u);
    // The snapshot was taken while the thread was calling. Each call carries 160 bytes, so the
    // product holds only if a call and its bytes are counted together.
    EXPECT_EQ(counts.renderBytes, counts.renderCalls * 160);
    EXPECT_EQ(counts.captureBytes, counts.captureCalls * 160);
}

} // namespace
