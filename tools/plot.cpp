/*
 * Records what passes through a run and draws it afterwards as one picture of four plots, made by
 * gnuplot. The constructor checks the path and opens the output before the run, so a bad name or a
 * lacking gnuplot shows early. Attach then puts taps into the request, which copy samples into
 * envelopes and position errors into a list while the run goes on. Draw comes last: it writes
 * these as data files in a temporary folder, runs gnuplot on a script and commits the picture it
 * reads back. Memory stays bounded however long the run, because full lists are halved by joining
 * neighbours.
 */
#include "plot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cli.h"
#include "kernel/kernel_model.h"
#include "adapter.h"
#include "mixer_controls.h"
#include "output_file.h"
#include "report.h"

// POSIX leaves this declaration to the program; Draw passes it on so that gnuplot gets the tool's
// own environment.
extern char** environ;

namespace scoaudio {

namespace {

constexpr size_t kMaxBuckets = 2000; // more than a picture 1100 pixels wide shows
// Samples per second. A sample is two bytes, so 2 * kRate is the 16000 bytes per second by which
// position errors become time.
constexpr double kRate = 8000.0;

std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The terminal for the file's type.
std::string Terminal(const std::string& path) {
    std::string p = Lower(path);
    // The length test comes first: for a name shorter than the ending, the subtraction would wrap
    // round and compare would throw std::out_of_range.
    auto ends = [&](const char* e) {
        return p.size() >= std::strlen(e) &&
               p.compare(p.size() - std::strlen(e), std::strlen(e), e) == 0;
    };
    // The name is matched in lower case, so "RUN.SVG" counts as an svg. With noenhanced gnuplot
    // draws characters such as _ and ^ in titles as they are, instead of taking them as markup for
    // subscripts and superscripts.
    if (ends(".svg"))
        return "svg size 1100,1300 dynamic noenhanced font 'Sans,11' background rgb 'white'";
    if (ends(".png"))
        return "pngcairo size 1100,1300 noenhanced font 'Sans,10'";
    throw UsageError("--plot " + path + ": the picture is drawn as .svg or .png; name the file so");
}

// gnuplot on the PATH, or "".
std::string FindGnuplot() {
    const char* path = std::getenv("PATH");
    // An unset or empty PATH falls back to the two usual folders, so a bare environment can still
    // find gnuplot.
    std::string dirs = path && path[0] ? path : "/usr/bin:/bin";
    std::stringstream s(dirs);
    std::string dir;
    while (std::getline(s, dir, ':')) {
        // An empty entry, as in "/bin::/usr/bin", means the current folder by the convention for
        // PATH.
        std::string candidate = (dir.empty() ? "." : dir) + "/gnuplot";
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// A string for gnuplot's script, in single quotes: a quote is doubled, and
// a control character (a line break would end the string and the command,
// and the rest of a file's name would be read as a command of its own) is
// shown as a space.
std::string Quoted(const std::string& path) {
    std::string q = "'";
    for (char c : path) {
        // For example, it's becomes 'it''s'. The cast in the next test matters where char is
        // signed: without it the bytes of UTF-8 letters would be negative, count as control
        // characters and turn into spaces.
        if (c == '\'')
            q += "''";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            q += ' ';
        else
            q += c;
    }
    return q + "'";
}

// Level in dB against full scale from a sum of squared samples. An RMS of 3276.8 is 0.1 of full
// scale and gives -20. No samples, or an RMS of 1e-5 or less, gives the floor of -100, which also
// keeps log10 away from zero.
double Dbfs(double squares, uint64_t count) {
    if (count == 0)
        return -100;
    double rms = std::sqrt(squares / static_cast<double>(count)) / 32768.0;
    return rms <= 1e-5 ? -100 : 20 * std::log10(rms);
}

} // namespace

// Folds samples into buckets that each hold the least and greatest value, the sum of squares and
// the count. The last bucket may be partly filled, and the next call goes on filling it, so the
// sizes of the blocks passed in do not change the result.
void Envelope::Add(const int16_t* samples, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (buckets_.empty() || buckets_.back().count >= perBucket_) {
            // At the limit the buckets are joined in pairs before another is opened. With 2000
            // full buckets of P samples, Merge leaves 1000 of 2P, all full by the new measure, so
            // the test is made again and a new bucket opens as the 1001st.
            if (buckets_.size() >= kMaxBuckets)
                Merge();
            if (buckets_.empty() || buckets_.back().count >= perBucket_)
                buckets_.push_back(Bucket{samples[i], samples[i], 0, 0});
        }
        Bucket& b = buckets_.back();
        // A new bucket starts with its first sample as both bounds, not zero, so a stretch that
        // stays above or below zero is not drawn as reaching it.
        b.lo = std::min(b.lo, samples[i]);
        b.hi = std::max(b.hi, samples[i]);
        b.squares += static_cast<double>(samples[i]) * samples[i];
        b.count++;
    }
    // The total over all calls, which merging leaves alone; Draw takes the stream's length from
    // it.
    samples_ += count;
}

// Joins neighbouring buckets and doubles the size of a full one. Bounds, squares and counts
// combine exactly, so peaks and RMS survive and just the resolution in time is halved. With an odd
// number of buckets the last is carried over as it is, and Add can fill it up.
void Envelope::Merge() {
    std::vector<Bucket> merged;
    for (size_t i = 0; i < buckets_.size(); i += 2) {
        Bucket b = buckets_[i];
        if (i + 1 < buckets_.size()) {
            const Bucket& n = buckets_[i + 1];
            b.lo = std::min(b.lo, n.lo);
            b.hi = std::max(b.hi, n.hi);
            b.squares += n.squares;
            b.count += n.count;
        }
        merged.push_back(b);
    }
    buckets_.swap(merged);
    perBucket_ *= 2;
}

// Stands in for the render source: the reader gets the same samples and the envelope gets a copy.
// It owns neither pointer, so both must outlive it.
class RunPlot::SourceTap final : public SampleSource {
public:
    SourceTap(SampleSource* inner, Envelope* e) : inner_(inner), e_(e) {}
    size_t Read(int16_t* out, size_t count) override {
        size_t got = inner_->Read(out, count);
        // Only what the source really delivered is recorded; the rest of the buffer, when got is
        // less than count, holds nothing of the stream.
        e_->Add(out, got);
        return got;
    }
    bool Ready() override { return inner_->Ready(); }

private:
    SampleSource* inner_;
    Envelope* e_;
};

// The counterpart for sinks. The inner sink may be null, when the request had none; the samples
// are then recorded and go no further.
class RunPlot::SinkTap final : public SampleSink {
public:
    SinkTap(SampleSink* inner, Envelope* e) : inner_(inner), e_(e) {}
    void Write(const int16_t* samples, size_t count) override {
        e_->Add(samples, count);
        if (inner_)
            inner_->Write(samples, count);
    }

private:
    SampleSink* inner_;
    Envelope* e_;
};

// Everything that can be refused is refused here, before the output is opened. Terminal is called
// just for the UsageError it throws on an ending it does not know.
RunPlot::RunPlot(const std::string& path) : path_(path) {
    if (path.empty())
        throw ToolError("--plot needs a file name");
    if (path == "-")
        throw ToolError("--plot draws into a file, not stdout");
    Terminal(path);
    if (FindGnuplot().empty())
        throw ToolError(
            "--plot draws with gnuplot, which is not installed (Debian package gnuplot-nox: "
            "sudo apt-get install gnuplot-nox)");
    // Opened now, so that a path that cannot be written fails before the run and not after it.
    // Nothing is written until Draw has the whole picture.
    out_ = std::make_unique<OutputFile>(path, "the plot");
}

RunPlot::~RunPlot() {
    // The bench (and its headset) outlives the plot; no callback may find it gone.
    if (headset_)
        headset_->SetMicrophoneTap(nullptr);
}

// Must be called before the run starts, with the request's own source, sinks and callback already
// set, since the taps wrap what they find there. The request then points into this object, which
// has to live until the run is over.
void RunPlot::Attach(RunRequest& req, Session& session) {
    // The volumes are read once, here: those set later do not show in the picture.
    for (const char* name : {"master", "mic"})
        levels_.push_back({name, static_cast<int32_t>(session.Get(FindMixerControl(name)))});
    if (req.render) {
        hasRender_ = true;
        playedTap_ = std::make_unique<SourceTap>(req.render, &played_);
        req.render = playedTap_.get();
        speakerTap_ = std::make_unique<SinkTap>(req.speaker, &speaker_);
        req.speaker = speakerTap_.get();
    }
    // Any one of the three settings means that the run captures. Without it the headset is left
    // untapped, headset_ stays unset and the destructor has nothing to undo.
    if (req.captureSeconds > 0 || req.captureFollowsRender || req.captureLimit) {
        hasCapture_ = true;
        capturedTap_ = std::make_unique<SinkTap>(req.captured, &captured_);
        req.captured = capturedTap_.get();
        // What the headset's microphone gave, whatever its source, as the
        // transport's capture callback took it.
        headset_ = &session.Headset();
        // The bytes come in blocks of any length, so a sample may be split between two calls. The
        // first half is then kept in microphoneCarry_ until the next call brings the other.
        headset_->SetMicrophoneTap([this](const uint8_t* bytes, size_t count) {
            int16_t samples[256];
            size_t n = 0;
            for (size_t i = 0; i < count; ++i) {
                if (!microphoneHalf_) {
                    microphoneCarry_ = bytes[i];
                    microphoneHalf_ = true;
                    continue;
                }
                // Low byte first: 0x34 then 0x12 gives 0x1234, or 4660.
                samples[n++] =
                    static_cast<int16_t>(uint16_t(microphoneCarry_) | uint16_t(bytes[i]) << 8);
                microphoneHalf_ = false;
                // The fixed buffer is passed on each time it fills: a block of 600 bytes, with no
                // half carried in, goes to the envelope as 256 samples and then 44.
                if (n == 256) {
                    microphone_.Add(samples, n);
                    n = 0;
                }
            }
            if (n)
                microphone_.Add(samples, n);
        });
    }
    // The request's earlier callback is copied into the new one and called first, so whoever set
    // it still gets each position.
    auto previous = req.onPosition;
    req.onPosition = [this, previous](double seconds, int64_t render, int64_t capture) {
        if (previous)
            previous(seconds, render, capture);
        // Bounded as the envelopes are: the greatest error of each pair.
        if (positions_.size() >= kMaxBuckets) {
            std::vector<Position> merged;
            // Each pair keeps the time of its first entry and the greater error of either pin, so
            // 2000 entries become 1000 and the largest error is not lost. The limit is even, so no
            // entry is left without a partner.
            for (size_t i = 0; i + 1 < positions_.size(); i += 2)
                merged.push_back({positions_[i].seconds,
                                  std::max(positions_[i].render, positions_[i + 1].render),
                                  std::max(positions_[i].capture, positions_[i + 1].capture)});
            positions_.swap(merged);
        }
        positions_.push_back({seconds, render, capture});
    };
}

// Runs after the run, once: it ends by committing the output. A failure on the way throws
// ToolError before anything is written to the output.
void RunPlot::Draw(const std::string& title) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base =
        (tmp && tmp[0] == '/' ? std::string(tmp) : std::string("/tmp")) + "/scoaudio-plot-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer ending in a null
    // byte.
    std::vector<char> dirName(base.begin(), base.end());
    dirName.push_back('\0');
    if (!::mkdtemp(dirName.data()))
        throw ToolError(std::string("--plot: no temporary folder for gnuplot's data: ") +
                        std::strerror(errno));
    const std::string dir = dirName.data();
    auto file = [&](const std::string& name) { return dir + "/" + name; };
    std::vector<std::string> made;
    // The folder goes however the drawing ends.
    struct CleanUp {
        // References, so files added to the list later are removed too. The object is declared
        // after both and is therefore destroyed before them. The files must go first, as rmdir
        // removes just an empty folder.
        const std::string& dir;
        std::vector<std::string>& made;
        ~CleanUp() {
            for (const auto& f : made)
                ::unlink(f.c_str());
            ::rmdir(dir.c_str());
        }
    } cleanUp{dir, made};
    // A data file cut short (a full temporary folder) would be drawn as if
    // the run had been shorter: each must be written whole.
    auto written = [&](std::ofstream& o, const std::string& path) {
        // Listed before the check, so a file that failed halfway is removed as well. Closing
        // flushes the last buffered data and can fail by itself, hence a test on each side of it.
        // EIO stands in when errno says nothing.
        made.push_back(path);
        const bool good = o.good();
        o.close();
        if (!good || o.fail())
            throw ToolError("--plot: cannot write gnuplot's data in " + dir + ": " +
                            std::strerror(errno ? errno : EIO));
    };

    // Waveform envelope and level, one file per stream that ran.
    struct Stream {
        const char* key;
        const char* label;
        const char* colour;
        const Envelope* e;
    };
    std::vector<Stream> streams;
    if (hasRender_) {
        streams.push_back({"played", "played (to the render pin)", "#1f77b4", &played_});
        streams.push_back({"speaker", "the headset's speaker got", "#d62728", &speaker_});
    }
    if (hasCapture_) {
        streams.push_back({"microphone", "the headset's microphone gave", "#ff7f0e", &microphone_});
        streams.push_back({"captured", "the capture pin delivered", "#2ca02c", &captured_});
    }
    for (const Stream& s : streams) {
        std::ofstream o(file(std::string(s.key) + ".dat"));
        // Time is the sum of the counts so far, not index times bucket size, because the last
        // bucket may be short.
        double t = 0;
        for (const auto& b : s.e->Buckets()) {
            o << t << ' ' << b.lo / 32768.0 << ' ' << b.hi / 32768.0 << '\n';
            t += static_cast<double>(b.count) / kRate;
        }
        written(o, file(std::string(s.key) + ".dat"));
        // The level over windows of at least 50 ms (400 samples), as a meter
        // shows it, each drawn at its window's middle.
        std::ofstream l(file(std::string(s.key) + ".level"));
        t = 0;
        double squares = 0;
        uint64_t count = 0;
        for (const auto& b : s.e->Buckets()) {
            squares += b.squares;
            count += b.count;
            // Whole buckets are added until there are enough samples. With buckets of 160 samples
            // a window closes at 480, lasts 60 ms and is drawn 30 ms after its start. Once a
            // single bucket holds 400 or more, each is a window of its own.
            if (count >= 400) {
                l << t + count / kRate / 2 << ' ' << Dbfs(squares, count) << '\n';
                t += count / kRate;
                squares = 0;
                count = 0;
            }
        }
        // What is left at the end is a shorter window, drawn so that the level reaches the end of
        // the stream.
        if (count)
            l << t + count / kRate / 2 << ' ' << Dbfs(squares, count) << '\n';
        written(l, file(std::string(s.key) + ".level"));
    }
    {
        std::ofstream o(file("position.dat"));
        for (const auto& p : positions_)
            o << p.seconds << ' ' << p.render * 1000.0 / (2 * kRate) << ' '
              << p.capture * 1000.0 / (2 * kRate) << '\n';
        if (positions_.empty())
            o << "0 0 0\n";
        written(o, file("position.dat"));
    }
    {
        // The step table as the driver applies it, every 1/8 dB from 0 to
        // -100 dB, and where each row's band ends.
        std::ofstream o(file("gain.dat"));
        for (int eighth = 0; eighth <= 800; ++eighth) {
            double db = -eighth / 8.0;
            // Levels are in 1/65536 dB: the fourth step, -0.5 dB, is -32768. The gain is in
            // 1/1024, so 512 is about -6 dB. A gain of zero has no logarithm and is written as
            // -100, below the plot's lower edge.
            LONG level = static_cast<LONG>(std::lround(db * 65536.0));
            LONG gain = GainForLevel(level);
            o << db << ' ' << (gain > 0 ? 20 * std::log10(gain / 1024.0) : -100) << ' ' << gain
              << '\n';
        }
        written(o, file("gain.dat"));
    }

    // The three plots over time share one time axis.
    double seconds = 0;
    for (const Stream& st : streams)
        seconds = std::max(seconds, st.e->Samples() / kRate);
    if (!positions_.empty())
        seconds = std::max(seconds, positions_.back().seconds);
    // A run that recorded nothing would give the empty range [0:0], so the axis gets one second.
    if (seconds <= 0)
        seconds = 1;
    // The picture comes on gnuplot's stdout, a pipe read here: gnuplot
    // does not report a write of its own that failed (a full folder), and
    // a file cut short would be taken for the picture.
    std::ostringstream g;
    g << "set terminal " << Terminal(path_) << "\n"
      << "set datafile separator ' '\n"
      << "set multiplot layout 4,1 title " << Quoted(title) << " font 'Sans,14'\n"
      << "set grid lc rgb '#dddddd'\n"
      << "set key outside right top\n"
      << "set lmargin 12\nset rmargin 34\n";
    // 1. The waveforms: each bucket's least and greatest sample.
    g << "set title 'Waveform (each column spans the least to the greatest sample it covers)'\n"
      << "set xlabel 'time (s)'\nset ylabel 'sample (full scale 1)'\nset yrange [-1.05:1.05]\n"
      << "set xrange [0:" << seconds << "]\n"
      << "set style fill transparent solid 0.35 noborder\n";
    // The first curve follows "plot " and the later ones a comma, which makes them one plot
    // command. One command fills one of the four places of the layout, so a plot without curves
    // still draws an empty "plot 0".
    std::string sep = "plot ";
    for (const Stream& s : streams) {
        g << sep << Quoted(file(std::string(s.key) + ".dat"))
          << " using 1:2:3 with filledcurves lc rgb '" << s.colour << "' title " << Quoted(s.label);
        sep = ", ";
    }
    if (streams.empty())
        g << "plot 0 notitle";
    g << "\n";
    // 2. The level.
    g << "set title 'Level over time (RMS over 50 ms windows; -100 is silence)'\n"
      << "set ylabel 'level (dBFS)'\nset yrange [-100:3]\nunset style\n";
    sep = "plot ";
    for (const Stream& s : streams) {
        g << sep << Quoted(file(std::string(s.key) + ".level"))
          << " using 1:2 with lines lw 1.5 lc rgb '" << s.colour << "' title " << Quoted(s.label);
        sep = ", ";
    }
    if (streams.empty())
        g << "plot 0 notitle";
    g << "\n";
    // 3. The position error.
    int64_t largest = 0;
    // Starts from zero and covers both pins; a pin that did not run has no curve of its own below.
    for (const auto& p : positions_)
        largest = std::max({largest, p.render, p.capture});
    char positionTitle[200];
    std::snprintf(positionTitle, sizeof positionTitle,
                  "Position error: |position - elapsed time x 16000 bytes/s| after each step "
                  "(largest %.3f ms)",
                  largest * 1000.0 / (2 * kRate));
    // With no error at all, the range is fixed at 0 to 1, since automatic scaling has nothing to
    // go by when all values are equal.
    g << "set title " << Quoted(positionTitle) << "\n"
      << "set ylabel 'error (ms)'\nset yrange [0:" << (largest > 0 ? "*" : "1") << "]\n";
    sep = "plot ";
    if (hasRender_) {
        g << sep << Quoted(file("position.dat"))
          << " using 1:2 with points pt 7 ps 0.4 lc rgb '#1f77b4' title 'render pin'";
        sep = ", ";
    }
    if (hasCapture_) {
        g << sep << Quoted(file("position.dat"))
          << " using 1:3 with points pt 6 ps 0.6 lc rgb '#2ca02c' title 'capture pin'";
        sep = ", ";
    }
    if (sep == "plot ")
        g << "plot 0 notitle";
    g << "\n";
    // 4. The gain step table.
    g << "set title 'Volume level to gain: the driver''s step table against the ideal curve'\n"
      << "set xlabel 'level asked (dB)'\nset ylabel 'gain applied (dB)'\nset xrange [-100:0]\nset "
         "yrange [-65:3]\n";
    // The volumes in force, asked and applied, marked on the table.
    {
        std::ofstream o(file("levels.dat"));
        int row = 0;
        for (const Level& l : levels_) {
            // A level at the lowest integer or below -100 dB lies outside the table's axis and
            // gets neither point nor label.
            if (l.level == INT32_MIN || l.level < -100 * 65536)
                continue;
            // The axis ends at 0 dB, so a level above it is marked at the edge, while its label
            // still names the level as set.
            double asked = std::min(0.0, l.level / 65536.0);
            LONG gain = GainForLevel(l.level);
            double applied = gain > 0 ? 20 * std::log10(gain / 1024.0) : -100;
            char text[120];
            std::snprintf(text, sizeof text, "%s %.1f dB -> gain %ld/1024 (%.1f dB)",
                          l.name.c_str(), l.level / 65536.0, static_cast<long>(gain), applied);
            ++row;
            // Right of the point when there is room, else left of it.
            g << "set label " << row << " " << Quoted(text) << " at " << asked << "," << applied
              << (asked < -50 ? " left offset 1," : " right offset -1,") << (row == 1 ? "1" : "-1")
              << " font 'Sans,9'\n";
            o << asked << ' ' << applied << '\n';
        }
        written(o, file("levels.dat"));
    }
    g << "plot x with lines lw 1 dt 2 lc rgb '#555555' title 'ideal: applied = asked', "
      << Quoted(file("gain.dat"))
      << " using 1:2 with steps lw 2 lc rgb '#9467bd' title 'step table (gain/1024)'";
    if (!levels_.empty())
        g << ", " << Quoted(file("levels.dat"))
          << " using 1:2 with points pt 7 ps 1.2 lc rgb '#ff7f0e' title 'in force for this run'";
    g << "\n"
      << "unset multiplot\n";
    std::string script = file("plot.gp");
    {
        std::ofstream o(script);
        o << g.str();
        written(o, script);
    }

    std::string gnuplot = FindGnuplot();
    std::string errPath = file("gnuplot.err");
    made.push_back(errPath);
    int pipeFds[2];
    // Close-on-exec keeps both original ends out of gnuplot; the copy made on descriptor 1 does
    // not inherit the flag and stays open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw ToolError(std::string("--plot: cannot start gnuplot: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Error messages go to a file, not a second pipe, so there is one stream to read and gnuplot
    // cannot block on the other.
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    std::vector<char*> argv = {const_cast<char*>(gnuplot.c_str()),
                               const_cast<char*>(script.c_str()), nullptr};
    // In a process group of its own: the ^C that asks the run to stop
    // reaches the whole group the tool runs in, and the run's picture is
    // still drawn (a second one ends the tool, and gnuplot with its pipe).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    // Returns the error number itself and does not report through errno. The pid is valid just
    // when it returns 0, so reading and waiting depend on that.
    int rc = posix_spawn(&pid, gnuplot.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // The parent's write end is closed by now; while it was open, read would never see the end of
    // the data. The pipe is emptied before waiting for gnuplot, because a picture larger than the
    // pipe's buffer would otherwise leave each waiting for the other.
    std::string picture;
    if (rc == 0) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            picture.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    if (rc == 0)
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    std::ifstream errIn(errPath);
    std::ostringstream errText;
    errText << errIn.rdbuf();
    // The picture counts only if gnuplot started, ended by itself with status 0 and sent
    // something. Otherwise the first 400 characters of its messages go into the error.
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || picture.empty()) {
        throw ToolError(
            "--plot: gnuplot could not draw the picture" +
            (errText.str().empty() ? std::string() : ": " + errText.str().substr(0, 400)));
    }
    // Reached with the whole picture in memory. For an output replaced atomically, a failure
    // before this point leaves the file already at the path as it was.
    out_->Write(picture.data(), picture.size());
    out_->Commit();
}

} // namespace scoaudio
