// --plot FILE.svg (or .png): a picture of one run, drawn by gnuplot from a
// generated script and data: the waveform and the level over time of what
// was played, what the speaker got, what the microphone gave and what the
// capture pin delivered, the
// position error against elapsed time, and the driver's gain step table
// against the ideal dB curve.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "session.h"

namespace scoaudio {

class OutputFile;

// Samples of one stream, kept in a bounded number of buckets however long
// the run: a bucket holds the least and the greatest sample and the sum of
// squares; when there are too many, neighbours merge and a bucket doubles.
class Envelope {
public:
    void Add(const int16_t* samples, size_t count);
    struct Bucket {
        int16_t lo = 0, hi = 0;
        double squares = 0;
        uint64_t count = 0;
    };
    const std::vector<Bucket>& Buckets() const { return buckets_; }
    uint64_t SamplesPerBucket() const { return perBucket_; }
    uint64_t Samples() const { return samples_; }

private:
    void Merge();
    std::vector<Bucket> buckets_;
    uint64_t perBucket_ = 16;
    uint64_t samples_ = 0;
};

class RunPlot {
public:
    // Checks that gnuplot is there and opens PATH, so that a plot that
    // cannot be made stops the command before any work.
    explicit RunPlot(const std::string& path);
    ~RunPlot();

    // Puts the plot's taps on the run's streams and its position reports,
    // and notes the volumes in force, to mark them on the step table.
    void Attach(RunRequest& request, Session& session);
    // Draws the picture and writes it to the path. Throws ToolError.
    void Draw(const std::string& title);

private:
    class SourceTap;
    class SinkTap;
    std::string path_;
    std::unique_ptr<OutputFile> out_;
    Envelope played_, speaker_, captured_, microphone_;
    uint8_t microphoneCarry_ = 0; // the first byte of a sample split between two callbacks
    bool microphoneHalf_ = false;
    headset::Headset* headset_ = nullptr;
    std::unique_ptr<SourceTap> playedTap_;
    std::unique_ptr<SinkTap> speakerTap_, capturedTap_;
    struct Position {
        double seconds;
        int64_t render, capture;
    };
    std::vector<Position> positions_;
    bool hasRender_ = false, hasCapture_ = false;
    struct Level {
        std::string name;
        int32_t level;
    };
    std::vector<Level> levels_;
};

} // namespace scoaudio
