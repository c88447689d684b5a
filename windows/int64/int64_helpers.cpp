// 64-bit division on x86. GCC calls __divdi3 and its relatives for a 64-bit
// divide; on Windows the kernel itself exports the same helpers for its own
// compiler (_alldiv and friends: both 64-bit operands on the stack, result
// in EDX:EAX, callee pops, which is stdcall). Each helper forwards to the
// kernel's, so the image needs no compiler runtime library.
//
// Built once per helper (SCO_INT64_HELPER selects which) into an archive,
// so the image imports only the kernel helpers its code really divides with.
#include <ntddk.h>

extern "C" {

#if SCO_INT64_HELPER == 1
__declspec(dllimport) LONGLONG NTAPI _alldiv(LONGLONG Dividend, LONGLONG Divisor);
LONGLONG __divdi3(LONGLONG Dividend, LONGLONG Divisor) {
    return _alldiv(Dividend, Divisor);
}
#elif SCO_INT64_HELPER == 2
__declspec(dllimport) ULONGLONG NTAPI _aulldiv(ULONGLONG Dividend, ULONGLONG Divisor);
ULONGLONG __udivdi3(ULONGLONG Dividend, ULONGLONG Divisor) {
    return _aulldiv(Dividend, Divisor);
}
#elif SCO_INT64_HELPER == 3
__declspec(dllimport) LONGLONG NTAPI _allrem(LONGLONG Dividend, LONGLONG Divisor);
LONGLONG __moddi3(LONGLONG Dividend, LONGLONG Divisor) {
    return _allrem(Dividend, Divisor);
}
#elif SCO_INT64_HELPER == 4
__declspec(dllimport) ULONGLONG NTAPI _aullrem(ULONGLONG Dividend, ULONGLONG Divisor);
ULONGLONG __umoddi3(ULONGLONG Dividend, ULONGLONG Divisor) {
    return _aullrem(Dividend, Divisor);
}
#elif SCO_INT64_HELPER == 5
// A quotient and its remainder at once, which GCC asks for where code takes
// both of one division: the kernel's signed division, and the remainder
// from it (the product cannot overflow: it is at most the dividend).
__declspec(dllimport) LONGLONG NTAPI _alldiv(LONGLONG Dividend, LONGLONG Divisor);
LONGLONG __divmoddi4(LONGLONG Dividend, LONGLONG Divisor, LONGLONG* Remainder) {
    const LONGLONG Quotient = _alldiv(Dividend, Divisor);
    *Remainder = Dividend - Quotient * Divisor;
    return Quotient;
}
#else
#error "SCO_INT64_HELPER selects one helper (1 to 5)"
#endif
}
