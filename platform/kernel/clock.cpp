// Time, timers and DPCs. One clock with two sources behind a small
// interface: the virtual one moves only when the host advances it, and then
// fires due timers in order and runs their DPCs on the advancing thread; the
// real one follows the monotonic clock, with a timer thread that expires
// timers and a DPC thread that runs the DPC queue.
//
// The interrupt time is read without the clock's lock (every position a
// stream reports reads it), so each source keeps its time in atomic words.
// The set timers, the queue and the record of running DPCs keep their
// storage from one expiry to the next: a timer firing every 10 ms allocates
// nothing. There are a handful of each, so they are plain arrays.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "internal.h"

namespace km {
namespace {

using Steady = std::chrono::steady_clock;

struct TimerRecord {
    PKTIMER timer;
    LONGLONG due;    // nominal interrupt time of the next expiry
    LONGLONG fireAt; // due with jitter applied
    LONG period;     // ms
    PKDPC dpc;
    uint64_t order; // setting order, breaks ties between equal times
    bool deferred;  // set during an advance already due: waits for the next one
};

struct QueuedDpc {
    PKDPC dpc;
    uint64_t sequence;
};

class ClockSource {
public:
    virtual ~ClockSource() = default;
    virtual LONGLONG Now() const = 0;
    virtual void Changed() = 0; // timers or the DPC queue changed
};

struct ClockState;
ClockState& State();

// Written under the clock's lock by the thread that advances it and read by
// anyone. The time is kept as the platform publishes its own, in two 32-bit
// words that an x86 reads and writes whole, with a count that is odd while
// they change: a reader that saw the count move reads again, rather than
// take half of one time and half of the next. (A 64-bit atomic would cost
// the 32-bit build an x87 load and store on every read.)
class VirtualClock final : public ClockSource {
public:
    LONGLONG Now() const override {
        for (;;) {
            uint32_t before = count_.load(std::memory_order_acquire);
            uint32_t low = low_.load(std::memory_order_relaxed);
            uint32_t high = high_.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if ((before & 1) == 0 && count_.load(std::memory_order_relaxed) == before)
                return static_cast<LONGLONG>((uint64_t(high) << 32) | low);
        }
    }
    void Set(LONGLONG time) {
        uint32_t count = count_.load(std::memory_order_relaxed);
        count_.store(count + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        low_.store(static_cast<uint32_t>(time), std::memory_order_relaxed);
        high_.store(static_cast<uint32_t>(static_cast<uint64_t>(time) >> 32),
                    std::memory_order_relaxed);
        count_.store(count + 2, std::memory_order_release);
    }
    void Changed() override {}

private:
    std::atomic<uint32_t> count_{0};
    std::atomic<uint32_t> low_{0};
    std::atomic<uint32_t> high_{0};
};

// Its two words are set under the clock's lock before the clock is switched
// to it, and stay as they are while it runs.
class RealClock final : public ClockSource {
public:
    LONGLONG Now() const override {
        return Base() +
               std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - Origin())
                       .count() /
                   100;
    }
    Steady::time_point SteadyAt(LONGLONG interruptTime) const {
        return Origin() + std::chrono::nanoseconds((interruptTime - Base()) * 100);
    }
    // From now on the interrupt time continues from `interruptTime`.
    void Start(LONGLONG interruptTime) {
        base_.store(interruptTime, std::memory_order_relaxed);
        origin_.store(Steady::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    void Changed() override;

private:
    LONGLONG Base() const { return base_.load(std::memory_order_relaxed); }
    Steady::time_point Origin() const {
        return Steady::time_point(Steady::duration(origin_.load(std::memory_order_relaxed)));
    }
    std::atomic<LONGLONG> base_{0};      // interrupt time at the origin
    std::atomic<Steady::rep> origin_{0}; // the steady clock's count then
};

struct ClockState {
    std::mutex lock;
    std::condition_variable wake;    // timer and DPC threads
    std::condition_variable dpcDone; // flushes
    size_t flushers = 0;             // threads waiting on dpcDone
    VirtualClock virtualClock;
    RealClock realClock;
    // Switched under the lock; read without it by the interrupt time.
    std::atomic<ClockSource*> clock{&virtualClock};
    ClockMode mode = ClockMode::Virtual;
    std::vector<TimerRecord> timers; // the set timers, in no order
    std::vector<QueuedDpc> queue;    // in the order they run; a handful at most
    std::vector<uint64_t> running;   // sequences of DPCs running now
    uint64_t nextSequence = 1;
    uint64_t nextOrder = 1;
    LONGLONG jitter = 0;
    std::mt19937 random{1};
    size_t dpcsRun = 0;
    size_t expiries = 0;
    bool advancing = false;
    bool stopThreads = false;
    std::thread timerThread;
    std::thread dpcThread;

    ClockState() {
        timers.reserve(16);
        queue.reserve(16);
        running.reserve(4);
    }
    ~ClockState() { StopThreads(); }

    ClockSource& Clock() const { return *clock.load(std::memory_order_acquire); }

    void StopThreads() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopThreads = true;
        }
        wake.notify_all();
        if (timerThread.joinable())
            timerThread.join();
        if (dpcThread.joinable())
            dpcThread.join();
        stopThreads = false;
    }
};

ClockState& State() {
    static ClockState state;
    return state;
}

void RealClock::Changed() {
    State().wake.notify_all();
}

LONGLONG Now(ClockState& s) {
    return s.Clock().Now();
}

[[noreturn]] void Misuse(const char* text) {
    std::fprintf(stderr, "kernel model: %s\n", text);
    std::fflush(stderr);
    std::abort();
}

LONGLONG Jitter(ClockState& s) {
    if (s.jitter <= 0)
        return 0;
    std::uniform_int_distribution<long long> spread(-s.jitter, s.jitter);
    return spread(s.random);
}

bool IsQueued(ClockState& s, PKDPC dpc) {
    for (const QueuedDpc& q : s.queue)
        if (q.dpc == dpc)
            return true;
    return false;
}

// Under the lock.
bool InsertDpc(ClockState& s, PKDPC dpc, PVOID argument1, PVOID argument2) {
    if (IsQueued(s, dpc))
        return false;
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    dpc->DpcData = dpc; // marks it queued, as the platform's pointer does
    QueuedDpc entry{dpc, s.nextSequence++};
    if (dpc->Importance == HighImportance)
        s.queue.insert(s.queue.begin(), entry);
    else
        s.queue.push_back(entry);
    s.Clock().Changed();
    return true;
}

// Under the lock: the record of a set timer, or null.
TimerRecord* FindTimer(ClockState& s, const KTIMER* timer) {
    for (TimerRecord& record : s.timers)
        if (record.timer == timer)
            return &record;
    return nullptr;
}

// Under the lock: takes a timer's record out of the set timers.
void DropTimer(ClockState& s, TimerRecord* record) {
    *record = s.timers.back();
    s.timers.pop_back();
}

// Under the lock: the set timer that fires first, if it fires by `limit`.
TimerRecord* NextDue(ClockState& s, LONGLONG limit) {
    TimerRecord* best = nullptr;
    for (TimerRecord& record : s.timers) {
        if (record.fireAt > limit || record.deferred)
            continue;
        if (best == nullptr || record.fireAt < best->fireAt ||
            (record.fireAt == best->fireAt && record.order < best->order))
            best = &record;
    }
    return best;
}

// Under the lock: expires a timer at interrupt time `at`.
void ExpireAtDispatch(ClockState& s, TimerRecord* due, LONGLONG at);
void Expire(ClockState& s, TimerRecord* due, LONGLONG at) {
    // The clock interrupt expires timers above PASSIVE_LEVEL: the timer
    // object is touched at DISPATCH_LEVEL, so one in paged pool stops here.
    const KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    ExpireAtDispatch(s, due, at);
    KfLowerIrql(old);
}

void ExpireAtDispatch(ClockState& s, TimerRecord* due, LONGLONG at) {
    TimerRecord record = *due;
    PKTIMER timer = record.timer;
    s.expiries++;
    if (record.period > 0) {
        LONGLONG period = LONGLONG(record.period) * 10000;
        LONGLONG next = record.due + period;
        // A timer far behind (an absolute due time long past) restarts its
        // grid from now rather than firing once for every period it missed.
        if (next <= at)
            next = at + period;
        due->due = next;
        due->fireAt = next + Jitter(s);
        due->order = s.nextOrder++;
        timer->DueTime.QuadPart = next;
    } else {
        DropTimer(s, due);
        timer->Header.Inserted = 0;
    }
    // A notification timer stays signalled until it is set again, and both
    // of its writers (this and KeSetTimerEx) hold the clock's lock: one that
    // is signalled already has no waiter left to wake, and is left alone.
    bool signalled = timer->Header.Type == TimerNotificationObject && timer->Header.SignalState > 0;
    if (!signalled)
        internal::SignalTimerObject(timer);
    if (record.dpc) {
        LONGLONG systemTime = kBootSystemTime + at;
        InsertDpc(s, record.dpc,
                  reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime & 0xFFFFFFFF)),
                  reinterpret_cast<PVOID>(static_cast<ULONG_PTR>((systemTime >> 32) & 0xFFFFFFFF)));
    }
}

// Runs DPCs from the queue on this thread at DISPATCH_LEVEL. `lock` is held
// on entry and on return, released around each routine. With `onlyOne`,
// runs at most one.
void RunDpcs(ClockState& s, std::unique_lock<std::mutex>& lock, bool onlyOne) {
    while (!s.queue.empty()) {
        QueuedDpc entry = s.queue.front();
        s.queue.erase(s.queue.begin());
        PKDPC dpc = entry.dpc;
        // The DPC object is read at DISPATCH_LEVEL, as the platform's DPC
        // dispatcher reads it.
        internal::ThreadState& thread = internal::CurrentThread();
        KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
        dpc->DpcData = nullptr;
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext;
        PVOID argument1 = dpc->SystemArgument1;
        PVOID argument2 = dpc->SystemArgument2;
        s.running.push_back(entry.sequence);
        lock.unlock();
        thread.dpcDepth++;
        routine(dpc, context, argument1, argument2);
        thread.dpcDepth--;
        if (thread.irql != DISPATCH_LEVEL) {
            BugCheck(kIrqlUnexpectedValue, thread.irql, DISPATCH_LEVEL, (ULONG_PTR)routine,
                     (ULONG_PTR)dpc,
                     "DPC routine " + internal::Hex((ULONG_PTR)routine) + " of DPC at " +
                         internal::Hex((ULONG_PTR)dpc) + " returned at IRQL " +
                         std::to_string(thread.irql));
        }
        KfLowerIrql(old);
        lock.lock();
        s.running.erase(std::find(s.running.begin(), s.running.end(), entry.sequence));
        s.dpcsRun++;
        if (s.flushers != 0)
            s.dpcDone.notify_all();
        if (onlyOne)
            return;
    }
}

bool FlushedUpTo(ClockState& s, uint64_t target) {
    for (const QueuedDpc& q : s.queue)
        if (q.sequence <= target)
            return false;
    for (uint64_t sequence : s.running)
        if (sequence <= target)
            return false;
    return true;
}

void TimerThread() {
    ClockState& s = State();
    std::unique_lock<std::mutex> lock(s.lock);
    while (!s.stopThreads) {
        LONGLONG now = Now(s);
        TimerRecord* due = NextDue(s, now);
        if (due != nullptr) {
            Expire(s, due, now);
            continue;
        }
        TimerRecord* next = NextDue(s, LLONG_MAX);
        if (next == nullptr)
            s.wake.wait(lock);
        else
            s.wake.wait_until(lock, s.realClock.SteadyAt(next->fireAt));
    }
}

void DpcThread() {
    ClockState& s = State();
    std::unique_lock<std::mutex> lock(s.lock);
    while (!s.stopThreads) {
        if (s.queue.empty()) {
            s.wake.wait(lock);
            continue;
        }
        RunDpcs(s, lock, true);
    }
}

} // namespace

void SetClockMode(ClockMode mode) {
    ClockState& s = State();
    if (internal::CurrentThread().dpcDepth > 0)
        Misuse("SetClockMode called from a DPC");
    if (mode == s.mode)
        return;
    if (mode == ClockMode::Real) {
        std::lock_guard<std::mutex> guard(s.lock);
        s.realClock.Start(s.virtualClock.Now());
        s.clock.store(&s.realClock, std::memory_order_release);
        s.mode = mode;
        s.timerThread = std::thread(TimerThread);
        s.dpcThread = std::thread(DpcThread);
        return;
    }
    s.StopThreads();
    std::lock_guard<std::mutex> guard(s.lock);
    s.virtualClock.Set(s.realClock.Now());
    s.clock.store(&s.virtualClock, std::memory_order_release);
    s.mode = mode;
}

ClockMode GetClockMode() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().mode;
}

ULONGLONG InterruptTime() {
    return static_cast<ULONGLONG>(Now(State()));
}

LONGLONG SystemTime() {
    return kBootSystemTime + static_cast<LONGLONG>(InterruptTime());
}

void AdvanceTime(LONGLONG delta) {
    ClockState& s = State();
    if (delta < 0)
        Misuse("AdvanceTime with a negative interval");
    if (internal::CurrentThread().dpcDepth > 0)
        Misuse("AdvanceTime called from a DPC");
    std::unique_lock<std::mutex> lock(s.lock);
    if (s.mode != ClockMode::Virtual)
        Misuse("AdvanceTime needs the virtual clock");
    if (s.advancing)
        Misuse("AdvanceTime called while another advance runs");
    s.advancing = true;
    for (TimerRecord& record : s.timers)
        record.deferred = false;
    LONGLONG target = s.virtualClock.Now() + delta;
    RunDpcs(s, lock, false);
    for (;;) {
        TimerRecord* due = NextDue(s, target);
        if (due == nullptr)
            break;
        LONGLONG now = s.virtualClock.Now();
        if (due->fireAt > now) {
            now = due->fireAt;
            s.virtualClock.Set(now);
        }
        Expire(s, due, now);
        RunDpcs(s, lock, false);
    }
    s.virtualClock.Set(target);
    RunDpcs(s, lock, false);
    s.advancing = false;
}

void SetVirtualInterruptTime(ULONGLONG time) {
    ClockState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.mode != ClockMode::Virtual)
        Misuse("SetVirtualInterruptTime needs the virtual clock");
    s.virtualClock.Set(static_cast<LONGLONG>(time));
}

void SetTimerJitter(LONGLONG maxDeviation, uint32_t seed) {
    ClockState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.jitter = maxDeviation > 0 ? maxDeviation : 0;
    s.random.seed(seed);
}

void RunQueuedDpcs() {
    ClockState& s = State();
    if (internal::CurrentThread().dpcDepth > 0)
        Misuse("RunQueuedDpcs called from a DPC");
    std::unique_lock<std::mutex> lock(s.lock);
    if (s.mode == ClockMode::Virtual) {
        RunDpcs(s, lock, false);
        return;
    }
    uint64_t target = s.nextSequence - 1;
    s.flushers++;
    s.dpcDone.wait(lock, [&] { return FlushedUpTo(s, target); });
    s.flushers--;
}

size_t QueuedDpcCount() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().queue.size();
}

size_t SetTimerCount() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().timers.size();
}

size_t DpcsRun() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().dpcsRun;
}

size_t TimerExpiries() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().expiries;
}

void internal::CheckNoTimerOrDpcIn(const void* begin, size_t size) {
    ClockState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    uintptr_t first = reinterpret_cast<uintptr_t>(begin);
    uintptr_t end = first + size;
    uintptr_t timer = UINTPTR_MAX; // the lowest set timer in the range
    for (const TimerRecord& record : s.timers) {
        uintptr_t at = reinterpret_cast<uintptr_t>(record.timer);
        if (at >= first && at < end && at < timer)
            timer = at;
    }
    if (timer != UINTPTR_MAX) {
        BugCheck(kTimerOrDpcInvalid, 0, timer, first, end,
                 "freeing pool at " + Hex(first) + " size " + std::to_string(size) +
                     " that holds the set timer at " + Hex(timer));
    }
    for (const QueuedDpc& q : s.queue) {
        uintptr_t dpc = reinterpret_cast<uintptr_t>(q.dpc);
        if (dpc >= first && dpc < end) {
            BugCheck(kTimerOrDpcInvalid, 1, dpc, first, end,
                     "freeing pool at " + Hex(first) + " size " + std::to_string(size) +
                         " that holds the queued DPC at " + Hex(dpc));
        }
    }
}

void internal::ResetClock() {
    ClockState& s = State();
    s.StopThreads();
    std::lock_guard<std::mutex> guard(s.lock);
    s.clock.store(&s.virtualClock, std::memory_order_release);
    s.mode = ClockMode::Virtual;
    s.virtualClock.Set(0);
    s.timers.clear();
    s.queue.clear();
    s.running.clear();
    s.nextSequence = 1;
    s.nextOrder = 1;
    s.jitter = 0;
    s.random.seed(1);
    s.dpcsRun = 0;
    s.expiries = 0;
    s.advancing = false;
}

} // namespace km

using namespace km;

extern "C" {

VOID NTAPI KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    ClockState& s = State();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (IsQueued(s, dpc)) {
            BugCheck(kTimerOrDpcInvalid, 1, (ULONG_PTR)dpc, 0, 0,
                     "KeInitializeDpc of the queued DPC at " + internal::Hex((ULONG_PTR)dpc));
        }
    }
    memset(dpc, 0, sizeof *dpc);
    dpc->Type = DpcObject;
    dpc->Importance = MediumImportance;
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
}

VOID NTAPI KeInitializeThreadedDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    KeInitializeDpc(dpc, routine, context);
    dpc->Type = ThreadedDpcObject;
}

BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC dpc, PVOID argument1, PVOID argument2) {
    ClockState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return InsertDpc(s, dpc, argument1, argument2) ? TRUE : FALSE;
}

BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC dpc) {
    ClockState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
        if (it->dpc == dpc) {
            s.queue.erase(it);
            dpc->DpcData = nullptr;
            if (s.flushers != 0)
                s.dpcDone.notify_all();
            return TRUE;
        }
    }
    return FALSE;
}

VOID NTAPI KeFlushQueuedDpcs(VOID) {
    internal::RequireIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
    RunQueuedDpcs();
}

VOID NTAPI KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance) {
    dpc->Importance = (UCHAR)importance;
}

VOID NTAPI KeSetTargetProcessorDpc(PRKDPC dpc, CCHAR number) {
    dpc->Number = (USHORT)number;
}

VOID NTAPI KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
    ClockState& s = State();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (FindTimer(s, timer) != nullptr) {
            BugCheck(kTimerOrDpcInvalid, 0, (ULONG_PTR)timer, 0, 0,
                     "KeInitializeTimer of the set timer at " + internal::Hex((ULONG_PTR)timer));
        }
    }
    memset(timer, 0, sizeof *timer);
    timer->Header.Type =
        type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
}

VOID NTAPI KeInitializeTimer(PKTIMER timer) {
    KeInitializeTimerEx(timer, NotificationTimer);
}

BOOLEAN NTAPI KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc) {
    internal::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
    if (period < 0) {
        BugCheck(kDriverVerifierDetectedViolation, 0x1005, (ULONG_PTR)timer, (ULONG_PTR)period, 0,
                 "KeSetTimerEx of the timer at " + internal::Hex((ULONG_PTR)timer) +
                     " with the negative period " + std::to_string(period));
    }
    ClockState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    LONGLONG now = Now(s);
    // Negative: relative to now. Positive: an absolute system time, which
    // may lie in the past; the timer then expires at once.
    LONGLONG due =
        dueTime.QuadPart < 0 ? now - dueTime.QuadPart : dueTime.QuadPart - kBootSystemTime;
    TimerRecord* record = FindTimer(s, timer);
    bool wasSet = record != nullptr;
    {
        std::lock_guard<std::mutex> dispatcher(internal::DispatcherLock());
        timer->Header.SignalState = 0;
    }
    timer->Header.Inserted = 1;
    timer->Header.Absolute = dueTime.QuadPart >= 0;
    timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
    timer->Dpc = dpc;
    timer->Period = period;
    LONGLONG fireAt = due + Jitter(s);
    // A timer already due when a DPC sets it during an advance expires at the
    // next advance, as one set outside does; else a DPC that sets its own
    // timer for now would hold the clock at this instant for ever.
    bool deferred = s.advancing && s.mode == ClockMode::Virtual && fireAt <= now;
    TimerRecord set{timer, due, fireAt, period, dpc, s.nextOrder++, deferred};
    if (record != nullptr)
        *record = set;
    else
        s.timers.push_back(set);
    s.Clock().Changed();
    return wasSet ? TRUE : FALSE;
}

BOOLEAN NTAPI KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) {
    return KeSetTimerEx(timer, dueTime, 0, dpc);
}

BOOLEAN NTAPI KeCancelTimer(PKTIMER timer) {
    internal::RequireIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
    ClockState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    TimerRecord* record = FindTimer(s, timer);
    if (record != nullptr)
        DropTimer(s, record);
    timer->Header.Inserted = 0;
    bool wasSet = record != nullptr;
    return wasSet ? TRUE : FALSE;
}

BOOLEAN NTAPI KeReadStateTimer(PKTIMER timer) {
    std::lock_guard<std::mutex> guard(internal::DispatcherLock());
    return timer->Header.SignalState > 0 ? TRUE : FALSE;
}

ULONGLONG NTAPI KeQueryInterruptTime(VOID) {
    return InterruptTime();
}

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER currentTime) {
    currentTime->QuadPart = SystemTime();
}

VOID NTAPI KeQueryTickCount(PLARGE_INTEGER tickCount) {
    tickCount->QuadPart = static_cast<LONGLONG>(InterruptTime()) / 156250;
}

ULONG NTAPI KeQueryTimeIncrement(VOID) {
    return 156250;
}

LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
    if (frequency)
        frequency->QuadPart = 10000000;
    LARGE_INTEGER counter;
    counter.QuadPart = static_cast<LONGLONG>(InterruptTime());
    return counter;
}

} // extern "C"
