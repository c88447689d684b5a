#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "audio_io.h"
#include "bench.h"
#include "cli.h"
#include "clip.h"
#include "describe.h"
#include "dot.h"
#include "ks_bench.h"
#include "mixer_controls.h"
#include "plot.h"
#include "reg_file.h"
#include "registry_bridge.h"
#include "report.h"
#include "signals.h"

namespace scoaudio {

namespace {

// ----------------------------------------------------------------------------
// The subcommands' tables

const OptionInfo kInterval{"interval", "MS",
                           "the wave port's notification interval in milliseconds (default 10)"};
const OptionInfo kRealtime{
    "realtime", nullptr,
    "run on the real clock (default: virtual time, much faster than real time)"};
const OptionInfo kMasterVolume{"master-volume", "DB",
                               "the master (playback) volume for this run, e.g. -6 or -10.5dB (put "
                               "back before the device stops)"};
const OptionInfo kMute{"mute", nullptr, "the master mute on for this run"};
const OptionInfo kMicVolume{
    "mic-volume", "DB", "the microphone volume for this run (put back before the device stops)"};
const OptionInfo kMicMute{"mic-mute", nullptr, "the microphone mute on for this run"};
const OptionInfo kRate{
    "rate", "HZ",
    "raw PCM input (stdin without a header, or a .raw file): its sample rate (default 8000)"};
const OptionInfo kChannels{"channels", "N", "raw PCM input: how many channels it has (default 1)"};
const OptionInfo kPlot{"plot", "FILE",
                       "draw the run into FILE (.svg or .png) with gnuplot: waveforms, levels, "
                       "position error, gain steps"};
const OptionInfo kFormat{
    "format", "FMT",
    "raw PCM input: its samples, as aplay names them: S16_LE (default), S16_BE, U8, S8, S24_3LE, "
    "S32_LE, FLOAT_LE, FLOAT64_LE, MU_LAW, A_LAW, ..."};

const CommandInfo kDemo{
    "demo",
    "play, record and call on the simulated headset, then sum it all up",
    "[--out DIR]",
    "Start the device, play a built-in speech clip at 0 dB and at -12 dB, record a tone from the "
    "headset\n"
    "microphone, run a short call (both directions at once), show the mixer, and write the WAV "
    "files.",
    "Needs no arguments and no files. The mixer settings in the registry file are left as they "
    "were.",
    {{"out", "DIR",
      "where the WAV files go (default ./scoaudio-out; made if missing, its parent must exist)"},
     kInterval,
     kRealtime},
    "  scoaudio demo\n  scoaudio demo --out /tmp/sco --json | jq .teardown\n",
};

const CommandInfo kPlay{
    "play",
    "play a file through the render pin; keep what the speaker got",
    "INPUT [--out FILE] [--master-volume DB] [--mute] [--interval MS] [--realtime]",
    "Play INPUT through the \"Wave\" render pin; FILE receives what the headset's speaker got.",
    "INPUT and FILE are audio files of any common type, or - for stdin or stdout. On stdin, a "
    "file\n"
    "libsndfile reads from a pipe (WAV, AU, FLAC, ...) is recognised by its header; anything else "
    "is\n"
    "raw PCM as --rate, --channels and --format say (default 16-bit little-endian mono 8000 Hz).\n"
    "Input in another format is converted (mixed to mono, resampled with libsoxr, quantised to 16\n"
    "bits) before it reaches the pin, as the system's audio engine would. - as FILE is raw 16-bit\n"
    "little-endian mono 8000 Hz PCM on stdout.",
    {{"out", "FILE", "write what the headset's speaker got"},
     kMasterVolume,
     kMute,
     kInterval,
     kRealtime,
     kRate,
     kChannels,
     kFormat,
     kPlot},
    "  scoaudio play speech.wav --master-volume -6 --out heard.wav\n"
    "  sox song.flac -t raw -r 8000 -e signed -b 16 -c 1 - | scoaudio play - --out - | aplay -f "
    "S16_LE -r 8000\n",
};

const CommandInfo kRecord{
    "record",
    "record what the headset microphone gives through the capture pin",
    "[--seconds S] [--mic SOURCE] [--out FILE] [--mic-volume DB] [--mic-mute]",
    "Record through the \"Wave\" capture pin what the headset's microphone gives.",
    "SOURCE is silence, tone:HZ (a tone at half of full scale), echo[:MS] (the speaker, heard "
    "back\n"
    "after MS milliseconds, 50 by default), or an audio file (- for raw PCM on stdin).",
    {{"seconds", "S", "how long to record (default 3, or the length of a SOURCE file)"},
     {"mic", "SOURCE", "what the microphone hears (default tone:440)"},
     {"out", "FILE", "write what the capture pin delivered"},
     kMicVolume,
     kMicMute,
     kInterval,
     kRealtime,
     kRate,
     kChannels,
     kFormat,
     kPlot},
    "  scoaudio record --mic tone:1000 --mic-volume -6 --seconds 2 --out tone.wav\n"
    "  scoaudio record --mic voice.ogg --out - | sox -t raw -r 8000 -e signed -b 16 -c 1 - "
    "voice8k.wav\n",
};

const CommandInfo kCall{
    "call",
    "play and record at once, as in a phone call",
    "INPUT [--mic SOURCE] [--seconds S] [--out FILE] [--recorded FILE] [options]",
    "Both streams at once, as in a phone call: INPUT plays to the speaker while the capture pin "
    "records\n"
    "the microphone.",
    "SOURCE is as for record (default echo: the far end hears itself back). The call lasts as long "
    "as\n"
    "INPUT unless --seconds says otherwise.",
    {{"mic", "SOURCE", "what the microphone hears (default echo)"},
     {"seconds", "S", "how long the capture runs (default: the length of INPUT)"},
     {"out", "FILE", "write what the headset's speaker got"},
     {"recorded", "FILE", "write what the capture pin delivered"},
     kMasterVolume,
     kMute,
     kMicVolume,
     kMicMute,
     kInterval,
     kRealtime,
     kRate,
     kChannels,
     kFormat,
     kPlot},
    "  scoaudio call speech.wav --mic tone:300 --out heard.wav --recorded said.wav\n",
};

const CommandInfo kMixer{
    "mixer",
    "list, read and set the mixer controls, like amixer",
    "[list | get CONTROL | set CONTROL VALUE]",
    "Read and set the mixer controls through kernel-streaming property requests on the "
    "\"Topology\"\n"
    "filter, like amixer.",
    "Controls: master, master-mute, mic, mic-mute, wave, wave-mute, source. Volumes are in dB "
    "(-6,\n"
    "-6dB, -10.5, -inf), mutes on or off, the source a pin number of the \"Topology\" filter. Each "
    "level\n"
    "is shown as asked and as the driver's step table applies it (-6 dB -> gain 224/1024, -13.2 "
    "dB);\n"
    "'mixer list' shows the table's bands. The range and step shown are the ones the driver\n"
    "advertises. The driver stores only the three volumes in its registry key, so only they "
    "persist\n"
    "between runs through the registry file; mutes and the source apply to the run only.",
    {},
    "  scoaudio mixer\n  scoaudio mixer set master -10\n  scoaudio mixer get master\n  scoaudio "
    "mixer set mic-mute on\n",
};

const CommandInfo kDescribe{
    "describe",
    "show both filters as a kernel-streaming browser does, or draw them",
    "[--dot] [--out FILE]",
    "Show both filters as a kernel-streaming browser lists them: pins, nodes with their "
    "properties,\n"
    "connections, the physical connections between the filters and the component id.",
    nullptr,
    {{"dot", nullptr,
      "write a Graphviz graph of both filters and their physical connections instead"},
     {"out", "FILE", "write to FILE instead of stdout"}},
    "  scoaudio describe\n  scoaudio describe --dot | dot -Tpng -o filters.png\n",
};

const std::vector<const CommandInfo*>& Commands() {
    static const std::vector<const CommandInfo*> all = {&kDemo,  &kPlay,     &kRecord,   &kCall,
                                                        &kMixer, &kDescribe, &kKsCommand};
    return all;
}

std::string TopLevelHelp(bool colour) {
    const char* b = colour ? "\033[1m" : "";
    const char* r = colour ? "\033[0m" : "";
    std::ostringstream s;
    s << b << "Usage:" << r << " scoaudio COMMAND [options]\n\n"
      << "Runs the SCO headset audio driver in the host model of the Windows kernel and PortCls,\n"
      << "against a simulated Bluetooth headset, so that you can hear, see and script what it "
         "does.\n\n"
      << b << "Commands:" << r << "\n";
    for (const auto* c : Commands()) {
        char line[160];
        std::snprintf(line, sizeof line, "  %-10s %s\n", c->name, c->brief);
        s << line;
    }
    s << "\n"
      << b << "Common options" << r
      << " (before or after the command): --registry FILE, --driver FILE, --json,\n"
      << "-q/--quiet, -v/--verbose, --debug; --version shows the version.\n"
      << "\nRun 'scoaudio COMMAND --help' for a command's options. Start with: scoaudio demo\n";
    return s.str();
}

// ----------------------------------------------------------------------------
// Registry file

std::string DefaultRegistryPath() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
        return std::string(state) + "/scoaudio/driver.reg";
    if (const char* home = std::getenv("HOME"); home && home[0])
        return std::string(home) + "/.local/state/scoaudio/driver.reg";
    return "";
}

std::string ReadFileOr(const std::string& path, const std::string& otherwise) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return otherwise;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Registry {
    std::string path;  // "" when there is nowhere to keep it
    std::string state; // loaded, new, damaged, memory
    std::string problem;
    RegDocument doc;
};

Registry LoadRegistry(const ParsedArgs& args) {
    Registry r;
    r.path = args.get("registry").value_or(DefaultRegistryPath());
    if (args.has("registry") && r.path.empty())
        throw ToolError("--registry needs a file name");
    if (r.path.empty()) {
        r.state = "memory";
        return r;
    }
    try {
        auto doc = LoadRegFile(r.path);
        if (!doc) {
            r.state = "new";
            return r;
        }
        CheckDriverKeyDocument(*doc);
        r.doc = std::move(*doc);
        r.state = "loaded";
    } catch (const RegParseError& e) {
        r.state = "damaged";
        r.problem = e.what();
        Warn("the registry file " + r.path + " is damaged at " + e.what() +
             "; using the default settings");
    }
    return r;
}

// Moves a damaged registry file aside under a name of its own, so that no
// earlier damaged copy is lost: FILE.damaged-YYYYMMDD-HHMMSS, then -2, -3, ...
// A symlink's target moves; a device or pipe is never moved.
std::string SetDamagedFileAside(const std::string& path) {
    std::string target = FollowLinks(path);
    struct stat st;
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "";
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
    std::string base = target + ".damaged-" + stamp;
    for (int n = 1; n < 1000; ++n) {
        std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL && errno != ENOSYS)
            return "";
        // A file system without the no-replace rename: a link cannot replace.
        if (::link(target.c_str(), aside.c_str()) == 0) {
            ::unlink(target.c_str());
            return aside;
        }
        if (errno != EEXIST)
            return "";
    }
    return "";
}

// Writes the driver key as the driver left it. A damaged file is kept
// beside the new one rather than lost. A save that fails does not fail the
// command: it is told after the command's outputs and summary (SaveWarning).
Json SaveRegistry(const Registry& r, const RegDocument& exported) {
    Json j;
    j["file"] = r.path.empty() ? Json(nullptr) : Json(r.path);
    j["state"] = r.state;
    if (!r.problem.empty())
        j["problem"] = r.problem;
    if (r.path.empty()) {
        j["saved"] = false;
        j["unchanged"] = false;
        return j;
    }
    try {
        std::string text = FormatRegText(exported);
        // What the next run would refuse is not written over what it reads.
        if (text.size() > kRegMaxFileBytes)
            throw ToolError("the driver key would take " + std::to_string(text.size() >> 20) +
                            " MB, more than a registry file may hold (16 MB)");
        if (r.state == "damaged") {
            std::string aside = SetDamagedFileAside(r.path);
            if (!aside.empty()) {
                Note("kept the damaged registry file as " + aside);
                j["damaged_copy"] = aside;
            }
        } else if (r.state == "loaded" && ReadFileOr(r.path, "") == text) {
            // Nothing to write: what the file holds is what the driver left.
            j["saved"] = true;
            j["unchanged"] = true;
            return j;
        }
        WriteFileAtomically(r.path, text);
        j["saved"] = true;
        j["unchanged"] = false;
    } catch (const ToolError& e) {
        j["saved"] = false;
        j["unchanged"] = false;
        j["save_error"] = e.what();
    }
    return j;
}

// ----------------------------------------------------------------------------
// Common steps

std::string RangeText(const VolumeRange& r) {
    return FormatDecibels(r.minimum) + " to " + FormatDecibels(r.maximum) + " in steps of " +
           FormatDecibels(static_cast<int32_t>(r.step));
}

struct MixerChange {
    const MixerControl* control;
    uint32_t value;
};

std::vector<MixerChange> MixerOptions(const ParsedArgs& a) {
    std::vector<MixerChange> changes;
    if (auto v = a.get("master-volume"))
        changes.push_back({&FindMixerControl("master"),
                           static_cast<uint32_t>(ParseDecibels(*v, "--master-volume"))});
    if (a.has("mute"))
        changes.push_back({&FindMixerControl("master-mute"), 1});
    if (auto v = a.get("mic-volume"))
        changes.push_back(
            {&FindMixerControl("mic"), static_cast<uint32_t>(ParseDecibels(*v, "--mic-volume"))});
    if (a.has("mic-mute"))
        changes.push_back({&FindMixerControl("mic-mute"), 1});
    return changes;
}

BenchOptions Options(const ParsedArgs& a, const Registry& reg) {
    BenchOptions o;
    o.realtime = a.has("realtime");
    o.debugOutput = a.has("debug") || a.has("verbose");
    if (auto d = a.get("driver")) {
        if (d->empty())
            throw ToolError("--driver needs the file name of a driver image (scoaudio.sys)");
        o.driverImage = *d;
    }
    o.trace = a.has("trace");
    if (auto v = a.get("interval"))
        o.intervalMs = static_cast<unsigned>(ParseInteger(*v, "--interval", 1, 1000));
    o.registry = reg.doc;
    return o;
}

RawFormat RawInputFormat(const ParsedArgs& a) {
    auto f = a.get("format"), r = a.get("rate"), c = a.get("channels");
    return ParseRawFormat(f ? &*f : nullptr, r ? &*r : nullptr, c ? &*c : nullptr);
}

bool RawInputGiven(const ParsedArgs& a) {
    return a.has("format") || a.has("rate") || a.has("channels");
}

// A microphone file, streamed: the headset asks for its samples one index
// after the other, from its own thread on the real clock; past the file's
// end it hears silence.
class MicFeed {
public:
    explicit MicFeed(std::unique_ptr<AudioReader> reader) : reader_(std::move(reader)) {}

    headset::SampleGenerator Generator() {
        return [this](uint64_t index) -> int16_t {
            if (index >= bufStart_ + bufLen_)
                Refill(index);
            if (index >= bufStart_ && index < bufStart_ + bufLen_)
                return buf_[index - bufStart_];
            return 0;
        };
    }
    // The samples the file had, once it has run out.
    std::optional<uint64_t> Limit() const {
        if (!ended_.load())
            return std::nullopt;
        return end_.load();
    }
    AudioReader& Reader() { return *reader_; }
    // A read that failed on the headset's side, for the command to report.
    std::string Error() const {
        std::lock_guard<std::mutex> g(errorLock_);
        return error_;
    }

private:
    void Refill(uint64_t index) {
        if (ended_.load())
            return;
        bufStart_ += bufLen_;
        bufLen_ = 0;
        try {
            // Indexes come in order; one skipped ahead is read through.
            while (bufStart_ + bufLen_ <= index) {
                bufStart_ += bufLen_;
                bufLen_ = reader_->Read(buf_, std::size(buf_));
                if (bufLen_ == 0)
                    break;
            }
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> g(errorLock_);
            error_ = e.what();
            bufLen_ = 0;
        }
        if (bufLen_ == 0) {
            end_ = bufStart_;
            ended_ = true;
        }
    }

    std::unique_ptr<AudioReader> reader_;
    int16_t buf_[2048];
    uint64_t bufStart_ = 0;
    size_t bufLen_ = 0;
    std::atomic<bool> ended_{false};
    std::atomic<uint64_t> end_{0};
    mutable std::mutex errorLock_;
    std::string error_;
};

struct PreparedMic {
    MicSource source;
    std::unique_ptr<MicFeed> feed; // for a file source
    unsigned echoMs = 50;
};

PreparedMic PrepareMic(const std::string& text, const ParsedArgs* a = nullptr) {
    PreparedMic m;
    std::string t = text;
    // echo:MS delays what the speaker got by MS milliseconds.
    if (t.rfind("echo:", 0) == 0) {
        m.echoMs = static_cast<unsigned>(ParseInteger(t.substr(5), "--mic echo:MS", 0, 10000));
        t = "echo";
    }
    m.source = ParseMicSource(t);
    if (m.source.kind == MicSource::File) {
        RawFormat raw = a ? RawInputFormat(*a) : RawFormat{};
        auto reader = AudioReader::Open(m.source.path, raw, a && RawInputGiven(*a));
        if (reader->converted())
            Note("microphone " + reader->source() + ": " + reader->conversion());
        m.feed = std::make_unique<MicFeed>(std::move(reader));
    }
    return m;
}

constexpr double kToneAmplitude = 16384; // half of full scale

void ApplyMic(Bench& bench, const PreparedMic& m) {
    switch (m.source.kind) {
        case MicSource::Silence: bench.Headset().MicSilence(); break;
        case MicSource::Tone: bench.Headset().MicTone(m.source.toneHz, kToneAmplitude); break;
        case MicSource::Echo: bench.Headset().MicEcho(m.echoMs * kLinkRate / 1000); break;
        case MicSource::File: bench.Headset().MicGenerator(m.feed->Generator()); break;
    }
}

std::string MicDescription(const PreparedMic& m) {
    if (m.source.kind == MicSource::Echo)
        return "echo of the speaker after " + std::to_string(m.echoMs) + " ms";
    return m.source.Describe();
}

double Duration(uint64_t samples) {
    return static_cast<double>(samples) / kLinkRate;
}

// A level as asked and as applied. JSON has no infinity: the silence level
// (-inf) is its 16.16 value, -32768 dB, and so is the dB of a gain of 0.
Json LevelJson(int32_t level) {
    int gain = GainForLevelOf(level);
    Json j;
    j["level"] = level;
    j["asked_db"] = level / 65536.0;
    j["gain"] = gain;
    j["applied_db"] = gain == 0 ? -32768.0 : std::round(GainDecibels(gain) * 100) / 100;
    return j;
}

// The name of the "Topology" pin a source number selects.
std::string SourcePinName(Bench& bench, uint32_t source) {
    for (const auto& p : bench.Describe("Topology").pins)
        if (p.id == source) {
            std::string category = p.category;
            for (const char* prefix : {"KSNODETYPE_", "KSCATEGORY_"})
                if (category.rfind(prefix, 0) == 0)
                    category = category.substr(std::strlen(prefix));
            for (char& ch : category)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return "pin " + std::to_string(p.id) + ", " + category + " " + p.dataFlow;
        }
    return "no such pin";
}

// One control's value: volumes as a level object, mutes as a boolean, the
// source as its number and the pin it names; each kind under its own key.
Json ControlValue(Bench& bench, const MixerControl& c) {
    uint32_t v = bench.Get(c);
    if (c.kind == MixerControl::Mute)
        return {{"on", v != 0}};
    if (c.kind == MixerControl::Source)
        return {{"source", v}, {"pin", SourcePinName(bench, v)}};
    return LevelJson(static_cast<int32_t>(v));
}

// The controls that act on the audio, as they are now.
Json MixerInForce(Bench& bench) {
    Json j = Json::object();
    for (const auto& c : MixerControls())
        if (c.actsOnAudio)
            j[JsonKey(c.name)] = ControlValue(bench, c);
    return j;
}

Json AudioJson(const std::string& what, uint64_t samples) {
    Json j;
    j["what"] = what;
    j["seconds"] = Duration(samples);
    j["samples"] = samples;
    return j;
}

// INPUT: a file or "-" (stdin), read in blocks as the render pin takes it.
std::unique_ptr<AudioReader> OpenInput(const std::string& path, const ParsedArgs& a) {
    auto in = AudioReader::Open(path, RawInputFormat(a), RawInputGiven(a));
    if (in->converted())
        Note(in->source() + ": " + in->formatName() + "; " + in->conversion());
    return in;
}

// What went wrong with an input's data, said once it has been read: a
// truncated file, an odd byte at the end, clipped samples.
void WarnAboutInput(const AudioReader& in, const std::string& what) {
    for (const auto& p : in.Problems())
        Warn(p);
    if (in.Clipped())
        Warn(what + in.source() + ": " + Count(in.Clipped(), "sample") +
             " out of range (or not a number) clipped in the conversion to 16 bits");
}

Json PlayedJson(const AudioReader& in, const RunResult& r) {
    if (r.playedBytes == 0 && !r.interruptedBy)
        throw ToolError(in.source() == "stdin" ? "no audio on stdin"
                                               : in.source() + " holds no audio");
    Json j = AudioJson(in.source(), r.playedBytes / 2);
    j["format"] = in.formatName();
    j["converted"] = in.converted();
    if (in.converted())
        j["conversion"] = in.conversion();
    if (in.Clipped())
        j["clipped_samples"] = in.Clipped();
    return j;
}

// An output being written as the run goes, or none.
class OutputSink final : public SampleSink {
public:
    explicit OutputSink(const std::string& path) {
        if (!path.empty())
            writer_ = std::make_unique<AudioWriter>(path);
    }
    void Write(const int16_t* samples, size_t count) override {
        if (writer_)
            writer_->Write(samples, count);
    }
    SampleSink* sink() { return writer_ ? this : nullptr; }
    void Finish() {
        if (writer_)
            writer_->Finish();
    }

private:
    std::unique_ptr<AudioWriter> writer_;
};

struct Totals {
    double audioSeconds = 0, wallSeconds = 0;
    int64_t maxPositionErrorBytes = 0;
    uint64_t renderUnderruns = 0;
    int interruptedBy = 0;
    bool micEcho = false; // the microphone gave back what the speaker got
    void Add(const RunResult& r) {
        if (r.interruptedBy)
            interruptedBy = r.interruptedBy;
        audioSeconds += r.audioSeconds;
        wallSeconds += r.wallSeconds;
        maxPositionErrorBytes = std::max(maxPositionErrorBytes, r.maxPositionErrorBytes);
        renderUnderruns += r.renderUnderruns;
    }
};

// The end of every command that ran the device: teardown, the registry,
// and the facts for the summary.
void Finish(Bench& bench, const Registry& reg, const BenchOptions& opts, const Totals& totals,
            Json& summary) {
    RegDocument exported;
    Teardown t = bench.Shutdown(&exported);
    headset::Counts c = bench.Counts();
    Json& drv = summary["driver"];
    drv["kind"] = opts.driverImage.empty() ? "sources" : "image";
    drv["path"] = opts.driverImage.empty() ? Json(nullptr) : Json(opts.driverImage);
    drv["text"] = bench.DriverText();
    Json& h = summary["headset"];
    h["speaker_bytes"] = c.renderBytes;
    h["microphone_bytes"] = c.captureBytes;
    h["render_calls"] = c.renderCalls;
    h["capture_calls"] = c.captureCalls;
    Json& u = summary["underruns"];
    u["render"] = totals.renderUnderruns;
    u["microphone"] = c.underruns;
    u["microphone_bytes"] = c.underrunBytes;
    // A microphone underrun is the headset's source having nothing to give:
    // an echo before the speaker has played, or a source at its end.
    u["microphone_cause"] = c.underruns == 0 ? "none"
                            : totals.micEcho
                                ? "the echo had nothing yet, the speaker not having played that far"
                                : "the microphone's source ran out";
    Json& clock = summary["clock"];
    clock["max_position_error_bytes"] = totals.maxPositionErrorBytes;
    clock["max_position_error_ms"] =
        static_cast<double>(totals.maxPositionErrorBytes) * 1000.0 / (2.0 * kLinkRate);
    Json& link = summary["link"];
    link["opens"] = c.linkOpens;
    link["closes"] = c.linkCloses;
    link["open_at_exit"] = c.linkOpen;
    Json& td = summary["teardown"];
    td["clean"] = t.clean && !c.linkOpen;
    td["pool_outstanding_bytes"] = t.poolBytes;
    td["pool_outstanding_blocks"] = t.poolBlocks;
    td["bugchecks"] = t.bugchecks;
    if (!t.leaks.empty())
        td["leaks"] = t.leaks;
    if (!t.problem.empty())
        td["problem"] = t.problem;
    Json& time = summary["time"];
    time["clock"] = opts.realtime ? "real" : "virtual";
    time["interval_ms"] = opts.intervalMs;
    time["audio_seconds"] = totals.audioSeconds;
    time["wall_seconds"] = totals.wallSeconds;
    if (totals.interruptedBy) {
        Json& i = summary["interrupted"];
        i["signal"] = totals.interruptedBy == SIGINT    ? "SIGINT"
                      : totals.interruptedBy == SIGTERM ? "SIGTERM"
                                                        : "signal";
        i["after_seconds"] = totals.audioSeconds;
    }
    summary["registry"] = SaveRegistry(reg, exported);
}

// ----------------------------------------------------------------------------
// The human summary: the same facts as the JSON, in short aligned rows.

std::string ValueText(const Json& v) {
    if (v.contains("on"))
        return v["on"].get<bool>() ? "on" : "off";
    if (v.contains("source"))
        return std::to_string(v["source"].get<uint64_t>()) + " (" + v["pin"].get<std::string>() +
               ")";
    return LevelText(v["level"].get<int32_t>());
}

// Each volume with its mute: "master -6 dB -> gain 224/1024 (-13.2 dB),
// mute off", one control pair to a line.
std::string MixerText(const Json& mixer) {
    std::string s;
    for (const auto& c : MixerControls()) {
        std::string key = JsonKey(c.name);
        if (!mixer.contains(key))
            continue;
        if (c.kind == MixerControl::Mute && mixer.contains(key.substr(0, key.size() - 5)))
            continue; // with its volume
        if (!s.empty())
            s += "\n";
        s += std::string(c.name) + " " + ValueText(mixer[key]);
        if (mixer.contains(key + "_mute"))
            s += ", mute " + ValueText(mixer[key + "_mute"]);
    }
    return s;
}

std::string AudioText(const Json& a) {
    return Seconds(a["seconds"].get<double>()) + ", " +
           Count(a["samples"].get<uint64_t>(), "sample");
}

// Where a command's audio went, for the summary's line about it.
std::string SavedText(const std::string& outPath) {
    if (outPath.empty())
        return "  (not saved; give --out FILE)";
    return "  -> " + (outPath == "-" ? std::string("stdout") : outPath);
}

void PrintSummary(FILE* to, const Json& s,
                  const std::vector<std::pair<std::string, std::string>>& lead) {
    Style st = Style::For(to);
    Table t(st);
    for (const auto& [label, value] : lead)
        t.Row(label, value);
    t.Row("Driver", s["driver"]["text"].get<std::string>());
    const Json& h = s["headset"];
    t.Row("Headset", "speaker got " + Count(h["speaker_bytes"].get<uint64_t>(), "byte") +
                         ", microphone gave " +
                         Count(h["microphone_bytes"].get<uint64_t>(), "byte"));
    const Json& u = s["underruns"];
    uint64_t ur = u["render"].get<uint64_t>(), um = u["microphone"].get<uint64_t>();
    std::string under = "render " + std::to_string(ur) + ", microphone " + std::to_string(um);
    if (um)
        under += " (" + Count(u["microphone_bytes"].get<uint64_t>(), "byte") + " of silence; " +
                 u["microphone_cause"].get<std::string>() + ")";
    t.Row("Underruns", (ur || um ? std::string(st.Yellow()) : "") + under + st.Reset());
    char buf[128];
    std::snprintf(buf, sizeof buf,
                  "largest position error %lld bytes (%.2f ms) against elapsed time",
                  static_cast<long long>(s["clock"]["max_position_error_bytes"].get<int64_t>()),
                  s["clock"]["max_position_error_ms"].get<double>());
    t.Row("Clock", buf);
    const Json& l = s["link"];
    t.Row("Link", "opened " + std::to_string(l["opens"].get<uint64_t>()) + ", closed " +
                      std::to_string(l["closes"].get<uint64_t>()) +
                      (l["open_at_exit"].get<bool>() ? ", still open!" : ""));
    const Json& td = s["teardown"];
    if (td["clean"].get<bool>()) {
        t.Row("Teardown", std::string(st.Green()) + "clean" + st.Reset() +
                              ": no pool outstanding, no bugcheck");
    } else {
        std::string why = td.contains("problem") ? td["problem"].get<std::string>() : "not clean";
        t.Row("Teardown", std::string(st.Red()) + "NOT clean" + st.Reset() + ": " + why);
    }
    const Json& tm = s["time"];
    std::snprintf(buf, sizeof buf, " (%s clock, %u ms interval)",
                  tm["clock"].get<std::string>().c_str(), tm["interval_ms"].get<unsigned>());
    t.Row("Time", Seconds(tm["audio_seconds"].get<double>()) + " of audio in " +
                      Seconds(tm["wall_seconds"].get<double>()) + buf);
    if (s.contains("interrupted")) {
        t.Row("Stopped", std::string(st.Yellow()) + "interrupted after " +
                             Seconds(s["interrupted"]["after_seconds"].get<double>()) + " (" +
                             s["interrupted"]["signal"].get<std::string>() +
                             "); what was done so far is kept" + st.Reset());
    }
    const Json& r = s["registry"];
    if (r["file"].is_null()) {
        t.Row("Registry", "kept in memory only (no HOME; give --registry FILE)");
    } else {
        std::string saved = !r["saved"].get<bool>()      ? "not saved"
                            : r["unchanged"].get<bool>() ? "unchanged"
                                                         : "saved";
        std::string state =
            r["state"] == "damaged" ? "was damaged, started from the defaults, " : "";
        t.Row("Registry", r["file"].get<std::string>() + " (" + state + saved + ")");
    }
    t.Print(to);
}

// Where the summary goes: stdout, unless raw audio goes there.
FILE* SummaryStream(const ParsedArgs& a) {
    for (const char* o : {"out", "recorded"})
        if (a.get(o) == std::optional<std::string>("-"))
            return stderr;
    return stdout;
}

// Raw audio and the JSON summary cannot share stdout.
void CheckStdoutUse(const ParsedArgs& a) {
    if (a.has("json") && SummaryStream(a) == stderr)
        throw ToolError("--json and an output of - both want stdout: write the audio to a file");
}

void Emit(const ParsedArgs& a, const Json& summary,
          const std::vector<std::pair<std::string, std::string>>& lead) {
    FILE* to = SummaryStream(a);
    if (a.has("json"))
        std::fprintf(to, "%s\n", summary.dump(2).c_str());
    else if (!a.has("quiet"))
        PrintSummary(to, summary, lead);
    std::fflush(to);
}

// Exit status of a command whose work is done and told: an interrupted run
// says which signal ended it; settings that could not be saved are a
// warning of their own, after everything else.
constexpr int kExitNotSaved = 4;

int Concluded(const Json& summary) {
    const Json& r = summary["registry"];
    bool notSaved = r.contains("save_error");
    if (notSaved)
        Warn("the mixer settings were not saved: " + r["save_error"].get<std::string>());
    if (summary.contains("interrupted")) {
        std::string sig = summary["interrupted"]["signal"].get<std::string>();
        return 128 + (sig == "SIGINT" ? SIGINT : SIGTERM);
    }
    return notSaved ? kExitNotSaved : 0;
}

std::vector<std::string> RequirePositionals(const ParsedArgs& a, const CommandInfo& command,
                                            size_t n, const char* names) {
    if (a.positionals.size() < n)
        throw UsageError(std::string("'") + command.name + "' needs " + names);
    if (a.positionals.size() > n)
        throw UsageError(std::string("'") + command.name + "' takes " +
                         (n == 0 ? "no positional arguments" : std::string("only ") + names) +
                         ", not '" + a.positionals[n] + "'");
    return a.positionals;
}

void CheckDistinctOutputs(const std::vector<std::string>& paths) {
    for (size_t i = 0; i < paths.size(); ++i)
        for (size_t j = i + 1; j < paths.size(); ++j)
            if (!paths[i].empty() && paths[i] == paths[j])
                throw ToolError("the same file " + paths[i] + " is given for two outputs");
}

// The same check wherever a level is given: a level outside the range the
// driver advertises is taken as it is, and said.
void CheckLevel(Bench& bench, const MixerControl& control, int32_t level) {
    VolumeRange r = bench.Range(control);
    if (level != INT32_MIN && (level < r.minimum || level > r.maximum))
        Warn(std::string(control.name) + " " + FormatDecibels(level) +
             " is outside the range the driver advertises (" + RangeText(r) +
             "); it takes the level as it is: " + LevelText(level));
}

// A command's mixer options hold for its run only: the values they replace
// are put back before the device stops, so the driver stores what it had.
class RunSettings {
public:
    RunSettings(Bench& bench, const std::vector<MixerChange>& changes) : bench_(bench) {
        for (const auto& ch : changes) {
            if (ch.control->kind == MixerControl::Volume)
                CheckLevel(bench, *ch.control, static_cast<int32_t>(ch.value));
            before_.push_back({ch.control, bench.Get(*ch.control)});
            bench.Set(*ch.control, ch.value);
        }
    }
    void Restore() {
        for (auto it = before_.rbegin(); it != before_.rend(); ++it)
            bench_.Set(*it->control, it->value);
        before_.clear();
    }

private:
    Bench& bench_;
    std::vector<MixerChange> before_;
};

// ----------------------------------------------------------------------------
// play, record, call

int Play(const ParsedArgs& a) {
    CheckStdoutUse(a);
    auto pos = RequirePositionals(a, kPlay, 1, "one INPUT");
    auto changes = MixerOptions(a);
    std::string outPath = a.get("out").value_or("");
    if (outPath.empty() && a.has("out"))
        throw ToolError("--out needs a file name");
    auto in = OpenInput(pos[0], a);
    Registry reg = LoadRegistry(a);
    BenchOptions opts = Options(a, reg);
    OutputSink out(outPath);
    Bench bench(opts);
    RunSettings settings(bench, changes);
    Json summary;
    summary["command"] = "play";
    summary["mixer"] = MixerInForce(bench);
    RunRequest req;
    req.render = in.get();
    req.renderSeconds = in->KnownSeconds();
    req.speaker = out.sink();
    req.label = "playing";
    std::unique_ptr<RunPlot> plot =
        a.has("plot") ? std::make_unique<RunPlot>(*a.get("plot")) : nullptr;
    if (plot)
        plot->Attach(req, bench);
    RunResult r = bench.Run(req);
    summary["played"] = PlayedJson(*in, r);
    WarnAboutInput(*in, "");
    Totals totals;
    totals.Add(r);
    Json sp = AudioJson("speaker", r.speakerSamples);
    sp["file"] = outPath.empty() ? Json(nullptr) : Json(outPath);
    summary["speaker"] = sp;
    settings.Restore();
    Finish(bench, reg, opts, totals, summary);
    if (plot)
        plot->Draw("scoaudio play " + in->source());
    out.Finish();

    std::vector<std::pair<std::string, std::string>> lead = {
        {"Played", in->source() + "  " + AudioText(summary["played"]) + "\n" + in->formatName() +
                       (in->converted() ? " (converted: " + in->conversion() + ")" : "")},
        {"Speaker", AudioText(sp) + SavedText(outPath)},
        {"Mixer", MixerText(summary["mixer"])},
    };
    Emit(a, summary, lead);
    return Concluded(summary);
}

// What a microphone file source did, once the run is over.
void CheckMicFeed(const PreparedMic& mic, const RunResult& r) {
    if (!mic.feed)
        return;
    if (std::string e = mic.feed->Error(); !e.empty())
        throw ToolError("the microphone's file failed: " + e);
    WarnAboutInput(mic.feed->Reader(), "microphone ");
    if (auto end = mic.feed->Limit(); end && *end < r.capturedSamples)
        Note("the microphone's file " + mic.feed->Reader().source() + " ended after " +
             Seconds(Duration(*end)) + "; the headset heard silence after that");
}

int Record(const ParsedArgs& a) {
    CheckStdoutUse(a);
    RequirePositionals(a, kRecord, 0, "");
    auto changes = MixerOptions(a);
    PreparedMic mic = PrepareMic(a.get("mic").value_or("tone:440"), &a);
    double seconds = 3;
    if (auto s = a.get("seconds"))
        seconds = ParseSeconds(*s, "--seconds");
    // A file source, unless told otherwise, is recorded to its end.
    const bool toMicEnd = !a.has("seconds") && mic.feed;
    std::string outPath = a.get("out").value_or("");
    if (outPath.empty() && a.has("out"))
        throw ToolError("--out needs a file name");
    OutputSink out(outPath);

    Registry reg = LoadRegistry(a);
    BenchOptions opts = Options(a, reg);
    Bench bench(opts);
    RunSettings settings(bench, changes);
    ApplyMic(bench, mic);
    Json summary;
    summary["command"] = "record";
    summary["microphone"] = MicDescription(mic);
    summary["mixer"] = MixerInForce(bench);
    RunRequest req;
    if (toMicEnd) {
        MicFeed* feed = mic.feed.get();
        req.captureLimit = [feed] { return feed->Limit(); };
        req.renderSeconds = feed->Reader().KnownSeconds();
    } else {
        req.captureSeconds = seconds;
    }
    req.captured = out.sink();
    req.label = "recording";
    std::unique_ptr<RunPlot> plot =
        a.has("plot") ? std::make_unique<RunPlot>(*a.get("plot")) : nullptr;
    if (plot)
        plot->Attach(req, bench);
    RunResult r = bench.Run(req);
    CheckMicFeed(mic, r);
    Totals totals;
    totals.micEcho = mic.source.kind == MicSource::Echo;
    totals.Add(r);
    Json rec = AudioJson("capture pin", r.capturedSamples);
    rec["file"] = outPath.empty() ? Json(nullptr) : Json(outPath);
    summary["recorded"] = rec;
    settings.Restore();
    Finish(bench, reg, opts, totals, summary);
    if (plot)
        plot->Draw("scoaudio record, microphone " + MicDescription(mic));
    out.Finish();

    std::vector<std::pair<std::string, std::string>> lead = {
        {"Microphone", MicDescription(mic)},
        {"Recorded", AudioText(rec) + SavedText(outPath)},
        {"Mixer", MixerText(summary["mixer"])},
    };
    Emit(a, summary, lead);
    return Concluded(summary);
}

int Call(const ParsedArgs& a) {
    CheckStdoutUse(a);
    auto pos = RequirePositionals(a, kCall, 1, "one INPUT");
    auto changes = MixerOptions(a);
    std::string micText = a.get("mic").value_or("echo");
    if (pos[0] == "-" && micText == "-")
        throw ToolError("stdin can feed INPUT or --mic, not both");
    auto in = OpenInput(pos[0], a);
    PreparedMic mic = PrepareMic(micText, &a);
    std::optional<double> seconds;
    if (auto s = a.get("seconds"))
        seconds = ParseSeconds(*s, "--seconds");
    std::string outPath = a.get("out").value_or(""), recPath = a.get("recorded").value_or("");
    if ((outPath.empty() && a.has("out")) || (recPath.empty() && a.has("recorded")))
        throw ToolError("--out and --recorded need a file name");
    CheckDistinctOutputs({outPath, recPath});
    Registry reg = LoadRegistry(a);
    BenchOptions opts = Options(a, reg);
    OutputSink out(outPath), rec(recPath);
    Bench bench(opts);
    RunSettings settings(bench, changes);
    ApplyMic(bench, mic);
    Json summary;
    summary["command"] = "call";
    summary["microphone"] = MicDescription(mic);
    summary["mixer"] = MixerInForce(bench);
    RunRequest req;
    req.render = in.get();
    req.renderSeconds = in->KnownSeconds();
    // The call lasts as long as the input, unless told otherwise.
    if (seconds)
        req.captureSeconds = *seconds;
    else
        req.captureFollowsRender = true;
    req.speaker = out.sink();
    req.captured = rec.sink();
    req.label = "call";
    std::unique_ptr<RunPlot> plot =
        a.has("plot") ? std::make_unique<RunPlot>(*a.get("plot")) : nullptr;
    if (plot)
        plot->Attach(req, bench);
    RunResult r = bench.Run(req);
    summary["played"] = PlayedJson(*in, r);
    WarnAboutInput(*in, "");
    CheckMicFeed(mic, r);
    Totals totals;
    totals.micEcho = mic.source.kind == MicSource::Echo;
    totals.Add(r);
    Json sp = AudioJson("speaker", r.speakerSamples);
    sp["file"] = outPath.empty() ? Json(nullptr) : Json(outPath);
    Json rc = AudioJson("capture pin", r.capturedSamples);
    rc["file"] = recPath.empty() ? Json(nullptr) : Json(recPath);
    summary["speaker"] = sp;
    summary["recorded"] = rc;
    settings.Restore();
    Finish(bench, reg, opts, totals, summary);
    if (plot)
        plot->Draw("scoaudio call " + in->source());
    out.Finish();
    rec.Finish();

    std::vector<std::pair<std::string, std::string>> lead = {
        {"Played", in->source() + "  " + AudioText(summary["played"])},
        {"Speaker", AudioText(sp) + (outPath.empty() ? "" : "  -> " + outPath)},
        {"Microphone", MicDescription(mic)},
        {"Recorded", AudioText(rc) + (recPath.empty() ? "" : "  -> " + recPath)},
        {"Mixer", MixerText(summary["mixer"])},
    };
    Emit(a, summary, lead);
    return Concluded(summary);
}

// ----------------------------------------------------------------------------
// demo

int Demo(const ParsedArgs& a) {
    RequirePositionals(a, kDemo, 0, "");
    std::string dir = a.get("out").value_or("scoaudio-out");
    if (dir.empty())
        throw ToolError("--out needs a directory name");
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        throw ToolError("cannot create " + dir + ": " + std::strerror(errno));
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw ToolError(dir + " is not a directory");

    const std::vector<int16_t> clip = SpeechClip();
    struct File {
        std::string name;
        std::unique_ptr<OutputSink> out;
    };
    auto open = [&](const std::string& name) {
        return File{dir + "/" + name, std::make_unique<OutputSink>(dir + "/" + name)};
    };
    File f0 = open("speech-0dB.wav"), f12 = open("speech-minus12dB.wav"),
         fTone = open("mic-tone-440Hz.wav"), fCallOut = open("call-speaker.wav"),
         fCallIn = open("call-microphone.wav");

    Registry reg = LoadRegistry(a);
    BenchOptions opts = Options(a, reg);
    Bench bench(opts);
    const MixerControl& master = FindMixerControl("master");
    const MixerControl& masterMute = FindMixerControl("master-mute");
    // The demo leaves the person's own settings as it found them.
    uint32_t masterBefore = bench.Get(master), muteBefore = bench.Get(masterMute);
    bench.Set(masterMute, 0);

    Json summary;
    summary["command"] = "demo";
    summary["mixer_at_start"] = MixerInForce(bench);
    // The demo records at the microphone level the driver stored: said, so
    // that a quieter tone is not taken for a fault.
    const int32_t micLevel = static_cast<int32_t>(bench.Get(FindMixerControl("mic")));
    const bool storedMic = micLevel != 0;
    summary["stored_mic_level"] = storedMic;
    if (storedMic)
        Note("the demo records at the stored microphone level, " + LevelText(micLevel) +
             " (scoaudio mixer set mic 0 puts it back to 0 dB)");
    Json steps = Json::array();
    Totals totals;
    std::vector<std::pair<std::string, std::string>> lead;

    auto play = [&](int32_t level, File& f, const char* label) {
        if (StopRequested())
            return;
        bench.Set(master, static_cast<uint32_t>(level));
        VectorSource source(clip);
        RunRequest req;
        req.render = &source;
        req.renderSeconds = Duration(clip.size());
        req.speaker = f.out->sink();
        req.label = label;
        RunResult r = bench.Run(req);
        totals.Add(r);
        f.out->Finish();
        Json j = AudioJson("built-in speech clip", r.speakerSamples);
        j["step"] = label;
        j["master"] = ControlValue(bench, master);
        j["file"] = f.name;
        steps.push_back(j);
        lead.push_back(
            {lead.empty() ? "Played" : "",
             "speech clip, master " + LevelText(level) + "\n  " + AudioText(j) + "  -> " + f.name});
    };
    play(0, f0, "play at 0 dB");
    play(-12 * 65536, f12, "play at -12 dB");
    bench.Set(master, 0);

    PreparedMic tone = PrepareMic("tone:440");
    ApplyMic(bench, tone);
    if (!StopRequested()) {
        RunRequest req;
        req.captureSeconds = 2;
        req.captured = fTone.out->sink();
        req.label = "record";
        RunResult r = bench.Run(req);
        totals.Add(r);
        fTone.out->Finish();
        Json j = AudioJson("microphone: " + MicDescription(tone), r.capturedSamples);
        j["step"] = "record";
        j["file"] = fTone.name;
        steps.push_back(j);
        lead.push_back({"Recorded", "microphone " + MicDescription(tone) + ", mic " +
                                        LevelText(micLevel) + (storedMic ? " (stored)" : "") +
                                        "\n  " + AudioText(j) + "  -> " + fTone.name});
    }
    PreparedMic echo = PrepareMic("echo");
    ApplyMic(bench, echo);
    totals.micEcho = true;
    if (!StopRequested()) {
        VectorSource source(clip);
        RunRequest req;
        req.render = &source;
        req.renderSeconds = Duration(clip.size());
        req.captureSeconds = Duration(clip.size());
        req.speaker = fCallOut.out->sink();
        req.captured = fCallIn.out->sink();
        req.label = "call";
        RunResult r = bench.Run(req);
        totals.Add(r);
        fCallOut.out->Finish();
        fCallIn.out->Finish();
        Json j;
        j["step"] = "call";
        j["speaker"] = AudioJson("speech clip", r.speakerSamples);
        j["speaker"]["file"] = fCallOut.name;
        j["recorded"] = AudioJson(MicDescription(echo), r.capturedSamples);
        j["recorded"]["file"] = fCallIn.name;
        steps.push_back(j);
        lead.push_back({"Call", "speech clip out, " + MicDescription(echo) + " back, " +
                                    AudioText(j["recorded"]) + "\n-> " + fCallOut.name + ", " +
                                    fCallIn.name});
    }
    summary["steps"] = steps;
    Json mixer = Json::object();
    for (const auto& c : MixerControls())
        mixer[JsonKey(c.name)] = ControlValue(bench, c);
    summary["mixer"] = mixer;
    lead.push_back({"Mixer", MixerText(mixer)});
    bench.Set(master, masterBefore);
    bench.Set(masterMute, muteBefore);
    Finish(bench, reg, opts, totals, summary);
    if (!a.has("json") && !a.has("quiet")) {
        Style st = Style::For(stdout);
        std::printf("%sscoaudio demo%s: the SCO headset driver on the host model, against a "
                    "simulated headset\n",
                    st.Bold(), st.Reset());
        std::printf("The WAV files are in %s/; listen with: aplay %s/speech-0dB.wav\n\n",
                    dir.c_str(), dir.c_str());
    }
    Emit(a, summary, lead);
    return Concluded(summary);
}

// ----------------------------------------------------------------------------
// mixer

uint32_t ParseControlValue(const MixerControl& c, const std::string& text) {
    std::string what = std::string("mixer control ") + c.name;
    switch (c.kind) {
        case MixerControl::Volume: return static_cast<uint32_t>(ParseDecibels(text, what));
        case MixerControl::Mute: return ParseOnOff(text, what) ? 1u : 0u;
        case MixerControl::Source:
            return static_cast<uint32_t>(ParseInteger(text, what, 0, 0xFFFFFFFFLL));
    }
    return 0;
}

std::string ControlText(Bench& bench, const MixerControl& c) {
    uint32_t v = bench.Get(c);
    if (c.kind == MixerControl::Mute)
        return v == 0 ? "off" : v == 1 ? "on" : "on (" + std::to_string(v) + ")";
    if (c.kind == MixerControl::Source)
        return std::to_string(v) + " (" + SourcePinName(bench, v) + ")";
    return LevelText(static_cast<int32_t>(v));
}

constexpr const char* kRunOnly = "applies to this run only: the driver keeps only the volumes";

// The driver's step table, band by band: which asked levels get which gain.
Json GainStepsJson() {
    Json steps = Json::array();
    for (const GainBand& b : GainBands())
        steps.push_back({{"from_db", -b.fromDb},
                         {"to_db", b.open ? -32768.0 : -b.toDb},
                         {"gain", b.gain},
                         {"applied_db", std::round(GainDecibels(b.gain) * 100) / 100}});
    return steps;
}

std::string GainStepsText() {
    std::ostringstream s;
    s << "Gain steps (the driver's table: each band of asked levels gets one gain)\n";
    char line[128];
    std::snprintf(line, sizeof line, "  %-22s %-10s %s\n", "asked dB (to excluded)", "gain",
                  "applied");
    s << line;
    auto db = [](double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%g", v == 0 ? 0.0 : -v);
        return std::string(b);
    };
    for (const GainBand& b : GainBands()) {
        std::string range =
            b.open ? db(b.fromDb) + " and below" : db(b.fromDb) + " to " + db(b.toDb);
        std::snprintf(line, sizeof line, "  %-22s %-10s %s\n", range.c_str(),
                      (std::to_string(b.gain) + "/1024").c_str(),
                      FormatGainDecibels(b.gain).c_str());
        s << line;
    }
    std::snprintf(line, sizeof line, "  %-22s %-10s %s\n", "-inf", "0/1024", "-inf dB (silence)");
    s << line;
    return s.str();
}

int Mixer(const ParsedArgs& a) {
    std::vector<std::string> pos = a.positionals;
    std::string verb = pos.empty() ? "list" : pos[0];
    const MixerControl* control = nullptr;
    uint32_t value = 0;
    if (verb == "list") {
        if (pos.size() > 1)
            throw UsageError("'mixer list' takes no more arguments");
    } else if (verb == "get") {
        if (pos.size() != 2)
            throw UsageError("'mixer get' needs one CONTROL");
        control = &FindMixerControl(pos[1]);
    } else if (verb == "set") {
        if (pos.size() != 3)
            throw UsageError("'mixer set' needs a CONTROL and a VALUE");
        control = &FindMixerControl(pos[1]);
        value = ParseControlValue(*control, pos[2]);
    } else {
        throw UsageError("unknown mixer action '" + verb +
                         "': use list, get CONTROL or set CONTROL VALUE");
    }

    Registry reg = LoadRegistry(a);
    BenchOptions opts = Options(a, reg);
    Bench bench(opts);
    Json summary;
    summary["command"] = "mixer";
    summary["action"] = verb;
    Style st = Style::For(stdout);
    std::string human;
    auto describeControl = [&](const MixerControl& c) {
        Json j;
        j["name"] = c.name;
        j["node"] = c.node;
        j["kind"] = c.kind == MixerControl::Volume ? "volume"
                    : c.kind == MixerControl::Mute ? "mute"
                                                   : "source";
        j.update(ControlValue(bench, c));
        j["text"] = ControlText(bench, c);
        if (c.kind == MixerControl::Volume) {
            VolumeRange r = bench.Range(c);
            j["range"] = {{"min_db", r.minimum / 65536.0},
                          {"max_db", r.maximum / 65536.0},
                          {"step_db", r.step / 65536.0}};
        }
        j["acts_on_audio"] = c.actsOnAudio;
        j["kept"] = c.kept;
        return j;
    };
    if (verb == "set") {
        if (control->kind == MixerControl::Volume)
            CheckLevel(bench, *control, static_cast<int32_t>(value));
        bench.Set(*control, value);
        if (!control->kept)
            Note(std::string("mixer set ") + control->name + " " + kRunOnly);
    }
    if (verb == "list") {
        Json controls = Json::array();
        Table t(st);
        for (const auto& c : MixerControls()) {
            Json j = describeControl(c);
            controls.push_back(j);
            std::string v = j["text"].get<std::string>();
            if (c.kind == MixerControl::Volume)
                v += "  (" + RangeText(bench.Range(c)) + ")";
            t.Row(c.name, v + "\n" + st.Dim() + c.meaning +
                              (c.kept ? "; kept between runs" : "; for the run only") + st.Reset());
        }
        summary["controls"] = controls;
        summary["gain_steps"] = GainStepsJson();
        if (!a.has("json") && !a.has("quiet")) {
            t.Print(stdout);
            std::printf("\n%s\nDriver  %s\n", GainStepsText().c_str(), bench.DriverText().c_str());
        }
    } else {
        Json j = describeControl(*control);
        summary["control"] = j;
        if (!a.has("json") && !a.has("quiet")) {
            std::string v = j["text"].get<std::string>();
            if (verb == "get")
                std::printf("%s\n", v.c_str());
            else
                std::printf("%s%s%s: %s%s\n", st.Bold(), control->name, st.Reset(), v.c_str(),
                            control->kept ? "" : (std::string(" (") + kRunOnly + ")").c_str());
        }
    }
    Totals totals;
    Finish(bench, reg, opts, totals, summary);
    if (a.has("json"))
        std::printf("%s\n", summary.dump(2).c_str());
    return Concluded(summary);
}

// ----------------------------------------------------------------------------
// describe

int Describe(const ParsedArgs& a) {
    RequirePositionals(a, kDescribe, 0, "");
    if (a.has("dot") && a.has("json"))
        throw UsageError("give --dot or --json, not both");
    std::string outPath = a.get("out").value_or("");
    // Opened first, so that an output that cannot be written stops the
    // command before any work.
    std::unique_ptr<OutputFile> out;
    if (!outPath.empty() && outPath != "-")
        out = std::make_unique<OutputFile>(outPath);
    Registry reg = LoadRegistry(a);
    BenchOptions opts = Options(a, reg);
    Bench bench(opts);
    std::vector<FilterDescription> filters = {bench.Describe("Topology"), bench.Describe("Wave")};
    // The controls' values now, beside their nodes.
    for (auto& n : filters[0].nodes)
        for (const auto& c : MixerControls())
            if (c.node == n.id)
                n.current = std::string(c.name) + " " + ControlText(bench, c);
    std::vector<PhysicalConnection> physical = bench.PhysicalConnections();
    // Read while the device is up: the graph shows the controls as they are.
    std::map<unsigned long, std::string> values;
    if (a.has("dot"))
        values = TopologyValues(bench);
    Json summary;
    Totals totals;
    Finish(bench, reg, opts, totals, summary);
    std::string text;
    if (a.has("dot"))
        text = FilterGraph(filters, physical, values);
    else if (a.has("json")) {
        Json j = DescriptionJson(filters, physical);
        j["driver"] = summary["driver"];
        text = j.dump(2) + "\n";
    } else {
        text = DescriptionText(filters, physical, outPath.empty() ? Style::For(stdout) : Style{}) +
               "\nDriver  " + summary["driver"]["text"].get<std::string>() + "\n";
    }
    if (out) {
        out->Write(text.data(), text.size());
        out->Commit();
    } else {
        std::fputs(text.c_str(), stdout);
    }
    if (!summary["teardown"]["clean"].get<bool>())
        Warn("the device did not tear down clean");
    return Concluded(summary);
}

struct Entry {
    const CommandInfo* command;
    std::function<int(const ParsedArgs&)> run;
};

const std::vector<Entry>& Entries() {
    static const std::vector<Entry> entries = {
        {&kDemo, Demo},   {&kPlay, Play},         {&kRecord, Record},       {&kCall, Call},
        {&kMixer, Mixer}, {&kDescribe, Describe}, {&kKsCommand, KsCommand},
    };
    return entries;
}

} // namespace

std::string CommandName(const std::vector<std::string>& args) {
    // The first word that names a command, after any leading options and
    // their values.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        for (const auto& e : Entries())
            if (a == e.command->name)
                return a;
        if (a.empty() || a[0] != '-')
            break;
        for (const auto& o : CommonOptions())
            if (o.metavar && a == std::string("--") + o.name)
                ++i;
    }
    return "";
}

namespace {

// Common options given before the command ("scoaudio --registry F play x")
// move behind it, where the command's parser takes them with its own.
std::vector<std::string> CommonOptionsFirst(const std::vector<std::string>& args,
                                            size_t* commandAt) {
    std::vector<std::string> leading;
    size_t i = 0;
    while (i < args.size() && args[i].size() > 1 && args[i][0] == '-' && args[i] != "--help" &&
           args[i] != "-h" && args[i] != "--version" && args[i] != "-V") {
        std::string name = args[i].rfind("--", 0) == 0 ? args[i].substr(2) : "";
        if (args[i] == "-q")
            name = "quiet";
        if (args[i] == "-v")
            name = "verbose";
        std::string bare = name.substr(0, name.find('='));
        const OptionInfo* opt = nullptr;
        for (const auto& o : CommonOptions())
            if (bare == o.name)
                opt = &o;
        if (!opt)
            throw UsageError("unknown option '" + args[i] +
                             "' before the command: the options there are the common ones (" +
                             "--registry, --driver, --json, -q, -v, --debug)");
        leading.push_back(args[i]);
        if (opt->metavar && name.find('=') == std::string::npos && i + 1 < args.size())
            leading.push_back(args[++i]);
        ++i;
    }
    *commandAt = i;
    return leading;
}

#ifndef SCOAUDIO_VERSION
#define SCOAUDIO_VERSION "unknown"
#endif

std::string VersionText() {
    return std::string("scoaudio ") + SCOAUDIO_VERSION + " (" + std::to_string(sizeof(void*) * 8) +
           "-bit host model; the driver image runs in the 32-bit build)\n";
}

} // namespace

int RunCommandLine(const std::vector<std::string>& all) {
    bool colour = Style::For(stdout).colour;
    size_t commandAt = 0;
    std::vector<std::string> leading = CommonOptionsFirst(all, &commandAt);
    std::vector<std::string> args(all.begin() + static_cast<long>(commandAt), all.end());
    if (!args.empty() && (args[0] == "--version" || args[0] == "-V")) {
        std::fputs(VersionText().c_str(), stdout);
        return 0;
    }
    if (args.empty() && !leading.empty())
        throw UsageError("no command after the options: the commands are demo, play, record, call, "
                         "mixer, describe");
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        if (args.size() >= 2 && args[0] == "help") {
            for (const auto& e : Entries())
                if (args[1] == e.command->name) {
                    std::fputs(HelpText(*e.command, colour).c_str(), stdout);
                    return 0;
                }
            throw UsageError("no command '" + args[1] + "'");
        }
        std::fputs(TopLevelHelp(colour).c_str(), stdout);
        return args.empty() ? 2 : 0;
    }
    for (const auto& e : Entries()) {
        if (args[0] != e.command->name)
            continue;
        std::vector<std::string> rest(args.begin() + 1, args.end());
        // Behind a "--" everything is a positional: the leading options go before it.
        auto dashes = std::find(rest.begin(), rest.end(), "--");
        rest.insert(dashes, leading.begin(), leading.end());
        ParsedArgs parsed = ParseArgs(*e.command, rest);
        SetQuiet(parsed.has("quiet"));
        if (parsed.help) {
            std::fputs(HelpText(*e.command, colour).c_str(), stdout);
            return 0;
        }
        return e.run(parsed);
    }
    throw UsageError("unknown command '" + args[0] +
                     "': the commands are demo, play, record, call, mixer, describe, ks");
}

} // namespace scoaudio
