// A PE32 i386 or PE32+ AMD64 image read from its file and laid out as it is
// in memory, every field checked before it is used: the loader maps what
// this gives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace loader::detail {

// Section characteristics the loader reads.
constexpr uint32_t kSectionCode = 0x00000020;
constexpr uint32_t kSectionDiscardable = 0x02000000;
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kSectionRead = 0x40000000;
constexpr uint32_t kSectionWrite = 0x80000000;

struct Section {
    std::string name;
    uint32_t rva = 0;
    uint32_t virtualSize = 0; // as mapped (at least the raw data's size)
    uint32_t rawOffset = 0;
    uint32_t rawSize = 0;
    uint32_t characteristics = 0;
    bool Pageable() const { return name.compare(0, 4, "PAGE") == 0; }
    bool Init() const { return name == "INIT"; }
    // Freed once DriverEntry returns: INIT, and whatever the image marks
    // discardable (a pageable section stays the pager's).
    bool Discarded() const {
        return Init() || ((characteristics & kSectionDiscardable) != 0 && !Pageable());
    }
};

struct Import {
    std::string module;
    std::string name;
    uint32_t slotRva = 0; // where the routine's address goes (the IAT entry, a pointer wide)
};

struct Symbol {
    uint32_t rva = 0;
    std::string name;  // as written, without the leading underscore
    std::string shown; // demangled, without the stdcall decoration
};

constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMachineAmd64 = 0x8664;

struct PeImage {
    std::string name;     // for messages
    uint16_t machine = 0; // kMachineI386 (PE32) or kMachineAmd64 (PE32+)
    uint64_t preferredBase = 0;
    uint32_t sizeOfImage = 0;
    uint32_t sizeOfHeaders = 0;
    uint32_t entryRva = 0;
    uint32_t sectionAlignment = 0;
    std::vector<Section> sections;
    std::vector<Import> imports;
    std::vector<uint32_t> fixups;   // RVAs of the 32-bit words to relocate (i386)
    std::vector<uint32_t> fixups64; // RVAs of the 64-bit words to relocate (AMD64)
    bool relocatable = false;       // has base relocations, and they were not stripped
    bool Is64() const { return machine == kMachineAmd64; }
    std::vector<uint8_t> memory; // the image as mapped at its preferred base
    // Symbol table (of the image itself, or of a symbol file read later).
    std::vector<Symbol> symbols; // sorted by rva
};

// Reads the file's bytes into *image. On failure returns false and *error
// names the file and what is wrong with it.
bool ParsePeImage(const std::vector<uint8_t>& file, const std::string& name, PeImage* image,
                  std::string* error);

// Reads the COFF symbol table of `file`, a copy of `image` that keeps its
// symbols, into image->symbols. The copy must have the image's sections.
bool ReadSymbolFile(const std::vector<uint8_t>& file, const std::string& name, PeImage* image,
                    std::string* error);

// The section holding an RVA, or null.
const Section* SectionAt(const PeImage& image, uint32_t rva);

} // namespace loader::detail
