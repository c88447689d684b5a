/*
 * Adds bytes at the end of the queue and finds room for them there. Append is Reserve, a copy and
 * Commit, and Reserve turns to MakeRoom only when the free end is short.
 */
#include "portcls/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace portcls::detail {

namespace {
constexpr size_t kFirstCapacity = 4096;
}

void ByteQueue::Append(const void* bytes, size_t size) {
    if (size == 0)
        return;
    std::memcpy(Reserve(size), bytes, size);
    Commit(size);
}

// The free end is too short: the bytes move to the front or to more storage.
uint8_t* ByteQueue::MakeRoom(size_t size) {
    const size_t held = Size();
    // With 1000 bytes held at offset 3000 of 4096, a request for 500 moves them to the front.
    if (held + size <= capacity_ && begin_ >= held) {
        std::memmove(storage_.get(), storage_.get() + begin_, held);
    } else {
        const size_t capacity = std::max({kFirstCapacity, 2 * capacity_, 2 * (held + size)});
        std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
        if (held != 0)
            std::memcpy(grown.get(), storage_.get() + begin_, held);
        storage_ = std::move(grown);
        capacity_ = capacity;
    }
    begin_ = 0;
    end_ = held;
    return storage_.get() + end_;
}

} // namespace portcls::detail
