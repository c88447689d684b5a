// Time, timers and DPCs on the virtual clock (exact) and the real clock
// (threads), with jitter.
#include <ntddk.h>

#include <atomic>
#include <thread>

#include "kernel_fixture.h"

namespace {

constexpr LONGLONG kMs = 10000;

// Records every run of the DPC it is given as context.
struct Recorder {
    KDPC dpc;
    KTIMER timer;
    std::vector<ULONGLONG> runs; // interrupt time of each run
    std::atomic<int> count{0};
    KIRQL irql = PASSIVE_LEVEL;
    const char* name = "";
    std::vector<const char*>* order = nullptr;
};

VOID NTAPI RecordDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* r = static_cast<Recorder*>(context);
    r->runs.push_back(KeQueryInterruptTime());
    r->irql = KeGetCurrentIrql();
    if (r->order)
        r->order->push_back(r->name);
    r->count++;
}

void Init(Recorder& r) {
    KeInitializeDpc(&r.dpc, RecordDpc, &r);
    KeInitializeTimerEx(&r.timer, NotificationTimer);
}

LARGE_INTEGER Due(LONGLONG value) {
    LARGE_INTEGER t;
    t.QuadPart = value;
    return t;
}

using Clock = KernelTest;

TEST_F(Clock, AbsoluteDueTimeInThePastExpiresAtTheNextAdvanceEvenByZero) {
    Recorder r;
    Init(r);
    km::AdvanceMs(5);
    // A small positive due time is an absolute system time long gone.
    EXPECT_FALSE(KeSetTimerEx(&r.timer, Due(10), 10, &r.dpc));
    EXPECT_TRUE(r.runs.empty()); // not from inside KeSetTimerEx
    km::AdvanceTime(0);
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0], 5 * kMs);
    EXPECT_EQ(r.irql, DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Then every period from that first expiry, not once per missed period.
    km::AdvanceMs(35);
    EXPECT_EQ(r.runs, (std::vector<ULONGLONG>{5 * kMs, 15 * kMs, 25 * kMs, 35 * kMs}));
    EXPECT_TRUE(KeCancelTimer(&r.timer));
}

TEST_F(Clock, RelativeAndAbsoluteTimersFireInDueOrderAtTheirDueTime) {
    Recorder a, b, c;
    std::vector<const char*> order;
    for (auto [r, name] : {std::pair<Recorder*, const char*>{&a, "a"}, {&b, "b"}, {&c, "c"}}) {
        Init(*r);
        r->name = name;
        r->order = &order;
    }
    KeSetTimer(&a.timer, Due(-30 * kMs), &a.dpc);
    KeSetTimer(&b.timer, Due(km::kBootSystemTime + 10 * kMs), &b.dpc); // absolute, in the future
    KeSetTimer(&c.timer, Due(-10 * kMs), &c.dpc);                      // same time as b, set later
    km::AdvanceMs(9);
    EXPECT_TRUE(order.empty());
    km::AdvanceMs(100);
    EXPECT_EQ(order, (std::vector<const char*>{"b", "c", "a"}));
    EXPECT_EQ(a.runs[0], 30 * kMs);
    EXPECT_EQ(b.runs[0], 10 * kMs);
    EXPECT_EQ(km::InterruptTime(), 109u * kMs);
    EXPECT_TRUE(KeReadStateTimer(&a.timer)); // a one-shot timer is signalled once expired
    EXPECT_FALSE(KeCancelTimer(&a.timer));   // and no longer set
    EXPECT_EQ(km::SetTimerCount(), 0u);
}

TEST_F(Clock, ReSettingReplacesTheEarlierSettingAndCancelStopsIt) {
    Recorder r;
    Init(r);
    EXPECT_FALSE(KeSetTimerEx(&r.timer, Due(-10 * kMs), 10, &r.dpc));
    km::AdvanceMs(25);
    EXPECT_EQ(r.count, 2);
    EXPECT_TRUE(KeSetTimerEx(&r.timer, Due(-50 * kMs), 0, &r.dpc)); // was set: replaced
    km::AdvanceMs(49);
    EXPECT_EQ(r.count, 2);
    km::AdvanceMs(1);
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.runs.back(), 75u * kMs);
    KeSetTimerEx(&r.timer, Due(-10 * kMs), 10, &r.dpc);
    EXPECT_TRUE(KeCancelTimer(&r.timer));
    EXPECT_FALSE(KeCancelTimer(&r.timer));
    km::AdvanceMs(100);
    EXPECT_EQ(r.count, 3);
}

VOID NTAPI RearmForNow(PKDPC dpc, PVOID context, PVOID a1, PVOID a2) {
    RecordDpc(dpc, context, a1, a2);
    auto* r = static_cast<Recorder*>(context);
    KeSetTimer(&r->timer, Due(0), &r->dpc); // relative 0: due at once
}

TEST_F(Clock, ATimerSetForNowFromItsOwnDpcWaitsForTheNextAdvance) {
    Recorder r;
    KeInitializeDpc(&r.dpc, RearmForNow, &r);
    KeInitializeTimerEx(&r.timer, NotificationTimer);
    KeSetTimer(&r.timer, Due(-kMs), &r.dpc);
    km::AdvanceMs(10);
    EXPECT_EQ(r.runs, (std::vector<ULONGLONG>{1 * kMs}));
    km::AdvanceTime(0);
    km::AdvanceMs(5);
    EXPECT_EQ(r.runs, (std::vector<ULONGLONG>{1 * kMs, 10 * kMs, 10 * kMs}));
    KeCancelTimer(&r.timer);
}

std::atomic<bool> releaseBlockedDpc{false};

VOID NTAPI BlockingDpc(PKDPC dpc, PVOID context, PVOID a1, PVOID a2) {
    RecordDpc(dpc, context, a1, a2);
    while (!releaseBlockedDpc)
        std::this_thread::yield();
}

TEST_F(Clock, CancelDoesNotWithdrawADpcAlreadyQueuedByAnExpiry) {
    km::SetClockMode(km::ClockMode::Real);
    Recorder r;
    KeInitializeDpc(&r.dpc, BlockingDpc, &r);
    KeInitializeTimerEx(&r.timer, NotificationTimer);
    releaseBlockedDpc = false;
    KeSetTimerEx(&r.timer, Due(-kMs), 1, &r.dpc);
    // While the first run holds the DPC thread, the next expiry queues the
    // DPC again; cancelling the timer then leaves that one queued.
    while (r.count == 0 || km::QueuedDpcCount() == 0)
        std::this_thread::yield();
    EXPECT_TRUE(KeCancelTimer(&r.timer));
    EXPECT_EQ(km::QueuedDpcCount(), 1u);
    EXPECT_EQ(r.count, 1);
    releaseBlockedDpc = true;
    km::RunQueuedDpcs();
    EXPECT_EQ(r.count, 2);
    km::SetClockMode(km::ClockMode::Virtual);
}

TEST_F(Clock, DpcQueueInsertsOnceRemovesAndFlushes) {
    Recorder a, b;
    Init(a);
    Init(b);
    EXPECT_TRUE(KeInsertQueueDpc(&a.dpc, (PVOID)1, (PVOID)2));
    EXPECT_FALSE(KeInsertQueueDpc(&a.dpc, nullptr, nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&b.dpc, nullptr, nullptr));
    EXPECT_EQ(a.dpc.SystemArgument1, (PVOID)1); // the first insert's arguments stay
    EXPECT_TRUE(KeRemoveQueueDpc(&b.dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&b.dpc));
    EXPECT_EQ(km::QueuedDpcCount(), 1u);
    KeFlushQueuedDpcs();
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(a.irql, DISPATCH_LEVEL);
    EXPECT_EQ(km::QueuedDpcCount(), 0u);
    EXPECT_TRUE(KeInsertQueueDpc(&a.dpc, nullptr, nullptr)); // may be queued again once run
    km::AdvanceTime(0);
    EXPECT_EQ(a.count, 2);
}

TEST_F(Clock, JitteredPeriodicTimerStaysWithinItsBoundsOnItsNominalGrid) {
    Recorder r;
    Init(r);
    km::SetTimerJitter(5000, 7); // +/- 0.5 ms
    KeSetTimerEx(&r.timer, Due(-10 * kMs), 10, &r.dpc);
    km::AdvanceTime(3600LL * 1000 * kMs); // one virtual hour
    ASSERT_EQ(r.runs.size(), 360000u);
    bool sawEarly = false, sawLate = false;
    for (size_t i = 0; i < r.runs.size(); i++) {
        LONGLONG nominal = LONGLONG(i + 1) * 10 * kMs;
        LONGLONG deviation = LONGLONG(r.runs[i]) - nominal;
        ASSERT_LE(std::llabs(deviation), 5000) << i;
        sawEarly |= deviation < 0;
        sawLate |= deviation > 0;
        if (i) {
            ASSERT_GT(r.runs[i], r.runs[i - 1]);
        }
    }
    EXPECT_TRUE(sawEarly && sawLate);
    KeCancelTimer(&r.timer);
}

// Timers expire and DPCs run at DISPATCH_LEVEL, where paged pool is not
// present: a timer or a DPC object put there stops the model when it fires.
TEST_F(Clock, ATimerOrDpcInPagedPoolStopsTheModelWhenItFires) {
    for (bool pagedTimer : {true, false}) {
        auto* timer = static_cast<PKTIMER>(
            ExAllocatePoolWithTag(pagedTimer ? PagedPool : NonPagedPool, sizeof(KTIMER), 'rmiT'));
        auto* dpc = static_cast<PKDPC>(
            ExAllocatePoolWithTag(pagedTimer ? NonPagedPool : PagedPool, sizeof(KDPC), 'cpDT'));
        Recorder r;
        KeInitializeDpc(dpc, RecordDpc, &r);
        KeInitializeTimerEx(timer, NotificationTimer);
        KeSetTimerEx(timer, Due(-10 * kMs), 0, dpc);
        EXPECT_DEATH(
            km::AdvanceMs(10),
            "STOP: 0x000000D1 \\(DRIVER_IRQL_NOT_LESS_OR_EQUAL\\).*of paged pool at IRQL 2")
            << (pagedTimer ? "timer" : "DPC") << " in paged pool";
        KeCancelTimer(timer);
        ExFreePool(timer);
        ExFreePool(dpc);
    }
}

TEST_F(Clock, SystemTimeAndInterruptTimeMoveTogether) {
    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    EXPECT_EQ(system.QuadPart, km::kBootSystemTime);
    km::AdvanceMs(1500);
    KeQuerySystemTime(&system);
    EXPECT_EQ(system.QuadPart, km::kBootSystemTime + 1500 * kMs);
    EXPECT_EQ(KeQueryInterruptTime(), 1500u * kMs);
}

TEST_F(Clock, RealClockRunsTimersAndDpcsOnItsOwnThreads) {
    km::AdvanceMs(100);
    km::SetClockMode(km::ClockMode::Real);
    ULONGLONG start = KeQueryInterruptTime();
    EXPECT_GE(start, 100u * kMs); // continuous across the switch
    Recorder r;
    Init(r);
    KeSetTimerEx(&r.timer, Due(10), 5, &r.dpc); // past due: at once, then every 5 ms
    while (r.count < 4)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    KeCancelTimer(&r.timer);
    km::RunQueuedDpcs();
    int runs = r.count;
    EXPECT_EQ(r.irql, DISPATCH_LEVEL);
    ULONGLONG elapsed = r.runs[3] - r.runs[0];
    // Three periods after the first; the first run may itself come late.
    EXPECT_GE(elapsed, 9u * kMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(r.count, runs); // cancelled

    // A waiter on the timer object is released by its expiry.
    KeSetTimer(&r.timer, Due(-2 * kMs), nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&r.timer, Executive, KernelMode, FALSE, nullptr),
              STATUS_SUCCESS);
    km::SetClockMode(km::ClockMode::Virtual);
    EXPECT_GE(km::InterruptTime(), start + 2 * kMs);
}

} // namespace
