// The callback slots. A data callback carries no context, so every headset
// hands out the pair of functions of its own slot, and each function finds
// its headset through the table. A slot keeps answering after its headset is
// gone: the call is counted as an orphan, never delivered to freed memory.
#include <array>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "headset_impl.h"

namespace headset::detail {

namespace {

struct SlotEntry {
    SpinLock lock; // the slot's headset's lock, held while a callback runs on it
    Headset::Impl* owner = nullptr;
    uint64_t freedAt = 0; // when it was last given back, to reuse the oldest
};

std::array<SlotEntry, kSlotCount> slots;
std::atomic<uint64_t> orphans{0};
std::mutex allocation; // guards `owner` changes and `freedAt`
uint64_t releases = 0;

void Route(unsigned slot, bool capture, ULONG byteCount, PVOID buffer) {
    SlotEntry& entry = slots[slot];
    Guard guard(entry.lock);
    if (entry.owner == nullptr) {
        orphans.fetch_add(1, std::memory_order_relaxed);
        // Nobody is listening: the driver reads silence.
        if (capture && buffer != nullptr)
            std::memset(buffer, 0, byteCount);
        return;
    }
    if (capture) {
        entry.owner->Capture(byteCount, static_cast<uint8_t*>(buffer));
    } else {
        entry.owner->Render(byteCount, static_cast<const uint8_t*>(buffer));
    }
}

template <unsigned Slot>
void NTAPI RenderThunk(ULONG byteCount, PVOID buffer) {
    Route(Slot, false, byteCount, buffer);
}

template <unsigned Slot>
void NTAPI CaptureThunk(ULONG byteCount, PVOID buffer) {
    Route(Slot, true, byteCount, buffer);
}

template <unsigned... Slot>
constexpr std::array<DataCallbacks, kSlotCount>
MakeThunks(std::integer_sequence<unsigned, Slot...>) {
    return {{{&RenderThunk<Slot>, &CaptureThunk<Slot>}...}};
}

constexpr std::array<DataCallbacks, kSlotCount> thunks =
    MakeThunks(std::make_integer_sequence<unsigned, kSlotCount>{});

} // namespace

unsigned AcquireSlot(Headset::Impl* owner) {
    std::lock_guard<std::mutex> hold(allocation);
    // The free slot given back longest ago, so that a driver still holding a
    // dead headset's callbacks keeps hitting an empty slot as long as can be.
    unsigned best = kSlotCount;
    for (unsigned i = 0; i < kSlotCount; ++i) {
        if (slots[i].owner == nullptr &&
            (best == kSlotCount || slots[i].freedAt < slots[best].freedAt)) {
            best = i;
        }
    }
    if (best == kSlotCount) {
        throw std::runtime_error("headset: all " + std::to_string(kSlotCount) +
                                 " headset slots are in use");
    }
    // The headset's lock is bound before a callback can find the headset.
    owner->lock.Bind(slots[best].lock);
    Guard guard(slots[best].lock);
    slots[best].owner = owner;
    return best;
}

void ReleaseSlot(unsigned slot) {
    std::lock_guard<std::mutex> hold(allocation);
    // Taking the slot's lock waits for a callback still running on it.
    Guard guard(slots[slot].lock);
    slots[slot].owner = nullptr;
    slots[slot].freedAt = ++releases;
}

DataCallbacks SlotCallbacks(unsigned slot) {
    return thunks[slot];
}

} // namespace headset::detail

namespace headset {

uint64_t OrphanCallbacks() {
    return detail::orphans.load(std::memory_order_relaxed);
}

} // namespace headset
