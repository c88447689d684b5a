// Time, timers and DPCs on the virtual clock (exact) and the real clock
// (threads), with jitter, and with the platform's timing: coarse ticks and
// a DPC on two processors at once.
#include <ntddk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <set>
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

// Timers that DPCs set during an advance for times already past wait for
// the next advance, and then expire before a timer due later, earliest due
// time first, whatever order they were set in.
struct PastSetter {
    KDPC dpc;
    KTIMER timer;
    std::vector<Recorder>* timers = nullptr;
    std::vector<LONGLONG>* due = nullptr; // absolute system times, all past
};

VOID NTAPI SetTimersInThePast(PKDPC, PVOID context, PVOID, PVOID) {
    auto* p = static_cast<PastSetter*>(context);
    for (size_t i = 0; i < p->timers->size(); i++)
        KeSetTimer(&(*p->timers)[i].timer, Due((*p->due)[i]), &(*p->timers)[i].dpc);
}

TEST_F(Clock, TimersSetForThePastDuringAnAdvanceExpireNextInDueOrder) {
    constexpr int kPast = 24;
    std::vector<Recorder> timers(kPast);
    std::vector<const char*> order;
    std::vector<std::string> names(kPast);
    std::vector<LONGLONG> due(kPast);
    for (int i = 0; i < kPast; i++) {
        due[i] = km::kBootSystemTime + LONGLONG(1 + (i * 7) % kPast) * kMs;
        names[i] = std::to_string(i);
        Init(timers[i]);
        timers[i].name = names[i].c_str();
        timers[i].order = &order;
    }
    Recorder later;
    Init(later);
    later.name = "later";
    later.order = &order;
    PastSetter setter;
    setter.timers = &timers;
    setter.due = &due;
    KeInitializeDpc(&setter.dpc, SetTimersInThePast, &setter);
    KeInitializeTimerEx(&setter.timer, NotificationTimer);
    KeSetTimer(&later.timer, Due(-100 * kMs), &later.dpc);
    KeSetTimer(&setter.timer, Due(-30 * kMs), &setter.dpc);
    km::AdvanceMs(50);
    EXPECT_TRUE(order.empty());
    km::AdvanceMs(100);
    std::vector<const char*> expected;
    for (int k = 1; k <= kPast; k++) {
        for (int i = 0; i < kPast; i++)
            if (due[i] == km::kBootSystemTime + k * kMs)
                expected.push_back(names[i].c_str());
    }
    expected.push_back("later");
    ASSERT_EQ(order.size(), expected.size());
    for (size_t k = 0; k < expected.size(); k++)
        EXPECT_STREQ(order[k], expected[k]) << k;
    EXPECT_EQ(later.runs, (std::vector<ULONGLONG>{100 * kMs}));
    for (int i = 0; i < kPast; i++)
        EXPECT_EQ(timers[i].runs, (std::vector<ULONGLONG>{50 * kMs})) << i;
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

// High importance goes to the front; withdrawals at the front, middle and
// end leave the rest in order.
TEST_F(Clock, DpcQueueKeepsItsOrderThroughImportanceAndWithdrawals) {
    std::vector<const char*> order;
    Recorder r[5];
    const char* names[] = {"a", "b", "c", "d", "e"};
    for (int i = 0; i < 5; i++) {
        Init(r[i]);
        r[i].name = names[i];
        r[i].order = &order;
    }
    KeSetImportanceDpc(&r[3].dpc, HighImportance);
    KeSetImportanceDpc(&r[4].dpc, HighImportance);
    for (int i : {0, 1, 2, 3})
        EXPECT_TRUE(KeInsertQueueDpc(&r[i].dpc, nullptr, nullptr)); // d a b c
    EXPECT_TRUE(KeRemoveQueueDpc(&r[1].dpc));                       // d a c
    EXPECT_TRUE(KeInsertQueueDpc(&r[4].dpc, nullptr, nullptr));     // e d a c
    EXPECT_TRUE(KeRemoveQueueDpc(&r[2].dpc));                       // e d a
    EXPECT_TRUE(KeRemoveQueueDpc(&r[4].dpc));                       // d a
    EXPECT_TRUE(KeInsertQueueDpc(&r[1].dpc, nullptr, nullptr));     // d a b
    EXPECT_TRUE(KeInsertQueueDpc(&r[4].dpc, nullptr, nullptr));     // e d a b
    EXPECT_FALSE(KeInsertQueueDpc(&r[0].dpc, nullptr, nullptr));
    EXPECT_EQ(km::QueuedDpcCount(), 4u);
    km::AdvanceTime(0);
    EXPECT_EQ(order, (std::vector<const char*>{"e", "d", "a", "b"}));
    EXPECT_EQ(km::QueuedDpcCount(), 0u);
}

// Whether a DPC is queued is the kernel's knowledge, not a mark the DPC
// carries: a reset forgets a queued DPC, and a copy of a queued DPC's bytes
// is not queued.
TEST_F(Clock, OnlyTheQueuedDpcItselfCountsAsQueued) {
    Recorder a;
    Init(a);
    EXPECT_TRUE(KeInsertQueueDpc(&a.dpc, nullptr, nullptr));
    km::ResetModel();
    Init(a); // would stop the model if it still counted as queued
    EXPECT_TRUE(KeInsertQueueDpc(&a.dpc, nullptr, nullptr));
    KDPC copy;
    memcpy(&copy, &a.dpc, sizeof copy);
    EXPECT_FALSE(KeRemoveQueueDpc(&copy));
    EXPECT_TRUE(KeInsertQueueDpc(&copy, nullptr, nullptr));
    EXPECT_EQ(km::QueuedDpcCount(), 2u);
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
            ExAllocatePoolWithTag(pagedTimer ? PagedPool : kNonPagedPool, sizeof(KTIMER), 'rmiT'));
        auto* dpc = static_cast<PKDPC>(
            ExAllocatePoolWithTag(pagedTimer ? kNonPagedPool : PagedPool, sizeof(KDPC), 'cpDT'));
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

// A timer or a DPC is usable only once KeInitializeTimer(Ex) or
// KeInitializeDpc has made it one: storage straight from the pool (its fill
// pattern) or merely zeroed is refused where the driver first hands it to
// the kernel, not left to fire a routine the DPC never named.
TEST_F(Clock, ATimerOrDpcThatWasNeverInitialisedStopsTheModelWhereItIsUsed) {
    for (bool zeroed : {false, true}) {
        SCOPED_TRACE(zeroed ? "zeroed storage" : "the pool's fill pattern");
        auto* timer =
            static_cast<PKTIMER>(ExAllocatePoolWithTag(kNonPagedPool, sizeof(KTIMER), 'rmiT'));
        auto* dpc = static_cast<PKDPC>(ExAllocatePoolWithTag(kNonPagedPool, sizeof(KDPC), 'cpDT'));
        if (zeroed) {
            memset(timer, 0, sizeof *timer);
            memset(dpc, 0, sizeof *dpc);
        }
        Recorder r;
        Init(r);
        EXPECT_DEATH(
            KeSetTimerEx(timer, Due(-10 * kMs), 0, &r.dpc),
            STOP_REPORT("0x000000C4",
                        "DRIVER_VERIFIER_DETECTED_VIOLATION") "\n\\(0x00001006, "
                                                              ".*KeSetTimerEx of the timer at .* "
                                                              "which is not an initialised timer");
        EXPECT_DEATH(
            KeCancelTimer(timer),
            STOP_REPORT("0x000000C4",
                        "DRIVER_VERIFIER_DETECTED_VIOLATION") ".*KeCancelTimer of the timer at .* "
                                                              "which is not an initialised timer");
        EXPECT_DEATH(
            KeSetTimerEx(&r.timer, Due(-10 * kMs), 10, dpc),
            STOP_REPORT("0x000000C4",
                        "DRIVER_VERIFIER_DETECTED_VIOLATION") ".*KeSetTimerEx with the DPC at .* "
                                                              "which is not an initialised DPC");
        EXPECT_DEATH(
            KeInsertQueueDpc(dpc, nullptr, nullptr),
            STOP_REPORT("0x000000C4",
                        "DRIVER_VERIFIER_DETECTED_VIOLATION") "\n\\(0x00001007, "
                                                              ".*KeInsertQueueDpc of the DPC at .* "
                                                              "which is not an initialised DPC");
        // Once initialised, the same storage serves.
        KeInitializeTimerEx(timer, NotificationTimer);
        KeInitializeDpc(dpc, RecordDpc, &r);
        EXPECT_FALSE(KeSetTimerEx(timer, Due(-10 * kMs), 0, dpc));
        km::AdvanceMs(10);
        EXPECT_EQ(r.runs.size(), 1u);
        EXPECT_TRUE(KeInsertQueueDpc(dpc, nullptr, nullptr));
        km::AdvanceMs(0);
        EXPECT_EQ(r.runs.size(), 2u);
        ExFreePool(timer);
        ExFreePool(dpc);
    }
}

// A timer that is set or a DPC that is queued belongs to the kernel until it
// fires or is cancelled: initialising it again would unlink it from under
// the kernel. A periodic timer's period is never negative.
TEST_F(Clock, ATimerOrDpcInUseIsNotInitialisedAgainNorSetWithANegativePeriod) {
    Recorder r;
    Init(r);
    KeSetTimerEx(&r.timer, Due(-10 * kMs), 0, nullptr);
    EXPECT_DEATH(KeInitializeTimerEx(&r.timer, NotificationTimer),
                 STOP_REPORT("0x000000C7", "TIMER_OR_DPC_INVALID") "\n\\(0x00000000, "
                                                                   ".*KeInitializeTimer of the "
                                                                   "set timer");
    KeCancelTimer(&r.timer);
    KeInsertQueueDpc(&r.dpc, nullptr, nullptr);
    EXPECT_DEATH(KeInitializeDpc(&r.dpc, RecordDpc, &r),
                 STOP_REPORT("0x000000C7", "TIMER_OR_DPC_INVALID") "\n\\(0x00000001, "
                                                                   ".*KeInitializeDpc of the "
                                                                   "queued DPC");
    km::AdvanceMs(0);
    EXPECT_EQ(r.runs.size(), 1u);
    EXPECT_DEATH(
        KeSetTimerEx(&r.timer, Due(-10 * kMs), -1, &r.dpc),
        STOP_REPORT("0x000000C4", "DRIVER_VERIFIER_DETECTED_VIOLATION") "\n\\(0x00001005, .*the "
                                                                        "negative period -1");
}

// Paged pool that another thread brings back (it touches it below
// DISPATCH_LEVEL) while one DPC of an advance runs is away again before the
// next DPC begins: that DPC's touch stops the model.
struct PagedToucher {
    KDPC dpc;
    volatile unsigned char* paged = nullptr;
    bool bringBack = false;
};

VOID NTAPI TouchPagedDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* t = static_cast<PagedToucher*>(context);
    if (t->bringBack)
        std::thread([t] { t->paged[0] = 1; }).join();
    else
        (void)t->paged[1];
}

TEST_F(Clock, PagedPoolBroughtBackDuringAnAdvanceIsAwayForItsNextDpc) {
    auto* paged =
        static_cast<volatile unsigned char*>(ExAllocatePoolWithTag(PagedPool, 20, 'gaPT'));
    PagedToucher first, second;
    first.paged = second.paged = paged;
    first.bringBack = true;
    KeInitializeDpc(&first.dpc, TouchPagedDpc, &first);
    KeInitializeDpc(&second.dpc, TouchPagedDpc, &second);
    AtDispatch([] {}); // paged pool is away from here on
    EXPECT_DEATH(
        {
            KeInsertQueueDpc(&first.dpc, nullptr, nullptr);
            KeInsertQueueDpc(&second.dpc, nullptr, nullptr);
            km::AdvanceMs(0);
        },
        "STOP: 0x000000D1 \\(DRIVER_IRQL_NOT_LESS_OR_EQUAL\\).*read of paged pool at IRQL 2");
    ExFreePool(const_cast<unsigned char*>(paged));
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

// Many timers set, re-set and cancelled in a random order expire in the order
// of their due times, each once, whatever the heap did on the way.
TEST_F(Clock, ManyTimersExpireInDueOrderThroughSetsResetsAndCancels) {
    constexpr int kTimers = 300;
    std::vector<Recorder> timers(kTimers);
    std::vector<const char*> order;
    std::vector<std::string> names(kTimers);
    std::vector<LONGLONG> due(kTimers, -1); // -1: not set
    std::mt19937 random(5);
    for (int i = 0; i < kTimers; i++) {
        names[i] = std::to_string(i);
        Init(timers[i]);
        timers[i].name = names[i].c_str();
        timers[i].order = &order;
    }
    for (int step = 0; step < 3000; step++) {
        int i = int(random() % kTimers);
        if (random() % 4 == 0) {
            EXPECT_EQ(KeCancelTimer(&timers[i].timer), due[i] >= 0 ? TRUE : FALSE);
            due[i] = -1;
        } else {
            // Whole milliseconds with ties, so the setting order counts too.
            LONGLONG at = LONGLONG(1 + random() % 500) * kMs;
            EXPECT_EQ(KeSetTimer(&timers[i].timer, Due(-at), &timers[i].dpc),
                      due[i] >= 0 ? TRUE : FALSE);
            due[i] = at;
            // Re-set: it moves behind every timer already set for that time.
            timers[i].runs.clear();
            timers[i].runs.push_back(ULONGLONG(step));
        }
    }
    std::vector<std::pair<std::pair<LONGLONG, ULONGLONG>, int>> expected;
    for (int i = 0; i < kTimers; i++) {
        if (due[i] >= 0)
            expected.push_back({{due[i], timers[i].runs.back()}, i});
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(km::SetTimerCount(), expected.size());
    km::AdvanceMs(1000);
    ASSERT_EQ(order.size(), expected.size());
    for (size_t k = 0; k < expected.size(); k++) {
        const int i = expected[k].second;
        ASSERT_STREQ(order[k], names[i].c_str()) << k;
        ASSERT_EQ(timers[i].runs.back(), ULONGLONG(expected[k].first.first)) << i;
    }
    EXPECT_EQ(km::SetTimerCount(), 0u);
}

std::atomic<bool> releaseFlushedDpc{false};
std::atomic<bool> flushedDpcEntered{false};

VOID NTAPI HeldUntilReleased(PKDPC, PVOID, PVOID, PVOID) {
    flushedDpcEntered = true;
    while (!releaseFlushedDpc)
        std::this_thread::yield();
}

// A flush waits for every processor: on the virtual clock too, a DPC that
// another thread's advance is running keeps KeFlushQueuedDpcs waiting.
TEST_F(Clock, FlushWaitsForADpcRunningOnAnotherThreadInVirtualTime) {
    KDPC dpc;
    KTIMER timer;
    KeInitializeDpc(&dpc, HeldUntilReleased, nullptr);
    KeInitializeTimerEx(&timer, NotificationTimer);
    releaseFlushedDpc = false;
    flushedDpcEntered = false;
    KeSetTimer(&timer, Due(-kMs), &dpc);
    std::thread advancing([] { km::AdvanceMs(5); });
    while (!flushedDpcEntered)
        std::this_thread::yield();
    std::atomic<bool> flushed{false};
    std::thread flusher([&] {
        KeFlushQueuedDpcs();
        flushed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(flushed);
    releaseFlushedDpc = true;
    flusher.join();
    advancing.join();
    EXPECT_TRUE(flushed);
}

km::PlatformTiming CoarseTicks() {
    km::PlatformTiming timing;
    timing.coarseTicks = true;
    timing.seed = 3;
    return timing;
}

struct Expiries {
    KDPC dpc;
    KTIMER timer;
    std::vector<LONGLONG> at;
};

// Its first two arguments are the system time of the expiry that queued it.
VOID NTAPI RecordExpiry(PKDPC, PVOID context, PVOID low, PVOID high) {
    LONGLONG system = LONGLONG((uint64_t(ULONG_PTR(high)) << 32) | ULONG_PTR(low));
    static_cast<Expiries*>(context)->at.push_back(system - km::kBootSystemTime);
}

// On the clock tick a 10 ms timer fires only on ticks, each expiry less than
// a tick from its nominal time, early and late, and the grid holds: an hour
// has its 360,000 expiries, though one DPC run may serve two of them.
TEST_F(Clock, CoarseTicksFireOnTheTickUpToATickEarlyOrLate) {
    km::SetPlatformTiming(CoarseTicks());
    Recorder r;
    Init(r);
    KeSetTimerEx(&r.timer, Due(-10 * kMs), 10, &r.dpc);
    km::AdvanceTime(3600LL * 1000 * kMs);
    EXPECT_EQ(km::TimerExpiries(), 360000u);
    ASSERT_GT(r.runs.size(), 3600000000LL / km::kClockTick - 2);
    ASSERT_LE(r.runs.size(), 360000u);
    for (size_t i = 0; i < r.runs.size(); i++) {
        ASSERT_EQ(r.runs[i] % km::kClockTick, 0u) << i;
        if (i) {
            ASSERT_GT(r.runs[i], r.runs[i - 1]) << i;
        }
    }
    // The timer's own record of each expiry (its DPC's first argument is
    // the system time of the expiry that queued it) against the grid.
    KeCancelTimer(&r.timer);
    km::ResetModel();
    km::SetPlatformTiming(CoarseTicks());
    Expiries e;
    KeInitializeDpc(&e.dpc, RecordExpiry, &e);
    KeInitializeTimerEx(&e.timer, NotificationTimer);
    // A timer due every 50 ms: two expiries never share a tick.
    KeSetTimerEx(&e.timer, Due(-50 * kMs), 50, &e.dpc);
    km::AdvanceTime(600LL * 1000 * kMs);
    ASSERT_EQ(e.at.size(), 12000u);
    bool early = false, late = false;
    for (size_t i = 0; i < e.at.size(); i++) {
        const LONGLONG nominal = LONGLONG(i + 1) * 50 * kMs;
        const LONGLONG off = e.at[i] - nominal;
        ASSERT_LT(std::llabs(off), km::kClockTick) << i;
        ASSERT_EQ(e.at[i] % km::kClockTick, 0) << i;
        early |= off < 0;
        late |= off > 0;
    }
    EXPECT_TRUE(early && late);
    KeCancelTimer(&e.timer);
}

struct TimerPair {
    KDPC dpc;
    KTIMER first, second;
    BOOLEAN secondSignalled = FALSE;
    int runs = 0;
};

VOID NTAPI FirstOfPair(PKDPC, PVOID context, PVOID, PVOID) {
    auto* pair = static_cast<TimerPair*>(context);
    pair->secondSignalled = KeReadStateTimer(&pair->second);
    pair->runs++;
}

// Every timer due by a tick expires before the DPCs that tick queues run:
// the first DPC already sees the other timer signalled.
TEST_F(Clock, CoarseTicksExpireEveryTimerOfATickBeforeItsDpcs) {
    km::SetPlatformTiming(CoarseTicks());
    TimerPair p;
    KeInitializeDpc(&p.dpc, FirstOfPair, &p);
    KeInitializeTimerEx(&p.first, NotificationTimer);
    KeInitializeTimerEx(&p.second, NotificationTimer);
    // 1 ms apart, 5 ms after a tick: whichever tick takes them, both expire
    // at one (the draws put a timer at the tick after a point up to a tick
    // before its due time, so two this close share a tick unless a tick
    // falls between their points).
    for (int attempt = 0; attempt < 20 && p.runs == 0; attempt++) {
        LONGLONG base = km::kClockTick * (attempt + 1) + 5 * kMs - LONGLONG(km::InterruptTime());
        KeSetTimer(&p.first, Due(-base), &p.dpc);
        KeSetTimer(&p.second, Due(-(base + kMs / 10)), nullptr);
        km::AdvanceTime(base + 2 * km::kClockTick);
        if (!p.secondSignalled)
            p.runs = 0;
    }
    EXPECT_EQ(p.runs, 1);
    EXPECT_TRUE(p.secondSignalled);
}

// On the exact clock too, timers due at the same instant all expire before
// the first of their DPCs runs; one due later is still waiting.
TEST_F(Clock, TimersDueAtOneInstantExpireBeforeTheirDpcs) {
    TimerPair p;
    KeInitializeDpc(&p.dpc, FirstOfPair, &p);
    KeInitializeTimerEx(&p.first, NotificationTimer);
    KeInitializeTimerEx(&p.second, NotificationTimer);
    KeSetTimer(&p.first, Due(-10 * kMs), &p.dpc);
    KeSetTimer(&p.second, Due(-10 * kMs), nullptr);
    km::AdvanceTime(20 * kMs);
    EXPECT_EQ(p.runs, 1);
    EXPECT_TRUE(p.secondSignalled);

    p.secondSignalled = TRUE;
    KeSetTimer(&p.first, Due(-10 * kMs), &p.dpc);
    KeSetTimer(&p.second, Due(-10 * kMs - 1), nullptr);
    km::AdvanceTime(20 * kMs);
    EXPECT_EQ(p.runs, 2);
    EXPECT_FALSE(p.secondSignalled);
}

// Two runs of one DPC at once, as on two processors: each waits a while for
// the other to be inside the routine too.
struct Overlap {
    KDPC dpc;
    KTIMER timer;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> runs{0};
    std::mutex lock;
    std::set<std::thread::id> threads;
    int sleepMs = 0; // else each run waits up to waitMs for another
    int waitMs = 100;
};

VOID NTAPI OverlapDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* o = static_cast<Overlap*>(context);
    int now = ++o->inside;
    int most = o->most;
    while (now > most && !o->most.compare_exchange_weak(most, now)) {
    }
    {
        std::lock_guard<std::mutex> hold(o->lock);
        o->threads.insert(std::this_thread::get_id());
    }
    if (o->sleepMs != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(o->sleepMs));
    } else {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(o->waitMs);
        while (o->inside < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    }
    o->runs++;
    --o->inside;
}

km::PlatformTiming TwoProcessors(unsigned perMille) {
    km::PlatformTiming timing = CoarseTicks();
    timing.processors = 2;
    timing.overlapPerMille = perMille;
    return timing;
}

struct OverlapCase {
    const char* name;
    bool targeted;
};

class OverlapTest : public KernelTest, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(OverlapTest, APeriodicTimersDpcRunsBesideItselfUnlessTargeted) {
    km::SetPlatformTiming(TwoProcessors(1000));
    Overlap o;
    o.waitMs = GetParam().targeted ? 20 : 100;
    KeInitializeDpc(&o.dpc, OverlapDpc, &o);
    if (GetParam().targeted)
        KeSetTargetProcessorDpc(&o.dpc, 0);
    KeInitializeTimerEx(&o.timer, NotificationTimer);
    KeSetTimerEx(&o.timer, Due(-10 * kMs), 10, &o.dpc);
    km::AdvanceMs(20); // the first expiry's run is held: it lasts on processor 1
    if (!GetParam().targeted) {
        EXPECT_EQ(o.runs, 0);
        EXPECT_EQ(km::QueuedDpcCount(), 0u);
        EXPECT_FALSE(KeRemoveQueueDpc(&o.dpc)); // running, not queued
    }
    km::AdvanceMs(200);
    KeCancelTimer(&o.timer);
    KeFlushQueuedDpcs();
    EXPECT_EQ(o.inside, 0);
    EXPECT_GT(o.runs, 5);
    if (GetParam().targeted) {
        EXPECT_EQ(o.most, 1);
        EXPECT_EQ(km::DpcOverlaps(), 0u);
    } else {
        EXPECT_EQ(o.most, 2);
        EXPECT_GT(km::DpcOverlaps(), 0u);
        EXPECT_EQ(o.threads.size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(All, OverlapTest,
                         ::testing::Values(OverlapCase{"Untargeted", false},
                                           OverlapCase{"Targeted", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A held run ends at a flush, on the other processor, before the flush
// returns; and virtual time alone ends it within two ticks.
TEST_F(Clock, AHeldRunEndsAtAFlushOrWithinTwoTicks) {
    for (bool flush : {true, false}) {
        km::ResetModel();
        km::SetPlatformTiming(TwoProcessors(1000));
        Recorder r;
        Init(r);
        KeSetTimer(&r.timer, Due(-kMs), &r.dpc);
        km::AdvanceMs(km::kClockTick / kMs + 1); // the tick that expires it
        ASSERT_EQ(r.count, 0);
        if (flush) {
            KeFlushQueuedDpcs();
            EXPECT_EQ(r.count, 1);
        } else {
            km::AdvanceTime(2 * km::kClockTick);
            EXPECT_EQ(r.count, 1);
        }
        EXPECT_EQ(r.irql, DISPATCH_LEVEL);
    }
}

// The real clock with two DPC threads: a 1 ms timer whose DPC takes 40 ms
// finds it still running at its next expiry, and runs it beside itself.
TEST_F(Clock, RealClockPlatformTimingRunsADpcOnTwoThreadsAtOnce) {
    km::SetPlatformTiming(TwoProcessors(0));
    km::SetClockMode(km::ClockMode::Real);
    Overlap o;
    o.sleepMs = 40;
    KeInitializeDpc(&o.dpc, OverlapDpc, &o);
    KeInitializeTimerEx(&o.timer, NotificationTimer);
    KeSetTimerEx(&o.timer, Due(-kMs), 1, &o.dpc);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (o.most < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    KeCancelTimer(&o.timer);
    KeFlushQueuedDpcs();
    EXPECT_EQ(o.inside, 0); // the flush waited for both threads
    km::SetClockMode(km::ClockMode::Virtual);
    EXPECT_EQ(o.most, 2);
}

} // namespace
