// The best code that moves or fills bytes with general registers only, as
// x86 kernel code must (x87, MMX and SSE state is not saved for it): the
// string operations and word loops of two widths. This file is compiled
// with -mgeneral-regs-only, and without the loop-to-memcpy rewrite, so each
// candidate is the code it reads as.
#include "register_copies.h"

#include <cstdint>
#include <cstring>

namespace bench {
namespace {

// Each routine takes the arguments of memcpy or memset and returns the start of the destination.
// They all work from the lowest address up: the widest unit first, then whatever is left in
// smaller ones, so no length needs to be a multiple of anything. The tables at the end pair each
// routine with its name, and callers walk them by the two counts. Word may alias any type and
// start at any address, which the loops need because they are handed untyped, possibly unaligned
// buffers.
typedef uint32_t __attribute__((may_alias, aligned(1))) Word;

__attribute__((noinline)) void* RepMovsb(void* d, const void* s, size_t n) {
    // The instruction advances d and s and counts n down to zero, so the start is saved first.
    void* out = d;
    __asm__ __volatile__("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    return out;
}

__attribute__((noinline)) void* RepMovsd(void* d, const void* s, size_t n) {
    void* out = d;
    // For n = 11 this gives 2 words and a tail of 3 bytes.
    size_t words = n / 4, tail = n % 4;
    // The word move leaves both pointers just past the last word and the count at zero, so
    // reloading the count with the tail is enough to go on. The memory clobber tells the compiler
    // that the buffers are read and written, which the operands alone do not say.
    __asm__ __volatile__("rep movsl\n\tmov %3, %2\n\trep movsb"
                         : "+D"(d), "+S"(s), "+c"(words)
                         : "r"(tail)
                         : "memory");
    return out;
}

// Four registers a turn (16 bytes), then words and a tail.
__attribute__((noinline)) void* Words16(void* d, const void* s, size_t n) {
    auto* to = static_cast<Word*>(d);
    auto* from = static_cast<const Word*>(s);
    // For n = 39: two turns move 32 bytes, one word 4 and the byte loop 3.
    for (size_t turns = n / 16; turns != 0; turns--) {
        const uint32_t a = from[0], b = from[1], c = from[2], e = from[3];
        to[0] = a;
        to[1] = b;
        to[2] = c;
        to[3] = e;
        to += 4;
        from += 4;
    }
    for (size_t words = n % 16 / 4; words != 0; words--)
        *to++ = *from++;
    auto* t = reinterpret_cast<unsigned char*>(to);
    auto* f = reinterpret_cast<const unsigned char*>(from);
    for (size_t bytes = n % 4; bytes != 0; bytes--)
        *t++ = *f++;
    return d;
}

// Eight words a turn (32 bytes) through the same four registers.
__attribute__((noinline)) void* Words32(void* d, const void* s, size_t n) {
    auto* to = static_cast<Word*>(d);
    auto* from = static_cast<const Word*>(s);
    // For n = 71: two turns move 64 bytes, one word 4 and the byte loop 3.
    for (size_t turns = n / 32; turns != 0; turns--) {
        uint32_t a = from[0], b = from[1], c = from[2], e = from[3];
        to[0] = a;
        to[1] = b;
        to[2] = c;
        to[3] = e;
        // The variables are reused, so the first four words must be stored before this.
        a = from[4], b = from[5], c = from[6], e = from[7];
        to[4] = a;
        to[5] = b;
        to[6] = c;
        to[7] = e;
        to += 8;
        from += 8;
    }
    for (size_t words = n % 32 / 4; words != 0; words--)
        *to++ = *from++;
    auto* t = reinterpret_cast<unsigned char*>(to);
    auto* f = reinterpret_cast<const unsigned char*>(from);
    for (size_t bytes = n % 4; bytes != 0; bytes--)
        *t++ = *f++;
    return d;
}

__attribute__((noinline)) void* RepStosb(void* d, int v, size_t n) {
    void* out = d;
    // Only the low byte of v is stored.
    __asm__ __volatile__("rep stosb" : "+D"(d), "+c"(n) : "a"(v) : "memory");
    return out;
}

__attribute__((noinline)) void* RepStosd(void* d, int v, size_t n) {
    void* out = d;
    // The cast drops the higher bits, which would spoil the product: v = 0x1AB gives 0xABABABAB.
    const uint32_t fill = 0x01010101u * uint8_t(v);
    size_t words = n / 4, tail = n % 4;
    // The tail needs no new value, as the low byte of fill is the fill byte itself.
    __asm__ __volatile__("rep stosl\n\tmov %3, %1\n\trep stosb"
                         : "+D"(d), "+c"(words)
                         : "a"(fill), "r"(tail)
                         : "memory");
    return out;
}

__attribute__((noinline)) void* Stores16(void* d, int v, size_t n) {
    const uint32_t fill = 0x01010101u * uint8_t(v);
    auto* to = static_cast<Word*>(d);
    for (size_t turns = n / 16; turns != 0; turns--) {
        to[0] = fill;
        to[1] = fill;
        to[2] = fill;
        to[3] = fill;
        to += 4;
    }
    for (size_t words = n % 16 / 4; words != 0; words--)
        *to++ = fill;
    // Fewer than four bytes remain, so another word store would run past the end.
    auto* t = reinterpret_cast<unsigned char*>(to);
    for (size_t bytes = n % 4; bytes != 0; bytes--)
        *t++ = uint8_t(v);
    return d;
}

__attribute__((noinline)) void* Stores32(void* d, int v, size_t n) {
    const uint32_t fill = 0x01010101u * uint8_t(v);
    auto* to = static_cast<Word*>(d);
    // For n = 45: one turn, three words and one byte.
    for (size_t turns = n / 32; turns != 0; turns--) {
        to[0] = fill;
        to[1] = fill;
        to[2] = fill;
        to[3] = fill;
        to[4] = fill;
        to[5] = fill;
        to[6] = fill;
        to[7] = fill;
        to += 8;
    }
    for (size_t words = n % 32 / 4; words != 0; words--)
        *to++ = fill;
    auto* t = reinterpret_cast<unsigned char*>(to);
    for (size_t bytes = n % 4; bytes != 0; bytes--)
        *t++ = uint8_t(v);
    return d;
}

} // namespace

const RegisterCopy kRegisterCopies[] = {
    {"rep_movsb", RepMovsb}, {"rep_movsd", RepMovsd}, {"words16", Words16}, {"words32", Words32}};
const RegisterFill kRegisterFills[] = {{"rep_stosb", RepStosb},
                                       {"rep_stosd", RepStosd},
                                       {"stores16", Stores16},
                                       {"stores32", Stores32}};
// Counted here because the header declares the arrays without a length; a new row is included by
// itself.
const size_t kRegisterCopyCount = sizeof kRegisterCopies / sizeof kRegisterCopies[0];
const size_t kRegisterFillCount = sizeof kRegisterFills / sizeof kRegisterFills[0];

} // namespace bench
