#include "adapter.h"
#include "sco_transport.h"

PDEVICE_OBJECT AdapterDeviceObject;

SCO_CODE_SEG("PAGE")
NTSTATUS NTAPI NewScoAdapter(PUNKNOWN* Unknown, REFCLSID, PUNKNOWN OuterUnknown,
                             POOL_TYPE PoolType) {
    PAGED_CODE();

    PVOID Block = AllocateZeroedPool(sizeof(ScoAdapter), PoolType, SCO_TAG_CREATOR);
    if (Block == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ScoAdapter* Adapter = new (Block) ScoAdapter(OuterUnknown);
    *Unknown = static_cast<PSCOADAPTER>(Adapter);
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

SCO_CODE_SEG("PAGE")
STDMETHODIMP_(NTSTATUS)
ScoAdapter::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    PAGED_CODE();

    PUNKNOWN Answer = NULL;
    if (IsSameGuid(InterfaceId, IID_IUnknown) || IsSameGuid(InterfaceId, IID_IScoAdapter)) {
        Answer = static_cast<PSCOADAPTER>(this);
    } else if (IsSameGuid(InterfaceId, IID_IAdapterPowerManagement)) {
        Answer = static_cast<PADAPTERPOWERMANAGEMENT>(this);
    }
    *Interface = Answer;
    if (Answer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    Answer->AddRef();
    return STATUS_SUCCESS;
}

SCO_CODE_SEG("PAGE")
STDMETHODIMP_(NTSTATUS) ScoAdapter::Init(PDEVICE_OBJECT DeviceObject) {
    PAGED_CODE();

    FunctionalDeviceObject = DeviceObject;
    DevicePowerState = PowerDeviceD0;
    WriteRelaxed(AdapterDeviceObject, DeviceObject);

    // Without the record the mixer still drives the global tables; the
    // getters then answer 0. Not a reason to refuse the device.
    Mixer = static_cast<MixerCache*>(
        AllocateZeroedPool(sizeof(MixerCache), SCO_POOL_NONPAGED, SCO_TAG_DRIVER));
    if (Mixer != NULL) {
        Mixer->Reset();
    }
    ResetNodeControls();

    // The close goes out at teardown, when there may be no memory for a
    // request: it is taken now, and without it the link is not opened.
    PDEVICE_OBJECT Transport = GetTransportDeviceObject(DeviceObject);
    if (LinkCloseIrp == NULL) {
        LinkCloseIrp = ReserveScoRequest(Transport);
        if (LinkCloseIrp == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }

    ULONG Command = SCO_LINK_OPEN;
    return SendScoRequest(Transport, IOCTL_SCO_LINK_CONTROL, &Command, sizeof(Command), NULL, 0);
}

SCO_CODE_SEG("PAGE")
ScoAdapter::~ScoAdapter() {
    PAGED_CODE();

    PDEVICE_OBJECT Transport = NULL;
    if (FunctionalDeviceObject != NULL) {
        Transport = GetTransportDeviceObject(FunctionalDeviceObject);
    }
    if (Mixer != NULL) {
        ExFreePool(Mixer);
        Mixer = NULL;
    }
    if (WavePort != NULL) {
        WavePort->Release();
        WavePort = NULL;
    }
    if (WaveServiceGroup != NULL) {
        WaveServiceGroup->Release();
        WaveServiceGroup = NULL;
    }
    // The link is closed whether or not it opened: the transport may hold
    // state from a half-done open. The outcome changes nothing here. The
    // request was taken by Init, so nothing here can keep it from going out.
    if (Transport != NULL && LinkCloseIrp != NULL) {
        ULONG Command = SCO_LINK_CLOSE;
        (void)SendReservedScoRequest(FunctionalDeviceObject, Transport, LinkCloseIrp,
                                     IOCTL_SCO_LINK_CONTROL, &Command, sizeof(Command));
        LinkCloseIrp = NULL;
    }
}

SCO_CODE_SEG("PAGE")
STDMETHODIMP_(PDEVICE_OBJECT) ScoAdapter::GetDeviceObject() {
    PAGED_CODE();
    return FunctionalDeviceObject;
}

SCO_CODE_SEG("PAGE")
STDMETHODIMP_(void) ScoAdapter::SetWaveServiceGroup(PSERVICEGROUP ServiceGroup) {
    PAGED_CODE();

    // The new group's reference first: it may be the group held now, whose
    // last reference may be this one.
    if (ServiceGroup != NULL) {
        ServiceGroup->AddRef();
    }
    PSERVICEGROUP Previous = WaveServiceGroup;
    WaveServiceGroup = ServiceGroup;
    if (Previous != NULL) {
        Previous->Release();
    }
}

SCO_CODE_SEG("PAGE")
STDMETHODIMP_(PPORTWAVECYCLIC*) ScoAdapter::WavePortDestination() {
    PAGED_CODE();
    return &WavePort;
}

STDMETHODIMP_(void) ScoAdapter::PowerChangeState(POWER_STATE NewState) {
    // The link, the streams and the mixer are left as they are: the headset
    // keeps its own power. The port calls at PASSIVE_LEVEL.
    if (NewState.DeviceState < PowerDeviceD0 || NewState.DeviceState > PowerDeviceD3) {
        return;
    }
    // Sleep, hibernation and shutdown come this way, not as a removal: the
    // levels a client set are stored on the way down, as the removal would,
    // or a machine that never wakes loses them. A failed store keeps the
    // levels stored before, and the device goes down all the same.
    if (NewState.DeviceState > DevicePowerState) {
        (void)static_cast<PSCOADAPTER>(this)->StoreMixerSettings();
    }
    DevicePowerState = NewState.DeviceState;
}

STDMETHODIMP_(NTSTATUS) ScoAdapter::QueryPowerChangeState(POWER_STATE) {
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) ScoAdapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES) {
    return STATUS_SUCCESS;
}
