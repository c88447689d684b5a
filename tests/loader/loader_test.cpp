// The image loader on small cross-built images: what it maps, binds and
// converts, what it refuses to load and why, and the stops for INIT and PAGE.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "image_fixture.h"

namespace {

// Loads a small driver image from bytes in memory, calls its routines by symbol name, and compares
// what they return, print, trace or stop with. The refusal tests take the offsets Layout read from
// the intact image, let a case edit a copy, renew its checksum and match the loader's error text.
// The tests of running code start from the fixture's Entered, after which DriverEntry has run, and
// reach routines through Find. A stop ends the process, so those calls sit in EXPECT_DEATH, which
// runs them in a child. The trace sink and the collected lines are global, so a test has to clear
// them itself.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
// Copied bytewise because the offsets in an image need not be aligned. Nothing is bounds-checked:
// the caller must keep at + 4 within the vector.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

// Where things are in an image file, for the tests that damage one.
struct Layout {
    size_t pe = 0;
    size_t optional = 0;
    size_t sections = 0;
    unsigned count = 0;
    // Reads the offsets once, from an undamaged image. They hold for a damaged copy as well,
    // because the cases edit bytes in place or cut the tail and never move anything.
    explicit Layout(const std::vector<uint8_t>& b) {
        pe = U32(b, 0x3C);
        // The headers begin with a 4-byte signature and a 20-byte file header, hence 24.
        optional = pe + 24;
        // The section table follows an optional header whose size is a 16-bit field. With pe =
        // 0x80 and a size of 0xE0, optional is 0x98 and sections 0x178.
        sections = optional + (b[pe + 20] | b[pe + 21] << 8);
        count = b[pe + 6] | b[pe + 7] << 8;
    }
    // Answers the offset of the 40-byte section header, not of the section's data. 0 can mean "not
    // found" because the MZ header occupies that offset.
    size_t Section(const std::vector<uint8_t>& b, const char* name) const {
        for (unsigned i = 0; i < count; i++) {
            // A section name fills up to 8 bytes and has no terminator when it uses them all, so
            // the comparison is bounded at 8.
            if (std::strncmp(reinterpret_cast<const char*>(b.data() + sections + 40 * i), name,
                             8) == 0) {
                return sections + 40 * i;
            }
        }
        return 0;
    }
    // The file offset of an RVA.
    size_t FileOffset(const std::vector<uint8_t>& b, uint32_t rva) const {
        for (unsigned i = 0; i < count; i++) {
            const size_t s = sections + 40 * i;
            const uint32_t va = U32(b, s + 12), raw = U32(b, s + 16), at = U32(b, s + 20);
            // Bounded by the size in the file, not the size in memory: an RVA in a zero-filled
            // tail has no file offset and gives 0. For a section with va 0x2000, raw 0x200 and at
            // 0x600, RVA 0x2010 gives 0x610.
            if (rva >= va && rva < va + raw)
                return at + (rva - va);
        }
        return 0;
    }
};

// A stdcall@8 routine that is really cdecl: it pops nothing.
extern "C" int __cdecl Misdeclared(int a, int b) {
    return a + b;
}

class Loader : public ImageFixture {
protected:
    // Passed as an untyped pointer, Misdeclared loses its calling convention, so the compiler
    // cannot object to the mismatch that the CallMisdeclared test depends on.
    Loader() : ImageFixture("tiny.sys", reinterpret_cast<const void*>(&Misdeclared)) {}

    // The caller states the type and nothing checks it, so it must match the routine's convention
    // and arguments. The number after @ helps: Divide@16 takes two 64-bit arguments. Data symbols
    // such as InitLength carry no decoration and are read through a plain pointer.
    template <typename Routine>
    Routine Find(const loader::DriverImage& image, const char* name) {
        return reinterpret_cast<Routine>(Symbol(image, name));
    }
};

TEST_F(Loader, MapsRelocatesAndBindsTheImageAndConvertsItsStrings) {
    auto image = Entered();
    ASSERT_NE(image, nullptr);
    EXPECT_NE(image->Base(), 0x10000u); // not where it was linked
    // Tied to what tiny.sys imports: a routine added to or dropped from the image's imports
    // changes this count.
    EXPECT_EQ(image->ImportCount(), 8u);
    // The routine hands back an address inside the image, which is right only if the loader
    // adjusted it for the base where it really mapped the image.
    EXPECT_STREQ(Find<const char*(__stdcall*)()>(*image, "Relocated@0")(), "relocated");

    // The registry path reached DriverEntry in UTF-16, and the image's own
    // RtlInitUnicodeString counted its UTF-16 string.
    EXPECT_EQ(*Find<unsigned short*>(*image, "EntryPathLength"), 2 * 29);
    // These lengths are in bytes and leave out the terminator, so the path's 29 characters make 58
    // and this string's 4 make 8.
    EXPECT_EQ(*Find<unsigned short*>(*image, "InitLength"), 2 * 4);
    // 1099511627776 is 1 << 40, too large for 32 bits, so printing it whole shows that both halves
    // of a 64-bit argument came through.
    EXPECT_EQ(km::DebugOutput(),
              "entry \\Registry\\Machine\\System\\Tiny Wave 42 1099511627776 done\n");

    // stdcall with 64-bit arguments, the HAL's fastcall routines, pool.
    EXPECT_EQ(
        Find<long long(__stdcall*)(long long, long long)>(*image, "Divide@16")(-(1LL << 40) - 7, 3),
        (-(1LL << 40) - 7) / 3);
    EXPECT_EQ(Find<int(__stdcall*)()>(*image, "RaiseAndLower@0")(), PASSIVE_LEVEL);
    EXPECT_EQ(Find<int(__stdcall*)()>(*image, "PoolRoundTrip@0")(), 1);
    // Checks the model's own count as well as the routine's answer: a block that either
    // DriverEntry or PoolRoundTrip left allocated would show here.
    EXPECT_EQ(km::GetPoolStats().blocksOutstanding, 0u);
    // The statistics are not asked of one image, so a lower bound is used: other loads in the same
    // process can only raise the count.
    EXPECT_GE(loader::GetLoaderStats().callsChecked, 6u);
}

// With the model's trace on when the image is bound, each import call is
// told with its arguments (ECX and EDX first for fastcall) and its result.
std::vector<std::string> traced;
// The sink is handed the line and nothing else, so the lines go to a variable at namespace scope
// that each user must clear first.
void Collect(const std::string& line) {
    traced.push_back(line);
}

TEST_F(Loader, ATracedImageTellsEachImportCallWithItsArgumentsAndResult) {
    traced.clear();
    // Set before the image is loaded, since tracing is settled when the imports are bound. Setting
    // it just before the calls below would be too late.
    km::SetTraceSink(&Collect);
    auto image = Entered();
    // Taken off before the ASSERT, which returns from the test on failure and would otherwise
    // leave the sink in place for later tests.
    km::SetTraceSink(nullptr);
    ASSERT_NE(image, nullptr);
    // Drops the lines from loading and from DriverEntry, so a match below can only come from the
    // two calls that follow.
    traced.clear();
    km::SetTraceSink(&Collect);
    // Each 64-bit argument shows as two 32-bit words, low word first: -7 is 0xFFFFFFF9, 0xFFFFFFFF
    // and 2 is 0x2, 0x0. The quotient truncates to -3, which is 0xFFFFFFFFFFFFFFFD.
    Find<long long(__stdcall*)(long long, long long)>(*image, "Divide@16")(-7, 2);
    Find<int(__stdcall*)()>(*image, "RaiseAndLower@0")();
    km::SetTraceSink(nullptr);
    EXPECT_NE(
        std::find(traced.begin(), traced.end(),
                  "ntoskrnl.exe!_alldiv(0xFFFFFFF9, 0xFFFFFFFF, 0x2, 0x0) -> 0xFFFFFFFFFFFFFFFD"),
        traced.end());
    // A KIRQL comes back in AL alone: the rest of EAX is whatever the
    // routine left there (the trace shows the register whole).
    EXPECT_TRUE(std::any_of(traced.begin(), traced.end(), [](const std::string& l) {
        const std::string raised = "hal.dll!KfRaiseIrql(0x2) -> 0x";
        // rfind from position 0 tests for a prefix. It must come first, because substr throws on a
        // line shorter than the prefix. Of a result such as 0x8A3F1200, the mask keeps 0x00, the
        // old IRQL.
        return l.rfind(raised, 0) == 0 &&
               (std::stoul(l.substr(raised.size()), nullptr, 16) & 0xFF) == PASSIVE_LEVEL;
    }));
    // A routine without a result leaves whatever EAX held.
    EXPECT_TRUE(std::any_of(traced.begin(), traced.end(), [](const std::string& l) {
        // Matches up to the 0x and no further, as the digits after it are not predictable.
        return l.rfind("hal.dll!KfLowerIrql(0x0) -> 0x", 0) == 0;
    }));
}

TEST_F(Loader, NamesRoutinesFromTheImagesSymbols) {
    auto image = Entered();
    ASSERT_NE(image, nullptr);
    // Taken as a number, because the address is only named and never called. The expected text
    // gives PAGE+0x3 for PagedRoutine+0x3, so the test also relies on the routine standing first
    // in its section.
    const auto paged = reinterpret_cast<uintptr_t>(image->Symbol("PagedRoutine@4"));
    EXPECT_EQ(image->NameAddress(paged + 3), "PagedRoutine+0x3 (tiny.sys PAGE+0x3)");
}

// What is wrong with an image is said before anything of it runs.
TEST_F(Loader, RefusesMalformedImagesAndSaysWhy) {
    // Built from the intact bytes and captured by reference in the cases below. Where a case needs
    // a value rather than an offset, it reads it from its own copy b.
    const Layout at(bytes_);
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        // A part of the expected message, not the whole, so that addresses and sizes that vary
        // with the build can be left out.
        const char* says;
    };
    // Each case disturbs as little as it can, so that the check it aims at is the one that speaks.
    // A new case must get past the checks the loader makes earlier, or it will match another
    // message.
    const Case cases[] = {
        {"no MZ header", [](std::vector<uint8_t>& b) { b[0] = 'X'; }, "not an executable image"},
        {"bad PE signature", [&](std::vector<uint8_t>& b) { b[at.pe] = 'X'; }, "bad PE signature"},
        {"truncated in its code",
         [&](std::vector<uint8_t>& b) { b.resize(U32(b, at.Section(b, ".text") + 20) + 16); },
         "section 0 (\".text\") has its data at"},
        {"header only", [](std::vector<uint8_t>& b) { b.resize(40); }, "no MZ header"},
        {"writable code",
         [&](std::vector<uint8_t>& b) {
             // Offset 36 of a section header holds its flags. Code is already executable, and
             // adding 0x80000000, the write flag, gives the forbidden pair.
             const size_t text = at.Section(b, ".text");
             Put32(b, text + 36, U32(b, text + 36) | 0x80000000u);
         },
         "\".text\") is both writable and executable"},
        {"relocation out of range",
         [&](std::vector<uint8_t>& b) {
             // In a 32-bit image the data directories start 96 bytes into the optional header, 8
             // bytes each, an RVA and then a size. Entry 5 is the base relocations, so its RVA is
             // at 96 + 40 and its size 4 bytes later.
             const uint32_t relocRva = U32(b, at.optional + 96 + 5 * 8);
             // The first field of a relocation block is the page its entries apply to, so the
             // directory stays valid while the addresses to patch fall outside the image.
             Put32(b, at.FileOffset(b, relocRva), 0x7FFF0000);
         },
         "base relocation at 0x7FFF"},
        // The platform never maps a driver at the base it was linked for.
        {"no base relocations",
         [&](std::vector<uint8_t>& b) { Put32(b, at.optional + 96 + 5 * 8 + 4, 0); },
         "has no base relocations, and cannot be mapped at its preferred base 0x10000"},
        {"relocations stripped", [&](std::vector<uint8_t>& b) { b[at.pe + 22] |= 0x01; },
         "has no base relocations, and cannot be mapped at its preferred base 0x10000"},
        {"other machine",
         [&](std::vector<uint8_t>& b) {
             // The machine is a little-endian 16-bit field, so these two bytes make 0x8664, AMD64,
             // while the optional header remains a 32-bit one. The unknown-machine case changes
             // just the high byte, turning 0x014C into 0x024C.
             b[at.pe + 4] = 0x64;
             b[at.pe + 5] = 0x86;
         },
         "an AMD64 image that is not PE32+"},
        {"PE header past the end", [](std::vector<uint8_t>& b) { Put32(b, 0x3C, 0x7FFFFFF0); },
         "the PE header offset 0x7FFFFFF0 is past the end of the file"},
        {"unknown machine", [&](std::vector<uint8_t>& b) { b[at.pe + 5] = 0x02; },
         "built for machine 0x24C"},
        {"optional header too short", [&](std::vector<uint8_t>& b) { b[at.pe + 20] = 90; },
         "the optional header is missing"},
        {"sections not on pages", [&](std::vector<uint8_t>& b) { Put32(b, at.optional + 32, 512); },
         "section alignment 0x200 is not a whole number of pages"},
        {"image size not in pages",
         [&](std::vector<uint8_t>& b) { Put32(b, at.optional + 56, U32(b, at.optional + 56) + 1); },
         "is not a whole number of pages up to 64 MB"},
        {"no header size", [&](std::vector<uint8_t>& b) { Put32(b, at.optional + 60, 0); },
         "header size 0x0 does not fit"},
        {"no sections",
         [&](std::vector<uint8_t>& b) {
             // The section count is 16 bits wide, so both of its bytes are cleared.
             b[at.pe + 6] = 0;
             b[at.pe + 7] = 0;
         },
         "0 sections (an image has 1 to 96)"},
        {"section table past the end",
         [&](std::vector<uint8_t>& b) {
             // Cuts the file to the header size it declares, then claims 96 sections. That count
             // is the largest allowed, so it passes, and the table's 96 * 40 = 3840 bytes are what
             // cannot fit.
             b.resize(U32(b, at.optional + 60));
             b[at.pe + 6] = 96;
         },
         "the section table runs past the end of the file"},
        {"section off its boundary",
         [&](std::vector<uint8_t>& b) {
             // Offset 12 of a section header is its RVA. Adding 16 turns 0x1000 into 0x1010, which
             // is no multiple of the alignment.
             Put32(b, at.sections + 12, U32(b, at.sections + 12) + 16);
         },
         "not on a section boundary after the headers"},
        {"section past the image",
         [&](std::vector<uint8_t>& b) { Put32(b, at.sections + 8, 0x7FFF0000); },
         "ends past the image's size"},
        {"overlapping sections",
         [&](std::vector<uint8_t>& b) {
             // The second header, 40 bytes after the first, is given the first one's RVA. It is
             // still on a boundary, so the overlap is what gets reported.
             Put32(b, at.sections + 40 + 12, U32(b, at.sections + 12));
         },
         "overlaps section"},
        {"entry point outside code",
         [&](std::vector<uint8_t>& b) { Put32(b, at.optional + 16, 0); },
         "the entry point 0x0 is not in an executable section"},
        {"relocations outside the image",
         [&](std::vector<uint8_t>& b) { Put32(b, at.optional + 96 + 5 * 8, 0x7FFF0000); },
         "the base relocations lie outside the image"},
        {"relocation block of a bad size",
         [&](std::vector<uint8_t>& b) {
             // A block's size is its second field and counts its own 8-byte header, so 6 is too
             // small for a block. A reader that trusted such a size could not step correctly to
             // the next one.
             Put32(b, at.FileOffset(b, U32(b, at.optional + 96 + 5 * 8)) + 4, 6);
         },
         "has the size 0x6"},
        {"relocation of another machine",
         [&](std::vector<uint8_t>& b) {
             const size_t block = at.FileOffset(b, U32(b, at.optional + 96 + 5 * 8));
             // Entries are 16 bits, the type in the top 4 and the page offset in the low 12. The
             // first starts after the 8-byte header, so block + 9 is its high byte: 0x34 becomes
             // 0xA4, type 10 with the offset kept.
             b[block + 9] = uint8_t((b[block + 9] & 0x0F) | 0xA0);
         },
         "base relocation type 10 at"},
        {"import directory off the end",
         [&](std::vector<uint8_t>& b) {
             // Directory entry 1 is the imports. Placed 8 bytes before the image's end, it starts
             // inside but has no room for a 20-byte descriptor.
             Put32(b, at.optional + 96 + 8, U32(b, at.optional + 56) - 8);
         },
         "the import directory runs out of the image"},
        {"import module name outside",
         [&](std::vector<uint8_t>& b) {
             // Offset 12 of an import descriptor is the RVA of the module's name.
             Put32(b, at.FileOffset(b, U32(b, at.optional + 96 + 8)) + 12, 0x7FFF0000);
         },
         "module name at 0x7FFF0000 is outside the image"},
        {"import lookup outside",
         [&](std::vector<uint8_t>& b) {
             const size_t descriptor = at.FileOffset(b, U32(b, at.optional + 96 + 8));
             // A descriptor's first field is the RVA of its lookup table, the list of what to
             // import from that module.
             Put32(b, descriptor, 0x7FFF0000);
         },
         "run out of the image"},
        {"import by ordinal",
         [&](std::vector<uint8_t>& b) {
             const size_t descriptor = at.FileOffset(b, U32(b, at.optional + 96 + 8));
             // Two steps lead here: the directory gives the descriptor, whose first field gives
             // the lookup table. An entry with the top bit set imports by the ordinal in its low
             // 16 bits, here 7.
             Put32(b, at.FileOffset(b, U32(b, descriptor)), 0x80000007);
         },
         "ordinal 7; the model binds imports by name only"},
        {"import name outside",
         [&](std::vector<uint8_t>& b) {
             const size_t descriptor = at.FileOffset(b, U32(b, at.optional + 96 + 8));
             // With the top bit clear, the same entry is read as the RVA of a name, and this one
             // is far past the image.
             Put32(b, at.FileOffset(b, U32(b, descriptor)), 0x7FFF0000);
         },
         "an import's name from"},
        // The platform verifies a driver's checksum as it loads it.
        {"stale checksum", [&](std::vector<uint8_t>& b) { b[at.optional + 64] ^= 0x10; },
         "checksum 0x"},
    };
    for (const Case& c : cases) {
        // Each damage but the checksum's own comes with a checksum for it,
        // where the header that holds the checksum is still there.
        std::vector<uint8_t> damaged = bytes_;
        // Works on a fresh copy, so no case inherits the damage of the one before.
        c.damage(damaged);
        if (std::strcmp(c.name, "stale checksum") != 0)
            damaged = WithChecksum(std::move(damaged));
        std::string error;
        // EXPECT rather than ASSERT, so one wrong message does not hide the results of the
        // remaining cases.
        EXPECT_EQ(Load(damaged, &error), nullptr) << c.name;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
        // Every refusal must begin with the image's name, whichever check made it.
        EXPECT_EQ(error.rfind("tiny.sys: ", 0), 0u) << c.name << ": " << error;
    }
}

// The symbols may come from a second file, a copy of the image that kept
// them: one that is not a copy of this image, or whose table is damaged, is
// refused rather than naming routines wrongly.
TEST_F(Loader, ASymbolFileThatIsNotTheImagesIsRefused) {
    const Layout at(bytes_);
    // The file header holds the symbol table's file offset and its record count. Records are 18
    // bytes, so the names begin at table + count * 18 with a 4-byte size, which the "names past
    // the end" case overwrites.
    const size_t table = U32(bytes_, at.pe + 12), count = U32(bytes_, at.pe + 16);
    // An image built without symbols would make the table cases below meaningless, so the test
    // stops here.
    ASSERT_NE(table, 0u);
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        // Null marks the one case that must load: an exact copy, which shows that the refusals
        // come from the damage and not from the use of a second file.
        const char* says;
    };
    const Case cases[] = {
        {"the image itself", [](std::vector<uint8_t>&) {}, nullptr},
        {"no MZ header", [](std::vector<uint8_t>& b) { b[0] = 'X'; }, "not an executable image"},
        {"no symbol table", [&](std::vector<uint8_t>& b) { Put32(b, at.pe + 12, 0); },
         "has no symbol table"},
        {"table past the end", [&](std::vector<uint8_t>& b) { Put32(b, at.pe + 16, 0x7FFFFFF); },
         "the symbol table runs past the end of the file"},
        {"names past the end", [&](std::vector<uint8_t>& b) { Put32(b, table + count * 18, ~0u); },
         "the symbol names run past the end of the file"},
        {"another section count", [&](std::vector<uint8_t>& b) { b[at.pe + 6]--; },
         "its sections are not the image's"},
        {"a section elsewhere",
         [&](std::vector<uint8_t>& b) {
             // Moved by a whole page, the section is still aligned, so just the comparison with
             // the image can object.
             Put32(b, at.sections + 12, U32(b, at.sections + 12) + 4096);
         },
         "its sections are not the image's"},
    };
    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    const std::string path =
        ::testing::TempDir() + "loader_test_symbols_" + std::to_string(getpid()) + ".sys";
    for (const Case& c : cases) {
        std::vector<uint8_t> symbols = bytes_;
        c.damage(symbols);
        {
            // The inner scope closes the stream, so the bytes are written out before LoadBytes
            // opens the path.
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(symbols.data()),
                      std::streamsize(symbols.size()));
        }
        loader::LoadOptions options;
        options.symbols = path;
        std::string error;
        // The image is passed intact each time. Only the symbol file is damaged, so a refusal has
        // to come from reading that file.
        auto image = loader::DriverImage::LoadBytes(bytes_, "tiny.sys", options, &error);
        if (c.says == nullptr) {
            EXPECT_NE(image, nullptr) << c.name << ": " << error;
            continue;
        }
        EXPECT_EQ(image, nullptr) << c.name;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    }
    // Reached whatever the cases gave, since the loop uses EXPECT and never returns early.
    std::remove(path.c_str());
}

TEST_F(Loader, AnImportTheModelLacksFailsTheLoadNamingIt) {
    std::string error;
    EXPECT_EQ(Load(ReadImage("tiny-unresolved.sys"), &error), nullptr);
    // Compared whole, as the module and routine named here are all a user has to find the import
    // by.
    EXPECT_EQ(error,
              "tiny.sys: imports ntoskrnl.exe!KeNotInTheModel, which the model does not provide");
}

// x64's ntoskrnl.exe takes the spin lock that raises to DISPATCH_LEVEL; an
// x86 image must take it from the HAL, as the platform would insist.
TEST_F(Loader, AnImportOnlyTheOtherMachineExportsFailsTheLoad) {
    std::string error;
    // Unlike the made-up name in the test before, the model knows this routine for x64, so the
    // error must say which machine exports it.
    EXPECT_EQ(Load(RenamedImport(bytes_, "ExAllocatePoolWithTag", "KeReleaseSpinLock"), &error),
              nullptr);
    EXPECT_EQ(error, "tiny.sys: imports ntoskrnl.exe!KeReleaseSpinLock, which x86's ntoskrnl.exe "
                     "does not export (only x64's does)");
}

// Every routine the driver's import libraries declare is one the model
// offers, with the convention and argument bytes of its decoration.
TEST_F(Loader, TheModelOffersEveryDriverImportAsItIsDecorated) {
    for (const char* def : {"ntoskrnl.def", "hal.def", "portcls.def"}) {
        const std::vector<loader::Export> exports = loader::Exports();
        for (const DefEntry& entry : DefEntries(std::string(SCO_WINDOWS_LIB) + "/" + def)) {
            // The decoration tells the convention: @Name@8 is fastcall, Name@8 stdcall and a bare
            // Name cdecl. For @KfRaiseIrql@4 the first @ is dropped, the next is found at 11, and
            // the name and 4 argument bytes remain.
            const bool fastcall = entry.line[0] == '@';
            const std::string decorated = fastcall ? entry.line.substr(1) : entry.line;
            const size_t at = decorated.find('@');
            // Without an @, at is npos and substr takes the whole line as the name.
            const std::string name = decorated.substr(0, at);
            const loader::Export* found = nullptr;
            for (const loader::Export& e : exports) {
                // Both name and module must match, as an export under the wrong module would not
                // satisfy a driver's import.
                if (name == e.name && entry.module == e.module)
                    found = &e;
            }
            // Must be an ASSERT, since found is dereferenced below.
            ASSERT_NE(found, nullptr) << entry.module << "!" << name;
            if (at == std::string::npos) {
                EXPECT_EQ(found->convention, loader::Convention::Cdecl) << name;
            } else {
                EXPECT_EQ(found->convention,
                          fastcall ? loader::Convention::Fastcall : loader::Convention::Stdcall)
                    << name;
                EXPECT_EQ(found->argumentBytes, std::stoul(decorated.substr(at + 1))) << name;
            }
        }
    }
}

TEST_F(Loader, AMissingFileIsNamed) {
    std::string error;
    EXPECT_EQ(loader::DriverImage::Load("/nonexistent/x.sys", {}, &error), nullptr);
    // Compares just the beginning, leaving open whatever the loader adds about the cause.
    EXPECT_EQ(error.rfind("/nonexistent/x.sys: cannot be read", 0), 0u) << error;
}

TEST_F(Loader, ARoutineThatPopsOtherThanItsDecorationStopsTheModel) {
    auto image = Entered();
    ASSERT_NE(image, nullptr);
    // The image believes its import is stdcall and pops its two ints, 8 bytes. The cdecl routine
    // leaves them on the stack, so the count after the call is 0 where 8 was declared.
    auto call = Find<int(__stdcall*)()>(*image, "CallMisdeclared@0");
    EXPECT_DEATH(
        call(),
        STOP_REPORT("0x000000C4",
                    "DRIVER_VERIFIER_DETECTED_VIOLATION") "\n\\(0x00001001, "
                                                          ".*ntoskrnl.exe!LoaderTestMisdeclared "
                                                          "popped 0 bytes .* says 8");
}

TEST_F(Loader, InitIsGoneOnceDriverEntryReturns) {
    auto image = Entered();
    ASSERT_NE(image, nullptr);
    // The symbol can still be looked up after its section is gone. Using the address is what stops
    // the model.
    auto helper = Find<int(__stdcall*)(int)>(*image, "InitHelper@4");
    // Under the undefined-behaviour sanitizer the call first reads the
    // routine's prologue, so the stop may be for a read.
    EXPECT_DEATH(
        helper(1),
        STOP_REPORT("0x00000050",
                    "PAGE_FAULT_IN_NONPAGED_AREA") ".*(execute|read) of the INIT section after it "
                                                   "was discarded: InitHelper\\+0x0");
}

// The platform frees every section marked discardable once DriverEntry
// returns, not only INIT: a constant table a build placed in one is gone.
TEST_F(Loader, ADiscardableSectionIsGoneOnceDriverEntryReturns) {
    const Layout layout(bytes_);
    const size_t rdata = layout.Section(bytes_, ".rdata");
    ASSERT_NE(rdata, 0u);
    // Must come before Entered, which loads the image from bytes_.
    Put32(bytes_, rdata + 36, U32(bytes_, rdata + 36) | 0x02000000); // IMAGE_SCN_MEM_DISCARDABLE
    // The edited flags change the sum, and the loader refuses an image whose checksum is stale.
    bytes_ = WithChecksum(std::move(bytes_));
    auto image = Entered();
    ASSERT_NE(image, nullptr);
    // Relocated itself is in a section that stays, so fetching the pointer works. volatile keeps
    // the compiler from dropping the read below, whose result is not used.
    const volatile char* greeting = Find<const char*(__stdcall*)()>(*image, "Relocated@0")();
    EXPECT_DEATH(
        (void)greeting[0],
        STOP_REPORT("0x00000050",
                    "PAGE_FAULT_IN_NONPAGED_AREA") ".*"
                                                   "read of the .rdata section after it was "
                                                   "discarded");
}

TEST_F(Loader, PageableCodeAtDispatchLevelStopsAndAtPassiveLevelComesBack) {
    auto image = Entered();
    ASSERT_NE(image, nullptr);
    auto paged = Find<int(__stdcall*)(int)>(*image, "PagedRoutine@4");
    auto fromDispatch = Find<int(__stdcall*)(int)>(*image, "PagedFromDispatch@4");
    EXPECT_DEATH(
        fromDispatch(2),
        STOP_REPORT(
            "0x000000D1",
            "DRIVER_IRQL_NOT_LESS_OR_EQUAL") ".*execute of PAGE at IRQL 2: PagedRoutine\\+0x0 "
                                             "\\(tiny.sys PAGE\\+0x0\\)");

    // Any raise takes the section away, the image's own or the model's; at
    // PASSIVE_LEVEL the pager brings it back.
    KIRQL old;
    // The raise in the death test above happened in the child process, so this process needs its
    // own to have the section taken away.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeLowerIrql(old);
    // Compared as a difference, since earlier calls may already have brought pages back.
    const uint64_t before = km::GetPagingStats().broughtBack;
    EXPECT_EQ(paged(5), 15);
    EXPECT_EQ(km::GetPagingStats().broughtBack, before + 1);
    // No raise came between the two calls, so the section is still present and the count must not
    // move again.
    EXPECT_EQ(paged(6), 18);
    EXPECT_EQ(km::GetPagingStats().broughtBack, before + 1);

    // A Unicode conversion in a debug print is PASSIVE_LEVEL's only.
    EXPECT_DEATH(Find<int(__stdcall*)()>(*image, "PrintWideAtDispatch@0")(),
                 STOP_REPORT("0x0000000A", "IRQL_NOT_LESS_OR_EQUAL") ".*DbgPrint of \"name "
                                                                     "%ws\n\" at IRQL 2");
}

// Special pool watches the image's blocks: each misuse stops the model
// naming the block's tag and size and the image's routine.
TEST_F(Loader, SpecialPoolStopsAnImagesOverrunUnderrunAndUseAfterFreeNamingItsRoutine) {
    auto image = Entered();
    ASSERT_NE(image, nullptr);
    // Turned on after DriverEntry has run, so that the blocks the routines below allocate are the
    // ones watched.
    km::SetSpecialPool(true);
    struct Case {
        const char* routine;
        const char* report;
    };
    // The overrun and the read after free are caught at the access. The underrun is found when the
    // block is freed, so its report names where it was freed. Offset 16 of a 16-byte block is the
    // first byte past its end.
    const Case cases[] = {
        {"PoolOverrun@0", "0x000000CD \\(PAGE_FAULT_BEYOND_END_OF_ALLOCATION\\).*write of .* "
                          "\\(offset 16 of pool block tag 'Tiny' size 16 .*past its end\\), from "
                          "PoolOverrun\\+0x[0-9A-F]+ \\(tiny.sys .*allocated from PoolOverrun\\+"},
        {"PoolUnderrun@0", "0x000000C1 \\(SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION\\).*pool block "
                           "tag 'Tiny' size 16 .*1 byte before its start.*freed from "
                           "PoolUnderrun\\+"},
        {"PoolUseAfterFree@0", "0x000000CC \\(PAGE_FAULT_IN_FREED_SPECIAL_POOL\\).*read of "
                               ".*offset 4 of pool block tag 'Tiny' size 16 .*after it was freed, "
                               "from PoolUseAfterFree\\+.*freed from PoolUseAfterFree\\+"},
    };
    for (const Case& c : cases) {
        EXPECT_DEATH(Find<void(__stdcall*)()>(*image, c.routine)(),
                     std::string("\\*\\*\\* STOP: ") + c.report)
            << c.routine;
    }
    // The misuses died with their child processes. This one runs here with special pool still on,
    // to show that it does not stop correct use.
    EXPECT_EQ(Find<int(__stdcall*)()>(*image, "PoolRoundTrip@0")(), 1) << "a sound block passes";
}

TEST_F(Loader, DriverEntryRunsOncePerMapping) {
    auto image = Entered();
    ASSERT_NE(image, nullptr);
    UNICODE_STRING path{};
    // Entered made the first call. Asking for the entry point again is allowed, and calling it is
    // what stops.
    EXPECT_DEATH(image->DriverEntry()(nullptr, &path),
                 STOP_REPORT("0x00000050", "PAGE_FAULT_IN_NONPAGED_AREA") ".*already ran");
}

} // namespace
