// The miniport of the "Topology" subdevice: the device's mixer as a
// kernel-streaming filter of four bridge pins and eight nodes.
#pragma once

#include "sco_unknown.h"

class ScoTopologyMiniport : public IMiniportTopology, public ScoUnknown {
public:
    explicit ScoTopologyMiniport(PUNKNOWN Outer) : ScoUnknown(Outer) {}
    ~ScoTopologyMiniport() override;

    SCO_DELEGATING_UNKNOWN()
    STDMETHODIMP_(NTSTATUS)
    NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;

    // IMiniport
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* OutFilterDescriptor) override;
    STDMETHODIMP_(NTSTATUS)
    DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                          ULONG OutputBufferLength, PVOID ResultantFormat,
                          PULONG ResultantFormatLength) override;

    // IMiniportTopology
    STDMETHODIMP_(NTSTATUS)
    Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) override;

    PSCOADAPTER Adapter;
    PPCFILTER_DESCRIPTOR FilterDescriptor;
};

// The constant description of the topology filter and its node automation.
extern const PCFILTER_DESCRIPTOR TopologyFilterDescriptor;
extern const PCAUTOMATION_TABLE VolumeNodeAutomation;
extern const PCAUTOMATION_TABLE MuteNodeAutomation;
extern const PCAUTOMATION_TABLE MuxNodeAutomation;

// The handler of every node property of the topology filter.
NTSTATUS NTAPI TopologyPropertyHandler(PPCPROPERTY_REQUEST Request);
