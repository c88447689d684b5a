// The command line of scoaudio: dispatch to the commands of tools/commands/.
#pragma once

#include <string>
#include <vector>

namespace scoaudio {

// Runs "scoaudio ARGS..." and returns the exit status. Throws UsageError
// and ToolError for main() to report.
int RunCommandLine(const std::vector<std::string>& args);

// The subcommand named in ARGS (for pointing at its --help), or "".
std::string CommandName(const std::vector<std::string>& args);

} // namespace scoaudio
