// A small x64 driver image for the loader's tests: a DriverEntry in INIT, a
// routine in PAGE, a pointer the loader must relocate (a 64-bit word), the
// clock read in line from the shared user data page as the x64 headers do,
// a variable-argument call, a spin lock that raises to DISPATCH_LEVEL, and
// pool of both kinds, executable and no-execute. Built with the x64 cross
// compiler, linked with its symbol table so the tests find its routines by
// name. x64 has one calling convention.
#include "tiny_types.h"

extern "C" {
unsigned long DbgPrint(const char* format, ...);
__declspec(dllimport) void RtlInitUnicodeString(CountedString* destination, const WCHAR16* source);
__declspec(dllimport) unsigned char KeAcquireSpinLockRaiseToDpc(unsigned long long* lock);
__declspec(dllimport) void KeReleaseSpinLock(unsigned long long* lock, unsigned char irql);
__declspec(dllimport) int LoaderTestMisdeclared(int a, int b);
__declspec(dllimport) void* ExAllocatePoolWithTag(int type, unsigned long long size,
                                                  unsigned long tag);
__declspec(dllimport) void ExFreePoolWithTag(void* block, unsigned long tag);

// What DriverEntry saw, for the tests to read.
unsigned short EntryPathLength;
unsigned short InitLength;
unsigned long long EntryTime;
static const char Greeting[] = "relocated";
const char* GreetingPointer = Greeting; // a 64-bit word the loader must relocate
unsigned long long Lock;

static unsigned long long InterruptTime() {
    return *(volatile unsigned long long*)0xFFFFF78000000008ull;
}

__attribute__((section("INIT"), noinline)) int InitHelper(int x) {
    return x + 1;
}

__attribute__((section("INIT"))) NTSTATUS DriverEntry(void* driver, CountedString* registryPath) {
    (void)driver;
    EntryPathLength = registryPath->Length;
    CountedString s;
    static const WCHAR16 name[] = {'W', 'a', 'v', 'e', 0};
    RtlInitUnicodeString(&s, name);
    InitLength = s.Length;
    EntryTime = InterruptTime();
    DbgPrint("entry %wZ %ws %d %I64d %s %x %u\n", registryPath, name, InitHelper(41),
             (long long)1 << 40, "done", 0xBEEF, 7u);
    return 0;
}

__attribute__((section("PAGE"), noinline)) int PagedRoutine(int x) {
    return x * 3;
}

const char* Relocated(void) {
    return GreetingPointer;
}

unsigned long long Now(void) {
    return InterruptTime();
}

// The high half of the system time alone: a 32-bit load from the page.
unsigned int SystemTimeHigh(void) {
    return *(volatile unsigned int*)0xFFFFF78000000018ull;
}

// A field of the page the model does not give (the product type).
unsigned int ProductType(void) {
    return *(volatile unsigned int*)0xFFFFF78000000264ull;
}

// The IRQL as the x64 headers read it in line.
unsigned long long ReadsCr8(void) {
    unsigned long long irql;
    __asm__ volatile("mov %%cr8, %0" : "=r"(irql));
    return irql;
}

// Takes the spin lock (DISPATCH_LEVEL) and calls PagedRoutine under it.
int PagedUnderSpinLock(int x) {
    unsigned char old = KeAcquireSpinLockRaiseToDpc(&Lock);
    int y = PagedRoutine(x);
    KeReleaseSpinLock(&Lock, old);
    return y;
}

// Prints a wide string under the spin lock.
int PrintWideUnderSpinLock(void) {
    static const unsigned short name[] = {'W', 0};
    unsigned char old = KeAcquireSpinLockRaiseToDpc(&Lock);
    DbgPrint("name %ws\n", name);
    KeReleaseSpinLock(&Lock, old);
    return old;
}

int SpinLockRoundTrip(void) {
    unsigned char old = KeAcquireSpinLockRaiseToDpc(&Lock);
    KeReleaseSpinLock(&Lock, old);
    return old;
}

int CallMisdeclared(void) {
    return LoaderTestMisdeclared(1, 2);
}

// Non-paged pool of the executable kind (type 0), which x64 refuses.
int ExecutablePool(void) {
    void* block = ExAllocatePoolWithTag(0, 16, 0x796E6954);
    ExFreePoolWithTag(block, 0x796E6954);
    return block != 0;
}

// The no-execute kind (type 512), which it takes.
int NoExecutePool(void) {
    void* block = ExAllocatePoolWithTag(512, 16, 0x796E6954);
    ExFreePoolWithTag(block, 0x796E6954);
    return block != 0;
}
}
