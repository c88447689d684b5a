// The command line of scoaudio: the command table, the common options
// given before the command, the top-level help, --version, and dispatch to
// the command's routine (tools/commands/).
#include "commands.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "cli.h"
#include "commands/table.h"
#include "commands/ks.h"
#include "report.h"

namespace scoaudio {

// Turns an argument list into one command run. RunCommandLine splits off the options in front of
// the command, answers version and help requests itself, and otherwise looks the name up in the
// table, puts the split-off options behind it and passes the parsed result to the command's
// routine, whose return value becomes the exit status. Lookup, the help list and the error
// messages read the same table, so an entry added there reaches them together. Wrong usage leaves
// as a thrown UsageError, not as a status.
const std::vector<Command>& CommandTable() {
    // Built once, on the first call. The entries point to CommandInfo objects rather than copy
    // them, and their order is the order in which the help and the error messages list the
    // commands.
    static const std::vector<Command> table = {
        {&kDemo, Demo},   {&kPlay, Play},         {&kRecord, Record},       {&kCall, Call},
        {&kMixer, Mixer}, {&kDescribe, Describe}, {&kKsCommand, KsCommand},
    };
    return table;
}

std::string CommandNames() {
    std::string names;
    // The std::string conversion is needed: without it the + would be applied to two plain
    // character pointers.
    for (const Command& c : CommandTable())
        names += (names.empty() ? "" : ", ") + std::string(c.info->name);
    return names;
}

namespace {

std::string TopLevelHelp(bool colour) {
    const char* b = colour ? "\033[1m" : "";
    const char* r = colour ? "\033[0m" : "";
    std::ostringstream s;
    s << b << "Usage:" << r << " scoaudio COMMAND [options]\n\n"
      << "Runs the SCO headset audio driver in the host model of the Windows kernel and PortCls,\n"
      << "against a simulated Bluetooth headset, so that you can hear, see and script what it "
         "does.\n\n"
      << b << "Commands:" << r << "\n";
    for (const Command& command : CommandTable()) {
        const CommandInfo* c = command.info;
        // Name, padding and brief must fit in 159 characters; snprintf cuts a longer line, and the
        // newline is lost with the cut.
        char line[160];
        std::snprintf(line, sizeof line, "  %-10s %s\n", c->name, c->brief);
        s << line;
    }
    s << "\n"
      << b << "Common options" << r
      << " (before or after the command): --registry FILE, --driver FILE, --json,\n"
      << "-q/--quiet, -v/--verbose, --debug; --version shows the version.\n"
      << "\nRun 'scoaudio COMMAND --help' for a command's options. Start with: scoaudio demo\n";
    return s.str();
}

} // namespace

// Unlike CommonOptionsFirst, this passes over unknown options without throwing, so it can still
// name the command in a line that function refuses: "--bogus play" gives "play".
std::string CommandName(const std::vector<std::string>& args) {
    // The first word that names a command, after any leading options and
    // their values.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        for (const Command& e : CommandTable())
            if (a == e.info->name)
                return a;
        // Stop at the first plain word that is no command, since a later match could be an
        // argument: "help play" gives "".
        if (a.empty() || a[0] != '-')
            break;
        // A value in its own word is skipped, or "--registry play record" would give "play"
        // instead of "record". The form --registry=F carries its value along and needs no skip.
        for (const auto& o : CommonOptions())
            if (o.metavar && a == std::string("--") + o.name)
                ++i;
    }
    return "";
}

namespace {

// Common options given before the command ("scoaudio --registry F play x")
// move behind it, where the command's parser takes them with its own.
std::vector<std::string> CommonOptionsFirst(const std::vector<std::string>& args,
                                            size_t* commandAt) {
    std::vector<std::string> leading;
    size_t i = 0;
    // Help and version words end the scan as a command would, because RunCommandLine looks for
    // them in the first word left. A lone "-" ends it too, being only one character long.
    while (i < args.size() && args[i].size() > 1 && args[i][0] == '-' && args[i] != "--help" &&
           args[i] != "-h" && args[i] != "--version" && args[i] != "-V") {
        // A short option other than -q and -v leaves the name empty and is refused below.
        std::string name = args[i].rfind("--", 0) == 0 ? args[i].substr(2) : "";
        if (args[i] == "-q")
            name = "quiet";
        if (args[i] == "-v")
            name = "verbose";
        // Without a '=', find gives npos and substr keeps the whole name.
        std::string bare = name.substr(0, name.find('='));
        const OptionInfo* opt = nullptr;
        for (const auto& o : CommonOptions())
            if (bare == o.name)
                opt = &o;
        if (!opt)
            throw UsageError("unknown option '" + args[i] +
                             "' before the command: the options there are the common ones (" +
                             "--registry, --driver, --json, -q, -v, --debug)");
        leading.push_back(args[i]);
        // The next word is taken as the value only if none was attached: "--registry F play"
        // yields two leading words and a command index of 2.
        if (opt->metavar && name.find('=') == std::string::npos && i + 1 < args.size())
            leading.push_back(args[++i]);
        ++i;
    }
    *commandAt = i;
    return leading;
}

#ifndef SCOAUDIO_VERSION
#define SCOAUDIO_VERSION "unknown"
#endif

std::string VersionText() {
    // Each build loads the image of its own width (--driver).
    return std::string("scoaudio ") + SCOAUDIO_VERSION +
           (sizeof(void*) == 8 ? " (64-bit host model; it runs the x64 driver image)\n"
                               : " (32-bit host model; it runs the x86 driver image)\n");
}

} // namespace

int RunCommandLine(const std::vector<std::string>& all) {
    bool colour = Style::For(stdout).colour;
    size_t commandAt = 0;
    std::vector<std::string> leading = CommonOptionsFirst(all, &commandAt);
    std::vector<std::string> args(all.begin() + static_cast<long>(commandAt), all.end());
    if (!args.empty() && (args[0] == "--version" || args[0] == "-V")) {
        std::fputs(VersionText().c_str(), stdout);
        return 0;
    }
    // Must precede the help check, which also accepts an empty list: "scoaudio --json" is an
    // error, while "scoaudio" alone prints the help.
    if (args.empty() && !leading.empty())
        throw UsageError("no command after the options: the commands are " + CommandNames());
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        if (args.size() >= 2 && args[0] == "help") {
            for (const Command& e : CommandTable())
                if (args[1] == e.info->name) {
                    std::fputs(HelpText(*e.info, colour).c_str(), stdout);
                    return 0;
                }
            throw UsageError("no command '" + args[1] + "'");
        }
        std::fputs(TopLevelHelp(colour).c_str(), stdout);
        // Help that was asked for succeeds; a bare "scoaudio" prints the same text but returns 2.
        return args.empty() ? 2 : 0;
    }
    for (const Command& e : CommandTable()) {
        if (args[0] != e.info->name)
            continue;
        std::vector<std::string> rest(args.begin() + 1, args.end());
        // Behind a "--" everything is a positional: the leading options go before it.
        auto dashes = std::find(rest.begin(), rest.end(), "--");
        // With no "--" this appends at the end. "--json play a -- -b" becomes "a --json -- -b" for
        // the parser.
        rest.insert(dashes, leading.begin(), leading.end());
        ParsedArgs parsed = ParseArgs(*e.info, rest);
        SetQuiet(parsed.has("quiet"));
        if (parsed.help) {
            std::fputs(HelpText(*e.info, colour).c_str(), stdout);
            return 0;
        }
        return e.run(parsed);
    }
    // Reached only when no entry matched, as a match returns from inside the loop.
    throw UsageError("unknown command '" + args[0] + "': the commands are " + CommandNames());
}

} // namespace scoaudio
