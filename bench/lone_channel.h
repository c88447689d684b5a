// The stream's DMA channel on its own: the driver's copies over a buffer of
// a whole DMA buffer's size, with a transport that takes and gives nothing.
// What is measured is the copies and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sco_audio.h"
#include "sco_transport.h"

namespace bench {

// 98,304 bytes, as the wave miniport allocates.
inline constexpr ULONG kDmaBytes = 0x18000;

// The DMA buffer has a page more behind it, so that a benchmark can place a
// copy's region at any offset in a page and still have a whole buffer.
inline constexpr ULONG kPageBytes = 4096;

struct LoneChannel {
    IDmaChannel* channel; // as the port holds it
    void* dma;            // the channel's DMA buffer, kDmaBytes (+ kPageBytes) long
};

// The transport's callbacks of the lone channel: they do nothing, so the
// copy around them is the cost.
VOID NTAPI IgnoreData(ULONG ByteCount, PVOID Buffer);

// The channel stays for the life of the process.
LoneChannel NewLoneChannel();

// What the copies read from the mixer, set directly in the two tables.
void SetRenderControls(LONG gain, bool muted);
void SetCaptureControls(LONG gain, bool muted);

// A test signal that uses the whole sample range.
int16_t NoiseSample(uint64_t n);

} // namespace bench
