// The device suites' fixture: a started device on a simulated headset (the
// shared rig's, tests/rig/device.h), driven only the way a kernel-streaming
// client and the plug-and-play manager drive it, and the test signals and
// byte checks the suites share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "headset/headset.h"
#include "kernel/kernel_model.h"
#include "portcls/portcls_model.h"
#include "rig/device.h"
#include "rig/driver_under_test.h"
#include "rig/link_units.h"
#include "rig/signal_path.h"
#include "sco_audio.h"

namespace device_test {

using headset::Headset;
using portcls::KsFilter;
using portcls::KsPin;

using rig::kBytesPerSecond;
using rig::kDb;
using rig::Scaled;
inline constexpr LONG kSilentLevel = LONG(0x80000000);

// The gain the mixer applies for a level (of 1024); only the levels the
// tests use.
struct Level {
    const char* name;
    LONG level;
    LONG gain;
};
inline constexpr Level kUnity{"Unity", 0, 1024};
inline constexpr Level kMinus2dB{"Minus2dB", -2 * kDb, 704};
inline constexpr Level kMinus6dB{"Minus6dB", -6 * kDb, 224};

// Test signals, sample by sample so that any stretch can be checked alone.
inline int16_t RampSample(uint64_t n) {
    return static_cast<int16_t>(uint16_t(n * 37 + 0x8000));
}
inline int16_t NoiseSample(uint64_t n) {
    uint64_t z = n + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<int16_t>(uint16_t(z ^ (z >> 31)));
}
using Signal = int16_t (*)(uint64_t);

inline std::vector<int16_t> Samples(Signal signal, uint64_t first, size_t count) {
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = signal(first + i);
    return out;
}

inline KSDATAFORMAT_WAVEFORMATEX PcmFormat() {
    return rig::LinkFormat();
}

// One device: its headset, its functional device object and its two
// filters (the shared rig's), with the mixer read back under the suite's
// expectations.
struct Rig : rig::Device {
    LONG GetLevel(ULONG node) {
        LONG level = 0x5A5A5A5A;
        EXPECT_EQ(QueryLevel(node, &level), STATUS_SUCCESS);
        return level;
    }
    ULONG GetMute(ULONG node) {
        ULONG flag = 0x5A5A5A5A;
        EXPECT_EQ(QueryMute(node, &flag), STATUS_SUCCESS);
        return flag;
    }
    std::unique_ptr<KsPin> Pin(ULONG pin) {
        std::unique_ptr<KsPin> out;
        EXPECT_EQ(OpenPin(pin, &out), STATUS_SUCCESS) << portcls::LastError();
        return out;
    }
};

// Prints, after a run on the image, what running it took (see ImageFigures).
class ImageFiguresPrinter : public ::testing::Environment {
public:
    void TearDown() override {
        const std::string figures = rig::ImageFigures();
        if (!figures.empty())
            std::printf("%s\n", figures.c_str());
    }
};
inline const bool kImageFiguresPrinted =
    (::testing::AddGlobalTestEnvironment(new ImageFiguresPrinter), true);

// Loads the driver (its sources, or the image SCO_DRIVER_IMAGE names), and
// starts one device on its own headset per test.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        km::ResetModel();
        const rig::Outcome loaded = driver_.Load();
        ASSERT_TRUE(loaded.ok()) << loaded.Describe();
        ASSERT_NO_FATAL_FAILURE(AddAndStart(rig_));
    }

    void TearDown() override {
        for (Rig* rig : {&rig_, &other_}) {
            rig->wave.reset();
            rig->topology.reset();
        }
        // Removes what is left and checks that the driver gave back its pool.
        driver_.Unload();
        for (Rig* rig : {&rig_, &other_}) {
            if (rig->headset) {
                EXPECT_FALSE(rig->headset->LinkOpen());
            }
        }
        // A request completed late may still be returning through the
        // driver's completion routine: the image stays mapped until it has.
        for (Rig* rig : {&rig_, &other_})
            rig->WaitForCompletions();
        driver_.Release();
        rig_.headset.reset();
        other_.headset.reset();
    }

    void AddAndStart(Rig& rig) {
        const rig::Outcome started = rig.AddAndStart(*driver_);
        ASSERT_TRUE(started.ok()) << started.Describe();
        // The mute tables outlive a device; every test starts unmuted.
        ASSERT_EQ(rig.SetMute(TOPO_MASTER_MUTE, false), STATUS_SUCCESS);
        ASSERT_EQ(rig.SetMute(TOPO_MIC_MUTE, false), STATUS_SUCCESS);
    }

    void Remove(Rig& rig) { ASSERT_EQ(rig.Remove(), STATUS_SUCCESS) << portcls::LastError(); }

    rig::Driver driver_;
    Rig rig_;
    Rig other_; // for the tests with two devices
};

inline void Write(KsPin& pin, const std::vector<int16_t>& samples) {
    pin.Write(samples.data(), samples.size() * sizeof(int16_t));
}

inline std::vector<uint8_t> ReadAll(KsPin& pin) {
    std::vector<uint8_t> bytes(pin.CapturedBytes());
    bytes.resize(pin.Read(bytes.data(), bytes.size()));
    return bytes;
}

// Whether `bytes` are the signal's byte stream from byte `at` on; moves `at`
// past them. Byte-wise, since a read may end in the middle of a sample.
inline ::testing::AssertionResult IsSignal(const std::vector<uint8_t>& bytes, Signal signal,
                                           uint64_t& at, LONG gain = 1024) {
    for (size_t i = 0; i < bytes.size(); ++i, ++at) {
        const auto sample = static_cast<uint16_t>(Scaled(signal(at / 2), gain));
        const auto expected = static_cast<uint8_t>((at & 1) != 0 ? sample >> 8 : sample & 0xFF);
        if (bytes[i] != expected) {
            return ::testing::AssertionFailure()
                   << "byte " << at << " is " << int{bytes[i]} << ", not " << int{expected};
        }
    }
    return ::testing::AssertionSuccess();
}

// Whether `heard` is the signal's first samples.
inline ::testing::AssertionResult IsSignalStart(const std::vector<int16_t>& heard, Signal signal) {
    for (size_t i = 0; i < heard.size(); ++i) {
        if (heard[i] != signal(i)) {
            return ::testing::AssertionFailure()
                   << "sample " << i << " is " << heard[i] << ", not " << signal(i);
        }
    }
    return ::testing::AssertionSuccess();
}

inline ULONG StreamPosition(KsPin& pin) {
    ULONG position = 0xFFFFFFFF;
    EXPECT_EQ(pin.GetStreamPosition(&position), STATUS_SUCCESS);
    return position;
}

} // namespace device_test
