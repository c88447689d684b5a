// The SCO transport's lower driver and the headset behind it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "headset_impl.h"
#include "kernel/kernel_model.h"

namespace headset {

using Guard = detail::HeadsetGuard;

// ---------------------------------------------------------------------------
// The data callbacks, routed here by the slot thunks at up to DISPATCH_LEVEL.

namespace {

void NoteIrql(Counts& counts) {
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > counts.maxCallbackIrql)
        counts.maxCallbackIrql = irql;
}

} // namespace

// Takes no lock itself, though the host API replaces mic and speakerFile under impl_->lock, so the
// caller has to hold that lock for both to stay valid through the call. On a closed link the bytes
// are dropped: they reach neither the totals, the speaker nor the microphone source.
void Headset::Impl::Render(ULONG byteCount, const uint8_t* buffer) {
    NoteIrql(counts);
    if (!counts.linkOpen) {
        ++counts.callsWhileClosed;
        return;
    }
    ++counts.renderCalls;
    counts.renderBytes += byteCount;
    counts.renderCrc = Crc32(buffer, byteCount, counts.renderCrc);
    if (speakerMode == SpeakerMode::Memory) {
        speakerMemory.insert(speakerMemory.end(), buffer, buffer + byteCount);
    } else if (speakerFile) {
        speakerFile->Write(buffer, byteCount);
    }
    if (mic)
        mic->Heard(buffer, byteCount);
}

void Headset::Impl::Capture(ULONG byteCount, uint8_t* buffer) {
    NoteIrql(counts);
    if (!counts.linkOpen) {
        ++counts.callsWhileClosed;
        std::memset(buffer, 0, byteCount);
        return;
    }
    ++counts.captureCalls;
    counts.captureBytes += byteCount;
    // If 48 bytes are asked for and the source has 30, the last 18 become zeros, underruns rises
    // by 1 and underrunBytes by 18, while captureBytes has already risen by the full 48. The tap
    // then sees all 48, padding included.
    const size_t got = mic ? mic->Read(buffer, byteCount) : 0;
    if (got < byteCount) {
        std::memset(buffer + got, 0, byteCount - got);
        ++counts.underruns;
        counts.underrunBytes += byteCount - got;
    }
    if (micTap)
        micTap(buffer, byteCount);
}

// ---------------------------------------------------------------------------
// The lower driver.

namespace {

// The extension holds only a pointer to the Impl, which the constructor stores there. The Impl
// belongs to the Headset and has to outlive the device's last request.
Headset::Impl* ImplOf(PDEVICE_OBJECT device) {
    return *static_cast<Headset::Impl**>(device->DeviceExtension);
}

// Carries the result out of Execute, so that the IRP is completed after Execute has let go of the
// lock.
struct Answer {
    NTSTATUS status;
    ULONG_PTR information;
};

// A request that passed the checks takes effect here, at once or from the
// completing thread.
// `injected` is a failure the fault hook chose for this request.
Answer Execute(Headset::Impl& h, ULONG code, ULONG linkValue, void* systemBuffer,
               NTSTATUS injected) {
    Guard guard(h.lock);
    if (!NT_SUCCESS(injected)) {
        ++h.counts.failedRequests;
        return {injected, 0};
    }
    if (code == kIoctlLinkControl) {
        if (!NT_SUCCESS(h.failLinkControl)) {
            ++h.counts.failedRequests;
            return {h.failLinkControl, 0};
        }
        // The link has no state the interface refuses: opening an open link
        // and closing a closed one succeed, and are counted.
        h.counts.linkOpen = linkValue == kLinkOpen;
        ++(linkValue == kLinkOpen ? h.counts.linkOpens : h.counts.linkCloses);
        return {STATUS_SUCCESS, 0};
    }
    if (!NT_SUCCESS(h.failGetCallbacks)) {
        ++h.counts.failedRequests;
        return {h.failGetCallbacks, 0};
    }
    // The nulls go into this local copy, so the slot's own callbacks stay intact and Callbacks()
    // still returns them.
    DataCallbacks out = detail::SlotCallbacks(h.slot);
    if (h.nullRender)
        out.Render = nullptr;
    if (h.nullCapture)
        out.Capture = nullptr;
    std::memcpy(systemBuffer, &out, sizeof out);
    return {STATUS_SUCCESS, sizeof out};
}

// The IRP must not be touched after IoCompleteRequest, which may free it; callers return a status
// they hold in a variable of their own.
void Complete(PIRP irp, Answer answer) {
    irp->IoStatus.Status = answer.status;
    irp->IoStatus.Information = answer.information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

std::string Hex(ULONG value, int digits = 8) {
    char text[16];
    // digits is a minimum width: Hex(7, 2) gives 0x07, and a longer value is not cut. Eight
    // digits, the prefix and the terminator need 11 of the 16 bytes.
    std::snprintf(text, sizeof text, "0x%0*lX", digits, static_cast<unsigned long>(value));
    return text;
}

// Checks a request against the transport's interface: the sizes the
// interface fixes, exactly, and a known link value. A control code of
// neither request is one the model does not carry.
NTSTATUS Check(ULONG code, const IO_STACK_LOCATION& stack, const void* systemBuffer,
               ULONG& linkValue) {
    const ULONG in = stack.Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack.Parameters.DeviceIoControl.OutputBufferLength;
    if (code == kIoctlLinkControl) {
        if (in != sizeof(ULONG) || out != 0 || systemBuffer == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        std::memcpy(&linkValue, systemBuffer, sizeof linkValue);
        if (linkValue != kLinkOpen && linkValue != kLinkClose)
            return STATUS_INVALID_PARAMETER;
        return STATUS_SUCCESS;
    }
    if (code == kIoctlGetDataCallbacks) {
        if (in != 0 || out != sizeof(DataCallbacks) || systemBuffer == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        return STATUS_SUCCESS;
    }
    return km::Unmodelled(STATUS_INVALID_DEVICE_REQUEST,
                          "headset: control code " + Hex(code) +
                              " is not modelled (the transport carries IOCTL_SCO_LINK_CONTROL " +
                              Hex(kIoctlLinkControl) + " and IOCTL_SCO_GET_DATA_CALLBACKS " +
                              Hex(kIoctlGetDataCallbacks) + ")");
}

NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    Headset::Impl& h = *ImplOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    void* systemBuffer = irp->AssociatedIrp.SystemBuffer;

    ULONG linkValue = 0;
    const NTSTATUS checked = Check(code, *stack, systemBuffer, linkValue);
    bool later;
    unsigned delay;
    {
        // Reads the mode and the delay in one locked step, so a CompleteLater call cannot come
        // between them. The lock is dropped before the request is executed or completed.
        Guard guard(h.lock);
        if (code == kIoctlLinkControl) {
            ++h.counts.linkControlRequests;
        } else if (code == kIoctlGetDataCallbacks) {
            ++h.counts.getCallbacksRequests;
        } else {
            ++h.counts.otherRequests;
        }
        if (!NT_SUCCESS(checked))
            ++h.counts.refusedRequests;
        // A request that failed its checks is answered at once even in the later mode.
        later = h.completeLater && NT_SUCCESS(checked);
        if (later)
            ++h.counts.pendedRequests;
        delay = h.delayMicroseconds;
    }
    if (!NT_SUCCESS(checked)) {
        Complete(irp, {checked, 0});
        return checked;
    }
    // A fault sweep can make the transport run out of resources on any
    // request it would have carried out.
    const NTSTATUS injected =
        km::ShouldFail(km::FaultSite::HeadsetCall, code == kIoctlLinkControl
                                                       ? "IOCTL_SCO_LINK_CONTROL"
                                                       : "IOCTL_SCO_GET_DATA_CALLBACKS")
            ? STATUS_INSUFFICIENT_RESOURCES
            : STATUS_SUCCESS;
    if (!later) {
        const Answer answer = Execute(h, code, linkValue, systemBuffer, injected);
        Complete(irp, answer);
        return answer.status;
    }

    // A Bluetooth stack completes from its own context, at DISPATCH_LEVEL.
    IoMarkIrpPending(irp);
    // The IRP had to be marked pending before this thread starts, because the thread can complete
    // it before STATUS_PENDING is returned. From here on the dispatcher must leave the IRP alone.
    std::lock_guard<std::mutex> hold(h.completionsLock);
    // h is captured by reference, so the Impl must outlive the thread, which the destructor
    // ensures by joining. The rest is copied, injected included: that fault is chosen on the
    // dispatching thread, so the sweep's count does not hang on thread timing. Execute runs only
    // after the delay and so sees the failure and null settings of that later moment.
    h.completions.emplace_back([&h, irp, code, linkValue, systemBuffer, delay, injected] {
        if (delay != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
        // The sleep comes before the raise because a thread at DISPATCH_LEVEL may not block. Both
        // the change of link state and the completion routine then run at that level.
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        Complete(irp, Execute(h, code, linkValue, systemBuffer, injected));
        KeLowerIrql(old);
    });
    return STATUS_PENDING;
}

// A physical device object answers the plug-and-play requests it knows and
// leaves the status of the others as it found it, as a bus driver does; the
// model answers none of the others (identities, relations, resources), and
// says so.
NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // IRP_MN_REMOVE_DEVICE merely succeeds: the device object stays until the Headset's destructor
    // deletes it, so the owner can still query the headset after removal.
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL: irp->IoStatus.Status = STATUS_SUCCESS; break;
        case IRP_MN_QUERY_CAPABILITIES: {
            // A bus driver answers for its child: a headset can go at any
            // moment, and sleeps in D3 whenever the system does.
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            if (caps == nullptr) {
                irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
                break;
            }
            caps->Removable = TRUE;
            caps->SurpriseRemovalOK = TRUE;
            // The working state maps to D0 and each state from PowerSystemSleeping1 on to D3, so
            // no system state leads to D1 or D2, and both are reported as unsupported below.
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s)
                caps->DeviceState[s] = PowerDeviceD3;
            caps->DeviceD1 = FALSE;
            caps->DeviceD2 = FALSE;
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        }
        default:
            km::Unmodelled(irp->IoStatus.Status,
                           "headset: plug-and-play request " + Hex(stack->MinorFunction, 2) +
                               " is not modelled; its status is left as it came");
            break;
    }
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The headset has no power states of its own in the model: every power
// request succeeds and changes nothing.
NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Every other major function (create, close, read, write, internal device
// control, ...): requests the model's transport does not carry.
NTSTATUS NTAPI DispatchUnmodelled(PDEVICE_OBJECT, PIRP irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    const NTSTATUS status =
        km::Unmodelled(STATUS_INVALID_DEVICE_REQUEST,
                       "headset: major function " + Hex(major, 2) +
                           " is not modelled (the transport carries device control, "
                           "plug and play and power)");
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

} // namespace

PDRIVER_OBJECT Headset::Driver() {
    // One transport driver for every headset, as one Bluetooth stack serves
    // every paired device; it lives as long as the process.
    static PDRIVER_OBJECT driver = [] {
        // Runs on the first call. If it throws, the static stays uninitialised and the next call
        // tries again.
        PDRIVER_OBJECT created = km::CreateDriverObject(L"\\Driver\\ScoTransport");
        if (created == nullptr) {
            throw std::runtime_error("headset: the transport's driver object cannot be created");
        }
        // Every entry gets the refusing handler first, then three are replaced; in the other order
        // the loop would overwrite them.
        for (PDRIVER_DISPATCH& dispatch : created->MajorFunction)
            dispatch = DispatchUnmodelled;
        created->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
        created->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
        created->MajorFunction[IRP_MJ_POWER] = DispatchPower;
        return created;
    }();
    return driver;
}

// ---------------------------------------------------------------------------
// The host API.

Headset::Headset() : impl_(std::make_unique<Impl>()) {
    // In place before a slot can route callbacks here, so Capture has a source from its first
    // call.
    impl_->mic = detail::MakeSilence();
    PDEVICE_OBJECT pdo = nullptr;
    const NTSTATUS status = IoCreateDevice(Driver(), sizeof(Impl*), nullptr, FILE_DEVICE_UNKNOWN,
                                           FILE_DEVICE_SECURE_OPEN, FALSE, &pdo);
    if (!NT_SUCCESS(status)) {
        throw std::runtime_error("headset: IoCreateDevice failed with status " +
                                 std::to_string(static_cast<unsigned long>(status)));
    }
    *static_cast<Impl**>(pdo->DeviceExtension) = impl_.get();
    // On Windows the I/O manager clears this flag itself only for devices made in DriverEntry.
    // Elsewhere the driver must do it, once the extension is filled, or nothing can attach to the
    // device.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    impl_->pdo = pdo;
    try {
        impl_->slot = detail::AcquireSlot(impl_.get());
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the device has to
        // be deleted here; impl_ frees itself.
        IoDeleteDevice(pdo);
        throw;
    }
}

// Threads stay in the vector after they finish, and destroying one that was not joined would end
// the process. completionsLock is held throughout, so no thread can be added between the joins and
// the clear.
void Headset::WaitForCompletions() {
    std::lock_guard<std::mutex> hold(impl_->completionsLock);
    for (std::thread& t : impl_->completions)
        t.join();
    impl_->completions.clear();
}

// The order matters: the threads use the Impl and complete requests sent to this device, so they
// are joined first. The slot is then given back while the Impl still exists, the device is
// deleted, and impl_ is freed last, as a member.
Headset::~Headset() {
    WaitForCompletions();
    detail::ReleaseSlot(impl_->slot);
    IoDeleteDevice(impl_->pdo);
}

PDEVICE_OBJECT Headset::Pdo() const {
    return impl_->pdo;
}
unsigned Headset::Slot() const {
    return impl_->slot;
}
DataCallbacks Headset::Callbacks() const {
    return detail::SlotCallbacks(impl_->slot);
}

void Headset::CompleteSynchronously() {
    Guard guard(impl_->lock);
    impl_->completeLater = false;
}

// A delay of 0 still pends the request and completes it from another thread, only without the
// sleep.
void Headset::CompleteLater(unsigned delayMicroseconds) {
    Guard guard(impl_->lock);
    impl_->completeLater = true;
    impl_->delayMicroseconds = delayMicroseconds;
}

// The failure sticks: it answers requests of that code that pass the checks until STATUS_SUCCESS
// is given, which is why that one success code is accepted while the others throw. Execute reads
// it, so a request already pended can still pick up a change.
void Headset::FailRequests(ULONG ioctl, NTSTATUS status) {
    if (ioctl != kIoctlLinkControl && ioctl != kIoctlGetDataCallbacks) {
        throw std::invalid_argument("headset: FailRequests: unknown control code");
    }
    if (status == STATUS_PENDING || (NT_SUCCESS(status) && status != STATUS_SUCCESS)) {
        throw std::invalid_argument("headset: FailRequests takes a failure status");
    }
    Guard guard(impl_->lock);
    (ioctl == kIoctlLinkControl ? impl_->failLinkControl : impl_->failGetCallbacks) = status;
}

// Both flags are set on each call, so (false, false) restores the real pointers. A client that
// already fetched its callbacks keeps what it has.
void Headset::HandOutNullCallbacks(bool render, bool capture) {
    Guard guard(impl_->lock);
    impl_->nullRender = render;
    impl_->nullCapture = capture;
}

namespace {

// The mode and the file change under one lock. Bytes already in speakerMemory stay there whatever
// the new mode is, until they are cleared or taken.
void SetSpeaker(Headset::Impl& h, SpeakerMode mode, std::unique_ptr<detail::SpeakerSink> file) {
    std::unique_ptr<detail::SpeakerSink> old;
    {
        Guard guard(h.lock);
        h.speakerMode = mode;
        old = std::move(h.speakerFile);
        h.speakerFile = std::move(file);
    }
    // The old file is closed outside the lock: closing may take a while.
}

// The swap leaves the old source in the parameter, which is destroyed after the guard, so the
// source is freed outside the lock.
void SetMic(Headset::Impl& h, std::unique_ptr<detail::MicSource> mic) {
    Guard guard(h.lock);
    std::swap(h.mic, mic);
}

} // namespace

void Headset::SpeakerToMemory() {
    SetSpeaker(*impl_, SpeakerMode::Memory, nullptr);
}
void Headset::SpeakerDiscard() {
    SetSpeaker(*impl_, SpeakerMode::Discard, nullptr);
}
void Headset::SpeakerToRawFile(const std::string& path) {
    SetSpeaker(*impl_, SpeakerMode::RawFile, detail::OpenRawSink(path));
}
void Headset::SpeakerToWavFile(const std::string& path) {
    SetSpeaker(*impl_, SpeakerMode::WavFile, detail::OpenWavSink(path));
}

SpeakerMode Headset::Speaker() const {
    Guard guard(impl_->lock);
    return impl_->speakerMode;
}

std::vector<uint8_t> Headset::SpeakerBytes() const {
    Guard guard(impl_->lock);
    return impl_->speakerMemory;
}

std::vector<int16_t> Headset::SpeakerSamples() const {
    Guard guard(impl_->lock);
    // The division drops an incomplete last sample: with two bytes a sample, 5 bytes give 2
    // samples and the fifth byte is left out.
    std::vector<int16_t> samples(impl_->speakerMemory.size() / kBytesPerSample);
    if (!samples.empty()) // an empty vector's data() may be null, which memcpy may not take
        std::memcpy(samples.data(), impl_->speakerMemory.data(), samples.size() * kBytesPerSample);
    return samples;
}

void Headset::ClearSpeaker() {
    Guard guard(impl_->lock);
    impl_->speakerMemory.clear();
}

// Capture calls the tap after its zero fill, so on an open link the tap sees exactly what the
// client gets. An empty tap switches it off.
void Headset::SetMicrophoneTap(MicrophoneTap tap) {
    Guard guard(impl_->lock);
    impl_->micTap = std::move(tap);
}

// Swapping in an empty vector takes and clears in one locked step. SpeakerBytes followed by
// ClearSpeaker would lose the bytes that arrive between the two calls.
std::vector<uint8_t> Headset::TakeSpeakerBytes() {
    std::vector<uint8_t> taken;
    Guard guard(impl_->lock);
    taken.swap(impl_->speakerMemory);
    return taken;
}

// Clearing first makes the swap leave speakerMemory empty, yet with the storage of the caller's
// vector. Passing the same vector each time lets two buffers change places instead of growing a
// new one.
void Headset::TakeSpeakerBytes(std::vector<uint8_t>* into) {
    into->clear();
    Guard guard(impl_->lock);
    into->swap(impl_->speakerMemory);
}

void Headset::MicSilence() {
    SetMic(*impl_, detail::MakeSilence());
}
void Headset::MicTone(double frequencyHz, double amplitude) {
    SetMic(*impl_, detail::MakeTone(frequencyHz, amplitude));
}
void Headset::MicSamples(std::vector<int16_t> samples, bool loop) {
    SetMic(*impl_, detail::MakeSamples(std::move(samples), loop));
}
void Headset::MicGenerator(SampleGenerator generator) {
    SetMic(*impl_, detail::MakeGenerator(std::move(generator)));
}
void Headset::MicWavFile(const std::string& path, bool loop) {
    SetMic(*impl_, detail::MakeSamples(ReadWavFile(path), loop));
}
void Headset::MicRawFile(const std::string& path) {
    SetMic(*impl_, detail::MakeRawStream(path));
}
void Headset::MicEcho(unsigned delaySamples) {
    SetMic(*impl_, detail::MakeEcho(delaySamples));
}

Counts Headset::GetCounts() const {
    Guard guard(impl_->lock);
    return impl_->counts;
}

bool Headset::LinkOpen() const {
    Guard guard(impl_->lock);
    return impl_->counts.linkOpen;
}

// linkOpen is state rather than a count: Render and Capture test it, so clearing it would make
// them treat an open link as closed. The CRC starts over with the rest.
void Headset::ResetCounts() {
    Guard guard(impl_->lock);
    const bool open = impl_->counts.linkOpen;
    impl_->counts = Counts{};
    impl_->counts.linkOpen = open;
}

} // namespace headset
