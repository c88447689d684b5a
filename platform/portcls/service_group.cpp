// PcNewServiceGroup: a service group fans one RequestService out to every
// member sink. The wave-cyclic port's pins are its members; the driver's
// stream timer reaches them through IPortWaveCyclic::Notify. A request
// queues the group's DPC and returns; the DPC calls the members later, at
// DISPATCH_LEVEL on the kernel's DPC path. Requests made while the DPC is
// queued are served by the one pass it runs.
#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "portcls/pc_internal.h"

namespace portcls::detail {
namespace {

// The group's members as one pass finds them. A list is never changed once
// made: adding or removing a member makes a new one, and a pass that holds
// the old list finishes with it. Each list holds a reference on each of its
// members, so a member that leaves during a pass lives until the pass ends,
// and a pass costs no allocation and no reference counting per member. The
// members lie in the list itself, so a pass reads one block, not two.
class MemberList {
public:
    static MemberList* Make(const std::vector<PSERVICESINK>& members) {
        void* place = ::operator new(sizeof(MemberList) + members.size() * sizeof(PSERVICESINK));
        return new (place) MemberList(members);
    }
    static void operator delete(void* place) { ::operator delete(place); }
    ~MemberList() {
        for (PSERVICESINK sink : *this)
            sink->Release();
    }
    MemberList(const MemberList&) = delete;
    MemberList& operator=(const MemberList&) = delete;

    const PSERVICESINK* begin() const { return reinterpret_cast<const PSERVICESINK*>(this + 1); }
    const PSERVICESINK* end() const { return begin() + count_; }
    std::vector<PSERVICESINK> Copy() const { return std::vector<PSERVICESINK>(begin(), end()); }

private:
    // The members follow the list in its block.
    explicit MemberList(const std::vector<PSERVICESINK>& members) : count_(members.size()) {
        PSERVICESINK* sinks = reinterpret_cast<PSERVICESINK*>(this + 1);
        for (size_t i = 0; i < count_; i++) {
            sinks[i] = members[i];
            sinks[i]->AddRef();
        }
    }
    const size_t count_;
};
static_assert(sizeof(MemberList) % alignof(PSERVICESINK) == 0);

// What a request and a pass touch (the reference count, the list, the
// count of passes and the service DPC) lies in the group's first cache line.
class alignas(64) ServiceGroup : public ComObject<IServiceGroup> {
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
    // last member) while the pass runs. A pass is counted while it holds a
    // list; a list replaced meanwhile is retired, and freed once no pass is
    // counted. The count is taken before the list is read: a change that
    // finds no pass counted knows that every later pass reads its new list.
    void ServeMembers() {
        passes_.fetch_add(1);
        const MemberList* members = members_.load();
        for (PSERVICESINK sink : *members)
            sink->RequestService();
        passes_.fetch_sub(1);
        // Either this pass sees a list retired while it ran, or the change
        // that retired it sees the pass gone and frees the list itself.
        if (anyRetired_.load())
            FreeRetired();
    }

    STDMETHODIMP_(NTSTATUS) AddMember(PSERVICESINK sink) override {
        if (sink == nullptr)
            return STATUS_INVALID_PARAMETER;
        std::vector<std::unique_ptr<const MemberList>> done;
        std::lock_guard<PassLock> hold(lock_);
        std::vector<PSERVICESINK> sinks = members_.load()->Copy();
        sinks.push_back(sink);
        Replace(sinks, done);
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(void) RemoveMember(PSERVICESINK sink) override {
        // The old list's references go after the lock: a member's last one may
        // destroy it.
        std::vector<std::unique_ptr<const MemberList>> done;
        std::lock_guard<PassLock> hold(lock_);
        std::vector<PSERVICESINK> sinks = members_.load()->Copy();
        auto it = std::find(sinks.begin(), sinks.end(), sink);
        if (it == sinks.end())
            return;
        sinks.erase(it);
        Replace(sinks, done);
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
        // No pass runs on a group that is gone.
        retired_.clear();
        delete members_.load();
    }

    // Under lock_: the new list goes in, the old one is retired, and what no
    // pass can hold any more moves to `done`, for the caller to free after
    // the lock.
    void Replace(const std::vector<PSERVICESINK>& sinks,
                 std::vector<std::unique_ptr<const MemberList>>& done) {
        const MemberList* old = members_.exchange(MemberList::Make(sinks));
        retired_.emplace_back(old);
        anyRetired_.store(true);
        TakeUnheld(done);
    }

    // Under lock_: with no pass counted, no retired list is held (a pass
    // counted later reads the list in force).
    void TakeUnheld(std::vector<std::unique_ptr<const MemberList>>& done) {
        if (passes_.load() != 0)
            return;
        for (auto& list : retired_)
            done.push_back(std::move(list));
        retired_.clear();
        anyRetired_.store(false);
    }

    void FreeRetired() {
        std::vector<std::unique_ptr<const MemberList>> done;
        std::lock_guard<PassLock> hold(lock_);
        TakeUnheld(done);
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

    std::atomic<const MemberList*> members_{MemberList::Make({})};
    std::atomic<unsigned> passes_{0}; // passes holding a list now
    std::atomic<bool> anyRetired_{false};
    bool delayedSupported_ = false;
    bool delayedUsed_ = false;
    KDPC serviceDpc_; // queued by RequestService
    PassLock lock_;   // serialises the changes of the list; guards retired_
    std::vector<std::unique_ptr<const MemberList>> retired_;
    KDPC dpc_; // the delay timer's
    KTIMER timer_;
};

} // namespace
} // namespace portcls::detail

using namespace portcls::detail;

PORTCLASSAPI NTSTATUS NTAPI PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup,
                                              PUNKNOWN OuterUnknown) {
    RequireCallerAtPassive("PcNewServiceGroup");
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
