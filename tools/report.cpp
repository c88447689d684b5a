/*
 * Turns a run's facts into text for people: aligned tables, notes and warnings on stderr, readable
 * durations and counts, and a progress line redrawn in place. Notes, warnings and the progress
 * label pass through Printable before they are written. The quiet flag is shared by the whole
 * process and silences Note, while Warn ignores it.
 */
#include "report.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace scoaudio {

Style Style::For(FILE* stream) {
    Style s;
    const char* term = std::getenv("TERM");
    // NO_COLOR counts as set even when it is empty, and an unset TERM does not turn colour off.
    s.colour = ::isatty(fileno(stream)) && !std::getenv("NO_COLOR") &&
               !(term && std::strcmp(term, "dumb") == 0);
    return s;
}

void Table::Section(const std::string& title) {
    lines_.push_back({true, title, ""});
}

void Table::Row(const std::string& label, const std::string& value) {
    lines_.push_back({false, label, value});
}

void Table::Print(FILE* out) const {
    // Headings are left out of the width, so a long one does not push the values to the right.
    size_t width = 0;
    for (const auto& l : lines_)
        if (!l.heading)
            width = std::max(width, l.label.size());
    bool first = true;
    for (const auto& l : lines_) {
        if (l.heading) {
            std::fprintf(out, "%s%s%s%s\n", first ? "" : "\n", style_.Bold(), l.label.c_str(),
                         style_.Reset());
        } else {
            // A multi-line value keeps its column.
            std::string value = l.value;
            // The pad repeats the row's indent, label column and gap: with a width of 5, a
            // continued line starts after 2 + 5 + 2 = 9 spaces.
            std::string pad = "\n  " + std::string(width + 2, ' ');
            // Stepping by the pad's size passes the line break just put in; searching from the
            // same place would find it again without end.
            for (size_t p = 0; (p = value.find('\n', p)) != std::string::npos; p += pad.size())
                value.replace(p, 1, pad);
            std::fprintf(out, "  %s%-*s%s  %s\n", style_.Dim(), static_cast<int>(width),
                         l.label.c_str(), style_.Reset(), value.c_str());
        }
        first = false;
    }
}

std::string Printable(const std::string& text) {
    auto control = [&](size_t i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return 2;
        }
        return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7F ? 1 : 0;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const int n = control(i);
        if (n == 0) {
            out += text[i++];
            continue;
        }
        for (int k = 0; k < n; k++, i++) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[i]));
            out += hex;
        }
    }
    return out;
}

namespace {
bool g_quiet = false;
}

void SetQuiet(bool quiet) {
    g_quiet = quiet;
}
bool Quiet() {
    return g_quiet;
}

void Note(const std::string& text) {
    if (g_quiet)
        return;
    Style s = Style::For(stderr);
    std::fprintf(stderr, "%sscoaudio:%s %s\n", s.Cyan(), s.Reset(), Printable(text).c_str());
}

void Warn(const std::string& text) {
    Style s = Style::For(stderr);
    std::fprintf(stderr, "%sscoaudio: warning:%s %s\n", s.Yellow(), s.Reset(),
                 Printable(text).c_str());
}

std::string Seconds(double s) {
    char buf[32];
    if (s < 0.01) {
        std::snprintf(buf, sizeof buf, "%.3g ms", s * 1000); // a few samples: 0.125 ms
    } else if (s < 1.0) {
        std::snprintf(buf, sizeof buf, "%.0f ms", s * 1000);
    } else if (s < 59.995) {
        // The limit is 59.995 because two decimals would round anything from there up to "60.00
        // s".
        std::snprintf(buf, sizeof buf, "%.2f s", s);
    } else {
        // Tenths, carried into the seconds, minutes and hours as a clock shows them.
        long long tenths = std::llround(s * 10);
        // All fields come from one rounded count, so a carry reaches each of them: 3725.26 s is
        // 37253 tenths, shown as 1:02:05.3.
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%lld", tenths / 36000, tenths / 600 % 60,
                      tenths / 10 % 60, tenths % 10);
    }
    return buf;
}

std::string Count(uint64_t n, const char* unit) {
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out + " " + unit + (n == 1 ? "" : "s");
}

Progress::Progress(std::string what) : what_(Printable(what)), tty_(::isatty(2)) {
    start_ = last_ = std::chrono::steady_clock::now();
}

Progress::~Progress() {
    if (shown_)
        std::fprintf(stderr, "\r\033[K");
}

void Progress::Update(double done, double total) {
    if (!tty_)
        return;
    auto now = std::chrono::steady_clock::now();
    // After the first second, redraws are held to ten a second, however often the caller reports.
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(100))
        return;
    last_ = now;
    shown_ = true;
    if (total <= 0) { // a stream of unknown length
        std::fprintf(stderr, "\r\033[K%s  %s of audio", what_.c_str(), Seconds(done).c_str());
        std::fflush(stderr);
        return;
    }
    // The clamp keeps the filled part within 0 to 24, so the subtraction below cannot go negative
    // and ask for a huge string. 5 of 20 seconds gives 6 marks and 18 dots.
    double frac = std::clamp(done / total, 0.0, 1.0);
    const int width = 24;
    int filled = static_cast<int>(frac * width);
    std::string bar(static_cast<size_t>(filled), '#');
    bar += std::string(static_cast<size_t>(width - filled), '.');
    std::fprintf(stderr, "\r\033[K%s [%s] %3.0f%%  %s of %s of audio", what_.c_str(), bar.c_str(),
                 frac * 100, Seconds(done).c_str(), Seconds(total).c_str());
    std::fflush(stderr);
}

} // namespace scoaudio
