// Host-side control of the kernel model: what tests, the PortCls and headset
// models and the command-line tool use to drive and inspect the kernel. The
// driver never includes this header.
#pragma once

#include <ntddk.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace km {

// ---------------------------------------------------------------- model lifetime
// Puts the whole model back to its state at process start: virtual clock at
// time 0 (real-clock threads stopped), no timers, no queued DPCs, pool
// accounting cleared (outstanding blocks are forgotten, not checked), fault
// injection off, empty registry (with its root keys), driver-key paths
// forgotten, debug output cleared, calling thread at PASSIVE_LEVEL. Driver
// and device objects stay: their owners delete them. Call it between tests,
// when no driver code is running.
void ResetModel();

// ---------------------------------------------------------------- unmodelled paths
// A platform call that takes a path the model does not implement (an
// information class, a key type), or a request the simulated headset's
// lower driver does not carry, is refused with the platform's status for an
// unusable request and leaves the reason here: the last such refusal on
// the calling thread, "" when there was none since ResetModel(). A driver
// that gets such a refusal in a test met a gap of the model, not of the
// platform.
const std::string& LastUnmodelled();
// Refuses such a path: records `what` (the call or request, and what of it
// the model lacks) for LastUnmodelled() and returns `status`. The kernel's
// entry points and the simulated headset's lower driver refuse through it.
NTSTATUS Unmodelled(NTSTATUS status, std::string what);

// ---------------------------------------------------------------- fault injection
// Every fallible platform call asks this one hook first; when it answers
// true, the call fails the way the platform fails it (NULL, or an error
// status). The PortCls model calls it for its own fallible calls with
// FaultSite::PortClsCall and the name of the call, e.g.
//   if (km::ShouldFail(km::FaultSite::PortClsCall, "PcNewPort")) return STATUS_INSUFFICIENT_RESOURCES;
enum class FaultSite {
    PoolAllocation, // ExAllocatePoolWithTag / ExAllocatePool
    IrpBuild,       // IoBuildDeviceIoControlRequest, IoAllocateIrp, IoSetCompletionRoutineEx
    RegistryOpen,   // ZwCreateKey, ZwOpenKey, IoOpenDeviceRegistryKey
    RegistryQuery,  // ZwQueryValueKey, ZwEnumerateValueKey, ZwEnumerateKey
    RegistryWrite,  // ZwSetValueKey, ZwDeleteValueKey, ZwDeleteKey
    DeviceCreate,   // IoCreateDevice
    PortClsCall,    // the PortCls model's fallible calls
    HeadsetCall,    // the headset model's fallible calls
};
const char* FaultSiteName(FaultSite site);

struct FallibleCall {
    FaultSite site;
    std::string what; // the platform call, e.g. "ExAllocatePoolWithTag"
    ULONG tag;        // pool tag for pool allocations, else 0
    bool failed;      // this call was made to fail
};

bool ShouldFail(FaultSite site, const char* what, ULONG tag = 0);

// Counting is always on: every call of the hook since the last
// ClearFaults() (or ResetModel()) is numbered from 1 and recorded.
size_t FallibleCallCount();
std::vector<FallibleCall> FallibleCalls();

// Arming a mode also restarts the numbering, so FailNth(3) fails the third
// fallible call made after it. Modes combine; ClearFaults() disarms all.
void FailNth(size_t n);
void FailSite(FaultSite site, size_t skip = 0,
              size_t count = SIZE_MAX); // after `skip` calls, fail `count`
void FailPoolTag(ULONG tag, size_t skip = 0, size_t count = SIZE_MAX);
// Fails the calls named `what` (as FallibleCall::what has it, e.g.
// "ExAllocatePoolWithTag", "PcNewPort"): after `skip` of them, `count`.
void FailCall(const std::string& what, size_t skip = 0, size_t count = SIZE_MAX);
// Low resources, as the verifier's: each pool allocation and each request
// build (IoBuildDeviceIoControlRequest, IoAllocateIrp) fails with
// probability `perMille`/1000, drawn from a generator seeded with `seed`, so
// that a run with the same seed and the same calls fails the same ones.
void FailAllocationsAtRandom(unsigned perMille, uint32_t seed);
void ClearFaults();
size_t InjectedFailureCount();

// ---------------------------------------------------------------- trace
// A host may watch the platform calls as a kernel debugger's trace shows
// them: every fallible call as the fault hook sees it (with its tag and
// whether it was made to fail), pool allocations and frees with their
// sizes and addresses, and what the PortCls model reports (property
// requests, stream state changes, power and plug and play). Lines come from
// whichever thread makes the call; the sink must be thread-safe. Null (the
// default) traces nothing and costs one check per call.
using TraceSink = void (*)(const std::string& line);
// "STATUS_NO_MATCH" for a status the headers name, else "".
const char* StatusName(NTSTATUS status);
// The name, or "0xC00000BB" for a status without one.
std::string StatusText(NTSTATUS status);
void SetTraceSink(TraceSink sink);
bool Tracing();
void Trace(const std::string& line); // nothing unless a sink is set

// ---------------------------------------------------------------- pool
struct PoolStats {
    size_t bytesOutstanding = 0;
    size_t blocksOutstanding = 0;
    size_t peakBytes = 0;
    size_t peakBlocks = 0;
    size_t allocations = 0; // successful
    size_t frees = 0;
    size_t failedAllocations = 0; // by fault injection
};
struct PoolTagStats {
    ULONG tag = 0;
    size_t bytesOutstanding = 0;
    size_t blocksOutstanding = 0;
    size_t peakBytes = 0;
    size_t allocations = 0;
};
struct PoolBlock {
    const void* address;
    size_t size;
    ULONG tag;
    POOL_TYPE type;
};

PoolStats GetPoolStats();
PoolTagStats GetPoolTagStats(ULONG tag);
std::vector<PoolTagStats> GetPoolStatsByTag();
std::vector<PoolBlock> OutstandingPoolBlocks(); // in allocation order
// The tag as the platform's pool tools show it: its four bytes in memory
// order, so the tag written 'rCcP' in source shows as "PcCr".
std::string PoolTagName(ULONG tag);
// A tag from its shown name: PoolTagValue("PcCr") == 'rCcP'.
ULONG PoolTagValue(const char name[4]);

// Bytes written into memory that ExAllocatePoolWithTag hands out (it is not
// zeroed) and into memory that ExFreePool takes back.
constexpr unsigned char kPoolFillByte = 0xA5;
constexpr unsigned char kFreedFillByte = 0xDD;

// Special pool, as the platform's verifier gives it: every block sits at
// the end of pages of its own, right before a page with no access, so a
// read or write past its end stops the model at once
// (PAGE_FAULT_BEYOND_END_OF_ALLOCATION, 0xCD). The slack before the block
// (and the few bytes after it up to the allocation alignment) holds
// kSpecialPoolSlackByte, checked when the block is freed: a write there is
// SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION (0xC1). A freed block's pages stay
// without access for a while (the last kSpecialPoolFreedPages pages), so a
// use after free is PAGE_FAULT_IN_FREED_SPECIAL_POOL (0xCC). Each stop names
// the block's tag and size, the routine that made the access or freed the
// block, and the routine that allocated it.
//
// Off unless SCO_SPECIAL_POOL=1 is in the environment (the suites on the
// driver image turn it on); SetSpecialPool changes it for blocks allocated
// from then on, until ResetModel goes back to the environment's choice.
void SetSpecialPool(bool on);
bool SpecialPoolEnabled();
constexpr unsigned char kSpecialPoolSlackByte = 0xBC;
constexpr size_t kSpecialPoolFreedPages = 8192;
struct SpecialPoolStats {
    size_t blocks = 0;         // allocated from special pool since ResetModel
    size_t freedPagesHeld = 0; // freed pages kept without access now
    size_t pagesMapped = 0;    // pages mapped now, guard and freed pages included
};
SpecialPoolStats GetSpecialPoolStats();

// The verifier's check when a driver unloads: every block the driver
// allocated must have been freed, or DRIVER_VERIFIER_DETECTED_VIOLATION
// (0xC4, 0x62) names each outstanding block's tag and size.
void CheckPoolAtUnload(const char* driverName);

// ---------------------------------------------------------------- IRQL
KIRQL CurrentIrql();

// What a thread returns to when a request it carried into the kernel is
// done: a client's system service, or the item a system worker ran (the
// plug and play and power managers' requests, a driver's load).
enum class ReturnTo {
    SystemService,
    SystemWorker
};
// The kernel's check at that return: the thread comes back at
// PASSIVE_LEVEL (else IRQL_GT_ZERO_AT_SYSTEM_SERVICE, 0x4A, or
// WORKER_THREAD_RETURNED_AT_BAD_IRQL, 0xE1) and holds no mutex, whose
// acquisition disabled its APCs until the release (else APC_INDEX_MISMATCH,
// 0x1). `what` names the request.
void CheckReturn(ReturnTo caller, const char* what);

// ---------------------------------------------------------------- paging
// Memory the platform may take away. A pageable range (the PAGE section of
// a loaded image, a block of paged pool) is not present while any thread
// runs at DISPATCH_LEVEL or above: every raise to DISPATCH_LEVEL takes it
// away, an access at DISPATCH_LEVEL or above stops the model with
// DRIVER_IRQL_NOT_LESS_OR_EQUAL (0xD1) naming the address and the code that
// touched it, and an access below DISPATCH_LEVEL brings it back (as the
// pager reads a page in) and goes on. A discarded range (an image's INIT
// section after DriverEntry) is gone for good: any access stops the model
// with PAGE_FAULT_IN_NONPAGED_AREA (0x50).
enum class PagedRangeKind {
    PageableCode,
    PagedPool,
    Discarded
};
using PagedRangeId = size_t;
constexpr PagedRangeId kNoPagedRange = SIZE_MAX;
// `protection` is the mmap protection the range has while present; `what`
// names it in a stop report and must outlive the registration. Ranges are
// taken away in whole pages.
PagedRangeId RegisterPagedRange(const void* begin, size_t size, int protection, PagedRangeKind kind,
                                const char* what);
// Makes the range present again and forgets it.
void UnregisterPagedRange(PagedRangeId id);
void SetPagedRangeProtection(PagedRangeId id, int protection);

// Names addresses in stop reports: a loaded image registers its extent and
// a routine that turns an address into "routine+0x12 (scoaudio.sys+0x1234)".
using AddressNamer = std::string (*)(uintptr_t address, void* context);
void RegisterAddressNamer(const void* begin, size_t size, AddressNamer name, void* context);
void UnregisterAddressNamer(const void* begin);
std::string NameAddress(uintptr_t address); // hex when nobody names it

// Counted since the process started (ResetModel keeps them).
struct PagingStats {
    uint64_t pagedOut = 0;        // ranges taken away at a raise to DISPATCH_LEVEL
    uint64_t broughtBack = 0;     // faults below DISPATCH_LEVEL that brought a range back
    uint64_t untrackedRanges = 0; // ranges the table had no room for (not guarded)
};
PagingStats GetPagingStats();

// ---------------------------------------------------------------- time, timers and DPCs
enum class ClockMode {
    Virtual, // deterministic: time moves only by AdvanceTime on the caller's thread
    Real,    // monotonic clock; a timer thread and a DPC thread do the work
};
// Switching keeps the interrupt time continuous and keeps set timers.
// Waits with a timeout (KeWaitForSingleObject, KeDelayExecutionThread)
// count real time in both modes: they wait for other threads, not for the
// virtual clock.
void SetClockMode(ClockMode mode);
ClockMode GetClockMode();

ULONGLONG InterruptTime(); // 100-ns units
LONGLONG SystemTime();     // 100-ns units since 1601
// System time at interrupt time 0.
constexpr LONGLONG kBootSystemTime = 134111808000000000LL; // 2026-01-01 00:00:00 UTC

// Virtual clock: moves time forward by `delta` (100-ns units). Every timer
// due on the way expires at its due time, in order of due time (equal due
// times in the order they were set), and each expiry's DPCs run before time
// moves on; DPCs run at DISPATCH_LEVEL on the calling thread. A timer whose
// due time has already passed expires at the next advance, also one by 0.
// Not allowed in real mode, nor from inside a DPC.
void AdvanceTime(LONGLONG delta);
inline void AdvanceMs(ULONG ms) {
    AdvanceTime(LONGLONG(ms) * 10000);
}
inline void AdvanceUs(ULONG us) {
    AdvanceTime(LONGLONG(us) * 10);
}
// Virtual clock: jumps the interrupt time (no timer expires on the way).
void SetVirtualInterruptTime(ULONGLONG time);

// Every expiry of a timer fires within +/- `maxDeviation` (100-ns units) of
// its due time, drawn from a generator seeded with `seed`; periods keep
// their nominal grid. 0 turns jitter off.
void SetTimerJitter(LONGLONG maxDeviation, uint32_t seed = 1);

// The platform's timing, stricter than the exact clock above where the
// driver must cope with what a multiprocessor kernel does:
// - coarseTicks: timers expire only on the clock tick (kClockTick, the x86
//   default of 15.625 ms), each expiry at the first tick at or after a point
//   drawn up to a tick before its due time, so up to a tick early or late;
//   a periodic timer keeps its nominal grid, and every timer due by a tick
//   expires before any DPC that tick queues runs. One set already due
//   expires at once, as on the exact clock. Jitter is not added on top.
// - processors: the number of threads DPCs run on at once. The real clock
//   starts that many DPC threads, so a DPC queued again while it runs runs
//   again beside itself. On the virtual clock the second one is a thread of
//   the model's: a DPC's run, drawn with `overlapPerMille`, is held as one
//   that lasts on that processor (it has left the queue, KeRemoveQueueDpc no
//   longer finds it and a flush waits for it), and its routine is called
//   when its DPC is queued again and taken (both runs then go on at once, on
//   two threads), when virtual time passes its end (up to two ticks later),
//   or at a flush. A DPC targeted at one processor is never held.
// Every draw comes from one generator seeded with `seed`, so the virtual
// clock's expiries and overlaps repeat run for run; the interleaving of two
// runs at once is the threads'. ResetModel takes the environment's
// SCO_PLATFORM_TIMING (a seed: coarse ticks, two processors, a quarter of
// the runs held), else the exact clock.
constexpr LONGLONG kClockTick = 156250; // 100-ns units
struct PlatformTiming {
    bool coarseTicks = false;
    unsigned processors = 1;
    unsigned overlapPerMille = 0;
    uint32_t seed = 1;
};
// Virtual clock only; a held run finishes first.
void SetPlatformTiming(const PlatformTiming& timing);
PlatformTiming GetPlatformTiming();
// SCO_PLATFORM_TIMING's timing, if it is set; a value that is no seed stops
// the program with a message saying so.
std::optional<PlatformTiming> PlatformTimingFromEnvironment();
// Runs of a DPC that began while another run of the same DPC went on.
size_t DpcOverlaps();

// Runs every queued DPC now on the calling thread at DISPATCH_LEVEL (virtual
// clock), or waits until the DPC threads have run every DPC queued before the
// call (real clock); either way it then waits for every DPC running on any
// other thread when it was called (a held run on the virtual clock ends
// first), as KeFlushQueuedDpcs waits for every processor.
void RunQueuedDpcs();
size_t QueuedDpcCount();
size_t SetTimerCount();
size_t DpcsRun(); // since ResetModel
size_t TimerExpiries();

// ---------------------------------------------------------------- debug output
// DbgPrint output is captured; each call's text is appended in order.
std::string DebugOutput();
std::vector<std::string> DebugLines(); // output split at '\n'
void ClearDebugOutput();
void EchoDebugOutput(bool toStderr);
// A debug print's rule, for every DbgPrint entry point (the model's and a
// loaded image's): a format with a Unicode conversion (%wc, %ws, %wZ, %lc,
// %ls, %C, %S) prints at PASSIVE_LEVEL only, and above it stops the model
// (IRQL_NOT_LESS_OR_EQUAL, 0x0A) naming `routine` and the format.
void CheckDebugPrintFormat(const char* routine, const char* format);

// ---------------------------------------------------------------- driver objects
// Driver objects come from the model (the PortCls model and the headset
// model make theirs with it); they are not pool.
PDRIVER_OBJECT CreateDriverObject(const wchar_t* name);
void DeleteDriverObject(PDRIVER_OBJECT driver);
// The device a device object is attached to (NULL at the bottom of a stack).
PDEVICE_OBJECT LowerDevice(PDEVICE_OBJECT device);
// IRPs built or allocated and not yet completed or freed.
size_t LiveIrpCount();
// A device-control IRP as the I/O manager builds it for a user-mode
// client's DeviceIoControl on `device`: what IoBuildDeviceIoControlRequest
// builds, with RequestorMode UserMode, and never failed by the fault rules
// (those are for the driver's own calls). Completing it finishes it as any
// IRP the I/O manager built.
PIRP BuildClientIoControl(ULONG code, PDEVICE_OBJECT device, PVOID input, ULONG inputLength,
                          PVOID output, ULONG outputLength, PIO_STATUS_BLOCK ioStatus);
// An IRP of `stackSize` locations for a request the system itself sends
// (the plug and play and power managers'): the fault hook is not asked, as
// it is for the driver's own IoAllocateIrp. Completion retires it.
PIRP NewSystemIrp(CCHAR stackSize);
// Waits until every completion routine of the driver's that
// IoSetCompletionRoutineEx set has returned (the platform keeps the driver
// loaded until then); one that never runs stops the model with
// DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS.
void WaitForCompletionRoutines(PDRIVER_OBJECT driver);

// ---------------------------------------------------------------- registry
// Paths are full kernel paths such as "\Registry\Machine\SYSTEM\..."; the
// hive names "HKEY_LOCAL_MACHINE" and "HKLM" are accepted in their place.
// Names compare without regard to case. Strings are UTF-8 on this side.
struct RegValue {
    std::string name; // "" is the key's default value
    ULONG type = REG_NONE;
    std::vector<uint8_t> data; // as the driver wrote it (strings in WCHAR)
};
struct RegKeyTree {
    std::string name; // the last component of the key's path
    std::vector<RegValue> values;
    std::vector<RegKeyTree> subkeys;
};

bool RegCreateKey(const std::string& path); // with missing parents; true if created
bool RegKeyExists(const std::string& path);
bool RegDeleteKey(const std::string& path); // with its subkeys
void RegSetValue(const std::string& path, const std::string& name, ULONG type,
                 const std::vector<uint8_t>& data);
void RegSetDword(const std::string& path, const std::string& name, ULONG value);
std::optional<RegValue> RegGetValue(const std::string& path, const std::string& name);
bool RegDeleteValue(const std::string& path, const std::string& name);
std::vector<std::string> RegSubkeyNames(const std::string& path);
std::vector<RegValue> RegValues(const std::string& path);

// Export and import of a key tree. In the export, REG_SZ, REG_EXPAND_SZ and
// REG_MULTI_SZ data are UTF-16LE as in a Windows registry file; import takes
// them the same way. Import merges: keys are created, values replaced.
std::optional<RegKeyTree> RegExport(const std::string& path);
void RegImport(const std::string& path, const RegKeyTree& tree);
// The same as flat (full path, values) pairs, parents before children.
struct RegFlatKey {
    std::string path;
    std::vector<RegValue> values;
};
std::vector<RegFlatKey> RegExportFlat(const std::string& path);
void RegImportFlat(const std::vector<RegFlatKey>& keys);

// Registry handles the driver holds open now (a driver must close them).
size_t OpenRegistryHandleCount();

// The driver key that IoOpenDeviceRegistryKey(PLUGPLAY_REGKEY_DRIVER) opens
// for a physical device object (a device object given there is taken down
// to the bottom of its stack). Each one gets the next free instance,
// "\Registry\Machine\SYSTEM\CurrentControlSet\Control\Class\{4d36e96c-e325-11ce-bfc1-08002be10318}\0000",
// "...\0001", ..., on first use: the lowest instance no other live device
// holds, so a device deleted and created again finds its settings. The host
// may set the path first. IoDeleteDevice forgets the device's path.
std::string DeviceDriverKeyPath(PDEVICE_OBJECT physicalDevice);
void SetDeviceDriverKeyPath(PDEVICE_OBJECT physicalDevice, const std::string& path);
void ForgetDeviceDriverKey(PDEVICE_OBJECT physicalDevice);
constexpr const char* kMediaClassKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Cl"
                                       "ass\\{4d36e96c-e325-11ce-bfc1-08002be10318}";

// ---------------------------------------------------------------- verifier
// Bugcheck codes the model raises.
constexpr ULONG kApcIndexMismatch = 0x01;
constexpr ULONG kIrqlNotGreaterOrEqual = 0x09;
constexpr ULONG kIrqlNotLessOrEqual = 0x0A;
constexpr ULONG kMutexLevelNumberViolation = 0x0D;
constexpr ULONG kThreadNotMutexOwner = 0x11;
constexpr ULONG kNoMoreIrpStackLocations = 0x35;
constexpr ULONG kMultipleIrpCompleteRequests = 0x44;
constexpr ULONG kIrqlGtZeroAtSystemService = 0x4A;
constexpr ULONG kBadPoolCaller = 0xC2;
constexpr ULONG kDriverVerifierDetectedViolation = 0xC4;
constexpr ULONG kTimerOrDpcInvalid = 0xC7;
constexpr ULONG kIrqlUnexpectedValue = 0xC8;
constexpr ULONG kDriverVerifierIomanagerViolation = 0xC9;
constexpr ULONG kPageFaultInNonpagedArea = 0x50;
constexpr ULONG kDriverIrqlNotLessOrEqual = 0xD1;
constexpr ULONG kSpecialPoolDetectedMemoryCorruption = 0xC1;
constexpr ULONG kPageFaultInFreedSpecialPool = 0xCC;
constexpr ULONG kPageFaultBeyondEndOfAllocation = 0xCD;
constexpr ULONG kDriverUnloadedWithoutCancellingPendingOperations = 0xCE;
constexpr ULONG kWorkerThreadReturnedAtBadIrql = 0xE1;
constexpr ULONG kAssertionFailure = 0x0000DEAD; // the model's: a failed ASSERT

const char* BugCheckName(ULONG code);

// Stops the process the way a crashed kernel stops: writes
//   *** STOP: 0x000000C2 (BAD_POOL_CALLER)
//   (0x00000007, 0x..., 0x..., 0x...)
//   <object>
// to stderr and aborts.
[[noreturn]] void BugCheck(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4,
                           const std::string& object);

// Called with the code just before a bugcheck aborts, so that a host which
// supervises the process can tell the model's stop from any other abort.
// It must be async-signal-safe and must return. Null (the default) calls
// nothing.
using BugCheckObserver = void (*)(ULONG code);
void SetBugCheckObserver(BugCheckObserver observer);

} // namespace km
