// The steps the commands share.
#include "commands/common.h"

#include <cstdio>
#include <cstring>

namespace scoaudio {

std::string RangeText(const VolumeRange& r) {
    return FormatDecibels(r.minimum) + " to " + FormatDecibels(r.maximum) + " in steps of " +
           FormatDecibels(static_cast<int32_t>(r.step));
}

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

SessionOptions Options(const ParsedArgs& a, const Registry& reg) {
    SessionOptions o;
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

PreparedMic PrepareMic(const std::string& text, const ParsedArgs* a) {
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

void ApplyMic(Session& session, const PreparedMic& m) {
    switch (m.source.kind) {
        case MicSource::Silence: session.Headset().MicSilence(); break;
        case MicSource::Tone: session.Headset().MicTone(m.source.toneHz, kToneAmplitude); break;
        case MicSource::Echo: session.Headset().MicEcho(m.echoMs * kLinkRate / 1000); break;
        case MicSource::File: session.Headset().MicGenerator(m.feed->Generator()); break;
    }
}

std::string MicDescription(const PreparedMic& m) {
    if (m.source.kind == MicSource::Echo)
        return "echo of the speaker after " + std::to_string(m.echoMs) + " ms";
    return m.source.Describe();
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

void CheckDistinctOutputs(const ParsedArgs& a, std::vector<NamedOutput> outputs) {
    // The plot and the registry file are written at the end as the others
    // are: one named like another output would take its place.
    if (auto plot = a.get("plot"))
        outputs.push_back({"--plot", *plot});
    outputs.push_back({"--registry", a.get("registry").value_or(DefaultRegistryPath())});
    // Compared as the files they write: two spellings of one file would
    // otherwise both be written and the last one kept.
    std::vector<std::string> files;
    for (const auto& o : outputs)
        files.push_back(OutputIdentity(o.path));
    for (size_t i = 0; i < outputs.size(); ++i)
        for (size_t j = i + 1; j < outputs.size(); ++j)
            if (!outputs[i].path.empty() && files[i] == files[j])
                throw ToolError("the same file " + outputs[i].path + " is given for two outputs (" +
                                outputs[i].option + " and " + outputs[j].option + ")");
}

// The same check wherever a level is given: a level outside the range the
// driver advertises is taken as it is, and said.
void CheckLevel(Session& session, const MixerControl& control, int32_t level) {
    VolumeRange r = session.Range(control);
    if (level != INT32_MIN && (level < r.minimum || level > r.maximum))
        Warn(std::string(control.name) + " " + FormatDecibels(level) +
             " is outside the range the driver advertises (" + RangeText(r) +
             "); it takes the level as it is: " + LevelText(level));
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

} // namespace scoaudio
