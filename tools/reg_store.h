// The registry file a run loads the driver key from and saves it back to:
// where it lives by default, what state it was found in, and the save that
// keeps a damaged file aside rather than losing it. The file's text format
// is reg_file.*'s.
#pragma once

#include <string>

#include "cli.h"
#include "reg_file.h"
#include "report.h"

namespace scoaudio {

std::string DefaultRegistryPath();

std::string ReadFileOr(const std::string& path, const std::string& otherwise);

struct Registry {
    std::string path;   // "" when there is nowhere to keep it
    bool named = false; // given with --registry, not the default state file
    std::string state;  // loaded, new, damaged, memory
    std::string problem;
    RegDocument doc;
};

Registry LoadRegistry(const ParsedArgs& args);

// Moves a damaged registry file aside under a name of its own, so that no
// earlier damaged copy is lost: FILE.damaged-YYYYMMDD-HHMMSS, then -2, -3, ...
// A symlink's target moves; a device or pipe is never moved (""). A file
// that cannot be moved throws ToolError: it is not to be written over.
std::string SetDamagedFileAside(const std::string& path);

// Writes the driver key as the driver left it. A damaged file is kept
// beside the new one rather than lost. A save that fails does not fail the
// command: it is told after the command's outputs and summary (SaveWarning).
Json SaveRegistry(const Registry& r, const RegDocument& exported);

} // namespace scoaudio
