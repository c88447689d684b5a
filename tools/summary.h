// What a command tells when its work is done: the JSON summary and the
// same facts as short aligned rows, the end of every run that started the
// device (teardown, registry save, the facts for the summary), and the exit
// status that follows from them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "sound_files.h"
#include "session.h"
#include "cli.h"
#include "mixer_controls.h"
#include "reg_store.h"
#include "report.h"

namespace scoaudio {

double Duration(uint64_t samples);

// A level as asked and as applied. JSON has no infinity: the silence level
// (-inf) is its 16.16 value, -32768 dB, and so is the dB of a gain of 0.
Json LevelJson(int32_t level);

// The name of the "Topology" pin a source number selects.
std::string SourcePinName(Session& session, uint32_t source);

// One control's value: volumes as a level object, mutes as a boolean, the
// source as its number and the pin it names; each kind under its own key.
Json ControlValue(Session& session, const MixerControl& c);

// One control's value as the mixer command shows it.
std::string ControlText(Session& session, const MixerControl& c);

// The controls that act on the audio, as they are now.
Json MixerInForce(Session& session);

Json AudioJson(const std::string& what, uint64_t samples);

Json PlayedJson(const AudioReader& in, const RunResult& r);

struct Totals {
    double audioSeconds = 0, wallSeconds = 0;
    int64_t maxPositionErrorBytes = 0;
    uint64_t renderUnderruns = 0;
    int interruptedBy = 0;
    bool micEcho = false; // the microphone gave back what the speaker got
    void Add(const RunResult& r) {
        if (r.interruptedBy)
            interruptedBy = r.interruptedBy;
        audioSeconds += r.audioSeconds;
        wallSeconds += r.wallSeconds;
        maxPositionErrorBytes = std::max(maxPositionErrorBytes, r.maxPositionErrorBytes);
        renderUnderruns += r.renderUnderruns;
    }
};

// The end of every command that ran the device: teardown, the registry,
// and the facts for the summary.
void Finish(Session& session, const Registry& reg, const SessionOptions& opts, const Totals& totals,
            Json& summary);

std::string ValueText(const Json& v);

// Each volume with its mute: "master -6 dB -> gain 224/1024 (-13.2 dB),
// mute off", one control pair to a line.
std::string MixerText(const Json& mixer);

std::string AudioText(const Json& a);

// Where a command's audio went, for the summary's line about it.
std::string SavedText(const std::string& outPath, const char* option = "--out");

// What a command played, for the summary's line about it: the input, its
// length, its format and any conversion.
std::string PlayedText(const AudioReader& in, const Json& played);

void PrintSummary(FILE* to, const Json& s,
                  const std::vector<std::pair<std::string, std::string>>& lead);

// Where the summary goes: stdout, unless raw audio goes there.
FILE* SummaryStream(const ParsedArgs& a);

// Raw audio and the JSON summary cannot share stdout.
void CheckStdoutUse(const ParsedArgs& a);

void Emit(const ParsedArgs& a, const Json& summary,
          const std::vector<std::pair<std::string, std::string>>& lead);

// Exit status of a command whose work is done and told: an interrupted run
// says which signal ended it; settings that could not be saved are a
// warning of their own, after everything else.
inline constexpr int kExitNotSaved = 4;

int Concluded(const Json& summary);

} // namespace scoaudio
