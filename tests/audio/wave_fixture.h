// A wave miniport on a device added over a simulated headset, driven the way
// the wave-cyclic port drives it: a small port that counts its
// notifications, an adapter that records what the miniport asks of it, and
// the headset's lower driver behind the recorded physical device object.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "headset/headset.h"
#include "kernel/kernel_model.h"
#include "resident_pool.h"
#include "sco_transport.h"
#include "wave_miniport.h"
#include "wave_stream.h"

namespace wave_test {

// What the miniport did to its adapter and port, in order.
using Log = std::vector<std::string>;

// The wave port as far as the miniport and its streams use it: references
// and Notify.
class FakePort : public IPortWaveCyclic {
public:
    explicit FakePort(Log& log) : log_(log) {}
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Object) override {
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
    STDMETHODIMP_(ULONG) Release() override {
        log_.push_back("port released");
        return --references;
    }
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS)
    GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS)
    NewRegistryKey(PREGISTRYKEY*, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG,
                   PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(VOID) Notify(PSERVICEGROUP Group) override {
        notifyIrql.push_back(KeGetCurrentIrql());
        notifyTimes.push_back(km::InterruptTime());
        lastGroup = Group;
    }
    STDMETHODIMP_(NTSTATUS)
    NewSlaveDmaChannel(PDMACHANNELSLAVE*, PUNKNOWN, PRESOURCELIST, ULONG, ULONG, BOOLEAN,
                       DMA_SPEED) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS)
    NewMasterDmaChannel(PDMACHANNEL*, PUNKNOWN, PRESOURCELIST, ULONG, BOOLEAN, BOOLEAN, DMA_WIDTH,
                        DMA_SPEED) override {
        return STATUS_NOT_IMPLEMENTED;
    }

    LONG references = 0;
    std::vector<KIRQL> notifyIrql;
    std::vector<uint64_t> notifyTimes;
    PSERVICEGROUP lastGroup = nullptr;

private:
    Log& log_;
};

// The adapter object's private interface, recording the calls the wave
// miniport makes. It reaches the transport through the device added over
// the headset, as the adapter does.
class FakeAdapter : public IScoAdapter {
public:
    FakeAdapter(Log& log, PDEVICE_OBJECT fdo) : log_(log), fdo_(fdo) {}
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID* Object) override {
        if (refuse || !(IsSameGuid(Iid, IID_IScoAdapter) || IsSameGuid(Iid, IID_IUnknown))) {
            *Object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        *Object = static_cast<IScoAdapter*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
    STDMETHODIMP_(ULONG) Release() override {
        log_.push_back("adapter released");
        return --references;
    }
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(PDEVICE_OBJECT) GetDeviceObject() override { return fdo_; }
    STDMETHODIMP_(void) SetWaveServiceGroup(PSERVICEGROUP Group) override {
        if (serviceGroup != nullptr)
            serviceGroup->Release();
        serviceGroup = Group;
        if (Group != nullptr)
            Group->AddRef();
        log_.push_back(Group != nullptr ? "service group given" : "service group withdrawn");
    }
    STDMETHODIMP_(PPORTWAVECYCLIC*) WavePortDestination() override { return nullptr; }
    STDMETHODIMP_(ULONG) GetMute(ULONG) override { return 0; }
    STDMETHODIMP_(void) SetMute(ULONG, ULONG) override {}
    STDMETHODIMP_(ULONG) GetMuxSource() override { return 0; }
    STDMETHODIMP_(void) SetMuxSource(ULONG) override {}
    STDMETHODIMP_(LONG) GetVolume(ULONG, LONG) override { return 0; }
    STDMETHODIMP_(void) SetVolume(ULONG, LONG, LONG) override {}
    STDMETHODIMP_(NTSTATUS) ResetMixer() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) LoadMixerSettings() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) StoreMixerSettings() override {
        log_.push_back("settings stored");
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(const ScoNodeControls*) NodeControls() override { return &controls; }

    // Drop the held service group (the real adapter does so when destroyed).
    void Forget() {
        if (serviceGroup != nullptr)
            serviceGroup->Release();
        serviceGroup = nullptr;
    }

    LONG references = 0;
    bool refuse = false;
    PSERVICEGROUP serviceGroup = nullptr;
    // What the streams of this device apply: unity and unmuted unless a test
    // sets otherwise.
    ScoNodeControls controls = UnityControls();

    static ScoNodeControls UnityControls() {
        ScoNodeControls c;
        for (ULONG node = 0; node < TOPO_NODE_COUNT; node++) {
            c.Gain[node] = 1024;
            c.Mute[node] = 0;
        }
        return c;
    }

private:
    Log& log_;
    PDEVICE_OBJECT fdo_;
};

// The one format the device takes, in the layout the port hands over.
inline KSDATAFORMAT_WAVEFORMATEX PcmFormat(USHORT channels = 1, ULONG rate = 8000,
                                           USHORT bits = 16) {
    KSDATAFORMAT_WAVEFORMATEX f;
    std::memset(&f, 0, sizeof f);
    f.DataFormat.FormatSize = sizeof f;
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    f.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
    f.WaveFormatEx.nChannels = channels;
    f.WaveFormatEx.nSamplesPerSec = rate;
    f.WaveFormatEx.wBitsPerSample = bits;
    f.WaveFormatEx.nBlockAlign = USHORT(channels * bits / 8);
    f.WaveFormatEx.nAvgBytesPerSec = rate * f.WaveFormatEx.nBlockAlign;
    f.WaveFormatEx.cbSize = 0;
    return f;
}

inline PKSDATAFORMAT AsFormat(KSDATAFORMAT_WAVEFORMATEX& f) {
    return &f.DataFormat;
}

inline constexpr ULONG kScoa = ScoPoolTag('S', 'c', 'o', 'a');

// A functional device object as AddDevice leaves it, attached over a
// headset's physical device object.
class Device {
public:
    explicit Device(PDRIVER_OBJECT driver) : driver_(driver) {
        EXPECT_EQ(IoCreateDevice(driver_, SCO_DEVICE_EXTENSION_SIZE, nullptr, FILE_DEVICE_KS, 0,
                                 FALSE, &fdo_),
                  STATUS_SUCCESS);
        IoAttachDeviceToDeviceStack(fdo_, headset_.Pdo());
        RecordTransportDeviceObject(fdo_, headset_.Pdo());
    }
    ~Device() {
        IoDetachDevice(headset_.Pdo());
        IoDeleteDevice(fdo_);
    }
    PDEVICE_OBJECT Fdo() const { return fdo_; }
    headset::Headset& Headset() { return headset_; }

private:
    PDRIVER_OBJECT driver_;
    headset::Headset headset_;
    PDEVICE_OBJECT fdo_ = nullptr;
};

// A started wave miniport with no stream yet, on a device whose SCO link is
// open.
class WaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        km::ResetModel();
        AdapterDeviceObject = nullptr;
        driver_ = km::CreateDriverObject(L"\\Driver\\scoaudio_wave");
        device_ = std::make_unique<Device>(driver_);
        headset_ = &device_->Headset();
        fdo_ = device_->Fdo();
        ULONG open = SCO_LINK_OPEN;
        ASSERT_EQ(
            SendScoRequest(headset_->Pdo(), IOCTL_SCO_LINK_CONTROL, &open, sizeof open, nullptr, 0),
            STATUS_SUCCESS);

        adapter_ = std::make_unique<FakeAdapter>(log_, fdo_);
        port_ = std::make_unique<FakePort>(log_);
        PUNKNOWN unknown = nullptr;
        ASSERT_EQ(NewScoWaveMiniport(&unknown, CLSID_PortWaveCyclic, nullptr, kResidentPool),
                  STATUS_SUCCESS);
        miniport_ = static_cast<ScoWaveMiniport*>(reinterpret_cast<IMiniportWaveCyclic*>(unknown));
        if (initMiniport_) {
            ASSERT_EQ(miniport_->Init(adapter_.get(), nullptr, port_.get()), STATUS_SUCCESS);
        }
        baseline_ = headset_->GetCounts();
    }

    void TearDown() override {
        km::ClearFaults();
        if (miniport_ != nullptr)
            ReleaseMiniport();
        adapter_->Forget();
        device_.reset();
        km::DeleteDriverObject(driver_);
        EXPECT_EQ(km::GetPoolTagStats(kScoa).blocksOutstanding, 0u)
            << "stream storage left in pool";
        EXPECT_EQ(km::GetPoolTagStats(ScoPoolTag('P', 'c', 'C', 'r')).blocksOutstanding, 0u);
    }

    void ReleaseMiniport() {
        IMiniportWaveCyclic* primary = miniport_;
        miniport_ = nullptr;
        EXPECT_EQ(primary->Release(), 0u);
    }

    // NewStream as the port calls it; the three out arguments land in `out`.
    struct Created {
        PMINIPORTWAVECYCLICSTREAM stream = nullptr;
        PDMACHANNEL channel = nullptr;
        PSERVICEGROUP group = nullptr;
        ScoWaveStream* object() const { return static_cast<ScoWaveStream*>(stream); }
        // Gives back the references NewStream handed out; the last one destroys
        // the stream.
        void Release() {
            if (group != nullptr)
                group->Release();
            if (channel != nullptr)
                channel->Release();
            if (stream != nullptr)
                stream->Release();
            *this = {};
        }
    };

    NTSTATUS NewStream(bool capture, Created& out, PKSDATAFORMAT format = nullptr) {
        KSDATAFORMAT_WAVEFORMATEX pcm = PcmFormat();
        return miniport_->NewStream(
            &out.stream, nullptr, PagedPool, capture ? WAVE_PIN_CAPTURE : WAVE_PIN_RENDER, capture,
            format != nullptr ? format : AsFormat(pcm), &out.channel, &out.group);
    }

    // A stream of the given direction with the port's usual 10 ms interval.
    Created MustCreate(bool capture, ULONG interval = 10) {
        Created out;
        EXPECT_EQ(NewStream(capture, out), STATUS_SUCCESS);
        if (out.stream != nullptr) {
            ULONG framing = 0;
            out.stream->SetNotificationFreq(interval, &framing);
        }
        return out;
    }

    uint64_t GetCallbacksRequests() const {
        return headset_->GetCounts().getCallbacksRequests - baseline_.getCallbacksRequests;
    }

    bool initMiniport_ = true;
    Log log_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::unique_ptr<Device> device_;
    headset::Headset* headset_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    std::unique_ptr<FakeAdapter> adapter_;
    std::unique_ptr<FakePort> port_;
    ScoWaveMiniport* miniport_ = nullptr;
    headset::Counts baseline_;
};

} // namespace wave_test
