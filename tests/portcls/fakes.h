// Small miniports, a stream that is its own DMA channel, an adapter object
// and a driver that starts them, for the PortCls model's tests. Everything
// they see of the port is recorded in one call log.
#pragma once

#include <portcls.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/kernel_model.h"
#include "portcls/portcls_model.h"

namespace fake {

// The order things happened in, across every fake object.
std::vector<std::string>& Log();
inline void Note(const std::string& what) {
    Log().push_back(what);
}
// Index of the first entry equal to `what`, or -1.
int Find(const std::string& what);

// Reference counting and interface answers shared by the fakes.
template <class Primary>
class Counted : public Primary {
public:
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG left = --refs;
        if (left == 0)
            delete this;
        return left;
    }
    std::atomic<ULONG> refs{1};

protected:
    virtual ~Counted() = default;
};

// ---------------------------------------------------------------- descriptors
// Mutable copies of a small filter's tables, so that a test can damage one
// field and hand the result to a port.
struct WaveTables {
    KSDATARANGE_AUDIO pcm{};
    KSDATARANGE analog{};
    PKSDATARANGE pcmRanges[1]{};
    PKSDATARANGE analogRanges[1]{};
    PCPROPERTY_ITEM filterItems[1]{};
    PCAUTOMATION_TABLE filterAutomation{};
    PCPIN_DESCRIPTOR pins[4]{};
    PCNODE_DESCRIPTOR nodes[2]{};
    PCCONNECTION_DESCRIPTOR connections[4]{};
    PCFILTER_DESCRIPTOR filter{};
    WaveTables() { Build(); }
    WaveTables(const WaveTables&) = delete;
    WaveTables& operator=(const WaveTables&) = delete;
    void Build(); // back to the intact tables
};

struct TopologyTables {
    KSDATARANGE analog{};
    PKSDATARANGE analogRanges[1]{};
    PCPROPERTY_ITEM volumeItems[2]{};
    PCAUTOMATION_TABLE volumeAutomation{};
    PCPIN_DESCRIPTOR pins[2]{};
    PCNODE_DESCRIPTOR nodes[2]{};
    PCCONNECTION_DESCRIPTOR connections[3]{};
    PCFILTER_DESCRIPTOR filter{};
    TopologyTables() { Build(); }
    TopologyTables(const TopologyTables&) = delete;
    TopologyTables& operator=(const TopologyTables&) = delete;
    void Build();
};

// What the last property handler call saw.
struct SeenRequest {
    int calls = 0;
    PUNKNOWN majorTarget = nullptr;
    PUNKNOWN minorTarget = nullptr;
    ULONG node = 0;
    ULONG id = 0;
    ULONG verb = 0;
    ULONG instanceSize = 0;
    std::vector<UCHAR> instance;
    ULONG valueSize = 0;
    bool valuePresent = false;
    KIRQL irql = HIGH_LEVEL;
    // The IRP the request came in, as the handler saw it.
    bool irp = false;
    UCHAR majorFunction = 0;
    ULONG ioControlCode = 0;
    ULONG inputLength = 0, outputLength = 0;
    KPROCESSOR_MODE requestorMode = KernelMode;
    bool valueIsSystemBuffer = false; // Value points at the IRP's system buffer
    ptrdiff_t instanceOffset = 0;     // Instance, from the start of the system buffer
    std::vector<UCHAR> valueOnEntry;  // the value buffer as the handler found it
};
SeenRequest& Seen();
// Answers a get with the ULONG 0x1234 (or the size needed on a size query),
// takes a set's ULONG into SetValue().
NTSTATUS NTAPI Handler(PPCPROPERTY_REQUEST request);
ULONG& SetValue();

// ---------------------------------------------------------------- stream
struct StreamConfig {
    ULONG bufferSize = 1000;
    ULONG framingPerMs = 16;             // SetNotificationFreq's framing: bytes per millisecond
    NTSTATUS failState = STATUS_SUCCESS; // answer to a SetState into failAt
    KSSTATE failAt = KSSTATE_STOP;
    bool failStateArmed = false;
};

class Stream : public IMiniportWaveCyclicStream, public IDmaChannel {
public:
    explicit Stream(const StreamConfig& config, bool capture);

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* out) override;
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT format) override;
    STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG interval, PULONG framingSize) override;
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE state) override;
    STDMETHODIMP_(NTSTATUS) GetPosition(PULONG position) override;
    STDMETHODIMP_(NTSTATUS) NormalizePhysicalPosition(PLONGLONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(void) Silence(PVOID buffer, ULONG count) override;

    STDMETHODIMP_(NTSTATUS) AllocateBuffer(ULONG, PPHYSICAL_ADDRESS) override {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) FreeBuffer() override {}
    STDMETHODIMP_(ULONG) TransferCount() override { return length; }
    STDMETHODIMP_(ULONG) MaximumBufferSize() override { return ULONG(buffer.size()); }
    STDMETHODIMP_(ULONG) AllocatedBufferSize() override { return ULONG(buffer.size()); }
    STDMETHODIMP_(ULONG) BufferSize() override { return length; }
    STDMETHODIMP_(void) SetBufferSize(ULONG size) override;
    STDMETHODIMP_(PVOID) SystemAddress() override { return buffer.data(); }
    STDMETHODIMP_(PPHYSICAL_ADDRESS) PhysicalAddress(PPHYSICAL_ADDRESS a) override {
        a->QuadPart = 0;
        return a;
    }
    STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override { return nullptr; }
    STDMETHODIMP_(void) CopyTo(PVOID destination, PVOID source, ULONG count) override;
    STDMETHODIMP_(void) CopyFrom(PVOID destination, PVOID source, ULONG count) override;

    struct Copy {
        ULONG offset; // into the DMA buffer
        ULONG count;
        KSSTATE state = KSSTATE_STOP; // the stream's state then
    };
    KSSTATE Current() const { return states.empty() ? KSSTATE_STOP : states.back(); }
    StreamConfig config;
    const bool capture;
    std::atomic<ULONG> refs{1};
    std::vector<UCHAR> buffer;
    ULONG length;
    ULONG position = 0; // what GetPosition answers
    // Runs once, inside the next GetPosition, before it answers: what
    // another thread does to the pin while the stream is asked.
    std::function<void()> whileAsked;
    std::vector<KSSTATE> states;
    std::vector<Copy> copies; // CopyTo (render) or CopyFrom (capture)
    std::vector<Copy> silences;
    std::vector<ULONG> setBufferSizes;
    std::vector<ULONG> intervals;
    int formats = 0;
    UCHAR captureByte = 0x40; // what CopyFrom delivers: 0x40, 0x41, ...

private:
    virtual ~Stream();
};

// The last stream NewStream made for a direction (no reference held).
Stream*& LastStream(bool capture);

// ---------------------------------------------------------------- miniports
class WaveMiniport;
// The last wave miniport made (no reference held; null once destroyed).
WaveMiniport*& LastWaveMiniport();
class WaveMiniport : public Counted<IMiniportWaveCyclic> {
public:
    explicit WaveMiniport(const PCFILTER_DESCRIPTOR* descriptor);
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* out) override;
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* out) override;
    // Answers intersectionStatus; on success writes intersectionAnswer.
    STDMETHODIMP_(NTSTATUS)
    DataRangeIntersection(ULONG pin, PKSDATARANGE client, PKSDATARANGE range, ULONG capacity,
                          PVOID result, PULONG resultSize) override;
    STDMETHODIMP_(NTSTATUS)
    Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTWAVECYCLIC port) override;
    STDMETHODIMP_(NTSTATUS)
    NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outer, POOL_TYPE pool, ULONG pin,
              BOOLEAN capture, PKSDATAFORMAT format, PDMACHANNEL* dma,
              PSERVICEGROUP* group) override;

    const PCFILTER_DESCRIPTOR* descriptor;
    PPORTWAVECYCLIC port = nullptr;
    PSERVICEGROUP group = nullptr;
    StreamConfig streamConfig;
    NTSTATUS initStatus = STATUS_SUCCESS;
    int newStreams = 0;
    NTSTATUS intersectionStatus = STATUS_NOT_IMPLEMENTED;
    std::vector<UCHAR> intersectionAnswer;
    ULONG intersectionOverstated = 0; // added to the size it says it wrote
    struct Intersection {
        ULONG pin;
        ULONG clientFormatSize;     // of the client's range it was given
        ULONG rangeMaximumChannels; // of the pin's range (a KSDATARANGE_AUDIO)
        ULONG capacity;
    };
    std::vector<Intersection> intersections;

protected:
    ~WaveMiniport() override;
};

class TopologyMiniport : public Counted<IMiniportTopology> {
public:
    explicit TopologyMiniport(const PCFILTER_DESCRIPTOR* descriptor) : descriptor(descriptor) {}
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* out) override;
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* out) override;
    STDMETHODIMP_(NTSTATUS)
    DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS)
    Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTTOPOLOGY port) override;

    const PCFILTER_DESCRIPTOR* descriptor;
    NTSTATUS initStatus = STATUS_SUCCESS;

protected:
    ~TopologyMiniport() override;
};

// An adapter object answering IAdapterPowerManagement.
class Adapter : public Counted<IAdapterPowerManagement> {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* out) override;
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE state) override;
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE state) override;
    // Notes the call and says the device wakes from D1 (a change the caller
    // can see).
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES caps) override {
        Note("adapter capabilities");
        caps->DeviceD1 = TRUE;
        return STATUS_SUCCESS;
    }
    NTSTATUS queryAnswer = STATUS_SUCCESS;

protected:
    ~Adapter() override { Note("adapter destroyed"); }
};

// ---------------------------------------------------------------- a driver
// DriverEntry of a driver that, on start, registers power management with
// an Adapter, installs "Topology" and "Wave" with the fakes above and joins
// them: topology pin 1 to wave pin 1, wave pin 3 to topology pin 0.
NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
WaveTables& DriverWaveTables();
TopologyTables& DriverTopologyTables();
// Whether the driver's start installs "Wave" (and the connections); a device
// without it has no wave-cyclic subdevice. Reset to true for every test.
bool& DriverInstallsWave();

// A bus driver's physical device object to add devices on.
class Bus {
public:
    Bus();
    ~Bus();
    PDEVICE_OBJECT pdo = nullptr;

private:
    PDRIVER_OBJECT driver_ = nullptr;
};

// Resets the kernel model and the log for every test.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// A started device of the fake driver, for tests of filters and pins.
class StartedDevice : public ModelTest {
protected:
    void SetUp() override;
    void TearDown() override;
    std::unique_ptr<Bus> bus;
    std::unique_ptr<portcls::AdapterDriver> driver;
    PDEVICE_OBJECT fdo = nullptr;
};

} // namespace fake
