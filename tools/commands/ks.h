// scoaudio ks: the driver bench. Raw property requests, pins opened with
// any format, pin states walked by hand, device power and removal, and
// faults injected into the platform calls, one step after the other on one
// started device.
#pragma once

#include "cli.h"

namespace scoaudio {

extern const CommandInfo kKsCommand;
int KsCommand(const ParsedArgs& args);

} // namespace scoaudio
