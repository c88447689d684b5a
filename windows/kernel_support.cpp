// The C++ support a kernel image needs and the compiler's runtime would
// otherwise supply. The driver uses no exceptions, no RTTI and no static
// constructors, so all that is left is the target of a vtable slot that is
// still pure: a call through it means an object was used while being built
// or torn down, and the only safe answer in kernel mode is to stop.
#include <ntddk.h>

// Stop code and first parameter as for an unhandled kernel-mode fault; the
// second parameter is the address the call came from, which names the
// caller in the crash dump.
static const ULONG ScoPureCallBugCheck = 0x0000001E; // KMODE_EXCEPTION_NOT_HANDLED

extern "C" void __cxa_pure_virtual() {
    KeBugCheckEx(ScoPureCallBugCheck, static_cast<ULONG_PTR>(STATUS_NOT_IMPLEMENTED),
                 reinterpret_cast<ULONG_PTR>(__builtin_return_address(0)), 0, 0);
}
