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

#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
#include <immintrin.h>
#endif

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

// The register, uninverted, carried over `size` more bytes.
uint32_t CrcTableUpdate(uint32_t crc, const uint8_t* p, size_t size) {
    for (; size >= 4; size -= 4, p += 4) {
        crc ^= uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        crc = kCrc.t[3][crc & 0xFF] ^ kCrc.t[2][(crc >> 8) & 0xFF] ^ kCrc.t[1][(crc >> 16) & 0xFF] ^
              kCrc.t[0][crc >> 24];
    }
    for (; size != 0; --size, ++p)
        crc = kCrc.t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return crc;
}

#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
#define HEADSET_CRC_FOLDS 1

// Folding with carry-less multiplication, 16 bytes a step, for the CPUs
// that have it (the speaker's CRC runs over every byte of a call).
//
// Sixteen bytes loaded little-endian are a polynomial X whose bit i is the
// coefficient of x^(127 - i): bits 0-63 are its upper half H, bits 64-127
// its lower half L, X = H x^64 + L. Moving X on by the next 16 bytes
// multiplies it by x^128, and modulo the generator P
//     X x^128 = H x^192 + L x^128 == H (x^192 mod P) + L (x^128 mod P),
// a polynomial below x^96 that lines up with the next 16 bytes. A 64 by 64
// bit carry-less product of two such reflected values is one degree short of
// the 128-bit alignment, so each constant is x^(e - 1) mod P, its bit d (the
// coefficient of x^d) at bit 63 - d of its operand. What is left after the
// last fold is reduced to the register without tables (see CrcFold), and
// the four-byte steps take any tail.
constexpr uint64_t kGenerator = 0x104C11DB7ull; // P = x^32 + ...

// A polynomial below x^64 as an operand: the coefficient of x^d at bit 63 - d.
constexpr uint64_t Reflected(uint64_t polynomial) {
    uint64_t operand = 0;
    for (unsigned d = 0; d < 64; ++d) {
        if (((polynomial >> d) & 1) != 0)
            operand |= uint64_t{1} << (63 - d);
    }
    return operand;
}

constexpr uint64_t ReflectedFactor(unsigned exponent) {
    uint64_t r = 1; // x^exponent mod P
    for (unsigned i = 0; i < exponent; ++i) {
        r <<= 1;
        if ((r >> 32) != 0)
            r ^= kGenerator;
    }
    return Reflected(r);
}

// x^64 divided by P, the quotient's 33 coefficients.
constexpr uint64_t QuotientOfX64() {
    uint64_t remainder = 0, quotient = 0; // of x^64, one degree at a time
    for (int d = 64; d >= 0; --d) {
        const uint64_t bit = d == 64 ? 1 : 0;
        remainder = remainder << 1 | bit;
        quotient <<= 1;
        if ((remainder >> 32) != 0) {
            remainder ^= kGenerator;
            quotient |= 1;
        }
    }
    return quotient;
}

// Moving on by 16 bytes, and by 32 for two runs folded side by side (every
// other block each), which halves the chain of dependent multiplications.
constexpr uint64_t kFold16High = ReflectedFactor(191);
constexpr uint64_t kFold16Low = ReflectedFactor(127);
constexpr uint64_t kFold32High = ReflectedFactor(319);
constexpr uint64_t kFold32Low = ReflectedFactor(255);
static_assert(kFold16High == 0x65673B4600000000ull && kFold16Low == 0x9BA54C6F00000000ull);
constexpr uint64_t kReduce96 = ReflectedFactor(95);
constexpr uint64_t kReduce64 = ReflectedFactor(63);
constexpr uint64_t kQuotient = Reflected(QuotientOfX64());
constexpr uint64_t kGeneratorLow = Reflected(kGenerator & 0xFFFFFFFFu);
static_assert(kQuotient == 0xFB808B2080000000ull && kGeneratorLow == 0xEDB8832000000000ull);

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i factors) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, factors, 0x00),
                         _mm_clmulepi64_si128(x, factors, 0x11));
}

__attribute__((target("pclmul,sse2"))) inline __m128i Block(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// `blocks` (two or more) 16-byte blocks.
__attribute__((target("pclmul,sse2"))) uint32_t CrcFold(uint32_t crc, const uint8_t* p,
                                                        size_t blocks) {
    const __m128i by16 =
        _mm_set_epi64x(static_cast<long long>(kFold16Low), static_cast<long long>(kFold16High));
    const __m128i by32 =
        _mm_set_epi64x(static_cast<long long>(kFold32Low), static_cast<long long>(kFold32High));
    // The register so far is the same as those bits added into the next four
    // bytes.
    __m128i even = _mm_xor_si128(Block(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i odd = Block(p + 16);
    size_t i = 2;
    for (; i + 2 <= blocks; i += 2) {
        even = _mm_xor_si128(Fold(even, by32), Block(p + 16 * i));
        odd = _mm_xor_si128(Fold(odd, by32), Block(p + 16 * i + 16));
    }
    __m128i x = _mm_xor_si128(Fold(even, by16), odd);
    if (i < blocks)
        x = _mm_xor_si128(Fold(x, by16), Block(p + 16 * i));

    // The register is X x^32 mod P, in the alignment above (the coefficient
    // of x^(127 - j) at bit j). First X x^32 = H x^96 + L x^32, with
    // H x^96 == H (x^96 mod P): Y, below x^96, at bits 32-127.
    const __m128i reduce =
        _mm_set_epi64x(static_cast<long long>(kReduce64), static_cast<long long>(kReduce96));
    const __m128i y = _mm_xor_si128(_mm_clmulepi64_si128(x, reduce, 0x00),
                                    _mm_slli_si128(_mm_srli_si128(x, 8), 4));
    // Then Y's part from x^64 up (bits 32-63) the same way: Z, below x^64,
    // moved to the low half (the coefficient of x^(63 - i) at bit i).
    const __m128i z = _mm_srli_si128(_mm_xor_si128(_mm_clmulepi64_si128(y, reduce, 0x10), y), 8);
    // Barrett's reduction: with T the part of Z from x^32 up (divided by
    // x^32), Z's quotient by P is q = the part of T (x^64 div P) from x^32
    // up, and the register is Z - qP below x^32, where only P's part below
    // x^32 counts. The products come one degree short again, so q lands at
    // bits 31-62 of the first (standing for q x) and the register at bits
    // 94-125 of the second.
    const __m128i barrett =
        _mm_set_epi64x(static_cast<long long>(kGeneratorLow), static_cast<long long>(kQuotient));
    const __m128i top = _mm_and_si128(z, _mm_set_epi32(0, 0, 0, -1));
    const __m128i q = _mm_and_si128(_mm_clmulepi64_si128(top, barrett, 0x00),
                                    _mm_set_epi64x(0, 0x7FFFFFFF80000000ll));
    const __m128i qp = _mm_clmulepi64_si128(q, barrett, 0x10);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(z, 4))) ^
           static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(_mm_srli_epi64(qp, 30), 8)));
}

bool CanFold() {
    static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return can;
}
#endif

} // namespace

uint32_t Crc32(const void* data, size_t size, uint32_t crc) {
    const auto* p = static_cast<const uint8_t*>(data);
    crc = ~crc;
#ifdef HEADSET_CRC_FOLDS
    // Below two blocks there is nothing to fold.
    if (size >= 32 && CanFold()) {
        const size_t blocks = size / 16;
        crc = CrcFold(crc, p, blocks);
        p += 16 * blocks;
        size -= 16 * blocks;
    }
#endif
    return ~CrcTableUpdate(crc, p, size);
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
        // Whole samples: straight into `out` where it is aligned for them (a
        // driver's buffer is), through a small buffer where it is not.
        if (size - done >= kBytesPerSample &&
            reinterpret_cast<uintptr_t>(out + done) % alignof(int16_t) == 0) {
            const size_t want = (size - done) / kBytesPerSample;
            const size_t got = Fetch(byte_ >> 1, reinterpret_cast<int16_t*>(out + done), want);
            done += got * kBytesPerSample;
            byte_ += got * kBytesPerSample;
            if (got < want)
                return done;
        }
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
        // Reads follow one another: the place in the recording where the last
        // one ended saves a 64-bit division.
        size_t at = index == nextIndex_ ? nextAt_ : static_cast<size_t>(index % length);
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
        nextIndex_ = index + done;
        nextAt_ = at;
        return done;
    }
    std::vector<int16_t> samples_;
    bool loop_;
    uint64_t nextIndex_ = 0; // the sample after the last read, and its place
    size_t nextAt_ = 0;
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
