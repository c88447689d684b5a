// The byte queues between a pin's client and its service passes: what the
// client wrote and the port has not yet copied into the DMA buffer, and what
// the port copied out of it and the client has not yet read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace portcls::detail {

// First in, first out, and always held in one run of memory, so that a
// region goes to CopyTo from the queue itself and CopyFrom writes straight
// into it. The storage is kept and reused: bytes move to its front only when
// the free end is too short and as many bytes have been taken since they
// were last moved, so no byte is moved more often than one is taken, and it
// grows to twice what it must hold when it has no room.
class ByteQueue {
public:
    size_t Size() const { return end_ - begin_; }
    bool Empty() const { return end_ == begin_; }
    const uint8_t* Data() const { return storage_.get() + begin_; }

    void Append(const void* bytes, size_t size);
    // Room for `size` more bytes at the end; Commit then adds those written.
    uint8_t* Reserve(size_t size) {
        return capacity_ - end_ >= size ? storage_.get() + end_ : MakeRoom(size);
    }
    void Commit(size_t size) { end_ += size; }
    // Takes `size` bytes (at most Size()) from the front.
    void Consume(size_t size) {
        begin_ += size < Size() ? size : Size();
        // An emptied queue starts again at the front, where no move is needed.
        if (begin_ == end_)
            begin_ = end_ = 0;
    }
    void Clear() { begin_ = end_ = 0; }

    size_t Capacity() const { return capacity_; }

private:
    uint8_t* MakeRoom(size_t size);

    std::unique_ptr<uint8_t[]> storage_;
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
};

} // namespace portcls::detail
