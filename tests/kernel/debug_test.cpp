// Debug output kept for tests, and the stops a driver raises itself or that
// the verifier raises for IRQL and stack faults.
#include <ntddk.h>

#include "kernel_fixture.h"

namespace {

using Debug = KernelTest;

TEST_F(Debug, DbgPrintOutputIsKeptInOrderAndSplitIntoLines) {
    DbgPrint("  Volume[%d][%d] = %x %x\n", 5, 0, 0xFFFA0000u, 224);
    DbgPrint("partial ");
    DbgPrint("line\n");
    EXPECT_EQ(km::DebugOutput(), "  Volume[5][0] = fffa0000 e0\npartial line\n");
    EXPECT_EQ(km::DebugLines(),
              (std::vector<std::string>{"  Volume[5][0] = fffa0000 e0", "partial line"}));
    EXPECT_EQ(km::LastUnmodelled(), "");
    // What the host's printf cannot render (here a wide string outside the
    // host's character set) is lost, and the model says so.
    DbgPrint("name %ls\n", L"\u00e9");
    EXPECT_EQ(km::DebugLines().size(), 2u);
    EXPECT_EQ(km::LastUnmodelled(),
              "DbgPrint: the host cannot format \"name %ls\n\"; nothing is kept of it");
    km::ClearDebugOutput();
    EXPECT_EQ(km::DebugOutput(), "");
}

// Unicode conversions take the kernel's pageable character tables, so a
// debug print with one runs at PASSIVE_LEVEL only; one from a DPC or under a
// spin lock stops the model before it formats anything. The ANSI forms, and
// the rest of the conversions, print at DISPATCH_LEVEL.
TEST_F(Debug, DbgPrintWithAUnicodeConversionAboveIrqlZeroStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AtDispatch([] { DbgPrint("%s %c %hs %d %lx %%ws %%S\n", "a", 'b', "c", 1, 2L); });
    EXPECT_EQ(km::DebugOutput(), "a b c 1 2 %ws %S\n");
    for (const char* format : {"%ws", "%wZ", "%wc", "%ls", "%lc", "%S", "%C", "at %-8.3ws"}) {
        EXPECT_DEATH(AtDispatch([&] { DbgPrint(format, nullptr); }),
                     STOP_REPORT("0x0000000A", "IRQL_NOT_LESS_OR_EQUAL") ".*DbgPrint of \"" +
                         std::string(format) + "\" at IRQL 2: a Unicode conversion")
            << format;
    }
    EXPECT_DEATH(AtDispatch([] { DbgPrintEx(0, 0, "%ws", nullptr); }),
                 STOP_REPORT("0x0000000A", "IRQL_NOT_LESS_OR_EQUAL") ".*DbgPrintEx of");
}

VOID NTAPI DpcThatLeavesIrqlRaised(PKDPC, PVOID, PVOID, PVOID) {
    KIRQL ignored;
    KeRaiseIrql(HIGH_LEVEL, &ignored);
}

TEST_F(Debug, DriverAndVerifierStopsNameTheirCodeAndObject) {
    EXPECT_DEATH(
        KeBugCheckEx(0xDEAD0001, 1, 2, 3, 4),
        STOP_REPORT("0xDEAD0001",
                    "DRIVER_BUGCHECK") "\n\\(0x00000001, 0x00000002, 0x00000003, 0x00000004\\)");
    EXPECT_DEATH(KeBugCheck(0xDEAD0002),
                 STOP_REPORT("0xDEAD0002", "DRIVER_BUGCHECK") "\n\\(0x00000000, 0x00000000, "
                                                              "0x00000000, 0x00000000\\)");
    EXPECT_DEATH(ASSERT(1 + 1 == 3),
                 STOP_REPORT("0x0000DEAD", "ASSERTION_FAILURE") ".*1 \\+ 1 == 3");
    KDPC dpc;
    KeInitializeDpc(&dpc, DpcThatLeavesIrqlRaised, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    EXPECT_DEATH(km::RunQueuedDpcs(),
                 STOP_REPORT("0x000000C8", "IRQL_UNEXPECTED_VALUE") "\n\\(0x0000001F, 0x00000002, "
                                                                    ".*returned at IRQL 31");
    KeRemoveQueueDpc(&dpc);
}

} // namespace
