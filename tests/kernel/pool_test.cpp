// Pool: accounting by tag, the fill pattern, alignment, and the verifier's
// checks on freeing, on IRQL and at driver unload.
#include <ntddk.h>

#include "kernel_fixture.h"

namespace {

constexpr ULONG kTagScoa = 'aocS'; // shows as "Scoa"
constexpr ULONG kTagWdm = ' mdW';  // shows as "Wdm "

using Pool = KernelTest;

TEST_F(Pool, AccountsBlocksAndBytesPerTagWithPeaks) {
    void* a = ExAllocatePoolWithTag(NonPagedPool, 100, kTagScoa);
    void* b = ExAllocatePoolWithTag(PagedPool, 20, kTagWdm);
    void* c = ExAllocatePoolWithTag(NonPagedPool, 4, kTagScoa);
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
    for (SIZE_T size : {SIZE_T(0), SIZE_T(1), SIZE_T(7), SIZE_T(20), SIZE_T(4096)}) {
        auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, size, kTagScoa));
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % MEMORY_ALLOCATION_ALIGNMENT, 0u) << size;
        for (SIZE_T i = 0; i < size; i++)
            ASSERT_EQ(p[i], km::kPoolFillByte) << size << " @" << i;
        ExFreePool(p);
    }
}

TEST_F(Pool, FreeingTwiceIsABadPoolCaller) {
    void* p = ExAllocatePoolWithTag(NonPagedPool, 16, kTagScoa);
    ExFreePool(p);
    EXPECT_DEATH(ExFreePool(p),
                 STOP_REPORT("0x000000C2", "BAD_POOL_CALLER") ".*already freed.*'Scoa' size 16");
}

TEST_F(Pool, FreeingForeignMemoryIsABadPoolCaller) {
    static char notPool[16];
    EXPECT_DEATH(ExFreePool(notPool),
                 STOP_REPORT("0x000000C2", "BAD_POOL_CALLER") ".*not a pool block");
    void* p = ExAllocatePoolWithTag(NonPagedPool, 16, kTagScoa);
    EXPECT_DEATH(ExFreePool(static_cast<char*>(p) + 8),
                 STOP_REPORT("0x000000C2", "BAD_POOL_CALLER"));
    EXPECT_DEATH(ExFreePoolWithTag(p, kTagWdm),
                 STOP_REPORT("0x000000C2", "BAD_POOL_CALLER") ".*tag 'Wdm '");
    ExFreePool(p);
}

TEST_F(Pool, PagedPoolAtDispatchLevelIsABadPoolCaller) {
    EXPECT_DEATH(AtDispatch([] { ExAllocatePoolWithTag(PagedPool, 20, kTagWdm); }),
                 STOP_REPORT("0x000000C2", "BAD_POOL_CALLER") ".*paged pool at IRQL 2");
    void* paged = ExAllocatePoolWithTag(PagedPool, 20, kTagWdm);
    EXPECT_DEATH(AtDispatch([&] { ExFreePool(paged); }),
                 STOP_REPORT("0x000000C2", "BAD_POOL_CALLER"));
    // Nonpaged pool is fine at DISPATCH_LEVEL.
    AtDispatch([] { ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 8, kTagScoa)); });
    ExFreePool(paged);
}

// Paged pool is not present while the thread runs at DISPATCH_LEVEL: any
// touch of it there stops the model, and below DISPATCH_LEVEL the pager
// brings it back.
TEST_F(Pool, PagedPoolIsNotPresentAtDispatchLevel) {
    auto* paged =
        static_cast<volatile unsigned char*>(ExAllocatePoolWithTag(PagedPool, 20, kTagWdm));
    auto* nonpaged =
        static_cast<volatile unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 20, kTagScoa));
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
    ExFreePool(const_cast<unsigned char*>(paged));
    ExFreePool(const_cast<unsigned char*>(nonpaged));
}

TEST_F(Pool, UnloadWithOutstandingPoolNamesEachBlocksTagAndSize) {
    ExAllocatePoolWithTag(NonPagedPool, 48, kTagScoa);
    ExAllocatePoolWithTag(PagedPool, 20, kTagWdm);
    EXPECT_DEATH(
        km::CheckPoolAtUnload("scoaudio.sys"),
        STOP_REPORT(
            "0x000000C4",
            "DRIVER_VERIFIER_DETECTED_VIOLATION") ".*driver unloading without freeing pool: "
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
    auto* s = static_cast<Storage*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Storage), kTagScoa));
    KeInitializeTimerEx(&s->timer, NotificationTimer);
    KeInitializeDpc(&s->dpc, NoOpDpc, nullptr);
    LARGE_INTEGER due;
    due.QuadPart = -100000;
    KeSetTimerEx(&s->timer, due, 10, &s->dpc);
    EXPECT_DEATH(ExFreePool(s), STOP_REPORT("0x000000C7", "TIMER_OR_DPC_INVALID") ".*set timer");
    KeCancelTimer(&s->timer);
    KeInsertQueueDpc(&s->dpc, nullptr, nullptr);
    EXPECT_DEATH(ExFreePool(s), STOP_REPORT("0x000000C7", "TIMER_OR_DPC_INVALID") ".*queued DPC");
    km::RunQueuedDpcs();
    ExFreePool(s); // neither set nor queued any more
    EXPECT_EQ(km::GetPoolStats().blocksOutstanding, 0u);
}

} // namespace
