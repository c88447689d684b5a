// Command-line parsing for scoaudio: one declarative table per subcommand,
// and the parsers for the values people type (decibels, on/off, seconds,
// microphone sources).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace scoaudio {

// Wrong usage: the message is shown with a pointer to --help, exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Anything else that stops a command: a file, a device, a value. Exit status 1.
struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct OptionInfo {
    const char* name;    // long name without the dashes
    const char* metavar; // null for a flag
    const char* help;
};

struct CommandInfo {
    const char* name;
    const char* brief;       // for the list of commands
    const char* synopsis;    // after "scoaudio NAME "
    const char* summary;     // one line
    const char* description; // paragraphs shown by --help, may be null
    std::vector<OptionInfo> options;
    const char* examples; // shown by --help, may be null
};

struct ParsedArgs {
    std::map<std::string, std::string> values; // option -> value ("" for flags)
    std::vector<std::string> positionals;
    bool help = false;

    bool has(const std::string& name) const { return values.count(name) != 0; }
    std::optional<std::string> get(const std::string& name) const;
};

// Options every subcommand takes.
const std::vector<OptionInfo>& CommonOptions();

// Parses argv (after the subcommand). "--opt=value" and "--opt value" both
// work, and -o, -q, -v and -h stand for --out, --quiet, --verbose and --help
// where the command has them; a value may begin with '-' (volumes are
// negative); "-" alone and anything after "--" are positionals.
ParsedArgs ParseArgs(const CommandInfo& command, const std::vector<std::string>& args);

std::string HelpText(const CommandInfo& command, bool colour);

// A volume in decibels as typed ("-6", "-6dB", "-10.5 dB", "0", "-inf") to
// a 16.16 fixed-point level; "-inf" is the silence level 0x80000000.
int32_t ParseDecibels(const std::string& text, const std::string& what);

// "-6 dB", "-10.5 dB", "-inf dB" for a 16.16 level, exact to 1/65536 dB
// only as far as two decimals show it.
std::string FormatDecibels(int32_t level);

// on/off, yes/no, true/false, 1/0.
bool ParseOnOff(const std::string& text, const std::string& what);

// Seconds as a positive decimal ("3", "0.5", "2s"), bounded to a day.
double ParseSeconds(const std::string& text, const std::string& what);

// A whole number within [lo, hi].
long long ParseInteger(const std::string& text, const std::string& what, long long lo,
                       long long hi);

struct MicSource {
    enum Kind {
        Silence,
        Tone,
        Echo,
        File
    } kind = Silence;
    double toneHz = 0;
    std::string path;
    std::string Describe() const;
};

// silence, tone:HZ, echo, or an audio file (or "-" for raw PCM on stdin).
MicSource ParseMicSource(const std::string& text);

} // namespace scoaudio
