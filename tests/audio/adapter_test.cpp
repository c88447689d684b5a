// The object base, the transport request and the adapter object: creation,
// interface queries, the SCO link over the device's life, power management.
#include <atomic>
#include <cstring>

#include "driver_fixture.h"

namespace sco_test {
namespace {

using AdapterTest = ModelTest;

TEST_F(AdapterTest, CreatorHandsOutOneReferenceAndLastReleaseFreesTheBlock) {
    PSCOADAPTER adapter = NewAdapter();
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(km::GetPoolTagStats(kTagCreator).blocksOutstanding, 1u);
    EXPECT_EQ(AsObject(adapter)->ReferenceCount, 1);
    EXPECT_EQ(adapter->AddRef(), 2u);
    EXPECT_EQ(adapter->Release(), 1u);
    EXPECT_EQ(km::GetPoolTagStats(kTagCreator).blocksOutstanding, 1u);
    EXPECT_EQ(adapter->Release(), 0u);
    EXPECT_EQ(km::GetPoolTagStats(kTagCreator).blocksOutstanding, 0u);
}

TEST_F(AdapterTest, CreatorWithoutMemoryLeavesTheOutPointerAlone) {
    km::FailPoolTag(kTagCreator);
    PUNKNOWN unknown = reinterpret_cast<PUNKNOWN>(0x1234);
    EXPECT_EQ(NewScoAdapter(&unknown, IID_IScoAdapter, nullptr, kResidentPool),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(unknown, reinterpret_cast<PUNKNOWN>(0x1234));
}

TEST_F(AdapterTest, QueryTableRowsShareOneCount) {
    PSCOADAPTER adapter = NewAdapter();
    PVOID asUnknown = nullptr;
    PVOID asScoAdapter = nullptr;
    PVOID asPower = nullptr;
    ASSERT_EQ(adapter->QueryInterface(IID_IUnknown, &asUnknown), STATUS_SUCCESS);
    ASSERT_EQ(adapter->QueryInterface(IID_IScoAdapter, &asScoAdapter), STATUS_SUCCESS);
    ASSERT_EQ(adapter->QueryInterface(IID_IAdapterPowerManagement, &asPower), STATUS_SUCCESS);
    EXPECT_EQ(asUnknown, static_cast<PVOID>(adapter));
    EXPECT_EQ(asScoAdapter, static_cast<PVOID>(adapter));
    auto* power = static_cast<PADAPTERPOWERMANAGEMENT>(asPower);
    EXPECT_EQ(power, static_cast<PADAPTERPOWERMANAGEMENT>(AsObject(adapter)));
    EXPECT_NE(asPower, static_cast<PVOID>(adapter));
    EXPECT_EQ(CountOf(adapter), 4u);

    // Through the second interface the same count moves.
    EXPECT_EQ(power->Release(), 3u);
    EXPECT_EQ(static_cast<PUNKNOWN>(asUnknown)->Release(), 2u);

    PVOID other = reinterpret_cast<PVOID>(0x1234);
    EXPECT_EQ(adapter->QueryInterface(IID_IMiniportTopology, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(CountOf(adapter), 2u);

    adapter->Release();
    adapter->Release();
}

TEST_F(AdapterTest, ObjectBaseAnswersOnlyIUnknownWithItsOwnCount) {
    // The base on its own, as every object's non-delegating part.
    void* block = AllocateZeroedPool(sizeof(ScoUnknown), kResidentPool, kTagDriver);
    ASSERT_NE(block, nullptr);
    auto* base = new (block) ScoUnknown(nullptr);
    EXPECT_EQ(base->ReferenceCount, 0);
    EXPECT_EQ(base->OuterUnknown,
              reinterpret_cast<PUNKNOWN>(static_cast<INonDelegatingUnknown*>(base)));

    PVOID answer = nullptr;
    ASSERT_EQ(base->NonDelegatingQueryInterface(IID_IUnknown, &answer), STATUS_SUCCESS);
    EXPECT_EQ(base->ReferenceCount, 1);
    EXPECT_EQ(base->NonDelegatingQueryInterface(IID_IScoAdapter, &answer),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(base->ReferenceCount, 1);
    // The outer IUnknown is the base itself: its Release destroys the object.
    EXPECT_EQ(base->OuterUnknown->Release(), 0u);
}

TEST_F(AdapterTest, AllocateZeroedPoolZeroesWhatThePoolFills) {
    auto* bytes = static_cast<unsigned char*>(AllocateZeroedPool(64, kResidentPool, kTagDriver));
    ASSERT_NE(bytes, nullptr);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(bytes[i], 0) << i;
    ExFreePool(bytes);
    km::FailPoolTag(kTagDriver);
    EXPECT_EQ(AllocateZeroedPool(64, kResidentPool, kTagDriver), nullptr);
}

// An aggregated object sends AddRef and Release to its outer IUnknown and
// keeps its own count for the non-delegating side.
TEST_F(AdapterTest, AggregatedObjectForwardsToTheOuterUnknown) {
    PSCOADAPTER outer = NewAdapter();
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(NewScoAdapter(&unknown, IID_IScoAdapter, outer, kResidentPool), STATUS_SUCCESS);
    ScoAdapter* inner = AsObject(static_cast<PSCOADAPTER>(unknown));
    EXPECT_EQ(CountOf(outer), 2u); // the creator's AddRef went to the outer object
    EXPECT_EQ(inner->ReferenceCount, 0);
    EXPECT_EQ(inner->NonDelegatingAddRef(), 1u);
    EXPECT_EQ(inner->NonDelegatingRelease(), 0u);
    EXPECT_EQ(outer->Release(), 1u);
    EXPECT_EQ(outer->Release(), 0u);
}

// --- the SCO link over the adapter's life --------------------------------

struct LinkCase {
    const char* name;
    bool later;         // the transport completes from another thread
    NTSTATUS transport; // what it answers the open with
};
void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class AdapterLinkTest : public ModelTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(AdapterLinkTest, InitReturnsTheFinalOpenStatusAndDestructionCloses) {
    const LinkCase& c = GetParam();
    FunctionalDevice device;
    headset::Headset& hs = device.Headset();
    if (c.later)
        hs.CompleteLater(2000);
    if (c.transport != STATUS_SUCCESS)
        hs.FailRequests(IOCTL_SCO_LINK_CONTROL, c.transport);

    PSCOADAPTER adapter = NewAdapter();
    EXPECT_EQ(adapter->Init(device.Fdo()), c.transport);
    EXPECT_EQ(hs.GetCounts().pendedRequests, c.later ? 1u : 0u);
    EXPECT_EQ(hs.LinkOpen(), c.transport == STATUS_SUCCESS);
    EXPECT_EQ(adapter->GetDeviceObject(), device.Fdo());
    EXPECT_EQ(AdapterDeviceObject, device.Fdo());

    hs.FailRequests(IOCTL_SCO_LINK_CONTROL, STATUS_SUCCESS);
    EXPECT_EQ(adapter->Release(), 0u);
    // The close goes out whether or not the open succeeded.
    headset::Counts counts = hs.GetCounts();
    EXPECT_EQ(counts.linkControlRequests, 2u);
    EXPECT_FALSE(counts.linkOpen);
}

INSTANTIATE_TEST_SUITE_P(
    Transport, AdapterLinkTest,
    ::testing::Values(LinkCase{"AtOnce", false, STATUS_SUCCESS},
                      LinkCase{"Later", true, STATUS_SUCCESS},
                      LinkCase{"RefusedAtOnce", false, STATUS_DEVICE_NOT_CONNECTED},
                      LinkCase{"RefusedLater", true, STATUS_DEVICE_NOT_CONNECTED}),
    [](const auto& info) { return std::string(info.param.name); });

// Init takes the close's request before it sends the open. Without it the
// link is never opened (and nothing is sent at all); without the open's own
// request the open is not sent, and the close still is.
TEST_F(AdapterTest, RequestThatCannotBeBuiltIsNeverSent) {
    struct Case {
        const char* name;
        size_t skip;          // requests built before the failures start
        size_t requestsAtEnd; // link-control requests the transport saw
    };
    const Case cases[] = {{"no request at all", 0, 0}, {"no request for the open", 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FunctionalDevice device;
        PSCOADAPTER adapter = NewAdapter();
        km::FailSite(km::FaultSite::IrpBuild, c.skip);
        EXPECT_EQ(adapter->Init(device.Fdo()), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(device.Headset().GetCounts().linkControlRequests, 0u);
        EXPECT_EQ(adapter->Release(), 0u);
        km::ClearFaults();
        EXPECT_EQ(device.Headset().GetCounts().linkControlRequests, c.requestsAtEnd);
        EXPECT_FALSE(device.Headset().LinkOpen());
        EXPECT_EQ(km::LiveIrpCount(), 0u);
    }
}

// However short the platform is of requests at removal, the link closes:
// the request was taken when the link was opened.
TEST_F(AdapterTest, TheCloseGoesOutWhenNoRequestCanBeBuiltAtDestruction) {
    for (bool later : {false, true}) {
        SCOPED_TRACE(later ? "transport completing later" : "transport completing at once");
        FunctionalDevice device;
        if (later)
            device.Headset().CompleteLater(2000);
        PSCOADAPTER adapter = NewAdapter();
        ASSERT_EQ(adapter->Init(device.Fdo()), STATUS_SUCCESS);
        ASSERT_TRUE(device.Headset().LinkOpen());
        km::FailSite(km::FaultSite::IrpBuild);
        EXPECT_EQ(adapter->Release(), 0u);
        km::ClearFaults();
        EXPECT_EQ(device.Headset().GetCounts().linkControlRequests, 2u);
        EXPECT_FALSE(device.Headset().LinkOpen());
        EXPECT_EQ(km::LiveIrpCount(), 0u); // the reserved request was freed
    }
}

TEST_F(AdapterTest, NeverInitialisedAdapterSendsNothing) {
    FunctionalDevice device;
    NewAdapter()->Release();
    EXPECT_EQ(device.Headset().GetCounts().linkControlRequests, 0u);
}

TEST_F(AdapterTest, SendScoRequestFetchesTheDataCallbacks) {
    FunctionalDevice device;
    ScoDataCallbacks callbacks{};
    EXPECT_EQ(SendScoRequest(device.Headset().Pdo(), IOCTL_SCO_GET_DATA_CALLBACKS, nullptr, 0,
                             &callbacks, sizeof(callbacks)),
              STATUS_SUCCESS);
    headset::DataCallbacks expected = device.Headset().Callbacks();
    EXPECT_EQ(reinterpret_cast<void*>(callbacks.RenderDataCallback),
              reinterpret_cast<void*>(expected.Render));
    EXPECT_EQ(reinterpret_cast<void*>(callbacks.CaptureDataCallback),
              reinterpret_cast<void*>(expected.Capture));
}

// --- a lower driver that looks at the pool when the close arrives --------

std::atomic<size_t> g_mixerBlocksAtClose{SIZE_MAX};
std::atomic<int> g_closes{0};

NTSTATUS NTAPI ObservingDispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG command = 0;
    if (stack->Parameters.DeviceIoControl.InputBufferLength >= sizeof(command)) {
        std::memcpy(&command, irp->AssociatedIrp.SystemBuffer, sizeof(command));
    }
    if (command == SCO_LINK_CLOSE) {
        g_mixerBlocksAtClose = km::GetPoolTagStats(km::PoolTagValue("Scoa")).blocksOutstanding;
        ++g_closes;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

TEST_F(AdapterTest, DestructionFreesTheMixerBeforeTheClose) {
    PDRIVER_OBJECT lower = km::CreateDriverObject(L"\\Driver\\observer");
    lower->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ObservingDispatch;
    PDEVICE_OBJECT pdo = nullptr;
    ASSERT_EQ(IoCreateDevice(lower, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo),
              STATUS_SUCCESS);
    PDRIVER_OBJECT upper = km::CreateDriverObject(L"\\Driver\\scoaudio_test");
    PDEVICE_OBJECT fdo = nullptr;
    ASSERT_EQ(
        IoCreateDevice(upper, SCO_DEVICE_EXTENSION_SIZE, nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo),
        STATUS_SUCCESS);
    RecordTransportDeviceObject(fdo, pdo);

    g_closes = 0;
    PSCOADAPTER adapter = NewAdapter();
    ASSERT_EQ(adapter->Init(fdo), STATUS_SUCCESS);
    ASSERT_EQ(km::GetPoolTagStats(kTagDriver).blocksOutstanding, 1u);
    adapter->Release();
    EXPECT_EQ(g_closes, 1);
    EXPECT_EQ(g_mixerBlocksAtClose, 0u);

    IoDeleteDevice(fdo);
    km::DeleteDriverObject(upper);
    IoDeleteDevice(pdo);
    km::DeleteDriverObject(lower);
}

// --- power management ----------------------------------------------------

TEST_F(AdapterTest, PowerChangesRecordOnlyDeviceStatesD0ToD3) {
    FunctionalDevice device;
    PSCOADAPTER adapter = NewAdapter();
    ASSERT_EQ(adapter->Init(device.Fdo()), STATUS_SUCCESS);
    ScoAdapter* object = AsObject(adapter);
    PADAPTERPOWERMANAGEMENT power = object;
    EXPECT_EQ(object->DevicePowerState, PowerDeviceD0);

    struct Step {
        LONG requested;
        DEVICE_POWER_STATE recorded;
    };
    const Step steps[] = {
        {PowerDeviceD3, PowerDeviceD3},
        {PowerDeviceD0, PowerDeviceD0},
        {PowerDeviceD2, PowerDeviceD2},
        {PowerDeviceUnspecified, PowerDeviceD2},
        {5, PowerDeviceD2},
        {-1, PowerDeviceD2},
        {PowerDeviceD1, PowerDeviceD1},
    };
    for (const Step& step : steps) {
        POWER_STATE state;
        state.DeviceState = static_cast<DEVICE_POWER_STATE>(step.requested);
        EXPECT_EQ(power->QueryPowerChangeState(state), STATUS_SUCCESS);
        power->PowerChangeState(state);
        EXPECT_EQ(object->DevicePowerState, step.recorded) << "after " << step.requested;
    }
    // A power change leaves the link alone.
    EXPECT_TRUE(device.Headset().LinkOpen());

    DEVICE_CAPABILITIES caps;
    std::memset(&caps, 0x5A, sizeof(caps));
    EXPECT_EQ(power->QueryDeviceCapabilities(&caps), STATUS_SUCCESS);
    for (size_t i = 0; i < sizeof(caps); ++i) {
        ASSERT_EQ(reinterpret_cast<unsigned char*>(&caps)[i], 0x5A) << i;
    }
    adapter->Release();
}

TEST_F(AdapterTest, ServiceGroupIsHeldUntilReplacedOrDestroyed) {
    PSERVICEGROUP first = nullptr;
    PSERVICEGROUP second = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&first, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(PcNewServiceGroup(&second, nullptr), STATUS_SUCCESS);
    PSCOADAPTER adapter = NewAdapter();

    adapter->SetWaveServiceGroup(first);
    EXPECT_EQ(CountOf(first), 2u);
    adapter->SetWaveServiceGroup(second);
    EXPECT_EQ(CountOf(first), 1u);
    EXPECT_EQ(CountOf(second), 2u);
    adapter->SetWaveServiceGroup(nullptr);
    EXPECT_EQ(CountOf(second), 1u);
    EXPECT_EQ(AsObject(adapter)->WaveServiceGroup, nullptr);

    adapter->SetWaveServiceGroup(first);
    EXPECT_EQ(adapter->Release(), 0u);
    EXPECT_EQ(first->Release(), 0u); // the destructor let go of its reference
    EXPECT_EQ(second->Release(), 0u);
}

// A service group that counts its references and records a reference taken
// after its last one went (when a real group would already be freed).
class CountedGroup : public IServiceGroup {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* out) override {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override {
        if (references == 0)
            usedAfterLastRelease = true;
        return ULONG(++references);
    }
    STDMETHODIMP_(ULONG) Release() override {
        if (references == 0)
            usedAfterLastRelease = true;
        return ULONG(--references);
    }
    STDMETHODIMP_(void) RequestService() override {}
    STDMETHODIMP_(NTSTATUS) AddMember(PSERVICESINK) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(void) RemoveMember(PSERVICESINK) override {}
    STDMETHODIMP_(void) SupportDelayedService() override {}
    STDMETHODIMP_(void) RequestDelayedService(ULONGLONG) override {}
    STDMETHODIMP_(void) CancelDelayedService() override {}
    LONG references = 1; // the creator's
    bool usedAfterLastRelease = false;
};

TEST_F(AdapterTest, SettingTheGroupItHoldsKeepsItAlive) {
    CountedGroup group;
    PSCOADAPTER adapter = NewAdapter();
    adapter->SetWaveServiceGroup(&group);
    group.Release(); // the adapter's reference is now the only one
    adapter->SetWaveServiceGroup(&group);
    EXPECT_FALSE(group.usedAfterLastRelease);
    EXPECT_EQ(group.references, 1);
    EXPECT_EQ(adapter->Release(), 0u);
    EXPECT_EQ(group.references, 0);
    EXPECT_FALSE(group.usedAfterLastRelease);
}

TEST_F(AdapterTest, WavePortDestinationIsTheSlotTheDestructorReleases) {
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    PSCOADAPTER adapter = NewAdapter();
    PPORTWAVECYCLIC* slot = adapter->WavePortDestination();
    EXPECT_EQ(slot, &AsObject(adapter)->WavePort);
    ASSERT_EQ(port->QueryInterface(IID_IPortWaveCyclic, reinterpret_cast<PVOID*>(slot)),
              STATUS_SUCCESS);
    EXPECT_EQ(CountOf(port), 2u);
    EXPECT_EQ(adapter->Release(), 0u);
    EXPECT_EQ(port->Release(), 0u);
}

// The power operations are resident; object set-up is pageable and the
// verifier stops it above APC_LEVEL. The mixer operations wait for the
// mixer's mutex, so they run at PASSIVE_LEVEL, as their callers do; so does
// a change to a lower power state, which stores the levels in the registry
// (the port calls every change at PASSIVE_LEVEL). The wake stores nothing.
TEST_F(AdapterTest, PowerOperationsRunAtDispatchLevel) {
    FunctionalDevice device;
    PSCOADAPTER adapter = NewAdapter();
    ASSERT_EQ(adapter->Init(device.Fdo()), STATUS_SUCCESS);
    PADAPTERPOWERMANAGEMENT power = AsObject(adapter);
    adapter->SetVolume(TOPO_MIC_VOLUME, 0, -0x20000);
    adapter->SetMute(TOPO_MIC_MUTE, 1);
    adapter->SetMuxSource(3);
    EXPECT_EQ(adapter->GetVolume(TOPO_MIC_VOLUME, 0), -0x20000);
    EXPECT_EQ(adapter->GetMute(TOPO_MIC_MUTE), 1u);
    EXPECT_EQ(adapter->GetMuxSource(), 3u);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD1;
    power->PowerChangeState(state);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(power->QueryPowerChangeState(state), STATUS_SUCCESS);
    state.DeviceState = PowerDeviceD0;
    power->PowerChangeState(state);
    EXPECT_EQ(adapter->AddRef(), 2u);
    EXPECT_EQ(adapter->Release(), 1u);
    KeLowerIrql(old);
    adapter->Release();
}

using AdapterDeathTest = AdapterTest;

TEST_F(AdapterDeathTest, PageableOperationsStopAboveApcLevel) {
    PSCOADAPTER adapter = NewAdapter();
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            adapter->GetDeviceObject();
        },
        "STOP: 0x0000000A .*\n(.*\n)*.*pageable code GetDeviceObject");
    adapter->Release();
}

} // namespace
} // namespace sco_test
