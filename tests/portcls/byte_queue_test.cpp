// The pins' byte queues: bytes leave in the order they came, in one run of
// memory, whatever mix of appends and takes moved or grew the storage, and
// the storage stays within a small multiple of what the queue held.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "portcls/byte_queue.h"

namespace {

using portcls::detail::ByteQueue;

struct Traffic {
    const char* name;
    size_t write; // bytes appended per step
    size_t take;  // bytes taken per step
    size_t steps;
    bool reserve; // appended through Reserve and Commit, as a capture copy does
};

class ByteQueueTraffic : public testing::TestWithParam<Traffic> {};

TEST_P(ByteQueueTraffic, BytesLeaveInOrderAndTheStorageStaysBounded) {
    const Traffic& t = GetParam();
    ByteQueue queue;
    unsigned char next = 0, expected = 0;
    size_t mostHeld = 0, taken = 0;
    std::vector<unsigned char> chunk(t.write);
    for (size_t step = 0; step < t.steps; step++) {
        for (unsigned char& b : chunk)
            b = next++;
        if (t.reserve) {
            std::memcpy(queue.Reserve(chunk.size()), chunk.data(), chunk.size());
            queue.Commit(chunk.size());
        } else {
            queue.Append(chunk.data(), chunk.size());
        }
        mostHeld = std::max(mostHeld, queue.Size());
        size_t n = std::min(t.take, queue.Size());
        for (size_t i = 0; i < n; i++)
            ASSERT_EQ(queue.Data()[i], expected++) << "step " << step << " byte " << i;
        queue.Consume(n);
        taken += n;
    }
    EXPECT_EQ(queue.Size(), t.steps * t.write - taken);
    for (size_t i = 0; i < queue.Size(); i++)
        ASSERT_EQ(queue.Data()[i], expected++);
    EXPECT_LE(queue.Capacity(), std::max<size_t>(4096, 4 * mostHeld));
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, ByteQueueTraffic,
    testing::Values(Traffic{"WritesAndTakesAlike", 160, 160, 5000, false},
                    Traffic{"ASecondQueuedAheadThenRegions", 16000, 160, 300, false},
                    Traffic{"TakesFasterThanWrites", 100, 333, 3000, false},
                    Traffic{"AGrowingBacklog", 700, 500, 2000, false},
                    Traffic{"CaptureRegionsTakenInBigReads", 160, 4000, 4000, true},
                    Traffic{"NothingTaken", 1000, 0, 200, true}),
    [](const testing::TestParamInfo<Traffic>& info) { return std::string(info.param.name); });

TEST(ByteQueue, AnEmptiedQueueStartsAgainAtTheFrontOfItsStorage) {
    ByteQueue queue;
    std::vector<unsigned char> bytes(3000, 7);
    queue.Append(bytes.data(), bytes.size());
    const unsigned char* front = queue.Data();
    queue.Consume(1000);
    queue.Consume(5000); // more than it holds: it is emptied, no further
    EXPECT_TRUE(queue.Empty());
    queue.Append(bytes.data(), 3000);
    EXPECT_EQ(queue.Data(), front);
    queue.Clear();
    EXPECT_EQ(queue.Size(), 0u);
    queue.Append(nullptr, 0);
    EXPECT_TRUE(queue.Empty());
}

} // namespace
