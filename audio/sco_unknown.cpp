#include "sco_unknown.h"

ScoUnknown::ScoUnknown(PUNKNOWN Outer)
    : ReferenceCount(0),
      OuterUnknown(Outer != NULL
                       ? Outer
                       : reinterpret_cast<PUNKNOWN>(static_cast<PNONDELEGATINGUNKNOWN>(this))) {}

ScoUnknown::~ScoUnknown() {}

void ScoUnknown::operator delete(void* Block) {
    ExFreePool(Block);
}

STDMETHODIMP_(NTSTATUS)
ScoUnknown::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsSameGuid(InterfaceId, IID_IUnknown)) {
        *Interface = static_cast<PNONDELEGATINGUNKNOWN>(this);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *Interface = NULL;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(ULONG) ScoUnknown::NonDelegatingAddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&ReferenceCount));
}

STDMETHODIMP_(ULONG) ScoUnknown::NonDelegatingRelease() {
    LONG Count = InterlockedDecrement(&ReferenceCount);
    if (Count != 0) {
        return static_cast<ULONG>(Count);
    }
    // The last holder is gone; hold the count at 1 so that a destructor which
    // touches the object through an interface cannot destroy it a second time.
    ReferenceCount = 1;
    delete this;
    return 0;
}
