// The headset's speaker sinks and microphone sources. Internal to
// platform/headset. They see the link as a byte stream of 16-bit
// little-endian samples, so a callback with an odd byte count continues in
// the middle of a sample on the next call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "headset/headset.h"

namespace headset::detail {

// The file sinks. The memory sink lives in the headset itself, which hands
// its bytes to the host.
class SpeakerSink {
public:
    virtual ~SpeakerSink() = default;
    virtual void Write(const uint8_t* data, size_t size) = 0;
};

std::unique_ptr<SpeakerSink> OpenRawSink(const std::string& path);
std::unique_ptr<SpeakerSink> OpenWavSink(const std::string& path);

class MicSource {
public:
    virtual ~MicSource() = default;
    // Writes up to `size` bytes and returns how many it had; the caller fills
    // the rest with silence and counts an underrun.
    virtual size_t Read(uint8_t* out, size_t size) = 0;
    // What the speaker just took; only the echo listens.
    virtual void Heard(const uint8_t* /*data*/, size_t /*size*/) {}
};

std::unique_ptr<MicSource> MakeSilence();
std::unique_ptr<MicSource> MakeTone(double frequencyHz, double amplitude);
std::unique_ptr<MicSource> MakeSamples(std::vector<int16_t> samples, bool loop);
std::unique_ptr<MicSource> MakeGenerator(SampleGenerator generator);
std::unique_ptr<MicSource> MakeRawStream(const std::string& path);
std::unique_ptr<MicSource> MakeEcho(unsigned delaySamples);

} // namespace headset::detail
