// The image loader on a small cross-built x64 image: what it maps, binds and
// converts, what it answers for the shared user data page, and the stops
// for a routine of the wrong convention, CR8, INIT and PAGE.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/kernel_model.h"
#include "loader/loader.h"

namespace {

#define STOP_REPORT(code, name) "\\*\\*\\* STOP: " code " \\(" name "\\)"

std::vector<uint8_t> ReadImage(const std::string& name) {
    std::ifstream in(std::string(SCO_TEST_IMAGES) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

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

class Loader64 : public ::testing::Test {
protected:
    void SetUp() override {
        km::ResetModel();
        loader::AddExport({"ntoskrnl.exe", "LoaderTestMisdeclared",
                           reinterpret_cast<const void*>(&Misdeclared), loader::Convention::Stdcall,
                           8});
        bytes_ = ReadImage("tiny64.sys");
        ASSERT_GT(bytes_.size(), 1024u);
    }

    std::unique_ptr<loader::DriverImage> Load(std::vector<uint8_t> bytes, std::string* error) {
        return loader::DriverImage::LoadBytes(std::move(bytes), "tiny64.sys", loader::LoadOptions{},
                                              error);
    }

    std::unique_ptr<loader::DriverImage> Entered() {
        std::string error;
        auto image = Load(bytes_, &error);
        EXPECT_NE(image, nullptr) << error;
        if (image == nullptr)
            return nullptr;
        static WCHAR path[] = L"\\Registry\\Machine\\System\\Tiny";
        UNICODE_STRING registryPath;
        RtlInitUnicodeString(&registryPath, path);
        EXPECT_EQ(image->DriverEntry()(nullptr, &registryPath), STATUS_SUCCESS);
        return image;
    }

    // The image's routines have the platform's convention.
    template <typename Result, typename... Arguments>
    auto Find(const loader::DriverImage& image, const char* name) {
        void* address = image.Symbol(name);
        EXPECT_NE(address, nullptr) << name;
        return reinterpret_cast<Result(NTAPI*)(Arguments...)>(address);
    }

    std::vector<uint8_t> bytes_;
};

TEST_F(Loader64, MapsRelocatesBindsAndAnswersTheSharedUserDataPage) {
    km::AdvanceMs(1234);
    auto image = Entered();
    ASSERT_NE(image, nullptr);
    EXPECT_NE(image->Base(), 0x140000000u); // not where it was linked
    EXPECT_EQ(image->ImportCount(), 5u);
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
        "DRIVER_VERIFIER_DETECTED_VIOLATION") ".*"
                                              "LoaderTestMisdeclared did not keep the registers";
    EXPECT_DEATH(Find<int>(*image, "CallMisdeclared")(), misdeclared);
    EXPECT_DEATH(Find<unsigned int>(*image, "ProductType")(),
                 "shared user data page at \\+0x264 .*which the model does not give");
    EXPECT_DEATH(Find<unsigned long long>(*image, "ReadsCr8")(), "accesses CR8");
    EXPECT_DEATH((Find<int, int>(*image, "InitHelper")(1)),
                 STOP_REPORT("0x00000050", "PAGE_FAULT_IN_NONPAGED_AREA") ".*INIT section");
    EXPECT_DEATH((Find<int, int>(*image, "PagedUnderSpinLock")(2)),
                 STOP_REPORT("0x000000D1",
                             "DRIVER_IRQL_NOT_LESS_OR_EQUAL") ".*PAGE at IRQL 2: PagedRoutine");
    // Below DISPATCH_LEVEL the pageable routine runs.
    EXPECT_EQ((Find<int, int>(*image, "PagedRoutine")(5)), 15);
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

// Every routine the x64 driver's import libraries declare is one the model
// offers.
TEST_F(Loader64, TheModelOffersEveryX64DriverImport) {
    for (const char* def : {"ntoskrnl.def", "portcls.def"}) {
        std::ifstream in(std::string(SCO_WINDOWS_LIB) + "/" + def);
        ASSERT_TRUE(in) << def;
        std::string module, line;
        size_t checked = 0;
        const std::vector<loader::Export> exports = loader::Exports();
        while (std::getline(in, line)) {
            if (line.rfind("LIBRARY ", 0) == 0)
                module = line.substr(8);
            if (line.empty() || line[0] == ';' || line.rfind("LIBRARY", 0) == 0 ||
                line == "EXPORTS")
                continue;
            EXPECT_TRUE(std::any_of(
                exports.begin(), exports.end(),
                [&](const loader::Export& e) { return line == e.name && module == e.module; }))
                << module << "!" << line;
            checked++;
        }
        EXPECT_GT(checked, 1u) << def;
    }
}

} // namespace
