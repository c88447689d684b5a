/*
 * Turns the words of a command line into options, positionals and typed values, and prints the
 * help from the same tables. ParseArgs looks options up through FindOption, first among the
 * command's own and then in CommonOptions, and HelpText lists both groups, so an option added to a
 * table is both accepted and documented. Option values stay plain text in ParsedArgs; the parsers
 * further down convert one value at a time. A mistake in the shape of the command line throws
 * UsageError, while a bad value throws ToolError.
 */
#include "cli.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace scoaudio {

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips spaces and tabs at both ends; text made of nothing else gives "", which the callers then
// refuse as a value.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// strtod that must consume the whole text and give a finite number.
std::optional<double> WholeNumber(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    // strtod also takes hex floats, "nan" and "inf"; people type none of them.
    for (char c : text)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+'))
            return std::nullopt;
    // strtod sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // The end check catches what the character filter lets through: "1-2" has valid characters,
    // but strtod stops after the 1. An exponent such as "1e3" already fails the filter.
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// The one-letter forms of the common options.
const char* LongFormOf(char letter) {
    // Gives a name and no promise that the command has it: "out" is not among CommonOptions, so
    // ParseArgs checks the result with FindOption.
    switch (letter) {
        case 'o': return "out";
        case 'q': return "quiet";
        case 'v': return "verbose";
        case 'h': return "help";
        default: return nullptr;
    }
}

// The command's own table is searched first, so its entry wins over a common option of the same
// name. The pointer leads into one of the two tables and lasts as long as that table.
const OptionInfo* FindOption(const CommandInfo& command, const std::string& name) {
    for (const auto& o : command.options)
        if (name == o.name)
            return &o;
    for (const auto& o : CommonOptions())
        if (name == o.name)
            return &o;
    return nullptr;
}

} // namespace

// Tells an option that was not given (nullopt) from a flag that was, which holds an empty string.
std::optional<std::string> ParsedArgs::get(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end())
        return std::nullopt;
    return it->second;
}

const std::vector<OptionInfo>& CommonOptions() {
    // Static, so that the reference returned here and the pointers FindOption takes from it stay
    // valid.
    static const std::vector<OptionInfo> options = {
        {"registry", "FILE",
         "the device's driver key as a .reg file, so mixer settings persist between runs "
         "(default: $XDG_STATE_HOME/scoaudio/driver.reg)"},
        {"driver", "FILE",
         "run the shipped driver image FILE (a cross-built scoaudio.sys) instead of the driver "
         "built in from its sources"},
        {"json", nullptr,
         "print a machine-readable summary on stdout instead of the human one (errors too)"},
        {"quiet", nullptr,
         "no notes and no summary, only warnings and errors (--json still prints its summary)"},
        {"verbose", nullptr,
         "also show on stderr what the driver writes with DbgPrint (--debug is the same)"},
        {"debug", nullptr, "show on stderr what the driver writes with DbgPrint"},
        {"trace", nullptr,
         "print on stderr every platform call the driver makes, with its arguments and result"},
        {"help", nullptr, "show this help"},
    };
    return options;
}

// Walks the words once from left to right. Each word is a positional, the "--" marker or an
// option, and an option may also consume the word after it.
ParsedArgs ParseArgs(const CommandInfo& command, const std::vector<std::string>& args) {
    ParsedArgs out;
    bool onlyPositionals = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A negative number is a value, not an option: "mixer set master -10".
        bool negativeNumber = a.size() >= 2 && a[0] == '-' &&
                              (std::isdigit(static_cast<unsigned char>(a[1])) || a[1] == '.' ||
                               Lower(a).rfind("-inf", 0) == 0);
        // This test comes first, so after "--" even a second "--" is a positional. An empty word
        // must be caught before a[0] is compared, and "-.5" or "-INF" passes as a number.
        if (onlyPositionals || a == "-" || a.empty() || a[0] != '-' || negativeNumber) {
            out.positionals.push_back(a);
            continue;
        }
        if (a == "--") {
            onlyPositionals = true;
            continue;
        }
        std::string name;
        std::optional<std::string> inlineValue;
        // Short options stand alone: "-qv" and "-oFILE" are longer than two characters and are
        // refused by the next branch.
        if (a.size() == 2 && a[1] != '-') {
            // -o FILE, -q, -v: the short forms, where the command has the option.
            const char* full = LongFormOf(a[1]);
            if (!full || !FindOption(command, full))
                throw UsageError("unknown option '" + a + "' for '" + command.name + "'");
            name = full;
        } else if (a.size() < 3 || a[1] != '-') {
            throw UsageError("unknown option '" + a + "' for '" + command.name + "'");
        } else {
            name = a.substr(2);
        }
        // Splits at the first '=', so "--out=a=b" gives the name "out" and the value "a=b". The
        // value is copied before the name is cut, since both come from the same string.
        if (size_t eq = name.find('='); a[1] == '-' && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        const OptionInfo* opt = FindOption(command, name);
        if (!opt)
            throw UsageError("unknown option '--" + name + "' for '" + command.name + "'");
        // Recorded in its own field and not in values. Parsing goes on, so a later mistake on the
        // line still throws.
        if (name == "help") {
            out.help = true;
            continue;
        }
        std::string value;
        if (opt->metavar) {
            if (inlineValue) {
                value = *inlineValue;
            } else {
                // "--out --json" forgot the value: no value begins with "--".
                if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0)
                    throw UsageError("option '--" + name + "' needs a value (" + opt->metavar +
                                     ")");
                // Advancing i here keeps the loop from reading the value again as a word of its
                // own. A single leading dash is accepted, as in "-10"; a value that begins with
                // "--" must be given as "--out=--name".
                value = args[++i];
            }
        } else if (inlineValue) {
            throw UsageError("option '--" + name + "' takes no value");
        }
        // Short and long forms share a key by now, so "-o a --out b" counts as twice. "--verbose"
        // and "--debug" keep separate keys, and a caller has to look for both.
        if (out.values.count(name))
            throw UsageError("option '--" + name + "' given twice");
        out.values[name] = value;
    }
    return out;
}

namespace {

// "-o, " before --out in the help, for the options that have a short form.
std::string ShortFormOf(const std::string& name) {
    // Each letter here must have a case in LongFormOf, since comparing a std::string with its null
    // result would be undefined.
    for (char c : {'o', 'q', 'v', 'h'})
        if (name == LongFormOf(c))
            return std::string("-") + c + ", ";
    return "";
}

} // namespace

// The synopsis and summary must not be null, though the synopsis may be empty; the description and
// examples are left out when null. Without colour the escape strings are empty, so the layout is
// the same.
std::string HelpText(const CommandInfo& command, bool colour) {
    const char* bold = colour ? "\033[1m" : "";
    const char* reset = colour ? "\033[0m" : "";
    std::ostringstream s;
    s << bold << "Usage:" << reset << " scoaudio " << command.name
      << (command.synopsis[0] ? " " : "") << command.synopsis << "\n\n"
      << command.summary << "\n";
    if (command.description)
        s << "\n" << command.description << "\n";
    auto list = [&](const char* title, const std::vector<OptionInfo>& opts) {
        if (opts.empty())
            return;
        s << "\n" << bold << title << reset << "\n";
        for (const auto& o : opts) {
            std::string left = std::string("  ") + ShortFormOf(o.name) + "--" + o.name +
                               (o.metavar ? std::string(" ") + o.metavar : "");
            s << left;
            // Help text starts at column 24. "  -o, --out FILE" is 16 wide and gets 8 spaces; a
            // left part of 24 or more would run into the text, so the help begins on the next
            // line.
            if (left.size() < 24)
                s << std::string(24 - left.size(), ' ');
            else
                s << "\n" << std::string(24, ' ');
            // Wrap the help at about 96 columns, continuing under itself.
            std::string help = o.help;
            size_t column = 24;
            std::istringstream words(help);
            std::string word;
            bool firstWord = true;
            while (words >> word) {
                // The 1 counts the space before the word: at column 90 a word of 5 letters still
                // fits and one of 6 wraps. The first word is not wrapped, so a very long one does
                // not leave an empty line.
                if (!firstWord && column + 1 + word.size() > 96) {
                    s << "\n" << std::string(24, ' ');
                    column = 24;
                } else if (!firstWord) {
                    s << ' ';
                    ++column;
                }
                s << word;
                column += word.size();
                firstWord = false;
            }
            s << "\n";
        }
    };
    list("Options:", command.options);
    list("Common options:", CommonOptions());
    if (command.examples)
        s << "\n" << bold << "Examples:" << reset << "\n" << command.examples;
    return s.str();
}

int32_t ParseDecibels(const std::string& text, const std::string& what) {
    std::string t = Lower(Trim(text));
    auto bad = [&]() {
        return ToolError("bad dB value '" + text + "' for " + what +
                         ": give decibels such as -6, -6dB, -10.5 or -inf");
    };
    // The text is trimmed again after the unit is cut, so "-6 dB" becomes "-6" just as "-6dB"
    // does. This comes before the "-inf" test, so that "-inf dB" is understood too.
    if (t.size() >= 2 && t.compare(t.size() - 2, 2, "db") == 0)
        t = Trim(t.substr(0, t.size() - 2));
    if (t == "-inf")
        return INT32_MIN;
    auto v = WholeNumber(t);
    if (!v)
        throw bad();
    // A 16.16 level holds -32768 dB up to just under +32768 dB; the lowest
    // value is the silence level, which is spelt -inf.
    double raw = std::round(*v * 65536.0);
    // Compared as double before the cast, because converting a value outside int32_t is undefined.
    // In range, -10.5 becomes -688128.
    if (raw <= static_cast<double>(INT32_MIN) || raw > static_cast<double>(INT32_MAX))
        throw ToolError("dB value '" + text + "' for " + what +
                        " is out of range (-32767 to 32767 dB)");
    return static_cast<int32_t>(raw);
}

std::string FormatDecibels(int32_t level) {
    if (level == INT32_MIN)
        return "-inf dB";
    char buf[48];
    double db = level / 65536.0;
    // The remainder is zero for whole decibels of either sign: -393216 prints as "-6 dB".
    if (level % 65536 == 0)
        std::snprintf(buf, sizeof buf, "%d dB", level / 65536);
    else
        std::snprintf(buf, sizeof buf, "%.2f dB", db);
    // A level that two decimals would show as a whole number of dB (0.004,
    // -5.999) is shown with the fewest decimals that give the level back,
    // up to the five a 16.16 level needs, so that it never reads as the
    // whole number it is not.
    if (level % 65536 != 0 && std::strstr(buf, ".00 dB")) {
        // Level 262 is about 0.003998 dB and would read "0.00 dB"; three decimals give 0.004,
        // which rounds back to 262. Five decimals are off by at most 0.33 of a level step, so the
        // last pass fits any level.
        for (int decimals = 3; decimals <= 5; ++decimals) {
            std::snprintf(buf, sizeof buf, "%.*f", decimals, db);
            if (std::llround(std::atof(buf) * 65536.0) == level)
                break;
        }
        std::strcat(buf, " dB");
    }
    return buf;
}

// The words mute and muted count as on and unmute as off, so for them true means muted.
bool ParseOnOff(const std::string& text, const std::string& what) {
    std::string t = Lower(Trim(text));
    if (t == "on" || t == "yes" || t == "true" || t == "1" || t == "mute" || t == "muted")
        return true;
    if (t == "off" || t == "no" || t == "false" || t == "0" || t == "unmute")
        return false;
    throw ToolError("bad value '" + text + "' for " + what + ": give on or off");
}

double ParseSeconds(const std::string& text, const std::string& what) {
    std::string t = Lower(Trim(text));
    // One trailing "s" is dropped, so "2s" is 2. The sample test below rounds: 0.0001 s is 0.8 of
    // a sample and passes as one, while 0.00005 s is 0.4 and is refused, as are zero and negative
    // values.
    if (!t.empty() && t.back() == 's')
        t.pop_back();
    auto v = WholeNumber(t);
    // A duration too short for one sample at the link's 8000 Hz is none.
    if (!v || std::llround(*v * 8000) <= 0)
        throw ToolError("bad duration '" + text + "' for " + what +
                        ": give seconds such as 3 or 0.5 (at least one sample, 1/8000 s)");
    // Exactly 86400 seconds is still accepted.
    if (*v > 86400)
        throw ToolError("duration '" + text + "' for " + what + " is longer than a day");
    return *v;
}

long long ParseInteger(const std::string& text, const std::string& what, long long lo,
                       long long hi) {
    std::string t = Trim(text);
    errno = 0;
    char* end = nullptr;
    long long v = t.empty() ? 0 : std::strtoll(t.c_str(), &end, 10);
    // The empty test must stay first, because end is null when strtoll was not called. errno
    // catches numbers too large for long long, and the end check refuses "12x". Both bounds of the
    // range are inclusive.
    if (t.empty() || errno != 0 || end != t.c_str() + t.size())
        throw ToolError("bad value '" + text + "' for " + what + ": give a whole number");
    if (v < lo || v > hi)
        throw ToolError("value " + t + " for " + what + " is out of range (" + std::to_string(lo) +
                        " to " + std::to_string(hi) + ")");
    return v;
}

// For Tone, the level is fixed text and %g drops trailing zeros: 440 gives "tone 440 Hz at -6
// dBFS".
std::string MicSource::Describe() const {
    char buf[64];
    switch (kind) {
        case Silence: return "silence";
        case Echo: return "echo of the speaker";
        case Tone: std::snprintf(buf, sizeof buf, "tone %g Hz at -6 dBFS", toneHz); return buf;
        case File: return path == "-" ? "raw PCM from stdin" : path;
    }
    return "?";
}

// The keywords win over file names in any letter case, so a file called "echo" has to be given as
// "./echo".
MicSource ParseMicSource(const std::string& text) {
    MicSource m;
    std::string t = Lower(text);
    if (t == "silence")
        return m;
    if (t == "echo") {
        m.kind = MicSource::Echo;
        return m;
    }
    if (t.rfind("tone:", 0) == 0 || t == "tone") {
        // "tone" and "tone:" leave this empty, which WholeNumber refuses, so they report a bad
        // tone instead of being taken for a file. "tone:440Hz" loses its unit and gives 440.
        std::string hz = t.size() > 5 ? t.substr(5) : "";
        if (hz.size() >= 2 && hz.compare(hz.size() - 2, 2, "hz") == 0)
            hz.resize(hz.size() - 2);
        auto v = WholeNumber(hz);
        // The link carries 8000 samples a second: a tone must lie below 4000 Hz.
        if (!v || *v <= 0 || *v >= 4000)
            throw ToolError("bad microphone tone '" + text +
                            "': give tone:HZ with 0 < HZ < 4000, such as tone:440");
        m.kind = MicSource::Tone;
        m.toneHz = *v;
        return m;
    }
    m.kind = MicSource::File;
    // Takes the text as typed and not the lower-case copy, since file names can depend on case.
    // Whether the file exists is not checked here.
    m.path = text;
    return m;
}

} // namespace scoaudio
