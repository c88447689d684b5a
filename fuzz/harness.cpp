// The fuzz targets' bodies; see harness.h.
#include "harness.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "headset/headset.h"
#include "rig/device.h"
#include "rig/link_units.h"
#include "rig/signal_path.h"
#include "kernel/kernel_model.h"
#include "portcls/portcls_model.h"
#include "adapter.h"
#include "sco_audio.h"

namespace fuzz {
namespace {

using portcls::KsFilter;
using portcls::KsPin;

[[noreturn]] void Violation(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("*** device rule broken: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

// Reads the input front to back; past its end every read is zero.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t Word(size_t bytes = 4) {
        uint32_t value = 0;
        for (size_t i = 0; i < bytes; ++i)
            value |= uint32_t{Byte()} << (8 * i);
        return value;
    }
    void Bytes(void* out, size_t n) {
        auto* bytes = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < n; ++i)
            bytes[i] = Byte();
    }
    uint8_t At(size_t index) const { return index < size_ ? data_[index] : 0; }
    size_t Left() const { return at_ < size_ ? size_ - at_ : 0; }
    std::vector<uint8_t> Rest() {
        std::vector<uint8_t> rest(data_ + std::min(at_, size_), data_ + size_);
        at_ = size_;
        return rest;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// How many inputs ran a device, and in how many a call was failed: printed
// at exit when SCO_FUZZ_STATS is set (fuzz/run sets it for its line).
struct Tally {
    size_t inputs = 0;
    size_t faulted = 0;
    ~Tally() {
        if (std::getenv("SCO_FUZZ_STATS") != nullptr) {
            std::fprintf(stderr, "fuzz harness: %zu inputs, %zu with a fallible call failed\n",
                         inputs, faulted);
        }
    }
};
Tally tally;

// One device from load to unload, and the model torn down after it. The
// end checks what every run must leave once the device is removed: no pool,
// no request, timer or DPC left, the link closed (unless the failed call was
// the close itself), no callback reaching the headset any more, and, once
// the driver is unloaded, no registry handle open. Then the whole model goes
// back to its starting state, so that nothing of one input is live when the
// next one starts and a leak the sanitizer sees is the driver's or the
// model's own.
class Device {
public:
    explicit Device(void (*beforeStart)(Device&, Input&) = nullptr, Input* input = nullptr,
                    bool keepSpeaker = false) {
        ++tally.inputs;
        km::ResetModel();
        device_.headset = std::make_unique<headset::Headset>();
        if (keepSpeaker) {
            device_.headset->SpeakerToMemory();
        } else {
            device_.headset->SpeakerDiscard();
        }
        if (!NT_SUCCESS(portcls::AdapterDriver::Load(DriverEntry, &driver_)))
            Violation("load failed");
        if (!NT_SUCCESS(device_.Add(*driver_)))
            Violation("add failed");
        if (beforeStart)
            beforeStart(*this, *input);
        const NTSTATUS started = device_.Start();
        if (!NT_SUCCESS(started))
            Violation("start failed: 0x%08lX",
                      static_cast<unsigned long>(static_cast<ULONG>(started)));
        if (!device_.OpenFilters().ok())
            Violation("filters missing");
    }

    ~Device() {
        Finish();
        km::ResetModel();
    }

    // Fails the nth fallible platform call from here on (0: none).
    void ArmFault(size_t nth) {
        if (nth != 0)
            km::FailNth(nth);
    }
    // Whether a call was failed on purpose since the fault was armed.
    static bool Injected() { return km::InjectedFailureCount() != 0; }

    // Removes the device and unloads the driver; the registry stays until
    // the model is reset. A fault still armed may hit the removal.
    void Finish() {
        if (!driver_)
            return;
        device_.Remove();
        bool closeRefused = false;
        for (const km::FallibleCall& call : km::FallibleCalls())
            closeRefused |= call.failed && call.what == "IOCTL_SCO_LINK_CONTROL";
        tally.faulted += Injected() ? 1 : 0;
        km::ClearFaults();
        for (const km::PoolBlock& block : km::OutstandingPoolBlocks()) {
            Violation("pool left after removal: '%s', %zu bytes",
                      km::PoolTagName(block.tag).c_str(), block.size);
        }
        if (km::LiveIrpCount() != 0)
            Violation("%zu requests neither completed nor freed", km::LiveIrpCount());
        if (km::SetTimerCount() != 0 || km::QueuedDpcCount() != 0)
            Violation("a timer or DPC left after removal");
        if (device_.headset->LinkOpen() && !closeRefused)
            Violation("link left open");
        const headset::Counts removed = device_.headset->GetCounts();
        km::AdvanceMs(50);
        const headset::Counts later = device_.headset->GetCounts();
        if (later.renderCalls + later.captureCalls + later.callsWhileClosed !=
            removed.renderCalls + removed.captureCalls + removed.callsWhileClosed) {
            Violation("the headset is called after the removal");
        }
        driver_->Unload();
        driver_.reset();
        if (km::OpenRegistryHandleCount() != 0)
            Violation("registry handle left open");
        device_.headset.reset();
    }

    std::string SettingsKey() const { return device_.SettingsKey(); }
    headset::Headset& Headset() { return *device_.headset; }
    KsFilter& Wave() { return *device_.wave; }
    KsFilter& Topology() { return *device_.topology; }
    PDEVICE_OBJECT Fdo() const { return device_.fdo; }
    const rig::Device& Rig() const { return device_; }

    ULONG Mute(ULONG node) {
        ULONG flag = 0;
        if (device_.QueryMute(node, &flag) != STATUS_SUCCESS)
            Violation("mute of node %lu unreadable", static_cast<unsigned long>(node));
        return flag;
    }
    ULONG Source() {
        ULONG source = 0;
        if (device_.QuerySource(&source) != STATUS_SUCCESS)
            Violation("recording source unreadable");
        return source;
    }

    LONG Level(ULONG node) {
        LONG level = 0;
        if (device_.QueryLevel(node, &level) != STATUS_SUCCESS)
            Violation("volume of node %lu unreadable", static_cast<unsigned long>(node));
        return level;
    }
    void SetLevel(ULONG node, LONG level) {
        if (device_.SetLevel(node, level) != STATUS_SUCCESS)
            Violation("volume of node %lu refused", static_cast<unsigned long>(node));
    }
    void SetMute(ULONG node, ULONG flag) {
        if (device_.SetMute(node, flag) != STATUS_SUCCESS)
            Violation("mute of node %lu refused", static_cast<unsigned long>(node));
    }

private:
    std::unique_ptr<portcls::AdapterDriver> driver_;
    rig::Device device_;
};

// Value sizes are kept to what a client's buffer plausibly is; the bytes
// beyond them are the input's.
constexpr size_t kMaxValue = 4096;
constexpr size_t kMaxInstance = 256;
constexpr size_t kMaxFormat = 2048;

// SCO_FUZZ_TRACE=1 shows what each input came to, for sorting a corpus.
void Trace(const char* what, NTSTATUS status) {
    static const bool on = std::getenv("SCO_FUZZ_TRACE") != nullptr;
    if (on)
        std::fprintf(stderr, "  %s: 0x%08lX\n", what,
                     static_cast<unsigned long>(static_cast<ULONG>(status)));
}

} // namespace

namespace {

// The mixer as a client reads it (which is what the data path applies); a
// request that fails, or one that sets nothing, must leave it as it was.
struct Mixer {
    ULONG mutes[3];
    LONG levels[3];
    ULONG source;
    bool operator==(const Mixer& other) const {
        return std::memcmp(this, &other, sizeof *this) == 0;
    }
};
Mixer ReadMixer(Device& device) {
    Mixer mixer;
    const ULONG volumes[] = {TOPO_WAVE_VOLUME, TOPO_MIC_VOLUME, TOPO_MASTER_VOLUME};
    const ULONG mutes[] = {TOPO_WAVE_MUTE, TOPO_MIC_MUTE, TOPO_MASTER_MUTE};
    for (size_t i = 0; i < 3; ++i) {
        mixer.levels[i] = device.Level(volumes[i]);
        mixer.mutes[i] = device.Mute(mutes[i]);
    }
    mixer.source = device.Source();
    return mixer;
}

} // namespace

int PropertyRequest(const uint8_t* data, size_t size) {
    Input in(data, size);
    Device device;
    const uint8_t selector = in.Byte();
    KsFilter& filter = (selector & 1) != 0 ? device.Topology() : device.Wave();

    // Mostly the sets and verbs the filters know, sometimes anything.
    KSNODEPROPERTY header{};
    static const GUID* const kSets[] = {&KSPROPSETID_Audio, &KSPROPSETID_General, &KSPROPSETID_Pin,
                                        &KSPROPSETID_Topology};
    const uint8_t set = in.Byte();
    if (set < 4 * 60) {
        header.Property.Set = *kSets[set % 4];
    } else {
        in.Bytes(&header.Property.Set, sizeof(GUID));
    }
    const uint8_t id = in.Byte();
    header.Property.Id = id < 0xF0 ? id % 40 : in.Word();
    static constexpr ULONG kVerbs[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET,
                                       KSPROPERTY_TYPE_BASICSUPPORT};
    const uint8_t verb = in.Byte();
    header.Property.Flags = verb < 0xF0 ? kVerbs[verb % 3] : in.Word();
    const uint8_t node = in.Byte();
    if ((selector & 2) != 0) {
        header.Property.Flags |= KSPROPERTY_TYPE_TOPOLOGY;
        header.NodeId = node < 0xF0 ? node % 10 : in.Word();
    }
    header.Reserved = (selector & 4) != 0 ? in.Word() : 0;

    // The request: its header (perhaps cut short) and the instance data.
    const size_t headerSize = (selector & 2) != 0 ? sizeof(KSNODEPROPERTY) : sizeof(KSPROPERTY);
    const size_t cut = (selector & 8) != 0 ? in.Byte() % (headerSize + 1) : headerSize;
    const size_t instanceSize = in.Byte() % (kMaxInstance + 1);
    const size_t valueSize = std::min<size_t>(in.Word(2), kMaxValue);
    std::vector<uint8_t> request(headerSize + instanceSize);
    std::memcpy(request.data(), &header, headerSize);
    in.Bytes(request.data() + headerSize, instanceSize);
    if (cut < headerSize) {
        std::memmove(request.data() + cut, request.data() + headerSize, instanceSize);
        request.resize(cut + instanceSize);
    }
    // Exactly as large as the client says, so that a write past it is caught.
    std::vector<uint8_t> value(in.Rest());
    value.resize(valueSize);
    ULONG answered = static_cast<ULONG>(valueSize);
    const Mixer before = ReadMixer(device);
    // The selector's high bits choose a fallible call to fail (0: none).
    device.ArmFault(selector >> 4);
    const NTSTATUS status = filter.RawProperty(request.empty() ? nullptr : request.data(),
                                               static_cast<ULONG>(request.size()),
                                               value.empty() ? nullptr : value.data(), &answered);
    Trace("property", status);
    if ((!NT_SUCCESS(status) || (header.Property.Flags & KSPROPERTY_TYPE_SET) == 0) &&
        !(ReadMixer(device) == before)) {
        Violation("request 0x%08lX with status 0x%08lX changed the mixer",
                  static_cast<unsigned long>(header.Property.Flags),
                  static_cast<unsigned long>(static_cast<ULONG>(status)));
    }
    return 0;
}

namespace {

// The client's render samples and the microphone's, by index: every value
// of the 16 bits comes up, the extremes included.
int16_t RenderSample(uint64_t n) {
    return static_cast<int16_t>(uint16_t(n * 0x9E37u + (n >> 5) * 0x7F4Bu));
}
int16_t MicSample(uint64_t n) {
    return static_cast<int16_t>(uint16_t(n * 0x6A09u ^ (n >> 3) * 0xE667u));
}

// One direction's bytes as the headset gives or takes them (see
// rig::SignalPath), with the nodes whose controls scale them.
class Path {
public:
    Path(const char* name, ULONG volumeNode, ULONG muteNode)
        : bytes_(name), volumeNode_(volumeNode), muteNode_(muteNode) {}

    // The controls in force as a client reads them: muted for any flag but
    // 0, and the gain the driver's step table gives the level.
    void NoteControls(uint64_t bytesAtHeadset, Device& device) {
        const bool muted = device.Mute(muteNode_) != 0;
        const LONG gain = GainForLevel(device.Level(volumeNode_));
        bytes_.NoteControls(bytesAtHeadset, muted, gain);
    }

    // The next bytes of the path, in order; `sample(n)` is the nth sample
    // the source gave.
    template <typename SampleOf>
    void Check(const uint8_t* bytes, size_t count, SampleOf sample) {
        std::string mismatch;
        if (!bytes_.Check(bytes, count, sample, &mismatch))
            Violation("%s", mismatch.c_str());
    }
    uint64_t Checked() const { return bytes_.Checked(); }

private:
    rig::SignalPath bytes_;
    ULONG volumeNode_;
    ULONG muteNode_;
};

// Whether the port and the driver must take a format: a streaming pin, the
// record as long as it says and the link's PCM format in it, whole and
// exact. Anything else must be refused.
bool IsLinkFormat(ULONG pinId, const std::vector<uint8_t>& bytes) {
    if (pinId != WAVE_PIN_CAPTURE && pinId != WAVE_PIN_RENDER)
        return false;
    if (bytes.size() < sizeof(KSDATAFORMAT_WAVEFORMATEX))
        return false;
    KSDATAFORMAT_WAVEFORMATEX format;
    std::memcpy(&format, bytes.data(), sizeof format);
    const KSDATAFORMAT& ks = format.DataFormat;
    const WAVEFORMATEX& wave = format.WaveFormatEx;
    return ks.FormatSize >= sizeof format && ks.FormatSize <= bytes.size() &&
           IsEqualGUID(ks.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
           IsEqualGUID(ks.SubFormat, KSDATAFORMAT_SUBTYPE_PCM) &&
           IsEqualGUID(ks.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
           wave.wFormatTag == WAVE_FORMAT_PCM && wave.nChannels == 1 &&
           wave.nSamplesPerSec == 8000 && wave.wBitsPerSample == 16 && wave.nBlockAlign == 2 &&
           wave.nAvgBytesPerSec == rig::kBytesPerSecond && wave.cbSize == 0;
}

// A client's data intersection on a streaming pin, with a range drawn from
// two bytes: the driver leaves it to the port's default, which may only
// answer the one format the device moves, and only when the range holds it.
void AskDataIntersection(Device& device, bool capture, uint8_t a, uint8_t b) {
    KSDATARANGE_AUDIO r{};
    r.MaximumChannels = a % 4;
    r.MinimumBitsPerSample = (a & 0x10) != 0 ? 8 : 16;
    r.MaximumBitsPerSample = (a & 0x20) != 0 ? 24 : 16;
    r.MinimumSampleFrequency = (b & 1) != 0 ? 16000 : 8000;
    r.MaximumSampleFrequency = 8000u + 8000u * (b >> 5);
    const ULONG pin = capture ? WAVE_PIN_CAPTURE : WAVE_PIN_RENDER;
    KSDATAFORMAT_WAVEFORMATEX format{};
    ULONG size = sizeof format;
    const NTSTATUS status = device.Rig().AskDataIntersection(pin, r, &format, &size);
    const bool holds = r.MaximumChannels >= 1 && r.MinimumBitsPerSample <= 16 &&
                       r.MaximumBitsPerSample >= 16 && r.MinimumSampleFrequency <= 8000 &&
                       r.MaximumSampleFrequency >= 8000;
    if (status == STATUS_SUCCESS) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&format);
        if (!holds || !IsLinkFormat(pin, std::vector<uint8_t>(bytes, bytes + size)))
            Violation("the data intersection answered a format the device does not move");
    } else if (holds) {
        Violation("the data intersection refused a range that holds the link's format: 0x%08X",
                  unsigned(status));
    }
}

// The link's byte rate: the only one a stream may run at.
using rig::kBytesPerMs;

// One open stream as its client sees it: the time it ran since its last
// stop, which decides where its position must be.
struct Stream {
    std::unique_ptr<KsPin> pin;
    uint64_t runMs = 0;
};

// A session on one device: the pins, the two paths and the bytes the
// render client still expects to reach the headset.
class Session {
public:
    explicit Session(Device& device)
        : device_(device), speaker_("render", TOPO_MASTER_VOLUME, TOPO_MASTER_MUTE),
          mic_("capture", TOPO_MIC_VOLUME, TOPO_MIC_MUTE) {
        device_.Headset().MicGenerator([](uint64_t n) { return MicSample(n); });
        NoteControls();
    }

    // Opens a pin with the given format bytes; the outcome must be what
    // the format and the fault in force allow.
    bool Open(ULONG pinId, const std::vector<uint8_t>& format) {
        std::unique_ptr<KsPin> pin;
        const bool injectedBefore = Device::Injected();
        const NTSTATUS status = device_.Wave().CreatePin(
            pinId, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &pin,
            portcls::PinOptions(), static_cast<ULONG>(format.size()));
        Trace("pin creation", status);
        const bool faulted = Device::Injected() && !injectedBefore;
        const bool valid = IsLinkFormat(pinId, format);
        if (NT_SUCCESS(status) && !valid)
            Violation("pin %lu opened with a format it must refuse", (unsigned long)pinId);
        if (!NT_SUCCESS(status) && valid && !faulted) {
            Violation("pin %lu refused the link format: 0x%08lX", (unsigned long)pinId,
                      static_cast<unsigned long>(static_cast<ULONG>(status)));
        }
        if (!NT_SUCCESS(status))
            return false;
        Stream& stream = pin->Capture() ? capture_ : render_;
        if (stream.pin)
            Violation("a second pin of one direction opened");
        stream.pin = std::move(pin);
        stream.runMs = 0;
        return true;
    }
    Stream* First() { return render_.pin ? &render_ : capture_.pin ? &capture_ : nullptr; }
    Stream& Render() { return render_; }
    Stream& Capture() { return capture_; }

    void SetFormat(Stream& stream, const std::vector<uint8_t>& format) {
        const KSSTATE state = stream.pin->State();
        const bool injectedBefore = Device::Injected();
        const NTSTATUS status =
            stream.pin->SetFormat(reinterpret_cast<const KSDATAFORMAT*>(format.data()),
                                  static_cast<ULONG>(format.size()));
        Trace("format", status);
        const bool valid = IsLinkFormat(stream.pin->PinId(), format);
        if (NT_SUCCESS(status) && !valid)
            Violation("a stream took a format it must refuse");
        if (!NT_SUCCESS(status) && valid && state != KSSTATE_RUN && !injectedBefore &&
            !Device::Injected()) {
            Violation("a stream in %s refused the link format", portcls::StateName(state));
        }
    }

    // Walks a stream to `state`. A stop drops the render bytes not yet
    // copied and rewinds the position.
    void SetState(Stream& stream, KSSTATE state) {
        const bool fromAbove = stream.pin->State() != KSSTATE_STOP;
        const size_t queued = stream.pin->Capture() ? 0 : stream.pin->QueuedBytes();
        const NTSTATUS status = stream.pin->SetState(state);
        Trace("state", status);
        if (!NT_SUCCESS(status))
            Violation("%s refused", portcls::StateName(state));
        // Below D0 the port holds a client's RUN at PAUSE until the device is
        // back in D0.
        const KSSTATE reached =
            state == KSSTATE_RUN && portcls::GetDevicePowerState(device_.Fdo()) != PowerDeviceD0
                ? KSSTATE_PAUSE
                : state;
        if (stream.pin->State() != reached)
            Violation("stream left in %s, not %s", portcls::StateName(stream.pin->State()),
                      portcls::StateName(reached));
        if (state == KSSTATE_STOP && fromAbove) {
            stream.runMs = 0;
            if (!stream.pin->Capture()) {
                if (stream.pin->QueuedBytes() != 0)
                    Violation("render bytes kept past a stop");
                renderExpected_.resize(renderExpected_.size() - queued);
            }
        }
    }

    void Write(size_t samples) {
        if (!render_.pin)
            return;
        std::vector<int16_t> data(samples);
        for (size_t i = 0; i < samples; ++i)
            data[i] = RenderSample(renderWritten_ + i);
        renderWritten_ += samples;
        render_.pin->Write(data.data(), data.size() * 2);
        const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
        renderExpected_.insert(renderExpected_.end(), bytes, bytes + data.size() * 2);
    }

    // Time passes; then every byte is checked and every position looked at.
    void Advance(ULONG ms) {
        km::AdvanceMs(ms);
        for (Stream* stream : {&render_, &capture_}) {
            if (stream->pin && stream->pin->State() == KSSTATE_RUN)
                stream->runMs += ms;
        }
        CheckStreams();
    }

    void CheckStreams() {
        for (Stream* stream : {&render_, &capture_}) {
            if (!stream->pin)
                continue;
            // Where the stream must be: the bytes of its running time since
            // its last stop, in its cyclic buffer (within a sample).
            const ULONG size = stream->pin->BufferSize();
            ULONG position = 0;
            if (stream->pin->GetStreamPosition(&position) != STATUS_SUCCESS || size == 0)
                Violation("stream position unreadable");
            const ULONG expected = static_cast<ULONG>((stream->runMs * kBytesPerMs) % size);
            const ULONG distance = (position + size - expected) % size;
            if (position >= size || std::min(distance, size - distance) > 2) {
                Violation("%s position %lu after %llu ms running, not %lu of %lu",
                          stream->pin->Capture() ? "capture" : "render",
                          static_cast<unsigned long>(position),
                          static_cast<unsigned long long>(stream->runMs),
                          static_cast<unsigned long>(expected), static_cast<unsigned long>(size));
            }
        }
        const std::vector<uint8_t> heard = device_.Headset().TakeSpeakerBytes();
        if (speaker_.Checked() + heard.size() > renderExpected_.size())
            Violation("the headset heard more than the client wrote");
        const uint8_t* written = renderExpected_.data();
        speaker_.Check(heard.data(), heard.size(), [written](uint64_t n) {
            int16_t sample;
            std::memcpy(&sample, written + n * 2, 2);
            return sample;
        });
        if (capture_.pin) {
            std::vector<uint8_t> captured(capture_.pin->CapturedBytes());
            captured.resize(capture_.pin->Read(captured.data(), captured.size()));
            mic_.Check(captured.data(), captured.size(), MicSample);
        }
    }

    void NoteControls() {
        const headset::Counts counts = device_.Headset().GetCounts();
        speaker_.NoteControls(counts.renderBytes, device_);
        mic_.NoteControls(counts.captureBytes, device_);
    }

    // The stream's DMA channel, asked everything the port may ask it.
    void CheckChannel(Stream& stream, uint32_t arg) {
        KsPin& pin = *stream.pin;
        PDMACHANNEL channel = pin.DmaChannel();
        // The size the port trimmed the buffer to, within what the stream
        // allocated at creation (the channel answers the trimmed size for
        // both: it keeps one size).
        const ULONG allocated = pin.AllocatedBufferSize();
        const ULONG size = channel->BufferSize();
        if (channel->SystemAddress() != pin.DmaBuffer() || size != pin.BufferSize() ||
            channel->TransferCount() != size || channel->AllocatedBufferSize() < size ||
            channel->AllocatedBufferSize() > allocated ||
            channel->MaximumBufferSize() < allocated) {
            Violation("DMA channel's sizes or address disagree with the port's");
        }
        PHYSICAL_ADDRESS address;
        address.QuadPart = 0;
        if (channel->PhysicalAddress(&address) != &address ||
            address.QuadPart != pin.DmaPhysicalAddress().QuadPart) {
            Violation("DMA channel's physical address is not stable");
        }
        if (channel->GetAdapterObject() != nullptr)
            Violation("DMA channel with an adapter object");
        // A larger size than was allocated is never taken.
        channel->SetBufferSize(allocated + 1 + (arg & 0xFFF));
        if (channel->BufferSize() != size)
            Violation("DMA buffer grew past its allocation");
        // A byte position of the link's stream in 100-ns units.
        const LONGLONG bytes = LONGLONG(arg) * 4099;
        LONGLONG position = bytes;
        if (pin.Stream()->NormalizePhysicalPosition(&position) != STATUS_SUCCESS ||
            position != bytes * 10'000'000 / (kBytesPerMs * 1000)) {
            Violation("byte %lld normalised to %lld", static_cast<long long>(bytes),
                      static_cast<long long>(position));
        }
    }

    void Close() {
        CheckStreams();
        render_.pin.reset();
        capture_.pin.reset();
    }

private:
    Device& device_;
    Path speaker_;
    Path mic_;
    Stream render_;
    Stream capture_;
    uint64_t renderWritten_ = 0;          // samples
    std::vector<uint8_t> renderExpected_; // what must reach the headset, in order
};

// Levels a client may set: unity, steps of the table, its ends, silence and
// what lies beyond.
using rig::kDb;
constexpr LONG kLevels[] = {0,         -kDb / 2,        -2 * kDb,         -6 * kDb,
                            -7 * kDb,  -13 * kDb,       -31 * kDb,        -32 * kDb,
                            -96 * kDb, 6 * kDb,         LONG(0x80000000), LONG(0x80000001),
                            -1,        LONG(0x7FFFFFFF)};
constexpr ULONG kControlNodes[] = {TOPO_MASTER_VOLUME, TOPO_MIC_VOLUME, TOPO_WAVE_VOLUME};
constexpr ULONG kMuteNodes[] = {TOPO_MASTER_MUTE, TOPO_MIC_MUTE, TOPO_WAVE_MUTE};
constexpr KSSTATE kStates[] = {KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN};
constexpr size_t kMaxSteps = 64;

} // namespace

// Input: pin id, flags, the two format sizes, both formats, which fallible
// call fails (0: none), then a script of two-byte steps.
int PinFormat(const uint8_t* data, size_t size) {
    Input in(data, size);
    Device device(nullptr, nullptr, true);
    const ULONG pinId = in.Byte() % (WAVE_PIN_COUNT + 2);
    const uint8_t flags = in.Byte();
    const size_t formatSize = std::max<size_t>(1, std::min<size_t>(in.Word(2), kMaxFormat));
    const size_t secondSize = std::max<size_t>(1, std::min<size_t>(in.Word(2), kMaxFormat));
    std::vector<uint8_t> format(formatSize);
    in.Bytes(format.data(), formatSize);
    std::vector<uint8_t> second(secondSize);
    in.Bytes(second.data(), secondSize);
    const uint8_t fault = in.Byte();

    Session session(device);
    device.ArmFault(fault);
    if (!session.Open(pinId, format))
        return 0;
    // The other direction beside it, with the link's own format.
    if ((flags & 4) != 0) {
        const KSDATAFORMAT_WAVEFORMATEX link = rig::LinkFormat();
        const auto* bytes = reinterpret_cast<const uint8_t*>(&link);
        session.Open(pinId == WAVE_PIN_RENDER ? WAVE_PIN_CAPTURE : WAVE_PIN_RENDER,
                     std::vector<uint8_t>(bytes, bytes + sizeof link));
    }
    Stream& first = *session.First();
    if ((flags & 1) != 0)
        session.SetFormat(first, second);
    session.Write(800);
    session.SetState(first, KSSTATE_RUN);
    if (session.Render().pin && &first != &session.Render())
        session.SetState(session.Render(), KSSTATE_RUN);
    if (session.Capture().pin && &first != &session.Capture())
        session.SetState(session.Capture(), KSSTATE_RUN);
    session.Advance(30);
    if ((flags & 2) != 0) {
        session.SetFormat(first, second);
        session.Advance(10);
    }

    // The script: states, time, data, controls, power and the DMA channel.
    for (size_t step = 0; step < kMaxSteps && in.Left() >= 2; ++step) {
        const uint8_t op = in.Byte();
        const uint8_t arg = in.Byte();
        Stream* stream = (op & 0x80) != 0 && session.Capture().pin ? &session.Capture()
                         : session.Render().pin                    ? &session.Render()
                                                                   : &session.Capture();
        switch (op & 0x0F) {
            case 0: session.Advance(arg % 40 + 1); break;
            case 1:
            case 2: session.SetState(*stream, kStates[arg % 4]); break;
            case 3: session.Write(size_t(arg) * 8); break;
            case 4:
                device.SetLevel(kControlNodes[(op >> 4) % 3], kLevels[arg % std::size(kLevels)]);
                session.NoteControls();
                break;
            case 5:
                device.SetMute(kMuteNodes[(op >> 4) % 3], arg < 0x80 ? arg % 3 : arg);
                session.NoteControls();
                break;
            case 6: {
                const auto state = static_cast<DEVICE_POWER_STATE>(arg % 6);
                const NTSTATUS status = portcls::SetDevicePowerState(device.Fdo(), state);
                const bool valid = state >= PowerDeviceD0 && state <= PowerDeviceD3;
                if (valid && (status != STATUS_SUCCESS ||
                              portcls::GetDevicePowerState(device.Fdo()) != state)) {
                    Violation("power state %d not reached", int(state));
                }
                break;
            }
            case 7: session.SetFormat(*stream, second); break;
            case 8: session.CheckChannel(*stream, arg | uint32_t(in.Byte()) << 8); break;
            // Seconds at a time: enough to wrap the DMA buffer (about 6 s).
            case 9: session.Advance((arg % 8 + 1) * 1000); break;
            case 10: AskDataIntersection(device, (op & 0x80) != 0, arg, in.Byte()); break;
            case 11: {
                DEVICE_CAPABILITIES caps{};
                const NTSTATUS status = portcls::QueryCapabilities(device.Fdo(), &caps);
                if (status != STATUS_SUCCESS || caps.Size != sizeof caps)
                    Violation("the capabilities request answered 0x%08X, size %u", unsigned(status),
                              unsigned(caps.Size));
                break;
            }
            default: session.Advance(10); break;
        }
    }
    session.Advance(20);
    if (session.Render().pin && session.Render().pin->Counts().badPositions != 0)
        Violation("render position outside the buffer");
    session.Close();
    return 0;
}

namespace {

struct Row {
    ULONG node;
    const char* name;
};
constexpr Row kRows[] = {
    {TOPO_WAVE_VOLUME, "WaveVol"}, {TOPO_MIC_VOLUME, "MicVol"}, {TOPO_MASTER_VOLUME, "MasterVol"}};

// What the load must make of one stored value: a level of exactly 4 bytes
// is taken; one that cannot be read, or is longer than 8 bytes, gives the
// default; 0 to 3 or 5 to 8 bytes leave the node at its reset level.
constexpr LONG kDefault = 0;
LONG LoadedLevel(const std::optional<km::RegValue>& value) {
    if (!value)
        return kDefault;
    if (value->data.size() == 4) {
        LONG level;
        std::memcpy(&level, value->data.data(), 4);
        return level;
    }
    return value->data.size() > 8 ? kDefault : SCO_MIXER_RESET_LEVEL;
}

void StoreValues(Device& device, Input& in) {
    const uint8_t present = in.Byte();
    if ((present & 0x80) != 0)
        return; // no "Settings" key at all
    km::RegCreateKey(device.SettingsKey());
    for (size_t i = 0; i < 3; ++i) {
        if ((present & (1u << i)) == 0)
            continue;
        const uint8_t kind = in.Byte();
        const ULONG type = kind < 0xF0 ? kind % 12 : in.Word();
        const size_t length = in.Byte() % 24;
        std::vector<uint8_t> bytes(length);
        in.Bytes(bytes.data(), length);
        km::RegSetValue(device.SettingsKey(), kRows[i].name, type, bytes);
    }
    // Values the device does not know sit beside them.
    if ((present & 0x08) != 0) {
        km::RegSetValue(device.SettingsKey(), "Extra", REG_BINARY, in.Rest());
    }
}

} // namespace

int StoredSettings(const uint8_t* data, size_t size) {
    Input in(data, size);
    Device device(&StoreValues, &in);
    const std::string key = device.SettingsKey();
    LONG loaded[3];
    for (size_t i = 0; i < 3; ++i) {
        loaded[i] = device.Level(kRows[i].node);
        const LONG expected = LoadedLevel(km::RegGetValue(key, kRows[i].name));
        if (loaded[i] != expected) {
            Violation("%s loaded as 0x%08lX, not 0x%08lX", kRows[i].name,
                      static_cast<unsigned long>(loaded[i]), static_cast<unsigned long>(expected));
        }
    }
    // The removal stores exactly what the mixer holds, as REG_DWORD: both
    // miniports store the levels, so one failed call of the removal (chosen
    // by the first byte's bits 4 to 6) is made good by the other store.
    device.ArmFault((in.At(0) >> 4) & 7);
    device.Finish();
    for (size_t i = 0; i < 3; ++i) {
        const std::optional<km::RegValue> value = km::RegGetValue(key, kRows[i].name);
        LONG stored = 0;
        if (value && value->data.size() == 4)
            std::memcpy(&stored, value->data.data(), 4);
        if (!value || value->type != REG_DWORD || value->data.size() != 4 || stored != loaded[i]) {
            Violation("%s not stored as the REG_DWORD 0x%08lX", kRows[i].name,
                      static_cast<unsigned long>(loaded[i]));
        }
    }
    return 0;
}

} // namespace fuzz
