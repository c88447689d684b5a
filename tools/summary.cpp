// The summaries of a run, in JSON and as text, and the exit status.
#include "summary.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "output_file.h"
#include "signals.h"

namespace scoaudio {

// The cast comes before the division, so part seconds survive: 4000 samples at the link's 8000 Hz
// give 0.5, not 0.
double Duration(uint64_t samples) {
    return static_cast<double>(samples) / kLinkRate;
}

// A level as asked and as applied. JSON has no infinity: the silence level
// (-inf) is its 16.16 value, -32768 dB, and so is the dB of a gain of 0.
Json LevelJson(int32_t level) {
    // The level is signed 16.16 fixed point, so -393216 / 65536 is -6 dB asked. What is applied
    // comes from the gain in 1024ths: 224 gives 20*log10(224/1024), which is -13.2 dB after
    // rounding to hundredths. A gain of 0 is caught first, as its logarithm has no finite value.
    int gain = GainForLevelOf(level);
    Json j;
    j["level"] = level;
    j["asked_db"] = level / 65536.0;
    j["gain"] = gain;
    j["applied_db"] = gain == 0 ? -32768.0 : std::round(GainDecibels(gain) * 100) / 100;
    return j;
}

// The name of the "Topology" pin a source number selects.
std::string SourcePinName(Session& session, uint32_t source) {
    for (const auto& p : session.Describe("Topology").pins)
        if (p.id == source) {
            std::string category = p.category;
            // rfind with position 0 can match only at the start, so this is a prefix test:
            // KSNODETYPE_MICROPHONE becomes MICROPHONE, lowered to "microphone" below. A category
            // with neither prefix keeps its whole name.
            for (const char* prefix : {"KSNODETYPE_", "KSCATEGORY_"})
                if (category.rfind(prefix, 0) == 0)
                    category = category.substr(std::strlen(prefix));
            for (char& ch : category)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return "pin " + std::to_string(p.id) + ", " + category + " " + p.dataFlow;
        }
    // A source number that matches no pin is still reported, as text in place of a name, so a
    // summary never fails over it.
    return "no such pin";
}

// One control's value: volumes as a level object, mutes as a boolean, the
// source as its number and the pin it names; each kind under its own key.
Json ControlValue(Session& session, const MixerControl& c) {
    // The session gives every control as an unsigned 32-bit value; a volume's is cast back to
    // signed, so 0xFFFA0000 is -393216, or -6 dB. ValueText tells the kinds apart by the keys used
    // here ("on", "source", "level"), so the two must change together.
    uint32_t v = session.Get(c);
    if (c.kind == MixerControl::Mute)
        return {{"on", v != 0}};
    if (c.kind == MixerControl::Source)
        return {{"source", v}, {"pin", SourcePinName(session, v)}};
    return LevelJson(static_cast<int32_t>(v));
}

// One control's value as the mixer command shows it.
std::string ControlText(Session& session, const MixerControl& c) {
    uint32_t v = session.Get(c);
    // A mute value other than 0 or 1 is shown with its number, so 2 reads "on (2)"; ControlValue
    // reduces the same value to true.
    if (c.kind == MixerControl::Mute)
        return v == 0 ? "off" : v == 1 ? "on" : "on (" + std::to_string(v) + ")";
    if (c.kind == MixerControl::Source)
        return std::to_string(v) + " (" + SourcePinName(session, v) + ")";
    return LevelText(static_cast<int32_t>(v));
}

// The controls that act on the audio, as they are now.
Json MixerInForce(Session& session) {
    // Starting from an explicit object makes the result {} and not null when no control qualifies.
    // MixerText walks the same control list and skips the keys left out here.
    Json j = Json::object();
    for (const auto& c : MixerControls())
        if (c.actsOnAudio)
            j[JsonKey(c.name)] = ControlValue(session, c);
    return j;
}

// Samples are counted at the link's rate, after any conversion, so the seconds are those of the
// audio on the link and not a figure from a file's header.
Json AudioJson(const std::string& what, uint64_t samples) {
    Json j;
    j["what"] = what;
    j["seconds"] = Duration(samples);
    j["samples"] = samples;
    return j;
}

// Playing nothing is an error, unless a signal stopped the run before the first sample. The byte
// count is halved because a link sample is 16-bit mono: 16000 bytes are 8000 samples, or one
// second. The conversion and clipping keys appear only when they apply, so a reader of the JSON
// must test for them.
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

// The end of every command that ran the device: teardown, the registry,
// and the facts for the summary.
void Finish(Session& session, const Registry& reg, const SessionOptions& opts, const Totals& totals,
            Json& summary) {
    RegDocument exported;
    // Shutdown comes first: it fills the registry export that SaveRegistry needs at the end, and
    // the counts read after it show the link as teardown left it.
    Teardown t = session.Shutdown(&exported);
    headset::Counts c = session.Counts();
    // Each section is filled through its reference before the next key is added to the summary, so
    // no reference is used after a later insertion that might move it.
    Json& drv = summary["driver"];
    drv["kind"] = opts.driverImage.empty() ? "sources" : "image";
    drv["path"] = opts.driverImage.empty() ? Json(nullptr) : Json(opts.driverImage);
    drv["text"] = session.DriverText();
    Json& h = summary["headset"];
    h["speaker_bytes"] = c.renderBytes;
    h["microphone_bytes"] = c.captureBytes;
    h["render_calls"] = c.renderCalls;
    h["capture_calls"] = c.captureCalls;
    Json& u = summary["underruns"];
    // Render underruns are the sum over the runs added to the totals; the microphone's come from
    // the headset's own counts for the session.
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
    // The link carries 2 * 8000 = 16000 bytes a second, so an error of 160 bytes is 10 ms.
    clock["max_position_error_ms"] =
        static_cast<double>(totals.maxPositionErrorBytes) * 1000.0 / (2.0 * kLinkRate);
    Json& link = summary["link"];
    link["opens"] = c.linkOpens;
    link["closes"] = c.linkCloses;
    link["open_at_exit"] = c.linkOpen;
    Json& td = summary["teardown"];
    // A link still open spoils a teardown that was otherwise clean. In that case there may be no
    // "problem" text, which PrintSummary allows for.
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
        // Concluded works out the exit status from this name, so the spelling of "SIGINT" matters
        // there.
        i["signal"] = totals.interruptedBy == SIGINT    ? "SIGINT"
                      : totals.interruptedBy == SIGTERM ? "SIGTERM"
                                                        : "signal";
        i["after_seconds"] = totals.audioSeconds;
    }
    summary["registry"] = SaveRegistry(reg, exported);
}

// Works from the JSON alone, with no session needed, and expects an object made by ControlValue.
// What has neither "on" nor "source" is taken as a level.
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
        // Five characters are the length of "_mute": "master_mute" is looked up as "master" and
        // left to that line if it is there. A mute whose volume is missing from the JSON gets a
        // line of its own.
        if (c.kind == MixerControl::Mute && mixer.contains(key.substr(0, key.size() - 5)))
            continue; // with its volume
        // The break goes before every line but the first, so the text has no newline at its end
        // and is empty when no control is present.
        if (!s.empty())
            s += "\n";
        s += std::string(c.name) + " " + ValueText(mixer[key]);
        if (mixer.contains(key + "_mute"))
            s += ", mute " + ValueText(mixer[key + "_mute"]);
    }
    return s;
}

// Expects the "seconds" and "samples" that AudioJson sets; PlayedJson's result has them too.
std::string AudioText(const Json& a) {
    return Seconds(a["seconds"].get<double>()) + ", " +
           Count(a["samples"].get<uint64_t>(), "sample");
}

// Where a command's audio went, for the summary's line about it.
std::string SavedText(const std::string& outPath, const char* option) {
    if (outPath.empty())
        return std::string("  (not saved; give ") + option + " FILE)";
    return "  -> " + (outPath == "-" ? std::string("stdout") : outPath);
}

// PLAYED must be PlayedJson's result for the same reader: the length comes from it, while the
// name, format and conversion are asked of the reader.
std::string PlayedText(const AudioReader& in, const Json& played) {
    return in.source() + "  " + AudioText(played) + "\n" + in.formatName() +
           (in.converted() ? " (converted: " + in.conversion() + ")" : "");
}

// Takes its facts from the JSON that Finish filled, so both forms of the summary agree. Every
// section Finish always writes must be present, since they are read without a test; only
// "interrupted" and the teardown's "problem" are optional.
void PrintSummary(FILE* to, const Json& s,
                  const std::vector<std::pair<std::string, std::string>>& lead) {
    Style st = Style::For(to);
    Table t(st);
    // The lead rows name files; none carries a style of its own.
    for (const auto& [label, value] : lead)
        t.Row(label, Printable(value));
    t.Row("Driver", Printable(s["driver"]["text"].get<std::string>()));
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
    // Held as long long to match %lld, since int64_t is plain long on some platforms.
    const long long positionError = s["clock"]["max_position_error_bytes"].get<int64_t>();
    std::snprintf(buf, sizeof buf,
                  "largest position error %lld byte%s (%.2f ms) against elapsed time",
                  positionError, positionError == 1 ? "" : "s",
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
        // The fallback serves a teardown that reported no problem of its own, such as one marked
        // not clean only for the open link.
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
        // "unchanged" is looked at only when "saved" is true, so a failed save is never shown as
        // unchanged.
        std::string saved = !r["saved"].get<bool>()      ? "not saved"
                            : r["unchanged"].get<bool>() ? "unchanged"
                                                         : "saved";
        std::string state =
            r["state"] == "damaged" ? "was damaged, started from the defaults, " : "";
        t.Row("Registry", Printable(r["file"].get<std::string>()) + " (" + state + saved + ")");
    }
    t.Print(to);
}

// Where the summary goes: stdout, unless raw audio goes there.
// Audio to stdout by another name (/dev/stdout on a pipe) counts as "-".
FILE* SummaryStream(const ParsedArgs& a) {
    for (const char* o : {"out", "recorded"})
        if (auto path = a.get(o); path && WritesToStdout(*path))
            return stderr;
    return stdout;
}

// Raw audio and the JSON summary cannot share stdout.
void CheckStdoutUse(const ParsedArgs& a) {
    // Asking SummaryStream whether it has moved to stderr keeps this check in step with where the
    // summary will go. Without --json there is no conflict: the text summary simply uses stderr.
    if (!a.has("json") || SummaryStream(a) != stderr)
        return;
    // A path that is stdout under another name is looked for first, so that the message can quote
    // what was typed; the general message below is left for "-".
    for (const char* o : {"out", "recorded"})
        if (auto path = a.get(o); path && *path != "-" && WritesToStdout(*path))
            throw ToolError("--json and the output " + *path +
                            " (stdout by another name) both want stdout: write the audio to a "
                            "file");
    throw ToolError("--json and an output of - both want stdout: write the audio to a file");
}

// --json wins over --quiet, which silences only the text form. The flush puts the summary out
// before anything written later to another stream, such as Concluded's warning.
void Emit(const ParsedArgs& a, const Json& summary,
          const std::vector<std::pair<std::string, std::string>>& lead) {
    FILE* to = SummaryStream(a);
    if (a.has("json"))
        std::fprintf(to, "%s\n", JsonText(summary).c_str());
    else if (!a.has("quiet"))
        PrintSummary(to, summary, lead);
    std::fflush(to);
}

// Needs the "registry" section, so Finish must have run. The warning about unsaved settings is
// given even after an interruption, but the signal decides the status: 128 + 2 = 130 for SIGINT,
// 128 + 15 = 143 for any other, and kExitNotSaved only when nothing interrupted the run.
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

} // namespace scoaudio
