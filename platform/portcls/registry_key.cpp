// PcNewRegistryKey and IRegistryKey: a registry key object over the kernel's
// Zw registry calls. The device's keys are the ones the I/O manager hands
// out for the physical device object under the functional one.
#include "portcls/pc_internal.h"

namespace portcls::detail {
namespace {

// Wraps an open registry handle in a COM object whose methods pass their arguments to the matching
// Zw call. PcNewRegistryKey gets the first handle, either by creating a key from the caller's
// attributes or by opening one of the device's keys, and NewSubKey makes further objects below an
// existing one. Each object owns its handle and closes it when destroyed. Once DeleteKey has
// succeeded, the methods that use the handle answer STATUS_KEY_DELETED without reaching the kernel
// call.
class RegistryKey : public ComObject<IRegistryKey> {
public:
    // Takes over the handle: the caller must not close it afterwards, as the destructor does.
    explicit RegistryKey(HANDLE handle) : handle_(handle) {}

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* out) override {
        if (out == nullptr)
            return STATUS_INVALID_PARAMETER;
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IRegistryKey)) {
            *out = static_cast<IRegistryKey*>(this);
            // The caller owns this reference and has to release it.
            AddRef();
            return STATUS_SUCCESS;
        }
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }

    STDMETHODIMP_(NTSTATUS) QueryKey(KEY_INFORMATION_CLASS, PVOID, ULONG, PULONG) override {
        // The kernel model keeps no key information records beyond enumeration.
        return Refuse(STATUS_NOT_IMPLEMENTED, "IRegistryKey::QueryKey is not modelled");
    }

    STDMETHODIMP_(NTSTATUS)
    EnumerateKey(ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                 ULONG Length, PULONG ResultLength) override {
        // The handle stays open after a delete, so this flag, not the handle, tells that the key
        // is gone.
        if (deleted_)
            return STATUS_KEY_DELETED;
        return ZwEnumerateKey(handle_, Index, KeyInformationClass, KeyInformation, Length,
                              ResultLength);
    }

    STDMETHODIMP_(NTSTATUS)
    QueryValueKey(PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                  PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) override {
        if (deleted_)
            return STATUS_KEY_DELETED;
        return ZwQueryValueKey(handle_, ValueName, KeyValueInformationClass, KeyValueInformation,
                               Length, ResultLength);
    }

    STDMETHODIMP_(NTSTATUS)
    EnumerateValueKey(ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                      PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) override {
        if (deleted_)
            return STATUS_KEY_DELETED;
        return ZwEnumerateValueKey(handle_, Index, KeyValueInformationClass, KeyValueInformation,
                                   Length, ResultLength);
    }

    STDMETHODIMP_(NTSTATUS)
    SetValueKey(PUNICODE_STRING ValueName, ULONG Type, PVOID Data, ULONG DataSize) override {
        if (deleted_)
            return STATUS_KEY_DELETED;
        // The 0 is the title index, which IRegistryKey's callers have no way to pass.
        return ZwSetValueKey(handle_, ValueName, 0, Type, Data, DataSize);
    }

    STDMETHODIMP_(NTSTATUS) QueryRegistryValues(PRTL_QUERY_REGISTRY_TABLE, PVOID) override {
        return Refuse(STATUS_NOT_IMPLEMENTED, "IRegistryKey::QueryRegistryValues is not modelled");
    }

    // Arguments are checked before the deleted flag, so a call without a name on a deleted key
    // gets STATUS_INVALID_PARAMETER. On each failure *RegistrySubKey is left as it was.
    STDMETHODIMP_(NTSTATUS)
    NewSubKey(IRegistryKey** RegistrySubKey, PUNKNOWN OuterUnknown, ACCESS_MASK DesiredAccess,
              PUNICODE_STRING SubKeyName, ULONG CreateOptions, PULONG Disposition) override {
        ClearError();
        if (RegistrySubKey == nullptr || SubKeyName == nullptr) {
            return Refuse(STATUS_INVALID_PARAMETER,
                          "IRegistryKey::NewSubKey: no out pointer or no name");
        }
        if (OuterUnknown != nullptr) {
            return Refuse(STATUS_NOT_SUPPORTED,
                          "IRegistryKey::NewSubKey: the model does not aggregate keys");
        }
        if (deleted_)
            return STATUS_KEY_DELETED;
        if (InjectFault("IRegistryKey::NewSubKey"))
            return STATUS_INSUFFICIENT_RESOURCES;
        OBJECT_ATTRIBUTES attributes;
        // With handle_ as the root directory, SubKeyName is taken relative to this key.
        // OBJ_KERNEL_HANDLE keeps the new handle out of the reach of user mode.
        InitializeObjectAttributes(&attributes, SubKeyName,
                                   OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, handle_, nullptr);
        HANDLE sub = nullptr;
        // The sub key gets a handle of its own, so its object can outlive this one. Disposition is
        // filled in by the call and may tell a new key from one that already existed.
        NTSTATUS status =
            ZwCreateKey(&sub, DesiredAccess, &attributes, 0, nullptr, CreateOptions, Disposition);
        if (!NT_SUCCESS(status))
            return status;
        *RegistrySubKey = new RegistryKey(sub);
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(NTSTATUS) DeleteKey() override {
        if (deleted_)
            return STATUS_KEY_DELETED;
        NTSTATUS status = ZwDeleteKey(handle_);
        // The flag is set only on success, so after a failed delete the key can still be used and
        // the delete tried again. A second delete after a successful one answers
        // STATUS_KEY_DELETED.
        if (NT_SUCCESS(status))
            deleted_ = true;
        return status;
    }

private:
    // Private, so that outside code can't delete the object directly and close the handle under
    // other holders of a reference.
    ~RegistryKey() override { ZwClose(handle_); }

    HANDLE handle_;
    bool deleted_ = false;
};

} // namespace
} // namespace portcls::detail

using namespace portcls::detail;

// GeneralRegistryKey works from ObjectAttributes and CreateOptions and ignores DeviceObject. The
// device key types do the reverse: they need a DeviceObject that PortCls added and make no use of
// those two. *OutRegistryKey is written only on success.
PORTCLASSAPI NTSTATUS NTAPI PcNewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown,
                                             ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                                             PVOID DeviceObject, PVOID SubDevice,
                                             POBJECT_ATTRIBUTES ObjectAttributes,
                                             ULONG CreateOptions, PULONG Disposition) {
    RequireCallerAtPassive("PcNewRegistryKey");
    (void)SubDevice;
    ClearError();
    if (OutRegistryKey == nullptr)
        return Refuse(STATUS_INVALID_PARAMETER, "PcNewRegistryKey: no out pointer");
    if (OuterUnknown != nullptr) {
        return Refuse(STATUS_NOT_SUPPORTED, "PcNewRegistryKey: the model does not aggregate keys");
    }
    if (InjectFault("PcNewRegistryKey"))
        return STATUS_INSUFFICIENT_RESOURCES;

    HANDLE handle = nullptr;
    NTSTATUS status;
    if (RegistryKeyType == GeneralRegistryKey) {
        // The attributes carry the key's name and root, without which there is nothing to create
        // or open.
        if (ObjectAttributes == nullptr) {
            return Refuse(STATUS_INVALID_PARAMETER,
                          "PcNewRegistryKey: a general key needs object attributes");
        }
        status = ZwCreateKey(&handle, DesiredAccess, ObjectAttributes, 0, nullptr, CreateOptions,
                             Disposition);
    } else {
        // Each case below either sets this or returns, so it has a value by the time the key is
        // opened.
        ULONG which;
        switch (RegistryKeyType) {
            case DeviceRegistryKey: which = PLUGPLAY_REGKEY_DEVICE; break;
            case DriverRegistryKey: which = PLUGPLAY_REGKEY_DRIVER; break;
            case HwProfileRegistryKey:
                // The profile bit is combined with the device bit: it selects the device key
                // within the current hardware profile, not a separate kind of key.
                which = PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE;
                break;
            case DeviceInterfaceRegistryKey:
                return Refuse(STATUS_NOT_IMPLEMENTED,
                              "PcNewRegistryKey: device interface keys are not modelled");
            default:
                return Refuse(STATUS_INVALID_PARAMETER, "PcNewRegistryKey: unknown key type " +
                                                            std::to_string(RegistryKeyType));
        }
        // Looked up only after the key type is accepted, so an unknown type is reported as such
        // even when the device object is bad too.
        DeviceContext* device = ContextOf(static_cast<PDEVICE_OBJECT>(DeviceObject));
        if (device == nullptr) {
            return Refuse(STATUS_INVALID_PARAMETER,
                          "PcNewRegistryKey: the device object is not one PortCls added");
        }
        // The key belongs to the physical device object, so the caller's functional one is first
        // traced to its context for the pdo.
        status = IoOpenDeviceRegistryKey(device->pdo, which, DesiredAccess, &handle);
        // This call only opens keys and has no disposition to report, so the answer ZwCreateKey
        // would give for an existing key is filled in here. Disposition is optional and is left
        // alone on failure.
        if (NT_SUCCESS(status) && Disposition != nullptr)
            *Disposition = REG_OPENED_EXISTING_KEY;
    }
    // Both branches meet here: past this test handle is open, and the new object takes it over.
    if (!NT_SUCCESS(status))
        return status;
    *OutRegistryKey = new RegistryKey(handle);
    return STATUS_SUCCESS;
}
