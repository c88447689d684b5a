// The verifier's stop: a report naming the bugcheck and the object, then abort.
#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace km {

// Ends a run at a broken kernel rule with a readable report. BugCheck is where the other routines
// meet: the IRQL check, the paged-code check, the assertion routine and the driver's own
// KeBugCheck calls each build four parameters and a sentence about the object, then hand them
// over. It prints, tells the observer if one is set, and aborts, so callers have no path for a
// return. Codes missing from the name table still stop the run, under a generic name.
const char* BugCheckName(ULONG code) {
    switch (code) {
        case kApcIndexMismatch: return "APC_INDEX_MISMATCH";
        case kIrqlNotGreaterOrEqual: return "IRQL_NOT_GREATER_OR_EQUAL";
        case kIrqlNotLessOrEqual: return "IRQL_NOT_LESS_OR_EQUAL";
        case kMutexLevelNumberViolation: return "MUTEX_LEVEL_NUMBER_VIOLATION";
        case kThreadNotMutexOwner: return "THREAD_NOT_MUTEX_OWNER";
        case kNoMoreIrpStackLocations: return "NO_MORE_IRP_STACK_LOCATIONS";
        case kMultipleIrpCompleteRequests: return "MULTIPLE_IRP_COMPLETE_REQUESTS";
        case kIrqlGtZeroAtSystemService: return "IRQL_GT_ZERO_AT_SYSTEM_SERVICE";
        case kBadPoolCaller: return "BAD_POOL_CALLER";
        case kDriverVerifierDetectedViolation: return "DRIVER_VERIFIER_DETECTED_VIOLATION";
        case kTimerOrDpcInvalid: return "TIMER_OR_DPC_INVALID";
        case kIrqlUnexpectedValue: return "IRQL_UNEXPECTED_VALUE";
        case kDriverVerifierIomanagerViolation: return "DRIVER_VERIFIER_IOMANAGER_VIOLATION";
        case kPageFaultInNonpagedArea: return "PAGE_FAULT_IN_NONPAGED_AREA";
        case kDriverIrqlNotLessOrEqual: return "DRIVER_IRQL_NOT_LESS_OR_EQUAL";
        case kSpecialPoolDetectedMemoryCorruption: return "SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION";
        case kPageFaultInFreedSpecialPool: return "PAGE_FAULT_IN_FREED_SPECIAL_POOL";
        case kPageFaultBeyondEndOfAllocation: return "PAGE_FAULT_BEYOND_END_OF_ALLOCATION";
        case kDriverUnloadedWithoutCancellingPendingOperations:
            return "DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS";
        case kWorkerThreadReturnedAtBadIrql: return "WORKER_THREAD_RETURNED_AT_BAD_IRQL";
        case kAssertionFailure: return "ASSERTION_FAILURE";
        default: return "DRIVER_BUGCHECK";
    }
}

namespace {
BugCheckObserver g_bugCheckObserver = nullptr;
} // namespace

// There is one slot: a second call replaces the first observer, and nullptr turns the notice off.
void SetBugCheckObserver(BugCheckObserver observer) {
    g_bugCheckObserver = observer;
}

void BugCheck(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4,
              const std::string& object) {
    // The widths are minimums: code 0xA prints as 0x0000000A, while a 64-bit parameter simply runs
    // longer. The casts make the arguments fit %llX whatever the width of ULONG_PTR.
    std::fprintf(stderr, "*** STOP: 0x%08X (%s)\n(0x%08llX, 0x%08llX, 0x%08llX, 0x%08llX)\n%s\n",
                 code, BugCheckName(code), (unsigned long long)p1, (unsigned long long)p2,
                 (unsigned long long)p3, (unsigned long long)p4, object.c_str());
    // abort need not flush streams, so the report is pushed out first, before the observer runs as
    // well.
    std::fflush(stderr);
    if (g_bugCheckObserver != nullptr)
        g_bugCheckObserver(code);
    std::abort();
}

} // namespace km

namespace km::internal {

void IrqlAboveLimit(KIRQL irql, KIRQL maxIrql, const char* what) {
    // The second parameter carries the IRQL found and the third the limit, the same two numbers
    // the sentence gives.
    BugCheck(kIrqlNotLessOrEqual, 0, irql, maxIrql, 0,
             std::string(what) + " called at IRQL " + std::to_string(irql) + ", above " +
                 std::to_string(maxIrql));
}

std::string Hex(ULONG_PTR value) {
    // The longest result is "0x", 16 digits and the terminator, 19 bytes.
    char text[32];
    std::snprintf(text, sizeof text, "0x%llX", (unsigned long long)value);
    return text;
}

} // namespace km::internal

using namespace km;

extern "C" {

VOID NTAPI KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
    BugCheck(code, p1, p2, p3, p4, "raised by the driver (KeBugCheckEx)");
}

VOID NTAPI KeBugCheck(ULONG code) {
    BugCheck(code, 0, 0, 0, 0, "raised by the driver (KeBugCheck)");
}

VOID NTAPI KmCheckPagedCode(PCSTR function) {
    KIRQL irql = internal::CurrentThread().irql;
    // APC_LEVEL itself passes, since page faults can still be served there; the first level above
    // it stops.
    if (irql > APC_LEVEL) {
        BugCheck(kIrqlNotLessOrEqual, 0, irql, 0, 0,
                 std::string("pageable code ") + function + " ran at IRQL " + std::to_string(irql));
    }
}

VOID NTAPI KmAssertionFailed(PCSTR expression, PCSTR file, ULONG line) {
    BugCheck(kAssertionFailure, 0, 0, line, 0,
             std::string("assertion failed: ") + expression + " at " + file + ":" +
                 std::to_string(line));
}

} // extern "C"
