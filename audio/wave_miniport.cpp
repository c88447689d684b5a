// The wave-cyclic miniport: creation, initialisation, the format checks, the
// component-id property and stream creation.
#include "wave_miniport.h"
#include "wave_stream.h"
#include "property_helpers.h"

SCO_CODE_SEG("PAGE")
NTSTATUS NTAPI NewScoWaveMiniport(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown,
                                  POOL_TYPE PoolType) {
    PAGED_CODE();
    (void)ClassId;

    PVOID Block = AllocateZeroedPool(sizeof(ScoWaveMiniport), PoolType, SCO_TAG_CREATOR);
    if (Block == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ScoWaveMiniport* Miniport = new (Block) ScoWaveMiniport(OuterUnknown);
    IMiniportWaveCyclic* Primary = Miniport;
    *Unknown = Primary;
    Primary->AddRef();
    return STATUS_SUCCESS;
}

SCO_CODE_SEG("PAGE")
ScoWaveMiniport::ScoWaveMiniport(PUNKNOWN OuterUnknown) : ScoUnknown(OuterUnknown) {
    PAGED_CODE();
    DmaBufferSize = WAVE_DMA_BUFFER_SIZE;
    FilterDescriptor = NULL;
}

SCO_CODE_SEG("PAGE")
ScoWaveMiniport::~ScoWaveMiniport() {
    PAGED_CODE();

    if (Port != NULL) {
        Port->Release();
        Port = NULL;
    }
    if (ServiceGroup != NULL) {
        ServiceGroup->Release();
        ServiceGroup = NULL;
    }
    if (Adapter != NULL) {
        // The volume levels outlive the device in its registry key.
        Adapter->StoreMixerSettings();
        Adapter->Release();
        Adapter = NULL;
    }
}

SCO_CODE_SEG("PAGE")
STDMETHODIMP_(NTSTATUS) ScoWaveMiniport::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    PAGED_CODE();

    if (IsSameGuid(Iid, IID_IUnknown) || IsSameGuid(Iid, IID_IMiniport) ||
        IsSameGuid(Iid, IID_IMiniportWaveCyclic)) {
        IMiniportWaveCyclic* Primary = this;
        *Object = Primary;
        Primary->AddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

SCO_CODE_SEG("PAGE")
STDMETHODIMP_(NTSTATUS) ScoWaveMiniport::GetDescription(PPCFILTER_DESCRIPTOR* OutFilterDescriptor) {
    PAGED_CODE();
    *OutFilterDescriptor = FilterDescriptor;
    return STATUS_SUCCESS;
}

SCO_CODE_SEG("PAGE")
STDMETHODIMP_(NTSTATUS)
ScoWaveMiniport::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                       PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                       PVOID ResultantFormat, PULONG ResultantFormatLength) {
    PAGED_CODE();
    (void)PinId;
    (void)DataRange;
    (void)MatchingDataRange;
    (void)OutputBufferLength;
    (void)ResultantFormat;
    (void)ResultantFormatLength;
    // The port's own intersection of the pin's one data range is exact for
    // a device with a single format.
    return STATUS_NOT_IMPLEMENTED;
}

SCO_CODE_SEG("PAGE")
STDMETHODIMP_(NTSTATUS)
ScoWaveMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port_) {
    PAGED_CODE();
    (void)ResourceList;

    ChannelsMin = 1;
    ChannelsMax = 1;
    BitsPerSampleMin = 16;
    BitsPerSampleMax = 16;
    SampleRateMin = 8000;
    SampleRateMax = 8000;

    Port = Port_;
    Port->AddRef();
    ServiceGroup = NULL;
    Adapter = NULL;

    NTSTATUS Status =
        UnknownAdapter->QueryInterface(IID_IScoAdapter, reinterpret_cast<PVOID*>(&Adapter));
    if (NT_SUCCESS(Status)) {
        KeInitializeMutex(&FormatMutex, 1);
        Status = PcNewServiceGroup(&ServiceGroup, NULL);
    }
    if (!NT_SUCCESS(Status)) {
        if (Adapter != NULL) {
            if (ServiceGroup != NULL) {
                Adapter->SetWaveServiceGroup(NULL);
                ServiceGroup->Release();
                ServiceGroup = NULL;
            }
            Adapter->Release();
            Adapter = NULL;
        }
        Port->Release();
        Port = NULL;
        return Status;
    }

    Adapter->SetWaveServiceGroup(ServiceGroup);
    Controls = Adapter->NodeControls();
    WriteRelaxed(CaptureAllocated, ULONG(0));
    WriteRelaxed(RenderAllocated, ULONG(0));
    FilterDescriptor = const_cast<PPCFILTER_DESCRIPTOR>(&WaveFilterDescriptor);
    return Status;
}

PWAVEFORMATEX FindWaveFormat(PKSDATAFORMAT DataFormat) {
    if (DataFormat == NULL || !IsSameGuid(DataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
        return NULL;
    }
    // The port checks a format's GUIDs against the pin's range, not its
    // length: the wave format is there only if FormatSize covers it.
    if (IsSameGuid(DataFormat->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
        DataFormat->FormatSize >= sizeof(KSDATAFORMAT_WAVEFORMATEX)) {
        return &reinterpret_cast<PKSDATAFORMAT_WAVEFORMATEX>(DataFormat)->WaveFormatEx;
    }
    if (IsSameGuid(DataFormat->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND) &&
        DataFormat->FormatSize >= sizeof(KSDATAFORMAT_DSOUND)) {
        return &reinterpret_cast<PKSDATAFORMAT_DSOUND>(DataFormat)->BufferDesc.WaveFormatEx;
    }
    return NULL;
}

bool IsLinkFormat(const WAVEFORMATEX* Wave) {
    return Wave->nChannels == 1 && Wave->nSamplesPerSec == 8000 && Wave->wBitsPerSample == 16 &&
           Wave->nBlockAlign == 2 && Wave->nAvgBytesPerSec == 16000;
}

// A sub-format names PCM when it is the wave-format family's GUID carrying
// the PCM format tag in its first word.
static bool IsPcmSubFormat(REFGUID SubFormat) {
    GUID Expected = KSDATAFORMAT_SUBTYPE_WAVEFORMATEX;
    Expected.Data1 = (Expected.Data1 & 0xFFFF0000u) | WAVE_FORMAT_PCM;
    return IsSameGuid(SubFormat, Expected);
}

SCO_CODE_SEG("PAGE")
NTSTATUS ScoWaveDevice::ValidateFormat(PKSDATAFORMAT DataFormat) {
    PAGED_CODE();

    PWAVEFORMATEX Wave = FindWaveFormat(DataFormat);
    if (Wave == NULL) {
        return STATUS_UNSUCCESSFUL;
    }

    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    if (IsPcmSubFormat(DataFormat->SubFormat) && Wave->wFormatTag == WAVE_FORMAT_PCM) {
        if (Wave->cbSize != 0 || Wave->nChannels < ChannelsMin || Wave->nChannels > ChannelsMax ||
            Wave->nSamplesPerSec < SampleRateMin || Wave->nSamplesPerSec > SampleRateMax ||
            Wave->wBitsPerSample < BitsPerSampleMin || Wave->wBitsPerSample > BitsPerSampleMax) {
            Status = STATUS_INVALID_PARAMETER;
        } else {
            Status = STATUS_SUCCESS;
        }
    }
    // The SCO link carries one format only, whatever the limits say.
    if (!IsLinkFormat(Wave)) {
        Status = STATUS_UNSUCCESSFUL;
    }
    return Status;
}

SCO_CODE_SEG("PAGE")
NTSTATUS NTAPI WaveFilterPropertyHandler(PPCPROPERTY_REQUEST PropertyRequest) {
    PAGED_CODE();

    if (PropertyRequest->PropertyItem->Id != KSPROPERTY_GENERAL_COMPONENTID) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // A stated size without its buffer is a malformed request: refuse it
    // before anything is written.
    if ((PropertyRequest->ValueSize != 0 && PropertyRequest->Value == NULL) ||
        (PropertyRequest->InstanceSize != 0 && PropertyRequest->Instance == NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (PropertyRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        return AnswerBasicSupport(PropertyRequest, SCO_ACCESS_GET, SCO_TYPE_NONE);
    }
    // Unlike the topology's handlers, every size problem is answered
    // STATUS_INVALID_PARAMETER here, a size query included; the size
    // CheckPropertySizes left in ValueSize still tells such a client the 72
    // bytes it needs.
    if (!NT_SUCCESS(CheckPropertySizes(PropertyRequest, sizeof(KSCOMPONENTID), 0))) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!(PropertyRequest->Verb & KSPROPERTY_TYPE_GET)) {
        return STATUS_SUCCESS;
    }
    *static_cast<PKSCOMPONENTID>(PropertyRequest->Value) = WaveComponentId;
    PropertyRequest->ValueSize = sizeof(KSCOMPONENTID);
    return STATUS_SUCCESS;
}

SCO_CODE_SEG("PAGE")
STDMETHODIMP_(NTSTATUS)
ScoWaveMiniport::NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown,
                           POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
                           PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup_) {
    PAGED_CODE();
    (void)PoolType; // the stream and its buffer must stay resident

    // A stream cannot be aggregated: the outer object would hold it only
    // through references that reach the outer object itself, so nothing
    // would ever destroy the stream, and its direction stayed taken.
    if (OuterUnknown != NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    ULONG& Allocated = Capture ? CaptureAllocated : RenderAllocated;
    if (ReadRelaxed(Allocated) != 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    NTSTATUS Status = FetchDataCallbacks();
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    Status = ValidateFormat(DataFormat);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    PVOID Block = AllocateZeroedPool(sizeof(ScoWaveStream), SCO_POOL_NONPAGED, SCO_TAG_DRIVER);
    if (Block == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ScoWaveStream* NewOne = new (Block) ScoWaveStream(NULL);
    IMiniportWaveCyclicStream* StreamInterface = NewOne;
    IDmaChannel* ChannelInterface = NewOne;

    // The creation reference keeps the stream alive through its Init.
    StreamInterface->AddRef();
    Status = NewOne->Init(this, Pin, Capture, DataFormat);
    if (NT_SUCCESS(Status)) {
        WriteRelaxed(Allocated, ULONG(1));
        *Stream = StreamInterface;
        StreamInterface->AddRef();
        *DmaChannel = ChannelInterface;
        ChannelInterface->AddRef();
        *ServiceGroup_ = ServiceGroup;
        ServiceGroup->AddRef();
    }
    StreamInterface->Release();
    return Status;
}

// Asks the transport for its two data callbacks, into DataCallbacks.
SCO_CODE_SEG("PAGE")
NTSTATUS ScoWaveMiniport::FetchDataCallbacks() {
    PAGED_CODE();

    // This device's own transport: with several headsets each miniport must
    // reach the lower driver under its own adapter.
    PDEVICE_OBJECT Transport = GetTransportDeviceObject(Adapter->GetDeviceObject());
    // The transport writes its answer over the callbacks it gave last time.
    ScoDataCallbacks Answer;
    Answer.RenderDataCallback = ReadRelaxed(DataCallbacks.RenderDataCallback);
    Answer.CaptureDataCallback = ReadRelaxed(DataCallbacks.CaptureDataCallback);
    ULONG_PTR Written = 0;
    NTSTATUS Status = SendScoRequest(Transport, IOCTL_SCO_GET_DATA_CALLBACKS, NULL, 0, &Answer,
                                     sizeof(Answer), &Written);
    // An answer short of the whole record is no answer: the words it did
    // not write would still hold the last answer's callbacks, or part of a
    // pointer, and the streams would call them. Like a transport that hands
    // out a null callback, it is not ready for the link.
    if (NT_SUCCESS(Status) && Written < sizeof(Answer)) {
        Status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(Status)) {
        // The callback slot is read by the streams' Init; publish each word whole.
        WriteRelaxed(DataCallbacks.RenderDataCallback, Answer.RenderDataCallback);
        WriteRelaxed(DataCallbacks.CaptureDataCallback, Answer.CaptureDataCallback);
    }
    return Status;
}

void ScoWaveMiniport::StreamGone(BOOLEAN Capture) {
    WriteRelaxed(Capture ? CaptureAllocated : RenderAllocated, ULONG(0));
}
