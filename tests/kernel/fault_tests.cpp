// The one fault hook: counting fallible calls, and failing the Nth one,
// those of a site, or pool allocations of a tag.
#include <ntddk.h>

#include "kernel_fixture.h"

namespace {

// Checks that the fault hook records a known sequence of calls and fails just the chosen ones.
// Scenario makes the calls and returns their results in an Outcome; each test sets a rule first,
// runs it, then compares the Outcome with the hook's record. Tests that use several rules call
// ClearFaults between them, so that one rule does not affect the next.
constexpr ULONG kTagA = 'AAAA';
constexpr ULONG kTagB = 'BBBB';

using Faults = KernelTest;

// A little scenario that makes five fallible calls of three kinds.
struct Outcome {
  bool first, second, third;
  NTSTATUS registry;
  bool irp;
};

// Never stops early, so a failure does not shift the numbers of later calls: the registry open is
// call 3 and the IRP call 5 in every run.
Outcome Scenario() {
  Outcome o{};
  void *a = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
  void *b = ExAllocatePoolWithTag(NonPagedPool, 8, kTagB);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, L"\\Registry\\Machine\\SYSTEM");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  o.registry = ZwOpenKey(&key, KEY_READ, &attributes);
  // Only a successful open yields a handle to close.
  if (NT_SUCCESS(o.registry)) ZwClose(key);
  void *c = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
  o.first = a != nullptr;
  o.second = b != nullptr;
  o.third = c != nullptr;
  PIRP irp = IoAllocateIrp(1, FALSE);
  o.irp = irp != nullptr;
  if (irp) IoFreeIrp(irp);
  for (void *p : {a, b, c})
    if (p) ExFreePool(p);
  return o;
}

TEST_F(Faults, CountsAndListsEveryFallibleCall) {
  Scenario();
  // Stops the test on a wrong count, since the checks below index up to calls[4].
  ASSERT_EQ(km::FallibleCallCount(), 5u);
  std::vector<km::FallibleCall> calls = km::FallibleCalls();
  EXPECT_EQ(calls[0].site, km::FaultSite::PoolAllocation);
  EXPECT_EQ(calls[0].what, "ExAllocatePoolWithTag");
  EXPECT_EQ(calls[1].tag, kTagB);
  EXPECT_EQ(calls[2].site, km::FaultSite::RegistryOpen);
  EXPECT_EQ(calls[2].what, "ZwOpenKey");
  EXPECT_EQ(calls[4].site, km::FaultSite::IrpBuild);
  for (auto &call : calls) EXPECT_FALSE(call.failed);
  EXPECT_EQ(km::InjectedFailureCount(), 0u);
}

TEST_F(Faults, FailsTheNthCallOnly) {
  // Fail each call of the scenario in turn: exactly that one fails.
  for (size_t n = 1; n <= 5; n++) {
    // Positions count from 1, so n = 3 fails the registry open and leaves all three allocations
    // intact.
    km::FailNth(n);
    Outcome o = Scenario();
    EXPECT_EQ(o.first, n != 1) << n;
    EXPECT_EQ(o.second, n != 2) << n;
    EXPECT_EQ(NT_SUCCESS(o.registry), n != 3) << n;
    EXPECT_EQ(o.third, n != 4) << n;
    EXPECT_EQ(o.irp, n != 5) << n;
    EXPECT_EQ(km::InjectedFailureCount(), 1u) << n;
    km::ClearFaults();
  }
  EXPECT_EQ(km::GetPoolStats().blocksOutstanding, 0u);
  // Only n = 1, 2 and 4 land on pool allocations, and the statistic keeps all three despite the
  // clears.
  EXPECT_EQ(km::GetPoolStats().failedAllocations, 3u);
}

TEST_F(Faults, FailsBySiteAndByPoolTagWithSkipAndCount) {
  // The arguments after the tag are how many matches to let through and how many to fail.
  km::FailPoolTag(kTagA, 1, 1);  // the second allocation tagged A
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
  // A rule for one site leaves another site's calls alone.
  EXPECT_FALSE(km::ShouldFail(km::FaultSite::HeadsetCall, "Other"));
  EXPECT_TRUE(km::ShouldFail(km::FaultSite::PortClsCall, "PcNewPort"));
  EXPECT_EQ(km::FallibleCalls().back().what, "PcNewPort");
}

}  // namespace
