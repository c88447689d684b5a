// The x86 string-operation intrinsics a driver may use in place of calls to
// memcpy and memset: one "rep movs" or "rep stos", inline, with no call and
// no floating-point or vector state, so they are fit for DISPATCH_LEVEL code.
// The host model runs on x86 and x86-64, where both instructions exist.
#pragma once

#include <stddef.h>

static inline void __movsb(unsigned char* Destination, unsigned char const* Source, size_t Count) {
    __asm__ __volatile__("rep movsb" : "+D"(Destination), "+S"(Source), "+c"(Count) : : "memory");
}

static inline void __stosb(unsigned char* Destination, unsigned char Data, size_t Count) {
    __asm__ __volatile__("rep stosb" : "+D"(Destination), "+c"(Count) : "a"(Data) : "memory");
}

// Stores Count 32-bit words. The platform's word is 32 bits wide on both
// host builds, as ULONG is.
static inline void __stosd(unsigned int* Destination, unsigned int Data, size_t Count) {
    __asm__ __volatile__("rep stosl" : "+D"(Destination), "+c"(Count) : "a"(Data) : "memory");
}
