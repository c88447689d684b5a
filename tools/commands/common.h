// The steps the commands share: their common options, the mixer options
// that hold for one run, the microphone a run hears, inputs and outputs as
// the run streams them, and the checks made before a run starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sound_files.h"
#include "session.h"
#include "cli.h"
#include "mixer_controls.h"
#include "reg_store.h"
#include "report.h"
#include "summary.h"

namespace scoaudio {

inline constexpr OptionInfo kInterval{
    "interval", "MS", "the wave port's notification interval in milliseconds (default 10)"};
inline constexpr OptionInfo kRealtime{
    "realtime", nullptr,
    "run on the real clock (default: virtual time, much faster than real time)"};
inline constexpr OptionInfo kMasterVolume{
    "master-volume", "DB",
    "the master (playback) volume for this run, e.g. -6 or -10.5dB (put "
    "back before the device stops)"};
inline constexpr OptionInfo kMute{"mute", nullptr, "the master mute on for this run"};
inline constexpr OptionInfo kMicVolume{
    "mic-volume", "DB", "the microphone volume for this run (put back before the device stops)"};
inline constexpr OptionInfo kMicMute{"mic-mute", nullptr, "the microphone mute on for this run"};
inline constexpr OptionInfo kRate{
    "rate", "HZ",
    "raw PCM input (stdin without a header, or a .raw file): its sample rate (default 8000)"};
inline constexpr OptionInfo kChannels{"channels", "N",
                                      "raw PCM input: how many channels it has (default 1)"};
inline constexpr OptionInfo kPlot{
    "plot", "FILE",
    "draw the run into FILE (.svg or .png) with gnuplot: waveforms, levels, "
    "position error, gain steps"};
inline constexpr OptionInfo kFormat{
    "format", "FMT",
    "raw PCM input: its samples, as aplay names them: S16_LE (default), S16_BE, U8, S8, S24_3LE, "
    "S32_LE, FLOAT_LE, FLOAT64_LE, MU_LAW, A_LAW, ..."};

std::string RangeText(const VolumeRange& r);

struct MixerChange {
    const MixerControl* control;
    uint32_t value;
};

std::vector<MixerChange> MixerOptions(const ParsedArgs& a);

SessionOptions Options(const ParsedArgs& a, const Registry& reg);

RawFormat RawInputFormat(const ParsedArgs& a);

bool RawInputGiven(const ParsedArgs& a);

// A microphone file, streamed: the headset asks for its samples one index
// after the other, from its own thread on the real clock; past the file's
// end it hears silence.
class MicFeed {
public:
    explicit MicFeed(std::unique_ptr<AudioReader> reader) : reader_(std::move(reader)) {}

    headset::SampleGenerator Generator() {
        return [this](uint64_t index) -> int16_t {
            if (index >= bufStart_ + bufLen_)
                Refill(index);
            if (index >= bufStart_ && index < bufStart_ + bufLen_)
                return buf_[index - bufStart_];
            return 0;
        };
    }
    // The samples the file had, once it has run out.
    std::optional<uint64_t> Limit() const {
        if (!ended_.load())
            return std::nullopt;
        return end_.load();
    }
    AudioReader& Reader() { return *reader_; }
    // A read that failed on the headset's side, for the command to report.
    std::string Error() const {
        std::lock_guard<std::mutex> g(errorLock_);
        return error_;
    }

private:
    void Refill(uint64_t index) {
        if (ended_.load())
            return;
        bufStart_ += bufLen_;
        bufLen_ = 0;
        try {
            // Indexes come in order; one skipped ahead is read through.
            while (bufStart_ + bufLen_ <= index) {
                bufStart_ += bufLen_;
                bufLen_ = reader_->Read(buf_, std::size(buf_));
                if (bufLen_ == 0)
                    break;
            }
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> g(errorLock_);
            error_ = e.what();
            bufLen_ = 0;
        }
        if (bufLen_ == 0) {
            end_ = bufStart_;
            ended_ = true;
        }
    }

    std::unique_ptr<AudioReader> reader_;
    int16_t buf_[2048];
    uint64_t bufStart_ = 0;
    size_t bufLen_ = 0;
    std::atomic<bool> ended_{false};
    std::atomic<uint64_t> end_{0};
    mutable std::mutex errorLock_;
    std::string error_;
};

struct PreparedMic {
    MicSource source;
    std::unique_ptr<MicFeed> feed; // for a file source
    unsigned echoMs = 50;
};

PreparedMic PrepareMic(const std::string& text, const ParsedArgs* a = nullptr);

inline constexpr double kToneAmplitude = 16384; // half of full scale

void ApplyMic(Session& session, const PreparedMic& m);

std::string MicDescription(const PreparedMic& m);

// INPUT: a file or "-" (stdin), read in blocks as the render pin takes it.
std::unique_ptr<AudioReader> OpenInput(const std::string& path, const ParsedArgs& a);

// What went wrong with an input's data, said once it has been read: a
// truncated file, an odd byte at the end, clipped samples.
void WarnAboutInput(const AudioReader& in, const std::string& what);

// An output being written as the run goes, or none.
class OutputSink final : public SampleSink {
public:
    explicit OutputSink(const std::string& path) {
        if (!path.empty())
            writer_ = std::make_unique<AudioWriter>(path);
    }
    void Write(const int16_t* samples, size_t count) override {
        if (writer_)
            writer_->Write(samples, count);
    }
    void WriteLinkBytes(const uint8_t* bytes, size_t count) override {
        if (writer_)
            writer_->WriteLinkBytes(bytes, count);
    }
    SampleSink* sink() { return writer_ ? this : nullptr; }
    // See AudioWriter::ExpectSamples; nothing is said of a length not
    // known (0).
    void ExpectSamples(uint64_t count, const std::string& what) const {
        if (writer_ && count > 0)
            writer_->ExpectSamples(count, what);
    }
    // The run is over: see AudioWriter::Settle.
    void Settle() {
        if (writer_)
            writer_->Settle();
    }
    void Finish() {
        if (writer_)
            writer_->Finish();
    }

private:
    std::unique_ptr<AudioWriter> writer_;
};

std::vector<std::string> RequirePositionals(const ParsedArgs& a, const CommandInfo& command,
                                            size_t n, const char* names);

// An output's file, and the option that names it ("--out").
struct NamedOutput {
    std::string option, path;
};

// No two of OUTPUTS, the --plot and the registry file (its default one
// included) are one file, however each is spelt. Throws ToolError.
void CheckDistinctOutputs(const ParsedArgs& a, std::vector<NamedOutput> outputs);

// The same check wherever a level is given: a level outside the range the
// driver advertises is taken as it is, and said.
void CheckLevel(Session& session, const MixerControl& control, int32_t level);

// A command's mixer options hold for its run only: the values they replace
// are put back before the device stops, so the driver stores what it had.
class RunSettings {
public:
    RunSettings(Session& session, const std::vector<MixerChange>& changes) : session_(session) {
        for (const auto& ch : changes) {
            if (ch.control->kind == MixerControl::Volume)
                CheckLevel(session, *ch.control, static_cast<int32_t>(ch.value));
            before_.push_back({ch.control, session.Get(*ch.control)});
            session.Set(*ch.control, ch.value);
        }
    }
    void Restore() {
        for (auto it = before_.rbegin(); it != before_.rend(); ++it)
            session_.Set(*it->control, it->value);
        before_.clear();
    }

private:
    Session& session_;
    std::vector<MixerChange> before_;
};

// What a microphone file source did, once the run is over.
void CheckMicFeed(const PreparedMic& mic, const RunResult& r);

} // namespace scoaudio
