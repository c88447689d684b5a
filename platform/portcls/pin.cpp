// A wave-cyclic pin: the stream the miniport made for it, the state walk,
// and the service pass that moves audio between the client's buffers and
// the cyclic DMA buffer each time the stream's service group is notified.
#include <algorithm>
#include <cstring>

#include "portcls/pc_internal.h"

namespace portcls::detail {

PinSink::PinSink(std::shared_ptr<FilterInstance> owner, ULONG pin, bool isCapture,
                 const PinOptions& pinOptions)
    : filter(std::move(owner)), pinId(pin), capture(isCapture), options(pinOptions) {}

PinSink::~PinSink() = default;

STDMETHODIMP_(NTSTATUS) PinSink::QueryInterface(REFIID iid, PVOID* out) {
    if (out == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IServiceSink)) {
        *out = static_cast<IServiceSink*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

PHYSICAL_ADDRESS ChannelPhysicalAddress(PDMACHANNEL channel) {
    PHYSICAL_ADDRESS address;
    address.QuadPart = 0;
    PPHYSICAL_ADDRESS answered = channel->PhysicalAddress(&address);
    return *answered;
}

NTSTATUS PinSink::Open(const KSDATAFORMAT* format, ULONG formatSize) {
    std::lock_guard<PassLock> hold(lock);
    PMINIPORTWAVECYCLIC miniport = filter->port->waveMiniport;
    // The stream gets the port's own copy of the format, of the size given.
    formatCopy.assign(reinterpret_cast<const UCHAR*>(format),
                      reinterpret_cast<const UCHAR*>(format) + formatSize);
    PKSDATAFORMAT streamFormat = reinterpret_cast<PKSDATAFORMAT>(formatCopy.data());

    PMINIPORTWAVECYCLICSTREAM newStream = nullptr;
    PDMACHANNEL newDma = nullptr;
    PSERVICEGROUP newGroup = nullptr;
    ClearError();
    RequirePassive("NewStream");
    NTSTATUS status = miniport->NewStream(&newStream, nullptr, NonPagedPool, pinId,
                                          capture ? TRUE : FALSE, streamFormat, &newDma, &newGroup);
    if (km::Tracing()) {
        km::Trace("pin " + std::to_string(pinId) + ": IMiniportWaveCyclic::NewStream(" +
                  (capture ? "capture" : "render") + ") -> " + StatusText(status));
    }
    if (!NT_SUCCESS(status))
        return status;
    stream = newStream;
    dma = newDma;
    group = newGroup;
    if (stream == nullptr || dma == nullptr) {
        closed = true;
        ReleaseAndClear(stream);
        ReleaseAndClear(dma);
        ReleaseAndClear(group);
        return Refuse(STATUS_UNSUCCESSFUL, "NewStream succeeded without a stream or a DMA channel");
    }
    if (group != nullptr)
        group->AddMember(this);

    notificationInterval =
        stream->SetNotificationFreq(options.notificationIntervalMs, &framingSize);
    allocatedBufferSize = dma->AllocatedBufferSize();
    bufferSize = dma->BufferSize();
    buffer = static_cast<PUCHAR>(dma->SystemAddress());
    physicalAddress = ChannelPhysicalAddress(dma);
    // The cyclic buffer holds a whole number of notification frames.
    if (framingSize != 0 && bufferSize > framingSize && bufferSize % framingSize != 0) {
        dma->SetBufferSize(bufferSize - bufferSize % framingSize);
        bufferSize = dma->BufferSize();
    }
    if (buffer == nullptr || bufferSize == 0) {
        Close();
        return Refuse(STATUS_INSUFFICIENT_RESOURCES, "the stream's DMA channel has no buffer");
    }
    const WAVEFORMATEX* wave = WaveFormatOf(streamFormat, formatSize);
    blockAlign = (wave != nullptr && wave->nBlockAlign != 0) ? wave->nBlockAlign : 1;
    return STATUS_SUCCESS;
}

NTSTATUS PinSink::StepTo(KSSTATE next) {
    NTSTATUS status = stream->SetState(next);
    if (km::Tracing()) {
        km::Trace("pin " + std::to_string(pinId) + ": IMiniportWaveCyclicStream::SetState(" +
                  StateName(next) + ") from " + StateName(state) + " -> " + StatusText(status));
    }
    if (!NT_SUCCESS(status))
        return status;
    KSSTATE previous = state;
    state = next;
    if (next == KSSTATE_STOP && previous != KSSTATE_STOP) {
        // A stopped stream starts again from the start of its buffer; what the
        // client queued and has not been played is dropped, as a stop cancels
        // the client's pending writes.
        lastPosition = 0;
        queued.Clear();
        bytesWritten = bytesConsumed = bytesCaptured = bytesRead = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PinSink::SetState(KSSTATE target) {
    std::lock_guard<PassLock> hold(lock);
    if (closed)
        return Refuse(STATUS_DEVICE_REMOVED, "set state: the pin is closed");
    if (target < KSSTATE_STOP || target > KSSTATE_RUN) {
        return Refuse(STATUS_INVALID_PARAMETER,
                      "set state: " + std::to_string(int(target)) + " is no KSSTATE");
    }
    if (deviceRemoved && target > (heldByPower ? KSSTATE_RUN : state)) {
        return Refuse(STATUS_DEVICE_REMOVED,
                      "set state: the device was removed; the stream may only go down");
    }
    ClearError();
    RequirePassive("SetState");
    // Below D0 a stream goes no higher than PAUSE; RUN waits for D0.
    heldByPower = belowD0 && target == KSSTATE_RUN;
    const KSSTATE reach = heldByPower ? KSSTATE_PAUSE : target;
    while (state != reach) {
        KSSTATE next = KSSTATE(state < reach ? state + 1 : state - 1);
        NTSTATUS status = StepTo(next);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PinSink::SetFormat(const KSDATAFORMAT* format, ULONG formatSize) {
    std::lock_guard<PassLock> hold(lock);
    if (closed || filter == nullptr || deviceRemoved)
        return Refuse(STATUS_DEVICE_REMOVED, "set format: the pin is closed or its device removed");
    if (format != nullptr && formatSize == 0)
        formatSize = format->FormatSize;
    NTSTATUS status =
        MatchDataFormat(PinAt(filter->port->descriptor, pinId), pinId, format, formatSize);
    if (!NT_SUCCESS(status))
        return status;
    std::vector<UCHAR> copy(reinterpret_cast<const UCHAR*>(format),
                            reinterpret_cast<const UCHAR*>(format) + formatSize);
    ClearError();
    RequirePassive("SetFormat");
    status = stream->SetFormat(reinterpret_cast<PKSDATAFORMAT>(copy.data()));
    if (!NT_SUCCESS(status))
        return status;
    formatCopy.swap(copy);
    const WAVEFORMATEX* wave =
        WaveFormatOf(reinterpret_cast<PKSDATAFORMAT>(formatCopy.data()), formatSize);
    blockAlign = (wave != nullptr && wave->nBlockAlign != 0) ? wave->nBlockAlign : 1;
    return STATUS_SUCCESS;
}

void PinSink::Close() {
    std::shared_ptr<FilterInstance> owner;
    PMINIPORTWAVECYCLICSTREAM oldStream;
    PDMACHANNEL oldDma;
    PSERVICEGROUP oldGroup;
    {
        std::lock_guard<PassLock> hold(lock);
        if (closed && stream == nullptr) {
            owner = std::move(filter);
            return;
        }
        if (stream != nullptr) {
            while (state != KSSTATE_STOP) {
                if (!NT_SUCCESS(StepTo(KSSTATE(state - 1))))
                    break;
            }
        }
        closed = true;
        owner = std::move(filter);
        oldStream = stream;
        oldDma = dma;
        oldGroup = group;
        stream = nullptr;
        dma = nullptr;
        group = nullptr;
        buffer = nullptr;
    }
    // Outside the pin's lock: a service pass may be waiting for it, and the
    // stream's destruction may wait for that pass's DPC to finish.
    if (oldGroup != nullptr)
        oldGroup->RemoveMember(this);
    ReleaseAndClear(oldStream);
    ReleaseAndClear(oldDma);
    ReleaseAndClear(oldGroup);
    if (owner != nullptr && owner->port != nullptr && counted) {
        counted = false;
        owner->pinCounts[pinId]--;
        owner->port->globalPinCounts[pinId]--;
        auto it = std::find(owner->pins.begin(), owner->pins.end(), this);
        if (it != owner->pins.end()) {
            owner->pins.erase(it);
            Release(); // the filter's reference; the caller still holds one
        }
    }
}

NTSTATUS PinSink::Write(const void* data, size_t size) {
    std::lock_guard<PassLock> hold(lock);
    if (closed || deviceRemoved)
        return Refuse(STATUS_DEVICE_REMOVED, "write: the pin is closed or its device removed");
    if (capture)
        return Refuse(STATUS_INVALID_DEVICE_REQUEST, "write: a capture pin takes no data");
    if (data == nullptr)
        return size == 0 ? STATUS_SUCCESS : Refuse(STATUS_INVALID_PARAMETER, "write: no data");
    queued.Append(data, size);
    bytesWritten += size;
    return STATUS_SUCCESS;
}

size_t PinSink::Read(void* data, size_t size) {
    std::lock_guard<PassLock> hold(lock);
    if (!capture || data == nullptr)
        return 0;
    size_t n = std::min(size, captured.Size());
    if (n != 0)
        std::memcpy(data, captured.Data(), n);
    captured.Consume(n);
    bytesRead += n;
    return n;
}

void PinSink::MoveRegion(ULONG offset, ULONG length) {
    counts.regions++;
    PUCHAR region = buffer + offset;
    if (!capture) {
        ULONG available = WholeFrames(ULONG(std::min<size_t>(length, queued.Size())));
        if (available != 0) {
            // The stream reads the client's bytes where they are queued.
            dma->CopyTo(region, const_cast<UCHAR*>(queued.Data()), available);
            queued.Consume(available);
            counts.copyToCalls++;
            counts.copyToBytes += available;
            bytesConsumed += available;
        }
        if (available < length) {
            stream->Silence(region + available, length - available);
            counts.silenceCalls++;
            counts.silenceBytes += length - available;
        }
        return;
    }
    KeepCaptured(region, length);
    counts.copyFromCalls++;
    counts.copyFromBytes += length;
    bytesCaptured += length;
}

// The stream copies a capture region straight to the end of the client's
// queue. Bytes past the pin's limit go unread, oldest first; they are
// dropped before the copy, so the queue never holds more than the limit.
void PinSink::KeepCaptured(const UCHAR* region, ULONG length) {
    const size_t limit = options.captureLimitBytes;
    if (captured.Size() + length > limit) {
        size_t drop = std::min(captured.Size() + length - limit, captured.Size());
        captured.Consume(drop);
        counts.captureDroppedBytes += drop;
    }
    dma->CopyFrom(captured.Reserve(length), const_cast<UCHAR*>(region), length);
    captured.Commit(length);
    if (captured.Size() > limit) {
        // A region longer than the limit: only its newest bytes are kept.
        size_t drop = captured.Size() - limit;
        captured.Consume(drop);
        counts.captureDroppedBytes += drop;
    }
}

void PinSink::RecordPosition(ULONG position) {
    const size_t limit = options.positionHistory;
    if (limit == 0)
        return;
    if (positions.size() < limit) {
        positions.push_back(position);
    } else {
        positions[nextPosition] = position;
        if (++nextPosition == limit)
            nextPosition = 0;
    }
}

// One service pass, at DISPATCH_LEVEL when the stream's timer DPC notified
// the port: the stream's new position says how far the hardware got, and
// the bytes between the last pass's position and this one are moved.
STDMETHODIMP_(void) PinSink::RequestService() {
    std::lock_guard<PassLock> hold(lock);
    counts.serviceRequests++;
    if (closed || stream == nullptr || state != KSSTATE_RUN)
        return;
    counts.servicePasses++;
    ULONG position = 0;
    stream->GetPosition(&position);
    if (position >= bufferSize) {
        counts.badPositions++;
        position %= bufferSize;
    }
    RecordPosition(position);
    position = WholeFrames(position);
    // Both positions lie in the buffer; the hardware may have wrapped past
    // its end since the last pass.
    ULONG length =
        position >= lastPosition ? position - lastPosition : position + bufferSize - lastPosition;
    if (length == 0)
        return;
    if (lastPosition + length > bufferSize) {
        ULONG first = bufferSize - lastPosition;
        counts.splitRegions++;
        MoveRegion(lastPosition, first);
        MoveRegion(0, length - first);
    } else {
        MoveRegion(lastPosition, length);
    }
    lastPosition = position;
}

} // namespace portcls::detail

// ---------------------------------------------------------------- host API

namespace portcls {

using namespace detail;

KsPin::KsPin(PinSink* sink) : sink_(sink) {}

KsPin::~KsPin() {
    Close();
    sink_->Release();
}

ULONG KsPin::PinId() const {
    return sink_->pinId;
}
bool KsPin::Capture() const {
    return sink_->capture;
}

NTSTATUS KsPin::SetState(KSSTATE state) {
    ClearError();
    return sink_->SetState(state);
}

KSSTATE KsPin::State() const {
    std::lock_guard<PassLock> hold(sink_->lock);
    return sink_->state;
}

NTSTATUS KsPin::SetFormat(const KSDATAFORMAT* format, ULONG formatSize) {
    ClearError();
    return sink_->SetFormat(format, formatSize);
}

NTSTATUS KsPin::Write(const void* data, size_t size) {
    ClearError();
    return sink_->Write(data, size);
}

size_t KsPin::QueuedBytes() const {
    std::lock_guard<PassLock> hold(sink_->lock);
    return sink_->queued.Size();
}

size_t KsPin::Read(void* data, size_t size) {
    return sink_->Read(data, size);
}

size_t KsPin::CapturedBytes() const {
    std::lock_guard<PassLock> hold(sink_->lock);
    return sink_->captured.Size();
}

NTSTATUS KsPin::GetPosition(KSAUDIO_POSITION* position) const {
    if (position == nullptr)
        return Refuse(STATUS_INVALID_PARAMETER, "position: no out pointer");
    std::lock_guard<PassLock> hold(sink_->lock);
    if (sink_->capture) {
        position->PlayOffset = sink_->bytesRead;
        position->WriteOffset = sink_->bytesCaptured;
    } else {
        position->PlayOffset = sink_->bytesConsumed;
        position->WriteOffset = sink_->bytesWritten;
    }
    return STATUS_SUCCESS;
}

NTSTATUS KsPin::GetStreamPosition(ULONG* position) {
    ClearError();
    if (position == nullptr)
        return Refuse(STATUS_INVALID_PARAMETER, "stream position: no out pointer");
    std::lock_guard<PassLock> hold(sink_->lock);
    if (sink_->closed || sink_->stream == nullptr)
        return Refuse(STATUS_DEVICE_REMOVED, "stream position: the pin is closed");
    return sink_->stream->GetPosition(position);
}

std::vector<ULONG> KsPin::PositionHistory() const {
    std::lock_guard<PassLock> hold(sink_->lock);
    const std::vector<ULONG>& ring = sink_->positions;
    const auto oldest = ring.begin() + std::ptrdiff_t(sink_->nextPosition);
    std::vector<ULONG> history(oldest, ring.end());
    history.insert(history.end(), ring.begin(), oldest);
    return history;
}

ULONG KsPin::NotificationInterval() const {
    return sink_->notificationInterval;
}
ULONG KsPin::FramingSize() const {
    return sink_->framingSize;
}
ULONG KsPin::AllocatedBufferSize() const {
    return sink_->allocatedBufferSize;
}
ULONG KsPin::BufferSize() const {
    return sink_->bufferSize;
}
PHYSICAL_ADDRESS KsPin::DmaPhysicalAddress() const {
    return sink_->physicalAddress;
}

PVOID KsPin::DmaBuffer() const {
    std::lock_guard<PassLock> hold(sink_->lock);
    return sink_->buffer;
}

PinCounts KsPin::Counts() const {
    std::lock_guard<PassLock> hold(sink_->lock);
    return sink_->counts;
}

NTSTATUS KsPin::Property(REFGUID set, ULONG id, ULONG verb, void* value, ULONG* valueSize,
                         const void* instance, ULONG instanceSize) {
    ClearError();
    if (valueSize == nullptr)
        return Refuse(STATUS_INVALID_PARAMETER, "pin property: no value size");
    if (*valueSize != 0 && value == nullptr) {
        return Refuse(STATUS_INVALID_PARAMETER,
                      "pin property: a value size without a value buffer");
    }
    if (instanceSize != 0 && instance == nullptr) {
        return Refuse(STATUS_INVALID_PARAMETER,
                      "pin property: an instance size without instance data");
    }
    std::shared_ptr<FilterInstance> filter;
    {
        std::lock_guard<PassLock> hold(sink_->lock);
        filter = sink_->filter;
    }
    if (filter == nullptr)
        return Refuse(STATUS_DEVICE_REMOVED, "pin property: the pin is closed");
    auto hold = LockDevice(*filter);
    if (!Serving(filter->device) || sink_->closed || filter->port == nullptr ||
        filter->port->miniport == nullptr) {
        return Refuse(STATUS_DEVICE_REMOVED, "pin property: the pin is closed");
    }
    std::vector<UCHAR> request(sizeof(KSPROPERTY) + instanceSize);
    KSPROPERTY head{};
    head.Set = set;
    head.Id = id;
    head.Flags = verb;
    std::memcpy(request.data(), &head, sizeof(head));
    if (instanceSize != 0)
        std::memcpy(request.data() + sizeof(head), instance, instanceSize);
    return PortProperty(filter.get(), sink_, request.data(), ULONG(request.size()), value,
                        valueSize);
}

PMINIPORTWAVECYCLICSTREAM KsPin::Stream() const {
    std::lock_guard<PassLock> hold(sink_->lock);
    return sink_->stream;
}

PDMACHANNEL KsPin::DmaChannel() const {
    std::lock_guard<PassLock> hold(sink_->lock);
    return sink_->dma;
}

void KsPin::Close() {
    std::shared_ptr<FilterInstance> filter;
    {
        std::lock_guard<PassLock> hold(sink_->lock);
        filter = sink_->filter;
    }
    if (filter != nullptr) {
        auto hold = LockDevice(*filter);
        sink_->Close();
    } else {
        sink_->Close();
    }
    filter.reset();
    // The handle goes last: after a surprise removal its close may be the
    // one the removal waits for.
    if (sink_->deviceGate != nullptr)
        ReleaseHandle(sink_->deviceObject, sink_->deviceGate, &sink_->handleOpen);
}

bool KsPin::IsClosed() const {
    std::lock_guard<PassLock> hold(sink_->lock);
    return sink_->closed;
}

} // namespace portcls
