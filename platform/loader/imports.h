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

// Laid out as the thunk reads it.
struct ThunkDescriptor {
    const void* routine; // +0
    uint32_t popBytes;   // +4
    uint32_t copyBytes;  // +8
    uint32_t calls;      // +12, counted by the thunk
    const Export* what;  // +16, for reports
    uint32_t traced;     // +20: tell the kernel model's trace of each call
};
static_assert(sizeof(void*) != 4 || sizeof(ThunkDescriptor) == 24, "the thunk reads these offsets");

const Export* FindExport(const std::string& module, const std::string& name);
unsigned PoppedBytes(const Export& e);
unsigned CopiedBytes(const Export& e);
bool SameModule(const std::string& a, const char* b);

} // namespace loader::detail
