// Runtime library pieces: counted strings, memory compare, and DbgPrint,
// whose output the model keeps for tests.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwctype>

#include "internal.h"

namespace km {
namespace {

// The one lock covers both fields, and every function here that touches them takes it first.
struct DebugState {
    std::mutex lock;
    std::string output;
    bool echo = false;
};

// A function-local static is built on first use and its initialisation is thread-safe, so printing
// works even during another file's static construction.
DebugState& Debug() {
    static DebugState state;
    return state;
}

// Formats in two passes, one to measure and one to write, then appends the text to the shared
// output. The status is STATUS_SUCCESS even when nothing could be formatted.
ULONG Capture(const char* format, va_list args) {
    va_list copy;
    // The measuring pass uses up the list it is given, so it gets a copy and `args` stays fresh
    // for the writing pass.
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) {
        Unmodelled(STATUS_SUCCESS, std::string("DbgPrint: the host cannot format \"") + format +
                                       "\"; nothing is kept of it");
        return STATUS_SUCCESS;
    }
    // The extra byte is for the terminator vsnprintf writes; the resize drops it again. "abc"
    // measures 3, is written into 4 bytes and is kept as 3.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    DebugState& d = Debug();
    // Taken only once the text is ready. Append and echo share the lock, so stderr shows messages
    // in the order they are kept.
    std::lock_guard<std::mutex> guard(d.lock);
    d.output += text;
    if (d.echo)
        std::fputs(text.c_str(), stderr);
    return STATUS_SUCCESS;
}

// Whether a format holds a conversion that takes a Unicode string or
// character. An `h` makes any of them ANSI; `l` alone (not `ll`) and `w`
// make c, s and Z wide; C and S are wide without either.
bool HasUnicodeConversion(const char* p) {
    for (; *p != 0; p++) {
        if (*p != '%')
            continue;
        // "%%" prints a percent sign; skipping both characters keeps "%%ws" from being read as a
        // wide string conversion.
        if (p[1] == '%') {
            p++;
            continue;
        }
        p++;
        // Skips flags, width and precision. The test for zero is needed because strchr also finds
        // the terminator of its set and would let the scan run past the end.
        while (*p != 0 && std::strchr("-+ #0123456789.*", *p) != nullptr)
            p++;
        bool wide = false, narrow = false;
        for (;;) {
            if (*p == 'w') {
                wide = true;
                p++;
            } else if (*p == 'h') {
                narrow = true;
                p++;
            } else if (p[0] == 'l' && p[1] == 'l') {
                // Tested before the single `l`, so that "%lld" does not count as wide.
                p += 2;
            } else if (*p == 'l') {
                wide = true;
                p++;
            } else if (p[0] == 'I' &&
                       ((p[1] == '6' && p[2] == '4') || (p[1] == '3' && p[2] == '2'))) {
                // I64 and I32 are stepped over whole; otherwise the digit would be taken for the
                // conversion letter.
                p += 3;
            } else if (*p == 'I' || *p == 'z' || *p == 't' || *p == 'j' || *p == 'L') {
                p++;
            } else {
                break;
            }
        }
        // The format ended inside a conversion. Returning here keeps the loop's own increment from
        // stepping past the terminator.
        if (*p == 0)
            return false;
        // "%-10ws" is wide and takes text, so it counts; "%s" has no wide prefix and "%hS" is
        // narrowed, so neither does.
        const bool takesText = *p == 'c' || *p == 's' || *p == 'Z';
        if (!narrow && ((takesText && wide) || *p == 'C' || *p == 'S'))
            return true;
    }
    return false;
}

} // namespace

// The format is scanned only above PASSIVE_LEVEL; at that level, or with a null format, the check
// passes at once.
void CheckDebugPrintFormat(const char* routine, const char* format) {
    const KIRQL irql = internal::CurrentThread().irql;
    if (irql == PASSIVE_LEVEL || format == nullptr || !HasUnicodeConversion(format))
        return;
    BugCheck(kIrqlNotLessOrEqual, 0, irql, PASSIVE_LEVEL, 0,
             std::string(routine) + " of \"" + format + "\" at IRQL " + std::to_string(irql) +
                 ": a Unicode conversion, which the kernel makes at PASSIVE_LEVEL only");
}

// Returns a copy made while the lock is held, so later prints do not change what the caller reads.
std::string DebugOutput() {
    std::lock_guard<std::mutex> guard(Debug().lock);
    return Debug().output;
}

// Splits a private copy, so printing threads are not held up. "a\n\nb" gives "a", "" and "b"; a
// final newline adds no empty line.
std::vector<std::string> DebugLines() {
    std::string all = DebugOutput();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos)
            end = all.size();
        lines.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Empties the text only; the echo setting stays as it was.
void ClearDebugOutput() {
    std::lock_guard<std::mutex> guard(Debug().lock);
    Debug().output.clear();
}

void EchoDebugOutput(bool toStderr) {
    std::lock_guard<std::mutex> guard(Debug().lock);
    Debug().echo = toStderr;
}

void internal::ResetDebugOutput() {
    std::lock_guard<std::mutex> guard(Debug().lock);
    Debug().output.clear();
}

// Encodes each element as one to four UTF-8 bytes by its size: 0xE9 becomes C3 A9, and 0x20AC
// becomes E2 82 AC.
std::string internal::Narrow(const std::wstring& wide) {
    std::string out;
    for (wchar_t wc : wide) {
        uint32_t c = static_cast<uint32_t>(wc);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The lead byte gives the first bits and how many bytes follow, each adding six more. C3 A9 gives
// 3, then (3 << 6) | 0x29 = 0xE9.
std::wstring internal::Widen(const std::string& utf8) {
    std::wstring out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char b = static_cast<unsigned char>(utf8[i]);
        uint32_t c;
        size_t extra;
        if (b < 0x80) {
            c = b;
            extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            extra = 2;
        } else {
            c = b & 0x07;
            extra = 3;
        }
        i++;
        // The size test stops a sequence cut off by the end of the string from reading beyond it.
        for (size_t k = 0; k < extra && i < utf8.size(); k++, i++)
            c = (c << 6) | (utf8[i] & 0x3F);
        out += static_cast<wchar_t>(c);
    }
    return out;
}

// Length counts bytes, not characters, and the buffer needs no terminator. A null string or buffer
// gives an empty result.
std::wstring internal::FromUnicodeString(PCUNICODE_STRING s) {
    if (!s || !s->Buffer)
        return std::wstring();
    return std::wstring(s->Buffer, s->Length / sizeof(WCHAR));
}

} // namespace km

using namespace km;

extern "C" {

// The IRQL check comes before the capture, so a call it stops leaves nothing in the output.
ULONG __cdecl DbgPrint(PCSTR format, ...) {
    CheckDebugPrintFormat("DbgPrint", format);
    va_list args;
    va_start(args, format);
    ULONG result = Capture(format, args);
    va_end(args);
    return result;
}

// The component and level filter is not modelled: everything is kept.
ULONG __cdecl DbgPrintEx(ULONG, ULONG, PCSTR format, ...) {
    CheckDebugPrintFormat("DbgPrintEx", format);
    va_list args;
    va_start(args, format);
    ULONG result = Capture(format, args);
    va_end(args);
    return result;
}

// Returns how many leading bytes match, not an ordering as memcmp does: 1 2 3 against 1 2 4 gives
// 2, and equal blocks give `length`.
SIZE_T NTAPI RtlCompareMemory(const VOID* source1, const VOID* source2, SIZE_T length) {
    auto* a = static_cast<const unsigned char*>(source1);
    auto* b = static_cast<const unsigned char*>(source2);
    SIZE_T same = 0;
    while (same < length && a[same] == b[same])
        same++;
    return same;
}

// Copies no characters: the result points into `source`, which must outlive it. "abc" gets Length
// 6 and MaximumLength 8.
VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
    if (!source) {
        destination->Length = destination->MaximumLength = 0;
        destination->Buffer = nullptr;
        return;
    }
    size_t length = wcslen(source) * sizeof(WCHAR);
    // Both lengths are 16-bit byte counts. The cap of 0xFFFA is even and leaves MaximumLength, two
    // more, within range.
    if (length > 0xFFFC - sizeof(WCHAR))
        length = 0xFFFC - sizeof(WCHAR);
    destination->Length = static_cast<USHORT>(length);
    destination->MaximumLength = static_cast<USHORT>(length + sizeof(WCHAR));
    destination->Buffer = const_cast<PWSTR>(source);
}

VOID NTAPI RtlInitAnsiString(PANSI_STRING destination, PCSTR source) {
    if (!source) {
        destination->Length = destination->MaximumLength = 0;
        destination->Buffer = nullptr;
        return;
    }
    size_t length = strlen(source);
    // Capped so that the length plus its one-byte terminator still fits in a USHORT.
    if (length > 0xFFFE)
        length = 0xFFFE;
    destination->Length = static_cast<USHORT>(length);
    destination->MaximumLength = static_cast<USHORT>(length + 1);
    destination->Buffer = const_cast<PCHAR>(source);
}

// Cuts the text to what fits and reports nothing: 10 bytes into a MaximumLength of 6 copies 6,
// with no terminator.
VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
    if (!source || !source->Buffer) {
        destination->Length = 0;
        return;
    }
    USHORT length =
        source->Length < destination->MaximumLength ? source->Length : destination->MaximumLength;
    memmove(destination->Buffer, source->Buffer, length);
    destination->Length = length;
    // The terminator is written only if there is room for it, and Length does not count it.
    if (length + sizeof(WCHAR) <= destination->MaximumLength)
        destination->Buffer[length / sizeof(WCHAR)] = 0;
}

// Orders by the first differing unit, then by length, so "ab" sorts before "abc". Neither string
// needs a terminator.
LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b,
                                   BOOLEAN caseInsensitive) {
    size_t la = a->Length / sizeof(WCHAR), lb = b->Length / sizeof(WCHAR);
    for (size_t i = 0; i < la && i < lb; i++) {
        wchar_t ca = a->Buffer[i], cb = b->Buffer[i];
        if (caseInsensitive) {
            // Case is folded one unit at a time, by the rules of the host's C locale.
            ca = static_cast<wchar_t>(std::towupper(ca));
            cb = static_cast<wchar_t>(std::towupper(cb));
        }
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return la == lb ? 0 : (la < lb ? -1 : 1);
}

BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b,
                                    BOOLEAN caseInsensitive) {
    return a->Length == b->Length && RtlCompareUnicodeString(a, b, caseInsensitive) == 0;
}

// Appends all of the source or none: 6 bytes onto 8 with a MaximumLength of 12 fails and leaves
// the destination unchanged.
NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING destination,
                                              PCUNICODE_STRING source) {
    if (!source->Length)
        return STATUS_SUCCESS;
    if (size_t(destination->Length) + source->Length > destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    // Length is in bytes, hence the char pointer for the offset. memmove allows the two ranges to
    // overlap.
    memmove(reinterpret_cast<char*>(destination->Buffer) + destination->Length, source->Buffer,
            source->Length);
    destination->Length = static_cast<USHORT>(destination->Length + source->Length);
    if (size_t(destination->Length) + sizeof(WCHAR) <= destination->MaximumLength)
        destination->Buffer[destination->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

// A null source becomes an empty string, so the append succeeds and changes nothing.
NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, source);
    return RtlAppendUnicodeStringToString(destination, &s);
}

} // extern "C"
