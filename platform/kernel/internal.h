// Shared internals of the kernel model (not for drivers, not for tests).
#pragma once

#include <ntddk.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/kernel_model.h"

namespace km::internal {

// Per-thread kernel state. Every call into the kernel reads the IRQL, so it
// lives in a plain thread-local word that needs no construction: reading it
// is one load. Its address is the thread's identity (KeGetCurrentThread).
struct ThreadState {
    KIRQL irql = PASSIVE_LEVEL;
    int dpcDepth = 0; // > 0 while a DPC routine runs on this thread
    // Set by a signal that asked for a wait next (KeSetEvent or
    // KeReleaseMutex with Wait TRUE): the thread is held at DISPATCH_LEVEL,
    // and its next wait returns it to waitIrql.
    bool waitNext = false;
    KIRQL waitIrql = PASSIVE_LEVEL;
};
extern constinit thread_local ThreadState t_currentThread;
inline ThreadState& CurrentThread() {
    return t_currentThread;
}
inline PKTHREAD CurrentKThread() {
    return reinterpret_cast<PKTHREAD>(&CurrentThread());
}
// The mutexes this thread holds (for the level check and the owner check).
std::vector<PKMUTEX>& HeldMutexes();

// One lock and one condition for every dispatcher object: waits re-check
// their object each time any object is signalled.
std::mutex& DispatcherLock();
std::condition_variable& DispatcherSignalled();
// Signals a timer (its header) under the dispatcher lock.
void SignalTimerObject(PKTIMER timer);

// Bugcheck unless the caller runs at or below `maxIrql`; `what` names the call.
[[noreturn]] void IrqlAboveLimit(KIRQL irql, KIRQL maxIrql, const char* what);
inline void RequireIrqlAtMost(KIRQL maxIrql, const char* what) {
    const KIRQL irql = CurrentThread().irql;
    if (irql > maxIrql) [[unlikely]]
        IrqlAboveLimit(irql, maxIrql, what);
}

// Called by ExFreePool before the block is released: bugchecks if the range
// holds a set timer or a queued DPC.
void CheckNoTimerOrDpcIn(const void* begin, size_t size);

// Text helpers.
std::string Hex(ULONG_PTR value);
std::string Narrow(const std::wstring& wide); // UTF-8
std::wstring Widen(const std::string& utf8);
std::wstring FromUnicodeString(PCUNICODE_STRING s); // empty for NULL

// Every change of a thread's IRQL across DISPATCH_LEVEL passes to the pager,
// which takes pageable memory away when a thread reaches DISPATCH_LEVEL.
void OnReachDispatch();
void OnLeaveDispatch();
// What a raise to DISPATCH_LEVEL does to pageable memory, for a thread that
// is there already and starts what a raise of its own would start (the
// clock's expiries and DPCs during an advance). The pager counts the ranges
// that are present; when none is, there is nothing to do.
extern constinit std::atomic<int> g_presentRanges;
void TakeAwayPresentRanges();
inline void TakeAwayPageable() {
    if (g_presentRanges.load(std::memory_order_acquire) != 0)
        TakeAwayPresentRanges();
}

// The IRQL changes of KfRaiseIrql and KfLowerIrql, with their checks, for
// the model's own callers (the clock interrupt, the DPC dispatcher, spin
// locks).
[[noreturn]] void RaisedBelowCurrent(KIRQL current, KIRQL newIrql);
[[noreturn]] void LoweredAboveCurrent(KIRQL current, KIRQL newIrql);
inline KIRQL RaiseIrql(KIRQL newIrql) {
    ThreadState& thread = CurrentThread();
    const KIRQL old = thread.irql;
    if (newIrql < old) [[unlikely]]
        RaisedBelowCurrent(old, newIrql);
    thread.irql = newIrql;
    if (old < DISPATCH_LEVEL && newIrql >= DISPATCH_LEVEL)
        OnReachDispatch();
    return old;
}
inline void LowerIrql(KIRQL newIrql) {
    ThreadState& thread = CurrentThread();
    const KIRQL old = thread.irql;
    if (newIrql > old) [[unlikely]]
        LoweredAboveCurrent(old, newIrql);
    thread.irql = newIrql;
    if (old >= DISPATCH_LEVEL && newIrql < DISPATCH_LEVEL)
        OnLeaveDispatch();
}

// The pager's SIGSEGV handler, installed once. A fault outside the pager's
// own ranges goes to OnSpecialPoolFault, which stops the model when the
// address is a special pool guard page or freed block (and returns false
// otherwise), before the handler passes it on.
void InstallFaultHandler();
bool OnSpecialPoolFault(uintptr_t address, uintptr_t instruction, bool write);

// An object of the kernel's own (an IRP) placed as special pool places a
// block, as the verifier places it, when special pool is on (else nullptr):
// RetireSpecialObject takes its pages away, so that a touch after its free
// stops the model naming `tag`; UnmapSpecialObject gives the memory back and
// says whether it was such an object.
void* MapSpecialObject(size_t size, ULONG tag, uintptr_t allocatedFrom);
void RetireSpecialObject(void* object, uintptr_t freedFrom);
bool UnmapSpecialObject(void* object);
// Whether a loaded image names addresses, and whether it names this one.
bool AnyAddressNamer();
bool AddressIsNamed(uintptr_t address);

// The number ShouldFail gave the last fallible call of this thread (for
// the trace of the call that asked it).
size_t LastFallibleCallNumber();

// Reset hooks, one per area, run by ResetModel.
void ResetFaults();
void ResetPool();
void ResetClock();
void ResetRegistry();
void ResetIo();
void ResetDebugOutput();
void ResetSync();
void ResetPager();

} // namespace km::internal
