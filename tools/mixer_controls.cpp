/*
 * Holds the table of mixer controls and turns volume levels into the gain that applies to them.
 * Lookups by name and the error text both come from that one table. The gains come from
 * GainForLevel() and GainStepTable, so the texts and the band list follow the step table without
 * figures of their own.
 */
#include "mixer_controls.h"

#include <cmath>
#include <cstdio>

#include "adapter.h"
#include "cli.h"

namespace scoaudio {

const std::vector<MixerControl>& MixerControls() {
    // Node numbers of the "Topology" filter: 0 wave volume, 1 wave mute,
    // 2 microphone volume, 3 microphone mute, 4 sum, 5 master volume,
    // 6 master mute, 7 recording source. The driver keeps the volumes in
    // its driver key; mutes and the source start at their defaults.
    static const std::vector<MixerControl> controls = {
        {"master", 5, MixerControl::Volume,
         "playback volume: scales what the headset's speaker gets", true, true},
        {"master-mute", 6, MixerControl::Mute, "playback mute: the speaker gets silence", true,
         false},
        {"mic", 2, MixerControl::Volume, "recording volume: scales what the microphone gives", true,
         true},
        {"mic-mute", 3, MixerControl::Mute, "recording mute: the capture pin gets silence", true,
         false},
        {"wave", 0, MixerControl::Volume, "wave volume: kept and answered, acts on no audio", false,
         true},
        {"wave-mute", 1, MixerControl::Mute, "wave mute: answered for the run, acts on no audio",
         false, false},
        {"source", 7, MixerControl::Source,
         "recording source selector: answered for the run, acts on no audio", false, false},
    };
    // The table is built on the first call and lives until the program ends, so references into it
    // stay valid.
    return controls;
}

// The match is exact, with case and hyphens counting.
const MixerControl& FindMixerControl(const std::string& name) {
    for (const auto& c : MixerControls())
        if (name == c.name)
            return c;
    std::string names;
    for (const auto& c : MixerControls())
        names += std::string(names.empty() ? "" : ", ") + c.name;
    throw ToolError("unknown mixer control '" + name + "': the controls are " + names);
}

std::string JsonKey(const char* controlName) {
    std::string s = controlName;
    for (char& c : s)
        if (c == '-')
            c = '_';
    return s;
}

int GainForLevelOf(int32_t level) {
    return static_cast<int>(GainForLevel(level));
}

// 1024 is unity gain, hence 0 dB; 512 gives about -6.0 dB.
double GainDecibels(int gain) {
    if (gain <= 0)
        return -INFINITY;
    return 20.0 * std::log10(gain / 1024.0);
}

std::string FormatGainDecibels(int gain) {
    if (gain <= 0)
        return "-inf dB";
    char buf[32];
    double db = GainDecibels(gain);
    // Gains close to unity would print as "-0.0 dB": 1020 is about -0.03 dB, and is shown as "0.0
    // dB" instead.
    std::snprintf(buf, sizeof buf, "%.1f dB", std::fabs(db) < 0.05 ? 0.0 : db);
    return buf;
}

std::string LevelText(int32_t level) {
    int gain = GainForLevelOf(level);
    return FormatDecibels(level) + " -> gain " + std::to_string(gain) + "/1024 (" +
           FormatGainDecibels(gain) + ")";
}

// Each row's Bound is an attenuation in 16.16 fixed point, so 393216 reads as 6 dB, and each band
// begins where the previous one ended. The open band's gain is asked for at exactly the last
// Bound, negated into a level, as that bound is no longer part of the last row. Its toDb of 0 is
// only a filler.
std::vector<GainBand> GainBands() {
    std::vector<GainBand> bands;
    double from = 0;
    for (ULONG row = 0; row < GAIN_STEP_COUNT; ++row) {
        double to = GainStepTable[row].Bound / 65536.0;
        bands.push_back({from, to, false, static_cast<int>(GainStepTable[row].Gain)});
        from = to;
    }
    // What lies beyond the table, down to the silence level.
    bands.push_back(
        {from, 0, true,
         GainForLevelOf(static_cast<int32_t>(-GainStepTable[GAIN_STEP_COUNT - 1].Bound))});
    return bands;
}

} // namespace scoaudio
