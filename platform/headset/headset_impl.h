// The headset's state, shared by its host API, its lower driver's dispatch
// routine and its callback slot. Internal to platform/headset.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "sources_sinks.h"
#include "headset/headset.h"

namespace headset::detail {

// The callbacks run at DISPATCH_LEVEL, where nothing may wait; a spin lock
// guards what they share with the host threads.
class SpinLock {
public:
    void lock() {
        while (taken_.exchange(true, std::memory_order_acquire)) {
            while (taken_.load(std::memory_order_relaxed))
                std::this_thread::yield();
        }
    }
    void unlock() { taken_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> taken_{false};
};

using Guard = std::lock_guard<SpinLock>;

// The slot table (slots.cpp).
unsigned AcquireSlot(Headset::Impl* owner);
void ReleaseSlot(unsigned slot);
DataCallbacks SlotCallbacks(unsigned slot);

// A headset's lock is the lock of the slot it holds: a callback takes one
// lock, not one for the slot and another for the headset. AcquireSlot binds
// it before it makes the headset the slot's owner.
class HeadsetLock {
public:
    void Bind(SpinLock& lock) { lock_ = &lock; }
    void lock() { lock_->lock(); }
    void unlock() { lock_->unlock(); }

private:
    SpinLock* lock_ = nullptr;
};

using HeadsetGuard = std::lock_guard<HeadsetLock>;

} // namespace headset::detail

namespace headset {

struct Headset::Impl {
    // What a data callback reads and writes comes first, together, so that a
    // callback touches few cache lines (a machine streams many headsets).
    detail::HeadsetLock lock; // guards everything below except `completions`
    SpeakerMode speakerMode = SpeakerMode::Memory;
    std::unique_ptr<detail::SpeakerSink> speakerFile;
    std::unique_ptr<detail::MicSource> mic;
    Headset::MicrophoneTap micTap;
    std::vector<uint8_t> speakerMemory;
    Counts counts;

    PDEVICE_OBJECT pdo = nullptr;
    unsigned slot = 0;

    // How requests are answered.
    bool completeLater = false;
    unsigned delayMicroseconds = 0;
    NTSTATUS failLinkControl = STATUS_SUCCESS;
    NTSTATUS failGetCallbacks = STATUS_SUCCESS;
    bool nullRender = false;
    bool nullCapture = false;

    // Threads completing pending requests; joined before the device goes.
    std::mutex completionsLock;
    std::vector<std::thread> completions;

    // From the slot thunks, at up to DISPATCH_LEVEL, under `lock`.
    void Render(ULONG byteCount, const uint8_t* buffer);
    void Capture(ULONG byteCount, uint8_t* buffer);
};

} // namespace headset
