// The stream's software DMA channel: its buffer, sizes and addresses. There
// is no DMA hardware: the buffer is non-paged memory that only the port and
// the copies (copies.cpp) touch, and audio reaches or leaves the SCO
// transport only inside CopyTo and CopyFrom.
#include "wave_stream.h"

SCO_CODE_SEG("PAGE")
STDMETHODIMP_(NTSTATUS)
ScoStreamBase::AllocateBuffer(ULONG BufferSize_, PPHYSICAL_ADDRESS PhysicalAddressConstraint) {
    PAGED_CODE();
    (void)PhysicalAddressConstraint; // no device reads the buffer

    // Not zero-filled: CopyTo overwrites each region it renders and CopyFrom
    // clears each region it has taken.
    BufferAddress = ExAllocatePoolWithTag(SCO_POOL_NONPAGED, BufferSize_, SCO_TAG_DRIVER);
    if (BufferAddress == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    WriteRelaxed(BufferLength, BufferSize_);
    return STATUS_SUCCESS;
}

SCO_CODE_SEG("PAGE")
STDMETHODIMP_(void) ScoStreamBase::FreeBuffer() {
    PAGED_CODE();

    if (BufferAddress != NULL) {
        ExFreePool(BufferAddress);
        BufferAddress = NULL;
        WriteRelaxed(BufferLength, ULONG(0));
    }
}

STDMETHODIMP_(ULONG) ScoStreamBase::TransferCount() {
    return ReadRelaxed(BufferLength);
}

STDMETHODIMP_(ULONG) ScoStreamBase::MaximumBufferSize() {
    return Device->DmaBufferSize;
}

STDMETHODIMP_(ULONG) ScoStreamBase::AllocatedBufferSize() {
    return ReadRelaxed(BufferLength);
}

STDMETHODIMP_(ULONG) ScoStreamBase::BufferSize() {
    return ReadRelaxed(BufferLength);
}

STDMETHODIMP_(void) ScoStreamBase::SetBufferSize(ULONG BufferSize_) {
    // The port may trim the cyclic buffer to whole notification frames; it
    // never grows past what was allocated.
    if (BufferSize_ <= ReadRelaxed(BufferLength)) {
        WriteRelaxed(BufferLength, BufferSize_);
    }
}

STDMETHODIMP_(PVOID) ScoStreamBase::SystemAddress() {
    return BufferAddress;
}

STDMETHODIMP_(PPHYSICAL_ADDRESS) ScoStreamBase::PhysicalAddress(PPHYSICAL_ADDRESS Address) {
    // No device addresses the buffer; the port only wants a stable value,
    // which is the system address sign-extended as a kernel address is: on
    // x86 its 32 bits, on x64 the whole (already canonical) address.
    // The port passes where the value goes and takes that pointer back.
    Address->QuadPart = static_cast<LONGLONG>(reinterpret_cast<LONG_PTR>(BufferAddress));
    return Address;
}

STDMETHODIMP_(PADAPTER_OBJECT) ScoStreamBase::GetAdapterObject() {
    return NULL;
}
