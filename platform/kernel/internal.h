// Shared internals of the kernel model (not for drivers, not for tests).
#pragma once

#include <ntddk.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/kernel_model.h"

namespace km::internal {

// Per-thread kernel state: the IRQL and the mutexes held (for the level
// check and the owner check).
struct ThreadState {
    KIRQL irql = PASSIVE_LEVEL;
    std::vector<PKMUTEX> heldMutexes;
    int dpcDepth = 0; // > 0 while a DPC routine runs on this thread
};
ThreadState& CurrentThread();
inline PKTHREAD CurrentKThread() {
    return reinterpret_cast<PKTHREAD>(&CurrentThread());
}

// One lock and one condition for every dispatcher object: waits re-check
// their object each time any object is signalled.
std::mutex& DispatcherLock();
std::condition_variable& DispatcherSignalled();
// Signals a timer (its header) under the dispatcher lock.
void SignalTimerObject(PKTIMER timer);

// Bugcheck unless the caller runs at or below `maxIrql`; `what` names the call.
void RequireIrqlAtMost(KIRQL maxIrql, const char* what);

// Called by ExFreePool before the block is released: bugchecks if the range
// holds a set timer or a queued DPC.
void CheckNoTimerOrDpcIn(const void* begin, size_t size);

// Text helpers.
std::string Hex(ULONG_PTR value);
std::string Narrow(const std::wstring& wide); // UTF-8
std::wstring Widen(const std::string& utf8);
std::wstring FromUnicodeString(PCUNICODE_STRING s); // empty for NULL

// Every change of a thread's IRQL passes here (the pager takes pageable
// memory away when a thread reaches DISPATCH_LEVEL).
void OnIrqlChange(KIRQL from, KIRQL to);

// The pager's SIGSEGV handler, installed once. A fault outside the pager's
// own ranges goes to OnSpecialPoolFault, which stops the model when the
// address is a special pool guard page or freed block (and returns false
// otherwise), before the handler passes it on.
void InstallFaultHandler();
bool OnSpecialPoolFault(uintptr_t address, uintptr_t instruction, bool write);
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
