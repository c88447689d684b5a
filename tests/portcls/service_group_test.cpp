// Service groups: one RequestService queues the group's DPC, whose pass
// reaches every member; members hold a reference while they belong, and a
// member may leave during a pass.
#include <atomic>
#include <functional>
#include <thread>

#include "fakes.h"

namespace {

class Sink : public fake::Counted<IServiceSink> {
public:
    explicit Sink(std::string name) : name_(std::move(name)) {}
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* out) override {
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IServiceSink)) {
            *out = static_cast<IServiceSink*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(void) RequestService() override {
        fake::Note(name_);
        irql = KeGetCurrentIrql();
        if (onService)
            onService();
    }
    std::function<void()> onService;
    KIRQL irql = HIGH_LEVEL; // where the last pass ran

protected:
    ~Sink() override { fake::Note(name_ + " destroyed"); }

private:
    std::string name_;
};

class ServiceGroups : public fake::ModelTest {};

TEST_F(ServiceGroups, EveryMemberIsServedUntilItLeaves) {
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    Sink *a = new Sink("a"), *b = new Sink("b");
    ASSERT_EQ(group->AddMember(a), STATUS_SUCCESS);
    ASSERT_EQ(group->AddMember(b), STATUS_SUCCESS);
    EXPECT_EQ(a->refs, 2u);
    group->RequestService();
    km::RunQueuedDpcs();
    EXPECT_EQ(fake::Log(), (std::vector<std::string>{"a", "b"}));

    // A member that leaves during the pass is still whole for the rest of it.
    b->onService = [&] { group->RemoveMember(b); };
    b->Release(); // the group now holds b's only reference
    group->RequestService();
    km::RunQueuedDpcs();
    group->RequestService();
    km::RunQueuedDpcs();
    EXPECT_EQ(fake::Log(), (std::vector<std::string>{"a", "b", "a", "b", "b destroyed", "a"}));

    group->RemoveMember(a);
    group->RemoveMember(a); // not a member any more: nothing happens
    EXPECT_EQ(a->refs, 1u);
    a->Release();
    group->Release();
}

// A request returns at once: the members are called later, from the group's
// DPC at DISPATCH_LEVEL, once for every request made while it was queued,
// and a group released meanwhile lives until its pass has run.
TEST_F(ServiceGroups, ARequestQueuesTheGroupsDpc) {
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    Sink* a = new Sink("a");
    group->AddMember(a);
    a->Release();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    group->RequestService();
    group->RequestService();
    KeLowerIrql(old);
    EXPECT_TRUE(fake::Log().empty());
    EXPECT_EQ(km::QueuedDpcCount(), 1u);
    const size_t before = km::DpcsRun();
    km::RunQueuedDpcs();
    EXPECT_EQ(km::DpcsRun(), before + 1);
    EXPECT_EQ(fake::Log(), std::vector<std::string>{"a"});
    EXPECT_EQ(a->irql, DISPATCH_LEVEL);

    group->RequestService();
    group->Release();
    EXPECT_EQ(fake::Log().size(), 1u); // the queued request holds the group
    km::RunQueuedDpcs();
    EXPECT_EQ(fake::Log(), (std::vector<std::string>{"a", "a", "a destroyed"}));
}

// On the real clock the pass runs on the DPC thread, after the request.
TEST_F(ServiceGroups, OnTheRealClockThePassRunsOnTheDpcThread) {
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    Sink* a = new Sink("a");
    std::atomic<std::thread::id> where{};
    a->onService = [&] { where = std::this_thread::get_id(); };
    group->AddMember(a);
    a->Release();
    km::SetClockMode(km::ClockMode::Real);
    group->RequestService();
    km::RunQueuedDpcs();
    km::SetClockMode(km::ClockMode::Virtual);
    EXPECT_EQ(fake::Log(), std::vector<std::string>{"a"});
    EXPECT_NE(where.load(), std::thread::id());
    EXPECT_NE(where.load(), std::this_thread::get_id());
    EXPECT_EQ(a->irql, DISPATCH_LEVEL);
    group->Release();
}

TEST_F(ServiceGroups, TheGroupReleasesItsMembersAndAnswersItsInterfaces) {
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    Sink* a = new Sink("a");
    group->AddMember(a);
    a->Release();
    PVOID sink = nullptr;
    ASSERT_EQ(group->QueryInterface(IID_IServiceSink, &sink), STATUS_SUCCESS);
    EXPECT_EQ(sink, group);
    static_cast<PUNKNOWN>(sink)->Release();
    EXPECT_EQ(group->QueryInterface(IID_IDmaChannel, &sink), STATUS_INVALID_PARAMETER);
    group->Release();
    EXPECT_EQ(fake::Log(), std::vector<std::string>{"a destroyed"});
    EXPECT_EQ(PcNewServiceGroup(nullptr, nullptr), STATUS_INVALID_PARAMETER);
    km::FailSite(km::FaultSite::PortClsCall);
    EXPECT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(ServiceGroups, DelayedServiceComesWhenItsTimeIsDue) {
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    Sink* a = new Sink("a");
    group->AddMember(a);
    a->Release();
    group->SupportDelayedService();
    group->RequestDelayedService(ULONGLONG(-50000)); // 5 ms from now
    km::AdvanceMs(4);
    EXPECT_TRUE(fake::Log().empty());
    km::AdvanceMs(1);
    EXPECT_EQ(fake::Log(), std::vector<std::string>{"a"});
    group->RequestDelayedService(ULONGLONG(-50000));
    group->CancelDelayedService();
    km::AdvanceMs(10);
    EXPECT_EQ(fake::Log().size(), 1u);
    group->Release();
}

} // namespace
