// Service groups: one RequestService reaches every member, members hold a
// reference while they belong, and a member may leave during a pass.
#include <functional>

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
        if (onService)
            onService();
    }
    std::function<void()> onService;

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
    EXPECT_EQ(fake::Log(), (std::vector<std::string>{"a", "b"}));

    // A member that leaves during the pass is still whole for the rest of it.
    b->onService = [&] { group->RemoveMember(b); };
    b->Release(); // the group now holds b's only reference
    group->RequestService();
    group->RequestService();
    EXPECT_EQ(fake::Log(), (std::vector<std::string>{"a", "b", "a", "b", "b destroyed", "a"}));

    group->RemoveMember(a);
    group->RemoveMember(a); // not a member any more: nothing happens
    EXPECT_EQ(a->refs, 1u);
    a->Release();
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
