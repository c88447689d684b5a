#include "sound_files.h"

#include <fcntl.h>
#include <poll.h>
#include <soxr.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "cli.h"
#include "report.h"
#include "signals.h"

namespace scoaudio {

namespace {

// Frames read from the input at a time: the memory a stream holds does not
// depend on its length, only on this.
constexpr size_t kBlockFrames = 512;
// A file already at the link's format is copied through in larger blocks:
// nothing waits on them, and each costs libsndfile a call.
constexpr size_t kExactFileBlockFrames = 8192;

std::string ErrnoText() {
    return std::strerror(errno);
}

std::string Extension(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    std::string ext = path.substr(dot + 1);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

bool IsRawExtension(const std::string& ext) {
    return ext == "raw" || ext == "pcm" || ext == "s16" || ext == "sln";
}

std::string SfFormatName(int format) {
    SF_FORMAT_INFO major{};
    major.format = format & SF_FORMAT_TYPEMASK;
    SF_FORMAT_INFO sub{};
    sub.format = format & SF_FORMAT_SUBMASK;
    std::string name =
        sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.name
            ? major.name
            : "audio";
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof sub) == 0 && sub.name)
        name += std::string(", ") + sub.name;
    return name;
}

std::string Channels(int n) {
    return n == 1 ? "mono" : n == 2 ? "stereo" : std::to_string(n) + " channels";
}

// Bytes a sample of a subformat takes, 0 for the compressed ones.
int SampleBytes(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW: return 1;
        case SF_FORMAT_PCM_16: return 2;
        case SF_FORMAT_PCM_24: return 3;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: return 4;
        case SF_FORMAT_DOUBLE: return 8;
        default: return 0;
    }
}

struct OutputRow {
    const char* ext;
    int format;
};

const OutputRow kOutputRows[] = {
    {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
    {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
    {"aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
    {"au", SF_FORMAT_AU | SF_FORMAT_PCM_16},
    {"snd", SF_FORMAT_AU | SF_FORMAT_PCM_16},
    {"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16},
    {"w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16},
    {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
    {"raw", SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
    {"pcm", SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
    {"s16", SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
    {"sln", SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
};

// The output format a file name asks for; 0 when the name has none.
int OutputFormat(const std::string& path) {
    std::string ext = Extension(path);
    for (const auto& r : kOutputRows) {
        if (ext == r.ext) {
            SF_INFO info{};
            info.samplerate = kLinkRate;
            info.channels = 1;
            info.format = r.format;
            if (!sf_format_check(&info))
                throw ToolError("cannot write " + path + ": this libsndfile cannot write ." + ext +
                                " files");
            return r.format;
        }
    }
    return 0;
}

[[noreturn]] void UnknownOutputFormat(const std::string& path) {
    std::string ext = Extension(path);
    throw ToolError(
        "unknown output format " +
        (ext.empty() ? std::string("(no extension)") : "'." + ext + "'") + " for " + path +
        ": use .wav, .flac, .ogg, .opus, .aiff, .au, .caf, .raw, or - for raw PCM on stdout");
}

// --- byte sources ------------------------------------------------------------

class FdSource final : public ByteSource {
public:
    FdSource(int fd, bool owned) : fd_(fd), owned_(owned) {
        struct stat st;
        seekable_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::lseek(fd, 0, SEEK_CUR) >= 0;
        if (seekable_) {
            length_ = st.st_size;
            pos_ = ::lseek(fd, 0, SEEK_CUR);
        }
    }
    ~FdSource() override {
        if (owned_)
            ::close(fd_);
    }

    size_t Read(void* out, size_t size) override {
        auto* p = static_cast<uint8_t*>(out);
        if (seekable_)
            return ReadFile(p, size);
        size_t done = 0;
        // A pipe read twice: the kept first bytes come first.
        if (!seekable_ && pos_ < streamPos_) {
            if (!historyWhole_)
                return 0; // cannot happen: Seek refuses it
            size_t n = static_cast<size_t>(
                std::min<int64_t>(streamPos_ - pos_, static_cast<int64_t>(size)));
            std::memcpy(p, history_.data() + pos_, n);
            done += n;
            pos_ += static_cast<int64_t>(n);
        }
        if (pos_ > streamPos_ && !SkipTo(pos_))
            return done;
        while (done < size) {
            // Once a stop is asked, a pipe that waits is not waited for:
            // the stream is ending, and its writer may give nothing more.
            if (StopRequested())
                break;
            const size_t n = ReadOnce([&] { return ::read(fd_, p + done, size - done); });
            if (n == 0)
                break;
            Took(p + done, n);
            done += n;
        }
        return done;
    }

    int64_t Seek(int64_t offset, int whence) override {
        if (seekable_) {
            // Reads do not move the descriptor's offset: ours is pos_.
            if (whence == SEEK_CUR) {
                offset += pos_;
                whence = SEEK_SET;
            }
            off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
            if (at < 0)
                return -1;
            pos_ = at;
            return at;
        }
        int64_t want = whence == SEEK_SET ? offset : whence == SEEK_CUR ? pos_ + offset : -1;
        if (want < 0)
            return -1;
        if (want <= streamPos_) {
            if (!historyWhole_ && want < streamPos_)
                return -1;
            pos_ = want;
            return pos_;
        }
        // Forward over bytes not read yet: read and passed over, in the
        // header pass (which may come back) only once something is read
        // there.
        pos_ = want;
        if (headerPass)
            return pos_;
        return SkipTo(want) ? pos_ : -1;
    }

    int64_t Tell() const override { return pos_; }
    int64_t Length() const override { return seekable_ ? length_ : -1; }
    bool Seekable() const override { return seekable_; }

    bool Ready(size_t bytes) override {
        if (seekable_ || pos_ < streamPos_)
            return true;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return false;
        if (p.revents & (POLLHUP | POLLERR))
            return true; // the end, or what is left before it
        int avail = 0;
        return ::ioctl(fd_, FIONREAD, &avail) != 0 || static_cast<size_t>(avail) >= bytes;
    }

private:
    // A pipe read on to TARGET, past what is read yet: false at its end.
    // In the header pass a look further on than the start kept can reach
    // finds nothing (as a file's end would), and reads nothing: libsndfile
    // comes back to the data after it, which is still to come.
    bool SkipTo(int64_t target) {
        if (headerPass && historyWhole_ &&
            history_.size() + static_cast<uint64_t>(target - streamPos_) > kHistory) {
            lookedBeyondStart = true;
            return false;
        }
        pos_ = streamPos_;
        uint8_t buf[4096];
        while (pos_ < target) {
            if (StopRequested())
                return false;
            const size_t want = static_cast<size_t>(
                std::min<int64_t>(target - pos_, static_cast<int64_t>(sizeof buf)));
            const size_t n = ReadOnce([&] { return ::read(fd_, buf, want); });
            if (n == 0)
                return false;
            Took(buf, n);
        }
        return true;
    }

    // One read of the input, tried again when a signal interrupts it: the
    // bytes it gave, 0 at the input's end, and 0 as well once a stop is
    // asked (the stream is ending anyway).
    template <typename Call>
    static size_t ReadOnce(Call call) {
        for (;;) {
            const ssize_t n = call();
            if (n >= 0)
                return static_cast<size_t>(n);
            if (errno != EINTR)
                throw ToolError("cannot read the input: " + ErrnoText());
            if (StopRequested())
                return 0;
        }
    }

    // A file is read in large blocks at the offset asked for, whatever size
    // libsndfile asks for at a time: a block is one system call instead of
    // a dozen.
    size_t ReadFile(uint8_t* p, size_t size) {
        size_t done = 0;
        while (done < size) {
            if (pos_ >= blockAt_ && pos_ < blockAt_ + static_cast<int64_t>(blockLength_)) {
                const size_t at = static_cast<size_t>(pos_ - blockAt_);
                const size_t n = std::min(size - done, blockLength_ - at);
                std::memcpy(p + done, block_.data() + at, n);
                done += n;
                pos_ += static_cast<int64_t>(n);
                continue;
            }
            // Asked for more than a block: straight into the caller's memory.
            const bool direct = size - done >= kBlock;
            if (!direct && block_.empty())
                block_.resize(kBlock);
            uint8_t* into = direct ? p + done : block_.data();
            const size_t want = direct ? size - done : kBlock;
            const size_t n =
                ReadOnce([&] { return ::pread64(fd_, into, want, static_cast<off64_t>(pos_)); });
            if (n == 0)
                break;
            if (direct) {
                done += n;
                pos_ += static_cast<int64_t>(n);
            } else {
                blockAt_ = pos_;
                blockLength_ = n;
            }
        }
        delivered += done;
        return done;
    }

    // Bytes newly read from the descriptor: a pipe keeps its first ones so
    // that a header can be parsed again from its start.
    void Took(const uint8_t* data, size_t n) {
        delivered += n;
        if (!seekable_ && historyWhole_) {
            if (history_.size() + n <= kHistory)
                history_.insert(history_.end(), data, data + n);
            else {
                historyWhole_ = false;
                history_.clear();
                history_.shrink_to_fit();
            }
        }
        pos_ += static_cast<int64_t>(n);
        if (!seekable_)
            streamPos_ = pos_;
    }

    static constexpr size_t kHistory = 1 << 20;
    static constexpr size_t kBlock = 64 * 1024;
    int fd_;
    bool owned_;
    bool seekable_ = false;
    int64_t length_ = -1;
    int64_t pos_ = 0;
    int64_t streamPos_ = 0; // a pipe's bytes read so far
    std::vector<uint8_t> history_;
    bool historyWhole_ = true;
    std::vector<uint8_t> block_; // a file's bytes from blockAt_ on
    int64_t blockAt_ = 0;
    size_t blockLength_ = 0;
};

class MemorySource final : public ByteSource {
public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    size_t Read(void* out, size_t size) override {
        size_t n = std::min(size, size_ - at_);
        if (n)
            std::memcpy(out, data_ + at_, n);
        at_ += n;
        delivered = std::max<uint64_t>(delivered, at_);
        return n;
    }
    int64_t Seek(int64_t offset, int whence) override {
        int64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? static_cast<int64_t>(at_)
                                            : static_cast<int64_t>(size_);
        int64_t want = base + offset;
        if (want < 0 || want > static_cast<int64_t>(size_))
            return -1;
        at_ = static_cast<size_t>(want);
        return want;
    }
    int64_t Tell() const override { return static_cast<int64_t>(at_); }
    int64_t Length() const override { return static_cast<int64_t>(size_); }
    bool Seekable() const override { return true; }

private:
    const uint8_t* data_;
    size_t size_, at_ = 0;
};

// libsndfile's virtual I/O onto a ByteSource. A source of unknown length
// claims a very long one: libsndfile then reads to the real end.
// (A tebibyte: days of audio, and small enough that no frame count made from
// it overflows.)
constexpr sf_count_t kUnknownLength = sf_count_t{1} << 40;

sf_count_t VioLength(void* user) {
    int64_t n = static_cast<ByteSource*>(user)->Length();
    return n < 0 ? kUnknownLength : n;
}
sf_count_t VioSeek(sf_count_t offset, int whence, void* user) {
    return static_cast<ByteSource*>(user)->Seek(offset, whence);
}
sf_count_t VioRead(void* ptr, sf_count_t count, void* user) {
    if (count <= 0)
        return 0;
    try {
        return static_cast<sf_count_t>(
            static_cast<ByteSource*>(user)->Read(ptr, static_cast<size_t>(count)));
    } catch (const ToolError& e) {
        static_cast<ByteSource*>(user)->error = e.what();
        return 0; // libsndfile sees the end; the reader reports the error
    }
}
sf_count_t VioWrite(const void*, sf_count_t, void*) {
    return 0;
}
sf_count_t VioTell(void* user) {
    return static_cast<ByteSource*>(user)->Tell();
}

SF_VIRTUAL_IO g_vio = {VioLength, VioSeek, VioRead, VioWrite, VioTell};

// What the first bytes of a stream say it is: a container libsndfile reads,
// or nothing (raw PCM).
bool LooksLikeContainer(const uint8_t* b, size_t n) {
    static const char* const kMagic[] = {"RIFF", "RIFX", "RF64", "BW64", "FORM", ".snd", "dns.",
                                         "fLaC", "OggS", "caff", "riff", "wvpk", "ID3"};
    for (const char* m : kMagic) {
        size_t len = std::strlen(m);
        if (n >= len && std::memcmp(b, m, len) == 0)
            return true;
    }
    return false;
}

int16_t Quantise(float x, uint64_t& clipped) {
    // In range, the rounding to nearest (ties to even, as nearbyint in the
    // default mode) is done by the float addition of 1.5 * 2^23, whose unit
    // in the last place is 1; the store to a float takes the one rounding
    // even where the arithmetic is wider (x87). No call of libm.
    const float scaled = x * 32768.0f;
    if (scaled >= -32768.5f && scaled < 32767.5f) {
        constexpr float kRound = 12582912.0f;
        volatile float rounded = scaled + kRound;
        return static_cast<int16_t>(static_cast<int>(rounded - kRound));
    }
    if (std::isnan(x)) {
        ++clipped;
        return 0;
    }
    float v = std::nearbyint(x * 32768.0f);
    if (v > 32767.0f) {
        ++clipped;
        return 32767;
    }
    if (v < -32768.0f) {
        ++clipped;
        return -32768;
    }
    return static_cast<int16_t>(v);
}

} // namespace

std::unique_ptr<ByteSource> FdByteSource(int fd, bool owned) {
    return std::make_unique<FdSource>(fd, owned);
}

std::unique_ptr<ByteSource> MemoryByteSource(const uint8_t* data, size_t size) {
    return std::make_unique<MemorySource>(data, size);
}

RawFormat ParseRawFormat(const std::string* format, const std::string* rate,
                         const std::string* channels) {
    RawFormat r;
    if (format) {
        struct Row {
            const char* name;
            int sf;
        };
        static const Row rows[] = {
            {"s8", SF_FORMAT_PCM_S8},
            {"u8", SF_FORMAT_PCM_U8},
            {"s16_le", SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
            {"s16_be", SF_FORMAT_PCM_16 | SF_ENDIAN_BIG},
            {"s24_3le", SF_FORMAT_PCM_24 | SF_ENDIAN_LITTLE},
            {"s24_3be", SF_FORMAT_PCM_24 | SF_ENDIAN_BIG},
            {"s32_le", SF_FORMAT_PCM_32 | SF_ENDIAN_LITTLE},
            {"s32_be", SF_FORMAT_PCM_32 | SF_ENDIAN_BIG},
            {"float_le", SF_FORMAT_FLOAT | SF_ENDIAN_LITTLE},
            {"float_be", SF_FORMAT_FLOAT | SF_ENDIAN_BIG},
            {"float64_le", SF_FORMAT_DOUBLE | SF_ENDIAN_LITTLE},
            {"float64_be", SF_FORMAT_DOUBLE | SF_ENDIAN_BIG},
            {"mu_law", SF_FORMAT_ULAW},
            {"a_law", SF_FORMAT_ALAW},
        };
        std::string f = *format;
        for (char& c : f)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const Row* found = nullptr;
        for (const auto& row : rows)
            if (f == row.name)
                found = &row;
        if (!found)
            throw ToolError("unknown raw format '" + *format +
                            "': give S8, U8, S16_LE, S16_BE, S24_3LE, S24_3BE, S32_LE, S32_BE, "
                            "FLOAT_LE, FLOAT_BE, "
                            "FLOAT64_LE, FLOAT64_BE, MU_LAW or A_LAW");
        r.sfFormat = found->sf;
        r.name = *format;
        for (char& c : r.name)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (rate)
        r.rate = static_cast<int>(ParseInteger(*rate, "--rate", kMinInputRate, kMaxInputRate));
    if (channels)
        r.channels = static_cast<int>(ParseInteger(*channels, "--channels", 1, kMaxInputChannels));
    return r;
}

struct AudioReader::Resampler {
    soxr_t soxr = nullptr;
    ~Resampler() {
        if (soxr)
            soxr_delete(soxr);
    }
};

std::unique_ptr<AudioReader> AudioReader::Open(const std::string& path, const RawFormat& raw,
                                               bool rawGiven) {
    if (path == "-") {
        if (::isatty(0))
            throw ToolError(
                "refusing to read raw audio from a terminal: pipe it in, or give a file");
        return std::make_unique<AudioReader>(FdByteSource(0, false), "stdin", raw, false, rawGiven);
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw ToolError("cannot read " + path + ": " + ErrnoText());
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw ToolError("cannot read " + path + ": it is a directory");
    }
    // The reader's name "stdin" means standard input: a file of that name
    // is named by its path, so that it is read as the file it is.
    return std::make_unique<AudioReader>(FdByteSource(fd, true), path == "stdin" ? "./stdin" : path,
                                         raw, IsRawExtension(Extension(path)), rawGiven);
}

AudioReader::AudioReader(std::unique_ptr<ByteSource> bytes, const std::string& name,
                         const RawFormat& raw, bool forceRaw, bool rawGiven)
    : bytes_(std::move(bytes)), source_(name) {
    bool asRaw = forceRaw;
    if (!forceRaw) {
        // A stream says what it is in its first bytes, or is raw PCM.
        uint8_t head[12] = {};
        size_t n = bytes_->Read(head, sizeof head);
        if (bytes_->Seek(0, SEEK_SET) != 0)
            throw ToolError("cannot read " + source_ + ": it cannot be read from its start");
        if (n == 0)
            throw ToolError(source_ == "stdin" ? "no audio on stdin" : source_ + " holds no audio");
        asRaw = !LooksLikeContainer(head, n) && (source_ == "stdin" || rawGiven);
        if (!asRaw && rawGiven && LooksLikeContainer(head, n))
            Warn(source_ + " has a header that says what it holds: --rate, --channels and --format "
                           "are not used");
    }
    // A header refused after libsndfile opened the stream throws out of the
    // constructor, where the destructor does not run: the handle is closed
    // here.
    try {
        OpenSndfile(raw, asRaw);
    } catch (...) {
        if (sf_)
            sf_close(sf_);
        sf_ = nullptr;
        throw;
    }
}

AudioReader::~AudioReader() {
    if (sf_)
        sf_close(sf_);
}

void AudioReader::OpenSndfile(const RawFormat& raw, bool asRaw) {
    raw_ = asRaw;
    info_ = SF_INFO{};
    if (asRaw) {
        info_.samplerate = raw.rate;
        info_.channels = raw.channels;
        info_.format = SF_FORMAT_RAW | raw.sfFormat;
    }
    const SF_INFO asked = info_;
    bytes_->headerPass = true;
    sf_ = sf_open_virtual(&g_vio, SFM_READ, &info_, bytes_.get());
    bytes_->headerPass = false;
    if (!sf_ && bytes_->lookedBeyondStart && bytes_->Seek(0, SEEK_SET) == 0) {
        // The header goes on past the kept start (an MP3's tag of a few
        // megabytes, say) and libsndfile jumps there for good: read on to it.
        info_ = asked;
        sf_ = sf_open_virtual(&g_vio, SFM_READ, &info_, bytes_.get());
    }
    if (!sf_) {
        std::string why = sf_strerror(nullptr);
        throw ToolError("cannot read " + source_ + ": not an audio file of a known type (" + why +
                        ")");
    }
    // Nothing the header says is trusted before it is checked: the sizes
    // below are computed from these.
    if (info_.channels < 1 || info_.channels > kMaxInputChannels)
        throw ToolError(source_ + " claims " + std::to_string(info_.channels) +
                        " channels; the tool takes 1 to " + std::to_string(kMaxInputChannels));
    if (info_.samplerate < kMinInputRate || info_.samplerate > kMaxInputRate)
        throw ToolError(source_ + " has a sample rate of " + std::to_string(info_.samplerate) +
                        " Hz; the tool converts from 1000 Hz to 1000000 Hz");
    const int sampleBytes = SampleBytes(info_.format);
    // libsndfile's own "length unknown" (an Ogg stream on a pipe).
    if (info_.frames == std::numeric_limits<sf_count_t>::max())
        info_.frames = -1;
    if (info_.frames > 0) {
        // 64-bit throughout: a frame count times the frame's bytes must fit.
        const int64_t limit =
            std::numeric_limits<int64_t>::max() / (8 * static_cast<int64_t>(info_.channels));
        if (info_.frames > limit)
            throw ToolError(source_ + " claims " + std::to_string(info_.frames) +
                            " frames, more than any file holds");
    }
    if (raw_) {
        frameBytes_ = static_cast<size_t>(sampleBytes) * static_cast<size_t>(info_.channels);
    } else if (info_.frames >= 0) {
        claimedFrames_ = info_.frames;
        if (!bytes_->Seekable() && sampleBytes > 0) {
            int64_t bytes = info_.frames * sampleBytes * info_.channels;
            // A pipe's writer cannot know the length up front: a 32-bit size
            // at or near its largest value says "to the end of the stream",
            // and a length libsndfile took from the pipe's is none.
            if ((bytes >= 0x7FFF0000LL && bytes <= 0xFFFFFFFFLL) ||
                bytes >= kUnknownLength - (int64_t{1} << 24))
                claimedFrames_ = -1;
        }
    }
    if (claimedFrames_ == 0 && bytes_->Seekable())
        throw ToolError(source_ + " holds no audio");
    if (!raw_ && bytes_->Seekable()) {
        // A file's length is known, so libsndfile reads only what it holds
        // and says in its log where the header promised more.
        std::vector<char> log(8192);
        sf_command(sf_, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size() - 1));
        std::istringstream lines(std::string(log.data()));
        for (std::string line; std::getline(lines, line);) {
            bool shortData = (line.rfind("data", 0) == 0 || line.rfind("SSND", 0) == 0) &&
                             line.find("should be") != std::string::npos;
            if (shortData || line.find("> file length") != std::string::npos ||
                line.find("not equal to frame count") != std::string::npos) {
                while (!line.empty() && (line[0] == '*' || line[0] == ' '))
                    line.erase(0, 1);
                headerPromise_ = line;
                break;
            }
        }
    }
    char desc[160];
    std::snprintf(desc, sizeof desc, ", %d Hz, %s", info_.samplerate,
                  Channels(info_.channels).c_str());
    formatName_ = (raw_ ? "raw " + raw.name + " PCM" : SfFormatName(info_.format)) + desc;
    exact_ = info_.samplerate == kLinkRate && info_.channels == 1 &&
             (info_.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    exactBlock_ = bytes_->Seekable() ? kExactFileBlockFrames : kBlockFrames;
    if (!exact_) {
        converted_ = true;
        std::string steps;
        if (info_.channels != 1)
            steps += Channels(info_.channels) + " mixed to mono, ";
        if (info_.samplerate != kLinkRate)
            steps += "resampled " + std::to_string(info_.samplerate) + " -> 8000 Hz with libsoxr, ";
        steps += "quantised to 16-bit";
        conversion_ = steps;
        frames_.resize(kBlockFrames * static_cast<size_t>(info_.channels));
        mono_.resize(kBlockFrames);
        if (info_.samplerate != kLinkRate) {
            resampler_ = std::make_unique<Resampler>();
            soxr_error_t err = nullptr;
            soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
            resampler_->soxr = soxr_create(info_.samplerate, kLinkRate, 1, &err, &io, &q, nullptr);
            if (err || !resampler_->soxr)
                throw ToolError("cannot resample " + source_ + ": " +
                                (err ? err : "libsoxr failed"));
            // Up to 8 samples out for each one in (1000 Hz in), and its tail.
            resampled_.resize(kBlockFrames * (kLinkRate / kMinInputRate) + 256);
        }
    }
}

double AudioReader::KnownSeconds() const {
    if (claimedFrames_ <= 0)
        return 0;
    return static_cast<double>(claimedFrames_) / info_.samplerate;
}

uint64_t AudioReader::SureLinkSamples() const {
    // libsndfile bounds the length of a file of fixed-size samples by its
    // bytes; a compressed one's is the header's word, as is a pipe's.
    if (raw_ || claimedFrames_ <= 0 || !bytes_->Seekable() || SampleBytes(info_.format) == 0)
        return 0;
    const uint64_t frames = static_cast<uint64_t>(claimedFrames_);
    if (info_.samplerate == kLinkRate)
        return frames;
    // Resampled, the count is the nearest to the ratio's: never more than
    // one short of it.
    const uint64_t ratio =
        static_cast<uint64_t>(static_cast<long double>(frames) * kLinkRate / info_.samplerate);
    return ratio > 0 ? ratio - 1 : 0;
}

void AudioReader::Fill() {
    queue_.clear();
    queueAt_ = 0;
    while (queue_.empty() && !ended_) {
        if (exact_) {
            queue_.resize(exactBlock_);
            sf_count_t got =
                sfEnded_ ? 0
                         : sf_readf_short(sf_, queue_.data(), static_cast<sf_count_t>(exactBlock_));
            if (got <= 0) {
                queue_.clear();
                sfEnded_ = ended_ = true;
                if (!bytes_->error.empty())
                    throw ToolError(source_ + ": " + bytes_->error);
                break;
            }
            framesIn_ += static_cast<uint64_t>(got);
            queue_.resize(static_cast<size_t>(got));
            if (Runaway())
                sfEnded_ = ended_ = true;
            break;
        }
        sf_count_t got = 0;
        if (!sfEnded_) {
            got = sf_readf_float(sf_, frames_.data(), static_cast<sf_count_t>(kBlockFrames));
            if (got <= 0) {
                got = 0;
                sfEnded_ = true;
            }
        }
        framesIn_ += static_cast<uint64_t>(got);
        if (Runaway())
            sfEnded_ = true; // what came is kept; no more is asked for
        // Mix to mono first, as the engine's down-mix does.
        const size_t ch = static_cast<size_t>(info_.channels);
        const size_t frames = static_cast<size_t>(got);
        if (ch == 1) {
            std::copy(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(frames),
                      mono_.begin());
        } else if (ch == 2) {
            // The same sum and halving as below, without the loop over
            // channels: halving is exact either way.
            for (size_t i = 0; i < frames; ++i)
                mono_[i] = (frames_[2 * i] + frames_[2 * i + 1]) * 0.5f;
        } else {
            for (size_t i = 0; i < frames; ++i) {
                float sum = 0;
                for (size_t c = 0; c < ch; ++c)
                    sum += frames_[i * ch + c];
                mono_[i] = sum / static_cast<float>(ch);
            }
        }
        if (!bytes_->error.empty())
            throw ToolError(source_ + ": " + bytes_->error);
        if (!resampler_) {
            if (sfEnded_)
                ended_ = true;
            queue_.resize(static_cast<size_t>(got));
            for (size_t i = 0; i < queue_.size(); ++i)
                queue_[i] = Quantise(mono_[i], clipped_);
            continue;
        }
        // Everything offered goes in; at the end, a null input flushes the
        // resampler's tail.
        size_t used = 0;
        do {
            size_t in = 0, done = 0;
            soxr_error_t err =
                soxr_process(resampler_->soxr, sfEnded_ ? nullptr : mono_.data() + used,
                             sfEnded_ ? 0 : static_cast<size_t>(got) - used, &in, resampled_.data(),
                             resampled_.size(), &done);
            if (err)
                throw ToolError("cannot resample " + source_ + ": " + err);
            used += in;
            const size_t at = queue_.size();
            queue_.resize(at + done);
            for (size_t i = 0; i < done; ++i)
                queue_[at + i] = Quantise(resampled_[i], clipped_);
            if (sfEnded_ && done == 0)
                ended_ = true;
            if (sfEnded_)
                break;
        } while (used < static_cast<size_t>(got));
    }
}

// No encoding libsndfile reads packs more than 8 frames into a byte; a
// decoder that gives more than that (and what it may hold buffered) has run
// past the end of its bytes on a pipe, making samples from nothing.
bool AudioReader::Runaway() {
    if (framesIn_ <= 8 * bytes_->delivered + 65536)
        return false;
    runaway_ = true;
    return true;
}

size_t AudioReader::Read(int16_t* out, size_t count) {
    size_t done = 0;
    while (done < count) {
        if (queueAt_ >= queue_.size()) {
            if (ended_)
                break;
            Fill();
            if (queue_.empty())
                break;
        }
        size_t n = std::min(count - done, queue_.size() - queueAt_);
        std::memcpy(out + done, queue_.data() + queueAt_, n * sizeof *out);
        queueAt_ += n;
        done += n;
    }
    samplesOut_ += done;
    return done;
}

bool AudioReader::Ready() {
    if (queueAt_ < queue_.size() || ended_)
        return true;
    return bytes_->Ready(kBlockFrames * std::max<size_t>(frameBytes_, 1));
}

std::vector<std::string> AudioReader::Problems() const {
    std::vector<std::string> problems;
    if (!ended_)
        return problems;
    if (claimedFrames_ > 0 && framesIn_ < static_cast<uint64_t>(claimedFrames_) && !runaway_) {
        problems.push_back(source_ + " ends early: its header promises " +
                           Seconds(static_cast<double>(claimedFrames_) / info_.samplerate) + " (" +
                           Count(static_cast<uint64_t>(claimedFrames_), "frame") + "), it holds " +
                           Seconds(static_cast<double>(framesIn_) / info_.samplerate) + " (" +
                           Count(framesIn_, "frame") + ")");
    }
    if (runaway_)
        problems.push_back(source_ + ": its decoder made more audio than its " +
                           std::to_string(bytes_->delivered) +
                           " bytes can hold; the rest is dropped");
    if (!headerPromise_.empty())
        problems.push_back(
            source_ + " ends early: its header promises more than the file holds (libsndfile: " +
            headerPromise_ + ")");
    if (raw_ && frameBytes_ > 1) {
        uint64_t total =
            bytes_->Length() >= 0 ? static_cast<uint64_t>(bytes_->Length()) : bytes_->delivered;
        if (uint64_t stray = total % frameBytes_)
            problems.push_back(source_ + " ends with " + std::to_string(stray) +
                               (stray == 1 ? " byte that makes" : " bytes that make") +
                               " no whole frame (" + std::to_string(frameBytes_) +
                               " bytes); dropped");
    }
    return problems;
}

// --- output --------------------------------------------------------------

namespace {

// libsndfile's file access, on the output's descriptor: the same calls it
// would make itself, with each failed write kept for the writer to see.
sf_count_t IoLength(void* user) {
    struct stat st;
    return ::fstat(static_cast<AudioWriterIo*>(user)->fd, &st) == 0 ? st.st_size : -1;
}

sf_count_t IoSeek(sf_count_t offset, int whence, void* user) {
    return ::lseek64(static_cast<AudioWriterIo*>(user)->fd, offset, whence);
}

sf_count_t IoRead(void* data, sf_count_t count, void* user) {
    const int fd = static_cast<AudioWriterIo*>(user)->fd;
    sf_count_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, static_cast<char*>(data) + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

sf_count_t IoWrite(const void* data, sf_count_t count, void* user) {
    auto* io = static_cast<AudioWriterIo*>(user);
    sf_count_t done = 0;
    while (done < count) {
        ssize_t n = ::write(io->fd, static_cast<const char*>(data) + done,
                            static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (io->error == 0)
                io->error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += n;
    }
    return done;
}

sf_count_t IoTell(void* user) {
    return ::lseek64(static_cast<AudioWriterIo*>(user)->fd, 0, SEEK_CUR);
}

SF_VIRTUAL_IO kSndfileIo = {IoLength, IoSeek, IoRead, IoWrite, IoTell};

} // namespace

AudioWriter::AudioWriter(const std::string& path) : out_(path) {
    if (path == "-") {
        if (::isatty(1))
            throw ToolError(
                "refusing to write raw audio to a terminal: redirect stdout, or give a file");
        kind_ = Kind::Raw;
        formatName_ = "raw 16-bit little-endian PCM on stdout";
        return;
    }
    int format = OutputFormat(path);
    if (format == 0) {
        if (!out_.InPlace())
            UnknownOutputFormat(path);
        format = SF_FORMAT_WAV |
                 SF_FORMAT_PCM_16; // a device or pipe: WAV unless the name says otherwise
    }
    formatName_ = SfFormatName(format);
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW) {
        kind_ = Kind::Raw;
        return;
    }
    if (out_.InPlace()) {
        if ((format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV)
            throw ToolError("cannot write " + path +
                            ": a pipe or device takes WAV or raw PCM as it is made, not ." +
                            Extension(path) + " (its header needs the end first)");
        kind_ = Kind::StreamedWav;
        formatName_ += " (streamed)";
        // The canonical header with both sizes at their largest: "to the end
        // of the stream", as streaming writers mark it.
        static const uint8_t header[44] = {
            'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A',  'V',  'E',  'f',  'm',  't',
            ' ', 16,  0,   0,   0,    1,    0,    1,    0,   0x40, 0x1F, 0,    0,    0x80, 0x3E,
            0,   0,   2,   0,   16,   0,    'd',  'a',  't', 'a',  0xFF, 0xFF, 0xFF, 0xFF};
        out_.Write(header, sizeof header);
        return;
    }
    kind_ = Kind::Sndfile;
    // The 32-bit sizes of the header libsndfile writes: the RIFF chunk's
    // (36 bytes and the samples) and the FORM chunk's (46 bytes and the
    // samples) at most 0xFFFFFFFF. (AU marks a longer file "size unknown";
    // the others have 64-bit sizes.)
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV) {
        capacity_ = (0xFFFFFFFFull - 36) / 2;
        container_ = "WAV";
    } else if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF) {
        capacity_ = (0xFFFFFFFFull - 46) / 2;
        container_ = "AIFF";
    }
    // libsndfile's Vorbis and Opus encoders make their pages from each
    // write: those keep the run's own steps, so the file stays what it was.
    const int sub = format & SF_FORMAT_SUBMASK;
    sndfileBlock_ = sub == SF_FORMAT_VORBIS || sub == SF_FORMAT_OPUS ? 0 : kSndfileBlock;
    SF_INFO info{};
    info.samplerate = kLinkRate;
    info.channels = 1;
    info.format = format;
    io_.fd = out_.fd();
    sf_ = sf_open_virtual(&kSndfileIo, SFM_WRITE, &info, &io_);
    if (!sf_)
        FailSndfile(sf_strerror(nullptr));
}

// A write that failed is told by its errno; libsndfile's own message for
// it may be none at all ("Unspecified internal error").
void AudioWriter::FailSndfile(const std::string& libraryMessage) const {
    throw ToolError("cannot write " + out_.path() + ": " +
                    (io_.error ? std::strerror(io_.error) : libraryMessage));
}

void AudioWriter::TooLong(const std::string& why) const {
    throw ToolError("cannot write " + out_.path() + ": " + why + " more than " +
                    (container_ == "AIFF" ? "an " : "a ") + container_ + " file holds (" +
                    Seconds(static_cast<double>(capacity_) / kLinkRate) + ", " +
                    Count(capacity_, "sample") +
                    ": its sizes are 32-bit); name a .w64, .caf or .flac file instead");
}

void AudioWriter::ExpectSamples(uint64_t count, const std::string& what) const {
    if (count > capacity_)
        TooLong(what + " makes " + Seconds(static_cast<double>(count) / kLinkRate) + " of audio,");
}

AudioWriter::~AudioWriter() {
    if (sf_)
        sf_close(sf_);
}

void AudioWriter::Write(const int16_t* samples, size_t count) {
    Put(reinterpret_cast<const uint8_t*>(samples), count, samples);
}

void AudioWriter::WriteLinkBytes(const uint8_t* bytes, size_t count) {
    Put(bytes, count, nullptr);
}

// The host's samples are little-endian, as the link's are: BYTES are the
// samples either way; SAMPLES is the same memory when it is aligned.
void AudioWriter::Put(const uint8_t* bytes, size_t count, const int16_t* samples) {
    if (count == 0)
        return;
    // Refused rather than written with sizes that wrap: the file is not
    // kept.
    if (count > capacity_ - samples_)
        TooLong("the audio has grown to");
    samples_ += count;
    if (kind_ == Kind::Sndfile) {
        // A file replaced at the end is written in large blocks: nobody
        // reads it before then.
        if (pendingCount_ + count > sndfileBlock_)
            FlushPending();
        if (count >= sndfileBlock_) {
            if (samples == nullptr) {
                // One call still, as libsndfile would have had it.
                bounce_.resize(count);
                std::memcpy(bounce_.data(), bytes, count * sizeof(int16_t));
                samples = bounce_.data();
            }
            PutSndfile(samples, count);
            return;
        }
        if (pending_.empty())
            pending_.resize(sndfileBlock_);
        std::memcpy(pending_.data() + pendingCount_, bytes, count * sizeof(int16_t));
        pendingCount_ += count;
        return;
    }
    const size_t at = bytes_.size();
    bytes_.resize(at + count * 2);
    std::memcpy(bytes_.data() + at, bytes, count * 2);
    // A pipe or a device is fed as it goes; a file in larger blocks.
    if (bytes_.size() >= (out_.Seekable() ? kFileBlockBytes : kStreamBlockBytes)) {
        out_.Write(bytes_.data(), bytes_.size());
        bytes_.clear();
    }
}

void AudioWriter::PutSndfile(const int16_t* samples, size_t count) {
    sf_count_t put = sf_writef_short(sf_, samples, static_cast<sf_count_t>(count));
    if (put != static_cast<sf_count_t>(count) || io_.error)
        FailSndfile(sf_strerror(sf_));
}

void AudioWriter::FlushPending() {
    if (pendingCount_ == 0)
        return;
    PutSndfile(pending_.data(), pendingCount_);
    pendingCount_ = 0;
    const off64_t at = ::lseek64(out_.fd(), 0, SEEK_CUR);
    if (at > 0)
        out_.WrittenUpTo(static_cast<uint64_t>(at));
}

void AudioWriter::Settle() {
    if (finished_ || !settleError_.empty())
        return;
    try {
        if (kind_ == Kind::Sndfile) {
            FlushPending();
        } else if (!bytes_.empty()) {
            out_.Write(bytes_.data(), bytes_.size());
            bytes_.clear();
        }
    } catch (const ToolError& e) {
        settleError_ = e.what(); // Finish says it, where it always has
        return;
    }
    out_.FlushSoon();
}

void AudioWriter::Finish() {
    if (finished_)
        return;
    if (!settleError_.empty())
        throw ToolError(settleError_);
    if (kind_ == Kind::Sndfile) {
        FlushPending();
        SNDFILE* sf = sf_;
        sf_ = nullptr;
        if (sf_close(sf) != 0 || io_.error)
            FailSndfile("libsndfile could not finish it");
    } else if (!bytes_.empty()) {
        out_.Write(bytes_.data(), bytes_.size());
        bytes_.clear();
    }
    out_.Commit();
    finished_ = true;
}

void WriteAudio(const std::string& path, const std::vector<int16_t>& samples) {
    AudioWriter w(path);
    w.Write(samples.data(), samples.size());
    w.Finish();
}

size_t VectorSource::Read(int16_t* out, size_t count) {
    size_t n = std::min(count, samples_.size() - at_);
    if (n)
        std::memcpy(out, samples_.data() + at_, n * sizeof *out);
    at_ += n;
    return n;
}

} // namespace scoaudio
