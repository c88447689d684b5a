// The scoaudio executable, run as a person or a script runs it, on small
// fixtures in a fresh folder: what reaches the headset, what the capture
// pin delivers, the mixer across runs, the registry file, the summary, and
// the errors for bad input.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

struct Result {
    int code = -1;
    std::string out, err;
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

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
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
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
    if (!f) return {};
    EXPECT_EQ(info.channels, 1);
    if (rate) *rate = info.samplerate;
    std::vector<int16_t> s(static_cast<size_t>(info.frames));
    sf_readf_short(f, s.data(), info.frames);
    sf_close(f);
    return s;
}

std::vector<int16_t> FromRaw(const std::string& bytes) {
    std::vector<int16_t> s(bytes.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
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
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(static_cast<uint32_t>(i * 7919u + 12345u) & 0xFFFF);
    const int16_t edges[] = {-3, 3, -1, 1, -32768, 32767, 0, -1023, 1023};
    for (size_t i = 0; i < std::size(edges) && i < n; ++i) s[i] = edges[i];
    return s;
}

// The frequency of a tone from its rising zero crossings.
double Frequency(const std::vector<int16_t>& s) {
    size_t first = 0, last = 0, crossings = 0;
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (!crossings) first = i;
            last = i;
            ++crossings;
        }
    }
    return crossings < 2 ? 0 : (crossings - 1) * 8000.0 / static_cast<double>(last - first);
}

int Peak(const std::vector<int16_t>& s) {
    int p = 0;
    for (int16_t v : s) p = std::max(p, std::abs(static_cast<int>(v)));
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

    // Runs the tool with ARGS (plus --registry of this test unless
    // noRegistry), feeding STDIN; XDG_STATE_HOME points into the test's
    // folder so a run without --registry never touches a real one.
    Result Run(std::vector<std::string> args, const std::string& stdinData = "", bool noRegistry = false,
               const std::vector<std::string>& env = {}) {
        if (!noRegistry && args.size() >= 1 && args[0] != "--help") {
            args.push_back("--registry");
            args.push_back(registry_);
        }
        std::string in = Path(".stdin"), out = Path(".stdout"), err = Path(".stderr");
        WriteText(in, stdinData);
        pid_t pid = ::fork();
        if (pid == 0) {
            int fi = ::open(in.c_str(), O_RDONLY);
            int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fi, 0);
            ::dup2(fo, 1);
            ::dup2(fe, 2);
            ::setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
            for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv;
            std::string bin = SCOAUDIO_BIN;
            argv.push_back(bin.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(bin.c_str(), argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        Result r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = ReadAll(out);
        r.err = ReadAll(err);
        ::unlink(in.c_str());
        ::unlink(out.c_str());
        ::unlink(err.c_str());
        return r;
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
        for (const auto& f : found) names.push_back(f.second);
        return names;
    }

    std::string dir_, registry_;
};

#define EXPECT_RAN(r)                                              \
    do {                                                           \
        EXPECT_EQ((r).code, 0) << "stderr: " << (r).err;           \
    } while (0)

// ---------------------------------------------------------------------------
// play: the headset gets trunc(s x gain / 1024) of every sample

struct GainCase {
    const char* volume;  // as typed
    int gain;            // of 1024, by the driver's step table
    bool mute;
};

class PlayAtVolume : public Scoaudio, public testing::WithParamInterface<GainCase> {};

TEST_P(PlayAtVolume, SpeakerGetsEachSampleScaledAndTruncated) {
    const GainCase& c = GetParam();
    std::vector<int16_t> in = TestSignal(4000);
    WriteWav(Path("in.wav"), in);
    std::vector<std::string> args = {"play", Path("in.wav"), "--master-volume", c.volume, "--out", Path("out.wav")};
    if (c.mute) args.push_back("--mute");
    Result r = Run(args);
    EXPECT_RAN(r);
    std::vector<int16_t> out = ReadWav(Path("out.wav"));
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        int expected = c.mute ? 0 : static_cast<int32_t>(in[i]) * c.gain / 1024;  // truncates toward zero
        ASSERT_EQ(out[i], expected) << "sample " << i << " = " << in[i] << " at " << c.volume;
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, PlayAtVolume,
                         testing::Values(GainCase{"0", 1024, false}, GainCase{"-0.125", 960, false},
                                         GainCase{"-2dB", 704, false}, GainCase{"-6", 224, false},
                                         GainCase{"-10.5 dB", 64, false}, GainCase{"-12", 32, false},
                                         GainCase{"-62", 1, false}, GainCase{"-inf", 0, false},
                                         GainCase{"0", 1024, true}));

// Whatever the notification interval, every byte arrives once and in order,
// with no gap, and the position keeps to elapsed time.
class PlayAtInterval : public Scoaudio, public testing::WithParamInterface<const char*> {};

TEST_P(PlayAtInterval, SpeakerGetsTheWholeInputWithoutUnderruns) {
    std::vector<int16_t> in = TestSignal(20011);  // not a whole number of intervals
    WriteWav(Path("in.wav"), in);
    Result r = Run({"play", Path("in.wav"), "--interval", GetParam(), "--out", Path("out.wav"), "--json"});
    EXPECT_RAN(r);
    EXPECT_EQ(ReadWav(Path("out.wav")), in);
    Json j = Json::parse(r.out);
    EXPECT_EQ(j["underruns"]["render"], 0);
    EXPECT_EQ(j["time"]["interval_ms"], std::atoi(GetParam()));
    EXPECT_LE(j["clock"]["max_position_error_bytes"].get<int64_t>(), 2);
}

INSTANTIATE_TEST_SUITE_P(Intervals, PlayAtInterval, testing::Values("1", "7", "33", "250"));

TEST_F(Scoaudio, RealtimeRunsOnTheWallClock) {
    std::vector<int16_t> in = TestSignal(2400);  // 0.3 s
    WriteWav(Path("in.wav"), in);
    Result r = Run({"call", Path("in.wav"), "--mic", "tone:440", "--realtime", "--out", Path("out.wav"), "--recorded",
                    Path("rec.wav"), "--json"});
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
    for (size_t i = 0; i < 44100; ++i) frames[2 * i] = frames[2 * i + 1] = 0.5f * std::sin(2 * M_PI * 440 * i / 44100.0);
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
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], static_cast<int32_t>(in[i]) * 224 / 1024) << i;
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
    Result r = Run({"record", "--seconds", "1", "--mic", mic, "--mic-volume", c.volume, "--out", Path("rec.wav")});
    EXPECT_RAN(r);
    std::vector<int16_t> rec = ReadWav(Path("rec.wav"));
    ASSERT_EQ(rec.size(), 8000u);
    EXPECT_NEAR(Frequency(rec), c.hz, 0.5);
    // The microphone's tone is at half of full scale.
    EXPECT_NEAR(Peak(rec), 16384.0 * c.gain / 1024, 16384.0 * c.gain / 1024 * 0.01 + 1);
}

INSTANTIATE_TEST_SUITE_P(Tones, RecordTone,
                         testing::Values(ToneCase{440, "0", 1024}, ToneCase{1000, "-6", 224}, ToneCase{250, "-12", 32},
                                         ToneCase{3000, "-1", 832}));

TEST_F(Scoaudio, RecordWithTheMicMutedIsSilentAndAFileSourceComesBackAsItIs) {
    Result r = Run({"record", "--seconds", "0.5", "--mic", "tone:440", "--mic-mute", "--out", Path("muted.wav")});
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
    Result r = Run({"call", Path("in.wav"), "--mic", "tone:500", "--out", Path("spk.wav"), "--recorded", Path("mic.wav"),
                    "--json"});
    EXPECT_RAN(r);
    EXPECT_EQ(ReadWav(Path("spk.wav")), in);
    std::vector<int16_t> mic = ReadWav(Path("mic.wav"));
    EXPECT_EQ(mic.size(), in.size());
    EXPECT_NEAR(Frequency(mic), 500, 0.5);
    Json j = Json::parse(r.out);
    EXPECT_EQ(j["headset"]["speaker_bytes"], 2 * in.size());
    EXPECT_GE(j["headset"]["microphone_bytes"].get<uint64_t>(), 2 * in.size());
}

// ---------------------------------------------------------------------------
// the --json summary

TEST_F(Scoaudio, JsonSummaryTellsWhatHappened) {
    std::vector<int16_t> in = TestSignal(12000);
    WriteWav(Path("in.wav"), in);
    Result r = Run({"play", Path("in.wav"), "--master-volume", "-6", "--json"});
    EXPECT_RAN(r);
    Json j = Json::parse(r.out);  // stdout holds the JSON and nothing else
    EXPECT_EQ(j["command"], "play");
    EXPECT_EQ(j["played"]["samples"], in.size());
    EXPECT_DOUBLE_EQ(j["played"]["seconds"].get<double>(), 1.5);
    EXPECT_EQ(j["played"]["converted"], false);
    EXPECT_EQ(j["speaker"]["samples"], in.size());
    EXPECT_EQ(j["mixer"]["master"]["level"], -6 * 65536);
    EXPECT_EQ(j["mixer"]["master"]["gain"], 224);
    EXPECT_EQ(j["mixer"]["master-mute"], false);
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

    // A microphone that has nothing to give shows as underruns.
    r = Run({"record", "--mic", "echo", "--seconds", "0.5", "--json"});
    EXPECT_RAN(r);
    Json rec = Json::parse(r.out);
    EXPECT_GT(rec["underruns"]["microphone"].get<uint64_t>(), 0u);
    EXPECT_GT(rec["underruns"]["microphone_bytes"].get<uint64_t>(), 0u);
    EXPECT_EQ(rec["headset"]["microphone_bytes"], 8000);

    // The human summary has the same facts.
    r = Run({"play", Path("in.wav"), "--master-volume", "-6"});
    EXPECT_RAN(r);
    for (const char* fact : {"12,000 samples", "master -6 dB (gain 224/1024)", "speaker got 24,000 bytes", "Underruns",
                             "opened 1, closed 1", "clean", "largest position error"})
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
    EXPECT_EQ(r.out, "-10 dB\n");
    r = Run({"mixer", "get", "mic"});
    EXPECT_EQ(r.out, "-4.50 dB\n");
    // The driver keeps only the three volumes; a mute starts off again.
    r = Run({"mixer", "get", "master-mute"});
    EXPECT_EQ(r.out, "off\n");

    // And the level is the one the data path uses on the next run.
    std::vector<int16_t> in = TestSignal(800);
    WriteWav(Path("in.wav"), in);
    EXPECT_RAN(Run({"play", Path("in.wav"), "--out", Path("out.wav")}));
    std::vector<int16_t> out = ReadWav(Path("out.wav"));
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], static_cast<int32_t>(in[i]) * 64 / 1024) << i;  // -10 dB
}

TEST_F(Scoaudio, MixerListShowsEveryControlWithTheAdvertisedRange) {
    Result r = Run({"mixer", "list", "--json"});
    EXPECT_RAN(r);
    Json j = Json::parse(r.out);
    std::vector<std::string> names;
    for (const auto& c : j["controls"]) names.push_back(c["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"master", "master-mute", "mic", "mic-mute", "wave", "wave-mute", "source"}));
    for (const auto& c : j["controls"]) {
        if (c["kind"] != "volume") continue;
        EXPECT_EQ(c["range"]["min_db"], -62) << c;
        EXPECT_EQ(c["range"]["max_db"], 0) << c;
        EXPECT_EQ(c["range"]["step_db"], 2) << c;
    }
    EXPECT_EQ(j["controls"][6]["value"], 2);  // the recording source starts at 2
    // Any source number goes to the driver as it is (it keeps it, unchecked,
    // for the run; only the volumes are stored).
    r = Run({"mixer", "set", "source", "4000000000", "--json"});
    EXPECT_RAN(r);
    EXPECT_EQ(Json::parse(r.out)["control"]["value"], 4000000000u);
    EXPECT_EQ(Run({"mixer", "get", "source"}).out, "2\n");

    r = Run({"mixer", "set", "master", "+6"});
    EXPECT_RAN(r);
    EXPECT_NE(r.err.find("outside the range"), std::string::npos) << r.err;
    EXPECT_EQ(Run({"mixer", "get", "master"}).out, "6 dB\n");
}

TEST_F(Scoaudio, ACrashWhileSavingKeepsThePreviousSettings) {
    EXPECT_RAN(Run({"mixer", "set", "master", "-10"}));
    std::string before = ReadAll(registry_);
    Result r = Run({"mixer", "set", "master", "-20"}, "", false, {"SCOAUDIO_FAILPOINT=registry-before-rename"});
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(ReadAll(registry_), before);
    EXPECT_EQ(Run({"mixer", "get", "master"}).out, "-10 dB\n");
}

TEST_F(Scoaudio, ADamagedRegistryFileIsReportedWithItsLineAndTheDefaultsApply) {
    EXPECT_RAN(Run({"mixer", "set", "master", "-10"}));
    std::string good = ReadAll(registry_);
    struct Case {
        std::string text;
        const char* line;
    } cases[] = {
        {"Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\X]\n\"MasterVol\"=dword:zz\n", "line 4"},
        {"Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n", "line 3"},
        {std::string("\x00\x01garbage", 9), "line 1"},
    };
    for (const auto& c : cases) {
        WriteText(registry_, c.text);
        Result r = Run({"mixer", "get", "master"});
        EXPECT_RAN(r);
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("default"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "0 dB\n");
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
    for (size_t i = 0; i < aside.size(); ++i) EXPECT_EQ(ReadAll(Path(aside[i])), cases[i].text) << aside[i];
}

// ---------------------------------------------------------------------------
// describe and demo

TEST_F(Scoaudio, DescribeShowsBothFiltersAndTheirPhysicalConnections) {
    Result r = Run({"describe"});
    EXPECT_RAN(r);
    for (const char* fact : {"Filter \"Topology\"", "Filter \"Wave\"", "KSNODETYPE_VOLUME", "KSAUDFNAME_MASTER_VOLUME",
                             "KSPROPERTY_AUDIO_VOLUMELEVEL", "get set basic-support", "KSDATAFORMAT_SUBTYPE_PCM",
                             "8000-8000 Hz", "\"Topology\" pin 3 -> \"Wave\" pin 1", "\"Wave\" pin 3 -> \"Topology\" pin 0",
                             "{3C9E61D4-27B8-4F05-A6D3-E1B04C72985F}"})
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
    EXPECT_EQ(j["filters"][1]["component_id"]["Version"], "1");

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
    for (const char* f : {"speech-0dB.wav", "speech-minus12dB.wav", "mic-tone-440Hz.wav", "call-speaker.wav",
                          "call-microphone.wav"})
        EXPECT_FALSE(ReadWav(Path("demo/") + f).empty()) << f;
    std::vector<int16_t> unity = ReadWav(Path("demo/speech-0dB.wav")), quiet = ReadWav(Path("demo/speech-minus12dB.wav"));
    ASSERT_EQ(unity.size(), quiet.size());
    for (size_t i = 0; i < unity.size(); ++i) ASSERT_EQ(quiet[i], static_cast<int32_t>(unity[i]) * 32 / 1024) << i;
    EXPECT_NEAR(Frequency(ReadWav(Path("demo/mic-tone-440Hz.wav"))), 440, 0.5);
    EXPECT_EQ(Run({"mixer", "get", "master"}).out, "-4 dB\n");

    // The human one ends with the summary, and names the files.
    r = Run({"demo", "--out", Path("demo")});
    EXPECT_RAN(r);
    EXPECT_NE(r.out.find("speech-minus12dB.wav"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Teardown"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------
// bad input: a clear message, a non-zero status, no output file left behind

struct BadCase {
    std::vector<std::string> args;  // "@" stands for the test's folder
    int code;
    const char* says;
};

class BadInput : public Scoaudio, public testing::WithParamInterface<BadCase> {};

TEST_P(BadInput, FailsClearlyAndLeavesNoOutput) {
    WriteWav(Path("in.wav"), TestSignal(800));
    WriteText(Path("notes.wav"), "these are not samples\n");
    std::vector<std::string> before = Entries(dir_);
    std::vector<std::string> args;
    for (const auto& a : GetParam().args) {
        std::string s = a;
        if (size_t at = s.find('@'); at != std::string::npos) s.replace(at, 1, dir_);
        args.push_back(s);
    }
    Result r = Run(args);
    EXPECT_EQ(r.code, GetParam().code) << r.err;
    EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<std::string> after = Entries(dir_);
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    // Nothing new: no output file, no temporary part of one, no registry.
    after.erase(std::remove(after.begin(), after.end(), "driver.reg"), after.end());
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInput,
    testing::Values(BadCase{{"play", "@/missing.wav", "--out", "@/o.wav"}, 1, "missing.wav: No such file"},
                    BadCase{{"play", "@", "--out", "@/o.wav"}, 1, "is a directory"},
                    BadCase{{"play", "@/notes.wav", "--out", "@/o.wav"}, 1, "not an audio file"},
                    BadCase{{"play", "@/in.wav", "--master-volume", "loud", "--out", "@/o.wav"}, 1, "bad dB value 'loud'"},
                    BadCase{{"play", "@/in.wav", "--master-volume", "-6dBx"}, 1, "bad dB value"},
                    BadCase{{"play", "@/in.wav", "--out", "@/nowhere/o.wav"}, 1, "cannot write"},
                    BadCase{{"play", "@/in.wav", "--out", "@/o.xyz"}, 1, "unknown output format"},
                    BadCase{{"play", "@/in.wav", "--out", "@"}, 1, "is a directory"},
                    BadCase{{"play", "@/in.wav", "--interval", "0"}, 1, "out of range"},
                    BadCase{{"play", "@/in.wav", "--out", "-", "--json"}, 1, "both want stdout"},
                    BadCase{{"record", "--seconds", "-1", "--out", "@/o.wav"}, 1, "bad duration"},
                    BadCase{{"record", "--mic", "tone:5000", "--out", "@/o.wav"}, 1, "bad microphone tone"},
                    BadCase{{"record", "--mic", "@/missing.wav", "--out", "@/o.wav"}, 1, "No such file"},
                    BadCase{{"call", "@/in.wav", "--out", "@/o.wav", "--recorded", "@/o.wav"}, 1, "same file"},
                    BadCase{{"mixer", "get", "volume"}, 1, "unknown mixer control 'volume'"},
                    BadCase{{"mixer", "set", "master", "abc"}, 1, "bad dB value 'abc'"},
                    BadCase{{"mixer", "set", "master-mute", "maybe"}, 1, "give on or off"},
                    BadCase{{"mixer", "twist"}, 2, "unknown mixer action"},
                    BadCase{{"play"}, 2, "needs one INPUT"},
                    BadCase{{"play", "@/in.wav", "--bogus"}, 2, "unknown option '--bogus'"},
                    BadCase{{"play", "@/in.wav", "--master-volume"}, 2, "needs a value"},
                    BadCase{{"frobnicate"}, 2, "unknown command"}));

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

}  // namespace
