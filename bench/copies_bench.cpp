// The copies against the library and against the best general-register
// code, in the same run, at two sizes: the 160 bytes a 10 ms tick moves and
// a whole DMA buffer (98,304 bytes). Each yardstick does the copy's whole
// work: unity gain is a copy, mute a fill; CopyFrom also clears the region
// it took, so it is a copy and a clear (unity) or two clears (muted); and
// each makes the one call of the same empty transport callback that the
// copy makes, through a pointer as the copy does. Any other gain is scalar
// integer code whose cost callgrind counts (copy_cost.cpp).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lone_channel.h"
#include "register_copies.h"

namespace bench {
namespace {

// The gain a mixer level of -2 dB gives; any gain but 0 and 1024 takes the
// scaling loop.
constexpr LONG kScaledGain = 704;
// What one 10 ms tick moves at 8000 Hz, 16-bit mono.
constexpr ULONG kTickBytes = 160;

// Where one call's bytes lie. How fast a copy of a tick's size runs
// depends on the offsets of its source, its destination and the stack in
// their pages (a load at the offset of a recent store waits for it), and the
// stack's offset changes from process to process: so each call of every
// candidate and of the copy takes the next of 64 places, its three buffers
// each at another multiple of 64 bytes in their pages, and each figure is
// one over all these layouts instead of the chance of one.
struct Place {
    void* dma;
    int16_t* client;
    int16_t* other;
};
constexpr ULONG kPlaces = kPageBytes / 64;

struct Buffers {
    LoneChannel lone = NewLoneChannel();
    // The client's side of each copy.
    int16_t* client = static_cast<int16_t*>(std::aligned_alloc(64, kDmaBytes + kPageBytes));
    int16_t* other = static_cast<int16_t*>(std::aligned_alloc(64, kDmaBytes + kPageBytes));
    Place places[kPlaces];
    ULONG turn = 0;

    Buffers() {
        for (ULONG i = 0; i < (kDmaBytes + kPageBytes) / 2; i++) {
            client[i] = NoiseSample(i);
            other[i] = NoiseSample(i + kDmaBytes);
        }
        std::memcpy(lone.dma, other, kDmaBytes + kPageBytes);
        // Three strides prime to the count of places: every offset of each
        // buffer, and the offsets of one against another, vary together.
        for (ULONG i = 0; i < kPlaces; i++) {
            places[i].dma = static_cast<char*>(lone.dma) + i * 64;
            places[i].client = client + (i * 37 % kPlaces) * 32;
            places[i].other = other + (i * 23 % kPlaces) * 32;
        }
    }

    const Place& Next() { return places[turn++ % kPlaces]; }
};

Buffers& Shared() {
    static Buffers buffers;
    return buffers;
}

// Called through a pointer the compiler cannot see through, so that it is
// the library's memcpy that runs and not a copy the compiler chose.
void* (*volatile Memcpy)(void*, const void*, size_t) = std::memcpy;
void* (*volatile Memset)(void*, int, size_t) = std::memset;
// The transport's callback, as the lone channel's copies call it.
PSCO_DATA_CALLBACK volatile Transport = IgnoreData;

void Tell(ULONG bytes, void* region) {
    Transport(bytes, region);
}

void SetBytes(benchmark::State& state, ULONG bytes) {
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void BM_Memcpy(benchmark::State& state) {
    Buffers& b = Shared();
    const ULONG bytes = ULONG(state.range(0));
    for (auto _ : state) {
        const Place& p = b.Next();
        Memcpy(p.dma, p.client, bytes);
        Tell(bytes, p.dma);
        benchmark::ClobberMemory();
    }
    SetBytes(state, bytes);
}
BENCHMARK(BM_Memcpy)->ArgName("bytes")->Arg(kTickBytes)->Arg(kDmaBytes);

void BM_Memset(benchmark::State& state) {
    Buffers& b = Shared();
    const ULONG bytes = ULONG(state.range(0));
    for (auto _ : state) {
        const Place& p = b.Next();
        Memset(p.dma, 0, bytes);
        Tell(bytes, p.dma);
        benchmark::ClobberMemory();
    }
    SetBytes(state, bytes);
}
BENCHMARK(BM_Memset)->ArgName("bytes")->Arg(kTickBytes)->Arg(kDmaBytes);

// What CopyFrom has to do at unity gain done by the library: the bytes
// copied out of the region, then the region cleared.
void BM_MemcpyClear(benchmark::State& state) {
    Buffers& b = Shared();
    const ULONG bytes = ULONG(state.range(0));
    for (auto _ : state) {
        const Place& p = b.Next();
        Tell(bytes, p.dma);
        Memcpy(p.other, p.dma, bytes);
        Memset(p.dma, 0, bytes);
        benchmark::ClobberMemory();
    }
    SetBytes(state, bytes);
}
BENCHMARK(BM_MemcpyClear)->ArgName("bytes")->Arg(kTickBytes)->Arg(kDmaBytes);

// What CopyFrom has to do muted: the client's bytes and the region cleared.
void BM_MemsetTwice(benchmark::State& state) {
    Buffers& b = Shared();
    const ULONG bytes = ULONG(state.range(0));
    for (auto _ : state) {
        const Place& p = b.Next();
        Tell(bytes, p.dma);
        Memset(p.other, 0, bytes);
        Memset(p.dma, 0, bytes);
        benchmark::ClobberMemory();
    }
    SetBytes(state, bytes);
}
BENCHMARK(BM_MemsetTwice)->ArgName("bytes")->Arg(kTickBytes)->Arg(kDmaBytes);

// The general-register candidates, each by name and in each role; the
// fastest candidate of each role at each size is the yardstick.
enum class Role {
    kCopyTo,
    kMuteTo,
    kCopyFrom,
    kMuteFrom
};

template <Role role>
void RegisterBench(benchmark::State& state, size_t candidate) {
    Buffers& b = Shared();
    const ULONG bytes = ULONG(state.range(0));
    void* (*volatile copy)(void*, const void*, size_t) = kRegisterCopies[candidate].copy;
    void* (*volatile fill)(void*, int, size_t) = kRegisterFills[candidate].fill;
    for (auto _ : state) {
        const Place& p = b.Next();
        switch (role) {
            case Role::kCopyTo:
                copy(p.dma, p.client, bytes);
                Tell(bytes, p.dma);
                break;
            case Role::kMuteTo:
                fill(p.dma, 0, bytes);
                Tell(bytes, p.dma);
                break;
            case Role::kCopyFrom:
                Tell(bytes, p.dma);
                copy(p.other, p.dma, bytes);
                fill(p.dma, 0, bytes);
                break;
            case Role::kMuteFrom:
                Tell(bytes, p.dma);
                fill(p.other, 0, bytes);
                fill(p.dma, 0, bytes);
                break;
        }
        benchmark::ClobberMemory();
    }
    SetBytes(state, bytes);
}

template <Role role>
void Register(const char* kind, size_t candidate, const char* name) {
    benchmark::RegisterBenchmark((std::string("BM_Register") + kind + "/" + name).c_str(),
                                 RegisterBench<role>, candidate)
        ->ArgName("bytes")
        ->Arg(kTickBytes)
        ->Arg(kDmaBytes);
}

// Each role with each candidate: the copies and fills of the same index
// are the same technique (string operation, 16 or 32 bytes a turn).
[[maybe_unused]] const bool kRegistered = [] {
    for (size_t i = 0; i < kRegisterCopyCount && i < kRegisterFillCount; i++) {
        Register<Role::kCopyTo>("CopyTo", i, kRegisterCopies[i].name);
        Register<Role::kMuteTo>("MuteTo", i, kRegisterFills[i].name);
        Register<Role::kCopyFrom>("CopyFrom", i, kRegisterCopies[i].name);
        Register<Role::kMuteFrom>("MuteFrom", i, kRegisterFills[i].name);
    }
    return true;
}();

void CopyArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"gain", "muted", "bytes"});
    for (ULONG bytes : {kTickBytes, kDmaBytes}) {
        b->Args({1024, 0, bytes})->Args({1024, 1, bytes})->Args({kScaledGain, 0, bytes});
    }
}

// Arguments: the gain, 1 for muted, and the bytes of each call.
void BM_CopyTo(benchmark::State& state) {
    Buffers& b = Shared();
    const ULONG bytes = ULONG(state.range(2));
    SetRenderControls(LONG(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        const Place& p = b.Next();
        b.lone.channel->CopyTo(p.dma, p.client, bytes);
        benchmark::ClobberMemory();
    }
    SetBytes(state, bytes);
}
BENCHMARK(BM_CopyTo)->Apply(CopyArgs);

void BM_CopyFrom(benchmark::State& state) {
    Buffers& b = Shared();
    const ULONG bytes = ULONG(state.range(2));
    SetCaptureControls(LONG(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        const Place& p = b.Next();
        b.lone.channel->CopyFrom(p.other, p.dma, bytes);
        benchmark::ClobberMemory();
    }
    SetBytes(state, bytes);
}
BENCHMARK(BM_CopyFrom)->Apply(CopyArgs);

} // namespace
} // namespace bench
