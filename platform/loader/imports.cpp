// The routines the model offers images, by module and name as the platform
// exports them, with the decoration each is called with; and the stubs that
// send every call through the checking thunk.
#include "loader/imports.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/kernel_model.h"
#include "loader/boundary.h"

namespace loader {
namespace detail {
namespace {

// The platform's headers turn KeAcquireSpinLockAtDpcLevel and its partner
// into these fastcall exports on x86.
extern "C" VOID FASTCALL ImageKefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    KeAcquireSpinLockAtDpcLevel(lock);
}
extern "C" VOID FASTCALL ImageKefReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
    KeReleaseSpinLockFromDpcLevel(lock);
}

// The 64-bit division helpers ntoskrnl exports for its compiler: both
// operands on the stack, the result in EDX:EAX, the callee pops.
extern "C" LONGLONG NTAPI Image_alldiv(LONGLONG a, LONGLONG b) {
    return a / b;
}
extern "C" LONGLONG NTAPI Image_allrem(LONGLONG a, LONGLONG b) {
    return a % b;
}
extern "C" ULONGLONG NTAPI Image_aulldiv(ULONGLONG a, ULONGLONG b) {
    return a / b;
}
extern "C" ULONGLONG NTAPI Image_aullrem(ULONGLONG a, ULONGLONG b) {
    return a % b;
}

// The C library routines the compiler may call (see boundary.h for the
// convention they are offered with).
extern "C" void* SCO_IMAGE_CDECL ImageMemset(void* d, int c, size_t n) {
    return std::memset(d, c, n);
}
extern "C" void* SCO_IMAGE_CDECL ImageMemcpy(void* d, const void* s, size_t n) {
    return std::memcpy(d, s, n);
}
extern "C" void* SCO_IMAGE_CDECL ImageMemmove(void* d, const void* s, size_t n) {
    return std::memmove(d, s, n);
}

// Every routine of the table is of the convention its entry says, checked
// as the table is compiled: a routine declared with the wrong one (on x64,
// the host's instead of the platform's) does not convert.
template <class R, class... A>
constexpr const void* Stdcall(R(NTAPI* routine)(A...)) {
    return reinterpret_cast<const void*>(routine);
}
template <class R, class... A>
constexpr const void* Fastcall(R(FASTCALL* routine)(A...)) {
    return reinterpret_cast<const void*>(routine);
}
template <class R, class... A>
constexpr const void* Cdecl(R(SCO_IMAGE_CDECL* routine)(A...)) {
    return reinterpret_cast<const void*>(routine);
}
template <class R, class... A>
constexpr const void* Cdecl(R(SCO_IMAGE_CDECL* routine)(A..., ...)) {
    return reinterpret_cast<const void*>(routine);
}

constexpr const char* kKernel = "ntoskrnl.exe";
constexpr const char* kHal = "hal.dll";
constexpr const char* kPortCls = "portcls.sys";

#define STD(module, name, bytes)                                                                   \
    Export {                                                                                       \
        module, #name, Stdcall(&name), Convention::Stdcall, bytes                                  \
    }
#define STD_AS(module, name, routine, bytes)                                                       \
    Export {                                                                                       \
        module, name, Stdcall(&routine), Convention::Stdcall, bytes                                \
    }
#define FAST(module, name, routine, bytes)                                                         \
    Export {                                                                                       \
        module, name, Fastcall(&routine), Convention::Fastcall, bytes                              \
    }
#define CDECL(module, name, routine, bytes)                                                        \
    Export {                                                                                       \
        module, name, Cdecl(&routine), Convention::Cdecl, bytes                                    \
    }

// A routine that only one machine's module exports.
constexpr Export Only(unsigned machines, Export routine) {
    routine.machines = machines;
    return routine;
}

} // namespace

bool SameModule(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

} // namespace detail

using namespace detail;

namespace {
// A deque: the bound images' descriptors point into it as it grows.
std::deque<Export>& Table() {
    static std::deque<Export> exports = {
        // Pool and strings.
        STD(kKernel, ExAllocatePoolWithTag, 12),
        STD(kKernel, ExAllocatePool, 8),
        STD(kKernel, ExFreePool, 4),
        STD(kKernel, ExFreePoolWithTag, 8),
        STD_AS(kKernel, "RtlInitUnicodeString", ImageRtlInitUnicodeString, 8),
        CDECL(kKernel, "memset", ImageMemset, 12),
        CDECL(kKernel, "memcpy", ImageMemcpy, 12),
        CDECL(kKernel, "memmove", ImageMemmove, 12),
        Only(kX86, STD_AS(kKernel, "_alldiv", Image_alldiv, 16)),
        Only(kX86, STD_AS(kKernel, "_allrem", Image_allrem, 16)),
        Only(kX86, STD_AS(kKernel, "_aulldiv", Image_aulldiv, 16)),
        Only(kX86, STD_AS(kKernel, "_aullrem", Image_aullrem, 16)),
        // Requests.
        STD(kKernel, IoAllocateIrp, 8),
        STD(kKernel, IoBuildDeviceIoControlRequest, 36),
        STD(kKernel, IoFreeIrp, 4),
        STD(kKernel, IoSetCompletionRoutineEx, 28),
        FAST(kKernel, "IofCallDriver", IofCallDriver, 8),
        FAST(kKernel, "IofCompleteRequest", IofCompleteRequest, 8),
        // Events, mutexes, waits, spin locks.
        STD(kKernel, KeInitializeEvent, 12),
        STD(kKernel, KeSetEvent, 12),
        STD(kKernel, KeResetEvent, 4),
        STD(kKernel, KeClearEvent, 4),
        STD(kKernel, KeReadStateEvent, 4),
        STD(kKernel, KeInitializeMutex, 8),
        STD(kKernel, KeReleaseMutex, 8),
        STD(kKernel, KeWaitForSingleObject, 20),
        STD(kKernel, KeDelayExecutionThread, 12),
        Only(kX86, STD(kKernel, KeInitializeSpinLock, 4)),
        Only(kX86,
             FAST(kKernel, "KefAcquireSpinLockAtDpcLevel", ImageKefAcquireSpinLockAtDpcLevel, 4)),
        Only(kX86, FAST(kKernel, "KefReleaseSpinLockFromDpcLevel",
                        ImageKefReleaseSpinLockFromDpcLevel, 4)),
        // Timers, DPCs, the clock.
        STD(kKernel, KeInitializeDpc, 12),
        STD(kKernel, KeInsertQueueDpc, 12),
        STD(kKernel, KeRemoveQueueDpc, 4),
        STD(kKernel, KeFlushQueuedDpcs, 0),
        STD(kKernel, KeInitializeTimer, 4),
        STD(kKernel, KeInitializeTimerEx, 8),
        STD(kKernel, KeSetTimer, 16),
        STD(kKernel, KeSetTimerEx, 20),
        STD(kKernel, KeCancelTimer, 4),
        Only(kX86, STD(kKernel, KeQueryInterruptTime, 0)),
        Only(kX86, STD(kKernel, KeQuerySystemTime, 4)),
        // Debug output and stops.
        CDECL(kKernel, "DbgPrint", ImageDbgPrint, kVariadicArgumentBytes),
        STD(kKernel, KeBugCheckEx, 20),
        // IRQL and the raising spin locks live in the HAL on x86.
        Only(kX86, STD(kHal, KeGetCurrentIrql, 0)),
        Only(kX86, FAST(kHal, "KfRaiseIrql", KfRaiseIrql, 4)),
        Only(kX86, FAST(kHal, "KfLowerIrql", KfLowerIrql, 4)),
        Only(kX86, FAST(kHal, "KfAcquireSpinLock", KfAcquireSpinLock, 4)),
        Only(kX86, FAST(kHal, "KfReleaseSpinLock", KfReleaseSpinLock, 8)),
        // x64 has them in the kernel, some under other names (its headers
        // mostly read and set the IRQL in line, through CR8).
        Only(kX64, STD(kKernel, KeGetCurrentIrql, 0)),
        Only(kX64, FAST(kKernel, "KfRaiseIrql", KfRaiseIrql, 4)),
        Only(kX64, FAST(kKernel, "KeLowerIrql", KfLowerIrql, 4)),
        Only(kX64, FAST(kKernel, "KeAcquireSpinLockRaiseToDpc", KfAcquireSpinLock, 4)),
        Only(kX64, FAST(kKernel, "KeReleaseSpinLock", KfReleaseSpinLock, 8)),
        STD(kKernel, KeAcquireSpinLockAtDpcLevel, 4),
        STD(kKernel, KeReleaseSpinLockFromDpcLevel, 4),
        // The audio port class driver.
        STD(kPortCls, PcAddAdapterDevice, 20),
        STD_AS(kPortCls, "PcInitializeAdapterDriver", ImagePcInitializeAdapterDriver, 12),
        STD(kPortCls, PcNewPort, 8),
        STD_AS(kPortCls, "PcNewRegistryKey", ImagePcNewRegistryKey, 36),
        STD(kPortCls, PcNewServiceGroup, 8),
        STD(kPortCls, PcRegisterAdapterPowerManagement, 8),
        STD(kPortCls, PcRegisterPhysicalConnection, 20),
        STD_AS(kPortCls, "PcRegisterSubdevice", ImagePcRegisterSubdevice, 12),
    };
    return exports;
}
std::mutex tableLock;
} // namespace

std::vector<Export> Exports() {
    std::lock_guard<std::mutex> hold(tableLock);
    std::vector<Export> offered;
    for (const Export& e : Table()) {
        if ((e.machines & kThisMachine) != 0)
            offered.push_back(e);
    }
    return offered;
}

void AddExport(const Export& routine) {
    std::lock_guard<std::mutex> hold(tableLock);
    for (const Export& e : Table()) {
        if (std::strcmp(e.name, routine.name) == 0 && SameModule(e.module, routine.module))
            return;
    }
    Table().push_back(routine);
}

namespace detail {

const Export* FindExport(const std::string& module, const std::string& name,
                         unsigned* otherMachines) {
    std::lock_guard<std::mutex> hold(tableLock);
    unsigned elsewhere = 0;
    for (const Export& e : Table()) {
        if (name != e.name || !SameModule(module, e.module))
            continue;
        if ((e.machines & kThisMachine) != 0)
            return &e;
        elsewhere |= e.machines;
    }
    if (otherMachines != nullptr)
        *otherMachines = elsewhere;
    return nullptr;
}

unsigned PoppedBytes(const Export& e) {
    switch (e.convention) {
        case Convention::Stdcall: return e.argumentBytes;
        // The first two DWORD arguments travel in ECX and EDX.
        case Convention::Fastcall: return e.argumentBytes > 8 ? e.argumentBytes - 8 : 0;
        case Convention::Cdecl: return 0;
    }
    return 0;
}

unsigned CopiedBytes(const Export& e) {
#if defined(__x86_64__)
    // The x86 decoration counts 4-byte words (a 64-bit argument is two, so
    // this may copy a slot or two more than the routine reads); x64 passes
    // four in registers and the rest in 8-byte slots.
    const unsigned words =
        e.argumentBytes == kVariadicArgumentBytes ? kVariadicCopyBytes / 4 : e.argumentBytes / 4;
    return words > 4 ? (words - 4) * 8 : 0;
#else
    if (e.argumentBytes == kVariadicArgumentBytes)
        return kVariadicCopyBytes;
    return e.convention == Convention::Fastcall ? PoppedBytes(e) : e.argumentBytes;
#endif
}

ThunkDescriptor MakeDescriptor(const Export& e, bool traced) {
    ThunkDescriptor d{};
    d.routine = e.routine;
    d.copyBytes = CopiedBytes(e);
#if defined(__x86_64__)
    d.popBytes = 0;
#else
    d.popBytes = PoppedBytes(e);
#endif
    d.calls = 0;
    d.what = &e;
    d.traced = traced ? 1u : 0u;
    return d;
}

} // namespace detail
} // namespace loader

// Called by the thunk when a routine left the stack where its decoration
// does not say: the model's routine and the image disagree on the call.
extern "C" [[noreturn]] void
sco_import_stack_fault(const loader::detail::ThunkDescriptor* descriptor, uintptr_t frame,
                       uintptr_t left) {
    const loader::Export* e = descriptor->what;
    const long popped = long(left) - long(frame);
    km::BugCheck(km::kDriverVerifierDetectedViolation, 0x1001,
                 reinterpret_cast<ULONG_PTR>(descriptor->routine), descriptor->popBytes,
                 ULONG_PTR(popped),
                 std::string("the model's ") + e->module + "!" + e->name + " popped " +
                     std::to_string(popped) + " bytes of arguments where its decoration says " +
                     std::to_string(descriptor->popBytes) +
                     ": the model declares it with the wrong calling convention");
}

#if defined(__x86_64__)
// Called by the x64 thunk when a register the platform's convention keeps
// came back changed: the routine does not follow that convention (most
// likely it was compiled with the host's).
extern "C" [[noreturn]] void
sco_import_register_fault(const loader::detail::ThunkDescriptor* descriptor, const uint64_t* frame,
                          uint64_t leftStack) {
    const loader::Export* e = descriptor->what;
    km::BugCheck(km::kDriverVerifierDetectedViolation, 0x1002,
                 reinterpret_cast<ULONG_PTR>(descriptor->routine), ULONG_PTR(frame[-2]),
                 ULONG_PTR(leftStack),
                 std::string("the model's ") + e->module + "!" + e->name +
                     " did not keep the registers the platform's x64 convention keeps (RSP, RSI, "
                     "RDI, R13-R15, XMM6-XMM15): the model declares it with the wrong calling "
                     "convention");
}

// Called by the x64 thunk after each call of a traced import: `frame` is the
// thunk's frame (RCX, RDX, R8 and R9 as passed at -64 to -88, the stack
// arguments from +48), `result` what the routine left in RAX.
extern "C" void sco_import_traced64(const uint64_t* frame, uint64_t result,
                                    const loader::detail::ThunkDescriptor* descriptor) {
    const loader::Export* e = descriptor->what;
    std::string text = std::string(e->module) + "!" + e->name + "(";
    auto argument = [&](unsigned i) { return i < 4 ? frame[-8 - int(i)] : frame[6 + (i - 4)]; };
    if (e->argumentBytes == loader::detail::kVariadicArgumentBytes) {
        const char* format = reinterpret_cast<const char*>(argument(0));
        std::string shown = format != nullptr ? std::string(format, strnlen(format, 80)) : "(null)";
        for (char& c : shown)
            if (c == '\n')
                c = ' ';
        text += "\"" + shown + "\", ...";
    } else {
        // One argument per 4 bytes of the x86 decoration: a 64-bit argument
        // counts two there, so the count can be high by one or two.
        const unsigned count = e->argumentBytes / 4;
        for (unsigned i = 0; i < count; i++) {
            char value[24];
            std::snprintf(value, sizeof value, "0x%llX", (unsigned long long)argument(i));
            text += (i ? ", " : "") + std::string(value);
        }
    }
    char shownResult[24];
    std::snprintf(shownResult, sizeof shownResult, "0x%llX", (unsigned long long)result);
    km::Trace(text + ") -> " + shownResult);
}
#endif

// Called by the thunk after each call of a traced import: `frame` is the
// thunk's frame (the descriptor at +4, the image's arguments from +12, the
// ECX and EDX it passed at -16 and -20). One line: the routine, its
// arguments as the image pushed them, and the value it left in EAX (EDX:EAX
// for the 64-bit results).
extern "C" void sco_import_traced(const uint32_t* frame, uint32_t eax, uint32_t edx) {
    const auto* descriptor = reinterpret_cast<const loader::detail::ThunkDescriptor*>(frame[1]);
    const loader::Export* e = descriptor->what;
    auto hex = [](uint32_t v) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%X", v);
        return std::string(text);
    };
    std::vector<uint32_t> arguments;
    if (e->convention == loader::Convention::Fastcall) {
        if (e->argumentBytes >= 4)
            arguments.push_back(frame[-4]); // ECX
        if (e->argumentBytes >= 8)
            arguments.push_back(frame[-5]); // EDX
    }
    std::string text = std::string(e->module) + "!" + e->name + "(";
    if (e->argumentBytes == loader::detail::kVariadicArgumentBytes) {
        const char* format = reinterpret_cast<const char*>(frame[3]);
        std::string shown = format != nullptr ? std::string(format, strnlen(format, 80)) : "(null)";
        for (char& c : shown)
            if (c == '\n')
                c = ' ';
        text += "\"" + shown + "\", ...";
    } else {
        const unsigned onStack = e->convention == loader::Convention::Fastcall
                                     ? loader::detail::PoppedBytes(*e)
                                     : e->argumentBytes;
        for (unsigned i = 0; i < onStack / 4; i++)
            arguments.push_back(frame[3 + i]);
        for (size_t i = 0; i < arguments.size(); i++)
            text += (i ? ", " : "") + hex(arguments[i]);
    }
    static const char* const k64BitResults[] = {"KeQueryInterruptTime", "_alldiv", "_allrem",
                                                "_aulldiv", "_aullrem"};
    bool wide = false;
    for (const char* name : k64BitResults)
        wide = wide || std::strcmp(name, e->name) == 0;
    char result[40];
    if (wide) {
        std::snprintf(result, sizeof result, "0x%llX", (unsigned long long)edx << 32 | eax);
    } else {
        std::snprintf(result, sizeof result, "0x%X", eax);
    }
    km::Trace(text + ") -> " + result);
}
