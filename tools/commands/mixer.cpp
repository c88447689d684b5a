// scoaudio mixer: the "Topology" controls, listed, read and set; only
// the volumes are kept by the driver from one run to the next.
#include <cstdio>
#include <cstring>
#include <sstream>

#include "commands/common.h"
#include "summary.h"
#include "registry_bridge.h"
#include "commands/table.h"

namespace scoaudio {

namespace {

// Turns the words of the command line into the raw 32-bit value that Session::Set takes. What the
// number means depends on the control's kind, so the control has to be looked up before its value
// can be parsed.
uint32_t ParseControlValue(const MixerControl& c, const std::string& text) {
    std::string what = std::string("mixer control ") + c.name;
    switch (c.kind) {
        // A level below 0 dB is a negative number carried bit for bit in the unsigned result;
        // Mixer casts it back to int32_t before checking it.
        case MixerControl::Volume: return static_cast<uint32_t>(ParseDecibels(text, what));
        case MixerControl::Mute: return ParseOnOff(text, what) ? 1u : 0u;
        case MixerControl::Source:
            // The bounds admit any unsigned 32-bit number. Whether the "Topology" filter has a pin
            // with that number is not tested at this point.
            return static_cast<uint32_t>(ParseInteger(text, what, 0, 0xFFFFFFFFLL));
    }
    // Reached only by a kind outside the three cases. A new kind needs its own case above, or its
    // text would be ignored and the control set to 0.
    return 0;
}

// Worded to follow a control's name, because the note after a set puts the two together: "mixer
// set mic-mute applies to this run only: ...".
constexpr const char* kRunOnly = "applies to this run only: the driver keeps only the volumes";

// The driver's step table, band by band: which asked levels get which gain.
Json GainStepsJson() {
    // Bands hold attenuations as positive numbers, so both ends are negated to give levels in dB.
    // An open band has no lower end and reports -32768.0 instead. The applied level is rounded to
    // two decimals: a gain of 224/1024 is about -13.201 dB and comes out as -13.2.
    Json steps = Json::array();
    for (const GainBand& b : GainBands())
        steps.push_back({{"from_db", -b.fromDb},
                         {"to_db", b.open ? -32768.0 : -b.toDb},
                         {"gain", b.gain},
                         {"applied_db", std::round(GainDecibels(b.gain) * 100) / 100}});
    return steps;
}

// The same bands as GainStepsJson, laid out for a terminal. The heading, the bands and the closing
// row share one set of column widths, so a width changed in one format string must be changed in
// all three.
std::string GainStepsText() {
    std::ostringstream s;
    s << "Gain steps (the driver's table: each band of asked levels gets one gain)\n";
    // One buffer serves all the rows, so each row goes into the stream before the next one
    // overwrites it. A longer row would be cut off at the buffer's size by snprintf.
    char line[128];
    std::snprintf(line, sizeof line, "  %-22s %-10s %s\n", "asked dB (to excluded)", "gain",
                  "applied");
    s << line;
    auto db = [](double v) {
        char b[32];
        // Negates the attenuation, so 10.5 prints as "-10.5". Zero is handled apart because
        // negating it gives a negative zero, which %g prints as "-0".
        std::snprintf(b, sizeof b, "%g", v == 0 ? 0.0 : -v);
        return std::string(b);
    };
    for (const GainBand& b : GainBands()) {
        std::string range =
            b.open ? db(b.fromDb) + " and below" : db(b.fromDb) + " to " + db(b.toDb);
        // The strings built for the gain and the applied level are temporaries; they live until
        // the whole snprintf statement ends, so their c_str() pointers hold for the call.
        std::snprintf(line, sizeof line, "  %-22s %-10s %s\n", range.c_str(),
                      (std::to_string(b.gain) + "/1024").c_str(),
                      FormatGainDecibels(b.gain).c_str());
        s << line;
    }
    // Silence is not among the bands walked above, so its row is added by hand with gain 0.
    std::snprintf(line, sizeof line, "  %-22s %-10s %s\n", "-inf", "0/1024", "-inf dB (silence)");
    s << line;
    return s.str();
}

} // namespace

// The fields are filled by position. The help text spells out the control names by hand, while
// lookups go through FindMixerControl and the listing through MixerControls, so a control added
// there has to be added here too.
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

// The action and its arguments are checked before the registry is loaded or a session opened, so a
// wrong word count or an unknown action ends the command before the driver is involved. After that
// the order is set, describe, Finish, print.
int Mixer(const ParsedArgs& a) {
    std::vector<std::string> pos = a.positionals;
    std::string verb = pos.empty() ? "list" : pos[0];
    const MixerControl* control = nullptr;
    uint32_t value = 0;
    if (verb == "list") {
        if (pos.size() > 1)
            throw UsageError("'mixer list' takes no more arguments");
    } else if (verb == "get") {
        // Testing for too many words first lets the message quote the surplus one, which is sure
        // to exist at that index. The next test can then only fail because the CONTROL is missing.
        if (pos.size() > 2)
            throw UsageError("'mixer get' takes one CONTROL, not '" + pos[2] + "'");
        if (pos.size() != 2)
            throw UsageError("'mixer get' needs one CONTROL");
        // The pointer refers to the table's own entry, not a copy. It stays null for list, so
        // later code may follow it only under get or set.
        control = &FindMixerControl(pos[1]);
    } else if (verb == "set") {
        if (pos.size() > 3)
            throw UsageError("'mixer set' takes one CONTROL and one VALUE, not '" + pos[3] + "'");
        if (pos.size() != 3)
            throw UsageError("'mixer set' needs a CONTROL and a VALUE");
        control = &FindMixerControl(pos[1]);
        value = ParseControlValue(*control, pos[2]);
    } else {
        throw UsageError("unknown mixer action '" + verb +
                         "': use list, get CONTROL or set CONTROL VALUE");
    }

    // The registry and the options are declared before the session and so are destroyed after it;
    // Finish needs all three at the end.
    Registry reg = LoadRegistry(a);
    SessionOptions opts = Options(a, reg);
    Session session(opts);
    Json summary;
    summary["command"] = "mixer";
    summary["action"] = verb;
    Style st = Style::For(stdout);
    std::string human;
    // Asks the session for the values each time it is called, so for a set it must run after
    // session.Set to show the new state.
    auto describeControl = [&](const MixerControl& c) {
        Json j;
        j["name"] = c.name;
        j["node"] = c.node;
        j["kind"] = c.kind == MixerControl::Volume ? "volume"
                    : c.kind == MixerControl::Mute ? "mute"
                                                   : "source";
        // Merges the keys of the returned object into j. A key already present would be
        // overwritten, and the assignments below win over anything merged here.
        j.update(ControlValue(session, c));
        j["text"] = ControlText(session, c);
        if (c.kind == MixerControl::Volume) {
            // The range is in steps of 1/65536 dB, so a raw step of 32768 is shown as 0.5 dB.
            VolumeRange r = session.Range(c);
            j["range"] = {{"min_db", r.minimum / 65536.0},
                          {"max_db", r.maximum / 65536.0},
                          {"step_db", r.step / 65536.0}};
        } else {
            // Mutes and the source get an explicit null, so a reader of the JSON finds the "range"
            // key on each control.
            j["range"] = nullptr;
        }
        j["acts_on_audio"] = c.actsOnAudio;
        j["kept"] = c.kept;
        return j;
    };
    if (verb == "set") {
        // The cast brings the sign back: -6 dB in 1/65536 dB is -393216, held in the unsigned
        // value as 4294574080. The level is checked before it reaches the driver.
        if (control->kind == MixerControl::Volume)
            CheckLevel(session, *control, static_cast<int32_t>(value));
        session.Set(*control, value);
        if (!control->kept)
            Note(std::string("mixer set ") + control->name + " " + kRunOnly);
    }
    if (verb == "list") {
        Json controls = Json::array();
        Table t(st);
        for (const auto& c : MixerControls()) {
            // One description feeds both the JSON array and the table row, so the two outputs show
            // the same reading.
            Json j = describeControl(c);
            controls.push_back(j);
            std::string v = j["text"].get<std::string>();
            if (c.kind == MixerControl::Volume)
                v += "  (" + RangeText(session.Range(c)) + ")";
            t.Row(c.name, v + "\n" + st.Dim() + c.meaning +
                              (c.kept ? "; kept between runs" : "; for the run only") + st.Reset());
        }
        summary["controls"] = controls;
        summary["gain_steps"] = GainStepsJson();
        // Only the printing depends on these options; the summary is filled either way, because
        // Finish and Concluded take it.
        if (!a.has("json") && !a.has("quiet")) {
            t.Print(stdout);
            std::printf("\n%s\nDriver  %s\n", GainStepsText().c_str(),
                        session.DriverText().c_str());
        }
    } else {
        Json j = describeControl(*control);
        summary["control"] = j;
        if (!a.has("json") && !a.has("quiet")) {
            std::string v = j["text"].get<std::string>();
            // A get prints the bare value on its own line, so a script can use it without cutting
            // off a name.
            if (verb == "get")
                std::printf("%s\n", v.c_str());
            else
                std::printf("%s%s%s: %s%s\n", st.Bold(), control->name, st.Reset(), v.c_str(),
                            control->kept ? "" : (std::string(" (") + kRunOnly + ")").c_str());
        }
    }
    // Left as constructed, since this command runs no audio and has nothing to add up. The JSON is
    // printed only after Finish has been given the summary.
    Totals totals;
    Finish(session, reg, opts, totals, summary);
    if (a.has("json"))
        std::printf("%s\n", JsonText(summary).c_str());
    return Concluded(summary);
}

} // namespace scoaudio
