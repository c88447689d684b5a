// The x86 string-operation intrinsics a driver may use in place of calls to
// memcpy and memset: one "rep movsb" or "rep stosb", inline, with no call and
// no floating-point or vector state, so they are fit for DISPATCH_LEVEL code.
// The host model runs on x86 and x86-64, where both instructions exist.
#pragma once

#include <stddef.h>

static inline void __movsb(unsigned char *Destination, unsigned char const *Source, size_t Count)
{
    __asm__ __volatile__("rep movsb"
                         : "+D"(Destination), "+S"(Source), "+c"(Count)
                         :
                         : "memory");
}

static inline void __stosb(unsigned char *Destination, unsigned char Data, size_t Count)
{
    __asm__ __volatile__("rep stosb"
                         : "+D"(Destination), "+c"(Count)
                         : "a"(Data)
                         : "memory");
}
