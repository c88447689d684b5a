// A wave stream of the "Wave" filter and the software DMA channel that it is
// at the same time. The clock and the state machine live in wave_stream.cpp,
// the buffer and the copies to and from the transport in dma_channel.cpp.
#pragma once

#include "wave_miniport.h"

// The stream clock's fixed byte rate: 8000 Hz of 16-bit mono samples.
const LONG WAVE_BYTE_TIME = 625;    // 100-ns units per byte
const LONG WAVE_SAMPLE_TIME = 1250; // 100-ns units per 16-bit sample
const ULONG WAVE_SAMPLE_BYTES = 2;  // what one carried sample adds
const LONGLONG WAVE_UNITS_PER_SECOND = 10000000;
// The copies wrap their DMA index at the number of samples in a buffer of
// the miniport's DMA buffer size.
const ULONG WAVE_DMA_SAMPLES = WAVE_DMA_BUFFER_SIZE / 2;

class ScoStreamBase : public IMiniportWaveCyclicStream, public IDmaChannel {
public:
    ScoWaveDevice* Device;
    BOOLEAN Capture;
    BOOLEAN Format16Bit;
    BOOLEAN FormatStereo;
    KSSTATE State; // the state in force; ACQUIRE is kept as such
    PKDPC Dpc;
    PKTIMER Timer;
    // The clock: the port may ask for the position from a DPC on one
    // processor while a state change or another request runs on another.
    // ClockRunning, DmaPosition, LastInterruptTime and PositionRemainder
    // change only under ClockLock, held for the arithmetic alone.
    KSPIN_LOCK ClockLock;
    BOOLEAN ClockRunning;
    ULONG DmaPosition;
    PVOID BufferAddress;
    ULONG BufferLength;
    ULONG BytesPerSecond;
    // When the stream last entered RUN or its position last advanced, in
    // 100-ns units of the interrupt time; the whole of it takes part.
    ULONGLONG LastInterruptTime;
    // The fractions of a byte this stream's clock has dropped, in 100-ns
    // units. Each stream keeps its own so that two running streams never
    // credit each other's fractions.
    LONG PositionRemainder;
    PSCO_DATA_CALLBACK RenderDataCallback;
    PSCO_DATA_CALLBACK CaptureDataCallback;
    // The mixer controls of the stream's own device (its miniport's).
    const ScoNodeControls* Controls;

    NTSTATUS InitBase(ScoWaveDevice* Device_, BOOLEAN Capture_, PKSDATAFORMAT DataFormat);
    void DestroyBase();

    // IMiniportWaveCyclicStream
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat) override;
    STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG Interval, PULONG FramingSize) override;
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE NewState) override;
    STDMETHODIMP_(NTSTATUS) GetPosition(PULONG Position) override;
    STDMETHODIMP_(NTSTATUS) NormalizePhysicalPosition(PLONGLONG PhysicalPosition) override;
    STDMETHODIMP_(void) Silence(PVOID Buffer, ULONG ByteCount) override;

    // IDmaChannel
    STDMETHODIMP_(NTSTATUS)
    AllocateBuffer(ULONG BufferSize_, PPHYSICAL_ADDRESS PhysicalAddressConstraint) override;
    STDMETHODIMP_(void) FreeBuffer() override;
    STDMETHODIMP_(ULONG) TransferCount() override;
    STDMETHODIMP_(ULONG) MaximumBufferSize() override;
    STDMETHODIMP_(ULONG) AllocatedBufferSize() override;
    STDMETHODIMP_(ULONG) BufferSize() override;
    STDMETHODIMP_(void) SetBufferSize(ULONG BufferSize_) override;
    STDMETHODIMP_(PVOID) SystemAddress() override;
    STDMETHODIMP_(PPHYSICAL_ADDRESS) PhysicalAddress(PPHYSICAL_ADDRESS Address) override;
    STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override;
    STDMETHODIMP_(void) CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override;
    STDMETHODIMP_(void) CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override;

private:
    ULONG BlockSize() const;
    // The clock's state changes, each under ClockLock; resident, since the
    // lock raises to DISPATCH_LEVEL.
    SCO_OUT_OF_LINE void StartClock();
    SCO_OUT_OF_LINE void StopClock(BOOLEAN Rewind);
    // Moves DmaPosition on by the time since LastInterruptTime when the
    // clock runs, and answers it; ClockLock held.
    ULONG AdvanceClock();
};

// The deferred procedure of every stream's timer; its context is the
// miniport's ScoWaveDevice part.
VOID NTAPI StreamTimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                          PVOID SystemArgument2);

class ScoWaveStream : public ScoStreamBase, public ScoUnknown {
public:
    ScoWaveMiniport* Miniport;

    explicit ScoWaveStream(PUNKNOWN OuterUnknown);
    ~ScoWaveStream() override;

    // IUnknown of every interface, forwarded to the outer unknown.
    SCO_DELEGATING_UNKNOWN()

    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) override;

    NTSTATUS Init(ScoWaveMiniport* Miniport_, ULONG Pin, BOOLEAN Capture_,
                  PKSDATAFORMAT DataFormat);
};
