// The scoaudio executable, run as a person or a script runs it, on small
// fixtures in a fresh folder: what reaches the headset, what the capture
// pin delivers, the mixer across runs, the registry file, the summary, and
// the errors for bad input.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_tool.h"

namespace {

using Json = nlohmann::json;

using tool_test::ReadAll;
using tool_test::Result;

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

void WriteWav(const std::string& path, const std::vector<int16_t>& samples, int rate = 8000) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path;
    sf_writef_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
}

std::vector<int16_t> ReadWav(const std::string& path, int* rate = nullptr) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    if (!f)
        return {};
    EXPECT_EQ(info.channels, 1);
    if (rate)
        *rate = info.samplerate;
    std::vector<int16_t> s(static_cast<size_t>(info.frames));
    sf_readf_short(f, s.data(), info.frames);
    sf_close(f);
    return s;
}

std::vector<int16_t> FromRaw(const std::string& bytes) {
    std::vector<int16_t> s(bytes.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                    static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    return s;
}

std::string ToRaw(const std::vector<int16_t>& s) {
    std::string bytes;
    for (int16_t v : s) {
        bytes += static_cast<char>(v & 0xFF);
        bytes += static_cast<char>((static_cast<uint16_t>(v) >> 8) & 0xFF);
    }
    return bytes;
}

// Samples that exercise the scaling: both signs, odd values, both extremes.
std::vector<int16_t> TestSignal(size_t n) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<int16_t>(static_cast<uint32_t>(i * 7919u + 12345u) & 0xFFFF);
    const int16_t edges[] = {-3, 3, -1, 1, -32768, 32767, 0, -1023, 1023};
    for (size_t i = 0; i < std::size(edges) && i < n; ++i)
        s[i] = edges[i];
    return s;
}

// The frequency of a tone from its rising zero crossings.
double Frequency(const std::vector<int16_t>& s) {
    size_t first = 0, last = 0, crossings = 0;
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (!crossings)
                first = i;
            last = i;
            ++crossings;
        }
    }
    return crossings < 2 ? 0 : (crossings - 1) * 8000.0 / static_cast<double>(last - first);
}

int Peak(const std::vector<int16_t>& s) {
    int p = 0;
    for (int16_t v : s)
        p = std::max(p, std::abs(static_cast<int>(v)));
    return p;
}

class Scoaudio : public testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::TempDir() + "scoaudio-XXXXXX";
        ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
        registry_ = Path("driver.reg");
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // Starts the tool with ARGS (plus --registry of this test unless
    // noRegistry), feeding STDIN (or the descriptor stdinFd); XDG_STATE_HOME
    // points into the test's folder so a run without --registry never
    // touches a real one. Wait() collects it.
    pid_t Start(std::vector<std::string> args, const std::string& stdinData = "",
                bool noRegistry = false, const std::vector<std::string>& env = {},
                int stdinFd = -1) {
        if (!noRegistry && args.size() >= 1 && args[0] != "--help") {
            args.push_back("--registry");
            args.push_back(registry_);
        }
        std::string in = Path(".stdin"), out = Path(".stdout"), err = Path(".stderr");
        if (stdinFd < 0)
            WriteText(in, stdinData);
        int fi = stdinFd;
        if (fi < 0)
            fi = ::open(in.c_str(), O_RDONLY);
        pid_t pid = tool_test::Start(dir_, std::move(args), fi, out, err, env);
        if (stdinFd < 0)
            ::close(fi);
        return pid;
    }

    Result Wait(pid_t pid) {
        std::string in = Path(".stdin"), out = Path(".stdout"), err = Path(".stderr");
        Result r = tool_test::Wait(pid, out, err);
        ::unlink(in.c_str());
        ::unlink(out.c_str());
        ::unlink(err.c_str());
        return r;
    }

    Result Run(std::vector<std::string> args, const std::string& stdinData = "",
               bool noRegistry = false, const std::vector<std::string>& env = {}) {
        return Wait(Start(std::move(args), stdinData, noRegistry, env));
    }

    // driver.reg.damaged-YYYYMMDD-HHMMSS[-N], oldest (written first) first.
    std::vector<std::string> DamagedCopies() const {
        std::vector<std::pair<long long, std::string>> found;
        for (const auto& e : Entries(dir_)) {
            struct stat st;
            if (e.rfind("driver.reg.damaged-", 0) == 0 && ::stat(Path(e).c_str(), &st) == 0)
                found.push_back({st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, e});
        }
        std::sort(found.begin(), found.end());
        std::vector<std::string> names;
        for (const auto& f : found)
            names.push_back(f.second);
        return names;
    }

    std::string dir_, registry_;
};

#define EXPECT_RAN(r)                                                                              \
    do {                                                                                           \
        EXPECT_EQ((r).code, 0) << "stderr: " << (r).err;                                           \
    } while (0)

// ---------------------------------------------------------------------------
// play: the headset gets trunc(s x gain / 1024) of every sample

struct GainCase {
    const char* volume; // as typed
    int gain;           // of 1024, by the driver's step table
    bool mute;
};

class PlayAtVolume : public Scoaudio, public testing::WithParamInterface<GainCase> {};

TEST_P(PlayAtVolume, SpeakerGetsEachSampleScaledAndTruncated) {
    const GainCase& c = GetParam();
    std::vector<int16_t> in = TestSignal(4000);
    WriteWav(Path("in.wav"), in);
    std::vector<std::string> args = {"play",   Path("in.wav"), "--master-volume",
                                     c.volume, "--out",        Path("out.wav")};
    if (c.mute)
        args.push_back("--mute");
    Result r = Run(args);
    EXPECT_RAN(r);
    std::vector<int16_t> out = ReadWav(Path("out.wav"));
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        int expected =
            c.mute ? 0 : static_cast<int32_t>(in[i]) * c.gain / 1024; // truncates toward zero
        ASSERT_EQ(out[i], expected) << "sample " << i << " = " << in[i] << " at " << c.volume;
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, PlayAtVolume,
                         testing::Values(GainCase{"0", 1024, false}, GainCase{"-0.125", 960, false},
                                         GainCase{"-2dB", 704, false}, GainCase{"-6", 224, false},
                                         GainCase{"-10.5 dB", 64, false},
                                         GainCase{"-12", 32, false}, GainCase{"-62", 1, false},
                                         GainCase{"-inf", 0, false}, GainCase{"0", 1024, true}));

// Whatever the notification interval, every byte arrives once and in order,
// with no gap, and the position keeps to elapsed time.
class PlayAtInterval : public Scoaudio, public testing::WithParamInterface<const char*> {};

TEST_P(PlayAtInterval, SpeakerGetsTheWholeInputWithoutUnderruns) {
    std::vector<int16_t> in = TestSignal(20011); // not a whole number of intervals
    WriteWav(Path("in.wav"), in);
    Result r =
        Run({"play", Path("in.wav"), "--interval", GetParam(), "--out", Path("out.wav"), "--json"});
    EXPECT_RAN(r);
    EXPECT_EQ(ReadWav(Path("out.wav")), in);
    Json j = Json::parse(r.out);
    EXPECT_EQ(j["underruns"]["render"], 0);
    EXPECT_EQ(j["time"]["interval_ms"], std::atoi(GetParam()));
    EXPECT_LE(j["clock"]["max_position_error_bytes"].get<int64_t>(), 2);
}

INSTANTIATE_TEST_SUITE_P(Intervals, PlayAtInterval, testing::Values("1", "7", "33", "250"));

// Files are read and written in blocks larger than a tick moves: an input
// and an output of several blocks, in containers whose headers libsndfile
// seeks over (some after the data), come through whole and in order.
struct ContainerCase {
    const char* input;  // the input's name, its type by the extension
    int inputFormat;    // as libsndfile writes it
    const char* output; // what the speaker's file is named
};

class LongFileThrough : public Scoaudio, public testing::WithParamInterface<ContainerCase> {};

TEST_P(LongFileThrough, EverySampleArrivesOnceAndInOrder) {
    const ContainerCase& c = GetParam();
    std::vector<int16_t> in = TestSignal(150001); // past several read and write blocks
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = c.inputFormat;
    SNDFILE* f = sf_open(Path(c.input).c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(sf_writef_short(f, in.data(), static_cast<sf_count_t>(in.size())),
              static_cast<sf_count_t>(in.size()));
    sf_close(f);
    Result r = Run({"play", Path(c.input), "--out", Path(c.output), "-q"});
    EXPECT_RAN(r);
    std::vector<int16_t> out;
    if (std::string(c.output).ends_with(".raw"))
        out = FromRaw(ReadAll(Path(c.output)));
    else
        out = ReadWav(Path(c.output));
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(out[i], in[i]) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Containers, LongFileThrough,
    testing::Values(ContainerCase{"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.wav"},
                    ContainerCase{"in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "out.flac"},
                    ContainerCase{"in.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, "out.raw"},
                    ContainerCase{"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "out.aiff"},
                    ContainerCase{"in.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, "out.au"}),
    [](const testing::TestParamInfo<ContainerCase>& i) {
        std::string name = std::string(i.param.input) + "_to_" + i.param.output;
        std::replace(name.begin(), name.end(), '.', '_');
        return name;
    });

TEST_F(Scoaudio, RealtimeRunsOnTheWallClock) {
    std::vector<int16_t> in = TestSignal(2400); // 0.3 s
    WriteWav(Path("in.wav"), in);
    Result r = Run({"call", Path("in.wav"), "--mic", "tone:440", "--realtime", "--out",
                    Path("out.wav"), "--recorded", Path("rec.wav"), "--json"});
    EXPECT_RAN(r);
    Json j = Json::parse(r.out);
    EXPECT_EQ(j["time"]["clock"], "real");
    EXPECT_GE(j["time"]["wall_seconds"].get<double>(), 0.29);
    EXPECT_EQ(ReadWav(Path("out.wav")), in);
    EXPECT_EQ(ReadWav(Path("rec.wav")).size(), in.size());
    EXPECT_EQ(j["teardown"]["clean"], true);
}

TEST_F(Scoaudio, PlayConvertsOtherFormatsBeforeThePinAndSaysSo) {
    // One second of 440 Hz at 44100 Hz, stereo.
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(Path("hifi.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> frames(44100 * 2);
    for (size_t i = 0; i < 44100; ++i)
        frames[2 * i] = frames[2 * i + 1] = 0.5f * std::sin(2 * M_PI * 440 * i / 44100.0);
    sf_writef_float(f, frames.data(), 44100);
    sf_close(f);

    Result r = Run({"play", Path("hifi.wav"), "--out", Path("heard.flac")});
    EXPECT_RAN(r);
    EXPECT_NE(r.err.find("resampled 44100 -> 8000 Hz"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stereo mixed to mono"), std::string::npos) << r.err;
    int rate = 0;
    std::vector<int16_t> out = ReadWav(Path("heard.flac"), &rate);
    EXPECT_EQ(rate, 8000);
    EXPECT_NEAR(static_cast<double>(out.size()), 8000, 8);
    EXPECT_NEAR(Frequency(out), 440, 1);
    EXPECT_NEAR(Peak(out), 16384, 300);
}

TEST_F(Scoaudio, RawPcmPipesThroughStdinAndStdout) {
    std::vector<int16_t> in = TestSignal(1600);
    Result r = Run({"play", "-", "--out", "-", "--master-volume", "-6"}, ToRaw(in));
    EXPECT_RAN(r);
    std::vector<int16_t> out = FromRaw(r.out);
    ASSERT_EQ(out.size(), in.size()) << "stdout must hold only the audio";
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(out[i], static_cast<int32_t>(in[i]) * 224 / 1024) << i;
    EXPECT_NE(r.err.find("Speaker"), std::string::npos) << "the summary goes to stderr: " << r.err;
}

// ---------------------------------------------------------------------------
// record: a tone at its frequency and at the set gain

struct ToneCase {
    double hz;
    const char* volume;
    int gain;
};

class RecordTone : public Scoaudio, public testing::WithParamInterface<ToneCase> {};

TEST_P(RecordTone, HasTheTonesFrequencyAndTheSetGain) {
    const ToneCase& c = GetParam();
    char mic[32];
    std::snprintf(mic, sizeof mic, "tone:%g", c.hz);
    Result r = Run({"record", "--seconds", "1", "--mic", mic, "--mic-volume", c.volume, "--out",
                    Path("rec.wav")});
    EXPECT_RAN(r);
    std::vector<int16_t> rec = ReadWav(Path("rec.wav"));
    ASSERT_EQ(rec.size(), 8000u);
    EXPECT_NEAR(Frequency(rec), c.hz, 0.5);
    // The microphone's tone is at half of full scale.
    EXPECT_NEAR(Peak(rec), 16384.0 * c.gain / 1024, 16384.0 * c.gain / 1024 * 0.01 + 1);
}

INSTANTIATE_TEST_SUITE_P(Tones, RecordTone,
                         testing::Values(ToneCase{440, "0", 1024}, ToneCase{1000, "-6", 224},
                                         ToneCase{250, "-12", 32}, ToneCase{3000, "-1", 832}));

TEST_F(Scoaudio, RecordWithTheMicMutedIsSilentAndAFileSourceComesBackAsItIs) {
    Result r = Run({"record", "--seconds", "0.5", "--mic", "tone:440", "--mic-mute", "--out",
                    Path("muted.wav")});
    EXPECT_RAN(r);
    std::vector<int16_t> muted = ReadWav(Path("muted.wav"));
    ASSERT_EQ(muted.size(), 4000u);
    EXPECT_EQ(Peak(muted), 0);

    std::vector<int16_t> voice = TestSignal(2400);
    WriteWav(Path("voice.wav"), voice);
    r = Run({"record", "--mic", Path("voice.wav"), "--out", Path("back.wav")});
    EXPECT_RAN(r);
    EXPECT_EQ(ReadWav(Path("back.wav")), voice);
}

// ---------------------------------------------------------------------------
// call: both directions at once

TEST_F(Scoaudio, CallPlaysAndRecordsAtOnce) {
    std::vector<int16_t> in = TestSignal(8000);
    WriteWav(Path("in.wav"), in);
    Result r = Run({"call", Path("in.wav"), "--mic", "tone:500", "--out", Path("spk.wav"),
                    "--recorded", Path("mic.wav"), "--json"});
    EXPECT_RAN(r);
    EXPECT_EQ(ReadWav(Path("spk.wav")), in);
    std::vector<int16_t> mic = ReadWav(Path("mic.wav"));
    EXPECT_EQ(mic.size(), in.size());
    EXPECT_NEAR(Frequency(mic), 500, 0.5);
    Json j = Json::parse(r.out);
    EXPECT_EQ(j["headset"]["speaker_bytes"], 2 * in.size());
    EXPECT_GE(j["headset"]["microphone_bytes"].get<uint64_t>(), 2 * in.size());
}

// play, record and call tell their audio in the same rows: the input with
// its format, and where each output went or how to keep it.
TEST_F(Scoaudio, CallSummaryRowsAreThoseOfPlayAndRecord) {
    WriteWav(Path("in.wav"), TestSignal(800));
    Result play = Run({"play", Path("in.wav")});
    Result call = Run({"call", Path("in.wav"), "--recorded", "-"});
    EXPECT_RAN(play);
    EXPECT_RAN(call);
    const std::string format = "Signed 16 bit PCM, 8000 Hz, mono";
    EXPECT_NE(play.out.find(format), std::string::npos) << play.out;
    EXPECT_NE(call.err.find(format), std::string::npos) << call.err;
    EXPECT_NE(call.err.find("(not saved; give --out FILE)"), std::string::npos) << call.err;
    EXPECT_NE(call.err.find("-> stdout"), std::string::npos) << call.err;
}

// ---------------------------------------------------------------------------
// the --json summary

TEST_F(Scoaudio, JsonSummaryTellsWhatHappened) {
    std::vector<int16_t> in = TestSignal(12000);
    WriteWav(Path("in.wav"), in);
    Result r = Run({"play", Path("in.wav"), "--master-volume", "-6", "--json"});
    EXPECT_RAN(r);
    Json j = Json::parse(r.out); // stdout holds the JSON and nothing else
    EXPECT_EQ(j["command"], "play");
    EXPECT_EQ(j["played"]["samples"], in.size());
    EXPECT_DOUBLE_EQ(j["played"]["seconds"].get<double>(), 1.5);
    EXPECT_EQ(j["played"]["converted"], false);
    EXPECT_EQ(j["speaker"]["samples"], in.size());
    EXPECT_EQ(j["mixer"]["master"]["level"], -6 * 65536);
    EXPECT_EQ(j["mixer"]["master"]["asked_db"], -6.0);
    EXPECT_EQ(j["mixer"]["master"]["gain"], 224);
    EXPECT_EQ(j["mixer"]["master"]["applied_db"], -13.2);
    EXPECT_EQ(j["mixer"]["master_mute"]["on"], false);
    EXPECT_EQ(j["driver"]["kind"], "sources");
    EXPECT_TRUE(j["driver"]["path"].is_null());
    EXPECT_EQ(j["headset"]["speaker_bytes"], 2 * in.size());
    EXPECT_EQ(j["underruns"]["render"], 0);
    // The position follows elapsed time to within a sample.
    EXPECT_LE(j["clock"]["max_position_error_bytes"].get<int64_t>(), 2);
    EXPECT_EQ(j["link"]["opens"], 1);
    EXPECT_EQ(j["link"]["closes"], 1);
    EXPECT_EQ(j["teardown"]["clean"], true);
    EXPECT_EQ(j["teardown"]["pool_outstanding_bytes"], 0);
    EXPECT_EQ(j["teardown"]["bugchecks"], 0);
    EXPECT_EQ(j["time"]["clock"], "virtual");
    EXPECT_GE(j["time"]["audio_seconds"].get<double>(), 1.5);
    EXPECT_EQ(j["registry"]["file"], registry_);
    EXPECT_EQ(j["registry"]["saved"], true);
    EXPECT_EQ(j["registry"]["unchanged"], false);
    // Every key is snake_case, all the way down.
    std::function<void(const Json&)> snake = [&](const Json& v) {
        if (v.is_array())
            for (const auto& e : v)
                snake(e);
        if (!v.is_object())
            return;
        for (auto it = v.begin(); it != v.end(); ++it) {
            for (char c : it.key())
                EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || std::isdigit(c) ||
                            c == '_')
                    << it.key();
            snake(it.value());
        }
    };
    snake(j);

    // A microphone that has nothing to give shows as underruns, with why.
    r = Run({"record", "--mic", "echo", "--seconds", "0.5", "--json"});
    EXPECT_RAN(r);
    Json rec = Json::parse(r.out);
    EXPECT_GT(rec["underruns"]["microphone"].get<uint64_t>(), 0u);
    EXPECT_GT(rec["underruns"]["microphone_bytes"].get<uint64_t>(), 0u);
    EXPECT_EQ(rec["headset"]["microphone_bytes"], 8000);
    EXPECT_NE(
        rec["underruns"]["microphone_cause"].get<std::string>().find("the echo had nothing yet"),
        std::string::npos);
    EXPECT_EQ(rec["registry"]["saved"], true);
    EXPECT_EQ(rec["registry"]["unchanged"], true); // the levels the play changed were put back
    r = Run({"record", "--mic", "echo", "--seconds", "0.5"});
    EXPECT_NE(r.out.find("bytes of silence; the echo had nothing yet"), std::string::npos) << r.out;

    // The human summary has the same facts.
    r = Run({"play", Path("in.wav"), "--master-volume", "-6"});
    EXPECT_RAN(r);
    for (const char* fact : {"12,000 samples", "master -6 dB -> gain 224/1024 (-13.2 dB), mute off",
                             "speaker got 24,000 bytes", "Underruns", "opened 1, closed 1", "clean",
                             "largest position error", "Driver     built-in sources"})
        EXPECT_NE(r.out.find(fact), std::string::npos) << fact << " in\n" << r.out;
}

// ---------------------------------------------------------------------------
// mixer and the registry file

TEST_F(Scoaudio, MixerSettingsSurviveBetweenRunsThroughTheRegistryFile) {
    EXPECT_RAN(Run({"mixer", "set", "master", "-10"}));
    EXPECT_RAN(Run({"mixer", "set", "mic", "-4.5dB"}));
    EXPECT_RAN(Run({"mixer", "set", "master-mute", "on"}));

    std::string file = ReadAll(registry_);
    EXPECT_EQ(file.rfind("Windows Registry Editor Version 5.00\r\n", 0), 0u) << file;
    EXPECT_NE(file.find("\\Settings]\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\"MasterVol\"=dword:fff60000"), std::string::npos) << file;
    EXPECT_NE(file.find("\"MicVol\"=dword:fffb8000"), std::string::npos) << file;
    EXPECT_NE(file.find("\"WaveVol\"=dword:00000000"), std::string::npos) << file;

    Result r = Run({"mixer", "get", "master"});
    EXPECT_RAN(r);
    EXPECT_EQ(r.out, "-10 dB -> gain 64/1024 (-24.1 dB)\n");
    r = Run({"mixer", "get", "mic"});
    EXPECT_EQ(r.out, "-4.50 dB -> gain 384/1024 (-8.5 dB)\n");
    // The driver keeps only the three volumes; a mute starts off again.
    r = Run({"mixer", "get", "master-mute"});
    EXPECT_EQ(r.out, "off\n");

    // And the level is the one the data path uses on the next run.
    std::vector<int16_t> in = TestSignal(800);
    WriteWav(Path("in.wav"), in);
    EXPECT_RAN(Run({"play", Path("in.wav"), "--out", Path("out.wav")}));
    std::vector<int16_t> out = ReadWav(Path("out.wav"));
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(out[i], static_cast<int32_t>(in[i]) * 64 / 1024) << i; // -10 dB
}

// A run saves the driver key when it ends: a volume stored by another run
// in the meantime (a mixer set while a long recording goes on) stays, and
// what neither changed stays as it was.
TEST_F(Scoaudio, AVolumeStoredDuringAnotherRunIsKeptWhenThatRunEnds) {
    EXPECT_RAN(Run({"mixer", "set", "mic", "-4"}));
    pid_t longRun = Start({"record", "--seconds", "1.5", "--realtime"});
    pid_t meanwhile = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        // Its own output files: the long run's are still in use.
        std::vector<std::string> args = {"mixer", "set", "master", "-10", "--registry", registry_};
        meanwhile = tool_test::Start(dir_, args, -1, Path("set.out"), Path("set.err"));
    }
    Result set = tool_test::Wait(meanwhile, Path("set.out"), Path("set.err"));
    EXPECT_RAN(set);
    EXPECT_RAN(Wait(longRun));
    EXPECT_EQ(Run({"mixer", "get", "master"}).out, "-10 dB -> gain 64/1024 (-24.1 dB)\n");
    EXPECT_EQ(Run({"mixer", "get", "mic"}).out, "-4 dB -> gain 448/1024 (-7.2 dB)\n");
}

TEST_F(Scoaudio, AVolumeStoredByAnotherFirstRunIsKeptWhenTheLongRunEnds) {
    // No registry file yet when either run starts: the long run's driver
    // stores its defaults at the end, which are not changes of its own.
    pid_t longRun = Start({"record", "--seconds", "1.5", "--realtime"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<std::string> args = {"mixer", "set", "master", "-10", "--registry", registry_};
    pid_t meanwhile = tool_test::Start(dir_, args, -1, Path("set.out"), Path("set.err"));
    EXPECT_RAN(tool_test::Wait(meanwhile, Path("set.out"), Path("set.err")));
    EXPECT_RAN(Wait(longRun));
    EXPECT_EQ(Run({"mixer", "get", "master"}).out, "-10 dB -> gain 64/1024 (-24.1 dB)\n");
}

TEST_F(Scoaudio, MixerListShowsEveryControlWithTheAdvertisedRange) {
    Result r = Run({"mixer", "list", "--json"});
    EXPECT_RAN(r);
    Json j = Json::parse(r.out);
    std::vector<std::string> names;
    for (const auto& c : j["controls"])
        names.push_back(c["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"master", "master-mute", "mic", "mic-mute", "wave",
                                               "wave-mute", "source"}));
    for (const auto& c : j["controls"]) {
        // Every control has a range, null where it has none.
        ASSERT_TRUE(c.contains("range")) << c;
        if (c["kind"] != "volume") {
            EXPECT_TRUE(c["range"].is_null()) << c;
            continue;
        }
        EXPECT_EQ(c["range"]["min_db"], -62) << c;
        EXPECT_EQ(c["range"]["max_db"], 0) << c;
        EXPECT_EQ(c["range"]["step_db"], 2) << c;
    }
    EXPECT_EQ(j["controls"][6]["source"], 2); // the recording source starts at 2
    EXPECT_EQ(j["controls"][6]["pin"], "pin 2, speaker out");
    // Any source number goes to the driver as it is (it keeps it, unchecked,
    // for the run; only the volumes are stored).
    r = Run({"mixer", "set", "source", "4000000000", "--json"});
    EXPECT_RAN(r);
    EXPECT_EQ(Json::parse(r.out)["control"]["source"], 4000000000u);
    EXPECT_EQ(Json::parse(r.out)["control"]["pin"], "no such pin");
    EXPECT_EQ(Run({"mixer", "get", "source"}).out, "2 (pin 2, speaker out)\n");

    r = Run({"mixer", "set", "master", "+6"});
    EXPECT_RAN(r);
    EXPECT_NE(r.err.find("outside the range"), std::string::npos) << r.err;
    EXPECT_EQ(Run({"mixer", "get", "master"}).out, "6 dB -> gain 1024/1024 (0.0 dB)\n");
}

TEST_F(Scoaudio, ACrashWhileSavingKeepsThePreviousSettings) {
    EXPECT_RAN(Run({"mixer", "set", "master", "-10"}));
    std::string before = ReadAll(registry_);
    Result r = Run({"mixer", "set", "master", "-20"}, "", false,
                   {"SCOAUDIO_FAILPOINT=registry-before-rename"});
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(ReadAll(registry_), before);
    EXPECT_EQ(Run({"mixer", "get", "master"}).out, "-10 dB -> gain 64/1024 (-24.1 dB)\n");
}

TEST_F(Scoaudio, ADamagedRegistryFileIsReportedWithItsLineAndTheDefaultsApply) {
    EXPECT_RAN(Run({"mixer", "set", "master", "-10"}));
    std::string good = ReadAll(registry_);
    struct Case {
        std::string text;
        const char* line;
    } cases[] = {
        {"Windows Registry Editor Version "
         "5.00\n\n[HKEY_LOCAL_MACHINE\\X]\n\"MasterVol\"=dword:zz\n",
         "line 4"},
        {"Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n",
         "line 3"},
        {std::string("\x00\x01garbage", 9), "line 1"},
        // An overlong NUL would be written back as a raw one.
        {"Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\X]\n\"A\"=\"a\xC0\x80\"\n",
         "line 4"},
    };
    for (const auto& c : cases) {
        WriteText(registry_, c.text);
        Result r = Run({"mixer", "get", "master"});
        EXPECT_RAN(r);
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("default"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "0 dB -> gain 1024/1024 (0.0 dB)\n");
        // The damaged file is kept aside and a sound one takes its place.
        std::vector<std::string> aside = DamagedCopies();
        ASSERT_FALSE(aside.empty()) << r.err;
        EXPECT_NE(r.err.find(aside.back()), std::string::npos) << r.err;
        EXPECT_EQ(ReadAll(Path(aside.back())), c.text);
        EXPECT_EQ(Run({"mixer", "get", "master"}).err, "");
    }
    // Each damaged file under a name of its own: none was written over.
    std::vector<std::string> aside = DamagedCopies();
    ASSERT_EQ(aside.size(), std::size(cases));
    for (size_t i = 0; i < aside.size(); ++i)
        EXPECT_EQ(ReadAll(Path(aside[i])), cases[i].text) << aside[i];
}

// ---------------------------------------------------------------------------
// describe and demo

// A damaged file that cannot be moved aside (here its name leaves no room
// for the copy's) is kept where it is: the save gives way, not the file.
TEST_F(Scoaudio, ADamagedRegistryFileThatCannotBeKeptAsideIsNotWrittenOver) {
    const std::string reg = Path(std::string(240, 'r') + ".reg");
    WriteText(reg, "hand-made notes, not an export\n");
    Result r = Run({"mixer", "get", "master", "--registry", reg}, "", true);
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find("could not be kept aside (File name too long), so it is left as it is"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadAll(reg), "hand-made notes, not an export\n");
}

TEST_F(Scoaudio, DescribeShowsBothFiltersAndTheirPhysicalConnections) {
    EXPECT_RAN(Run({"mixer", "set", "master", "-10"}));
    Result r = Run({"describe"});
    EXPECT_RAN(r);
    for (const char* fact :
         {"Filter \"Topology\"", "Filter \"Wave\"", "KSNODETYPE_VOLUME", "KSAUDFNAME_MASTER_VOLUME",
          "KSPROPERTY_AUDIO_VOLUMELEVEL", "get set basic-support", "KSDATAFORMAT_SUBTYPE_PCM",
          "8000-8000 Hz", "\"Topology\" pin 3 -> \"Wave\" pin 1",
          "\"Wave\" pin 3 -> \"Topology\" pin 0", "{3C9E61D4-27B8-4F05-A6D3-E1B04C72985F}",
          // Headed columns, and each control's value now beside its node.
          "    id  flow  communication  category", "    id  type                  name",
          "KSAUDFNAME_MASTER_VOLUME      master -10 dB -> gain 64/1024 (-24.1 dB)",
          "KSAUDFNAME_MASTER_MUTE        master-mute off",
          "KSAUDFNAME_RECORDING_SOURCE   source 2 (pin 2, speaker out)"})
        EXPECT_NE(r.out.find(fact), std::string::npos) << fact << " in\n" << r.out;

    r = Run({"describe", "--json"});
    EXPECT_RAN(r);
    Json j = Json::parse(r.out);
    ASSERT_EQ(j["filters"].size(), 2u);
    struct Shape {
        const char* name;
        size_t pins, nodes, connections;
    } shapes[] = {{"Topology", 4, 8, 6}, {"Wave", 4, 2, 4}};
    for (size_t i = 0; i < 2; ++i) {
        const Json& f = j["filters"][i];
        EXPECT_EQ(f["name"], shapes[i].name);
        EXPECT_EQ(f["pins"].size(), shapes[i].pins) << f["name"];
        EXPECT_EQ(f["nodes"].size(), shapes[i].nodes) << f["name"];
        EXPECT_EQ(f["connections"].size(), shapes[i].connections) << f["name"];
    }
    EXPECT_EQ(j["physical_connections"].size(), 2u);
    EXPECT_EQ(j["driver"]["kind"], "sources");
    EXPECT_EQ(j["filters"][1]["component_id"]["version"], 1);
    EXPECT_EQ(j["filters"][0]["nodes"][5]["current"], "master -10 dB -> gain 64/1024 (-24.1 dB)");
    // Data ranges field by field, numbers as numbers.
    const Json& range = j["filters"][1]["pins"][2]["data_ranges"][0];
    EXPECT_EQ(range["sub_format"], "KSDATAFORMAT_SUBTYPE_PCM");
    EXPECT_EQ(range["max_channels"], 1);
    EXPECT_EQ(range["min_rate_hz"], 8000);
    EXPECT_EQ(range["max_bits"], 16);
    EXPECT_TRUE(j["filters"][0]["pins"][0]["data_ranges"][0]["max_channels"].is_null());
    // What the text leaves out ("-", none shown) is null: a node without a
    // control has no value now, the Topology filter no component id.
    for (const Json& f : j["filters"])
        for (const Json& n : f["nodes"])
            EXPECT_TRUE(n["current"].is_null() || !n["current"].get<std::string>().empty()) << n;
    EXPECT_TRUE(j["filters"][0]["nodes"][4]["current"].is_null()) << j["filters"][0]["nodes"][4];
    ASSERT_TRUE(j["filters"][0].contains("component_id"));
    EXPECT_TRUE(j["filters"][0]["component_id"].is_null());

    r = Run({"describe", "--dot", "--out", Path("filters.dot")});
    EXPECT_RAN(r);
    std::string dot = ReadAll(Path("filters.dot"));
    EXPECT_EQ(dot.rfind("digraph", 0), 0u);
    EXPECT_NE(dot.find("\"Topology_pin3\" -> \"Wave_pin1\""), std::string::npos) << dot;
    if (Exists("/usr/bin/dot")) {
        std::string cmd = "/usr/bin/dot -Tsvg -o /dev/null " + Path("filters.dot");
        EXPECT_EQ(std::system(cmd.c_str()), 0) << "Graphviz refuses the graph";
    }
}

TEST_F(Scoaudio, DemoNeedsNothingWritesItsFilesAndLeavesTheSettingsAlone) {
    EXPECT_RAN(Run({"mixer", "set", "master", "-4"}));
    Result r = Run({"demo", "--out", Path("demo"), "--json"});
    EXPECT_RAN(r);
    Json j = Json::parse(r.out);
    EXPECT_EQ(j["teardown"]["clean"], true);
    for (const char* f : {"speech-0dB.wav", "speech-minus12dB.wav", "mic-tone-440Hz.wav",
                          "call-speaker.wav", "call-microphone.wav"})
        EXPECT_FALSE(ReadWav(Path("demo/") + f).empty()) << f;
    std::vector<int16_t> unity = ReadWav(Path("demo/speech-0dB.wav")),
                         quiet = ReadWav(Path("demo/speech-minus12dB.wav"));
    ASSERT_EQ(unity.size(), quiet.size());
    for (size_t i = 0; i < unity.size(); ++i)
        ASSERT_EQ(quiet[i], static_cast<int32_t>(unity[i]) * 32 / 1024) << i;
    EXPECT_NEAR(Frequency(ReadWav(Path("demo/mic-tone-440Hz.wav"))), 440, 0.5);
    EXPECT_EQ(Run({"mixer", "get", "master"}).out, "-4 dB -> gain 448/1024 (-7.2 dB)\n");

    // The human one ends with the summary, and names the files.
    r = Run({"demo", "--out", Path("demo")});
    EXPECT_RAN(r);
    EXPECT_NE(r.out.find("speech-minus12dB.wav"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Teardown"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------
// bad input: a clear message, a non-zero status, no output file left behind

struct BadCase {
    std::vector<std::string> args; // "@" stands for the test's folder
    int code;
    const char* says;
};

class BadInput : public Scoaudio, public testing::WithParamInterface<BadCase> {};

TEST_P(BadInput, FailsClearlyAndLeavesNoOutput) {
    WriteWav(Path("in.wav"), TestSignal(800));
    WriteText(Path("notes.wav"), "these are not samples\n");
    WriteText(Path("empty.raw"), "");
    std::vector<std::string> before = Entries(dir_);
    std::vector<std::string> args;
    for (const auto& a : GetParam().args) {
        std::string s = a;
        if (size_t at = s.find('@'); at != std::string::npos)
            s.replace(at, 1, dir_);
        args.push_back(s);
    }
    Result r = Run(args);
    EXPECT_EQ(r.code, GetParam().code) << r.err;
    EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
    if (std::find(args.begin(), args.end(), "--json") != args.end()) {
        // Under --json the error is a JSON object on stdout too.
        Json j = Json::parse(r.out);
        EXPECT_NE(j["error"]["message"].get<std::string>().find(GetParam().says), std::string::npos)
            << r.out;
        EXPECT_EQ(j["error"]["exit_status"], GetParam().code);
    } else {
        EXPECT_EQ(r.out, "");
    }
    std::vector<std::string> after = Entries(dir_);
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    // Nothing new: no output file, no temporary part of one, no registry.
    after.erase(std::remove(after.begin(), after.end(), "driver.reg"), after.end());
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInput,
    testing::Values(
        BadCase{{"play", "@/missing.wav", "--out", "@/o.wav"}, 1, "missing.wav: No such file"},
        BadCase{{"play", "@", "--out", "@/o.wav"}, 1, "is a directory"},
        BadCase{{"play", "@/notes.wav", "--out", "@/o.wav"}, 1, "not an audio file"},
        BadCase{{"play", "@/in.wav", "--master-volume", "loud", "--out", "@/o.wav"},
                1,
                "bad dB value 'loud'"},
        BadCase{{"play", "@/in.wav", "--master-volume", "-6dBx"}, 1, "bad dB value"},
        BadCase{{"play", "@/in.wav", "--out", "@/nowhere/o.wav"}, 1, "/nowhere does not exist"},
        BadCase{{"play", "@/in.wav", "-o", "@/nowhere/o.wav"}, 1, "/nowhere does not exist"},
        BadCase{{"describe", "--out", "@/nowhere/d.txt"}, 1, "/nowhere does not exist"},
        BadCase{{"play", "@/in.wav", "--out", "@/o.xyz"}, 1, "unknown output format"},
        BadCase{{"play", "@/in.wav", "--out", "@"}, 1, "is a directory"},
        BadCase{{"play", "@/in.wav", "--interval", "0"}, 1, "out of range"},
        BadCase{{"play", "@/in.wav", "--out", "-", "--json"}, 1, "both want stdout"},
        BadCase{{"record", "--seconds", "-1", "--out", "@/o.wav"}, 1, "bad duration"},
        // Rounds to no sample at 8000 Hz: as good as 0.
        BadCase{{"record", "--seconds", "0.00001", "--out", "@/o.wav"}, 1, "bad duration"},
        BadCase{{"play", "-", "--format", "S17_LE"}, 1, "unknown raw format"},
        BadCase{{"record", "--mic", "tone:5000", "--out", "@/o.wav"}, 1, "bad microphone tone"},
        BadCase{{"record", "--mic", "@/missing.wav", "--out", "@/o.wav"}, 1, "No such file"},
        // Nothing to record to the end of: as nothing to play.
        BadCase{{"play", "@/empty.raw", "--out", "@/o.wav"}, 1, "empty.raw holds no audio"},
        BadCase{
            {"record", "--mic", "@/empty.raw", "--out", "@/o.wav"}, 1, "empty.raw holds no audio"},
        BadCase{{"call", "@/in.wav", "--out", "@/o.wav", "--recorded", "@/o.wav"}, 1, "same file"},
        // One file however it is spelt: both would be written, the last one kept.
        BadCase{
            {"call", "@/in.wav", "--out", "@/o.wav", "--recorded", "@/./o.wav"}, 1, "same file"},
        BadCase{{"mixer", "get", "volume"}, 1, "unknown mixer control 'volume'"},
        BadCase{{"mixer", "set", "master", "abc"}, 1, "bad dB value 'abc'"},
        BadCase{{"mixer", "set", "master-mute", "maybe"}, 1, "give on or off"},
        BadCase{{"mixer", "twist"}, 2, "unknown mixer action"},
        // One control at a time: what is too many is named.
        BadCase{{"mixer", "set", "master", "-10", "mic", "-10"},
                2,
                "'mixer set' takes one CONTROL and one VALUE, not 'mic'"},
        BadCase{{"mixer", "get", "master", "mic"}, 2, "'mixer get' takes one CONTROL, not 'mic'"},
        BadCase{{"play"}, 2, "needs one INPUT"},
        BadCase{{"play", "@/in.wav", "--bogus"}, 2, "unknown option '--bogus'"},
        BadCase{{"play", "@/in.wav", "--master-volume"}, 2, "needs a value"},
        BadCase{{"frobnicate"}, 2, "unknown command"},
        BadCase{{"record", "extra"}, 2, "'record' takes no positional arguments, not 'extra'"},
        BadCase{{"play", "@/in.wav", "-x"}, 2, "unknown option '-x'"},
        BadCase{{"--bogus", "play", "@/in.wav"}, 2, "unknown option '--bogus' before the command"},
        BadCase{{"--json", "play"}, 2, "needs one INPUT"},
        BadCase{{"mixer", "get", "volume", "--json"}, 1, "unknown mixer control 'volume'"},
        BadCase{
            {"play", "@/in.wav", "--driver", "@/missing.sys"}, 1, "cannot run the driver image"},
        BadCase{{"--driver", "@/notes.wav", "mixer"}, 1, "notes.wav"},
        BadCase{{"mixer", "--driver", "@"}, 1, "cannot run the driver image"},
        BadCase{{"mixer", "--json", "--driver", "@/in.wav"}, 1, "cannot run the driver image"}));

// A file's name is any bytes, JSON text is UTF-8: under --json a name that
// is not UTF-8 still gives a valid document, for a run that worked and for
// an error that names it, with each bad byte shown as U+FFFD.
TEST_F(Scoaudio, ANameThatIsNotUtf8StillGivesAJsonDocument) {
    const std::string in = Path("take\xff.wav"), out = Path("heard\xfe.wav");
    WriteWav(in, TestSignal(800));
    Result r = Run({"play", in, "--out", out, "--json"});
    EXPECT_RAN(r);
    Json j = Json::parse(r.out);
    EXPECT_EQ(j["played"]["what"], Path("take\xEF\xBF\xBD.wav"));
    EXPECT_EQ(j["speaker"]["file"], Path("heard\xEF\xBF\xBD.wav"));
    EXPECT_EQ(ReadWav(out), TestSignal(800));

    r = Run({"play", Path("missing\xff.wav"), "--json"});
    EXPECT_EQ(r.code, 1) << r.err;
    j = Json::parse(r.out);
    EXPECT_NE(j["error"]["message"].get<std::string>().find("No such file"), std::string::npos);
}

// Only "-" is stdin: a file that happens to be called "stdin" is read as
// the file it is, not taken for headerless audio from a pipe.
TEST_F(Scoaudio, AFileNamedStdinIsAFileLikeAnyOther) {
    WriteText(Path("stdin"), "these are not samples\n");
    for (const char* command : {"play", "record"}) {
        std::vector<std::string> args = {command, "--registry", registry_};
        if (std::string(command) == "play")
            args.insert(args.begin() + 1, "stdin");
        else
            args.insert(args.end(), {"--mic", "stdin"});
        pid_t pid = tool_test::Start(dir_, args, -1, Path(".stdout"), Path(".stderr"), {}, dir_);
        Result r = Wait(pid);
        EXPECT_EQ(r.code, 1) << command << ": " << r.err;
        EXPECT_NE(r.err.find("stdin: not an audio file"), std::string::npos) << r.err;
    }
}

// A file's name is any bytes: one that holds a terminal's escapes is shown
// with them written out, so printing it cannot drive the terminal.
TEST_F(Scoaudio, ANameWithControlCharactersIsShownEscaped) {
    const std::string name = "a\x1b]0;owned\x07\x1b[2J\x7f\xc2\x9b.wav";
    const std::string shown = "a\\x1b]0;owned\\x07\\x1b[2J\\x7f\\xc2\\x9b.wav";
    WriteWav(Path("in.wav"), TestSignal(800));
    const std::vector<std::vector<std::string>> runs = {
        {"play", Path("in.wav"), "--out", Path(name)},  // the summary's row
        {"play", Path(name), "--out", Path("out.wav")}, // the error: no such file
        {"demo", "--out", Path(name)},                  // the demo's folder line
    };
    for (const auto& args : runs) {
        Result r = Run(args);
        for (const std::string* text : {&r.out, &r.err}) {
            EXPECT_EQ(text->find('\x1b'), std::string::npos) << args[0] << ": " << *text;
            EXPECT_EQ(text->find('\x07'), std::string::npos) << args[0] << ": " << *text;
            EXPECT_EQ(text->find("\xc2\x9b"), std::string::npos) << args[0] << ": " << *text;
        }
        EXPECT_NE((r.out + r.err).find(shown), std::string::npos) << r.out << r.err;
    }
    // The file itself has the name asked for.
    EXPECT_EQ(ReadWav(Path(name)).size(), 800u);
}

TEST_F(Scoaudio, EverySubcommandHasHelp) {
    for (const char* cmd : {"demo", "play", "record", "call", "mixer", "describe"}) {
        Result r = Run({cmd, "--help"}, "", true);
        EXPECT_EQ(r.code, 0) << cmd;
        EXPECT_EQ(r.out.rfind(std::string("Usage: scoaudio ") + cmd, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("--registry FILE"), std::string::npos) << cmd;
        EXPECT_NE(r.out.find("--json"), std::string::npos) << cmd;
    }
    Result r = Run({"--help"}, "", true);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("scoaudio demo"), std::string::npos);
}

// ---------------------------------------------------------------------------
// conventions: options where people put them, short forms, --version

TEST_F(Scoaudio, VersionIsShownWhereverAsked) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--version"}, {"-V"}, {"--registry", "x.reg", "--version"}}) {
        Result r = Run(args, "", true);
        EXPECT_EQ(r.code, 0) << args[0];
        EXPECT_EQ(r.out.rfind("scoaudio 1.", 0), 0u) << r.out;
        // Each build runs the image of its own width: the x64 image in the
        // 64-bit model, the x86 one in the 32-bit model.
        EXPECT_NE(r.out.find(sizeof(void*) == 8
                                 ? "64-bit host model; it runs the x64 driver image"
                                 : "32-bit host model; it runs the x86 driver image"),
                  std::string::npos)
            << r.out;
    }
}

struct OptionPlaceCase {
    std::vector<std::string> args; // "@" stands for the test's folder; no --registry is added
    const char* outHas;            // in stdout ("" for an empty stdout)
    const char* errHas;            // in stderr, or null
};

class OptionPlace : public Scoaudio, public testing::WithParamInterface<OptionPlaceCase> {};

TEST_P(OptionPlace, CommonOptionsGoBeforeOrAfterTheCommand) {
    WriteWav(Path("in.wav"), TestSignal(800));
    EXPECT_RAN(Run({"mixer", "set", "master", "-10"}));
    std::vector<std::string> args;
    for (std::string a : GetParam().args) {
        if (size_t at = a.find('@'); at != std::string::npos)
            a.replace(at, 1, dir_);
        args.push_back(a);
    }
    Result r = Run(args, "", true);
    EXPECT_RAN(r);
    if (GetParam().outHas[0])
        EXPECT_NE(r.out.find(GetParam().outHas), std::string::npos) << r.out;
    else
        EXPECT_EQ(r.out, "");
    if (GetParam().errHas)
        EXPECT_NE(r.err.find(GetParam().errHas), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionPlace,
    testing::Values(
        // The registry of the test (master at -10 dB) is found however it is given.
        OptionPlaceCase{{"--registry", "@/driver.reg", "mixer", "get", "master"},
                        "-10 dB -> gain 64/1024",
                        nullptr},
        OptionPlaceCase{{"mixer", "get", "master", "--registry", "@/driver.reg"},
                        "-10 dB -> gain 64/1024",
                        nullptr},
        OptionPlaceCase{{"--registry=@/driver.reg", "--json", "mixer", "get", "master"},
                        "\"asked_db\": -10.0",
                        nullptr},
        OptionPlaceCase{
            {"-q", "--registry", "@/driver.reg", "play", "@/in.wav", "-o", "@/o.wav"}, "", nullptr},
        OptionPlaceCase{{"play", "@/in.wav", "-q", "--registry", "@/driver.reg"}, "", nullptr},
        OptionPlaceCase{
            {"-v", "--registry", "@/driver.reg", "mixer", "get", "mic"}, "0 dB", "Volume["},
        OptionPlaceCase{
            {"mixer", "get", "mic", "-v", "--registry", "@/driver.reg"}, "0 dB", "Volume["}));

TEST_F(Scoaudio, ShortOutIsOutAndQuietKeepsOnlyWarnings) {
    std::vector<int16_t> in = TestSignal(800);
    WriteWav(Path("in.wav"), in);
    Result r = Run({"play", Path("in.wav"), "-o", Path("o.wav"), "-q", "--master-volume", "+6"});
    EXPECT_RAN(r);
    EXPECT_EQ(ReadWav(Path("o.wav")), in);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("warning: master 6 dB is outside the range"), std::string::npos) << r.err;
    // A short option the command lacks is refused as a long one would be.
    EXPECT_EQ(Run({"mixer", "-o", Path("x")}).code, 2);
}

// ---------------------------------------------------------------------------
// levels: as asked and as applied, and the same checks wherever given

TEST_F(Scoaudio, ALevelOutsideTheRangeWarnsWhereverItIsGiven) {
    WriteWav(Path("in.wav"), TestSignal(80));
    const std::vector<std::vector<std::string>> cases = {
        {"mixer", "set", "master", "+6"},
        {"play", Path("in.wav"), "--master-volume", "6"},
        {"record", "--seconds", "0.01", "--mic-volume", "-70"},
        {"call", Path("in.wav"), "--mic-volume", "-64dB"},
    };
    for (const auto& args : cases) {
        Result r = Run(args);
        EXPECT_RAN(r);
        EXPECT_NE(
            r.err.find(
                "is outside the range the driver advertises (-62 dB to 0 dB in steps of 2 dB)"),
            std::string::npos)
            << args[0] << ": " << r.err;
    }
}

// A level that is no whole number of dB never reads as one: a warning that
// "0.00 dB is outside ... 0 dB" would contradict itself.
TEST_F(Scoaudio, ALevelCloseToAWholeNumberIsShownAsTheLevelItIs) {
    struct Case {
        const char* asked;
        const char* shown;
    };
    for (const Case& c : {Case{"0.004", "0.004 dB -> gain 1024/1024 (0.0 dB)"},
                          Case{"-5.999", "-5.999 dB -> gain 256/1024 (-12.0 dB)"},
                          Case{"-10.25", "-10.25 dB -> gain 64/1024 (-24.1 dB)"}}) {
        Result r = Run({"mixer", "set", "master", c.asked});
        EXPECT_RAN(r);
        EXPECT_EQ(r.out, std::string("master: ") + c.shown + "\n") << c.asked;
    }
    Result r = Run({"mixer", "set", "master", "0.004"});
    EXPECT_NE(r.err.find("warning: master 0.004 dB is outside the range"), std::string::npos)
        << r.err;
}

TEST_F(Scoaudio, MixerListShowsTheStepTableBandByBand) {
    Result r = Run({"mixer", "list", "--json"});
    EXPECT_RAN(r);
    Json steps = Json::parse(r.out)["gain_steps"];
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps.front()["from_db"], 0.0);
    EXPECT_EQ(steps.front()["gain"], 1024);
    // The bands follow each other without a gap, the gain falling.
    for (size_t i = 1; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i]["from_db"], steps[i - 1]["to_db"]) << i;
        EXPECT_LT(steps[i]["gain"].get<int>(), steps[i - 1]["gain"].get<int>()) << i;
    }
    EXPECT_EQ(steps.back()["from_db"], -32.0); // from -32 dB down, one gain
    EXPECT_EQ(steps.back()["gain"], 1);
    // The band -6 dB falls in is the gain a play at -6 dB gets.
    for (const auto& b : steps)
        if (b["from_db"] == -6.0)
            EXPECT_EQ(b["gain"], 224);
    r = Run({"mixer"});
    EXPECT_NE(r.out.find("Gain steps"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nDriver  built-in sources\n"), std::string::npos) << r.out;
    size_t band = r.out.find("\n  -6 to -6.5 ");
    ASSERT_NE(band, std::string::npos) << r.out;
    std::string line = r.out.substr(band + 1, r.out.find('\n', band + 1) - band - 1);
    EXPECT_NE(line.find("224/1024   -13.2 dB"), std::string::npos) << line;
}

// ---------------------------------------------------------------------------
// settings: command options hold for their run; only mixer set stores

TEST_F(Scoaudio, CommandOptionsHoldForTheirRunOnly) {
    EXPECT_RAN(Run({"mixer", "set", "master", "-10"}));
    EXPECT_RAN(Run({"mixer", "set", "mic", "-2"}));
    const std::string stored = ReadAll(registry_);
    std::vector<int16_t> in = TestSignal(800);
    WriteWav(Path("in.wav"), in);
    EXPECT_RAN(Run({"play", Path("in.wav"), "--master-volume", "-6", "--mute"}));
    EXPECT_RAN(Run({"record", "--seconds", "0.1", "--mic-volume", "-20", "--mic-mute"}));
    EXPECT_RAN(Run({"call", Path("in.wav"), "--master-volume", "0", "--mic-volume", "0"}));
    EXPECT_EQ(ReadAll(registry_), stored);
    EXPECT_EQ(Run({"mixer", "get", "master"}).out, "-10 dB -> gain 64/1024 (-24.1 dB)\n");
    EXPECT_EQ(Run({"mixer", "get", "mic"}).out, "-2 dB -> gain 704/1024 (-3.3 dB)\n");
    // The next plain run plays at the stored level.
    EXPECT_RAN(Run({"play", Path("in.wav"), "--out", Path("out.wav")}));
    std::vector<int16_t> out = ReadWav(Path("out.wav"));
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(out[i], static_cast<int32_t>(in[i]) * 64 / 1024) << i;

    // The demo says when it records at a stored microphone level.
    Result r = Run({"demo", "--out", Path("demo"), "--json"});
    EXPECT_RAN(r);
    EXPECT_EQ(Json::parse(r.out)["stored_mic_level"], true);
    EXPECT_NE(r.err.find("the demo records at the stored microphone level, -2 dB -> gain 704/1024"),
              std::string::npos)
        << r.err;
    EXPECT_RAN(Run({"mixer", "set", "mic", "0"}));
    r = Run({"demo", "--out", Path("demo"), "--json"});
    EXPECT_EQ(Json::parse(r.out)["stored_mic_level"], false);
    EXPECT_EQ(r.err.find("stored microphone level"), std::string::npos) << r.err;
}

struct KeptCase {
    const char* control;
    const char* value;
    bool kept;
};

class MixerSetKept : public Scoaudio, public testing::WithParamInterface<KeptCase> {};

TEST_P(MixerSetKept, AControlTheDriverDoesNotKeepIsSaidToHoldForTheRunOnly) {
    const KeptCase& c = GetParam();
    Result r = Run({"mixer", "set", c.control, c.value});
    EXPECT_RAN(r);
    const char* note = "applies to this run only: the driver keeps only the volumes";
    EXPECT_EQ(r.err.find(note) != std::string::npos, !c.kept) << r.err;
    EXPECT_EQ(r.out.find(note) != std::string::npos, !c.kept) << r.out;
    r = Run({"mixer", "get", c.control, "--json"});
    EXPECT_EQ(Json::parse(r.out)["control"]["kept"], c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Controls, MixerSetKept,
    testing::Values(KeptCase{"master-mute", "on", false}, KeptCase{"mic-mute", "on", false},
                    KeptCase{"wave-mute", "on", false}, KeptCase{"source", "1", false},
                    KeptCase{"master", "-4", true}, KeptCase{"mic", "-4", true},
                    KeptCase{"wave", "-4", true}));

// ---------------------------------------------------------------------------
// durations and counts as people read them

TEST_F(Scoaudio, DurationsAndCountsReadAsPeopleWriteThem) {
    struct Case {
        size_t samples;
        std::vector<const char*> shown;
    };
    const Case cases[] = {
        {1, {"0.125 ms, 1 sample", "speaker got 2 bytes"}},
        {8000 * 65 + 4000, {"0:01:05.5, 524,000 samples"}},
    };
    for (const Case& c : cases) {
        WriteWav(Path("in.wav"), std::vector<int16_t>(c.samples));
        Result r = Run({"play", Path("in.wav")});
        EXPECT_RAN(r);
        for (const char* fact : c.shown)
            EXPECT_NE(r.out.find(fact), std::string::npos) << fact << " in\n" << r.out;
        EXPECT_EQ(r.out.find("1 samples"), std::string::npos) << r.out;
    }
}

// ---------------------------------------------------------------------------
// --driver: the shipped image in place of the built-in sources

TEST_F(Scoaudio, TheShippedImageRunsTheDemoAndPlaysAtTheSameGains) {
    const std::string image = SCOAUDIO_IMAGE;
    if (!Exists(image))
        GTEST_SKIP() << "no cross-built image at " << image << " (no mingw-w64 cross compiler?)";
    // The image is of this build's word size: x86 in the 32-bit build, x64
    // in the 64-bit one.
    Result r = Run({"demo", "--driver", image, "--out", Path("demo")});
    EXPECT_RAN(r);
    EXPECT_NE(r.out.find("Driver     scoaudio.sys image (" + image + ")"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("clean: no pool outstanding"), std::string::npos) << r.out;

    std::vector<int16_t> in = TestSignal(4000);
    WriteWav(Path("in.wav"), in);
    r = Run({"--driver", image, "play", Path("in.wav"), "--master-volume", "-6", "-o",
             Path("out.wav"), "--json"});
    EXPECT_RAN(r);
    Json j = Json::parse(r.out);
    EXPECT_EQ(j["driver"]["kind"], "image");
    EXPECT_EQ(j["driver"]["path"], image);
    EXPECT_EQ(j["mixer"]["master"]["gain"], 224);
    std::vector<int16_t> out = ReadWav(Path("out.wav"));
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(out[i], static_cast<int32_t>(in[i]) * 224 / 1024) << i;

    // An image cut short is refused, naming the file, before any work.
    WriteText(Path("cut.sys"), ReadAll(image).substr(0, 1024));
    r = Run({"play", Path("in.wav"), "--driver", Path("cut.sys"), "-o", Path("cut.wav")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot run the driver image " + Path("cut.sys")), std::string::npos)
        << r.err;
    EXPECT_FALSE(Exists(Path("cut.wav")));
}

// ---------------------------------------------------------------------------
// outputs: a regular file is replaced whole; anything else is written where
// it stands and never replaced

mode_t Mode(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The samples of a WAV stream as a streaming writer sends it (a 44-byte
// header, then the data to the end).
std::vector<int16_t> StreamedWavSamples(const std::string& bytes) {
    EXPECT_GE(bytes.size(), 44u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(36, 4), "data");
    return bytes.size() < 44 ? std::vector<int16_t>{} : FromRaw(bytes.substr(44));
}

TEST_F(Scoaudio, AFifoOrAPipeIsWrittenInPlaceAndStaysWhatItIs) {
    const std::string text = Run({"describe"}).out;
    ASSERT_FALSE(text.empty());
    std::vector<int16_t> in = TestSignal(3000);
    WriteWav(Path("in.wav"), in);
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
    struct Case {
        std::vector<std::string> args;
        bool audio;
    } cases[] = {{{"describe", "--out", Path("fifo")}, false},
                 {{"play", Path("in.wav"), "--out", Path("fifo")}, true}};
    for (const auto& c : cases) {
        std::string got;
        std::thread reader([&] { got = ReadAll(Path("fifo")); });
        Result r = Run(c.args);
        reader.join();
        EXPECT_RAN(r);
        EXPECT_TRUE(S_ISFIFO(Mode(Path("fifo")))) << "the FIFO was replaced";
        if (c.audio)
            EXPECT_EQ(StreamedWavSamples(got), in);
        else
            EXPECT_EQ(got, text);
    }

    // A pipe, as the shell's >(cmd) gives it: /dev/fd/N.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    Result r = Run({"describe", "--out", "/dev/fd/" + std::to_string(p[1])});
    ::close(p[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    EXPECT_RAN(r);
    EXPECT_EQ(got, text);
}

TEST_F(Scoaudio, ADeviceIsWrittenInPlaceAndStaysADevice) {
    // Made here, never the machine's own: the null and the full device.
    if (::mknod(Path("null").c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0 ||
        ::mknod(Path("full").c_str(), S_IFCHR | 0644, makedev(1, 7)) != 0)
        GTEST_SKIP() << "cannot make device nodes here: " << std::strerror(errno);
    for (const char* node : {"null", "full"}) {
        int fd = ::open(Path(node).c_str(), O_WRONLY);
        if (fd < 0)
            GTEST_SKIP() << "cannot open the device nodes made here: " << std::strerror(errno);
        ::close(fd);
    }
    WriteWav(Path("in.wav"), TestSignal(800));
    struct Case {
        std::vector<std::string> args;
        const char* device;
        int code;
        const char* says;
    } cases[] = {
        {{"describe", "--out", Path("null")}, "null", 0, ""},
        {{"play", Path("in.wav"), "--out", Path("null")}, "null", 0, ""},
        {{"describe", "--out", Path("full")}, "full", 1, "No space left on device"},
        {{"record", "--seconds", "0.5", "--out", Path("full")},
         "full",
         1,
         "No space left on device"},
        // The registry file too: read as empty (damaged), written in place.
        {{"mixer", "set", "master", "-10", "--registry", Path("null")}, "null", 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        bool ownRegistry = std::find(args.begin(), args.end(), "--registry") != args.end();
        Result r = Run(args, "", ownRegistry);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(S_ISCHR(Mode(Path(c.device)))) << c.device << " was replaced";
    }
    for (const auto& e : Entries(dir_))
        EXPECT_EQ(e.find(".part-"), std::string::npos) << e;
}

// The disk filling up as an output is made, shown by a limit on file sizes
// (a write past it fails with EFBIG, as one on a full disk fails with
// ENOSPC): whichever write meets it, the last one made at the end included,
// the run fails naming the output, and leaves no file that looks whole.
TEST_F(Scoaudio, AnOutputTheDiskCannotHoldWholeFailsTheRunAndIsNotLeft) {
    std::vector<int16_t> in(8000 * 4);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<int16_t>((i * 2654435761u) >> 17); // noise: FLAC keeps it long
    WriteWav(Path("in.wav"), in);
    auto limited = [&](std::vector<std::string> args, rlim_t limit) {
        rlimit before{};
        ::getrlimit(RLIMIT_FSIZE, &before);
        rlimit lower = before;
        lower.rlim_cur = limit;
        // Ignored, the signal lets the write fail; the tool inherits both.
        auto previous = std::signal(SIGXFSZ, SIG_IGN);
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
        pid_t pid = Start(std::move(args));
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, previous);
        return Wait(pid);
    };
    struct Case {
        const char* option;
        const char* file;
    } cases[] = {{"--out", "heard.flac"}, {"--out", "heard.ogg"}, {"--plot", "run.svg"}};
    for (const auto& c : cases) {
        const std::string out = Path(c.file);
        EXPECT_RAN(Run({"play", Path("in.wav"), c.option, out}));
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0) << c.file;
        const rlim_t whole = static_cast<rlim_t>(st.st_size);
        ASSERT_EQ(::unlink(out.c_str()), 0);
        // One byte short: only the last write fails. Two thirds: one midway.
        for (rlim_t limit : {whole - 1, whole * 2 / 3}) {
            Result r = limited({"play", Path("in.wav"), c.option, out}, limit);
            EXPECT_EQ(r.code, 1) << c.file << " limit " << limit << ": " << r.err;
            EXPECT_NE(r.err.find("File too large"), std::string::npos) << c.file << ": " << r.err;
            EXPECT_FALSE(Exists(out)) << c.file << " limit " << limit << " of " << whole;
            ::unlink(out.c_str());
        }
    }
    for (const auto& e : Entries(dir_))
        EXPECT_EQ(e.find(".part-"), std::string::npos) << e;
}

// Started with a standard descriptor closed (`2>&-`), the tool must not
// open an output there: what it writes to stderr would go into the file.
// The descriptor stays unusable for its own stream, so that a summary that
// cannot be written is still an error.
TEST_F(Scoaudio, AClosedStandardDescriptorIsNoPlaceForAnOutput) {
    EXPECT_RAN(Run({"record", "--seconds", "0.5", "--out", Path("whole.wav")}));
    const std::string whole = ReadAll(Path("whole.wav"));
    ASSERT_FALSE(whole.empty());
    struct Case {
        int closed;
        std::vector<std::string> args;
        int code;
        const char* says; // on stderr, when that is open
    } cases[] = {
        {2, {"record", "--seconds", "0.5", "--out", Path("rec.wav"), "--trace"}, 0, ""},
        {1,
         {"record", "--seconds", "0.5", "--out", Path("rec.wav"), "--trace"},
         1,
         "cannot write to stdout"},
        {0, {"play", "-", "--out", Path("rec.wav")}, 1, "cannot read the input"},
    };
    for (const auto& c : cases) {
        ::unlink(Path("rec.wav").c_str());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--registry", registry_});
        const std::string err = Path(".stderr");
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(c.closed == 2 ? "/dev/null" : err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                            0644);
            ::dup2(fd, 2);
            if (c.closed != 1)
                ::dup2(fd, 1);
            ::close(fd);
            ::close(c.closed);
            std::vector<char*> argv = {const_cast<char*>(SCOAUDIO_BIN)};
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(SCOAUDIO_BIN, argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        const std::string said = ReadAll(err);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code)
            << "fd " << c.closed << ": " << status << " " << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        if (c.closed == 2)
            EXPECT_TRUE(ReadAll(Path("rec.wav")) == whole) << "stderr went into the output";
    }
}

TEST_F(Scoaudio, ASymlinkIsFollowedAndItsTargetReplaced) {
    std::vector<int16_t> in = TestSignal(1200);
    WriteWav(Path("in.wav"), in);
    WriteText(Path("old.wav"), "old");
    ASSERT_EQ(::symlink("old.wav", Path("link.wav").c_str()), 0);
    ASSERT_EQ(::symlink("new.wav", Path("dangling.wav").c_str()), 0);
    ASSERT_EQ(::mkdir(Path("state").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("state/real.reg", Path("driver.reg").c_str()),
              0); // this test's registry file
    EXPECT_RAN(Run({"play", Path("in.wav"), "--out", Path("link.wav")}));
    EXPECT_RAN(Run({"play", Path("in.wav"), "--out", Path("dangling.wav")}));
    EXPECT_RAN(Run({"mixer", "set", "master", "-10"}));
    for (const char* link : {"link.wav", "dangling.wav", "driver.reg"})
        EXPECT_TRUE(S_ISLNK(Mode(Path(link)))) << link;
    EXPECT_EQ(ReadWav(Path("old.wav")), in);
    EXPECT_EQ(ReadWav(Path("new.wav")), in);
    EXPECT_NE(ReadAll(Path("state/real.reg")).find("\"MasterVol\"=dword:fff60000"),
              std::string::npos);
    EXPECT_EQ(Run({"mixer", "get", "master"}).out, "-10 dB -> gain 64/1024 (-24.1 dB)\n");
}

// ---------------------------------------------------------------------------
// input: sizes from a file are checked, data problems are told

std::string Le(uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

std::string FmtChunk(int tag, int channels, int rate, int bits) {
    int block = channels * bits / 8;
    return "fmt " + Le(16, 4) + Le(tag, 2) + Le(channels, 2) + Le(rate, 4) +
           Le(uint64_t(rate) * block, 4) + Le(block, 2) + Le(bits, 2);
}

// A WAV file whose data chunk claims CLAIMED bytes and holds DATA.
std::string WavBytes(int tag, int channels, int rate, int bits, const std::string& data,
                     uint64_t claimed) {
    std::string body =
        "WAVE" + FmtChunk(tag, channels, rate, bits) + "data" + Le(claimed, 4) + data;
    return "RIFF" + Le(body.size(), 4) + body;
}

// An RF64 file whose 64-bit sizes claim FRAMES frames, holding DATA.
std::string Rf64Bytes(int channels, uint64_t frames, const std::string& data) {
    std::string ds64 = Le(0, 8) + Le(frames * channels * 2, 8) + Le(frames, 8) + Le(0, 4);
    std::string body = "WAVE" + ("ds64" + Le(ds64.size(), 4) + ds64) +
                       FmtChunk(1, channels, 8000, 16) + "data" + Le(0xFFFFFFFF, 4) + data;
    return "RF64" + Le(0xFFFFFFFF, 4) + body;
}

std::string FloatBytes(const std::vector<float>& v) {
    std::string s(v.size() * 4, '\0');
    std::memcpy(s.data(), v.data(), s.size());
    return s;
}

struct InputCase {
    const char* name;
    std::string bytes;
    bool onStdin;                   // or as the file in.wav
    std::vector<std::string> extra; // more options
    int code;
    const char* says;           // on stderr
    std::vector<int16_t> heard; // what the speaker must get, when checked
};

void PrintTo(const InputCase& c, std::ostream* os) {
    *os << c.name;
}

class CraftedInput : public Scoaudio, public testing::WithParamInterface<InputCase> {};

TEST_P(CraftedInput, IsPlayedAsFarAsItIsSoundOrRefusedClearly) {
    const InputCase& c = GetParam();
    std::vector<std::string> args = {"play", c.onStdin ? "-" : Path("in.wav"), "--out",
                                     Path("out.wav")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Result r;
    if (c.onStdin) {
        // Through a pipe, where nothing tells the length but the header.
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ASSERT_LT(c.bytes.size(), 60000u); // fits the pipe's buffer
        ASSERT_EQ(::write(p[1], c.bytes.data(), c.bytes.size()),
                  static_cast<ssize_t>(c.bytes.size()));
        ::close(p[1]);
        pid_t pid = Start(args, "", false, {}, p[0]);
        ::close(p[0]);
        r = Wait(pid);
    } else {
        WriteText(Path("in.wav"), c.bytes);
        r = Run(args);
    }
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (c.code == 0 && !c.heard.empty())
        EXPECT_EQ(ReadWav(Path("out.wav")), c.heard);
    if (c.code != 0)
        EXPECT_FALSE(Exists(Path("out.wav")));
}

// The bytes of an Ogg Vorbis file of SAMPLES (lossy: only its length is
// known afterwards). libsndfile marks an Ogg stream's length unknown.
std::string OggBytes(const std::vector<int16_t>& samples) {
    std::string path = testing::TempDir() + "scoaudio-ogg-" + std::to_string(::getpid()) + ".ogg";
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return "";
    sf_writef_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
    std::string bytes = ReadAll(path);
    ::unlink(path.c_str());
    return bytes;
}

std::vector<InputCase> CraftedInputs() {
    std::vector<int16_t> signal = TestSignal(4000);
    std::string data = ToRaw(signal);
    std::vector<float> floats(800, 0.25f);
    floats[10] = std::nanf("");
    floats[20] = 3.0f;
    floats[30] = -7.0f;
    std::vector<int16_t> clippedHeard(800, 8192);
    clippedHeard[10] = 0;
    clippedHeard[20] = 32767;
    clippedHeard[30] = -32768;
    // Rounding to nearest, ties to even, and the edges of the range: what
    // rounds to 32768 or below -32768 is clipped (two more samples).
    const struct {
        float scaled;
        int16_t heard;
    } edges[] = {{0.5f, 0},         {1.5f, 2},           {2.5f, 2},
                 {-1.5f, -2},       {-2.5f, -2},         {32767.25f, 32767},
                 {32767.5f, 32767}, {-32768.5f, -32768}, {-32768.75f, -32768}};
    for (size_t i = 0; i < std::size(edges); ++i) {
        floats[40 + i] = edges[i].scaled / 32768.0f;
        clippedHeard[40 + i] = edges[i].heard;
    }
    // Four channels of the same sample mix down to that sample.
    std::string four;
    for (int16_t v : std::vector<int16_t>(signal.begin(), signal.begin() + 1000))
        for (int ch = 0; ch < 4; ++ch)
            four += ToRaw({v});
    return {
        // Frame counts whose 32-bit size computations wrap.
        {"rf64_frames_past_32_bits_on_a_pipe",
         Rf64Bytes(1, (1ull << 32) + 16, data),
         true,
         {},
         0,
         "ends early",
         signal},
        {"rf64_four_channels_on_a_pipe",
         Rf64Bytes(4, (1ull << 30) + 4, four),
         true,
         {},
         0,
         "ends early",
         std::vector<int16_t>(signal.begin(), signal.begin() + 1000)},
        {"rate_of_1_hz",
         WavBytes(1, 1, 1, 16, data, data.size()),
         false,
         {},
         1,
         "sample rate of 1 Hz",
         {}},
        {"rate_of_2_mhz",
         WavBytes(1, 1, 2000000, 16, data, data.size()),
         false,
         {},
         1,
         "2000000 Hz",
         {}},
        {"nan_and_out_of_range_floats",
         WavBytes(3, 1, 8000, 32, FloatBytes(floats), floats.size() * 4),
         false,
         {},
         0,
         "5 samples out of range",
         clippedHeard},
        {"truncated_file",
         WavBytes(1, 1, 8000, 16, data, data.size() * 4),
         false,
         {},
         0,
         "ends early",
         signal},
        {"wav_on_stdin", WavBytes(1, 1, 8000, 16, data, data.size()), true, {}, 0, "", signal},
        {"ogg_of_unknown_length_on_stdin", OggBytes(signal), true, {}, 0, "", {}},
        {"raw_with_an_odd_trailing_byte",
         data + "x",
         true,
         {},
         0,
         "1 byte that makes no whole frame",
         signal},
        {"raw_big_endian_as_told",
         [&] {
             std::string be;
             for (size_t i = 0; i + 1 < data.size(); i += 2)
                 be += std::string{data[i + 1], data[i]};
             return be;
         }(),
         true,
         {"--format", "S16_BE"},
         0,
         "",
         signal},
    };
}

INSTANTIATE_TEST_SUITE_P(Files, CraftedInput, testing::ValuesIn(CraftedInputs()),
                         [](const testing::TestParamInfo<InputCase>& info) {
                             return std::string(info.param.name);
                         });

// A file through a pipe (`sox in.flac -t wav - | scoaudio play -`) with its
// real sizes in the header, longer than the tool keeps of a pipe's start to
// read a header again: libsndfile looks past the data for more chunks, and
// that look must not use up the audio. An MP3 whose tag is longer than that
// start still plays (libsndfile jumps over the tag for good; lossy, so only
// its length is checked). Written by a thread, as a program upstream writes
// it.
TEST_F(Scoaudio, ALongFileOnAPipeIsPlayedWhole) {
    const std::vector<int16_t> signal = TestSignal(700000); // 1.4 MB
    std::vector<int16_t> tone(80000);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 440 * i / 8000.0)));
    const struct {
        const char* name;
        int format;
        const std::vector<int16_t>& samples;
        size_t tag; // bytes of an ID3 tag before it
    } formats[] = {{"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, signal, 0},
                   {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, signal, 0},
                   {"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, signal, 0},
                   {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, tone, 2000000}};
    // A run that refuses its input leaves the writer with a pipe that has
    // no reader: an error to see, not a signal to die of.
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &before);
    for (const auto& f : formats) {
        SF_INFO info{};
        info.samplerate = 8000;
        info.channels = 1;
        info.format = f.format;
        const std::string file = Path(std::string("in.") + f.name);
        SNDFILE* sf = sf_open(file.c_str(), SFM_WRITE, &info);
        ASSERT_NE(sf, nullptr) << f.name;
        sf_writef_short(sf, f.samples.data(), static_cast<sf_count_t>(f.samples.size()));
        sf_close(sf);
        std::string bytes = ReadAll(file);
        if (f.tag) {
            const size_t n = f.tag;
            const char size[] = {static_cast<char>(n >> 21 & 0x7F),
                                 static_cast<char>(n >> 14 & 0x7F),
                                 static_cast<char>(n >> 7 & 0x7F), static_cast<char>(n & 0x7F)};
            bytes =
                std::string("ID3\x03\0\0", 6) + std::string(size, 4) + std::string(n, '\0') + bytes;
        }
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        pid_t pid = Start({"play", "-", "--out", Path("out.wav")}, "", false, {}, p[0]);
        ::close(p[0]);
        std::thread writer([&] {
            for (size_t at = 0; at < bytes.size();) {
                ssize_t n = ::write(p[1], bytes.data() + at, bytes.size() - at);
                if (n <= 0)
                    break;
                at += static_cast<size_t>(n);
            }
            ::close(p[1]);
        });
        Result r = Wait(pid);
        writer.join();
        EXPECT_EQ(r.code, 0) << f.name << ": " << r.err;
        if (f.tag)
            EXPECT_NEAR(static_cast<double>(ReadWav(Path("out.wav")).size()), 80000, 2500)
                << f.name;
        else
            EXPECT_EQ(ReadWav(Path("out.wav")), f.samples) << f.name;
        ::unlink(Path("out.wav").c_str());
    }
    ::sigaction(SIGPIPE, &before, nullptr);
}

TEST_F(Scoaudio, RawStdinAtAnotherRateAndChannelCountIsConverted) {
    // One second of a 440 Hz tone, 16000 Hz stereo.
    std::vector<int16_t> frames;
    for (int i = 0; i < 16000; ++i) {
        int16_t v =
            static_cast<int16_t>(std::lround(16384 * std::sin(2 * M_PI * 440 * i / 16000.0)));
        frames.push_back(v);
        frames.push_back(v);
    }
    Result r = Run({"play", "-", "--rate", "16000", "--channels", "2", "--out", Path("out.wav")},
                   ToRaw(frames));
    EXPECT_RAN(r);
    EXPECT_NE(r.err.find("resampled 16000 -> 8000 Hz"), std::string::npos) << r.err;
    std::vector<int16_t> out = ReadWav(Path("out.wav"));
    EXPECT_NEAR(static_cast<double>(out.size()), 8000, 8);
    EXPECT_NEAR(Frequency(out), 440, 1);
}

// A file past 2 GiB is a file like any other: a WAV whose sound comes after
// a huge chunk of something else (of an odd size, so a pad byte follows;
// libsndfile skips chunks of up to 2 GiB), played and heard from the
// microphone, and an old output of that size replaced. Their large parts are
// holes: nothing is written there.
TEST_F(Scoaudio, FilesPastTwoGibibytesAreReadAndReplaced) {
    const std::vector<int16_t> signal = TestSignal(4000);
    const std::string data = ToRaw(signal);
    const uint64_t skipped = 0x7FFFFFF1;
    const std::string head = "RIFF" + Le(4 + 24 + 8 + skipped + 1 + 8 + data.size(), 4) + "WAVE" +
                             FmtChunk(1, 1, 8000, 16) + "junk" + Le(skipped, 4);
    const std::string tail = "data" + Le(data.size(), 4) + data;
    const std::string big = Path("big.wav"), old = Path("old.wav");
    int fd = ::open64(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite64(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(
        ::pwrite64(fd, tail.data(), tail.size(), static_cast<off64_t>(head.size() + skipped + 1)),
        static_cast<ssize_t>(tail.size()));
    ::close(fd);
    fd = ::open64(old.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate64(fd, off64_t{3} << 30), 0);
    ::close(fd);

    WriteWav(Path("in.wav"), signal);
    EXPECT_RAN(Run({"play", Path("in.wav"), "--out", old}));
    EXPECT_EQ(ReadWav(old), signal);
    EXPECT_RAN(Run({"play", big, "--out", Path("out.wav")}));
    EXPECT_EQ(ReadWav(Path("out.wav")), signal);
    EXPECT_RAN(Run({"record", "--mic", big, "--out", Path("rec.wav")}));
    EXPECT_EQ(ReadWav(Path("rec.wav")), signal);
    ::unlink(big.c_str());
    ::unlink(old.c_str());
}

// A WAV or AIFF file's sizes are 32-bit: an input that makes more audio
// than one holds (a little over 74 hours) is refused before the run, not
// written with sizes that wrap around to a few samples. A format without
// the limit takes it (run on the real clock, stopped after a moment). The
// input is a hole with a header: 8-bit samples, 75 hours at 8000 Hz.
TEST_F(Scoaudio, AnOutputLongerThanItsFormatHoldsIsRefusedBeforeTheRun) {
    const std::string big = Path("long.wav");
    const uint64_t bytes = (1ull << 31) + (1ull << 24);
    const std::string head = WavBytes(1, 1, 8000, 8, "", bytes);
    int fd = ::open64(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::ftruncate64(fd, static_cast<off64_t>(head.size() + bytes)), 0);
    ::close(fd);
    WriteWav(Path("short.wav"), TestSignal(800));
    const struct {
        std::vector<std::string> args;
        const char* output;
        const char* says; // empty: not refused
    } cases[] = {
        {{"play", big, "--out", Path("o.wav")}, "o.wav", "more than a WAV file holds"},
        {{"play", big, "--out", Path("o.aiff")}, "o.aiff", "more than an AIFF file holds"},
        {{"record", "--mic", big, "--out", Path("r.wav")}, "r.wav", "more than a WAV file holds"},
        {{"call", big, "--mic", "silence", "--recorded", Path("c.wav")},
         "c.wav",
         "more than a WAV file holds"},
        {{"call", Path("short.wav"), "--mic", big, "--recorded", Path("m.wav")}, "m.wav", ""},
        {{"play", big, "--out", Path("o.w64")}, "o.w64", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--realtime");
        pid_t pid = Start(args);
        bool ended = false;
        for (int i = 0; i < 100 && !ended; ++i) {
            siginfo_t info{};
            ended =
                ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid;
            if (!ended)
                ::usleep(10 * 1000);
        }
        if (!ended)
            ::kill(pid, SIGTERM);
        Result r = Wait(pid);
        if (*c.says) {
            EXPECT_TRUE(ended) << c.args[0] << " " << c.output << ": still running after 1 s";
            EXPECT_EQ(r.code, 1) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("74:33:5"), std::string::npos) << r.err;
            EXPECT_FALSE(Exists(Path(c.output))) << c.output;
        } else {
            EXPECT_TRUE(Exists(Path(c.output))) << c.output << ": " << r.err;
        }
    }
    ::unlink(big.c_str());
}

// ---------------------------------------------------------------------------
// interruption: what was done so far is kept, whole

TEST_F(Scoaudio, AnInterruptedRecordingIsWrittenOutWhole) {
    struct Case {
        int sig;
        int code;
        const char* name;
    } cases[] = {{SIGINT, 130, "SIGINT"}, {SIGTERM, 143, "SIGTERM"}};
    for (const auto& c : cases) {
        pid_t pid = Start({"record", "--realtime", "--seconds", "60", "--out", Path("rec.wav")});
        ::usleep(600 * 1000);
        ::kill(pid, c.sig);
        Result r = Wait(pid);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.out.find(std::string("interrupted after")), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.name), std::string::npos) << r.out;
        std::vector<int16_t> rec = ReadWav(Path("rec.wav"));
        EXPECT_GT(rec.size(), 800u);
        EXPECT_LT(rec.size(), 60u * 8000);
        EXPECT_NEAR(Frequency(rec), 440, 1);
    }
}

// A stop asked for once the stream is over, while the run finishes (here
// while gnuplot draws, which a stand-in for it makes last), finds nothing
// left to cut short: what the run made is written all the same, and the
// status says the run was stopped. The first case is a SIGTERM sent to the
// tool; the second the ^C of a terminal, which reaches the tool's whole
// process group (the tool runs in one of its own here, and the stand-in
// sends it there).
TEST_F(Scoaudio, AStopAskedForWhileTheRunFinishesKeepsWhatItMade) {
    if (::access("/usr/bin/gnuplot", X_OK) != 0)
        GTEST_SKIP() << "gnuplot (gnuplot-nox) is not installed";
    const std::vector<int16_t> in = TestSignal(4000);
    WriteWav(Path("in.wav"), in);
    ASSERT_EQ(::mkdir(Path("bin").c_str(), 0755), 0);
    WriteText(Path("bin/gnuplot"), "#!/bin/sh\n"
                                   ": >\"$MARK\"\n"
                                   // the worker's group: field 5 of its stat
                                   "[ -n \"$TERMINAL\" ] &&\n"
                                   "  kill -INT -$(cut -d' ' -f5 /proc/$PPID/stat)\n"
                                   "sleep 1\n"
                                   "exec /usr/bin/gnuplot \"$@\"\n");
    ASSERT_EQ(::chmod(Path("bin/gnuplot").c_str(), 0755), 0);
    struct Case {
        bool terminal;
        int code;
    } cases[] = {{false, 128 + SIGTERM}, {true, 128 + SIGINT}};
    for (const auto& c : cases) {
        const std::string mark = Path("drawing");
        ::unlink(mark.c_str());
        ::unlink(Path("heard.wav").c_str());
        ::unlink(Path("run.svg").c_str());
        std::vector<std::string> args = {"play",   Path("in.wav"),  "--out",      Path("heard.wav"),
                                         "--plot", Path("run.svg"), "--registry", registry_};
        std::vector<std::string> env = {"PATH=" + Path("bin") + ":" + std::getenv("PATH"),
                                        "MARK=" + mark};
        std::string program;
        if (c.terminal) {
            // setsid makes the tool the leader of a group of its own.
            args.insert(args.begin(), SCOAUDIO_BIN);
            program = "/usr/bin/setsid";
            env.push_back("TERMINAL=1");
        }
        pid_t pid =
            tool_test::Start(dir_, args, -1, Path(".stdout"), Path(".stderr"), env, "", program);
        for (int i = 0; i < 500 && !Exists(mark); ++i)
            ::usleep(10 * 1000);
        ASSERT_TRUE(Exists(mark)) << ReadAll(Path(".stderr"));
        if (!c.terminal)
            ::kill(pid, SIGTERM);
        Result r = tool_test::Wait(pid, Path(".stdout"), Path(".stderr"));
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(ReadWav(Path("heard.wav")), in) << r.err;
        EXPECT_TRUE(Exists(Path("run.svg"))) << r.err;
        EXPECT_NE(r.out.find("Teardown"), std::string::npos) << r.out;
    }
}

// ^C while stdin's writer has no more to give yet ends the run at once, as
// it does at any other moment: it does not wait for the writer to go on.
TEST_F(Scoaudio, AnInterruptWhileStdinWaitsEndsTheRunAtOnce) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string first = ToRaw(TestSignal(1500));
    ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
    pid_t pid = Start({"play", "-", "--out", Path("heard.wav")}, "", false, {}, fds[0]);
    ::close(fds[0]);
    ::usleep(500 * 1000);
    ::kill(pid, SIGINT);
    // Three seconds for the run to end; then the writer goes away, which
    // ends a run that waits for it.
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            ::usleep(10 * 1000);
    }
    ::close(fds[1]);
    if (!ended)
        ::waitpid(pid, &status, 0);
    EXPECT_TRUE(ended) << "the run waited for stdin's writer";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << ReadAll(Path(".stderr"));
    EXPECT_NE(ReadAll(Path(".stdout")).find("interrupted after"), std::string::npos);
    EXPECT_TRUE(Exists(Path("heard.wav")));
}

// The worker's pid: the tool's only child (found by its parent in /proc).
pid_t WorkerOf(pid_t tool) {
    for (int tries = 0; tries < 200; ++tries) {
        if (DIR* d = ::opendir("/proc")) {
            while (dirent* e = ::readdir(d)) {
                pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
                if (pid <= 0)
                    continue;
                // "pid (name) state ppid ...": the name may hold spaces, not ')'.
                std::string stat = ReadAll("/proc/" + std::string(e->d_name) + "/stat");
                size_t close = stat.rfind(')');
                if (close == std::string::npos)
                    continue;
                std::istringstream rest(stat.substr(close + 1));
                std::string state;
                long ppid = 0;
                rest >> state >> ppid;
                if (ppid == tool) {
                    ::closedir(d);
                    return pid;
                }
            }
            ::closedir(d);
        }
        ::usleep(10 * 1000);
    }
    return -1;
}

// A name as long as the file system takes is a name like any other: the
// temporary file beside it must not need a longer one.
TEST_F(Scoaudio, AnOutputWithTheLongestNameIsWritten) {
    const std::vector<int16_t> in = TestSignal(800);
    WriteWav(Path("in.wav"), in);
    const std::string name = Path(std::string(251, 'n') + ".wav");
    Result r = Run({"play", Path("in.wav"), "--out", name});
    EXPECT_RAN(r);
    EXPECT_EQ(ReadWav(name), in);
}

// A new output is made as a shell redirection makes one: the user's umask
// decides who may read it. A file that is replaced keeps the mode it had.
TEST_F(Scoaudio, ANewOutputTakesTheUmaskAndAReplacedOneKeepsItsMode) {
    WriteWav(Path("in.wav"), TestSignal(800));
    auto mode = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    const mode_t before = ::umask(077);
    Result r =
        Run({"call", Path("in.wav"), "--out", Path("heard.wav"), "--recorded", Path("said.wav")});
    ::umask(before);
    EXPECT_RAN(r);
    EXPECT_EQ(mode(Path("heard.wav")), 0600u);
    EXPECT_EQ(mode(Path("said.wav")), 0600u);
    EXPECT_EQ(mode(registry_), 0600u);

    ASSERT_EQ(::chmod(Path("heard.wav").c_str(), 0640), 0);
    r = Run({"play", Path("in.wav"), "--out", Path("heard.wav")});
    EXPECT_RAN(r);
    EXPECT_EQ(mode(Path("heard.wav")), 0640u);
}

TEST_F(Scoaudio, AKilledRunLeavesNoHiddenFileTheNextRunKeeps) {
    WriteWav(Path("in.wav"), TestSignal(800));
    std::vector<std::string> before = Entries(dir_);
    pid_t pid = Start({"record", "--realtime", "--seconds", "60", "--out", Path("rec.wav")});
    pid_t worker = WorkerOf(pid);
    ASSERT_GT(worker, 0);
    ::usleep(300 * 1000);
    ::kill(worker, SIGKILL);
    Result r = Wait(pid);
    EXPECT_EQ(r.code, 128 + SIGKILL) << r.err;
    EXPECT_NE(r.err.find("killed by signal 9"), std::string::npos) << r.err;
    std::vector<std::string> after = Entries(dir_);
    after.erase(std::remove(after.begin(), after.end(), "state"), after.end());
    after.erase(std::remove(after.begin(), after.end(), "driver.reg"), after.end());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);

    // Where a file system has no unnamed temporary files, a killed run's
    // named one carries its process id; the next output to that name removes
    // it once that process is gone.
    pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    std::string stale = Path(".out.wav.part-" + std::to_string(gone) + "-abc123");
    std::string alive = Path(".out.wav.part-" + std::to_string(::getpid()) + "-abc123");
    WriteText(stale, "left by a killed run");
    WriteText(alive, "another run's, still writing");
    EXPECT_RAN(Run({"play", Path("in.wav"), "--out", Path("out.wav")}));
    EXPECT_FALSE(Exists(stale));
    EXPECT_TRUE(Exists(alive));
}

// ---------------------------------------------------------------------------
// a save that fails is a warning after the work, with a status of its own

TEST_F(Scoaudio, SettingsThatCannotBeSavedAreAWarningAfterTheWork) {
    std::vector<int16_t> in = TestSignal(1600);
    WriteWav(Path("in.wav"), in);
    WriteText(Path("afile"), "");
    // The state folder's parent is a file: nothing can be created there.
    std::vector<std::string> env = {"XDG_STATE_HOME=" + Path("afile")};
    Result r = Run({"play", Path("in.wav"), "--out", Path("out.wav")}, "", true, env);
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_EQ(ReadWav(Path("out.wav")), in);
    EXPECT_NE(r.out.find("Speaker"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("not saved"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("warning: the mixer settings were not saved"), std::string::npos) << r.err;

    r = Run({"mixer", "get", "master"}, "", true, env);
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_EQ(r.out, "0 dB -> gain 1024/1024 (0.0 dB)\n");
}

// What a command prints on stdout is its result: a summary, a JSON
// document, a listing or a drawing that a full disk refused fails the run,
// or a script would take the missing document for success.
TEST_F(Scoaudio, StdoutThatCannotBeWrittenFailsTheRun) {
    if (!Exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    WriteWav(Path("in.wav"), TestSignal(800));
    const std::vector<std::vector<std::string>> commands = {
        {"play", Path("in.wav")}, {"play", Path("in.wav"), "--json"}, {"mixer"},
        {"describe", "--dot"},    {"ks", "pin", "Wave", "2"},         {"--help"},
    };
    for (std::vector<std::string> args : commands) {
        args.push_back("--registry");
        args.push_back(registry_);
        pid_t pid = tool_test::Start(dir_, args, -1, "/dev/full", Path(".stderr"));
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::string err = ReadAll(Path(".stderr"));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << args[0] << ": " << err;
        EXPECT_NE(err.find("error: cannot write to stdout"), std::string::npos)
            << args[0] << ": " << err;
    }
}

// The registry file is written at the end of a run like the outputs: one
// named like an output would be written over by it (or write over it),
// and the summary would call both saved.
TEST_F(Scoaudio, TheRegistryFileIsNotAlsoAnOutput) {
    WriteWav(Path("in.wav"), TestSignal(800));
    const struct {
        std::vector<std::string> args;
        const char* file;
    } cases[] = {
        {{"play", Path("in.wav"), "--out", Path("o.wav"), "--registry", Path("o.wav")}, "o.wav"},
        {{"record", "--seconds", "0.1", "--out", Path("o.wav"), "--registry", Path("./o.wav")},
         "o.wav"},
        {{"call", Path("in.wav"), "--recorded", Path("o.wav"), "--registry", Path("o.wav")},
         "o.wav"},
        {{"--registry", Path("d.txt"), "describe", "--out", Path("d.txt")}, "d.txt"},
        {{"demo", "--out", dir_, "--registry", Path("speech-0dB.wav")}, "speech-0dB.wav"},
    };
    for (const auto& c : cases) {
        Result r = Run(c.args, "", true);
        EXPECT_EQ(r.code, 1) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("the same file"), std::string::npos) << r.err;
        EXPECT_FALSE(Exists(Path(c.file))) << c.args[0];
        ::unlink(Path(c.file).c_str());
    }
    // Nor is it stdout: "-" put the driver key on stdout, in front of the
    // summary, and called it saved.
    Result r = Run({"mixer", "get", "master", "--registry", "-", "--json"}, "", true);
    EXPECT_EQ(r.code, 1) << r.err;
    Json j = Json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_NE(j["error"]["message"].get<std::string>().find("--registry -"), std::string::npos)
        << r.out;
}

// "/dev/stdout" on a pipe is the pipe "-" writes to: what goes there is
// the audio alone, as with "-", and nothing else may share it.
TEST_F(Scoaudio, AnOutputThatIsStdoutByAnotherNameIsTheAudioAlone) {
    std::vector<int16_t> in = TestSignal(800);
    WriteWav(Path("in.wav"), in);
    ASSERT_EQ(::mkfifo(Path("stdout").c_str(), 0644), 0);
    // The tool's stdout is the FIFO; "/dev/stdout" names it again.
    auto run = [&](std::vector<std::string> args, std::string* got) {
        if (std::find(args.begin(), args.end(), "--registry") == args.end())
            args.insert(args.end(), {"--registry", registry_});
        pid_t pid = tool_test::Start(dir_, args, -1, Path("stdout"), Path(".stderr"));
        *got = ReadAll(Path("stdout"));
        int status = 0;
        ::waitpid(pid, &status, 0);
        Result r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.err = ReadAll(Path(".stderr"));
        return r;
    };
    std::string got;
    Result r = run({"play", Path("in.wav"), "--out", "/dev/stdout"}, &got);
    EXPECT_RAN(r);
    EXPECT_EQ(StreamedWavSamples(got), in);
    EXPECT_NE(r.err.find("Teardown"), std::string::npos) << r.err;

    // As with "-": no JSON document beside the audio, no second output.
    r = run({"play", Path("in.wav"), "--out", "/dev/stdout", "--json"}, &got);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("both want stdout"), std::string::npos) << r.err;
    r = run({"call", Path("in.wav"), "--out", "/dev/stdout", "--recorded", "-"}, &got);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("the same file"), std::string::npos) << r.err;
    EXPECT_EQ(got, "");
    // The registry file is read first: from the pipe the tool itself
    // writes, that read would wait for ever.
    r = run({"mixer", "--registry", "/dev/stdout"}, &got);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("--registry /dev/stdout names no file"), std::string::npos) << r.err;
}

// A registry file named with --registry is an output like the others: a
// mistyped folder is named, not made. Only the default state folder grows.
TEST_F(Scoaudio, ARegistryFileInAMissingFolderIsNotMadeButTheDefaultStateFolderIs) {
    Result r = Run({"mixer", "set", "master", "-4", "--registry", Path("nowhere/deeper/my.reg")},
                   "", true);
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find("the folder " + Path("nowhere/deeper") +
                         " does not exist (outputs make no folders)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(Exists(Path("nowhere")));

    std::vector<std::string> env = {"XDG_STATE_HOME=" + Path("fresh/state")};
    r = Run({"mixer", "set", "master", "-4"}, "", true, env);
    EXPECT_RAN(r);
    EXPECT_TRUE(Exists(Path("fresh/state/scoaudio/driver.reg")));
}

// ---------------------------------------------------------------------------
// the launcher

// Runs started together while the tool needs building (a script's parallel
// jobs after a change) wait for one build, then each runs the tool it made;
// none starts the tool while the linker is still writing it. A build folder
// of the test's own, and a ninja that writes the tool as a linker does: the
// old file removed, the new one executable from the start, its bytes later.
TEST_F(Scoaudio, RunsStartedTogetherShareOneBuildOfTheTool) {
    const std::string build = Path("build"), bin = Path("bin");
    ASSERT_EQ(::mkdir(build.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((build + "/tools").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    WriteText(build + "/build.ninja", "");
    WriteText(bin + "/ninja", R"(#!/bin/sh
dir=$2
tool=$dir/tools/scoaudio-bin
case " $* " in
*" -n "*) [ -x "$tool" ] && echo "ninja: no work to do." || echo "[1/1] LINK"; exit 0 ;;
esac
echo build >>"$dir/builds"
rm -f "$tool"
exec 3>"$tool"
chmod +x "$tool"
printf '#!/bin/sh\n' >&3
sleep 0.5
printf 'echo ran\n' >&3
)");
    ASSERT_EQ(::chmod((bin + "/ninja").c_str(), 0755), 0);
    const std::vector<std::string> env = {"SCOAUDIO_BUILD=" + build,
                                          "PATH=" + bin + ":" + std::getenv("PATH")};
    std::vector<pid_t> runs;
    for (int i = 0; i < 4; ++i) {
        std::string n = std::to_string(i);
        runs.push_back(tool_test::Start(dir_, {"mixer"}, -1, Path("out" + n), Path("err" + n), env,
                                        "", SCOAUDIO_LAUNCHER));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        std::string n = std::to_string(i);
        Result r = tool_test::Wait(runs[i], Path("out" + n), Path("err" + n));
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "ran\n") << r.err;
    }
    EXPECT_EQ(ReadAll(build + "/builds"), "build\n");
}

// ---------------------------------------------------------------------------
// the worker's end: a bugcheck of the model, or a fault of the tool

TEST_F(Scoaudio, AWorkerStoppedOtherThanByABugcheckIsReportedAsWhatItIs) {
    struct Case {
        const char* failpoint;
        int code;
        const char* says;
    } cases[] = {
        {"SCOAUDIO_FAILPOINT=worker-bugcheck", 3, "the driver stopped the kernel model"},
        {"SCOAUDIO_FAILPOINT=worker-abort", 5,
         "not of a bugcheck of the kernel model; this is a fault of scoaudio"},
    };
    for (const auto& c : cases) {
        Result r = Run({"mixer", "get", "master"}, "", false, {c.failpoint});
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Under --json the supervisor says it as JSON too.
        r = Run({"mixer", "get", "master", "--json"}, "", false, {c.failpoint});
        EXPECT_EQ(r.code, c.code) << r.err;
        Json j = Json::parse(r.out);
        EXPECT_EQ(j["error"]["exit_status"], c.code);
        EXPECT_FALSE(j["error"]["message"].get<std::string>().empty());
    }
}

} // namespace
