// Property requests through the port's dispatch: the item is found by set
// and id in the filter's or the node's automation table, a verb the item
// does not declare is refused, and the handler gets the request the client
// described. And the filter description an inspector reads.
#include "fakes.h"

#include <chrono>
#include <thread>

namespace {

using fake::Seen;

// Starts a test with one client handle on the wave filter and one on the topology filter of a
// device the base fixture has already started. A failed open is a fatal failure in SetUp, so the
// test body does not go on to use a null filter.
class Properties : public fake::StartedDevice {
protected:
    void SetUp() override {
        StartedDevice::SetUp();
        ASSERT_EQ(portcls::KsFilter::Open(fdo, L"Wave", &wave), STATUS_SUCCESS);
        ASSERT_EQ(portcls::KsFilter::Open(fdo, L"Topology", &topology), STATUS_SUCCESS);
    }
    // The client handles are closed before the base fixture takes down the device they were opened
    // on. Were the base to run first, the handles would outlive that step and be destroyed only
    // with the fixture object.
    void TearDown() override {
        wave.reset();
        topology.reset();
        StartedDevice::TearDown();
    }
    std::unique_ptr<portcls::KsFilter> wave, topology;
};

TEST_F(Properties, AFilterItemGetsTheRequestAtPassiveLevel) {
    // The size goes both ways: on the call it is the room in the value, on return the number of
    // bytes answered. It has to be set again before it is reused for a request of another size.
    ULONG value = 0, size = sizeof(value);
    ASSERT_EQ(wave->Property(portcls::kFilterNode, KSPROPSETID_General,
                             KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET, &value, &size),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(Seen().calls, 1);
    EXPECT_EQ(Seen().node, portcls::kFilterNode);
    EXPECT_EQ(Seen().minorTarget, nullptr);
    EXPECT_EQ(Seen().verb, ULONG(KSPROPERTY_TYPE_GET));
    // A plain filter property is just the KSPROPERTY header, so nothing is left over to hand the
    // handler as instance data. The channel request in the next test shows the other case.
    EXPECT_EQ(Seen().instanceSize, 0u);
    EXPECT_EQ(Seen().irql, PASSIVE_LEVEL);
    // The major target is the miniport, as its wave-cyclic interface.
    PVOID miniport = nullptr;
    ASSERT_EQ(Seen().majorTarget->QueryInterface(IID_IMiniportWaveCyclic, &miniport),
              STATUS_SUCCESS);
    // The request's target pointer must itself be the wave-cyclic interface pointer. A handler
    // casts it straight to that interface, so another interface of the same object would not do.
    EXPECT_EQ(miniport, Seen().majorTarget);
    // QueryInterface took a reference, and this gives it back. Without it the miniport would stay
    // alive after the device lets go of it.
    static_cast<PUNKNOWN>(miniport)->Release();
}

TEST_F(Properties, ANodeItemGetsTheNodeAndTheChannel) {
    LONG level = 0;
    ULONG size = sizeof(level);
    // The request asks node 0 for channel 3. Only the get verb is passed here, and the topology
    // flag checked below is added on the way, because the request names a node.
    ASSERT_EQ(topology->ChannelProperty(0, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                        KSPROPERTY_TYPE_GET, 3, &level, &size),
              STATUS_SUCCESS);
    EXPECT_EQ(Seen().node, 0u);
    EXPECT_EQ(Seen().id, ULONG(KSPROPERTY_AUDIO_VOLUMELEVEL));
    // The verb as the client sent it: a handler must test bits, not compare.
    EXPECT_EQ(Seen().verb, ULONG(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY));
    ASSERT_EQ(Seen().instanceSize, 8u); // the channel and the reserved word
    LONG channel;
    // The instance data is kept as plain bytes, so the channel is copied out and not read through
    // a cast pointer. The channel is the first of the two 4-byte words.
    std::memcpy(&channel, Seen().instance.data(), sizeof(channel));
    EXPECT_EQ(channel, 3);

    ULONG newLevel = 77;
    size = sizeof(newLevel);
    ASSERT_EQ(topology->ChannelProperty(0, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                        KSPROPERTY_TYPE_SET, 0, &newLevel, &size),
              STATUS_SUCCESS);
    // The handler stored what it was given, so 77 here shows that the client's bytes had reached
    // the value buffer before the handler ran.
    EXPECT_EQ(fake::SetValue(), 77u);
}

// The request reaches the handler in the IRP it came in: a device control
// of IOCTL_KS_PROPERTY from user mode, its value and then its request
// captured into one system buffer, the request at the next 8 bytes.
TEST_F(Properties, TheHandlerGetsTheIrpWithTheBuffersCapturedAsKernelStreamingDoes) {
    LONG level = 0;
    ULONG size = sizeof(level);
    ASSERT_EQ(topology->ChannelProperty(0, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                        KSPROPERTY_TYPE_GET, 3, &level, &size),
              STATUS_SUCCESS);
    ASSERT_TRUE(Seen().irp);
    EXPECT_EQ(Seen().majorFunction, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(Seen().ioControlCode, ULONG(IOCTL_KS_PROPERTY));
    // The input is the whole request structure: 24 bytes of KSPROPERTY, 8 for the node id and its
    // reserved word, and 8 for the channel and its reserved word, 40 bytes together. The value
    // counts as output, even though both share one system buffer.
    EXPECT_EQ(Seen().inputLength, sizeof(KSNODEPROPERTY_AUDIO_CHANNEL));
    EXPECT_EQ(Seen().outputLength, sizeof(level));
    EXPECT_EQ(Seen().requestorMode, UserMode);
    EXPECT_TRUE(Seen().valueIsSystemBuffer);
    // The 4-byte value is padded to 8, the request starts there, and its instance data follows the
    // 32 bytes of KSNODEPROPERTY. The channel therefore lies 8 + 32 = 40 bytes from the start of
    // the buffer. Code that assumed the request came first would look in the wrong place.
    EXPECT_EQ(Seen().instanceOffset, ptrdiff_t(8 + sizeof(KSNODEPROPERTY)));
    // A get finds no client bytes in its value; a set finds the client's.
    EXPECT_EQ(Seen().valueOnEntry, std::vector<UCHAR>(4, km::kPoolFillByte));
    EXPECT_EQ(level, 0x1234);
    ULONG newLevel = 0x01020304;
    size = sizeof(newLevel);
    ASSERT_EQ(topology->ChannelProperty(0, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                        KSPROPERTY_TYPE_SET, 0, &newLevel, &size),
              STATUS_SUCCESS);
    // The number 0x01020304 is stored lowest byte first, so the handler sees 4, 3, 2, 1. Four
    // different bytes would also reveal a shifted or partial copy, which a small number such as 77
    // might hide.
    EXPECT_EQ(Seen().valueOnEntry, (std::vector<UCHAR>{4, 3, 2, 1}));
    // Both requests, the get and the set, must have given up their IRPs by the time the client has
    // its answer.
    EXPECT_EQ(km::LiveIrpCount(), 0u);
}

// Only what the handler answered goes back to the client, and nothing on
// an error.
TEST_F(Properties, TheClientGetsBackTheAnswerOnly) {
    // The buffer has room for two words and the handler answers one. The two patterns show which
    // bytes were copied back: the first is replaced, while the second must survive although it
    // lies inside the size the client offered.
    ULONG value[2] = {0xAAAAAAAA, 0xBBBBBBBB};
    ULONG size = sizeof(value);
    ASSERT_EQ(wave->Property(portcls::kFilterNode, KSPROPSETID_General,
                             KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET, value, &size),
              STATUS_SUCCESS);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(value[0], 0x1234u);
    EXPECT_EQ(value[1], 0xBBBBBBBBu);
    ULONG small = 0xCCCCCCCC;
    // Two bytes cannot hold the ULONG answer. The variable itself is 4 bytes long, so a copy made
    // in spite of the error would show as a changed pattern and not damage other memory.
    size = 2;
    EXPECT_EQ(wave->Property(portcls::kFilterNode, KSPROPSETID_General,
                             KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET, &small, &size),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, 0xCCCCCCCCu);
}

// Clears 8 bytes more than the request's value holds and then reports success. The status gives no
// hint of the overrun, so it has to be found by looking at the memory behind the value.
NTSTATUS NTAPI OverrunningHandler(PPCPROPERTY_REQUEST request) {
    std::memset(request->Value, 0, request->ValueSize + 8);
    return STATUS_SUCCESS;
}

TEST_F(Properties, AHandlerWritingPastItsValueStops) {
    // In this style the death test runs its statement in a freshly started copy of the test
    // program, which does not depend on forking a process that may have other threads. That copy
    // goes through SetUp and the lines above the statement again.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The handler is swapped inside the statement, so only the dying child has the overrunning
    // one. The client's array has 16 bytes but the size says 4, so the limit that counts is the 4
    // bytes requested, as the message repeats.
    EXPECT_DEATH(
        {
            fake::DriverWaveTables().filterItems[0].Handler = OverrunningHandler;
            ULONG value[4] = {};
            ULONG size = 4;
            wave->Property(portcls::kFilterNode, KSPROPSETID_General,
                           KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET, value, &size);
        },
        "STOP: 0x000000C4 \\(DRIVER_VERIFIER_DETECTED_VIOLATION\\)\n\\(0x00001013, .*wrote past "
        "its value buffer of 4 bytes");
}

// A handler that leaves with what it took still held: a mutex (the thread's
// APCs stay disabled) or a spin lock (the thread stays at DISPATCH_LEVEL).
// The request's return to the client is where the kernel stops it, whether
// or not anything later would trip over what was left.
KMUTEX g_handlerMutex;
KSPIN_LOCK g_handlerLock;
// The wait has no timeout, but the test initialises the mutex as free, so it returns at once with
// the mutex owned by the calling thread. Leaving without KeReleaseMutex is the point of this
// handler.
NTSTATUS NTAPI MutexKeepingHandler(PPCPROPERTY_REQUEST) {
    KeWaitForSingleObject(&g_handlerMutex, Executive, KernelMode, FALSE, nullptr);
    return STATUS_SUCCESS;
}
// Acquiring the lock raises the thread from PASSIVE_LEVEL to DISPATCH_LEVEL, which is 2, the
// number the expected message ends with. The old level is dropped on return, so nothing can lower
// it again.
NTSTATUS NTAPI SpinLockKeepingHandler(PPCPROPERTY_REQUEST) {
    KIRQL old;
    KeAcquireSpinLock(&g_handlerLock, &old);
    return STATUS_SUCCESS;
}

TEST_F(Properties, AHandlerThatReturnsHoldingALockStopsAtTheReturnToTheClient) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The locks are set up outside the death statement, yet the child has them too, because it
    // runs the test body from the start. Both must be initialised before a handler touches them.
    KeInitializeMutex(&g_handlerMutex, 0);
    KeInitializeSpinLock(&g_handlerLock);
    const struct {
        PCPFNPROPERTY_HANDLER handler;
        const char* stop;
    } cases[] = {
        {MutexKeepingHandler, "STOP: 0x00000001 \\(APC_INDEX_MISMATCH\\).*a property request "
                              "returned to its client still holding mutex at 0x"},
        {SpinLockKeepingHandler,
         "STOP: 0x0000004A \\(IRQL_GT_ZERO_AT_SYSTEM_SERVICE\\).*a property request returned "
         "to its client at IRQL 2"},
    };
    // Each case needs a child process of its own, since the first stop ends the process it happens
    // in. The parent only matches the child's output against the pattern.
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                fake::DriverWaveTables().filterItems[0].Handler = c.handler;
                ULONG value = 0;
                ULONG size = sizeof(value);
                wave->Property(portcls::kFilterNode, KSPROPSETID_General,
                               KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET, &value, &size);
            },
            c.stop);
    }
}

// The port does not serialise its clients: a handler that waits for a second
// request to reach the miniport sees it arrive while it still runs, whether
// that request comes on another handle or on the same one.
std::atomic<int> g_inside{0};
// The highest number of handlers seen inside at the same moment. Unlike g_inside, which falls back
// to 0 as handlers leave, it keeps its value until the test clears it.
std::atomic<int> g_mostInside{0};
std::atomic<bool> g_release{false};
// Counts itself in, records the peak, then waits for a second handler to arrive. It ends with an
// ordinary successful answer either way, so whether the two met is read from the peak and not from
// the status.
NTSTATUS NTAPI MeetingHandler(PPCPROPERTY_REQUEST request) {
    int now = ++g_inside;
    int most = g_mostInside.load();
    // Raises the peak without ever lowering it. A failed exchange reloads the current peak into
    // most, so the condition is tested afresh. If the handler that counted 2 stores first, the one
    // that counted 1 finds 1 > 2 false and leaves the 2 alone.
    while (now > most && !g_mostInside.compare_exchange_weak(most, now)) {
    }
    // Long enough for the other request to come in on any machine; a port
    // that serialises makes the first one wait the whole time.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The wait looks at the peak and not at the current count. Once two have met, the faster one
    // may leave before the slower one looks again, and a count back at 1 would keep the slower one
    // waiting for nothing.
    while (g_mostInside.load() < 2 && !g_release.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    --g_inside;
    *static_cast<PULONG>(request->Value) = 7;
    // The handler reports how many bytes it answered, and this is the number the client gets back
    // as its size.
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

TEST_F(Properties, RequestsRunTheirHandlersAtOnce) {
    fake::DriverWaveTables().filterItems[0].Handler = MeetingHandler;
    std::unique_ptr<portcls::KsFilter> second;
    ASSERT_EQ(portcls::KsFilter::Open(fdo, L"Wave", &second), STATUS_SUCCESS);
    // The first pass uses two handles and the second uses one, so a lock held per filter handle
    // would pass the first and fail the second.
    for (bool sameHandle : {false, true}) {
        SCOPED_TRACE(sameHandle ? "one handle" : "two handles");
        // Both are cleared while no request is running. A peak of 2 left from the first pass would
        // let the second pass succeed with no meeting at all, and a release left set would send
        // the handlers out before they could meet.
        g_mostInside = 0;
        g_release = false;
        // Runs on a thread of its own with its own value and size, so the two requests share
        // nothing in the client but the filter, when that is the same. The status is written
        // through the pointer and may be read only after the join.
        auto ask = [&](portcls::KsFilter* filter, NTSTATUS* status) {
            ULONG value = 0, size = sizeof(value);
            *status = filter->Property(portcls::kFilterNode, KSPROPSETID_General,
                                       KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET, &value,
                                       &size);
            g_release = true; // a serialising port lets the other one in only now
        };
        // Starting from STATUS_PENDING means a thread that never stored its result cannot be
        // mistaken for one that succeeded.
        NTSTATUS first = STATUS_PENDING, other = STATUS_PENDING;
        std::thread a(ask, wave.get(), &first);
        std::thread b(ask, sameHandle ? wave.get() : second.get(), &other);
        a.join();
        b.join();
        EXPECT_EQ(first, STATUS_SUCCESS);
        EXPECT_EQ(other, STATUS_SUCCESS);
        EXPECT_EQ(g_mostInside.load(), 2);
    }
}

// What a handler uses stays while it runs: a removal that comes meanwhile
// waits for it, then finds the device's clients gone.
std::atomic<bool> g_handlerIn{false};
// Announces that it is inside, then stays until the test releases it. The miniport is compared
// only after the release, when the removal has already been asked for, so the check covers the
// stretch in which a removal that did not wait would have destroyed it.
NTSTATUS NTAPI HeldHandler(PPCPROPERTY_REQUEST request) {
    g_handlerIn = true;
    while (!g_release.load())
        std::this_thread::yield();
    // The miniport is the request's, and still whole.
    EXPECT_EQ(static_cast<PUNKNOWN>(fake::LastWaveMiniport()), request->MajorTarget);
    *static_cast<PULONG>(request->Value) = 7;
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

TEST_F(Properties, ARemovalWaitsForTheHandlersInFlight) {
    fake::DriverWaveTables().filterItems[0].Handler = HeldHandler;
    g_handlerIn = false;
    g_release = false;
    NTSTATUS asked = STATUS_PENDING;
    std::thread client([&] {
        ULONG value = 0, size = sizeof(value);
        asked = wave->Property(portcls::kFilterNode, KSPROPSETID_General,
                               KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET, &value, &size);
    });
    // The removal may start only once the request is inside the handler. Started earlier, it could
    // win the race, and the request would then be turned away with nothing in flight to wait for.
    while (!g_handlerIn.load())
        std::this_thread::yield();
    std::atomic<bool> removed{false};
    std::thread removal([&] {
        EXPECT_EQ(portcls::RemoveDevice(fdo), STATUS_SUCCESS);
        removed = true;
    });
    // This gives a removal that does not wait the time to finish and be noticed. A slow machine
    // cannot cause a false failure here, because a removal that does wait cannot finish before the
    // release further down, however long the pause is.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(removed.load());
    EXPECT_NE(fake::LastWaveMiniport(), nullptr);
    // The release has to come before both joins: the client is held by the handler and the removal
    // is held by the client's request.
    g_release = true;
    client.join();
    removal.join();
    EXPECT_EQ(asked, STATUS_SUCCESS);
    // With the handler gone the removal runs to its end, and the miniport is destroyed. The same
    // query gave a live object while the handler was still held.
    EXPECT_EQ(fake::LastWaveMiniport(), nullptr);
    ULONG value = 0, size = sizeof(value);
    // The client still holds its filter handle after the device is gone. The handle stays usable
    // as an object, and a request on it is answered with an error instead of reaching a handler.
    EXPECT_EQ(wave->Property(portcls::kFilterNode, KSPROPSETID_General,
                             KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET, &value, &size),
              STATUS_DEVICE_REMOVED);
}

TEST_F(Properties, ASizeQueryHasNoValueBufferAndReportsTheSize) {
    ULONG size = 0;
    // A null value with size 0 asks how much room the answer needs. The reply is
    // STATUS_BUFFER_OVERFLOW with the size set to 4, and not STATUS_BUFFER_TOO_SMALL, which is
    // kept for a buffer that exists but is too short.
    EXPECT_EQ(topology->Property(0, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES,
                                 KSPROPERTY_TYPE_GET, nullptr, &size),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_FALSE(Seen().valuePresent);
    EXPECT_EQ(Seen().valueSize, 0u);
    EXPECT_EQ(size, 4u);
}

// One request that must be turned away and the status it must get. The name becomes part of the
// test's name, and onTopology picks the filter the request goes to.
struct Refusal {
    const char* name;
    bool onTopology;
    ULONG node;
    const GUID* set;
    ULONG id;
    ULONG verb;
    NTSTATUS expected;
};

// The status tells how far the lookup got. A table with no item of the set gives
// STATUS_PROPSET_NOT_FOUND, a known set without the id gives STATUS_NOT_FOUND, and a matching item
// that does not declare the verb gives STATUS_INVALID_DEVICE_REQUEST. That last one also answers a
// node number past the end, such as 9 on a filter with two nodes.
const Refusal kRefusals[] = {
    {"NoFilterItems", true, portcls::kFilterNode, &KSPROPSETID_Audio, 4, KSPROPERTY_TYPE_GET,
     STATUS_PROPSET_NOT_FOUND},
    {"NodeWithoutItems", true, 1, &KSPROPSETID_Audio, 13, KSPROPERTY_TYPE_GET,
     STATUS_PROPSET_NOT_FOUND},
    {"OtherSet", true, 0, &KSPROPSETID_General, 4, KSPROPERTY_TYPE_GET, STATUS_PROPSET_NOT_FOUND},
    {"OtherId", true, 0, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET,
     STATUS_NOT_FOUND},
    {"UndeclaredSet", true, 0, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES,
     KSPROPERTY_TYPE_SET, STATUS_INVALID_DEVICE_REQUEST},
    {"UndeclaredBasicSupport", true, 0, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES,
     KSPROPERTY_TYPE_BASICSUPPORT, STATUS_INVALID_DEVICE_REQUEST},
    {"NoVerb", true, 0, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 0,
     STATUS_INVALID_DEVICE_REQUEST},
    {"UnknownVerb", true, 0, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SETSUPPORT, STATUS_INVALID_DEVICE_REQUEST},
    {"NodeOutOfRange", true, 9, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     KSPROPERTY_TYPE_GET, STATUS_INVALID_DEVICE_REQUEST},
    {"WaveSetOfAGetItem", false, portcls::kFilterNode, &KSPROPSETID_General, 0, KSPROPERTY_TYPE_SET,
     STATUS_INVALID_DEVICE_REQUEST},
};

class Refusals : public Properties, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, TheHandlerIsNotCalled) {
    const Refusal& r = GetParam();
    ULONG value = 0, size = sizeof(value);
    portcls::KsFilter* filter = r.onTopology ? topology.get() : wave.get();
    // The value is real and 4 bytes long, so the refusal has to come from the node, set, id or
    // verb of the row and not from a missing buffer.
    EXPECT_EQ(filter->Property(r.node, *r.set, r.id, r.verb, &value, &size), r.expected);
    EXPECT_FALSE(portcls::LastError().empty());
    EXPECT_EQ(Seen().calls, 0);
}

INSTANTIATE_TEST_SUITE_P(All, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                             // The test framework accepts only letters, digits and underscores in
                             // these names and requires them to be unique, so a new row needs a
                             // name of that form.
                             return info.param.name;
                         });

TEST_F(Properties, MalformedRequestsAreRefused) {
    // The zeroed structure leaves the node id at 0, which is the volume node that has the item
    // asked for. Only the length and the value pointer are wrong in the calls below.
    KSNODEPROPERTY request{};
    request.Property.Set = KSPROPSETID_Audio;
    request.Property.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
    request.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
    ULONG value = 0, size = sizeof(value);
    // One byte short of a KSPROPERTY, so not even the set, id and flags are complete.
    EXPECT_EQ(topology->RawProperty(&request, sizeof(KSPROPERTY) - 1, &value, &size),
              STATUS_INVALID_BUFFER_SIZE);
    // This is a complete KSPROPERTY, but its topology flag promises a node id behind it. The check
    // therefore has to depend on the flags: the same length is accepted for a property of the
    // filter itself.
    EXPECT_EQ(topology->RawProperty(&request, sizeof(KSPROPERTY), &value, &size),
              STATUS_INVALID_BUFFER_SIZE);
    // The size was set to 4 and the test has not put it back to 0, so this is no size query, and a
    // null value contradicts it.
    EXPECT_EQ(topology->RawProperty(&request, sizeof(request), nullptr, &size),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Seen().calls, 0);
    // The same header, whole, reaches the item with no instance data.
    EXPECT_EQ(topology->RawProperty(&request, sizeof(request), &value, &size), STATUS_SUCCESS);
    EXPECT_EQ(Seen().instanceSize, 0u);
}

TEST_F(Properties, OnlyRegisteredFiltersOpen) {
    std::unique_ptr<portcls::KsFilter> none;
    EXPECT_EQ(portcls::KsFilter::Open(fdo, L"wave2", &none), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(none, nullptr);
}

TEST_F(Properties, TheDescriptionShowsPinsNodesConnectionsAndItems) {
    portcls::FilterDescription w = wave->Describe();
    EXPECT_TRUE(w.waveCyclic);
    // The count is asserted fatally because the lines below index the pins, and a shorter list
    // would be read past its end.
    ASSERT_EQ(w.pins.size(), 4u);
    EXPECT_EQ(w.pins[0].dataFlow, KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(w.pins[2].communication, KSPIN_COMMUNICATION_SINK);
    EXPECT_EQ(w.pins[2].maxFilterInstances, 1u);
    ASSERT_EQ(w.pins[2].dataRanges.size(), 1u);
    EXPECT_TRUE(w.pins[2].dataRanges[0].audio);
    EXPECT_EQ(w.pins[2].dataRanges[0].maximumSampleFrequency, 8000u);
    EXPECT_FALSE(w.pins[1].dataRanges[0].audio);
    EXPECT_TRUE(IsEqualGUID(w.pins[1].dataRanges[0].subFormat, KSDATAFORMAT_SUBTYPE_ANALOG));
    ASSERT_EQ(w.properties.size(), 1u);
    // The item declares get and basic support but not set. That is why the WaveSetOfAGetItem row
    // above expects its set to be refused.
    EXPECT_EQ(w.properties[0].flags,
              ULONG(PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT));
    EXPECT_EQ(w.nodes.size(), 2u);
    EXPECT_EQ(w.connections.size(), 4u);
    EXPECT_EQ(w.physicalConnections.size(), 2u);

    portcls::FilterDescription t = topology->Describe();
    EXPECT_FALSE(t.waveCyclic);
    ASSERT_EQ(t.nodes.size(), 2u);
    EXPECT_TRUE(IsEqualGUID(t.nodes[0].type, KSNODETYPE_VOLUME));
    EXPECT_TRUE(t.nodes[0].hasName);
    // The volume node carries two items and the other node none. The refusal rows rely on this
    // when they ask node 1 and expect that no set is found.
    EXPECT_EQ(t.nodes[0].properties.size(), 2u);
    EXPECT_TRUE(t.nodes[1].properties.empty());
    EXPECT_FALSE(t.nodes[1].hasName);
}

// ---------------------------------------------------------------- the port's pin properties

// A KSP_PIN request for `pin`, then `extra` bytes of instance data.
std::vector<UCHAR> PinRequest(ULONG id, ULONG pin, const std::vector<UCHAR>& extra = {}) {
    KSP_PIN request{};
    request.Property.Set = KSPROPSETID_Pin;
    request.Property.Id = id;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.PinId = pin;
    std::vector<UCHAR> bytes(sizeof(request) + extra.size());
    std::memcpy(bytes.data(), &request, sizeof(request));
    // An empty vector may return a null pointer from data(), which memcpy must not be given even
    // for a length of 0.
    if (!extra.empty())
        std::memcpy(bytes.data() + sizeof(request), extra.data(), extra.size());
    return bytes;
}

// Sends pin properties as raw bytes, since their request is a KSP_PIN and not the plain or node
// form that Property builds. Ask returns the status for tests of refusals, while Get expects
// success and returns the value.
class PinProperties : public Properties {
protected:
    // A null filter stands for the wave filter, which most callers want. The size is in and out as
    // in RawProperty, and extra is placed directly behind the KSP_PIN.
    NTSTATUS Ask(ULONG id, ULONG pin, void* value, ULONG* size,
                 const std::vector<UCHAR>& extra = {}, portcls::KsFilter* filter = nullptr) {
        std::vector<UCHAR> request = PinRequest(id, pin, extra);
        return (filter ? filter : wave.get())
            ->RawProperty(request.data(), ULONG(request.size()), value, size);
    }
    // For answers of a fixed size only: T is filled as raw bytes, and the answered size must equal
    // sizeof(T). Failures are reported with EXPECT because ASSERT returns without a value and
    // cannot be used in a function that returns one. After a failure the caller gets whatever is
    // in the value.
    template <class T>
    T Get(ULONG id, ULONG pin, portcls::KsFilter* filter = nullptr) {
        T value{};
        ULONG size = sizeof(value);
        EXPECT_EQ(Ask(id, pin, &value, &size, {}, filter), STATUS_SUCCESS) << portcls::LastError();
        EXPECT_EQ(size, sizeof(value));
        return value;
    }
};

TEST_F(PinProperties, ThePortAnswersWhatTheDescriptorSaysWithoutTheMiniport) {
    ULONG types = 0, size = sizeof(types);
    // The number of pins belongs to the filter and not to a pin, so this request ends after the
    // KSPROPERTY. The same short form is refused for a property that needs a pin number.
    KSPROPERTY plain{};
    plain.Set = KSPROPSETID_Pin;
    plain.Id = KSPROPERTY_PIN_CTYPES;
    plain.Flags = KSPROPERTY_TYPE_GET;
    ASSERT_EQ(wave->RawProperty(&plain, sizeof(plain), &types, &size), STATUS_SUCCESS);
    EXPECT_EQ(types, 4u);
    EXPECT_EQ(Get<KSPIN_DATAFLOW>(KSPROPERTY_PIN_DATAFLOW, 0), KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(Get<KSPIN_DATAFLOW>(KSPROPERTY_PIN_DATAFLOW, 2), KSPIN_DATAFLOW_IN);
    EXPECT_EQ(Get<KSPIN_COMMUNICATION>(KSPROPERTY_PIN_COMMUNICATION, 1), KSPIN_COMMUNICATION_NONE);
    EXPECT_EQ(Get<KSPIN_COMMUNICATION>(KSPROPERTY_PIN_COMMUNICATION, 2), KSPIN_COMMUNICATION_SINK);
    EXPECT_TRUE(IsEqualGUID(Get<GUID>(KSPROPERTY_PIN_CATEGORY, 3), KSCATEGORY_AUDIO));
    EXPECT_EQ(Get<ULONG>(KSPROPERTY_PIN_NECESSARYINSTANCES, 2), 0u);
    // The topology port answers for its pins too.
    EXPECT_EQ(Get<KSPIN_DATAFLOW>(KSPROPERTY_PIN_DATAFLOW, 0, topology.get()), KSPIN_DATAFLOW_IN);
    // No property handler of the driver ran for any of the requests above, so the answers came
    // from the descriptors alone.
    EXPECT_EQ(Seen().calls, 0);
}

TEST_F(PinProperties, InstanceCountsFollowThePinsOpenPerFilterAndOnTheSubdevice) {
    std::unique_ptr<portcls::KsFilter> other;
    ASSERT_EQ(portcls::KsFilter::Open(fdo, L"Wave", &other), STATUS_SUCCESS);
    auto counts = [&](ULONG id, portcls::KsFilter* f) {
        // Pin 2 is the streaming pin, whose descriptor allows one instance per filter. That is the
        // possible count of 1 in the pairs below.
        KSPIN_CINSTANCES c = Get<KSPIN_CINSTANCES>(id, 2, f);
        return std::pair<ULONG, ULONG>(c.PossibleCount, c.CurrentCount);
    };
    using Counts = std::pair<ULONG, ULONG>;
    EXPECT_EQ(counts(KSPROPERTY_PIN_CINSTANCES, wave.get()), Counts(1, 0));
    KSDATAFORMAT_WAVEFORMATEX format = portcls::MakePcmFormat();
    std::unique_ptr<portcls::KsPin> pin;
    ASSERT_EQ(wave->CreatePin(2, &format.DataFormat, &pin), STATUS_SUCCESS);
    EXPECT_EQ(counts(KSPROPERTY_PIN_CINSTANCES, wave.get()), Counts(1, 1));
    // The pin was opened through the first handle, so this handle still counts 0 for itself. The
    // global count on the next line covers the whole subdevice and shows 1 through either handle.
    EXPECT_EQ(counts(KSPROPERTY_PIN_CINSTANCES, other.get()), Counts(1, 0));
    EXPECT_EQ(counts(KSPROPERTY_PIN_GLOBALCINSTANCES, other.get()), Counts(1, 1));
    // The count must fall when the pin is closed and not when its object is destroyed: the pointer
    // still holds the object at the next check.
    pin->Close();
    EXPECT_EQ(counts(KSPROPERTY_PIN_GLOBALCINSTANCES, other.get()), Counts(1, 0));
}

// One pin request the port must refuse or answer only with a size. A valueSize of 0 sends a null
// value, and answeredSize is what the client's size must hold afterwards.
struct PinRefusal {
    const char* name;
    ULONG id;
    ULONG pin;
    ULONG verb;
    ULONG valueSize;
    bool shortRequest; // a KSPROPERTY without the pin number
    NTSTATUS expected;
    ULONG answeredSize;
};

// Pin 4 is the first number past the four pins, 0 to 3. A KSPIN_CINSTANCES is two ULONGs, so the
// size query is told 8 and an offer of 4 is too small. In the ASet and Unmodelled rows the
// client's size comes back as it was sent, 4 and 16.
const PinRefusal kPinRefusals[] = {
    {"NoSuchPin", KSPROPERTY_PIN_DATAFLOW, 4, KSPROPERTY_TYPE_GET, 4, false,
     STATUS_INVALID_PARAMETER, 0},
    {"NoPinNumber", KSPROPERTY_PIN_DATAFLOW, 0, KSPROPERTY_TYPE_GET, 4, true,
     STATUS_INVALID_BUFFER_SIZE, 0},
    {"ASet", KSPROPERTY_PIN_DATAFLOW, 0, KSPROPERTY_TYPE_SET, 4, false,
     STATUS_INVALID_DEVICE_REQUEST, 4},
    {"SizeQuery", KSPROPERTY_PIN_CINSTANCES, 0, KSPROPERTY_TYPE_GET, 0, false,
     STATUS_BUFFER_OVERFLOW, 8},
    {"TooSmall", KSPROPERTY_PIN_CINSTANCES, 0, KSPROPERTY_TYPE_GET, 4, false,
     STATUS_BUFFER_TOO_SMALL, 0},
    {"NoCategory", KSPROPERTY_PIN_CATEGORY, 0, KSPROPERTY_TYPE_GET, 16, false, STATUS_NOT_FOUND, 0},
    // Not answered by the port, and the miniport has no item of the set.
    {"Unmodelled", KSPROPERTY_PIN_NAME, 0, KSPROPERTY_TYPE_GET, 16, false, STATUS_NOT_FOUND, 16},
};

class PinRefusals : public PinProperties, public ::testing::WithParamInterface<PinRefusal> {};

TEST_P(PinRefusals, AreAnsweredByThePort) {
    const PinRefusal& r = GetParam();
    // Takes the category away from pin 0 so that the NoCategory row has a pin without one. The
    // other rows do not ask for a category, so they are not affected.
    fake::DriverWaveTables().pins[0].KsPinDescriptor.Category = nullptr;
    std::vector<UCHAR> request = PinRequest(r.id, r.pin);
    // The request is a vector of bytes, so its header is copied out, given the row's verb and
    // copied back, which avoids treating the bytes as a structure in place.
    KSPROPERTY head;
    std::memcpy(&head, request.data(), sizeof(head));
    head.Flags = r.verb;
    std::memcpy(request.data(), &head, sizeof(head));
    // Cuts off the pin number and what follows it, leaving a valid KSPROPERTY that is too short
    // for a pin property.
    if (r.shortRequest)
        request.resize(sizeof(KSPROPERTY));
    UCHAR value[16] = {};
    ULONG size = r.valueSize;
    EXPECT_EQ(
        wave->RawProperty(request.data(), ULONG(request.size()), size ? value : nullptr, &size),
        r.expected)
        << portcls::LastError();
    EXPECT_EQ(size, r.answeredSize);
}

INSTANTIATE_TEST_SUITE_P(All, PinRefusals, ::testing::ValuesIn(kPinRefusals),
                         [](const ::testing::TestParamInfo<PinRefusal>& info) {
                             return info.param.name;
                         });

// The ranges come as a KSMULTIPLE_ITEM with each range on an 8-byte
// boundary, and the list answers every buffer size the way a sized list
// does.
TEST_F(PinProperties, DataRangesAreAListOfTheDescriptorsRanges) {
    // The list is its 8-byte header plus the one range rounded up to a multiple of 8. Adding 7 and
    // clearing the low three bits turns 84 into 88 and leaves 88 as it is.
    const ULONG total = sizeof(KSMULTIPLE_ITEM) + ((sizeof(KSDATARANGE_AUDIO) + 7) & ~7u);
    // The 8 extra bytes and the fill pattern make a write past the end of the list visible in the
    // last check.
    std::vector<UCHAR> value(total + 8, 0xEE);
    ULONG size = 0;
    EXPECT_EQ(Ask(KSPROPERTY_PIN_DATARANGES, 2, nullptr, &size), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(size, total);
    // Room for one ULONG is a valid request here: it gets only the list's total size. The bytes
    // behind it still hold the fill pattern, so Count in the copied header means nothing yet and
    // is not checked.
    size = sizeof(ULONG);
    ASSERT_EQ(Ask(KSPROPERTY_PIN_DATARANGES, 2, value.data(), &size), STATUS_SUCCESS);
    KSMULTIPLE_ITEM header;
    std::memcpy(&header, value.data(), sizeof(header));
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(header.Size, total);
    size = sizeof(KSMULTIPLE_ITEM);
    ASSERT_EQ(Ask(KSPROPERTY_PIN_DATARANGES, 2, value.data(), &size), STATUS_SUCCESS);
    std::memcpy(&header, value.data(), sizeof(header));
    EXPECT_EQ(header.Count, 1u);
    // Twenty bytes hold the header but not the range behind it. Only 4 bytes, the header or the
    // full list are served, and a length in between is refused rather than answered with a cut
    // range.
    size = 20;
    EXPECT_EQ(Ask(KSPROPERTY_PIN_DATARANGES, 2, value.data(), &size), STATUS_BUFFER_TOO_SMALL);
    size = ULONG(value.size());
    ASSERT_EQ(Ask(KSPROPERTY_PIN_DATARANGES, 2, value.data(), &size), STATUS_SUCCESS);
    EXPECT_EQ(size, total);
    EXPECT_EQ(std::memcmp(value.data() + sizeof(KSMULTIPLE_ITEM), &fake::DriverWaveTables().pcm,
                          sizeof(KSDATARANGE_AUDIO)),
              0);
    EXPECT_EQ(value[total], 0xEE); // nothing past the answer
}

// ---------------------------------------------------------------- data intersection

KSDATARANGE_AUDIO WideRange() {
    KSDATARANGE_AUDIO range{};
    // FormatSize covers the audio fields as well as the plain range. It tells a reader how far
    // this range extends and where the next one starts, so a wrong value misplaces everything
    // after it.
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = 8;
    range.MinimumBitsPerSample = 8;
    range.MaximumBitsPerSample = 32;
    range.MinimumSampleFrequency = 4000;
    range.MaximumSampleFrequency = 96000;
    return range;
}

// The client's ranges after the KSP_PIN: a KSMULTIPLE_ITEM, each range on
// an 8-byte boundary.
std::vector<UCHAR> RangeList(const std::vector<KSDATARANGE_AUDIO>& ranges) {
    std::vector<UCHAR> list(sizeof(KSMULTIPLE_ITEM));
    for (const KSDATARANGE_AUDIO& r : ranges) {
        size_t at = list.size();
        // Growing the vector fills the new bytes with zeros, so the padding is defined. The
        // position is kept as an offset because growing may move the storage.
        list.resize(at + ((r.DataRange.FormatSize + 7) & ~7u));
        // The smaller of the two sizes is copied. A range that declares itself a plain KSDATARANGE
        // leaves its audio fields out, and one that claims more than the structure does not make
        // the copy read beyond it.
        std::memcpy(list.data() + at, &r, std::min<size_t>(sizeof(r), r.DataRange.FormatSize));
    }
    // The header is written last because its size counts the header and the padded ranges, which
    // is known only once they are in place.
    KSMULTIPLE_ITEM header{ULONG(list.size()), ULONG(ranges.size())};
    std::memcpy(list.data(), &header, sizeof(header));
    return list;
}

// Asks for a data intersection on pin 2 with the given range list as the instance data. A null
// format with size 0 is a query for the size needed.
class Intersections : public PinProperties {
protected:
    NTSTATUS Intersect(const std::vector<UCHAR>& list, KSDATAFORMAT_WAVEFORMATEX* out,
                       ULONG* size) {
        return Ask(KSPROPERTY_PIN_DATAINTERSECTION, 2, out, size, list);
    }
};

// With the miniport's answer STATUS_NOT_IMPLEMENTED the port's default
// picks a format inside both ranges, and that format makes a pin.
TEST_F(Intersections, ThePortsDefaultPicksAFormatInsideBothRanges) {
    // This is a reference to the driver's own range, so the changes widen what pin 2 supports.
    // They must come before the first request, which compares the client's range with it.
    KSDATARANGE_AUDIO& pcm = fake::DriverWaveTables().pcm;
    pcm.MaximumChannels = 2;
    pcm.MinimumBitsPerSample = 8;
    pcm.MaximumSampleFrequency = 48000;
    KSDATARANGE_AUDIO client = WideRange();
    client.MaximumSampleFrequency = 16000;
    KSDATAFORMAT_WAVEFORMATEX format;
    ULONG size = 0;
    EXPECT_EQ(Intersect(RangeList({client}), nullptr, &size), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(size, sizeof(format));
    size = sizeof(format) - 1;
    EXPECT_EQ(Intersect(RangeList({client}), &format, &size), STATUS_BUFFER_TOO_SMALL);
    size = sizeof(format);
    ASSERT_EQ(Intersect(RangeList({client}), &format, &size), STATUS_SUCCESS)
        << portcls::LastError();
    EXPECT_EQ(size, sizeof(format));
    EXPECT_EQ(format.DataFormat.FormatSize, sizeof(format));
    EXPECT_TRUE(IsEqualGUID(format.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    EXPECT_TRUE(IsEqualGUID(format.DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
    EXPECT_EQ(format.WaveFormatEx.wFormatTag, WAVE_FORMAT_PCM);
    // The result takes the smaller of the two upper limits: min(2, 8) = 2 channels and min(48000,
    // 16000) = 16000 samples a second. At 16 bits a frame is 2 * 2 = 4 bytes, and a second is
    // 16000 * 4 = 64000 bytes.
    EXPECT_EQ(format.WaveFormatEx.nChannels, 2);
    EXPECT_EQ(format.WaveFormatEx.wBitsPerSample, 16);
    EXPECT_EQ(format.WaveFormatEx.nSamplesPerSec, 16000u);
    EXPECT_EQ(format.WaveFormatEx.nBlockAlign, 4);
    EXPECT_EQ(format.WaveFormatEx.nAvgBytesPerSec, 64000u);
    EXPECT_EQ(format.DataFormat.SampleSize, 4u);
    ASSERT_EQ(fake::LastWaveMiniport()->intersections.size(), 3u); // each call asked it first
    EXPECT_EQ(fake::LastWaveMiniport()->intersections[2].pin, 2u);
    EXPECT_EQ(fake::LastWaveMiniport()->intersections[2].capacity, sizeof(format));
    std::unique_ptr<portcls::KsPin> pin;
    EXPECT_EQ(wave->CreatePin(2, &format.DataFormat, &pin), STATUS_SUCCESS);
}

TEST_F(Intersections, TheMiniportsAnswerStandsAndItsNoMatchIsFinal) {
    fake::WaveMiniport* miniport = fake::LastWaveMiniport();
    KSDATAFORMAT_WAVEFORMATEX answer = portcls::MakePcmFormat();
    miniport->intersectionStatus = STATUS_SUCCESS;
    miniport->intersectionAnswer.assign(reinterpret_cast<UCHAR*>(&answer),
                                        reinterpret_cast<UCHAR*>(&answer) + sizeof(answer));
    // The float range's GUIDs meet none of the pin's: the miniport never
    // sees it, and the PCM range after it is the one asked.
    KSDATARANGE_AUDIO flt = WideRange();
    flt.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    KSDATARANGE_AUDIO wildcard{};
    // The declared size is that of a plain KSDATARANGE, so RangeList sends only that part, and the
    // zeroed channel, bit and rate fields never reach the port.
    wildcard.DataRange.FormatSize = sizeof(KSDATARANGE); // a plain range of wildcards
    KSDATAFORMAT_WAVEFORMATEX format{};
    ULONG size = sizeof(format);
    ASSERT_EQ(Intersect(RangeList({flt, wildcard}), &format, &size), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&format, &answer, sizeof(answer)), 0);
    ASSERT_EQ(miniport->intersections.size(), 1u);
    // The size shows which of the two ranges the miniport was given: the float one carries the
    // larger audio size. The wildcard has no channel limit, so the 1 on the next line belongs to
    // the pin's own range that came with it.
    EXPECT_EQ(miniport->intersections[0].clientFormatSize, sizeof(KSDATARANGE));
    EXPECT_EQ(miniport->intersections[0].rangeMaximumChannels, 1u);

    // STATUS_NOT_IMPLEMENTED hands the choice to the port's default, but STATUS_NO_MATCH is an
    // answer. The client gets it with a size of 0, and the default is not tried.
    miniport->intersectionStatus = STATUS_NO_MATCH;
    size = sizeof(format);
    EXPECT_EQ(Intersect(RangeList({WideRange()}), &format, &size), STATUS_NO_MATCH);
    EXPECT_EQ(size, 0u);
}

// A miniport that says it wrote more than the buffer it was given holds has
// written past it.
TEST_F(Intersections, AnAnswerLargerThanItsBufferStops) {
    fake::WaveMiniport* miniport = fake::LastWaveMiniport();
    KSDATAFORMAT_WAVEFORMATEX answer = portcls::MakePcmFormat();
    miniport->intersectionStatus = STATUS_SUCCESS;
    miniport->intersectionAnswer.assign(reinterpret_cast<UCHAR*>(&answer),
                                        reinterpret_cast<UCHAR*>(&answer) + sizeof(answer));
    // The miniport now reports 8 bytes more than its answer has, while the buffer it gets is
    // exactly the size of one format.
    miniport->intersectionOverstated = 8;
    KSDATAFORMAT_WAVEFORMATEX format{};
    ULONG size = sizeof(format);
    // The pattern is put together at run time so that its two numbers follow the size of the
    // structure: the reported length first, then the room there was.
    const std::string stop =
        "STOP: 0x000000C4 \\(DRIVER_VERIFIER_DETECTED_VIOLATION\\)\n\\(0x00001014, .*"
        "a format of " +
        std::to_string(sizeof(format) + 8) + " bytes into a buffer of " +
        std::to_string(sizeof(format));
    EXPECT_DEATH(Intersect(RangeList({WideRange()}), &format, &size), stop);
}

struct BadIntersection {
    const char* name;
    // Edits a well-formed list in place, so a row spoils one thing only. The lambdas in the table
    // capture nothing, which is what lets them convert to a plain function pointer.
    void (*damage)(std::vector<UCHAR>& list);
    NTSTATUS expected;
};

// The edits touch the lowest byte of a little-endian field: byte 0 is the list's size, byte 4 its
// count and byte 8 the first range's FormatSize. Adding 8 to a list of 96 bytes claims 104 where
// 96 were sent, and a FormatSize of 16 is less than a plain KSDATARANGE.
const BadIntersection kBadIntersections[] = {
    {"NoList", [](std::vector<UCHAR>& l) { l.clear(); }, STATUS_INVALID_BUFFER_SIZE},
    {"SizeBeyondTheRequest", [](std::vector<UCHAR>& l) { l[0] += 8; }, STATUS_INVALID_BUFFER_SIZE},
    {"MoreRangesThanTheList", [](std::vector<UCHAR>& l) { l[4] = 2; }, STATUS_INVALID_PARAMETER},
    {"RangeBeyondTheList", [](std::vector<UCHAR>& l) { l[8] += 16; }, STATUS_INVALID_PARAMETER},
    {"RangeShorterThanARange", [](std::vector<UCHAR>& l) { l[8] = 16; }, STATUS_INVALID_PARAMETER},
    // The default handler finds no rate both allow.
    {"DisjointRates",
     [](std::vector<UCHAR>& l) {
         KSDATARANGE_AUDIO r = WideRange();
         // Equal limits leave a single rate, 44100, while the driver's range ends at 8000. The
         // list itself is well formed, so this row gets through the checks that stop the others.
         r.MinimumSampleFrequency = r.MaximumSampleFrequency = 44100;
         std::memcpy(l.data() + sizeof(KSMULTIPLE_ITEM), &r, sizeof(r));
     },
     STATUS_NO_MATCH},
};

class BadIntersections : public Intersections,
                         public ::testing::WithParamInterface<BadIntersection> {};

TEST_P(BadIntersections, AreRefused) {
    std::vector<UCHAR> list = RangeList({WideRange()});
    GetParam().damage(list);
    KSDATAFORMAT_WAVEFORMATEX format{};
    ULONG size = sizeof(format);
    EXPECT_EQ(Intersect(list, &format, &size), GetParam().expected) << portcls::LastError();
    EXPECT_FALSE(portcls::LastError().empty());
    // A damaged list has to be refused before the miniport sees it. Disjoint rates are no damage:
    // the miniport is asked first and the default then finds nothing, so its record is not empty
    // in that case.
    if (GetParam().expected != STATUS_NO_MATCH) {
        EXPECT_TRUE(fake::LastWaveMiniport()->intersections.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(All, BadIntersections, ::testing::ValuesIn(kBadIntersections),
                         [](const ::testing::TestParamInfo<BadIntersection>& info) {
                             return info.param.name;
                         });

} // namespace
