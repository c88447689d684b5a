// The kernel-streaming client: filter instances opened on registered
// subdevices, property requests handed to the port's dispatch, the filter's
// description, and pin creation with the port's checks of pin number,
// instance counts and the data ranges' GUIDs.
#include <algorithm>
#include <cstring>

#include "portcls/pc_internal.h"

namespace portcls::detail {

// Drops the port reference taken in KsFilter::Open if CloseFilterInstance has not done so already.
// That function sets port to null, which keeps the reference from being released twice.
FilterInstance::~FilterInstance() {
    if (port != nullptr)
        port->Unknown()->Release();
}

// Closes the pins first and lets go of the port last, so the port outlives the closing of its
// streams. The filter is still used after the pins are released, and pins hold their filter
// instance, so the caller must keep a reference of its own.
void CloseFilterInstance(FilterInstance* filter) {
    std::vector<PinSink*> pins;
    // The list is emptied before any pin is closed, so nothing that runs during Close can change
    // the vector being walked.
    pins.swap(filter->pins);
    for (PinSink* pin : pins) {
        pin->Close();
        // Gives back the reference that the filter's list has held since CreatePin.
        pin->Release();
    }
    // From here on requests are turned away by the closed flag, which they test before they follow
    // the device or port pointers cleared here.
    filter->closed = true;
    filter->device = nullptr;
    PortCommon* port = filter->port;
    filter->port = nullptr;
    if (port != nullptr)
        port->Unknown()->Release();
}

// The port holds a running stream at KSSTATE_PAUSE while the device is in a
// low-power state: it stops asking for positions and moving data, and the
// stream's own clock stops. At D0 the stream runs again from where it was.
// What a client's KSSTATE_RUN meets below D0 is not documented: the model
// takes it and keeps the stream at PAUSE until D0, so the driver sees RUN
// only in D0.
NTSTATUS PinSink::PowerDown() {
    // belowD0 is set before the early return, so it is recorded for a stream that is not running
    // as well.
    std::lock_guard<PassLock> hold(lock);
    belowD0 = true;
    if (closed || stream == nullptr || state != KSSTATE_RUN)
        return STATUS_SUCCESS;
    RequirePassive("SetState");
    NTSTATUS status = StepTo(KSSTATE_PAUSE);
    // Set only when the stream really was stepped from RUN to PAUSE. If the step fails, PowerUp
    // has nothing to resume.
    heldByPower = NT_SUCCESS(status);
    return status;
}

NTSTATUS PinSink::PowerUp() {
    std::lock_guard<PassLock> hold(lock);
    belowD0 = false;
    // A stream that the client itself had paused has no heldByPower mark and stays paused.
    if (!heldByPower)
        return STATUS_SUCCESS;
    // The mark is cleared before the state is looked at, so it is used once. If the stream has
    // been closed or has left PAUSE in the meantime, it is not set running again.
    heldByPower = false;
    if (closed || stream == nullptr || state != KSSTATE_PAUSE)
        return STATUS_SUCCESS;
    RequirePassive("SetState");
    return StepTo(KSSTATE_RUN);
}

// Takes the same lock as the power changes, so the flag cannot change in the middle of one.
void PinSink::MarkRemoved() {
    std::lock_guard<PassLock> hold(lock);
    deviceRemoved = true;
}

namespace {

// Lists the property items only; methods and events are left out. The table is walked by
// PropertyItemSize, as CheckItems does, and Set is dereferenced on the strength of that check. A
// null table gives an empty list.
std::vector<AutomationItem> ItemsOf(const PCAUTOMATION_TABLE* table) {
    std::vector<AutomationItem> items;
    if (table == nullptr)
        return items;
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
        const PCPROPERTY_ITEM* item = reinterpret_cast<const PCPROPERTY_ITEM*>(
            reinterpret_cast<const UCHAR*>(table->Properties) +
            size_t(i) * table->PropertyItemSize);
        items.push_back({*item->Set, item->Id, item->Flags});
    }
    return items;
}

// One answer for a filter that was closed under its client and for a device that no longer serves
// requests.
NTSTATUS Dead(const char* what) {
    return Refuse(STATUS_DEVICE_REMOVED,
                  std::string(what) + ": the filter's device was stopped or removed");
}

} // namespace
} // namespace portcls::detail

namespace portcls {

using namespace detail;

KsFilter::KsFilter(std::shared_ptr<FilterInstance> instance) : instance_(std::move(instance)) {}

// Pins keep their filter instance: closing the filter's handle leaves them
// streaming, as it does for a kernel-streaming client.
KsFilter::~KsFilter() {
    // Works from the device object and lock stored in the instance, not from its device pointer,
    // which CloseFilterInstance may have set to null by now.
    ReleaseHandle(instance_->fdo, instance_->deviceLock, &instance_->handleOpen);
}

NTSTATUS KsFilter::Open(PDEVICE_OBJECT fdo, const wchar_t* name, std::unique_ptr<KsFilter>* out) {
    ClearError();
    if (name == nullptr || out == nullptr)
        return Refuse(STATUS_INVALID_PARAMETER, "open: no name or out pointer");
    // LockContextOf fills this in, and the lock then lasts until Open returns, so the subdevice
    // list cannot change during the search.
    std::unique_lock<std::recursive_mutex> hold;
    DeviceContext* device = LockContextOf(fdo, &hold);
    if (device == nullptr)
        return Refuse(STATUS_INVALID_PARAMETER, "open: the device object is not one PortCls added");
    if (device->state == DeviceState::SurpriseRemoved)
        return Refuse(STATUS_DEVICE_REMOVED, "open: the device was removed");
    for (const SubdeviceRecord& record : device->subdevices) {
        // Names are compared exactly, and the first record that fits is the one opened.
        if (record.name != name)
            continue;
        auto instance = std::make_shared<FilterInstance>();
        instance->deviceLock = device->sharedLock;
        instance->requests = device->requests;
        instance->device = device;
        instance->port = record.port;
        // The instance's own reference on the port, given back by CloseFilterInstance or else by
        // the destructor.
        record.port->Unknown()->AddRef();
        instance->name = record.name;
        instance->fdo = fdo;
        // One zero for each pin. CreatePin counts this instance's open pins here, apart from the
        // port's counts, which cover all instances of the subdevice.
        instance->pinCounts.assign(record.port->descriptor->PinCount, 0);
        // The flag and the device's count of open handles are set together; the destructor passes
        // the flag to ReleaseHandle.
        instance->handleOpen = true;
        device->openHandles++;
        device->filters.push_back(instance);
        out->reset(new KsFilter(instance));
        return STATUS_SUCCESS;
    }
    return Refuse(STATUS_OBJECT_NAME_NOT_FOUND,
                  "open: the device registered no filter \"" + Narrow(name) + "\"");
}

// The arguments are checked before the lock is taken. A value size of 0 may come with a null value
// buffer, but the size pointer itself is required. The request must hold at least a KSPROPERTY,
// the part that names the set, the id and the verb.
NTSTATUS KsFilter::RawProperty(const void* request, ULONG requestSize, void* value,
                               ULONG* valueSize) {
    ReturnCheck returning(km::ReturnTo::SystemService, "a property request");
    ClearError();
    if (valueSize == nullptr)
        return Refuse(STATUS_INVALID_PARAMETER, "property: no value size");
    if (*valueSize != 0 && value == nullptr) {
        return Refuse(STATUS_INVALID_PARAMETER, "property: a value size without a value buffer");
    }
    if (request == nullptr || requestSize < sizeof(KSPROPERTY)) {
        return Refuse(STATUS_INVALID_BUFFER_SIZE,
                      "property: the request is shorter than a KSPROPERTY");
    }
    FilterInstance* filter = instance_.get();
    auto hold = LockDevice(*filter);
    // The order matters: a closed filter has a null port, and testing `closed` first keeps that
    // pointer from being followed.
    if (filter->closed || !Serving(filter->device) || filter->port->miniport == nullptr)
        return Dead("property");

    return PortProperty(hold, filter, nullptr, request, requestSize, value, valueSize);
}

// Packs the arguments into one request, header first and instance data right behind it, and sends
// it through RawProperty. A filter request starts with a KSPROPERTY, a node request with the
// longer KSNODEPROPERTY. With headers of 24 and 32 bytes, 4 bytes of instance data make requests
// of 28 and 36.
NTSTATUS KsFilter::Property(ULONG node, REFGUID set, ULONG id, ULONG verb, void* value,
                            ULONG* valueSize, const void* instance, ULONG instanceSize) {
    if (instanceSize != 0 && instance == nullptr) {
        return Refuse(STATUS_INVALID_PARAMETER, "property: an instance size without instance data");
    }
    ULONG header = node == kFilterNode ? sizeof(KSPROPERTY) : sizeof(KSNODEPROPERTY);
    std::vector<UCHAR> request(header + instanceSize);
    KSNODEPROPERTY head{};
    head.Property.Set = set;
    head.Property.Id = id;
    // The topology flag tells the receiver that a node id follows the KSPROPERTY.
    head.Property.Flags = verb | (node == kFilterNode ? 0 : KSPROPERTY_TYPE_TOPOLOGY);
    head.NodeId = node;
    // Copies only `header` bytes, so for a filter request the NodeId set above never reaches the
    // buffer.
    std::memcpy(request.data(), &head, header);
    if (instanceSize != 0)
        std::memcpy(request.data() + header, instance, instanceSize);
    return RawProperty(request.data(), ULONG(request.size()), value, valueSize);
}

// For properties that a node keeps for each channel. The request is a fixed record with the
// channel behind the node header, and the topology flag is always set, so `node` has to be a real
// node and not kFilterNode.
NTSTATUS KsFilter::ChannelProperty(ULONG node, REFGUID set, ULONG id, ULONG verb, LONG channel,
                                   void* value, ULONG* valueSize) {
    KSNODEPROPERTY_AUDIO_CHANNEL request{};
    request.NodeProperty.Property.Set = set;
    request.NodeProperty.Property.Id = id;
    request.NodeProperty.Property.Flags = verb | KSPROPERTY_TYPE_TOPOLOGY;
    request.NodeProperty.NodeId = node;
    request.Channel = channel;
    request.Reserved = 0;
    return RawProperty(&request, sizeof(request), value, valueSize);
}

// Takes a snapshot under the device lock. A filter that was closed, or a port without a
// descriptor, gives a description that holds the name alone. The descriptor's tables are read
// without checks, which relies on ValidateFilterDescriptor.
FilterDescription KsFilter::Describe() const {
    FilterDescription out;
    FilterInstance* filter = instance_.get();
    out.name = filter->name;
    auto hold = LockDevice(*filter);
    DeviceContext* device = filter->device;
    if (filter->closed || device == nullptr)
        return out;
    PortCommon* port = filter->port;
    const PCFILTER_DESCRIPTOR* d = port->descriptor;
    if (d == nullptr)
        return out;
    out.waveCyclic = port->IsWaveCyclic();
    out.properties = ItemsOf(d->AutomationTable);
    for (ULONG p = 0; p < d->PinCount; ++p) {
        const PCPIN_DESCRIPTOR* pin = PinAt(d, p);
        const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
        PinDescription pd;
        pd.id = p;
        pd.dataFlow = ks.DataFlow;
        pd.communication = ks.Communication;
        // The single = is meant: it stores whether the pointer is set and tests that at once. The
        // name below and the node names are handled the same way.
        if ((pd.hasCategory = ks.Category != nullptr))
            pd.category = *ks.Category;
        if ((pd.hasName = ks.Name != nullptr))
            pd.name = *ks.Name;
        pd.maxGlobalInstances = pin->MaxGlobalInstanceCount;
        pd.maxFilterInstances = pin->MaxFilterInstanceCount;
        pd.minFilterInstances = pin->MinFilterInstanceCount;
        pd.globalInstances = port->globalPinCounts[p];
        for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
            const KSDATARANGE* range = ks.DataRanges[r];
            DataRangeDescription rd;
            rd.formatSize = range->FormatSize;
            rd.majorFormat = range->MajorFormat;
            rd.subFormat = range->SubFormat;
            rd.specifier = range->Specifier;
            // CheckRange enforces the audio size for two specifiers only. This test admits every
            // specifier but NONE, so it has to check the size itself before the cast.
            if (range->FormatSize >= sizeof(KSDATARANGE_AUDIO) &&
                IsEqualGUID(range->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
                !IsEqualGUID(range->Specifier, KSDATAFORMAT_SPECIFIER_NONE)) {
                const KSDATARANGE_AUDIO* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
                rd.audio = true;
                rd.maximumChannels = audio->MaximumChannels;
                rd.minimumBitsPerSample = audio->MinimumBitsPerSample;
                rd.maximumBitsPerSample = audio->MaximumBitsPerSample;
                rd.minimumSampleFrequency = audio->MinimumSampleFrequency;
                rd.maximumSampleFrequency = audio->MaximumSampleFrequency;
            }
            pd.dataRanges.push_back(rd);
        }
        pd.properties = ItemsOf(pin->AutomationTable);
        out.pins.push_back(pd);
    }
    for (ULONG n = 0; n < d->NodeCount; ++n) {
        const PCNODE_DESCRIPTOR* node = NodeAt(d, n);
        NodeDescription nd;
        nd.id = n;
        nd.type = *node->Type;
        if ((nd.hasName = node->Name != nullptr))
            nd.name = *node->Name;
        nd.properties = ItemsOf(node->AutomationTable);
        out.nodes.push_back(nd);
    }
    // With no connections the range is empty, even when the table pointer is null.
    out.connections.assign(d->Connections, d->Connections + d->ConnectionCount);
    if (d->CategoryCount != 0)
        out.categories.assign(d->Categories, d->Categories + d->CategoryCount);
    // Takes a connection when this port is at either end, so the same one shows up in the
    // descriptions of both filters.
    for (const ConnectionRecord& c : device->connections) {
        if (c.from == port || c.to == port) {
            out.physicalConnections.push_back(
                {RegisteredName(device, c.from), c.fromPin, RegisteredName(device, c.to), c.toPin});
        }
    }
    return out;
}

// Runs the checks from the cheapest to the one with effects: pin number, kind of port,
// communication, instance counts, format, options, and then power and the stream itself. Nothing
// is counted or listed until the stream is open, so a refusal has no count to undo.
NTSTATUS KsFilter::CreatePin(ULONG pinId, const KSDATAFORMAT* format, std::unique_ptr<KsPin>* out,
                             const PinOptions& options, ULONG formatSize) {
    ReturnCheck returning(km::ReturnTo::SystemService, "a pin creation");
    ClearError();
    if (out == nullptr)
        return Refuse(STATUS_INVALID_PARAMETER, "create pin: no out pointer");
    FilterInstance* filter = instance_.get();
    auto hold = LockDevice(*filter);
    // The port may be null here; it is followed only after the closed test in the next statement.
    PortCommon* port = filter->port;
    if (filter->closed || !Serving(filter->device) || port->miniport == nullptr)
        return Dead("create pin");
    const PCFILTER_DESCRIPTOR* d = port->descriptor;
    std::string where =
        "create pin " + std::to_string(pinId) + " on \"" + Narrow(filter->name.c_str()) + "\": ";
    // Has to come before PinAt and the count vectors, none of which test the index.
    if (pinId >= d->PinCount) {
        return Refuse(STATUS_INVALID_PARAMETER,
                      where + "the filter has " + std::to_string(d->PinCount) + " pins");
    }
    const PCPIN_DESCRIPTOR* pin = PinAt(d, pinId);
    if (!port->IsWaveCyclic()) {
        return Refuse(STATUS_INVALID_DEVICE_REQUEST,
                      where + "a topology filter has no streaming pins");
    }
    KSPIN_COMMUNICATION communication = pin->KsPinDescriptor.Communication;
    if (communication != KSPIN_COMMUNICATION_SINK && communication != KSPIN_COMMUNICATION_BOTH) {
        return Refuse(STATUS_INVALID_DEVICE_REQUEST,
                      where + "the pin is not one a client can connect to");
    }
    // With a maximum of 1, the first pin finds 0 open and passes and the second finds 1 and is
    // refused. An indeterminate maximum never fills up.
    auto full = [](ULONG open, ULONG max) {
        return max != KSINSTANCE_INDETERMINATE && open >= max;
    };
    if (full(filter->pinCounts[pinId], pin->MaxFilterInstanceCount)) {
        return Refuse(STATUS_DEVICE_BUSY,
                      where + std::to_string(filter->pinCounts[pinId]) +
                          " open on this filter instance, MaxFilterInstanceCount " +
                          std::to_string(pin->MaxFilterInstanceCount));
    }
    if (full(port->globalPinCounts[pinId], pin->MaxGlobalInstanceCount)) {
        return Refuse(STATUS_DEVICE_BUSY, where + std::to_string(port->globalPinCounts[pinId]) +
                                              " open on the subdevice, MaxGlobalInstanceCount " +
                                              std::to_string(pin->MaxGlobalInstanceCount));
    }
    // A formatSize of 0 means that the record's own FormatSize tells its length. A larger value
    // lets the client send bytes beyond it. A null format is left for MatchDataFormat to refuse.
    if (format != nullptr && formatSize == 0)
        formatSize = format->FormatSize;
    NTSTATUS status = MatchDataFormat(pin, pinId, format, formatSize);
    // The trace text is built only while tracing is on. LastError still holds the reason that
    // MatchDataFormat has just stored.
    if (km::Tracing()) {
        km::Trace(where + "format of " + std::to_string(formatSize) +
                  " bytes against the pin's data ranges -> " + StatusText(status) +
                  (NT_SUCCESS(status) ? "" : " (" + LastError() + ")"));
    }
    if (!NT_SUCCESS(status))
        return status;
    // The stream gets every byte the client sent, as the platform's port
    // hands the miniport the format inside the client's request: a
    // miniport that reads past FormatSize finds the client's bytes there.
    if (options.notificationIntervalMs == 0) {
        return Refuse(STATUS_INVALID_PARAMETER, where + "a notification interval of 0 ms");
    }

    // The port brings the device to D0 before it asks for a stream.
    if (filter->device->powerState != PowerDeviceD0) {
        // If the device cannot be brought to D0, the power request's status becomes the result and
        // no sink is made.
        status = SendPower(filter->fdo, IRP_MN_SET_POWER, PowerDeviceD0);
        if (!NT_SUCCESS(status))
            return status;
    }

    // Data flow is named from the filter's side: what flows out of the filter is what the client
    // reads.
    bool capture = pin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    PinSink* sink = new PinSink(instance_, pinId, capture, options);
    status = sink->Open(format, formatSize);
    if (!NT_SUCCESS(status)) {
        // Drops the only reference, the one the sink was created with, as neither the list nor a
        // KsPin has it yet.
        sink->Release();
        return status;
    }
    filter->pins.push_back(sink);
    // The sink now has two holders, the filter's list and the KsPin made below. Without the second
    // reference, the release in CloseFilterInstance could destroy a sink that the client's handle
    // still points to.
    sink->AddRef();
    filter->pinCounts[pinId]++;
    port->globalPinCounts[pinId]++;
    // Records that both counts above include this pin.
    sink->counted = true;
    sink->deviceObject = filter->fdo;
    sink->deviceGate = filter->deviceLock;
    sink->handleOpen = true;
    filter->device->openHandles++;
    out->reset(new KsPin(sink));
    return STATUS_SUCCESS;
}

} // namespace portcls
