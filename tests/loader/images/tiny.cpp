// A small driver image for the loader's tests: a DriverEntry in INIT, a
// routine in PAGE, a pointer the loader must relocate, and calls of each
// convention the platform's exports use. Built with the cross compiler,
// linked with its symbol table so the tests find its routines by name.
#include "tiny_types.h"

extern "C" {
__declspec(dllimport) unsigned long __cdecl DbgPrint(const char* format, ...);
__declspec(dllimport) void __stdcall RtlInitUnicodeString(CountedString* destination,
                                                          const WCHAR16* source);
__declspec(dllimport) long long __stdcall _alldiv(long long dividend, long long divisor);
__declspec(dllimport) unsigned char __fastcall KfRaiseIrql(unsigned char irql);
__declspec(dllimport) void __fastcall KfLowerIrql(unsigned char irql);
__declspec(dllimport) void* __stdcall ExAllocatePoolWithTag(int type, unsigned long size,
                                                            unsigned long tag);
__declspec(dllimport) void __stdcall ExFreePool(void* block);
__declspec(dllimport) int __stdcall LoaderTestMisdeclared(int a, int b);
#ifdef TINY_UNRESOLVED
__declspec(dllimport) void __stdcall KeNotInTheModel(void);
#endif

// What DriverEntry saw, for the tests to read.
unsigned short EntryPathLength;
unsigned short InitLength;
static const char Greeting[] = "relocated";
const char* GreetingPointer = Greeting; // a word the loader must relocate

__attribute__((section("INIT"), noinline)) int __stdcall InitHelper(int x) {
    return x + 1;
}

__attribute__((section("INIT")))
NTSTATUS __stdcall DriverEntry(void* driver, CountedString* registryPath) {
    (void)driver;
    EntryPathLength = registryPath->Length;
    CountedString s;
    static const WCHAR16 name[] = {'W', 'a', 'v', 'e', 0};
    RtlInitUnicodeString(&s, name);
    InitLength = s.Length;
    DbgPrint("entry %wZ %ws %d %I64d %s\n", registryPath, name, InitHelper(41), (long long)1 << 40,
             "done");
#ifdef TINY_UNRESOLVED
    KeNotInTheModel();
#endif
    return 0;
}

__attribute__((section("PAGE"), noinline)) int __stdcall PagedRoutine(int x) {
    return x * 3;
}

const char* __stdcall Relocated(void) {
    return GreetingPointer;
}

long long __stdcall Divide(long long a, long long b) {
    return _alldiv(a, b);
}

// Raises to DISPATCH_LEVEL and back through the HAL's fastcall routines;
// returns the IRQL it came from.
int __stdcall RaiseAndLower(void) {
    unsigned char old = KfRaiseIrql(2);
    KfLowerIrql(old);
    return old;
}

// Prints a wide string from DISPATCH_LEVEL.
int __stdcall PrintWideAtDispatch(void) {
    static const WCHAR16 name[] = {'W', 0};
    unsigned char old = KfRaiseIrql(2);
    DbgPrint("name %ws\n", name);
    KfLowerIrql(old);
    return old;
}

// Calls PagedRoutine from DISPATCH_LEVEL, as a timer routine would.
int __stdcall PagedFromDispatch(int x) {
    unsigned char old = KfRaiseIrql(2);
    int y = PagedRoutine(x);
    KfLowerIrql(old);
    return y;
}

int __stdcall CallMisdeclared(void) {
    return LoaderTestMisdeclared(1, 2);
}

// Misuses of a pool block, for special pool's stops.
void __stdcall PoolOverrun(void) {
    volatile unsigned char* p =
        static_cast<unsigned char*>(ExAllocatePoolWithTag(0, 16, 0x796E6954));
    p[16] = 1;
    ExFreePool(const_cast<unsigned char*>(p));
}

void __stdcall PoolUnderrun(void) {
    volatile unsigned char* p =
        static_cast<unsigned char*>(ExAllocatePoolWithTag(0, 16, 0x796E6954));
    p[-1] = 1;
    ExFreePool(const_cast<unsigned char*>(p));
}

int __stdcall PoolUseAfterFree(void) {
    volatile unsigned char* p =
        static_cast<unsigned char*>(ExAllocatePoolWithTag(0, 16, 0x796E6954));
    ExFreePool(const_cast<unsigned char*>(p));
    return p[4];
}

int __stdcall PoolRoundTrip(void) {
    void* p = ExAllocatePoolWithTag(0, 16, 0x796E6954);
    if (p == 0)
        return 0;
    ExFreePool(p);
    return 1;
}
}
