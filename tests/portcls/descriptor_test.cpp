// A port's Init takes the miniport's filter descriptor only when every pin,
// node and connection reference is in range and the item sizes are those
// declared; otherwise Init fails, naming the field, and lets go of the
// miniport.
#include <functional>
#include <utility>

#include "fakes.h"

namespace {

// Hands port objects a miniport whose filter descriptor is either intact or damaged in one place,
// and checks the status, the error text and who still holds the miniport. The parameterized test
// takes each entry of kBad, applies its damage to fresh tables and runs them through InitWave.
// Ownership is judged by the miniport's reference count and by the fakes' log, where a destroyed
// wave miniport leaves a line. The fixture has to load the adapter driver and add its device
// first, because each Init is given that device.
struct BadDescriptor {
    const char* name;
    std::function<void(fake::WaveTables&)> damage;
    // A part of the message that Init must leave in LastError.
    const char* error;
};

const PCPROPERTY_ITEM* NoItems = nullptr;
// Counts one property item of a proper size but has no table, so the missing table is the only
// thing to refuse. It lives at namespace scope because a damaged pin keeps a pointer to it after
// the lambda has returned.
PCAUTOMATION_TABLE pinAutomation = {
    sizeof(PCPROPERTY_ITEM), 1, NoItems, 0, 0, nullptr, 0, 0, nullptr, 0};

// Each name becomes part of a test's name, so it must be unique and made of letters and digits.
// Values sit near the limit they test: a FormatSize of 72 passes the 64 bytes of a plain range but
// not the 88 of an audio range, and filter pin 4 is the first that does not exist among pins 0 to
// 3.
const BadDescriptor kBad[] = {
    {"PinSizeTooSmall", [](fake::WaveTables& t) { t.filter.PinSize = 32; }, "PinSize 32, below"},
    {"NoPinTable", [](fake::WaveTables& t) { t.filter.Pins = nullptr; }, "4 pins but no pin table"},
    {"PinWithoutRanges", [](fake::WaveTables& t) { t.pins[2].KsPinDescriptor.DataRangesCount = 0; },
     "pin 2 has no data range"},
    {"NullRange", [](fake::WaveTables& t) { t.analogRanges[0] = nullptr; },
     "pin 1 data range 0 is null"},
    {"RangeShorterThanARange", [](fake::WaveTables& t) { t.analog.FormatSize = 40; },
     "FormatSize 40, below 64"},
    {"AudioRangeTooShort", [](fake::WaveTables& t) { t.pcm.DataRange.FormatSize = 72; },
     "audio range of FormatSize 72, below 88"},
    {"AudioRangeWithoutChannels", [](fake::WaveTables& t) { t.pcm.MaximumChannels = 0; },
     "allows no channel"},
    {"BitsInverted", [](fake::WaveTables& t) { t.pcm.MinimumBitsPerSample = 24; },
     "bits per sample 24 above"},
    {"RateInverted", [](fake::WaveTables& t) { t.pcm.MaximumSampleFrequency = 4000; },
     "sample frequency 8000 above its maximum 4000"},
    {"NoDataFlow",
     [](fake::WaveTables& t) { t.pins[3].KsPinDescriptor.DataFlow = KSPIN_DATAFLOW(0); },
     "pin 3 data flow 0"},
    {"UnknownCommunication",
     [](fake::WaveTables& t) { t.pins[0].KsPinDescriptor.Communication = KSPIN_COMMUNICATION(7); },
     "communication 7 is unknown"},
    {"InterfacesWithoutTable",
     [](fake::WaveTables& t) { t.pins[0].KsPinDescriptor.InterfacesCount = 1; },
     "pin 0 counts interfaces"},
    {"InstancesInverted", [](fake::WaveTables& t) { t.pins[2].MinFilterInstanceCount = 2; },
     "needs 2 instances"},
    {"PinItemsWithoutTable",
     [](fake::WaveTables& t) { t.pins[2].AutomationTable = &pinAutomation; },
     "pin 2 automation table: 1 property items but no table"},
    {"NodeSizeTooSmall", [](fake::WaveTables& t) { t.filter.NodeSize = 8; }, "NodeSize 8, below"},
    {"NoNodeTable", [](fake::WaveTables& t) { t.filter.Nodes = nullptr; },
     "2 nodes but no node table"},
    {"NodeWithoutType", [](fake::WaveTables& t) { t.nodes[1].Type = nullptr; },
     "node 1 has no type"},
    {"ConnectionToMissingNode", [](fake::WaveTables& t) { t.connections[2].ToNode = 5; },
     "connection 2 to names node 5 of 2"},
    {"ConnectionFromMissingPin", [](fake::WaveTables& t) { t.connections[0].FromNodePin = 4; },
     "connection 0 from names filter pin 4 of 4"},
    {"NoConnectionTable", [](fake::WaveTables& t) { t.filter.Connections = nullptr; },
     "4 connections but no connection table"},
    {"PropertyItemSizeTooSmall",
     [](fake::WaveTables& t) { t.filterAutomation.PropertyItemSize = 8; },
     "property item size 8, below"},
    {"ItemWithoutHandler", [](fake::WaveTables& t) { t.filterItems[0].Handler = nullptr; },
     "property item 0 has no handler"},
    {"ItemWithoutSet", [](fake::WaveTables& t) { t.filterItems[0].Set = nullptr; },
     "property item 0 has no set"},
    {"CategoriesWithoutTable", [](fake::WaveTables& t) { t.filter.CategoryCount = 1; },
     "1 categories but no category table"},
};

// Serves both TEST_P and TEST_F. GetParam may be called only in the former, as a TEST_F has no
// parameter.
class Descriptors : public fake::ModelTest, public ::testing::WithParamInterface<BadDescriptor> {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        // The order matters: AddDevice needs the bus's physical device and a loaded driver, and
        // yields the fdo that the ports are initialized with.
        bus = std::make_unique<fake::Bus>();
        ASSERT_EQ(portcls::AdapterDriver::Load(fake::DriverEntry, &driver, L"fakeaudio"),
                  STATUS_SUCCESS);
        ASSERT_EQ(driver->AddDevice(bus->pdo, &fdo), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Undone in reverse, so the driver goes while the bus its device was added to still
        // exists.
        driver.reset();
        bus.reset();
        ModelTest::TearDown();
    }
    // Inits a wave port with a miniport describing `tables`; answers the
    // status and whether the port still holds the miniport.
    NTSTATUS InitWave(const PCFILTER_DESCRIPTOR* descriptor, bool* held, std::string* error) {
        // EXPECT is used because an ASSERT returns without a value, which does not compile in a
        // function that returns a status.
        PPORT port = nullptr;
        EXPECT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
        // Starts with one reference, ours. A port that accepts the miniport adds its own.
        fake::WaveMiniport* miniport = new fake::WaveMiniport(descriptor);
        NTSTATUS status = port->Init(fdo, nullptr, miniport, nullptr, nullptr);
        *error = portcls::LastError();
        // Dropping our reference destroys the miniport if the port kept none, and the log then has
        // the line. Find answers -1 when it does not, which means that the port still holds it.
        miniport->Release();
        *held = fake::Find("wave miniport destroyed") == -1;
        // Comes after held is worked out, since releasing the port could itself let go of the
        // miniport and blur the answer.
        port->Release();
        return status;
    }
    std::unique_ptr<fake::Bus> bus;
    std::unique_ptr<portcls::AdapterDriver> driver;
    PDEVICE_OBJECT fdo = nullptr;
};

TEST_P(Descriptors, InitRefusesTheDamagedDescriptor) {
    fake::WaveTables tables;
    GetParam().damage(tables);
    // Starts as the opposite of what is expected, so the check below cannot pass unless InitWave
    // set it.
    bool held = true;
    std::string error;
    EXPECT_EQ(InitWave(&tables.filter, &held, &error), STATUS_INVALID_PARAMETER);
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
    EXPECT_FALSE(held);
}

// The generator names each test after its entry, so a failure reads as PinSizeTooSmall rather than
// as an index.
INSTANTIATE_TEST_SUITE_P(Bad, Descriptors, ::testing::ValuesIn(kBad),
                         [](const ::testing::TestParamInfo<BadDescriptor>& info) {
                             return info.param.name;
                         });

TEST_F(Descriptors, InitTakesAnIntactDescriptorAndKeepsTheMiniport) {
    fake::WaveTables tables;
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    fake::WaveMiniport* miniport = new fake::WaveMiniport(&tables.filter);
    EXPECT_EQ(port->Init(fdo, nullptr, miniport, nullptr, nullptr), STATUS_SUCCESS)
        << portcls::LastError();
    EXPECT_EQ(miniport->refs, 2u); // ours and the port's
    EXPECT_EQ(miniport->port, reinterpret_cast<PPORTWAVECYCLIC>(port));
    // A port takes one Init. The second is refused for the port's state, with a status other than
    // the one for a bad descriptor.
    EXPECT_EQ(port->Init(fdo, nullptr, miniport, nullptr, nullptr), STATUS_INVALID_DEVICE_REQUEST);
    // Port and miniport now hold each other, so giving up both of our references destroys neither.
    // That is why miniport may still be used below.
    miniport->Release();
    port->Release();
    EXPECT_EQ(fake::Find("wave miniport destroyed"), -1);
    // The miniport holds the port it was given; when that goes, the port's
    // destruction lets go of the miniport.
    std::exchange(miniport->port, nullptr)->Release();
    // The field is emptied before the Release, so nothing that runs during the port's destruction
    // finds the old pointer there. With the circle broken, both objects go.
    EXPECT_GE(fake::Find("wave miniport destroyed"), 0);
}

TEST_F(Descriptors, NoDescriptorOrTheWrongMiniportIsRefused) {
    bool held = true;
    std::string error;
    EXPECT_EQ(InitWave(nullptr, &held, &error), STATUS_INVALID_PARAMETER);
    EXPECT_NE(error.find("no filter descriptor"), std::string::npos) << error;
    EXPECT_FALSE(held);

    // Clears what the first half logged, so the search for "wave Init" concerns just the port
    // below.
    fake::Log().clear();
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
    fake::WaveTables tables;
    fake::WaveMiniport* miniport = new fake::WaveMiniport(&tables.filter);
    // A wave miniport given to a topology port: its tables are intact, so the refusal is about the
    // interface it lacks.
    EXPECT_EQ(port->Init(fdo, nullptr, miniport, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_NE(portcls::LastError().find("IID_IMiniportTopology"), std::string::npos);
    // The port must find the mismatch before it calls the miniport's own Init, and must give back
    // any reference it took.
    EXPECT_EQ(fake::Find("wave Init"), -1);
    EXPECT_EQ(miniport->refs, 1u);
    miniport->Release();
    port->Release();
}

TEST_F(Descriptors, AMiniportInitFailureIsReturnedAndTheMiniportReleased) {
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
    fake::TopologyTables tables;
    fake::TopologyMiniport* miniport = new fake::TopologyMiniport(&tables.filter);
    // The tables are good and the miniport itself fails. Its status must come back unchanged, not
    // turned into the port's own error.
    miniport->initStatus = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(port->Init(fdo, nullptr, miniport, nullptr, nullptr), STATUS_DEVICE_NOT_READY);
    // One reference is left, ours, so the failed Init kept none.
    EXPECT_EQ(miniport->refs, 1u);
    miniport->Release();
    port->Release();
}

TEST_F(Descriptors, PortsAnswerTheirInterfacesAndOnlyKnownClassesExist) {
    PPORT port = nullptr;
    // An interface id is not a port class, so no port is made for it.
    EXPECT_EQ(PcNewPort(&port, IID_IPort), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    PVOID answer = nullptr;
    EXPECT_EQ(port->QueryInterface(IID_IPortWaveCyclic, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer, port);
    // A successful QueryInterface adds a reference, which is given back here so that the last
    // Release below really is the last.
    static_cast<PUNKNOWN>(answer)->Release();
    EXPECT_EQ(port->QueryInterface(IID_IPortTopology, &answer), STATUS_INVALID_PARAMETER);
    // answer still held the pointer from the query before, so null here shows that a failed query
    // clears it.
    EXPECT_EQ(answer, nullptr);
    port->Release();
}

} // namespace
