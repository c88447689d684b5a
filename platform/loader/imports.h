// Binding an image's imports: the model's routines by module and name, and
// the descriptors the checking thunk reads (see thunk_i386.S).
#pragma once

#include <cstdint>
#include <string>

#include "loader/loader.h"

namespace loader::detail {

// A cdecl routine with variable arguments: the thunk cannot know how many
// the caller pushed, so it passes this many bytes of the caller's stack
// (sixteen arguments) and the routine reads what it needs.
constexpr unsigned kVariadicArgumentBytes = ~0u;
constexpr unsigned kVariadicCopyBytes = 64;

// Laid out as the thunk reads it (thunk_i386.S, thunk_x86_64.S).
#if defined(__x86_64__)
struct ThunkDescriptor {
    const void* routine; // +0
    uint64_t copyBytes;  // +8: stack arguments beyond the four in registers
    uint32_t calls;      // +16, counted by the thunk
    uint32_t popBytes;   // +20: nothing on x64 (the caller pops)
    const Export* what;  // +24, for reports
    uint32_t traced;     // +32: tell the kernel model's trace of each call
    uint32_t inFlight;   // +36: calls entered and not yet back in the image
};
static_assert(sizeof(ThunkDescriptor) == 40, "the thunk reads these offsets");
#else
struct ThunkDescriptor {
    const void* routine; // +0
    uint32_t popBytes;   // +4
    uint32_t copyBytes;  // +8
    uint32_t calls;      // +12, counted by the thunk
    const Export* what;  // +16, for reports
    uint32_t traced;     // +20: tell the kernel model's trace of each call
    uint32_t inFlight;   // +24: calls entered and not yet back in the image
};
static_assert(sizeof(void*) != 4 || sizeof(ThunkDescriptor) == 28, "the thunk reads these offsets");
#endif

// The descriptor a bound import starts with.
ThunkDescriptor MakeDescriptor(const Export& e, bool traced);

// The routine of that module and name for this host's machine, or null;
// then *otherMachines (if given) says which other machines' modules export
// it (0: none).
const Export* FindExport(const std::string& module, const std::string& name,
                         unsigned* otherMachines = nullptr);
unsigned PoppedBytes(const Export& e);
unsigned CopiedBytes(const Export& e);
bool SameModule(const std::string& a, const char* b);

} // namespace loader::detail
