#include "mixer_controls.h"

#include "cli.h"

namespace scoaudio {

const std::vector<MixerControl>& MixerControls() {
    // Node numbers of the "Topology" filter: 0 wave volume, 1 wave mute,
    // 2 microphone volume, 3 microphone mute, 4 sum, 5 master volume,
    // 6 master mute, 7 recording source.
    static const std::vector<MixerControl> controls = {
        {"master", 5, MixerControl::Volume, "playback volume: scales what the headset's speaker gets", true},
        {"master-mute", 6, MixerControl::Mute, "playback mute: the speaker gets silence", true},
        {"mic", 2, MixerControl::Volume, "recording volume: scales what the microphone gives", true},
        {"mic-mute", 3, MixerControl::Mute, "recording mute: the capture pin gets silence", true},
        {"wave", 0, MixerControl::Volume, "wave volume: kept and answered, acts on no audio", false},
        {"wave-mute", 1, MixerControl::Mute, "wave mute: kept and answered, acts on no audio", false},
        {"source", 7, MixerControl::Source, "recording source selector: kept and answered, acts on no audio", false},
    };
    return controls;
}

const MixerControl& FindMixerControl(const std::string& name) {
    for (const auto& c : MixerControls())
        if (name == c.name) return c;
    std::string names;
    for (const auto& c : MixerControls()) names += std::string(names.empty() ? "" : ", ") + c.name;
    throw ToolError("unknown mixer control '" + name + "': the controls are " + names);
}

}  // namespace scoaudio
