#include "sources_sinks.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cmath>
#include <cstring>
#include <numeric>
#include <numbers>
#include <stdexcept>

namespace headset {

namespace {

std::runtime_error FileError(const std::string& path, const std::string& what) {
    return std::runtime_error("headset: " + path + ": " + what);
}

// Standard input and output stay open; everything else is ours to close.
struct StdioFile {
    FILE* file = nullptr;
    bool owned = false;
    StdioFile(const std::string& path, const char* mode, FILE* standard) {
        if (path == "-") {
            file = standard;
        } else {
            file = std::fopen(path.c_str(), mode);
            owned = true;
            if (file == nullptr)
                throw FileError(path, std::strerror(errno));
        }
    }
    ~StdioFile() {
        if (owned && file != nullptr)
            std::fclose(file);
    }
    StdioFile(const StdioFile&) = delete;
    StdioFile& operator=(const StdioFile&) = delete;
};

} // namespace

namespace {

// Slicing by four: four bytes a step through four tables made from the
// reflected polynomial 0xEDB88320.
struct CrcTables {
    uint32_t t[4][256];
    constexpr CrcTables() : t{} {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i) {
            for (int k = 1; k < 4; ++k)
                t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
        }
    }
};
constexpr CrcTables kCrc;

} // namespace

uint32_t Crc32(const void* data, size_t size, uint32_t crc) {
    const auto* p = static_cast<const uint8_t*>(data);
    crc = ~crc;
    for (; size >= 4; size -= 4, p += 4) {
        crc ^= uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        crc = kCrc.t[3][crc & 0xFF] ^ kCrc.t[2][(crc >> 8) & 0xFF] ^ kCrc.t[1][(crc >> 16) & 0xFF] ^
              kCrc.t[0][crc >> 24];
    }
    for (; size != 0; --size, ++p)
        crc = kCrc.t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void WriteWavFile(const std::string& path, const std::vector<int16_t>& samples) {
    SF_INFO info{};
    info.samplerate = kSampleRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
        throw FileError(path, sf_strerror(nullptr));
    const sf_count_t written =
        sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    const int closed = sf_close(file);
    if (written != static_cast<sf_count_t>(samples.size()) || closed != 0) {
        throw FileError(path, "short write");
    }
}

std::vector<int16_t> ReadWavFile(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        throw FileError(path, sf_strerror(nullptr));
    std::string wrong;
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV) {
        wrong = "not a WAV file";
    } else if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
        wrong = "samples are not 16-bit PCM";
    } else if (info.channels != 1) {
        wrong = std::to_string(info.channels) + " channels, the headset takes mono";
    } else if (info.samplerate != static_cast<int>(kSampleRate)) {
        wrong = std::to_string(info.samplerate) + " Hz, the headset takes 8000 Hz";
    }
    if (!wrong.empty()) {
        sf_close(file);
        throw FileError(path, wrong);
    }
    std::vector<int16_t> samples(static_cast<size_t>(info.frames));
    const sf_count_t read = sf_read_short(file, samples.data(), info.frames);
    sf_close(file);
    if (read != info.frames)
        throw FileError(path, "file ends early");
    return samples;
}

} // namespace headset

namespace headset::detail {

namespace {

class RawSink final : public SpeakerSink {
public:
    explicit RawSink(const std::string& path) : file_(path, "wb", stdout) {}
    void Write(const uint8_t* data, size_t size) override {
        std::fwrite(data, 1, size, file_.file);
    }

private:
    StdioFile file_;
};

// WAV wants whole samples: an odd byte waits for its partner.
class WavSink final : public SpeakerSink {
public:
    explicit WavSink(const std::string& path) : path_(path) {
        SF_INFO info{};
        info.samplerate = kSampleRate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        file_ = sf_open(path.c_str(), SFM_WRITE, &info);
        if (file_ == nullptr)
            throw FileError(path, sf_strerror(nullptr));
    }
    ~WavSink() override {
        Flush();
        sf_close(file_);
    }
    // Whole samples are kept until a chunk is full (or the sink closes),
    // so a callback costs a copy, not a write.
    void Write(const uint8_t* data, size_t size) override {
        size_t i = 0;
        if (havePending_ && size > 0) {
            samples_[count_++] =
                static_cast<int16_t>(static_cast<uint16_t>(pending_ | (data[0] << 8)));
            havePending_ = false;
            i = 1;
            if (count_ == kChunk)
                Flush();
        }
        while (size - i >= kBytesPerSample) {
            // The link's samples are little-endian, as the host's are.
            const size_t n = std::min((size - i) / kBytesPerSample, kChunk - count_);
            std::memcpy(samples_ + count_, data + i, n * kBytesPerSample);
            count_ += n;
            i += n * kBytesPerSample;
            if (count_ == kChunk)
                Flush();
        }
        if (i < size) {
            pending_ = data[i];
            havePending_ = true;
        }
    }

private:
    static constexpr size_t kChunk = 4096;
    void Flush() {
        if (count_ != 0)
            sf_write_short(file_, samples_, static_cast<sf_count_t>(count_));
        count_ = 0;
    }
    std::string path_;
    SNDFILE* file_ = nullptr;
    int16_t samples_[kChunk];
    size_t count_ = 0;
    uint8_t pending_ = 0;
    bool havePending_ = false;
};

// A source of whole samples; the byte cursor keeps odd reads in step, and
// the samples themselves are fetched in runs.
class SampleSource : public MicSource {
public:
    size_t Read(uint8_t* out, size_t size) override {
        size_t done = 0;
        int16_t sample;
        // The high byte of a sample the last read split.
        if ((byte_ & 1) != 0 && done < size) {
            if (Fetch(byte_ >> 1, &sample, 1) == 0)
                return done;
            out[done++] = static_cast<uint8_t>(static_cast<uint16_t>(sample) >> 8);
            ++byte_;
        }
        // Whole samples, through a small buffer: `out` need not be aligned.
        int16_t run[256];
        while (size - done >= kBytesPerSample) {
            const size_t want = std::min<size_t>((size - done) / kBytesPerSample, std::size(run));
            const size_t got = Fetch(byte_ >> 1, run, want);
            std::memcpy(out + done, run, got * kBytesPerSample);
            done += got * kBytesPerSample;
            byte_ += got * kBytesPerSample;
            if (got < want)
                return done;
        }
        // The low byte of a sample the next read finishes.
        if (done < size && Fetch(byte_ >> 1, &sample, 1) == 1) {
            out[done++] = static_cast<uint8_t>(static_cast<uint16_t>(sample) & 0xFF);
            ++byte_;
        }
        return done;
    }

protected:
    // Writes samples `index` onwards into `out`, up to `count`; returns how
    // many the source has.
    virtual size_t Fetch(uint64_t index, int16_t* out, size_t count) = 0;

private:
    uint64_t byte_ = 0;
};

// Sources defined one sample at a time.
class SampleBySample : public SampleSource {
protected:
    virtual int16_t Sample(uint64_t index) = 0;

private:
    size_t Fetch(uint64_t index, int16_t* out, size_t count) override {
        for (size_t i = 0; i < count; ++i)
            out[i] = Sample(index + i);
        return count;
    }
};

class Silence final : public SampleSource {
    size_t Fetch(uint64_t, int16_t* out, size_t count) override {
        std::memset(out, 0, count * sizeof *out);
        return count;
    }
};

// A tone from a phase accumulator: the phase is a whole number of steps of
// one (8000 * kSteps)th of a cycle, advanced by a whole number of steps a
// sample, so it never drifts, however long the tone runs (a frequency is
// held to a millionth of a hertz). Each sample is the sine of that phase.
// The tone repeats after a whole number of cycles; when that is within
// kMaxPeriod samples (every whole frequency in hertz repeats within a
// second), one period is made once and served as a looped recording.
class Tone final : public SampleSource {
public:
    Tone(double frequencyHz, double amplitude) : amplitude_(amplitude) {
        const double step = std::round(frequencyHz * kStepsPerHz);
        step_ = step > 0 ? static_cast<uint64_t>(step) % kCycle : 0;
        const uint64_t period = kCycle / std::gcd(step_ == 0 ? kCycle : step_, kCycle);
        if (period <= kMaxPeriod) {
            table_.resize(static_cast<size_t>(period));
            for (size_t n = 0; n < table_.size(); ++n)
                table_[n] = At(PhaseAt(n));
        }
    }

private:
    static constexpr uint64_t kStepsPerHz = uint64_t{1} << 20;
    static constexpr uint64_t kCycle = kSampleRate * kStepsPerHz;
    static constexpr uint64_t kMaxPeriod = 65536;

    // index * step modulo the cycle, in pieces that fit 64 bits: the step
    // is below 2^32 and the index's remainder below 2^34.
    uint64_t PhaseAt(uint64_t index) const {
        const uint64_t r = index % kCycle;
        const uint64_t high = (r >> 16) * step_ % kCycle;
        return ((high << 16) + (r & 0xFFFF) * step_) % kCycle;
    }

    int16_t At(uint64_t phase) const {
        const double turn = static_cast<double>(phase) / static_cast<double>(kCycle);
        const double value = std::round(amplitude_ * std::sin(2.0 * std::numbers::pi * turn));
        return static_cast<int16_t>(std::fmax(-32768.0, std::fmin(32767.0, value)));
    }

    size_t Fetch(uint64_t index, int16_t* out, size_t count) override {
        if (!table_.empty()) {
            const size_t length = table_.size();
            size_t at = static_cast<size_t>(index % length);
            for (size_t done = 0; done < count;) {
                const size_t run = std::min(count - done, length - at);
                std::memcpy(out + done, table_.data() + at, run * sizeof *out);
                done += run;
                at = 0;
            }
            return count;
        }
        uint64_t phase = PhaseAt(index);
        for (size_t i = 0; i < count; ++i) {
            out[i] = At(phase);
            phase += step_;
            if (phase >= kCycle)
                phase -= kCycle;
        }
        return count;
    }

    double amplitude_;
    uint64_t step_ = 0;
    std::vector<int16_t> table_;
};

class Samples final : public SampleSource {
public:
    Samples(std::vector<int16_t> samples, bool loop) : samples_(std::move(samples)), loop_(loop) {}

private:
    size_t Fetch(uint64_t index, int16_t* out, size_t count) override {
        const size_t length = samples_.size();
        if (length == 0)
            return 0;
        if (index >= length && !loop_)
            return 0;
        size_t at = static_cast<size_t>(index % length);
        size_t done = 0;
        while (done < count) {
            const size_t run = std::min(count - done, length - at);
            std::memcpy(out + done, samples_.data() + at, run * sizeof *out);
            done += run;
            at += run;
            if (at == length) {
                if (!loop_)
                    break;
                at = 0;
            }
        }
        return done;
    }
    std::vector<int16_t> samples_;
    bool loop_;
};

class Generator final : public SampleBySample {
public:
    explicit Generator(SampleGenerator generator) : generator_(std::move(generator)) {}

private:
    int16_t Sample(uint64_t index) override { return generator_(index); }
    SampleGenerator generator_;
};

class RawStream final : public MicSource {
public:
    explicit RawStream(const std::string& path) : file_(path, "rb", stdin) {}
    size_t Read(uint8_t* out, size_t size) override { return std::fread(out, 1, size, file_.file); }

private:
    StdioFile file_;
};

// The speaker's bytes, played back after a delay of silence, through a ring
// that grows only when the speaker runs ahead of the microphone.
class Echo final : public MicSource {
public:
    explicit Echo(unsigned delaySamples)
        : ring_(std::max<size_t>(kFirstCapacity, 2 * size_t{delaySamples} * kBytesPerSample)),
          size_(static_cast<size_t>(delaySamples) * kBytesPerSample) {}
    size_t Read(uint8_t* out, size_t size) override {
        const size_t n = std::min(size, size_);
        if (n == 0)
            return 0;
        const size_t first = std::min(n, ring_.size() - head_);
        std::memcpy(out, ring_.data() + head_, first);
        std::memcpy(out + first, ring_.data(), n - first);
        head_ = (head_ + n) % ring_.size();
        size_ -= n;
        return n;
    }
    void Heard(const uint8_t* data, size_t size) override {
        if (size == 0)
            return;
        if (size_ + size > ring_.size())
            Grow(size_ + size);
        const size_t tail = (head_ + size_) % ring_.size();
        const size_t first = std::min(size, ring_.size() - tail);
        std::memcpy(ring_.data() + tail, data, first);
        std::memcpy(ring_.data(), data + first, size - first);
        size_ += size;
    }

private:
    static constexpr size_t kFirstCapacity = 4096;
    void Grow(size_t need) {
        std::vector<uint8_t> grown(std::max(need, 2 * ring_.size()));
        const size_t first = std::min(size_, ring_.size() - head_);
        std::memcpy(grown.data(), ring_.data() + head_, first);
        std::memcpy(grown.data() + first, ring_.data(), size_ - first);
        ring_.swap(grown);
        head_ = 0;
    }
    // The delay's silence is the ring's first bytes.
    std::vector<uint8_t> ring_;
    size_t head_ = 0;
    size_t size_;
};

} // namespace

std::unique_ptr<SpeakerSink> OpenRawSink(const std::string& path) {
    return std::make_unique<RawSink>(path);
}
std::unique_ptr<SpeakerSink> OpenWavSink(const std::string& path) {
    return std::make_unique<WavSink>(path);
}
std::unique_ptr<MicSource> MakeSilence() {
    return std::make_unique<Silence>();
}
std::unique_ptr<MicSource> MakeTone(double frequencyHz, double amplitude) {
    return std::make_unique<Tone>(frequencyHz, amplitude);
}
std::unique_ptr<MicSource> MakeSamples(std::vector<int16_t> samples, bool loop) {
    return std::make_unique<Samples>(std::move(samples), loop);
}
std::unique_ptr<MicSource> MakeGenerator(SampleGenerator generator) {
    return std::make_unique<Generator>(std::move(generator));
}
std::unique_ptr<MicSource> MakeRawStream(const std::string& path) {
    return std::make_unique<RawStream>(path);
}
std::unique_ptr<MicSource> MakeEcho(unsigned delaySamples) {
    return std::make_unique<Echo>(delaySamples);
}

} // namespace headset::detail
