// The model and the service around the copies: one 10 ms service cycle of a
// call against the two copies it makes, an hour of a call in virtual time
// (on an ideal headset, and with the tool's own sources and sinks), and what
// a device costs to start and to keep.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "bench_rig.h"
#include "lone_channel.h"

namespace bench {
namespace {

// One notification interval of a call: both timers expire, their DPCs
// notify the port, which asks both streams for their positions and copies
// 160 bytes each way. The client's writes and reads come once a second.
// Argument: the level in dB of both directions (0: unity gain).
void BM_ServiceCycle(benchmark::State& state) {
    CallSetup setup;
    setup.levelDb = int(state.range(0));
    Call call(setup);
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
    state.counters["master_gain"] = double(NodeGainTable[TOPO_MASTER_VOLUME]);
}
BENCHMARK(BM_ServiceCycle)->ArgName("db")->Arg(0)->Arg(-2);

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
}
BENCHMARK(BM_CycleCopies);

// The two copies of one cycle without the headset: a lone channel, whose
// transport takes and gives nothing, at the cycle's gain; the regions walk
// through a DMA buffer and the client's second as the cycle's do.
// Argument: the gain (1024 is unity, 704 what -2 dB gives).
void BM_LoneCycleCopies(benchmark::State& state) {
    static LoneChannel lone = NewLoneChannel();
    const LONG gain = LONG(state.range(0));
    SetRenderControls(gain, false);
    SetCaptureControls(gain, false);
    constexpr ULONG kRegion = kBytesPerSecond / 100;
    std::vector<uint8_t> played(kBytesPerSecond), recorded(kBytesPerSecond);
    for (size_t i = 0; i < played.size(); i++)
        played[i] = uint8_t(i * 7);
    auto* dma = static_cast<uint8_t*>(lone.dma);
    ULONG at = 0, clientAt = 0;
    for (auto _ : state) {
        lone.channel->CopyTo(dma + at, played.data() + clientAt, kRegion);
        lone.channel->CopyFrom(recorded.data() + clientAt, dma + kDmaBytes / 2 + at, kRegion);
        // Each region lies whole in its half of the buffer.
        at = at + 2 * kRegion > kDmaBytes / 2 ? 0 : at + kRegion;
        clientAt = clientAt + kRegion >= kBytesPerSecond ? 0 : clientAt + kRegion;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_LoneCycleCopies)->ArgName("gain")->Arg(1024)->Arg(704);

// An hour of a call, both directions, in virtual time; checked against what
// the headset heard and said, so a run that moved no audio cannot pass.
// Arguments: the microphone (0 the looped recording, 1 the echo, 2 the
// tone), 1 to keep the speaker's bytes as the tool does, and the level in
// dB of both directions. The ideal call loops its microphone, discards the
// speaker and runs at unity gain; the tool's calls run on its own sources
// and sinks at -2 dB.
void BM_CallHour(benchmark::State& state) {
    constexpr unsigned kSeconds = 3600;
    CallSetup setup;
    setup.mic = CallSetup::Mic(state.range(0));
    setup.keepSpeaker = state.range(1) != 0;
    setup.levelDb = int(state.range(2));
    Call call(setup);
    headset::Headset& headset = *call.device().headset;
    const headset::Counts before = headset.GetCounts();
    for (auto _ : state) {
        for (unsigned second = 0; second < kSeconds; second++) {
            call.Client(2);
            call.Advance(1000);
        }
    }
    call.Client(2);
    const headset::Counts after = headset.GetCounts();
    const uint64_t expected = uint64_t(kSeconds) * kBytesPerSecond;
    const uint64_t heard = after.renderBytes - before.renderBytes;
    const uint64_t said = after.captureBytes - before.captureBytes;
    // One notification interval of slack at either end.
    const uint64_t slack = 2 * kBytesPerSecond / 100;
    // The kept speaker gives up everything it heard, the prefill the port
    // made at RUN (before the hour began) included.
    if (heard + slack < expected || said + slack < expected ||
        (setup.keepSpeaker && call.SpeakerBytesTaken() != after.renderBytes)) {
        state.SkipWithError("the headset did not get an hour of audio each way");
    }
    state.counters["audio_seconds"] = double(kSeconds);
    state.counters["render_bytes"] = double(heard);
    state.counters["capture_bytes"] = double(said);
}
BENCHMARK(BM_CallHour)
    ->ArgNames({"mic", "kept", "db"})
    ->Args({0, 0, 0})
    ->Args({1, 1, -2})
    ->Args({2, 1, -2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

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
