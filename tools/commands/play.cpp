// scoaudio play: a file through the render pin, and what the headset's
// speaker got.
#include <cstdio>

#include "commands/common.h"
#include "summary.h"
#include "plot.h"
#include "signals.h"
#include "commands/table.h"

namespace scoaudio {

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

// Arguments are checked and the input opened before the session starts, so a bad option or path
// costs no driver start. The input and the sink are declared before the session and outlive it.
int Play(const ParsedArgs& a) {
    CheckStdoutUse(a);
    auto pos = RequirePositionals(a, kPlay, 1, "one INPUT");
    auto changes = MixerOptions(a);
    // An absent --out and an empty one both give an empty string here; a.has tells them apart, and
    // only the empty one is refused.
    std::string outPath = a.get("out").value_or("");
    if (outPath.empty() && a.has("out"))
        throw ToolError("--out needs a file name");
    CheckDistinctOutputs(a, {{"--out", outPath}});
    auto in = OpenInput(pos[0], a);
    Registry reg = LoadRegistry(a);
    SessionOptions opts = Options(a, reg);
    OutputSink out(outPath);
    // The speaker gets what was played, sample for sample.
    out.ExpectSamples(in->SureLinkSamples(), in->source());
    Session session(opts);
    // The levels asked for on the command line are in place from here until Restore. The mixer
    // summary is taken between the two, so it describes the levels the run is played with.
    RunSettings settings(session, changes);
    Json summary;
    summary["command"] = "play";
    summary["mixer"] = MixerInForce(session);
    RunRequest req;
    // The request borrows the reader; the unique_ptr above keeps ownership and must live until Run
    // returns.
    req.render = in.get();
    req.renderSeconds = in->KnownSeconds();
    req.speaker = out.sink();
    req.label = "playing";
    std::unique_ptr<RunPlot> plot =
        a.has("plot") ? std::make_unique<RunPlot>(*a.get("plot")) : nullptr;
    // Attaching changes the request, so it has to come before Run. Without --plot the pointer is
    // null and both plot steps are skipped.
    if (plot)
        plot->Attach(req, session);
    RunResult r = session.Run(req);
    // Each output's flush starts now, beside the teardown and one another.
    out.Settle();
    summary["played"] = PlayedJson(*in, r);
    WarnAboutInput(*in, "");
    Totals totals;
    totals.Add(r);
    Json sp = AudioJson("speaker", r.speakerSamples);
    sp["file"] = outPath.empty() ? Json(nullptr) : Json(outPath);
    summary["speaker"] = sp;
    // The run's own levels are undone before Finish is handed the session and the registry.
    settings.Restore();
    Finish(session, reg, opts, totals, summary);
    if (plot)
        plot->Draw("scoaudio play " + in->source());
    // Comes before Emit, so the output is finished by the time the printed text speaks of it as
    // saved.
    out.Finish();

    std::vector<std::pair<std::string, std::string>> lead = {
        {"Played", PlayedText(*in, summary["played"])},
        {"Speaker", AudioText(sp) + SavedText(outPath)},
        {"Mixer", MixerText(summary["mixer"])},
    };
    Emit(a, summary, lead);
    return Concluded(summary);
}

} // namespace scoaudio
