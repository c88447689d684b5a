// Helpers shared by the headset's tests: requests sent the way the audio
// driver sends them, callbacks run the way its copies run them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "headset/headset.h"

namespace headset_test {

using headset::Counts;
using headset::DataCallbacks;
using headset::Headset;
using headset::kIoctlGetDataCallbacks;
using headset::kIoctlLinkControl;
using headset::kLinkClose;
using headset::kLinkOpen;

inline constexpr ULONG kCallbacksSize = sizeof(DataCallbacks);
// Output buffers are filled with this before a call, so a byte that was never written shows up as
// 0xAB, not as a plausible zero.
inline constexpr uint8_t kUntouched = 0xAB;

// For a request that pends, returned stays STATUS_PENDING while status tells how it ended, so a
// test can check both.
struct Reply {
    NTSTATUS returned; // what IoCallDriver said
    NTSTATUS status;   // the final status, from the I/O status block
    ULONG_PTR information;
};

// Sends a request the way the audio driver does: built with an event, and
// waited for when it pends.
inline Reply Send(PDEVICE_OBJECT device, ULONG code, void* in, ULONG inLength, void* out,
                  ULONG outLength) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, in, inLength, out, outLength, FALSE,
                                             &done, &io);
    EXPECT_NE(irp, nullptr);
    // EXPECT_NE records the failure but carries on, so this return keeps a null IRP from reaching
    // IoCallDriver.
    if (irp == nullptr)
        return {STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES, 0};
    const NTSTATUS returned = IoCallDriver(device, irp);
    // Both done and io live in this stack frame, so leaving before a pending request completes
    // would let the completion write into a dead frame. The wait also makes io final before it is
    // read below.
    if (returned == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return {returned, io.Status, io.Information};
}

// The input buffer is the parameter itself, which stays valid because Send returns only after the
// request has completed.
inline Reply SendLink(Headset& h, ULONG value) {
    return Send(h.Pdo(), kIoctlLinkControl, &value, sizeof value, nullptr, 0);
}

inline Reply SendGetCallbacks(Headset& h, DataCallbacks& out) {
    std::memset(&out, kUntouched, sizeof out);
    return Send(h.Pdo(), kIoctlGetDataCallbacks, nullptr, 0, &out, sizeof out);
}

// A failed ASSERT_EQ leaves only this helper; the calling test runs on unless it checks for fatal
// failures.
inline void OpenLink(Headset& h) {
    ASSERT_EQ(SendLink(h, kLinkOpen).status, STATUS_SUCCESS);
}

// Runs one callback at DISPATCH_LEVEL, as the driver's copies do.
inline void AtDispatch(headset::DataCallback callback, std::vector<uint8_t>& buffer) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    callback(static_cast<ULONG>(buffer.size()), buffer.data());
    KeLowerIrql(old);
}

inline void Render(Headset& h, const std::vector<uint8_t>& bytes) {
    // AtDispatch takes a mutable buffer, so the callback gets a copy and the caller's bytes stay
    // intact for later comparison.
    std::vector<uint8_t> copy = bytes;
    AtDispatch(h.Callbacks().Render, copy);
}

inline std::vector<uint8_t> Capture(Headset& h, size_t byteCount) {
    std::vector<uint8_t> buffer(byteCount, kUntouched);
    AtDispatch(h.Callbacks().Capture, buffer);
    return buffer;
}

inline std::vector<uint8_t> AsBytes(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

inline std::vector<int16_t> AsSamples(const std::vector<uint8_t>& bytes) {
    // An odd last byte is dropped: 5 bytes give 2 samples, and 4 bytes are copied.
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

inline std::vector<uint8_t> Ramp(size_t byteCount) {
    std::vector<uint8_t> bytes(byteCount);
    // The value wraps as a uint8_t: index 254 holds 255, index 255 holds 0, and index 256 starts
    // again at 1.
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    return bytes;
}

class TempDir {
public:
    TempDir() {
        // Process id and test name keep parallel runs apart. It must be built inside a running
        // test, since current_test_info() is null elsewhere, and two in one test would share a
        // directory that the first destructor removes.
        path_ = std::filesystem::temp_directory_path() /
                ("headset-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string File(const char* name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

} // namespace headset_test
