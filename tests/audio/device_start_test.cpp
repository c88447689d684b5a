// Loading, device add and device start on the PortCls model, and what a
// failure at each step of the start leaves behind.
#include <algorithm>

#include "driver_fixture.h"

namespace sco_test {
namespace {

using portcls::PhysicalConnection;

std::vector<std::wstring> Names(PDEVICE_OBJECT fdo) {
    return portcls::SubdeviceNames(fdo);
}

bool SameConnection(const PhysicalConnection& a, const PhysicalConnection& b) {
    return a.fromFilter == b.fromFilter && a.fromPin == b.fromPin && a.toFilter == b.toFilter &&
           a.toPin == b.toPin;
}

const PhysicalConnection kCaptureLink{L"Topology", TOPO_PIN_WAVEIN_DEST, L"Wave",
                                      WAVE_PIN_CAPTURE_BRIDGE};
const PhysicalConnection kRenderLink{L"Wave", WAVE_PIN_RENDER_BRIDGE, L"Topology",
                                     TOPO_PIN_WAVEOUT_SOURCE};

using DeviceStartTest = ModelTest;

TEST_F(DeviceStartTest, AddDeviceRecordsTheTransportForTheNewDevice) {
    AddedDevice device;
    ASSERT_NE(device.Fdo(), nullptr);
    EXPECT_EQ(GetTransportDeviceObject(device.Fdo()), device.Headset().Pdo());
    EXPECT_EQ(device.Driver().DriverObject()->DeviceObject, device.Fdo());

    // A second device finds its own transport.
    headset::Headset second;
    PDEVICE_OBJECT fdo2 = nullptr;
    ASSERT_EQ(device.Driver().AddDevice(second.Pdo(), &fdo2), STATUS_SUCCESS);
    EXPECT_EQ(GetTransportDeviceObject(fdo2), second.Pdo());
    EXPECT_EQ(GetTransportDeviceObject(device.Fdo()), device.Headset().Pdo());
    EXPECT_EQ(portcls::RemoveDevice(fdo2), STATUS_SUCCESS);
}

TEST_F(DeviceStartTest, FailedAddDeviceReturnsPortClsStatus) {
    headset::Headset hs;
    std::unique_ptr<portcls::AdapterDriver> driver;
    ASSERT_EQ(portcls::AdapterDriver::Load(DriverEntry, &driver), STATUS_SUCCESS);
    km::FailSite(km::FaultSite::PortClsCall);
    PDEVICE_OBJECT fdo = nullptr;
    EXPECT_FALSE(NT_SUCCESS(driver->AddDevice(hs.Pdo(), &fdo)));
    km::ClearFaults();
    EXPECT_EQ(driver->DriverObject()->DeviceObject, nullptr);
    driver->Unload();
}

TEST_F(DeviceStartTest, StartBuildsBothFiltersJoinsThemAndRemovalUndoesIt) {
    AddedDevice device;
    headset::Headset& hs = device.Headset();
    ASSERT_EQ(portcls::StartDevice(device.Fdo()), STATUS_SUCCESS) << portcls::LastError();
    EXPECT_EQ(Names(device.Fdo()), (std::vector<std::wstring>{L"Topology", L"Wave"}));
    std::vector<PhysicalConnection> links = portcls::PhysicalConnections(device.Fdo());
    ASSERT_EQ(links.size(), 2u);
    EXPECT_TRUE(SameConnection(links[0], kCaptureLink));
    EXPECT_TRUE(SameConnection(links[1], kRenderLink));
    EXPECT_TRUE(portcls::HasPowerManagement(device.Fdo()));
    EXPECT_TRUE(hs.LinkOpen());
    EXPECT_EQ(AdapterDeviceObject, device.Fdo());
    // The topology miniport loaded the settings on a first start: 0 dB.
    EXPECT_EQ(NodeGainTable[TOPO_MASTER_VOLUME], 1024);
    // The adapter, both miniports and the mixer record stay resident, in
    // the pool type the platform takes from a driver.
    size_t resident = 0;
    for (const km::PoolBlock& block : km::OutstandingPoolBlocks()) {
        if (block.tag != kTagCreator && block.tag != kTagDriver)
            continue;
        EXPECT_EQ(block.type, kResidentPool) << km::PoolTagName(block.tag) << ", " << block.size;
        ++resident;
    }
    EXPECT_EQ(resident, 4u);

    EXPECT_EQ(portcls::SetDevicePowerState(device.Fdo(), PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(portcls::GetDevicePowerState(device.Fdo()), PowerDeviceD3);
    EXPECT_TRUE(hs.LinkOpen()); // power changes leave the link alone

    ASSERT_EQ(portcls::RemoveDevice(device.Fdo()), STATUS_SUCCESS);
    EXPECT_FALSE(hs.LinkOpen());
    EXPECT_EQ(hs.GetCounts().linkCloses, 1u);
    EXPECT_EQ(km::GetPoolTagStats(kTagCreator).blocksOutstanding, 0u);
    // Both miniports stored the levels on their way out.
    EXPECT_EQ(km::RegValues(device.SettingsKeyPath()).size(), 3u);
}

// The wave step asks its port for the port's IUnknown and then for the port
// interface; the second query is made even when the first fails, and its
// status is the step's. Without the wave port's IUnknown no physical
// connection is registered.
TEST_F(DeviceStartTest, ThePortInterfaceIsAskedForEvenWhenThePortsUnknownIsRefused) {
    AddedDevice device;
    const size_t asked = portcls::PortQueries(IID_IPortWaveCyclic, IID_IPortWaveCyclic);
    const size_t unknowns = portcls::PortQueries(IID_IPortWaveCyclic, IID_IUnknown);
    portcls::RefusePortQueries(IID_IPortWaveCyclic, IID_IUnknown);
    EXPECT_EQ(portcls::StartDevice(device.Fdo()), STATUS_SUCCESS) << portcls::LastError();
    EXPECT_EQ(portcls::PortQueries(IID_IPortWaveCyclic, IID_IUnknown), unknowns + 1);
    EXPECT_EQ(portcls::PortQueries(IID_IPortWaveCyclic, IID_IPortWaveCyclic), asked + 1);
    EXPECT_TRUE(portcls::PhysicalConnections(device.Fdo()).empty());
    EXPECT_EQ(Names(device.Fdo()), (std::vector<std::wstring>{L"Topology", L"Wave"}));
    ASSERT_EQ(portcls::RemoveDevice(device.Fdo()), STATUS_SUCCESS);
}

// The port refuses to stop a device with a wave-cyclic subdevice; a device
// removed and added again (as disabling and enabling it does) starts with
// the levels stored at its removal.
TEST_F(DeviceStartTest, RemovedAndAddedAgainKeepsTheStoredLevels) {
    AddedDevice device;
    ASSERT_EQ(portcls::StartDevice(device.Fdo()), STATUS_SUCCESS) << portcls::LastError();
    std::unique_ptr<portcls::KsFilter> topology;
    ASSERT_EQ(portcls::KsFilter::Open(device.Fdo(), L"Topology", &topology), STATUS_SUCCESS);
    LONG level = -0x60000;
    ULONG size = sizeof(level);
    ASSERT_EQ(topology->ChannelProperty(TOPO_MASTER_VOLUME, KSPROPSETID_Audio,
                                        KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, 0,
                                        &level, &size),
              STATUS_SUCCESS);
    topology.reset();
    EXPECT_EQ(portcls::StopDevice(device.Fdo()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(portcls::GetDeviceState(device.Fdo()), portcls::DeviceState::Started);
    ASSERT_EQ(portcls::RemoveDevice(device.Fdo()), STATUS_SUCCESS);
    NodeGainTable[TOPO_MASTER_VOLUME] = 0;
    PDEVICE_OBJECT again = nullptr;
    ASSERT_EQ(device.Driver().AddDevice(device.Headset().Pdo(), &again), STATUS_SUCCESS);
    ASSERT_EQ(portcls::StartDevice(again), STATUS_SUCCESS) << portcls::LastError();
    EXPECT_EQ(NodeGainTable[TOPO_MASTER_VOLUME], 224);
    EXPECT_EQ(device.Headset().GetCounts().linkOpens, 2u);
}

// --- a failure at each step -----------------------------------------------

// The fallible calls a clean start makes, on a fresh model.
std::vector<km::FallibleCall> ProbeStart() {
    std::vector<km::FallibleCall> calls;
    {
        AddedDevice device;
        km::ClearFaults();
        EXPECT_EQ(portcls::StartDevice(device.Fdo()), STATUS_SUCCESS) << portcls::LastError();
        calls = km::FallibleCalls();
    }
    km::ResetModel();
    return calls;
}

// The 1-based number of the `occurrence`th call whose name holds `what`.
size_t CallNumber(const std::vector<km::FallibleCall>& calls, const std::string& what,
                  int occurrence) {
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].what.find(what) != std::string::npos && --occurrence == 0)
            return i + 1;
    }
    ADD_FAILURE() << "a clean start makes no call named " << what;
    return 0;
}

struct StartFailure {
    const char* name;
    const char* call; // the fallible call made to fail ("" for none)
    int occurrence;
    bool linkRefused; // the transport refuses the open instead
    std::vector<std::wstring> subdevices;
    size_t connections;
    bool power;
};

void PrintTo(const StartFailure& c, std::ostream* os) {
    *os << c.name;
}

class DeviceStartFailureTest : public ModelTest,
                               public ::testing::WithParamInterface<StartFailure> {};

TEST_P(DeviceStartFailureTest, NothingThatSucceededIsUndone) {
    const StartFailure& c = GetParam();
    size_t number = 0;
    if (!c.linkRefused) {
        number = CallNumber(ProbeStart(), c.call, c.occurrence);
        ASSERT_NE(number, 0u);
    }
    AddedDevice device;
    headset::Headset& hs = device.Headset();
    if (c.linkRefused) {
        hs.FailRequests(IOCTL_SCO_LINK_CONTROL, STATUS_DEVICE_NOT_CONNECTED);
    } else {
        km::FailNth(number);
    }
    NTSTATUS status = portcls::StartDevice(device.Fdo());
    km::ClearFaults();
    hs.FailRequests(IOCTL_SCO_LINK_CONTROL, STATUS_SUCCESS);

    EXPECT_FALSE(NT_SUCCESS(status));
    if (c.linkRefused) {
        EXPECT_EQ(status, STATUS_DEVICE_NOT_CONNECTED);
    }
    EXPECT_EQ(Names(device.Fdo()), c.subdevices);
    EXPECT_EQ(portcls::PhysicalConnections(device.Fdo()).size(), c.connections);
    EXPECT_EQ(portcls::HasPowerManagement(device.Fdo()), c.power);
    if (c.linkRefused) {
        // The adapter died with the start's references and still closed the link.
        EXPECT_EQ(km::GetPoolTagStats(kTagCreator).blocksOutstanding, 0u);
        EXPECT_EQ(hs.GetCounts().linkControlRequests, 2u);
    }
}

const std::vector<std::wstring> kNone;
const std::vector<std::wstring> kTopologyOnly{L"Topology"};
const std::vector<std::wstring> kBoth{L"Topology", L"Wave"};

INSTANTIATE_TEST_SUITE_P(
    Steps, DeviceStartFailureTest,
    ::testing::Values(
        StartFailure{"LinkRefused", "", 0, true, kNone, 0, false},
        StartFailure{"PowerRegistration", "PcRegisterAdapterPowerManagement", 1, false, kNone, 0,
                     false},
        StartFailure{"TopologyPort", "PcNewPort", 1, false, kNone, 0, true},
        StartFailure{"TopologyPortInit", "port Init", 1, false, kNone, 0, true},
        StartFailure{"TopologyRegistration", "PcRegisterSubdevice", 1, false, kNone, 0, true},
        StartFailure{"WavePort", "PcNewPort", 2, false, kTopologyOnly, 0, true},
        StartFailure{"WavePortInit", "port Init", 2, false, kTopologyOnly, 0, true},
        StartFailure{"WaveRegistration", "PcRegisterSubdevice", 2, false, kTopologyOnly, 0, true},
        StartFailure{"FirstConnection", "PcRegisterPhysicalConnection", 1, false, kBoth, 0, true},
        StartFailure{"SecondConnection", "PcRegisterPhysicalConnection", 2, false, kBoth, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceStartTest, AdapterWithoutMemoryFailsTheStartBeforeTheLink) {
    AddedDevice device;
    km::FailPoolTag(kTagCreator, 0, 1);
    EXPECT_EQ(portcls::StartDevice(device.Fdo()), STATUS_INSUFFICIENT_RESOURCES);
    km::ClearFaults();
    EXPECT_TRUE(Names(device.Fdo()).empty());
    EXPECT_EQ(device.Headset().GetCounts().linkControlRequests, 0u);
}

// The creators' blocks come in start order: adapter, topology miniport,
// wave miniport. A miniport without memory fails its own install only.
struct MiniportWithoutMemory {
    const char* name;
    size_t creatorBlocksBefore;
    std::vector<std::wstring> subdevices;
};
void PrintTo(const MiniportWithoutMemory& c, std::ostream* os) {
    *os << c.name;
}

class MiniportWithoutMemoryTest : public ModelTest,
                                  public ::testing::WithParamInterface<MiniportWithoutMemory> {};

TEST_P(MiniportWithoutMemoryTest, FailsItsInstallAndKeepsWhatCameBefore) {
    const MiniportWithoutMemory& c = GetParam();
    AddedDevice device;
    km::FailPoolTag(kTagCreator, c.creatorBlocksBefore, 1);
    EXPECT_EQ(portcls::StartDevice(device.Fdo()), STATUS_INSUFFICIENT_RESOURCES);
    km::ClearFaults();
    EXPECT_EQ(Names(device.Fdo()), c.subdevices);
    EXPECT_TRUE(portcls::PhysicalConnections(device.Fdo()).empty());
    EXPECT_TRUE(portcls::HasPowerManagement(device.Fdo()));
    EXPECT_TRUE(device.Headset().LinkOpen());
}

INSTANTIATE_TEST_SUITE_P(Creators, MiniportWithoutMemoryTest,
                         ::testing::Values(MiniportWithoutMemory{"Topology", 1, kNone},
                                           MiniportWithoutMemory{"Wave", 2, kTopologyOnly}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace sco_test
