#include "adapter.h"

ULONG NodeMuteTable[TOPO_NODE_COUNT];
LONG NodeGainTable[TOPO_NODE_COUNT];

constexpr ULONG MIXER_RESET_MUX_SOURCE = 2;
constexpr LONG MIXER_SILENCE = static_cast<LONG>(0x80000000);

// Measured steps, not a formula: note the second bound and the fall from 192
// to 128 at 7 dB. Attenuations of 32 dB and more get 1.
const GainStep GainStepTable[GAIN_STEP_COUNT] = {
    {0x2000, 1024}, {0x7000, 960},  {0x10000, 896}, {0x18000, 832}, {0x20000, 768}, {0x28000, 704},
    {0x30000, 640}, {0x38000, 576}, {0x40000, 512}, {0x48000, 448}, {0x50000, 384}, {0x58000, 320},
    {0x60000, 256}, {0x68000, 224}, {0x70000, 192}, {0x78000, 128}, {0x80000, 112}, {0x90000, 96},
    {0xA0000, 80},  {0xB0000, 64},  {0xC0000, 48},  {0xD0000, 32},  {0xE0000, 16},  {0xF0000, 12},
    {0x100000, 8},  {0x140000, 6},  {0x180000, 5},  {0x1C0000, 3},  {0x200000, 2},
};
constexpr LONG GAIN_BEYOND_TABLE = 1;

void MixerCache::Reset() {
    for (ULONG Node = 0; Node < TOPO_NODE_COUNT; Node++) {
        MuteFlags[Node] = 0;
        VolumeLevels[Node] = SCO_MIXER_RESET_LEVEL;
    }
    MuxSource = MIXER_RESET_MUX_SOURCE;
}

// The data path's controls at the mixer's reset values: the gain of the
// reset level and no mute, the same that GetVolume and GetMute then answer.
void ScoAdapter::ResetNodeControls() {
    const LONG ResetGain = GainForLevel(SCO_MIXER_RESET_LEVEL);
    for (ULONG Node = 0; Node < TOPO_NODE_COUNT; Node++) {
        WriteRelaxed(Controls.Gain[Node], ResetGain);
        WriteRelaxed(Controls.Mute[Node], ULONG(0));
    }
}

STDMETHODIMP_(const ScoNodeControls*) ScoAdapter::NodeControls() {
    return &Controls;
}

LONG GainForLevel(LONG Level) {
    if (Level == MIXER_SILENCE) {
        return 0;
    }
    // Every other level negates without overflow; a positive level is no
    // attenuation at all, since the mixer never amplifies.
    LONG Attenuation = -Level;
    for (ULONG Row = 0; Row < GAIN_STEP_COUNT; Row++) {
        if (Attenuation < GainStepTable[Row].Bound) {
            return GainStepTable[Row].Gain;
        }
    }
    return GAIN_BEYOND_TABLE;
}

// A wait with no timeout, in kernel mode and not alertable, ends only with
// the mutex; a failure is still not taken for the lock.
BOOLEAN ScoAdapter::LockMixer() {
    return NT_SUCCESS(KeWaitForSingleObject(&MixerMutex, Executive, KernelMode, FALSE, NULL));
}

void ScoAdapter::UnlockMixer() {
    KeReleaseMutex(&MixerMutex, FALSE);
}

STDMETHODIMP_(ULONG) ScoAdapter::GetMute(ULONG Node) {
    if (Node >= TOPO_NODE_COUNT || Mixer == NULL || !LockMixer()) {
        return 0;
    }
    ULONG Mute = Mixer->MuteFlags[Node];
    UnlockMixer();
    return Mute;
}

STDMETHODIMP_(void) ScoAdapter::SetMute(ULONG Node, ULONG Mute) {
    if (Node >= TOPO_NODE_COUNT || !LockMixer()) {
        return;
    }
    if (Mixer != NULL) {
        Mixer->MuteFlags[Node] = Mute;
    }
    WriteRelaxed(Controls.Mute[Node], Mute);
    WriteRelaxed(NodeMuteTable[Node], Mute);
    UnlockMixer();
}

STDMETHODIMP_(ULONG) ScoAdapter::GetMuxSource() {
    if (Mixer == NULL || !LockMixer()) {
        return 0;
    }
    ULONG Source = Mixer->MuxSource;
    UnlockMixer();
    return Source;
}

STDMETHODIMP_(void) ScoAdapter::SetMuxSource(ULONG Source) {
    if (Mixer == NULL || !LockMixer()) {
        return;
    }
    Mixer->MuxSource = Source;
    UnlockMixer();
}

STDMETHODIMP_(LONG) ScoAdapter::GetVolume(ULONG Node, LONG) {
    if (Node >= TOPO_NODE_COUNT || Mixer == NULL || !LockMixer()) {
        return 0;
    }
    LONG Level = Mixer->VolumeLevels[Node];
    UnlockMixer();
    return Level;
}

// The level the record reports and the gain the data path applies change
// together: of two sets at once, one lands whole after the other.
STDMETHODIMP_(void) ScoAdapter::SetVolume(ULONG Node, LONG Channel, LONG Level) {
    if (Node >= TOPO_NODE_COUNT || !LockMixer()) {
        return;
    }
    if (Mixer != NULL) {
        Mixer->VolumeLevels[Node] = Level;
    }
    // A level set is a level known: the store writes it (the load marks a
    // row it could not read after it has set that row's default).
    for (ULONG Row = 0; Row < MIXER_SETTING_COUNT; Row++) {
        if (MixerSettingsTable[Row].SettingNode == Node) {
            InterlockedAnd(&UnreadSettings, ~(LONG(1) << Row));
        }
    }
    LONG Gain = GainForLevel(Level);
    WriteRelaxed(Controls.Gain[Node], Gain);
    WriteRelaxed(NodeGainTable[Node], Gain);
    UnlockMixer();
    DbgPrint("  Volume[%d][%d] = %x %x\n", Node, Channel, Level, Gain);
}
