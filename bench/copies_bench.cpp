// The copies on a whole DMA buffer against memcpy of the same bytes, in the
// same run: unity gain and mute must come out at memcpy's speed, any other
// gain is scalar integer code whose cost callgrind counts (copy_cost.cpp).
// CopyFrom also clears the region it took, so it is held against memcpy and
// a clear of the same bytes as well.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "lone_channel.h"

namespace bench {
namespace {

// The gain a mixer level of -2 dB gives; any gain but 0 and 1024 takes the
// scaling loop.
constexpr LONG kScaledGain = 704;

struct Buffers {
    LoneChannel lone = NewLoneChannel();
    // The client's side of each copy.
    int16_t* client = static_cast<int16_t*>(std::aligned_alloc(64, kDmaBytes));
    int16_t* other = static_cast<int16_t*>(std::aligned_alloc(64, kDmaBytes));

    Buffers() {
        for (ULONG i = 0; i < kDmaBytes / 2; i++) {
            client[i] = NoiseSample(i);
            other[i] = NoiseSample(i + kDmaBytes);
        }
        std::memcpy(lone.dma, other, kDmaBytes);
    }
};

Buffers& Shared() {
    static Buffers buffers;
    return buffers;
}

// Called through a pointer the compiler cannot see through, so that it is
// the library's memcpy that runs and not a copy the compiler chose.
void* (*volatile Memcpy)(void*, const void*, size_t) = std::memcpy;
void* (*volatile Memset)(void*, int, size_t) = std::memset;

void SetBytes(benchmark::State& state) {
    state.SetBytesProcessed(int64_t(state.iterations()) * kDmaBytes);
}

void BM_Memcpy(benchmark::State& state) {
    Buffers& b = Shared();
    for (auto _ : state) {
        Memcpy(b.lone.dma, b.client, kDmaBytes);
        benchmark::ClobberMemory();
    }
    SetBytes(state);
}
BENCHMARK(BM_Memcpy);

// What CopyFrom has to do at unity gain done by the library: the bytes
// copied out of the region, then the region cleared.
void BM_MemcpyClear(benchmark::State& state) {
    Buffers& b = Shared();
    for (auto _ : state) {
        Memcpy(b.other, b.lone.dma, kDmaBytes);
        Memset(b.lone.dma, 0, kDmaBytes);
        benchmark::ClobberMemory();
    }
    SetBytes(state);
}
BENCHMARK(BM_MemcpyClear);

// Arguments: the gain, and 1 for muted.
void BM_CopyTo(benchmark::State& state) {
    Buffers& b = Shared();
    SetRenderControls(LONG(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        b.lone.channel->CopyTo(b.lone.dma, b.client, kDmaBytes);
        benchmark::ClobberMemory();
    }
    SetBytes(state);
}
BENCHMARK(BM_CopyTo)
    ->ArgNames({"gain", "muted"})
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->Args({kScaledGain, 0});

void BM_CopyFrom(benchmark::State& state) {
    Buffers& b = Shared();
    SetCaptureControls(LONG(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        b.lone.channel->CopyFrom(b.other, b.lone.dma, kDmaBytes);
        benchmark::ClobberMemory();
    }
    SetBytes(state);
}
BENCHMARK(BM_CopyFrom)
    ->ArgNames({"gain", "muted"})
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->Args({kScaledGain, 0});

} // namespace
} // namespace bench
