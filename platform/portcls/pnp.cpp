// The adapter driver's side of PortCls: PcInitializeAdapterDriver and
// PcAddAdapterDevice, plug and play (start, stop, removal and the teardown
// they share), power, and the registration of subdevices, physical
// connections and power management.
#include <algorithm>
#include <cstring>
#include <map>

#include "portcls/pc_internal.h"

namespace portcls::detail {
namespace {

std::mutex& GlobalLock() {
    static std::mutex lock;
    return lock;
}
std::map<PDRIVER_OBJECT, DriverContext*>& Drivers() {
    static std::map<PDRIVER_OBJECT, DriverContext*> drivers;
    return drivers;
}
std::map<PDEVICE_OBJECT, DeviceContext*>& Devices() {
    static std::map<PDEVICE_OBJECT, DeviceContext*> devices;
    return devices;
}
// The device PcAddAdapterDevice created last, per thread (AddDevice runs on
// the caller's thread).
thread_local DeviceContext* lastAdded = nullptr;

DriverContext* DriverOf(PDRIVER_OBJECT driver) {
    std::lock_guard<std::mutex> hold(GlobalLock());
    auto it = Drivers().find(driver);
    return it == Drivers().end() ? nullptr : it->second;
}

// What the start routine gets for its resource list: the device owns no
// hardware resources, so the list is empty.
class EmptyResourceList : public ComObject<IResourceList> {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* out) override {
        if (out == nullptr)
            return STATUS_INVALID_PARAMETER;
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IResourceList)) {
            *out = static_cast<IResourceList*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) NumberOfEntries() override { return 0; }
    STDMETHODIMP_(ULONG) NumberOfEntriesOfType(CM_RESOURCE_TYPE) override { return 0; }
    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR)
    FindTranslatedEntry(CM_RESOURCE_TYPE, ULONG) override { return nullptr; }
    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR)
    FindUntranslatedEntry(CM_RESOURCE_TYPE, ULONG) override { return nullptr; }
    STDMETHODIMP_(NTSTATUS)
    AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR, PCM_PARTIAL_RESOURCE_DESCRIPTOR) override {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STDMETHODIMP_(NTSTATUS) AddEntryFromParent(IResourceList*, CM_RESOURCE_TYPE, ULONG) override {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STDMETHODIMP_(PCM_RESOURCE_LIST) TranslatedList() override { return nullptr; }
    STDMETHODIMP_(PCM_RESOURCE_LIST) UntranslatedList() override { return nullptr; }
};

// A start request as the PnP manager sends it; the start routine may look
// at it but the model does not route it down the stack.
struct StartIrp {
    IRP irp{};
    IO_STACK_LOCATION stack[2]{};
    StartIrp(PDEVICE_OBJECT fdo) {
        irp.Type = IO_TYPE_IRP;
        irp.Size = sizeof(IRP);
        irp.StackCount = 2;
        irp.CurrentLocation = 1;
        irp.Tail.Overlay.CurrentStackLocation = &stack[1];
        stack[1].MajorFunction = IRP_MJ_PNP;
        stack[1].MinorFunction = IRP_MN_START_DEVICE;
        stack[1].DeviceObject = fdo;
        irp.IoStatus.Status = STATUS_NOT_SUPPORTED;
    }
};

NTSTATUS Start(DeviceContext* device) {
    std::lock_guard<std::recursive_mutex> hold(device->lock);
    if (device->state != DeviceState::Added && device->state != DeviceState::Stopped) {
        return Refuse(STATUS_INVALID_DEVICE_STATE,
                      std::string("start: the device is ") + DeviceStateName(device->state));
    }
    // What a start that failed left registered goes before the next start.
    TearDown(device);
    StartIrp request(device->fdo);
    EmptyResourceList* resources = new EmptyResourceList();
    ClearError();
    RequirePassive("StartDevice");
    NTSTATUS status = device->startDevice(device->fdo, &request.irp, resources);
    resources->Release();
    if (NT_SUCCESS(status))
        device->state = DeviceState::Started;
    return status;
}

NTSTATUS Stop(DeviceContext* device) {
    std::lock_guard<std::recursive_mutex> hold(device->lock);
    if (device->state != DeviceState::Started) {
        return Refuse(STATUS_INVALID_DEVICE_STATE,
                      std::string("stop: the device is ") + DeviceStateName(device->state));
    }
    TearDown(device);
    device->state = DeviceState::Stopped;
    return STATUS_SUCCESS;
}

// A stop is only ever for a rebalance of resources, and the wave-cyclic port
// cannot give its streams' resources up: without the rebalance interface
// (which the model does not offer) the port fails the query, so a device
// with a wave-cyclic subdevice is never stopped. The documentation names no
// status for the refusal; the model answers STATUS_UNSUCCESSFUL.
NTSTATUS QueryStop(DeviceContext* device) {
    std::lock_guard<std::recursive_mutex> hold(device->lock);
    if (device->state != DeviceState::Started) {
        return Refuse(STATUS_INVALID_DEVICE_STATE,
                      std::string("stop: the device is ") + DeviceStateName(device->state));
    }
    for (const SubdeviceRecord& record : device->subdevices) {
        if (record.port->IsWaveCyclic()) {
            return Refuse(STATUS_UNSUCCESSFUL,
                          "stop: the port refuses the query-stop: \"" +
                              Narrow(record.name.c_str()) +
                              "\" is a wave-cyclic subdevice, which cannot be rebalanced");
        }
    }
    return STATUS_SUCCESS;
}

// Every open pin of the device, for the power and removal work (the device's
// lock is held).
std::vector<PinSink*> OpenPins(DeviceContext* device) {
    std::vector<PinSink*> pins;
    for (auto& weak : device->filters) {
        if (auto filter = weak.lock())
            pins.insert(pins.end(), filter->pins.begin(), filter->pins.end());
    }
    return pins;
}

// A surprise removal leaves the device object and every open handle in
// place until the clients close them; the removal comes after the last
// close. The documentation does not say what happens to a running stream
// meanwhile: the model takes the harder case for the driver and leaves each
// stream as it was, its timer firing and the port servicing it (the data
// path still calls the transport whose device is gone), while the clients'
// requests fail, except a pin's state going down. No status is documented
// for those refusals either; the model answers STATUS_DEVICE_REMOVED, as it
// does for a device already gone.
void SurpriseRemove(DeviceContext* device) {
    std::lock_guard<std::recursive_mutex> hold(device->lock);
    if (device->state == DeviceState::Removed)
        return;
    device->state = DeviceState::SurpriseRemoved;
    for (PinSink* pin : OpenPins(device))
        pin->MarkRemoved();
}

// The removal: everything the start made goes, the request goes on to the
// lower driver, and the device object is detached and deleted.
NTSTATUS Remove(DeviceContext* device, PIRP irp) {
    {
        std::lock_guard<std::recursive_mutex> hold(device->lock);
        TearDown(device);
        device->state = DeviceState::Removed;
        // Ports that outlive the device (a client or the driver still holds
        // them) no longer belong to it.
        for (PortCommon* port : device->ports)
            port->device = nullptr;
        device->ports.clear();
        // Still under the device's lock: a client call waiting for it finds
        // the device gone from the table once it gets it.
        std::lock_guard<std::mutex> table(GlobalLock());
        Devices().erase(device->fdo);
        auto& list = device->driver->devices;
        list.erase(std::remove(list.begin(), list.end(), device), list.end());
    }
    // Detached before the request goes down: a lower device that is itself
    // removed by it is gone once the call returns (the model deletes a device
    // object at once, where the platform defers it while one is attached).
    PDEVICE_OBJECT lower = device->lower;
    IoDetachDevice(lower);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    IofCallDriver(lower, irp);
    IoDeleteDevice(device->fdo);
    delete device;
    return STATUS_SUCCESS;
}

// The port's part of a device power change: streams that run are held at
// KSSTATE_PAUSE before the adapter hears of a state below D0, and run again
// after it hears of D0.
NTSTATUS ChangePower(DeviceContext* device, DEVICE_POWER_STATE state) {
    std::lock_guard<std::recursive_mutex> hold(device->lock);
    if (state == device->powerState)
        return STATUS_SUCCESS;
    if (device->powerState == PowerDeviceD0) {
        for (PinSink* pin : OpenPins(device)) {
            NTSTATUS paused = pin->PowerDown();
            if (!NT_SUCCESS(paused) && km::Tracing())
                km::Trace("power: a stream refused KSSTATE_PAUSE: " + StatusText(paused));
        }
    }
    if (device->power != nullptr) {
        POWER_STATE power;
        power.DeviceState = state;
        ClearError();
        RequirePassive("power management");
        device->power->PowerChangeState(power);
    }
    device->powerState = state;
    if (state == PowerDeviceD0) {
        for (PinSink* pin : OpenPins(device)) {
            NTSTATUS resumed = pin->PowerUp();
            if (!NT_SUCCESS(resumed) && km::Tracing())
                km::Trace("power: a stream refused KSSTATE_RUN: " + StatusText(resumed));
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS QueryPower(DeviceContext* device, DEVICE_POWER_STATE state) {
    std::lock_guard<std::recursive_mutex> hold(device->lock);
    if (device->power == nullptr)
        return STATUS_SUCCESS;
    POWER_STATE power;
    power.DeviceState = state;
    ClearError();
    RequirePassive("power management");
    return device->power->QueryPowerChangeState(power);
}

VOID NTAPI PortClsUnload(PDRIVER_OBJECT) {}

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A request the port has done its part of goes on to the lower driver.
NTSTATUS PassDown(DeviceContext* device, PIRP irp, NTSTATUS status = STATUS_SUCCESS) {
    irp->IoStatus.Status = status;
    IoSkipCurrentIrpStackLocation(irp);
    return IofCallDriver(device->lower, irp);
}

NTSTATUS NTAPI LowerDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a request to the lower driver first and takes it back when it
// completes there; the caller completes it.
NTSTATUS LowerFirst(DeviceContext* device, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, LowerDone, &done, TRUE, TRUE, TRUE);
    if (IofCallDriver(device->lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// The capabilities come from the bus driver below; the adapter sees them on
// the way back up and may change them.
NTSTATUS QueryCapabilities(DeviceContext* device, PIRP irp) {
    NTSTATUS status = LowerFirst(device, irp);
    PDEVICE_CAPABILITIES capabilities =
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    if (NT_SUCCESS(status) && capabilities != nullptr) {
        std::lock_guard<std::recursive_mutex> hold(device->lock);
        if (device->power != nullptr) {
            ClearError();
            RequirePassive("QueryDeviceCapabilities");
            status = device->power->QueryDeviceCapabilities(capabilities);
        }
    }
    return CompleteIrp(irp, status);
}

NTSTATUS DispatchPnp(DeviceContext* device, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE: return CompleteIrp(irp, Start(device));
        case IRP_MN_QUERY_STOP_DEVICE: {
            NTSTATUS status = QueryStop(device);
            return NT_SUCCESS(status) ? PassDown(device, irp) : CompleteIrp(irp, status);
        }
        case IRP_MN_STOP_DEVICE: {
            NTSTATUS status = Stop(device);
            return NT_SUCCESS(status) ? PassDown(device, irp) : CompleteIrp(irp, status);
        }
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE: return PassDown(device, irp);
        case IRP_MN_SURPRISE_REMOVAL: SurpriseRemove(device); return PassDown(device, irp);
        case IRP_MN_REMOVE_DEVICE: return Remove(device, irp);
        case IRP_MN_QUERY_CAPABILITIES: return QueryCapabilities(device, irp);
        default: return PassDown(device, irp, irp->IoStatus.Status);
    }
}

// Device power requests: the query asks the adapter (and is not guaranteed
// to come before a change); a change to a lower state is the port's before
// it goes down, a change to D0 goes down first, so that the bus has powered
// up before the adapter hears of it.
NTSTATUS DispatchPower(DeviceContext* device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.Power.Type != DevicePowerState)
        return PassDown(device, irp, irp->IoStatus.Status);
    DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
    if (state < PowerDeviceD0 || state > PowerDeviceD3) {
        return CompleteIrp(
            irp, Refuse(STATUS_INVALID_PARAMETER,
                        "power: device state " + std::to_string(int(state)) + " is not D0 to D3"));
    }
    switch (stack->MinorFunction) {
        case IRP_MN_QUERY_POWER: {
            NTSTATUS status = QueryPower(device, state);
            return NT_SUCCESS(status) ? PassDown(device, irp) : CompleteIrp(irp, status);
        }
        case IRP_MN_SET_POWER:
            if (state == PowerDeviceD0) {
                LowerFirst(device, irp);
                return CompleteIrp(irp, ChangePower(device, state));
            }
            ChangePower(device, state);
            return PassDown(device, irp);
        default: return PassDown(device, irp, irp->IoStatus.Status);
    }
}

// The plug and play manager's side: a request built as it builds one, sent
// to the top of the device's stack; answers the status it completed with.
NTSTATUS SendPnp(PDEVICE_OBJECT fdo, UCHAR minor, PDEVICE_CAPABILITIES capabilities = nullptr) {
    ReturnCheck returning(km::ReturnTo::SystemWorker, "a plug and play request");
    RequirePassive("plug and play");
    PIRP irp = km::NewSystemIrp(fdo->StackSize);
    IO_STATUS_BLOCK result{};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->UserIosb = &result;
    irp->UserEvent = &done;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    if (minor == IRP_MN_QUERY_CAPABILITIES)
        next->Parameters.DeviceCapabilities.Capabilities = capabilities;
    if (IofCallDriver(fdo, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return result.Status;
}

// The host's removal of a device, whatever state it is in. A started device
// without open handles is removed the orderly way (query, then removal); one
// with handles open is unplugged: the surprise removal, then every client's
// handle closed, then the removal.
NTSTATUS RemoveFromSystem(PDEVICE_OBJECT fdo) {
    DeviceState state;
    size_t handles;
    {
        std::unique_lock<std::recursive_mutex> hold;
        DeviceContext* device = LockContextOf(fdo, &hold);
        if (device == nullptr)
            return Refuse(STATUS_INVALID_PARAMETER, "remove: the device is gone");
        state = device->state;
        handles = device->openHandles;
    }
    if (state == DeviceState::Started && handles == 0) {
        NTSTATUS status = SendPnp(fdo, IRP_MN_QUERY_REMOVE_DEVICE);
        if (!NT_SUCCESS(status)) {
            SendPnp(fdo, IRP_MN_CANCEL_REMOVE_DEVICE);
            return status;
        }
    } else if (state == DeviceState::Started) {
        SendPnp(fdo, IRP_MN_SURPRISE_REMOVAL);
    }
    // The lock outlives the device the removal deletes: `gate` goes after
    // `hold` lets go.
    std::shared_ptr<std::recursive_mutex> gate;
    std::unique_lock<std::recursive_mutex> hold;
    DeviceContext* device = LockContextOf(fdo, &hold);
    if (device == nullptr)
        return STATUS_SUCCESS;
    gate = device->sharedLock;
    // The clients close what they hold; the removal's teardown walks each
    // stream down to KSSTATE_STOP and releases it.
    for (auto& weak : device->filters) {
        if (auto filter = weak.lock()) {
            filter->handleOpen = false;
            for (PinSink* pin : filter->pins)
                pin->handleOpen = false;
        }
    }
    device->openHandles = 0;
    return SendPnp(fdo, IRP_MN_REMOVE_DEVICE);
}

DeviceContext* Lookup(PDEVICE_OBJECT fdo, const char* what) {
    DeviceContext* device = ContextOf(fdo);
    if (device == nullptr)
        SetError(std::string(what) + ": the device object is not one PortCls added");
    return device;
}

} // namespace

bool Serving(const DeviceContext* device) {
    return device != nullptr && device->state == DeviceState::Started;
}

NTSTATUS SendPower(PDEVICE_OBJECT fdo, UCHAR minor, DEVICE_POWER_STATE state) {
    ReturnCheck returning(km::ReturnTo::SystemWorker, "a power request");
    RequirePassive("power");
    PIRP irp = km::NewSystemIrp(fdo->StackSize);
    IO_STATUS_BLOCK result{};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->UserIosb = &result;
    irp->UserEvent = &done;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minor;
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State.DeviceState = state;
    if (IofCallDriver(fdo, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return result.Status;
}

void ReleaseHandle(PDEVICE_OBJECT fdo, const std::shared_ptr<std::recursive_mutex>& gate,
                   bool* open) {
    if (gate == nullptr)
        return;
    // Held through the removal, so that nothing else removes the device
    // between the last close and the removal.
    std::lock_guard<std::recursive_mutex> hold(*gate);
    if (!*open)
        return;
    *open = false;
    DeviceContext* device = ContextOf(fdo);
    if (device == nullptr || device->sharedLock != gate)
        return;
    if (device->openHandles > 0)
        device->openHandles--;
    if (device->openHandles == 0 && device->state == DeviceState::SurpriseRemoved)
        SendPnp(fdo, IRP_MN_REMOVE_DEVICE);
}

DeviceContext* ContextOf(PDEVICE_OBJECT fdo) {
    if (fdo == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> hold(GlobalLock());
    auto it = Devices().find(fdo);
    return it == Devices().end() ? nullptr : it->second;
}

DeviceContext* LockContextOf(PDEVICE_OBJECT fdo, std::unique_lock<std::recursive_mutex>* hold) {
    std::shared_ptr<std::recursive_mutex> gate;
    {
        std::lock_guard<std::mutex> table(GlobalLock());
        auto it = Devices().find(fdo);
        if (fdo == nullptr || it == Devices().end())
            return nullptr;
        gate = it->second->sharedLock;
    }
    std::unique_lock<std::recursive_mutex> held(*gate);
    std::lock_guard<std::mutex> table(GlobalLock());
    auto it = Devices().find(fdo);
    // A device removed meanwhile is gone from the table; one added since at
    // the same address has a lock of its own.
    if (it == Devices().end() || it->second->sharedLock != gate)
        return nullptr;
    *hold = std::move(held);
    return it->second;
}

std::wstring RegisteredName(DeviceContext* device, PortCommon* port) {
    for (const SubdeviceRecord& record : device->subdevices) {
        if (record.port == port)
            return record.name;
    }
    return L"";
}

void TearDown(DeviceContext* device) {
    std::lock_guard<std::recursive_mutex> hold(device->lock);
    // No request enters while the lock is held; those in a handler end
    // before anything they use goes.
    device->requests->WaitIdle();
    // Streams first: each pin walks its stream down to KSSTATE_STOP and lets
    // go of it, its DMA channel and its service group.
    std::vector<std::weak_ptr<FilterInstance>> filters;
    filters.swap(device->filters);
    for (auto& weak : filters) {
        if (auto filter = weak.lock())
            CloseFilterInstance(filter.get());
    }
    device->connections.clear();
    // Then the subdevices, last registered first: each port lets go of its
    // miniport, and the registration of the port.
    std::vector<SubdeviceRecord> subdevices;
    subdevices.swap(device->subdevices);
    for (auto it = subdevices.rbegin(); it != subdevices.rend(); ++it) {
        it->port->Disconnect();
        it->port->Unknown()->Release();
    }
    // Ports whose registration never happened (a start that failed half way)
    // still hold their miniports; a disconnect may destroy ports, so the list
    // is searched afresh each time.
    for (;;) {
        auto it = std::find_if(device->ports.begin(), device->ports.end(),
                               [](PortCommon* port) { return port->miniport != nullptr; });
        if (it == device->ports.end())
            break;
        (*it)->Disconnect();
    }
    // Last, the power-management interface: usually the adapter's last
    // reference.
    ReleaseAndClear(device->power);
    device->powerState = PowerDeviceD0;
}

} // namespace portcls::detail

using namespace portcls::detail;

// ---------------------------------------------------------------- platform entry points

PORTCLASSAPI NTSTATUS NTAPI PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject,
                                                      PUNICODE_STRING RegistryPathName,
                                                      PDRIVER_ADD_DEVICE AddDevice) {
    (void)RegistryPathName;
    RequireCallerAtPassive("PcInitializeAdapterDriver");
    ClearError();
    if (DriverObject == nullptr || AddDevice == nullptr) {
        return Refuse(STATUS_INVALID_PARAMETER,
                      "PcInitializeAdapterDriver: no driver object or no AddDevice");
    }
    DriverContext* driver = DriverOf(DriverObject);
    if (driver == nullptr) {
        return Refuse(STATUS_INVALID_PARAMETER,
                      "PcInitializeAdapterDriver: the driver was not loaded by the model");
    }
    if (InjectFault("PcInitializeAdapterDriver"))
        return STATUS_INSUFFICIENT_RESOURCES;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->DriverUnload = PortClsUnload;
    for (PDRIVER_DISPATCH& dispatch : DriverObject->MajorFunction)
        dispatch = PcDispatchIrp;
    driver->initialized = true;
    return STATUS_SUCCESS;
}

PORTCLASSAPI NTSTATUS NTAPI PcAddAdapterDevice(PDRIVER_OBJECT DriverObject,
                                               PDEVICE_OBJECT PhysicalDeviceObject,
                                               PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects,
                                               ULONG DeviceExtensionSize) {
    ClearError();
    RequirePassive("PcAddAdapterDevice");
    DriverContext* driver = DriverOf(DriverObject);
    if (driver == nullptr || !driver->initialized) {
        return Refuse(STATUS_INVALID_PARAMETER,
                      "PcAddAdapterDevice: the driver did not call PcInitializeAdapterDriver");
    }
    if (PhysicalDeviceObject == nullptr || StartDevice == nullptr) {
        return Refuse(STATUS_INVALID_PARAMETER,
                      "PcAddAdapterDevice: no physical device object or no StartDevice");
    }
    // The size is the whole extension: PortCls's part, then the adapter's.
    ULONG extensionSize =
        DeviceExtensionSize == 0 ? ULONG(PORT_CLASS_DEVICE_EXTENSION_SIZE) : DeviceExtensionSize;
    if (extensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) {
        return Refuse(STATUS_INVALID_PARAMETER,
                      "PcAddAdapterDevice: DeviceExtensionSize " +
                          std::to_string(DeviceExtensionSize) + " is below PortCls's " +
                          std::to_string(PORT_CLASS_DEVICE_EXTENSION_SIZE));
    }
    if (InjectFault("PcAddAdapterDevice"))
        return STATUS_INSUFFICIENT_RESOURCES;

    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status =
        IoCreateDevice(DriverObject, extensionSize, nullptr, FILE_DEVICE_KS,
                       FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;

    DeviceContext* device = new DeviceContext();
    device->driver = driver;
    device->fdo = fdo;
    device->pdo = PhysicalDeviceObject;
    device->startDevice = StartDevice;
    device->maxObjects = MaxObjects;
    // PortCls's part of the extension starts with its device record.
    std::memset(fdo->DeviceExtension, 0, PORT_CLASS_DEVICE_EXTENSION_SIZE);
    *static_cast<DeviceContext**>(fdo->DeviceExtension) = device;

    device->lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    if (device->lower == nullptr) {
        IoDeleteDevice(fdo);
        delete device;
        return Refuse(STATUS_NO_SUCH_DEVICE,
                      "PcAddAdapterDevice: the physical device object takes no attachment");
    }
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    {
        std::lock_guard<std::mutex> hold(GlobalLock());
        Devices()[fdo] = device;
        driver->devices.push_back(device);
    }
    lastAdded = device;
    return STATUS_SUCCESS;
}

PORTCLASSAPI NTSTATUS NTAPI PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWCHAR Name,
                                                PUNKNOWN Unknown) {
    RequireCallerAtPassive("PcRegisterSubdevice");
    ClearError();
    DeviceContext* device = Lookup(DeviceObject, "PcRegisterSubdevice");
    if (device == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (Name == nullptr || Name[0] == 0)
        return Refuse(STATUS_INVALID_PARAMETER, "PcRegisterSubdevice: no name");
    std::wstring name(Name);
    PortCommon* port = PortFromUnknown(Unknown);
    if (port == nullptr) {
        return Refuse(STATUS_INVALID_PARAMETER,
                      "PcRegisterSubdevice: \"" + Narrow(Name) + "\" is not a port");
    }
    if (!port->initialized || port->device != device) {
        return Refuse(STATUS_INVALID_DEVICE_REQUEST, "PcRegisterSubdevice: the port of \"" +
                                                         Narrow(Name) +
                                                         "\" is not initialised for this device");
    }
    std::lock_guard<std::recursive_mutex> hold(device->lock);
    for (const SubdeviceRecord& record : device->subdevices) {
        if (record.name == name) {
            return Refuse(STATUS_OBJECT_NAME_COLLISION,
                          "PcRegisterSubdevice: \"" + Narrow(Name) + "\" is registered already");
        }
        if (record.port == port) {
            return Refuse(STATUS_OBJECT_NAME_COLLISION,
                          "PcRegisterSubdevice: the port is registered already");
        }
    }
    if (device->subdevices.size() >= device->maxObjects) {
        return Refuse(STATUS_INSUFFICIENT_RESOURCES, "PcRegisterSubdevice: MaxObjects " +
                                                         std::to_string(device->maxObjects) +
                                                         " subdevices reached");
    }
    if (InjectFault("PcRegisterSubdevice"))
        return STATUS_INSUFFICIENT_RESOURCES;
    port->Unknown()->AddRef();
    device->subdevices.push_back({name, port});
    return STATUS_SUCCESS;
}

PORTCLASSAPI NTSTATUS NTAPI PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject,
                                                         PUNKNOWN FromUnknown, ULONG FromPin,
                                                         PUNKNOWN ToUnknown, ULONG ToPin) {
    RequireCallerAtPassive("PcRegisterPhysicalConnection");
    ClearError();
    DeviceContext* device = Lookup(DeviceObject, "PcRegisterPhysicalConnection");
    if (device == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> hold(device->lock);
    struct End {
        const char* side;
        PUNKNOWN unknown;
        ULONG pin;
        KSPIN_DATAFLOW flow;
        PortCommon* port;
    } ends[2] = {{"from", FromUnknown, FromPin, KSPIN_DATAFLOW_OUT, nullptr},
                 {"to", ToUnknown, ToPin, KSPIN_DATAFLOW_IN, nullptr}};
    for (End& end : ends) {
        std::string where = std::string("PcRegisterPhysicalConnection: the ") + end.side + " end";
        end.port = PortFromUnknown(end.unknown);
        if (end.port == nullptr || RegisteredName(device, end.port).empty()) {
            return Refuse(STATUS_INVALID_PARAMETER,
                          where + " is not a subdevice registered on this device");
        }
        const PCFILTER_DESCRIPTOR* d = end.port->descriptor;
        std::string filter = Narrow(RegisteredName(device, end.port).c_str());
        if (end.pin >= d->PinCount) {
            return Refuse(STATUS_INVALID_PARAMETER,
                          where + " names pin " + std::to_string(end.pin) + " of \"" + filter +
                              "\", which has " + std::to_string(d->PinCount));
        }
        if (PinAt(d, end.pin)->KsPinDescriptor.DataFlow != end.flow) {
            return Refuse(STATUS_INVALID_PARAMETER,
                          where + ", pin " + std::to_string(end.pin) + " of \"" + filter +
                              "\", does not flow " +
                              (end.flow == KSPIN_DATAFLOW_OUT ? "out" : "in"));
        }
    }
    if (InjectFault("PcRegisterPhysicalConnection"))
        return STATUS_INSUFFICIENT_RESOURCES;
    device->connections.push_back({ends[0].port, FromPin, ends[1].port, ToPin});
    return STATUS_SUCCESS;
}

PORTCLASSAPI NTSTATUS NTAPI PcRegisterAdapterPowerManagement(PUNKNOWN pUnknown, PVOID pvContext1) {
    RequireCallerAtPassive("PcRegisterAdapterPowerManagement");
    ClearError();
    DeviceContext* device =
        Lookup(static_cast<PDEVICE_OBJECT>(pvContext1), "PcRegisterAdapterPowerManagement");
    if (device == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (pUnknown == nullptr)
        return Refuse(STATUS_INVALID_PARAMETER, "PcRegisterAdapterPowerManagement: no object");
    if (InjectFault("PcRegisterAdapterPowerManagement"))
        return STATUS_INSUFFICIENT_RESOURCES;
    PVOID answer = nullptr;
    NTSTATUS status = pUnknown->QueryInterface(IID_IAdapterPowerManagement, &answer);
    if (!NT_SUCCESS(status) || answer == nullptr) {
        return Refuse(NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status,
                      "PcRegisterAdapterPowerManagement: the object does not answer "
                      "IID_IAdapterPowerManagement");
    }
    std::lock_guard<std::recursive_mutex> hold(device->lock);
    ReleaseAndClear(device->power);
    device->power = static_cast<PADAPTERPOWERMANAGEMENT>(answer);
    return STATUS_SUCCESS;
}

PORTCLASSAPI NTSTATUS NTAPI PcCompleteIrp(PDEVICE_OBJECT, PIRP Irp, NTSTATUS Status) {
    return CompleteIrp(Irp, Status);
}

// The dispatch routine PcInitializeAdapterDriver installs for every major
// function: plug and play and power reach the model's handlers; a kernel
// streaming client reaches the filters through the host API instead.
PORTCLASSAPI NTSTATUS NTAPI PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    DeviceContext* device = ContextOf(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (device == nullptr)
        return CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
    switch (stack->MajorFunction) {
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE: return CompleteIrp(Irp, STATUS_SUCCESS);
        case IRP_MJ_PNP: return DispatchPnp(device, Irp);
        case IRP_MJ_POWER: return DispatchPower(device, Irp);
        default: return CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// ---------------------------------------------------------------- host API

namespace portcls {

AdapterDriver::AdapterDriver(DriverContext* context) : context_(context) {}

AdapterDriver::~AdapterDriver() {
    Unload();
    delete context_;
}

PDRIVER_OBJECT AdapterDriver::DriverObject() const {
    return context_->driverObject;
}

NTSTATUS AdapterDriver::Load(PDRIVER_INITIALIZE driverEntry, std::unique_ptr<AdapterDriver>* out,
                             const wchar_t* serviceName) {
    ReturnCheck returning(km::ReturnTo::SystemWorker, "DriverEntry");
    ClearError();
    if (driverEntry == nullptr || out == nullptr || serviceName == nullptr || serviceName[0] == 0) {
        return Refuse(STATUS_INVALID_PARAMETER,
                      "Load: no DriverEntry, out pointer or service name");
    }
    RequirePassive("DriverEntry");
    DriverContext* context = new DriverContext();
    context->serviceName = serviceName;
    context->registryPath =
        std::wstring(L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\") + serviceName;
    context->driverObject =
        km::CreateDriverObject((std::wstring(L"\\Driver\\") + serviceName).c_str());
    RtlInitUnicodeString(&context->registryPathString, context->registryPath.c_str());
    {
        std::lock_guard<std::mutex> hold(GlobalLock());
        Drivers()[context->driverObject] = context;
    }
    std::unique_ptr<AdapterDriver> driver(new AdapterDriver(context));
    NTSTATUS status = driverEntry(context->driverObject, &context->registryPathString);
    if (NT_SUCCESS(status) && !context->initialized) {
        status = Refuse(STATUS_INVALID_DEVICE_REQUEST,
                        "Load: DriverEntry succeeded without PcInitializeAdapterDriver");
    }
    if (!NT_SUCCESS(status)) {
        std::string why = LastError();
        driver->Unload();
        SetError(why);
        return status;
    }
    *out = std::move(driver);
    return STATUS_SUCCESS;
}

NTSTATUS AdapterDriver::AddDevice(PDEVICE_OBJECT pdo, PDEVICE_OBJECT* fdo) {
    ReturnCheck returning(km::ReturnTo::SystemWorker, "AddDevice");
    ClearError();
    if (context_->unloaded)
        return Refuse(STATUS_INVALID_DEVICE_STATE, "AddDevice: the driver is unloaded");
    if (pdo == nullptr || fdo == nullptr)
        return Refuse(STATUS_INVALID_PARAMETER, "AddDevice: no PDO or out pointer");
    PDRIVER_ADD_DEVICE addDevice = context_->driverObject->DriverExtension->AddDevice;
    if (addDevice == nullptr)
        return Refuse(STATUS_INVALID_DEVICE_REQUEST, "AddDevice: the driver has no AddDevice");
    RequirePassive("AddDevice");
    lastAdded = nullptr;
    NTSTATUS status = addDevice(context_->driverObject, pdo);
    DeviceContext* added = lastAdded;
    lastAdded = nullptr;
    if (!NT_SUCCESS(status))
        return status;
    if (added == nullptr || added->pdo != pdo) {
        return Refuse(STATUS_INVALID_DEVICE_REQUEST,
                      "AddDevice succeeded without PcAddAdapterDevice for this PDO");
    }
    *fdo = added->fdo;
    return STATUS_SUCCESS;
}

void AdapterDriver::Unload() {
    if (context_->unloaded)
        return;
    context_->unloaded = true;
    // By device object: the removal of a device that sits on an earlier one
    // goes down the stack and removes that one too.
    std::vector<PDEVICE_OBJECT> devices;
    {
        std::lock_guard<std::mutex> hold(GlobalLock());
        for (DeviceContext* device : context_->devices)
            devices.push_back(device->fdo);
    }
    // Last added first: a device added later may sit above an earlier one.
    for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
        if (ContextOf(*it) != nullptr)
            RemoveFromSystem(*it);
    }
    PDRIVER_OBJECT driverObject = context_->driverObject;
    // The platform keeps a driver loaded while a completion routine it set
    // with IoSetCompletionRoutineEx has yet to return.
    km::WaitForCompletionRoutines(driverObject);
    if (driverObject->DriverUnload != nullptr)
        driverObject->DriverUnload(driverObject);
    {
        std::lock_guard<std::mutex> hold(GlobalLock());
        Drivers().erase(driverObject);
    }
    km::CheckPoolAtUnload(Narrow(context_->serviceName.c_str()).c_str());
    km::DeleteDriverObject(driverObject);
    context_->driverObject = nullptr;
}

namespace {

// A plug and play request the host makes of a device: the device looked up,
// the request traced before and after, STATUS_INVALID_PARAMETER for a device
// the model does not know.
template <typename Body>
NTSTATUS HostPnpRequest(const char* name, PDEVICE_OBJECT fdo, Body body) {
    ClearError();
    DeviceContext* device = Lookup(fdo, name);
    if (km::Tracing())
        km::Trace(std::string("pnp: ") + name + " ...");
    NTSTATUS status = device == nullptr ? STATUS_INVALID_PARAMETER : body(device);
    if (km::Tracing())
        km::Trace(std::string("pnp: ") + name + " -> " + StatusText(status));
    return status;
}

} // namespace

NTSTATUS StartDevice(PDEVICE_OBJECT fdo) {
    return HostPnpRequest("StartDevice", fdo, [](DeviceContext* device) { return Start(device); });
}

NTSTATUS StopDevice(PDEVICE_OBJECT fdo) {
    return HostPnpRequest("StopDevice", fdo, [fdo](DeviceContext*) {
        NTSTATUS status = SendPnp(fdo, IRP_MN_QUERY_STOP_DEVICE);
        if (NT_SUCCESS(status)) {
            status = SendPnp(fdo, IRP_MN_STOP_DEVICE);
        } else {
            std::string why = LastError();
            SendPnp(fdo, IRP_MN_CANCEL_STOP_DEVICE);
            SetError(why);
        }
        return status;
    });
}

NTSTATUS RemoveDevice(PDEVICE_OBJECT fdo) {
    return HostPnpRequest("RemoveDevice", fdo,
                          [fdo](DeviceContext*) { return RemoveFromSystem(fdo); });
}

NTSTATUS SurpriseRemoveDevice(PDEVICE_OBJECT fdo) {
    return HostPnpRequest("SurpriseRemoveDevice", fdo, [fdo](DeviceContext*) {
        NTSTATUS status = SendPnp(fdo, IRP_MN_SURPRISE_REMOVAL);
        // With no handle open the removal follows at once; otherwise the
        // last handle's close sends it.
        std::shared_ptr<std::recursive_mutex> gate;
        std::unique_lock<std::recursive_mutex> hold;
        DeviceContext* device = LockContextOf(fdo, &hold);
        if (device != nullptr)
            gate = device->sharedLock;
        if (device != nullptr && device->openHandles == 0)
            SendPnp(fdo, IRP_MN_REMOVE_DEVICE);
        return status;
    });
}

NTSTATUS QueryCapabilities(PDEVICE_OBJECT fdo, DEVICE_CAPABILITIES* capabilities) {
    ClearError();
    if (capabilities == nullptr)
        return Refuse(STATUS_INVALID_PARAMETER, "capabilities: no structure");
    DeviceContext* device = Lookup(fdo, "QueryCapabilities");
    if (device == nullptr)
        return STATUS_INVALID_PARAMETER;
    // What the plug and play manager fills in before it sends the request.
    std::memset(capabilities, 0, sizeof *capabilities);
    capabilities->Size = sizeof *capabilities;
    capabilities->Version = 1;
    capabilities->Address = ULONG(-1);
    capabilities->UINumber = ULONG(-1);
    NTSTATUS status = SendPnp(fdo, IRP_MN_QUERY_CAPABILITIES, capabilities);
    if (km::Tracing())
        km::Trace("pnp: QueryCapabilities -> " + StatusText(status));
    return status;
}

size_t OpenHandleCount(PDEVICE_OBJECT fdo) {
    std::unique_lock<std::recursive_mutex> hold;
    DeviceContext* device = LockContextOf(fdo, &hold);
    return device == nullptr ? 0 : device->openHandles;
}

DeviceState GetDeviceState(PDEVICE_OBJECT fdo) {
    DeviceContext* device = ContextOf(fdo);
    return device == nullptr ? DeviceState::Removed : device->state;
}

namespace {

NTSTATUS PowerRequest(PDEVICE_OBJECT fdo, UCHAR minor, DEVICE_POWER_STATE state, const char* what) {
    ClearError();
    DeviceContext* device = Lookup(fdo, what);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (device != nullptr && (state < PowerDeviceD0 || state > PowerDeviceD3)) {
        status = Refuse(STATUS_INVALID_PARAMETER,
                        "power: device state " + std::to_string(int(state)) + " is not D0 to D3");
    } else if (device != nullptr) {
        status = SendPower(fdo, minor, state);
    }
    if (km::Tracing()) {
        km::Trace(std::string("power: ") +
                  (minor == IRP_MN_SET_POWER ? "set-power" : "query-power") + " D" +
                  std::to_string(int(state) - 1) + " -> " + StatusText(status));
    }
    return status;
}

} // namespace

NTSTATUS SetDevicePowerState(PDEVICE_OBJECT fdo, DEVICE_POWER_STATE state) {
    return PowerRequest(fdo, IRP_MN_SET_POWER, state, "SetDevicePowerState");
}

NTSTATUS QueryDevicePowerState(PDEVICE_OBJECT fdo, DEVICE_POWER_STATE state) {
    return PowerRequest(fdo, IRP_MN_QUERY_POWER, state, "QueryDevicePowerState");
}

DEVICE_POWER_STATE GetDevicePowerState(PDEVICE_OBJECT fdo) {
    DeviceContext* device = ContextOf(fdo);
    return device == nullptr ? PowerDeviceUnspecified : device->powerState;
}

bool HasPowerManagement(PDEVICE_OBJECT fdo) {
    DeviceContext* device = ContextOf(fdo);
    return device != nullptr && device->power != nullptr;
}

std::vector<std::wstring> SubdeviceNames(PDEVICE_OBJECT fdo) {
    std::vector<std::wstring> names;
    DeviceContext* device = ContextOf(fdo);
    if (device == nullptr)
        return names;
    std::lock_guard<std::recursive_mutex> hold(device->lock);
    for (const SubdeviceRecord& record : device->subdevices)
        names.push_back(record.name);
    return names;
}

std::vector<PhysicalConnection> PhysicalConnections(PDEVICE_OBJECT fdo) {
    std::vector<PhysicalConnection> out;
    DeviceContext* device = ContextOf(fdo);
    if (device == nullptr)
        return out;
    std::lock_guard<std::recursive_mutex> hold(device->lock);
    for (const ConnectionRecord& c : device->connections) {
        out.push_back(
            {RegisteredName(device, c.from), c.fromPin, RegisteredName(device, c.to), c.toPin});
    }
    return out;
}

} // namespace portcls
