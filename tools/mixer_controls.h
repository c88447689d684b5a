// The mixer as a person names it: each control of the "Topology" filter by a
// plain name, with the node it lives on and the kind of value it takes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace scoaudio {

struct MixerControl {
    enum Kind { Volume, Mute, Source };
    const char* name;      // master, master-mute, mic, ...
    unsigned long node;    // topology node number
    Kind kind;
    const char* meaning;   // one line for "mixer list"
    bool actsOnAudio;      // the data path reads it
};

const std::vector<MixerControl>& MixerControls();

// The control of that name; throws ToolError listing the names otherwise.
const MixerControl& FindMixerControl(const std::string& name);

}  // namespace scoaudio
