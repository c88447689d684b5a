// The image loader on a small cross-built x64 image: what it maps, binds and
// converts, what it answers for the shared user data page, and the stops
// for a routine of the wrong convention, CR8, INIT and PAGE.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image_fixture.h"

namespace {

// A routine declared to the model as the platform's but compiled with the
// host's convention, which lets it use RSI as it likes.
extern "C" __attribute__((sysv_abi, noinline)) int Misdeclared(int a, int b) {
    __asm__ volatile("not %%rsi" ::: "rsi");
    return a + b;
}

std::vector<std::string> traced;
void Collect(const std::string& line) {
    traced.push_back(line);
}

class Loader64 : public ImageFixture {
protected:
    Loader64() : ImageFixture("tiny64.sys", reinterpret_cast<const void*>(&Misdeclared)) {}

    // The image's routines have the platform's convention.
    template <typename Result, typename... Arguments>
    auto Find(const loader::DriverImage& image, const char* name) {
        return reinterpret_cast<Result(NTAPI*)(Arguments...)>(Symbol(image, name));
    }
};

TEST_F(Loader64, MapsRelocatesBindsAndAnswersTheSharedUserDataPage) {
    km::AdvanceMs(1234);
    auto image = Entered();
    ASSERT_NE(image, nullptr);
    EXPECT_NE(image->Base(), 0x140000000u); // not where it was linked
    EXPECT_EQ(image->ImportCount(), 7u);
    EXPECT_STREQ((Find<const char*>(*image, "Relocated")()), "relocated");
    EXPECT_EQ(*static_cast<unsigned short*>(image->Symbol("EntryPathLength")), 2 * 29);
    EXPECT_EQ(*static_cast<unsigned short*>(image->Symbol("InitLength")), 2 * 4);
    // Variable arguments in the platform's convention: 8-byte slots,
    // strings in UTF-16.
    EXPECT_EQ(km::DebugOutput(),
              "entry \\Registry\\Machine\\System\\Tiny Wave 42 1099511627776 done beef 7\n");

    // The clock, read in line, is the model's: at entry and after time moved.
    EXPECT_EQ(*static_cast<unsigned long long*>(image->Symbol("EntryTime")),
              KeQueryInterruptTime());
    km::AdvanceMs(10);
    EXPECT_EQ((Find<unsigned long long>(*image, "Now")()), KeQueryInterruptTime());
    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    EXPECT_EQ((Find<unsigned int>(*image, "SystemTimeHigh")()), unsigned(system.QuadPart >> 32));

    EXPECT_EQ((Find<int>(*image, "SpinLockRoundTrip")()), PASSIVE_LEVEL);
    EXPECT_GE(loader::GetLoaderStats().callsChecked, 4u);
}

TEST_F(Loader64, ATracedImageTellsEachImportCallWithItsArgumentsAndResult) {
    traced.clear();
    km::SetTraceSink(&Collect);
    auto image = Entered();
    ASSERT_NE(image, nullptr);
    traced.clear();
    Find<int>(*image, "SpinLockRoundTrip")();
    km::SetTraceSink(nullptr);
    char lock[32];
    std::snprintf(lock, sizeof lock, "0x%llX",
                  (unsigned long long)reinterpret_cast<uintptr_t>(image->Symbol("Lock")));
    EXPECT_NE(
        std::find(traced.begin(), traced.end(),
                  "ntoskrnl.exe!KeAcquireSpinLockRaiseToDpc(" + std::string(lock) + ") -> 0x0"),
        traced.end())
        << (traced.empty() ? "" : traced[0]);
}

// Each fault stops the model with a report that names it.
TEST_F(Loader64, FaultsStopTheModelNamingThem) {
    auto image = Entered();
    ASSERT_NE(image, nullptr);
    const char* misdeclared = STOP_REPORT(
        "0x000000C4",
        "DRIVER_VERIFIER_DETECTED_VIOLATION") "\n\\(0x00001002, .*"
                                              "LoaderTestMisdeclared did not keep the registers";
    EXPECT_DEATH(Find<int>(*image, "CallMisdeclared")(), misdeclared);
    EXPECT_DEATH(
        Find<unsigned int>(*image, "ProductType")(),
        STOP_REPORT("0x000000C4",
                    "DRIVER_VERIFIER_DETECTED_VIOLATION") "\n\\(0x00001005, "
                                                          ".*shared user data page at \\+0x264 "
                                                          ".*which the model does not give");
    EXPECT_DEATH(Find<unsigned long long>(*image, "ReadsCr8")(),
                 STOP_REPORT("0x000000C4", "DRIVER_VERIFIER_DETECTED_VIOLATION") "\n\\(0x00001003, "
                                                                                 ".*accesses CR8");
    EXPECT_DEATH((Find<int, int>(*image, "InitHelper")(1)),
                 STOP_REPORT("0x00000050", "PAGE_FAULT_IN_NONPAGED_AREA") ".*INIT section");
    EXPECT_DEATH((Find<int, int>(*image, "PagedUnderSpinLock")(2)),
                 STOP_REPORT("0x000000D1",
                             "DRIVER_IRQL_NOT_LESS_OR_EQUAL") ".*PAGE at IRQL 2: PagedRoutine");
    // Below DISPATCH_LEVEL the pageable routine runs.
    EXPECT_EQ((Find<int, int>(*image, "PagedRoutine")(5)), 15);
    // A Unicode conversion in a debug print is PASSIVE_LEVEL's only.
    EXPECT_DEATH(Find<int>(*image, "PrintWideUnderSpinLock")(),
                 STOP_REPORT("0x0000000A", "IRQL_NOT_LESS_OR_EQUAL") ".*DbgPrint of \"name "
                                                                     "%ws\n\" at IRQL 2");
    // Executable pool is refused, naming the image's call site; no-execute
    // pool is given.
    const char* executable = STOP_REPORT(
        "0x000000C4", "DRIVER_VERIFIER_DETECTED_VIOLATION") "\n\\(0x00002000, 0x[0-9A-F]+, "
                                                            "0x00000000, 0x796E6954\\)\n.*from "
                                                            "ExecutablePool\\+0x[0-9A-F]+ "
                                                            "\\(tiny64.sys ";
    EXPECT_DEATH(Find<int>(*image, "ExecutablePool")(), executable);
    EXPECT_EQ(Find<int>(*image, "NoExecutePool")(), 1);
}

TEST_F(Loader64, RefusesImagesOfTheOtherKindAndSaysWhy) {
    const size_t pe = bytes_[0x3C] | bytes_[0x3D] << 8;
    struct Case {
        const char* name;
        uint16_t machine;
        const char* says;
    };
    const Case cases[] = {
        {"i386 machine on a PE32+ header", 0x014C, "an i386 image that is not PE32"},
        {"ARM64", 0xAA64, "not i386 (0x14C) or AMD64 (0x8664)"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> damaged = bytes_;
        damaged[pe + 4] = uint8_t(c.machine);
        damaged[pe + 5] = uint8_t(c.machine >> 8);
        std::string error;
        EXPECT_EQ(Load(damaged, &error), nullptr) << c.name;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    }
}

// The routines that exist only on x86 (the HAL's IRQL and spin lock
// routines, the compiler's division helpers, KeQueryInterruptTime, which
// x64 images read in line) are not offered to x64 images.
TEST_F(Loader64, AnImportOnlyX86ExportsFailsTheLoad) {
    for (const loader::Export& e : loader::Exports())
        EXPECT_NE(e.machines & loader::kX64, 0u) << e.module << "!" << e.name;
    std::string error;
    EXPECT_EQ(
        Load(RenamedImport(bytes_, "KeAcquireSpinLockRaiseToDpc", "KeQueryInterruptTime"), &error),
        nullptr);
    EXPECT_EQ(error, "tiny64.sys: imports ntoskrnl.exe!KeQueryInterruptTime, which x64's "
                     "ntoskrnl.exe does not export (only x86's does)");
}

// x64's kernel exports the IRQL routines that x86 keeps in the HAL: an x64
// image may import them from ntoskrnl.exe, though its headers mostly read
// and set the IRQL in line.
TEST_F(Loader64, BindsTheIrqlRoutinesX64sKernelExports) {
    const struct {
        const char* from;
        const char* to;
    } renames[] = {{"KeAcquireSpinLockRaiseToDpc", "KeGetCurrentIrql"},
                   {"KeAcquireSpinLockRaiseToDpc", "KfRaiseIrql"},
                   {"KeReleaseSpinLock", "KeLowerIrql"}};
    for (const auto& r : renames) {
        std::string error;
        EXPECT_NE(Load(RenamedImport(bytes_, r.from, r.to), &error), nullptr)
            << r.to << ": " << error;
    }
}

// Every routine the x64 driver's import libraries declare is one the model
// offers.
TEST_F(Loader64, TheModelOffersEveryX64DriverImport) {
    const std::vector<loader::Export> exports = loader::Exports();
    for (const char* def : {"ntoskrnl.def", "portcls.def"}) {
        for (const DefEntry& entry : DefEntries(std::string(SCO_WINDOWS_LIB) + "/" + def)) {
            EXPECT_TRUE(std::any_of(exports.begin(), exports.end(),
                                    [&](const loader::Export& e) {
                                        return entry.line == e.name && entry.module == e.module;
                                    }))
                << entry.module << "!" << entry.line;
        }
    }
}

} // namespace
