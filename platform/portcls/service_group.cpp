// PcNewServiceGroup: a service group fans one RequestService out to every
// member sink. The wave-cyclic port's pins are its members; the driver's
// stream timer reaches them through IPortWaveCyclic::Notify. A request
// queues the group's DPC and returns; the DPC calls the members later, at
// DISPATCH_LEVEL on the kernel's DPC path. Requests made while the DPC is
// queued are served by the one pass it runs.
#include <algorithm>
#include <memory>
#include <utility>

#include "portcls/pc_internal.h"

namespace portcls::detail {
namespace {

// The group's members as one pass finds them. A list is never changed once
// made: adding or removing a member makes a new one, and a pass that holds
// the old list finishes with it. Each list holds a reference on each of its
// members, so a member that leaves during a pass lives until the pass ends,
// and a pass costs no allocation and no reference counting per member.
struct MemberList {
    explicit MemberList(std::vector<PSERVICESINK> members) : sinks(std::move(members)) {
        for (PSERVICESINK sink : sinks)
            sink->AddRef();
    }
    ~MemberList() {
        for (PSERVICESINK sink : sinks)
            sink->Release();
    }
    MemberList(const MemberList&) = delete;
    MemberList& operator=(const MemberList&) = delete;
    const std::vector<PSERVICESINK> sinks;
};

class ServiceGroup : public ComObject<IServiceGroup> {
public:
    ServiceGroup() {
        KeInitializeDpc(&serviceDpc_, ServiceDpc, this);
        KeInitializeDpc(&dpc_, DelayedServiceDpc, this);
        KeInitializeTimer(&timer_);
    }

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* out) override {
        if (out == nullptr)
            return STATUS_INVALID_PARAMETER;
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IServiceSink) ||
            IsEqualGUID(iid, IID_IServiceGroup)) {
            *out = static_cast<IServiceGroup*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }

    // The queued DPC holds a reference on the group, so a group released
    // while its service is pending lives until the pass has run.
    STDMETHODIMP_(void) RequestService() override {
        AddRef();
        if (!KeInsertQueueDpc(&serviceDpc_, nullptr, nullptr))
            Release(); // already queued: that pass serves this request too
    }

    // Members are called outside the lock, from the list as it was when the
    // pass began, so that a member may leave the group (or the group lose its
    // last member) while the pass runs.
    void ServeMembers() {
        std::shared_ptr<const MemberList> members;
        {
            std::lock_guard<PassLock> hold(lock_);
            members = members_;
        }
        for (PSERVICESINK sink : members->sinks)
            sink->RequestService();
    }

    STDMETHODIMP_(NTSTATUS) AddMember(PSERVICESINK sink) override {
        if (sink == nullptr)
            return STATUS_INVALID_PARAMETER;
        std::shared_ptr<const MemberList> old;
        std::lock_guard<PassLock> hold(lock_);
        std::vector<PSERVICESINK> sinks = members_->sinks;
        sinks.push_back(sink);
        old = std::exchange(members_, std::make_shared<const MemberList>(std::move(sinks)));
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(void) RemoveMember(PSERVICESINK sink) override {
        // The old list's references go after the lock: a member's last one may
        // destroy it.
        std::shared_ptr<const MemberList> old;
        std::lock_guard<PassLock> hold(lock_);
        std::vector<PSERVICESINK> sinks = members_->sinks;
        auto it = std::find(sinks.begin(), sinks.end(), sink);
        if (it == sinks.end())
            return;
        sinks.erase(it);
        old = std::exchange(members_, std::make_shared<const MemberList>(std::move(sinks)));
    }

    STDMETHODIMP_(void) SupportDelayedService() override { delayedSupported_ = true; }

    // The delay is a kernel due time: negative is relative, in 100-ns units.
    STDMETHODIMP_(void) RequestDelayedService(ULONGLONG delay) override {
        if (!delayedSupported_)
            return;
        LARGE_INTEGER due;
        due.QuadPart = LONGLONG(delay);
        delayedUsed_ = true;
        KeSetTimer(&timer_, due, &dpc_);
    }

    STDMETHODIMP_(void) CancelDelayedService() override { KeCancelTimer(&timer_); }

private:
    // The service DPC is never queued here (it holds a reference), but the
    // last reference may be its own, released at DISPATCH_LEVEL at the end
    // of its pass; the delay timer's DPC is then waited for only if the
    // group dies at PASSIVE_LEVEL, where a wait is allowed.
    ~ServiceGroup() override {
        if (delayedUsed_) {
            KeCancelTimer(&timer_);
            KeRemoveQueueDpc(&dpc_);
            if (KeGetCurrentIrql() == PASSIVE_LEVEL)
                KeFlushQueuedDpcs();
        }
    }

    static VOID NTAPI ServiceDpc(PKDPC, PVOID context, PVOID, PVOID) {
        ServiceGroup* group = static_cast<ServiceGroup*>(context);
        group->ServeMembers();
        group->Release(); // the queued request's
    }

    // The timer's expiry is a request like any other.
    static VOID NTAPI DelayedServiceDpc(PKDPC, PVOID context, PVOID, PVOID) {
        static_cast<ServiceGroup*>(context)->RequestService();
    }

    PassLock lock_;
    std::shared_ptr<const MemberList> members_ =
        std::make_shared<const MemberList>(std::vector<PSERVICESINK>());
    bool delayedSupported_ = false;
    bool delayedUsed_ = false;
    KDPC serviceDpc_; // queued by RequestService
    KDPC dpc_;        // the delay timer's
    KTIMER timer_;
};

} // namespace
} // namespace portcls::detail

using namespace portcls::detail;

PORTCLASSAPI NTSTATUS NTAPI PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup,
                                              PUNKNOWN OuterUnknown) {
    ClearError();
    if (OutServiceGroup == nullptr)
        return Refuse(STATUS_INVALID_PARAMETER, "PcNewServiceGroup: no out pointer");
    if (OuterUnknown != nullptr) {
        return Refuse(STATUS_NOT_SUPPORTED,
                      "PcNewServiceGroup: the model does not aggregate service groups");
    }
    if (InjectFault("PcNewServiceGroup"))
        return STATUS_INSUFFICIENT_RESOURCES;
    *OutServiceGroup = new ServiceGroup();
    return STATUS_SUCCESS;
}
