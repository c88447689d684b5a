// IRQL per thread, pageable code, events, mutexes and waits.
#include <ntddk.h>

#include <atomic>
#include <functional>
#include <thread>

#include "kernel_fixture.h"

namespace {

using Sync = KernelTest;

// Kernel waits take a negative time as relative to now, in units of 100 ns, and a positive one as
// an absolute date. So 100000 becomes a wait of 10 ms.
LARGE_INTEGER Relative(LONGLONG hundredNs) {
    LARGE_INTEGER t;
    t.QuadPart = -hundredNs;
    return t;
}

TEST_F(Sync, IrqlIsPerThreadAndRaiseAndLowerAreChecked) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    // Starts at a value the new thread should not report, so the PASSIVE_LEVEL found afterwards
    // must have been written by that thread.
    KIRQL other = HIGH_LEVEL;
    // The thread is started while this one is at DISPATCH_LEVEL and must not inherit that level.
    std::thread([&] { other = KeGetCurrentIrql(); }).join();
    EXPECT_EQ(other, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
    // Raising can only go up. The call asks for level 1 from level 2, and the two numbers after
    // the stop code are the current level and the one asked for.
    EXPECT_DEATH(AtDispatch([] {
                     KIRQL ignored;
                     KeRaiseIrql(APC_LEVEL, &ignored);
                 }),
                 STOP_REPORT("0x00000009", "IRQL_NOT_GREATER_OR_EQUAL") "\n\\(0x00000002, "
                                                                        "0x00000001, ");
    // The mirror case: a lower that would go up, from 0 to 2. The stop happens in the child
    // process, so this thread remains at PASSIVE_LEVEL.
    EXPECT_DEATH(KeLowerIrql(DISPATCH_LEVEL),
                 STOP_REPORT("0x0000000A", "IRQL_NOT_LESS_OR_EQUAL") "\n\\(0x00000000, "
                                                                     "0x00000002, ");
}

// A function of its own because the stop report names the routine that holds PAGED_CODE. Renaming
// it means changing the pattern that expects the name.
void PageableRoutine() {
    PAGED_CODE();
}

// Pageable code that goes on between the signal and its wait.
void PageableAfterASignalThatAsksForAWait(PKEVENT event) {
    // Asking for a wait next leaves the thread at DISPATCH_LEVEL, so the pageable call after it is
    // what stops. The final wait is not reached.
    KeSetEvent(event, IO_NO_INCREMENT, TRUE);
    PageableRoutine();
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
}

TEST_F(Sync, PageableCodeAndWaitsAtDispatchLevelStop) {
    // The same routine passes at PASSIVE_LEVEL, which shows that the stop below is due to the
    // level alone.
    PageableRoutine();
    EXPECT_DEATH(
        AtDispatch(PageableRoutine),
        STOP_REPORT("0x0000000A", "IRQL_NOT_LESS_OR_EQUAL") ".*pageable code PageableRoutine");
    KEVENT event;
    // Not signalled, so a wait on it would have to block, which is what DISPATCH_LEVEL forbids.
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    EXPECT_DEATH(
        AtDispatch([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); }),
        STOP_REPORT("0x0000000A", "IRQL_NOT_LESS_OR_EQUAL") ".*KeWaitForSingleObject at IRQL 2");
    // A short timeout is no excuse: the thread would still have to block for up to 10 ms.
    LARGE_INTEGER tenMs = Relative(100000);
    EXPECT_DEATH(
        AtDispatch([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &tenMs); }),
        STOP_REPORT("0x0000000A", "IRQL_NOT_LESS_OR_EQUAL"));
    // A zero timeout only polls, which DISPATCH_LEVEL code may do.
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    // Runs in the test's own process, unlike the cases above, as the call is expected to return.
    AtDispatch([&] {
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero),
                  STATUS_TIMEOUT);
    });
}

TEST_F(Sync, NotificationEventsStaySignalledSynchronizationEventsWakeOneWaiter) {
    KEVENT notification, synchronization;
    KeInitializeEvent(&notification, NotificationEvent, FALSE);
    KeInitializeEvent(&synchronization, SynchronizationEvent, FALSE);
    // Written by three threads and read by this one without a lock, so it has to be atomic.
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++) {
        waiters.emplace_back([&] {
            // The notification event is a common gate that lets all three threads through with one
            // set. After it they queue on the synchronization event, which lets them go one by
            // one.
            KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, nullptr);
            KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, nullptr);
            woken++;
        });
    }
    // The result is the state before the call, 0 for an event not yet signalled.
    EXPECT_EQ(KeSetEvent(&notification, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeReadStateEvent(&notification), 1); // stays signalled for all
    for (int released = 1; released <= 3; released++) {
        KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE); // lets exactly one through
        // Waits until at least this many threads have come through. The short sleep after it gives
        // a thread released by mistake time to count itself, so the equality check can catch it.
        while (woken < released)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(woken, released);
        // The wait that was satisfied has taken the signal, so the event is clear again without a
        // reset.
        EXPECT_EQ(KeReadStateEvent(&synchronization), 0);
    }
    // The threads use events and a counter that live on this stack, so they must end before the
    // function does.
    for (auto& t : waiters)
        t.join();
    // Returns the state before the reset, so 1 confirms that three waits left the notification
    // event signalled.
    EXPECT_EQ(KeResetEvent(&notification), 1);
    EXPECT_EQ(KeReadStateEvent(&notification), 0);
    LARGE_INTEGER timeout = Relative(20000); // 2 ms of real time
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &timeout),
              STATUS_TIMEOUT);
}

// KeSetEvent and KeReleaseMutex asked to be followed by a wait return at
// DISPATCH_LEVEL, and the wait goes back to the caller's IRQL; a caller that
// does something else meanwhile runs at DISPATCH_LEVEL, and one at
// DISPATCH_LEVEL already may not ask.
TEST_F(Sync, ASignalThatAsksForAWaitNextHoldsDispatchLevelUntilTheWait) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // The mutex must be owned first, since a release by a thread that does not own it stops.
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    KeReleaseMutex(&mutex, TRUE);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // A wait without a timeout at DISPATCH_LEVEL would normally stop. It is allowed here because
    // the release just before asked for it, and it brings the thread back to the level it had
    // before that release.
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // An ordinary release: the mutex is free again and the level stays where it was, ready for the
    // same check with an event.
    KeReleaseMutex(&mutex, FALSE);
    KeSetEvent(&event, IO_NO_INCREMENT, TRUE);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // The event is already signalled, so the wait in that routine would not block. What stops is
    // the pageable code run between the signal and the wait.
    EXPECT_DEATH(PageableAfterASignalThatAsksForAWait(&event),
                 STOP_REPORT("0x0000000A", "IRQL_NOT_LESS_OR_EQUAL") ".*pageable code");
    EXPECT_DEATH(AtDispatch([&] { KeSetEvent(&event, IO_NO_INCREMENT, TRUE); }),
                 STOP_REPORT("0x0000000A", "IRQL_NOT_LESS_OR_EQUAL") ".*KeSetEvent with Wait "
                                                                     "TRUE");
}

// An event is one only once KeInitializeEvent made it one. Storage from the
// pool (its fill pattern) or merely zeroed, set as the I/O manager sets a
// request's event or waited on, stops the model: the kernel would walk the
// wait list such storage holds.
TEST_F(Sync, AnEventThatWasNeverInitialisedStopsTheModelWhereItIsSetOrWaitedOn) {
    for (bool zeroed : {false, true}) {
        SCOPED_TRACE(zeroed ? "zeroed storage" : "the pool's fill pattern");
        // Allocated anew for each round, so the first round sees the pool's fill pattern and the
        // second sees zeros written over it.
        auto* event =
            static_cast<PKEVENT>(ExAllocatePoolWithTag(kNonPagedPool, sizeof(KEVENT), 'tvEU'));
        if (zeroed)
            memset(event, 0, sizeof *event);
        // A zero timeout makes the waits below polls. Were the bad object accepted, the test would
        // fail at once and not hang.
        LARGE_INTEGER now{};
        EXPECT_DEATH(
            KeSetEvent(event, IO_NO_INCREMENT, FALSE),
            STOP_REPORT("0x000000C4",
                        "DRIVER_VERIFIER_DETECTED_VIOLATION") "\n\\(0x00001001, "
                                                              ".*KeSetEvent of the event at .* "
                                                              "which is not an initialised event");
        EXPECT_DEATH(
            KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &now),
            STOP_REPORT(
                "0x000000C4",
                "DRIVER_VERIFIER_DETECTED_VIOLATION") ".*KeWaitForSingleObject on the object at .* "
                                                      "which is not an initialised "
                                                      "event, mutex, semaphore or timer");
        // The same storage works as soon as it is initialised: a poll times out, the set returns
        // the old state 0, and the next poll succeeds. The earlier stops happened in child
        // processes and left it as it was.
        KeInitializeEvent(event, NotificationEvent, FALSE);
        EXPECT_EQ(KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &now), STATUS_TIMEOUT);
        EXPECT_EQ(KeSetEvent(event, IO_NO_INCREMENT, FALSE), 0);
        EXPECT_EQ(KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &now), STATUS_SUCCESS);
        ExFreePool(event);
    }
}

// A semaphore counts its releases up to its limit and a satisfied wait
// takes one; a release past the limit is the releaser's fault.
TEST_F(Sync, ASemaphoreCountsUpToItsLimitAndAReleasePastItStops) {
    KSEMAPHORE semaphore;
    // Starts with a count of 0 and a limit of 2, so the first poll finds nothing to take.
    KeInitializeSemaphore(&semaphore, 0, 2);
    LARGE_INTEGER now{};
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &now),
              STATUS_TIMEOUT);
    // Returns the count before the release, 0. The count goes to 2, and the wait that follows
    // takes one and leaves 1.
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, IO_NO_INCREMENT, 2, FALSE), 0);
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &now),
              STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
    // From 1, releasing 2 would give 3, past the limit. The count here is still 1 afterwards,
    // since the stop is in the child, and a release of one then reaches exactly 2.
    EXPECT_DEATH(KeReleaseSemaphore(&semaphore, IO_NO_INCREMENT, 2, FALSE),
                 STOP_REPORT("0x000000C4", "DRIVER_VERIFIER_DETECTED_VIOLATION") "\n\\(0x00001004, "
                                                                                 ".*released past "
                                                                                 "its limit 2");
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, IO_NO_INCREMENT, 1, FALSE), 1);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 2);
}

TEST_F(Sync, MutexIsOwnerRecursiveAndExcludesOtherThreads) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // A free mutex reads as 1, the opposite of what a reader may expect from a flag that says
    // whether it is held.
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The owner may acquire again without blocking, but each acquire needs a release of its own
    // before another thread can get in.
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(mutex.OwnerThread, KeGetCurrentThread());
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        acquired = true;
        // A mutex has to be released by the thread that acquired it, so the second thread does
        // this itself.
        KeReleaseMutex(&mutex, FALSE);
    });
    KeReleaseMutex(&mutex, FALSE);
    // Gives the other thread time to get in wrongly after the first of the two releases.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(acquired); // still held once
    KeReleaseMutex(&mutex, FALSE);
    // Must come after the second release. Joining while this thread still held the mutex would
    // wait for ever.
    other.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(Sync, MutexReleasedByANonOwnerOrAgainstLevelsStops) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // Nobody holds the mutex yet, and the report says so. The next case has an owner, but a
    // different thread tries the release.
    EXPECT_DEATH(KeReleaseMutex(&mutex, FALSE),
                 STOP_REPORT("0x00000011", "THREAD_NOT_MUTEX_OWNER") ".*not held");
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    EXPECT_DEATH(std::thread([&] { KeReleaseMutex(&mutex, FALSE); }).join(),
                 STOP_REPORT("0x00000011", "THREAD_NOT_MUTEX_OWNER") ".*does not own it");
    KeReleaseMutex(&mutex, FALSE);

    // The numbers 5 and 2 are levels, and a thread holding one mutex may wait only for a higher
    // one.
    KMUTEX high, low;
    KeInitializeMutex(&high, 5);
    KeInitializeMutex(&low, 2);
    KeWaitForSingleObject(&low, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&high, Executive, KernelMode, FALSE, nullptr); // upwards is the order
    KeReleaseMutex(&high, FALSE);
    KeReleaseMutex(&low, FALSE);
    // Holding level 5 and then asking for level 2 is the wrong order. The lower mutex is free at
    // this point, so the stop is about the order and not about blocking.
    KeWaitForSingleObject(&high, Executive, KernelMode, FALSE, nullptr);
    EXPECT_DEATH(KeWaitForSingleObject(&low, Executive, KernelMode, FALSE, nullptr),
                 STOP_REPORT("0x0000000D", "MUTEX_LEVEL_NUMBER_VIOLATION") ".*level 2.*level 5");
    KeReleaseMutex(&high, FALSE);
}

// Each case misuses a spin lock once; the lock is free and the thread at
// PASSIVE_LEVEL when it starts.
KSPIN_LOCK g_lock;
const struct SpinLockMisuse {
    const char* label;
    // A plain function pointer, so the bodies cannot capture anything. That is why the lock they
    // share is a global.
    void (*body)();
    const char* stop;
} kSpinLockMisuses[] = {
    {"AcquiredAboveDispatch",
     [] {
         KIRQL old, ignored;
         KeRaiseIrql(HIGH_LEVEL, &old);
         KeAcquireSpinLock(&g_lock, &ignored);
     },
     STOP_REPORT("0x0000000A", "IRQL_NOT_LESS_OR_EQUAL") ".*KeAcquireSpinLock called at IRQL 31"},
    {"AcquiredAtDpcLevelFromPassive", [] { KeAcquireSpinLockAtDpcLevel(&g_lock); },
     STOP_REPORT("0x00000009", "IRQL_NOT_GREATER_OR_EQUAL") ".*acquired at DPC level from IRQL 0"},
    {"AcquiredAgain",
     [] {
         KIRQL old, ignored;
         KeAcquireSpinLock(&g_lock, &old);
         // The holder would be waiting for itself, as nobody else may release the lock, so the
         // second acquire stops instead of spinning.
         KeAcquireSpinLock(&g_lock, &ignored);
     },
     STOP_REPORT("0x000000C4", "DRIVER_VERIFIER_DETECTED_VIOLATION") "\n\\(0x00001002, "
                                                                     ".*acquired again"},
    {"ReleasedWhileFree", [] { KeReleaseSpinLock(&g_lock, DISPATCH_LEVEL); },
     STOP_REPORT("0x000000C4", "DRIVER_VERIFIER_DETECTED_VIOLATION") ".*IRQL 0, not DISPATCH"},
    // The IRQL was lowered under the lock: the thread could be switched out
    // holding it.
    {"ReleasedAfterLoweringIrql",
     [] {
         // The level passed to the release is where to go afterwards and does not excuse the
         // current one. The lock must be released at DISPATCH_LEVEL, and the report shows the
         // level found, 0.
         KIRQL old;
         KeAcquireSpinLock(&g_lock, &old);
         KeLowerIrql(old);
         KeReleaseSpinLock(&g_lock, old);
     },
     STOP_REPORT("0x000000C4", "DRIVER_VERIFIER_DETECTED_VIOLATION") ".*\\(0x00000032, 0x00000000, "
                                                                     ".*IRQL 0, not DISPATCH"},
    {"ReleasedAboveDispatch",
     [] {
         // Being higher is as wrong as being lower: this form of release wants DISPATCH_LEVEL
         // exactly, and the raise to 31 was not undone.
         KIRQL old, ignored;
         KeAcquireSpinLock(&g_lock, &old);
         KeRaiseIrql(HIGH_LEVEL, &ignored);
         KeReleaseSpinLock(&g_lock, old);
     },
     STOP_REPORT("0x000000C4", "DRIVER_VERIFIER_DETECTED_VIOLATION") ".*IRQL 31, not DISPATCH"},
    {"ReleasedFromDpcLevelAfterLoweringIrql",
     [] {
         // The DPC-level pair leaves the IRQL to the caller, so the caller must raise it first and
         // lower it only after the release. Here the last two steps are swapped.
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         KeAcquireSpinLockAtDpcLevel(&g_lock);
         KeLowerIrql(old);
         KeReleaseSpinLockFromDpcLevel(&g_lock);
     },
     STOP_REPORT("0x00000009", "IRQL_NOT_GREATER_OR_EQUAL") ".*released at DPC level from IRQL 0"},
    {"ReleasedByAnotherThread",
     [] {
         KIRQL old;
         KeAcquireSpinLock(&g_lock, &old);
         // The second thread raises its own IRQL first, because levels are per thread. With the
         // level correct, ownership is the one rule left to break.
         std::thread([] {
             KIRQL ignored;
             KeRaiseIrql(DISPATCH_LEVEL, &ignored);
             KeReleaseSpinLockFromDpcLevel(&g_lock);
         }).join();
     },
     STOP_REPORT("0x000000C4", "DRIVER_VERIFIER_DETECTED_VIOLATION") "\n\\(0x00001003, "
                                                                     ".*does not hold it"},
};

TEST_F(Sync, SpinLocksAreTakenAndGivenBackAtDispatchLevelByOneThread) {
    // In this style the child starts the program again and runs the test from the top, instead of
    // forking in the middle. Each child therefore initialises the lock and goes through the
    // correct uses before its misuse.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KeInitializeSpinLock(&g_lock);
    // The rules' own uses: from PASSIVE_LEVEL, and from DPC level above it.
    KIRQL old;
    KeAcquireSpinLock(&g_lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&g_lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // The DPC-level pair is allowed above DISPATCH_LEVEL too and does not change the level, so
    // this function restores it itself.
    KeRaiseIrql(HIGH_LEVEL, &old);
    KeAcquireSpinLockAtDpcLevel(&g_lock);
    KeReleaseSpinLockFromDpcLevel(&g_lock);
    KeLowerIrql(old);
    // Each misuse runs in its own child, so a lock left held or a raised level does not carry over
    // to the next case.
    for (const SpinLockMisuse& c : kSpinLockMisuses)
        EXPECT_DEATH(c.body(), c.stop) << c.label;
}

// The test below needs just its address to hand over. No request is sent there, so it is not
// called.
NTSTATUS NTAPI NoCompletion(PDEVICE_OBJECT, PIRP, PVOID) {
    return STATUS_SUCCESS;
}

// Routines a driver may call up to DISPATCH_LEVEL and no higher, each called
// once just above it (from an interrupt routine, or under a raise of the
// driver's own): the model stops naming it before it touches anything.
TEST_F(Sync, RoutinesAllowedUpToDispatchLevelStopAboveIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PDRIVER_OBJECT driver = km::CreateDriverObject(L"\\Driver\\CeilingTest");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    // The request, like the device and the event, is prepared at PASSIVE_LEVEL, so the level is
    // the one thing wrong with the calls below.
    PIRP irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(irp, nullptr);
    // Left uninitialised on purpose, as the calls that would initialise it are among those under
    // test and must stop before touching it.
    KTIMER timer;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    const struct {
        const char* name;
        // Unlike the spin lock table, these calls need the locals above, so they are capturing
        // lambdas held in std::function.
        std::function<void()> call;
    } cases[] = {
        {"IoAllocateIrp", [] { IoAllocateIrp(1, FALSE); }},
        {"IoFreeIrp", [&] { IoFreeIrp(irp); }},
        {"IoSetCompletionRoutineEx",
         [&] { IoSetCompletionRoutineEx(device, irp, NoCompletion, nullptr, TRUE, TRUE, TRUE); }},
        {"KeInitializeTimer", [&] { KeInitializeTimer(&timer); }},
        {"KeInitializeTimerEx", [&] { KeInitializeTimerEx(&timer, SynchronizationTimer); }},
        {"KeClearEvent", [&] { KeClearEvent(&event); }},
    };
    // The raise goes to 2 + 1 = 3, which is where the numbers in the pattern come from. The
    // routine's name is part of the pattern as well, so it must match what the model prints.
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL + 1, &old);
                c.call();
            },
            std::string(STOP_REPORT("0x0000000A", "IRQL_NOT_LESS_OR_EQUAL") ".*") + c.name +
                " called at IRQL 3, above 2")
            << c.name;
    }
    // The free under test ran in a child process, so this request still exists and has to be freed
    // here.
    IoFreeIrp(irp);
    IoDeleteDevice(device);
    km::DeleteDriverObject(driver);
}

TEST_F(Sync, InterlockedOperationsReturnThePlatformsValues) {
    volatile LONG value = 5;
    // Increment and decrement return the new value, while the exchange calls below return the old
    // one.
    EXPECT_EQ(InterlockedIncrement(&value), 6);
    EXPECT_EQ(InterlockedDecrement(&value), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&value, 10), 5); // the old value
    // Returns 15, the sum left by the add before it, and stores 1.
    EXPECT_EQ(InterlockedExchange(&value, 1), 15);
    EXPECT_EQ(InterlockedCompareExchange(&value, 7, 2), 1); // no match: unchanged
    // Returns 1 as the failed exchange did. The result alone tells a match only when compared with
    // the expected value, so the stored 7 is checked separately.
    EXPECT_EQ(InterlockedCompareExchange(&value, 7, 1), 1);
    EXPECT_EQ(value, 7);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&] {
            // Four threads add 10000 each to the 7 already there, which gives 40007. An update
            // lost between threads would leave the total lower.
            for (int k = 0; k < 10000; k++)
                InterlockedIncrement(&value);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(value, 40007);
}

} // namespace
