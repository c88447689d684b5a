// Time, timers and DPCs. One clock with two sources behind a small
// interface: the virtual one moves only when the host advances it, and then
// fires due timers in order and runs their DPCs on the advancing thread; the
// real one follows the monotonic clock, with a timer thread that expires
// timers and a DPC thread that runs the DPC queue.
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "internal.h"

namespace km {
namespace {

using Steady = std::chrono::steady_clock;

struct TimerRecord {
  LONGLONG due;     // nominal interrupt time of the next expiry
  LONGLONG fireAt;  // due with jitter applied
  LONG period;      // ms
  PKDPC dpc;
  uint64_t order;   // setting order, breaks ties between equal times
  bool deferred;    // set during an advance already due: waits for the next one
};

struct QueuedDpc {
  PKDPC dpc;
  uint64_t sequence;
};

class ClockSource {
 public:
  virtual ~ClockSource() = default;
  virtual LONGLONG Now() const = 0;
  virtual void Changed() = 0;  // timers or the DPC queue changed
};

struct ClockState;
ClockState &State();

class VirtualClock final : public ClockSource {
 public:
  LONGLONG now = 0;
  LONGLONG Now() const override { return now; }
  void Changed() override {}
};

class RealClock final : public ClockSource {
 public:
  LONGLONG base = 0;  // interrupt time at `origin`
  Steady::time_point origin;
  LONGLONG Now() const override {
    return base + std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - origin).count() / 100;
  }
  Steady::time_point SteadyAt(LONGLONG interruptTime) const {
    return origin + std::chrono::nanoseconds((interruptTime - base) * 100);
  }
  void Changed() override;
};

struct ClockState {
  std::mutex lock;
  std::condition_variable wake;     // timer and DPC threads
  std::condition_variable dpcDone;  // flushes
  VirtualClock virtualClock;
  RealClock realClock;
  ClockSource *clock = &virtualClock;
  ClockMode mode = ClockMode::Virtual;
  std::map<uintptr_t, TimerRecord> timers;  // set timers by address
  std::deque<QueuedDpc> queue;
  std::set<uint64_t> running;  // sequences of DPCs running now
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

  ~ClockState() { StopThreads(); }

  void StopThreads() {
    {
      std::lock_guard<std::mutex> guard(lock);
      stopThreads = true;
    }
    wake.notify_all();
    if (timerThread.joinable()) timerThread.join();
    if (dpcThread.joinable()) dpcThread.join();
    stopThreads = false;
  }
};

ClockState &State() {
  static ClockState state;
  return state;
}

void RealClock::Changed() { State().wake.notify_all(); }

[[noreturn]] void Misuse(const char *text) {
  std::fprintf(stderr, "kernel model: %s\n", text);
  std::fflush(stderr);
  std::abort();
}

LONGLONG Jitter(ClockState &s) {
  if (s.jitter <= 0) return 0;
  std::uniform_int_distribution<long long> spread(-s.jitter, s.jitter);
  return spread(s.random);
}

bool IsQueued(ClockState &s, PKDPC dpc) {
  for (const QueuedDpc &q : s.queue)
    if (q.dpc == dpc) return true;
  return false;
}

// Under the lock.
bool InsertDpc(ClockState &s, PKDPC dpc, PVOID argument1, PVOID argument2) {
  if (IsQueued(s, dpc)) return false;
  dpc->SystemArgument1 = argument1;
  dpc->SystemArgument2 = argument2;
  dpc->DpcData = dpc;  // marks it queued, as the platform's pointer does
  QueuedDpc entry{dpc, s.nextSequence++};
  if (dpc->Importance == HighImportance)
    s.queue.push_front(entry);
  else
    s.queue.push_back(entry);
  s.clock->Changed();
  return true;
}

// Under the lock: the set timer that fires first, if it fires by `limit`.
std::map<uintptr_t, TimerRecord>::iterator NextDue(ClockState &s, LONGLONG limit) {
  auto best = s.timers.end();
  for (auto it = s.timers.begin(); it != s.timers.end(); ++it) {
    if (it->second.fireAt > limit || it->second.deferred) continue;
    if (best == s.timers.end() || it->second.fireAt < best->second.fireAt ||
        (it->second.fireAt == best->second.fireAt && it->second.order < best->second.order))
      best = it;
  }
  return best;
}

// Under the lock: expires a timer at interrupt time `at`.
void Expire(ClockState &s, std::map<uintptr_t, TimerRecord>::iterator it, LONGLONG at) {
  PKTIMER timer = reinterpret_cast<PKTIMER>(it->first);
  TimerRecord record = it->second;
  s.expiries++;
  if (record.period > 0) {
    LONGLONG period = LONGLONG(record.period) * 10000;
    LONGLONG next = record.due + period;
    // A timer far behind (an absolute due time long past) restarts its
    // grid from now rather than firing once for every period it missed.
    if (next <= at) next = at + period;
    it->second.due = next;
    it->second.fireAt = next + Jitter(s);
    it->second.order = s.nextOrder++;
    timer->DueTime.QuadPart = next;
  } else {
    s.timers.erase(it);
    timer->Header.Inserted = 0;
  }
  internal::SignalTimerObject(timer);
  if (record.dpc) {
    LONGLONG systemTime = kBootSystemTime + at;
    InsertDpc(s, record.dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime & 0xFFFFFFFF)),
              reinterpret_cast<PVOID>(static_cast<ULONG_PTR>((systemTime >> 32) & 0xFFFFFFFF)));
  }
}

// Runs DPCs from the queue on this thread at DISPATCH_LEVEL. `lock` is held
// on entry and on return, released around each routine. With `onlyOne`,
// runs at most one.
void RunDpcs(ClockState &s, std::unique_lock<std::mutex> &lock, bool onlyOne) {
  while (!s.queue.empty()) {
    QueuedDpc entry = s.queue.front();
    s.queue.pop_front();
    PKDPC dpc = entry.dpc;
    dpc->DpcData = nullptr;
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID argument1 = dpc->SystemArgument1;
    PVOID argument2 = dpc->SystemArgument2;
    s.running.insert(entry.sequence);
    lock.unlock();
    internal::ThreadState &thread = internal::CurrentThread();
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    thread.dpcDepth++;
    routine(dpc, context, argument1, argument2);
    thread.dpcDepth--;
    if (thread.irql != DISPATCH_LEVEL) {
      BugCheck(kIrqlUnexpectedValue, thread.irql, DISPATCH_LEVEL, (ULONG_PTR)routine, (ULONG_PTR)dpc,
               "DPC routine " + internal::Hex((ULONG_PTR)routine) + " of DPC at " + internal::Hex((ULONG_PTR)dpc) +
                   " returned at IRQL " + std::to_string(thread.irql));
    }
    KfLowerIrql(old);
    lock.lock();
    s.running.erase(entry.sequence);
    s.dpcsRun++;
    s.dpcDone.notify_all();
    if (onlyOne) return;
  }
}

bool FlushedUpTo(ClockState &s, uint64_t target) {
  for (const QueuedDpc &q : s.queue)
    if (q.sequence <= target) return false;
  return s.running.empty() || *s.running.begin() > target;
}

void TimerThread() {
  ClockState &s = State();
  std::unique_lock<std::mutex> lock(s.lock);
  while (!s.stopThreads) {
    LONGLONG now = s.realClock.Now();
    auto due = NextDue(s, now);
    if (due != s.timers.end()) {
      Expire(s, due, now);
      continue;
    }
    auto next = NextDue(s, LLONG_MAX);
    if (next == s.timers.end())
      s.wake.wait(lock);
    else
      s.wake.wait_until(lock, s.realClock.SteadyAt(next->second.fireAt));
  }
}

void DpcThread() {
  ClockState &s = State();
  std::unique_lock<std::mutex> lock(s.lock);
  while (!s.stopThreads) {
    if (s.queue.empty()) {
      s.wake.wait(lock);
      continue;
    }
    RunDpcs(s, lock, true);
  }
}

}  // namespace

void SetClockMode(ClockMode mode) {
  ClockState &s = State();
  if (internal::CurrentThread().dpcDepth > 0) Misuse("SetClockMode called from a DPC");
  if (mode == s.mode) return;
  if (mode == ClockMode::Real) {
    std::lock_guard<std::mutex> guard(s.lock);
    s.realClock.base = s.virtualClock.now;
    s.realClock.origin = Steady::now();
    s.clock = &s.realClock;
    s.mode = mode;
    s.timerThread = std::thread(TimerThread);
    s.dpcThread = std::thread(DpcThread);
    return;
  }
  s.StopThreads();
  std::lock_guard<std::mutex> guard(s.lock);
  s.virtualClock.now = s.realClock.Now();
  s.clock = &s.virtualClock;
  s.mode = mode;
}

ClockMode GetClockMode() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().mode;
}

ULONGLONG InterruptTime() {
  std::lock_guard<std::mutex> guard(State().lock);
  return static_cast<ULONGLONG>(State().clock->Now());
}

LONGLONG SystemTime() { return kBootSystemTime + static_cast<LONGLONG>(InterruptTime()); }

void AdvanceTime(LONGLONG delta) {
  ClockState &s = State();
  if (delta < 0) Misuse("AdvanceTime with a negative interval");
  if (internal::CurrentThread().dpcDepth > 0) Misuse("AdvanceTime called from a DPC");
  std::unique_lock<std::mutex> lock(s.lock);
  if (s.mode != ClockMode::Virtual) Misuse("AdvanceTime needs the virtual clock");
  if (s.advancing) Misuse("AdvanceTime called while another advance runs");
  s.advancing = true;
  for (auto &entry : s.timers) entry.second.deferred = false;
  LONGLONG target = s.virtualClock.now + delta;
  RunDpcs(s, lock, false);
  for (;;) {
    auto due = NextDue(s, target);
    if (due == s.timers.end()) break;
    s.virtualClock.now = std::max(s.virtualClock.now, due->second.fireAt);
    Expire(s, due, s.virtualClock.now);
    RunDpcs(s, lock, false);
  }
  s.virtualClock.now = target;
  RunDpcs(s, lock, false);
  s.advancing = false;
}

void SetVirtualInterruptTime(ULONGLONG time) {
  ClockState &s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.mode != ClockMode::Virtual) Misuse("SetVirtualInterruptTime needs the virtual clock");
  s.virtualClock.now = static_cast<LONGLONG>(time);
}

void SetTimerJitter(LONGLONG maxDeviation, uint32_t seed) {
  ClockState &s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.jitter = maxDeviation > 0 ? maxDeviation : 0;
  s.random.seed(seed);
}

void RunQueuedDpcs() {
  ClockState &s = State();
  if (internal::CurrentThread().dpcDepth > 0) Misuse("RunQueuedDpcs called from a DPC");
  std::unique_lock<std::mutex> lock(s.lock);
  if (s.mode == ClockMode::Virtual) {
    RunDpcs(s, lock, false);
    return;
  }
  uint64_t target = s.nextSequence - 1;
  s.dpcDone.wait(lock, [&] { return FlushedUpTo(s, target); });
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

void internal::CheckNoTimerOrDpcIn(const void *begin, size_t size) {
  ClockState &s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  uintptr_t first = reinterpret_cast<uintptr_t>(begin);
  uintptr_t end = first + size;
  auto timer = s.timers.lower_bound(first);
  if (timer != s.timers.end() && timer->first < end) {
    BugCheck(kTimerOrDpcInvalid, 0, timer->first, first, end,
             "freeing pool at " + Hex(first) + " size " + std::to_string(size) + " that holds the set timer at " +
                 Hex(timer->first));
  }
  for (const QueuedDpc &q : s.queue) {
    uintptr_t dpc = reinterpret_cast<uintptr_t>(q.dpc);
    if (dpc >= first && dpc < end) {
      BugCheck(kTimerOrDpcInvalid, 1, dpc, first, end,
               "freeing pool at " + Hex(first) + " size " + std::to_string(size) + " that holds the queued DPC at " +
                   Hex(dpc));
    }
  }
}

void internal::ResetClock() {
  ClockState &s = State();
  s.StopThreads();
  std::lock_guard<std::mutex> guard(s.lock);
  s.clock = &s.virtualClock;
  s.mode = ClockMode::Virtual;
  s.virtualClock.now = 0;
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

}  // namespace km

using namespace km;

extern "C" {

VOID NTAPI KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
  ClockState &s = State();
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
  ClockState &s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return InsertDpc(s, dpc, argument1, argument2) ? TRUE : FALSE;
}

BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC dpc) {
  ClockState &s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
    if (it->dpc == dpc) {
      s.queue.erase(it);
      dpc->DpcData = nullptr;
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

VOID NTAPI KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance) { dpc->Importance = (UCHAR)importance; }

VOID NTAPI KeSetTargetProcessorDpc(PRKDPC dpc, CCHAR number) { dpc->Number = (USHORT)number; }

VOID NTAPI KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
  ClockState &s = State();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.timers.count(reinterpret_cast<uintptr_t>(timer))) {
      BugCheck(kTimerOrDpcInvalid, 0, (ULONG_PTR)timer, 0, 0,
               "KeInitializeTimer of the set timer at " + internal::Hex((ULONG_PTR)timer));
    }
  }
  memset(timer, 0, sizeof *timer);
  timer->Header.Type = type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
  timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
}

VOID NTAPI KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

BOOLEAN NTAPI KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc) {
  internal::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
  if (period < 0) {
    BugCheck(kDriverVerifierDetectedViolation, 0x1005, (ULONG_PTR)timer, (ULONG_PTR)period, 0,
             "KeSetTimerEx of the timer at " + internal::Hex((ULONG_PTR)timer) + " with the negative period " +
                 std::to_string(period));
  }
  ClockState &s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  LONGLONG now = s.clock->Now();
  // Negative: relative to now. Positive: an absolute system time, which
  // may lie in the past; the timer then expires at once.
  LONGLONG due = dueTime.QuadPart < 0 ? now - dueTime.QuadPart : dueTime.QuadPart - kBootSystemTime;
  uintptr_t key = reinterpret_cast<uintptr_t>(timer);
  bool wasSet = s.timers.erase(key) != 0;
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
  s.timers[key] = TimerRecord{due, fireAt, period, dpc, s.nextOrder++, deferred};
  s.clock->Changed();
  return wasSet ? TRUE : FALSE;
}

BOOLEAN NTAPI KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) { return KeSetTimerEx(timer, dueTime, 0, dpc); }

BOOLEAN NTAPI KeCancelTimer(PKTIMER timer) {
  internal::RequireIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
  ClockState &s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  bool wasSet = s.timers.erase(reinterpret_cast<uintptr_t>(timer)) != 0;
  timer->Header.Inserted = 0;
  return wasSet ? TRUE : FALSE;
}

BOOLEAN NTAPI KeReadStateTimer(PKTIMER timer) {
  std::lock_guard<std::mutex> guard(internal::DispatcherLock());
  return timer->Header.SignalState > 0 ? TRUE : FALSE;
}

ULONGLONG NTAPI KeQueryInterruptTime(VOID) { return InterruptTime(); }

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER currentTime) { currentTime->QuadPart = SystemTime(); }

VOID NTAPI KeQueryTickCount(PLARGE_INTEGER tickCount) {
  tickCount->QuadPart = static_cast<LONGLONG>(InterruptTime()) / 156250;
}

ULONG NTAPI KeQueryTimeIncrement(VOID) { return 156250; }

LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
  if (frequency) frequency->QuadPart = 10000000;
  LARGE_INTEGER counter;
  counter.QuadPart = static_cast<LONGLONG>(InterruptTime());
  return counter;
}

}  // extern "C"
