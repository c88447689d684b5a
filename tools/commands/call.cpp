// scoaudio call: both directions at once, as a voice call runs.
#include <cstdio>

#include "commands/common.h"
#include "summary.h"
#include "plot.h"
#include "signals.h"
#include "commands/table.h"

namespace scoaudio {

// Runs a playback and a capture stream together in one session. Call checks the arguments and
// opens the input, the microphone and the outputs first, so that most mistakes surface before a
// Session exists. It then applies the mixer changes and the microphone, fills a RunRequest and
// runs it. The results go into one JSON summary, from which the printed text is also drawn, and
// the mixer values are put back before the session is finished.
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

int Call(const ParsedArgs& a) {
    CheckStdoutUse(a);
    auto pos = RequirePositionals(a, kCall, 1, "one INPUT");
    auto changes = MixerOptions(a);
    std::string micText = a.get("mic").value_or("echo");
    // Both would read the same stream, and each sample can go to only one of them.
    if (pos[0] == "-" && micText == "-")
        throw ToolError("stdin can feed INPUT or --mic, not both");
    auto in = OpenInput(pos[0], a);
    PreparedMic mic = PrepareMic(micText, &a);
    std::optional<double> seconds;
    if (auto s = a.get("seconds"))
        seconds = ParseSeconds(*s, "--seconds");
    std::string outPath = a.get("out").value_or(""), recPath = a.get("recorded").value_or("");
    // An empty path means "no file" from here on, so an option given with an empty value has to be
    // refused, or its output would silently be dropped.
    if ((outPath.empty() && a.has("out")) || (recPath.empty() && a.has("recorded")))
        throw ToolError("--out and --recorded need a file name");
    // Checked before the OutputSinks below create their writers.
    CheckDistinctOutputs(a, {{"--out", outPath}, {"--recorded", recPath}});
    Registry reg = LoadRegistry(a);
    SessionOptions opts = Options(a, reg);
    OutputSink out(outPath), rec(recPath);
    out.ExpectSamples(in->SureLinkSamples(), in->source());
    // With --seconds the capture length no longer follows the input, so the input's length says
    // nothing about this file.
    if (!seconds)
        rec.ExpectSamples(in->SureLinkSamples(), in->source());
    Session session(opts);
    // Saves each old value before setting the new one. Nothing restores them on destruction;
    // Restore has to be called.
    RunSettings settings(session, changes);
    ApplyMic(session, mic);
    Json summary;
    summary["command"] = "call";
    summary["microphone"] = MicDescription(mic);
    // Read after the settings are applied, so the summary shows the levels of this run.
    summary["mixer"] = MixerInForce(session);
    RunRequest req;
    // The request borrows the reader and both sinks by raw pointer, so they must outlive Run. A
    // sink without a file is passed as null.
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
        plot->Attach(req, session);
    RunResult r = session.Run(req);
    // Each output's flush starts now, beside the teardown and one another.
    out.Settle();
    rec.Settle();
    summary["played"] = PlayedJson(*in, r);
    WarnAboutInput(*in, "");
    // Throws if reading the microphone's file failed; a file that merely ended before the capture
    // did gets a note.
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
    // Has to stand between Run and Finish: sooner would change the levels the run uses, later
    // would miss the point where the device stops.
    settings.Restore();
    Finish(session, reg, opts, totals, summary);
    if (plot)
        plot->Draw("scoaudio call " + in->source());
    out.Finish();
    rec.Finish();

    // The text lines reuse the JSON values built above, so both forms of the report agree.
    std::vector<std::pair<std::string, std::string>> lead = {
        {"Played", PlayedText(*in, summary["played"])},
        {"Speaker", AudioText(sp) + SavedText(outPath)},
        {"Microphone", MicDescription(mic)},
        {"Recorded", AudioText(rc) + SavedText(recPath, "--recorded")},
        {"Mixer", MixerText(summary["mixer"])},
    };
    Emit(a, summary, lead);
    return Concluded(summary);
}

} // namespace scoaudio
