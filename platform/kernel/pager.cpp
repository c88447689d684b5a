// The pager: memory that the platform may take away. Pageable code of a
// loaded image and paged pool are "not present" while any thread runs at
// DISPATCH_LEVEL or above (the verifier trims them at every raise, so a
// fault shows on the first run, not on a loaded machine); a discarded range
// (an image's INIT section after DriverEntry) is never present again.
//
// The model takes the pages away with page protection and catches the
// access in a SIGSEGV handler. A fault at DISPATCH_LEVEL or above is the
// stop the platform gives (DRIVER_IRQL_NOT_LESS_OR_EQUAL); one on a
// discarded range is PAGE_FAULT_IN_NONPAGED_AREA; one below DISPATCH_LEVEL
// brings the pages back, as the platform's pager reads them in, and the
// instruction runs again.
//
// The handler reads the ranges without a lock: they live in a fixed table
// whose slots are claimed and released with atomic operations. A fault in
// none of them is offered to special pool (its guard pages and freed
// blocks) before it is passed on.
//
// The pager counts the ranges that are present, so that a raise to
// DISPATCH_LEVEL when every range is away already (the usual case: nothing
// ran below DISPATCH_LEVEL since the last raise) costs no walk of the table.
// The count is raised before a flag says present and lowered after it says
// away, so it is never below the number of present ranges: a raise that
// reads 0 has nothing to take away, and one that reads more than there are
// only walks the table for nothing.
#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace km {
namespace {

struct Range {
    std::atomic<uintptr_t> begin{0}; // 0: slot free
    std::atomic<size_t> size{0};
    int protection = 0; // while present
    PagedRangeKind kind = PagedRangeKind::PageableCode;
    const char* what = nullptr;
    std::atomic<bool> present{false};
};

constexpr size_t kRangeSlots = 4096;

struct Namer {
    std::atomic<uintptr_t> begin{0};
    std::atomic<size_t> size{0};
    AddressNamer name = nullptr;
    void* context = nullptr;
};
constexpr size_t kNamerSlots = 64;

struct Pager {
    Range ranges[kRangeSlots];
    std::atomic<size_t> highWater{0}; // slots [0, highWater) may be in use
    Namer namers[kNamerSlots];
    std::atomic<uint64_t> pagedOut{0};
    std::atomic<uint64_t> broughtBack{0};
    std::atomic<uint64_t> untracked{0};
    std::atomic<int> threadsAtDispatch{0};
    struct sigaction previous {};
    std::atomic<bool> handlerInstalled{false};
};

constinit Pager g_pager;
} // namespace

// Ranges whose flag says present (see above).
constinit std::atomic<int> internal::g_presentRanges{0};

namespace {

Pager& State() {
    return g_pager;
}

void MarkPresent(Range& r) {
    std::atomic<int>& count = internal::g_presentRanges;
    count.fetch_add(1, std::memory_order_acq_rel);
    if (r.present.exchange(true, std::memory_order_acq_rel))
        count.fetch_sub(1, std::memory_order_acq_rel); // it was counted already
}

// Whether the range was present (and is now counted away).
bool MarkAway(Range& r) {
    if (!r.present.exchange(false, std::memory_order_acq_rel))
        return false;
    internal::g_presentRanges.fetch_sub(1, std::memory_order_acq_rel);
    return true;
}

size_t PageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

uintptr_t PageDown(uintptr_t a) {
    return a & ~(PageSize() - 1);
}
uintptr_t PageUp(uintptr_t a) {
    return (a + PageSize() - 1) & ~(PageSize() - 1);
}

void Protect(uintptr_t begin, size_t size, int protection) {
    uintptr_t first = PageDown(begin);
    mprotect(reinterpret_cast<void*>(first), PageUp(begin + size) - first, protection);
}

Range* Find(uintptr_t address) {
    Pager& p = State();
    size_t n = p.highWater.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; i++) {
        Range& r = p.ranges[i];
        uintptr_t begin = r.begin.load(std::memory_order_acquire);
        if (begin == 0)
            continue;
        // Whole pages are taken away, so the page around a range is its own.
        if (address >= PageDown(begin) &&
            address < PageUp(begin + r.size.load(std::memory_order_relaxed)))
            return &r;
    }
    return nullptr;
}

const char* AccessName(bool execute, bool write) {
    return execute ? "execute" : write ? "write" : "read";
}

// The page fault's error code: bit 1 is a write.
bool FaultWasWrite(const ucontext_t* context) {
#if defined(__i386__)
    return (context->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#elif defined(__x86_64__)
    return (context->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
    (void)context;
    return false;
#endif
}

uintptr_t FaultingInstruction(const ucontext_t* context) {
#if defined(__i386__)
    return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_EIP]);
#elif defined(__x86_64__)
    return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
#else
    (void)context;
    return 0;
#endif
}

void ChainToPrevious(int signal, siginfo_t* info, void* context) {
    const struct sigaction& previous = State().previous;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
        previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
        return;
    }
    // Not ours and nobody else's: let the fault kill the process as it would
    // have, by returning to the instruction with the default action.
    std::signal(signal, SIG_DFL);
}

void OnFault(int signal, siginfo_t* info, void* raw) {
    auto* context = static_cast<ucontext_t*>(raw);
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    Range* range = Find(address);
    const uintptr_t instruction = FaultingInstruction(context);
    const bool execute = instruction == address;
    const bool write = !execute && FaultWasWrite(context);
    if (range == nullptr) {
        if (!execute)
            internal::OnSpecialPoolFault(address, instruction, write); // returns only if not its
        ChainToPrevious(signal, info, raw);
        return;
    }
    const KIRQL irql = internal::CurrentThread().irql;
    const std::string where = execute ? NameAddress(address)
                                      : NameAddress(address) + ", from " + NameAddress(instruction);
    if (range->kind == PagedRangeKind::Discarded) {
        BugCheck(kPageFaultInNonpagedArea, address, write ? 1 : 0, instruction, 0,
                 std::string(AccessName(execute, write)) + " of " + range->what +
                     " after it was discarded: " + where);
    }
    if (irql >= DISPATCH_LEVEL) {
        BugCheck(kDriverIrqlNotLessOrEqual, address, irql,
                 execute ? 8
                 : write ? 1
                         : 0,
                 instruction,
                 std::string(AccessName(execute, write)) + " of " + range->what + " at IRQL " +
                     std::to_string(irql) + ": " + where);
    }
    // Below DISPATCH_LEVEL the pager reads the pages back in.
    Protect(range->begin.load(std::memory_order_relaxed),
            range->size.load(std::memory_order_relaxed), range->protection);
    MarkPresent(*range);
    State().broughtBack.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

void internal::InstallFaultHandler() {
    Pager& p = State();
    bool expected = false;
    if (!p.handlerInstalled.compare_exchange_strong(expected, true))
        return;
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &p.previous);
}

PagedRangeId RegisterPagedRange(const void* begin, size_t size, int protection, PagedRangeKind kind,
                                const char* what) {
    if (begin == nullptr || size == 0)
        return kNoPagedRange;
    internal::InstallFaultHandler();
    Pager& p = State();
    for (size_t i = 0; i < kRangeSlots; i++) {
        Range& r = p.ranges[i];
        uintptr_t free = 0;
        // A claimed slot holds 1 until its fields are written.
        if (!r.begin.compare_exchange_strong(free, 1, std::memory_order_acq_rel))
            continue;
        r.size.store(size, std::memory_order_relaxed);
        r.protection = protection;
        r.kind = kind;
        r.what = what;
        r.present.store(false, std::memory_order_relaxed);
        if (kind != PagedRangeKind::Discarded)
            MarkPresent(r);
        r.begin.store(reinterpret_cast<uintptr_t>(begin), std::memory_order_release);
        size_t high = p.highWater.load(std::memory_order_relaxed);
        while (high < i + 1 &&
               !p.highWater.compare_exchange_weak(high, i + 1, std::memory_order_acq_rel)) {
        }
        if (kind == PagedRangeKind::Discarded)
            Protect(reinterpret_cast<uintptr_t>(begin), size, PROT_NONE);
        // A range registered while some thread runs at DISPATCH_LEVEL is not
        // present for it either.
        if (kind != PagedRangeKind::Discarded &&
            p.threadsAtDispatch.load(std::memory_order_acquire) > 0) {
            MarkAway(r);
            Protect(reinterpret_cast<uintptr_t>(begin), size, PROT_NONE);
        }
        return i;
    }
    p.untracked.fetch_add(1, std::memory_order_relaxed);
    return kNoPagedRange;
}

void UnregisterPagedRange(PagedRangeId id) {
    if (id == kNoPagedRange || id >= kRangeSlots)
        return;
    Range& r = State().ranges[id];
    uintptr_t begin = r.begin.load(std::memory_order_acquire);
    if (begin <= 1)
        return;
    // Present again (with the protection it had) for whoever frees or unmaps
    // it; the slot no longer counts.
    Protect(begin, r.size.load(std::memory_order_relaxed), r.protection);
    MarkAway(r);
    r.begin.store(0, std::memory_order_release);
}

void SetPagedRangeProtection(PagedRangeId id, int protection) {
    if (id == kNoPagedRange || id >= kRangeSlots)
        return;
    State().ranges[id].protection = protection;
}

void RegisterAddressNamer(const void* begin, size_t size, AddressNamer name, void* context) {
    Pager& p = State();
    for (Namer& n : p.namers) {
        uintptr_t free = 0;
        if (!n.begin.compare_exchange_strong(free, 1, std::memory_order_acq_rel))
            continue;
        n.size.store(size, std::memory_order_relaxed);
        n.name = name;
        n.context = context;
        n.begin.store(reinterpret_cast<uintptr_t>(begin), std::memory_order_release);
        return;
    }
}

void UnregisterAddressNamer(const void* begin) {
    for (Namer& n : State().namers) {
        if (n.begin.load(std::memory_order_acquire) == reinterpret_cast<uintptr_t>(begin)) {
            n.begin.store(0, std::memory_order_release);
            return;
        }
    }
}

std::string NameAddress(uintptr_t address) {
    for (Namer& n : State().namers) {
        uintptr_t begin = n.begin.load(std::memory_order_acquire);
        if (begin > 1 && address >= begin &&
            address - begin < n.size.load(std::memory_order_relaxed)) {
            return n.name(address, n.context);
        }
    }
    // The model's own code and a driver built from its sources: the
    // program's dynamic symbols (host programs export theirs).
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr) {
        int status = -1;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
        std::free(demangled);
        return name + "+" + internal::Hex(address - reinterpret_cast<uintptr_t>(info.dli_saddr)) +
               " (" + internal::Hex(address) + ")";
    }
    return internal::Hex(address);
}

bool internal::AnyAddressNamer() {
    for (Namer& n : State().namers) {
        if (n.begin.load(std::memory_order_acquire) > 1)
            return true;
    }
    return false;
}

bool internal::AddressIsNamed(uintptr_t address) {
    for (Namer& n : State().namers) {
        uintptr_t begin = n.begin.load(std::memory_order_acquire);
        if (begin > 1 && address >= begin &&
            address - begin < n.size.load(std::memory_order_relaxed))
            return true;
    }
    return false;
}

PagingStats GetPagingStats() {
    Pager& p = State();
    PagingStats stats;
    stats.pagedOut = p.pagedOut.load(std::memory_order_relaxed);
    stats.broughtBack = p.broughtBack.load(std::memory_order_relaxed);
    stats.untrackedRanges = p.untracked.load(std::memory_order_relaxed);
    return stats;
}

void internal::OnReachDispatch() {
    State().threadsAtDispatch.fetch_add(1, std::memory_order_acq_rel);
    TakeAwayPageable();
}

void internal::TakeAwayPresentRanges() {
    Pager& p = State();
    size_t n = p.highWater.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; i++) {
        Range& r = p.ranges[i];
        uintptr_t begin = r.begin.load(std::memory_order_acquire);
        if (begin <= 1 || r.kind == PagedRangeKind::Discarded)
            continue;
        if (!MarkAway(r))
            continue;
        Protect(begin, r.size.load(std::memory_order_relaxed), PROT_NONE);
        p.pagedOut.fetch_add(1, std::memory_order_relaxed);
    }
}

void internal::OnLeaveDispatch() {
    State().threadsAtDispatch.fetch_sub(1, std::memory_order_acq_rel);
}

void internal::ResetPager() {
    // A thread that ResetModel puts back to PASSIVE_LEVEL no longer counts.
    // The figures are the process's and stay.
    State().threadsAtDispatch = 0;
}

} // namespace km
