// A started device on a simulated headset in virtual time, driven as a call
// drives it: both pins open and running, the client writing what it plays
// and reading what it records.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "headset/headset.h"
#include "kernel/kernel_model.h"
#include "portcls/portcls_model.h"
#include "sco_audio.h"

namespace bench {

inline constexpr ULONG kBytesPerSecond = 16000; // 8000 Hz, 16-bit mono

// Stops the benchmark run with a message naming what failed.
[[noreturn]] void Fail(const char* what, NTSTATUS status);

// The driver loaded into a freshly reset model.
std::unique_ptr<portcls::AdapterDriver> LoadDriver();

struct Device {
    std::unique_ptr<headset::Headset> headset;
    PDEVICE_OBJECT fdo = nullptr;
    std::unique_ptr<portcls::KsFilter> wave;
    std::unique_ptr<portcls::KsFilter> topology;
    std::unique_ptr<portcls::KsPin> render;
    std::unique_ptr<portcls::KsPin> capture;

    // Adds the device over `headset` and starts it.
    void Start(portcls::AdapterDriver& driver, std::unique_ptr<headset::Headset> headset);
    void OpenFilters();
    std::unique_ptr<portcls::KsPin> OpenPin(ULONG pin);
    // Closes what is open and removes the device.
    void Remove();
};

// A call: a device with both pins running, a speaker that keeps only its
// counts and a microphone that loops a recorded second of speech-like
// sound, so that the headset's own cost stays small and fixed.
class Call {
public:
    Call();
    ~Call();

    // Keeps at least `seconds` of audio queued for the render pin and takes
    // everything the capture pin has; call it once per simulated second or
    // more often.
    void Client(unsigned seconds = 1);
    // Lets `ms` of the call pass in virtual time.
    void Advance(ULONG ms) { km::AdvanceMs(ms); }

    Device& device() { return device_; }

private:
    std::unique_ptr<portcls::AdapterDriver> driver_;
    Device device_;
    std::vector<int16_t> speech_;
    std::vector<uint8_t> readBack_;
};

} // namespace bench
