// The model's explanations of refused calls, and names for what the
// kernel-streaming headers publish, for inspectors and test messages.
#include <cstdio>
#include <cwchar>

#include "portcls/pc_internal.h"

namespace portcls {
namespace detail {

namespace {
// One text for each thread, so a refusal on one thread does not replace what another is about to
// read.
thread_local std::string lastError;
}

void SetError(std::string text) {
    lastError = std::move(text);
}
// Open, RawProperty and CreatePin call this on entry, so a text found after them does not come
// from an earlier call.
void ClearError() {
    lastError.clear();
}

// Stores the reason and hands the status back, which lets a check refuse and explain in a single
// return statement.
NTSTATUS Refuse(NTSTATUS status, std::string text) {
    SetError(std::move(text));
    return status;
}

bool InjectFault(const char* call) {
    return km::ShouldFail(km::FaultSite::PortClsCall, call);
}

// Makes text for messages only, as the result cannot be turned back: each unit from 0x80 up
// becomes one '?'. A null pointer gives an empty string.
std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        out += (*text < 0x80) ? char(*text) : '?';
    }
    return out;
}

// The result has ten characters, "0x" and eight digits padded with zeros, so 16 bytes hold it with
// its terminator.
std::string Hex(ULONG value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

// Stops the system when PortCls itself is about to make a call at raised IRQL; PowerDown and
// PowerUp use it ahead of a state change. The message blames PortCls, not the driver.
void RequirePassive(const char* what) {
    KIRQL irql = km::CurrentIrql();
    if (irql != PASSIVE_LEVEL) {
        km::BugCheck(km::kIrqlUnexpectedValue, irql, PASSIVE_LEVEL, 0, 0,
                     std::string("PortCls called for ") + what + " above PASSIVE_LEVEL");
    }
}

// The counterpart for a routine whose caller came in too high. The bug check differs, and the
// current level is its second parameter, where RequirePassive passes it first.
void RequireCallerAtPassive(const char* routine) {
    KIRQL irql = km::CurrentIrql();
    if (irql != PASSIVE_LEVEL) {
        km::BugCheck(km::kIrqlNotLessOrEqual, 0, irql, PASSIVE_LEVEL, 0,
                     std::string(routine) + " called at IRQL " + std::to_string(irql) +
                         ", above 0");
    }
}

} // namespace detail

const char* StatusName(NTSTATUS status) {
    return km::StatusName(status);
}

// StatusName marks an unknown status with an empty string rather than null, so testing the first
// character is enough to fall back to the hexadecimal value.
std::string StatusText(NTSTATUS status) {
    const char* name = StatusName(status);
    return name[0] ? std::string(name) : detail::Hex(ULONG(status));
}

// The reference is to the calling thread's own string, which the next refusal or ClearError on
// that thread changes. Copy it to keep it.
const std::string& LastError() {
    return detail::lastError;
}

// The text is always 38 characters: 32 digits, 4 hyphens and 2 braces. With the terminator that
// makes 39 of the 40 bytes.
std::string GuidToString(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Searches the table by value, so a copy of a known GUID is found too. An unknown one gives an
// empty string, never null, and the names are literals that need no freeing.
const char* GuidName(const GUID& guid) {
    struct Named {
        const GUID* guid;
        const char* name;
    };
// The # operator turns the identifier into its own text, so the pointer and the name in an entry
// cannot drift apart.
#define PC_NAMED(g)                                                                                \
    { &g, #g }
    static const Named table[] = {
        PC_NAMED(GUID_NULL),
        PC_NAMED(KSPROPSETID_General),
        PC_NAMED(KSPROPSETID_Audio),
        PC_NAMED(KSPROPSETID_Pin),
        PC_NAMED(KSPROPSETID_Topology),
        PC_NAMED(KSPROPSETID_Connection),
        PC_NAMED(KSPROPTYPESETID_General),
        PC_NAMED(KSCATEGORY_AUDIO),
        PC_NAMED(KSCATEGORY_RENDER),
        PC_NAMED(KSCATEGORY_CAPTURE),
        PC_NAMED(KSCATEGORY_TOPOLOGY),
        PC_NAMED(KSNODETYPE_ADC),
        PC_NAMED(KSNODETYPE_DAC),
        PC_NAMED(KSNODETYPE_VOLUME),
        PC_NAMED(KSNODETYPE_MUTE),
        PC_NAMED(KSNODETYPE_SUM),
        PC_NAMED(KSNODETYPE_MUX),
        PC_NAMED(KSNODETYPE_MICROPHONE),
        PC_NAMED(KSNODETYPE_SPEAKER),
        PC_NAMED(KSAUDFNAME_RECORDING_CONTROL),
        PC_NAMED(KSAUDFNAME_VOLUME_CONTROL),
        PC_NAMED(KSAUDFNAME_WAVE_VOLUME),
        PC_NAMED(KSAUDFNAME_WAVE_MUTE),
        PC_NAMED(KSAUDFNAME_MIC_VOLUME),
        PC_NAMED(KSAUDFNAME_MIC_MUTE),
        PC_NAMED(KSAUDFNAME_MASTER_VOLUME),
        PC_NAMED(KSAUDFNAME_MASTER_MUTE),
        PC_NAMED(KSAUDFNAME_RECORDING_SOURCE),
        PC_NAMED(KSDATAFORMAT_TYPE_AUDIO),
        PC_NAMED(KSDATAFORMAT_SUBTYPE_PCM),
        PC_NAMED(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT),
        PC_NAMED(KSDATAFORMAT_SUBTYPE_ANALOG),
        PC_NAMED(KSDATAFORMAT_SUBTYPE_WAVEFORMATEX),
        PC_NAMED(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX),
        PC_NAMED(KSDATAFORMAT_SPECIFIER_DSOUND),
        PC_NAMED(KSDATAFORMAT_SPECIFIER_NONE),
        PC_NAMED(KSINTERFACESETID_Standard),
        PC_NAMED(KSMEDIUMSETID_Standard),
        PC_NAMED(IID_IUnknown),
        PC_NAMED(IID_IPort),
        PC_NAMED(IID_IPortTopology),
        PC_NAMED(IID_IPortWaveCyclic),
        PC_NAMED(IID_IMiniport),
        PC_NAMED(IID_IMiniportTopology),
        PC_NAMED(IID_IMiniportWaveCyclic),
        PC_NAMED(IID_IMiniportWaveCyclicStream),
        PC_NAMED(IID_IDmaChannel),
        PC_NAMED(IID_IServiceSink),
        PC_NAMED(IID_IServiceGroup),
        PC_NAMED(IID_IRegistryKey),
        PC_NAMED(IID_IAdapterPowerManagement),
        PC_NAMED(CLSID_PortTopology),
        PC_NAMED(CLSID_PortWaveCyclic),
    };
#undef PC_NAMED
    for (const Named& n : table) {
        if (IsEqualGUID(*n.guid, guid))
            return n.name;
    }
    return "";
}

// A value cast from outside the enumeration matches no case and reaches the return after the
// switch. DeviceStateName works the same way.
const char* StateName(KSSTATE state) {
    switch (state) {
        case KSSTATE_STOP: return "KSSTATE_STOP";
        case KSSTATE_ACQUIRE: return "KSSTATE_ACQUIRE";
        case KSSTATE_PAUSE: return "KSSTATE_PAUSE";
        case KSSTATE_RUN: return "KSSTATE_RUN";
    }
    return "KSSTATE_?";
}

const char* DeviceStateName(DeviceState state) {
    switch (state) {
        case DeviceState::Added: return "added";
        case DeviceState::Started: return "started";
        case DeviceState::Stopped: return "stopped";
        case DeviceState::SurpriseRemoved: return "surprise-removed";
        case DeviceState::Removed: return "removed";
    }
    return "?";
}

// Builds a complete format record that starts from zeros. The arguments are not checked, so a test
// can also build formats that a miniport should turn down.
KSDATAFORMAT_WAVEFORMATEX MakePcmFormat(ULONG samplesPerSec, USHORT channels,
                                        USHORT bitsPerSample) {
    KSDATAFORMAT_WAVEFORMATEX f{};
    f.DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEX);
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    f.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
    f.WaveFormatEx.nChannels = channels;
    f.WaveFormatEx.nSamplesPerSec = samplesPerSec;
    f.WaveFormatEx.wBitsPerSample = bitsPerSample;
    // Bits are rounded up to whole bytes for each channel: 16 bits give 2 bytes and 20 bits give
    // 3, so stereo frames take 4 and 6 bytes.
    f.WaveFormatEx.nBlockAlign = USHORT(channels * ((bitsPerSample + 7) / 8));
    // At 44100 Hz in 16-bit stereo this is 44100 * 4 = 176400 bytes a second.
    f.WaveFormatEx.nAvgBytesPerSec = samplesPerSec * f.WaveFormatEx.nBlockAlign;
    f.WaveFormatEx.cbSize = 0;
    return f;
}

} // namespace portcls
