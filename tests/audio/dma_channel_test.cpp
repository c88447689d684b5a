// The stream's software DMA channel: its sizes and addresses, and the two
// copies that carry the audio to and from the headset.
#include "wave_fixture.h"

namespace wave_test {
namespace {

constexpr unsigned char kUntouched = 0xAB;

TEST_F(WaveTest, TheBufferOnlyShrinks) {
    Created s = MustCreate(false);
    IDmaChannel* c = s.channel;
    const auto sizes = [c] {
        return std::vector<ULONG>{c->TransferCount(), c->AllocatedBufferSize(), c->BufferSize()};
    };
    EXPECT_EQ(sizes(), (std::vector<ULONG>{98304, 98304, 98304}));
    EXPECT_EQ(c->MaximumBufferSize(), 98304u);

    c->SetBufferSize(98305);
    EXPECT_EQ(sizes(), (std::vector<ULONG>{98304, 98304, 98304}));
    c->SetBufferSize(960);
    EXPECT_EQ(sizes(), (std::vector<ULONG>{960, 960, 960}));
    EXPECT_EQ(c->MaximumBufferSize(), 98304u);
    c->SetBufferSize(98304);
    EXPECT_EQ(c->BufferSize(), 960u) << "a trimmed buffer never grows back";
    s.Release();
}

TEST_F(WaveTest, FreeingTwiceFreesOnce) {
    Created s = MustCreate(false);
    IDmaChannel* c = s.channel;
    const size_t blocks = km::GetPoolTagStats(kScoa).blocksOutstanding;
    ASSERT_NE(c->SystemAddress(), nullptr);
    c->FreeBuffer();
    EXPECT_EQ(km::GetPoolTagStats(kScoa).blocksOutstanding, blocks - 1);
    c->FreeBuffer();
    EXPECT_EQ(km::GetPoolTagStats(kScoa).blocksOutstanding, blocks - 1);
    EXPECT_EQ(c->SystemAddress(), nullptr);
    EXPECT_EQ(c->TransferCount() + c->AllocatedBufferSize() + c->BufferSize(), 0u);
    EXPECT_EQ(c->MaximumBufferSize(), 98304u);
    s.Release(); // the destruction frees it a third time: still nothing
}

TEST_F(WaveTest, TheBufferIsNotZeroFilled) {
    // CopyTo overwrites what it renders and CopyFrom clears what it took, so
    // the buffer is handed out as the pool gave it.
    Created s = MustCreate(false);
    const auto* bytes = static_cast<const unsigned char*>(s.channel->SystemAddress());
    EXPECT_EQ(bytes[0], km::kPoolFillByte);
    EXPECT_EQ(bytes[98303], km::kPoolFillByte);
    s.Release();
}

// The address is the buffer's system address sign-extended from the
// pointer's width: an x86 kernel address above 2 GiB gets the high part
// 0xFFFFFFFF, and an x64 one keeps all of its bits.
TEST_F(WaveTest, ThePhysicalAddressIsTheSystemAddressSignExtended) {
    Created s = MustCreate(false);
    EXPECT_EQ(s.channel->GetAdapterObject(), nullptr);
    PVOID real = s.object()->BufferAddress;
    PHYSICAL_ADDRESS answer;
    EXPECT_EQ(s.channel->PhysicalAddress(&answer), &answer);
    EXPECT_EQ(answer.QuadPart, LONGLONG{reinterpret_cast<LONG_PTR>(real)});

    const struct {
        ULONG_PTR address;
        LONG high;
    } cases[] = {
#if UINTPTR_MAX > 0xFFFFFFFFu
        {static_cast<ULONG_PTR>(0xFFFFF80012345000ull), LONG(0xFFFFF800)},
        {static_cast<ULONG_PTR>(0x00007FF0ABCD0000ull), 0x00007FF0},
        {0x80001000, 0},
#else
        {0x80001000, -1},
        {0xFFFF0000, -1},
        {0x7FFF0000, 0},
#endif
        {0x00400000, 0}
    };
    for (const auto& c : cases) {
        s.object()->BufferAddress = reinterpret_cast<PVOID>(c.address);
        PHYSICAL_ADDRESS a;
        s.channel->PhysicalAddress(&a);
        EXPECT_EQ(a.HighPart, c.high) << std::hex << c.address;
        EXPECT_EQ(a.LowPart, ULONG(c.address));
    }
    s.object()->BufferAddress = real;
    s.Release();
}

// ---------------------------------------------------------------- copies

struct ScaleCase {
    const char* name;
    LONG gain;
    ULONG mute;
    std::vector<int16_t> in;
    std::vector<int16_t> out;
};

const ScaleCase kScales[] = {
    {"Unity", 1024, 0, {0, 1, -1, 32767, -32768, 1234}, {0, 1, -1, 32767, -32768, 1234}},
    // Truncation toward zero, not an arithmetic shift.
    {"Half", 512, 0, {-3, 3, -32768, 32767, -1, 1}, {-1, 1, -16384, 16383, 0, 0}},
    {"Step960", 960, 0, {1000, -1000, 32767}, {937, -937, 30719}},
    {"One", 1, 0, {1023, 1024, -1024, -32768}, {0, 1, -1, -32}},
    {"Silence", 0, 0, {5, -5, 32767}, {0, 0, 0}},
    {"Muted", 1024, 1, {5, -5, 32767}, {0, 0, 0}},
    // The flag is a BOOL: any value but 0 mutes.
    {"MuteFlagTwo", 512, 2, {-3, 3, 100}, {0, 0, 0}},
    {"MuteFlagHighBit", 512, 0x80000000, {-3, 3, 100}, {0, 0, 0}},
};

class ScaleTest : public WaveTest,
                  public ::testing::WithParamInterface<std::tuple<ScaleCase, bool>> {
protected:
    const ScaleCase& Case() const { return std::get<0>(GetParam()); }
    bool Capture() const { return std::get<1>(GetParam()); }
};

TEST_P(ScaleTest, ScalesEverySampleByTheDirectionsGain) {
    const ScaleCase& c = Case();
    // Render follows its device's master controls, capture the microphone's;
    // the other direction's entries must not matter, nor the driver-wide
    // tables that every device's mixer writes.
    const ULONG gainNode = Capture() ? TOPO_MIC_VOLUME : TOPO_MASTER_VOLUME;
    const ULONG muteNode = Capture() ? TOPO_MIC_MUTE : TOPO_MASTER_MUTE;
    ScoNodeControls& controls = adapter_->controls;
    controls.Gain[gainNode] = c.gain;
    controls.Mute[muteNode] = c.mute;
    controls.Gain[Capture() ? TOPO_MASTER_VOLUME : TOPO_MIC_VOLUME] = 7;
    controls.Mute[Capture() ? TOPO_MASTER_MUTE : TOPO_MIC_MUTE] = 1;
    controls.Gain[TOPO_WAVE_VOLUME] = 0;
    controls.Mute[TOPO_WAVE_MUTE] = 1;
    NodeGainTable[gainNode] = c.gain == 7 ? 3 : 7;
    NodeMuteTable[muteNode] = c.mute == 1 ? 0 : 1;

    Created s = MustCreate(Capture());
    const ULONG bytes = ULONG(c.in.size() * 2);
    auto* region = static_cast<int16_t*>(s.channel->SystemAddress()) + 100;
    std::vector<int16_t> client(c.in.size() + 1, int16_t(0x5A5A));

    if (Capture()) {
        headset_->MicSamples(c.in);
        s.channel->CopyFrom(client.data(), region, bytes);
        EXPECT_EQ(std::vector<int16_t>(client.begin(), client.end() - 1), c.out);
        EXPECT_EQ(client.back(), int16_t(0x5A5A));
        for (size_t i = 0; i < c.in.size(); i++)
            EXPECT_EQ(region[i], 0) << "the region is cleared after the copy";
        EXPECT_EQ(headset_->GetCounts().captureBytes - baseline_.captureBytes, bytes);
    } else {
        std::copy(c.in.begin(), c.in.end(), client.begin());
        s.channel->CopyTo(region, client.data(), bytes);
        EXPECT_EQ(std::vector<int16_t>(region, region + c.out.size()), c.out);
        EXPECT_EQ(headset_->SpeakerSamples(), c.out)
            << "the transport takes the region just written";
        EXPECT_EQ(headset_->GetCounts().renderCalls - baseline_.renderCalls, 1u);
    }
    s.Release();
}

INSTANTIATE_TEST_SUITE_P(All, ScaleTest,
                         ::testing::Combine(::testing::ValuesIn(kScales), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Capture" : "Render");
                         });

// The copies move a tick's few words through registers, whole buffers with
// string operations, and scale in pairs of samples sixteen a turn: every
// length around those steps, at any alignment of either side, gives what
// the one-sample formula gives and touches nothing past the count.
TEST_F(WaveTest, EveryLengthAndAlignmentCopiesExactlyItsSamples) {
    const struct {
        LONG gain;
        ULONG mute;
    } levels[] = {{1024, 0}, {1024, 1},  {0, 0},     {704, 0}, {1, 0},
                  {1023, 0}, {-1023, 0}, {-1024, 0}, {2048, 0}};
    std::vector<ULONG> lengths;
    for (ULONG n = 0; n <= 70; n++)
        lengths.push_back(n);
    for (ULONG n : {80u, 160u, 161u, 1022u, 1023u, 1024u, 1025u, 1026u, 2051u})
        lengths.push_back(n);
    const size_t most = 2051 / 2 + 8;
    std::vector<int16_t> samples(most);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = int16_t(uint16_t(i * 40503u + 12345u));
    samples[1] = -32768;
    samples[2] = 32767;
    samples[3] = -1;

    for (bool capture : {false, true}) {
        Created s = MustCreate(capture);
        auto* dma = static_cast<unsigned char*>(s.channel->SystemAddress());
        for (const auto& level : levels) {
            ScoNodeControls& controls = adapter_->controls;
            controls.Gain[capture ? TOPO_MIC_VOLUME : TOPO_MASTER_VOLUME] = level.gain;
            controls.Mute[capture ? TOPO_MIC_MUTE : TOPO_MASTER_MUTE] = level.mute;
            for (ULONG bytes : lengths) {
                for (ULONG regionAt : {0u, 2u, 6u}) {
                    for (ULONG clientAt : {0u, 1u, 2u}) {
                        SCOPED_TRACE(testing::Message()
                                     << (capture ? "capture" : "render") << " gain " << level.gain
                                     << " mute " << level.mute << ", " << bytes
                                     << " bytes, region +" << regionAt << ", client +" << clientAt);
                        const ULONG whole = bytes / 2 * 2;
                        // One byte more than the samples, so that its data is
                        // never null, even for no sample.
                        std::vector<unsigned char> expected(whole + 1);
                        for (ULONG i = 0; i < whole / 2; i++) {
                            const LONG product = LONG(ULONG(LONG(samples[i])) * ULONG(level.gain));
                            const int16_t out = level.mute == 1 ? 0 : int16_t(product / 1024);
                            std::memcpy(&expected[i * 2], &out, 2);
                        }
                        unsigned char* region = dma + regionAt;
                        std::memset(dma, kUntouched, bytes + regionAt + 16);
                        std::vector<unsigned char> client(bytes + clientAt + 16, kUntouched);
                        if (capture) {
                            headset_->MicSamples(samples);
                            s.channel->CopyFrom(client.data() + clientAt, region, bytes);
                            ASSERT_EQ(std::memcmp(client.data() + clientAt, expected.data(), whole),
                                      0);
                            for (ULONG i = 0; i < bytes; i++)
                                ASSERT_EQ(region[i], 0) << "region byte " << i << " kept";
                        } else {
                            std::memcpy(client.data() + clientAt, samples.data(), bytes);
                            s.channel->CopyTo(region, client.data() + clientAt, bytes);
                            ASSERT_EQ(std::memcmp(region, expected.data(), whole), 0);
                        }
                        for (ULONG i = 0; i < clientAt; i++)
                            ASSERT_EQ(client[i], kUntouched) << "client byte before";
                        // Render reads the client's bytes; capture writes whole samples.
                        for (ULONG i = clientAt + (capture ? whole : bytes); i < client.size(); i++)
                            ASSERT_EQ(client[i], kUntouched) << "client byte " << i;
                        for (ULONG i = 0; i < regionAt; i++)
                            ASSERT_EQ(dma[i], kUntouched) << "region byte before";
                        for (ULONG i = regionAt + (capture ? bytes : whole);
                             i < regionAt + bytes + 16; i++)
                            ASSERT_EQ(dma[i], kUntouched) << "buffer byte " << i;
                    }
                }
            }
        }
        s.Release();
    }
}

// The callback hears the full count; only whole samples are converted.
class OddCountTest : public WaveTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(OddCountTest, RenderConvertsWholeSamplesAndReportsEveryByte) {
    const ULONG count = GetParam();
    adapter_->controls.Gain[TOPO_MASTER_VOLUME] = 512;
    Created s = MustCreate(false);
    auto* region = static_cast<unsigned char*>(s.channel->SystemAddress());
    std::memset(region, kUntouched, count + 16);
    std::vector<int16_t> client(count / 2 + 1);
    for (size_t i = 0; i < client.size(); i++)
        client[i] = static_cast<int16_t>((i % 2 != 0 ? -100 : 100) * LONG(1 + i % 4));

    s.channel->CopyTo(region, client.data(), count);
    const ULONG whole = count / 2 * 2;
    // One spare sample: a count of one byte converts none, and an empty
    // vector's storage may be null.
    std::vector<int16_t> written(count / 2 + 1);
    std::memcpy(written.data(), region, whole);
    for (ULONG i = 0; i < count / 2; i++)
        EXPECT_EQ(written[i], client[i] / 2) << "sample " << i;
    for (ULONG i = whole; i < count + 16; i++)
        EXPECT_EQ(region[i], kUntouched) << "byte " << i;
    const headset::Counts counts = headset_->GetCounts();
    EXPECT_EQ(counts.renderCalls - baseline_.renderCalls, 1u);
    EXPECT_EQ(counts.renderBytes - baseline_.renderBytes, count);
    s.Release();
}

TEST_P(OddCountTest, CaptureFillsWholeSamplesAndClearsEveryByte) {
    const ULONG count = GetParam();
    adapter_->controls.Gain[TOPO_MIC_VOLUME] = 1024;
    headset_->MicSamples({0x1111, 0x2222, 0x3333}, true);
    Created s = MustCreate(true);
    auto* region = static_cast<unsigned char*>(s.channel->SystemAddress());
    std::memset(region, kUntouched, count + 16);
    std::vector<unsigned char> client(count + 16, kUntouched);

    s.channel->CopyFrom(client.data(), region, count);
    const ULONG whole = count / 2 * 2;
    std::vector<int16_t> expected(count / 2 + 1);
    for (size_t i = 0; i < expected.size(); i++)
        expected[i] = static_cast<int16_t>(0x1111 * (1 + i % 3));
    EXPECT_EQ(std::memcmp(client.data(), expected.data(), whole), 0);
    for (ULONG i = whole; i < client.size(); i++)
        EXPECT_EQ(client[i], kUntouched) << "byte " << i;
    for (ULONG i = 0; i < count; i++)
        EXPECT_EQ(region[i], 0) << "byte " << i;
    for (ULONG i = count; i < count + 16; i++)
        EXPECT_EQ(region[i], kUntouched) << "byte " << i;
    const headset::Counts counts = headset_->GetCounts();
    EXPECT_EQ(counts.captureCalls - baseline_.captureCalls, 1u);
    EXPECT_EQ(counts.captureBytes - baseline_.captureBytes, count);
    s.Release();
}

// Small counts take the copies' register path, 2051 the one for long regions.
INSTANTIATE_TEST_SUITE_P(All, OddCountTest, ::testing::Values(5u, 1u, 0u, 4u, 2051u));

TEST_F(WaveTest, ARegionLongerThanTheBufferWrapsOnTheRegion) {
    // The region's index wraps at a whole buffer of samples; the client's data
    // runs on. Three samples past a full buffer land on the region's start.
    // The transport reads the full count from the region, so the region here
    // has room for all of it; what lies past the wrap stays untouched.
    Created s = MustCreate(false);
    const size_t samples = WAVE_DMA_SAMPLES + 3;
    std::vector<int16_t> region(samples + 1, int16_t(0x5A5A));
    std::vector<int16_t> client(samples);
    for (size_t i = 0; i < client.size(); i++)
        client[i] = int16_t(i);
    s.channel->CopyTo(region.data(), client.data(), ULONG(samples * 2));
    EXPECT_EQ(region[0], int16_t(WAVE_DMA_SAMPLES));
    EXPECT_EQ(region[2], int16_t(WAVE_DMA_SAMPLES + 2));
    EXPECT_EQ(region[3], 3);
    EXPECT_EQ(region[WAVE_DMA_SAMPLES - 1], int16_t(WAVE_DMA_SAMPLES - 1));
    for (size_t i = WAVE_DMA_SAMPLES; i <= samples; i++)
        EXPECT_EQ(region[i], int16_t(0x5A5A)) << "sample " << i;
    EXPECT_EQ(headset_->GetCounts().renderBytes - baseline_.renderBytes, samples * 2);
    s.Release();
}

// The copies run at DISPATCH_LEVEL, where paged pool is not present: a DMA
// buffer put in paged pool stops the model on the first copy.
TEST_F(WaveTest, ADmaBufferInPagedPoolStopsTheModelAtTheFirstCopy) {
    Created s = MustCreate(false);
    PVOID real = s.object()->BufferAddress;
    void* paged = ExAllocatePoolWithTag(PagedPool, 320, 0x616F6353);
    s.object()->BufferAddress = paged;
    int16_t client[80] = {};
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            s.channel->CopyTo(paged, client, sizeof client);
            KeLowerIrql(old);
        },
        "STOP: 0x000000D1 \\(DRIVER_IRQL_NOT_LESS_OR_EQUAL\\).*of paged pool at IRQL 2");
    s.object()->BufferAddress = real;
    ExFreePool(paged);
    s.Release();
}

TEST_F(WaveTest, SilenceWritesNothing) {
    Created s = MustCreate(false);
    unsigned char buffer[8];
    std::memset(buffer, kUntouched, sizeof buffer);
    s.stream->Silence(buffer, sizeof buffer);
    for (unsigned char b : buffer)
        EXPECT_EQ(b, kUntouched);
    EXPECT_EQ(headset_->GetCounts().renderCalls, baseline_.renderCalls);
    s.Release();
}

} // namespace
} // namespace wave_test
