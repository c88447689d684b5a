// The fuzz targets' bodies; see harness.h.
#include "harness.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "headset/headset.h"
#include "kernel/kernel_model.h"
#include "portcls/portcls_model.h"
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

// One device from load to unload. The end checks what every run must leave:
// no pool, the link closed, no registry handle open.
class Device {
public:
    explicit Device(void (*beforeStart)(Device&, Input&) = nullptr, Input* input = nullptr) {
        km::ResetModel();
        headset_ = std::make_unique<headset::Headset>();
        headset_->SpeakerDiscard();
        if (!NT_SUCCESS(portcls::AdapterDriver::Load(DriverEntry, &driver_)))
            Violation("load failed");
        if (!NT_SUCCESS(driver_->AddDevice(headset_->Pdo(), &fdo_)))
            Violation("add failed");
        if (beforeStart)
            beforeStart(*this, *input);
        const NTSTATUS started = portcls::StartDevice(fdo_);
        if (!NT_SUCCESS(started))
            Violation("start failed: 0x%08lX", static_cast<unsigned long>(started));
        if (!NT_SUCCESS(KsFilter::Open(fdo_, L"Wave", &wave_)) ||
            !NT_SUCCESS(KsFilter::Open(fdo_, L"Topology", &topology_))) {
            Violation("filters missing");
        }
    }

    ~Device() { Finish(); }

    // Removes the device and unloads the driver; the registry stays.
    void Finish() {
        if (!driver_)
            return;
        wave_.reset();
        topology_.reset();
        if (!NT_SUCCESS(portcls::RemoveDevice(fdo_)))
            Violation("removal failed");
        for (const km::PoolBlock& block : km::OutstandingPoolBlocks()) {
            Violation("pool left after removal: '%s', %zu bytes",
                      km::PoolTagName(block.tag).c_str(), block.size);
        }
        driver_->Unload();
        driver_.reset();
        if (headset_->LinkOpen())
            Violation("link left open");
        if (km::OpenRegistryHandleCount() != 0)
            Violation("registry handle left open");
        headset_.reset();
    }

    std::string SettingsKey() const {
        return km::DeviceDriverKeyPath(headset_->Pdo()) + "\\Settings";
    }
    headset::Headset& Headset() { return *headset_; }
    KsFilter& Wave() { return *wave_; }
    KsFilter& Topology() { return *topology_; }

    ULONG Mute(ULONG node) {
        ULONG flag = 0;
        ULONG size = sizeof flag;
        const NTSTATUS status = topology_->ChannelProperty(
            node, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, 0, &flag, &size);
        if (status != STATUS_SUCCESS)
            Violation("mute of node %lu unreadable", static_cast<unsigned long>(node));
        return flag;
    }
    ULONG Source() {
        ULONG source = 0;
        ULONG size = sizeof source;
        const NTSTATUS status =
            topology_->Property(TOPO_RECORD_MUX, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE,
                                KSPROPERTY_TYPE_GET, &source, &size);
        if (status != STATUS_SUCCESS)
            Violation("recording source unreadable");
        return source;
    }

    LONG Level(ULONG node) {
        LONG level = 0;
        ULONG size = sizeof level;
        const NTSTATUS status =
            topology_->ChannelProperty(node, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                       KSPROPERTY_TYPE_GET, 0, &level, &size);
        if (status != STATUS_SUCCESS)
            Violation("volume of node %lu unreadable", static_cast<unsigned long>(node));
        return level;
    }

private:
    std::unique_ptr<headset::Headset> headset_;
    std::unique_ptr<portcls::AdapterDriver> driver_;
    PDEVICE_OBJECT fdo_ = nullptr;
    std::unique_ptr<KsFilter> wave_;
    std::unique_ptr<KsFilter> topology_;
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
        std::fprintf(stderr, "  %s: 0x%08lX\n", what, static_cast<unsigned long>(status));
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
    const NTSTATUS status = filter.RawProperty(request.empty() ? nullptr : request.data(),
                                               static_cast<ULONG>(request.size()),
                                               value.empty() ? nullptr : value.data(), &answered);
    Trace("property", status);
    if ((!NT_SUCCESS(status) || (header.Property.Flags & KSPROPERTY_TYPE_SET) == 0) &&
        !(ReadMixer(device) == before)) {
        Violation("request 0x%08lX with status 0x%08lX changed the mixer",
                  static_cast<unsigned long>(header.Property.Flags),
                  static_cast<unsigned long>(status));
    }
    return 0;
}

int PinFormat(const uint8_t* data, size_t size) {
    Input in(data, size);
    Device device;
    const ULONG pinId = in.Byte() % (WAVE_PIN_COUNT + 2);
    const uint8_t flags = in.Byte();
    const size_t formatSize = std::max<size_t>(1, std::min<size_t>(in.Word(2), kMaxFormat));
    const size_t secondSize = std::max<size_t>(1, std::min<size_t>(in.Word(2), kMaxFormat));
    std::vector<uint8_t> format(formatSize);
    in.Bytes(format.data(), formatSize);
    std::vector<uint8_t> second(in.Rest());
    second.resize(secondSize);

    std::unique_ptr<KsPin> pin;
    const NTSTATUS status =
        device.Wave().CreatePin(pinId, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &pin,
                                portcls::PinOptions(), static_cast<ULONG>(formatSize));
    Trace("pin creation", status);
    if (NT_SUCCESS(status) != (pin != nullptr))
        Violation("pin creation status and pin disagree");
    if (!pin)
        return 0;
    if (pinId != WAVE_PIN_CAPTURE && pinId != WAVE_PIN_RENDER)
        Violation("a bridge pin opened");

    if ((flags & 1) != 0) {
        Trace("format", pin->SetFormat(reinterpret_cast<const KSDATAFORMAT*>(second.data()),
                                       static_cast<ULONG>(secondSize)));
    }
    if (!pin->Capture()) {
        const std::vector<int16_t> samples(800, 0x1234);
        pin->Write(samples.data(), samples.size() * 2);
    }
    if (pin->SetState(KSSTATE_RUN) != STATUS_SUCCESS)
        Violation("an open pin refuses to run");
    km::AdvanceMs(30);
    if (pin->Counts().badPositions != 0)
        Violation("position outside the buffer");
    if ((flags & 2) != 0) {
        Trace("format while running",
              pin->SetFormat(reinterpret_cast<const KSDATAFORMAT*>(second.data()),
                             static_cast<ULONG>(secondSize)));
        km::AdvanceMs(10);
    }
    pin.reset();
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
    // The removal stores exactly what the mixer holds, as REG_DWORD.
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
