// Kernel-mode COM as the audio port class driver speaks it: interfaces are
// C++ classes of pure virtual methods with the stdcall convention on x86,
// and IUnknown's QueryInterface answers an NTSTATUS instead of an HRESULT.
#pragma once

#include <ntddk.h>

// ---------------------------------------------------------------------------
// Interface declaration macros (the C++ spelling only: the driver is C++).
// ---------------------------------------------------------------------------
#ifndef STDMETHODCALLTYPE
#if defined(__i386__)
#define STDMETHODCALLTYPE __attribute__((__stdcall__))
#elif defined(__x86_64__)
// x64's one convention is the platform's, not the Linux host's.
#define STDMETHODCALLTYPE __attribute__((__ms_abi__))
#else
#define STDMETHODCALLTYPE
#endif
#endif

#ifndef STDMETHOD
#define STDMETHOD(method)        virtual NTSTATUS STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP             NTSTATUS STDMETHODCALLTYPE
#define STDMETHODIMP_(type)      type STDMETHODCALLTYPE
#endif

#ifndef PURE
#define PURE = 0
#endif
#ifndef THIS
#define THIS_
#define THIS void
#endif

#ifndef DECLARE_INTERFACE
#define DECLARE_INTERFACE(iface)             struct iface
#define DECLARE_INTERFACE_(iface, baseiface) struct iface : public baseiface
#endif

// ---------------------------------------------------------------------------
// IUnknown
// ---------------------------------------------------------------------------
DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);

#undef INTERFACE
#define INTERFACE IUnknown
DECLARE_INTERFACE(IUnknown) {
    STDMETHOD_(NTSTATUS, QueryInterface)(THIS_ REFIID InterfaceId, PVOID * Interface) PURE;
    STDMETHOD_(ULONG, AddRef)(THIS) PURE;
    STDMETHOD_(ULONG, Release)(THIS) PURE;
};
#undef INTERFACE

typedef IUnknown* PUNKNOWN;

// Repeats IUnknown's three slots at the top of a derived interface's
// declaration, the way every PortCls interface lists them.
#define DEFINE_ABSTRACT_UNKNOWN()                                                                  \
    STDMETHOD_(NTSTATUS, QueryInterface)(THIS_ REFIID InterfaceId, PVOID * Interface) PURE;        \
    STDMETHOD_(ULONG, AddRef)(THIS) PURE;                                                          \
    STDMETHOD_(ULONG, Release)(THIS) PURE;

// The creator shape that object factories share (a miniport creator, an
// adapter object creator): out object, class id, optional outer IUnknown,
// pool to allocate from.
typedef NTSTATUS(NTAPI* PFNCREATEINSTANCE)(PUNKNOWN* Unknown, REFCLSID ClassId,
                                           PUNKNOWN OuterUnknown, POOL_TYPE PoolType);
