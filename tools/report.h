// What a run prints: the human summary (short aligned rows, colour only on
// a terminal), the same facts as JSON with --json, notes along the way, and
// a progress line for runs that take more than a second of wall time.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace scoaudio {

using Json = nlohmann::ordered_json;

// A JSON document as the tool prints it, indented by two. Text that is not
// UTF-8 (a file's name is any bytes) has each bad byte shown as U+FFFD, so
// that the document is always valid JSON and printing it never fails.
inline std::string JsonText(const Json& j) {
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

struct Style {
    bool colour = false;
    const char* Bold() const { return colour ? "\033[1m" : ""; }
    const char* Dim() const { return colour ? "\033[2m" : ""; }
    const char* Green() const { return colour ? "\033[32m" : ""; }
    const char* Yellow() const { return colour ? "\033[33m" : ""; }
    const char* Red() const { return colour ? "\033[31m" : ""; }
    const char* Cyan() const { return colour ? "\033[36m" : ""; }
    const char* Reset() const { return colour ? "\033[0m" : ""; }
    // Colour on a terminal, unless NO_COLOR is set (or TERM is dumb).
    static Style For(FILE* stream);
};

// Rows of "label  value" under section headings, labels aligned.
class Table {
public:
    explicit Table(Style style) : style_(style) {}
    void Section(const std::string& title);
    void Row(const std::string& label, const std::string& value);
    void Print(FILE* out) const;

private:
    struct Line {
        bool heading;
        std::string label, value;
    };
    Style style_;
    std::vector<Line> lines_;
};

// TEXT as a terminal may be given it: a control character other than a line
// break or a tab (an escape, a bell, DEL, a C1 control in UTF-8) is written
// out as \xHH, so that a file's name, which may hold any bytes, cannot drive
// the terminal it is shown on. Text without one comes back as it is.
std::string Printable(const std::string& text);

// Notes while a command runs ("input converted ...", "registry file damaged
// ..."), on stderr so that stdout stays clean for --json or raw audio.
void Note(const std::string& text);
void Warn(const std::string& text);
// --quiet: notes are not shown (warnings and errors still are).
void SetQuiet(bool quiet);
bool Quiet();

// "850 ms", "2.79 s" under a minute, "1:05:00.0" (h:mm:ss.s) from a minute on.
std::string Seconds(double s);
// "1 sample", "22,320 samples": UNIT is the singular, made plural by an s.
std::string Count(uint64_t n, const char* unit);

// A one-line progress display on stderr, shown only when stderr is a
// terminal and the run has taken more than a second of wall time.
class Progress {
public:
    explicit Progress(std::string what);
    ~Progress(); // clears the line
    void Update(double done, double total);

private:
    std::string what_;
    bool tty_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};

} // namespace scoaudio
