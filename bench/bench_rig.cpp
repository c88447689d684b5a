/*
 * Runs a headset call against the audio driver from end to end. A Call loads the driver, hands the
 * device a headset already configured, opens the filters before the pins, and queues playback
 * before both pins run. Client then does the application's side, feeding playback and draining
 * capture. Failed setup statuses end the process, so the steps after them can assume success.
 */
#include "bench_rig.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace bench {

// std::exit does not unwind the stack, so a Call held in a local variable is neither removed nor
// unloaded on this path.
void Fail(const char* what, NTSTATUS status) {
    std::fprintf(stderr, "bench: %s failed with status 0x%08X%s%s\n", what, unsigned(status),
                 portcls::LastError().empty() ? "" : ": ", portcls::LastError().c_str());
    std::exit(2);
}

static void Check(const char* what, NTSTATUS status) {
    if (!NT_SUCCESS(status))
        Fail(what, status);
}

std::unique_ptr<portcls::AdapterDriver> LoadDriver() {
    km::ResetModel();
    std::unique_ptr<portcls::AdapterDriver> driver;
    Check("loading the driver", portcls::AdapterDriver::Load(DriverEntry, &driver));
    return driver;
}

void Device::Start(portcls::AdapterDriver& driver, std::unique_ptr<headset::Headset> h) {
    headset = std::move(h);
    Check("AddDevice", rig::Device::Add(driver));
    Check("starting the device", rig::Device::Start());
}

void Device::OpenFilters() {
    const rig::Outcome opened = rig::Device::OpenFilters();
    if (!opened.ok())
        Fail(opened.step, opened.status);
}

std::unique_ptr<portcls::KsPin> Device::OpenPin(ULONG pin) {
    std::unique_ptr<portcls::KsPin> out;
    Check("creating a pin", rig::Device::OpenPin(pin, &out));
    return out;
}

void Device::Remove() {
    // The pins were opened on this device, so they are released before it goes.
    render.reset();
    capture.reset();
    Check("removing the device", rig::Device::Remove());
    fdo = nullptr;
}

Call::Call(const CallSetup& setup) : driver_(LoadDriver()), setup_(setup) {
    auto h = std::make_unique<headset::Headset>();
    if (setup.keepSpeaker)
        h->SpeakerToMemory();
    else
        h->SpeakerDiscard();
    // A second of a voiced sound: a 200 Hz buzz with two formants.
    speech_.resize(8000);
    // The tones complete 200, 700 and 1200 whole cycles in the 8000 samples, so the buffer repeats
    // without a jump. Their weights add up to 1.0, which keeps samples within 12000 and inside
    // int16_t.
    for (size_t n = 0; n < speech_.size(); n++) {
        double t = double(n) / 8000;
        double v = 0.5 * std::sin(2 * M_PI * 200 * t) + 0.3 * std::sin(2 * M_PI * 700 * t) +
                   0.2 * std::sin(2 * M_PI * 1200 * t);
        speech_[n] = int16_t(std::lround(v * 12000));
    }
    switch (setup.mic) {
        case CallSetup::Mic::kLoop: h->MicSamples(speech_, true); break;
        // Half the byte rate is a second of 16-bit samples, and a twentieth of that is 50 ms.
        case CallSetup::Mic::kEcho: h->MicEcho(kBytesPerSecond / 2 / 20); break;
        case CallSetup::Mic::kTone: h->MicTone(440, 16384); break;
    }
    device_.Start(*driver_, std::move(h));
    device_.OpenFilters();
    if (setup.levelDb != 0) {
        SetLevel(TOPO_MASTER_VOLUME, setup.levelDb);
        SetLevel(TOPO_MIC_VOLUME, setup.levelDb);
    }
    device_.render = device_.OpenPin(WAVE_PIN_RENDER);
    device_.capture = device_.OpenPin(WAVE_PIN_CAPTURE);
    readBack_.resize(size_t(kBytesPerSecond) * 4);
    // Two seconds, as the cycles top up to: the port copies 40 ms ahead of
    // play, so one second queued would not last the second until the next.
    Client(2);
    Check("running the render pin", device_.render->SetState(KSSTATE_RUN));
    Check("running the capture pin", device_.capture->SetState(KSSTATE_RUN));
}

void Call::SetLevel(ULONG node, int db) {
    Check("setting a volume", device_.SetLevel(node, LONG(db) * rig::kDb));
}

Call::~Call() {
    device_.Remove();
    driver_->Unload();
}

void Call::Client(unsigned seconds) {
    const size_t want = size_t(kBytesPerSecond) * seconds;
    // Whole buffers are written, so the queue may end up to almost one buffer above the target.
    while (device_.render->QueuedBytes() < want) {
        device_.render->Write(speech_.data(), speech_.size() * sizeof(int16_t));
    }
    if (device_.capture != nullptr) {
        // A full read may have left more behind; a short one means the pin is drained. Later reads
        // overwrite earlier ones.
        while (device_.capture->Read(readBack_.data(), readBack_.size()) == readBack_.size()) {
        }
    }
    if (setup_.keepSpeaker)
        speakerTaken_ += device_.headset->TakeSpeakerBytes().size();
}

} // namespace bench
