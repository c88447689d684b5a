// The pool type every resident block of the driver must have: no-execute
// non-paged pool on x64, where the platform refuses a driver's executable
// pool; NonPagedPool on x86, which also stands for Windows 7, where it is
// the only non-paged type.
#pragma once

#include <ntddk.h>

#if defined(__x86_64__)
inline constexpr POOL_TYPE kResidentPool = NonPagedPoolNx;
#else
inline constexpr POOL_TYPE kResidentPool = NonPagedPool;
#endif
