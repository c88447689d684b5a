// What the loader's tests of both architectures share: reading a test image,
// a fixture that loads it (with a misdeclared routine offered to bind) and
// runs its DriverEntry, and the lines of a driver import library.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kernel/kernel_model.h"
#include "loader/loader.h"

#define STOP_REPORT(code, name) "\\*\\*\\* STOP: " code " \\(" name "\\)"

inline std::vector<uint8_t> ReadImage(const std::string& name) {
    std::ifstream in(std::string(SCO_TEST_IMAGES) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

// The image with its checksum written over for its bytes as they are now,
// for a test that changes them and wants another fault seen than a stale
// checksum.
inline std::vector<uint8_t> WithChecksum(std::vector<uint8_t> bytes) {
    if (bytes.size() < 0x40)
        return bytes;
    uint32_t pe;
    std::memcpy(&pe, bytes.data() + 0x3C, 4);
    const size_t field = size_t(pe) + 24 + 64;
    // A header that points past the file has no checksum to set.
    if (field + 4 > bytes.size())
        return bytes;
    std::memset(bytes.data() + field, 0, 4);
    uint64_t sum = 0;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        sum += bytes[i] | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    const uint32_t checksum = uint32_t((sum & 0xFFFF) + (sum >> 16) + bytes.size());
    std::memcpy(bytes.data() + field, &checksum, 4);
    return bytes;
}

// The image with one of its imports renamed (the new name no longer than the
// old): the first place the name stands, its import's hint/name entry (the
// symbol table at the end of the file names it again).
inline std::vector<uint8_t> RenamedImport(std::vector<uint8_t> bytes, const std::string& from,
                                          const std::string& to) {
    const std::string old = from + '\0';
    const auto at = std::search(bytes.begin(), bytes.end(), old.begin(), old.end());
    EXPECT_NE(at, bytes.end()) << from;
    EXPECT_LE(to.size(), from.size());
    if (at != bytes.end() && to.size() <= from.size()) {
        std::fill(at, at + from.size(), 0);
        std::copy(to.begin(), to.end(), at);
    }
    return WithChecksum(std::move(bytes));
}

// One routine an import library declares: its module and its line.
struct DefEntry {
    std::string module;
    std::string line;
};

// The routines of a driver import library (windows/lib), by module.
inline std::vector<DefEntry> DefEntries(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::vector<DefEntry> entries;
    std::string module, line;
    while (std::getline(in, line)) {
        if (line.rfind("LIBRARY ", 0) == 0)
            module = line.substr(8);
        if (line.empty() || line[0] == ';' || line.rfind("LIBRARY", 0) == 0 || line == "EXPORTS")
            continue;
        entries.push_back({module, line});
    }
    EXPECT_GT(entries.size(), 1u) << path;
    return entries;
}

// Loads the named test image; `misdeclared` is bound as
// ntoskrnl.exe!LoaderTestMisdeclared, a stdcall routine of 8 argument bytes
// that does not keep the platform's convention.
class ImageFixture : public ::testing::Test {
protected:
    ImageFixture(std::string image, const void* misdeclared)
        : image_(std::move(image)), misdeclared_(misdeclared) {}

    void SetUp() override {
        km::ResetModel();
        loader::AddExport({"ntoskrnl.exe", "LoaderTestMisdeclared", misdeclared_,
                           loader::Convention::Stdcall, 8});
        bytes_ = ReadImage(image_);
        ASSERT_GT(bytes_.size(), 1024u);
    }

    std::unique_ptr<loader::DriverImage> Load(std::vector<uint8_t> bytes, std::string* error) {
        return loader::DriverImage::LoadBytes(std::move(bytes), image_, loader::LoadOptions{},
                                              error);
    }

    // The image loaded and its DriverEntry run.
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

    // A routine or datum of the image, which must be there.
    static void* Symbol(const loader::DriverImage& image, const char* name) {
        void* address = image.Symbol(name);
        EXPECT_NE(address, nullptr) << name;
        return address;
    }

    std::vector<uint8_t> bytes_;

private:
    std::string image_;
    const void* misdeclared_;
};
