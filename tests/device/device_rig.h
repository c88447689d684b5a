// A started device on a simulated headset, driven only the way a
// kernel-streaming client and the plug-and-play manager drive it.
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
#include "rig/driver_under_test.h"
#include "rig/link_units.h"
#include "sco_audio.h"

namespace device_test {

using headset::Headset;
using portcls::KsFilter;
using portcls::KsPin;

using rig::kBytesPerSecond;
using rig::kDb;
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

// What the data path makes of one sample: scaled with truncation toward
// zero, no rounding.
inline int16_t Scaled(int16_t sample, LONG gain) {
    return static_cast<int16_t>(int32_t{sample} * gain / 1024);
}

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
    return portcls::MakePcmFormat(8000, 1, 16);
}

// One device: its headset, its functional device object and its two filters.
struct Rig {
    std::unique_ptr<Headset> headset;
    PDEVICE_OBJECT fdo = nullptr;
    std::unique_ptr<KsFilter> wave;
    std::unique_ptr<KsFilter> topology;

    NTSTATUS SetLevel(ULONG node, LONG level) {
        ULONG size = sizeof level;
        return topology->ChannelProperty(node, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                         KSPROPERTY_TYPE_SET, 0, &level, &size);
    }
    LONG GetLevel(ULONG node) {
        LONG level = 0x5A5A5A5A;
        ULONG size = sizeof level;
        EXPECT_EQ(topology->ChannelProperty(node, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                            KSPROPERTY_TYPE_GET, 0, &level, &size),
                  STATUS_SUCCESS);
        return level;
    }
    NTSTATUS SetMute(ULONG node, bool mute) {
        ULONG flag = mute ? 1 : 0;
        ULONG size = sizeof flag;
        return topology->ChannelProperty(node, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
                                         KSPROPERTY_TYPE_SET, 0, &flag, &size);
    }
    ULONG GetMute(ULONG node) {
        ULONG flag = 0x5A5A5A5A;
        ULONG size = sizeof flag;
        EXPECT_EQ(topology->ChannelProperty(node, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
                                            KSPROPERTY_TYPE_GET, 0, &flag, &size),
                  STATUS_SUCCESS);
        return flag;
    }
    NTSTATUS OpenPin(ULONG pin, std::unique_ptr<KsPin>* out) {
        const KSDATAFORMAT_WAVEFORMATEX format = PcmFormat();
        return wave->CreatePin(pin, &format.DataFormat, out);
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
        std::string why;
        PDRIVER_INITIALIZE entry = image_.Entry(&why);
        ASSERT_NE(entry, nullptr) << why;
        ASSERT_EQ(portcls::AdapterDriver::Load(entry, &driver_), STATUS_SUCCESS)
            << portcls::LastError();
        ASSERT_NO_FATAL_FAILURE(AddAndStart(rig_));
    }

    void TearDown() override {
        for (Rig* rig : {&rig_, &other_}) {
            rig->wave.reset();
            rig->topology.reset();
        }
        // Removes what is left and checks that the driver gave back its pool.
        if (driver_)
            driver_->Unload();
        for (Rig* rig : {&rig_, &other_}) {
            if (rig->headset) {
                EXPECT_FALSE(rig->headset->LinkOpen());
            }
        }
        driver_.reset();
        // A request completed late may still be returning through the
        // driver's completion routine: the image stays mapped until it has.
        for (Rig* rig : {&rig_, &other_}) {
            if (rig->headset)
                rig->headset->WaitForCompletions();
        }
        image_.Release();
        rig_.headset.reset();
        other_.headset.reset();
    }

    void AddAndStart(Rig& rig) {
        if (!rig.headset)
            rig.headset = std::make_unique<Headset>();
        ASSERT_EQ(driver_->AddDevice(rig.headset->Pdo(), &rig.fdo), STATUS_SUCCESS)
            << portcls::LastError();
        ASSERT_EQ(portcls::StartDevice(rig.fdo), STATUS_SUCCESS) << portcls::LastError();
        ASSERT_EQ(KsFilter::Open(rig.fdo, L"Wave", &rig.wave), STATUS_SUCCESS);
        ASSERT_EQ(KsFilter::Open(rig.fdo, L"Topology", &rig.topology), STATUS_SUCCESS);
        // The mute tables outlive a device; every test starts unmuted.
        ASSERT_EQ(rig.SetMute(TOPO_MASTER_MUTE, false), STATUS_SUCCESS);
        ASSERT_EQ(rig.SetMute(TOPO_MIC_MUTE, false), STATUS_SUCCESS);
    }

    void Remove(Rig& rig) {
        rig.wave.reset();
        rig.topology.reset();
        ASSERT_EQ(portcls::RemoveDevice(rig.fdo), STATUS_SUCCESS) << portcls::LastError();
    }

    rig::DriverUnderTest image_;
    std::unique_ptr<portcls::AdapterDriver> driver_;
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
