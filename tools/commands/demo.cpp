// scoaudio demo: play, record and call on the simulated headset with
// built-in material, then the whole run summed up.
#include <sys/stat.h>
#include <cstdio>
#include <cmath>

#include "clip.h"
#include "commands/common.h"
#include "summary.h"
#include "output_file.h"
#include "signals.h"
#include "commands/table.h"

namespace scoaudio {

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

// Makes the output sinks before the session starts, then runs two plays, a recording and a call,
// and gathers JSON steps and text rows side by side. The mixer is put back near the end, so code
// added between the first Set and that point must not return early, or the demo's levels would
// stay in force.
int Demo(const ParsedArgs& a) {
    RequirePositionals(a, kDemo, 0, "");
    std::string dir = a.get("out").value_or("scoaudio-out");
    if (dir.empty())
        throw ToolError("--out needs a directory name");
    // EEXIST is accepted so that a second run can reuse the directory. mkdir makes one level: with
    // DIR a/b and no a, it fails and the tool stops here.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        throw ToolError("cannot create " + dir + ": " + std::strerror(errno));
    struct stat st;
    // EEXIST is also what mkdir gives for a plain file of that name, so the type is checked
    // separately. stat follows symbolic links, so a link to a directory passes.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw ToolError(dir + " is not a directory");

    const std::vector<int16_t> clip = SpeechClip();
    struct File {
        std::string name;
        std::unique_ptr<OutputSink> out;
    };
    std::vector<NamedOutput> files;
    // These names have to match those passed to open below, since the check for distinct outputs
    // sees this list and not the sinks.
    for (const char* name : {"speech-0dB.wav", "speech-minus12dB.wav", "mic-tone-440Hz.wav",
                             "call-speaker.wav", "call-microphone.wav"})
        files.push_back({"--out", dir + "/" + name});
    CheckDistinctOutputs(a, files);
    auto open = [&](const std::string& name) {
        return File{dir + "/" + name, std::make_unique<OutputSink>(dir + "/" + name)};
    };
    File f0 = open("speech-0dB.wav"), f12 = open("speech-minus12dB.wav"),
         fTone = open("mic-tone-440Hz.wav"), fCallOut = open("call-speaker.wav"),
         fCallIn = open("call-microphone.wav");

    Registry reg = LoadRegistry(a);
    SessionOptions opts = Options(a, reg);
    Session session(opts);
    const MixerControl& master = FindMixerControl("master");
    // Read before the first Set below; a later read would save the demo's own values as the
    // person's.
    const MixerControl& masterMute = FindMixerControl("master-mute");
    // The demo leaves the person's own settings as it found them.
    uint32_t masterBefore = session.Get(master), muteBefore = session.Get(masterMute);
    // With a stored mute left on, the two plays could not show the difference in master level.
    session.Set(masterMute, 0);

    Json summary;
    summary["command"] = "demo";
    summary["mixer_at_start"] = MixerInForce(session);
    // The demo records at the microphone level the driver stored: said, so
    // that a quieter tone is not taken for a fault.
    const int32_t micLevel = static_cast<int32_t>(session.Get(FindMixerControl("mic")));
    const bool storedMic = micLevel != 0;
    summary["stored_mic_level"] = storedMic;
    if (storedMic)
        Note("the demo records at the stored microphone level, " + LevelText(micLevel) +
             " (scoaudio mixer set mic 0 puts it back to 0 dB)");
    Json steps = Json::array();
    Totals totals;
    std::vector<std::pair<std::string, std::string>> lead;

    // Sets the master level, plays the whole clip into the file's sink and adds one JSON step and
    // one text row. After a stop request it does nothing, not even the Set. The level stays set
    // afterwards, so the caller resets it.
    auto play = [&](int32_t level, File& f, const char* label) {
        if (StopRequested())
            return;
        session.Set(master, static_cast<uint32_t>(level));
        VectorSource source(clip);
        RunRequest req;
        req.render = &source;
        req.renderSeconds = Duration(clip.size());
        req.speaker = f.out->sink();
        req.label = label;
        RunResult r = session.Run(req);
        totals.Add(r);
        f.out->Finish();
        Json j = AudioJson("built-in speech clip", r.speakerSamples);
        j["step"] = label;
        j["master"] = ControlValue(session, master);
        j["file"] = f.name;
        steps.push_back(j);
        // An empty heading marks a row that continues the one above: the first play gets "Played",
        // the second a blank.
        lead.push_back(
            {lead.empty() ? "Played" : "",
             "speech clip, master " + LevelText(level) + "\n  " + AudioText(j) + "  -> " + f.name});
    };
    play(0, f0, "play at 0 dB");
    // -12 * 65536 is -786432, which the cast in play turns into 0xFFF40000 for the unsigned
    // control value.
    play(-12 * 65536, f12, "play at -12 dB");
    // Without this the call below would run at -12 dB.
    session.Set(master, 0);

    PreparedMic tone = PrepareMic("tone:440");
    ApplyMic(session, tone);
    // After a stop request the step is skipped rather than the function left, so the mixer is
    // still restored and the session finished.
    if (!StopRequested()) {
        RunRequest req;
        req.captureSeconds = 2;
        req.captured = fTone.out->sink();
        req.label = "record";
        RunResult r = session.Run(req);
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
    ApplyMic(session, echo);
    totals.micEcho = true;
    if (!StopRequested()) {
        VectorSource source(clip);
        // Rendering and capture go into one request with equal lengths, which is what makes both
        // directions run at once.
        RunRequest req;
        req.render = &source;
        req.renderSeconds = Duration(clip.size());
        req.captureSeconds = Duration(clip.size());
        req.speaker = fCallOut.out->sink();
        req.captured = fCallIn.out->sink();
        req.label = "call";
        RunResult r = session.Run(req);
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
    // Read before the restore below, so the table shows the mixer as the demo used it, with master
    // at 0 dB.
    for (const auto& c : MixerControls())
        mixer[JsonKey(c.name)] = ControlValue(session, c);
    summary["mixer"] = mixer;
    lead.push_back({"Mixer", MixerText(mixer)});
    // Has to come before Finish, while the session can still take a Set.
    session.Set(master, masterBefore);
    session.Set(masterMute, muteBefore);
    Finish(session, reg, opts, totals, summary);
    // The banner goes to stdout, where it would spoil the JSON for a reader such as jq.
    if (!a.has("json") && !a.has("quiet")) {
        Style st = Style::For(stdout);
        std::printf("%sscoaudio demo%s: the SCO headset driver on the host model, against a "
                    "simulated headset\n",
                    st.Bold(), st.Reset());
        std::printf("The WAV files are in %s/; listen with: aplay %s/speech-0dB.wav\n\n",
                    Printable(dir).c_str(), Printable(dir).c_str());
    }
    Emit(a, summary, lead);
    return Concluded(summary);
}

} // namespace scoaudio
