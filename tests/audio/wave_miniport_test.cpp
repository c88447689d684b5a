// The wave miniport: its filter description, format checks, component-id
// property, initialisation and destruction.
#include "wave_fixture.h"
#include "property_helpers.h"

namespace wave_test {
namespace {

// ---------------------------------------------------------------- formats

KSDATAFORMAT_DSOUND DsoundFormat(USHORT cbSize = 0) {
    // Starting from the accepted PCM format means a row or test changes one thing at a time; only
    // the layout around the wave format differs from the plain case.
    KSDATAFORMAT_WAVEFORMATEX pcm = PcmFormat();
    KSDATAFORMAT_DSOUND f;
    std::memset(&f, 0, sizeof f);
    // The copied header still has the size and specifier of the plain layout, so both must be
    // overwritten after this line, not before it.
    f.DataFormat = pcm.DataFormat;
    f.DataFormat.FormatSize = sizeof f;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
    f.BufferDesc.WaveFormatEx = pcm.WaveFormatEx;
    f.BufferDesc.WaveFormatEx.cbSize = cbSize;
    return f;
}

// One edit to the accepted format and the two answers expected for it. The answers are separate
// because a format can be refused and still carry a wave format that the finder returns.
struct FormatCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing. It
    // edits the format in place, and fields that depend on the edited one are not recomputed: the
    // Stereo row still has a block of 2 bytes and 16000 bytes per second.
    void (*change)(KSDATAFORMAT_WAVEFORMATEX&);
    NTSTATUS expected;
    bool carriesWave; // FindWaveFormat finds the wave format
};

// Extra bytes on an otherwise good format are the one case answered with STATUS_INVALID_PARAMETER;
// the other refusals give STATUS_UNSUCCESSFUL. The finder looks at the major format, the specifier
// and FormatSize, so only rows that change one of those expect no wave format, while a wrong
// subformat, tag, rate or block is still found and then refused by the validator.
const FormatCase kFormats[] = {
    {"Pcm8000Mono16", [](KSDATAFORMAT_WAVEFORMATEX&) {}, STATUS_SUCCESS, true},
    {"ExtraBytes", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.cbSize = 22; },
     STATUS_INVALID_PARAMETER, true},
    {"Stereo", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.nChannels = 2; },
     STATUS_UNSUCCESSFUL, true},
    {"NoChannels", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.nChannels = 0; },
     STATUS_UNSUCCESSFUL, true},
    {"Rate16000", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.nSamplesPerSec = 16000; },
     STATUS_UNSUCCESSFUL, true},
    {"Rate7999", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.nSamplesPerSec = 7999; },
     STATUS_UNSUCCESSFUL, true},
    {"Bits8", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.wBitsPerSample = 8; },
     STATUS_UNSUCCESSFUL, true},
    // The one-format test wins over the limit test's own answer.
    {"StereoWithExtraBytes",
     [](KSDATAFORMAT_WAVEFORMATEX& f) {
         f.WaveFormatEx.nChannels = 2;
         f.WaveFormatEx.cbSize = 22;
     },
     STATUS_UNSUCCESSFUL, true},
    {"AnalogSubFormat",
     [](KSDATAFORMAT_WAVEFORMATEX& f) { f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG; },
     STATUS_UNSUCCESSFUL, true},
    {"FloatSubFormat",
     [](KSDATAFORMAT_WAVEFORMATEX& f) { f.DataFormat.SubFormat.Data1 = WAVE_FORMAT_IEEE_FLOAT; },
     STATUS_UNSUCCESSFUL, true},
    {"FloatTag",
     [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.wFormatTag = WAVE_FORMAT_IEEE_FLOAT; },
     STATUS_UNSUCCESSFUL, true},
    {"NotAudio",
     [](KSDATAFORMAT_WAVEFORMATEX& f) { f.DataFormat.MajorFormat = KSDATAFORMAT_SUBTYPE_PCM; },
     STATUS_UNSUCCESSFUL, false},
    {"NoSpecifier",
     [](KSDATAFORMAT_WAVEFORMATEX& f) { f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_NONE; },
     STATUS_UNSUCCESSFUL, false},
    // The block and the byte rate must be the link's too: an odd block has
    // the port move part samples, another byte rate runs the clock wrong.
    {"BlockAlign1", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.nBlockAlign = 1; },
     STATUS_UNSUCCESSFUL, true},
    {"BlockAlign3", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.nBlockAlign = 3; },
     STATUS_UNSUCCESSFUL, true},
    {"BlockAlign161", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.nBlockAlign = 161; },
     STATUS_UNSUCCESSFUL, true},
    {"NoBytesPerSecond", [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.nAvgBytesPerSec = 0; },
     STATUS_UNSUCCESSFUL, true},
    {"HalfTheBytesPerSecond",
     [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.nAvgBytesPerSec = 8000; },
     STATUS_UNSUCCESSFUL, true},
    {"TwiceTheBytesPerSecond",
     [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.nAvgBytesPerSec = 32000; },
     STATUS_UNSUCCESSFUL, true},
    {"MegabytesPerSecond",
     [](KSDATAFORMAT_WAVEFORMATEX& f) { f.WaveFormatEx.nAvgBytesPerSec = 0x7FFFFFFF; },
     STATUS_UNSUCCESSFUL, true},
    // Every part of each GUID counts, not its first field alone.
    {"SubFormatLastByteDiffers",
     [](KSDATAFORMAT_WAVEFORMATEX& f) { f.DataFormat.SubFormat.Data4[7] ^= 1; },
     STATUS_UNSUCCESSFUL, true},
    {"SubFormatSecondFieldDiffers",
     [](KSDATAFORMAT_WAVEFORMATEX& f) { f.DataFormat.SubFormat.Data2 ^= 1; }, STATUS_UNSUCCESSFUL,
     true},
    {"MajorFormatLastByteDiffers",
     [](KSDATAFORMAT_WAVEFORMATEX& f) { f.DataFormat.MajorFormat.Data4[7] ^= 1; },
     STATUS_UNSUCCESSFUL, false},
    {"SpecifierThirdFieldDiffers",
     [](KSDATAFORMAT_WAVEFORMATEX& f) { f.DataFormat.Specifier.Data3 ^= 1; }, STATUS_UNSUCCESSFUL,
     false},
    // The wave format is there only when FormatSize covers it.
    {"FormatSizeShortOfTheWaveFormat",
     [](KSDATAFORMAT_WAVEFORMATEX& f) { f.DataFormat.FormatSize = sizeof(KSDATAFORMAT); },
     STATUS_UNSUCCESSFUL, false},
    {"FormatSizeOneShort",
     [](KSDATAFORMAT_WAVEFORMATEX& f) { f.DataFormat.FormatSize = sizeof(f) - 1; },
     STATUS_UNSUCCESSFUL, false},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name when a
// test fails; without it the parameter would be shown as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.name;
}

// WaveTest already brings the GoogleTest base class, so only the parameter interface is added.
// SetUp runs for each row, which gives every format a fresh, initialised miniport.
class FormatTest : public WaveTest, public ::testing::WithParamInterface<FormatCase> {};

// Both functions get the same edited format. The finder's result is compared by address, so it has
// to point into the caller's structure; a copy with equal contents would fail.
TEST_P(FormatTest, ValidateAndFindAgree) {
    KSDATAFORMAT_WAVEFORMATEX f = PcmFormat();
    GetParam().change(f);
    EXPECT_EQ(miniport_->ValidateFormat(AsFormat(f)), GetParam().expected);
    EXPECT_EQ(FindWaveFormat(AsFormat(f)), GetParam().carriesWave ? &f.WaveFormatEx : nullptr);
}

// The row names become the test name suffixes, so they must be unique and hold only letters,
// digits or underscores. The Stereo row runs as All/FormatTest.ValidateAndFindAgree/Stereo.
INSTANTIATE_TEST_SUITE_P(All, FormatTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WaveTest, DirectSoundFormatsCarryTheirWaveFormatInTheBufferDescription) {
    KSDATAFORMAT_DSOUND good = DsoundFormat();
    EXPECT_EQ(FindWaveFormat(&good.DataFormat), &good.BufferDesc.WaveFormatEx);
    // With 4-byte pointers the offset is pinned to a literal: a 64-byte data format header and two
    // 4-byte fields of the buffer description come first, so 64 + 8 = 72. On other builds the
    // compiler's own layout supplies the expected value.
    EXPECT_EQ(reinterpret_cast<char*>(FindWaveFormat(&good.DataFormat)) -
                  reinterpret_cast<char*>(&good),
              sizeof(void*) == 4
                  ? 72
                  : static_cast<long>(offsetof(KSDATAFORMAT_DSOUND, BufferDesc.WaveFormatEx)));
    EXPECT_EQ(miniport_->ValidateFormat(&good.DataFormat), STATUS_SUCCESS);

    // A size that is enough for the plain layout is too short here, because the buffer
    // description's leading fields push the wave format further back. The finder must therefore
    // measure against the layout that the specifier names.
    KSDATAFORMAT_DSOUND cut = DsoundFormat();
    cut.DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEX); // ends inside the wave format
    EXPECT_EQ(FindWaveFormat(&cut.DataFormat), nullptr);

    // The limit on extra bytes also holds for the embedded wave format and gives the same status
    // as in the plain layout.
    KSDATAFORMAT_DSOUND extra = DsoundFormat(22);
    EXPECT_EQ(miniport_->ValidateFormat(&extra.DataFormat), STATUS_INVALID_PARAMETER);

    // The GUID only has to differ from the audio type. The specifier is still the DirectSound one,
    // so this shows that the major format is checked for this layout too.
    KSDATAFORMAT_DSOUND video = DsoundFormat();
    video.DataFormat.MajorFormat = KSDATAFORMAT_SPECIFIER_NONE;
    EXPECT_EQ(FindWaveFormat(&video.DataFormat), nullptr);
    EXPECT_EQ(miniport_->ValidateFormat(&video.DataFormat), STATUS_UNSUCCESSFUL);

    // A null format is an ordinary refusal for both functions, so neither may read the header
    // before testing the pointer.
    EXPECT_EQ(FindWaveFormat(nullptr), nullptr);
    EXPECT_EQ(miniport_->ValidateFormat(nullptr), STATUS_UNSUCCESSFUL);
}

// ---------------------------------------------------------------- component id

struct PropertyCase {
    const char* name;
    ULONG id;
    ULONG verb;
    // The size the request claims, set independently of whether a buffer is passed, so that a row
    // can pair a nonzero size with a null pointer. The same holds for the instance pair below.
    ULONG valueSize;
    bool withValue;
    ULONG instanceSize;
    bool withInstance;
    NTSTATUS expected;
    // What the handler leaves in the request's ValueSize: the bytes written, the size needed,
    // zero, or the caller's own value untouched, depending on the case.
    ULONG valueSizeAfter;
    // Which bytes of the value buffer the handler may have changed; the test checks that the rest
    // still hold the fill pattern.
    enum {
        Nothing,
        ComponentId,
        AccessFlags
    } written;
};

// A get needs exactly 72 bytes, the size of KSCOMPONENTID. Size 0 is a query and reports 72,
// though still with STATUS_INVALID_PARAMETER; 71 or 80 sets the size to 0; a missing pointer
// leaves the size as it came. Basic support is looser: a 40-byte buffer gets just 4 bytes of
// flags, size 0 reports 40 with STATUS_BUFFER_OVERFLOW, and 2 bytes are too few. An unknown id
// fails without touching the request's size.
const PropertyCase kProperties[] = {
    {"Get", 0, KSPROPERTY_TYPE_GET, 72, true, 0, false, STATUS_SUCCESS, 72,
     PropertyCase::ComponentId},
    {"GetWithInstance", 0, KSPROPERTY_TYPE_GET, 72, true, 8, true, STATUS_SUCCESS, 72,
     PropertyCase::ComponentId},
    {"SizeQuery", 0, KSPROPERTY_TYPE_GET, 0, false, 0, false, STATUS_INVALID_PARAMETER, 72,
     PropertyCase::Nothing},
    {"LargerBuffer", 0, KSPROPERTY_TYPE_GET, 80, true, 0, false, STATUS_INVALID_PARAMETER, 0,
     PropertyCase::Nothing},
    {"SmallerBuffer", 0, KSPROPERTY_TYPE_GET, 71, true, 0, false, STATUS_INVALID_PARAMETER, 0,
     PropertyCase::Nothing},
    {"SizeWithoutValue", 0, KSPROPERTY_TYPE_GET, 72, false, 0, false, STATUS_INVALID_PARAMETER, 72,
     PropertyCase::Nothing},
    {"SizeWithoutInstance", 0, KSPROPERTY_TYPE_GET, 72, true, 4, false, STATUS_INVALID_PARAMETER,
     72, PropertyCase::Nothing},
    {"SetWritesNothing", 0, KSPROPERTY_TYPE_SET, 72, true, 0, false, STATUS_SUCCESS, 72,
     PropertyCase::Nothing},
    {"Support", 0, KSPROPERTY_TYPE_BASICSUPPORT, 40, true, 0, false, STATUS_SUCCESS, 4,
     PropertyCase::AccessFlags},
    {"SupportSizeQuery", 0, KSPROPERTY_TYPE_BASICSUPPORT, 0, false, 0, false,
     STATUS_BUFFER_OVERFLOW, 40, PropertyCase::Nothing},
    {"SupportTooSmall", 0, KSPROPERTY_TYPE_BASICSUPPORT, 2, true, 0, false, STATUS_BUFFER_TOO_SMALL,
     0, PropertyCase::Nothing},
    {"SupportWithoutValue", 0, KSPROPERTY_TYPE_BASICSUPPORT, 40, false, 0, false,
     STATUS_INVALID_PARAMETER, 40, PropertyCase::Nothing},
    {"OtherId", 1, KSPROPERTY_TYPE_GET, 72, true, 0, false, STATUS_INVALID_DEVICE_REQUEST, 72,
     PropertyCase::Nothing},
};

// The fixture is needed because the request must name a live miniport as its target; each row gets
// its own.
class ComponentIdTest : public WaveTest, public ::testing::WithParamInterface<PropertyCase> {};

TEST_P(ComponentIdTest, AnswersBySize) {
    const PropertyCase& c = GetParam();
    // A copy of the real table entry, so that a row can change the id without altering the
    // filter's own table.
    PCPROPERTY_ITEM item = WaveFilterDescriptor.AutomationTable->Properties[0];
    item.Id = c.id;
    // Larger than the biggest size any row claims, 80 bytes, so a write somewhat past the claimed
    // size still lands inside the array and is noticed.
    unsigned char value[96];
    unsigned char instance[8];
    std::memset(value, 0xAB, sizeof value);
    PCPROPERTY_REQUEST request;
    std::memset(&request, 0, sizeof request);
    // The pointer is first converted to the miniport's primary interface and only then
    // reinterpreted as an unknown. The fixture undoes the same two steps when it turns the
    // creator's result into a ScoWaveMiniport; reinterpreting the object pointer directly could
    // give a different address if its bases are laid out otherwise.
    request.MajorTarget = reinterpret_cast<PUNKNOWN>(static_cast<IMiniportWaveCyclic*>(miniport_));
    request.PropertyItem = &item;
    request.Verb = c.verb;
    request.InstanceSize = c.instanceSize;
    // The instance bytes are left unset: the rows test only whether a nonzero size comes with a
    // pointer, not what it points at.
    request.Instance = c.withInstance ? instance : nullptr;
    request.ValueSize = c.valueSize;
    request.Value = c.withValue ? value : nullptr;

    EXPECT_EQ(WaveFilterPropertyHandler(&request), c.expected);
    EXPECT_EQ(request.ValueSize, c.valueSizeAfter);

    // The same fill as the value buffer had before the call, used to compare whatever the handler
    // should have left alone.
    unsigned char untouched[96];
    std::memset(untouched, 0xAB, sizeof untouched);
    switch (c.written) {
        case PropertyCase::Nothing:
            EXPECT_EQ(std::memcmp(value, untouched, sizeof value), 0);
            break;
        case PropertyCase::ComponentId:
            // The first 72 bytes must equal the component id and the remaining 96 - 72 = 24 must
            // keep the fill.
            EXPECT_EQ(std::memcmp(value, &WaveComponentId, sizeof(KSCOMPONENTID)), 0);
            EXPECT_EQ(std::memcmp(value + sizeof(KSCOMPONENTID), untouched,
                                  sizeof value - sizeof(KSCOMPONENTID)),
                      0);
            break;
        case PropertyCase::AccessFlags: {
            ULONG flags;
            // Copied out because the byte array has no alignment guarantee for a ULONG.
            std::memcpy(&flags, value, sizeof flags);
            // 0x200 is the basic support bit and 0x001 the get bit. Set is not offered here, even
            // though the handler answers a set request with success and writes nothing.
            EXPECT_EQ(flags, 0x201u);
            // Only the four flag bytes are written although the caller offered 40, which matches
            // the reported size of 4.
            EXPECT_EQ(std::memcmp(value + 4, untouched, sizeof value - 4), 0);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, ComponentIdTest, ::testing::ValuesIn(kProperties),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WaveTables, ComponentIdNamesTheDevice) {
    // The property rows above spell this size out as 72, with 71 and 80 as its near misses, so a
    // change to the structure must stop the build here.
    static_assert(sizeof(KSCOMPONENTID) == 72);
    // The identifiers are written out again instead of being taken from the driver's constants, so
    // that an accidental edit of the table fails the test.
    const GUID manufacturer = {
        0xD5A47FA8, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    const GUID product = {
        0x3C9E61D4, 0x27B8, 0x4F05, {0xA6, 0xD3, 0xE1, 0xB0, 0x4C, 0x72, 0x98, 0x5F}};
    const GUID name = {
        0xA7406E2C, 0x91D3, 0x4B6A, {0x8C, 0x15, 0xF0, 0xD2, 0xE3, 0x5B, 0x71, 0x94}};
    EXPECT_TRUE(IsSameGuid(WaveComponentId.Manufacturer, manufacturer));
    EXPECT_TRUE(IsSameGuid(WaveComponentId.Product, product));
    EXPECT_TRUE(IsSameGuid(WaveComponentId.Component, GUID_NULL));
    EXPECT_TRUE(IsSameGuid(WaveComponentId.Name, name));
    EXPECT_EQ(WaveComponentId.Version, 1u);
    EXPECT_EQ(WaveComponentId.Revision, 0u);
}

// ---------------------------------------------------------------- filter description

struct PinCase {
    ULONG pin;
    // Expected for both the global and the per-filter instance limit; zero marks a bridge pin,
    // which no client can open.
    ULONG maxInstances;
    // Compared by address, not by content, so pins that expect the same range must share one
    // object.
    const KSDATARANGE* range;
    KSPIN_DATAFLOW flow;
    KSPIN_COMMUNICATION communication;
    const GUID* name;
};

TEST(WaveTables, DescribeFourPinsTwoNodesFourConnections) {
    const PCFILTER_DESCRIPTOR& d = WaveFilterDescriptor;
    EXPECT_EQ(d.Version, 0u);
    // The port steps through the pin and node arrays by these sizes, so they must equal the size
    // of the structures the tables were built from.
    EXPECT_EQ(d.PinSize, sizeof(PCPIN_DESCRIPTOR));
    EXPECT_EQ(d.NodeSize, sizeof(PCNODE_DESCRIPTOR));
    // The literal sizes hold only for 4-byte pointers, as both structures contain pointers.
    if (sizeof(void*) == 4) {
        EXPECT_EQ(d.PinSize, 64u);
        EXPECT_EQ(d.NodeSize, 16u);
    }
    // These counts stop the test on a mismatch, because the code below indexes the arrays by fixed
    // positions and would otherwise read past a shorter table.
    ASSERT_EQ(d.PinCount, 4u);
    ASSERT_EQ(d.NodeCount, 2u);
    ASSERT_EQ(d.ConnectionCount, 4u);
    EXPECT_EQ(d.CategoryCount, 0u);
    EXPECT_EQ(d.Categories, nullptr);

    const PCAUTOMATION_TABLE& a = *d.AutomationTable;
    EXPECT_EQ(a.PropertyItemSize, sizeof(PCPROPERTY_ITEM));
    ASSERT_EQ(a.PropertyCount, 1u);
    EXPECT_TRUE(IsSameGuid(*a.Properties[0].Set, KSPROPSETID_General));
    EXPECT_EQ(a.Properties[0].Id, ULONG(KSPROPERTY_GENERAL_COMPONENTID));
    EXPECT_EQ(a.Properties[0].Flags, 0x201u);
    EXPECT_EQ(a.Properties[0].Handler, &WaveFilterPropertyHandler);
    // There are no methods or events, so their item sizes stay zero too; one sum covers all five
    // fields.
    EXPECT_EQ(a.MethodCount + a.EventCount + a.MethodItemSize + a.EventItemSize + a.Reserved, 0u);

    // The expected ranges come from the two capture pins themselves. The loop then requires the
    // render pins to point at the same two objects, and the contents are checked once after it.
    const KSDATARANGE* pcm = d.Pins[WAVE_PIN_CAPTURE].KsPinDescriptor.DataRanges[0];
    const KSDATARANGE* analog = d.Pins[WAVE_PIN_CAPTURE_BRIDGE].KsPinDescriptor.DataRanges[0];
    const PinCase pins[] = {
        {WAVE_PIN_CAPTURE, 1, pcm, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK,
         &KSAUDFNAME_RECORDING_CONTROL},
        {WAVE_PIN_CAPTURE_BRIDGE, 0, analog, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, nullptr},
        {WAVE_PIN_RENDER, 1, pcm, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
         &KSAUDFNAME_VOLUME_CONTROL},
        {WAVE_PIN_RENDER_BRIDGE, 0, analog, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, nullptr},
    };
    for (const PinCase& c : pins) {
        SCOPED_TRACE(c.pin);
        const PCPIN_DESCRIPTOR& p = d.Pins[c.pin];
        EXPECT_EQ(p.MaxGlobalInstanceCount, c.maxInstances);
        EXPECT_EQ(p.MaxFilterInstanceCount, c.maxInstances);
        EXPECT_EQ(p.MinFilterInstanceCount, 0u);
        EXPECT_EQ(p.AutomationTable, nullptr);
        EXPECT_EQ(p.KsPinDescriptor.InterfacesCount + p.KsPinDescriptor.MediumsCount, 0u);
        EXPECT_EQ(p.KsPinDescriptor.Interfaces, nullptr);
        EXPECT_EQ(p.KsPinDescriptor.Mediums, nullptr);
        ASSERT_EQ(p.KsPinDescriptor.DataRangesCount, 1u);
        EXPECT_EQ(p.KsPinDescriptor.DataRanges[0], c.range);
        EXPECT_EQ(p.KsPinDescriptor.DataFlow, c.flow);
        EXPECT_EQ(p.KsPinDescriptor.Communication, c.communication);
        EXPECT_TRUE(IsSameGuid(*p.KsPinDescriptor.Category, KSCATEGORY_AUDIO));
        // A bridge pin has no name at all. The null case is split off because comparing the names
        // as GUIDs dereferences the pointer.
        if (c.name == nullptr) {
            EXPECT_EQ(p.KsPinDescriptor.Name, nullptr);
        } else {
            ASSERT_NE(p.KsPinDescriptor.Name, nullptr);
            EXPECT_TRUE(IsSameGuid(*p.KsPinDescriptor.Name, *c.name));
        }
        EXPECT_EQ(p.KsPinDescriptor.Reserved, 0);
    }

    // The audio range begins with the common range header, so the header pointer can be viewed as
    // the longer type. This holds for the PCM range only; the analog one is a bare header of 64
    // bytes.
    const KSDATARANGE_AUDIO* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(pcm);
    // FormatSize is rounded up to a multiple of eight: a structure of 84 bytes gives (84 + 7) & ~7
    // = 88, and one that is already 88 stays 88.
    EXPECT_EQ(pcm->FormatSize, sizeof(void*) == 4 ? 88u : ((sizeof(KSDATARANGE_AUDIO) + 7) & ~7u));
    EXPECT_EQ(pcm->Flags + pcm->SampleSize + pcm->Reserved, 0u);
    EXPECT_TRUE(IsSameGuid(pcm->MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
    EXPECT_TRUE(IsSameGuid(pcm->SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    EXPECT_TRUE(IsSameGuid(pcm->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
    EXPECT_EQ(audio->MaximumChannels, 1u);
    EXPECT_EQ(audio->MinimumBitsPerSample, 16u);
    EXPECT_EQ(audio->MaximumBitsPerSample, 16u);
    EXPECT_EQ(audio->MinimumSampleFrequency, 8000u);
    EXPECT_EQ(audio->MaximumSampleFrequency, 8000u);
    EXPECT_EQ(analog->FormatSize, 64u);
    EXPECT_TRUE(IsSameGuid(analog->MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
    EXPECT_TRUE(IsSameGuid(analog->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG));
    EXPECT_TRUE(IsSameGuid(analog->Specifier, KSDATAFORMAT_SPECIFIER_NONE));

    EXPECT_TRUE(IsSameGuid(*d.Nodes[WAVE_NODE_ADC].Type, KSNODETYPE_ADC));
    EXPECT_TRUE(IsSameGuid(*d.Nodes[WAVE_NODE_DAC].Type, KSNODETYPE_DAC));
    for (ULONG n = 0; n < d.NodeCount; n++) {
        EXPECT_EQ(d.Nodes[n].Flags, 0u);
        EXPECT_EQ(d.Nodes[n].AutomationTable, nullptr);
        EXPECT_EQ(d.Nodes[n].Name, nullptr);
    }

    // Each row reads from node, from pin, to node, to pin, and PCFILTER_NODE means that the pin
    // belongs to the filter itself. The first two rows lead from filter pin 1 through node 0 to
    // filter pin 0, the last two from filter pin 2 through node 1 to filter pin 3. In both paths
    // the signal enters a node at its pin 1 and leaves at its pin 0.
    const PCCONNECTION_DESCRIPTOR expected[] = {
        {PCFILTER_NODE, 1, 0, 1},
        {0, 0, PCFILTER_NODE, 0},
        {PCFILTER_NODE, 2, 1, 1},
        {1, 0, PCFILTER_NODE, 3},
    };
    for (ULONG i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d.Connections[i].FromNode, expected[i].FromNode);
        EXPECT_EQ(d.Connections[i].FromNodePin, expected[i].FromNodePin);
        EXPECT_EQ(d.Connections[i].ToNode, expected[i].ToNode);
        EXPECT_EQ(d.Connections[i].ToNodePin, expected[i].ToNodePin);
    }
}

// ---------------------------------------------------------------- object

class UninitialisedTest : public WaveTest {
protected:
    // The constructor runs before SetUp, so SetUp creates the miniport but skips Init, leaving
    // each test to call it under its own conditions.
    UninitialisedTest() { initMiniport_ = false; }
};

TEST_F(UninitialisedTest, DescriptionAppearsOnlyAfterInit) {
    // A non-null start value shows that GetDescription itself writes the null; the call succeeds
    // even before Init.
    PPCFILTER_DESCRIPTOR description = reinterpret_cast<PPCFILTER_DESCRIPTOR>(1);
    EXPECT_EQ(miniport_->GetDescription(&description), STATUS_SUCCESS);
    EXPECT_EQ(description, nullptr);
    // The DMA buffer size is already set when the object is created, without waiting for Init.
    EXPECT_EQ(miniport_->DmaBufferSize, 0x18000u);

    ASSERT_EQ(miniport_->Init(adapter_.get(), nullptr, port_.get()), STATUS_SUCCESS);
    EXPECT_EQ(miniport_->GetDescription(&description), STATUS_SUCCESS);
    EXPECT_EQ(description, &WaveFilterDescriptor);
    // Init keeps exactly one reference on the port and one on the adapter, and hands the adapter
    // the same service group that the miniport holds.
    EXPECT_EQ(port_->references, 1);
    EXPECT_EQ(adapter_->references, 1);
    EXPECT_EQ(adapter_->serviceGroup, miniport_->ServiceGroup);
    EXPECT_NE(miniport_->ServiceGroup, nullptr);
}

TEST_F(UninitialisedTest, AnAdapterWithoutTheInterfaceLeavesNothingHeld) {
    // The fake adapter now refuses every interface query; Init passes that status on to its
    // caller.
    adapter_->refuse = true;
    EXPECT_EQ(miniport_->Init(adapter_.get(), nullptr, port_.get()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(port_->references, 0);
    EXPECT_EQ(adapter_->references, 0);
    EXPECT_EQ(miniport_->ServiceGroup, nullptr);
    EXPECT_EQ(adapter_->serviceGroup, nullptr);
    PPCFILTER_DESCRIPTOR description = nullptr;
    miniport_->GetDescription(&description);
    EXPECT_EQ(description, nullptr);

    // The log is emptied so that it shows the destructor alone. After a failed Init it must skip
    // the release of the port, the storing of the settings and the release of the adapter.
    log_.clear();
    ReleaseMiniport();
    EXPECT_EQ(log_, Log{}) << "the destructor must release nothing it does not hold";
}

// Unlike the refusal above, the adapter has answered the query here, so Init holds references that
// it must give back itself when a later step fails.
TEST_F(UninitialisedTest, AFailedServiceGroupReleasesAdapterAndPort) {
    km::FailSite(km::FaultSite::PortClsCall);
    const NTSTATUS status = miniport_->Init(adapter_.get(), nullptr, port_.get());
    // The status is kept first and the fault lifted before the checks and the teardown, so that it
    // affects Init alone.
    km::ClearFaults();
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_EQ(port_->references, 0);
    EXPECT_EQ(adapter_->references, 0);
    EXPECT_EQ(miniport_->ServiceGroup, nullptr);
    PPCFILTER_DESCRIPTOR description = nullptr;
    miniport_->GetDescription(&description);
    EXPECT_EQ(description, nullptr);
}

TEST_F(WaveTest, DestructionStoresTheSettingsOnceBeforeReleasingTheAdapter) {
    // The service group, held here by the miniport and the adapter.
    PSERVICEGROUP group = adapter_->serviceGroup;
    ASSERT_NE(group, nullptr);
    // Release returns the count that is left, so taking and dropping a reference reads the current
    // count without changing it.
    group->AddRef();
    const ULONG held = group->Release();
    // SetUp has already logged the handing over of the service group.
    log_.clear();
    ReleaseMiniport();
    // Storing the settings goes through the adapter, so it must come before the adapter is
    // released. The exact match also shows that the destructor does not withdraw the service group
    // from the adapter.
    EXPECT_EQ(log_, (Log{"port released", "settings stored", "adapter released"}));
    EXPECT_EQ(port_->references, 0);
    EXPECT_EQ(adapter_->references, 0);
    // The group is still valid because the adapter keeps its own reference until TearDown calls
    // Forget. The count must have dropped by exactly the miniport's one: from 2 to 1, for example.
    group->AddRef();
    EXPECT_EQ(group->Release(), held - 1) << "the miniport kept its service group";
}

TEST_F(WaveTest, AnswersItsThreeInterfaces) {
    IMiniportWaveCyclic* primary = miniport_;
    const GUID* answered[] = {&IID_IUnknown, &IID_IMiniport, &IID_IMiniportWaveCyclic};
    for (const GUID* iid : answered) {
        PVOID object = nullptr;
        EXPECT_EQ(miniport_->NonDelegatingQueryInterface(*iid, &object), STATUS_SUCCESS);
        // All three interfaces are answered with the same pointer, so a caller can use any of them
        // as the object's identity.
        EXPECT_EQ(object, primary);
        // One reference from creation and one from the query; the Release below brings the count
        // back to 1 before the next interface is asked for.
        EXPECT_EQ(miniport_->ReferenceCount, 2);
        primary->Release();
    }
    // A non-null start value shows that a refused query clears the out argument; the count check
    // after it shows that it takes no reference either.
    PVOID object = primary;
    EXPECT_EQ(primary->QueryInterface(IID_IPortWaveCyclic, &object), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(miniport_->ReferenceCount, 1);
}

TEST_F(WaveTest, LeavesDataRangeIntersectionToThePort) {
    for (ULONG pin = 0; pin < WAVE_PIN_COUNT; pin++) {
        // Copied because the method takes pointers to ranges it may change, while the descriptor's
        // own are constant.
        KSDATARANGE range = *WaveFilterDescriptor.Pins[pin].KsPinDescriptor.DataRanges[0];
        unsigned char result[96];
        std::memset(result, 0xAB, sizeof result);
        // A marker value: with STATUS_NOT_IMPLEMENTED the port falls back to its own intersection,
        // so the miniport must not have written a length or a result.
        ULONG length = 0xABABABAB;
        EXPECT_EQ(
            miniport_->DataRangeIntersection(pin, &range, &range, sizeof result, result, &length),
            STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(length, 0xABABABABu);
        EXPECT_EQ(result[0], 0xAB);
    }
}

TEST(WaveCreator, WithoutPoolItFailsAndLeavesTheOutArgument) {
    // This test runs without the fixture, so it has to clear the kernel model of what earlier
    // tests left behind.
    km::ResetModel();
    km::FailSite(km::FaultSite::PoolAllocation);
    PUNKNOWN unknown = reinterpret_cast<PUNKNOWN>(1);
    EXPECT_EQ(NewScoWaveMiniport(&unknown, CLSID_PortWaveCyclic, nullptr, kResidentPool),
              STATUS_INSUFFICIENT_RESOURCES);
    // On failure the out argument keeps its old value and is not set to null, so a caller has to
    // go by the status and not by the pointer.
    EXPECT_EQ(unknown, reinterpret_cast<PUNKNOWN>(1));
    km::ClearFaults();

    ASSERT_EQ(NewScoWaveMiniport(&unknown, CLSID_PortWaveCyclic, nullptr, kResidentPool),
              STATUS_SUCCESS);
    // The object is a single tagged pool block, and the creator returns it with one reference, so
    // the one Release below destroys it and frees the block.
    EXPECT_EQ(km::GetPoolTagStats(ScoPoolTag('P', 'c', 'C', 'r')).blocksOutstanding, 1u);
    EXPECT_EQ(unknown->Release(), 0u);
    EXPECT_EQ(km::GetPoolTagStats(ScoPoolTag('P', 'c', 'C', 'r')).blocksOutstanding, 0u);
}

} // namespace
} // namespace wave_test
