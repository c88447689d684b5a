// The demo's built-in clip: a few seconds of speech-like audio made by a
// small formant synthesiser (a glottal pulse train with a falling pitch
// contour through three vowel resonances, syllable envelopes, a few
// fricative and plosive consonants). Deterministic: every run, on every
// build, gives the same samples.
#pragma once

#include <cstdint>
#include <vector>

namespace scoaudio {

// 8000 Hz mono, peaks near -3 dBFS.
std::vector<int16_t> SpeechClip();

// A sine tone at 8000 Hz, AMPLITUDE in full-scale units (0..1).
std::vector<int16_t> ToneSamples(double hz, double seconds, double amplitude);

} // namespace scoaudio
