// Loading, adding, starting, stopping and removing an adapter driver's
// device, its power requests, and the registrations its start makes.
#include "fakes.h"

namespace {

using fake::Find;
using fake::Log;
using portcls::DeviceState;

NTSTATUS NTAPI EntryWithoutPortCls(PDRIVER_OBJECT, PUNICODE_STRING) {
    return STATUS_SUCCESS;
}
NTSTATUS NTAPI NoStart(PDEVICE_OBJECT, PIRP, PRESOURCELIST) {
    return STATUS_SUCCESS;
}

class Pnp : public fake::StartedDevice {};

TEST_F(Pnp, StartRegistersSubdevicesConnectionsAndPower) {
    EXPECT_EQ(portcls::GetDeviceState(fdo), DeviceState::Started);
    EXPECT_EQ(portcls::SubdeviceNames(fdo), (std::vector<std::wstring>{L"Topology", L"Wave"}));
    auto connections = portcls::PhysicalConnections(fdo);
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0].fromFilter, L"Topology");
    EXPECT_EQ(connections[0].fromPin, 1u);
    EXPECT_EQ(connections[0].toFilter, L"Wave");
    EXPECT_EQ(connections[1].fromFilter, L"Wave");
    EXPECT_EQ(connections[1].toPin, 0u);
    EXPECT_TRUE(portcls::HasPowerManagement(fdo));
    // PortCls's device sits on the bus's, with its own part of the extension.
    EXPECT_EQ(km::LowerDevice(fdo), bus->pdo);
    EXPECT_EQ(fdo->DriverObject, driver->DriverObject());
    EXPECT_EQ(driver->DriverObject()->MajorFunction[IRP_MJ_PNP], PcDispatchIrp);
    EXPECT_EQ(fdo->Flags & DO_DEVICE_INITIALIZING, 0u);
}

// Removal with a pin open is an unplug: the surprise removal goes down the
// stack first, the clients' handles are closed, and the removal's teardown
// and its request to the bus come last.
TEST_F(Pnp, RemovalClosesStreamsThenReleasesMiniportsThenPower) {
    std::unique_ptr<portcls::KsFilter> wave;
    ASSERT_EQ(portcls::KsFilter::Open(fdo, L"Wave", &wave), STATUS_SUCCESS);
    auto format = portcls::MakePcmFormat();
    std::unique_ptr<portcls::KsPin> pin;
    ASSERT_EQ(wave->CreatePin(2, &format.DataFormat, &pin), STATUS_SUCCESS) << portcls::LastError();
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Log().clear();

    ASSERT_EQ(portcls::RemoveDevice(fdo), STATUS_SUCCESS);
    const char* order[] = {
        "bus surprise removal",        "render KSSTATE_PAUSE",    "render KSSTATE_ACQUIRE",
        "render KSSTATE_STOP",         "render stream destroyed", "wave miniport destroyed",
        "topology miniport destroyed", "adapter destroyed",       "bus removal"};
    int previous = -1;
    for (const char* step : order) {
        int at = Find(step);
        EXPECT_GT(at, previous) << step;
        previous = at;
    }
    EXPECT_EQ(portcls::GetDeviceState(fdo), DeviceState::Removed);
    EXPECT_TRUE(pin->IsClosed());
    EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_DEVICE_REMOVED);
    ULONG size = 0;
    EXPECT_EQ(wave->Property(portcls::kFilterNode, KSPROPSETID_General, 0, KSPROPERTY_TYPE_GET,
                             nullptr, &size),
              STATUS_DEVICE_REMOVED);
}

// Without open handles the removal is the orderly one: no surprise removal.
TEST_F(Pnp, RemovalOfAnIdleDeviceIsOrderly) {
    ASSERT_EQ(portcls::RemoveDevice(fdo), STATUS_SUCCESS);
    EXPECT_EQ(Find("bus surprise removal"), -1);
    EXPECT_GT(Find("bus removal"), Find("adapter destroyed"));
    EXPECT_EQ(km::LiveIrpCount(), 0u);
}

// The port answers a query-stop of a device with a wave-cyclic subdevice
// with a refusal, so the device is never stopped: its pins keep running.
TEST_F(Pnp, QueryStopOfAWaveCyclicDeviceIsRefused) {
    std::unique_ptr<portcls::KsFilter> wave;
    ASSERT_EQ(portcls::KsFilter::Open(fdo, L"Wave", &wave), STATUS_SUCCESS);
    auto format = portcls::MakePcmFormat();
    std::unique_ptr<portcls::KsPin> pin;
    ASSERT_EQ(wave->CreatePin(2, &format.DataFormat, &pin), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Log().clear();

    EXPECT_EQ(portcls::StopDevice(fdo), STATUS_UNSUCCESSFUL);
    EXPECT_NE(portcls::LastError().find("\"Wave\" is a wave-cyclic subdevice"), std::string::npos)
        << portcls::LastError();
    EXPECT_EQ(portcls::GetDeviceState(fdo), DeviceState::Started);
    EXPECT_EQ(pin->State(), KSSTATE_RUN);
    EXPECT_EQ(Find("render KSSTATE_PAUSE"), -1);
    EXPECT_EQ(Find("wave miniport destroyed"), -1);
    EXPECT_EQ(portcls::SubdeviceNames(fdo).size(), 2u);
}

// A device without a wave-cyclic subdevice agrees to the query and stops.
class PnpTopologyOnly : public fake::ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        fake::DriverInstallsWave() = false;
        bus = std::make_unique<fake::Bus>();
        ASSERT_EQ(portcls::AdapterDriver::Load(fake::DriverEntry, &driver, L"fakeaudio"),
                  STATUS_SUCCESS);
        ASSERT_EQ(driver->AddDevice(bus->pdo, &fdo), STATUS_SUCCESS);
        ASSERT_EQ(portcls::StartDevice(fdo), STATUS_SUCCESS) << portcls::LastError();
    }
    void TearDown() override {
        driver.reset();
        bus.reset();
        ModelTest::TearDown();
    }
    std::unique_ptr<fake::Bus> bus;
    std::unique_ptr<portcls::AdapterDriver> driver;
    PDEVICE_OBJECT fdo = nullptr;
};

TEST_F(PnpTopologyOnly, StopUndoesTheStartAndTheDeviceStartsAgain) {
    ASSERT_EQ(portcls::StopDevice(fdo), STATUS_SUCCESS) << portcls::LastError();
    EXPECT_EQ(portcls::GetDeviceState(fdo), DeviceState::Stopped);
    EXPECT_TRUE(portcls::SubdeviceNames(fdo).empty());
    EXPECT_FALSE(portcls::HasPowerManagement(fdo));
    EXPECT_GE(Find("adapter destroyed"), 0);
    ASSERT_EQ(portcls::StartDevice(fdo), STATUS_SUCCESS);
    EXPECT_EQ(portcls::SubdeviceNames(fdo), std::vector<std::wstring>{L"Topology"});
    EXPECT_EQ(std::count(Log().begin(), Log().end(), "StartDevice"), 2);
}

TEST_F(PnpTopologyOnly, CallsInTheWrongStateAreRefused) {
    EXPECT_EQ(portcls::StartDevice(fdo), STATUS_INVALID_DEVICE_STATE);
    ASSERT_EQ(portcls::StopDevice(fdo), STATUS_SUCCESS);
    EXPECT_EQ(portcls::StopDevice(fdo), STATUS_INVALID_DEVICE_STATE);
    EXPECT_NE(portcls::LastError().find("stopped"), std::string::npos);
    ASSERT_EQ(portcls::RemoveDevice(fdo), STATUS_SUCCESS);
    EXPECT_EQ(portcls::StartDevice(fdo), STATUS_INVALID_PARAMETER);
}

// The system changes a device's power without asking first, and a query the
// adapter fails does not keep it from changing.
TEST_F(Pnp, PowerChangesNeedNoQueryAndAFailedQueryVetoesNothing) {
    class Refusing : public fake::Adapter {
    public:
        Refusing() { queryAnswer = STATUS_DEVICE_BUSY; }
    };
    Refusing* adapter = new Refusing();
    ASSERT_EQ(PcRegisterAdapterPowerManagement(adapter, fdo), STATUS_SUCCESS);
    adapter->Release();
    Log().clear();
    EXPECT_EQ(portcls::QueryDevicePowerState(fdo, PowerDeviceD2), STATUS_DEVICE_BUSY);
    EXPECT_EQ(portcls::GetDevicePowerState(fdo), PowerDeviceD0);
    ASSERT_EQ(portcls::SetDevicePowerState(fdo, PowerDeviceD2), STATUS_SUCCESS);
    ASSERT_EQ(portcls::SetDevicePowerState(fdo, PowerDeviceD2), STATUS_SUCCESS);
    ASSERT_EQ(portcls::SetDevicePowerState(fdo, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(portcls::GetDevicePowerState(fdo), PowerDeviceD0);
    std::vector<std::string> adapterCalls;
    for (const std::string& line : Log()) {
        if (line.rfind("query", 0) == 0 || line.rfind("change", 0) == 0)
            adapterCalls.push_back(line);
    }
    EXPECT_EQ(adapterCalls, (std::vector<std::string>{"query D2", "change D2", "change D0"}));
    // Down, the adapter hears first and the bus after; up, the bus first.
    EXPECT_LT(Find("change D2"), Find("bus D2"));
    EXPECT_LT(Find("bus D0"), Find("change D0"));
    EXPECT_EQ(portcls::SetDevicePowerState(fdo, DEVICE_POWER_STATE(5)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(portcls::SetDevicePowerState(fdo, PowerDeviceUnspecified), STATUS_INVALID_PARAMETER);
}

// What a stream's timer DPC does: the port's Notify with the miniport's group.
void NotifyAtDispatch() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    fake::LastWaveMiniport()->port->Notify(fake::LastWaveMiniport()->group);
    KeLowerIrql(old);
    km::RunQueuedDpcs(); // the group's DPC, which Notify queued
}

// Below D0 a running stream is held at PAUSE and not serviced; at D0 it runs
// again from where it was. A client's RUN meanwhile waits for D0.
TEST_F(Pnp, PowerDownPausesRunningStreamsAndD0RunsThemAgain) {
    std::unique_ptr<portcls::KsFilter> wave;
    ASSERT_EQ(portcls::KsFilter::Open(fdo, L"Wave", &wave), STATUS_SUCCESS);
    auto format = portcls::MakePcmFormat();
    std::unique_ptr<portcls::KsPin> render, capture;
    ASSERT_EQ(wave->CreatePin(2, &format.DataFormat, &render), STATUS_SUCCESS);
    ASSERT_EQ(wave->CreatePin(0, &format.DataFormat, &capture), STATUS_SUCCESS);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    NotifyAtDispatch();
    const uint64_t passes = render->Counts().servicePasses;
    Log().clear();

    ASSERT_EQ(portcls::SetDevicePowerState(fdo, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_LT(Find("render KSSTATE_PAUSE"), Find("change D3"));
    EXPECT_EQ(Find("capture KSSTATE_PAUSE"), -1); // not running: left alone
    EXPECT_EQ(render->State(), KSSTATE_PAUSE);
    for (int i = 0; i < 5; ++i)
        NotifyAtDispatch();
    EXPECT_EQ(render->Counts().servicePasses, passes);
    // The capture pin's client asks for RUN at D3: it waits at PAUSE.
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(capture->State(), KSSTATE_PAUSE);
    EXPECT_EQ(Find("capture KSSTATE_RUN"), -1);

    ASSERT_EQ(portcls::SetDevicePowerState(fdo, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_LT(Find("change D0"), Find("render KSSTATE_RUN"));
    EXPECT_LT(Find("change D0"), Find("capture KSSTATE_RUN"));
    EXPECT_EQ(render->State(), KSSTATE_RUN);
    EXPECT_EQ(capture->State(), KSSTATE_RUN);
    NotifyAtDispatch();
    EXPECT_EQ(render->Counts().servicePasses, passes + 1);
}

// A stream is created only with the device in D0: the port powers it up.
TEST_F(Pnp, APinCreatedAtD3FindsTheDeviceInD0) {
    std::unique_ptr<portcls::KsFilter> wave;
    ASSERT_EQ(portcls::KsFilter::Open(fdo, L"Wave", &wave), STATUS_SUCCESS);
    ASSERT_EQ(portcls::SetDevicePowerState(fdo, PowerDeviceD3), STATUS_SUCCESS);
    Log().clear();
    auto format = portcls::MakePcmFormat();
    std::unique_ptr<portcls::KsPin> pin;
    ASSERT_EQ(wave->CreatePin(2, &format.DataFormat, &pin), STATUS_SUCCESS);
    EXPECT_EQ(portcls::GetDevicePowerState(fdo), PowerDeviceD0);
    EXPECT_GE(Find("change D0"), 0);
    EXPECT_LT(Find("change D0"), Find("NewStream render"));
}

// The capabilities: the bus fills them in, then the adapter sees them.
TEST_F(Pnp, CapabilitiesComeFromTheBusThenTheAdapter) {
    DEVICE_CAPABILITIES caps;
    ASSERT_EQ(portcls::QueryCapabilities(fdo, &caps), STATUS_SUCCESS);
    EXPECT_LT(Find("bus capabilities"), Find("adapter capabilities"));
    EXPECT_EQ(caps.Size, sizeof caps);
    EXPECT_EQ(caps.Address, ULONG(-1));
    EXPECT_TRUE(caps.SurpriseRemovalOK);                              // the bus's
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3); // the bus's
    EXPECT_TRUE(caps.DeviceD1);                                       // the adapter's
}

// A surprise removal keeps the device object and the open handles until
// the clients close them: the running stream is still serviced, the
// clients' requests fail (but a pin may still go down), and the removal
// comes with the last close.
TEST_F(Pnp, SurpriseRemovalWaitsForTheLastHandle) {
    std::unique_ptr<portcls::KsFilter> wave, topology;
    ASSERT_EQ(portcls::KsFilter::Open(fdo, L"Wave", &wave), STATUS_SUCCESS);
    ASSERT_EQ(portcls::KsFilter::Open(fdo, L"Topology", &topology), STATUS_SUCCESS);
    auto format = portcls::MakePcmFormat();
    std::unique_ptr<portcls::KsPin> render, capture;
    ASSERT_EQ(wave->CreatePin(2, &format.DataFormat, &render), STATUS_SUCCESS);
    ASSERT_EQ(wave->CreatePin(0, &format.DataFormat, &capture), STATUS_SUCCESS);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    const UCHAR data[64] = {1};
    ASSERT_EQ(render->Write(data, sizeof data), STATUS_SUCCESS);
    EXPECT_EQ(portcls::OpenHandleCount(fdo), 4u);
    Log().clear();

    ASSERT_EQ(portcls::SurpriseRemoveDevice(fdo), STATUS_SUCCESS);
    EXPECT_GE(Find("bus surprise removal"), 0);
    EXPECT_EQ(portcls::GetDeviceState(fdo), DeviceState::SurpriseRemoved);
    EXPECT_FALSE(render->IsClosed());
    const uint64_t passes = render->Counts().servicePasses;
    fake::LastStream(false)->position = 100;
    NotifyAtDispatch();
    EXPECT_EQ(render->Counts().servicePasses, passes + 1);
    EXPECT_EQ(render->Counts().copyToBytes, 64u); // written before the removal

    struct Refused {
        const char* what;
        NTSTATUS status;
    } refused[] = {
        {"write", render->Write(data, sizeof data)},
        {"run from pause", (capture->SetState(KSSTATE_PAUSE), capture->SetState(KSSTATE_RUN))},
        {"format", render->SetFormat(&format.DataFormat)},
        {"create pin",
         [&] {
             std::unique_ptr<portcls::KsPin> more;
             return wave->CreatePin(2, &format.DataFormat, &more);
         }()},
        {"property",
         [&] {
             ULONG size = 0;
             return topology->Property(portcls::kFilterNode, KSPROPSETID_General, 0,
                                       KSPROPERTY_TYPE_GET, nullptr, &size);
         }()},
        {"open",
         [&] {
             std::unique_ptr<portcls::KsFilter> more;
             return portcls::KsFilter::Open(fdo, L"Wave", &more);
         }()},
    };
    for (const Refused& r : refused)
        EXPECT_EQ(r.status, STATUS_DEVICE_REMOVED) << r.what;
    EXPECT_EQ(capture->State(), KSSTATE_PAUSE); // going down was allowed

    render.reset();
    capture.reset();
    wave.reset();
    EXPECT_EQ(portcls::GetDeviceState(fdo), DeviceState::SurpriseRemoved);
    EXPECT_EQ(Find("adapter destroyed"), -1);
    EXPECT_EQ(Find("bus removal"), -1);
    EXPECT_GE(Find("render stream destroyed"), 0); // its own close released it
    topology.reset();
    EXPECT_EQ(portcls::GetDeviceState(fdo), DeviceState::Removed);
    EXPECT_LT(Find("wave miniport destroyed"), Find("adapter destroyed"));
    EXPECT_LT(Find("adapter destroyed"), Find("bus removal"));
}

TEST_F(Pnp, SurpriseRemovalWithNothingOpenRemovesAtOnce) {
    ASSERT_EQ(portcls::SurpriseRemoveDevice(fdo), STATUS_SUCCESS);
    EXPECT_EQ(portcls::GetDeviceState(fdo), DeviceState::Removed);
    EXPECT_LT(Find("bus surprise removal"), Find("adapter destroyed"));
    EXPECT_LT(Find("adapter destroyed"), Find("bus removal"));
}

// Each fallible PortCls call of a start, failed in turn: the start reports
// the failure, and removal and unload still free everything.
TEST_F(Pnp, EveryFallibleCallOfAStartFailsItCleanly) {
    ASSERT_EQ(portcls::RemoveDevice(fdo), STATUS_SUCCESS);
    ASSERT_EQ(driver->AddDevice(bus->pdo, &fdo), STATUS_SUCCESS);
    km::ClearFaults();
    ASSERT_EQ(portcls::StartDevice(fdo), STATUS_SUCCESS);
    size_t calls = 0;
    for (const km::FallibleCall& call : km::FallibleCalls())
        calls += call.site == km::FaultSite::PortClsCall;
    ASSERT_GE(
        calls,
        6u); // power, two ports with their Init, a service group, two subdevices, two connections
    for (size_t n = 0; n < calls; ++n) {
        ASSERT_EQ(portcls::RemoveDevice(fdo), STATUS_SUCCESS);
        // Removal lets go of every miniport, registered or not.
        EXPECT_EQ(fake::LastWaveMiniport(), nullptr) << "PortCls call " << n - 1;
        ASSERT_EQ(driver->AddDevice(bus->pdo, &fdo), STATUS_SUCCESS);
        km::FailSite(km::FaultSite::PortClsCall, n, 1);
        EXPECT_EQ(portcls::StartDevice(fdo), STATUS_INSUFFICIENT_RESOURCES) << "PortCls call " << n;
        km::ClearFaults();
    }
    ASSERT_EQ(portcls::RemoveDevice(fdo), STATUS_SUCCESS);
    EXPECT_EQ(km::GetPoolStats().blocksOutstanding, 0u);
}

TEST_F(Pnp, AddDeviceChecksItsArguments) {
    PDRIVER_OBJECT d = driver->DriverObject();
    EXPECT_EQ(PcAddAdapterDevice(d, bus->pdo, NoStart, 1, PORT_CLASS_DEVICE_EXTENSION_SIZE - 4),
              STATUS_INVALID_PARAMETER);
    EXPECT_NE(portcls::LastError().find("DeviceExtensionSize"), std::string::npos);
    EXPECT_EQ(PcAddAdapterDevice(d, nullptr, NoStart, 1, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcAddAdapterDevice(d, bus->pdo, nullptr, 1, 0), STATUS_INVALID_PARAMETER);
}

// PortCls's creation and registration routines run at PASSIVE_LEVEL only
// (PortCls is pageable); an adapter that calls one at DISPATCH_LEVEL, under
// a spin lock say, stops the model before the routine looks at anything.
TEST_F(Pnp, TheRoutinesAnAdapterCallsToSetUpStopAtDispatchLevel) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"PcInitializeAdapterDriver", [] { PcInitializeAdapterDriver(nullptr, nullptr, nullptr); }},
        {"PcNewPort", [] { PcNewPort(nullptr, CLSID_PortWaveCyclic); }},
        {"PcNewServiceGroup", [] { PcNewServiceGroup(nullptr, nullptr); }},
        {"PcNewRegistryKey",
         [this] {
             PcNewRegistryKey(nullptr, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, fdo, nullptr,
                              nullptr, 0, nullptr);
         }},
        {"PcRegisterSubdevice", [this] { PcRegisterSubdevice(fdo, nullptr, nullptr); }},
        {"PcRegisterPhysicalConnection",
         [this] { PcRegisterPhysicalConnection(fdo, nullptr, 0, nullptr, 0); }},
        {"PcRegisterAdapterPowerManagement",
         [this] { PcRegisterAdapterPowerManagement(nullptr, fdo); }},
    };
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL, &old);
                c.call();
            },
            std::string("STOP: 0x0000000A \\(IRQL_NOT_LESS_OR_EQUAL\\).*") + c.name +
                " called at IRQL 2, above 0")
            << c.name;
    }
}

// A device object PortCls did not add (here the bus driver's) is refused by
// every routine that takes the adapter's, naming what is wrong.
TEST_F(Pnp, TheRoutinesAnAdapterCallsRefuseADeviceObjectPortClsDidNotAdd) {
    WCHAR name[] = L"Wave";
    DEVICE_CAPABILITIES capabilities{};
    const struct {
        const char* name;
        std::function<NTSTATUS()> call;
    } cases[] = {
        {"PcRegisterSubdevice", [&] { return PcRegisterSubdevice(bus->pdo, name, nullptr); }},
        {"PcRegisterPhysicalConnection",
         [&] { return PcRegisterPhysicalConnection(bus->pdo, nullptr, 0, nullptr, 0); }},
        {"PcRegisterAdapterPowerManagement",
         [&] { return PcRegisterAdapterPowerManagement(nullptr, bus->pdo); }},
        {"QueryCapabilities", [&] { return portcls::QueryCapabilities(bus->pdo, &capabilities); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), STATUS_INVALID_PARAMETER) << c.name;
        EXPECT_EQ(portcls::LastError(),
                  std::string(c.name) + ": the device object is not one PortCls added");
    }
}

TEST_F(Pnp, PortClsPartOfTheExtensionComesFirst) {
    // The adapter's own record follows PortCls's part, and is zero at first.
    PDEVICE_OBJECT second = nullptr;
    ASSERT_EQ(PcAddAdapterDevice(driver->DriverObject(), bus->pdo, NoStart, 1,
                                 PORT_CLASS_DEVICE_EXTENSION_SIZE + 8),
              STATUS_SUCCESS);
    second = driver->DriverObject()->DeviceObject;
    ASSERT_NE(second, fdo);
    const ULONG* record = reinterpret_cast<const ULONG*>(
        static_cast<PUCHAR>(second->DeviceExtension) + PORT_CLASS_DEVICE_EXTENSION_SIZE);
    EXPECT_EQ(record[0] | record[1], 0u);
    EXPECT_EQ(portcls::GetDeviceState(second), DeviceState::Added);
}

TEST(PnpLoad, ADriverThatBypassesPortClsIsRefused) {
    km::ResetModel();
    std::unique_ptr<portcls::AdapterDriver> driver;
    EXPECT_EQ(portcls::AdapterDriver::Load(EntryWithoutPortCls, &driver),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(driver, nullptr);
    EXPECT_NE(portcls::LastError().find("PcInitializeAdapterDriver"), std::string::npos);
}

TEST(PnpLoad, UnloadWithPoolOutstandingStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            km::ResetModel();
            std::unique_ptr<portcls::AdapterDriver> driver;
            portcls::AdapterDriver::Load(fake::DriverEntry, &driver, L"leaky");
            ExAllocatePoolWithTag(NonPagedPoolNx, 24, km::PoolTagValue("Leak"));
            driver->Unload();
        },
        "\\*\\*\\* STOP: 0x000000C4");
}

// Physical connections join a pin that flows out to one that flows in, on
// two subdevices of the device.
class Connections : public fake::ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        bus = std::make_unique<fake::Bus>();
        ASSERT_EQ(portcls::AdapterDriver::Load(fake::DriverEntry, &driver, L"fakeaudio"),
                  STATUS_SUCCESS);
        ASSERT_EQ(driver->AddDevice(bus->pdo, &fdo), STATUS_SUCCESS);
        topology = Install(CLSID_PortTopology,
                           new fake::TopologyMiniport(&fake::DriverTopologyTables().filter), L"T");
        wave = Install(CLSID_PortWaveCyclic,
                       new fake::WaveMiniport(&fake::DriverWaveTables().filter), L"W");
    }
    void TearDown() override {
        if (topology)
            topology->Release();
        if (wave)
            wave->Release();
        driver.reset();
        bus.reset();
        ModelTest::TearDown();
    }
    PPORT Install(REFCLSID portClass, PUNKNOWN miniport, const wchar_t* name) {
        PPORT port = nullptr;
        EXPECT_EQ(PcNewPort(&port, portClass), STATUS_SUCCESS);
        EXPECT_EQ(port->Init(fdo, nullptr, miniport, nullptr, nullptr), STATUS_SUCCESS)
            << portcls::LastError();
        miniport->Release();
        names.emplace_back(name);
        EXPECT_EQ(PcRegisterSubdevice(fdo, names.back().data(), port), STATUS_SUCCESS)
            << portcls::LastError();
        return port;
    }
    std::unique_ptr<fake::Bus> bus;
    std::unique_ptr<portcls::AdapterDriver> driver;
    PDEVICE_OBJECT fdo = nullptr;
    PPORT topology = nullptr, wave = nullptr;
    std::vector<std::wstring> names;
};

TEST_F(Connections, FlowsAndPinsAreChecked) {
    struct Case {
        bool fromTopology;
        ULONG fromPin;
        ULONG toPin;
        NTSTATUS expected;
        const char* error;
    } cases[] = {
        {true, 1, 1, STATUS_SUCCESS, ""},  // topology out to wave capture bridge in
        {false, 3, 0, STATUS_SUCCESS, ""}, // wave render bridge out to topology in
        {true, 0, 1, STATUS_INVALID_PARAMETER, "flow out"}, // the from pin flows in
        {true, 1, 3, STATUS_INVALID_PARAMETER, "flow in"},  // the to pin flows out
        {true, 2, 1, STATUS_INVALID_PARAMETER, "has 2"},    // no such pin
        {false, 3, 7, STATUS_INVALID_PARAMETER, "has 2"},
    };
    for (const Case& c : cases) {
        PUNKNOWN from = c.fromTopology ? PUNKNOWN(topology) : PUNKNOWN(wave);
        PUNKNOWN to = c.fromTopology ? PUNKNOWN(wave) : PUNKNOWN(topology);
        EXPECT_EQ(PcRegisterPhysicalConnection(fdo, from, c.fromPin, to, c.toPin), c.expected)
            << c.fromPin << c.toPin;
        EXPECT_NE(portcls::LastError().find(c.error), std::string::npos) << portcls::LastError();
    }
    EXPECT_EQ(portcls::PhysicalConnections(fdo).size(), 2u);
}

TEST_F(Connections, OnlyRegisteredSubdevicesConnect) {
    PPORT loose = nullptr;
    ASSERT_EQ(PcNewPort(&loose, CLSID_PortTopology), STATUS_SUCCESS);
    EXPECT_EQ(PcRegisterPhysicalConnection(fdo, loose, 1, wave, 1), STATUS_INVALID_PARAMETER);
    EXPECT_NE(portcls::LastError().find("not a subdevice"), std::string::npos);
    loose->Release();
}

TEST_F(Connections, RegistrationChecksNamesPortsAndMaxObjects) {
    PPORT third = nullptr;
    ASSERT_EQ(PcNewPort(&third, CLSID_PortTopology), STATUS_SUCCESS);
    WCHAR name[] = L"T";
    // Not initialised yet.
    EXPECT_EQ(PcRegisterSubdevice(fdo, name, third), STATUS_INVALID_DEVICE_REQUEST);
    fake::TopologyMiniport* miniport =
        new fake::TopologyMiniport(&fake::DriverTopologyTables().filter);
    ASSERT_EQ(third->Init(fdo, nullptr, miniport, nullptr, nullptr), STATUS_SUCCESS);
    miniport->Release();
    EXPECT_EQ(PcRegisterSubdevice(fdo, name, third), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(PcRegisterSubdevice(fdo, names[1].data(), topology), STATUS_OBJECT_NAME_COLLISION);
    WCHAR other[] = L"Third";
    // The fake driver allows two objects.
    EXPECT_EQ(PcRegisterSubdevice(fdo, other, third), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_NE(portcls::LastError().find("MaxObjects"), std::string::npos);
    third->Release();
}

} // namespace
