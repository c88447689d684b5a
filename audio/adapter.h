// The adapter object: one per started device, shared by the "Wave" and
// "Topology" subdevices. It opens the SCO link for the device's life, answers
// power management, holds the mixer state and loads and stores the volume
// settings.
#pragma once

#include "sco_unknown.h"

// The device's mixer state, as last set through the topology controls.
struct MixerCache {
    ULONG MuteFlags[TOPO_NODE_COUNT];
    LONG VolumeLevels[TOPO_NODE_COUNT];
    ULONG MuxSource;

    void Reset();
};

// One band of the level-to-gain conversion: attenuations below Bound (raw
// 16.16 dB) that the previous row did not take get Gain out of 1024.
struct GainStep {
    LONG Bound;
    LONG Gain;
};

constexpr ULONG GAIN_STEP_COUNT = 29;
extern const GainStep GainStepTable[GAIN_STEP_COUNT];

// The gain that SetVolume derives from a level; no state is touched.
LONG GainForLevel(LONG Level);

// One volume setting kept in the registry between starts.
struct MixerSetting {
    PCWSTR SettingName;
    ULONG SettingNode;
    LONG SettingChannel;
    LONG SettingDefault;
};

constexpr ULONG MIXER_SETTING_COUNT = 3;
extern const MixerSetting MixerSettingsTable[MIXER_SETTING_COUNT];

class ScoAdapter : public IScoAdapter, public IAdapterPowerManagement, public ScoUnknown {
public:
    explicit ScoAdapter(PUNKNOWN Outer) : ScoUnknown(Outer) { KeInitializeMutex(&MixerMutex, 0); }
    ~ScoAdapter() override;

    SCO_DELEGATING_UNKNOWN()
    STDMETHODIMP_(NTSTATUS)
    NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;

    // IScoAdapter
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT DeviceObject) override;
    STDMETHODIMP_(PDEVICE_OBJECT) GetDeviceObject() override;
    STDMETHODIMP_(void) SetWaveServiceGroup(PSERVICEGROUP ServiceGroup) override;
    STDMETHODIMP_(PPORTWAVECYCLIC*) WavePortDestination() override;
    STDMETHODIMP_(ULONG) GetMute(ULONG Node) override;
    STDMETHODIMP_(void) SetMute(ULONG Node, ULONG Mute) override;
    STDMETHODIMP_(ULONG) GetMuxSource() override;
    STDMETHODIMP_(void) SetMuxSource(ULONG Source) override;
    STDMETHODIMP_(LONG) GetVolume(ULONG Node, LONG Channel) override;
    STDMETHODIMP_(void) SetVolume(ULONG Node, LONG Channel, LONG Level) override;
    STDMETHODIMP_(NTSTATUS) ResetMixer() override;
    STDMETHODIMP_(NTSTATUS) LoadMixerSettings() override;
    STDMETHODIMP_(NTSTATUS) StoreMixerSettings() override;
    STDMETHODIMP_(const ScoNodeControls*) NodeControls() override;

    // IAdapterPowerManagement
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override;
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE NewStateQuery) override;
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override;

    PPORTWAVECYCLIC WavePort;
    PSERVICEGROUP WaveServiceGroup;
    PDEVICE_OBJECT FunctionalDeviceObject;
    DEVICE_POWER_STATE DevicePowerState;
    MixerCache* Mixer;
    // One bit a MixerSettingsTable row: the load could not read that row's
    // stored level for want of resources, and no client has set it since.
    // The store leaves such a row's stored level as it is. Clients' sets of
    // two levels at once clear their bits without losing one.
    LONG UnreadSettings;
    // The link-close request, taken by Init before the open and sent by the
    // destructor; null before Init and once sent.
    PIRP LinkCloseIrp;
    // What this device's streams apply; the mixer's reset values until the
    // controls are set.
    ScoNodeControls Controls;
    // Keeps the record and the controls of one node together: clients' sets
    // and gets come at once from any thread, at PASSIVE_LEVEL. The data path
    // reads Controls without it.
    KMUTEX MixerMutex;

private:
    BOOLEAN LockMixer();
    void UnlockMixer();
    void ResetNodeControls();
    NTSTATUS OpenSettingsKey(PREGISTRYKEY* DriverKey, PREGISTRYKEY* SettingsKey,
                             PULONG Disposition);
    void ApplyDefaults();
};
