// Pool: tagged blocks with accounting, a fill pattern for memory that is not
// zeroed, deliberate failure through the fault hook, and the verifier's
// checks on freeing. Freed blocks stay in a quarantine for a while so that a
// second free of the same address is told from a free of a foreign one.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <unordered_map>

#include "internal.h"

namespace km {
namespace {

struct Block {
    size_t size;
    ULONG tag;
    POOL_TYPE type;
    uint64_t sequence;  // allocation order, for reports
    PagedRangeId range; // paged pool: the pager's range
};

struct Freed {
    size_t size;
    ULONG tag;
    bool paged;
};

constexpr size_t kQuarantineBytes = 32u << 20;
constexpr size_t kQuarantineBlocks = 65536;

struct PoolState {
    std::mutex lock;
    std::map<uintptr_t, Block> live;
    std::unordered_map<uintptr_t, Freed> quarantined;
    std::deque<uintptr_t> quarantineOrder;
    size_t quarantineBytes = 0;
    PoolStats stats;
    std::map<ULONG, PoolTagStats> byTag;
    uint64_t nextSequence = 0;
};

PoolState& State() {
    static PoolState state;
    return state;
}

bool IsPaged(POOL_TYPE type) {
    return (static_cast<int>(type) & 1) != 0;
}

// Paged pool has pages of its own, so that the pager can take them away
// without touching nonpaged memory.
size_t PagedSpan(size_t size) {
    const size_t page = 4096;
    return (size + page - 1) / page * page;
}

void* MapPaged(size_t size) {
    void* memory =
        mmap(nullptr, PagedSpan(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void Release(uintptr_t address, size_t size, bool paged) {
    if (paged) {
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

void Quarantine(PoolState& s, uintptr_t address, const Freed& freed) {
    s.quarantined[address] = freed;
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

PVOID Allocate(POOL_TYPE type, SIZE_T size, ULONG tag, const char* what) {
    KIRQL irql = internal::CurrentThread().irql;
    if ((IsPaged(type) && irql > APC_LEVEL) || irql > DISPATCH_LEVEL) {
        BugCheck(kBadPoolCaller, 0x08, irql, type, size,
                 std::string(what) + " of " + (IsPaged(type) ? "paged" : "nonpaged") +
                     " pool at IRQL " + std::to_string(irql) + ": tag '" + PoolTagName(tag) +
                     "' size " + std::to_string(size));
    }
    PoolState& s = State();
    auto trace = [&](const void* result, const char* why) {
        if (!Tracing())
            return;
        Trace("#" + std::to_string(internal::LastFallibleCallNumber()) + " " + what + "(" +
              (IsPaged(type) ? "PagedPool" : "NonPagedPool") + ", " + std::to_string(size) + ", '" +
              PoolTagName(tag) + "') = " +
              (result ? internal::Hex(reinterpret_cast<ULONG_PTR>(result)) : "NULL") + why);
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
    void* memory = paged ? MapPaged(Rounded(size))
                         : std::aligned_alloc(MEMORY_ALLOCATION_ALIGNMENT, Rounded(size));
    if (!memory)
        return nullptr;
    memset(memory, kPoolFillByte, Rounded(size));
    const PagedRangeId range =
        paged ? RegisterPagedRange(memory, Rounded(size), PROT_READ | PROT_WRITE,
                                   PagedRangeKind::PagedPool, "paged pool")
              : kNoPagedRange;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        uintptr_t address = reinterpret_cast<uintptr_t>(memory);
        s.live[address] = Block{size, tag, type, s.nextSequence++, range};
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

void Free(PVOID p, bool checkTag, ULONG tag, const char* what) {
    PoolState& s = State();
    uintptr_t address = reinterpret_cast<uintptr_t>(p);
    Block block;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.live.find(address);
        if (it == s.live.end()) {
            auto freed = s.quarantined.find(address);
            if (freed != s.quarantined.end()) {
                BugCheck(kBadPoolCaller, 0x07, 0, address, 0,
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
        BugCheck(kBadPoolCaller, 0x0A, address, tag, block.tag,
                 std::string(what) + " with tag '" + PoolTagName(tag) + "' of " +
                     Describe(block.tag, block.size, address));
    }
    if (Tracing())
        Trace(std::string(what) + "(" + Describe(block.tag, block.size, address) + ")");
    internal::CheckNoTimerOrDpcIn(p, block.size);
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.live.find(address);
    if (it == s.live.end()) {
        BugCheck(kBadPoolCaller, 0x07, 0, address, 0,
                 std::string(what) + " of a block freed meanwhile by another thread: " +
                     Describe(block.tag, block.size, address));
    }
    s.live.erase(it);
    UnregisterPagedRange(block.range);
    memset(p, kFreedFillByte, Rounded(block.size));
    s.stats.frees++;
    s.stats.blocksOutstanding--;
    s.stats.bytesOutstanding -= block.size;
    PoolTagStats& t = s.byTag[block.tag];
    t.blocksOutstanding--;
    t.bytesOutstanding -= block.size;
    Quarantine(s, address, Freed{block.size, block.tag, IsPaged(block.type)});
}

} // namespace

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
        Release(entry.first, Rounded(entry.second.size), IsPaged(entry.second.type));
    }
    for (uintptr_t address : s.quarantineOrder) {
        const Freed& freed = s.quarantined[address];
        Release(address, Rounded(freed.size), freed.paged);
    }
    s.live.clear();
    s.quarantined.clear();
    s.quarantineOrder.clear();
    s.quarantineBytes = 0;
    s.stats = PoolStats{};
    s.byTag.clear();
}

} // namespace km

extern "C" {

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag) {
    return km::Allocate(type, size, tag, "ExAllocatePoolWithTag");
}

PVOID NTAPI ExAllocatePool(POOL_TYPE type, SIZE_T size) {
    return km::Allocate(type, size, 0x656E6F4E /* 'enoN' */, "ExAllocatePool");
}

VOID NTAPI ExFreePoolWithTag(PVOID p, ULONG tag) {
    km::Free(p, true, tag, "ExFreePoolWithTag");
}

VOID NTAPI ExFreePool(PVOID p) {
    km::Free(p, false, 0, "ExFreePool");
}

} // extern "C"
