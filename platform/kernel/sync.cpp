// Per-thread IRQL, spin locks, and the dispatcher objects (events, mutexes,
// semaphores, timers) with their waits. One lock guards every dispatcher
// object's state, which lives in the object itself as on the platform.
#include <chrono>
#include <thread>

#include "internal.h"

namespace km::internal {

constinit thread_local ThreadState t_currentThread;

std::vector<PKMUTEX>& HeldMutexes() {
    thread_local std::vector<PKMUTEX> held;
    return held;
}

std::mutex& DispatcherLock() {
    static std::mutex lock;
    return lock;
}

std::condition_variable& DispatcherSignalled() {
    static std::condition_variable signalled;
    return signalled;
}

void SignalTimerObject(PKTIMER timer) {
    {
        std::lock_guard<std::mutex> guard(DispatcherLock());
        timer->Header.SignalState = 1;
    }
    DispatcherSignalled().notify_all();
}

void ResetSync() {
    CurrentThread() = ThreadState{};
    HeldMutexes().clear();
}

void RaisedBelowCurrent(KIRQL current, KIRQL newIrql) {
    BugCheck(kIrqlNotGreaterOrEqual, current, newIrql, 0, 0,
             "KeRaiseIrql from IRQL " + std::to_string(current) + " to the lower IRQL " +
                 std::to_string(newIrql));
}

void LoweredAboveCurrent(KIRQL current, KIRQL newIrql) {
    BugCheck(kIrqlNotLessOrEqual, current, newIrql, 0, 0,
             "KeLowerIrql from IRQL " + std::to_string(current) + " to the higher IRQL " +
                 std::to_string(newIrql));
}

namespace {

std::string Object(const char* kind, const void* address) {
    return std::string(kind) + " at " + Hex((ULONG_PTR)address);
}

ULONG MutexLevel(PKMUTEX mutex) {
    // The level is kept in the list entry's spare half, which the model does
    // not link anywhere.
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(mutex->MutantListEntry.Blink));
}

// Whether a wait on `object` is satisfied now; if so, takes it (the side
// effect of a satisfied wait). Called under the dispatcher lock.
bool TryAcquire(DISPATCHER_HEADER* header, ThreadState& thread) {
    switch (header->Type) {
        case EventNotificationObject:
        case TimerNotificationObject: return header->SignalState > 0;
        case EventSynchronizationObject:
        case TimerSynchronizationObject:
            if (header->SignalState <= 0)
                return false;
            header->SignalState = 0;
            return true;
        case SemaphoreObject:
            if (header->SignalState <= 0)
                return false;
            header->SignalState--;
            return true;
        case MutantObject: {
            PKMUTEX mutex = reinterpret_cast<PKMUTEX>(header);
            PKTHREAD self = reinterpret_cast<PKTHREAD>(&thread);
            if (header->SignalState > 0 || mutex->OwnerThread == self) {
                mutex->OwnerThread = self;
                if (header->SignalState-- == 1)
                    HeldMutexes().push_back(mutex);
                return true;
            }
            return false;
        }
        default:
            BugCheck(kDriverVerifierDetectedViolation, 0x1001, (ULONG_PTR)header, header->Type, 0,
                     Object("wait on an object of unknown type", header) + " (type " +
                         std::to_string(header->Type) + ")");
    }
}

// Whether `header` begins an object that KeInitializeEvent, -Mutex,
// -Semaphore or -Timer(Ex) made: a type they set, with the size in LONGs
// that goes with it. Storage they never saw (the pool's fill pattern,
// zeroes) is none.
bool IsInitialisedObject(const DISPATCHER_HEADER* header) {
    switch (header->Type) {
        case EventNotificationObject:
        case EventSynchronizationObject: return header->Size == sizeof(KEVENT) / sizeof(LONG);
        case MutantObject: return header->Size == sizeof(KMUTEX) / sizeof(LONG);
        case SemaphoreObject: return header->Size == sizeof(KSEMAPHORE) / sizeof(LONG);
        case TimerNotificationObject:
        case TimerSynchronizationObject: return header->Size == sizeof(KTIMER) / sizeof(LONG);
        default: return false;
    }
}

[[noreturn, gnu::noinline, gnu::cold]] void
NotAnObject(const char* what, const char* noun, const char* kind, const DISPATCHER_HEADER* header) {
    BugCheck(kDriverVerifierDetectedViolation, 0x1001, (ULONG_PTR)header, header->Type,
             header->Size,
             std::string(what) + " the " + Object(noun, header) + ", which is not an initialised " +
                 kind + " (type " + std::to_string(header->Type) + ", size " +
                 std::to_string(header->Size) + ")");
}

void CheckMutexLevel(PKMUTEX mutex, ThreadState& thread) {
    if (mutex->OwnerThread == reinterpret_cast<PKTHREAD>(&thread))
        return; // recursion
    ULONG level = MutexLevel(mutex);
    for (PKMUTEX held : HeldMutexes()) {
        if (MutexLevel(held) > level) {
            BugCheck(kMutexLevelNumberViolation, (ULONG_PTR)mutex, level, (ULONG_PTR)held,
                     MutexLevel(held),
                     Object("mutex", mutex) + " of level " + std::to_string(level) +
                         " acquired while holding " + Object("mutex", held) + " of level " +
                         std::to_string(MutexLevel(held)));
        }
    }
}

std::chrono::steady_clock::duration RealTimeout(PLARGE_INTEGER timeout) {
    LONGLONG t = timeout->QuadPart;
    LONGLONG relative = t < 0 ? -t : t - SystemTime();
    if (relative < 0)
        relative = 0;
    return std::chrono::nanoseconds(relative * 100);
}

} // namespace
} // namespace km::internal

using namespace km;
using namespace km::internal;

namespace {

// A signal whose caller asks to wait next (Wait TRUE) hands the caller back
// at DISPATCH_LEVEL, ready for that wait, which returns the thread to its
// own IRQL. Only a caller at APC_LEVEL or below may ask: one at
// DISPATCH_LEVEL could not wait next.
void RequireWaitNextAllowed(BOOLEAN wait, const char* what) {
    if (wait)
        RequireIrqlAtMost(APC_LEVEL, what);
}
void HoldForWaitNext(BOOLEAN wait) {
    if (!wait)
        return;
    ThreadState& thread = CurrentThread();
    thread.waitIrql = RaiseIrql(DISPATCH_LEVEL);
    thread.waitNext = true;
}
// At the start of every wait.
void EndWaitNext(ThreadState& thread) {
    if (thread.waitNext) [[unlikely]] {
        thread.waitNext = false;
        LowerIrql(thread.waitIrql);
    }
}

} // namespace

extern "C" {

// ---------------------------------------------------------------- IRQL
KIRQL NTAPI KeGetCurrentIrql(VOID) {
    return CurrentThread().irql;
}

KIRQL FASTCALL KfRaiseIrql(KIRQL newIrql) {
    return RaiseIrql(newIrql);
}

VOID FASTCALL KfLowerIrql(KIRQL newIrql) {
    LowerIrql(newIrql);
}

KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID) {
    return KfRaiseIrql(DISPATCH_LEVEL);
}

PKTHREAD NTAPI KeGetCurrentThread(VOID) {
    return CurrentKThread();
}
PETHREAD NTAPI PsGetCurrentThread(VOID) {
    return reinterpret_cast<PETHREAD>(CurrentKThread());
}
// Processors are not modelled one by one: every thread, a DPC held on the
// second processor included, reports processor 0.
ULONG NTAPI KeGetCurrentProcessorNumber(VOID) {
    return 0;
}

// ---------------------------------------------------------------- spin locks
VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK lock) {
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

} // extern "C"

namespace {

// The stops of the spin-lock rules, out of the way of the lock's own path.
[[noreturn, gnu::noinline, gnu::cold]] void AcquiredBelowDispatch(PKSPIN_LOCK lock, KIRQL irql) {
    BugCheck(kIrqlNotGreaterOrEqual, (ULONG_PTR)lock, irql, 0, 0,
             Object("spin lock", lock) + " acquired at DPC level from IRQL " +
                 std::to_string(irql));
}
[[noreturn, gnu::noinline, gnu::cold]] void AcquiredAgain(PKSPIN_LOCK lock) {
    BugCheck(kDriverVerifierDetectedViolation, 0x1002, (ULONG_PTR)lock, 0, 0,
             Object("spin lock", lock) + " acquired again by the thread that holds it");
}
// A thread below DISPATCH_LEVEL that still holds a spin lock has lowered its
// IRQL under the lock: it can be switched out holding it, and whoever spins
// for the lock meanwhile spins for ever. KeReleaseSpinLock itself runs at
// DISPATCH_LEVEL exactly, where its acquire left the thread (the verifier's
// 0x32); the release from DPC level at DISPATCH_LEVEL or above.
[[noreturn, gnu::noinline, gnu::cold]] void ReleasedAtOtherIrql(PKSPIN_LOCK lock, KIRQL irql) {
    BugCheck(kDriverVerifierDetectedViolation, 0x32, irql, (ULONG_PTR)lock, 0,
             "KeReleaseSpinLock of the " + Object("spin lock", lock) + " at IRQL " +
                 std::to_string(irql) + ", not DISPATCH_LEVEL");
}
[[noreturn, gnu::noinline, gnu::cold]] void ReleasedBelowDispatch(PKSPIN_LOCK lock, KIRQL irql) {
    BugCheck(kIrqlNotGreaterOrEqual, (ULONG_PTR)lock, irql, 0, 0,
             Object("spin lock", lock) + " released at DPC level from IRQL " +
                 std::to_string(irql));
}
[[noreturn, gnu::noinline, gnu::cold]] void ReleasedByOther(PKSPIN_LOCK lock) {
    BugCheck(kDriverVerifierDetectedViolation, 0x1003, (ULONG_PTR)lock, 0, 0,
             Object("spin lock", lock) + " released by a thread that does not hold it");
}

inline bool TrySpinLock(PKSPIN_LOCK lock, ULONG_PTR self) {
    ULONG_PTR expected = 0;
    return __atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

// A lock another thread holds: yields until it is free. (Apart, so that the
// free lock's path keeps to a few registers.)
[[gnu::noinline]] void WaitForSpinLock(PKSPIN_LOCK lock, ULONG_PTR self) {
    do
        std::this_thread::yield();
    while (!TrySpinLock(lock, self));
}

// Takes the lock for a thread at DISPATCH_LEVEL or above.
inline void TakeSpinLock(PKSPIN_LOCK lock) {
    const ULONG_PTR self = reinterpret_cast<ULONG_PTR>(CurrentKThread());
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == self) [[unlikely]]
        AcquiredAgain(lock);
    if (!TrySpinLock(lock, self)) [[unlikely]]
        WaitForSpinLock(lock, self);
}

inline void AcquireAtDispatch(PKSPIN_LOCK lock) {
    RequireIrqlAtMost(HIGH_LEVEL, "KeAcquireSpinLockAtDpcLevel");
    const KIRQL irql = CurrentThread().irql;
    if (irql < DISPATCH_LEVEL) [[unlikely]]
        AcquiredBelowDispatch(lock, irql);
    TakeSpinLock(lock);
}

inline void ReleaseAtDispatch(PKSPIN_LOCK lock) {
    const ULONG_PTR self = reinterpret_cast<ULONG_PTR>(CurrentKThread());
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) != self) [[unlikely]]
        ReleasedByOther(lock);
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

} // namespace

extern "C" {

VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    AcquireAtDispatch(lock);
}

VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
    const KIRQL irql = CurrentThread().irql;
    if (irql < DISPATCH_LEVEL) [[unlikely]]
        ReleasedBelowDispatch(lock, irql);
    ReleaseAtDispatch(lock);
}

KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK lock) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
    const KIRQL old = RaiseIrql(DISPATCH_LEVEL);
    TakeSpinLock(lock); // at DISPATCH_LEVEL now
    return old;
}

VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
    const KIRQL irql = CurrentThread().irql;
    if (irql != DISPATCH_LEVEL) [[unlikely]]
        ReleasedAtOtherIrql(lock, irql);
    ReleaseAtDispatch(lock);
    LowerIrql(newIrql);
}

// ---------------------------------------------------------------- events
// Not modelled, here and in the mutex and semaphore releases: the priority
// increment (the model's threads have no priorities) and the Wait argument
// (a release with it does not keep the dispatcher for the caller's wait).
VOID NTAPI KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    memset(event, 0, sizeof *event);
    event->Header.Type =
        type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    event->Header.SignalState = state ? 1 : 0;
}

LONG NTAPI KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN wait) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    RequireWaitNextAllowed(wait, "KeSetEvent with Wait TRUE");
    const DISPATCHER_HEADER* header = &event->Header;
    if (header->Type > EventSynchronizationObject || !IsInitialisedObject(header)) [[unlikely]] {
        NotAnObject("KeSetEvent of", "event", "event", header);
    }
    LONG previous;
    {
        std::lock_guard<std::mutex> guard(DispatcherLock());
        previous = event->Header.SignalState;
        event->Header.SignalState = 1;
    }
    DispatcherSignalled().notify_all();
    HoldForWaitNext(wait);
    return previous;
}

LONG NTAPI KePulseEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait) {
    LONG previous = KeSetEvent(event, increment, wait);
    std::this_thread::yield();
    KeResetEvent(event);
    return previous;
}

LONG NTAPI KeResetEvent(PRKEVENT event) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
    std::lock_guard<std::mutex> guard(DispatcherLock());
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 0;
    return previous;
}

VOID NTAPI KeClearEvent(PRKEVENT event) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeClearEvent");
    std::lock_guard<std::mutex> guard(DispatcherLock());
    event->Header.SignalState = 0;
}

LONG NTAPI KeReadStateEvent(PRKEVENT event) {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    return event->Header.SignalState;
}

// ---------------------------------------------------------------- mutexes
VOID NTAPI KeInitializeMutex(PRKMUTEX mutex, ULONG level) {
    memset(mutex, 0, sizeof *mutex);
    mutex->Header.Type = MutantObject;
    mutex->Header.Size = sizeof(KMUTEX) / sizeof(LONG);
    mutex->Header.SignalState = 1;
    mutex->MutantListEntry.Blink = reinterpret_cast<PLIST_ENTRY>(static_cast<ULONG_PTR>(level));
    mutex->ApcDisable = 1;
}

LONG NTAPI KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseMutex");
    RequireWaitNextAllowed(wait, "KeReleaseMutex with Wait TRUE");
    ThreadState& thread = CurrentThread();
    LONG previous;
    {
        std::lock_guard<std::mutex> guard(DispatcherLock());
        if (mutex->OwnerThread != reinterpret_cast<PKTHREAD>(&thread) ||
            mutex->Header.SignalState > 0) {
            BugCheck(kThreadNotMutexOwner, (ULONG_PTR)mutex, (ULONG_PTR)mutex->OwnerThread,
                     (ULONG_PTR)&thread, 0,
                     Object("mutex", mutex) + (mutex->Header.SignalState > 0
                                                   ? " released while not held"
                                                   : " released by a thread that does not own it"));
        }
        previous = mutex->Header.SignalState;
        if (++mutex->Header.SignalState == 1) {
            mutex->OwnerThread = nullptr;
            auto& held = HeldMutexes();
            for (auto it = held.begin(); it != held.end(); ++it) {
                if (*it == mutex) {
                    held.erase(it);
                    break;
                }
            }
        }
    }
    DispatcherSignalled().notify_all();
    HoldForWaitNext(wait);
    return previous;
}

LONG NTAPI KeReadStateMutex(PRKMUTEX mutex) {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    return mutex->Header.SignalState;
}

// ---------------------------------------------------------------- semaphores
VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit) {
    memset(semaphore, 0, sizeof *semaphore);
    semaphore->Header.Type = SemaphoreObject;
    semaphore->Header.Size = sizeof(KSEMAPHORE) / sizeof(LONG);
    semaphore->Header.SignalState = count;
    semaphore->Limit = limit;
}

LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseSemaphore");
    LONG previous;
    {
        std::lock_guard<std::mutex> guard(DispatcherLock());
        previous = semaphore->Header.SignalState;
        if (adjustment <= 0 || previous > semaphore->Limit - adjustment) {
            BugCheck(kDriverVerifierDetectedViolation, 0x1004, (ULONG_PTR)semaphore, previous,
                     adjustment,
                     Object("semaphore", semaphore) + " released past its limit " +
                         std::to_string(semaphore->Limit));
        }
        semaphore->Header.SignalState = previous + adjustment;
    }
    DispatcherSignalled().notify_all();
    return previous;
}

LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE semaphore) {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    return semaphore->Header.SignalState;
}

// ---------------------------------------------------------------- waits
// The wait reason and processor mode change nothing, and an alertable wait
// is never alerted: the model has no APCs and no user-mode callers.
NTSTATUS NTAPI KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                                     PLARGE_INTEGER timeout) {
    ThreadState& thread = CurrentThread();
    EndWaitNext(thread);
    bool zeroTimeout = timeout && timeout->QuadPart == 0;
    if (thread.irql > DISPATCH_LEVEL || (thread.irql == DISPATCH_LEVEL && !zeroTimeout)) {
        BugCheck(kIrqlNotLessOrEqual, (ULONG_PTR)object, thread.irql, 0, 0,
                 "KeWaitForSingleObject at IRQL " + std::to_string(thread.irql) + " on " +
                     Object("object", object) +
                     (timeout ? " with a non-zero timeout" : " without a timeout"));
    }
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    if (!IsInitialisedObject(header)) [[unlikely]] {
        NotAnObject("KeWaitForSingleObject on", "object", "event, mutex, semaphore or timer",
                    header);
    }
    // The owner is read under the dispatcher's lock: another thread may be
    // releasing the mutex.
    std::unique_lock<std::mutex> guard(DispatcherLock());
    if (header->Type == MutantObject)
        CheckMutexLevel(static_cast<PKMUTEX>(object), thread);
    if (!timeout) {
        DispatcherSignalled().wait(guard, [&] { return TryAcquire(header, thread); });
        return STATUS_SUCCESS;
    }
    if (zeroTimeout)
        return TryAcquire(header, thread) ? STATUS_SUCCESS : STATUS_TIMEOUT;
    auto deadline = std::chrono::steady_clock::now() + RealTimeout(timeout);
    bool acquired = DispatcherSignalled().wait_until(guard, deadline,
                                                     [&] { return TryAcquire(header, thread); });
    return acquired ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    EndWaitNext(CurrentThread());
    RequireIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
    std::this_thread::sleep_for(RealTimeout(interval));
    return STATUS_SUCCESS;
}

VOID NTAPI KeStallExecutionProcessor(ULONG microSeconds) {
    std::this_thread::sleep_for(std::chrono::microseconds(microSeconds));
}

} // extern "C"

namespace km {
KIRQL CurrentIrql() {
    return CurrentThread().irql;
}

void CheckReturn(ReturnTo caller, const char* what) {
    ThreadState& thread = CurrentThread();
    const bool service = caller == ReturnTo::SystemService;
    if (thread.irql != PASSIVE_LEVEL) [[unlikely]] {
        BugCheck(service ? kIrqlGtZeroAtSystemService : kWorkerThreadReturnedAtBadIrql, 0,
                 thread.irql, 0, 0,
                 std::string(what) + " returned to its " + (service ? "client" : "system worker") +
                     " at IRQL " + std::to_string(thread.irql));
    }
    const std::vector<PKMUTEX>& held = HeldMutexes();
    if (!held.empty()) [[unlikely]] {
        BugCheck(kApcIndexMismatch, 0, 0, held.size(), service ? 0 : 1,
                 std::string(what) + " returned to its " + (service ? "client" : "system worker") +
                     " still holding " + Object("mutex", held.front()) +
                     (held.size() > 1 ? " and " + std::to_string(held.size() - 1) + " more" : ""));
    }
}
} // namespace km
