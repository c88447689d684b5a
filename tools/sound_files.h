// Audio in and out of the tool, streamed: files of any type libsndfile
// knows, or "-" for standard input and output. Input is read in blocks as
// the stream takes it and converted on the way the system's audio engine
// would do it (channels mixed down, resampled with libsoxr, quantised to
// 16 bits); output is written as it is produced. Memory does not grow with
// the length of either.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "output_file.h"

namespace scoaudio {

constexpr int kLinkRate = 8000; // the SCO voice link: 8000 Hz, 16-bit, mono

// Rates the tool converts from; anything else is refused before the
// resampler sees it.
constexpr int kMinInputRate = 1000;
constexpr int kMaxInputRate = 1000000;
constexpr int kMaxInputChannels = 1024;

// Headerless PCM: what it is, since it cannot say.
struct RawFormat {
    int rate = kLinkRate;
    int channels = 1;
    int sfFormat = SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE; // subformat and endianness
    std::string name = "S16_LE";
};

// "S16_LE", "u8", "float_le", ... (the names aplay takes), with --rate and
// --channels as typed. Throws ToolError for a format or value it does not
// know.
RawFormat ParseRawFormat(const std::string* format, const std::string* rate,
                         const std::string* channels);

// The bytes of an input, as libsndfile's virtual I/O reads them. A source
// that cannot seek (a pipe) keeps its first bytes so that a header can be
// read twice, and skips forward by reading.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual size_t Read(void* out, size_t size) = 0;      // short only at the end
    virtual int64_t Seek(int64_t offset, int whence) = 0; // -1 when it cannot
    virtual int64_t Tell() const = 0;
    virtual int64_t Length() const = 0; // -1 when unknown
    // For the real clock: whether a block can be read without waiting.
    virtual bool Ready(size_t /*bytes*/) { return true; }
    virtual bool Seekable() const = 0;
    uint64_t delivered = 0; // every byte handed out, re-reads excluded
    std::string error;      // a read that failed, for the reader to report
    // Set while libsndfile reads the header: it looks past the data for
    // more chunks and then comes back to the data, which a pipe must not
    // have used up on the way.
    bool headerPass = false;
    // A look of the header pass further on than a pipe's kept start, which
    // found nothing there (and read nothing).
    bool lookedBeyondStart = false;
};

std::unique_ptr<ByteSource> FdByteSource(int fd, bool owned);
std::unique_ptr<ByteSource> MemoryByteSource(const uint8_t* data, size_t size);

// Samples at the link's format, pulled by the render pin or the microphone.
class SampleSource {
public:
    virtual ~SampleSource() = default;
    virtual size_t Read(int16_t* out, size_t count) = 0; // 0 at the end
    virtual bool Ready() { return true; }
};

// An input file (or standard input) read as 8000 Hz mono 16-bit samples.
class AudioReader final : public SampleSource {
public:
    // PATH, or "-" for standard input, which may hold any container
    // libsndfile reads from a pipe; what is none is raw PCM as RAW says.
    // Throws ToolError naming the input and what is wrong with it.
    static std::unique_ptr<AudioReader> Open(const std::string& path, const RawFormat& raw,
                                             bool rawGiven);
    // Over any byte source (the fuzzer's), named NAME.
    AudioReader(std::unique_ptr<ByteSource> bytes, const std::string& name, const RawFormat& raw,
                bool forceRaw, bool rawGiven);
    ~AudioReader() override;

    size_t Read(int16_t* out, size_t count) override;
    bool Ready() override;

    const std::string& source() const { return source_; } // the path, or "stdin"
    const std::string& formatName() const {
        return formatName_;
    } // "WAV, 16-bit PCM, 44100 Hz, stereo"
    bool converted() const { return converted_; }
    const std::string& conversion() const { return conversion_; }
    // The length in seconds the header gives, or 0 when it gives none.
    double KnownSeconds() const;
    // The samples at 8000 Hz it will give, when its length is sure (a file
    // whose header's length its bytes bear out); 0 when it is not.
    uint64_t SureLinkSamples() const;
    bool Ended() const { return ended_; }
    uint64_t SamplesOut() const { return samplesOut_; }
    uint64_t Clipped() const { return clipped_; }
    // What was wrong with the data, once it has ended: a truncated file, an
    // odd byte at the end of raw PCM. Empty when nothing was.
    std::vector<std::string> Problems() const;

private:
    void Fill();
    bool Runaway();
    void OpenSndfile(const RawFormat& raw, bool asRaw);

    std::unique_ptr<ByteSource> bytes_;
    SNDFILE* sf_ = nullptr;
    SF_INFO info_{};
    struct Resampler;
    std::unique_ptr<Resampler> resampler_;
    std::string source_, formatName_, conversion_;
    std::string headerPromise_; // libsndfile's note of a header promising more than a file holds
    bool converted_ = false, exact_ = false, raw_ = false, ended_ = false, sfEnded_ = false,
         runaway_ = false;
    int64_t claimedFrames_ = -1; // from the header; -1 unknown
    uint64_t framesIn_ = 0, samplesOut_ = 0, clipped_ = 0;
    size_t frameBytes_ = 0; // of raw PCM, for the odd byte at its end
    size_t exactBlock_ = 0; // frames read at a time when no conversion is needed
    std::vector<int16_t> queue_;
    size_t queueAt_ = 0;
    std::vector<float> frames_, mono_, resampled_;
};

// An output written as it is produced (see OutputFile for where it goes).
// The type follows the extension; "-" is raw PCM on standard output, and a
// device or pipe with no known extension gets WAV. A WAV header is finished
// at the end; on a pipe it says "to the end of the stream", as streamers do.
// The descriptor libsndfile writes an output through, and the first write
// that failed there (its errno): libsndfile does not report every one (the
// last of a FLAC or Ogg file, made as it closes, goes unsaid).
struct AudioWriterIo {
    int fd = -1;
    int error = 0;
};

class AudioWriter {
public:
    explicit AudioWriter(const std::string& path);
    ~AudioWriter(); // unfinished: nothing is left at a regular path
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    // Throws ToolError when COUNT samples (what the run will make, from
    // WHAT) are more than the format holds, before the run begins.
    void ExpectSamples(uint64_t count, const std::string& what) const;
    void Write(const int16_t* samples, size_t count);
    // COUNT samples as 16-bit little-endian bytes, at any alignment.
    void WriteLinkBytes(const uint8_t* bytes, size_t count);
    // No more samples come: what is kept is written and a long file's
    // flush to the disk is started, so that Finish has less to wait for.
    // A write that fails here is Finish's error.
    void Settle();
    // The header finished, the file in place. Throws ToolError.
    void Finish();
    uint64_t Samples() const { return samples_; }
    const std::string& path() const { return out_.path(); }
    const std::string& formatName() const { return formatName_; }

private:
    enum class Kind {
        Raw,
        StreamedWav,
        Sndfile
    };
    // Samples kept for libsndfile until a block is full.
    static constexpr size_t kSndfileBlock = 16384;
    // Raw bytes kept before a write: a pipe or device gets them within a
    // quarter of a second of audio, a file in larger blocks.
    static constexpr size_t kStreamBlockBytes = 4096;
    static constexpr size_t kFileBlockBytes = 64 * 1024;
    void Put(const uint8_t* bytes, size_t count, const int16_t* samples);
    void PutSndfile(const int16_t* samples, size_t count);
    void FlushPending();
    [[noreturn]] void FailSndfile(const std::string& libraryMessage) const;
    [[noreturn]] void TooLong(const std::string& why) const;
    OutputFile out_;
    AudioWriterIo io_;
    Kind kind_ = Kind::Raw;
    SNDFILE* sf_ = nullptr;
    std::string formatName_;
    uint64_t samples_ = 0;
    // The most a file of this format holds: a WAV or AIFF file's sizes are
    // 32-bit, and past them libsndfile's header wraps around.
    uint64_t capacity_ = UINT64_MAX;
    std::string container_; // "WAV", "AIFF": the format that has the limit
    bool finished_ = false;
    std::vector<uint8_t> bytes_;
    std::vector<int16_t> bounce_;  // link bytes made samples, for a write that goes whole
    std::string settleError_;      // what failed in Settle, for Finish to throw
    std::vector<int16_t> pending_; // a block, of which the first pendingCount_ are kept
    size_t pendingCount_ = 0;
    size_t sndfileBlock_ = 0; // 0: each write goes to libsndfile as it comes
};

// Writes the samples to a file at once.
void WriteAudio(const std::string& path, const std::vector<int16_t>& samples);

// Samples held in memory (the demo's clip), as a source.
class VectorSource final : public SampleSource {
public:
    explicit VectorSource(const std::vector<int16_t>& samples) : samples_(samples) {}
    size_t Read(int16_t* out, size_t count) override;

private:
    const std::vector<int16_t>& samples_;
    size_t at_ = 0;
};

} // namespace scoaudio
