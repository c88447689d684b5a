/*
 * Turns audio files or piped bytes into 16-bit mono samples at the link rate, and writes such
 * samples back out. ReadAudio either copies the samples unchanged, when the input already has the
 * link's format, or takes them through float, mono, the resampler and Quantise in that order.
 * AudioOutput works in two stages: the constructor settles the format and creates a temporary
 * file, and Commit fills that file and renames it over the target. The names of temporary files
 * also sit in a fixed table shared with the signal handler, which unlinks whatever is still
 * registered there.
 */
#include "audio_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "cli.h"

namespace scoaudio {

namespace {

std::string ErrnoText() { return std::strerror(errno); }

// The lower-case text after the last dot, or "" without one. A dot before the last slash belongs
// to a directory, so "takes.d/one" has no extension while "takes.d/ONE.WAV" gives "wav".
std::string Extension(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

bool IsRawExtension(const std::string& ext) { return ext == "raw" || ext == "pcm" || ext == "s16" || ext == "sln"; }

// --- temporary outputs to remove when interrupted --------------------------

constexpr int kMaxPending = 8;
// Fixed storage instead of strings, because OnSignal reads it and a signal handler must not
// allocate or touch a std::string that may be half changed.
char g_pending[kMaxPending][4096];
volatile sig_atomic_t g_pendingUsed[kMaxPending];

// Returns the slot taken, or -1 when all slots are in use or the path with its terminator does not
// fit. The caller can still go on after -1, but a signal will then leave that file behind.
int RegisterPending(const std::string& path) {
    for (int i = 0; i < kMaxPending; ++i) {
        if (!g_pendingUsed[i] && path.size() < sizeof g_pending[i]) {
            std::memcpy(g_pending[i], path.c_str(), path.size() + 1);
            // Set after the copy, so that a signal arriving in between does not make the handler
            // unlink a half-written name.
            g_pendingUsed[i] = 1;
            return i;
        }
    }
    return -1;
}

void UnregisterPending(int slot) {
    if (slot >= 0) g_pendingUsed[slot] = 0;
}

// Restores the default action before raising the signal again, so the process still ends with the
// status of that signal. The signal is blocked while its handler runs, so the raised one is
// delivered when this returns.
void OnSignal(int sig) {
    for (int i = 0; i < kMaxPending; ++i)
        if (g_pendingUsed[i]) ::unlink(g_pending[i]);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Container and encoding are masked apart because libsndfile looks up one or the other, not the
// combined value. An unknown container reads "audio", and an unknown encoding is left out.
std::string SfFormatName(int format) {
    SF_FORMAT_INFO major{};
    major.format = format & SF_FORMAT_TYPEMASK;
    SF_FORMAT_INFO sub{};
    sub.format = format & SF_FORMAT_SUBMASK;
    std::string name = sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.name
                           ? major.name
                           : "audio";
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof sub) == 0 && sub.name) name += std::string(", ") + sub.name;
    return name;
}

std::string Channels(int n) { return n == 1 ? "mono" : n == 2 ? "stereo" : std::to_string(n) + " channels"; }

// The output format a file name asks for.
int OutputFormat(const std::string& path) {
    std::string ext = Extension(path);
    struct Row {
        const char* ext;
        int format;
    };
    static const Row rows[] = {
        {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},   {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},   {"oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},    {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},  {"au", SF_FORMAT_AU | SF_FORMAT_PCM_16},
        {"snd", SF_FORMAT_AU | SF_FORMAT_PCM_16},    {"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16},
        {"w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16},   {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
        {"raw", SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
        {"pcm", SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
        {"s16", SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
        {"sln", SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
    };
    for (const auto& r : rows) {
        if (ext == r.ext) {
            // Which codecs exist depends on how libsndfile was built, so the row is tested with
            // the rate and channel count that Commit will use. AudioOutput thus refuses a format
            // before it creates a file.
            SF_INFO info{};
            info.samplerate = kLinkRate;
            info.channels = 1;
            info.format = r.format;
            if (!sf_format_check(&info))
                throw ToolError("cannot write " + path + ": this libsndfile cannot write ." + ext + " files");
            return r.format;
        }
    }
    throw ToolError("unknown output format " + (ext.empty() ? std::string("(no extension)") : "'." + ext + "'") +
                    " for " + path + ": use .wav, .flac, .ogg, .opus, .aiff, .au, .caf, .raw, or - for raw PCM on stdout");
}

std::vector<int16_t> ReadRawFd(int fd, const std::string& what) {
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ToolError("cannot read " + what + ": " + ErrnoText());
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    // The division drops an odd last byte: 5 bytes give 2 samples. The bytes 0x34 0x12 join to
    // 0x1234, and 0xFF 0xFF becomes -1 through the cast.
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return samples;
}

// Scales full range to 16 bits: 0.5 gives 16384. 1.0 would give 32768, one more than int16_t
// holds, so the clamp must come before the cast; resampling can also overshoot the range.
int16_t Quantise(float x) {
    float v = std::nearbyint(x * 32768.0f);
    return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

}  // namespace

AudioInput ReadAudio(const std::string& path) {
    AudioInput in;
    if (path == "-") {
        if (::isatty(0)) throw ToolError("refusing to read raw audio from a terminal: pipe it in, or give a file");
        in.source = "stdin";
        in.formatName = "raw 16-bit little-endian PCM, 8000 Hz, mono";
        in.samples = ReadRawFd(0, "stdin");
        if (in.samples.empty()) throw ToolError("no audio on stdin");
        return in;
    }
    in.source = path;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw ToolError("cannot read " + path + ": " + ErrnoText());
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw ToolError("cannot read " + path + ": it is a directory");
    }
    SF_INFO info{};
    std::string ext = Extension(path);
    if (IsRawExtension(ext)) {
        // Headerless PCM says nothing about itself: it is the link's format.
        info.samplerate = kLinkRate;
        info.channels = 1;
        info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    }
    // SF_TRUE hands the descriptor over to libsndfile, so each later sf_close closes the file too.
    // For files with a header, info is still zero here and the library fills it in.
    SNDFILE* sf = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (!sf) {
        std::string why = sf_strerror(nullptr);
        throw ToolError("cannot read " + path + ": not an audio file of a known type (" + why + ")");
    }
    in.sourceRate = info.samplerate;
    in.sourceChannels = info.channels;
    char desc[160];
    std::snprintf(desc, sizeof desc, ", %d Hz, %s", info.samplerate, Channels(info.channels).c_str());
    in.formatName = SfFormatName(info.format) + desc;
    // Must precede the buffer sizes below, where a negative count would turn into a huge size_t,
    // and the divisions by channels and rate.
    if (info.frames <= 0 || info.channels <= 0 || info.samplerate <= 0) {
        sf_close(sf);
        throw ToolError(path + " holds no audio");
    }
    // The container does not matter here: a mono 8000 Hz FLAC with 16-bit samples also qualifies
    // and is copied bit for bit. An 8000 Hz A-law file does not, and goes through float.
    bool exact = info.samplerate == kLinkRate && info.channels == 1 && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    if (exact) {
        in.samples.resize(static_cast<size_t>(info.frames));
        sf_count_t got = sf_readf_short(sf, in.samples.data(), info.frames);
        // Cuts the buffer to what was really read, since a truncated file can hold fewer frames
        // than its header says; an error result counts as none.
        in.samples.resize(static_cast<size_t>(std::max<sf_count_t>(got, 0)));
        sf_close(sf);
        if (in.samples.empty()) throw ToolError(path + " holds no audio");
        return in;
    }
    // Mix to mono first, as the engine's down-mix does, then resample.
    std::vector<float> frames(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_count_t got = sf_readf_float(sf, frames.data(), info.frames);
    sf_close(sf);
    if (got <= 0) throw ToolError(path + " holds no audio");
    // Sized by the frames read and not by info.frames, so a short file does not gain silence at
    // its end.
    std::vector<float> mono(static_cast<size_t>(got));
    for (size_t i = 0; i < mono.size(); ++i) {
        float sum = 0;
        // Samples are interleaved, so channel c of frame i lies at i * channels + c. Dividing the
        // sum by the channel count keeps the mix in range: 0.5 and -0.25 give 0.125.
        for (int c = 0; c < info.channels; ++c) sum += frames[i * static_cast<size_t>(info.channels) + static_cast<size_t>(c)];
        mono[i] = sum / static_cast<float>(info.channels);
    }
    std::vector<float> out;
    if (info.samplerate != kLinkRate) {
        // Room for the expected length plus 16 samples of slack: 44100 frames at 44100 Hz make
        // 8016. The buffer is cut to the count that soxr reports in done.
        size_t outLen = static_cast<size_t>(std::ceil(static_cast<double>(mono.size()) * kLinkRate / info.samplerate)) + 16;
        out.resize(outLen);
        size_t done = 0;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t err = soxr_oneshot(info.samplerate, kLinkRate, 1, mono.data(), mono.size(), nullptr, out.data(),
                                        out.size(), &done, &io, &q, nullptr);
        if (err) throw ToolError("cannot resample " + path + ": " + err);
        out.resize(done);
    } else {
        out = std::move(mono);
    }
    in.samples.resize(out.size());
    for (size_t i = 0; i < out.size(); ++i) in.samples[i] = Quantise(out[i]);
    if (in.samples.empty()) throw ToolError(path + " holds no audio");
    in.converted = true;
    std::string steps;
    if (info.channels != 1) steps += Channels(info.channels) + " mixed to mono, ";
    if (info.samplerate != kLinkRate) steps += "resampled " + std::to_string(info.samplerate) + " -> 8000 Hz with libsoxr, ";
    // Added on this whole path, so it is the only step named for a mono 8000 Hz float file, while
    // the other two depend on the input.
    steps += "quantised to 16-bit";
    in.conversion = steps;
    return in;
}

AudioOutput::AudioOutput(const std::string& path) : path_(path) {
    if (path == "-") {
        if (::isatty(1)) throw ToolError("refusing to write raw audio to a terminal: redirect stdout, or give a file");
        formatName_ = "raw 16-bit little-endian PCM on stdout";
        // Here fd_ stays -1 and tmp_ empty, so the destructor has nothing to close or unlink.
        return;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw ToolError("cannot write " + path + ": it is a directory");
    sfFormat_ = OutputFormat(path);
    formatName_ = SfFormatName(sfFormat_);
    std::string dir = ".";
    std::string base = path;
    // The temporary file must lie in the target's own directory, because rename cannot cross file
    // systems. For "out/a.wav" it is "out/.a.wav.part-" and six characters chosen by mkstemp.
    if (size_t slash = path.rfind('/'); slash != std::string::npos) {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        base = path.substr(slash + 1);
    }
    std::string tmp = dir + "/." + base + ".part-XXXXXX";
    // mkstemp writes the chosen name into its argument, so it needs a writable, terminated copy.
    // It creates the file for its owner alone, which is why the mode is widened afterwards.
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) throw ToolError("cannot write " + path + ": " + ErrnoText());
    tmp_ = name.data();
    // The slot is not kept; the destructor finds the entry again by comparing names.
    RegisterPending(tmp_);
    ::fchmod(fd_, 0644);
}

// The name leaves the table only after the unlink, so a signal in between still finds it. After a
// commit the old name no longer exists, and only the table entry has to go.
AudioOutput::~AudioOutput() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !tmp_.empty()) ::unlink(tmp_.c_str());
    for (int i = 0; i < kMaxPending; ++i)
        if (g_pendingUsed[i] && tmp_ == g_pending[i]) UnregisterPending(i);
}

void AudioOutput::Commit(const std::vector<int16_t>& samples) {
    if (path_ == "-") {
        std::vector<uint8_t> bytes(samples.size() * 2);
        for (size_t i = 0; i < samples.size(); ++i) {
            // Splitting by hand gives little-endian output on any host: -2 is 0xFFFE and goes out
            // as FE FF.
            bytes[2 * i] = static_cast<uint8_t>(samples[i]);
            bytes[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(samples[i]) >> 8);
        }
        const uint8_t* p = bytes.data();
        size_t left = bytes.size();
        // A write to a pipe may take only part of the data, so the loop goes on from where it
        // stopped.
        while (left > 0) {
            ssize_t n = ::write(1, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw ToolError("cannot write raw audio to stdout: " + ErrnoText());
            p += n;
            left -= static_cast<size_t>(n);
        }
        committed_ = true;
        return;
    }
    SF_INFO info{};
    info.samplerate = kLinkRate;
    info.channels = 1;
    info.format = sfFormat_;
    // SF_FALSE keeps fd_ open after sf_close, because the fsync below still needs it.
    SNDFILE* sf = sf_open_fd(fd_, SFM_WRITE, &info, SF_FALSE);
    if (!sf) throw ToolError("cannot write " + path_ + ": " + sf_strerror(nullptr));
    // An empty vector may have a null data pointer, so the write is skipped; the file then gets
    // its header and no samples.
    sf_count_t put = samples.empty() ? 0 : sf_writef_short(sf, samples.data(), static_cast<sf_count_t>(samples.size()));
    // Closing can still write buffered data and the final header, so its result counts as much as
    // the number of frames written.
    int closed = sf_close(sf);
    if (put != static_cast<sf_count_t>(samples.size()) || closed != 0)
        throw ToolError("cannot write " + path_ + ": " + (errno ? ErrnoText() : std::string("libsndfile failed")));
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (::fsync(fd_) != 0) throw ToolError("cannot write " + path_ + ": " + ErrnoText());
    int fd = fd_;
    // Cleared before the close, so that the destructor does not close the same number again if
    // this one fails.
    fd_ = -1;
    if (::close(fd) != 0) throw ToolError("cannot write " + path_ + ": " + ErrnoText());
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) throw ToolError("cannot write " + path_ + ": " + ErrnoText());
    // Set after the rename has succeeded; a throw from any step above leaves it false, and the
    // destructor removes the temporary file.
    committed_ = true;
}

void WriteAudio(const std::string& path, const std::vector<int16_t>& samples) {
    AudioOutput out(path);
    out.Commit(samples);
}

int RememberTemporaryFile(const std::string& path) { return RegisterPending(path); }

void ForgetTemporaryFile(int slot) { UnregisterPending(slot); }

// With no flags set, a signal stays blocked during its own handler, which OnSignal relies on when
// it raises the signal again.
void InstallCleanupOnSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace scoaudio
