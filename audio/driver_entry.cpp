/*
 * Brings a device from driver load to a working pair of audio filters. DriverEntry gives PortCls
 * the AddDevice routine, which creates the functional device object and stores the transport
 * beneath it in the device extension. PortCls later calls StartDevice, which creates the adapter,
 * has it open the link, and registers and joins the topology and wave subdevices through
 * CreateAndRegisterSubdevice. The transport must be recorded before the start, because the
 * adapter's Init and destructor look it up there.
 */
#include "adapter.h"

// What AddDevice keeps for each functional device object, in the device
// extension right after PortCls's own part, so that any number of devices can
// each find their transport.
struct ScoDeviceRecord {
    PDEVICE_OBJECT PhysicalDeviceObject;
};

// The cast to PUCHAR makes the offset count bytes. PortCls reserves 64 pointers for itself, so the
// record begins at byte 256 on x86 and at byte 512 on x64. Valid only for device objects created
// with SCO_DEVICE_EXTENSION_SIZE.
static ScoDeviceRecord* DeviceRecordOf(PDEVICE_OBJECT FunctionalDeviceObject) {
    return reinterpret_cast<ScoDeviceRecord*>(
        static_cast<PUCHAR>(FunctionalDeviceObject->DeviceExtension) +
        PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

static_assert(SCO_DEVICE_EXTENSION_SIZE ==
                  PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(ScoDeviceRecord),
              "device extension holds PortCls's part and the record");

PDEVICE_OBJECT GetTransportDeviceObject(PDEVICE_OBJECT FunctionalDeviceObject) {
    return DeviceRecordOf(FunctionalDeviceObject)->PhysicalDeviceObject;
}

void RecordTransportDeviceObject(PDEVICE_OBJECT FunctionalDeviceObject,
                                 PDEVICE_OBJECT PhysicalDeviceObject) {
    DeviceRecordOf(FunctionalDeviceObject)->PhysicalDeviceObject = PhysicalDeviceObject;
}

// The bridge pins that join the two filters.
struct PhysicalConnectionPinSet {
    ULONG TopologyIn;  // fed by the wave render bridge
    ULONG TopologyOut; // feeds the wave capture bridge
    ULONG WaveCaptureIn;
    ULONG WaveRenderOut;
};

// Filled by position: the order here must follow the fields of PhysicalConnectionPinSet, or the
// filters are joined at the wrong pins.
static const PhysicalConnectionPinSet PhysicalConnectionPins = {
    TOPO_PIN_WAVEOUT_SOURCE,
    TOPO_PIN_WAVEIN_DEST,
    WAVE_PIN_CAPTURE_BRIDGE,
    WAVE_PIN_RENDER_BRIDGE,
};

// At most the two subdevices and the adapter's power registration.
constexpr ULONG SCO_MAX_OBJECTS = 3;

// The names the two filters are registered under; PortCls reads them only.
static const WCHAR TopologyName[] = L"Topology";
static const WCHAR WaveName[] = L"Wave";

// INIT code is discarded once driver initialization ends, so nothing may call this routine later.
SCO_CODE_SEG("INIT")
NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName) {
    return PcInitializeAdapterDriver(DriverObject, RegistryPathName, AddDevice);
}

SCO_CODE_SEG("PAGE")
NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    PAGED_CODE();

    NTSTATUS Status = PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice,
                                         SCO_MAX_OBJECTS, SCO_DEVICE_EXTENSION_SIZE);
    // Only after a success is the list head this call's device. After a failure it could be an
    // earlier device, whose record would be overwritten, or null.
    if (NT_SUCCESS(Status)) {
        // The device just created heads the driver's device list.
        RecordTransportDeviceObject(DriverObject->DeviceObject, PhysicalDeviceObject);
    }
    return Status;
}

SCO_CODE_SEG("PAGE")
NTSTATUS CreateAndRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PWCHAR Name,
                                    REFCLSID PortClassId, REFCLSID MiniportClassId,
                                    PFN_SCO_CREATOR MiniportCreator, PUNKNOWN UnknownAdapter,
                                    PRESOURCELIST ResourceList, REFGUID PortInterfaceId,
                                    PUNKNOWN* OutPortInterface, PUNKNOWN* OutPortUnknown) {
    PAGED_CODE();

    PPORT Port = NULL;
    NTSTATUS Status = PcNewPort(&Port, PortClassId);
    if (NT_SUCCESS(Status)) {
        PUNKNOWN Miniport = NULL;
        Status = MiniportCreator(&Miniport, MiniportClassId, NULL, SCO_POOL_NONPAGED);
        if (NT_SUCCESS(Status)) {
            // Init binds the miniport to the port and has to precede registration, which exposes
            // the port to clients.
            Status = Port->Init(DeviceObject, Irp, Miniport, UnknownAdapter, ResourceList);
            if (NT_SUCCESS(Status)) {
                Status = PcRegisterSubdevice(DeviceObject, Name, Port);
            }
            // The port took its own reference in Init.
            Miniport->Release();

            if (NT_SUCCESS(Status)) {
                // Both outputs are optional. Each QueryInterface that succeeds adds a reference,
                // which the caller must release.
                if (OutPortUnknown != NULL) {
                    Status = Port->QueryInterface(IID_IUnknown,
                                                  reinterpret_cast<PVOID*>(OutPortUnknown));
                }
                if (OutPortInterface != NULL) {
                    Status = Port->QueryInterface(PortInterfaceId,
                                                  reinterpret_cast<PVOID*>(OutPortInterface));
                }
            }
        }
        // Drops the reference from PcNewPort. A registered subdevice lives on through the
        // references PortCls holds.
        Port->Release();
    }
    return Status;
}

SCO_CODE_SEG("PAGE")
NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST) {
    PAGED_CODE();

    PUNKNOWN UnknownAdapter = NULL;
    PSCOADAPTER Adapter = NULL;
    PUNKNOWN UnknownTopology = NULL;
    PUNKNOWN UnknownWave = NULL;

    // Non-paged memory is required: the object contains a mutex, and the stream copies read its
    // Controls at DISPATCH_LEVEL.
    NTSTATUS Status = NewScoAdapter(&UnknownAdapter, IID_IScoAdapter, NULL, SCO_POOL_NONPAGED);
    if (NT_SUCCESS(Status)) {
        Status =
            UnknownAdapter->QueryInterface(IID_IScoAdapter, reinterpret_cast<PVOID*>(&Adapter));
    }
    if (NT_SUCCESS(Status)) {
        // If this fails, no subdevice is registered and the releases below drop the adapter, whose
        // destructor still sends the link close if Init had reserved its request.
        Status = Adapter->Init(DeviceObject);
    }
    if (NT_SUCCESS(Status)) {
        // Comes after Init, which sets the DevicePowerState that PowerChangeState compares each
        // new state with.
        Status = PcRegisterAdapterPowerManagement(Adapter, DeviceObject);
    }
    if (NT_SUCCESS(Status)) {
        Status = CreateAndRegisterSubdevice(DeviceObject, Irp, const_cast<PWCHAR>(TopologyName),
                                            CLSID_PortTopology, CLSID_PortTopology,
                                            NewScoTopologyMiniport, Adapter, NULL,
                                            IID_IPortTopology, NULL, &UnknownTopology);
    }
    if (NT_SUCCESS(Status)) {
        // The wave port's IPortWaveCyclic lands in the adapter, which holds
        // that reference until it is destroyed.
        Status = CreateAndRegisterSubdevice(
            DeviceObject, Irp, const_cast<PWCHAR>(WaveName), CLSID_PortWaveCyclic,
            CLSID_PortWaveCyclic, NewScoWaveMiniport, Adapter, NULL, IID_IPortWaveCyclic,
            reinterpret_cast<PUNKNOWN*>(Adapter->WavePortDestination()), &UnknownWave);
    }

    // Nothing that succeeded is undone: a registered subdevice stays, and so
    // does the power registration.
    if (UnknownTopology != NULL && UnknownWave != NULL) {
        // Capture direction: the source filter and its pin come first, then the destination, so
        // audio goes from topology to wave. The second connection runs the opposite way for
        // render.
        Status = PcRegisterPhysicalConnection(DeviceObject, UnknownTopology,
                                              PhysicalConnectionPins.TopologyOut, UnknownWave,
                                              PhysicalConnectionPins.WaveCaptureIn);
        if (NT_SUCCESS(Status)) {
            Status = PcRegisterPhysicalConnection(
                DeviceObject, UnknownWave, PhysicalConnectionPins.WaveRenderOut, UnknownTopology,
                PhysicalConnectionPins.TopologyIn);
        }
    }

    // Adapter and UnknownAdapter are two references to one object, one from QueryInterface and one
    // from NewScoAdapter, so both are released.
    if (Adapter != NULL) {
        Adapter->Release();
    }
    if (UnknownAdapter != NULL) {
        UnknownAdapter->Release();
    }
    if (UnknownTopology != NULL) {
        UnknownTopology->Release();
    }
    if (UnknownWave != NULL) {
        UnknownWave->Release();
    }
    return Status;
}
