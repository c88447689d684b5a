// Shared internals of the PortCls model (not for drivers, not for tests).
#pragma once

#include <portcls.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/kernel_model.h"
#include "portcls/byte_queue.h"
#include "portcls/pass_lock.h"
#include "portcls/portcls_model.h"

namespace portcls::detail {

// ---------------------------------------------------------------- diagnostics
void SetError(std::string text);
void ClearError();
// Records why the call is refused and answers its status.
NTSTATUS Refuse(NTSTATUS status, std::string text);
// The model's own fallible calls ask the kernel model's fault hook.
bool InjectFault(const char* call);
std::string Narrow(const wchar_t* text);
std::string Hex(ULONG value);

// ---------------------------------------------------------------- objects
// Reference counting for the model's own COM objects (ordinary C++ memory,
// never pool: the kernel's accounting sees only the driver's allocations).
template <class Interface>
class ComObject : public Interface {
public:
    STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1) + 1; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG left = refs_.fetch_sub(1) - 1;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    virtual ~ComObject() = default;

private:
    std::atomic<ULONG> refs_{1};
};

// Releases an interface pointer if it is set and clears it.
template <class T>
void ReleaseAndClear(T*& p) {
    if (p != nullptr) {
        T* q = p;
        p = nullptr;
        q->Release();
    }
}

// Runs a call into the driver at PASSIVE_LEVEL, as the I/O manager would.
void RequirePassive(const char* what);
// The other way: the driver calls `routine`, one of PortCls's own, which
// runs at PASSIVE_LEVEL only.
void RequireCallerAtPassive(const char* routine);

// Made first in a request that a client's system service or a system
// worker carries in: as the request ends (its last local gone), the thread
// goes back to whoever carried it, and the kernel's check of that return
// runs (km::CheckReturn).
class ReturnCheck {
public:
    ReturnCheck(km::ReturnTo caller, const char* what) : caller_(caller), what_(what) {}
    ~ReturnCheck() { km::CheckReturn(caller_, what_); }
    ReturnCheck(const ReturnCheck&) = delete;
    ReturnCheck& operator=(const ReturnCheck&) = delete;

private:
    km::ReturnTo caller_;
    const char* what_;
};

// ---------------------------------------------------------------- ports
class PortCommon;
struct DeviceContext;

// A private interface id through which a registered IUnknown is recognised
// as one of the model's ports.
DEFINE_GUID(IID_PcModelPort, 0x5c0a0d10, 0x7e57, 0x4b1e, 0x9a, 0x3c, 0x50, 0x6f, 0x72, 0x74, 0x4d,
            0x64);

// Finds the model port behind an IUnknown (adds no reference), or null.
PortCommon* PortFromUnknown(PUNKNOWN unknown);

// What every port of the model shares: the miniport it drives and the
// filter descriptor it read from it.
class PortCommon {
public:
    virtual ~PortCommon() = default;
    virtual PUNKNOWN Unknown() = 0;
    virtual bool IsWaveCyclic() const = 0;
    // Drops the port's reference on its miniport (device stop or removal);
    // the port answers nothing for its filter afterwards.
    void Disconnect();

    DeviceContext* device = nullptr; // written under the device's lock; null once removed
    std::shared_ptr<std::recursive_mutex> deviceLock; // the device's lock, kept past its removal
    PMINIPORT miniport = nullptr;                     // one reference, from Init
    PMINIPORTWAVECYCLIC waveMiniport = nullptr;       // the same object, wave ports only
    const PCFILTER_DESCRIPTOR* descriptor = nullptr;
    bool initialized = false;
    std::vector<ULONG> globalPinCounts; // open pins per pin id, all filter instances
};

// ---------------------------------------------------------------- devices
// The property requests of a device's clients whose handler in the driver
// runs now, without the device's lock (the port does not serialise them).
// The port enters a request under the device's lock; whatever lets go of
// what a handler uses (a pin's close, a stop, a removal) waits, under that
// lock, for the requests in flight to end, as the I/O manager keeps a
// handle's file object until its requests complete.
class RequestsInFlight {
public:
    void Enter();
    void Leave();
    // Returns once no request is in flight but those the calling thread is
    // itself inside (a handler that closes or removes would wait for itself).
    void WaitIdle();

private:
    std::mutex lock_;
    std::condition_variable idle_;
    size_t count_ = 0;
};

struct SubdeviceRecord {
    std::wstring name;
    PortCommon* port; // one reference, through its IUnknown
};

struct ConnectionRecord {
    PortCommon* from; // no reference: both are registered subdevices
    ULONG fromPin;
    PortCommon* to;
    ULONG toPin;
};

struct DriverContext {
    PDRIVER_OBJECT driverObject = nullptr;
    std::wstring serviceName;
    std::wstring registryPath;
    UNICODE_STRING registryPathString{};
    bool initialized = false; // PcInitializeAdapterDriver was called
    bool unloaded = false;
    std::vector<DeviceContext*> devices;
};

struct DeviceContext {
    DriverContext* driver = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PCPFNSTARTDEVICE startDevice = nullptr;
    ULONG maxObjects = 0;
    DeviceState state = DeviceState::Added;
    // The device's lock stands on its own: filter instances and ports keep
    // it, so a client call racing the removal still finds it, waits for the
    // removal to finish and then sees the device gone. Removal takes the
    // device out of the device table while it holds the lock.
    std::shared_ptr<std::recursive_mutex> sharedLock = std::make_shared<std::recursive_mutex>();
    std::recursive_mutex& lock = *sharedLock;
    // Kept, like the lock, by the filter instances.
    std::shared_ptr<RequestsInFlight> requests = std::make_shared<RequestsInFlight>();
    std::vector<SubdeviceRecord> subdevices;
    // Every live port initialised for the device, registered or not (no
    // reference): teardown disconnects those that were never registered too,
    // whose miniport would otherwise keep them, and itself, alive.
    std::vector<PortCommon*> ports;
    std::vector<ConnectionRecord> connections;
    std::vector<std::weak_ptr<FilterInstance>> filters;
    PADAPTERPOWERMANAGEMENT power = nullptr;
    DEVICE_POWER_STATE powerState = PowerDeviceD0;
    // Client handles (filters and pins) not yet closed, whether or not the
    // port still serves them: after a surprise removal the removal waits for
    // this to reach 0.
    size_t openHandles = 0;
};

// The PortCls part of a functional device object's extension holds the
// device's context; null for any other device object.
DeviceContext* ContextOf(PDEVICE_OBJECT fdo);
// The same, for a call that may race the device's removal: answers the
// device with its lock held in `hold`, or null (and holds nothing) once the
// device is gone.
DeviceContext* LockContextOf(PDEVICE_OBJECT fdo, std::unique_lock<std::recursive_mutex>* hold);
// Closes pins, unregisters subdevices and connections, disconnects ports and
// releases power management (the work of stop and of removal).
void TearDown(DeviceContext* device);
// The name under which a port is registered ("" if it is not).
std::wstring RegisteredName(DeviceContext* device, PortCommon* port);
// Whether the device's clients are still served: false once it was stopped,
// surprise-removed or removed.
bool Serving(const DeviceContext* device);
// A device power request sent down the device's stack, as the power manager
// sends it (the port's own requests for D0 go this way too).
NTSTATUS SendPower(PDEVICE_OBJECT fdo, UCHAR minor, DEVICE_POWER_STATE state);
// A client handle on the device is closed (`open`, guarded by `gate`, says
// whether it was still counted). The last close after a surprise removal
// sends the removal.
void ReleaseHandle(PDEVICE_OBJECT fdo, const std::shared_ptr<std::recursive_mutex>& gate,
                   bool* open);

// ---------------------------------------------------------------- filters and pins
struct FilterInstance {
    // What the client's calls go through: `device`, `closed` and `port` are
    // read and written under deviceLock, which outlives the device.
    std::shared_ptr<std::recursive_mutex> deviceLock;
    std::shared_ptr<RequestsInFlight> requests; // the device's
    DeviceContext* device = nullptr;
    PortCommon* port = nullptr; // one reference
    std::wstring name;
    PDEVICE_OBJECT fdo = nullptr; // the device opened on; kept past its teardown
    bool handleOpen = false;      // the client's filter handle, counted on the device
    bool closed = false;          // the device tore it down
    std::vector<PinSink*> pins;   // open pins, one reference each
    std::vector<ULONG> pinCounts; // open pins per pin id on this instance
    ~FilterInstance();
};

// Closes every pin of a filter instance and marks it closed.
void CloseFilterInstance(FilterInstance* filter);
// Holds a filter's device lock for a client call.
inline std::unique_lock<std::recursive_mutex> LockDevice(const FilterInstance& filter) {
    return std::unique_lock<std::recursive_mutex>(*filter.deviceLock);
}

// ---------------------------------------------------------------- property requests
// One property request as the port handles it: an IOCTL_KS_PROPERTY IRP at
// the device, its request and value captured into one system buffer as
// kernel streaming captures them (the value first, the request after it at
// the next 8-byte boundary).
struct PropertyCall {
    FilterInstance* filter = nullptr; // the filter reached, its device lock held (port items)
    PinSink* pin = nullptr;           // the pin, for a request on a pin's handle
    PIRP irp = nullptr;
    KSPROPERTY property{};           // Set, Id and Flags (the verb) as the client sent them
    ULONG node = kFilterNode;        // or the node of a KSPROPERTY_TYPE_TOPOLOGY request
    const UCHAR* instance = nullptr; // what follows the header, in the captured request; or null
    ULONG instanceSize = 0;
    PUCHAR value = nullptr; // the captured value buffer; null when the client gave none
    ULONG capacity = 0;     // the client's value size
    ULONG valueSize = 0;    // the answer's size: Information of the IRP
};

// An item the port answers itself, ahead of the miniport's tables. A new
// one is one entry in kPortFilterItems or kPortPinItems.
struct PortPropertyItem {
    const GUID* set;
    ULONG id;
    ULONG verbs; // KSPROPERTY_TYPE_GET, _SET, _BASICSUPPORT it takes
    NTSTATUS (*handler)(PropertyCall& call);
};
extern const PortPropertyItem kPortFilterItems[];
extern const size_t kPortFilterItemCount;
extern const PortPropertyItem kPortPinItems[];
extern const size_t kPortPinItemCount;

// A property request on a filter's handle (`pin` null) or on one of its
// pins': `request` is the IRP's input, a KSPROPERTY (a KSNODEPROPERTY when
// its flags carry KSPROPERTY_TYPE_TOPOLOGY) and instance data; `value` the
// output of *valueSize bytes. Called with the filter's device lock held in
// `hold` and the filter known to be alive; the lock is let go while a
// miniport's handler runs, and may stay so on return. On return *valueSize
// is the answer's size.
NTSTATUS PortProperty(std::unique_lock<std::recursive_mutex>& hold, FilterInstance* filter,
                      PinSink* pin, const void* request, ULONG requestSize, void* value,
                      ULONG* valueSize);

// Answers a fixed-size value: a size query (no value buffer) learns the
// size with STATUS_BUFFER_OVERFLOW, a shorter buffer gets
// STATUS_BUFFER_TOO_SMALL.
NTSTATUS AnswerValue(PropertyCall& call, const void* data, ULONG size);

// Checks a descriptor that a miniport handed to its port; the error names
// the first problem found.
NTSTATUS ValidateFilterDescriptor(const PCFILTER_DESCRIPTOR* descriptor, bool waveCyclic);
// Whether a data range's three GUIDs admit another's (or a format's): a
// GUID of all zeros on either side is a wildcard.
bool RangeGuidsMatch(const KSDATARANGE* range, const KSDATARANGE* other);
// Checks a data format against the pin's data ranges as kernel streaming
// does at pin creation: its major format, subformat and specifier.
NTSTATUS MatchDataFormat(const PCPIN_DESCRIPTOR* pin, ULONG pinId, const KSDATAFORMAT* format,
                         ULONG formatSize);
// The WAVEFORMATEX inside a format, or null.
const WAVEFORMATEX* WaveFormatOf(const KSDATAFORMAT* format, ULONG formatSize);
// Pin descriptor `pinId` with the descriptor's stride.
const PCPIN_DESCRIPTOR* PinAt(const PCFILTER_DESCRIPTOR* descriptor, ULONG pinId);
const PCNODE_DESCRIPTOR* NodeAt(const PCFILTER_DESCRIPTOR* descriptor, ULONG nodeId);

// The port side of a pin instance: the member of the stream's service group.
// Asks a DMA channel for its buffer's physical address as the platform's
// port does: a result pointer after `this`, the value read back through the
// pointer the channel returns. Every call the model makes of a driver method
// that returns a structure goes through a helper like this one.
PHYSICAL_ADDRESS ChannelPhysicalAddress(PDMACHANNEL channel);

class alignas(64) PinSink : public ComObject<IServiceSink> {
public:
    PinSink(std::shared_ptr<FilterInstance> filter, ULONG pinId, bool capture,
            const PinOptions& options);

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* out) override;
    STDMETHODIMP_(void) RequestService() override;

    // Creation: NewStream and the port's setup. On failure nothing is held.
    NTSTATUS Open(const KSDATAFORMAT* format, ULONG formatSize);
    NTSTATUS SetState(KSSTATE state);
    NTSTATUS SetFormat(const KSDATAFORMAT* format, ULONG formatSize);
    void Close();

    // Power and removal, from the device (under the device's lock, then the
    // pin's): below D0 a running stream is held at KSSTATE_PAUSE and given
    // KSSTATE_RUN again at D0; after a surprise removal the stream may only
    // go down.
    NTSTATUS PowerDown();
    NTSTATUS PowerUp();
    void MarkRemoved();

    // Client data.
    NTSTATUS Write(const void* data, size_t size);
    size_t Read(void* data, size_t size);

    // KSPROPERTY_AUDIO_POSITION, which the port answers itself: the stream is
    // asked for its position at PASSIVE_LEVEL, outside `lock`.
    NTSTATUS PositionProperty(ULONG verb, void* value, ULONG* valueSize);

    // Guards everything below against the service pass that the stream's
    // timer DPC runs on another thread; recursive because a timer set from
    // SetState may expire (and be serviced) before SetState returns.
    // What a service pass reads and writes comes first, together, and the
    // pin starts a cache line, so that a pass of either direction touches
    // its first three (a machine streams many devices at once).
    mutable PassLock lock;
    bool closed = false;
    const bool capture;
    bool historyFull = false; // every entry of `positions` is set
    KSSTATE state = KSSTATE_STOP;
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PUCHAR buffer = nullptr;
    ULONG bufferSize = 0;
    ULONG blockAlign = 1;
    ULONG lastPosition = 0; // where the last service pass stopped
    // Render pacing. The port keeps its write position leadBytes ahead of
    // the play position (lastPosition): past it lie dataAhead bytes of the
    // client's data, then silenceAhead bytes of silence that the client's
    // next data overwrites. When the data ahead falls below lowWaterBytes
    // the rest of the lead is written as silence.
    ULONG leadBytes = 0, lowWaterBytes = 0;
    ULONG dataAhead = 0, silenceAhead = 0;
    // The bytes the port copied: render, of the client's into the DMA
    // buffer; capture, out of the DMA buffer for the client.
    uint64_t bytesCopied = 0;
    uint64_t bytesPlayed = 0; // render: bytes the play position has passed
    const PinOptions options;
    // The last options.positionHistory positions, a ring of that many made
    // at Open: the next goes at nextPosition, where the oldest is once the
    // ring is full, and those before it are set until then.
    std::unique_ptr<ULONG[]> positions;
    size_t nextPosition = 0;
    // The client's side of the copies: render, the bytes it wrote that are
    // not yet copied; capture, the bytes copied out that it has not read.
    ByteQueue queue;
    // The end of the oldest client buffer that is not all copied yet
    // (bufferEnds' first), or 0 when there is none.
    uint64_t firstEnd = 0;
    PinCounts counts;

    // Where each client buffer ends, in bytesWritten's count: a copy never
    // spans two of them, as the port copies from one client buffer at a time.
    std::deque<uint64_t> bufferEnds;
    uint64_t bytesWritten = 0, bytesRead = 0;
    std::shared_ptr<FilterInstance> filter;
    const ULONG pinId;

    bool belowD0 = false;       // the device is in a low-power state
    bool heldByPower = false;   // the client's state is RUN; the stream waits at PAUSE for D0
    bool deviceRemoved = false; // the device was surprise-removed under the pin
    // The client's pin handle, counted on the device until the pin closes
    // (guarded by the device's lock, `deviceGate`).
    bool handleOpen = false;
    PDEVICE_OBJECT deviceObject = nullptr;
    std::shared_ptr<std::recursive_mutex> deviceGate;
    PSERVICEGROUP group = nullptr;
    ULONG notificationInterval = 0;
    ULONG framingSize = 0;
    ULONG allocatedBufferSize = 0;
    PHYSICAL_ADDRESS physicalAddress{};
    std::vector<UCHAR> formatCopy; // the format the stream was given, kept for its life
    bool counted = false;          // counted in the filter's and the port's open pins
    // Stops since creation: a position asked across one is asked again.
    uint64_t stops = 0;

private:
    ~PinSink() override;
    // Rounds down to whole sample frames (a power of two for PCM: no divide).
    ULONG WholeFrames(ULONG bytes) const {
        return (blockAlign & (blockAlign - 1)) == 0 ? bytes & ~(blockAlign - 1)
                                                    : bytes - bytes % blockAlign;
    }
    void MoveRegion(ULONG offset, ULONG length);
    void KeepCaptured(const UCHAR* region, ULONG length);
    void RecordPosition(ULONG position);
    NTSTATUS StepTo(KSSTATE next);
    // The stream's position, kept inside the buffer (at DISPATCH_LEVEL).
    ULONG ReadPosition();
    // How far the position moved from lastPosition, around the ring.
    ULONG Advanced(ULONG position) const {
        return position >= lastPosition ? position - lastPosition
                                        : position + bufferSize - lastPosition;
    }
    void SetPacing();
    void RenderPass(ULONG position);
    void FillAhead();
    ULONG NextClientChunk(ULONG limit);
};

} // namespace portcls::detail
