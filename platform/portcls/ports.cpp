// PcNewPort: the topology port and the wave-cyclic port. A port's Init asks
// the miniport for its interface, initialises it, takes its filter
// descriptor and checks it; the port then holds the miniport until the
// device is stopped or removed.
#include <algorithm>
#include <type_traits>

#include "portcls/pc_internal.h"

namespace portcls::detail {

// Builds the two port objects a driver gets from PcNewPort and carries each from creation through
// Init to teardown. A shared template does nearly all the work, and the two small classes at the
// end tell it which interface it serves and whether it is wave-cyclic. Init must succeed before
// the port has a device and a miniport; Disconnect lets the miniport go, and the destructor also
// takes the port off its device's list. Interface queries made on ports are counted in a table
// shared by all ports under one mutex, through which a host can also have the next few refused.
void PortCommon::Disconnect() {
    // The fields are emptied before Release, so whatever runs inside it finds the port already
    // disconnected. A second call, such as the destructor's, finds null and releases nothing. The
    // device and deviceLock fields stay, because the destructor needs them to leave the device's
    // list.
    PMINIPORT held = miniport;
    miniport = nullptr;
    waveMiniport = nullptr;
    descriptor = nullptr;
    initialized = false;
    if (held != nullptr)
        held->Release();
}

PortCommon* PortFromUnknown(PUNKNOWN unknown) {
    if (unknown == nullptr)
        return nullptr;
    PVOID out = nullptr;
    if (!NT_SUCCESS(unknown->QueryInterface(IID_PcModelPort, &out)) || out == nullptr)
        return nullptr;
    PortCommon* port = static_cast<PortCommon*>(out);
    // The query's reference is given back at once, so the returned pointer is borrowed: it is good
    // only while somebody else keeps a reference to the port.
    port->Unknown()->Release();
    return port;
}

namespace {

// What the host asked of ports' interface queries (see PortQueries).
struct QueryRecord {
    GUID port;
    GUID queried;
    size_t made = 0;
    size_t toRefuse = 0;
};
std::mutex queryLock;
std::vector<QueryRecord> queryRecords;

// The caller must hold queryLock. The returned reference must not outlive that hold, since a later
// push_back may move the records. A pair not seen before gets a record with both counts at 0.
QueryRecord& RecordFor(const GUID& port, const GUID& queried) {
    for (QueryRecord& r : queryRecords) {
        if (IsEqualGUID(r.port, port) && IsEqualGUID(r.queried, queried))
            return r;
    }
    queryRecords.push_back(QueryRecord{port, queried});
    return queryRecords.back();
}

// Counts a driver's query; true when it is to be refused.
bool NoteQuery(const GUID& port, const GUID& queried) {
    std::lock_guard<std::mutex> hold(queryLock);
    QueryRecord& r = RecordFor(port, queried);
    // Refused queries are counted too. With toRefuse at 2, the next two queries return true and
    // bring it to 0, the third returns false, and made has grown by 3.
    r.made++;
    if (r.toRefuse == 0)
        return false;
    r.toRefuse--;
    return true;
}

// Interface fixes the COM face at compile time, while IsWaveCyclic and OwnInterface, supplied by
// the derived class, steer the shared code at run time. The two must agree, or Init would ask for
// one miniport interface and cast the answer to another.
template <class Interface>
class PortImpl : public ComObject<Interface>, public PortCommon {
public:
    PUNKNOWN Unknown() override { return static_cast<Interface*>(this); }

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* out) override {
        if (out == nullptr)
            return STATUS_INVALID_PARAMETER;
        // Tested ahead of NoteQuery, so PortFromUnknown's lookups are neither counted nor refused.
        // The pointer goes out as a PortCommon*, the very type PortFromUnknown casts the PVOID
        // back to.
        if (IsEqualGUID(iid, IID_PcModelPort)) {
            *out = static_cast<PortCommon*>(this);
        } else if (NoteQuery(OwnInterface(), iid)) {
            return STATUS_INSUFFICIENT_RESOURCES;
        } else if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPort) ||
                   IsEqualGUID(iid, OwnInterface())) {
            *out = static_cast<Interface*>(this);
        } else {
            *out = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        this->AddRef();
        return STATUS_SUCCESS;
    }

    // Nothing is recorded in the port until the miniport's Init and its descriptor have both
    // passed, so a failed Init leaves the port as it was and can be tried again.
    STDMETHODIMP_(NTSTATUS)
    Init(PDEVICE_OBJECT DeviceObject, PIRP, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
         PRESOURCELIST ResourceList) override {
        ClearError();
        RequirePassive("port Init");
        const char* kind = IsWaveCyclic() ? "wave-cyclic" : "topology";
        if (InjectFault("port Init"))
            return STATUS_INSUFFICIENT_RESOURCES;
        // Disconnect clears both fields, so a disconnected port passes this test.
        if (initialized || miniport != nullptr) {
            return Refuse(STATUS_INVALID_DEVICE_REQUEST,
                          std::string(kind) + " port Init: the port is already initialised");
        }
        DeviceContext* owner = ContextOf(DeviceObject);
        if (owner == nullptr) {
            return Refuse(STATUS_INVALID_PARAMETER,
                          std::string(kind) +
                              " port Init: the device object is not one PortCls added");
        }
        if (UnknownMiniport == nullptr) {
            return Refuse(STATUS_INVALID_PARAMETER, std::string(kind) + " port Init: no miniport");
        }

        PVOID answer = nullptr;
        const GUID& wanted = IsWaveCyclic() ? IID_IMiniportWaveCyclic : IID_IMiniportTopology;
        // The reference this query yields becomes the port's own: each failure below releases it,
        // and success keeps it in miniport until Disconnect.
        NTSTATUS status = UnknownMiniport->QueryInterface(wanted, &answer);
        if (!NT_SUCCESS(status) || answer == nullptr) {
            // A miniport that reports success but hands back null is turned into
            // STATUS_INVALID_PARAMETER, so that Init can't return a success code here.
            return Refuse(NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status,
                          std::string(kind) + " port Init: the miniport does not answer " +
                              GuidName(wanted));
        }
        PMINIPORT held;
        // A PVOID must be cast to the exact interface that was asked for before it is converted to
        // PMINIPORT. The choice is made at compile time because `this` fits only the Init of the
        // matching miniport.
        if constexpr (std::is_same_v<Interface, IPortWaveCyclic>) {
            PMINIPORTWAVECYCLIC wave = static_cast<PMINIPORTWAVECYCLIC>(answer);
            held = wave;
            status = wave->Init(UnknownAdapter, ResourceList, this);
        } else {
            PMINIPORTTOPOLOGY topology = static_cast<PMINIPORTTOPOLOGY>(answer);
            held = topology;
            status = topology->Init(UnknownAdapter, ResourceList, this);
        }
        if (!NT_SUCCESS(status)) {
            held->Release();
            return status;
        }

        PPCFILTER_DESCRIPTOR description = nullptr;
        status = held->GetDescription(&description);
        if (NT_SUCCESS(status)) {
            status = ValidateFilterDescriptor(description, IsWaveCyclic());
            // The validator's text is kept and given the kind of port as a prefix.
            if (!NT_SUCCESS(status))
                SetError(std::string(kind) + " port Init: " + LastError());
        }
        if (!NT_SUCCESS(status)) {
            held->Release();
            return status;
        }

        device = owner;
        deviceLock = owner->sharedLock;
        {
            std::lock_guard<std::recursive_mutex> hold(owner->lock);
            owner->ports.push_back(this);
        }
        miniport = held;
        waveMiniport = IsWaveCyclic() ? static_cast<PMINIPORTWAVECYCLIC>(answer) : nullptr;
        // Only the pointer is kept, not a copy, which is why Disconnect drops it together with the
        // miniport.
        descriptor = description;
        // One counter for each pin the descriptor lists, set back to zero: a PinCount of 3 gives
        // three zeros.
        globalPinCounts.assign(description->PinCount, 0);
        initialized = true;
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(NTSTATUS)
    GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) override {
        return Refuse(STATUS_NOT_SUPPORTED,
                      "IPort::GetDeviceProperty: the model has no device properties");
    }

    STDMETHODIMP_(NTSTATUS)
    NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                   ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                   ULONG CreateOptions, PULONG Disposition) override {
        // Only a successful Init sets device, and the call below needs its fdo.
        if (device == nullptr)
            return Refuse(STATUS_INVALID_DEVICE_REQUEST, "IPort::NewRegistryKey before Init");
        return PcNewRegistryKey(OutRegistryKey, OuterUnknown, RegistryKeyType, DesiredAccess,
                                device->fdo, Unknown(), ObjectAttributes, CreateOptions,
                                Disposition);
    }

protected:
    virtual const GUID& OwnInterface() const = 0;
    ~PortImpl() override {
        Disconnect();
        // A port whose Init never succeeded has no deviceLock and is on no list, so there is
        // nothing to undo.
        if (deviceLock != nullptr) {
            std::lock_guard<std::recursive_mutex> hold(*deviceLock);
            // Tested under the lock, since a null device means there is no list left to leave.
            if (device != nullptr) {
                auto& ports = device->ports;
                // Init put the port on the list without an AddRef, so the entry would dangle if it
                // stayed. The cast gives remove the same pointer type that was pushed.
                ports.erase(std::remove(ports.begin(), ports.end(), static_cast<PortCommon*>(this)),
                            ports.end());
            }
        }
    }
};

// With IsWaveCyclic false, Init asks for IID_IMiniportTopology and leaves waveMiniport null.
class TopologyPort : public PortImpl<IPortTopology> {
public:
    bool IsWaveCyclic() const override { return false; }

protected:
    const GUID& OwnInterface() const override { return IID_IPortTopology; }
};

class WaveCyclicPort : public PortImpl<IPortWaveCyclic> {
public:
    bool IsWaveCyclic() const override { return true; }

    // The stream's timer DPC calls this at DISPATCH_LEVEL: the group's DPC is
    // queued, and it services the members (the pins) after Notify returns.
    STDMETHODIMP_(VOID) Notify(PSERVICEGROUP ServiceGroup) override {
        if (ServiceGroup != nullptr)
            ServiceGroup->RequestService();
    }

    STDMETHODIMP_(NTSTATUS)
    NewSlaveDmaChannel(PDMACHANNELSLAVE* DmaChannel, PUNKNOWN, PRESOURCELIST, ULONG, ULONG, BOOLEAN,
                       DMA_SPEED) override {
        // Cleared before the refusal, so a driver that overlooks the status finds null and not a
        // stale pointer.
        if (DmaChannel != nullptr)
            *DmaChannel = nullptr;
        return Refuse(STATUS_NOT_SUPPORTED,
                      "IPortWaveCyclic::NewSlaveDmaChannel: the model has no DMA controller");
    }

    STDMETHODIMP_(NTSTATUS)
    NewMasterDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN, PRESOURCELIST, ULONG, BOOLEAN, BOOLEAN,
                        DMA_WIDTH, DMA_SPEED) override {
        if (DmaChannel != nullptr)
            *DmaChannel = nullptr;
        return Refuse(STATUS_NOT_SUPPORTED,
                      "IPortWaveCyclic::NewMasterDmaChannel: the model has no bus-master DMA");
    }

protected:
    const GUID& OwnInterface() const override { return IID_IPortWaveCyclic; }
};

} // namespace
} // namespace portcls::detail

using namespace portcls::detail;

// The new port is not yet tied to a device or miniport; the caller has to call its Init. On
// failure *OutPort is left untouched.
PORTCLASSAPI NTSTATUS NTAPI PcNewPort(PPORT* OutPort, REFCLSID ClassId) {
    RequireCallerAtPassive("PcNewPort");
    ClearError();
    if (OutPort == nullptr)
        return Refuse(STATUS_INVALID_PARAMETER, "PcNewPort: no out pointer");
    bool topology = IsEqualGUID(ClassId, CLSID_PortTopology);
    bool wave = IsEqualGUID(ClassId, CLSID_PortWaveCyclic);
    if (!topology && !wave) {
        return Refuse(STATUS_INVALID_PARAMETER, "PcNewPort: the model has no port of class " +
                                                    portcls::GuidToString(ClassId));
    }
    // Asked only once the arguments are good, so a bad call gets its own error and not the
    // injected one.
    if (InjectFault("PcNewPort"))
        return STATUS_INSUFFICIENT_RESOURCES;
    if (topology) {
        *OutPort = new TopologyPort();
    } else {
        *OutPort = new WaveCyclicPort();
    }
    return STATUS_SUCCESS;
}

namespace portcls {

// Counts refused queries as well, over all ports of that interface together. Asking about a pair
// never queried adds an empty record and returns 0.
size_t PortQueries(REFIID portInterface, REFIID queried) {
    std::lock_guard<std::mutex> hold(detail::queryLock);
    return detail::RecordFor(portInterface, queried).made;
}

// Replaces what is left of an earlier request and does not add to it: 2 followed by 1 refuses one
// query, and 0 cancels.
void RefusePortQueries(REFIID portInterface, REFIID queried, size_t count) {
    std::lock_guard<std::mutex> hold(detail::queryLock);
    detail::RecordFor(portInterface, queried).toRefuse = count;
}

} // namespace portcls
