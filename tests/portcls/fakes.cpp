/*
 * Implements the fake driver that the port tests run against: descriptor tables, a property
 * handler, miniports, a stream, an adapter object and a bus under them. StartedDevice::SetUp makes
 * a Bus, loads DriverEntry, adds a device on the bus's pdo and starts it; StartDevice then
 * installs the topology and wave miniports, and opening a pin on the wave one leads to NewStream
 * and a Stream. The fakes append to the shared Log(), so a test checks order by comparing indexes,
 * and they keep the details of calls in their own fields. State lives in function-local statics
 * that outlast a test, so ModelTest::SetUp has to run before a test relies on them. The LastStream
 * and LastWaveMiniport pointers own nothing and go back to null when their object dies.
 */
#include "fakes.h"

#include <algorithm>
#include <cwchar>

namespace fake {

std::vector<std::string>& Log() {
    static std::vector<std::string> log;
    return log;
}

// Matches whole entries, not parts of them, and returns the first match. A missing entry gives -1,
// which sorts before every real index, so an order check such as Find(a) < Find(b) also needs a to
// be present.
int Find(const std::string& what) {
    auto it = std::find(Log().begin(), Log().end(), what);
    return it == Log().end() ? -1 : int(it - Log().begin());
}

// ---------------------------------------------------------------- descriptors

namespace {
KSDATARANGE AnalogRange() {
    KSDATARANGE r{};
    r.FormatSize = sizeof(KSDATARANGE);
    r.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    r.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    return r;
}

// Uses one number for both the global and the per-filter instance limit. The ranges array is kept
// by pointer and its count is fixed at 1, so it must hold one entry and outlive the descriptor.
PCPIN_DESCRIPTOR Pin(ULONG maxInstances, PKSDATARANGE* ranges, KSPIN_DATAFLOW flow,
                     KSPIN_COMMUNICATION communication) {
    PCPIN_DESCRIPTOR p{};
    p.MaxGlobalInstanceCount = maxInstances;
    p.MaxFilterInstanceCount = maxInstances;
    p.KsPinDescriptor.DataRangesCount = 1;
    p.KsPinDescriptor.DataRanges = ranges;
    p.KsPinDescriptor.DataFlow = flow;
    p.KsPinDescriptor.Communication = communication;
    p.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    return p;
}
} // namespace

// The finished tables point into this same object (pcmRanges to pcm, filter to pins, nodes and
// connections), which is why copying is deleted: a copy would still refer to the original's
// members.
void WaveTables::Build() {
    // Wipes whatever a test changed, including fields not assigned below. The cast to void* keeps
    // compilers from warning about clearing a type that has a constructor.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    pcm.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    pcm.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    pcm.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    pcm.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    pcm.MaximumChannels = 1;
    pcm.MinimumBitsPerSample = pcm.MaximumBitsPerSample = 16;
    // Minimum equals maximum here and for the sample size, so the range admits just 8000 Hz,
    // 16-bit mono: 2 bytes a sample, 16000 bytes a second, 16 bytes a millisecond.
    pcm.MinimumSampleFrequency = pcm.MaximumSampleFrequency = 8000;
    analog = AnalogRange();
    pcmRanges[0] = &pcm.DataRange;
    analogRanges[0] = &analog;
    filterItems[0] = {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
                      PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, Handler};
    // One property item, then empty method and event lists. The count must be kept in step with
    // filterItems.
    filterAutomation = {sizeof(PCPROPERTY_ITEM), 1, filterItems, 0, 0, nullptr, 0, 0, nullptr, 0};
    // The array index is the pin number used by the connections below and by StartDevice. The
    // bridge pins allow 0 instances because they are wired to the topology filter, not opened by a
    // client.
    pins[0] = Pin(1, pcmRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK);    // capture
    pins[1] = Pin(0, analogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE);  // capture bridge
    pins[2] = Pin(1, pcmRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK);     // render
    pins[3] = Pin(0, analogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE); // render bridge
    nodes[0] = {0, nullptr, &KSNODETYPE_ADC, nullptr};
    nodes[1] = {0, nullptr, &KSNODETYPE_DAC, nullptr};
    // Each entry reads from node, from pin, to node, to pin, and PCFILTER_NODE stands for the
    // filter's own pins. Capture runs pin 1, node 0 (ADC), pin 0; render runs pin 2, node 1 (DAC),
    // pin 3.
    connections[0] = {PCFILTER_NODE, 1, 0, KSNODEPIN_STANDARD_IN};
    connections[1] = {0, KSNODEPIN_STANDARD_OUT, PCFILTER_NODE, 0};
    connections[2] = {PCFILTER_NODE, 2, 1, KSNODEPIN_STANDARD_IN};
    connections[3] = {1, KSNODEPIN_STANDARD_OUT, PCFILTER_NODE, 3};
    // The literal counts (4 pins, 2 nodes, 4 connections) have to match the arrays above, and the
    // sizes are the strides used to walk them.
    filter = {0,
              &filterAutomation,
              sizeof(PCPIN_DESCRIPTOR),
              4,
              pins,
              sizeof(PCNODE_DESCRIPTOR),
              2,
              nodes,
              4,
              connections,
              0,
              nullptr};
}

// Builds a single path: pin 0, node 0 (volume), node 1 (mute), pin 1. Like the wave tables, it
// points into itself.
void TopologyTables::Build() {
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    analog = AnalogRange();
    analogRanges[0] = &analog;
    volumeItems[0] = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                      PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET |
                          PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
                      Handler};
    // Offers get alone, unlike the volume item, which also takes set and basic support.
    volumeItems[1] = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET,
                      Handler};
    volumeAutomation = {sizeof(PCPROPERTY_ITEM), 2, volumeItems, 0, 0, nullptr, 0, 0, nullptr, 0};
    pins[0] = Pin(0, analogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE);
    pins[1] = Pin(0, analogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE);
    // The property table hangs on the volume node; the filter itself and the mute node have none.
    nodes[0] = {0, &volumeAutomation, &KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME};
    nodes[1] = {0, nullptr, &KSNODETYPE_MUTE, nullptr};
    connections[0] = {PCFILTER_NODE, 0, 0, KSNODEPIN_STANDARD_IN};
    connections[1] = {0, KSNODEPIN_STANDARD_OUT, 1, KSNODEPIN_STANDARD_IN};
    connections[2] = {1, KSNODEPIN_STANDARD_OUT, PCFILTER_NODE, 1};
    filter = {0,           nullptr, sizeof(PCPIN_DESCRIPTOR),
              2,           pins,    sizeof(PCNODE_DESCRIPTOR),
              2,           nodes,   3,
              connections, 0,       nullptr};
}

// One record for all handler calls: each call overwrites it, while the call count grows until
// ModelTest::SetUp assigns a fresh one.
SeenRequest& Seen() {
    static SeenRequest seen;
    return seen;
}

// Starts at zero and holds the last value set; ModelTest::SetUp does not clear it, so compare it
// only after a set made in the same test.
ULONG& SetValue() {
    static ULONG value;
    return value;
}

// Records the request before judging it, so refused requests are seen too. The size decides the
// answer: 0 is a size query, 1 to 3 is too small and leaves ValueSize alone, and 4 or more
// succeeds. With ValueSize 8, a get writes 4 bytes and reports 4.
NTSTATUS NTAPI Handler(PPCPROPERTY_REQUEST request) {
    SeenRequest& seen = Seen();
    seen.calls++;
    seen.majorTarget = request->MajorTarget;
    seen.minorTarget = request->MinorTarget;
    seen.node = request->Node;
    seen.id = request->PropertyItem->Id;
    seen.verb = request->Verb;
    seen.instanceSize = request->InstanceSize;
    const UCHAR* instance = static_cast<const UCHAR*>(request->Instance);
    // A null Instance gives an empty vector, while instanceSize still shows the size that was
    // claimed.
    seen.instance.assign(instance, instance + (instance ? request->InstanceSize : 0));
    seen.valueSize = request->ValueSize;
    seen.valuePresent = request->Value != nullptr;
    seen.irql = KeGetCurrentIrql();
    const UCHAR* value = static_cast<const UCHAR*>(request->Value);
    // Must be copied before the answer is written below, since the answer goes into the same
    // buffer.
    seen.valueOnEntry.assign(value, value + (value ? request->ValueSize : 0));
    // The assignment is intended: it stores whether there was an IRP and tests that. Without one,
    // the fields set in this block keep what an earlier call left, so check seen.irp before
    // reading them.
    if ((seen.irp = request->Irp != nullptr)) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(request->Irp);
        seen.majorFunction = stack->MajorFunction;
        seen.ioControlCode = stack->Parameters.DeviceIoControl.IoControlCode;
        seen.inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
        seen.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
        seen.requestorMode = request->Irp->RequestorMode;
        const UCHAR* system = static_cast<const UCHAR*>(request->Irp->AssociatedIrp.SystemBuffer);
        // The null test keeps an absent value from matching an absent system buffer.
        seen.valueIsSystemBuffer = value != nullptr && value == system;
        seen.instanceOffset = instance != nullptr ? instance - system : 0;
    }
    // Size query: reports 4 bytes needed through ValueSize and writes no value.
    if (request->ValueSize == 0) {
        request->ValueSize = sizeof(ULONG);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request->ValueSize < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    // A verb without the set bit, basic support included, is answered like a get.
    if (request->Verb & KSPROPERTY_TYPE_SET) {
        std::memcpy(&SetValue(), request->Value, sizeof(ULONG));
    } else {
        ULONG answer = 0x1234;
        std::memcpy(request->Value, &answer, sizeof(answer));
    }
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- stream

Stream*& LastStream(bool capture) {
    // Slot 1 is capture and slot 0 is render. Callers get a reference to the slot, so the same
    // function reads and replaces it.
    static Stream* streams[2];
    return streams[capture ? 1 : 0];
}

// Copies the configuration, so later edits to the miniport's streamConfig do not reach this
// stream; change the stream's own config instead. The DMA buffer starts zeroed, with length equal
// to its full size.
Stream::Stream(const StreamConfig& c, bool isCapture)
    : config(c), capture(isCapture), buffer(c.bufferSize, 0), length(c.bufferSize) {}

Stream::~Stream() {
    Note(capture ? "capture stream destroyed" : "render stream destroyed");
    // A newer stream of the same direction may already have taken the slot, and then it must stay.
    if (LastStream(capture) == this)
        LastStream(capture) = nullptr;
}

// The two interfaces are separate base classes, so the casts give different addresses for one
// object with one reference count. IUnknown is answered through the stream interface each time,
// which keeps the object's identity stable.
STDMETHODIMP_(NTSTATUS) Stream::QueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniportWaveCyclicStream)) {
        *out = static_cast<IMiniportWaveCyclicStream*>(this);
    } else if (IsEqualGUID(iid, IID_IDmaChannel)) {
        *out = static_cast<IDmaChannel*>(this);
    } else {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) Stream::Release() {
    // The count is kept in a local because the object's members are gone after the delete.
    ULONG left = --refs;
    if (left == 0)
        delete this;
    return left;
}

STDMETHODIMP_(NTSTATUS) Stream::SetFormat(PKSDATAFORMAT) {
    formats++;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) Stream::SetNotificationFreq(ULONG interval, PULONG framingSize) {
    // The framing is proportional to the interval: with the default 16 bytes a millisecond, an
    // interval of 10 gives 160 bytes. The interval is accepted as asked.
    intervals.push_back(interval);
    *framingSize = config.framingPerMs * interval;
    return interval;
}

// An armed failure returns before anything is recorded, so Current() stays at the last accepted
// state and the log gets no entry. The separate flag is needed because failAt defaults to
// KSSTATE_STOP, a state that a test may really enter.
STDMETHODIMP_(NTSTATUS) Stream::SetState(KSSTATE state) {
    if (config.failStateArmed && state == config.failAt)
        return config.failState;
    states.push_back(state);
    Note(std::string(capture ? "capture " : "render ") + portcls::StateName(state));
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) Stream::GetPosition(PULONG out) {
    // The callback is taken out and cleared before it runs, so it runs once, and a nested
    // GetPosition does not start it again. The position is read afterwards, so a change made by
    // the callback shows in this answer.
    if (std::function<void()> run = std::move(whileAsked)) {
        whileAsked = nullptr;
        run();
    }
    *out = position;
    return STATUS_SUCCESS;
}

// Records offset and length without touching the bytes. The address must lie in the DMA buffer for
// the offset to mean anything.
STDMETHODIMP_(void) Stream::Silence(PVOID where, ULONG count) {
    silences.push_back({ULONG(static_cast<PUCHAR>(where) - buffer.data()), count});
}

// Notes every request but adopts only sizes up to the current length, so the length never grows:
// from 1000, a request for 600 takes effect and a later one for 800 leaves 600.
STDMETHODIMP_(void) Stream::SetBufferSize(ULONG size) {
    setBufferSizes.push_back(size);
    if (size <= length)
        length = size;
}

// The destination is the DMA buffer side, so the offset comes from it. The state is stored as
// well, to show whether data was written before or after the stream ran.
STDMETHODIMP_(void) Stream::CopyTo(PVOID destination, PVOID source, ULONG count) {
    copies.push_back({ULONG(static_cast<PUCHAR>(destination) - buffer.data()), count, Current()});
    std::memcpy(destination, source, count);
}

// Delivers a running byte pattern in place of the DMA buffer's content; just the offset is taken
// from source. The pattern continues across calls, so after 3 bytes (0x40 to 0x42) the next call
// starts at 0x43, and it wraps to 0 after 0xFF. The recorded state keeps its KSSTATE_STOP default
// here.
STDMETHODIMP_(void) Stream::CopyFrom(PVOID destination, PVOID source, ULONG count) {
    copies.push_back({ULONG(static_cast<PUCHAR>(source) - buffer.data()), count});
    for (ULONG i = 0; i < count; ++i)
        static_cast<PUCHAR>(destination)[i] = captureByte++;
}

// ---------------------------------------------------------------- miniports

WaveMiniport*& LastWaveMiniport() {
    static WaveMiniport* last;
    return last;
}

WaveMiniport::WaveMiniport(const PCFILTER_DESCRIPTOR* d) : descriptor(d) {
    LastWaveMiniport() = this;
}

STDMETHODIMP_(NTSTATUS) WaveMiniport::QueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) ||
        IsEqualGUID(iid, IID_IMiniportWaveCyclic)) {
        *out = static_cast<IMiniportWaveCyclic*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Hands out the live tables, not a copy, so they must outlive the miniport; the cast only
// satisfies the interface's non-const type.
STDMETHODIMP_(NTSTATUS) WaveMiniport::GetDescription(PPCFILTER_DESCRIPTOR* out) {
    *out = const_cast<PPCFILTER_DESCRIPTOR>(descriptor);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) WaveMiniport::Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC wavePort) {
    Note("wave Init");
    // A configured failure leaves port and group null, which the destructor checks for.
    if (!NT_SUCCESS(initStatus))
        return initStatus;
    port = wavePort;
    // This reference and the service group made below are held until the destructor releases them.
    port->AddRef();
    return PcNewServiceGroup(&group, nullptr);
}

STDMETHODIMP_(NTSTATUS)
WaveMiniport::DataRangeIntersection(ULONG pin, PKSDATARANGE client, PKSDATARANGE range,
                                    ULONG capacity, PVOID result, PULONG resultSize) {
    // Logged before the status is considered, so declined calls count as well. The cast requires
    // the pin's range to be a KSDATARANGE_AUDIO, as it is on pins 0 and 2.
    intersections.push_back({pin, client->FormatSize,
                             reinterpret_cast<PKSDATARANGE_AUDIO>(range)->MaximumChannels,
                             capacity});
    // Compares with STATUS_SUCCESS exactly, so other success codes are also passed back with
    // nothing written.
    if (intersectionStatus != STATUS_SUCCESS)
        return intersectionStatus;
    *resultSize = ULONG(intersectionAnswer.size()) + intersectionOverstated;
    // The checks use the answer's true size, not the reported one. A 20-byte answer overstated by
    // 4 reports 24, yet a capacity of 20 still succeeds and gets 20 bytes.
    if (capacity == 0)
        return STATUS_BUFFER_OVERFLOW;
    if (capacity < intersectionAnswer.size())
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(result, intersectionAnswer.data(), intersectionAnswer.size());
    return STATUS_SUCCESS;
}

// The stream and its DMA channel are one object handed out twice, so the caller receives two
// references and must release both. The service group gets an extra reference for the caller on
// top of the miniport's own, so Init must have succeeded first.
STDMETHODIMP_(NTSTATUS)
WaveMiniport::NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN, POOL_TYPE, ULONG,
                        BOOLEAN capture, PKSDATAFORMAT, PDMACHANNEL* dma,
                        PSERVICEGROUP* serviceGroup) {
    newStreams++;
    Note(capture ? "NewStream capture" : "NewStream render");
    Stream* s = new Stream(streamConfig, capture != FALSE);
    LastStream(capture != FALSE) = s;
    *stream = s; // the creation reference
    *dma = s;
    s->AddRef();
    *serviceGroup = group;
    group->AddRef();
    return STATUS_SUCCESS;
}

WaveMiniport::~WaveMiniport() {
    Note("wave miniport destroyed");
    if (LastWaveMiniport() == this)
        LastWaveMiniport() = nullptr;
    if (port != nullptr)
        port->Release();
    if (group != nullptr)
        group->Release();
}

STDMETHODIMP_(NTSTATUS) TopologyMiniport::QueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) ||
        IsEqualGUID(iid, IID_IMiniportTopology)) {
        *out = static_cast<IMiniportTopology*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) TopologyMiniport::GetDescription(PPCFILTER_DESCRIPTOR* out) {
    *out = const_cast<PPCFILTER_DESCRIPTOR>(descriptor);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) TopologyMiniport::Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY) {
    Note("topology Init");
    return initStatus;
}

TopologyMiniport::~TopologyMiniport() {
    Note("topology miniport destroyed");
}

STDMETHODIMP_(NTSTATUS) Adapter::QueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IAdapterPowerManagement)) {
        *out = static_cast<IAdapterPowerManagement*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(void) Adapter::PowerChangeState(POWER_STATE state) {
    // PowerDeviceD0 has the value 1, since 0 is the unspecified state, so subtracting 1 gives the
    // digit: PowerDeviceD3 is 4 and logs "change D3".
    Note("change D" + std::to_string(int(state.DeviceState) - 1));
}

STDMETHODIMP_(NTSTATUS) Adapter::QueryPowerChangeState(POWER_STATE state) {
    // Logged before queryAnswer is returned, so a refused query appears too.
    Note("query D" + std::to_string(int(state.DeviceState) - 1));
    return queryAnswer;
}

// ---------------------------------------------------------------- a driver

WaveTables& DriverWaveTables() {
    // Static because miniports keep pointers into the tables. ModelTest::SetUp rebuilds them in
    // place, so a test should change them after that and before the device starts.
    static WaveTables tables;
    return tables;
}

TopologyTables& DriverTopologyTables() {
    static TopologyTables tables;
    return tables;
}

bool& DriverInstallsWave() {
    static bool installs = true;
    return installs;
}

namespace {

// Creates a port, binds the miniport to it and registers it under the name; each step runs only if
// the one before succeeded. It uses up the caller's reference on the miniport whatever happens. On
// success the caller owns the reference in portOut.
NTSTATUS Install(PDEVICE_OBJECT fdo, PIRP irp, const wchar_t* name, REFCLSID portClass,
                 PUNKNOWN miniport, PUNKNOWN adapter, PUNKNOWN* portOut) {
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, portClass);
    if (NT_SUCCESS(status))
        status = port->Init(fdo, irp, miniport, adapter, nullptr);
    // Writable storage that outlives the call, with one slot for each port class. Copying at most
    // 15 characters into 16 leaves the last one at its static zero, so the name stays terminated.
    static WCHAR names[2][16];
    PWCHAR slot = names[IsEqualGUID(portClass, CLSID_PortWaveCyclic) ? 1 : 0];
    wcsncpy(slot, name, 15);
    if (NT_SUCCESS(status))
        status = PcRegisterSubdevice(fdo, slot, port);
    if (NT_SUCCESS(status))
        status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(portOut));
    if (port != nullptr)
        port->Release();
    // Gives up the creation reference, on failure too; from here the miniport lives only by
    // references others took.
    miniport->Release();
    return status;
}

// Registers power management first, then topology, then wave; the connections come last because
// they need both ports. A failure skips the remaining steps but still reaches the releases at the
// end.
NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT fdo, PIRP irp, PRESOURCELIST) {
    Note("StartDevice");
    Adapter* adapter = new Adapter();
    NTSTATUS status = PcRegisterAdapterPowerManagement(adapter, fdo);
    PUNKNOWN topology = nullptr, wave = nullptr;
    if (NT_SUCCESS(status)) {
        status = Install(fdo, irp, L"Topology", CLSID_PortTopology,
                         new TopologyMiniport(&DriverTopologyTables().filter), adapter, &topology);
    }
    if (NT_SUCCESS(status) && DriverInstallsWave()) {
        status = Install(fdo, irp, L"Wave", CLSID_PortWaveCyclic,
                         new WaveMiniport(&DriverWaveTables().filter), adapter, &wave);
        // Joins the bridge pins in the direction of the data: topology output 1 feeds the wave
        // capture bridge 1, then the wave render bridge 3 feeds topology input 0.
        if (NT_SUCCESS(status))
            status = PcRegisterPhysicalConnection(fdo, topology, 1, wave, 1);
        if (NT_SUCCESS(status))
            status = PcRegisterPhysicalConnection(fdo, wave, 3, topology, 0);
    }
    // These references served only to make the connections; either pointer is null if its
    // subdevice was not installed.
    if (topology != nullptr)
        topology->Release();
    if (wave != nullptr)
        wave->Release();
    adapter->Release();
    return status;
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // The 2 is the largest number of subdevices, enough for Topology and Wave, so raise it when
    // installing more. The 0 asks for the default device extension size.
    return PcAddAdapterDevice(driver, pdo, StartDevice, 2, 0);
}

} // namespace

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return PcInitializeAdapterDriver(driver, registryPath, AddDevice);
}

namespace {

// The bus driver answers what a bus driver must for its child: the plug and
// play requests of its life, the capabilities, and power.
NTSTATUS NTAPI BusPnp(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_SURPRISE_REMOVAL:
            Note("bus surprise removal");
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        // Removal only answers the request; the device object itself is deleted by the Bus
        // destructor.
        case IRP_MN_REMOVE_DEVICE:
            Note("bus removal");
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_CAPABILITIES: {
            Note("bus capabilities");
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            caps->Removable = TRUE;
            caps->SurpriseRemovalOK = TRUE;
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            // Covers the sleeping states, hibernate and shutdown, mapping each of them to D3; only
            // the working state maps to D0.
            for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s)
                caps->DeviceState[s] = PowerDeviceD3;
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE: irp->IoStatus.Status = STATUS_SUCCESS; break;
        // An unhandled request is completed with the status it arrived with, as plug and play
        // expects of a bus driver.
        default: break;
    }
    // Read before completion, because the IRP may no longer exist once IoCompleteRequest returns.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS NTAPI BusPower(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Only a set of a device power state is logged; queries and system power requests succeed
    // silently.
    if (stack->MinorFunction == IRP_MN_SET_POWER &&
        stack->Parameters.Power.Type == DevicePowerState)
        Note("bus D" + std::to_string(int(stack->Parameters.Power.State.DeviceState) - 1));
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

} // namespace

Bus::Bus() {
    driver_ = km::CreateDriverObject(L"\\Driver\\fakebus");
    driver_->MajorFunction[IRP_MJ_PNP] = BusPnp;
    driver_->MajorFunction[IRP_MJ_POWER] = BusPower;
    IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo);
    // IoCreateDevice sets this flag, and a device made outside DriverEntry must have it cleared by
    // its creator before others can attach to it.
    pdo->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
}

Bus::~Bus() {
    // The device goes before the driver object it belongs to.
    IoDeleteDevice(pdo);
    km::DeleteDriverObject(driver_);
}

void ModelTest::SetUp() {
    // Comes before the log is cleared, so entries noted during the reset do not leak into the
    // test.
    km::ResetModel();
    Log().clear();
    Seen() = SeenRequest();
    DriverWaveTables().Build();
    DriverTopologyTables().Build();
    DriverInstallsWave() = true;
}

void ModelTest::TearDown() {
    km::ResetModel();
}

// Each ASSERT ends SetUp at once, because the next step needs what the previous one made. TearDown
// still runs after such a failure, with driver possibly empty.
void StartedDevice::SetUp() {
    ModelTest::SetUp();
    bus = std::make_unique<Bus>();
    ASSERT_EQ(portcls::AdapterDriver::Load(DriverEntry, &driver, L"fakeaudio"), STATUS_SUCCESS)
        << portcls::LastError();
    ASSERT_EQ(driver->AddDevice(bus->pdo, &fdo), STATUS_SUCCESS) << portcls::LastError();
    ASSERT_EQ(portcls::StartDevice(fdo), STATUS_SUCCESS) << portcls::LastError();
}

void StartedDevice::TearDown() {
    // The driver goes first because its device sits on the bus's pdo; the kernel model is reset
    // once both are gone.
    driver.reset();
    bus.reset();
    ModelTest::TearDown();
}

} // namespace fake
