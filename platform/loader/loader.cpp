// Mapping an image, binding it to the model and running its DriverEntry.
#include "loader/loader.h"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "kernel/kernel_model.h"
#include "loader/boundary.h"
#include "loader/imports.h"
#include "loader/pe_image.h"

#if defined(__i386__)
// Turns the bytes of a driver image into code that can be called. The parsed image is copied to
// fresh memory and relocated, its import slots are pointed at small stubs that enter the checking
// thunk, and page protections go on last, since the earlier steps write to pages that may then
// become read-only. A loaded image holds one of a fixed number of slots, and its DriverEntry is a
// shim that finds it through that slot. The slot table and its lock are shared by loading, entry,
// statistics and unloading.
extern "C" void sco_import_thunk();
#elif defined(__x86_64__)
extern "C" void sco_import_thunk64();
#endif

namespace loader {

using namespace detail;

namespace {

std::atomic<uint64_t> imagesLoaded{0};
std::atomic<uint64_t> importsBound{0};
// The call counters live in an image's descriptors and go with them, so unloading adds them here
// and GetLoaderStats adds those of the images still loaded.
std::atomic<uint64_t> callsCheckedByUnloaded{0};

constexpr size_t kPage = 4096;
#if defined(__x86_64__)
// Two moves of 10 bytes, a jump of 3 and one filler byte make the 24.
constexpr size_t kStubBytes = 24; // movabs imm64, %r11; movabs imm64, %r10; jmp *%r10
constexpr uint16_t kHostMachine = kMachineAmd64;
#else
constexpr size_t kStubBytes = 10; // push imm32; jmp rel32
constexpr uint16_t kHostMachine = kMachineI386;
#endif

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        *error = path + ": reading failed";
        return false;
    }
    return true;
}

// "/drivers/a.sys" gives "a.sys"; a path without a slash comes back whole.
std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Write and execute each bring read with them, whether or not the section asks for it. A section
// with none of the three flags gets 0, which is PROT_NONE.
int Protection(const Section& s) {
    int protection = 0;
    if ((s.characteristics & kSectionRead) != 0 || (s.characteristics & kSectionExecute) != 0)
        protection |= PROT_READ;
    if ((s.characteristics & kSectionWrite) != 0)
        protection |= PROT_READ | PROT_WRITE;
    if ((s.characteristics & kSectionExecute) != 0)
        protection |= PROT_EXEC;
    return protection;
}

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", (unsigned long long)value);
    return text;
}

} // namespace

// Owns the mapping, the stubs and the registrations of one image. Stubs, the slot table and the
// address namer hold raw pointers to it or into it, so it stays on the heap at one address until
// it is destroyed. A load that fails halfway is undone by the destructor, which skips whatever is
// still null or empty.
struct DriverImage::Impl {
    PeImage image;
    uint8_t* base = nullptr;
    uint8_t* stubs = nullptr;
    size_t stubBytes = 0;
    // Parallel to image.imports: entry i serves import i. The stubs carry the addresses of these
    // elements, so the vector must not grow once Bind has written them.
    std::vector<ThunkDescriptor> descriptors;
    std::vector<km::PagedRangeId> ranges;
    // These point into image.sections, which must not change after Protect.
    std::vector<const Section*> discarded;  // freed once DriverEntry returns
    // A deque, because adding a name leaves the earlier strings, and the c_str() pointers given to
    // the pager, where they are.
    std::deque<std::string> discardedNames; // what the pager names them
    bool entered = false;
    // Stays -1 until LoadBytes finds a free slot.
    int entrySlot = -1;
    std::unique_ptr<Utf16String> registryPath;

    ~Impl() {
        // A thread of the model may still be on its way back into the image
        // from an import: a completion routine that set the event its
        // waiter woke on, then lost the processor before it returned. On the
        // platform it runs at DISPATCH_LEVEL and cannot be preempted there;
        // here it can, so the image stays mapped until it is back out.
        WaitForCallsInFlight();
        uint64_t calls = 0;
        for (const ThunkDescriptor& d : descriptors)
            calls += d.calls;
        callsCheckedByUnloaded += calls;
        // The ranges and the namer go before the memory does: once unmapped, the same addresses
        // may be handed out for something else.
        for (km::PagedRangeId id : ranges)
            km::UnregisterPagedRange(id);
        if (base != nullptr) {
            km::UnregisterAddressNamer(base);
            munmap(base, image.sizeOfImage);
        }
        if (stubs != nullptr)
            munmap(stubs, stubBytes);
    }

    // Polls each descriptor until no call is inside its import. The deadline is one for all
    // descriptors together, so a call that never returns delays unloading by about five seconds,
    // after which teardown goes on regardless.
    void WaitForCallsInFlight() {
        using namespace std::chrono;
        const auto giveUp = steady_clock::now() + seconds(5);
        for (ThunkDescriptor& d : descriptors) {
            while (__atomic_load_n(&d.inFlight, __ATOMIC_ACQUIRE) != 0 &&
                   steady_clock::now() < giveUp)
                std::this_thread::sleep_for(microseconds(50));
        }
        // The last few instructions of the image's routine, after the thunk.
        std::this_thread::yield();
    }

    // Picks the last symbol at or below the address, which relies on image.symbols being sorted by
    // RVA. With .text at 0x1000 and a symbol f at 0x1040, RVA 0x1052 in a.sys reads "f+0x12 (a.sys
    // .text+0x52)".
    std::string Name(uintptr_t address) const {
        const uint32_t rva = uint32_t(address - reinterpret_cast<uintptr_t>(base));
        const Section* section = SectionAt(image, rva);
        std::string where =
            image.name + " " +
            (section != nullptr ? section->name + "+" + Hex(rva - section->rva) : "+" + Hex(rva));
        const detail::Symbol* best = nullptr;
        for (const detail::Symbol& s : image.symbols) {
            if (s.rva > rva)
                break;
            best = &s;
        }
        // A symbol from an earlier section says nothing about this address, so only the section
        // and offset are given.
        if (best == nullptr || (section != nullptr && SectionAt(image, best->rva) != section))
            return where;
        return best->shown + "+" + Hex(rva - best->rva) + " (" + where + ")";
    }

    static std::string NameFor(uintptr_t address, void* context) {
        return static_cast<Impl*>(context)->Name(address);
    }

    bool Map(std::string* error) {
        if (image.machine != kHostMachine) {
            *error = image.name + (image.Is64()
                                       ? ": an AMD64 image runs only in the model's 64-bit build"
                                       : ": an i386 image runs only in the model's 32-bit build");
            return false;
        }
        void* memory = mmap(nullptr, image.sizeOfImage, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            *error =
                image.name + ": no room to map " + std::to_string(image.sizeOfImage) + " bytes";
            return false;
        }
        // Set before the relocation check, so that the destructor unmaps the memory if that check
        // fails.
        base = static_cast<uint8_t*>(memory);
        // Relocated from the preferred base to where it landed.
        const uint64_t delta = uint64_t(reinterpret_cast<uintptr_t>(base)) - image.preferredBase;
        if (delta != 0 && !image.relocatable) {
            // The platform's loader puts a driver wherever system space has
            // room, never at its link base: without relocations its
            // absolute addresses would point elsewhere.
            *error = image.name + ": has no base relocations, and cannot be mapped at its " +
                     "preferred base " + Hex(image.preferredBase);
            return false;
        }
        std::memcpy(base, image.memory.data(), image.sizeOfImage);
        // The low half of delta is enough, as the sum wraps at 32 bits: moved from 0x400000 to
        // 0x300000, delta ends in 0xFFF00000 and 0x401234 becomes 0x301234. The word is copied out
        // and back because a fixup need not be aligned.
        for (uint32_t rva : image.fixups) {
            uint32_t word;
            std::memcpy(&word, base + rva, 4);
            word += uint32_t(delta);
            std::memcpy(base + rva, &word, 4);
        }
        for (uint32_t rva : image.fixups64) {
            uint64_t word;
            std::memcpy(&word, base + rva, 8);
            word += delta;
            std::memcpy(base + rva, &word, 8);
        }
        return true;
    }

    // Works in two passes: the first resolves every import and fills the descriptors, the second
    // writes the stubs. No stub is written unless all imports were found.
    bool Bind(std::string* error) {
        descriptors.reserve(image.imports.size());
        for (const Import& import : image.imports) {
            unsigned elsewhere = 0;
            const Export* e = FindExport(import.module, import.name, &elsewhere);
            if (e == nullptr) {
                *error = image.name + ": imports " + import.module + "!" + import.name;
                // An x86 image importing ntoskrnl.exe!KeLowerIrql ends here with elsewhere equal
                // to kX64, as the table offers that name for x64 only.
                if (elsewhere != 0) {
                    // The platform would refuse to load it too.
                    *error += std::string(", which ") + (kThisMachine == kX64 ? "x64" : "x86") +
                              "'s " + import.module + " does not export (only " +
                              (elsewhere == kX64 ? "x64" : "x86") + "'s does)";
                } else {
                    *error += ", which the model does not provide";
                }
                return false;
            }
            // Traced when the model's trace is on as the image is bound.
            descriptors.push_back(MakeDescriptor(*e, km::Tracing()));
        }
        // Without imports there is nothing to map, and mmap refuses a length of zero.
        if (descriptors.empty())
            return true;
        // Rounded up to whole pages: 200 imports at 24 bytes are 4800 bytes, which become 8192.
        stubBytes = (descriptors.size() * kStubBytes + kPage - 1) / kPage * kPage;
        void* memory =
            mmap(nullptr, stubBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            *error = image.name + ": no room for the import stubs";
            return false;
        }
        stubs = static_cast<uint8_t*>(memory);
        for (size_t i = 0; i < descriptors.size(); i++) {
            uint8_t* stub = stubs + i * kStubBytes;
#if defined(__x86_64__)
            const uint64_t descriptor = reinterpret_cast<uintptr_t>(&descriptors[i]);
            const uint64_t thunk = reinterpret_cast<uintptr_t>(&sco_import_thunk64);
            // R10 and R11 carry no arguments and are volatile in the platform's x64 convention, so
            // the stub can overwrite them while RCX, RDX, R8, R9 and the stack reach the thunk as
            // the image left them.
            stub[0] = 0x49; // movabs imm64, %r11
            stub[1] = 0xBB;
            std::memcpy(stub + 2, &descriptor, 8);
            stub[10] = 0x49; // movabs imm64, %r10
            stub[11] = 0xBA;
            std::memcpy(stub + 12, &thunk, 8);
            stub[20] = 0x41; // jmp *%r10
            stub[21] = 0xFF;
            stub[22] = 0xE2;
            stub[23] = 0xCC; // int3: nothing runs past the jump
            const uint64_t address = reinterpret_cast<uintptr_t>(stub);
            // The image calls through this slot, so from here on its calls enter the stub and not
            // the routine itself.
            std::memcpy(base + image.imports[i].slotRva, &address, 8);
#else
            const uintptr_t thunk = reinterpret_cast<uintptr_t>(&sco_import_thunk);
            const uint32_t descriptor = uint32_t(reinterpret_cast<uintptr_t>(&descriptors[i]));
            // A relative jump counts from the end of its instruction, which is also the end of the
            // stub: from a stub at 0x1000 to a thunk at 0x5000 it is 0x5000 - 0x100A = 0x3FF6. A
            // thunk at a lower address works by wrapping.
            const uint32_t jump = uint32_t(thunk - reinterpret_cast<uintptr_t>(stub + kStubBytes));
            // Pushed on top of the image's return address, which puts the descriptor at +4 in the
            // thunk's frame and the arguments from +12.
            stub[0] = 0x68; // push imm32
            std::memcpy(stub + 1, &descriptor, 4);
            stub[5] = 0xE9; // jmp rel32
            std::memcpy(stub + 6, &jump, 4);
            const uint32_t address = uint32_t(reinterpret_cast<uintptr_t>(stub));
            std::memcpy(base + image.imports[i].slotRva, &address, 4);
#endif
        }
        // Writable while being filled, executable afterwards, and not both at once.
        mprotect(stubs, stubBytes, PROT_READ | PROT_EXEC);
        importsBound += descriptors.size();
        return true;
    }

    // Must follow Map and Bind, which write fixups and import slots into pages that may lose write
    // access here.
    void Protect() {
        mprotect(base, (image.sizeOfHeaders + kPage - 1) / kPage * kPage, PROT_READ);
        for (const Section& s : image.sections) {
            const size_t size = (s.virtualSize + kPage - 1) / kPage * kPage;
            mprotect(base + s.rva, size, Protection(s));
            if (s.Pageable()) {
                ranges.push_back(km::RegisterPagedRange(base + s.rva, size, Protection(s),
                                                        km::PagedRangeKind::PageableCode,
                                                        s.name.c_str()));
            }
            // Only noted for now, since DriverEntry itself may lie in such a section; DiscardInit
            // acts on the list after it returns.
            if (s.Discarded())
                discarded.push_back(&s);
        }
        km::RegisterAddressNamer(base, image.sizeOfImage, &Impl::NameFor, this);
    }

    // After DriverEntry: INIT and every discardable section are gone for
    // good, as the platform frees them.
    void DiscardInit() {
        for (const Section* s : discarded) {
            const size_t size = (s->virtualSize + kPage - 1) / kPage * kPage;
            discardedNames.push_back("the " + s->name + " section");
            ranges.push_back(km::RegisterPagedRange(base + s->rva, size, Protection(*s),
                                                    km::PagedRangeKind::Discarded,
                                                    discardedNames.back().c_str()));
        }
    }
};

// ---------------------------------------------------------------- entry shims
// AdapterDriver::Load takes a plain DriverEntry; each loaded image gets one
// of these, which finds its image by slot.
namespace {

// A plain function pointer has no room for a context, so the shims are instantiated at compile
// time, one per slot, and this number limits how many images can be loaded at once.
constexpr int kEntrySlots = 16;
std::mutex slotLock;
// Not owning, guarded by slotLock; null marks a free slot.
DriverImage::Impl* slots[kEntrySlots];

// The lock covers only the lookup. Holding it while DriverEntry runs would deadlock if that code
// came back to GetLoaderStats or loaded another image, as the mutex is not recursive.
NTSTATUS CallEntry(int slot, PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    DriverImage::Impl* impl;
    {
        std::lock_guard<std::mutex> hold(slotLock);
        impl = slots[slot];
    }
    // A second run is refused because the first one discarded the sections it may need.
    if (impl == nullptr || impl->entered) {
        km::BugCheck(
            km::kPageFaultInNonpagedArea, 0, 0, 0, 0,
            "DriverEntry of an image that already ran it or was unloaded: load the image again");
    }
    impl->entered = true;
    std::wstring path;
    if (registryPath != nullptr && registryPath->Buffer != nullptr) {
        // Length counts bytes, not characters.
        path.assign(registryPath->Buffer, registryPath->Length / sizeof(WCHAR));
    }
    // Kept in the Impl, so the string given to the driver outlives the DriverEntry call and lasts
    // until the image is unloaded.
    impl->registryPath = std::make_unique<Utf16String>(path);
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(impl->base + impl->image.entryRva);
    NTSTATUS status = entry(driver, &impl->registryPath->string);
    // Done whatever the status, so a DriverEntry that failed loses its discardable sections too.
    impl->DiscardInit();
    return status;
}

template <int N>
NTSTATUS NTAPI EntryShim(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return CallEntry(N, driver, registryPath);
}

template <int... N>
constexpr std::array<PDRIVER_INITIALIZE, sizeof...(N)> MakeShims(std::integer_sequence<int, N...>) {
    return {&EntryShim<N>...};
}
// Entry i calls CallEntry with slot i, so an image's entrySlot indexes this array directly.
const auto shims = MakeShims(std::make_integer_sequence<int, kEntrySlots>());

} // namespace

LoaderStats GetLoaderStats() {
    LoaderStats stats;
    stats.imagesLoaded = imagesLoaded;
    stats.importsBound = importsBound;
    uint64_t calls = callsCheckedByUnloaded;
    // Keeps an image from being unloaded while its descriptors are read.
    std::lock_guard<std::mutex> hold(slotLock);
    for (DriverImage::Impl* impl : slots) {
        if (impl == nullptr)
            continue;
        for (const ThunkDescriptor& d : impl->descriptors)
            calls += d.calls;
    }
    stats.callsChecked = calls;
    return stats;
}

DriverImage::DriverImage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The slot is cleared before the teardown, so neither CallEntry nor GetLoaderStats can pick up an
// image being freed. The lock is held to the end, and other loads, entries and statistics wait as
// long as the calls in flight do.
DriverImage::~DriverImage() {
    std::lock_guard<std::mutex> hold(slotLock);
    if (impl_->entrySlot >= 0)
        slots[impl_->entrySlot] = nullptr;
    impl_.reset();
}

std::unique_ptr<DriverImage> DriverImage::Load(const std::string& path, const LoadOptions& options,
                                               std::string* error) {
    std::vector<uint8_t> bytes;
    if (!ReadFile(path, &bytes, error))
        return nullptr;
    return LoadBytes(std::move(bytes), BaseName(path), options, error);
}

// Each failing step returns null with *error set, and dropping impl releases what was mapped so
// far.
std::unique_ptr<DriverImage> DriverImage::LoadBytes(std::vector<uint8_t> bytes,
                                                    const std::string& name,
                                                    const LoadOptions& options,
                                                    std::string* error) {
    auto impl = std::make_unique<Impl>();
    if (!ParsePeImage(bytes, name, &impl->image, error))
        return nullptr;
    // Symbols are optional, but a file that is named and cannot be read or parsed fails the load.
    if (!options.symbols.empty()) {
        std::vector<uint8_t> symbols;
        if (!ReadFile(options.symbols, &symbols, error))
            return nullptr;
        if (!ReadSymbolFile(symbols, BaseName(options.symbols), &impl->image, error))
            return nullptr;
    }
    // Map has to succeed first: Bind writes the import slots into the memory it made.
    if (!impl->Map(error) || !impl->Bind(error))
        return nullptr;
#if defined(__x86_64__)
    InstallSharedDataHandler();
#endif
    impl->Protect();
    {
        std::lock_guard<std::mutex> hold(slotLock);
        for (int i = 0; i < kEntrySlots; i++) {
            if (slots[i] == nullptr) {
                slots[i] = impl.get();
                impl->entrySlot = i;
                break;
            }
        }
    }
    if (impl->entrySlot < 0) {
        *error = name + ": " + std::to_string(kEntrySlots) + " images are loaded already";
        return nullptr;
    }
    imagesLoaded++;
    return std::unique_ptr<DriverImage>(new DriverImage(std::move(impl)));
}

// Valid only while this image is loaded, since the shim knows the slot and not the image, and a
// freed slot is given to a later load.
PDRIVER_INITIALIZE DriverImage::DriverEntry() const {
    return shims[impl_->entrySlot];
}
const std::string& DriverImage::Name() const {
    return impl_->image.name;
}
uintptr_t DriverImage::Base() const {
    return reinterpret_cast<uintptr_t>(impl_->base);
}
size_t DriverImage::Size() const {
    return impl_->image.sizeOfImage;
}
size_t DriverImage::ImportCount() const {
    return impl_->descriptors.size();
}

// Compares the symbol's name, not the shown form that Name prints, and returns null when nothing
// matches exactly.
void* DriverImage::Symbol(const std::string& name) const {
    for (const detail::Symbol& s : impl_->image.symbols) {
        if (s.name == name)
            return impl_->base + s.rva;
    }
    return nullptr;
}

std::string DriverImage::NameAddress(uintptr_t address) const {
    return impl_->Name(address);
}

} // namespace loader
