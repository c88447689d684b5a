// Reading a PE32 i386 or PE32+ AMD64 image: headers, sections, base
// relocations, imports and the COFF symbol table. Every offset and size from the file is checked
// against what holds it before it is used, in 64-bit arithmetic.
#include "loader/pe_image.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace loader::detail {
namespace {

constexpr uint16_t kOptionalMagicPe32 = 0x010B;
constexpr uint16_t kOptionalMagicPe32Plus = 0x020B;
// ParsePeImage checks the file's stated image size against this before allocating a buffer that
// large, so a corrupt header cannot ask for gigabytes.
constexpr uint32_t kMaxImageSize = 64u << 20;
constexpr uint32_t kPage = 4096;
// Positions in the optional header's data directory table, each entry of which is an RVA and a
// size, 8 bytes together.
constexpr int kDirectoryImport = 1;
constexpr int kDirectoryBaseReloc = 5;
constexpr int kRelocAbsolute = 0;
constexpr int kRelocHighLow = 3;
constexpr int kRelocDir64 = 10;
constexpr uint16_t kFileRelocsStripped = 0x0001;

// Bounds-checked little-endian reads of a byte buffer.
struct Bytes {
    // Held by reference, not copied: the vector must outlive the view.
    const std::vector<uint8_t>& data;
    // Comparing `size` with what remains after `offset` avoids a sum that could wrap. In a
    // 100-byte buffer, offset 90 with size 20 fails because 20 > 10; offset 100 with size 0
    // passes.
    bool Has(uint64_t offset, uint64_t size) const {
        return offset <= data.size() && size <= data.size() - offset;
    }
    // The reads check nothing themselves: call Has for the whole range first, or the index runs
    // past the vector.
    uint16_t U16(uint64_t offset) const { return uint16_t(data[offset] | data[offset + 1] << 8); }
    uint32_t U32(uint64_t offset) const {
        // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or
        // more would be shifted into the sign bit.
        return uint32_t(data[offset]) | uint32_t(data[offset + 1]) << 8 |
               uint32_t(data[offset + 2]) << 16 | uint32_t(data[offset + 3]) << 24;
    }
    uint64_t U64(uint64_t offset) const { return U32(offset) | uint64_t(U32(offset + 4)) << 32; }
};

std::string Hex(uint64_t value) {
    // The longest text is "0x", 16 digits and the NUL, 19 bytes.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", (unsigned long long)value);
    return text;
}

// Returns false so that a check can report and leave in one statement, `return Fail(...)`. `error`
// is written unconditionally and must not be null.
bool Fail(std::string* error, const std::string& name, const std::string& what) {
    *error = name + ": " + what;
    return false;
}

// A NUL-terminated name at `rva` of the laid-out image, at most `limit` long.
bool NameAt(const PeImage& image, uint32_t rva, size_t limit, std::string* out) {
    // Must come before the subtraction below, which would wrap for an RVA past the end.
    if (rva >= image.memory.size())
        return false;
    // The NUL has to fall within `room`, so a limit of 256 admits names of up to 255 characters. A
    // longer name, or one that meets the end of the image first, fails and leaves *out as it was.
    const size_t room = std::min(limit, image.memory.size() - rva);
    const auto* begin = reinterpret_cast<const char*>(image.memory.data() + rva);
    const void* end = std::memchr(begin, 0, room);
    if (end == nullptr)
        return false;
    out->assign(begin, static_cast<const char*>(end));
    return true;
}

// Reads `count` section headers of 40 bytes each from the file offset `at` and appends them to
// image->sections in file order. ParsePeImage must already have checked sectionAlignment,
// sizeOfHeaders and sizeOfImage: the alignment is a divisor here, and the other two bound where a
// section may lie.
bool ReadSections(const Bytes& file, uint64_t at, unsigned count, PeImage* image,
                  std::string* error) {
    const std::string& name = image->name;
    if (!file.Has(at, uint64_t(count) * 40))
        return Fail(error, name, "the section table runs past the end of the file");
    for (unsigned i = 0; i < count; i++, at += 40) {
        Section s;
        const char* raw = reinterpret_cast<const char*>(file.data.data() + at);
        // The name field is 8 bytes padded with NULs, and a name that fills it has no terminator,
        // hence strnlen.
        s.name.assign(raw, strnlen(raw, 8));
        const uint32_t virtualSize = file.U32(at + 8);
        s.rva = file.U32(at + 12);
        s.rawSize = file.U32(at + 16);
        s.rawOffset = file.U32(at + 20);
        s.characteristics = file.U32(at + 36);
        const std::string which = "section " + std::to_string(i) + " (\"" + s.name + "\")";
        if ((s.characteristics & kSectionWrite) != 0 &&
            (s.characteristics & kSectionExecute) != 0) {
            return Fail(error, name, which + " is both writable and executable");
        }
        // A section with no raw data, such as one of zeroed variables, takes nothing from the
        // file, so its raw offset is not looked at.
        if (s.rawSize != 0 && !file.Has(s.rawOffset, s.rawSize)) {
            return Fail(error, name,
                        which + " has its data at " + Hex(s.rawOffset) + "+" + Hex(s.rawSize) +
                            ", past the end of the file (" + std::to_string(file.data.size()) +
                            " bytes)");
        }
        // Taking the larger keeps the later copy of the raw data inside the section. With a
        // virtual size of 0x1C8 and raw data of 0x200 the section counts as 0x200; with 0x3000 and
        // 0x200 it counts as 0x3000, and the rest stays zero.
        s.virtualSize = std::max(virtualSize, s.rawSize);
        if (s.rva % image->sectionAlignment != 0 || s.rva < image->sizeOfHeaders) {
            return Fail(error, name,
                        which + " starts at " + Hex(s.rva) +
                            ", not on a section boundary after the headers");
        }
        // Summed in 64 bits: 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 and pass.
        if (uint64_t(s.rva) + s.virtualSize > image->sizeOfImage) {
            return Fail(error, name,
                        which + " ends past the image's size (" + Hex(image->sizeOfImage) + ")");
        }
        // Compares half-open ranges with the sections accepted so far, so one may start exactly
        // where another ends. As each start is also page-aligned, two sections that pass share no
        // page, and each can have its own protection.
        for (const Section& other : image->sections) {
            if (s.rva < uint64_t(other.rva) + other.virtualSize &&
                other.rva < uint64_t(s.rva) + s.virtualSize) {
                return Fail(error, name, which + " overlaps section \"" + other.name + "\"");
            }
        }
        image->sections.push_back(s);
    }
    return true;
}

// Collects the places to relocate and changes none of them: the RVAs go to fixups64 for AMD64 and
// to fixups for i386. It reads image->memory, so the sections must have been laid out first. The
// directory is a run of blocks, each with a page RVA, its own size in bytes and then 16-bit
// entries; a block of size 12 holds (12 - 8) / 2 = 2 entries.
bool ReadRelocations(PeImage* image, uint32_t rva, uint32_t size, std::string* error) {
    const std::string& name = image->name;
    // An image without this directory passes here; ParsePeImage then marks it not relocatable.
    if (size == 0)
        return true;
    Bytes memory{image->memory};
    if (!memory.Has(rva, size))
        return Fail(error, name, "the base relocations lie outside the image");
    uint64_t at = rva;
    const uint64_t end = uint64_t(rva) + size;
    while (at + 8 <= end) {
        const uint32_t page = memory.U32(at);
        const uint32_t blockSize = memory.U32(at + 4);
        // The minimum of 8 also guarantees progress: a block of size 0 would leave `at` where it
        // is and the loop would not end.
        if (blockSize < 8 || blockSize % 2 != 0 || at + blockSize > end) {
            return Fail(error, name,
                        "a base relocation block at " + Hex(at) + " has the size " +
                            Hex(blockSize));
        }
        for (uint64_t entry = at + 8; entry + 2 <= at + blockSize; entry += 2) {
            const uint16_t value = memory.U16(entry);
            // The top 4 bits are the type and the low 12 the offset in the page. On page 0x3000
            // the entry 0x3010 is type 3 at RVA 0x3010, and 0xA010 is type 10 at the same RVA.
            const int type = value >> 12;
            const uint64_t target = uint64_t(page) + (value & 0x0FFF);
            // Padding that rounds a block's length up. It is skipped before the type check, which
            // would refuse it.
            if (type == kRelocAbsolute)
                continue;
            const int expected = image->Is64() ? kRelocDir64 : kRelocHighLow;
            if (type != expected) {
                return Fail(error, name,
                            "base relocation type " + std::to_string(type) + " at " + Hex(target) +
                                " is not one an " + (image->Is64() ? "AMD64" : "i386") +
                                " image uses");
            }
            const unsigned width = image->Is64() ? 8 : 4;
            // The whole word must fit, not just its first byte: in an image of 0x5000 bytes, a
            // 4-byte fixup at 0x4FFE would end at 0x5002 and is refused.
            if (target + width > image->sizeOfImage) {
                return Fail(error, name,
                            "a base relocation at " + Hex(target) +
                                " is out of range of the image (" + Hex(image->sizeOfImage) +
                                " bytes)");
            }
            (image->Is64() ? image->fixups64 : image->fixups).push_back(uint32_t(target));
        }
        at += blockSize;
    }
    return true;
}

// Walks the import descriptors, 20 bytes each, and appends one Import per routine with its module,
// its name and the RVA of its slot. Binding is left to the caller. It reads the laid-out
// image->memory. `size` serves just to tell that there is a directory at all: the walk ends at an
// empty descriptor, or fails when it leaves the image.
bool ReadImports(PeImage* image, uint32_t rva, uint32_t size, std::string* error) {
    const std::string& name = image->name;
    if (size == 0)
        return true;
    Bytes memory{image->memory};
    for (uint64_t at = rva;; at += 20) {
        if (!memory.Has(at, 20))
            return Fail(error, name, "the import directory runs out of the image");
        const uint32_t lookup = memory.U32(at);
        const uint32_t moduleName = memory.U32(at + 12);
        const uint32_t slots = memory.U32(at + 16);
        if (lookup == 0 && moduleName == 0 && slots == 0)
            break;
        std::string module;
        if (!NameAt(*image, moduleName, 256, &module)) {
            return Fail(error, name,
                        "an import's module name at " + Hex(moduleName) + " is outside the image");
        }
        // The lookup table and the slots run in parallel and hold the same name references until
        // the slots are bound. An image without a lookup table has its names read from the slots,
        // which works because nothing has been written to them yet.
        const uint32_t names = lookup != 0 ? lookup : slots;
        // Lookup entries and slots are a pointer wide; the top bit marks an
        // import by ordinal.
        const unsigned width = image->Is64() ? 8 : 4;
        for (uint64_t i = 0;; i++) {
            const uint64_t entry = names + width * i;
            const uint64_t slot = slots + width * i;
            // The slot is checked as well as the entry, so that a pointer-wide address written at
            // slotRva stays inside the image.
            if (!memory.Has(entry, width) || !memory.Has(slot, width)) {
                return Fail(error, name, "the imports from " + module + " run out of the image");
            }
            const uint64_t raw = image->Is64() ? memory.U64(entry) : memory.U32(entry);
            // A zero entry ends this module's list.
            if (raw == 0)
                break;
            // For example, the i386 entry 0x80000005 asks for ordinal 5. The AMD64 flag is bit 63,
            // so there the same value is no ordinal and falls to the range check below.
            const bool byOrdinal = image->Is64() ? (raw >> 63) != 0 : (raw & 0x80000000u) != 0;
            if (byOrdinal) {
                return Fail(error, name,
                            "imports " + module + " ordinal " + std::to_string(raw & 0xFFFF) +
                                "; the model binds imports by name only");
            }
            // Matters for AMD64, whose entries are 64 bits wide: it keeps the narrowing to 32 bits
            // from dropping high bits and turning a bad reference into a plausible one. It also
            // keeps `value + 2` from wrapping.
            if (raw > 0x7FFFFFFFu) {
                return Fail(error, name,
                            "an import's name from " + module + " at " + Hex(raw) +
                                " is outside the image");
            }
            const uint32_t value = uint32_t(raw);
            Import import;
            import.module = module;
            import.slotRva = uint32_t(slot);
            // The name follows a 2-byte hint, which is skipped.
            if (!NameAt(*image, value + 2, 512, &import.name)) {
                return Fail(error, name,
                            "an import's name from " + module + " at " + Hex(value) +
                                " is outside the image");
            }
            image->imports.push_back(import);
        }
    }
    return true;
}

// The image checksum as the platform's loader computes it: the file's
// 16-bit words summed with end-around carry, the checksum field itself
// taken as zero, plus the file's length.
uint32_t ImageChecksum(const std::vector<uint8_t>& data, uint64_t field) {
    // Folding the carry back in after each word keeps the sum within 16 bits: 0xFFFF + 0x0001 =
    // 0x10000 becomes 0x0000 + 1 = 1.
    uint64_t sum = 0;
    for (uint64_t i = 0; i < data.size(); i += 2) {
        // A file of odd length has its last byte taken as the low half of a word whose high half
        // is zero.
        uint32_t word = data[i] | (i + 1 < data.size() ? data[i + 1] << 8 : 0);
        // With the field at offset 216, the words at 216 and 218 count as zero. The stated
        // checksum cannot be part of its own sum.
        if (i >= field && i < field + 4)
            word = 0;
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return uint32_t(sum + data.size());
}

// Makes the readable form of a symbol for reports. The caller has already removed the i386 leading
// underscore, otherwise the "_Z" test for mangled C++ names would miss them.
std::string Shown(std::string name) {
    // stdcall "Name@12", fastcall "@Name@8": the decoration goes.
    if (!name.empty() && name[0] == '@')
        name.erase(0, 1);
    const size_t at = name.rfind('@');
    // The suffix goes when it is '@' followed by digits alone and something stands before it:
    // "Name@12" becomes "Name", while "Name@" and "Name@x" stay whole.
    if (at != std::string::npos && at > 0 && at + 1 < name.size() &&
        name.find_first_not_of("0123456789", at + 1) == std::string::npos) {
        name.erase(at);
    }
    if (name.compare(0, 2, "_Z") == 0) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
        // The demangler returns a malloc'd string that the caller must free. When it fails, the
        // mangled name is shown as it is.
        if (status == 0 && demangled != nullptr) {
            name = demangled;
            std::free(demangled);
        }
    }
    return name;
}

} // namespace

// The pointer is into image.sections and holds until that vector changes.
const Section* SectionAt(const PeImage& image, uint32_t rva) {
    for (const Section& s : image.sections) {
        // The subtraction is done once rva >= s.rva is known, so it cannot wrap. A section of size
        // 0 holds no address.
        if (rva >= s.rva && rva - s.rva < s.virtualSize)
            return &s;
    }
    return nullptr;
}

// Checks run from the outside in: DOS header, PE header, optional header, sections. Then the image
// is laid out in image->memory, and the directories are read from there. Each step relies on the
// ones before it, so keep the order. *image is reset at the start and is left partly filled on
// failure.
bool ParsePeImage(const std::vector<uint8_t>& data, const std::string& name, PeImage* image,
                  std::string* error) {
    *image = PeImage{};
    image->name = name;
    Bytes file{data};
    // 64 bytes cover the DOS header with the PE offset at 0x3C, which the next read needs.
    if (!file.Has(0, 64) || file.U16(0) != 0x5A4D)
        return Fail(error, name, "not an executable image (no MZ header)");
    const uint32_t peAt = file.U32(0x3C);
    // 24 bytes are the 4-byte signature and the 20-byte COFF file header; the fixed offsets from
    // peAt below 24 rely on this check.
    if (!file.Has(peAt, 24))
        return Fail(error, name,
                    "the PE header offset " + Hex(peAt) + " is past the end of the file");
    if (file.U32(peAt) != 0x00004550)
        return Fail(error, name, "bad PE signature at " + Hex(peAt));
    const uint16_t machine = file.U16(peAt + 4);
    if (machine != kMachineI386 && machine != kMachineAmd64) {
        return Fail(error, name,
                    "built for machine " + Hex(machine) + ", not i386 (0x14C) or AMD64 (0x8664)");
    }
    image->machine = machine;
    const bool is64 = image->Is64();
    const unsigned sectionCount = file.U16(peAt + 6);
    const unsigned optionalSize = file.U16(peAt + 20);
    const uint64_t optional = uint64_t(peAt) + 24;
    // PE32+ widens the image base (and the stack and heap sizes) and drops
    // BaseOfData: its data directories start 16 bytes later.
    const uint64_t directoryTable = optional + (is64 ? 112 : 96);
    // The optional header must reach at least to its data directories. This covers the
    // fixed-offset reads below, the checksum field at offset 64 among them.
    if (optionalSize < directoryTable - optional || !file.Has(optional, optionalSize)) {
        return Fail(error, name, "the optional header is missing or runs past the end of the file");
    }
    const uint16_t magic = file.U16(optional);
    // The field offsets that follow are chosen by machine, so the header's format has to agree
    // with it.
    if (magic != (is64 ? kOptionalMagicPe32Plus : kOptionalMagicPe32)) {
        return Fail(error, name,
                    std::string(is64 ? "an AMD64 image that is not PE32+"
                                     : "an i386 image that is not PE32") +
                        " (optional header magic " + Hex(magic) + ")");
    }
    image->entryRva = file.U32(optional + 16);
    image->preferredBase = is64 ? file.U64(optional + 24) : file.U32(optional + 28);
    image->sectionAlignment = file.U32(optional + 32);
    image->sizeOfImage = file.U32(optional + 56);
    image->sizeOfHeaders = file.U32(optional + 60);
    const uint32_t directories = file.U32(directoryTable - 4);
    // Also rules out 0, by which ReadSections would otherwise divide.
    if (image->sectionAlignment < kPage || image->sectionAlignment % kPage != 0) {
        return Fail(error, name,
                    "section alignment " + Hex(image->sectionAlignment) +
                        " is not a whole number of pages: its sections cannot have protections of "
                        "their own");
    }
    if (image->sizeOfImage == 0 || image->sizeOfImage > kMaxImageSize ||
        image->sizeOfImage % kPage != 0) {
        return Fail(error, name,
                    "image size " + Hex(image->sizeOfImage) +
                        " is not a whole number of pages up to 64 MB");
    }
    // Makes the copy of the headers below fit both its source and its destination.
    if (image->sizeOfHeaders == 0 || image->sizeOfHeaders > image->sizeOfImage ||
        !file.Has(0, image->sizeOfHeaders)) {
        return Fail(error, name,
                    "header size " + Hex(image->sizeOfHeaders) +
                        " does not fit the file and the image");
    }
    if (sectionCount == 0 || sectionCount > 96) {
        return Fail(error, name, std::to_string(sectionCount) + " sections (an image has 1 to 96)");
    }
    if (!ReadSections(file, optional + optionalSize, sectionCount, image, error))
        return false;
    // An entry RVA of 0 fails here too, as sections start after the headers and none can hold it.
    const Section* entry = SectionAt(*image, image->entryRva);
    if (entry == nullptr || (entry->characteristics & kSectionExecute) == 0) {
        return Fail(error, name,
                    "the entry point " + Hex(image->entryRva) + " is not in an executable section");
    }

    // Lay the image out as it is mapped; the rest of the reading is in RVAs.
    image->memory.assign(image->sizeOfImage, 0);
    // The buffer was zeroed first, so gaps between sections and the part of a section beyond its
    // raw data read as zero. ReadSections has checked each raw range against the file and each
    // section against the image size, so the copies need no checks.
    std::memcpy(image->memory.data(), data.data(), image->sizeOfHeaders);
    for (const Section& s : image->sections) {
        if (s.rawSize != 0)
            std::memcpy(image->memory.data() + s.rva, data.data() + s.rawOffset, s.rawSize);
    }
    auto directory = [&](int index, uint32_t* rva, uint32_t* size) {
        *rva = *size = 0;
        // An entry counts as present when the header's own count includes it and it lies wholly
        // inside the optional header. Otherwise both results stay 0, which the readers take as no
        // directory.
        if (uint32_t(index) >= directories ||
            directoryTable + 8 * uint64_t(index) + 8 > optional + optionalSize)
            return;
        *rva = file.U32(directoryTable + 8 * index);
        *size = file.U32(directoryTable + 4 + 8 * index);
    };
    uint32_t rva, size;
    directory(kDirectoryBaseReloc, &rva, &size);
    if (!ReadRelocations(image, rva, size, error))
        return false;
    // An image marked as stripped is not relocatable, even if it has a relocation directory.
    image->relocatable = size != 0 && (file.U16(peAt + 22) & kFileRelocsStripped) == 0;
    directory(kDirectoryImport, &rva, &size);
    if (!ReadImports(image, rva, size, error))
        return false;
    // The platform verifies a driver's checksum as it loads it, and refuses
    // one that is not the file's: bytes changed after the image was
    // finished. An image that states none (0) is not held to one here.
    const uint64_t checksumField = optional + 64;
    const uint32_t stated = file.U32(checksumField);
    if (stated != 0) {
        const uint32_t computed = ImageChecksum(data, checksumField);
        if (computed != stated) {
            return Fail(error, name,
                        "the image checksum " + Hex(stated) + " is not the file's (" +
                            Hex(computed) +
                            "): its bytes changed after it was finished, and the platform "
                            "refuses to load it");
        }
    }
    // The image's own symbols, when it kept them.
    if (file.U32(peAt + 12) != 0) {
        // Missing or damaged symbols do not stop the load: the error is dropped, and
        // image->symbols stays empty because ReadSymbolFile fills it as its last step.
        std::string ignored;
        ReadSymbolFile(data, name, image, &ignored);
    }
    return true;
}

// Takes the named symbols that lie in a section and turns their section-relative values into RVAs
// of `image`. ParsePeImage calls it on the image's own bytes; a separate symbol file goes through
// the same checks. `image` must have its sections already. On failure its present symbols are
// untouched.
bool ReadSymbolFile(const std::vector<uint8_t>& data, const std::string& name, PeImage* image,
                    std::string* error) {
    PeImage copy;
    Bytes file{data};
    // The order matters: the first test makes the read at 0x3C valid, and the last covers the file
    // header fields read below.
    if (!file.Has(0, 64) || file.U16(0) != 0x5A4D || !file.Has(file.U32(0x3C), 24)) {
        return Fail(error, name, "not an executable image (symbol file)");
    }
    const uint32_t peAt = file.U32(0x3C);
    const uint32_t table = file.U32(peAt + 12);
    const uint32_t count = file.U32(peAt + 16);
    if (table == 0 || count == 0)
        return Fail(error, name, "has no symbol table");
    // The string table directly follows the symbols, which are 18 bytes each. The product is taken
    // in 64 bits, since a large count times 18 overflows 32.
    const uint64_t strings = uint64_t(table) + uint64_t(count) * 18;
    if (!file.Has(table, uint64_t(count) * 18) || !file.Has(strings, 4)) {
        return Fail(error, name, "the symbol table runs past the end of the file");
    }
    // The string table opens with its own size, these 4 bytes included, and name offsets count
    // from the same place.
    const uint32_t stringsSize = file.U32(strings);
    if (!file.Has(strings, stringsSize))
        return Fail(error, name, "the symbol names run past the end of the file");
    // The sections must be the image's own.
    const unsigned sectionCount = file.U16(peAt + 6);
    const uint64_t sectionTable = uint64_t(peAt) + 24 + file.U16(peAt + 20);
    if (sectionCount != image->sections.size() ||
        !file.Has(sectionTable, uint64_t(sectionCount) * 40)) {
        return Fail(error, name, "its sections are not the image's");
    }
    for (unsigned i = 0; i < sectionCount; i++) {
        // Symbol values are relative to sections, so a section at another RVA would silently shift
        // each name in it. The count and the RVAs are what is compared.
        if (file.U32(sectionTable + 40 * i + 12) != image->sections[i].rva) {
            return Fail(error, name, "its sections are not the image's");
        }
    }
    std::vector<Symbol> symbols;
    for (uint64_t i = 0; i < count; i++) {
        const uint64_t at = table + i * 18;
        // Section numbers start at 1. The value is read as signed because 0 and negative numbers
        // mark symbols that belong to no section, such as undefined or absolute ones; the test
        // below drops them.
        const int16_t section = int16_t(file.U16(at + 12));
        const uint8_t auxiliaries = data[at + 17];
        const uint8_t storage = data[at + 16];
        const uint16_t type = file.U16(at + 14);
        (void)type;
        if (section > 0 && unsigned(section) <= image->sections.size() &&
            (storage == 2 || storage == 3)) {
            std::string symbol;
            // Four zero bytes mean a long name, with its string table offset in the next four.
            // Otherwise the name itself is in these 8 bytes, without a NUL if it fills them.
            if (file.U32(at) == 0) {
                const uint64_t offset = strings + file.U32(at + 4);
                // A name offset outside the string table leaves the symbol nameless, and the
                // filter below drops it.
                if (offset < strings + stringsSize) {
                    const auto* begin = reinterpret_cast<const char*>(data.data() + offset);
                    symbol.assign(begin, strnlen(begin, strings + stringsSize - offset));
                }
            } else {
                const auto* begin = reinterpret_cast<const char*>(data.data() + at);
                symbol.assign(begin, strnlen(begin, 8));
            }
            // Section names and local labels name no routine.
            bool sectionName = false;
            for (const Section& sec : image->sections)
                sectionName = sectionName || sec.name == symbol;
            if (!symbol.empty() && symbol[0] != '.' && symbol.compare(0, 2, "L_") != 0 &&
                !sectionName) {
                // C names carry a leading underscore on i386 only.
                if (symbol[0] == '_' && file.U16(peAt + 4) == kMachineI386)
                    symbol.erase(0, 1);
                Symbol s;
                // A symbol in section 2 with the value 0x34 is at 0x2034 if that section starts at
                // 0x2000.
                s.rva = image->sections[section - 1].rva + file.U32(at + 8);
                s.name = symbol;
                s.shown = Shown(symbol);
                symbols.push_back(std::move(s));
            }
        }
        // Auxiliary records take up whole entries of the table but are no symbols. With one of
        // them after entry 5, this and the loop's own step lead to entry 7.
        i += auxiliaries;
    }
    // The order by RVA is what PeImage promises of its symbols. Symbols at the same RVA come in no
    // particular order.
    std::sort(symbols.begin(), symbols.end(),
              [](const Symbol& a, const Symbol& b) { return a.rva < b.rva; });
    image->symbols = std::move(symbols);
    return true;
}

} // namespace loader::detail
