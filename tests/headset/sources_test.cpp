// The headset's microphone sources and speaker sinks, seen through the
// data callbacks.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "support.h"

namespace {

using namespace headset_test;

class Microphone : public ::testing::Test {
protected:
    // The link has to be open first: with it closed, the callbacks carry no data and every capture
    // would be silence.
    void SetUp() override { OpenLink(h); }
    Headset h;
};

struct ToneCase {
    double frequency;
    // The peak in sample units, where 32767 is full scale.
    double amplitude;
};

class ToneTest : public Microphone, public ::testing::WithParamInterface<ToneCase> {};

void PrintTo(const ToneCase& c, std::ostream* os) {
    *os << c.frequency << " Hz, amplitude " << c.amplitude;
}

TEST_P(ToneTest, HasItsFrequencyAndAmplitude) {
    const ToneCase c = GetParam();
    h.MicTone(c.frequency, c.amplitude);
    // One second, fetched in the driver's 10 ms pieces.
    std::vector<int16_t> second;
    // At 8000 samples a second, 160 bytes are 80 samples or 10 ms, and 100 pieces give the 8000
    // samples asserted below.
    for (int i = 0; i < 100; ++i) {
        const std::vector<int16_t> piece = AsSamples(Capture(h, 160));
        second.insert(second.end(), piece.begin(), piece.end());
    }
    ASSERT_EQ(second.size(), 8000u);
    int peak = 0;
    int crossings = 0;
    for (size_t i = 0; i < second.size(); ++i) {
        peak = std::max(peak, std::abs(int{second[i]}));
        // Zero counts as positive. At 1000 Hz a period is 8 samples with two changes, but the last
        // period's return to zero would fall on sample 8000, just outside: 1999 changes, or 999.5
        // periods, which the tolerance of 1 allows for.
        if (i > 0 && (second[i - 1] < 0) != (second[i] < 0))
            ++crossings;
    }
    EXPECT_NEAR(peak, c.amplitude, 1.0);
    // Two sign changes per period; a whole number of periods in one second.
    EXPECT_NEAR(crossings / 2.0, c.frequency, 1.0);
    // The start is compared exactly, which fixes the phase at zero and the rounding to nearest: at
    // 1000 Hz and amplitude 10000, sample 1 is 7071.
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(second[i],
                  std::lround(c.amplitude * std::sin(2 * M_PI * c.frequency * i / 8000)));
    }
    EXPECT_EQ(h.GetCounts().underruns, 0u);
}

// The rows include full scale and an amplitude of 1, where rounding leaves only -1, 0 and 1.
INSTANTIATE_TEST_SUITE_P(All, ToneTest,
                         ::testing::Values(ToneCase{1000, 10000}, ToneCase{440, 32767},
                                           ToneCase{300, 1}, ToneCase{3000, 16384}));

TEST_F(Microphone, OddReadsContinueMidSample) {
    // The two bytes of each sample differ, and so do the samples: the first is 0x8101, sent as 01
    // 81, and the eighth 0x8808. A lost, repeated or swapped byte therefore shows.
    h.MicGenerator([](uint64_t n) { return static_cast<int16_t>(0x0101 * (n + 1) - 0x8000); });
    std::vector<uint8_t> pieces;
    // The sizes add up to 16 bytes, or 8 samples. The first read ends in the middle of the second
    // sample, so its other byte has to be kept for the next call; the empty read must not disturb
    // it.
    for (size_t size : {3u, 1u, 0u, 5u, 7u}) {
        const std::vector<uint8_t> piece = Capture(h, size);
        pieces.insert(pieces.end(), piece.begin(), piece.end());
    }
    std::vector<int16_t> expected;
    for (uint64_t n = 0; n < 8; ++n)
        expected.push_back(static_cast<int16_t>(0x0101 * (n + 1) - 0x8000));
    EXPECT_EQ(pieces, AsBytes(expected));
    EXPECT_EQ(h.GetCounts().captureCalls, 5u);
    EXPECT_EQ(h.GetCounts().captureBytes, 16u);
}

// Pieces of every parity and size, across the ends of a looped clip and of
// the headset's own read runs: the byte stream is the same as read whole.
TEST_F(Microphone, AnySplitOfTheReadsGivesTheSameStream) {
    // The largest product, 299 * 211 = 63089, is below 65536, so all 300 samples stay distinct
    // even though the last two wrap around in the cast. A jump to a wrong place in the clip cannot
    // go unnoticed.
    std::vector<int16_t> clip;
    for (int i = 0; i < 300; ++i)
        clip.push_back(static_cast<int16_t>(i * 211 - 30000));
    const size_t pieces[] = {1, 1001, 3, 2000, 0, 2, 517, 4096, 1};
    // 7621 bytes, an odd number: the 600-byte clip is passed through more than twelve times and
    // each source is left in the middle of a sample.
    const size_t total = 1 + 1001 + 3 + 2000 + 0 + 2 + 517 + 4096 + 1;

    const struct {
        const char* name;
        std::function<void(Headset&)> set;
        std::function<int16_t(uint64_t)> sample; // what sample n must be
    } sources[] = {
        {"LoopedClip", [&](Headset& h) { h.MicSamples(clip, true); },
         [&](uint64_t n) { return clip[n % clip.size()]; }},
        {"Generator", [](Headset& h) { h.MicGenerator([](uint64_t n) { return int16_t(n * 7); }); },
         [](uint64_t n) { return int16_t(n * 7); }},
        {"Silence", [](Headset& h) { h.MicSilence(); }, [](uint64_t) { return int16_t{0}; }},
    };
    for (const auto& source : sources) {
        // The same headset is used throughout, so a new source must start at its own sample 0 and
        // must not first hand out the half sample left over from the one before.
        source.set(h);
        std::vector<uint8_t> got;
        for (size_t piece : pieces) {
            const std::vector<uint8_t> bytes = Capture(h, piece);
            got.insert(got.end(), bytes.begin(), bytes.end());
        }
        std::vector<int16_t> expected;
        // Rounded up to 3811 samples to cover the odd total; the spare byte is cut off again
        // below.
        for (uint64_t n = 0; n < (total + 1) / 2; ++n)
            expected.push_back(source.sample(n));
        std::vector<uint8_t> expectedBytes = AsBytes(expected);
        expectedBytes.resize(total);
        EXPECT_EQ(got, expectedBytes) << source.name;
    }
    EXPECT_EQ(h.GetCounts().underruns, 0u);
}

TEST(Crc32, IsTheStandardOneAndChainsAcrossPieces) {
    const char check[] = "123456789";
    // The customary check value of CRC-32, its result for these nine digits.
    EXPECT_EQ(headset::Crc32(check, 9), 0xCBF43926u);
    const std::vector<uint8_t> bytes = Ramp(1003);
    uint32_t chained = 0;
    // The step yields the lengths 1, 4, 13, 6, 2, 7 and so on, none longer than 17, so pieces fall
    // on both sides of a 16-byte block. `at` moves on by the old length before the next one is
    // computed.
    for (size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece * 3 % 17 + 1) {
        const size_t n = std::min(piece, bytes.size() - at);
        chained = headset::Crc32(bytes.data() + at, n, chained);
    }
    EXPECT_EQ(chained, headset::Crc32(bytes.data(), bytes.size()));
}

// Every length from none to a dozen 16-byte blocks and more, at every
// alignment, against the CRC computed a bit at a time: the long runs take
// another road than the short ones and the tail.
TEST(Crc32, MatchesTheBitwiseDefinitionAtEveryLengthAndAlignment) {
    // Inverting on entry undoes the inversion on return, so passing an earlier result as `crc`
    // continues it, and 0 starts a fresh one.
    auto bitwise = [](const uint8_t* p, size_t n, uint32_t crc) {
        crc = ~crc;
        for (size_t i = 0; i < n; ++i) {
            crc ^= p[i];
            for (int k = 0; k < 8; ++k)
                crc = (crc & 1) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
        }
        return ~crc;
    };
    std::vector<uint8_t> bytes(240);
    // A fixed seed gives the same bytes in every run, so a reported length and offset can be
    // reproduced. The top byte is taken because the low bits of such a generator repeat quickly.
    uint32_t random = 1;
    for (uint8_t& b : bytes) {
        random = random * 1103515245u + 12345u;
        b = uint8_t(random >> 24);
    }
    for (size_t offset = 0; offset < 4; ++offset) {
        for (size_t n = 0; n + offset <= bytes.size(); ++n) {
            const uint8_t* p = bytes.data() + offset;
            ASSERT_EQ(headset::Crc32(p, n), bitwise(p, n, 0)) << n << " bytes at " << offset;
            // A start value other than zero checks that each length and alignment also continues
            // an earlier CRC correctly.
            ASSERT_EQ(headset::Crc32(p, n, 0x12345678u), bitwise(p, n, 0x12345678u))
                << n << " bytes at " << offset << ", chained";
        }
    }
}

TEST_F(Microphone, AFiniteSourceUnderrunsAtItsEndUnlessItLoops) {
    h.MicSamples({10, 20, 30});
    EXPECT_EQ(AsSamples(Capture(h, 4)), std::vector<int16_t>({10, 20}));
    EXPECT_EQ(h.GetCounts().underruns, 0u);
    // Two of the 8 bytes are the last sample and 6 are filled with zeros. The next read finds
    // nothing and adds 4, hence two underruns with 10 bytes between them.
    EXPECT_EQ(AsSamples(Capture(h, 8)), std::vector<int16_t>({30, 0, 0, 0}));
    EXPECT_EQ(AsSamples(Capture(h, 4)), std::vector<int16_t>({0, 0}));
    Counts counts = h.GetCounts();
    EXPECT_EQ(counts.underruns, 2u);
    EXPECT_EQ(counts.underrunBytes, 10u);

    h.MicSamples({10, 20, 30}, /*loop=*/true);
    EXPECT_EQ(AsSamples(Capture(h, 16)), std::vector<int16_t>({10, 20, 30, 10, 20, 30, 10, 20}));
    // Setting a new source does not reset the counts, so an unchanged 2 means that the loop caused
    // no underrun.
    EXPECT_EQ(h.GetCounts().underruns, 2u);
}

TEST_F(Microphone, SilenceIsTheDefault) {
    // Silence is a source without an end: its zeros are delivered data and not an underrun.
    EXPECT_EQ(Capture(h, 9), std::vector<uint8_t>(9, 0));
    EXPECT_EQ(h.GetCounts().underruns, 0u);
}

// The phase is kept in whole steps, so a tone never drifts: one of whole
// hertz gives the same second again and again, and one whose period is
// too long to keep as a table still follows its frequency sample by sample.
TEST_F(Microphone, AToneKeepsItsPhaseExactly) {
    h.MicTone(440, 20000);
    // 16000 bytes are one second, in which 440 Hz completes whole periods, so each later second
    // must begin at the same phase.
    std::vector<int16_t> first = AsSamples(Capture(h, 16000));
    for (int s = 0; s < 4; ++s) {
        std::vector<uint8_t> again;
        // The odd sizes add up to 16000 and split samples between reads, which must not move the
        // phase either.
        for (size_t piece : {6001u, 3u, 9996u}) {
            const std::vector<uint8_t> got = Capture(h, piece);
            again.insert(again.end(), got.begin(), got.end());
        }
        ASSERT_EQ(AsSamples(again), first) << "second " << s + 1;
    }

    const double hz = 1000.000001; // a period of many hours
    h.MicTone(hz, 20000);
    // 600000 samples are 75 seconds. A tone rounded to 1000 Hz would by then be 0.000075 of a
    // period behind, about 9 units at a zero crossing, far more than the tolerance of 1.
    const std::vector<int16_t> tone = AsSamples(Capture(h, 2 * 600000));
    for (size_t n = 0; n < tone.size(); ++n) {
        // Taking whole periods off first keeps the sine's argument small and the reference value
        // precise.
        const double want = 20000 * std::sin(2 * M_PI * std::fmod(hz * n / 8000, 1.0));
        ASSERT_NEAR(tone[n], want, 1.0) << "sample " << n;
    }
}

// The echo's ring grows while it holds a wrapped run and keeps the order.
TEST_F(Microphone, AnEchoKeepsItsOrderWhenTheSpeakerRunsAhead) {
    // The delay of 100 samples puts 200 zero bytes ahead of the sound.
    h.MicEcho(100);
    const std::vector<uint8_t> played = Ramp(20000);
    std::vector<uint8_t> heard;
    size_t at = 0;
    // The echo holds 500 bytes after the first pass, 1500 after the second and none after the
    // third and fourth. In all 20000 bytes are rendered and 20200 captured, exactly the sound and
    // its delay, so no underrun may occur.
    for (auto [render, capture] :
         {std::pair{3800, 3500}, {1000, 0}, {5000, 6500}, {10200, 10200}}) {
        Render(h, std::vector<uint8_t>(played.begin() + at, played.begin() + at + render));
        at += render;
        const std::vector<uint8_t> piece = Capture(h, capture);
        heard.insert(heard.end(), piece.begin(), piece.end());
    }
    std::vector<uint8_t> expected(200, 0);
    expected.insert(expected.end(), played.begin(), played.end());
    expected.resize(heard.size());
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(h.GetCounts().underruns, 0u);
}

struct EchoCase {
    unsigned delay;
    // Must divide the 480 bytes played in EchoTest, because the loop there takes a full piece on
    // every pass.
    size_t piece; // bytes per callback
};

class EchoTest : public Microphone, public ::testing::WithParamInterface<EchoCase> {};

void PrintTo(const EchoCase& c, std::ostream* os) {
    *os << c.delay << " samples late, " << c.piece << "-byte pieces";
}

TEST_P(EchoTest, PlaysTheSpeakerBackAfterItsDelay) {
    const EchoCase c = GetParam();
    h.MicEcho(c.delay);
    const std::vector<uint8_t> played = Ramp(480);
    std::vector<uint8_t> heard;
    // The driver's order: each pass renders, then captures the same amount.
    for (size_t at = 0; at < played.size(); at += c.piece) {
        Render(h, std::vector<uint8_t>(played.begin() + at, played.begin() + at + c.piece));
        const std::vector<uint8_t> piece = Capture(h, c.piece);
        heard.insert(heard.end(), piece.begin(), piece.end());
    }
    // The sound moves back by two bytes per sample of delay, and what does not fit in the time
    // captured is cut off: a delay of 80 gives 160 zeros and then the first 320 bytes played.
    std::vector<uint8_t> expected(2 * c.delay, 0);
    expected.insert(expected.end(), played.begin(), played.end());
    expected.resize(played.size());
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(h.GetCounts().underruns, 0u);

    // Capture beyond what was played: the echo runs dry.
    const std::vector<uint8_t> rest = Capture(h, 2 * c.delay + 2);
    EXPECT_EQ(h.GetCounts().underruns, 1u);
    EXPECT_EQ(h.GetCounts().underrunBytes, 2u);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end() - 2, played.end() - 2 * c.delay));
}

// Besides the plain cases there is no delay at all, pieces of 5 bytes that split samples, and a
// delay of 320 bytes that is longer than the 96-byte pieces.
INSTANTIATE_TEST_SUITE_P(All, EchoTest,
                         ::testing::Values(EchoCase{0, 160}, EchoCase{80, 160}, EchoCase{3, 5},
                                           EchoCase{160, 96}));

TEST_F(Microphone, ARawStreamIsReadAsAsked) {
    TempDir dir;
    const std::string path = dir.File("mic.raw");
    // An odd length: the last byte of the file is half a sample and must still be delivered. The
    // two reads ask for 13 bytes in all, so two are filled with zeros.
    const std::vector<uint8_t> bytes = Ramp(11);
    {
        // The inner block closes the stream, so the bytes are in the file before the headset opens
        // it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    h.MicRawFile(path);
    std::vector<uint8_t> got = Capture(h, 5);
    const std::vector<uint8_t> more = Capture(h, 8);
    got.insert(got.end(), more.begin(), more.end());
    std::vector<uint8_t> expected = bytes;
    expected.resize(13, 0);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(h.GetCounts().underruns, 1u);
    EXPECT_EQ(h.GetCounts().underrunBytes, 2u);
}

// ---------------------------------------------------------------------------
// Files: the speaker writes them, the microphone reads them back.

TEST_F(Microphone, WavRoundTrip) {
    TempDir dir;
    const std::string path = dir.File("speaker.wav");
    std::vector<int16_t> samples;
    for (int i = 0; i < 1000; ++i)
        samples.push_back(static_cast<int16_t>(i * 65 - 32768));
    const std::vector<uint8_t> bytes = AsBytes(samples);

    h.SpeakerToWavFile(path);
    EXPECT_EQ(h.Speaker(), headset::SpeakerMode::WavFile);
    // Odd pieces: a sample split across two callbacks is written whole.
    size_t at = 0;
    // The sizes add up to the 2000 bytes of the 1000 samples. The first ends on half a sample,
    // which the single byte after it completes.
    for (size_t piece : {161u, 1u, 837u, 1001u}) {
        Render(h, std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + piece));
        at += piece;
    }
    ASSERT_EQ(at, bytes.size());
    h.SpeakerToMemory(); // closes the file
    // Reading comes after the change of sink, since the file is complete only once it has been
    // closed.
    EXPECT_EQ(headset::ReadWavFile(path), samples);

    h.MicWavFile(path);
    EXPECT_EQ(Capture(h, bytes.size()), bytes);
    EXPECT_EQ(h.GetCounts().underruns, 0u);
}

TEST_F(Microphone, RawSpeakerFileHoldsTheBytes) {
    TempDir dir;
    const std::string path = dir.File("speaker.raw");
    const std::vector<uint8_t> bytes = Ramp(333);
    h.SpeakerToRawFile(path);
    Render(h, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 100));
    Render(h, std::vector<uint8_t>(bytes.begin() + 100, bytes.end()));
    // Changing the sink ends the writing to the raw file, so that it can be read back whole.
    h.SpeakerDiscard();
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> got{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(got, bytes);
}

// Returns nothing because ASSERT_NE can only be used in a void function. A failure there leaves
// this helper but not the test that called it.
void WriteSoundFile(const std::string& path, int format, int rate, int channels) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    const short frames[8] = {};
    // The count is in frames, not samples: 8 for mono and 4 for stereo, so both read exactly the 8
    // values in the array.
    sf_writef_short(file, frames, 8 / channels);
    sf_close(file);
}

struct BadFileCase {
    const char* name;
    int format; // 0: not a sound file at all; -1: no file
    int rate;
    int channels;
    const char* complaint;
};

// Does without the Microphone fixture: a file is refused when it is set, before any link or
// callback comes in.
class BadWavTest : public ::testing::TestWithParam<BadFileCase> {};

void PrintTo(const BadFileCase& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(BadWavTest, IsRefusedWithTheReason) {
    const BadFileCase c = GetParam();
    TempDir dir;
    const std::string path = dir.File("mic.wav");
    if (c.format > 0) {
        WriteSoundFile(path, c.format, c.rate, c.channels);
    } else if (c.format == 0) {
        std::ofstream(path) << "not audio at all";
    }
    Headset h;
    // Caught by hand and not with EXPECT_THROW because the message is checked too: it has to name
    // the file and the reason.
    try {
        h.MicWavFile(path);
        ADD_FAILURE() << "accepted " << c.name;
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(path), std::string::npos) << what;
        EXPECT_NE(what.find(c.complaint), std::string::npos) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, BadWavTest,
    ::testing::Values(
        BadFileCase{"Stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 2, "2 channels"},
        BadFileCase{"Rate16k", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, "16000 Hz"},
        BadFileCase{"EightBit", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8000, 1, "16-bit"},
        BadFileCase{"NotWav", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 8000, 1, "not a WAV"},
        BadFileCase{"Garbage", 0, 0, 0, ""}, BadFileCase{"Missing", -1, 0, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Files, SinksAndStreamsNameAFileTheyCannotOpen) {
    Headset h;
    // The directory is missing, so opening fails for the sinks as well, which could otherwise
    // simply create the file.
    const std::string path = "/nonexistent-dir/x.raw";
    // The unary plus turns each lambda into a plain function pointer. Lambdas have distinct types,
    // and the braced list needs a single one.
    for (auto open : {+[](Headset&h, const std::string&p) { h.SpeakerToRawFile(p); },
                      +[](Headset&h, const std::string&p) { h.SpeakerToWavFile(p); },
                      +[](Headset&h, const std::string&p) { h.MicRawFile(p); }}) {
        try {
            open(h, path);
            ADD_FAILURE() << "opened " << path;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
    // A failed setting leaves the one before it.
    EXPECT_EQ(h.Speaker(), headset::SpeakerMode::Memory);
}

} // namespace
