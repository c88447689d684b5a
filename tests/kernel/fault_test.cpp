// The one fault hook: counting fallible calls, and failing the Nth one,
// those of a site, or pool allocations of a tag.
#include <ntddk.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel_fixture.h"

namespace {

// Runs one fixed sequence of pool allocations, a registry open and an IRP allocation under
// different fault rules, and checks which steps came back failed. Scenario reports what its caller
// saw in an Outcome, while the km:: queries give the hook's own record: the calls, the injected
// failures and the pool statistics. A rule must be set before the calls it is to hit, and
// ClearFaults separates one rule from the next within a test. Two tests go further, with a long
// seeded run and with the trace lines gathered in a shared vector.
constexpr ULONG kTagA = 'AAAA';
constexpr ULONG kTagB = 'BBBB';

using Faults = KernelTest;

// A little scenario that makes five fallible calls of three kinds.
struct Outcome {
    // One flag per pool allocation, true when it returned memory; `third` is the fourth fallible
    // call, because the registry open comes before it.
    bool first, second, third;
    NTSTATUS registry;
    bool irp;
};

// Carries on after a failed step, so each call keeps its position whichever one fails: allocation
// A, allocation B, registry open, allocation A, IRP. Whatever was obtained is released before
// returning, and those releases do not count as fallible calls.
Outcome Scenario() {
    Outcome o{};
    void* a = ExAllocatePoolWithTag(kNonPagedPool, 8, kTagA);
    void* b = ExAllocatePoolWithTag(kNonPagedPool, 8, kTagB);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"\\Registry\\Machine\\SYSTEM");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    HANDLE key = nullptr;
    o.registry = ZwOpenKey(&key, KEY_READ, &attributes);
    if (NT_SUCCESS(o.registry))
        ZwClose(key);
    void* c = ExAllocatePoolWithTag(kNonPagedPool, 8, kTagA);
    o.first = a != nullptr;
    o.second = b != nullptr;
    o.third = c != nullptr;
    PIRP irp = IoAllocateIrp(1, FALSE);
    o.irp = irp != nullptr;
    if (irp)
        IoFreeIrp(irp);
    // Frees in the order of allocation and skips what failed; the trace test relies on this to
    // find B's free last when `c` is null.
    for (void* p : {a, b, c})
        if (p)
            ExFreePool(p);
    return o;
}

TEST_F(Faults, CountsAndListsEveryFallibleCall) {
    Scenario();
    ASSERT_EQ(km::FallibleCallCount(), 5u);
    std::vector<km::FallibleCall> calls = km::FallibleCalls();
    EXPECT_EQ(calls[0].site, km::FaultSite::PoolAllocation);
    EXPECT_EQ(calls[0].what, "ExAllocatePoolWithTag");
    EXPECT_EQ(calls[1].tag, kTagB);
    EXPECT_EQ(calls[2].site, km::FaultSite::RegistryOpen);
    EXPECT_EQ(calls[2].what, "ZwOpenKey");
    EXPECT_EQ(calls[4].site, km::FaultSite::IrpBuild);
    for (auto& call : calls)
        EXPECT_FALSE(call.failed);
    EXPECT_EQ(km::InjectedFailureCount(), 0u);
}

TEST_F(Faults, FailsTheNthCallOnly) {
    // Fail each call of the scenario in turn: exactly that one fails.
    for (size_t n = 1; n <= 5; n++) {
        km::FailNth(n);
        Outcome o = Scenario();
        EXPECT_EQ(o.first, n != 1) << n;
        EXPECT_EQ(o.second, n != 2) << n;
        EXPECT_EQ(NT_SUCCESS(o.registry), n != 3) << n;
        EXPECT_EQ(o.third, n != 4) << n;
        EXPECT_EQ(o.irp, n != 5) << n;
        // The tally is 1 in every round, not n, so earlier rounds must not carry over into it.
        EXPECT_EQ(km::InjectedFailureCount(), 1u) << n;
        km::ClearFaults();
    }
    EXPECT_EQ(km::GetPoolStats().blocksOutstanding, 0u);
    // Rounds 1, 2 and 4 each hit a pool allocation, which makes three; unlike the injected count,
    // this statistic adds up across ClearFaults.
    EXPECT_EQ(km::GetPoolStats().failedAllocations, 3u);
}

TEST_F(Faults, FailsBySiteAndByPoolTagWithSkipAndCount) {
    // Skip 1, then fail 1, counted among A's allocations alone: call 1 is skipped, B's call 2 does
    // not use up the skip, and call 4 fails.
    km::FailPoolTag(kTagA, 1, 1); // the second allocation tagged A
    Outcome o = Scenario();
    EXPECT_TRUE(o.first && o.second && o.irp);
    EXPECT_FALSE(o.third);
    EXPECT_TRUE(NT_SUCCESS(o.registry));

    km::ClearFaults();
    km::FailSite(km::FaultSite::RegistryOpen);
    o = Scenario();
    EXPECT_EQ(o.registry, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(o.first && o.second && o.third && o.irp);

    km::ClearFaults();
    km::FailSite(km::FaultSite::PortClsCall);
    // Scenario makes no call of this site, so the hook is asked directly; asking also records the
    // call, as the last check shows.
    EXPECT_FALSE(km::ShouldFail(km::FaultSite::HeadsetCall, "Other"));
    EXPECT_TRUE(km::ShouldFail(km::FaultSite::PortClsCall, "PcNewPort"));
    EXPECT_EQ(km::FallibleCalls().back().what, "PcNewPort");
}

TEST_F(Faults, FailsACallByItsNameWithSkipAndCount) {
    km::FailCall("ZwOpenKey");
    Outcome o = Scenario();
    EXPECT_EQ(o.registry, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(o.first && o.second && o.third && o.irp);

    km::ClearFaults();
    // Matching by name counts both tags, so A and B use up the two skips, where a rule for tag A
    // needed a skip of 1.
    km::FailCall("ExAllocatePoolWithTag", 2, 1); // the third allocation only
    o = Scenario();
    EXPECT_TRUE(o.first && o.second && NT_SUCCESS(o.registry) && o.irp);
    EXPECT_FALSE(o.third);
    EXPECT_EQ(km::InjectedFailureCount(), 1u);
}

// Low resources: a share of the pool allocations and request builds fails,
// the same ones for the same seed, none of the other calls.
TEST_F(Faults, FailsAShareOfAllocationsAtRandomRepeatablyBySeed) {
    auto failures = [](unsigned perMille, uint32_t seed) {
        km::ClearFaults();
        km::FailAllocationsAtRandom(perMille, seed);
        std::vector<bool> failed;
        for (int i = 0; i < 2000; i++) {
            // Every fourth round builds an IRP, giving 500 builds among 1500 allocations, and each
            // round adds exactly one entry, so the index tells the kind.
            if (i % 4 == 3) {
                PIRP irp = IoAllocateIrp(1, FALSE);
                failed.push_back(irp == nullptr);
                if (irp)
                    IoFreeIrp(irp);
                continue;
            }
            void* p = ExAllocatePoolWithTag(kNonPagedPool, 8, kTagA);
            failed.push_back(p == nullptr);
            if (p)
                ExFreePool(p);
        }
        // Holds even at 1000 per mille, where every allocation and build fails.
        EXPECT_FALSE(km::ShouldFail(km::FaultSite::RegistryOpen, "ZwOpenKey"));
        return failed;
    };
    std::vector<bool> a = failures(250, 7), b = failures(250, 7), c = failures(250, 8);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    size_t count = std::count(a.begin(), a.end(), true);
    // 250 per mille of 2000 calls is about 500 failures; the bounds leave room for chance.
    EXPECT_GT(count, 400u);
    EXPECT_LT(count, 600u);
    size_t requests = 0;
    // Starts at 3 and steps by 4 to visit only the IRP builds, where about 125 of 500 should fail.
    for (size_t i = 3; i < a.size(); i += 4)
        requests += a[i];
    EXPECT_GT(requests, 80u) << "request builds fail as often as allocations";
    EXPECT_LT(requests, 170u);
    std::vector<bool> none = failures(0, 7), all = failures(1000, 7);
    EXPECT_EQ(std::count(none.begin(), none.end(), true), 0);
    EXPECT_EQ(std::count(all.begin(), all.end(), true), 2000);
    km::ClearFaults();
    // The last run failed every allocation, so this one succeeds only once ClearFaults has dropped
    // that rule.
    void* p = ExAllocatePoolWithTag(kNonPagedPool, 8, kTagA);
    EXPECT_NE(p, nullptr);
    ExFreePool(p);
}

std::vector<std::string> traced;
void Collect(const std::string& line) {
    traced.push_back(line);
}

// The trace shows each call with its arguments and its result.
TEST_F(Faults, TracesPoolAndFallibleCallsWithTheirResults) {
    traced.clear();
    km::SetTraceSink(Collect);
    km::FailNth(4);
    Scenario();
    km::SetTraceSink(nullptr);
    // Four calls (the key's open with its result too), the failed
    // allocation, two frees.
    ASSERT_EQ(traced.size(), 8u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the varying address out.
    EXPECT_EQ(
        traced[0].rfind("#1 ExAllocatePoolWithTag(" NONPAGED_POOL_NAME ", 8, 'AAAA') = 0x", 0), 0u)
        << traced[0];
    EXPECT_EQ(traced[2], "#3 ZwOpenKey [RegistryOpen] -> may proceed");
    EXPECT_EQ(traced[3].rfind("ZwOpenKey(\"\\Registry\\Machine\\SYSTEM\", access 0x", 0), 0u)
        << traced[3];
    EXPECT_NE(traced[3].find(") = STATUS_SUCCESS, handle 0x"), std::string::npos) << traced[3];
    EXPECT_EQ(traced[4], "#4 ExAllocatePoolWithTag(" NONPAGED_POOL_NAME
                         ", 8, 'AAAA') = NULL (injected failure)");
    EXPECT_EQ(traced[5], "#5 IoAllocateIrp [IrpBuild] -> may proceed");
    EXPECT_NE(traced.back().find("ExFreePool(pool block tag 'BBBB' size 8 at 0x"),
              std::string::npos)
        << traced.back();
}

} // namespace
