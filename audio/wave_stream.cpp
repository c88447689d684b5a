// The wave stream: creation, format, notification interval, state machine,
// clock and timer. No hardware keeps time for the SCO link; the position is
// the elapsed interrupt time at the format's byte rate, and a periodic timer
// per stream makes the port pull or push the audio.
#include "wave_stream.h"

SCO_CODE_SEG("PAGE")
ScoWaveStream::ScoWaveStream(PUNKNOWN OuterUnknown) : ScoUnknown(OuterUnknown) {
    PAGED_CODE();
}

SCO_CODE_SEG("PAGE")
ScoWaveStream::~ScoWaveStream() {
    PAGED_CODE();
    // A stream that never finished Init has no miniport to tell.
    if (Miniport != NULL) {
        Miniport->StreamGone(Capture);
    }
    DestroyBase();
}

SCO_CODE_SEG("PAGE")
STDMETHODIMP_(NTSTATUS) ScoWaveStream::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    PAGED_CODE();

    if (IsSameGuid(Iid, IID_IUnknown) || IsSameGuid(Iid, IID_IMiniportWaveCyclicStream)) {
        IMiniportWaveCyclicStream* Primary = this;
        *Object = Primary;
        Primary->AddRef();
        return STATUS_SUCCESS;
    }
    if (IsSameGuid(Iid, IID_IDmaChannel)) {
        IDmaChannel* Channel = this;
        *Object = Channel;
        Channel->AddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

SCO_CODE_SEG("PAGE")
NTSTATUS ScoWaveStream::Init(ScoWaveMiniport* Miniport_, ULONG Pin, BOOLEAN Capture_,
                             PKSDATAFORMAT DataFormat) {
    PAGED_CODE();
    (void)Pin;
    Miniport = Miniport_;
    return InitBase(Miniport_, Capture_, DataFormat);
}

SCO_CODE_SEG("PAGE")
NTSTATUS ScoStreamBase::InitBase(ScoWaveDevice* Device_, BOOLEAN Capture_,
                                 PKSDATAFORMAT DataFormat) {
    PAGED_CODE();

    KeInitializeSpinLock(&ClockLock);
    PWAVEFORMATEX Wave = FindWaveFormat(DataFormat);
    if (Wave == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    Capture = Capture_;
    Device = Device_;
    WriteRelaxed(FormatStereo, BOOLEAN(Wave->nChannels == 2));
    State = KSSTATE_STOP;
    WriteRelaxed(Format16Bit, BOOLEAN(Wave->wBitsPerSample == 16));
    // Nobody else sees the stream yet.
    DmaPosition = 0;
    ClockRunning = FALSE;
    Dpc = NULL;
    Timer = NULL;
    BufferAddress = NULL;

    // Both callbacks are needed whatever the direction: a transport that
    // hands out only one is not ready for the link.
    PSCO_DATA_CALLBACK Render = ReadRelaxed(Device->DataCallbacks.RenderDataCallback);
    PSCO_DATA_CALLBACK Captured = ReadRelaxed(Device->DataCallbacks.CaptureDataCallback);
    if (Render == NULL || Captured == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    RenderDataCallback = Render;
    CaptureDataCallback = Captured;
    Controls = Device->Controls;

    NTSTATUS Status = AllocateBuffer(Device->DmaBufferSize, NULL);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    Status = KeWaitForSingleObject(&Device->FormatMutex, Executive, KernelMode, FALSE, NULL);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    WriteRelaxed(Device->SamplingFrequency, ULONG(Wave->nSamplesPerSec));
    KeReleaseMutex(&Device->FormatMutex, FALSE);

    IMiniportWaveCyclicStream* Self = this;
    NTSTATUS FormatStatus = Self->SetFormat(DataFormat);
    if (!NT_SUCCESS(FormatStatus)) {
        return FormatStatus;
    }

    // Timer storage is not zero-filled: KeInitializeDpc and
    // KeInitializeTimerEx set every field that the kernel reads.
    Dpc =
        static_cast<PKDPC>(ExAllocatePoolWithTag(SCO_POOL_NONPAGED, sizeof(KDPC), SCO_TAG_DRIVER));
    if (Dpc == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Timer = static_cast<PKTIMER>(
        ExAllocatePoolWithTag(SCO_POOL_NONPAGED, sizeof(KTIMER), SCO_TAG_DRIVER));
    if (Timer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KeInitializeDpc(Dpc, StreamTimerDpc, Device);
    KeInitializeTimerEx(Timer, NotificationTimer);
    return FormatStatus;
}

SCO_CODE_SEG("PAGE")
void ScoStreamBase::DestroyBase() {
    PAGED_CODE();

    if (Timer != NULL) {
        // The timer and its DPC were initialised together. Cancelling the
        // timer does not withdraw a DPC that an earlier expiry queued, and a
        // DPC may be running on another processor: the kernel must be done
        // with both before their storage goes back to the pool.
        KeCancelTimer(Timer);
        KeRemoveQueueDpc(Dpc);
        KeFlushQueuedDpcs();
        ExFreePool(Timer);
        Timer = NULL;
    }
    if (Dpc != NULL) {
        ExFreePool(Dpc);
        Dpc = NULL;
    }
    FreeBuffer();
}

SCO_CODE_SEG("PAGE")
STDMETHODIMP_(NTSTATUS) ScoStreamBase::SetFormat(PKSDATAFORMAT DataFormat) {
    PAGED_CODE();

    if (State == KSSTATE_RUN) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PWAVEFORMATEX Wave = FindWaveFormat(DataFormat);
    if (Wave == NULL) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // A new format is held to the same whole test as the one at creation:
    // PCM, no extra format bytes, the link's channels, rate and layout.
    if (!NT_SUCCESS(Device->ValidateFormat(DataFormat))) {
        return STATUS_UNSUCCESSFUL;
    }

    NTSTATUS Status =
        KeWaitForSingleObject(&Device->FormatMutex, Executive, KernelMode, FALSE, NULL);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    WriteRelaxed(FormatStereo, BOOLEAN(Wave->nChannels == 2));
    WriteRelaxed(Format16Bit, BOOLEAN(Wave->wBitsPerSample == 16));
    WriteRelaxed(Device->SamplingFrequency, ULONG(Wave->nSamplesPerSec));
    // The clock runs at the rate the format states, which the test above
    // holds to the link's.
    WriteRelaxed(BytesPerSecond, ULONG(Wave->nAvgBytesPerSec));
    KeReleaseMutex(&Device->FormatMutex, FALSE);
    return STATUS_SUCCESS;
}

// Bytes per sample frame: 1, 2 or 4. The format fields change under the
// miniport's mutex while the clock reads them without it.
ULONG ScoStreamBase::BlockSize() const {
    return 1u << ((ReadRelaxed(Format16Bit) ? 1 : 0) + (ReadRelaxed(FormatStereo) ? 1 : 0));
}

SCO_CODE_SEG("PAGE")
STDMETHODIMP_(ULONG) ScoStreamBase::SetNotificationFreq(ULONG Interval, PULONG FramingSize) {
    PAGED_CODE();

    // The port must always have two frames of the buffer to work with, and
    // the timer a period of at least a millisecond: the interval is kept
    // from 1 ms to half the buffer's length in time.
    const ULONG BytesPerSecond_ = BlockSize() * ReadRelaxed(Device->SamplingFrequency);
    ULONG Longest = 1;
    if (BytesPerSecond_ != 0) {
        Longest = ReadRelaxed(BufferLength) / 2 * 1000 / BytesPerSecond_;
    }
    if (Longest < 1) {
        Longest = 1;
    }
    if (Interval < 1) {
        Interval = 1;
    } else if (Interval > Longest) {
        Interval = Longest;
    }

    // The interval is the miniport's: the next stream to run takes it.
    WriteRelaxed(Device->NotificationInterval, Interval);
    *FramingSize = BytesPerSecond_ * Interval / 1000;
    return ReadRelaxed(Device->NotificationInterval);
}

SCO_CODE_SEG("PAGE")
STDMETHODIMP_(NTSTATUS) ScoStreamBase::SetState(KSSTATE NewState) {
    PAGED_CODE();

    // The port holds a stream only once Init has succeeded, which allocated
    // the timer and its DPC.
    ASSERT(Timer != NULL && Dpc != NULL);
    if (NewState == State) {
        return STATUS_SUCCESS;
    }

    switch (NewState) {
        case KSSTATE_STOP:
            // Only a stop goes back to the start of the buffer, as the port's
            // own position does.
            StopClock(TRUE);
            KeCancelTimer(Timer);
            break;
        case KSSTATE_ACQUIRE:
            // The clock and the notifications stop; the position is kept, since
            // the port keeps its own until STOP.
            StopClock(FALSE);
            KeCancelTimer(Timer);
            break;
        case KSSTATE_PAUSE:
            // The timer keeps running: a paused stream still notifies the port.
            StopClock(FALSE);
            break;
        case KSSTATE_RUN: {
            StartClock();
            // A positive due time is an absolute system time; this one is long
            // past, so the first notification comes at once and then one every
            // interval.
            ULONG Interval = ReadRelaxed(Device->NotificationInterval);
            // SetNotificationFreq keeps the interval a positive timer period.
            ASSERT(static_cast<LONG>(Interval) > 0);
            LARGE_INTEGER DueTime;
            DueTime.QuadPart = static_cast<LONGLONG>(Interval);
            KeSetTimerEx(Timer, DueTime, static_cast<LONG>(Interval), Dpc);
            break;
        }
        default: return STATUS_SUCCESS;
    }
    State = NewState;
    return STATUS_SUCCESS;
}

void ScoStreamBase::StartClock() {
    KIRQL OldIrql;
    KeAcquireSpinLock(&ClockLock, &OldIrql);
    LastInterruptTime = KeQueryInterruptTime();
    ClockRunning = TRUE;
    KeReleaseSpinLock(&ClockLock, OldIrql);
}

void ScoStreamBase::StopClock(BOOLEAN Rewind) {
    KIRQL OldIrql;
    KeAcquireSpinLock(&ClockLock, &OldIrql);
    if (Rewind) {
        // Back to the start as a new stream: the fractions of a byte the
        // run before dropped are not the next run's.
        DmaPosition = 0;
        PositionRemainder = 0;
    } else {
        // The position stays where the clock stops, not where it was last
        // asked: the time run since then is the stream's too.
        (void)AdvanceClock();
    }
    ClockRunning = FALSE;
    KeReleaseSpinLock(&ClockLock, OldIrql);
}

STDMETHODIMP_(NTSTATUS) ScoStreamBase::GetPosition(PULONG Position) {
    KIRQL OldIrql;
    KeAcquireSpinLock(&ClockLock, &OldIrql);
    const ULONG Current = AdvanceClock();
    KeReleaseSpinLock(&ClockLock, OldIrql);
    *Position = Current;
    return STATUS_SUCCESS;
}

ULONG ScoStreamBase::AdvanceClock() {
    ULONG Current = DmaPosition;
    const ULONG Length = ReadRelaxed(BufferLength);
    // A stream without a buffer has no place to move to.
    if (ClockRunning && Length != 0) {
        const ULONGLONG Now = KeQueryInterruptTime();
        const LONGLONG Elapsed = static_cast<LONGLONG>(Now - LastInterruptTime);
        const ULONG Rate = ReadRelaxed(BytesPerSecond);

        // The bytes the clock moved, and the fraction of a byte this call
        // drops (kept for this stream alone). The port asks every
        // notification interval, so the gap and its bytes nearly always fit
        // in 32 bits, where dividing by a constant is a multiplication; a
        // long stall takes the 64-bit division.
        ULONG Bytes;
        LONG Dropped;
        const ULONGLONG Product = static_cast<ULONGLONG>(Rate) * static_cast<ULONG>(Elapsed);
        if (static_cast<ULONGLONG>(Elapsed) <= 0xFFFFFFFFu && Product <= 0xFFFFFFFFu) {
            Bytes = static_cast<ULONG>(Product) / static_cast<ULONG>(WAVE_UNITS_PER_SECOND);
            Dropped = static_cast<LONG>(static_cast<ULONG>(Elapsed) % ULONG(WAVE_BYTE_TIME));
        } else {
            const LONGLONG Moved = static_cast<LONGLONG>(Rate) * Elapsed / WAVE_UNITS_PER_SECOND;
            // A gap of more bytes than 32 bits hold (days of a stall) wraps
            // in the buffer as a whole, not by its low 32 bits; what is left
            // past the whole wraps is below the length, so 32 bits hold it.
            const ULONG Wraps = static_cast<ULONG>(Moved / static_cast<LONGLONG>(Length));
            Bytes =
                Moved >= 0 ? static_cast<ULONG>(Moved) - Wraps * Length : static_cast<ULONG>(Moved);
            const LONGLONG ByteTimes = Elapsed / WAVE_BYTE_TIME;
            Dropped = static_cast<LONG>(Elapsed - ByteTimes * WAVE_BYTE_TIME);
        }
        LONG Remainder = PositionRemainder + Dropped;
        ULONG Extra = 0;
        if (Remainder > WAVE_SAMPLE_TIME) {
            Remainder -= WAVE_SAMPLE_TIME;
            Extra = WAVE_SAMPLE_BYTES;
        }
        PositionRemainder = Remainder;

        // Nearly always within one length of the buffer's end: a subtraction
        // instead of a division.
        Current = Bytes + Extra + Current;
        if (Current >= Length) {
            Current -= Length;
            if (Current >= Length) {
                Current %= Length;
            }
        }
        DmaPosition = Current;
        LastInterruptTime = Now;
    }
    return Current;
}

STDMETHODIMP_(NTSTATUS) ScoStreamBase::NormalizePhysicalPosition(PLONGLONG PhysicalPosition) {
    LONG UnitsPerBlock = static_cast<LONG>(WAVE_UNITS_PER_SECOND) / static_cast<LONG>(BlockSize());
    const LONGLONG Rate = static_cast<LONGLONG>(ReadRelaxed(Device->SamplingFrequency));
    // The quotient by the rate and its remainder apart, so that a position
    // of years of streaming does not overflow the product.
    const LONGLONG Seconds = *PhysicalPosition / Rate;
    const LONGLONG Rest = *PhysicalPosition - Seconds * Rate;
    *PhysicalPosition = static_cast<LONGLONG>(UnitsPerBlock) * Seconds +
                        static_cast<LONGLONG>(UnitsPerBlock) * Rest / Rate;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) ScoStreamBase::Silence(PVOID Buffer, ULONG ByteCount) {
    // Only what passes through CopyTo reaches the transport; the DMA buffer
    // is never played by itself, so there is nothing to silence.
    (void)Buffer;
    (void)ByteCount;
}

VOID NTAPI StreamTimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                          PVOID SystemArgument2) {
    (void)Dpc;
    (void)SystemArgument1;
    (void)SystemArgument2;
    ScoWaveDevice* Device = static_cast<ScoWaveDevice*>(DeferredContext);
    Device->Port->Notify(Device->ServiceGroup);
}
