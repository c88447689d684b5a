// Property requests as the port receives them: an IOCTL_KS_PROPERTY IRP
// for a filter's or a pin's handle, its buffers captured as kernel
// streaming captures them, the item found among the port's own and then in
// the miniport's automation table of the filter, the node or the pin, and
// its handler called with the IRP and the verb as the client sent it.
#include <cstring>

#include "portcls/pc_internal.h"

namespace portcls::detail {
namespace {

// Requests whose handler the calling thread is inside, on any device.
thread_local size_t inside = 0;

constexpr ULONG kVerbs = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

// The verification code the model stops with when a handler writes outside
// its value buffer.
constexpr ULONG kPropertyBufferOverrun = 0x1013;

ULONG QuadAligned(ULONG n) {
    return (n + 7) & ~7u;
}

std::string ItemName(const KSPROPERTY& property) {
    const char* name = GuidName(property.Set);
    return (name[0] ? std::string(name) : GuidToString(property.Set)) + " id " +
           std::to_string(property.Id);
}

// The item a request names: one of the port's own or one of the miniport's.
struct FoundItem {
    const PortPropertyItem* port = nullptr;
    const PCPROPERTY_ITEM* miniport = nullptr;
    ULONG verbs = 0;
};

const PCPROPERTY_ITEM* MiniportItemAt(const PCAUTOMATION_TABLE* table, ULONG i) {
    return reinterpret_cast<const PCPROPERTY_ITEM*>(
        reinterpret_cast<const UCHAR*>(table->Properties) + size_t(i) * table->PropertyItemSize);
}

NTSTATUS FindItem(const PortPropertyItem* portItems, size_t portCount,
                  const PCAUTOMATION_TABLE* table, const KSPROPERTY& property, FoundItem* found) {
    const std::string what = ItemName(property);
    const ULONG miniportCount = table != nullptr ? table->PropertyCount : 0;
    if (portCount == 0 && miniportCount == 0)
        return Refuse(STATUS_PROPSET_NOT_FOUND, what + ": no property items here");
    bool setFound = false, portSet = false;
    for (size_t i = 0; i < portCount; ++i) {
        if (!IsEqualGUID(*portItems[i].set, property.Set))
            continue;
        setFound = portSet = true;
        if (portItems[i].id == property.Id) {
            found->port = &portItems[i];
            found->verbs = portItems[i].verbs;
            return STATUS_SUCCESS;
        }
    }
    for (ULONG i = 0; i < miniportCount; ++i) {
        const PCPROPERTY_ITEM* candidate = MiniportItemAt(table, i);
        if (!IsEqualGUID(*candidate->Set, property.Set))
            continue;
        setFound = true;
        if (candidate->Id == property.Id) {
            found->miniport = candidate;
            found->verbs = candidate->Flags;
            return STATUS_SUCCESS;
        }
    }
    if (!setFound)
        return Refuse(STATUS_PROPSET_NOT_FOUND, what + ": no item of that set");
    if (portSet) {
        return Refuse(STATUS_NOT_FOUND, what + ": no item of that id in the set (the model's port "
                                               "answers only some ids of this set)");
    }
    return Refuse(STATUS_NOT_FOUND, what + ": no item of that id in the set");
}

std::string VerbText(ULONG verb) {
    std::string verbs;
    if (verb & KSPROPERTY_TYPE_GET)
        verbs += "GET";
    if (verb & KSPROPERTY_TYPE_SET)
        verbs += verbs.empty() ? "SET" : "|SET";
    if (verb & KSPROPERTY_TYPE_BASICSUPPORT)
        verbs += verbs.empty() ? "BASICSUPPORT" : "|BASICSUPPORT";
    return verbs.empty() ? Hex(verb) : verbs;
}

// Builds the IRP, captures its buffers, calls the handler and completes the
// IRP: the I/O manager copies the answer back to the client's buffer.
NTSTATUS CallHandler(std::unique_lock<std::recursive_mutex>& hold, PropertyCall& call,
                     const FoundItem& found, const void* request, ULONG requestSize, void* value) {
    PDEVICE_OBJECT fdo = call.filter->device->fdo;
    const ULONG capacity = call.capacity;
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = km::BuildClientIoControl(IOCTL_KS_PROPERTY, fdo, const_cast<void*>(request),
                                        requestSize, value, capacity, &ioStatus);
    // The I/O manager hands the IRP to the top of the device's stack, the
    // port's own device object. The model has no file objects: the stack
    // location's FileObject stays null.
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = fdo;

    // Kernel streaming captures both buffers into one system buffer: the
    // value first, the request after it at the next 8-byte boundary. The
    // client's value is copied in for a set only; any other verb finds the
    // pool's fill pattern there (the documentation is silent: the harder
    // case, a handler that reads a value it has not written sees garbage).
    const ULONG valueArea = QuadAligned(capacity);
    auto* system = new unsigned char[size_t(valueArea) + requestSize];
    std::memset(system, km::kPoolFillByte, valueArea);
    const bool set = (call.property.Flags & KSPROPERTY_TYPE_SET) != 0;
    if (set && capacity != 0)
        std::memcpy(system, value, capacity);
    std::memcpy(system + valueArea, request, requestSize);
    irp->AssociatedIrp.SystemBuffer = system;
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    if (!set && capacity != 0)
        irp->Flags |= IRP_INPUT_OPERATION; // the answer goes back to the client

    const ULONG header = requestSize - call.instanceSize;
    call.irp = irp;
    call.value = capacity != 0 ? system : nullptr;
    // A miniport's handler finds ValueSize at the buffer's size; the IRP's
    // Information, which the port's own handlers set, starts at 0.
    call.valueSize = found.port != nullptr ? 0 : capacity;
    call.instance = call.instanceSize != 0 ? system + valueArea + header : nullptr;

    ClearError();
    RequirePassive("a property handler");
    // Counted until the IRP is complete, once the lock is let go.
    struct InFlight {
        std::shared_ptr<RequestsInFlight> requests;
        ~InFlight() {
            if (requests != nullptr)
                requests->Leave();
        }
    } inFlight;
    NTSTATUS status;
    if (found.port != nullptr) {
        status = found.port->handler(call);
    } else {
        PCPROPERTY_REQUEST r{};
        r.MajorTarget = call.filter->port->miniport;
        r.MinorTarget = call.pin != nullptr ? call.pin->stream : nullptr;
        r.Node = call.node;
        r.PropertyItem = found.miniport;
        r.Verb = call.property.Flags;
        r.InstanceSize = call.instanceSize;
        r.Instance = const_cast<UCHAR*>(call.instance);
        r.ValueSize = capacity;
        r.Value = call.value;
        r.Irp = irp;
        // The port does not serialise its clients' requests: a miniport's
        // handler runs without the device's lock, beside other requests of
        // any handle (the port's own items above read the port's state, and
        // keep it).
        inFlight.requests = call.filter->requests;
        inFlight.requests->Enter();
        hold.unlock();
        status = found.miniport->Handler(&r);
        call.valueSize = r.ValueSize;
    }

    // A handler that wrote past its value buffer has run into the padding
    // or the captured request behind it.
    bool intact = std::memcmp(system + valueArea, request, requestSize) == 0;
    for (ULONG i = capacity; i < valueArea; ++i)
        intact = intact && system[i] == km::kPoolFillByte;
    if (!intact) {
        km::BugCheck(km::kDriverVerifierDetectedViolation, kPropertyBufferOverrun, (ULONG_PTR)irp,
                     capacity, 0,
                     "the handler of " + ItemName(call.property) +
                         " wrote past its value buffer of " + std::to_string(capacity) + " bytes");
    }

    NTSTATUS answered = status;
    if (status == STATUS_PENDING) {
        // PcCompletePendingPropertyRequest is not modelled.
        answered = Refuse(STATUS_NOT_IMPLEMENTED,
                          ItemName(call.property) +
                              ": the handler answered STATUS_PENDING, which the model does "
                              "not complete");
        call.valueSize = 0;
    }
    irp->IoStatus.Status = answered;
    irp->IoStatus.Information = call.valueSize;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return answered;
}

NTSTATUS Handle(std::unique_lock<std::recursive_mutex>& hold, FilterInstance* filter, PinSink* pin,
                const void* request, ULONG requestSize, void* value, ULONG* valueSize,
                PropertyCall& call) {
    const PCFILTER_DESCRIPTOR* d = filter->port->descriptor;
    std::memcpy(&call.property, request, sizeof(call.property));
    call.filter = filter;
    call.pin = pin;
    call.capacity = *valueSize;
    ULONG header = sizeof(KSPROPERTY);
    const PortPropertyItem* portItems = pin != nullptr ? kPortPinItems : kPortFilterItems;
    size_t portCount = pin != nullptr ? kPortPinItemCount : kPortFilterItemCount;
    const PCAUTOMATION_TABLE* table =
        pin != nullptr ? PinAt(d, pin->pinId)->AutomationTable : d->AutomationTable;
    if (call.property.Flags & KSPROPERTY_TYPE_TOPOLOGY) {
        if (requestSize < sizeof(KSNODEPROPERTY)) {
            return Refuse(STATUS_INVALID_BUFFER_SIZE,
                          "property: a node request shorter than a KSNODEPROPERTY");
        }
        KSNODEPROPERTY nodeProperty;
        std::memcpy(&nodeProperty, request, sizeof(nodeProperty));
        call.node = nodeProperty.NodeId;
        header = sizeof(KSNODEPROPERTY);
        if (call.node >= d->NodeCount) {
            return Refuse(STATUS_INVALID_DEVICE_REQUEST,
                          "property: node " + std::to_string(call.node) + " of " +
                              std::to_string(d->NodeCount) + " in filter \"" +
                              Narrow(filter->name.c_str()) + "\"");
        }
        // A node's items are the miniport's alone.
        table = NodeAt(d, call.node)->AutomationTable;
        portItems = nullptr;
        portCount = 0;
    }
    call.instanceSize = requestSize - header;

    FoundItem found;
    NTSTATUS status = FindItem(portItems, portCount, table, call.property, &found);
    if (!NT_SUCCESS(status))
        return status;
    // The verb is handed on as sent, KSPROPERTY_TYPE_TOPOLOGY included; what
    // it asks for must be among what the item takes.
    const ULONG verb = call.property.Flags & ~ULONG(KSPROPERTY_TYPE_TOPOLOGY);
    if (verb == 0 || (verb & ~kVerbs) != 0 || (verb & ~found.verbs) != 0) {
        return Refuse(STATUS_INVALID_DEVICE_REQUEST, ItemName(call.property) + ": verb " +
                                                         Hex(verb) + " is not among the item's " +
                                                         Hex(found.verbs & kVerbs));
    }
    return CallHandler(hold, call, found, request, requestSize, value);
}

} // namespace

NTSTATUS AnswerValue(PropertyCall& call, const void* data, ULONG size) {
    if (call.capacity == 0) {
        call.valueSize = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (call.capacity < size) {
        call.valueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(call.value, data, size);
    call.valueSize = size;
    return STATUS_SUCCESS;
}

void RequestsInFlight::Enter() {
    std::lock_guard<std::mutex> guard(lock_);
    count_++;
    inside++;
}

void RequestsInFlight::Leave() {
    std::lock_guard<std::mutex> guard(lock_);
    count_--;
    inside--;
    idle_.notify_all();
}

void RequestsInFlight::WaitIdle() {
    std::unique_lock<std::mutex> guard(lock_);
    idle_.wait(guard, [this] { return count_ <= inside; });
}

NTSTATUS PortProperty(std::unique_lock<std::recursive_mutex>& hold, FilterInstance* filter,
                      PinSink* pin, const void* request, ULONG requestSize, void* value,
                      ULONG* valueSize) {
    PropertyCall call;
    const ULONG capacity = *valueSize;
    NTSTATUS status = Handle(hold, filter, pin, request, requestSize, value, valueSize, call);
    if (call.irp != nullptr)
        *valueSize = call.valueSize; // the handler ran
    if (km::Tracing()) {
        std::string target = pin != nullptr             ? "pin"
                             : call.node == kFilterNode ? "filter"
                                                        : "node " + std::to_string(call.node);
        const std::string why = LastError();
        km::Trace("property " + VerbText(call.property.Flags & kVerbs) + " " +
                  ItemName(call.property) + " on " + target + ", instance " +
                  std::to_string(call.instanceSize) + " bytes, value " + std::to_string(capacity) +
                  " bytes -> " + StatusText(status) + ", " + std::to_string(*valueSize) + " bytes" +
                  (why.empty() ? "" : " (" + why + ")"));
    }
    return status;
}

// ---------------------------------------------------------------- a pin's own items

namespace {

NTSTATUS GetConnectionState(PropertyCall& call) {
    KSSTATE state;
    {
        std::lock_guard<PassLock> hold(call.pin->lock);
        state = call.pin->state;
    }
    return AnswerValue(call, &state, sizeof(state));
}

} // namespace

const PortPropertyItem kPortPinItems[] = {
    {&KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET, GetConnectionState},
};
const size_t kPortPinItemCount = sizeof(kPortPinItems) / sizeof(kPortPinItems[0]);

} // namespace portcls::detail
