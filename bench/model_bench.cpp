// The model and the service around the copies: one 10 ms service cycle of a
// call against the two copies it makes, an hour of a call in virtual time,
// and what a device costs to start and to keep.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "bench_rig.h"

namespace bench {
namespace {

// One notification interval of a call: both timers expire, their DPCs
// notify the port, which asks both streams for their positions and copies
// 160 bytes each way. The client's writes and reads come once a second.
void BM_ServiceCycle(benchmark::State& state) {
    Call call;
    headset::Headset& headset = *call.device().headset;
    const headset::Counts before = headset.GetCounts();
    unsigned cycle = 0;
    for (auto _ : state) {
        call.Advance(10);
        if (++cycle == 100) {
            cycle = 0;
            call.Client(2);
        }
    }
    // Every cycle must have moved its 160 bytes each way.
    const headset::Counts after = headset.GetCounts();
    const uint64_t expected = uint64_t(state.iterations()) * (kBytesPerSecond / 100);
    const uint64_t slack = 2 * kBytesPerSecond / 100;
    if (after.renderBytes - before.renderBytes + slack < expected ||
        after.captureBytes - before.captureBytes + slack < expected) {
        state.SkipWithError("the cycles did not move a call's audio each way");
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ServiceCycle);

// The two copies of one cycle alone, on the same streams and the same
// headset, through the channels the port holds: the region walks through
// the DMA buffer as the port's does.
void BM_CycleCopies(benchmark::State& state) {
    Call call;
    portcls::KsPin& render = *call.device().render;
    portcls::KsPin& capture = *call.device().capture;
    PDMACHANNEL renderChannel = render.DmaChannel();
    PDMACHANNEL captureChannel = capture.DmaChannel();
    auto* renderDma = static_cast<uint8_t*>(render.DmaBuffer());
    auto* captureDma = static_cast<uint8_t*>(capture.DmaBuffer());
    const ULONG renderSize = render.BufferSize();
    const ULONG captureSize = capture.BufferSize();
    constexpr ULONG kRegion = kBytesPerSecond / 100;
    std::vector<uint8_t> played(kBytesPerSecond), recorded(kBytesPerSecond);
    for (size_t i = 0; i < played.size(); i++)
        played[i] = uint8_t(i * 7);
    ULONG renderAt = 0, captureAt = 0, clientAt = 0;
    for (auto _ : state) {
        renderChannel->CopyTo(renderDma + renderAt, played.data() + clientAt, kRegion);
        captureChannel->CopyFrom(recorded.data() + clientAt, captureDma + captureAt, kRegion);
        renderAt = renderAt + kRegion >= renderSize ? 0 : renderAt + kRegion;
        captureAt = captureAt + kRegion >= captureSize ? 0 : captureAt + kRegion;
        clientAt = clientAt + kRegion >= kBytesPerSecond ? 0 : clientAt + kRegion;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["master_gain"] = double(NodeGainTable[TOPO_MASTER_VOLUME]);
    state.counters["mic_gain"] = double(NodeGainTable[TOPO_MIC_VOLUME]);
}
BENCHMARK(BM_CycleCopies);

// An hour of a call, both directions, in virtual time; checked against what
// the headset heard and said, so a run that moved no audio cannot pass.
void BM_CallHour(benchmark::State& state) {
    constexpr unsigned kSeconds = 3600;
    Call call;
    headset::Headset& headset = *call.device().headset;
    const headset::Counts before = headset.GetCounts();
    for (auto _ : state) {
        for (unsigned second = 0; second < kSeconds; second++) {
            call.Client(2);
            call.Advance(1000);
        }
    }
    const headset::Counts after = headset.GetCounts();
    const uint64_t expected = uint64_t(kSeconds) * kBytesPerSecond;
    const uint64_t heard = after.renderBytes - before.renderBytes;
    const uint64_t said = after.captureBytes - before.captureBytes;
    // One notification interval of slack at either end.
    const uint64_t slack = 2 * kBytesPerSecond / 100;
    if (heard + slack < expected || said + slack < expected) {
        state.SkipWithError("the headset did not get an hour of audio each way");
    }
    state.counters["audio_seconds"] = double(kSeconds);
    state.counters["render_bytes"] = double(heard);
    state.counters["capture_bytes"] = double(said);
}
BENCHMARK(BM_CallHour)->Iterations(1)->Unit(benchmark::kMillisecond);

// Pool bytes outstanding, in all and by tag.
struct PoolPicture {
    size_t bytes = 0;
    size_t blocks = 0;
    std::map<std::string, size_t> byTag;
};

PoolPicture TakePool() {
    PoolPicture p;
    const km::PoolStats stats = km::GetPoolStats();
    p.bytes = stats.bytesOutstanding;
    p.blocks = stats.blocksOutstanding;
    for (const km::PoolTagStats& tag : km::GetPoolStatsByTag()) {
        p.byTag[km::PoolTagName(tag.tag)] = tag.bytesOutstanding;
    }
    return p;
}

// From StartDevice to the first RUN of the render pin: the start, the wave
// filter opened, the pin created and walked up to KSSTATE_RUN. Also counts
// the pool a started device holds with both pins open.
void BM_StartToRun(benchmark::State& state) {
    std::unique_ptr<portcls::AdapterDriver> driver = LoadDriver();
    {
        Device device;
        auto headset = std::make_unique<headset::Headset>();
        const PoolPicture before = TakePool();
        device.Start(*driver, std::move(headset));
        device.OpenFilters();
        device.render = device.OpenPin(WAVE_PIN_RENDER);
        device.capture = device.OpenPin(WAVE_PIN_CAPTURE);
        const PoolPicture held = TakePool();
        state.counters["pool_bytes"] = double(held.bytes - before.bytes);
        state.counters["pool_blocks"] = double(held.blocks - before.blocks);
        for (const auto& [tag, bytes] : held.byTag) {
            auto was = before.byTag.find(tag);
            const size_t added = bytes - (was == before.byTag.end() ? 0 : was->second);
            if (added != 0)
                state.counters["pool_tag_" + tag] = double(added);
        }
        device.Remove();
    }
    for (auto _ : state) {
        state.PauseTiming();
        Device device;
        auto headset = std::make_unique<headset::Headset>();
        NTSTATUS added = driver->AddDevice(headset->Pdo(), &device.fdo);
        if (!NT_SUCCESS(added))
            Fail("AddDevice", added);
        device.headset = std::move(headset);
        state.ResumeTiming();

        NTSTATUS started = portcls::StartDevice(device.fdo);
        if (!NT_SUCCESS(started))
            Fail("starting the device", started);
        NTSTATUS opened = portcls::KsFilter::Open(device.fdo, L"Wave", &device.wave);
        if (!NT_SUCCESS(opened))
            Fail("opening the Wave filter", opened);
        device.render = device.OpenPin(WAVE_PIN_RENDER);
        NTSTATUS ran = device.render->SetState(KSSTATE_RUN);
        if (!NT_SUCCESS(ran))
            Fail("running the render pin", ran);

        state.PauseTiming();
        device.Remove();
        device.headset.reset();
        state.ResumeTiming();
    }
    driver->Unload();
}
BENCHMARK(BM_StartToRun)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace bench
