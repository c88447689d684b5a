// The commands of scoaudio: each one's help (CommandInfo) and the routine
// that runs it. One table holds them all; dispatch, the help and the error
// texts are made from it.
#pragma once

#include <string>
#include <vector>

#include "cli.h"

namespace scoaudio {

// Each command's routine takes its parsed arguments and returns the exit
// status; it throws UsageError and ToolError for main() to report.
using CommandRun = int (*)(const ParsedArgs&);

struct Command {
    const CommandInfo* info;
    CommandRun run;
};

extern const CommandInfo kDemo;
extern const CommandInfo kPlay;
extern const CommandInfo kRecord;
extern const CommandInfo kCall;
extern const CommandInfo kMixer;
extern const CommandInfo kDescribe;
int Demo(const ParsedArgs& args);
int Play(const ParsedArgs& args);
int Record(const ParsedArgs& args);
int Call(const ParsedArgs& args);
int Mixer(const ParsedArgs& args);
int Describe(const ParsedArgs& args);

// Every command, in the order the help lists them.
const std::vector<Command>& CommandTable();
// "demo, play, record, call, mixer, describe, ks": for the error texts.
std::string CommandNames();

} // namespace scoaudio
