// The mixer as a person names it: each control of the "Topology" filter by a
// plain name, with the node it lives on and the kind of value it takes; and
// the levels as asked and as the driver's step table applies them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace scoaudio {

struct MixerControl {
    enum Kind {
        Volume,
        Mute,
        Source
    };
    const char* name;   // master, master-mute, mic, ...
    unsigned long node; // topology node number
    Kind kind;
    const char* meaning; // one line for "mixer list"
    bool actsOnAudio;    // the data path reads it
    bool kept;           // the driver stores it between starts
};

const std::vector<MixerControl>& MixerControls();

// The control of that name; throws ToolError listing the names otherwise.
const MixerControl& FindMixerControl(const std::string& name);

// "master-mute" -> "master_mute", for JSON keys.
std::string JsonKey(const char* controlName);

// The gain out of 1024 the driver's data path applies for a 16.16 level
// (its own step table, so it holds for the shipped image as well).
int GainForLevelOf(int32_t level);
// That gain in decibels; -inf for 0.
double GainDecibels(int gain);
// -13.2 dB, -inf dB.
std::string FormatGainDecibels(int gain);
// "-6 dB -> gain 224/1024 (-13.2 dB)".
std::string LevelText(int32_t level);

// One band of the step table: attenuations from fromDb (included) to toDb
// (not included) get gain; the last band has no end.
struct GainBand {
    double fromDb, toDb;
    bool open;
    int gain;
};
std::vector<GainBand> GainBands();

} // namespace scoaudio
