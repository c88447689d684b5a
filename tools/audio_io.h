// Audio in and out of the tool: files of any type libsndfile knows, or "-"
// for raw 16-bit little-endian mono 8000 Hz PCM on stdin or stdout. Input in
// another format is converted the way the system's audio engine would do it
// before it reaches the pin: channels mixed down, resampled with libsoxr,
// quantised to 16 bits. Output files appear only when complete.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace scoaudio {

constexpr int kLinkRate = 8000;  // the SCO voice link: 8000 Hz, 16-bit, mono

struct AudioInput {
    std::vector<int16_t> samples;  // at 8000 Hz, mono
    std::string source;            // the path, or "stdin"
    std::string formatName;        // e.g. "WAV, 16-bit PCM, 44100 Hz, stereo"
    int sourceRate = kLinkRate;
    int sourceChannels = 1;
    bool converted = false;
    std::string conversion;        // what was done, when converted
};

// Reads INPUT ("-" for raw PCM on stdin). Throws ToolError naming the file
// and what is wrong with it.
AudioInput ReadAudio(const std::string& path);

// An output that exists only once committed: its data goes to a temporary
// file beside the target, renamed over the target by Commit(). Opening it
// early, before any work, reports a path that cannot be written at once.
// "-" writes raw PCM to stdout (refused when stdout is a terminal).
class AudioOutput {
public:
    explicit AudioOutput(const std::string& path);
    ~AudioOutput();  // an uncommitted output leaves nothing behind
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    void Commit(const std::vector<int16_t>& samples);
    const std::string& path() const { return path_; }
    const std::string& formatName() const { return formatName_; }

private:
    std::string path_;
    std::string tmp_;
    std::string formatName_;
    int fd_ = -1;
    int sfFormat_ = 0;
    bool committed_ = false;
};

// Writes the samples to a file at once (used by demo for each of its files).
void WriteAudio(const std::string& path, const std::vector<int16_t>& samples);

// Removes every uncommitted temporary output when the program is
// interrupted (SIGINT, SIGTERM, SIGHUP, SIGPIPE), stopped by a bugcheck
// (SIGABRT) or by a fault in the driver (SIGSEGV, SIGBUS, SIGFPE, SIGILL),
// then lets the signal take its course.
void InstallCleanupOnSignals();

// A temporary file of ours that an interruption must not leave behind;
// returns a slot for ForgetTemporaryFile once it is renamed or removed.
int RememberTemporaryFile(const std::string& path);
void ForgetTemporaryFile(int slot);

}  // namespace scoaudio
