// What one 10 ms cycle costs with 1, 2, 4 and 8 devices, each on its own
// headset with both pins running as in a call. Every device brings two
// periodic timers, so a clock whose next expiry costs more with more timers
// shows here as a cost per device that grows with the devices.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_rig.h"

namespace bench {
namespace {

class Calls {
public:
    explicit Calls(size_t count) : driver_(LoadDriver()), devices_(count) {
        played_.resize(8000);
        for (size_t n = 0; n < played_.size(); n++)
            played_[n] = int16_t(n * 37);
        readBack_.resize(size_t(kBytesPerSecond) * 4);
        // Each microphone loops one 20 ms stretch: a longer recording per
        // device would weigh on the caches with the number of devices, and
        // the figure is about what the model and the driver cost.
        const std::vector<int16_t> loop(played_.begin(), played_.begin() + 160);
        for (Device& device : devices_) {
            auto headset = std::make_unique<headset::Headset>();
            headset->SpeakerDiscard();
            headset->MicSamples(loop, true);
            device.Start(*driver_, std::move(headset));
            device.OpenFilters();
            device.render = device.OpenPin(WAVE_PIN_RENDER);
            device.capture = device.OpenPin(WAVE_PIN_CAPTURE);
        }
        Client();
        for (Device& device : devices_) {
            if (!NT_SUCCESS(device.render->SetState(KSSTATE_RUN)) ||
                !NT_SUCCESS(device.capture->SetState(KSSTATE_RUN)))
                Fail("running a device's pins", STATUS_UNSUCCESSFUL);
        }
    }
    ~Calls() {
        for (Device& device : devices_)
            device.Remove();
        driver_->Unload();
    }

    // Two seconds queued for every render pin; every capture pin read out.
    void Client() {
        for (Device& device : devices_) {
            while (device.render->QueuedBytes() < 2 * kBytesPerSecond)
                device.render->Write(played_.data(), played_.size() * sizeof(int16_t));
            while (device.capture->Read(readBack_.data(), readBack_.size()) == readBack_.size()) {
            }
        }
    }

    uint64_t RenderBytes() const {
        uint64_t bytes = 0;
        for (const Device& device : devices_)
            bytes += device.headset->GetCounts().renderBytes;
        return bytes;
    }

private:
    std::unique_ptr<portcls::AdapterDriver> driver_;
    std::vector<Device> devices_;
    std::vector<int16_t> played_;
    std::vector<uint8_t> readBack_;
};

// One iteration is one 10 ms cycle of every device; "per_device" is its
// time divided by the number of devices.
void BM_DevicesCycle(benchmark::State& state) {
    const size_t count = size_t(state.range(0));
    Calls calls(count);
    const uint64_t before = calls.RenderBytes();
    unsigned cycle = 0;
    for (auto _ : state) {
        km::AdvanceMs(10);
        if (++cycle == 100) {
            cycle = 0;
            calls.Client();
        }
    }
    // Every device must have moved its 160 bytes a cycle.
    const uint64_t expected = uint64_t(state.iterations()) * count * (kBytesPerSecond / 100);
    if (calls.RenderBytes() - before + 2 * count * (kBytesPerSecond / 100) < expected)
        state.SkipWithError("the cycles did not move every device's audio");
    state.counters["devices"] = double(count);
    state.counters["per_device"] =
        benchmark::Counter(double(state.iterations()) * double(count),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DevicesCycle)->Arg(1)->Arg(2)->Arg(4)->Arg(8);

} // namespace

// `--cycles DEVICES CYCLES`: runs that many cycles of that many devices and
// nothing else, for callgrind to count the instructions of km::AdvanceTime.
int CountCycles(size_t devices, unsigned cycles) {
    Calls calls(devices);
    for (unsigned cycle = 1; cycle <= cycles; cycle++) {
        km::AdvanceMs(10);
        if (cycle % 100 == 0)
            calls.Client();
    }
    std::printf("devices %zu cycles %u\n", devices, cycles);
    return 0;
}

} // namespace bench

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--cycles") == 0)
        return bench::CountCycles(size_t(std::atoi(argv[2])), unsigned(std::atoi(argv[3])));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
