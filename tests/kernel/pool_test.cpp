// Pool: accounting by tag, the fill pattern, alignment, and the verifier's
// checks on freeing, on IRQL and at driver unload.
#include <ntddk.h>

#include <cstdlib>
#include <string>

#include "kernel_fixture.h"

namespace {

constexpr ULONG kTagScoa = 'aocS'; // shows as "Scoa"
constexpr ULONG kTagWdm = ' mdW';  // shows as "Wdm "

using Pool = KernelTest;

TEST_F(Pool, AccountsBlocksAndBytesPerTagWithPeaks) {
    void* a = ExAllocatePoolWithTag(kNonPagedPool, 100, kTagScoa);
    void* b = ExAllocatePoolWithTag(PagedPool, 20, kTagWdm);
    void* c = ExAllocatePoolWithTag(kNonPagedPool, 4, kTagScoa);
    ASSERT_TRUE(a && b && c);
    km::PoolStats s = km::GetPoolStats();
    EXPECT_EQ(s.blocksOutstanding, 3u);
    EXPECT_EQ(s.bytesOutstanding, 124u);
    km::PoolTagStats scoa = km::GetPoolTagStats(kTagScoa);
    EXPECT_EQ(scoa.blocksOutstanding, 2u);
    EXPECT_EQ(scoa.bytesOutstanding, 104u);
    EXPECT_EQ(km::PoolTagName(kTagScoa), "Scoa");
    EXPECT_EQ(km::PoolTagValue("Scoa"), kTagScoa);

    ExFreePoolWithTag(a, kTagScoa);
    ExFreePool(b);
    s = km::GetPoolStats();
    EXPECT_EQ(s.blocksOutstanding, 1u);
    EXPECT_EQ(s.bytesOutstanding, 4u);
    EXPECT_EQ(s.peakBytes, 124u);
    EXPECT_EQ(s.peakBlocks, 3u);
    EXPECT_EQ(km::GetPoolTagStats(kTagScoa).peakBytes, 104u);
    ASSERT_EQ(km::OutstandingPoolBlocks().size(), 1u);
    EXPECT_EQ(km::OutstandingPoolBlocks()[0].address, c);
    ExFreePool(c);
    EXPECT_EQ(km::GetPoolStats().blocksOutstanding, 0u);
    km::CheckPoolAtUnload("clean"); // nothing left: no stop
}

TEST_F(Pool, BlocksAreAlignedAndFilledWithAPatternNotZero) {
    for (SIZE_T size : {SIZE_T(1), SIZE_T(7), SIZE_T(20), SIZE_T(4096)}) {
        auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(kNonPagedPool, size, kTagScoa));
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % MEMORY_ALLOCATION_ALIGNMENT, 0u) << size;
        for (SIZE_T i = 0; i < size; i++)
            ASSERT_EQ(p[i], km::kPoolFillByte) << size << " @" << i;
        ExFreePool(p);
    }
}

TEST_F(Pool, FreeingTwiceIsABadPoolCaller) {
    void* p = ExAllocatePoolWithTag(kNonPagedPool, 16, kTagScoa);
    ExFreePool(p);
    // The block's address is the fourth parameter.
    EXPECT_DEATH(ExFreePool(p),
                 STOP_REPORT("0x000000C2", "BAD_POOL_CALLER") "\n\\(0x00000007, "
                                                              "0x00000000, 0x00000000, "
                                                              "0x0*[1-9A-F][0-9A-F]*\\).*"
                                                              "already freed.*'Scoa' size 16");
}

TEST_F(Pool, FreeingForeignMemoryIsABadPoolCaller) {
    static char notPool[16];
    EXPECT_DEATH(ExFreePool(notPool),
                 STOP_REPORT("0x000000C2", "BAD_POOL_CALLER") "\n\\(0x00000046, "
                                                              ".*not a pool block");
    void* p = ExAllocatePoolWithTag(kNonPagedPool, 16, kTagScoa);
    EXPECT_DEATH(ExFreePool(static_cast<char*>(p) + 8),
                 STOP_REPORT("0x000000C2", "BAD_POOL_CALLER"));
    EXPECT_DEATH(ExFreePoolWithTag(p, kTagWdm),
                 STOP_REPORT("0x000000C2", "BAD_POOL_CALLER") "\n\\(0x0000000A, 0x[0-9A-F]+, "
                                                              "0x616F6353, 0x206D6457\\).*tag "
                                                              "'Wdm '");
    ExFreePool(p);
}

// A block's tag is how a leak or a corruption is traced to its owner: the
// verifier refuses an allocation tagged 0, or with a tag that has no letter
// or digit in it.
TEST_F(Pool, AnAllocationWithoutAUsableTagIsABadPoolCaller) {
    const struct {
        ULONG tag;
        const char* stop;
    } cases[] = {
        {0, STOP_REPORT("0x000000C2", "BAD_POOL_CALLER") ".*\\(0x0000009B, .*the tag 0"},
        {0x20202020,
         STOP_REPORT(
             "0x000000C2",
             "BAD_POOL_CALLER") ".*\\(0x0000009D, .*the tag '    ', which has no letter or digit"},
        {0x2D2E2B01,
         STOP_REPORT("0x000000C2", "BAD_POOL_CALLER") ".*\\(0x0000009D, .*the tag '\\?\\+\\.-', "
                                                      "which has no letter or digit"},
    };
    for (const auto& c : cases) {
        EXPECT_DEATH(ExAllocatePoolWithTag(kNonPagedPool, 16, c.tag), c.stop) << c.tag;
    }
    // One letter or digit is enough.
    for (ULONG tag : {ULONG(0x2020205A), ULONG(0x37202020)})
        ExFreePoolWithTag(ExAllocatePoolWithTag(PagedPool, 16, tag), tag);
}

// A block of no bytes is a size worked out wrong: the verifier stops the
// machine at the request, whatever the pool.
TEST_F(Pool, AZeroByteAllocationIsAVerifierViolation) {
    for (POOL_TYPE type : {kNonPagedPool, PagedPool})
        EXPECT_DEATH(ExAllocatePoolWithTag(type, 0, kTagScoa),
                     STOP_REPORT("0x000000C4",
                                 "DRIVER_VERIFIER_DETECTED_VIOLATION") "\n\\(0x00000000, "
                                                                       "0x00000000, .*"
                                                                       "ExAllocatePoolWithTag of 0 "
                                                                       "bytes .*the tag 'Scoa'")
            << type;
    EXPECT_DEATH(ExAllocatePool(kNonPagedPool, 0),
                 STOP_REPORT("0x000000C4",
                             "DRIVER_VERIFIER_DETECTED_VIOLATION") ".*ExAllocatePool of 0 bytes");
}

TEST_F(Pool, PagedPoolAtDispatchLevelIsABadPoolCaller) {
    EXPECT_DEATH(AtDispatch([] { ExAllocatePoolWithTag(PagedPool, 20, kTagWdm); }),
                 STOP_REPORT("0x000000C2", "BAD_POOL_CALLER") "\n\\(0x00000008, 0x00000002, "
                                                              ".*paged pool at IRQL 2");
    void* paged = ExAllocatePoolWithTag(PagedPool, 20, kTagWdm);
    EXPECT_DEATH(AtDispatch([&] { ExFreePool(paged); }),
                 STOP_REPORT("0x000000C2", "BAD_POOL_CALLER") "\n\\(0x00000009, 0x00000002, ");
    // Nonpaged pool is fine at DISPATCH_LEVEL.
    AtDispatch([] { ExFreePool(ExAllocatePoolWithTag(kNonPagedPool, 8, kTagScoa)); });
    ExFreePool(paged);
}

// Paged pool is not present while the thread runs at DISPATCH_LEVEL: any
// touch of it there stops the model, and below DISPATCH_LEVEL the pager
// brings it back.
TEST_F(Pool, PagedPoolIsNotPresentAtDispatchLevel) {
    auto* paged =
        static_cast<volatile unsigned char*>(ExAllocatePoolWithTag(PagedPool, 20, kTagWdm));
    auto* nonpaged =
        static_cast<volatile unsigned char*>(ExAllocatePoolWithTag(kNonPagedPool, 20, kTagScoa));
    EXPECT_DEATH(AtDispatch([&] { (void)paged[4]; }),
                 STOP_REPORT("0x000000D1",
                             "DRIVER_IRQL_NOT_LESS_OR_EQUAL") ".*read of paged pool at IRQL 2");
    EXPECT_DEATH(AtDispatch([&] { paged[19] = 1; }),
                 STOP_REPORT("0x000000D1",
                             "DRIVER_IRQL_NOT_LESS_OR_EQUAL") ".*write of paged pool at IRQL 2");
    AtDispatch([&] { nonpaged[0] = 7; });

    const uint64_t before = km::GetPagingStats().broughtBack;
    paged[0] = 3; // taken away by the raise above, brought back here
    EXPECT_EQ(paged[0], 3);
    EXPECT_EQ(km::GetPagingStats().broughtBack, before + 1);
    EXPECT_EQ(paged[1], km::kPoolFillByte);
    // Brought back, it is taken away again at the next raise.
    EXPECT_DEATH(AtDispatch([&] { (void)paged[4]; }),
                 STOP_REPORT("0x000000D1",
                             "DRIVER_IRQL_NOT_LESS_OR_EQUAL") ".*read of paged pool at IRQL 2");
    ExFreePool(const_cast<unsigned char*>(paged));
    ExFreePool(const_cast<unsigned char*>(nonpaged));
}

TEST_F(Pool, UnloadWithOutstandingPoolNamesEachBlocksTagAndSize) {
    ExAllocatePoolWithTag(kNonPagedPool, 48, kTagScoa);
    ExAllocatePoolWithTag(PagedPool, 20, kTagWdm);
    EXPECT_DEATH(
        km::CheckPoolAtUnload("scoaudio.sys"),
        STOP_REPORT(
            "0x000000C4",
            "DRIVER_VERIFIER_DETECTED_VIOLATION") "\n\\(0x00000062, "
                                                  ".*driver unloading without freeing pool: "
                                                  "scoaudio.sys"
                                                  ".*tag 'Scoa' size 48.*tag 'Wdm ' size 20");
}

VOID NTAPI NoOpDpc(PKDPC, PVOID, PVOID, PVOID) {}

TEST_F(Pool, FreeingMemoryThatHoldsASetTimerOrAQueuedDpcStops) {
    struct Storage {
        ULONG before;
        KTIMER timer;
        KDPC dpc;
    };
    auto* s =
        static_cast<Storage*>(ExAllocatePoolWithTag(kNonPagedPool, sizeof(Storage), kTagScoa));
    KeInitializeTimerEx(&s->timer, NotificationTimer);
    KeInitializeDpc(&s->dpc, NoOpDpc, nullptr);
    LARGE_INTEGER due;
    due.QuadPart = -100000;
    KeSetTimerEx(&s->timer, due, 10, &s->dpc);
    EXPECT_DEATH(ExFreePool(s),
                 STOP_REPORT("0x000000C7", "TIMER_OR_DPC_INVALID") "\n\\(0x00000000, "
                                                                   ".*set timer");
    KeCancelTimer(&s->timer);
    KeInsertQueueDpc(&s->dpc, nullptr, nullptr);
    EXPECT_DEATH(ExFreePool(s),
                 STOP_REPORT("0x000000C7", "TIMER_OR_DPC_INVALID") "\n\\(0x00000001, "
                                                                   ".*queued DPC");
    km::RunQueuedDpcs();
    ExFreePool(s); // neither set nor queued any more
    EXPECT_EQ(km::GetPoolStats().blocksOutstanding, 0u);
}

} // namespace

// Routines that misuse a block, with names a stop report can give (the
// test program exports its symbols). Each call stays a call, not a jump, so
// that the pool routine's caller is the routine itself.
namespace pool_misuse {

__attribute__((noinline)) unsigned char* Allocate(POOL_TYPE type, SIZE_T size) {
    auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(type, size, 'aocS'));
    asm volatile("" ::: "memory");
    return block;
}
__attribute__((noinline)) void Free(void* block) {
    ExFreePool(block);
    asm volatile("" ::: "memory");
}
__attribute__((noinline)) void WriteByte(volatile unsigned char* block, ptrdiff_t offset) {
    block[offset] = 0x42;
}
__attribute__((noinline)) unsigned char ReadByte(volatile unsigned char* block, ptrdiff_t offset) {
    return block[offset];
}

} // namespace pool_misuse

namespace {

// On 64-bit Windows non-paged pool is executable unless the type says
// no-execute, and a driver may not ask for executable pool: the verifier's
// code-integrity check stops the machine naming the call site, the type and
// the tag. The no-execute types are non-paged pool in every other respect
// (the other tests here use them in the 64-bit model); the 32-bit model
// takes NonPagedPool and its forms as before.
TEST_F(Pool, ExecutableNonPagedPoolIsRefusedInTheX64Model) {
    const struct {
        POOL_TYPE type;
        const char* name;
        const char* number; // as the stop's third parameter shows it
    } executable[] = {
        {NonPagedPoolExecute, "NonPagedPool", "00000000"},
        {NonPagedPoolMustSucceed, "NonPagedPoolMustSucceed", "00000002"},
        {NonPagedPoolCacheAligned, "NonPagedPoolCacheAligned", "00000004"},
        {NonPagedPoolCacheAlignedMustS, "NonPagedPoolCacheAlignedMustS", "00000006"},
        {NonPagedPoolSession, "NonPagedPoolSession", "00000020"},
    };
    const std::string stop =
        STOP_REPORT("0x000000C4", "DRIVER_VERIFIER_DETECTED_VIOLATION") "\n\\(0x00002000, ";
    for (const auto& c : executable) {
#if defined(__x86_64__)
        EXPECT_DEATH(
            pool_misuse::Allocate(c.type, 16),
            stop + "0x[0-9A-F]+, 0x" + c.number +
                ", 0x616F6353\\)\nExAllocatePoolWithTag of 16 bytes of executable pool "
                "\\(" +
                c.name +
                "\\) with the tag 'Scoa', from pool_misuse::Allocate.*\\+0x.*only no-execute "
                "non-paged pool \\(NonPagedPoolNx\\)")
            << c.name;
#else
        unsigned char* block = pool_misuse::Allocate(c.type, 16);
        ASSERT_NE(block, nullptr) << c.name;
        AtDispatch([&] { block[15] = 1; });
        ExFreePoolWithTag(block, kTagScoa);
#endif
    }
#if defined(__x86_64__)
    EXPECT_DEATH(ExAllocatePool(NonPagedPool, 8),
                 stop + "0x[0-9A-F]+, 0x00000000, 0x00000000\\)\nExAllocatePool of 8 bytes of "
                        "executable pool \\(NonPagedPool\\) untagged");
#endif
    // Paged pool is never executable; the no-execute types are accepted
    // and are non-paged.
    for (POOL_TYPE type : {NonPagedPoolNx, NonPagedPoolNxCacheAligned, PagedPool}) {
        auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(type, 16, kTagScoa));
        ASSERT_NE(block, nullptr) << type;
        ASSERT_EQ(km::OutstandingPoolBlocks().size(), 1u);
        EXPECT_EQ(km::OutstandingPoolBlocks()[0].type, type);
        if (type != PagedPool)
            AtDispatch([&] { ExFreePoolWithTag(block, kTagScoa); });
        else
            ExFreePoolWithTag(block, kTagScoa);
    }
    EXPECT_EQ(km::GetPoolStats().blocksOutstanding, 0u);
}

class SpecialPool : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        km::SetSpecialPool(true);
    }
    static unsigned char* Allocate(POOL_TYPE type, SIZE_T size) {
        return static_cast<unsigned char*>(ExAllocatePoolWithTag(type, size, kTagScoa));
    }
};

// Each misuse stops the model with the special pool's code, naming the
// block's tag and size and the routine that touched or freed it.
TEST_F(SpecialPool, OverrunsUnderrunsAndUsesAfterFreeStopNamingTagSizeAndRoutine) {
    struct Case {
        const char* what;
        POOL_TYPE type;
        SIZE_T size;
        ptrdiff_t offset; // of the byte touched, from the block's start
        bool freeFirst;   // touch after the free
        bool write;
        const char* stop; // the code and its name
        const char* report;
    };
    const char* const kBeyondEnd = "0x000000CD \\(PAGE_FAULT_BEYOND_END_OF_ALLOCATION";
    const char* const kCorrupted = "0x000000C1 \\(SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION";
    const char* const kFreed = "0x000000CC \\(PAGE_FAULT_IN_FREED_SPECIAL_POOL";
    const Case cases[] = {
        {"write one byte past the end", kNonPagedPool, 32, 32, false, true, kBeyondEnd,
         "write of .* \\(offset 32 of pool block tag 'Scoa' size 32 at .*, past its end\\), from "
         "pool_misuse::WriteByte.*; allocated from pool_misuse::Allocate"},
        {"read one byte past the end of paged pool", PagedPool, 4096, 4096, false, false,
         kBeyondEnd,
         "read of .* \\(offset 4096 of pool block tag 'Scoa' size 4096 .*, past its end\\), from "
         "pool_misuse::ReadByte"},
        {"write one byte past the end, within the alignment", kNonPagedPool, 7, 7, false, true,
         kCorrupted,
         "ExFreePool of pool block tag 'Scoa' size 7 .* found the slack at offset 7, past its "
         "end, written .*freed from pool_misuse::Free.*allocated from pool_misuse::Allocate"},
        {"write one byte before the start", kNonPagedPool, 40, -1, false, true, kCorrupted,
         "ExFreePool of pool block tag 'Scoa' size 40 .* found the slack 1 byte before its start "
         "written .*freed from pool_misuse::Free"},
        {"read after free", kNonPagedPool, 64, 8, true, false, kFreed,
         "read of .* \\(offset 8 of pool block tag 'Scoa' size 64 .*\\) after it was freed, from "
         "pool_misuse::ReadByte.*; freed from pool_misuse::Free"},
        {"write after free of paged pool", PagedPool, 100, 0, true, true, kFreed,
         "write of .* \\(offset 0 of pool block tag 'Scoa' size 100 .*\\) after it was freed, "
         "from pool_misuse::WriteByte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char* block = pool_misuse::Allocate(c.type, c.size);
        ASSERT_NE(block, nullptr);
        EXPECT_DEATH(
            {
                if (c.freeFirst)
                    pool_misuse::Free(block);
                if (c.write)
                    pool_misuse::WriteByte(block, c.offset);
                else
                    (void)pool_misuse::ReadByte(block, c.offset);
                if (!c.freeFirst)
                    pool_misuse::Free(block);
            },
            std::string("\\*\\*\\* STOP: ") + c.stop + "\\)\n.*\n" + c.report);
        ExFreePool(block);
    }
}

// Within its bounds a special pool block behaves as any other: aligned,
// filled, accounted, paged pool taken away at DISPATCH_LEVEL; and the freed
// pages it holds are bounded.
TEST_F(SpecialPool, BlocksKeepThePoolsContractAndFreedPagesAreBounded) {
    const size_t before = km::GetSpecialPoolStats().blocks;
    for (SIZE_T size : {SIZE_T(1), SIZE_T(7), SIZE_T(20), SIZE_T(4096), SIZE_T(5000)}) {
        unsigned char* p = Allocate(kNonPagedPool, size);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % MEMORY_ALLOCATION_ALIGNMENT, 0u) << size;
        for (SIZE_T i = 0; i < size; i++)
            ASSERT_EQ(p[i], km::kPoolFillByte) << size << " @" << i;
        memset(p, 0x11, size); // the whole block is the driver's
        ExFreePool(p);
    }
    EXPECT_EQ(km::GetPoolStats().blocksOutstanding, 0u);
    EXPECT_EQ(km::GetSpecialPoolStats().blocks, before + 5);

    auto* paged = reinterpret_cast<volatile unsigned char*>(Allocate(PagedPool, 20));
    EXPECT_DEATH(AtDispatch([&] { (void)paged[4]; }),
                 STOP_REPORT("0x000000D1", "DRIVER_IRQL_NOT_LESS_OR_EQUAL"));
    AtDispatch([] {});
    paged[0] = 3; // brought back below DISPATCH_LEVEL
    ExFreePool(const_cast<unsigned char*>(paged));

    for (int i = 0; i < 3000; i++)
        ExFreePool(Allocate(kNonPagedPool, 6000)); // three pages each
    const km::SpecialPoolStats stats = km::GetSpecialPoolStats();
    EXPECT_LE(stats.freedPagesHeld, km::kSpecialPoolFreedPages);
    EXPECT_GT(stats.freedPagesHeld, km::kSpecialPoolFreedPages - 3);
    EXPECT_EQ(stats.pagesMapped, stats.freedPagesHeld);
    km::ResetModel();
    EXPECT_EQ(km::GetSpecialPoolStats().pagesMapped, 0u);
    const char* environment = std::getenv("SCO_SPECIAL_POOL");
    EXPECT_EQ(km::SpecialPoolEnabled(), environment != nullptr && std::string(environment) == "1")
        << "ResetModel goes back to the environment's choice";
}

} // namespace
