// The lock of service passes and pins: it excludes other threads, sleeping
// ones included, and lets its owner take it again.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "portcls/pass_lock.h"

namespace {

using portcls::detail::PassLock;

TEST(PassLock, ThreadsTakeItInTurnAndItsOwnerAgainInside) {
    PassLock lock;
    uint64_t counter = 0; // guarded by the lock alone
    constexpr int kThreads = 4, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                std::lock_guard<PassLock> outer(lock);
                uint64_t seen = counter;
                {
                    std::lock_guard<PassLock> inner(lock); // the owner's own again
                    counter = seen + 1;
                }
                // Still held after the inner release: nobody got in between.
                EXPECT_EQ(counter, seen + 1);
                if (i % 1000 == 0)
                    std::this_thread::yield(); // let others queue and sleep
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(counter, uint64_t(kThreads) * kRounds);
}

} // namespace
