// One direction's bytes as they pass the headset, checked against what the
// data path must make of its source: each sample scaled by the gain of the
// controls in force when it was copied (truncated toward zero, no
// rounding), or silence while muted. Controls change only between advances
// of the clock, so a stretch of bytes under one setting ends at the count of
// bytes the headset had seen when the setting changed.
#pragma once

#include <ntddk.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace rig {

// What the data path makes of one sample at a gain of `gain` / 1024.
inline int16_t Scaled(int16_t sample, LONG gain) {
    return static_cast<int16_t>(int32_t{sample} * gain / 1024);
}

class SignalPath {
public:
    explicit SignalPath(const char* name) : name_(name) {}

    // The controls in force from byte `bytesAtHeadset` on: the mute, and the
    // gain the driver's step table gives the level.
    void NoteControls(uint64_t bytesAtHeadset, bool muted, LONG gain) {
        if (!stretches_.empty() && stretches_.back().muted == muted &&
            stretches_.back().gain == gain)
            return;
        if (!stretches_.empty())
            stretches_.back().end = bytesAtHeadset;
        stretches_.push_back({UINT64_MAX, muted, gain});
    }

    // Checks the path's next `count` bytes, in order; `sample(n)` is the nth
    // sample the source gave. False at the first byte that is not what it
    // must be, with *mismatch saying which and why.
    template <typename SampleOf>
    bool Check(const uint8_t* bytes, size_t count, SampleOf sample, std::string* mismatch) {
        for (size_t i = 0; i < count; ++i) {
            while (stretches_.front().end <= checked_)
                stretches_.erase(stretches_.begin());
            const Stretch& s = stretches_.front();
            const auto value =
                static_cast<uint16_t>(s.muted ? 0 : Scaled(sample(checked_ / 2), s.gain));
            const auto expected =
                static_cast<uint8_t>((checked_ & 1) != 0 ? value >> 8 : value & 0xFF);
            if (bytes[i] != expected) {
                char text[128];
                std::snprintf(text, sizeof text, "%s byte %llu is 0x%02X, not 0x%02X (gain %ld%s)",
                              name_, static_cast<unsigned long long>(checked_), bytes[i], expected,
                              static_cast<long>(s.gain), s.muted ? ", muted" : "");
                *mismatch = text;
                return false;
            }
            ++checked_;
        }
        return true;
    }
    // Bytes checked so far.
    uint64_t Checked() const { return checked_; }

private:
    struct Stretch {
        uint64_t end;
        bool muted;
        LONG gain;
    };
    const char* name_;
    std::vector<Stretch> stretches_;
    uint64_t checked_ = 0;
};

} // namespace rig
