// Pool: tagged blocks with accounting, a fill pattern for memory that is not
// zeroed, deliberate failure through the fault hook, and the verifier's
// checks on freeing. Freed blocks stay in a quarantine for a while so that a
// second free of the same address is told from a free of a foreign one.
//
// Special pool gives each block a mapping of its own: the block at the end
// of its data pages, then one page with no access. The slack around the
// block within its pages holds a pattern checked at free; a freed block's
// whole mapping loses all access and stays mapped until the freed pages
// held pass a limit. The pager's fault handler asks this file about every
// fault outside its own ranges, so a touch of a guard page or a freed block
// is a stop naming the block.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

#include "internal.h"

namespace km {
namespace {

// A special pool block's mapping: data pages, then the guard page.
struct Mapping {
    uintptr_t begin = 0; // 0: not special pool
    size_t pages = 0;    // data pages and the guard page
};

struct Block {
    size_t size;
    ULONG tag;
    POOL_TYPE type;
    uint64_t sequence;  // allocation order, for reports
    PagedRangeId range; // paged pool: the pager's range
    Mapping mapping;
    uintptr_t allocatedFrom;
};

struct Freed {
    size_t size;
    ULONG tag;
    bool paged;
    Mapping mapping;
};

// What the fault handler needs to know of a special pool mapping.
struct SpecialRegion {
    size_t pages;
    uintptr_t block;
    size_t size;
    ULONG tag;
    bool freed;
    uintptr_t allocatedFrom;
    uintptr_t freedFrom;
};

// The mappings, by their first address, under a lock of their own that is
// never held while block memory is touched: a fault in driver code may take
// it from the signal handler.
struct SpecialRegions {
    std::mutex lock;
    std::map<uintptr_t, SpecialRegion> byBegin;
    size_t pagesMapped = 0;
};

SpecialRegions& Regions() {
    static SpecialRegions regions;
    return regions;
}

// -1: as the environment says; 0 off, 1 on.
std::atomic<int> specialPoolChoice{-1};

bool EnvironmentWantsSpecialPool() {
    static const bool on = [] {
        const char* value = std::getenv("SCO_SPECIAL_POOL");
        return value != nullptr && value[0] != 0 && std::strcmp(value, "0") != 0;
    }();
    return on;
}

constexpr size_t kQuarantineBytes = 32u << 20;
constexpr size_t kQuarantineBlocks = 65536;

struct PoolState {
    std::mutex lock;
    std::map<uintptr_t, Block> live;
    std::unordered_map<uintptr_t, Freed> quarantined;
    std::deque<uintptr_t> quarantineOrder;
    size_t quarantineBytes = 0;
    std::deque<uintptr_t> freedSpecialOrder; // special pool blocks kept without access
    size_t freedSpecialPages = 0;
    size_t specialBlocks = 0; // since the process started
    PoolStats stats;
    std::map<ULONG, PoolTagStats> byTag;
    uint64_t nextSequence = 0;
};

PoolState& State() {
    static PoolState state;
    return state;
}

// Of a pool type the model keeps only paged or not: a must-succeed,
// cache-aligned, session or no-execute type gets an ordinary block of its
// kind (16-byte aligned, and it may fail).
bool IsPaged(POOL_TYPE type) {
    return (static_cast<int>(type) & 1) != 0;
}

size_t PageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Paged pool has pages of its own, so that the pager can take them away
// without touching nonpaged memory.
size_t PagedSpan(size_t size) {
    const size_t page = PageSize();
    return (size + page - 1) / page * page;
}

void* MapPaged(size_t size) {
    void* memory =
        mmap(nullptr, PagedSpan(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void ForgetRegion(const Mapping& mapping) {
    SpecialRegions& r = Regions();
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.byBegin.erase(mapping.begin) != 0)
        r.pagesMapped -= mapping.pages;
}

void Release(uintptr_t address, size_t size, bool paged, const Mapping& mapping = Mapping{}) {
    if (mapping.begin != 0) {
        ForgetRegion(mapping);
        munmap(reinterpret_cast<void*>(mapping.begin), mapping.pages * PageSize());
    } else if (paged) {
        munmap(reinterpret_cast<void*>(address), PagedSpan(size));
    } else {
        std::free(reinterpret_cast<void*>(address));
    }
}

size_t Rounded(size_t size) {
    size_t n = size == 0 ? 1 : size;
    return (n + MEMORY_ALLOCATION_ALIGNMENT - 1) & ~size_t(MEMORY_ALLOCATION_ALIGNMENT - 1);
}

std::string Describe(ULONG tag, size_t size, uintptr_t address) {
    return "pool block tag '" + PoolTagName(tag) + "' size " + std::to_string(size) + " at " +
           internal::Hex(address);
}

// A special pool block: `size` bytes at the end of whole data pages (less
// the rounding to the allocation alignment), the guard page after them.
// The data pages hold the slack pattern; the block, the fill pattern.
void* MapSpecial(size_t size, Mapping* mapping) {
    const size_t page = PageSize();
    const size_t dataPages = (Rounded(size) + page - 1) / page;
    const size_t span = (dataPages + 1) * page;
    void* memory = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    const auto begin = reinterpret_cast<uintptr_t>(memory);
    mprotect(reinterpret_cast<void*>(begin + dataPages * page), page, PROT_NONE);
    auto* data = static_cast<unsigned char*>(memory);
    memset(data, kSpecialPoolSlackByte, dataPages * page);
    mapping->begin = begin;
    mapping->pages = dataPages + 1;
    return data + dataPages * page - Rounded(size);
}

// Enters a mapped special block in the regions the fault handler and the
// frees look up.
void RecordSpecial(const Mapping& mapping, void* memory, size_t size, ULONG tag, uintptr_t caller) {
    internal::InstallFaultHandler();
    SpecialRegions& r = Regions();
    std::lock_guard<std::mutex> guard(r.lock);
    r.byBegin[mapping.begin] = SpecialRegion{
        mapping.pages, reinterpret_cast<uintptr_t>(memory), size, tag, false, caller, 0};
    r.pagesMapped += mapping.pages;
}

// The first byte of the slack that is not the pattern, or 0.
uintptr_t CorruptedSlack(const Mapping& mapping, uintptr_t block, size_t size) {
    const uintptr_t dataEnd = mapping.begin + (mapping.pages - 1) * PageSize();
    for (uintptr_t a = mapping.begin; a < block; a++) {
        if (*reinterpret_cast<const unsigned char*>(a) != kSpecialPoolSlackByte)
            return a;
    }
    for (uintptr_t a = block + size; a < dataEnd; a++) {
        if (*reinterpret_cast<const unsigned char*>(a) != kSpecialPoolSlackByte)
            return a;
    }
    return 0;
}

std::string Bytes(size_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

std::string Routine(uintptr_t address) {
    return address != 0 ? NameAddress(address) : "an unknown routine";
}

// The routine that called a pool routine. A call from a loaded image comes
// through the loader's import thunk, whose frame sits right above the pool
// routine's and holds the image's return address above its frame pointer
// (two words up on x86, one on x64); that address is taken when it lies in
// the image. Otherwise it is the pool routine's own return address.
uintptr_t CallerOf(void* returnAddress, void* frame) {
    const auto direct = reinterpret_cast<uintptr_t>(returnAddress);
#if defined(__i386__)
    constexpr size_t kReturnSlot = 2;
#else
    constexpr size_t kReturnSlot = 1;
#endif
    if (internal::AnyAddressNamer() && frame != nullptr) {
        const auto here = reinterpret_cast<uintptr_t>(frame);
        const uintptr_t thunkFrame = *reinterpret_cast<const uintptr_t*>(frame);
        if (thunkFrame > here && thunkFrame - here < 4096 && thunkFrame % sizeof(void*) == 0) {
            const uintptr_t image = reinterpret_cast<const uintptr_t*>(thunkFrame)[kReturnSlot];
            if (internal::AddressIsNamed(image))
                return image;
        }
    }
    return direct;
}

void HoldFreedSpecial(PoolState& s, uintptr_t address, const Freed& freed) {
    s.freedSpecialOrder.push_back(address);
    s.freedSpecialPages += freed.mapping.pages;
    while (s.freedSpecialPages > kSpecialPoolFreedPages && s.freedSpecialOrder.size() > 1) {
        const uintptr_t oldest = s.freedSpecialOrder.front();
        s.freedSpecialOrder.pop_front();
        auto it = s.quarantined.find(oldest);
        s.freedSpecialPages -= it->second.mapping.pages;
        Release(oldest, Rounded(it->second.size), it->second.paged, it->second.mapping);
        s.quarantined.erase(it);
    }
}

void Quarantine(PoolState& s, uintptr_t address, const Freed& freed) {
    s.quarantined[address] = freed;
    if (freed.mapping.begin != 0) {
        HoldFreedSpecial(s, address, freed);
        return;
    }
    s.quarantineOrder.push_back(address);
    s.quarantineBytes += Rounded(freed.size);
    while (s.quarantineBytes > kQuarantineBytes || s.quarantineOrder.size() > kQuarantineBlocks) {
        uintptr_t oldest = s.quarantineOrder.front();
        s.quarantineOrder.pop_front();
        auto it = s.quarantined.find(oldest);
        s.quarantineBytes -= Rounded(it->second.size);
        Release(oldest, Rounded(it->second.size), it->second.paged);
        s.quarantined.erase(it);
    }
}

// A tag names the block's owner in every report and count: the verifier
// refuses 0 and a tag with no letter or digit in it.
bool UsableTag(ULONG tag) {
    for (int i = 0; i < 4; i++) {
        const unsigned char c = static_cast<unsigned char>(tag >> (8 * i));
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            return true;
    }
    return false;
}

[[noreturn, gnu::noinline, gnu::cold]] void UnusableTag(POOL_TYPE type, SIZE_T size, ULONG tag,
                                                        const char* what, uintptr_t caller) {
    const std::string pool = IsPaged(type) ? "paged" : "nonpaged";
    if (tag == 0) {
        BugCheck(kBadPoolCaller, 0x9B, type, size, caller,
                 std::string(what) + " of " + std::to_string(size) + " bytes of " + pool +
                     " pool with the tag 0, from " + Routine(caller));
    }
    BugCheck(kBadPoolCaller, 0x9D, tag, type, caller,
             std::string(what) + " of " + std::to_string(size) + " bytes of " + pool +
                 " pool with the tag '" + PoolTagName(tag) +
                 "', which has no letter or digit, from " + Routine(caller));
}

// The name a pool type has in the platform's headers, or its number.
std::string PoolTypeName(POOL_TYPE type) {
    switch (type) {
        case NonPagedPool: return "NonPagedPool";
        case PagedPool: return "PagedPool";
        case NonPagedPoolMustSucceed: return "NonPagedPoolMustSucceed";
        case NonPagedPoolCacheAligned: return "NonPagedPoolCacheAligned";
        case PagedPoolCacheAligned: return "PagedPoolCacheAligned";
        case NonPagedPoolCacheAlignedMustS: return "NonPagedPoolCacheAlignedMustS";
        case NonPagedPoolSession: return "NonPagedPoolSession";
        case PagedPoolSession: return "PagedPoolSession";
        case NonPagedPoolNx: return "NonPagedPoolNx";
        case NonPagedPoolNxCacheAligned: return "NonPagedPoolNxCacheAligned";
        case NonPagedPoolSessionNx: return "NonPagedPoolSessionNx";
        default: return "pool type " + std::to_string(static_cast<int>(type));
    }
}

// 64-bit Windows maps non-paged pool executable unless the type asks for
// no-execute; paged pool never is. With memory integrity on, or under the
// verifier's code-integrity checks, a driver may not ask for executable
// pool: the verifier stops the machine naming the call site, the type and
// the tag. The 32-bit model stands for systems without the no-execute
// types too, where NonPagedPool is the only non-paged type there is.
constexpr ULONG_PTR kPoolNoExecute = 0x200;
constexpr ULONG_PTR kExecutablePoolAllocation = 0x2000;

void CheckExecutablePool(POOL_TYPE type, SIZE_T size, ULONG tag, const char* what,
                         uintptr_t caller) {
#if defined(__x86_64__)
    const auto bits = static_cast<ULONG_PTR>(static_cast<unsigned>(type));
    if (IsPaged(type) || (bits & kPoolNoExecute) != 0) [[likely]]
        return;
    BugCheck(kDriverVerifierDetectedViolation, kExecutablePoolAllocation, caller, bits, tag,
             std::string(what) + " of " + std::to_string(size) + " bytes of executable pool (" +
                 PoolTypeName(type) + ") " +
                 (tag != 0 ? "with the tag '" + PoolTagName(tag) + "'" : std::string("untagged")) +
                 ", from " + Routine(caller) +
                 ": code integrity allows only no-execute non-paged pool (" +
                 PoolTypeName(NonPagedPoolNx) + ")");
#else
    (void)type, (void)size, (void)tag, (void)what, (void)caller;
#endif
}

PVOID Allocate(POOL_TYPE type, SIZE_T size, ULONG tag, const char* what, uintptr_t caller) {
    KIRQL irql = internal::CurrentThread().irql;
    if ((IsPaged(type) && irql > APC_LEVEL) || irql > DISPATCH_LEVEL) {
        BugCheck(kBadPoolCaller, 0x08, irql, type, size,
                 std::string(what) + " of " + (IsPaged(type) ? "paged" : "nonpaged") +
                     " pool at IRQL " + std::to_string(irql) + ": tag '" + PoolTagName(tag) +
                     "' size " + std::to_string(size));
    }
    if (size == 0) [[unlikely]] {
        // The verifier takes a request for no bytes for a size worked out
        // wrong, in any pool.
        BugCheck(kDriverVerifierDetectedViolation, 0x00, irql, type, size,
                 std::string(what) + " of 0 bytes of " + PoolTypeName(type) + " with the tag '" +
                     PoolTagName(tag) + "', from " + Routine(caller) +
                     ": a driver may not ask for a block of no bytes");
    }
    if (!UsableTag(tag)) [[unlikely]]
        UnusableTag(type, size, tag, what, caller);
    PoolState& s = State();
    auto trace = [&](const void* result, const char* why) {
        if (!Tracing())
            return;
        Trace("#" + std::to_string(internal::LastFallibleCallNumber()) + " " + what + "(" +
              PoolTypeName(type) + ", " + std::to_string(size) + ", '" + PoolTagName(tag) +
              "') = " + (result ? internal::Hex(reinterpret_cast<ULONG_PTR>(result)) : "NULL") +
              why);
    };
    if (ShouldFail(FaultSite::PoolAllocation, what, tag)) {
        {
            std::lock_guard<std::mutex> guard(s.lock);
            s.stats.failedAllocations++;
        }
        trace(nullptr, " (injected failure)");
        return nullptr;
    }
    const bool paged = IsPaged(type);
    Mapping mapping;
    void* memory = SpecialPoolEnabled() ? MapSpecial(size, &mapping)
                   : paged              ? MapPaged(Rounded(size))
                           : std::aligned_alloc(MEMORY_ALLOCATION_ALIGNMENT, Rounded(size));
    if (!memory)
        return nullptr;
    memset(memory, kPoolFillByte, mapping.begin != 0 ? size : Rounded(size));
    if (mapping.begin != 0)
        RecordSpecial(mapping, memory, size, tag, caller);
    const PagedRangeId range =
        paged ? RegisterPagedRange(memory, Rounded(size), PROT_READ | PROT_WRITE,
                                   PagedRangeKind::PagedPool, "paged pool")
              : kNoPagedRange;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        uintptr_t address = reinterpret_cast<uintptr_t>(memory);
        s.live[address] = Block{size, tag, type, s.nextSequence++, range, mapping, caller};
        if (mapping.begin != 0)
            s.specialBlocks++;
        s.stats.allocations++;
        s.stats.blocksOutstanding++;
        s.stats.bytesOutstanding += size;
        s.stats.peakBlocks = std::max(s.stats.peakBlocks, s.stats.blocksOutstanding);
        s.stats.peakBytes = std::max(s.stats.peakBytes, s.stats.bytesOutstanding);
        PoolTagStats& t = s.byTag[tag];
        t.tag = tag;
        t.allocations++;
        t.blocksOutstanding++;
        t.bytesOutstanding += size;
        t.peakBytes = std::max(t.peakBytes, t.bytesOutstanding);
    }
    trace(memory, ""); // with no lock of the pool held
    return memory;
}

void Free(PVOID p, bool checkTag, ULONG tag, const char* what, uintptr_t caller) {
    PoolState& s = State();
    uintptr_t address = reinterpret_cast<uintptr_t>(p);
    Block block;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.live.find(address);
        if (it == s.live.end()) {
            auto freed = s.quarantined.find(address);
            if (freed != s.quarantined.end()) {
                BugCheck(kBadPoolCaller, 0x07, 0, 0, address,
                         std::string(what) + " of a block already freed: " +
                             Describe(freed->second.tag, freed->second.size, address));
            }
            BugCheck(kBadPoolCaller, 0x46, address, 0, 0,
                     std::string(what) + " of " + internal::Hex(address) +
                         ", which is not a pool block");
        }
        block = it->second;
    }
    KIRQL irql = internal::CurrentThread().irql;
    if ((IsPaged(block.type) && irql > APC_LEVEL) || irql > DISPATCH_LEVEL) {
        BugCheck(kBadPoolCaller, 0x09, irql, block.type, address,
                 std::string(what) + " at IRQL " + std::to_string(irql) + " of " +
                     Describe(block.tag, block.size, address));
    }
    if (checkTag && tag != block.tag) {
        BugCheck(kBadPoolCaller, 0x0A, address, block.tag, tag,
                 std::string(what) + " with tag '" + PoolTagName(tag) + "' of " +
                     Describe(block.tag, block.size, address));
    }
    if (Tracing())
        Trace(std::string(what) + "(" + Describe(block.tag, block.size, address) + ")");
    internal::CheckNoTimerOrDpcIn(p, block.size);
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.live.find(address);
    if (it == s.live.end()) {
        BugCheck(kBadPoolCaller, 0x07, 0, 0, address,
                 std::string(what) + " of a block freed meanwhile by another thread: " +
                     Describe(block.tag, block.size, address));
    }
    s.live.erase(it);
    UnregisterPagedRange(block.range);
    if (block.mapping.begin != 0) {
        if (const uintptr_t bad = CorruptedSlack(block.mapping, address, block.size)) {
            const bool before = bad < address;
            const size_t distance = before ? address - bad : bad - address;
            BugCheck(kSpecialPoolDetectedMemoryCorruption, address, block.size, bad,
                     before ? 0x21 : 0x23,
                     std::string(what) + " of " + Describe(block.tag, block.size, address) +
                         " found the slack " +
                         (before ? Bytes(distance) + " before its start"
                                 : "at offset " + std::to_string(distance) + ", past its end,") +
                         " written (at " + internal::Hex(bad) + "), freed from " + Routine(caller) +
                         ", allocated from " + Routine(block.allocatedFrom));
        }
        mprotect(reinterpret_cast<void*>(block.mapping.begin), block.mapping.pages * PageSize(),
                 PROT_NONE);
        SpecialRegions& r = Regions();
        std::lock_guard<std::mutex> regionGuard(r.lock);
        auto region = r.byBegin.find(block.mapping.begin);
        if (region != r.byBegin.end()) {
            region->second.freed = true;
            region->second.freedFrom = caller;
        }
    } else {
        memset(p, kFreedFillByte, Rounded(block.size));
    }
    s.stats.frees++;
    s.stats.blocksOutstanding--;
    s.stats.bytesOutstanding -= block.size;
    PoolTagStats& t = s.byTag[block.tag];
    t.blocksOutstanding--;
    t.bytesOutstanding -= block.size;
    Quarantine(s, address, Freed{block.size, block.tag, IsPaged(block.type), block.mapping});
}

} // namespace

void SetSpecialPool(bool on) {
    specialPoolChoice.store(on ? 1 : 0);
}

bool SpecialPoolEnabled() {
    const int choice = specialPoolChoice.load(std::memory_order_relaxed);
    return choice < 0 ? EnvironmentWantsSpecialPool() : choice != 0;
}

SpecialPoolStats GetSpecialPoolStats() {
    SpecialPoolStats stats;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        stats.blocks = State().specialBlocks;
        stats.freedPagesHeld = State().freedSpecialPages;
    }
    std::lock_guard<std::mutex> guard(Regions().lock);
    stats.pagesMapped = Regions().pagesMapped;
    return stats;
}

bool internal::OnSpecialPoolFault(uintptr_t address, uintptr_t instruction, bool write) {
    SpecialRegions& r = Regions();
    uintptr_t begin = 0;
    SpecialRegion region{};
    {
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.byBegin.upper_bound(address);
        if (it == r.byBegin.begin())
            return false;
        --it;
        if (address - it->first >= it->second.pages * PageSize())
            return false;
        begin = it->first;
        region = it->second;
    }
    const uintptr_t guardPage = begin + (region.pages - 1) * PageSize();
    const char* access = write ? "write" : "read";
    const std::string block = Describe(region.tag, region.size, region.block);
    const std::string offset = address >= region.block
                                   ? "offset " + std::to_string(address - region.block) + " of "
                                   : Bytes(region.block - address) + " before ";
    if (region.freed) {
        BugCheck(kPageFaultInFreedSpecialPool, address, write ? 1 : 0, instruction, 0,
                 std::string(access) + " of " + internal::Hex(address) + " (" + offset + block +
                     ") after it was freed, from " + Routine(instruction) + "; freed from " +
                     Routine(region.freedFrom) + ", allocated from " +
                     Routine(region.allocatedFrom));
    }
    if (address >= guardPage) {
        BugCheck(kPageFaultBeyondEndOfAllocation, address, write ? 1 : 0, instruction, 0,
                 std::string(access) + " of " + internal::Hex(address) + " (" + offset + block +
                     ", past its end), from " + Routine(instruction) + "; allocated from " +
                     Routine(region.allocatedFrom));
    }
    return false; // a live block's own pages: not the special pool's fault
}

void* internal::MapSpecialObject(size_t size, ULONG tag, uintptr_t allocatedFrom) {
    if (!SpecialPoolEnabled())
        return nullptr;
    Mapping mapping;
    void* memory = MapSpecial(size, &mapping);
    if (memory == nullptr)
        return nullptr;
    RecordSpecial(mapping, memory, size, tag, allocatedFrom);
    return memory;
}

namespace {
// Under the regions' lock: the mapping that holds `object`, if it is one.
std::map<uintptr_t, SpecialRegion>::iterator RegionOf(SpecialRegions& r, const void* object) {
    const auto address = reinterpret_cast<uintptr_t>(object);
    auto it = r.byBegin.upper_bound(address);
    if (it == r.byBegin.begin())
        return r.byBegin.end();
    --it;
    return address - it->first < it->second.pages * PageSize() ? it : r.byBegin.end();
}
} // namespace

void internal::RetireSpecialObject(void* object, uintptr_t freedFrom) {
    SpecialRegions& r = Regions();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = RegionOf(r, object);
    if (it == r.byBegin.end())
        return;
    mprotect(reinterpret_cast<void*>(it->first), it->second.pages * PageSize(), PROT_NONE);
    it->second.freed = true;
    it->second.freedFrom = freedFrom;
}

bool internal::UnmapSpecialObject(void* object) {
    Mapping mapping;
    {
        SpecialRegions& r = Regions();
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = RegionOf(r, object);
        if (it == r.byBegin.end())
            return false;
        mapping.begin = it->first;
        mapping.pages = it->second.pages;
    }
    Release(0, 0, false, mapping);
    return true;
}

std::string PoolTagName(ULONG tag) {
    std::string name;
    for (int i = 0; i < 4; i++) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        name += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return name;
}

ULONG PoolTagValue(const char name[4]) {
    ULONG tag = 0;
    for (int i = 0; i < 4; i++)
        tag |= ULONG(static_cast<unsigned char>(name[i])) << (8 * i);
    return tag;
}

PoolStats GetPoolStats() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().stats;
}

PoolTagStats GetPoolTagStats(ULONG tag) {
    std::lock_guard<std::mutex> guard(State().lock);
    auto it = State().byTag.find(tag);
    if (it == State().byTag.end()) {
        PoolTagStats none;
        none.tag = tag;
        return none;
    }
    return it->second;
}

std::vector<PoolTagStats> GetPoolStatsByTag() {
    std::lock_guard<std::mutex> guard(State().lock);
    std::vector<PoolTagStats> all;
    for (auto& entry : State().byTag)
        all.push_back(entry.second);
    return all;
}

std::vector<PoolBlock> OutstandingPoolBlocks() {
    std::lock_guard<std::mutex> guard(State().lock);
    std::vector<std::pair<uint64_t, PoolBlock>> ordered;
    for (auto& entry : State().live) {
        ordered.push_back({entry.second.sequence,
                           PoolBlock{reinterpret_cast<const void*>(entry.first), entry.second.size,
                                     entry.second.tag, entry.second.type}});
    }
    std::sort(ordered.begin(), ordered.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<PoolBlock> blocks;
    for (auto& entry : ordered)
        blocks.push_back(entry.second);
    return blocks;
}

void CheckPoolAtUnload(const char* driverName) {
    std::vector<PoolBlock> blocks = OutstandingPoolBlocks();
    if (blocks.empty())
        return;
    size_t bytes = 0;
    std::string report = std::string("driver unloading without freeing pool: ") +
                         (driverName ? driverName : "driver");
    for (const PoolBlock& b : blocks) {
        bytes += b.size;
        report += "\n  " + Describe(b.tag, b.size, reinterpret_cast<uintptr_t>(b.address));
    }
    BugCheck(kDriverVerifierDetectedViolation, 0x62, reinterpret_cast<ULONG_PTR>(driverName),
             blocks.size(), bytes, report);
}

void internal::ResetPool() {
    PoolState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto& entry : s.live) {
        UnregisterPagedRange(entry.second.range);
        Release(entry.first, Rounded(entry.second.size), IsPaged(entry.second.type),
                entry.second.mapping);
    }
    for (auto& entry : s.quarantined)
        Release(entry.first, Rounded(entry.second.size), entry.second.paged, entry.second.mapping);
    s.live.clear();
    s.quarantined.clear();
    s.quarantineOrder.clear();
    s.quarantineBytes = 0;
    s.freedSpecialOrder.clear();
    s.freedSpecialPages = 0;
    specialPoolChoice.store(-1);
    s.stats = PoolStats{};
    s.byTag.clear();
}

} // namespace km

extern "C" {

// Each entry point names its caller for special pool's reports.
#define KM_POOL_CALLER km::CallerOf(__builtin_return_address(0), __builtin_frame_address(0))

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag) {
    const uintptr_t caller = KM_POOL_CALLER;
    km::CheckExecutablePool(type, size, tag, "ExAllocatePoolWithTag", caller);
    return km::Allocate(type, size, tag, "ExAllocatePoolWithTag", caller);
}

PVOID NTAPI ExAllocatePool(POOL_TYPE type, SIZE_T size) {
    const uintptr_t caller = KM_POOL_CALLER;
    km::CheckExecutablePool(type, size, 0, "ExAllocatePool", caller);
    return km::Allocate(type, size, 0x656E6F4E /* 'enoN' */, "ExAllocatePool", caller);
}

VOID NTAPI ExFreePoolWithTag(PVOID p, ULONG tag) {
    km::Free(p, true, tag, "ExFreePoolWithTag", KM_POOL_CALLER);
}

VOID NTAPI ExFreePool(PVOID p) {
    km::Free(p, false, 0, "ExFreePool", KM_POOL_CALLER);
}

} // extern "C"
