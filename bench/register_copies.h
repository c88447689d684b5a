// Copies and fills that use general registers only: the yardstick, beside
// glibc's memcpy and memset, that the driver's copies are held against.
#pragma once

#include <cstddef>

namespace bench {

struct RegisterCopy {
    const char* name;
    void* (*copy)(void*, const void*, size_t);
};
struct RegisterFill {
    const char* name;
    void* (*fill)(void*, int, size_t);
};

extern const RegisterCopy kRegisterCopies[];
extern const RegisterFill kRegisterFills[];
extern const size_t kRegisterCopyCount;
extern const size_t kRegisterFillCount;

} // namespace bench
