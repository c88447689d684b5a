#include "adapter.h"

// The three levels kept under the device's driver key, subkey "Settings",
// as REG_DWORD values. Mute flags and the recording source are not kept.
const MixerSetting MixerSettingsTable[MIXER_SETTING_COUNT] = {
    {L"WaveVol", TOPO_WAVE_VOLUME, 0, 0},
    {L"MicVol", TOPO_MIC_VOLUME, 0, 0},
    {L"MasterVol", TOPO_MASTER_VOLUME, 0, 0},
};

// Room for a KEY_VALUE_PARTIAL_INFORMATION header and 8 bytes of data: a
// value that does not fit is not a level.
constexpr ULONG SETTING_QUERY_SIZE = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + 8;
static_assert(SETTING_QUERY_SIZE == 20, "registry query buffer");

constexpr LONG ALL_SETTINGS = (LONG(1) << MIXER_SETTING_COUNT) - 1;

// A query that failed for want of resources, not because of what is stored
// (a missing value, or one too long to be a level): the stored level is
// still there, unread.
FORCEINLINE bool IsUnreadQuery(NTSTATUS Status) {
    return Status != STATUS_OBJECT_NAME_NOT_FOUND && Status != STATUS_BUFFER_OVERFLOW &&
           Status != STATUS_BUFFER_TOO_SMALL;
}

SCO_CODE_SEG("PAGE")
STDMETHODIMP_(NTSTATUS) ScoAdapter::ResetMixer() {
    PAGED_CODE();

    if (Mixer != NULL) {
        Mixer->Reset();
    }
    // The data path starts from the same reset as the record, so a level
    // that the load cannot apply plays as the mixer reports it.
    ResetNodeControls();
    return static_cast<PSCOADAPTER>(this)->LoadMixerSettings();
}

NTSTATUS ScoAdapter::OpenSettingsKey(PREGISTRYKEY* DriverKey, PREGISTRYKEY* SettingsKey,
                                     PULONG Disposition) {
    NTSTATUS Status = PcNewRegistryKey(DriverKey, NULL, DriverRegistryKey, KEY_ALL_ACCESS,
                                       FunctionalDeviceObject, NULL, NULL, 0, NULL);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    UNICODE_STRING SubKeyName;
    RtlInitUnicodeString(&SubKeyName, L"Settings");
    Status = (*DriverKey)
                 ->NewSubKey(SettingsKey, NULL, KEY_ALL_ACCESS, &SubKeyName,
                             REG_OPTION_NON_VOLATILE, Disposition);
    if (!NT_SUCCESS(Status)) {
        (*DriverKey)->Release();
        *DriverKey = NULL;
    }
    return Status;
}

void ScoAdapter::ApplyDefaults() {
    for (ULONG Row = 0; Row < MIXER_SETTING_COUNT; Row++) {
        const MixerSetting& Setting = MixerSettingsTable[Row];
        SetVolume(Setting.SettingNode, Setting.SettingChannel, Setting.SettingDefault);
    }
}

STDMETHODIMP_(NTSTATUS) ScoAdapter::LoadMixerSettings() {
    PREGISTRYKEY DriverKey = NULL;
    PREGISTRYKEY SettingsKey = NULL;
    ULONG Disposition = 0;
    UnreadSettings = 0;
    NTSTATUS Status = OpenSettingsKey(&DriverKey, &SettingsKey, &Disposition);
    if (!NT_SUCCESS(Status)) {
        UnreadSettings = ALL_SETTINGS;
        return Status;
    }

    if (Disposition == REG_CREATED_NEW_KEY) {
        // First start of this device: nothing stored yet. The values appear
        // at the first store.
        ApplyDefaults();
    } else {
        PKEY_VALUE_PARTIAL_INFORMATION Query = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(
            ExAllocatePoolWithTag(PagedPool, SETTING_QUERY_SIZE, SCO_TAG_REGISTRY));
        if (Query == NULL) {
            ApplyDefaults();
            UnreadSettings = ALL_SETTINGS;
            Status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            // Each row's query overwrites Status on purpose: the load
            // answers the status of the last row's query (MasterVol), whatever
            // the rows before it found. Its one caller ignores it.
            for (ULONG Row = 0; Row < MIXER_SETTING_COUNT; Row++) {
                const MixerSetting& Setting = MixerSettingsTable[Row];
                UNICODE_STRING ValueName;
                RtlInitUnicodeString(&ValueName, Setting.SettingName);
                ULONG ResultLength = 0;
                Status = SettingsKey->QueryValueKey(&ValueName, KeyValuePartialInformation, Query,
                                                    SETTING_QUERY_SIZE, &ResultLength);
                if (!NT_SUCCESS(Status)) {
                    // Missing, unreadable or longer than a level.
                    SetVolume(Setting.SettingNode, Setting.SettingChannel, Setting.SettingDefault);
                    if (IsUnreadQuery(Status)) {
                        InterlockedOr(&UnreadSettings, LONG(1) << Row);
                    }
                } else if (Query->DataLength == sizeof(LONG)) {
                    // Whatever its registry type, four bytes are a level.
                    LONG Level;
                    RtlCopyMemory(&Level, Query->Data, sizeof(Level));
                    SetVolume(Setting.SettingNode, Setting.SettingChannel, Level);
                }
                // Any other length is not a level: the node keeps what it has.
            }
            ExFreePool(Query);
        }
    }

    SettingsKey->Release();
    DriverKey->Release();
    return Status;
}

STDMETHODIMP_(NTSTATUS) ScoAdapter::StoreMixerSettings() {
    // Without the mixer record the levels in force are not known (the
    // getters answer 0): writing that 0 dB would replace the levels the
    // registry keeps, which this start loaded and plays at. Likewise a row
    // the load could not read keeps its stored level, unless a client has
    // set it since.
    if (Mixer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    PREGISTRYKEY DriverKey = NULL;
    PREGISTRYKEY SettingsKey = NULL;
    NTSTATUS Status = OpenSettingsKey(&DriverKey, &SettingsKey, NULL);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    // The mixer stays locked from the first level read to the last write:
    // the levels stored are those of one moment, and of two stores at once
    // (a power change and a miniport's teardown) the later one's levels are
    // the ones left written. The keys are opened first, outside the lock.
    if (!LockMixer()) {
        Status = STATUS_UNSUCCESSFUL;
    } else {
        for (ULONG Row = 0; Row < MIXER_SETTING_COUNT; Row++) {
            if ((UnreadSettings & (LONG(1) << Row)) != 0) {
                continue;
            }
            const MixerSetting& Setting = MixerSettingsTable[Row];
            UNICODE_STRING ValueName;
            RtlInitUnicodeString(&ValueName, Setting.SettingName);
            LONG Level = Mixer->VolumeLevels[Setting.SettingNode];
            Status = SettingsKey->SetValueKey(&ValueName, REG_DWORD, &Level, sizeof(Level));
            if (!NT_SUCCESS(Status)) {
                break;
            }
        }
        UnlockMixer();
    }

    SettingsKey->Release();
    DriverKey->Release();
    return Status;
}
