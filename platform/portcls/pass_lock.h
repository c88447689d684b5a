// The lock that a service pass takes, of its group and of each pin it
// serves (four pins' in each 10 ms of a call), and that the client's calls
// and the group's changes take too. Uncontended, as it nearly always is, it
// costs one compare-and-swap and one exchange, with no call into the C
// library; a thread that finds it held sleeps on the lock word until the
// holder lets go. It is recursive, as a pin needs: a timer set from
// SetState may expire, and its DPC service the pin, before SetState returns.
#pragma once

#include <atomic>

namespace portcls::detail {

class PassLock {
public:
    void lock() {
        const void* self = Self();
        if (owner_.load(std::memory_order_relaxed) == self) {
            depth_++;
            return;
        }
        int expected = kFree;
        if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            WaitForIt();
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
    }

    void unlock() {
        if (--depth_ != 0)
            return;
        owner_.store(nullptr, std::memory_order_relaxed);
        if (state_.exchange(kFree, std::memory_order_release) == kWaitedFor)
            state_.notify_one();
    }

private:
    enum : int {
        kFree = 0,
        kHeld = 1,
        kWaitedFor = 2
    };

    // A thread's own address: never the owner's unless it is the owner.
    static const void* Self() {
        thread_local const char mark = 0;
        return &mark;
    }

    void WaitForIt() {
        // Marked as waited for, so the holder's unlock wakes a sleeper.
        while (state_.exchange(kWaitedFor, std::memory_order_acquire) != kFree)
            state_.wait(kWaitedFor, std::memory_order_relaxed);
    }

    std::atomic<int> state_{kFree};
    std::atomic<const void*> owner_{nullptr};
    unsigned depth_ = 0; // only the owner touches it
};

} // namespace portcls::detail
