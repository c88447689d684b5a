// The object base every driver object is built on: a non-delegating
// IUnknown that owns the reference count, answers interface queries and lets
// an object be aggregated by an outer IUnknown.
#pragma once

#include "sco_audio.h"
#include "sco_guid.h"
#include "sco_pool.h"

// Shaped like IUnknown, slot for slot, so that a pointer to it can stand
// wherever an IUnknown pointer is expected.
struct INonDelegatingUnknown {
    STDMETHOD_(NTSTATUS, NonDelegatingQueryInterface)(REFIID InterfaceId, PVOID* Interface) PURE;
    STDMETHOD_(ULONG, NonDelegatingAddRef)() PURE;
    STDMETHOD_(ULONG, NonDelegatingRelease)() PURE;
};

typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;

class ScoUnknown : public INonDelegatingUnknown {
public:
    explicit ScoUnknown(PUNKNOWN Outer);
    virtual ~ScoUnknown();

    STDMETHODIMP_(NTSTATUS)
    NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    // Objects live in pool blocks from AllocateZeroedPool: the creator
    // constructs into the block, and the deleting destructor gives the block
    // back at the object's address.
    static void* operator new(size_t, void* Block) { return Block; }
    static void operator delete(void*, void*) {}
    static void operator delete(void* Block);

    LONG ReferenceCount;
    PUNKNOWN OuterUnknown;

    ScoUnknown(const ScoUnknown&) = delete;
    ScoUnknown& operator=(const ScoUnknown&) = delete;
};

// The three IUnknown operations of a class's interfaces, forwarded to the
// outer IUnknown. Declared once per class; a second interface's entries reach
// the same code through the compiler's this-adjusting thunks.
#define SCO_DELEGATING_UNKNOWN()                                                                   \
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID InterfaceId, PVOID* Interface) override {        \
        return OuterUnknown->QueryInterface(InterfaceId, Interface);                               \
    }                                                                                              \
    STDMETHODIMP_(ULONG) AddRef() override {                                                       \
        return OuterUnknown->AddRef();                                                             \
    }                                                                                              \
    STDMETHODIMP_(ULONG) Release() override {                                                      \
        return OuterUnknown->Release();                                                            \
    }
