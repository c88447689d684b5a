#include "lone_channel.h"

#include <cstdlib>

#include "wave_stream.h"

namespace bench {

VOID NTAPI IgnoreData(ULONG ByteCount, PVOID Buffer) {
    (void)ByteCount;
    (void)Buffer;
}

namespace {

// The controls the lone channel's copies apply, as a device's mixer would
// hold them.
ScoNodeControls LoneControls;

// The stream base with no outer object: the copies touch only the buffer,
// the callbacks and the controls.
class BareStream final : public ScoStreamBase {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Object) override {
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
};

} // namespace

LoneChannel NewLoneChannel() {
    auto* stream = new BareStream();
    stream->Device = nullptr;
    stream->BufferAddress = std::aligned_alloc(64, kDmaBytes + kPageBytes);
    stream->BufferLength = kDmaBytes;
    stream->RenderDataCallback = IgnoreData;
    stream->CaptureDataCallback = IgnoreData;
    stream->Controls = &LoneControls;
    return {static_cast<IDmaChannel*>(stream), stream->BufferAddress};
}

void SetRenderControls(LONG gain, bool muted) {
    LoneControls.Gain[TOPO_MASTER_VOLUME] = gain;
    LoneControls.Mute[TOPO_MASTER_MUTE] = muted ? 1 : 0;
}

void SetCaptureControls(LONG gain, bool muted) {
    LoneControls.Gain[TOPO_MIC_VOLUME] = gain;
    LoneControls.Mute[TOPO_MIC_MUTE] = muted ? 1 : 0;
}

int16_t NoiseSample(uint64_t n) {
    uint64_t z = n + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<int16_t>(uint16_t(z ^ (z >> 31)));
}

} // namespace bench
