// The records the driver shares with the platform have the platform's x86
// sizes and offsets, and the GUID and flag values are the platform's.
#include <portcls.h>

#include <gtest/gtest.h>

#include "portcls/portcls_model.h"

#include <cstddef>

#if defined(__i386__)
// Each check in this block runs while compiling, so a wrong layout stops the build before a test
// can run. The numbers hold for 4-byte pointers, hence the x86 condition. Here the embedded pin
// descriptor starts at 16 and takes 48 bytes, which gives 64 with no tail padding.
static_assert(sizeof(PCPIN_DESCRIPTOR) == 64 && offsetof(PCPIN_DESCRIPTOR, KsPinDescriptor) == 16);
static_assert(sizeof(KSPIN_DESCRIPTOR) == 48 && offsetof(KSPIN_DESCRIPTOR, Category) == 32 &&
              offsetof(KSPIN_DESCRIPTOR, Reserved) == 40);
static_assert(sizeof(PCNODE_DESCRIPTOR) == 16);
static_assert(sizeof(PCPROPERTY_ITEM) == 16 && sizeof(PCMETHOD_ITEM) == 16 &&
              sizeof(PCEVENT_ITEM) == 16);
static_assert(sizeof(PCAUTOMATION_TABLE) == 40 && sizeof(PCFILTER_DESCRIPTOR) == 48);
static_assert(sizeof(PCCONNECTION_DESCRIPTOR) == 16);
// Seven 4-byte fields precede ValueSize, so it sits at 28. The Value pointer follows at 32 and Irp
// at 36, which ends the record at 40.
static_assert(sizeof(PCPROPERTY_REQUEST) == 40 && offsetof(PCPROPERTY_REQUEST, ValueSize) == 28 &&
              offsetof(PCPROPERTY_REQUEST, Irp) == 36);
// The alignment is checked apart from the size because a GUID and two ULONGs fill 24 bytes even at
// 4-byte alignment. Only the second condition notices a lost 8-byte alignment, which would move
// records that embed this one.
static_assert(sizeof(KSIDENTIFIER) == 24 && alignof(KSIDENTIFIER) == 8);
static_assert(sizeof(KSDATARANGE) == 64 && alignof(KSDATARANGE) == 8);
// The platform's 8-byte alignment pads the audio range from 84 to 88 bytes.
static_assert(sizeof(KSDATARANGE_AUDIO) == 88 &&
              offsetof(KSDATARANGE_AUDIO, MaximumChannels) == 64 &&
              offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) == 80);
// The fields add up to 18 bytes. With natural alignment the compiler would round that to 20, so an
// alignment of 1 shows that the packing is in force.
static_assert(sizeof(WAVEFORMATEX) == 18 && alignof(WAVEFORMATEX) == 1);
// 64 bytes of data format plus the packed 18 give 82, with nothing added at the end.
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEX) == 82 &&
              offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) == 64);
// The buffer description starts at 64 and its wave format 8 bytes further in, so the format lies
// at 72, not at 64 as in the plain wave format record.
static_assert(sizeof(KSDSOUND_BUFFERDESC) == 26 && sizeof(KSDATAFORMAT_DSOUND) == 90 &&
              offsetof(KSDATAFORMAT_DSOUND, BufferDesc) +
                      offsetof(KSDSOUND_BUFFERDESC, WaveFormatEx) ==
                  72);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
// The 24-byte identifier at 8 ends at 32, where the members count begins.
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40 &&
              offsetof(KSPROPERTY_DESCRIPTION, PropTypeSet) == 8 &&
              offsetof(KSPROPERTY_DESCRIPTION, MembersListCount) == 32);
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16 && sizeof(KSPROPERTY_STEPPING_LONG) == 16 &&
              sizeof(KSPROPERTY_BOUNDS_LONG) == 8);
static_assert(sizeof(KSCOMPONENTID) == 72);
static_assert(sizeof(KSNODEPROPERTY) == 32 && offsetof(KSNODEPROPERTY, NodeId) == 24);
static_assert(sizeof(KSNODEPROPERTY_AUDIO_CHANNEL) == 40 &&
              offsetof(KSNODEPROPERTY_AUDIO_CHANNEL, Channel) == 32);
static_assert(sizeof(KSAUDIO_POSITION) == 16 && offsetof(KSAUDIO_POSITION, WriteOffset) == 8);
static_assert(sizeof(KSPIN_CINSTANCES) == 8 && sizeof(KSSTATE) == 4 && sizeof(KSPIN_DATAFLOW) == 4);
static_assert(PORT_CLASS_DEVICE_EXTENSION_SIZE == 256);
#endif

static_assert(KSPROPERTY_TYPE_GET == 0x1 && KSPROPERTY_TYPE_SET == 0x2 &&
              KSPROPERTY_TYPE_BASICSUPPORT == 0x200 && KSPROPERTY_TYPE_TOPOLOGY == 0x10000000);
static_assert(PCPROPERTY_ITEM_FLAG_GET == 0x1 && PCPROPERTY_ITEM_FLAG_SET == 0x2 &&
              PCPROPERTY_ITEM_FLAG_BASICSUPPORT == 0x200);
static_assert(KSPROPERTY_AUDIO_VOLUMELEVEL == 4 && KSPROPERTY_AUDIO_MUX_SOURCE == 12 &&
              KSPROPERTY_AUDIO_MUTE == 13 && KSPROPERTY_AUDIO_CPU_RESOURCES == 33 &&
              KSPROPERTY_AUDIO_POSITION == 5);
static_assert(VT_I4 == 3 && VT_BOOL == 11 && VT_ILLEGAL == 0xFFFF &&
              KSPROPERTY_MEMBER_STEPPEDRANGES == 2);
static_assert(KSPIN_DATAFLOW_IN == 1 && KSPIN_DATAFLOW_OUT == 2 && KSPIN_COMMUNICATION_SINK == 1);
static_assert(KSSTATE_STOP == 0 && KSSTATE_ACQUIRE == 1 && KSSTATE_PAUSE == 2 && KSSTATE_RUN == 3);
static_assert(DriverRegistryKey == 2 && PCFILTER_NODE == 0xFFFFFFFF && KSNODEPIN_STANDARD_IN == 1);

namespace {

// One expected GUID: its symbol's spelling, the constant itself, held by reference, and its text
// form.
struct GuidCase {
    const char* name;
    const GUID& guid;
    const char* text;
};

// Spot checks of GUIDs written three ways in the platform's headers: plain,
// through the wave-format-tag form, and through the USB terminal form.
const GuidCase kGuids[] = {
    {"KSDATAFORMAT_SUBTYPE_PCM", KSDATAFORMAT_SUBTYPE_PCM,
     "{00000001-0000-0010-8000-00AA00389B71}"},
    {"KSNODETYPE_MICROPHONE", KSNODETYPE_MICROPHONE, "{DFF21BE1-F70F-11D0-B917-00A0C9223196}"},
    {"KSNODETYPE_SPEAKER", KSNODETYPE_SPEAKER, "{DFF21CE1-F70F-11D0-B917-00A0C9223196}"},
    {"KSPROPSETID_Audio", KSPROPSETID_Audio, "{45FFAAA0-6E1B-11D0-BCF2-444553540000}"},
    {"IID_IMiniportWaveCyclic", IID_IMiniportWaveCyclic, "{B4C90A27-5791-11D0-86F9-00A0C911B544}"},
    {"IID_IUnknown", IID_IUnknown, "{00000000-0000-0000-C000-000000000046}"},
};

// Checks both directions for each row: the bytes must print as the expected text, and the lookup
// must find the symbol's name from the value.
TEST(Layout, GuidsHaveThePlatformValues) {
    for (const GuidCase& c : kGuids) {
        EXPECT_EQ(portcls::GuidToString(c.guid), c.text) << c.name;
        // Compares characters, since equal names need not share one address.
        EXPECT_STREQ(portcls::GuidName(c.guid), c.name);
    }
}

TEST(Layout, WaveFormatSubtypesAreRecognised) {
    GUID manufacturer;
    // Fills the whole GUID, which starts uninitialised, adding the manufacturer id to the first
    // field's base: D5A47FA7 plus 1 gives the D5A47FA8 expected below.
    INIT_MMREG_MID(&manufacturer, MM_MICROSOFT);
    EXPECT_EQ(portcls::GuidToString(manufacturer), "{D5A47FA8-6D98-11D1-A21A-00A0C9223196}");
    EXPECT_TRUE(IS_VALID_WAVEFORMATEX_GUID(&KSDATAFORMAT_SUBTYPE_PCM));
    EXPECT_TRUE(IS_VALID_WAVEFORMATEX_GUID(&KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
    // This GUID is not built on the wave-format-tag pattern, so it carries no tag to extract.
    EXPECT_FALSE(IS_VALID_WAVEFORMATEX_GUID(&KSDATAFORMAT_SUBTYPE_ANALOG));
    EXPECT_EQ(EXTRACT_WAVEFORMATEX_ID(&KSDATAFORMAT_SUBTYPE_PCM), WAVE_FORMAT_PCM);
    GUID other = KSDATAFORMAT_SUBTYPE_PCM;
    other.Data1 = 0x10001; // a tag does not reach the upper half of the first field
    // The low 16 bits still hold 1, the PCM tag, and the other fields are unchanged, so the
    // refusal can come only from the upper half of Data1.
    EXPECT_FALSE(IS_VALID_WAVEFORMATEX_GUID(&other));
}

} // namespace
