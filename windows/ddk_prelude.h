// Forced-include prelude for the cross build against mingw-w64's kernel
// headers. It fills the gaps those headers have when compiled as C++ so that
// the driver's sources stay the same for Windows and for the host model.
#pragma once

#define interface struct
#define DECLSPEC_NOVTABLE
#define DECLSPEC_NOTHROW
// winnt.h and wdm.h both provide these two intrinsics; mark them as done.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <tchar.h>
// portcls.h names the WaveRT stream interface, which this driver never uses.
#define DEFINE_ABSTRACT_MINIPORTWAVERTSTREAM()
