// PcNewServiceGroup: a service group fans one RequestService out to every
// member sink. The wave-cyclic port's pins are its members; the driver's
// stream timer reaches them through IPortWaveCyclic::Notify.
#include <algorithm>

#include "portcls/pc_internal.h"

namespace portcls::detail {
namespace {

class ServiceGroup : public ComObject<IServiceGroup> {
 public:
  ServiceGroup() {
    KeInitializeDpc(&dpc_, DelayedServiceDpc, this);
    KeInitializeTimer(&timer_);
  }

  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID *out) override {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IServiceSink) ||
        IsEqualGUID(iid, IID_IServiceGroup)) {
      *out = static_cast<IServiceGroup *>(this);
      AddRef();
      return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
  }

  // Members are called outside the lock, each held by a reference of its
  // own, so that a member may leave the group (or the group lose its last
  // member) while the pass runs.
  STDMETHODIMP_(void) RequestService() override {
    std::vector<PSERVICESINK> snapshot;
    {
      std::lock_guard<std::mutex> hold(lock_);
      snapshot = members_;
      for (PSERVICESINK sink : snapshot) sink->AddRef();
    }
    for (PSERVICESINK sink : snapshot) {
      sink->RequestService();
      sink->Release();
    }
  }

  STDMETHODIMP_(NTSTATUS) AddMember(PSERVICESINK sink) override {
    if (sink == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(lock_);
    sink->AddRef();
    members_.push_back(sink);
    return STATUS_SUCCESS;
  }

  STDMETHODIMP_(void) RemoveMember(PSERVICESINK sink) override {
    PSERVICESINK removed = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = std::find(members_.begin(), members_.end(), sink);
      if (it == members_.end()) return;
      removed = *it;
      members_.erase(it);
    }
    removed->Release();
  }

  STDMETHODIMP_(void) SupportDelayedService() override { delayedSupported_ = true; }

  // The delay is a kernel due time: negative is relative, in 100-ns units.
  STDMETHODIMP_(void) RequestDelayedService(ULONGLONG delay) override {
    if (!delayedSupported_) return;
    LARGE_INTEGER due;
    due.QuadPart = LONGLONG(delay);
    delayedUsed_ = true;
    KeSetTimer(&timer_, due, &dpc_);
  }

  STDMETHODIMP_(void) CancelDelayedService() override { KeCancelTimer(&timer_); }

 private:
  ~ServiceGroup() override {
    if (delayedUsed_) {
      KeCancelTimer(&timer_);
      KeRemoveQueueDpc(&dpc_);
      KeFlushQueuedDpcs();
    }
    for (PSERVICESINK sink : members_) sink->Release();
  }

  static VOID NTAPI DelayedServiceDpc(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<ServiceGroup *>(context)->RequestService();
  }

  std::mutex lock_;
  std::vector<PSERVICESINK> members_;
  bool delayedSupported_ = false;
  bool delayedUsed_ = false;
  KDPC dpc_;
  KTIMER timer_;
};

}  // namespace
}  // namespace portcls::detail

using namespace portcls::detail;

PORTCLASSAPI NTSTATUS NTAPI PcNewServiceGroup(PSERVICEGROUP *OutServiceGroup, PUNKNOWN OuterUnknown) {
  ClearError();
  if (OutServiceGroup == nullptr) return Refuse(STATUS_INVALID_PARAMETER, "PcNewServiceGroup: no out pointer");
  if (OuterUnknown != nullptr) {
    return Refuse(STATUS_NOT_SUPPORTED, "PcNewServiceGroup: the model does not aggregate service groups");
  }
  if (InjectFault("PcNewServiceGroup")) return STATUS_INSUFFICIENT_RESOURCES;
  *OutServiceGroup = new ServiceGroup();
  return STATUS_SUCCESS;
}
