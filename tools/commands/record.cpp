// scoaudio record: what the headset's microphone gives, through the
// capture pin.
#include <cstdio>

#include "commands/common.h"
#include "summary.h"
#include "plot.h"
#include "signals.h"
#include "commands/table.h"

namespace scoaudio {

// The defaults quoted here, 3 seconds and tone:440, are literals in Record as well; change both
// together.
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

// Follows the same course as Play, with the microphone in place of the input file. The main choice
// is how the recording ends: after a fixed time, or with the end of a microphone file when
// --seconds is not given.
int Record(const ParsedArgs& a) {
    CheckStdoutUse(a);
    RequirePositionals(a, kRecord, 0, "");
    auto changes = MixerOptions(a);
    PreparedMic mic = PrepareMic(a.get("mic").value_or("tone:440"), &a);
    // Used only when the recording has a fixed length. For a file source without --seconds the
    // value is never read.
    double seconds = 3;
    if (auto s = a.get("seconds"))
        seconds = ParseSeconds(*s, "--seconds");
    // A file source, unless told otherwise, is recorded to its end.
    const bool toMicEnd = !a.has("seconds") && mic.feed;
    std::string outPath = a.get("out").value_or("");
    if (outPath.empty() && a.has("out"))
        throw ToolError("--out needs a file name");
    CheckDistinctOutputs(a, {{"--out", outPath}});
    OutputSink out(outPath);
    if (toMicEnd)
        out.ExpectSamples(mic.feed->Reader().SureLinkSamples(), mic.feed->Reader().source());

    Registry reg = LoadRegistry(a);
    SessionOptions opts = Options(a, reg);
    Session session(opts);
    RunSettings settings(session, changes);
    // The microphone must be in place before Run, since the capture pin delivers what it gives.
    ApplyMic(session, mic);
    Json summary;
    summary["command"] = "record";
    summary["microphone"] = MicDescription(mic);
    summary["mixer"] = MixerInForce(session);
    RunRequest req;
    // Exactly one way of ending the capture is set: a limit asked of the feed while running, or a
    // number of seconds fixed beforehand.
    if (toMicEnd) {
        // The callback holds a plain pointer, so mic must keep the feed alive until the run is
        // over; it does, being a local declared before the request.
        MicFeed* feed = mic.feed.get();
        req.captureLimit = [feed] { return feed->Limit(); };
        // This command sets no render source; the field carries the microphone file's known
        // length, as captureSeconds stays unset on this path.
        req.renderSeconds = feed->Reader().KnownSeconds();
    } else {
        req.captureSeconds = seconds;
    }
    req.captured = out.sink();
    req.label = "recording";
    std::unique_ptr<RunPlot> plot =
        a.has("plot") ? std::make_unique<RunPlot>(*a.get("plot")) : nullptr;
    if (plot)
        plot->Attach(req, session);
    RunResult r = session.Run(req);
    // Each output's flush starts now, beside the teardown and one another.
    out.Settle();
    // Comes before the test for an empty recording, so a fault it raises about the feed is
    // reported rather than the plain lack of audio.
    CheckMicFeed(mic, r);
    // Recorded to the file's end, a file with no whole sample made an empty
    // recording: refused as playing it is.
    if (toMicEnd && r.capturedSamples == 0 && !r.interruptedBy) {
        // An interrupted run does not get here, because no samples may then only mean that it was
        // stopped early. A source named "stdin" gets its own wording, as it has no file name to
        // quote.
        const std::string& source = mic.feed->Reader().source();
        throw ToolError(source == "stdin" ? "no audio on stdin" : source + " holds no audio");
    }
    Totals totals;
    // Set before the result is added and before Finish reads the totals; only an echo source makes
    // it true.
    totals.micEcho = mic.source.kind == MicSource::Echo;
    totals.Add(r);
    Json rec = AudioJson("capture pin", r.capturedSamples);
    rec["file"] = outPath.empty() ? Json(nullptr) : Json(outPath);
    summary["recorded"] = rec;
    // As in Play, the levels for this run are undone before Finish gets the session and the
    // registry.
    settings.Restore();
    Finish(session, reg, opts, totals, summary);
    if (plot)
        plot->Draw("scoaudio record, microphone " + MicDescription(mic));
    // The sink is finished before the text below reports the recording as saved.
    out.Finish();

    std::vector<std::pair<std::string, std::string>> lead = {
        {"Microphone", MicDescription(mic)},
        {"Recorded", AudioText(rec) + SavedText(outPath)},
        {"Mixer", MixerText(summary["mixer"])},
    };
    Emit(a, summary, lead);
    return Concluded(summary);
}

} // namespace scoaudio
