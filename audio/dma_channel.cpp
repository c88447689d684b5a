// The stream's software DMA channel. There is no DMA hardware: the buffer is
// non-paged memory that only the port and these copies touch, and audio
// reaches or leaves the SCO transport only inside CopyTo and CopyFrom.
#include "wave_stream.h"

SCO_CODE_SEG("PAGE")
STDMETHODIMP_(NTSTATUS)
ScoStreamBase::AllocateBuffer(ULONG BufferSize_, PPHYSICAL_ADDRESS PhysicalAddressConstraint) {
    PAGED_CODE();
    (void)PhysicalAddressConstraint; // no device reads the buffer

    // Not zero-filled: CopyTo overwrites each region it renders and CopyFrom
    // clears each region it has taken.
    BufferAddress = ExAllocatePoolWithTag(NonPagedPool, BufferSize_, SCO_TAG_DRIVER);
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
    // which is the x86 system address sign-extended as a kernel address is.
    // The port passes where the value goes and takes that pointer back.
    Address->QuadPart = static_cast<LONG>(reinterpret_cast<ULONG_PTR>(BufferAddress));
    return Address;
}

STDMETHODIMP_(PADAPTER_OBJECT) ScoStreamBase::GetAdapterObject() {
    return NULL;
}

namespace {

// One sample times a gain out of 1024. The product is formed in 32 bits and
// divided with truncation toward zero, so that -3 at half gain is -1, not
// the -2 a shift would give; the low 16 bits are kept.
inline SHORT ScaleSample(SHORT Sample, LONG Gain) {
    LONG Product =
        static_cast<LONG>(static_cast<ULONG>(static_cast<LONG>(Sample)) * static_cast<ULONG>(Gain));
    return static_cast<SHORT>(Product / 1024);
}

// Clears Count bytes with inline string operations, whole 32-bit words
// first and then the last one to three bytes: the copies call nothing but
// the transport, and RtlZeroMemory may be a call of memset.
inline void ClearBytes(PVOID Destination, ULONG Count) {
    const ULONG Words = Count / sizeof(ULONG);
    __stosd(static_cast<PULONG>(Destination), 0, Words);
    __stosb(static_cast<PUCHAR>(Destination) + Words * sizeof(ULONG), 0, Count % sizeof(ULONG));
}

// Writes Count samples of Source, scaled by Gain (or silence when Muted),
// to Destination. Unity gain and silence come out bit-identical to the
// scaled loop, so they take a plain fill or copy, each one inline string
// operation rather than a call of memset or memcpy.
inline void ScaleSamples(SHORT* Destination, const SHORT* Source, ULONG Count, bool Muted,
                         LONG Gain) {
    if (Muted || Gain == 0) {
        ClearBytes(Destination, Count * sizeof(SHORT));
    } else if (Gain == 1024) {
        __movsb(reinterpret_cast<PUCHAR>(Destination), reinterpret_cast<const UCHAR*>(Source),
                Count * sizeof(SHORT));
    } else {
        // Sixteen samples a turn keep the loop's own bookkeeping off the
        // per-sample cost.
        _Pragma("GCC unroll 16") for (ULONG Index = 0; Index < Count; Index++) {
            Destination[Index] = ScaleSample(Source[Index], Gain);
        }
    }
}

} // namespace

STDMETHODIMP_(void) ScoStreamBase::CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) {
    SHORT* Region = static_cast<SHORT*>(Destination);
    const SHORT* Client = static_cast<const SHORT*>(Source);
    const ULONG Samples = ByteCount / 2;

    // One reading of this device's master controls decides the whole copy.
    // The flag is a BOOL as the client set it: any value but 0 mutes.
    const bool Muted = ReadRelaxed(Controls->Mute[TOPO_MASTER_MUTE]) != 0;
    const LONG Gain = ReadRelaxed(Controls->Gain[TOPO_MASTER_VOLUME]);

    // The region's index wraps at a whole DMA buffer of samples; the
    // client's data does not.
    for (ULONG Done = 0; Done < Samples; Done += WAVE_DMA_SAMPLES) {
        ULONG Count = Samples - Done;
        if (Count > WAVE_DMA_SAMPLES) {
            Count = WAVE_DMA_SAMPLES;
        }
        ScaleSamples(Region, Client + Done, Count, Muted, Gain);
    }

    // The transport is told the full count, an odd last byte included.
    RenderDataCallback(ByteCount, Destination);
}

STDMETHODIMP_(void) ScoStreamBase::CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) {
    // The transport writes the captured bytes into the region first.
    CaptureDataCallback(ByteCount, Source);

    const bool Muted = ReadRelaxed(Controls->Mute[TOPO_MIC_MUTE]) != 0;
    const LONG Gain = ReadRelaxed(Controls->Gain[TOPO_MIC_VOLUME]);
    ScaleSamples(static_cast<SHORT*>(Destination), static_cast<const SHORT*>(Source), ByteCount / 2,
                 Muted, Gain);

    // A region the transport leaves unfilled next time then reads as silence.
    ClearBytes(Source, ByteCount);
}
