// A wave-cyclic pin: the stream the miniport made for it, the state walk,
// and the service pass that moves audio between the client's buffers and
// the cyclic DMA buffer each time the stream's service group is notified.
#include <algorithm>
#include <cstring>

#include "portcls/pc_internal.h"

namespace portcls::detail {

PinSink::PinSink(std::shared_ptr<FilterInstance> owner, ULONG pin, bool isCapture,
                 const PinOptions& pinOptions)
    : capture(isCapture), options(pinOptions), filter(std::move(owner)), pinId(pin) {}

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
    SetPacing();
    positions = std::make_unique<ULONG[]>(options.positionHistory);
    return STATUS_SUCCESS;
}

// The render lead: 40 ms of the format's bytes, silence written when less
// than 30 ms of data is ahead. A notification interval longer than that
// (the model's option; the platform's port asks for 10 ms) would have the
// stream play past the lead between passes, so the lead is then a whole
// notification frame. Either way it stays a frame short of the whole
// buffer, so that what the port writes ahead never reaches what is played.
void PinSink::SetPacing() {
    const WAVEFORMATEX* wave =
        WaveFormatOf(reinterpret_cast<PKSDATAFORMAT>(formatCopy.data()), ULONG(formatCopy.size()));
    const ULONG perSecond = wave != nullptr ? wave->nAvgBytesPerSec : 0;
    ULONG lead = WholeFrames(ULONG(uint64_t(perSecond) * 40 / 1000));
    ULONG low = WholeFrames(ULONG(uint64_t(perSecond) * 30 / 1000));
    if (framingSize > lead) {
        lead = WholeFrames(framingSize);
        low = WholeFrames(lead / 4 * 3);
    }
    const ULONG room = bufferSize > framingSize ? bufferSize - framingSize : bufferSize / 2;
    if (lead > room) {
        lead = WholeFrames(room);
        low = WholeFrames(lead / 4 * 3);
    }
    leadBytes = lead;
    lowWaterBytes = low;
}

NTSTATUS PinSink::StepTo(KSSTATE next) {
    if (next == KSSTATE_RUN && !capture) {
        // The port fills the lead before the stream runs, so that the
        // hardware starts on data: up to 40 ms of the client's, and silence
        // for the rest when the client has given less than 30 ms. It does so
        // under its data path's spin lock, as it does every pass.
        const KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
        RenderPass(ReadPosition());
        KfLowerIrql(old);
    }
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
        if (!capture)
            queue.Clear();
        bufferEnds.clear();
        firstEnd = 0;
        bytesWritten = bytesCopied = bytesRead = 0;
        dataAhead = silenceAhead = 0;
        bytesPlayed = 0;
        stops++;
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
    SetPacing();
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
    if (size == 0)
        return STATUS_SUCCESS;
    queue.Append(data, size);
    bytesWritten += size;
    bufferEnds.push_back(bytesWritten); // each write is one client buffer
    if (bufferEnds.size() == 1)
        firstEnd = bytesWritten;
    return STATUS_SUCCESS;
}

size_t PinSink::Read(void* data, size_t size) {
    std::lock_guard<PassLock> hold(lock);
    if (!capture || data == nullptr)
        return 0;
    size_t n = std::min(size, queue.Size());
    if (n != 0)
        std::memcpy(data, queue.Data(), n);
    queue.Consume(n);
    bytesRead += n;
    return n;
}

void PinSink::MoveRegion(ULONG offset, ULONG length) {
    counts.regions++;
    PUCHAR region = buffer + offset;
    KeepCaptured(region, length);
    counts.copyFromCalls++;
    counts.copyFromBytes += length;
    bytesCopied += length;
}

// The stream copies a capture region straight to the end of the client's
// queue. Bytes past the pin's limit go unread, oldest first; they are
// dropped before the copy, so the queue never holds more than the limit.
void PinSink::KeepCaptured(const UCHAR* region, ULONG length) {
    const size_t limit = options.captureLimitBytes;
    if (queue.Size() + length > limit) {
        size_t drop = std::min(queue.Size() + length - limit, queue.Size());
        queue.Consume(drop);
        counts.captureDroppedBytes += drop;
    }
    dma->CopyFrom(queue.Reserve(length), const_cast<UCHAR*>(region), length);
    queue.Commit(length);
    if (queue.Size() > limit) {
        // A region longer than the limit: only its newest bytes are kept.
        size_t drop = queue.Size() - limit;
        queue.Consume(drop);
        counts.captureDroppedBytes += drop;
    }
}

void PinSink::RecordPosition(ULONG position) {
    const size_t limit = options.positionHistory;
    if (limit == 0)
        return;
    positions[nextPosition] = position;
    if (++nextPosition == limit) {
        nextPosition = 0;
        historyFull = true;
    }
}

ULONG PinSink::ReadPosition() {
    ULONG position = 0;
    stream->GetPosition(&position);
    if (position >= bufferSize) {
        counts.badPositions++;
        position %= bufferSize;
    }
    return position;
}

// The longest run of the client's data, up to `limit`, that the next copy
// may take: whole frames, and never past the end of the client buffer it
// starts in. A buffer that ends inside a frame is read on into the next
// one, so that no sample is ever split between two copies.
ULONG PinSink::NextClientChunk(ULONG limit) {
    uint64_t available = std::min<uint64_t>(limit, queue.Size());
    // Nearly always the copy lies inside the oldest buffer.
    if (firstEnd > bytesCopied && firstEnd - bytesCopied >= available)
        return WholeFrames(ULONG(available));
    while (!bufferEnds.empty() && bufferEnds.front() <= bytesCopied)
        bufferEnds.pop_front();
    firstEnd = bufferEnds.empty() ? 0 : bufferEnds.front();
    for (uint64_t end : bufferEnds) {
        const uint64_t left = end - bytesCopied;
        if (left >= available)
            break;
        if (WholeFrames(ULONG(left)) == left) {
            available = left;
            break;
        }
    }
    return WholeFrames(ULONG(available));
}

// Keeps the write position the lead ahead of play: the client's data goes
// first over any silence written ahead (the region is then handed to the
// stream a second time) and then beyond it; when the data ahead is below
// the low-water mark, the rest of the lead is written as silence.
void PinSink::FillAhead() {
    while (dataAhead < leadBytes) {
        ULONG chunk = NextClientChunk(leadBytes - dataAhead);
        if (chunk == 0)
            break;
        // Both lie below the buffer's size (the lead is shorter than the
        // buffer), so their sum wraps at most once.
        ULONG offset = lastPosition + dataAhead;
        if (offset >= bufferSize)
            offset -= bufferSize;
        if (chunk > bufferSize - offset) {
            chunk = bufferSize - offset;
            counts.splitRegions++;
        }
        // The stream reads the client's bytes where they are queued.
        dma->CopyTo(buffer + offset, const_cast<UCHAR*>(queue.Data()), chunk);
        queue.Consume(chunk);
        counts.regions++;
        counts.copyToCalls++;
        counts.copyToBytes += chunk;
        bytesCopied += chunk;
        const ULONG over = std::min(chunk, silenceAhead);
        silenceAhead -= over;
        counts.overwrittenBytes += over;
        dataAhead += chunk;
    }
    if (dataAhead >= lowWaterBytes || dataAhead + silenceAhead >= leadBytes)
        return;
    ULONG length = leadBytes - dataAhead - silenceAhead;
    ULONG offset = (lastPosition + dataAhead + silenceAhead) % bufferSize;
    silenceAhead += length;
    while (length != 0) {
        ULONG part = std::min(length, bufferSize - offset);
        if (part < length)
            counts.splitRegions++;
        stream->Silence(buffer + offset, part);
        counts.regions++;
        counts.silenceCalls++;
        counts.silenceBytes += part;
        length -= part;
        offset = 0;
    }
}

// A render pass: what the hardware played since the last one leaves the
// lead (data first, then silence), and the lead is filled again.
void PinSink::RenderPass(ULONG position) {
    position = WholeFrames(position);
    const ULONG played = Advanced(position);
    bytesPlayed += played;
    if (played <= dataAhead) {
        dataAhead -= played;
    } else {
        const ULONG intoSilence = played - dataAhead;
        dataAhead = 0;
        counts.silencePlayedBytes += std::min(intoSilence, silenceAhead);
        if (intoSilence <= silenceAhead) {
            silenceAhead -= intoSilence;
        } else {
            // The hardware ran past all that was written ahead (a pass came
            // later than the lead lasts): the port starts again from where
            // it plays now.
            counts.lateBytes += intoSilence - silenceAhead;
            silenceAhead = 0;
        }
    }
    lastPosition = position;
    FillAhead();
}

// One service pass, at DISPATCH_LEVEL from the service group's DPC: the
// stream's new position says how far the hardware got. A render pass
// refills the lead; a capture pass moves the bytes between the last pass's
// position and this one.
STDMETHODIMP_(void) PinSink::RequestService() {
    std::lock_guard<PassLock> hold(lock);
    counts.serviceRequests++;
    if (closed || stream == nullptr || state != KSSTATE_RUN)
        return;
    counts.servicePasses++;
    ULONG position = ReadPosition();
    RecordPosition(position);
    if (!capture) {
        RenderPass(position);
        return;
    }
    position = WholeFrames(position);
    // Both positions lie in the buffer; the hardware may have wrapped past
    // its end since the last pass.
    ULONG length = Advanced(position);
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

// The position a client reads: the port asks the stream at PASSIVE_LEVEL,
// holding none of the data path's locks, so the call may meet a service
// pass's on another processor. The pass's accounting is taken first: a
// pass that runs after it only moves lastPosition on towards the stream's
// answer, which therefore lies at or past it.
//   render: PlayOffset is the stream's bytes played since the last stop,
//           WriteOffset the bytes the client has written.
//   capture: PlayOffset is the stream's bytes recorded since the last stop,
//           WriteOffset the bytes the port has copied out for the client.
// The pins stream the client's buffers one after another, never as one
// looped buffer, so there is no position to set: a set is refused.
NTSTATUS PinSink::PositionProperty(ULONG verb, void* value, ULONG* valueSize) {
    if (verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        const ULONG given = *valueSize;
        if (given < sizeof(ULONG)) {
            *valueSize = sizeof(ULONG);
            return given == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
        }
        const ULONG access = KSPROPERTY_TYPE_GET;
        std::memcpy(value, &access, sizeof access);
        *valueSize = sizeof access;
        return STATUS_SUCCESS;
    }
    if (verb != KSPROPERTY_TYPE_GET) {
        return Refuse(STATUS_INVALID_DEVICE_REQUEST,
                      "audio position: the port sets no position on a streaming pin");
    }
    const ULONG capacity = *valueSize;
    *valueSize = sizeof(KSAUDIO_POSITION);
    if (capacity == 0)
        return STATUS_BUFFER_OVERFLOW;
    if (capacity < sizeof(KSAUDIO_POSITION)) {
        return Refuse(STATUS_BUFFER_TOO_SMALL,
                      "audio position: a value of " + std::to_string(capacity) + " bytes, not 16");
    }
    // A stop between the look at the accounting and the stream's answer
    // rewinds both, so the answer would set the old accounting against the
    // rewound position: the stream is asked again.
    PMINIPORTWAVECYCLICSTREAM asked;
    ULONG last, size, now;
    uint64_t base, written, stopsSeen;
    for (bool answered = false; !answered;) {
        {
            std::lock_guard<PassLock> hold(lock);
            if (closed || stream == nullptr)
                return Refuse(STATUS_DEVICE_REMOVED, "audio position: the pin is closed");
            asked = stream;
            last = lastPosition;
            size = bufferSize;
            base = capture ? bytesCopied : bytesPlayed;
            written = capture ? bytesCopied : bytesWritten;
            stopsSeen = stops;
        }
        ClearError();
        RequirePassive("GetPosition");
        now = 0;
        NTSTATUS status = asked->GetPosition(&now);
        if (!NT_SUCCESS(status))
            return status;
        std::lock_guard<PassLock> hold(lock);
        answered = stops == stopsSeen;
    }
    now %= size;
    KSAUDIO_POSITION answer;
    answer.PlayOffset = base + (now >= last ? now - last : now + size - last);
    answer.WriteOffset = written;
    std::memcpy(value, &answer, sizeof answer);
    return STATUS_SUCCESS;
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
    ReturnCheck returning(km::ReturnTo::SystemService, "a pin state request");
    ClearError();
    return sink_->SetState(state);
}

KSSTATE KsPin::State() const {
    std::lock_guard<PassLock> hold(sink_->lock);
    return sink_->state;
}

NTSTATUS KsPin::SetFormat(const KSDATAFORMAT* format, ULONG formatSize) {
    ReturnCheck returning(km::ReturnTo::SystemService, "a pin format request");
    ClearError();
    return sink_->SetFormat(format, formatSize);
}

NTSTATUS KsPin::Write(const void* data, size_t size) {
    ReturnCheck returning(km::ReturnTo::SystemService, "a pin write");
    ClearError();
    return sink_->Write(data, size);
}

size_t KsPin::QueuedBytes() const {
    std::lock_guard<PassLock> hold(sink_->lock);
    return sink_->capture ? 0 : sink_->queue.Size();
}

size_t KsPin::Read(void* data, size_t size) {
    return sink_->Read(data, size);
}

size_t KsPin::CapturedBytes() const {
    std::lock_guard<PassLock> hold(sink_->lock);
    return sink_->capture ? sink_->queue.Size() : 0;
}

NTSTATUS KsPin::GetPosition(KSAUDIO_POSITION* position) const {
    if (position == nullptr)
        return Refuse(STATUS_INVALID_PARAMETER, "position: no out pointer");
    std::lock_guard<PassLock> hold(sink_->lock);
    if (sink_->capture) {
        position->PlayOffset = sink_->bytesRead;
        position->WriteOffset = sink_->bytesCopied;
    } else {
        position->PlayOffset = sink_->bytesCopied;
        position->WriteOffset = sink_->bytesWritten;
    }
    return STATUS_SUCCESS;
}

NTSTATUS KsPin::AudioPosition(KSAUDIO_POSITION* position) {
    if (position == nullptr)
        return Refuse(STATUS_INVALID_PARAMETER, "audio position: no out pointer");
    ULONG size = sizeof(*position);
    return Property(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET, position,
                    &size);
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
    const ULONG* ring = sink_->positions.get();
    const ULONG* next = ring + sink_->nextPosition;
    if (!sink_->historyFull)
        return std::vector<ULONG>(ring, next);
    std::vector<ULONG> history(next, ring + sink_->options.positionHistory);
    history.insert(history.end(), ring, next);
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
    ReturnCheck returning(km::ReturnTo::SystemService, "a pin property request");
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
    // The port answers the position itself; the stream stays open while the
    // device's lock is held.
    if (IsEqualGUID(set, KSPROPSETID_Audio) && id == KSPROPERTY_AUDIO_POSITION)
        return sink_->PositionProperty(verb, value, valueSize);
    std::vector<UCHAR> request(sizeof(KSPROPERTY) + instanceSize);
    KSPROPERTY head{};
    head.Set = set;
    head.Id = id;
    head.Flags = verb;
    std::memcpy(request.data(), &head, sizeof(head));
    if (instanceSize != 0)
        std::memcpy(request.data() + sizeof(head), instance, instanceSize);
    return PortProperty(hold, filter.get(), sink_, request.data(), ULONG(request.size()), value,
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
    ReturnCheck returning(km::ReturnTo::SystemService, "a pin close");
    std::shared_ptr<FilterInstance> filter;
    {
        std::lock_guard<PassLock> hold(sink_->lock);
        filter = sink_->filter;
    }
    if (filter != nullptr) {
        auto hold = LockDevice(*filter);
        // A handler may be using the stream: the close waits for it.
        filter->requests->WaitIdle();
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
