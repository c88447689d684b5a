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
// nothing. The set timers are a binary heap on their next expiry, so that
// finding it, setting a timer and cancelling one cost O(log n) however many
// devices stream; each timer keeps its place in the heap in the list entry
// the kernel owns. The DPC queue is a list through slots that a queued DPC
// names in its own list entry, so that queueing, taking and withdrawing a
// DPC and asking whether it is queued cost O(1). The running DPCs are a
// handful, so they are a plain array.
//
// By default the clock is exact: timers fire on their due times and DPCs run
// one at a time. The platform's timing (SetPlatformTiming) is coarser and
// looser, as a multiprocessor kernel is: timers expire on the clock tick, up
// to a tick early or late, and a DPC that is not targeted at one processor
// can run on two at once when it is queued again while its last run still
// goes on.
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

// KeSetTargetProcessorDpc's mark in a DPC's Number, above any processor's.
constexpr USHORT kTargetedDpc = 0x100;

struct TimerRecord {
    PKTIMER timer;
    PKDPC dpc;
    LONGLONG due;      // nominal interrupt time of the next expiry
    LONGLONG fireAt;   // due with jitter applied
    LONGLONG interval; // the period in interrupt time (100 ns units), 0 for none
    uint64_t order;    // setting order, breaks ties between equal times
    bool deferred;     // set during an advance already due: waits for the next one
};

struct QueuedDpc {
    PKDPC dpc;
    uint64_t sequence;
};

// The DPC queue: a list, in the order the DPCs run, through slots that stay
// where they are, so that queueing at either end, taking the first and
// withdrawing any costs a few word moves. A queued DPC's slot is found
// through its DpcListEntry.Blink (one more than the slot's index, as a set
// timer's record is), trusted only when the slot there holds the same DPC:
// storage the kernel never initialised, or a DPC that was queued when the
// model was reset, finds nothing, and nothing the kernel no longer knows is
// written to.
class DpcQueue {
public:
    void Reserve(size_t n) { slots_.reserve(n); }
    bool Empty() const { return head_ == kNone; }
    size_t Size() const { return size_; }
    void Clear() {
        slots_.clear();
        head_ = tail_ = free_ = kNone;
        size_ = 0;
    }
    bool Holds(const KDPC* dpc) const { return Find(dpc) != kNone; }

    // Queues `dpc`, which is not queued, first or last.
    void Insert(PKDPC dpc, uint64_t sequence, bool first) {
        if (free_ == kNone) [[unlikely]]
            Grow();
        Slot* const slots = slots_.data();
        const uint32_t index = free_;
        free_ = slots[index].next;
        Slot& slot = slots[index];
        slot.entry = QueuedDpc{dpc, sequence};
        if (first) {
            slot.prev = kNone;
            slot.next = head_;
            (head_ == kNone ? tail_ : slots[head_].prev) = index;
            head_ = index;
        } else {
            slot.next = kNone;
            slot.prev = tail_;
            (tail_ == kNone ? head_ : slots[tail_].next) = index;
            tail_ = index;
        }
        size_++;
        dpc->DpcListEntry.Blink = reinterpret_cast<PLIST_ENTRY>(size_t(index) + 1);
    }

    // Takes the first; the queue is not empty.
    QueuedDpc TakeFirst() {
        Slot* const slots = slots_.data();
        const uint32_t index = head_;
        Slot& slot = slots[index];
        const QueuedDpc entry = slot.entry;
        head_ = slot.next; // the first has no previous one
        (slot.next == kNone ? tail_ : slots[slot.next].prev) = kNone;
        Free(slot, index);
        return entry;
    }

    // Withdraws `dpc` if it is queued.
    bool Remove(const KDPC* dpc) {
        const uint32_t index = Find(dpc);
        if (index == kNone)
            return false;
        Unlink(index);
        return true;
    }

    template <typename Visit>
    void ForEach(Visit visit) const {
        for (uint32_t i = head_; i != kNone; i = slots_[i].next)
            visit(slots_[i].entry);
    }

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    struct Slot {
        QueuedDpc entry{}; // dpc null while the slot is free
        uint32_t prev = kNone;
        uint32_t next = kNone; // also the free list's link
    };

    // One more free slot, out of the way of the queue's own path.
    [[gnu::noinline]] void Grow() {
        free_ = uint32_t(slots_.size());
        slots_.emplace_back();
    }

    uint32_t Find(const KDPC* dpc) const {
        const size_t slot = reinterpret_cast<size_t>(dpc->DpcListEntry.Blink);
        if (slot == 0 || slot > slots_.size() || slots_[slot - 1].entry.dpc != dpc)
            return kNone;
        return uint32_t(slot - 1);
    }

    void Unlink(uint32_t index) {
        Slot* const slots = slots_.data();
        Slot& slot = slots[index];
        (slot.prev == kNone ? head_ : slots[slot.prev].next) = slot.next;
        (slot.next == kNone ? tail_ : slots[slot.next].prev) = slot.prev;
        Free(slot, index);
    }

    // The slot's DPC leaves the queue, and the slot joins the free ones.
    void Free(Slot& slot, uint32_t index) {
        slot.entry.dpc->DpcListEntry.Blink = nullptr;
        slot.entry.dpc = nullptr;
        slot.next = free_;
        free_ = index;
        size_--;
    }

    std::vector<Slot> slots_;
    uint32_t head_ = kNone;
    uint32_t tail_ = kNone;
    uint32_t free_ = kNone;
    size_t size_ = 0;
};

// The set timers, ordered by when they fire next (equal times in setting
// order); a timer deferred to the next advance sorts after every other. The
// records stay where they are while the heap moves small entries of their
// key, setting order and index, so that a sift compares what it holds and
// costs a few word moves per level (timers due at one instant, as every
// device's are, are told apart without a look at their records). A timer's
// record is found through its TimerListEntry.Blink (one more than the
// record's index, 0 for none), trusted only when the record there names the
// same timer, so a timer's storage that the kernel never initialised finds
// nothing.
class TimerHeap {
public:
    void Reserve(size_t n) {
        records_.reserve(n);
        places_.reserve(n);
        heap_.reserve(n);
        free_.reserve(n);
    }
    size_t Size() const { return heap_.size(); }
    void Clear() {
        records_.clear();
        places_.clear();
        heap_.clear();
        free_.clear();
    }
    template <typename Visit>
    void ForEach(Visit visit) const {
        for (const Entry& entry : heap_)
            visit(records_[entry.record]);
    }

    // The timer that fires first, if it fires by `limit` and is not deferred;
    // told from the heap's own entry but for a key of LLONG_MAX, which a
    // deferred timer shares with one due at the end of time.
    TimerRecord* FirstDueBy(LONGLONG limit) {
        if (heap_.empty() || heap_[0].key > limit)
            return nullptr;
        TimerRecord* top = &records_[heap_[0].record];
        if (heap_[0].key == LLONG_MAX && top->deferred) [[unlikely]]
            return nullptr;
        return top;
    }

    TimerRecord* Find(const KTIMER* timer) {
        size_t slot = reinterpret_cast<size_t>(timer->TimerListEntry.Blink);
        if (slot == 0 || slot > records_.size() || records_[slot - 1].timer != timer ||
            places_[slot - 1] == kNowhere)
            return nullptr;
        return &records_[slot - 1];
    }

    void Push(const TimerRecord& record) {
        uint32_t index;
        if (!free_.empty()) {
            index = free_.back();
            free_.pop_back();
            records_[index] = record;
        } else {
            index = uint32_t(records_.size());
            records_.push_back(record);
            places_.push_back(kNowhere);
        }
        record.timer->TimerListEntry.Blink = reinterpret_cast<PLIST_ENTRY>(size_t(index) + 1);
        heap_.push_back(Entry{});
        Sift(heap_.size() - 1, EntryOf(index));
    }

    void Remove(TimerRecord* record) {
        uint32_t index = uint32_t(record - records_.data());
        size_t at = places_[index];
        record->timer->TimerListEntry.Blink = nullptr;
        record->timer = nullptr;
        places_[index] = kNowhere;
        free_.push_back(index);
        Entry last = heap_.back();
        heap_.pop_back();
        if (at < heap_.size())
            Sift(at, last);
    }

    // After the record's time, order or deferral changed.
    void Changed(TimerRecord* record) {
        const uint32_t index = uint32_t(record - records_.data());
        Sift(places_[index], EntryOf(index));
    }

    // After the first timer (the one FirstDueBy gave), not deferred, took a
    // new time and order: from the root a sift down puts it wherever it
    // belongs.
    [[gnu::always_inline]] void FirstRescheduled(TimerRecord* record) {
        SiftDown(0, Entry{record->fireAt, record->order, heap_[0].record});
    }

    // Every deferred timer takes its place among the others again.
    void Undefer() {
        for (Entry& entry : heap_) {
            records_[entry.record].deferred = false;
            entry = EntryOf(entry.record);
        }
        // Bottom up, each entry goes down only: its parent is not in order
        // yet, and an entry that rose above it would leave the parent's old
        // entry over a subtree it may not precede.
        for (size_t i = heap_.size() / 2; i-- > 0;)
            SiftDown(i, heap_[i]);
    }

private:
    static constexpr uint32_t kNowhere = UINT32_MAX;
    struct Entry {
        LONGLONG key;   // fireAt, or LLONG_MAX while deferred
        uint64_t order; // the record's setting order
        uint32_t record;
    };
    static bool Before(const Entry& a, const Entry& b) {
        return a.key != b.key ? a.key < b.key : a.order < b.order;
    }
    Entry EntryOf(uint32_t index) const {
        const TimerRecord& r = records_[index];
        return Entry{r.deferred ? LLONG_MAX : r.fireAt, r.order, index};
    }
    // Puts `entry` at `at` or wherever it belongs from there, up or down.
    // (Through plain pointers: the stores to the places would otherwise
    // make the compiler load the vectors' storage again at every step.)
    [[gnu::always_inline]] void Sift(size_t at, const Entry entry) {
        Entry* const heap = heap_.data();
        uint32_t* const places = places_.data();
        const size_t start = at;
        while (at > 0) {
            const size_t parent = (at - 1) / 2;
            if (!Before(entry, heap[parent]))
                break;
            Put(heap, places, at, heap[parent]);
            at = parent;
        }
        if (at == start)
            SiftDown(at, entry);
        else
            Put(heap, places, at, entry);
    }
    // Puts `entry` at `at` or below, where it belongs among the heap under
    // `at`. The hole left at `at` first sinks to a leaf along the earlier
    // child and the entry then rises from there, no higher than `at`: one
    // comparison a level on the way down, where the usual sift makes two,
    // since a timer that expires and is set again mostly belongs near the
    // bottom.
    [[gnu::always_inline]] void SiftDown(size_t at, const Entry entry) {
        const size_t size = heap_.size();
        Entry* const heap = heap_.data();
        uint32_t* const places = places_.data();
        const size_t start = at;
        for (;;) {
            size_t child = 2 * at + 1;
            if (child >= size)
                break;
            if (child + 1 < size && Before(heap[child + 1], heap[child]))
                child++;
            Put(heap, places, at, heap[child]);
            at = child;
        }
        while (at > start) {
            const size_t parent = (at - 1) / 2;
            if (!Before(entry, heap[parent]))
                break;
            Put(heap, places, at, heap[parent]);
            at = parent;
        }
        Put(heap, places, at, entry);
    }
    static void Put(Entry* heap, uint32_t* places, size_t to, const Entry& moved) {
        heap[to] = moved;
        places[moved.record] = uint32_t(to);
    }
    std::vector<TimerRecord> records_;
    // Each record's place in the heap, kNowhere for a free record: apart
    // from the records, so that a sift that moves other timers' entries
    // writes to one small array rather than to each of their records.
    std::vector<uint32_t> places_;
    std::vector<Entry> heap_;
    std::vector<uint32_t> free_;
};

class ClockSource {
public:
    virtual ~ClockSource() = default;
    virtual LONGLONG Now() const = 0;
    virtual void Changed() = 0; // timers or the DPC queue changed
};

struct ClockState;
inline ClockState& State();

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
    // The time as the holder of the clock's lock, its only writer, knows it.
    LONGLONG NowHeld() const { return held_; }
    void Set(LONGLONG time) {
        held_ = time;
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
    // There is one virtual clock, so its words lie where every reader finds
    // them by their address alone.
    static constinit inline std::atomic<uint32_t> count_{0};
    static constinit inline std::atomic<uint32_t> low_{0};
    static constinit inline std::atomic<uint32_t> high_{0};
    static constinit inline LONGLONG held_ = 0;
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

// A DPC that left the queue and counts as running on another processor,
// though its routine has not been called yet (the platform's timing on the
// virtual clock): it runs when its DPC is queued again and taken, beside that
// new run; when virtual time reaches `until`; or when someone flushes.
struct HeldRun {
    PKDPC dpc;
    PKDEFERRED_ROUTINE routine;
    PVOID context;
    PVOID argument1;
    PVOID argument2;
    uint64_t sequence;
    LONGLONG until;
};

// Calls a DPC's routine on this thread, which is at DISPATCH_LEVEL, and
// stops the model if it comes back at another IRQL.
[[noreturn, gnu::noinline, gnu::cold]] void
ReturnedAtOtherIrql(PKDPC dpc, PKDEFERRED_ROUTINE routine, KIRQL irql) {
    BugCheck(kIrqlUnexpectedValue, irql, DISPATCH_LEVEL, (ULONG_PTR)routine, (ULONG_PTR)dpc,
             "DPC routine " + internal::Hex((ULONG_PTR)routine) + " of DPC at " +
                 internal::Hex((ULONG_PTR)dpc) + " returned at IRQL " + std::to_string(irql));
}

void InvokeAtDispatch(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context, PVOID argument1,
                      PVOID argument2) {
    internal::ThreadState& thread = internal::CurrentThread();
    thread.dpcDepth++;
    routine(dpc, context, argument1, argument2);
    thread.dpcDepth--;
    if (thread.irql != DISPATCH_LEVEL) [[unlikely]]
        ReturnedAtOtherIrql(dpc, routine, thread.irql);
}

// Raises to DISPATCH_LEVEL for the clock interrupt or the DPC dispatcher.
// A thread that is there already (an advance holds DISPATCH_LEVEL from its
// first expiry to its last DPC) still has pageable memory taken away, as a
// raise of its own would: what another thread brought back meanwhile is
// away again before the expiry or the DPC begins.
[[gnu::always_inline]] inline KIRQL EnterDispatch() {
    const KIRQL old = internal::RaiseIrql(DISPATCH_LEVEL);
    if (old >= DISPATCH_LEVEL)
        internal::TakeAwayPageable();
    return old;
}

void InvokeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context, PVOID argument1,
               PVOID argument2) {
    KIRQL old = EnterDispatch();
    InvokeAtDispatch(dpc, routine, context, argument1, argument2);
    internal::LowerIrql(old);
}

// The virtual clock's second processor: a thread that runs one held DPC at
// a time for whoever hands it one, while that thread runs another DPC or
// waits for it.
class SecondProcessor {
public:
    ~SecondProcessor() { Stop(); }

    // Runs `run` there and returns when it is done; `alongside` (may be
    // null) runs on the calling thread meanwhile.
    template <typename Alongside>
    void Run(const HeldRun& run, Alongside alongside) {
        std::unique_lock<std::mutex> guard(lock_);
        if (!thread_.joinable())
            thread_ = std::thread([this] { Loop(); });
        idle_.wait(guard, [&] { return !busy_; });
        job_ = run;
        busy_ = true;
        done_ = false;
        work_.notify_all();
        guard.unlock();
        alongside();
        guard.lock();
        idle_.wait(guard, [&] { return done_; });
        busy_ = false;
        idle_.notify_all();
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        work_.notify_all();
        if (thread_.joinable())
            thread_.join();
        stop_ = false;
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            work_.wait(guard, [&] { return stop_ || (busy_ && !done_); });
            if (stop_)
                return;
            HeldRun run = job_;
            guard.unlock();
            InvokeDpc(run.dpc, run.routine, run.context, run.argument1, run.argument2);
            guard.lock();
            done_ = true;
            idle_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable work_;
    std::condition_variable idle_;
    HeldRun job_{};
    bool busy_ = false;
    bool done_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// The clock's lock. Every timer set, DPC queued and DPC run takes it, and
// none holds it for long (never across a DPC routine or a wait), so it is a
// word taken with one exchange rather than a full mutex; a thread that finds
// it taken yields until it is free.
class ClockLock {
public:
    void lock() noexcept {
        while (taken_.exchange(true, std::memory_order_acquire))
            [[unlikely]] {
                while (taken_.load(std::memory_order_relaxed))
                    std::this_thread::yield();
            }
    }
    bool try_lock() noexcept { return !taken_.exchange(true, std::memory_order_acquire); }
    void unlock() noexcept { taken_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> taken_{false};
};
using ClockGuard = std::unique_lock<ClockLock>;

struct ClockState {
    ClockLock lock;
    std::condition_variable_any wake;    // timer and DPC threads
    std::condition_variable_any dpcDone; // flushes
    size_t flushers = 0;                 // threads waiting on dpcDone
    VirtualClock virtualClock;
    RealClock realClock;
    // Switched under the lock; read without it by the interrupt time.
    std::atomic<ClockSource*> clock{&virtualClock};
    ClockMode mode = ClockMode::Virtual;
    PlatformTiming timing;
    TimerHeap timers;              // the set timers
    bool anyDeferred = false;      // some timer may wait for the next advance
    DpcQueue queue;                // in the order they run
    std::vector<uint64_t> running; // sequences of DPCs running now (held ones too)
    std::vector<HeldRun> held;     // at most one: the second processor's
    uint64_t nextSequence = 1;
    uint64_t nextOrder = 1;
    LONGLONG jitter = 0;
    std::mt19937 random{1};
    size_t dpcsRun = 0;
    size_t expiries = 0;
    size_t overlaps = 0; // DPC runs that began while the same DPC ran
    bool advancing = false;
    bool stopThreads = false;
    // What the mode, the timing and the jitter make of each expiry and DPC
    // run, set again whenever one of them changes.
    bool drawnFireTimes = false; // fire times are drawn (ticks or jitter)
    bool mayHoldRuns = false;    // a run may be held (see Hold)
    std::thread timerThread;
    std::vector<std::thread> dpcThreads;
    SecondProcessor second;

    ClockState() {
        SettingsChanged();
        timers.Reserve(16);
        queue.Reserve(16);
        running.reserve(4);
        held.reserve(1);
    }
    ~ClockState() { StopThreads(); }

    void SettingsChanged() {
        drawnFireTimes = timing.coarseTicks || jitter != 0;
        mayHoldRuns =
            mode == ClockMode::Virtual && timing.processors >= 2 && timing.overlapPerMille != 0;
    }

    // Timers or the DPC queue changed: the real clock's threads look again
    // (the virtual clock has nobody to tell).
    void Changed() {
        ClockSource* source = clock.load(std::memory_order_acquire);
        if (source != &virtualClock)
            source->Changed();
    }

    void StopThreads() {
        {
            std::lock_guard<ClockLock> guard(lock);
            stopThreads = true;
        }
        wake.notify_all();
        if (timerThread.joinable())
            timerThread.join();
        for (std::thread& thread : dpcThreads)
            thread.join();
        dpcThreads.clear();
        stopThreads = false;
    }
};

// Made on first use; every later use reads the pointer and no guard.
std::atomic<ClockState*> g_state{nullptr};

[[gnu::noinline]] ClockState& MakeState() {
    static ClockState state;
    g_state.store(&state, std::memory_order_release);
    return state;
}

inline ClockState& State() {
    ClockState* state = g_state.load(std::memory_order_acquire);
    return state != nullptr ? *state : MakeState();
}

void RealClock::Changed() {
    State().wake.notify_all();
}

inline LONGLONG Now(ClockState& s) {
    const ClockSource* clock = s.clock.load(std::memory_order_acquire);
    if (clock == &s.virtualClock)
        return s.virtualClock.Now(); // the usual one, without a virtual call
    return clock->Now();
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

LONGLONG FloorTick(LONGLONG time) {
    LONGLONG ticks = time / kClockTick;
    if (time % kClockTick < 0)
        ticks--;
    return ticks * kClockTick;
}

// When a timer due at `due` fires: with the exact clock at its due time
// (give or take the jitter); on the clock tick, at the first tick at or
// after a point drawn up to a tick before the due time, so that it may come
// up to a tick early or up to a tick late, and never before `notBefore`.
[[gnu::noinline]] LONGLONG DrawnFireTime(ClockState& s, LONGLONG due, LONGLONG notBefore) {
    if (!s.timing.coarseTicks)
        return due + Jitter(s);
    std::uniform_int_distribution<long long> early(0, kClockTick - 1);
    LONGLONG point = due - early(s.random);
    LONGLONG tick = FloorTick(point);
    if (tick < point)
        tick += kClockTick;
    return std::max(tick, notBefore);
}
inline LONGLONG FireTime(ClockState& s, LONGLONG due, LONGLONG notBefore) {
    if (!s.drawnFireTimes)
        return due; // the exact clock
    return DrawnFireTime(s, due, notBefore);
}

// The first clock tick after `time`.
LONGLONG NextTick(LONGLONG time) {
    return FloorTick(time) + kClockTick;
}

inline bool IsQueued(ClockState& s, PKDPC dpc) {
    return s.queue.Holds(dpc);
}

// Under the lock.
inline bool InsertDpc(ClockState& s, PKDPC dpc, PVOID argument1, PVOID argument2) {
    if (IsQueued(s, dpc))
        return false;
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    dpc->DpcData = dpc; // marks it queued, as the platform's pointer does
    s.queue.Insert(dpc, s.nextSequence++, dpc->Importance == HighImportance);
    s.Changed();
    return true;
}

// Under the lock: the set timer that fires first, if it fires by `limit`.
inline TimerRecord* NextDue(ClockState& s, LONGLONG limit) {
    return s.timers.FirstDueBy(limit);
}

// Under the lock, at DISPATCH_LEVEL: expires the first timer, `due`, at
// interrupt time `at`.
[[gnu::always_inline]] inline void ExpireAtDispatch(ClockState& s, TimerRecord* due, LONGLONG at) {
    const PKTIMER timer = due->timer;
    const PKDPC dpc = due->dpc;
    s.expiries++;
    if (const LONGLONG interval = due->interval; interval > 0) {
        LONGLONG next = due->due + interval;
        // A timer far behind (an absolute due time long past) restarts its
        // grid from now rather than firing once for every period it missed;
        // on the clock tick, one less than a tick behind keeps its grid and
        // fires again in this tick's pass.
        const bool coarse = s.timing.coarseTicks;
        LONGLONG behind = coarse ? at - kClockTick : at;
        if (next <= behind)
            next = at + interval;
        due->due = next;
        due->fireAt = FireTime(s, next, coarse ? at : LLONG_MIN);
        due->order = s.nextOrder++;
        s.timers.FirstRescheduled(due);
        timer->DueTime.QuadPart = next;
    } else {
        s.timers.Remove(due); // and `due` is no longer this timer's
        timer->Header.Inserted = 0;
    }
    // A notification timer stays signalled until it is set again, and both
    // of its writers (this and KeSetTimerEx) hold the clock's lock: one that
    // is signalled already has no waiter left to wake, and is left alone.
    bool signalled = timer->Header.Type == TimerNotificationObject && timer->Header.SignalState > 0;
    if (!signalled)
        internal::SignalTimerObject(timer);
    if (dpc) {
        LONGLONG systemTime = kBootSystemTime + at;
        InsertDpc(s, dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime & 0xFFFFFFFF)),
                  reinterpret_cast<PVOID>(static_cast<ULONG_PTR>((systemTime >> 32) & 0xFFFFFFFF)));
    }
}

// After a run at DISPATCH_LEVEL that began with EnterDispatch and ends at
// DISPATCH_LEVEL (a DPC routine that returns elsewhere stops the model): back
// to where the thread was, which for a thread that was there already (an
// advance) is where it is.
[[gnu::always_inline]] inline void LeaveDispatch(KIRQL old) {
    if (old != DISPATCH_LEVEL)
        internal::LowerIrql(old);
}

// Under the lock: expires the first timer, due at interrupt time `at` (the
// real clock's exact timing).
void Expire(ClockState& s, TimerRecord* due, LONGLONG at) {
    // The clock interrupt expires timers above PASSIVE_LEVEL: the timer
    // object is touched at DISPATCH_LEVEL, so one in paged pool stops here.
    const KIRQL old = EnterDispatch();
    ExpireAtDispatch(s, due, at);
    LeaveDispatch(old);
}

// Under the lock: expires every timer due at the clock tick `at`, the first
// of them `due`, before any DPC they queue runs, as the tick's expiry pass
// does. A periodic timer whose next due time has also passed expires again in
// the same pass.
void ExpireTick(ClockState& s, LONGLONG at, TimerRecord* due) {
    const KIRQL old = EnterDispatch();
    do
        ExpireAtDispatch(s, due, at);
    while ((due = NextDue(s, at)) != nullptr);
    LeaveDispatch(old);
}

bool Targeted(PKDPC dpc) {
    return dpc->Number >= kTargetedDpc;
}

HeldRun* FindHeld(ClockState& s, PKDPC dpc) {
    for (HeldRun& run : s.held)
        if (run.dpc == dpc)
            return &run;
    return nullptr;
}

[[gnu::noinline]] void FinishedAmongOthers(ClockState& s, uint64_t sequence) {
    s.running.erase(std::find(s.running.begin(), s.running.end(), sequence));
}
[[gnu::noinline]] void TellFlushers(ClockState& s) {
    s.dpcDone.notify_all();
}

// Under the lock: a run of a DPC is over.
[[gnu::always_inline]] inline void Finished(ClockState& s, uint64_t sequence) {
    if (s.running.back() == sequence) [[likely]] // the last one that began
        s.running.pop_back();
    else
        FinishedAmongOthers(s, sequence);
    s.dpcsRun++;
    if (s.flushers != 0) [[unlikely]]
        TellFlushers(s);
}

// Runs the held run on the second processor while `alongside` runs here;
// `lock` is held on entry and on return, released meanwhile.
template <typename Alongside>
void RunHeld(ClockState& s, ClockGuard& lock, size_t index, Alongside alongside) {
    HeldRun run = s.held[index];
    s.held.erase(s.held.begin() + ptrdiff_t(index));
    lock.unlock();
    s.second.Run(run, alongside);
    lock.lock();
    Finished(s, run.sequence);
}

// Under the lock: whether this run of a DPC is held as one that lasts on
// another processor (the platform's timing on the virtual clock only).
bool Hold(ClockState& s, PKDPC dpc, const HeldRun& run) {
    if (s.mode != ClockMode::Virtual || s.timing.processors < 2 || s.timing.overlapPerMille == 0 ||
        !s.held.empty() || Targeted(dpc))
        return false;
    std::uniform_int_distribution<unsigned> draw(0, 999);
    if (draw(s.random) >= s.timing.overlapPerMille)
        return false;
    // It lasts up to two ticks of virtual time, so that the next expiry of a
    // timer with a period shorter than that finds it still running.
    std::uniform_int_distribution<long long> lasting(1, 2 * kClockTick);
    HeldRun held = run;
    held.until = Now(s) + lasting(s.random);
    s.held.push_back(held);
    return true;
}

// Under the lock, at DISPATCH_LEVEL: the run of a DPC just taken from the
// queue when the second processor may be involved: it is held (see Hold),
// or runs beside its own earlier run still held there, or runs here alone.
// Returns whether it was held.
[[gnu::noinline]] bool RunBesideSecond(ClockState& s, ClockGuard& lock, PKDPC dpc,
                                       uint64_t sequence, bool mayHold) {
    const HeldRun run{dpc,
                      dpc->DeferredRoutine,
                      dpc->DeferredContext,
                      dpc->SystemArgument1,
                      dpc->SystemArgument2,
                      sequence,
                      0};
    if (mayHold && Hold(s, dpc, run))
        return true;
    HeldRun* earlier = FindHeld(s, dpc);
    if (earlier != nullptr) {
        // Queued again while its last run still goes on: both run at once.
        s.overlaps++;
        RunHeld(s, lock, size_t(earlier - s.held.data()), [&] {
            InvokeAtDispatch(dpc, run.routine, run.context, run.argument1, run.argument2);
        });
    } else {
        lock.unlock();
        InvokeAtDispatch(dpc, run.routine, run.context, run.argument1, run.argument2);
        lock.lock();
    }
    return false;
}

// Whether a run may be held, as far as the clock's settings go (Hold asks
// the rest).
inline bool MayHoldAny(const ClockState& s) {
    return s.mayHoldRuns;
}

// Runs DPCs from the queue on this thread at DISPATCH_LEVEL. `lock` is held
// on entry and on return, released around each routine. With `onlyOne`,
// runs at most one; with `mayHold`, a run may be held (see Hold).
void RunQueue(ClockState& s, ClockGuard& lock, bool onlyOne, bool mayHold) {
    while (!s.queue.Empty()) {
        const QueuedDpc entry = s.queue.TakeFirst();
        PKDPC dpc = entry.dpc;
        // The DPC object is read at DISPATCH_LEVEL, as the platform's DPC
        // dispatcher reads it.
        KIRQL old = EnterDispatch();
        dpc->DpcData = nullptr;
        s.running.push_back(entry.sequence);
        if ((mayHold && MayHoldAny(s)) || !s.held.empty()) [[unlikely]] {
            if (RunBesideSecond(s, lock, dpc, entry.sequence, mayHold)) {
                LeaveDispatch(old);
                if (onlyOne)
                    return;
                continue;
            }
        } else {
            // The guard keeps owning the lock it gives up for the routine's
            // while: it has it back before anyone could ask.
            const PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
            const PVOID context = dpc->DeferredContext;
            const PVOID argument1 = dpc->SystemArgument1;
            const PVOID argument2 = dpc->SystemArgument2;
            s.lock.unlock();
            InvokeAtDispatch(dpc, routine, context, argument1, argument2);
            s.lock.lock();
        }
        LeaveDispatch(old);
        Finished(s, entry.sequence);
        if (onlyOne)
            return;
    }
}

// The same, asked mostly of an empty queue: that costs no call.
inline void RunDpcs(ClockState& s, ClockGuard& lock, bool onlyOne, bool mayHold = true) {
    if (!s.queue.Empty())
        RunQueue(s, lock, onlyOne, mayHold);
}

// Under the lock: runs every held run whose time has come by `limit`.
void RunHeldDueBy(ClockState& s, ClockGuard& lock, LONGLONG limit) {
    for (size_t i = 0; i < s.held.size();) {
        if (s.held[i].until <= limit)
            RunHeld(s, lock, i, [] {});
        else
            i++;
    }
}

bool FlushedUpTo(ClockState& s, uint64_t target) {
    bool queued = false;
    s.queue.ForEach([&](const QueuedDpc& q) { queued |= q.sequence <= target; });
    if (queued)
        return false;
    for (uint64_t sequence : s.running)
        if (sequence <= target)
            return false;
    return true;
}

void TimerThread() {
    ClockState& s = State();
    ClockGuard lock(s.lock);
    while (!s.stopThreads) {
        LONGLONG now = Now(s);
        TimerRecord* due = NextDue(s, now);
        if (due != nullptr) {
            if (s.timing.coarseTicks)
                ExpireTick(s, now, due);
            else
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
    ClockGuard lock(s.lock);
    while (!s.stopThreads) {
        if (s.queue.Empty()) {
            s.wake.wait(lock);
            continue;
        }
        RunDpcs(s, lock, true, false);
    }
}

// Under the lock: runs every held run on the second processor.
void RunAllHeld(ClockState& s, ClockGuard& lock) {
    while (!s.held.empty())
        RunHeld(s, lock, 0, [] {});
}

} // namespace

void SetClockMode(ClockMode mode) {
    ClockState& s = State();
    if (internal::CurrentThread().dpcDepth > 0)
        Misuse("SetClockMode called from a DPC");
    if (mode == s.mode)
        return;
    if (mode == ClockMode::Real) {
        ClockGuard lock(s.lock);
        // What the second processor of the virtual clock still runs finishes
        // first: the real clock's DPC threads take over from here.
        RunAllHeld(s, lock);
        s.realClock.Start(s.virtualClock.Now());
        s.clock.store(&s.realClock, std::memory_order_release);
        s.mode = mode;
        s.SettingsChanged();
        s.timerThread = std::thread(TimerThread);
        for (unsigned i = 0; i < std::max(1u, s.timing.processors); i++)
            s.dpcThreads.emplace_back(DpcThread);
        return;
    }
    s.StopThreads();
    std::lock_guard<ClockLock> guard(s.lock);
    s.virtualClock.Set(s.realClock.Now());
    s.clock.store(&s.virtualClock, std::memory_order_release);
    s.mode = mode;
    s.SettingsChanged();
}

ClockMode GetClockMode() {
    std::lock_guard<ClockLock> guard(State().lock);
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
    ClockGuard lock(s.lock);
    if (s.mode != ClockMode::Virtual)
        Misuse("AdvanceTime needs the virtual clock");
    if (s.advancing)
        Misuse("AdvanceTime called while another advance runs");
    s.advancing = true;
    // The advance runs at DISPATCH_LEVEL from its first expiry to its last
    // DPC, as a processor that takes clock interrupts and drains its DPC
    // queue does between them (EnterDispatch trims pageable memory at each).
    const KIRQL irql = internal::CurrentThread().irql;
    if (irql < DISPATCH_LEVEL)
        internal::RaiseIrql(DISPATCH_LEVEL);
    if (s.anyDeferred) {
        s.timers.Undefer();
        s.anyDeferred = false;
    }
    LONGLONG target = s.virtualClock.NowHeld() + delta;
    RunDpcs(s, lock, false);
    for (;;) {
        TimerRecord* due = NextDue(s, target);
        if (!s.held.empty()) [[unlikely]] {
            LONGLONG heldUntil = LLONG_MAX;
            for (const HeldRun& run : s.held)
                heldUntil = std::min(heldUntil, run.until);
            if (heldUntil <= target && (due == nullptr || heldUntil <= due->fireAt)) {
                // A run on the second processor ends before the next expiry.
                if (heldUntil > s.virtualClock.NowHeld())
                    s.virtualClock.Set(heldUntil);
                RunHeldDueBy(s, lock, heldUntil);
                RunDpcs(s, lock, false);
                continue;
            }
        }
        if (due == nullptr)
            break;
        LONGLONG now = s.virtualClock.NowHeld();
        if (due->fireAt > now) {
            now = due->fireAt;
            s.virtualClock.Set(now);
        }
        // Every timer due at this instant expires before any DPC they queue
        // runs, as the clock interrupt's expiry pass does: two streams whose
        // timers fall due together are served by one pass of their group.
        ExpireTick(s, now, due);
        RunDpcs(s, lock, false);
    }
    s.virtualClock.Set(target);
    RunDpcs(s, lock, false);
    if (irql < DISPATCH_LEVEL)
        internal::LowerIrql(irql);
    s.advancing = false;
}

void SetVirtualInterruptTime(ULONGLONG time) {
    ClockState& s = State();
    std::lock_guard<ClockLock> guard(s.lock);
    if (s.mode != ClockMode::Virtual)
        Misuse("SetVirtualInterruptTime needs the virtual clock");
    s.virtualClock.Set(static_cast<LONGLONG>(time));
}

void SetTimerJitter(LONGLONG maxDeviation, uint32_t seed) {
    ClockState& s = State();
    std::lock_guard<ClockLock> guard(s.lock);
    s.jitter = maxDeviation > 0 ? maxDeviation : 0;
    s.SettingsChanged();
    s.random.seed(seed);
}

void SetPlatformTiming(const PlatformTiming& timing) {
    ClockState& s = State();
    if (internal::CurrentThread().dpcDepth > 0)
        Misuse("SetPlatformTiming called from a DPC");
    ClockGuard lock(s.lock);
    if (s.mode != ClockMode::Virtual)
        Misuse("SetPlatformTiming needs the virtual clock");
    RunAllHeld(s, lock);
    s.timing = timing;
    if (s.timing.processors < 1)
        s.timing.processors = 1;
    if (s.timing.overlapPerMille > 1000)
        s.timing.overlapPerMille = 1000;
    s.SettingsChanged();
    s.random.seed(timing.seed);
}

PlatformTiming GetPlatformTiming() {
    std::lock_guard<ClockLock> guard(State().lock);
    return State().timing;
}

std::optional<PlatformTiming> PlatformTimingFromEnvironment() {
    const char* text = std::getenv("SCO_PLATFORM_TIMING");
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    char* end = nullptr;
    unsigned long seed = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0') {
        std::fprintf(stderr,
                     "kernel model: SCO_PLATFORM_TIMING is '%s', not a seed (a whole number)\n",
                     text);
        std::fflush(stderr);
        std::abort();
    }
    PlatformTiming timing;
    timing.coarseTicks = true;
    timing.processors = 2;
    timing.overlapPerMille = 250;
    timing.seed = static_cast<uint32_t>(seed);
    return timing;
}

void RunQueuedDpcs() {
    ClockState& s = State();
    if (internal::CurrentThread().dpcDepth > 0)
        Misuse("RunQueuedDpcs called from a DPC");
    ClockGuard lock(s.lock);
    uint64_t target = s.nextSequence - 1;
    if (s.mode == ClockMode::Virtual) {
        // What is queued runs here; what runs on the second processor ends.
        RunDpcs(s, lock, false, false);
        RunAllHeld(s, lock);
    }
    // And on any thread: a DPC another thread's advance (or the real clock's
    // DPC threads) runs now is waited for, as a flush waits for every
    // processor.
    s.flushers++;
    s.dpcDone.wait(lock, [&] { return FlushedUpTo(s, target); });
    s.flushers--;
}

size_t QueuedDpcCount() {
    std::lock_guard<ClockLock> guard(State().lock);
    return State().queue.Size();
}

size_t SetTimerCount() {
    std::lock_guard<ClockLock> guard(State().lock);
    return State().timers.Size();
}

size_t DpcsRun() {
    std::lock_guard<ClockLock> guard(State().lock);
    return State().dpcsRun;
}

size_t TimerExpiries() {
    std::lock_guard<ClockLock> guard(State().lock);
    return State().expiries;
}

size_t DpcOverlaps() {
    std::lock_guard<ClockLock> guard(State().lock);
    return State().overlaps;
}

void internal::CheckNoTimerOrDpcIn(const void* begin, size_t size) {
    ClockState& s = State();
    std::lock_guard<ClockLock> guard(s.lock);
    uintptr_t first = reinterpret_cast<uintptr_t>(begin);
    uintptr_t end = first + size;
    uintptr_t timer = UINTPTR_MAX; // the lowest set timer in the range
    s.timers.ForEach([&](const TimerRecord& record) {
        uintptr_t at = reinterpret_cast<uintptr_t>(record.timer);
        if (at >= first && at < end && at < timer)
            timer = at;
    });
    if (timer != UINTPTR_MAX) {
        BugCheck(kTimerOrDpcInvalid, 0, timer, first, end,
                 "freeing pool at " + Hex(first) + " size " + std::to_string(size) +
                     " that holds the set timer at " + Hex(timer));
    }
    uintptr_t dpc = UINTPTR_MAX; // the first queued DPC in the range
    s.queue.ForEach([&](const QueuedDpc& q) {
        uintptr_t at = reinterpret_cast<uintptr_t>(q.dpc);
        if (at >= first && at < end && dpc == UINTPTR_MAX)
            dpc = at;
    });
    if (dpc != UINTPTR_MAX) {
        BugCheck(kTimerOrDpcInvalid, 1, dpc, first, end,
                 "freeing pool at " + Hex(first) + " size " + std::to_string(size) +
                     " that holds the queued DPC at " + Hex(dpc));
    }
}

void internal::ResetClock() {
    ClockState& s = State();
    s.StopThreads();
    s.second.Stop();
    std::lock_guard<ClockLock> guard(s.lock);
    s.clock.store(&s.virtualClock, std::memory_order_release);
    s.mode = ClockMode::Virtual;
    s.virtualClock.Set(0);
    s.timers.Clear();
    s.anyDeferred = false;
    s.queue.Clear();
    s.running.clear();
    s.held.clear(); // forgotten, never run, as everything the reset drops
    s.nextSequence = 1;
    s.nextOrder = 1;
    s.jitter = 0;
    s.timing = PlatformTimingFromEnvironment().value_or(PlatformTiming{});
    s.SettingsChanged();
    s.random.seed(s.timing.seed);
    s.dpcsRun = 0;
    s.expiries = 0;
    s.overlaps = 0;
    s.advancing = false;
}

// A timer or a DPC the driver hands the kernel must be one that
// KeInitializeTimer(Ex) or KeInitializeDpc made: the kernel would otherwise
// follow whatever links, routine and queued mark the storage holds.
[[noreturn, gnu::noinline, gnu::cold]] void
NotInitialised(const char* what, const char* kind, const void* object, UCHAR type, ULONG_PTR code) {
    BugCheck(kDriverVerifierDetectedViolation, code, (ULONG_PTR)object, type, 0,
             std::string(what) + " the " + kind + " at " + internal::Hex((ULONG_PTR)object) +
                 ", which is not an initialised " + kind + " (type " + std::to_string(type) + ")");
}
inline void RequireTimer(const KTIMER* timer, const char* what) {
    const UCHAR type = timer->Header.Type;
    if (type != TimerNotificationObject && type != TimerSynchronizationObject) [[unlikely]]
        NotInitialised(what, "timer", timer, type, 0x1006);
}
inline void RequireDpc(const KDPC* dpc, const char* what) {
    const UCHAR type = dpc->Type;
    if (type != DpcObject && type != ThreadedDpcObject) [[unlikely]]
        NotInitialised(what, "DPC", dpc, type, 0x1007);
}

} // namespace km

using namespace km;

extern "C" {

VOID NTAPI KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    ClockState& s = State();
    {
        std::lock_guard<ClockLock> guard(s.lock);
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

// A threaded DPC runs as an ordinary one, at DISPATCH_LEVEL, as the
// platform runs it when threaded DPCs are turned off.
VOID NTAPI KeInitializeThreadedDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    KeInitializeDpc(dpc, routine, context);
    dpc->Type = ThreadedDpcObject;
}

BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC dpc, PVOID argument1, PVOID argument2) {
    RequireDpc(dpc, "KeInsertQueueDpc of");
    ClockState& s = State();
    std::lock_guard<ClockLock> guard(s.lock);
    return InsertDpc(s, dpc, argument1, argument2) ? TRUE : FALSE;
}

BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC dpc) {
    RequireDpc(dpc, "KeRemoveQueueDpc of");
    ClockState& s = State();
    std::lock_guard<ClockLock> guard(s.lock);
    if (!s.queue.Remove(dpc))
        return FALSE;
    dpc->DpcData = nullptr;
    if (s.flushers != 0)
        s.dpcDone.notify_all();
    return TRUE;
}

VOID NTAPI KeFlushQueuedDpcs(VOID) {
    internal::RequireIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
    RunQueuedDpcs();
}

VOID NTAPI KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance) {
    dpc->Importance = (UCHAR)importance;
}

VOID NTAPI KeSetTargetProcessorDpc(PRKDPC dpc, CCHAR number) {
    // Kept apart from an untargeted DPC's 0: such a DPC runs on its one
    // processor only, so never on two at once.
    dpc->Number = (USHORT)(kTargetedDpc + (UCHAR)number);
}

VOID NTAPI KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
    internal::RequireIrqlAtMost(DISPATCH_LEVEL, "KeInitializeTimerEx");
    ClockState& s = State();
    {
        std::lock_guard<ClockLock> guard(s.lock);
        if (s.timers.Find(timer) != nullptr) {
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
    internal::RequireIrqlAtMost(DISPATCH_LEVEL, "KeInitializeTimer");
    KeInitializeTimerEx(timer, NotificationTimer);
}

BOOLEAN NTAPI KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc) {
    internal::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
    if (period < 0) {
        BugCheck(kDriverVerifierDetectedViolation, 0x1005, (ULONG_PTR)timer, (ULONG_PTR)period, 0,
                 "KeSetTimerEx of the timer at " + internal::Hex((ULONG_PTR)timer) +
                     " with the negative period " + std::to_string(period));
    }
    RequireTimer(timer, "KeSetTimerEx of");
    if (dpc != nullptr)
        RequireDpc(dpc, "KeSetTimerEx with");
    ClockState& s = State();
    std::lock_guard<ClockLock> guard(s.lock);
    LONGLONG now = Now(s);
    // Negative: relative to now. Positive: an absolute system time, which
    // may lie in the past; the timer then expires at once.
    LONGLONG due =
        dueTime.QuadPart < 0 ? now - dueTime.QuadPart : dueTime.QuadPart - kBootSystemTime;
    TimerRecord* record = s.timers.Find(timer);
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
    // One already due expires at once, tick or no tick; a later one on the
    // clock tick comes no sooner than the next tick.
    LONGLONG fireAt = due <= now ? due : FireTime(s, due, NextTick(now));
    // A timer already due when a DPC sets it during an advance expires at the
    // next advance, as one set outside does; else a DPC that sets its own
    // timer for now would hold the clock at this instant for ever.
    bool deferred = s.advancing && s.mode == ClockMode::Virtual && fireAt <= now;
    s.anyDeferred |= deferred;
    TimerRecord set{timer, dpc, due, fireAt, LONGLONG(period) * 10000, s.nextOrder++, deferred};
    if (record != nullptr) {
        *record = set;
        s.timers.Changed(record);
    } else {
        s.timers.Push(set);
    }
    s.Changed();
    return wasSet ? TRUE : FALSE;
}

BOOLEAN NTAPI KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) {
    return KeSetTimerEx(timer, dueTime, 0, dpc);
}

BOOLEAN NTAPI KeCancelTimer(PKTIMER timer) {
    internal::RequireIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
    RequireTimer(timer, "KeCancelTimer of");
    ClockState& s = State();
    std::lock_guard<ClockLock> guard(s.lock);
    TimerRecord* record = s.timers.Find(timer);
    if (record != nullptr)
        s.timers.Remove(record);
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
    tickCount->QuadPart = static_cast<LONGLONG>(InterruptTime()) / kClockTick;
}

ULONG NTAPI KeQueryTimeIncrement(VOID) {
    return ULONG(kClockTick);
}

LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
    if (frequency)
        frequency->QuadPart = 10000000;
    LARGE_INTEGER counter;
    counter.QuadPart = static_cast<LONGLONG>(InterruptTime());
    return counter;
}

} // extern "C"
