/*
 * Presents the headset's mixer to the port driver as a topology filter. The creation function
 * makes the object, Init ties it to the shared adapter and publishes the constant filter
 * description, and the destructor has the levels saved and lets the adapter go. Requests on the
 * volume, mute and multiplexer nodes enter through one handler, which finds the miniport from the
 * request's target and branches on the property id. The levels themselves are kept behind the
 * adapter, so Init must succeed before a node request arrives. The functions are pageable and must
 * run below DISPATCH_LEVEL.
 */
#include "topology_miniport.h"
#include "property_helpers.h"

// The count starts at 0 and the AddRef below goes through OuterUnknown, so an object made without
// an outer one is returned with a count of 1, which the caller must release. If the allocation
// fails, *Unknown is left untouched.
SCO_CODE_SEG("PAGE")
NTSTATUS NTAPI NewScoTopologyMiniport(PUNKNOWN* Unknown, REFCLSID, PUNKNOWN OuterUnknown,
                                      POOL_TYPE PoolType) {
    PAGED_CODE();

    // The block has to be zeroed: the constructor does not set Adapter, and both the destructor
    // and the failure path of Init take a non-null Adapter for a reference to release.
    PVOID Block = AllocateZeroedPool(sizeof(ScoTopologyMiniport), PoolType, SCO_TAG_CREATOR);
    if (Block == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ScoTopologyMiniport* Miniport = new (Block) ScoTopologyMiniport(OuterUnknown);
    Miniport->FilterDescriptor = NULL;
    *Unknown = static_cast<PMINIPORTTOPOLOGY>(Miniport);
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

SCO_CODE_SEG("PAGE")
STDMETHODIMP_(NTSTATUS)
ScoTopologyMiniport::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    PAGED_CODE();

    if (IsSameGuid(InterfaceId, IID_IUnknown) || IsSameGuid(InterfaceId, IID_IMiniport) ||
        IsSameGuid(InterfaceId, IID_IMiniportTopology)) {
        PMINIPORTTOPOLOGY Answer = this;
        *Interface = Answer;
        Answer->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = NULL;
    return STATUS_INVALID_PARAMETER;
}

// Runs inside the last NonDelegatingRelease, so that release must also come below DISPATCH_LEVEL.
// The levels are stored before the adapter is released, since this may be its last reference.
// After a failed Init Adapter is NULL and nothing is stored.
SCO_CODE_SEG("PAGE")
ScoTopologyMiniport::~ScoTopologyMiniport() {
    PAGED_CODE();

    if (Adapter != NULL) {
        // The levels survive the device in the registry; a failure to write
        // them must not keep the device from going away.
        Adapter->StoreMixerSettings();
        Adapter->Release();
        Adapter = NULL;
    }
}

SCO_CODE_SEG("PAGE")
STDMETHODIMP_(NTSTATUS)
ScoTopologyMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST, PPORTTOPOLOGY) {
    PAGED_CODE();

    // The reference gained here belongs to the miniport and is held until the destructor.
    NTSTATUS Status =
        UnknownAdapter->QueryInterface(IID_IScoAdapter, reinterpret_cast<PVOID*>(&Adapter));
    if (!NT_SUCCESS(Status)) {
        // Clearing Adapter as well as releasing it keeps the destructor from using and releasing
        // it again.
        if (Adapter != NULL) {
            Adapter->Release();
            Adapter = NULL;
        }
        return Status;
    }

    // Back to the reset levels, then whatever the registry kept; a registry
    // failure leaves the reset levels and is no reason to refuse the filter.
    Adapter->ResetMixer();
    // Set only on success, so GetDescription answers NULL until then. The cast drops const because
    // the port's interface takes a plain pointer; the table is shared by every device and must not
    // be written through it.
    FilterDescriptor = const_cast<PPCFILTER_DESCRIPTOR>(&TopologyFilterDescriptor);
    return Status;
}

SCO_CODE_SEG("PAGE")
STDMETHODIMP_(NTSTATUS)
ScoTopologyMiniport::GetDescription(PPCFILTER_DESCRIPTOR* OutFilterDescriptor) {
    PAGED_CODE();

    *OutFilterDescriptor = FilterDescriptor;
    return STATUS_SUCCESS;
}

SCO_CODE_SEG("PAGE")
STDMETHODIMP_(NTSTATUS)
ScoTopologyMiniport::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                           PULONG) {
    PAGED_CODE();

    // The port's own intersection of the pin's data ranges applies.
    return STATUS_NOT_IMPLEMENTED;
}

// ---------------------------------------------------------------------------
// Node property handlers

// Every volume node steps from -62 dB to 0 dB by 2 dB.
constexpr LONG VOLUME_MINIMUM = -0x3E0000;
constexpr LONG VOLUME_MAXIMUM = 0;
// Levels count in 1/65536 dB: 0x20000 / 0x10000 = 2 dB, and 62 / 2 + 1 gives 32 settings from
// minimum to maximum.
constexpr ULONG VOLUME_STEP = 0x20000;

// The volume level's basic-support answer: a description with one member
// list, a stepped range.
struct VolumeBasicSupport {
    KSPROPERTY_DESCRIPTION Description;
    KSPROPERTY_MEMBERSHEADER Members;
    KSPROPERTY_STEPPING_LONG Range;
};
// The parts take 40, 16 and 16 bytes. They are copied out as one block, so padding between them
// would shift the range away from where the client looks for it.
static_assert(sizeof(VolumeBasicSupport) == 72, "volume basic-support answer");

// The only stereo channel number this mono device refuses.
constexpr LONG VOLUME_REFUSED_CHANNEL = 1;

SCO_CODE_SEG("PAGE")
static NTSTATUS AnswerVolumeBasicSupport(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();

    NTSTATUS Status = CheckBasicSupportBuffer(Request, sizeof(VolumeBasicSupport));
    if (Status != STATUS_SUCCESS) {
        return Status;
    }
    const ULONG Available = Request->ValueSize;

    VolumeBasicSupport Answer;
    RtlZeroMemory(&Answer, sizeof(Answer));
    Answer.Description.AccessFlags = SCO_ACCESS_GET_SET;
    // States the full 72 bytes even when less is copied, so a client that got only the description
    // learns how much to ask for.
    Answer.Description.DescriptionSize = sizeof(VolumeBasicSupport);
    Answer.Description.PropTypeSet.Set = KSPROPTYPESETID_General;
    Answer.Description.PropTypeSet.Id = VT_I4;
    Answer.Description.PropTypeSet.Flags = 0;
    Answer.Description.MembersListCount = 1;
    Answer.Members.MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
    Answer.Members.MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
    Answer.Members.MembersCount = 1;
    Answer.Members.Flags = 0;
    Answer.Range.SteppingDelta = VOLUME_STEP;
    Answer.Range.Reserved = 0;
    Answer.Range.Bounds.SignedMinimum = VOLUME_MINIMUM;
    Answer.Range.Bounds.SignedMaximum = VOLUME_MAXIMUM;

    // The answer is cut to the largest whole piece that fits: a buffer of 72 bytes or more gets
    // everything, one of 50 gets the 40-byte description, and one of 8 gets 4 bytes, the access
    // flags, which come first in the structure.
    ULONG Written;
    if (Available >= sizeof(VolumeBasicSupport)) {
        Written = sizeof(VolumeBasicSupport);
    } else if (Available >= sizeof(KSPROPERTY_DESCRIPTION)) {
        Written = sizeof(KSPROPERTY_DESCRIPTION);
    } else {
        Written = sizeof(ULONG);
    }
    RtlCopyMemory(Request->Value, &Answer, Written);
    Request->ValueSize = Written;
    return STATUS_SUCCESS;
}

SCO_CODE_SEG("PAGE")
static NTSTATUS HandleVolumeLevel(PPCPROPERTY_REQUEST Request, PSCOADAPTER Adapter) {
    PAGED_CODE();

    // Answered before the channel is looked at, because the range is the same for every channel
    // and such a request need not carry one.
    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        return AnswerVolumeBasicSupport(Request);
    }
    if (!NT_SUCCESS(CheckPropertySizes(Request, sizeof(LONG), sizeof(LONG)))) {
        return STATUS_INVALID_PARAMETER;
    }
    // The channel lives in the instance; a stated instance without its
    // buffer is malformed.
    if (Request->Instance == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    LONG Channel = *static_cast<PLONG>(Request->Instance);
    // Tested ahead of the verb, so channel 1 can be neither read nor set. Other numbers, such as 0
    // or the master channel's -1, go on to the adapter unchanged.
    if (Channel == VOLUME_REFUSED_CHANNEL) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    if (Request->Verb & KSPROPERTY_TYPE_GET) {
        *static_cast<PLONG>(Request->Value) = Adapter->GetVolume(Request->Node, Channel);
        Request->ValueSize = sizeof(LONG);
    } else if (Request->Verb & KSPROPERTY_TYPE_SET) {
        Adapter->SetVolume(Request->Node, Channel, *static_cast<PLONG>(Request->Value));
    }
    return STATUS_SUCCESS;
}

SCO_CODE_SEG("PAGE")
static NTSTATUS HandleMute(PPCPROPERTY_REQUEST Request, PSCOADAPTER Adapter) {
    PAGED_CODE();

    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        return AnswerBasicSupport(Request, SCO_ACCESS_GET_SET, VT_BOOL);
    }
    if (!NT_SUCCESS(CheckPropertySizes(Request, sizeof(ULONG), sizeof(ULONG)))) {
        return STATUS_INVALID_PARAMETER;
    }
    // One flag serves every channel, so the channel is not read; the request
    // must still carry it.
    if (Request->Instance == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    if (Request->Verb & KSPROPERTY_TYPE_GET) {
        *static_cast<PULONG>(Request->Value) = Adapter->GetMute(Request->Node);
        Request->ValueSize = sizeof(ULONG);
    } else if (Request->Verb & KSPROPERTY_TYPE_SET) {
        Adapter->SetMute(Request->Node, *static_cast<PULONG>(Request->Value));
    }
    return STATUS_SUCCESS;
}

// No channel is needed here, so the instance is not checked. The size test precedes the verbs and
// therefore covers basic support too: with fewer than 4 bytes of value even that is refused.
SCO_CODE_SEG("PAGE")
static NTSTATUS HandleMuxSource(PPCPROPERTY_REQUEST Request, PSCOADAPTER Adapter) {
    PAGED_CODE();

    if (Request->ValueSize < sizeof(ULONG) || Request->Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Request->Verb & KSPROPERTY_TYPE_GET) {
        *static_cast<PULONG>(Request->Value) = Adapter->GetMuxSource();
        Request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    if (Request->Verb & KSPROPERTY_TYPE_SET) {
        // There is one multiplexer: the node number is not passed on.
        Adapter->SetMuxSource(*static_cast<PULONG>(Request->Value));
        return STATUS_SUCCESS;
    }
    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        return AnswerBasicSupport(Request, SCO_ACCESS_GET_SET, VT_I4);
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Read-only: a set request falls through to STATUS_INVALID_DEVICE_REQUEST. A failed size check is
// passed on as it is, where the volume and mute handlers replace it with STATUS_INVALID_PARAMETER.
SCO_CODE_SEG("PAGE")
static NTSTATUS HandleCpuResources(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();

    if (Request->Verb & KSPROPERTY_TYPE_GET) {
        NTSTATUS Status = CheckPropertySizes(Request, sizeof(ULONG), 0);
        if (!NT_SUCCESS(Status)) {
            return Status;
        }
        // The headset does the mixing, not the host processor.
        *static_cast<PULONG>(Request->Value) = KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU;
        Request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        return AnswerBasicSupport(Request, SCO_ACCESS_GET, VT_ILLEGAL);
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Serves all the node tables. The node number stays in the request and the volume and mute
// handlers pass it to the adapter, which is how one handler can work for the wave, microphone and
// master nodes alike.
SCO_CODE_SEG("PAGE")
NTSTATUS NTAPI TopologyPropertyHandler(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();

    // The filter exists only once Init has succeeded, so Adapter is set.
    ScoTopologyMiniport* Miniport =
        static_cast<ScoTopologyMiniport*>(static_cast<PMINIPORTTOPOLOGY>(Request->MajorTarget));
    PSCOADAPTER Adapter = Miniport->Adapter;
    ASSERT(Adapter != NULL);

    switch (Request->PropertyItem->Id) {
        case KSPROPERTY_AUDIO_VOLUMELEVEL: return HandleVolumeLevel(Request, Adapter);
        case KSPROPERTY_AUDIO_MUX_SOURCE: return HandleMuxSource(Request, Adapter);
        case KSPROPERTY_AUDIO_MUTE: return HandleMute(Request, Adapter);
        case KSPROPERTY_AUDIO_CPU_RESOURCES: return HandleCpuResources(Request);
        default: return STATUS_INVALID_DEVICE_REQUEST;
    }
}
