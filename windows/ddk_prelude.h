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

// mingw-w64's ddk/punknown.h gives IID_IUnknown with its last eight bytes
// shifted ({00000000-0000-0000-0000-C00000000046}); the interface is
// {00000000-0000-0000-C000-000000000046}. With the wrong value every
// IUnknown query between the driver and PortCls fails. So IUnknown is
// declared here, before punknown.h, whose guarded block then stands aside;
// the value is the STATIC_ form the GUID-storage generator defines storage
// from, as for the kernel-streaming GUIDs.
#include <ntddk.h>
#include <windef.h>
#define COM_NO_WINDOWS_H
#include <basetyps.h>

#define STATIC_IID_IUnknown                                                                        \
    0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46
#define SCO_DEFINE_GUID_FROM(name, ...) DEFINE_GUID(name, __VA_ARGS__)
#define __IUnknown_INTERFACE_DEFINED__
SCO_DEFINE_GUID_FROM(IID_IUnknown, STATIC_IID_IUnknown);

#undef INTERFACE
#define INTERFACE IUnknown
DECLARE_INTERFACE(IUnknown) {
    STDMETHOD_(NTSTATUS, QueryInterface)(THIS_ REFIID InterfaceId, PVOID * Interface) PURE;
    STDMETHOD_(ULONG, AddRef)(THIS) PURE;
    STDMETHOD_(ULONG, Release)(THIS) PURE;
};
#undef INTERFACE
