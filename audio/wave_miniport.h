// The wave-cyclic miniport of the "Wave" subdevice: its filter description,
// its format checks and the state that its two streams share.
#pragma once

#include "sco_audio.h"
#include "sco_unknown.h"
#include "sco_transport.h"

// Size of each stream's DMA buffer: 49,152 16-bit samples, a little over
// three seconds of 8000 Hz mono.
const ULONG WAVE_DMA_BUFFER_SIZE = 0x18000;

// The filter description handed to the wave port, and the component id that
// its one filter property answers.
extern const PCFILTER_DESCRIPTOR WaveFilterDescriptor;
extern const KSCOMPONENTID WaveComponentId;

// The part of the miniport that its streams and their timers see. A stream
// keeps a pointer to it, and the streams' deferred procedure receives it as
// its context.
class ScoWaveDevice {
public:
    IScoAdapter* Adapter;
    PPORTWAVECYCLIC Port;
    PPCFILTER_DESCRIPTOR FilterDescriptor;
    ULONG NotificationInterval; // milliseconds, the last one a stream set
    ULONG SamplingFrequency;    // Hz, under FormatMutex
    PSERVICEGROUP ServiceGroup;
    KMUTEX FormatMutex;
    ULONG DmaBufferSize;
    ULONG ChannelsMin;
    ULONG ChannelsMax;
    ULONG BitsPerSampleMin;
    ULONG BitsPerSampleMax;
    ULONG SampleRateMin;
    ULONG SampleRateMax;
    ScoDataCallbacks DataCallbacks; // filled by the transport's answer
    // The gains and mutes of this device's mixer, which its streams apply;
    // the adapter object's, held through Adapter.
    const ScoNodeControls* Controls;

    NTSTATUS ValidateFormat(PKSDATAFORMAT DataFormat);
};

// The wave format inside a kernel-streaming data format, or null when the
// format carries none this device understands or its FormatSize is too
// short to hold it.
PWAVEFORMATEX FindWaveFormat(PKSDATAFORMAT DataFormat);

// Whether a wave format is, whole, the one format the SCO link moves:
// 8000 Hz, 16-bit mono, blocks of 2 bytes and 16,000 bytes a second. A
// format whose block or byte rate disagrees with the rest would have the
// port move part samples or the clock run at the wrong speed.
bool IsLinkFormat(const WAVEFORMATEX* Wave);

// Handler of the wave filter's component-id property.
NTSTATUS NTAPI WaveFilterPropertyHandler(PPCPROPERTY_REQUEST PropertyRequest);

NTSTATUS NTAPI NewScoWaveMiniport(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown,
                                  POOL_TYPE PoolType);

class ScoWaveMiniport : public IMiniportWaveCyclic, public ScoUnknown, public ScoWaveDevice {
public:
    ULONG CaptureAllocated;
    ULONG RenderAllocated;

    explicit ScoWaveMiniport(PUNKNOWN OuterUnknown);
    ~ScoWaveMiniport() override;

    // IUnknown of every interface, forwarded to the outer unknown.
    SCO_DELEGATING_UNKNOWN()

    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) override;

    // IMiniport
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* OutFilterDescriptor) override;
    STDMETHODIMP_(NTSTATUS)
    DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                          ULONG OutputBufferLength, PVOID ResultantFormat,
                          PULONG ResultantFormatLength) override;

    // IMiniportWaveCyclic
    STDMETHODIMP_(NTSTATUS)
    Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port_) override;
    STDMETHODIMP_(NTSTATUS)
    NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
              ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
              PSERVICEGROUP* ServiceGroup_) override;

    // The stream of one direction has gone; another may be created.
    void StreamGone(BOOLEAN Capture);

private:
    NTSTATUS FetchDataCallbacks();
};
