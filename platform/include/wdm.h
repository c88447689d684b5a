// The kernel's driver API as the host model provides it: IRQL, pool,
// interlocked operations, dispatcher objects and waits, timers and DPCs,
// time, driver and device objects, IRPs and the I/O manager, the registry,
// strings, debug output and bugchecks. Objects that drivers allocate or
// embed have the platform's x86 size and field offsets in the 32-bit build.
//
// The platform's enumerations are int-sized, and any int is one of their
// values: a caller may hand a driver a power state or pool type beyond the
// named ones, and the driver must be able to read it to reject it. Each
// enumeration here is therefore declared on int, as are those of the
// kernel-streaming and PortCls headers.
#pragma once

#include <ntdef.h>
#include <intrin.h>

// Gives a driver the kernel's types, constants and service prototypes under C linkage, and
// implements inline the small operations: list links, interlocked arithmetic and moves through an
// IRP's stack locations. Control enters a driver through the routines it stores in its
// DRIVER_OBJECT, and each request arrives as an IRP whose current IO_STACK_LOCATION holds that
// driver's parameters. To pass a request down, the driver either skips its own location or copies
// it to the next one, may then set a completion routine, and calls IofCallDriver. The copy must
// precede the completion routine, because it clears the next location's Control byte. The list
// functions take no lock, so their callers must serialise access.
EXTERN_C_START

// ---------------------------------------------------------------- IRQL
#define PASSIVE_LEVEL  0
#define LOW_LEVEL      0
#define APC_LEVEL      1
#define DISPATCH_LEVEL 2
#define CMCI_LEVEL     5
#define PROFILE_LEVEL  27
#define CLOCK1_LEVEL   28
#define CLOCK2_LEVEL   28
#define CLOCK_LEVEL    28
#define IPI_LEVEL      29
#define POWER_LEVEL    30
#define HIGH_LEVEL     31
#define SYNCH_LEVEL    (IPI_LEVEL - 2)

NTHALAPI KIRQL NTAPI KeGetCurrentIrql(VOID);
NTHALAPI KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql);
NTHALAPI VOID FASTCALL KfLowerIrql(KIRQL NewIrql);
NTHALAPI KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID);
// Stores the previous IRQL through b, and that value must later go to KeLowerIrql. Raising from
// PASSIVE_LEVEL to DISPATCH_LEVEL stores 0, and lowering with that 0 restores the starting level.
#define KeRaiseIrql(a, b) (*(b) = KfRaiseIrql(a))
#define KeLowerIrql(a)    KfLowerIrql(a)

// Pageable code checks the IRQL it runs at; the verifier names the function.
NTKERNELAPI VOID NTAPI KmCheckPagedCode(PCSTR Function);
// This has to be a macro: __func__ then expands inside the calling function and gives the caller's
// name.
#define PAGED_CODE()        KmCheckPagedCode(__func__)
#define PAGED_CODE_LOCKED() ((void)0)

// Assertions are checked in the host model whatever the build.
NTKERNELAPI VOID NTAPI KmAssertionFailed(PCSTR Expression, PCSTR File, ULONG Line);
// The condition is evaluated exactly once in every build, so side effects inside it do happen. The
// conditional form keeps the macro a single void expression, which can stand in an unbraced
// if/else.
#define ASSERT(exp)         ((exp) ? (void)0 : KmAssertionFailed(#exp, __FILE__, __LINE__))
#define ASSERTMSG(msg, exp) ((exp) ? (void)0 : KmAssertionFailed(msg, __FILE__, __LINE__))
#define NT_ASSERT(exp)      ASSERT(exp)

// ---------------------------------------------------------------- pool
typedef enum _POOL_TYPE : int {
    NonPagedPool = 0,
    // An alias for the value 0, so a switch cannot have separate cases for this name and
    // NonPagedPool.
    NonPagedPoolExecute = NonPagedPool,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    DontUseThisType = 3,
    // Adding 4 to a base type gives its cache-aligned form: 0 becomes 4, PagedPool's 1 becomes 5,
    // and the must-succeed 2 becomes 6.
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolCacheAlignedMustS = 6,
    // Not an upper bound for the whole enumeration. The session and Nx types below have values
    // from 32 to 544, so a test against this name would turn them away.
    MaxPoolType = 7,
    NonPagedPoolSession = 32,
    PagedPoolSession = 33,
    NonPagedPoolNx = 512,
    // The Nx types add 512 to an older type: 512 + 4 is the cache-aligned one here, and 512 + 32
    // gives the session one, 544.
    NonPagedPoolNxCacheAligned = 516,
    NonPagedPoolSessionNx = 544
} POOL_TYPE;

#if defined(__i386__)
#define MEMORY_ALLOCATION_ALIGNMENT 8
#else
#define MEMORY_ALLOCATION_ALIGNMENT 16
#endif

// By the platform's contract the block is not zeroed, and a failed allocation returns null, so
// test the pointer before use. The caller owns the block and gives it back with ExFreePoolWithTag
// and the same tag.
NTKERNELAPI PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
NTKERNELAPI VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);
NTKERNELAPI VOID NTAPI ExFreePool(PVOID P);

// ---------------------------------------------------------------- memory
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
#define RtlMoveMemory(Destination, Source, Length)  memmove((Destination), (Source), (Length))
// Source and destination must not overlap here, as memcpy leaves that undefined. Use RtlMoveMemory
// for overlapping ranges.
#define RtlCopyMemory(Destination, Source, Length)  memcpy((Destination), (Source), (Length))
// Length comes before Fill, the reverse of memset: RtlFillMemory(p, 16, 0xFF) becomes memset(p,
// 0xFF, 16).
#define RtlFillMemory(Destination, Length, Fill)    memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length)          memset((Destination), 0, (Length))
// Returns the number of leading bytes that match, not an ordering. Equal blocks therefore return
// Length, whereas memcmp returns 0 for them.
NTSYSAPI SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

// Describes one buffer by its page-aligned start plus an offset into that page. With 4 KB pages, a
// buffer at 0x12345 has StartVa 0x12000 and ByteOffset 0x345. Longer transfers may chain several
// of these through Next.
typedef struct _MDL {
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    struct _EPROCESS* Process;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;

// MappedSystemVa holds a usable kernel address only when this bit or MDL_SOURCE_IS_NONPAGED_POOL
// is set. Otherwise the pages must first be mapped, which MmGetSystemAddressForMdlSafe does on
// demand.
#define MDL_MAPPED_TO_SYSTEM_VA     0x0001
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004

typedef enum _MM_PAGE_PRIORITY : int {
    LowPagePriority,
    NormalPagePriority = 16,
    HighPagePriority = 32
} MM_PAGE_PRIORITY;
// Mapping can fail when system address space runs short. The result is then null, so the caller
// must check it before touching the buffer.
NTKERNELAPI PVOID NTAPI MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);
NTKERNELAPI PHYSICAL_ADDRESS NTAPI MmGetPhysicalAddress(PVOID BaseAddress);
// Covers this one MDL only. For a chain, the caller has to follow Next and add up the counts.
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)

// ---------------------------------------------------------------- doubly linked lists
inline VOID InitializeListHead(PLIST_ENTRY head) {
    // An empty list is a head linked to itself in both directions. Insertion and removal therefore
    // need no null checks, but a head that was never initialised would send them through stray
    // pointers.
    head->Flink = head->Blink = head;
}
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) {
    return head->Flink == head;
}
// Joins the two neighbours and leaves the entry's own links as they were, so removing it twice
// would write through stale pointers. With only A on head H, both neighbours are H and the result
// is TRUE. With A and B, removing A compares H with B and gives FALSE.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY before = entry->Blink, after = entry->Flink;
    before->Flink = after;
    after->Blink = before;
    return before == after; // TRUE when the list is now empty
}
// On an empty list Flink is the head, so the head itself comes back, never null. Test IsListEmpty
// first, or the head would be treated as a containing record.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY first = head->Flink;
    RemoveEntryList(first);
    return first;
}
// Paired with InsertTailList this takes entries in last-in, first-out order, while RemoveHeadList
// takes them first-in, first-out. An empty list again returns the head.
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
    PLIST_ENTRY last = head->Blink;
    RemoveEntryList(last);
    return last;
}
// The old last entry is read before head->Blink is overwritten. On an empty list it is the head
// itself, so last->Flink = entry also sets the head's Flink. The entry must not be on a list
// already, since its links are overwritten.
inline VOID InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}
// Mirror of InsertTailList: on an empty list first is the head, so first->Blink = entry sets the
// head's Blink as well.
inline VOID InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY first = head->Flink;
    entry->Flink = first;
    entry->Blink = head;
    first->Blink = entry;
    head->Flink = entry;
}

// ---------------------------------------------------------------- interlocked
#define KM_ATOMIC_ORDER __ATOMIC_SEQ_CST
inline LONG InterlockedIncrement(LONG volatile* Addend) {
    return __atomic_add_fetch(Addend, 1, KM_ATOMIC_ORDER);
}
// Returns the value after the subtraction. When a reference count falls to zero, exactly one
// caller sees 0, and that caller can destroy the object. Reading the count again afterwards would
// lose that guarantee.
inline LONG InterlockedDecrement(LONG volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, KM_ATOMIC_ORDER);
}
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, KM_ATOMIC_ORDER);
}
// Returns the value before the addition, while InterlockedAdd returns the value after it. With 5
// in memory and 3 added, this returns 5 and InterlockedAdd returns 8; memory holds 8 either way.
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, KM_ATOMIC_ORDER);
}
inline LONG InterlockedAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_add_fetch(Addend, Value, KM_ATOMIC_ORDER);
}
// Returns what the destination held before the call, so the swap took place exactly when the
// result equals the Comperand passed in. With 3 in memory, Comperand 3 and Exchange 7, it returns
// 3 and stores 7. With 4 in memory, it returns 4 and stores nothing.
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
    // On failure the builtin writes the value it found into the local Comperand; on success
    // Comperand already equals the old value. The false argument asks for the strong form: a weak
    // exchange could fail with matching values, and the caller would then take the result for
    // success.
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, KM_ATOMIC_ORDER,
                                KM_ATOMIC_ORDER);
    return Comperand;
}
// Returns the old bits, which shows whether this call was the one that set a flag. Setting 0x2 in
// a word holding 0x1 returns 0x1 and leaves 0x3. InterlockedAnd and InterlockedXor also return the
// old value.
inline LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_or(Destination, Value, KM_ATOMIC_ORDER);
}
// To clear a flag, pass the complement of its mask. The returned old value tells whether the flag
// had been set.
inline LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_and(Destination, Value, KM_ATOMIC_ORDER);
}
inline LONG InterlockedXor(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_xor(Destination, Value, KM_ATOMIC_ORDER);
}
// Both halves change as one unit, also in the 32-bit build. Going from 0xFFFFFFFF to 0x100000000,
// another processor using these operations never sees the low half wrapped without the carry.
inline LONGLONG InterlockedIncrement64(LONGLONG volatile* Addend) {
    return __atomic_add_fetch(Addend, 1, KM_ATOMIC_ORDER);
}
inline LONGLONG InterlockedDecrement64(LONGLONG volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, KM_ATOMIC_ORDER);
}
inline LONGLONG InterlockedExchange64(LONGLONG volatile* Target, LONGLONG Value) {
    return __atomic_exchange_n(Target, Value, KM_ATOMIC_ORDER);
}
inline LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* Addend, LONGLONG Value) {
    return __atomic_fetch_add(Addend, Value, KM_ATOMIC_ORDER);
}
// Same protocol as the 32-bit version: compare the result with the Comperand passed in to learn
// whether the exchange happened.
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* Destination, LONGLONG Exchange,
                                             LONGLONG Comperand) {
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, KM_ATOMIC_ORDER,
                                KM_ATOMIC_ORDER);
    return Comperand;
}
// Swapping in null hands the old pointer to exactly one of several racing callers, which makes
// this suitable for taking over ownership.
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return __atomic_exchange_n(Target, Value, KM_ATOMIC_ORDER);
}
// With a null Comperand this installs a pointer once: a null result means the caller's pointer
// went in, and a non-null result is the pointer another caller installed earlier.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                               PVOID Comperand) {
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, KM_ATOMIC_ORDER,
                                KM_ATOMIC_ORDER);
    return Comperand;
}
// A full fence that orders memory accesses around it. It does not make a separate read and write
// atomic.
#define KeMemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define MemoryBarrier()   __atomic_thread_fence(__ATOMIC_SEQ_CST)

// ---------------------------------------------------------------- dispatcher objects
typedef struct _KTHREAD *PKTHREAD, *PRKTHREAD;
typedef struct _ETHREAD* PETHREAD;
typedef struct _EPROCESS* PEPROCESS;
typedef struct _KPROCESS* PKPROCESS;

typedef enum _KOBJECTS : int {
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    ProcessObject = 3,
    QueueObject = 4,
    SemaphoreObject = 5,
    ThreadObject = 6,
    GateObject = 7,
    // The two timer values are 8 plus the TIMER_TYPE, just as the event values 0 and 1 equal the
    // EVENT_TYPE.
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
    DpcObject = 19,
    ThreadedDpcObject = 24
} KOBJECTS;

// This is the first member of events, mutexes, semaphores and timers. KeWaitForSingleObject takes
// a plain PVOID, so the header has to stay at offset 0 for the object to be recognised by its
// Type.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;     // KOBJECTS
    UCHAR Absolute; // timers: the due time was absolute
    // On x86 a KEVENT is 4 bytes of tags, 4 of state and 8 of list head, 16 bytes in all, which
    // makes 4 ULONGs.
    UCHAR Size;     // in ULONGs
    UCHAR Inserted; // timers: set
    LONG SignalState;
    // When empty, the head points at itself, so an initialised object must not be copied or moved
    // in memory.
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

typedef enum _EVENT_TYPE : int {
    // A notification event stays signalled until it is reset and releases all its waiters. A
    // synchronization event releases one waiter and resets itself. The two timer types differ in
    // the same way.
    NotificationEvent,
    SynchronizationEvent
} EVENT_TYPE;
typedef enum _TIMER_TYPE : int {
    NotificationTimer,
    SynchronizationTimer
} TIMER_TYPE;
typedef enum _WAIT_TYPE : int {
    WaitAll,
    WaitAny,
    WaitNotification,
    WaitDequeue
} WAIT_TYPE;
typedef enum _MODE : int {
    KernelMode,
    UserMode,
    MaximumMode
} MODE;

typedef enum _KWAIT_REASON : int {
    Executive,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    // The Wr names repeat the first seven reasons 7 places later: Executive is 0 and WrExecutive
    // is 7, up to UserRequest at 6 and WrUserRequest at 13.
    WrExecutive,
    WrFreePage,
    WrPageIn,
    WrPoolAllocation,
    WrDelayExecution,
    WrSuspended,
    WrUserRequest,
    WrEventPair,
    WrQueue,
    WrLpcReceive,
    WrLpcReply,
    WrVirtualMemory,
    WrPageOut,
    WrRendezvous,
    // Set explicitly, as the names above stop at WrRendezvous, which is 20. The values 21 to 36
    // have no name here.
    MaximumWaitReason = 37
} KWAIT_REASON;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

// A thread may take a mutex it already holds, and must release it as many times. SignalState goes
// 1, 0, -1 over two acquisitions, and two releases bring it back to 1.
typedef struct _KMUTANT {
    DISPATCHER_HEADER Header; // SignalState: 1 free, 1 - n held n times
    LIST_ENTRY MutantListEntry;
    struct _KTHREAD* RESTRICTED_POINTER OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

NTKERNELAPI VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the earlier signal state. Pass TRUE for Wait only when a Ke wait follows at once, since
// the routine may then return with the IRQL still raised for that wait to finish.
NTKERNELAPI LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
NTKERNELAPI LONG NTAPI KeResetEvent(PRKEVENT Event);
NTKERNELAPI VOID NTAPI KeClearEvent(PRKEVENT Event);
NTKERNELAPI LONG NTAPI KeReadStateEvent(PRKEVENT Event);
NTKERNELAPI LONG NTAPI KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);

NTKERNELAPI VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
// Returns the earlier SignalState. Zero means the state went from 0 to 1 and the mutex is free; a
// negative value means the thread still holds it.
NTKERNELAPI LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
NTKERNELAPI LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex);

NTKERNELAPI VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
NTKERNELAPI LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment,
                                          LONG Adjustment, BOOLEAN Wait);
NTKERNELAPI LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// A null Timeout waits without limit, zero only polls, a negative value is relative and a positive
// one absolute, in 100-ns units: 10 ms is -100000. STATUS_TIMEOUT counts as success for
// NT_SUCCESS, so compare for it explicitly. A wait that can block must run below DISPATCH_LEVEL.
NTKERNELAPI NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                                 KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                 PLARGE_INTEGER Timeout);
#define KeWaitForMutexObject KeWaitForSingleObject
// Interval follows the same sign rule as a wait's Timeout, so a delay of 1 ms is -10000.
NTKERNELAPI NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                  PLARGE_INTEGER Interval);
// Spins on the processor instead of yielding it, and counts in microseconds rather than 100-ns
// units, so keep the value small.
NTKERNELAPI VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds);

NTKERNELAPI PKTHREAD NTAPI KeGetCurrentThread(VOID);
NTKERNELAPI PETHREAD NTAPI PsGetCurrentThread(VOID);
NTKERNELAPI ULONG NTAPI KeGetCurrentProcessorNumber(VOID);

// Spin locks raise to DISPATCH_LEVEL while held. On x86 the raising pair
// are the HAL's fastcall routines, which the Ke names stand for.
NTKERNELAPI VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
NTHALAPI KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock);
NTHALAPI VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// The old IRQL is stored once the lock has been taken, and it must reach KeReleaseSpinLock
// unchanged. Acquiring at PASSIVE_LEVEL stores 0, the code then runs at 2, and the release goes
// back to 0.
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KfAcquireSpinLock(SpinLock))
#define KeReleaseSpinLock(SpinLock, NewIrql) KfReleaseSpinLock(SpinLock, NewIrql)
// Leaves the IRQL alone, so the caller must already be at DISPATCH_LEVEL. Pair it with
// KeReleaseSpinLockFromDpcLevel; the other release would need a saved IRQL that this call does not
// supply.
NTKERNELAPI VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

// ---------------------------------------------------------------- DPCs and timers
struct _KDPC;
// DeferredContext is the pointer given to KeInitializeDpc, while the two system arguments come
// from the KeInsertQueueDpc call that queued this run. An ordinary DPC runs at DISPATCH_LEVEL, so
// it must not block or touch pageable memory.
typedef VOID NTAPI KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext,
                                     PVOID SystemArgument1, PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef enum _KDPC_IMPORTANCE : int {
    LowImportance,
    MediumImportance,
    HighImportance,
    MediumHighImportance
} KDPC_IMPORTANCE;

typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    volatile USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    volatile PVOID DpcData; // non-null while queued
} KDPC, *PKDPC, *PRKDPC;

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    // Holds a point in time even when the caller passed a relative one. Set at interrupt time
    // 5,000,000 with -100,000, the timer is due at 5,100,000.
    ULARGE_INTEGER DueTime; // interrupt time of the next expiry
    LIST_ENTRY TimerListEntry;
    struct _KDPC* Dpc;
    // The unit differs from the due time's 100 ns. A timer that first fires after 10 ms and then
    // every 10 ms takes DueTime -100000 and Period 10. Zero makes it fire once.
    LONG Period; // ms
} KTIMER, *PKTIMER, *PRKTIMER;

NTKERNELAPI VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                       PVOID DeferredContext);
NTKERNELAPI VOID NTAPI KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                               PVOID DeferredContext);
// A DPC object can be queued only once at a time. If it is still waiting to run, the call returns
// FALSE and the new arguments are dropped, so data for each request needs its own queue.
NTKERNELAPI BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1,
                                           PVOID SystemArgument2);
// TRUE means the DPC was taken off the queue. FALSE does not prove that its routine has finished,
// as it may be running on another processor.
NTKERNELAPI BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc);
// Returns after the DPCs queued earlier have run. Call it after cancelling a timer and before
// freeing memory that the timer's DPC uses.
NTKERNELAPI VOID NTAPI KeFlushQueuedDpcs(VOID);
NTKERNELAPI VOID NTAPI KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);
NTKERNELAPI VOID NTAPI KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number);

NTKERNELAPI VOID NTAPI KeInitializeTimer(PKTIMER Timer);
NTKERNELAPI VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// Setting a timer that is already queued cancels the earlier setting first, and TRUE reports that
// case.
NTKERNELAPI BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
NTKERNELAPI BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period,
                                       PKDPC Dpc);
// TRUE means the timer was still queued. Its DPC may already have been queued by an expiry, so
// cancelling alone does not make the context free to release.
NTKERNELAPI BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer);
NTKERNELAPI BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer);

// ---------------------------------------------------------------- time
// Interrupt time: 100-ns units since the model's boot. System time: 100-ns
// units since 1601-01-01.
NTKERNELAPI ULONGLONG NTAPI KeQueryInterruptTime(VOID);
NTKERNELAPI VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
NTKERNELAPI VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount);
// The 100-ns units added per tick; multiply it by the tick count to get elapsed time. With an
// increment of 156,250, 64 ticks make 10,000,000 units, which is one second.
NTKERNELAPI ULONG NTAPI KeQueryTimeIncrement(VOID);
NTHALAPI LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);

// ---------------------------------------------------------------- bugcheck and debug output
NTKERNELAPI DECLSPEC_NORETURN VOID NTAPI KeBugCheckEx(ULONG BugCheckCode,
                                                      ULONG_PTR BugCheckParameter1,
                                                      ULONG_PTR BugCheckParameter2,
                                                      ULONG_PTR BugCheckParameter3,
                                                      ULONG_PTR BugCheckParameter4);
NTKERNELAPI DECLSPEC_NORETURN VOID NTAPI KeBugCheck(ULONG BugCheckCode);

// The attribute makes the compiler check the arguments against the format string: the string is
// parameter 1 and the values start at parameter 2.
ULONG __cdecl DbgPrint(PCSTR Format, ...) __attribute__((__format__(__printf__, 1, 2)));
ULONG __cdecl DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
    __attribute__((__format__(__printf__, 3, 4)));
#ifndef DBG
#define DBG 0
#endif
#if DBG
// The caller writes double parentheses, because the whole argument list travels as one macro
// argument: KdPrint(("n=%d", n)) becomes DbgPrint ("n=%d", n).
#define KdPrint(_x_)   DbgPrint _x_
#define KdPrintEx(_x_) DbgPrintEx _x_
#else
// The arguments vanish completely when DBG is 0, so nothing the driver relies on may be computed
// inside them.
#define KdPrint(_x_)
#define KdPrintEx(_x_)
#endif
#define KdBreakPoint()  ((void)0)
#define DbgBreakPoint() ((void)0)

// ---------------------------------------------------------------- strings
NTSYSAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
// Copies at most the destination's MaximumLength bytes and cuts off the rest without reporting it.
// Compare the lengths first when truncation matters.
NTSYSAPI VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString,
                                         PCUNICODE_STRING SourceString);
NTSYSAPI LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                            BOOLEAN CaseInSensitive);
NTSYSAPI BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                             BOOLEAN CaseInSensitive);
// Fails and leaves the destination as it was when the result would exceed MaximumLength. That
// limit and Length both count bytes, so each WCHAR takes two.
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination,
                                                       PCUNICODE_STRING Source);
// Only points the descriptor at the caller's characters and copies nothing, so the source must
// outlive it. RtlInitUnicodeString works the same way.
NTSYSAPI VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);

// ---------------------------------------------------------------- power
typedef enum _SYSTEM_POWER_STATE : int {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE, *PSYSTEM_POWER_STATE;
// Sizes arrays indexed by SYSTEM_POWER_STATE: 7 entries cover the states 0 to 6. Since any int may
// arrive as a state, check the range before using it as an index.
#define POWER_SYSTEM_MAXIMUM 7

typedef enum _DEVICE_POWER_STATE : int {
    PowerDeviceUnspecified = 0,
    // D0 has the value 1, not 0, because 0 stands for unspecified. Higher values mean less power,
    // up to D3 at 4.
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
} DEVICE_POWER_STATE, *PDEVICE_POWER_STATE;

// The union does not record which member is valid; a POWER_STATE_TYPE passed beside it decides.
// The same 4 reads as PowerSystemSleeping3 or as PowerDeviceD3.
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_STATE_TYPE : int {
    SystemPowerState = 0,
    DevicePowerState
} POWER_STATE_TYPE, *PPOWER_STATE_TYPE;

typedef enum _POWER_ACTION : int {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject,
    PowerActionDisplayOff
} POWER_ACTION, *PPOWER_ACTION;

typedef struct _DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    // Fills the word: the 18 one-bit flags above plus these 14 bits make 32. A new flag must take
    // its bit from here, or the fields below would move.
    ULONG Reserved : 14;
    ULONG Address;
    ULONG UINumber;
    // Indexed by system power state: each entry gives the highest-powered device state the device
    // can keep while the system is in that state.
    DEVICE_POWER_STATE DeviceState[POWER_SYSTEM_MAXIMUM];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

// ---------------------------------------------------------------- resources
typedef enum _INTERFACE_TYPE : int {
    // The -1 needs a signed underlying type, and an unsigned comparison would turn it into a very
    // large value.
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa,
    Eisa,
    MicroChannel,
    TurboChannel,
    PCIBus,
    VMEBus,
    NuBus,
    PCMCIABus,
    CBus,
    MPIBus,
    MPSABus,
    ProcessorInternal,
    InternalPowerBus,
    PNPISABus,
    PNPBus,
    Vmcs,
    ACPIBus,
    MaximumInterfaceType
} INTERFACE_TYPE, *PINTERFACE_TYPE;

typedef int CM_RESOURCE_TYPE;
#define CmResourceTypeNull           0
#define CmResourceTypePort           1
#define CmResourceTypeInterrupt      2
#define CmResourceTypeMemory         3
#define CmResourceTypeDma            4
#define CmResourceTypeDeviceSpecific 5
#define CmResourceTypeBusNumber      6

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpacked-not-aligned"
#pragma pack(push, 4)
// Packing to 4 puts the union directly after the four header bytes; the 8-byte Start would
// otherwise push it to offset 8. The x86 size is therefore 4 + 12 = 16 bytes, and arrays of
// descriptors rely on that stride.
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    // The descriptor's Type selects the valid member, using the CmResourceType values. Reading
    // another member would reinterpret the same bytes, for example an interrupt's Level and Vector
    // as a Start address.
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Port;
        struct {
            ULONG Level;
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
        struct {
            ULONG Channel;
            ULONG Port;
            ULONG Reserved1;
        } Dma;
        struct {
            ULONG Data[3];
        } DevicePrivate;
        struct {
            // This many bytes of data follow the descriptor itself, so the next record cannot be
            // reached by plain array indexing.
            ULONG DataSize;
            ULONG Reserved1;
            ULONG Reserved2;
        } DeviceSpecificData;
    } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;
#pragma pack(pop)
#pragma GCC diagnostic pop

typedef struct _CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    // Declared with one element but holding Count of them. On x86 the fixed part is 8 bytes and
    // each descriptor 16, so three descriptors take 56 bytes, more than sizeof reports.
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;

typedef struct _CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
} CM_FULL_RESOURCE_DESCRIPTOR, *PCM_FULL_RESOURCE_DESCRIPTOR;

typedef struct _CM_RESOURCE_LIST {
    ULONG Count;
    // Each element ends in an array of variable length, so List[1] is in the right place only when
    // the first element holds exactly one partial descriptor. Otherwise step past the actual
    // descriptors.
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
} CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;

// ---------------------------------------------------------------- driver and device objects
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _IRP;
typedef struct _FILE_OBJECT* PFILE_OBJECT;
typedef struct _VPB* PVPB;
typedef struct _IO_TIMER* PIO_TIMER;
typedef struct _FAST_IO_DISPATCH* PFAST_IO_DISPATCH;
typedef struct _DMA_ADAPTER* PDMA_ADAPTER;
typedef struct _ADAPTER_OBJECT* PADAPTER_OBJECT;
typedef struct _KINTERRUPT* PKINTERRUPT;
typedef struct _IO_SECURITY_CONTEXT* PIO_SECURITY_CONTEXT;
typedef struct _RTL_QUERY_REGISTRY_TABLE* PRTL_QUERY_REGISTRY_TABLE;

typedef enum _DMA_WIDTH : int {
    Width8Bits,
    Width16Bits,
    Width32Bits,
    Width64Bits,
    WidthNoWrap,
    MaximumDmaWidth
} DMA_WIDTH, *PDMA_WIDTH;
typedef enum _DMA_SPEED : int {
    Compatible,
    TypeA,
    TypeB,
    TypeC,
    TypeF,
    MaximumDmaSpeed
} DMA_SPEED, *PDMA_SPEED;

typedef enum : int {
    DevicePropertyDeviceDescription = 0x0,
    DevicePropertyHardwareID = 0x1,
    DevicePropertyCompatibleIDs = 0x2,
    DevicePropertyBootConfiguration = 0x3,
    DevicePropertyBootConfigurationTranslated = 0x4,
    DevicePropertyClassName = 0x5,
    DevicePropertyClassGuid = 0x6,
    DevicePropertyDriverKeyName = 0x7,
    DevicePropertyManufacturer = 0x8,
    DevicePropertyFriendlyName = 0x9,
    DevicePropertyLocationInformation = 0xa,
    DevicePropertyPhysicalDeviceObjectName = 0xb,
    DevicePropertyBusTypeGuid = 0xc,
    DevicePropertyLegacyBusType = 0xd,
    DevicePropertyBusNumber = 0xe,
    DevicePropertyEnumeratorName = 0xf,
    DevicePropertyAddress = 0x10,
    DevicePropertyUINumber = 0x11,
    DevicePropertyInstallState = 0x12,
    DevicePropertyRemovalPolicy = 0x13,
    DevicePropertyResourceRequirements = 0x14,
    DevicePropertyAllocatedResources = 0x15,
    DevicePropertyContainerID = 0x16
} DEVICE_REGISTRY_PROPERTY;

// Status and Pointer share storage. On a 64-bit target, writing Status changes only 4 of the
// union's 8 bytes. Information depends on the request; for transfers it is normally the byte
// count.
typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef VOID NTAPI IO_APC_ROUTINE(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);
typedef IO_APC_ROUTINE* PIO_APC_ROUTINE;

// These typedefs name function types rather than pointers. A driver can declare its routine with
// one of them, and the compiler then checks the definition's signature; the P-prefixed names are
// the matching pointers.
typedef NTSTATUS NTAPI DRIVER_INITIALIZE(struct _DRIVER_OBJECT* DriverObject,
                                         PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef NTSTATUS NTAPI DRIVER_ADD_DEVICE(struct _DRIVER_OBJECT* DriverObject,
                                         struct _DEVICE_OBJECT* PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef VOID NTAPI DRIVER_UNLOAD(struct _DRIVER_OBJECT* DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS NTAPI DRIVER_DISPATCH(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef DRIVER_DISPATCH DRIVER_DISPATCH_PAGED;
typedef VOID NTAPI DRIVER_STARTIO(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
typedef VOID NTAPI DRIVER_CANCEL(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion and leaves the IRP with this driver;
// any other status lets it continue upwards. The routine may run at DISPATCH_LEVEL, so it must not
// block.
typedef NTSTATUS NTAPI IO_COMPLETION_ROUTINE(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp,
                                             PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;
typedef enum _IO_ALLOCATION_ACTION : int {
    KeepObject = 1,
    DeallocateObject,
    DeallocateObjectKeepRegisters
} IO_ALLOCATION_ACTION;
typedef IO_ALLOCATION_ACTION NTAPI DRIVER_CONTROL(struct _DEVICE_OBJECT* DeviceObject,
                                                  struct _IRP* Irp, PVOID MapRegisterBase,
                                                  PVOID Context);
typedef DRIVER_CONTROL* PDRIVER_CONTROL;
typedef VOID NTAPI IO_TIMER_ROUTINE(struct _DEVICE_OBJECT* DeviceObject, PVOID Context);
typedef IO_TIMER_ROUTINE* PIO_TIMER_ROUTINE;

typedef struct _KDEVICE_QUEUE_ENTRY {
    LIST_ENTRY DeviceListEntry;
    ULONG SortKey;
    BOOLEAN Inserted;
} KDEVICE_QUEUE_ENTRY, *PKDEVICE_QUEUE_ENTRY;

typedef struct _KDEVICE_QUEUE {
    CSHORT Type;
    CSHORT Size;
    LIST_ENTRY DeviceListHead;
    KSPIN_LOCK Lock;
    BOOLEAN Busy;
} KDEVICE_QUEUE, *PKDEVICE_QUEUE;

typedef struct _WAIT_CONTEXT_BLOCK {
    KDEVICE_QUEUE_ENTRY WaitQueueEntry;
    PDRIVER_CONTROL DeviceRoutine;
    PVOID DeviceContext;
    ULONG NumberOfMapRegisters;
    PVOID DeviceObject;
    PVOID CurrentIrp;
    PKDPC BufferChainingDpc;
} WAIT_CONTEXT_BLOCK, *PWAIT_CONTEXT_BLOCK;

#define IO_TYPE_ADAPTER    1
#define IO_TYPE_CONTROLLER 2
#define IO_TYPE_DEVICE     3
#define IO_TYPE_DRIVER     4
#define IO_TYPE_FILE       5
#define IO_TYPE_IRP        6

typedef struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT* DriverObject;
    // Links the devices of one driver, starting at DRIVER_OBJECT.DeviceObject. It is a different
    // chain from AttachedDevice, which points to the device stacked above this one, often another
    // driver's.
    struct _DEVICE_OBJECT* NextDevice;
    struct _DEVICE_OBJECT* AttachedDevice;
    struct _IRP* CurrentIrp;
    PIO_TIMER Timer;
    ULONG Flags;
    ULONG Characteristics;
    volatile PVPB Vpb;
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    // The number of stack locations an IRP sent to this device needs, one for each device from
    // here down. Attaching above a device of size 2 gives 3.
    CCHAR StackSize;
    union {
        LIST_ENTRY ListEntry;
        WAIT_CONTEXT_BLOCK Wcb;
    } Queue;
    ULONG AlignmentRequirement;
    KDEVICE_QUEUE DeviceQueue;
    KDPC Dpc;
    ULONG ActiveThreadCount;
    PSECURITY_DESCRIPTOR SecurityDescriptor;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    struct _DEVOBJ_EXTENSION* DeviceObjectExtension;
    PVOID Reserved;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

#define IRP_MJ_CREATE                   0x00
#define IRP_MJ_CREATE_NAMED_PIPE        0x01
#define IRP_MJ_CLOSE                    0x02
#define IRP_MJ_READ                     0x03
#define IRP_MJ_WRITE                    0x04
#define IRP_MJ_QUERY_INFORMATION        0x05
#define IRP_MJ_SET_INFORMATION          0x06
#define IRP_MJ_QUERY_EA                 0x07
#define IRP_MJ_SET_EA                   0x08
#define IRP_MJ_FLUSH_BUFFERS            0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION   0x0b
#define IRP_MJ_DIRECTORY_CONTROL        0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL      0x0d
#define IRP_MJ_DEVICE_CONTROL           0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL  0x0f
#define IRP_MJ_SCSI                     IRP_MJ_INTERNAL_DEVICE_CONTROL
#define IRP_MJ_SHUTDOWN                 0x10
#define IRP_MJ_LOCK_CONTROL             0x11
#define IRP_MJ_CLEANUP                  0x12
#define IRP_MJ_CREATE_MAILSLOT          0x13
#define IRP_MJ_QUERY_SECURITY           0x14
#define IRP_MJ_SET_SECURITY             0x15
#define IRP_MJ_POWER                    0x16
#define IRP_MJ_SYSTEM_CONTROL           0x17
#define IRP_MJ_DEVICE_CHANGE            0x18
#define IRP_MJ_QUERY_QUOTA              0x19
#define IRP_MJ_SET_QUOTA                0x1a
#define IRP_MJ_PNP                      0x1b
#define IRP_MJ_PNP_POWER                IRP_MJ_PNP
// This is the last valid code, not a count, so tables indexed by major function need one entry
// more: 0x1b + 1 = 28.
#define IRP_MJ_MAXIMUM_FUNCTION         0x1b

#define IRP_MN_START_DEVICE                 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE          0x01
#define IRP_MN_REMOVE_DEVICE                0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE         0x03
#define IRP_MN_STOP_DEVICE                  0x04
#define IRP_MN_QUERY_STOP_DEVICE            0x05
#define IRP_MN_CANCEL_STOP_DEVICE           0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS       0x07
#define IRP_MN_QUERY_INTERFACE              0x08
#define IRP_MN_QUERY_CAPABILITIES           0x09
#define IRP_MN_QUERY_RESOURCES              0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS  0x0B
#define IRP_MN_QUERY_DEVICE_TEXT            0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_READ_CONFIG                  0x0F
#define IRP_MN_WRITE_CONFIG                 0x10
#define IRP_MN_EJECT                        0x11
#define IRP_MN_SET_LOCK                     0x12
#define IRP_MN_QUERY_ID                     0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE       0x14
#define IRP_MN_QUERY_BUS_INFORMATION        0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION    0x16
#define IRP_MN_SURPRISE_REMOVAL             0x17
// Minor codes have meaning only together with their major code, and the power ones restart at
// zero. Minor 0x02 removes a device under IRP_MJ_PNP and sets a power state under IRP_MJ_POWER.
#define IRP_MN_WAIT_WAKE                    0x00
#define IRP_MN_POWER_SEQUENCE               0x01
#define IRP_MN_SET_POWER                    0x02
#define IRP_MN_QUERY_POWER                  0x03

typedef struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PFAST_IO_DISPATCH FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

// Device object flags and characteristics.
#define DO_VERIFY_VOLUME         0x00000002
// Selects how read and write data arrive: this flag gives a kernel copy in
// AssociatedIrp.SystemBuffer, DO_DIRECT_IO an MDL in MdlAddress. With neither, the driver gets the
// caller's raw address in UserBuffer.
#define DO_BUFFERED_IO           0x00000004
#define DO_EXCLUSIVE             0x00000008
#define DO_DIRECT_IO             0x00000010
#define DO_MAP_IO_BUFFER         0x00000020
#define DO_DEVICE_HAS_NAME       0x00000040
// A driver that creates a device in its AddDevice routine must clear this flag itself once the
// device is ready, or the device stays closed to attachments and opens.
#define DO_DEVICE_INITIALIZING   0x00000080
#define DO_SHUTDOWN_REGISTERED   0x00000800
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
#define DO_POWER_PAGABLE         0x00002000
#define DO_POWER_INRUSH          0x00004000

#define FILE_REMOVABLE_MEDIA           0x00000001
#define FILE_READ_ONLY_DEVICE          0x00000002
#define FILE_FLOPPY_DISKETTE           0x00000004
#define FILE_WRITE_ONCE_MEDIA          0x00000008
#define FILE_REMOTE_DEVICE             0x00000010
#define FILE_DEVICE_IS_MOUNTED         0x00000020
#define FILE_VIRTUAL_VOLUME            0x00000040
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
#define FILE_DEVICE_SECURE_OPEN        0x00000100

#define FILE_DEVICE_BEEP         0x00000001
#define FILE_DEVICE_CONTROLLER   0x00000004
#define FILE_DEVICE_DISK         0x00000007
#define FILE_DEVICE_KEYBOARD     0x0000000b
#define FILE_DEVICE_MOUSE        0x0000000f
#define FILE_DEVICE_NULL         0x00000015
#define FILE_DEVICE_SERIAL_PORT  0x0000001b
#define FILE_DEVICE_SOUND        0x0000001d
#define FILE_DEVICE_UNKNOWN      0x00000022
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_KS           0x0000002f
#define FILE_DEVICE_BLUETOOTH    0x00000041

#define METHOD_BUFFERED     0
#define METHOD_IN_DIRECT    1
#define METHOD_OUT_DIRECT   2
#define METHOD_NEITHER      3
#define FILE_ANY_ACCESS     0
#define FILE_SPECIAL_ACCESS FILE_ANY_ACCESS
#define FILE_READ_ACCESS    0x0001
#define FILE_WRITE_ACCESS   0x0002
// Packs the method into bits 0-1, the function into 2-13, the access into 14-15 and the device
// type above. Type 0x22, function 0x800, buffered and any access give 0x220000 | 0x2000 =
// 0x222000. A function above 0xFFF would spill into the access bits.
#define CTL_CODE(DeviceType, Function, Method, Access)                                             \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
// Undoes CTL_CODE's top shift: 0x222000 masks to 0x220000, which shifts down to 0x22.
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode & 0xffff0000)) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode)      ((ULONG)(ctrlCode & 3))

#define IO_NO_INCREMENT     0
#define IO_SOUND_INCREMENT  8
#define EVENT_INCREMENT     1
#define SEMAPHORE_INCREMENT 1
#define MUTANT_INCREMENT    1

// ---------------------------------------------------------------- IRPs
#define IRP_NOCACHE               0x00000001
#define IRP_PAGING_IO             0x00000002
// Shares its bit with IRP_PAGING_IO, as IRP_SYNCHRONOUS_PAGING_IO does with IRP_INPUT_OPERATION.
// The flag alone does not tell them apart; the kind of request does.
#define IRP_MOUNT_COMPLETION      0x00000002
#define IRP_SYNCHRONOUS_API       0x00000004
#define IRP_ASSOCIATED_IRP        0x00000008
#define IRP_BUFFERED_IO           0x00000010
#define IRP_DEALLOCATE_BUFFER     0x00000020
#define IRP_INPUT_OPERATION       0x00000040
#define IRP_SYNCHRONOUS_PAGING_IO 0x00000040
#define IRP_CREATE_OPERATION      0x00000080
#define IRP_READ_OPERATION        0x00000100
#define IRP_WRITE_OPERATION       0x00000200
#define IRP_CLOSE_OPERATION       0x00000400
#define IRP_DEFER_IO_COMPLETION   0x00000800

// The SL_ bits live in a stack location's Control byte. IoMarkIrpPending sets this one, and
// IoSetCompletionRoutine sets the three invoke bits.
#define SL_PENDING_RETURNED  0x01
#define SL_ERROR_RETURNED    0x02
#define SL_INVOKE_ON_CANCEL  0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR   0x80

struct _IO_STACK_LOCATION;

typedef struct _IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    // Which member is valid depends on the request: SystemBuffer for buffered I/O, MasterIrp in an
    // associated IRP, and IrpCount in the master that waits for its associated ones.
    union {
        struct _IRP* MasterIrp;
        volatile LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    // Fill in Status and Information before calling IofCompleteRequest. After that call the IRP
    // may already be gone.
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    // Tells a completion routine that a lower driver marked its location pending. A routine that
    // lets completion continue must then call IoMarkIrpPending for its own location.
    BOOLEAN PendingReturned;
    CHAR StackCount;
    // Counts down as the IRP moves to lower drivers and must stay in step with
    // Tail.Overlay.CurrentStackLocation. An IRP with 3 locations starts at 4, and the first driver
    // sees 3.
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            PIO_APC_ROUTINE UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    // Swap this atomically. If exchanging it with null returns the routine, the driver has won the
    // request back; if it returns null, cancellation got there first and the cancel routine
    // completes the IRP.
    volatile PDRIVER_CANCEL CancelRoutine;
    PVOID UserBuffer;
    union {
        struct {
            union {
                KDEVICE_QUEUE_ENTRY DeviceQueueEntry;
                struct {
                    // Scratch space for the driver that currently holds the IRP. It overlaps
                    // DeviceQueueEntry, so it cannot be used while the IRP sits in a device queue.
                    PVOID DriverContext[4];
                };
            };
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            struct {
                // Lets the driver that holds the IRP put it on a list of its own. It lies beside
                // CurrentStackLocation, not over it, so queueing leaves the stack position intact.
                LIST_ENTRY ListEntry;
                union {
                    struct _IO_STACK_LOCATION* CurrentStackLocation;
                    ULONG PacketType;
                };
            };
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
        // This member sets the size of Tail. The Overlay member needs only 40 bytes on x86 and 80
        // on x64, so without these 48 and 88 bytes the IRP would shrink.
        struct {
            // The kernel APC, unused by the model: 48 bytes on x86, 88 on x64.
            PVOID Reserved[sizeof(PVOID) == 8 ? 11 : 12];
        } Apc;
        PVOID CompletionKey;
    } Tail;
} IRP, *PIRP;

typedef enum _DEVICE_RELATION_TYPE : int {
    BusRelations,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations
} DEVICE_RELATION_TYPE, *PDEVICE_RELATION_TYPE;

typedef struct _INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    // A driver that receives an interface holds a reference on its provider and must call
    // InterfaceDereference with Context when done.
    VOID(NTAPI* InterfaceReference)(PVOID Context);
    VOID(NTAPI* InterfaceDereference)(PVOID Context);
} INTERFACE, *PINTERFACE;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpacked-not-aligned"
#if defined(__i386__)
#pragma pack(push, 4)
#endif
// On x86 the 4-byte packing places Parameters at offset 4, though it contains 8-byte integers. The
// location is then 4 + 16 + 16 = 36 bytes, which is the step when moving from one location to the
// next.
typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            PIO_SECURITY_CONTEXT SecurityContext;
            ULONG Options;
            USHORT POINTER_ALIGNMENT FileAttributes;
            USHORT ShareAccess;
            ULONG POINTER_ALIGNMENT EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            // POINTER_ALIGNMENT gives each argument a pointer-sized slot. On x64 these four
            // members lie at 0, 8, 16 and 24 within the union, in line with Argument1 to Argument4
            // of Others.
            ULONG POINTER_ALIGNMENT InputBufferLength;
            ULONG POINTER_ALIGNMENT IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            const GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            PCM_RESOURCE_LIST AllocatedResources;
            // Lists the same resources in the same order as AllocatedResources, but as the
            // processor sees them. Use this list to map registers or connect interrupts; the raw
            // one is in bus terms.
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            SYSTEM_POWER_STATE PowerState;
        } WaitWake;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE POINTER_ALIGNMENT Type;
            POWER_STATE POINTER_ALIGNMENT State;
            POWER_ACTION POINTER_ALIGNMENT ShutdownType;
        } Power;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    // Belongs to the driver above the one that owns this location: the sender stores it in the
    // next location, and it runs when that lower driver completes the IRP.
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;
#if defined(__i386__)
#pragma pack(pop)
#endif
#pragma GCC diagnostic pop

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation;
}
// Locations are used from high addresses to low, so the next lower driver's is one element before
// the current. The bottom driver has none and must not call this.
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}
// Must run before the IRP can be completed elsewhere, for example before it is queued, and the
// dispatch routine must then return STATUS_PENDING. The OR keeps the invoke bits already in
// Control.
inline VOID IoMarkIrpPending(PIRP Irp) {
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}
// Cancels out the step that IofCallDriver takes, so the lower driver sees this same location. With
// 3 current, skipping gives 4 and the call returns to 3. Do not set a completion routine or mark
// the IRP pending afterwards, as the current location is then the upper driver's.
inline VOID IoSkipCurrentIrpStackLocation(PIRP Irp) {
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}
inline VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    // Stops before CompletionRoutine and Context, which on x86 means copying 28 of the 36 bytes.
    // Copying those two as well would make the upper driver's routine run a second time.
    memcpy(next, current, FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine));
    // Control lies within the copied part, so it is reset here. Inherited invoke bits would
    // otherwise trigger whatever routine pointer the next location still holds.
    next->Control = 0;
}
// Writes into the next location, so it needs a lower driver and must come after
// IoCopyCurrentIrpStackLocationToNext. It does not fit a skipped location, which the lower driver
// would share.
inline VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                   PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                   BOOLEAN InvokeOnCancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    // Starting from zero drops the bits of any earlier registration. With all three flags TRUE the
    // result is 0x40 | 0x80 | 0x20 = 0xE0; with none, the routine is stored but not called.
    next->Control = 0;
    if (InvokeOnSuccess)
        next->Control |= SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError)
        next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel)
        next->Control |= SL_INVOKE_ON_CANCEL;
}

NTKERNELAPI NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                          PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                          ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                          PDEVICE_OBJECT* DeviceObject);
NTKERNELAPI VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
// Returns the device that was on top of the stack, which may not be TargetDevice itself, or null
// on failure. Forward IRPs to the returned device, so that no filter in between is bypassed.
NTKERNELAPI PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                             PDEVICE_OBJECT TargetDevice);
// Takes the lower device, the one that the attach call returned, and not the caller's own. Detach
// before deleting the caller's device.
NTKERNELAPI VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice);
// The returned device carries a reference that the caller must drop with ObDereferenceObject.
NTKERNELAPI PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI VOID FASTCALL ObfReferenceObject(PVOID Object);
NTKERNELAPI VOID FASTCALL ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(Object)   ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)

// The I/O manager frees this IRP on completion, so do not call IoFreeIrp for it. If the call
// returns STATUS_PENDING, wait on Event before reading IoStatusBlock; both must stay valid until
// then.
NTKERNELAPI PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode,
                                                     PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                                     ULONG InputBufferLength, PVOID OutputBuffer,
                                                     ULONG OutputBufferLength,
                                                     BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                                     PIO_STATUS_BLOCK IoStatusBlock);
// Pass the target device's StackSize, and add one if the caller wants a location of its own. Null
// means no memory. The caller frees the IRP, usually in a completion routine that returns
// STATUS_MORE_PROCESSING_REQUIRED.
NTKERNELAPI PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
// As IoSetCompletionRoutine, and the driver of DeviceObject stays loaded
// until the routine has returned; fails when the guard cannot be allocated.
NTKERNELAPI NTSTATUS NTAPI IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                    PIO_COMPLETION_ROUTINE CompletionRoutine,
                                                    PVOID Context, BOOLEAN InvokeOnSuccess,
                                                    BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel);
NTKERNELAPI VOID NTAPI IoFreeIrp(PIRP Irp);
// Steps the IRP to the next location before calling the target's dispatch routine. From then on
// the caller must not touch the IRP, unless a completion routine gives it back.
NTKERNELAPI NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTKERNELAPI VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
#define IoCallDriver(a, b)      IofCallDriver(a, b)
#define IoCompleteRequest(a, b) IofCompleteRequest(a, b)

// ---------------------------------------------------------------- registry
#define DELETE                   0x00010000L
#define READ_CONTROL             0x00020000L
#define WRITE_DAC                0x00040000L
#define WRITE_OWNER              0x00080000L
#define SYNCHRONIZE              0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_READ     READ_CONTROL
#define STANDARD_RIGHTS_WRITE    READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE  READ_CONTROL
#define STANDARD_RIGHTS_ALL      0x001F0000L
#define MAXIMUM_ALLOWED          0x02000000L
#define GENERIC_READ             0x80000000L
#define GENERIC_WRITE            0x40000000L
#define GENERIC_EXECUTE          0x20000000L
#define GENERIC_ALL              0x10000000L

#define KEY_QUERY_VALUE        0x0001
#define KEY_SET_VALUE          0x0002
#define KEY_CREATE_SUB_KEY     0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY             0x0010
#define KEY_CREATE_LINK        0x0020
#define KEY_WOW64_64KEY        0x0100
#define KEY_WOW64_32KEY        0x0200
// Evaluates to 0x20000 | 0x1 | 0x8 | 0x10 = 0x20019. The SYNCHRONIZE mask matters in
// KEY_ALL_ACCESS, where it reduces 0x1F003F to 0xF003F.
#define KEY_READ                                                                                   \
    ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) &              \
     (~SYNCHRONIZE))
#define KEY_WRITE   ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & (~SYNCHRONIZE))
#define KEY_EXECUTE ((KEY_READ) & (~SYNCHRONIZE))
#define KEY_ALL_ACCESS                                                                             \
    ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY |                 \
      KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK) &                                     \
     (~SYNCHRONIZE))

#define REG_OPTION_RESERVED       0x00000000L
// Zero is the absence of REG_OPTION_VOLATILE, so test for it by checking that the volatile bit is
// clear.
#define REG_OPTION_NON_VOLATILE   0x00000000L
#define REG_OPTION_VOLATILE       0x00000001L
#define REG_OPTION_CREATE_LINK    0x00000002L
#define REG_OPTION_BACKUP_RESTORE 0x00000004L
#define REG_OPTION_OPEN_LINK      0x00000008L
#define REG_CREATED_NEW_KEY       0x00000001L
#define REG_OPENED_EXISTING_KEY   0x00000002L

#define REG_NONE                       0
#define REG_SZ                         1
#define REG_EXPAND_SZ                  2
#define REG_BINARY                     3
#define REG_DWORD                      4
#define REG_DWORD_LITTLE_ENDIAN        4
#define REG_DWORD_BIG_ENDIAN           5
#define REG_LINK                       6
#define REG_MULTI_SZ                   7
#define REG_RESOURCE_LIST              8
#define REG_FULL_RESOURCE_DESCRIPTOR   9
#define REG_RESOURCE_REQUIREMENTS_LIST 10
#define REG_QWORD                      11
#define REG_QWORD_LITTLE_ENDIAN        11

typedef enum _KEY_VALUE_INFORMATION_CLASS : int {
    KeyValueBasicInformation,
    KeyValueFullInformation,
    KeyValuePartialInformation,
    KeyValueFullInformationAlign64,
    KeyValuePartialInformationAlign64,
    MaxKeyValueInfoClass
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength; // bytes
    // The name is not null-terminated and continues past the struct. Use NameLength, which is 6
    // for a name of three characters.
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    // Locate the data through this offset instead of adding up the name's size, because padding
    // may lie between the two.
    ULONG DataOffset; // from the start of this record
    ULONG DataLength;
    ULONG NameLength; // bytes
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    // The data starts at offset 12, while sizeof is 16 because of padding. Size a buffer as the
    // offset of Data plus the data length: a DWORD needs 12 + 4 = 16 bytes.
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

// Without TitleIndex the data starts at offset 8, so a 64-bit value is aligned when the buffer
// itself is aligned to 8.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION_ALIGN64 {
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, *PKEY_VALUE_PARTIAL_INFORMATION_ALIGN64;

typedef enum _KEY_INFORMATION_CLASS : int {
    KeyBasicInformation,
    KeyNodeInformation,
    KeyFullInformation,
    KeyNameInformation,
    KeyCachedInformation,
    KeyFlagsInformation,
    MaxKeyInfoClass
} KEY_INFORMATION_CLASS;

typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength; // bytes
    WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

// Opens the key if it exists and creates it otherwise; Disposition, when supplied, tells which
// happened. Close the handle with ZwClose in both cases.
NTSYSAPI NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                                    PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
NTSYSAPI NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                  POBJECT_ATTRIBUTES ObjectAttributes);
// Usually called twice: once with a short buffer to learn the needed size from ResultLength, then
// with a buffer that large. The value may grow in between, so the second call can fail for size as
// well.
NTSYSAPI NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                        PVOID KeyValueInformation, ULONG Length,
                                        PULONG ResultLength);
// DataSize is in bytes, and for string types it includes the terminating null: the three-letter
// text "abc" takes 8.
NTSYSAPI NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex,
                                      ULONG Type, PVOID Data, ULONG DataSize);
NTSYSAPI NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
NTSYSAPI NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                            KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                            PVOID KeyValueInformation, ULONG Length,
                                            PULONG ResultLength);
// Count Index up from 0 until STATUS_NO_MORE_ENTRIES. Deleting a subkey shifts the later ones
// down, so delete from index 0 repeatedly or work from the highest index.
NTSYSAPI NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index,
                                       KEY_INFORMATION_CLASS KeyInformationClass,
                                       PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTSYSAPI NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle);
NTSYSAPI NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle);
NTSYSAPI NTSTATUS NTAPI ZwClose(HANDLE Handle);

#define PLUGPLAY_REGKEY_DEVICE            1
#define PLUGPLAY_REGKEY_DRIVER            2
// A bit to combine with one of the two values above: 1 | 4 = 5 opens the device key of the current
// hardware profile.
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

// On success the caller owns the handle and must release it with ZwClose.
NTKERNELAPI NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject,
                                                   ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                                   PHANDLE DevInstRegKey);

EXTERN_C_END
