// Kernel-streaming media definitions for audio: categories, node types,
// function names, audio data formats and ranges, and the audio property set.
// Names, values and x86 layouts are the platform's.
#pragma once

#include <ks.h>
#include <mmreg.h>

// ---------------------------------------------------------------------------
// Filter and pin categories
// ---------------------------------------------------------------------------
#define STATIC_KSCATEGORY_AUDIO                                                                    \
    0x6994AD04, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
// The expansion passes through a variadic macro so that STATIC_KSCATEGORY_AUDIO is already split
// into its eleven parts when DEFINE_GUID collects its arguments. The STATIC_ list must therefore
// be defined, under exactly this name, before the line that uses it.
DEFINE_KSGUID(KSCATEGORY_AUDIO);

#define STATIC_KSCATEGORY_TOPOLOGY                                                                 \
    0xDDA54A40, 0x1E4C, 0x11D1, 0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00
DEFINE_KSGUID(KSCATEGORY_TOPOLOGY);

// ---------------------------------------------------------------------------
// Terminal node types (the USB audio terminal numbering)
// ---------------------------------------------------------------------------
#define EXTRACT_USB_TERMINAL(guid) (USHORT)((guid)->Data1 - 0xDFF219E0)
// Adds the terminal number to a fixed base in Data1 and leaves the other parts constant.
// EXTRACT_USB_TERMINAL undoes this by subtracting the same base, so the two must change together.
// The extraction looks at Data1 alone and yields some number for any GUID, so it means something
// only once the rest is known to match.
#define DEFINE_USB_TERMINAL_GUID(id)                                                               \
    0xDFF219E0 + (USHORT)(id), 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96

// Data1 becomes 0xDFF219E0 + 0x0201 = 0xDFF21BE1; extracting from it gives 0x0201 back.
#define STATIC_KSNODETYPE_MICROPHONE DEFINE_USB_TERMINAL_GUID(0x0201)
DEFINE_KSGUID(KSNODETYPE_MICROPHONE);

#define STATIC_KSNODETYPE_SPEAKER DEFINE_USB_TERMINAL_GUID(0x0301)
DEFINE_KSGUID(KSNODETYPE_SPEAKER);

// ---------------------------------------------------------------------------
// Processing node types
// ---------------------------------------------------------------------------
#define STATIC_KSNODETYPE_DAC                                                                      \
    0x507AE360, 0xC554, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1
DEFINE_KSGUID(KSNODETYPE_DAC);

#define STATIC_KSNODETYPE_ADC                                                                      \
    0x4D837FE0, 0xC555, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1
DEFINE_KSGUID(KSNODETYPE_ADC);

#define STATIC_KSNODETYPE_MUX                                                                      \
    0x2CEAF780, 0xC556, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1
DEFINE_KSGUID(KSNODETYPE_MUX);

#define STATIC_KSNODETYPE_SUM                                                                      \
    0xDA441A60, 0xC556, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1
// Differs from the MUX type in Data1 alone, since both have 0xC556 in Data2. Node types have to be
// compared as whole GUIDs, not by their tails.
DEFINE_KSGUID(KSNODETYPE_SUM);

#define STATIC_KSNODETYPE_MUTE                                                                     \
    0x02B223C0, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1
DEFINE_KSGUID(KSNODETYPE_MUTE);

#define STATIC_KSNODETYPE_VOLUME                                                                   \
    0x3A5ACC00, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1
DEFINE_KSGUID(KSNODETYPE_VOLUME);

// ---------------------------------------------------------------------------
// Audio function names (the mixer's labels for pins and nodes)
// ---------------------------------------------------------------------------
#define STATIC_KSAUDFNAME_MASTER_VOLUME                                                            \
    0x185FEDE3, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3
DEFINE_KSGUID(KSAUDFNAME_MASTER_VOLUME);

// The function names in this group differ only in the low byte of Data1, here 0xE4 against 0xE3
// for the master volume. One mistyped digit can silently turn a label into another valid one.
#define STATIC_KSAUDFNAME_MASTER_MUTE                                                              \
    0x185FEDE4, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3
DEFINE_KSGUID(KSAUDFNAME_MASTER_MUTE);

#define STATIC_KSAUDFNAME_WAVE_VOLUME                                                              \
    0x185FEDE5, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3
DEFINE_KSGUID(KSAUDFNAME_WAVE_VOLUME);

#define STATIC_KSAUDFNAME_WAVE_MUTE                                                                \
    0x185FEDE6, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3
DEFINE_KSGUID(KSAUDFNAME_WAVE_MUTE);

#define STATIC_KSAUDFNAME_MIC_VOLUME                                                               \
    0x185FEDED, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3
DEFINE_KSGUID(KSAUDFNAME_MIC_VOLUME);

#define STATIC_KSAUDFNAME_MIC_MUTE                                                                 \
    0x185FEDEE, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3
DEFINE_KSGUID(KSAUDFNAME_MIC_MUTE);

#define STATIC_KSAUDFNAME_RECORDING_SOURCE                                                         \
    0x185FEDEF, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3
DEFINE_KSGUID(KSAUDFNAME_RECORDING_SOURCE);

#define STATIC_KSAUDFNAME_VOLUME_CONTROL                                                           \
    0x185FEDF7, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3
DEFINE_KSGUID(KSAUDFNAME_VOLUME_CONTROL);

#define STATIC_KSAUDFNAME_RECORDING_CONTROL                                                        \
    0x185FEDFA, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3
DEFINE_KSGUID(KSAUDFNAME_RECORDING_CONTROL);

// ---------------------------------------------------------------------------
// Audio data formats
// ---------------------------------------------------------------------------
#define STATIC_KSDATAFORMAT_TYPE_AUDIO                                                             \
    0x73647561, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71
// Has the same Data2, Data3 and Data4 as the wave format subtypes below; only the upper half of
// Data1, 0x7364 instead of 0, keeps it from passing as a format tag.
DEFINE_KSGUID(KSDATAFORMAT_TYPE_AUDIO);

// Wave format subtypes share one GUID whose first 16 bits carry the tag.
#define DEFINE_WAVEFORMATEX_GUID(x)                                                                \
    (USHORT)(x), 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71

// Tag 0 makes Data1 zero, so this GUID doubles as the template that the macros and the check below
// build on.
#define STATIC_KSDATAFORMAT_SUBTYPE_WAVEFORMATEX DEFINE_WAVEFORMATEX_GUID(0)
DEFINE_KSGUID(KSDATAFORMAT_SUBTYPE_WAVEFORMATEX);

// Copies the whole base GUID first and then sets Data1; in the reverse order the copy would wipe
// the tag. Guid is evaluated twice, so pass an expression without side effects. The expansion is a
// braced block, not an expression.
#define INIT_WAVEFORMATEX_GUID(Guid, x)                                                            \
    {                                                                                              \
        *(Guid) = KSDATAFORMAT_SUBTYPE_WAVEFORMATEX;                                               \
        (Guid)->Data1 = (USHORT)(x);                                                               \
    }

// Keeps the low 16 bits of Data1 without looking at the rest, so test the GUID with
// IS_VALID_WAVEFORMATEX_GUID first. The audio major type, for example, would yield 0x7561, which
// is no tag.
#define EXTRACT_WAVEFORMATEX_ID(Guid) (USHORT)((Guid)->Data1)

// True when the subtype is a wave format tag carried in the shared GUID:
// all but its first two bytes equal those of the base subtype.
inline bool KsSubtypeCarriesWaveFormatTag(const GUID* Guid) {
    const GUID& Base = KSDATAFORMAT_SUBTYPE_WAVEFORMATEX;
    // Shifting out the low 16 bits removes the tag from the comparison. PCM has Data1 = 1, and 1
    // >> 16 equals the base's 0, so it matches; the analog subtype has 0x6DBA there and is refused
    // at once. Guid is read without a null check, so the caller must pass a valid pointer.
    if ((Guid->Data1 >> 16) != (Base.Data1 >> 16) || Guid->Data2 != Base.Data2 ||
        Guid->Data3 != Base.Data3) {
        return false;
    }
    for (unsigned i = 0; i < sizeof(Base.Data4); ++i) {
        if (Guid->Data4[i] != Base.Data4[i]) {
            return false;
        }
    }
    // The base subtype itself also gets here, with tag 0, so a true result does not mean that the
    // tag names a real encoding.
    return true;
}
// The cast accepts a pointer of any type, so the compiler will not catch an argument that points
// to something other than a GUID. The argument is evaluated once.
#define IS_VALID_WAVEFORMATEX_GUID(Guid) KsSubtypeCarriesWaveFormatTag((const GUID*)(Guid))

#define STATIC_KSDATAFORMAT_SUBTYPE_PCM DEFINE_WAVEFORMATEX_GUID(WAVE_FORMAT_PCM)
DEFINE_KSGUID(KSDATAFORMAT_SUBTYPE_PCM);

// WAVE_FORMAT_IEEE_FLOAT is 3, so Data1 is 3 and only that field separates this subtype from PCM,
// whose tag is 1.
#define STATIC_KSDATAFORMAT_SUBTYPE_IEEE_FLOAT DEFINE_WAVEFORMATEX_GUID(WAVE_FORMAT_IEEE_FLOAT)
DEFINE_KSGUID(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);

// Has a GUID of its own outside the shared family, so it carries no tag to extract.
#define STATIC_KSDATAFORMAT_SUBTYPE_ANALOG                                                         \
    0x6dba3190, 0x67bd, 0x11cf, 0xa0, 0xf7, 0x00, 0x20, 0xaf, 0xd1, 0x56, 0xe4
DEFINE_KSGUID(KSDATAFORMAT_SUBTYPE_ANALOG);

// The specifier tells a reader which record follows the KSDATAFORMAT header: this one announces
// KSDATAFORMAT_WAVEFORMATEX, the next one KSDATAFORMAT_DSOUND.
#define STATIC_KSDATAFORMAT_SPECIFIER_WAVEFORMATEX                                                 \
    0x05589f81, 0xc356, 0x11ce, 0xbf, 0x01, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a
DEFINE_KSGUID(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);

#define STATIC_KSDATAFORMAT_SPECIFIER_DSOUND                                                       \
    0x518590a2, 0xa184, 0x11d0, 0x85, 0x22, 0x00, 0xc0, 0x4f, 0xd9, 0xba, 0xf3
DEFINE_KSGUID(KSDATAFORMAT_SPECIFIER_DSOUND);

// Manufacturer ids carried in a GUID, as a component identifier names them.
#define INIT_MMREG_MID(guid, id)                                                                   \
    {                                                                                              \
        (guid)->Data1 = 0xd5a47fa7 + (USHORT)(id);                                                 \
        (guid)->Data2 = 0x6d98;                                                                    \
        (guid)->Data3 = 0x11d1;                                                                    \
        (guid)->Data4[0] = 0xa2;                                                                   \
        (guid)->Data4[1] = 0x1a;                                                                   \
        (guid)->Data4[2] = 0x00;                                                                   \
        (guid)->Data4[3] = 0xa0;                                                                   \
        (guid)->Data4[4] = 0xc9;                                                                   \
        (guid)->Data4[5] = 0x22;                                                                   \
        (guid)->Data4[6] = 0x31;                                                                   \
        (guid)->Data4[7] = 0x96;                                                                   \
    }
// Reverses the addition made by INIT_MMREG_MID: id 1 is stored as 0xd5a47fa8 and comes back as 1.
// As with the terminal numbers, the result is meaningful only for a GUID of this family.
#define EXTRACT_MMREG_MID(guid) (USHORT)((guid)->Data1 - 0xd5a47fa7)
// The list form of INIT_MMREG_MID, for constant initialisers. Both must spell the same GUID, or an
// identifier set at run time would not equal one from a table.
#define DEFINE_MMREG_MID_GUID(id)                                                                  \
    0xd5a47fa7 + (USHORT)(id), 0x6d98, 0x11d1, 0xa2, 0x1a, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96

// The format records that follow a KSDATAFORMAT are byte-packed.
#pragma pack(push, 1)
typedef struct {
    // The header comes first so that a KSDATAFORMAT pointer can be cast to the longer record once
    // FormatSize and Specifier have been checked. The header takes 64 bytes and the wave format
    // 18, 82 in all; without the packing the size would be rounded up and no longer agree with
    // what clients send.
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
} KSDATAFORMAT_WAVEFORMATEX, *PKSDATAFORMAT_WAVEFORMATEX;

typedef struct {
    // The tag in here is WAVE_FORMAT_EXTENSIBLE, and the actual encoding is in SubFormat. The
    // fields after Format add 2 + 4 + 16 = 22 bytes, which cbSize must cover before they may be
    // read.
    WAVEFORMATEX Format;
    // One 16-bit field with three readings; the encoding decides which applies. For PCM it is the
    // number of meaningful bits, which may be smaller than the container, such as 24 valid bits in
    // 32.
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    DWORD dwChannelMask;
    GUID SubFormat;
} WAVEFORMATEXTENSIBLE, *PWAVEFORMATEXTENSIBLE;

typedef struct {
    ULONG Flags;
    ULONG Control;
    WAVEFORMATEX WaveFormatEx;
} KSDSOUND_BUFFERDESC, *PKSDSOUND_BUFFERDESC;

typedef struct {
    // Here the wave format starts at 64 + 8 = 72, behind Flags and Control, whereas in
    // KSDATAFORMAT_WAVEFORMATEX it starts at 64. Check the specifier before reading it, or the
    // fields come from the wrong offset.
    KSDATAFORMAT DataFormat;
    KSDSOUND_BUFFERDESC BufferDesc;
} KSDATAFORMAT_DSOUND, *PKSDATAFORMAT_DSOUND;
#pragma pack(pop)

#define KSDSOUND_BUFFER_PRIMARY     0x00000001
#define KSDSOUND_BUFFER_STATIC      0x00000002
#define KSDSOUND_BUFFER_LOCHARDWARE 0x00000004
#define KSDSOUND_BUFFER_LOCSOFTWARE 0x00000008

// These bits belong in Control, the group above in Flags. The values overlap, so a constant put in
// the wrong field compiles and means something else.
#define KSDSOUND_BUFFER_CTRL_3D             0x00000001
#define KSDSOUND_BUFFER_CTRL_FREQUENCY      0x00000002
#define KSDSOUND_BUFFER_CTRL_PAN            0x00000004
#define KSDSOUND_BUFFER_CTRL_VOLUME         0x00000008
#define KSDSOUND_BUFFER_CTRL_POSITIONNOTIFY 0x00000010

// Byte offsets into the stream. At 48 kHz, 16-bit stereo, which is 192000 bytes a second, a 32-bit
// count would wrap after about 6.2 hours; 64 bits avoid that.
typedef struct {
    ULONGLONG PlayOffset;
    ULONGLONG WriteOffset;
} KSAUDIO_POSITION, *PKSAUDIO_POSITION;

typedef struct {
    // Must stay first: a pin descriptor lists its ranges as PKSDATARANGE pointers, and FormatSize
    // in this header tells a reader that the audio fields follow.
    KSDATARANGE DataRange;
    // Channels have only an upper bound, while sample size and rate have both ends. A single
    // supported rate is written with equal ends, such as 44100 and 44100.
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO, *PKSDATARANGE_AUDIO;

// ---------------------------------------------------------------------------
// Audio property set
// ---------------------------------------------------------------------------
#define STATIC_KSPROPSETID_Audio                                                                   \
    0x45FFAAA0, 0x6E1B, 0x11D0, 0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00
DEFINE_KSGUID(KSPROPSETID_Audio);

typedef enum : int {
    // Numbering starts at 1, and the items below count up from here: VOLUMELEVEL is 4, MUTE is 13,
    // PREFERRED_STATUS is 40. Clients send these numbers as the request's Id, so inserting,
    // removing or reordering an item would renumber the rest and misdirect requests.
    KSPROPERTY_AUDIO_LATENCY = 1,
    KSPROPERTY_AUDIO_COPY_PROTECTION,
    KSPROPERTY_AUDIO_CHANNEL_CONFIG,
    // The level is a signed LONG in steps of 1/65536 dB, so -6 dB is -393216.
    KSPROPERTY_AUDIO_VOLUMELEVEL,
    KSPROPERTY_AUDIO_POSITION,
    KSPROPERTY_AUDIO_DYNAMIC_RANGE,
    KSPROPERTY_AUDIO_QUALITY,
    KSPROPERTY_AUDIO_SAMPLING_RATE,
    KSPROPERTY_AUDIO_DYNAMIC_SAMPLING_RATE,
    KSPROPERTY_AUDIO_MIX_LEVEL_TABLE,
    KSPROPERTY_AUDIO_MIX_LEVEL_CAPS,
    KSPROPERTY_AUDIO_MUX_SOURCE,
    KSPROPERTY_AUDIO_MUTE,
    KSPROPERTY_AUDIO_BASS,
    KSPROPERTY_AUDIO_MID,
    KSPROPERTY_AUDIO_TREBLE,
    KSPROPERTY_AUDIO_BASS_BOOST,
    KSPROPERTY_AUDIO_EQ_LEVEL,
    KSPROPERTY_AUDIO_NUM_EQ_BANDS,
    KSPROPERTY_AUDIO_EQ_BANDS,
    KSPROPERTY_AUDIO_AGC,
    KSPROPERTY_AUDIO_DELAY,
    KSPROPERTY_AUDIO_LOUDNESS,
    KSPROPERTY_AUDIO_WIDE_MODE,
    KSPROPERTY_AUDIO_WIDENESS,
    KSPROPERTY_AUDIO_REVERB_LEVEL,
    KSPROPERTY_AUDIO_CHORUS_LEVEL,
    KSPROPERTY_AUDIO_DEV_SPECIFIC,
    KSPROPERTY_AUDIO_DEMUX_DEST,
    KSPROPERTY_AUDIO_STEREO_ENHANCE,
    KSPROPERTY_AUDIO_MANUFACTURE_GUID,
    KSPROPERTY_AUDIO_PRODUCT_GUID,
    KSPROPERTY_AUDIO_CPU_RESOURCES,
    KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY,
    KSPROPERTY_AUDIO_SURROUND_ENCODE,
    KSPROPERTY_AUDIO_3D_INTERFACE,
    KSPROPERTY_AUDIO_PEAKMETER,
    KSPROPERTY_AUDIO_ALGORITHM_INSTANCE,
    KSPROPERTY_AUDIO_FILTER_STATE,
    KSPROPERTY_AUDIO_PREFERRED_STATUS
} KSPROPERTY_AUDIO;

#define KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU 0x00000000
#define KSAUDIO_CPU_RESOURCES_HOST_CPU     0x7FFFFFFF

// Node pins: on a node, pin 1 is the input and pin 0 the output.
#define KSNODEPIN_STANDARD_IN  1
#define KSNODEPIN_STANDARD_OUT 0
// Inputs of a sum or mux count upwards from this number, which leaves 0 free for the single
// output.
#define KSNODEPIN_SUM_MUX_IN   1
#define KSNODEPIN_SUM_MUX_OUT  0
// A demultiplexer turns the rule round: its single input is pin 0 and its outputs count up from 1.
// In a KSTOPOLOGY_CONNECTION, by contrast, a link from ordinary node 0 to ordinary node 1 reads
// {0, 0, 1, 1}: output pin 0 to input pin 1.
#define KSNODEPIN_DEMUX_IN     0
#define KSNODEPIN_DEMUX_OUT    1

// A property addressed to a node, and the same with the channel that the
// value applies to.
typedef struct {
    // Same layout as KSP_NODE: the 24-byte request, then the node. Reserved brings the size to 32,
    // a multiple of the identifier's 8-byte alignment unit.
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
} KSNODEPROPERTY, *PKSNODEPROPERTY;

typedef struct {
    // Comes first so that code which knows only KSNODEPROPERTY can still read the node. Channel
    // lies at offset 32, just past the shorter request, so a handler must see that the input is
    // long enough before reading it.
    KSNODEPROPERTY NodeProperty;
    // Signed, so a range check before using it as an index has to reject negative values as well
    // as those past the last channel.
    LONG Channel;
    ULONG Reserved;
} KSNODEPROPERTY_AUDIO_CHANNEL, *PKSNODEPROPERTY_AUDIO_CHANNEL;
