// The image loader: runs a cross-built driver image (.sys; x86 in the 32-bit
// build, x64 in the 64-bit one) in the model, the way the platform's loader
// runs it in the kernel.
//
// It maps a PE32 i386 (or PE32+ AMD64) image at whatever base the host gives, applies its
// base relocations, gives each section its protection (code read and
// execute, read-only data read-only; a section both writable and executable
// is refused), and binds every import by module and name to the model's
// routine. Each import goes through a thunk that checks the routine popped
// the bytes its decoration says: a mismatch is a fault of the model and
// stops it, naming the routine. Strings cross the boundary converted (the
// image's WCHAR is UTF-16, the model's is the host's wchar_t).
//
// Once DriverEntry returns, the image's INIT section is gone, and its PAGE
// sections are pageable: not present while any thread runs at
// DISPATCH_LEVEL or above (see the pager in kernel_model.h).
//
// The model's 32-bit build runs i386 images, its 64-bit build AMD64 (PE32+)
// ones: DIR64 relocations, pointer-wide import slots, and a thunk that
// checks the registers the platform's x64 convention keeps (see
// thunk_x86_64.S). Each build refuses the other's images.
#pragma once

#include <ntddk.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace loader {

struct LoadOptions {
    // A copy of the image that keeps its symbol table (the build's
    // scoaudio.full.sys): stop reports then name routines and offsets. ""
    // for none; a symbol file whose sections do not match the image is
    // refused.
    std::string symbols;
};

// Figures for the whole process, all images loaded so far.
struct LoaderStats {
    uint64_t imagesLoaded = 0;
    uint64_t importsBound = 0;
    uint64_t callsChecked = 0; // import calls whose stack the thunk checked
};
LoaderStats GetLoaderStats();

// One routine the model offers images: the module and name an import names,
// the convention and the argument bytes of its decoration (stdcall @N,
// fastcall @N; cdecl routines pop nothing), and the machines whose modules
// export it: some routines exist on x86 only (the HAL's IRQL routines, the
// compiler's 64-bit division helpers) or on x64 only.
enum class Convention {
    Stdcall,
    Fastcall,
    Cdecl
};
enum Machines : unsigned {
    kX86 = 1,
    kX64 = 2,
    kEveryMachine = kX86 | kX64
};
struct Export {
    const char* module;
    const char* name;
    const void* routine;
    Convention convention;
    unsigned argumentBytes;
    unsigned machines = kEveryMachine;
};
// The machine of the images this host loads: x86 in the 32-bit model, x64
// in the 64-bit one.
#if defined(__x86_64__)
inline constexpr unsigned kThisMachine = kX64;
#else
inline constexpr unsigned kThisMachine = kX86;
#endif
// Every routine images of this host's machine may import.
std::vector<Export> Exports();
// Offers one more routine (a model routine the table lacks, or one a test
// declares wrongly on purpose). Call it before loading an image that
// imports it; a second offer of the same module and name is ignored.
void AddExport(const Export& routine);

class DriverImage {
public:
    // Maps and binds the image in the file at `path`; on failure returns null
    // and says why in *error (the file, and what is wrong with it).
    static std::unique_ptr<DriverImage> Load(const std::string& path, const LoadOptions& options,
                                             std::string* error);
    // The same from bytes in memory; `name` stands for the file in messages.
    static std::unique_ptr<DriverImage> LoadBytes(std::vector<uint8_t> bytes,
                                                  const std::string& name,
                                                  const LoadOptions& options, std::string* error);
    // Unmaps the image. The driver must have been unloaded (its unload
    // routine run and its pool freed) first.
    ~DriverImage();
    DriverImage(const DriverImage&) = delete;
    DriverImage& operator=(const DriverImage&) = delete;

    // The entry point to give AdapterDriver::Load: it passes the registry path
    // in the image's strings, calls the image's DriverEntry and then discards
    // the INIT section. An image's DriverEntry runs once.
    PDRIVER_INITIALIZE DriverEntry() const;

    const std::string& Name() const; // the file name, e.g. "scoaudio.sys"
    uintptr_t Base() const;
    size_t Size() const;
    size_t ImportCount() const;
    // A symbol's address from the symbol file (undecorated C name or mangled
    // C++ name as the compiler wrote it, without the leading underscore), or
    // null when there is no such symbol or no symbol file.
    void* Symbol(const std::string& name) const;
    // "routine+0x1c (scoaudio.sys PAGE+0x2c)" for an address in the image.
    std::string NameAddress(uintptr_t address) const;

    struct Impl;

private:
    explicit DriverImage(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace loader
