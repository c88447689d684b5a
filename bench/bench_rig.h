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
#include "rig/device.h"
#include "rig/link_units.h"
#include "sco_audio.h"

namespace bench {

using rig::kBytesPerSecond;

// Stops the benchmark run with a message naming what failed.
[[noreturn]] void Fail(const char* what, NTSTATUS status);

// The driver loaded into a freshly reset model.
std::unique_ptr<portcls::AdapterDriver> LoadDriver();

// The shared rig's device (its headset, functional device object and
// filters) with a call's two pins; every step stops the run if it fails.
struct Device : rig::Device {
    std::unique_ptr<portcls::KsPin> render;
    std::unique_ptr<portcls::KsPin> capture;

    // Adds the device over `headset` and starts it.
    void Start(portcls::AdapterDriver& driver, std::unique_ptr<headset::Headset> headset);
    void OpenFilters();
    std::unique_ptr<portcls::KsPin> OpenPin(ULONG pin);
    // Closes what is open and removes the device.
    void Remove();
};

// How a call's headset and mixer are set up.
struct CallSetup {
    // The microphone: a recorded second of speech-like sound looped (the
    // headset's cost small and fixed), an echo of the speaker 50 ms late, or
    // a 440 Hz tone, as the tool's --mic gives them.
    enum class Mic {
        kLoop,
        kEcho,
        kTone
    };
    Mic mic = Mic::kLoop;
    // The speaker keeps what it hears, taken each second as the tool takes
    // it; otherwise it keeps only its counts.
    bool keepSpeaker = false;
    // The master and microphone levels in dB (0: unity gain, as a started
    // device begins).
    int levelDb = 0;
};

// A call: a device with both pins running, by default with a speaker that
// keeps only its counts and a looped microphone.
class Call {
public:
    explicit Call(const CallSetup& setup = {});
    ~Call();

    // Keeps at least `seconds` of audio queued for the render pin and takes
    // everything the capture pin has; call it once per simulated second or
    // more often.
    void Client(unsigned seconds = 1);
    // Bytes the kept speaker gave up so far.
    uint64_t SpeakerBytesTaken() const { return speakerTaken_; }
    // Lets `ms` of the call pass in virtual time.
    void Advance(ULONG ms) { km::AdvanceMs(ms); }

    Device& device() { return device_; }

private:
    std::unique_ptr<portcls::AdapterDriver> driver_;
    Device device_;
    void SetLevel(ULONG node, int db);

    CallSetup setup_;
    std::vector<int16_t> speech_;
    std::vector<uint8_t> readBack_;
    uint64_t speakerTaken_ = 0;
};

} // namespace bench
