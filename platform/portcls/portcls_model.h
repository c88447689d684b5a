// Host-side control of the PortCls model: loading an adapter driver by its
// DriverEntry, driving plug and play and power for its devices, and a
// kernel-streaming client that opens the filters a device registered, sends
// them property requests, creates pins and streams audio through them.
//
// Tests and the command-line tool use this header; the driver never does.
// Every call here runs on the caller's thread at PASSIVE_LEVEL, the way the
// I/O manager and the kernel-streaming clients reach a real port class
// driver. Calls that the model refuses leave a sentence in LastError().
#pragma once

#include <portcls.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace portcls {

namespace detail {
struct DriverContext;
struct FilterInstance;
class PinSink;
} // namespace detail

// ---------------------------------------------------------------------------
// Diagnostics

// Why the model refused the last call made on this thread ("" after a call
// that succeeded, or one whose failure came from the driver itself).
const std::string& LastError();

// "{6994AD04-93EF-11D0-A3CC-00A0C9223196}"
std::string GuidToString(const GUID& guid);
// The platform name of a GUID the headers publish ("KSNODETYPE_VOLUME"),
// or "" when it is none of them.
const char* GuidName(const GUID& guid);
// "STATUS_NO_MATCH" for a status the headers name, else "".
const char* StatusName(NTSTATUS status);
// The name, or "0xC00000BB" for a status without one.
std::string StatusText(NTSTATUS status);
// "KSSTATE_RUN"
const char* StateName(KSSTATE state);

// A PCM format record as a client passes it when it creates a pin:
// KSDATAFORMAT_WAVEFORMATEX with FormatSize 82, audio, PCM, WAVEFORMATEX.
KSDATAFORMAT_WAVEFORMATEX MakePcmFormat(ULONG samplesPerSec = 8000, USHORT channels = 1,
                                        USHORT bitsPerSample = 16);

// ---------------------------------------------------------------------------
// Adapter drivers and their devices

enum class DeviceState {
    Added,   // AddDevice done; not started (or its start failed)
    Started, // StartDevice succeeded
    Stopped, // stopped after a start: everything the start made is gone
    // Surprise-removed: the device object and the clients' open handles stay
    // until the last handle closes, whose close brings the removal.
    SurpriseRemoved,
    Removed, // torn down, detached and deleted (the handle is dead)
};
const char* DeviceStateName(DeviceState state);

// A driver loaded into the model. The object is the driver's lifetime:
// destroying it unloads the driver (see Unload).
class AdapterDriver {
public:
    // Creates the driver object "\Driver\<serviceName>" and calls DriverEntry
    // with the driver's service key path. The driver must hand itself to
    // PortCls with PcInitializeAdapterDriver; one that does not is refused
    // with STATUS_INVALID_DEVICE_REQUEST and unloaded.
    static NTSTATUS Load(PDRIVER_INITIALIZE driverEntry, std::unique_ptr<AdapterDriver>* out,
                         const wchar_t* serviceName = L"scoaudio");
    ~AdapterDriver();
    AdapterDriver(const AdapterDriver&) = delete;
    AdapterDriver& operator=(const AdapterDriver&) = delete;

    PDRIVER_OBJECT DriverObject() const;

    // Calls the driver's AddDevice for a physical device object that a lower
    // driver owns (the headset model's PDO). On success *fdo is the functional
    // device object PortCls created and attached above it.
    NTSTATUS AddDevice(PDEVICE_OBJECT pdo, PDEVICE_OBJECT* fdo);

    // Removes every device still present, runs PortCls's unload routine and
    // then the kernel's pool check: pool the driver still holds stops the
    // process with the verifier's report. Idempotent.
    void Unload();

private:
    explicit AdapterDriver(detail::DriverContext* context);
    detail::DriverContext* context_;
};

// Plug and play on a device PortCls added (the functional device object),
// each sent as the plug and play manager sends it: a request down the
// device's stack, which the port handles and passes on to the lower driver.
//
// Start calls the driver's StartDevice at PASSIVE_LEVEL.
//
// Stop is a query-stop first, and a stop only if the port agrees. The port
// refuses the query (STATUS_UNSUCCESSFUL) for a device with a wave-cyclic
// subdevice, which cannot be rebalanced; the model then sends the cancel and
// nothing changes. A stop closes every pin (each stream walked down to
// KSSTATE_STOP and released), unregisters the subdevices and their physical
// connections, disconnects every port from its miniport and releases the
// power-management interface; the device can be started again.
//
// SurpriseRemoveDevice is the device pulled out: the port marks it removed
// and passes the request down, but keeps the device object and every open
// filter and pin until their clients close them. Meanwhile streams stay in
// the state they were in (a running one is still serviced by its timer), a
// pin's state may go down but not up, and every other request of a client
// fails with STATUS_DEVICE_REMOVED. The removal (teardown, the request passed
// down, detach, delete) comes with the last close, or at once when nothing
// is open.
//
// RemoveDevice removes the device whatever its state: a started device with
// no open handles is removed the orderly way (query-remove, removal); one
// with handles open is unplugged, its clients' handles closed for them
// (their pins walked down to KSSTATE_STOP by the removal's teardown), and
// removed. Calls in the wrong state answer STATUS_INVALID_DEVICE_STATE.
NTSTATUS StartDevice(PDEVICE_OBJECT fdo);
NTSTATUS StopDevice(PDEVICE_OBJECT fdo);
NTSTATUS RemoveDevice(PDEVICE_OBJECT fdo);
NTSTATUS SurpriseRemoveDevice(PDEVICE_OBJECT fdo);
DeviceState GetDeviceState(PDEVICE_OBJECT fdo);
// Client handles (filters and pins) open on the device, served or not.
size_t OpenHandleCount(PDEVICE_OBJECT fdo);

// The capabilities request: the structure, initialised as the plug and play
// manager does (size, version 1, address and UI number unknown), is filled
// by the bus driver below and then handed to the adapter's
// IAdapterPowerManagement::QueryDeviceCapabilities, which may change it.
NTSTATUS QueryCapabilities(PDEVICE_OBJECT fdo, DEVICE_CAPABILITIES* capabilities);

// Device power requests as the power manager sends them. A query asks the
// registered IAdapterPowerManagement QueryPowerChangeState and answers its
// status; a change is not preceded by a query, nor vetoed by a failed one.
// A change away from D0 first holds every running stream at KSSTATE_PAUSE,
// then tells the adapter PowerChangeState; a change to D0 tells the adapter,
// then runs those streams again from where they were. While the device is
// below D0 a client's KSSTATE_RUN waits at KSSTATE_PAUSE for D0, and
// creating a pin first brings the device to D0. States outside
// PowerDeviceD0..PowerDeviceD3 are refused with STATUS_INVALID_PARAMETER.
NTSTATUS SetDevicePowerState(PDEVICE_OBJECT fdo, DEVICE_POWER_STATE state);
NTSTATUS QueryDevicePowerState(PDEVICE_OBJECT fdo, DEVICE_POWER_STATE state);
DEVICE_POWER_STATE GetDevicePowerState(PDEVICE_OBJECT fdo);
// Whether the driver registered for power management (and it is held).
bool HasPowerManagement(PDEVICE_OBJECT fdo);

// The subdevices the device registered, in registration order.
std::vector<std::wstring> SubdeviceNames(PDEVICE_OBJECT fdo);

struct PhysicalConnection {
    std::wstring fromFilter;
    ULONG fromPin;
    std::wstring toFilter;
    ULONG toPin;
};
// In registration order.
std::vector<PhysicalConnection> PhysicalConnections(PDEVICE_OBJECT fdo);

// The driver's interface queries of the ports (a port of the kind whose own
// interface is `portInterface`, asked for `queried`): how many were made
// since the process started, and a way to have the next `count` refused
// with STATUS_INSUFFICIENT_RESOURCES, to see what a driver does when one
// fails. The model's own lookups of its ports are not counted.
size_t PortQueries(REFIID portInterface, REFIID queried);
void RefusePortQueries(REFIID portInterface, REFIID queried, size_t count = 1);

// ---------------------------------------------------------------------------
// Kernel-streaming client: filter description

struct DataRangeDescription {
    ULONG formatSize = 0;
    GUID majorFormat{};
    GUID subFormat{};
    GUID specifier{};
    bool audio = false; // a KSDATARANGE_AUDIO: the fields below are set
    ULONG maximumChannels = 0;
    ULONG minimumBitsPerSample = 0;
    ULONG maximumBitsPerSample = 0;
    ULONG minimumSampleFrequency = 0;
    ULONG maximumSampleFrequency = 0;
};

struct AutomationItem {
    GUID set{};
    ULONG id = 0;
    ULONG flags = 0; // PCPROPERTY_ITEM_FLAG_*
};

struct PinDescription {
    ULONG id = 0;
    KSPIN_DATAFLOW dataFlow = KSPIN_DATAFLOW_IN;
    KSPIN_COMMUNICATION communication = KSPIN_COMMUNICATION_NONE;
    bool hasCategory = false;
    GUID category{};
    bool hasName = false;
    GUID name{};
    ULONG maxGlobalInstances = 0;
    ULONG maxFilterInstances = 0;
    ULONG minFilterInstances = 0;
    ULONG globalInstances = 0; // pins open now on the subdevice
    std::vector<DataRangeDescription> dataRanges;
    std::vector<AutomationItem> properties;
};

struct NodeDescription {
    ULONG id = 0;
    GUID type{};
    bool hasName = false;
    GUID name{};
    std::vector<AutomationItem> properties;
};

struct FilterDescription {
    std::wstring name;
    bool waveCyclic = false;                // else a topology filter
    std::vector<AutomationItem> properties; // the filter's own
    std::vector<PinDescription> pins;
    std::vector<NodeDescription> nodes;
    std::vector<PCCONNECTION_DESCRIPTOR> connections;
    std::vector<GUID> categories;
    std::vector<PhysicalConnection> physicalConnections; // touching this filter
};

// ---------------------------------------------------------------------------
// Kernel-streaming client: filters and pins

// The node number that addresses the filter itself.
inline constexpr ULONG kFilterNode = ULONG(-1);

struct PinOptions {
    // The notification interval the port gives SetNotificationFreq.
    ULONG notificationIntervalMs = 10;
    // Captured bytes the pin keeps for the client; older ones are dropped
    // (and counted) when the client does not read.
    size_t captureLimitBytes = size_t(16) << 20;
    // Positions the pin remembers from its service passes.
    size_t positionHistory = 4096;
};

// What the port has done for one pin. All only grow.
struct PinCounts {
    // (What every service pass adds to comes first.)
    uint64_t serviceRequests = 0; // RequestService calls that reached the pin
    uint64_t servicePasses = 0;   // of those, in KSSTATE_RUN: GetPosition asked
    uint64_t regions = 0;         // regions moved (a split region counts twice)
    uint64_t copyToCalls = 0;
    uint64_t copyToBytes = 0; // render: client bytes copied into the DMA buffer
    uint64_t copyFromCalls = 0;
    uint64_t copyFromBytes = 0;    // capture: bytes copied out of the DMA buffer
    uint64_t overwrittenBytes = 0; // render: silence written ahead, then overwritten with data
    uint64_t splitRegions = 0;     // regions split at the end of the buffer
    uint64_t silenceCalls = 0;
    uint64_t silenceBytes = 0;        // render: bytes the client had no data for
    uint64_t captureDroppedBytes = 0; // captured bytes dropped unread
    uint64_t badPositions = 0;        // positions at or past the buffer size
    uint64_t lateBytes = 0;           // render: played past all the port had written ahead
    uint64_t silencePlayedBytes = 0;  // render: silence written ahead and played, not overwritten
};

class KsPin;

class KsFilter {
public:
    // Opens the filter `name` that `fdo` registered with PcRegisterSubdevice.
    // STATUS_OBJECT_NAME_NOT_FOUND when there is none.
    static NTSTATUS Open(PDEVICE_OBJECT fdo, const wchar_t* name, std::unique_ptr<KsFilter>* out);
    ~KsFilter();
    KsFilter(const KsFilter&) = delete;
    KsFilter& operator=(const KsFilter&) = delete;

    // A property request as IOCTL_KS_PROPERTY carries it: `request` is a
    // KSPROPERTY, or a KSNODEPROPERTY when Flags carry KSPROPERTY_TYPE_TOPOLOGY,
    // followed by instance data; `value` has *valueSize bytes (it may be null
    // when *valueSize is 0). The port finds the item by set and id in the
    // automation table of the filter or of the node, refuses a verb that the
    // item does not declare, and calls its handler with a PCPROPERTY_REQUEST.
    // On return *valueSize is the request's ValueSize as the handler left it.
    // STATUS_PROPSET_NOT_FOUND: no item of that set; STATUS_NOT_FOUND: no item
    // of that id in the set; STATUS_INVALID_DEVICE_REQUEST: verb not declared.
    NTSTATUS RawProperty(const void* request, ULONG requestSize, void* value, ULONG* valueSize);

    // The same request built from its parts; `node` kFilterNode addresses the
    // filter, any other number that node (KSPROPERTY_TYPE_TOPOLOGY is added).
    NTSTATUS Property(ULONG node, REFGUID set, ULONG id, ULONG verb, void* value, ULONG* valueSize,
                      const void* instance = nullptr, ULONG instanceSize = 0);
    // A node request with a KSNODEPROPERTY_AUDIO_CHANNEL header: the instance
    // data is the channel and the reserved word (8 bytes).
    NTSTATUS ChannelProperty(ULONG node, REFGUID set, ULONG id, ULONG verb, LONG channel,
                             void* value, ULONG* valueSize);

    FilterDescription Describe() const;

    // Creates a pin instance with a data format of `formatSize` bytes (0:
    // take the format's FormatSize). The port checks the pin number, that the
    // pin is a streaming pin, its instance counts against the pins open, and
    // that the format matches one of the pin's data ranges, before it asks the
    // miniport for a stream.
    NTSTATUS CreatePin(ULONG pinId, const KSDATAFORMAT* format, std::unique_ptr<KsPin>* out,
                       const PinOptions& options = PinOptions(), ULONG formatSize = 0);

private:
    explicit KsFilter(std::shared_ptr<detail::FilterInstance> instance);
    std::shared_ptr<detail::FilterInstance> instance_;
};

class KsPin {
public:
    ~KsPin(); // Close()
    KsPin(const KsPin&) = delete;
    KsPin& operator=(const KsPin&) = delete;

    ULONG PinId() const;
    bool Capture() const;

    // Walks the stream through every state between the current one and the
    // target, one SetState at a time: STOP, ACQUIRE, PAUSE, RUN and back. A
    // refused step stops the walk there and its status is returned. Reaching
    // KSSTATE_STOP from above drops the render bytes not yet copied (a stop
    // cancels the client's pending writes), starts the next run at buffer
    // offset 0 and sets the positions of GetPosition back to 0; captured bytes
    // stay readable. Only a pin in KSSTATE_RUN is serviced.
    NTSTATUS SetState(KSSTATE state);
    KSSTATE State() const;

    // A new format for the stream (checked against the pin's data ranges as
    // at creation, then passed to the stream's SetFormat).
    NTSTATUS SetFormat(const KSDATAFORMAT* format, ULONG formatSize = 0);

    // Render: queues one client buffer for the port to copy into the DMA
    // buffer. The port keeps its write position 40 ms ahead of the stream's
    // play position: it copies up to 40 ms of the client's data at RUN and in
    // each pass, and when less than 30 ms of data is ahead it writes silence
    // for the rest of the lead, which the client's next data overwrites. No
    // copy spans two client buffers or the end of the DMA buffer.
    // STATUS_DEVICE_REMOVED once the pin is closed or its device was
    // removed (nothing is queued), STATUS_INVALID_DEVICE_REQUEST on a
    // capture pin.
    NTSTATUS Write(const void* data, size_t size);
    size_t QueuedBytes() const; // written and not yet copied
    // Capture: takes up to `size` captured bytes; returns how many.
    size_t Read(void* data, size_t size);
    size_t CapturedBytes() const; // captured and not yet read

    // The port's own byte counts (no request reaches the driver): for render,
    // PlayOffset is the client bytes copied into the DMA buffer (up to the
    // lead ahead of play) and WriteOffset the bytes written; for capture,
    // PlayOffset is the bytes read by the client and WriteOffset the bytes
    // captured.
    NTSTATUS GetPosition(KSAUDIO_POSITION* position) const;
    // KSPROPERTY_AUDIO_POSITION as a client reads it, through the pin's
    // property request; the port answers it from the stream's GetPosition,
    // asked at PASSIVE_LEVEL outside the service pass's lock. Render:
    // PlayOffset is the bytes played since the last stop, WriteOffset the
    // bytes written. Capture: PlayOffset is the bytes recorded since the last
    // stop, WriteOffset the bytes copied out for the client. A set of the
    // property is refused with STATUS_INVALID_DEVICE_REQUEST.
    NTSTATUS AudioPosition(KSAUDIO_POSITION* position);
    // Asks the stream for its DMA position now (IMiniportWaveCyclicStream
    // GetPosition, at PASSIVE_LEVEL).
    NTSTATUS GetStreamPosition(ULONG* position);
    // Positions the service passes read, oldest first (bounded by
    // PinOptions::positionHistory).
    std::vector<ULONG> PositionHistory() const;

    // What the port read at creation and after lowering the buffer.
    ULONG NotificationInterval() const; // what SetNotificationFreq returned
    ULONG FramingSize() const;
    ULONG AllocatedBufferSize() const;
    ULONG BufferSize() const; // the cyclic buffer the port uses
    PVOID DmaBuffer() const;
    // What the stream's DMA channel answered when the port asked it for the
    // buffer's physical address at pin creation.
    PHYSICAL_ADDRESS DmaPhysicalAddress() const;
    PinCounts Counts() const;

    // A property request on the pin (the pin's automation table; MinorTarget
    // is the stream).
    NTSTATUS Property(REFGUID set, ULONG id, ULONG verb, void* value, ULONG* valueSize,
                      const void* instance = nullptr, ULONG instanceSize = 0);

    // The stream objects, for tests that look at the driver's side directly.
    PMINIPORTWAVECYCLICSTREAM Stream() const;
    PDMACHANNEL DmaChannel() const;

    // Stops the stream (walking down to KSSTATE_STOP), takes the pin out of
    // the service group and releases the stream, its DMA channel and the
    // group. Idempotent; the device's stop and removal do it too.
    void Close();
    bool IsClosed() const;

private:
    friend class KsFilter;
    explicit KsPin(detail::PinSink* sink);
    detail::PinSink* sink_; // one reference
};

} // namespace portcls
