// The I/O manager: driver and device objects with attachment, IRPs built
// for device control with the platform's buffering, dispatch through the
// stack and completion (with completion routines) synchronously or later
// from another thread. IRPs are the model's own memory, not pool.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "internal.h"

namespace km {
namespace {

struct DriverBox {
    DRIVER_OBJECT object;
    DRIVER_EXTENSION extension;
    std::wstring name;
};

struct DeviceInfo {
    PDEVICE_OBJECT lower = nullptr;
    std::wstring name;
    void* memory = nullptr;
};

enum class IrpState {
    Live,
    Completing
};

struct IrpInfo {
    IrpState state = IrpState::Live;
    bool built = false; // by IoBuildDeviceIoControlRequest: the I/O manager finishes it
    unsigned sends = 0; // IoCallDriver calls, a completion routine's sending it on included
    ULONG outputLength = 0;
};

constexpr size_t kCompletedIrpsKept = 4096;

struct IoState {
    std::mutex lock;
    std::map<PDRIVER_OBJECT, std::unique_ptr<DriverBox>> drivers;
    std::map<PDEVICE_OBJECT, DeviceInfo> devices;
    std::unordered_map<PIRP, IrpInfo> irps;
    std::deque<PIRP> completed; // finished IRPs, memory kept to tell a second completion
    std::unordered_map<PIRP, bool> completedSet;
    std::unordered_set<PIRP> special; // IRPs in special pool

    // The finished IRPs' memory is the model's own and goes with it; a live
    // IRP is its driver's, and is left for a leak checker to report.
    ~IoState();
};

// Under the lock: an IRP's memory goes back to special pool or the host's
// heap.
void DeleteIrpMemory(IoState& s, PIRP irp) {
    if (s.special.erase(irp) != 0)
        internal::UnmapSpecialObject(irp);
    else
        ::operator delete(static_cast<void*>(irp));
}

// At exit special pool's own records may be gone already: its mappings go
// with the process.
IoState::~IoState() {
    for (PIRP irp : completed) {
        if (special.count(irp) == 0)
            ::operator delete(static_cast<void*>(irp));
    }
}

IoState& State() {
    static IoState state;
    return state;
}

// Completion routines set with IoSetCompletionRoutineEx: each holds its
// driver loaded from the set until the routine has returned.
struct GuardedCompletion {
    PIO_COMPLETION_ROUTINE routine;
    PVOID context;
    PDRIVER_OBJECT driver;
};
struct Guards {
    std::mutex lock;
    std::condition_variable returned;
    std::map<PDRIVER_OBJECT, size_t> held; // routines set and not yet returned, per driver
};
Guards& GuardState() {
    static Guards guards;
    return guards;
}

NTSTATUS NTAPI GuardedRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID raw) {
    auto* guarded = static_cast<GuardedCompletion*>(raw);
    const NTSTATUS status = guarded->routine(device, irp, guarded->context);
    const PDRIVER_OBJECT driver = guarded->driver;
    delete guarded;
    Guards& g = GuardState();
    {
        std::lock_guard<std::mutex> hold(g.lock);
        if (--g.held[driver] == 0)
            g.held.erase(driver);
    }
    g.returned.notify_all();
    return status;
}

std::string IrpName(PIRP irp) {
    return "IRP at " + internal::Hex((ULONG_PTR)irp);
}

// A major function the driver set no routine for, as the platform answers
// it.
NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Under the lock: retires an IRP's memory into the completed list. It is
// freed memory from now on: the freed pattern, or in special pool no access
// at all, so that whoever reads it on (its sender, for its status) is seen.
void Retire(IoState& s, PIRP irp, uintptr_t freedFrom) {
    s.irps.erase(irp);
    const USHORT size = irp->Size;
    if (irp->Type == IO_TYPE_IRP && size >= sizeof(IRP))
        memset(static_cast<void*>(irp), kFreedFillByte, size);
    if (s.special.count(irp) != 0)
        internal::RetireSpecialObject(irp, freedFrom);
    s.completed.push_back(irp);
    s.completedSet[irp] = true;
    while (s.completed.size() > kCompletedIrpsKept) {
        PIRP oldest = s.completed.front();
        s.completed.pop_front();
        s.completedSet.erase(oldest);
        DeleteIrpMemory(s, oldest);
    }
}

// An IRP has exactly the locations asked for: one allocated with none for
// the driver it is sent to runs out of them in IoCallDriver, as on the
// platform. The next location of such an IRP lies inside the IRP itself,
// so a caller that fills it in writes no memory outside the allocation.
static_assert(sizeof(IO_STACK_LOCATION) <= sizeof(IRP), "a stack location fits in an IRP");
// IRPs are pool blocks of this tag on the platform.
constexpr ULONG kIrpTag = 0x20707249; // 'Irp '

PIRP NewIrp(CCHAR stackSize, uintptr_t allocatedFrom) {
    if (stackSize < 0)
        stackSize = 0;
    size_t size = sizeof(IRP) + size_t(stackSize) * sizeof(IO_STACK_LOCATION);
    void* memory = internal::MapSpecialObject(size, kIrpTag, allocatedFrom);
    PIRP irp = static_cast<PIRP>(memory != nullptr ? memory : ::operator new(size));
    memset(irp, 0, size);
    irp->Type = IO_TYPE_IRP;
    irp->Size = static_cast<USHORT>(size);
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
    irp->Tail.Overlay.Thread = reinterpret_cast<PETHREAD>(internal::CurrentKThread());
    irp->RequestorMode = KernelMode;
    IoState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.irps[irp] = IrpInfo{};
    if (memory != nullptr)
        s.special.insert(irp);
    return irp;
}

[[noreturn]] void NotLive(IoState& s, PIRP irp, const char* what) {
    if (s.completedSet.count(irp)) {
        BugCheck(kMultipleIrpCompleteRequests, (ULONG_PTR)irp, 0, 0, 0,
                 std::string(what) + " of the " + IrpName(irp) +
                     ", which has already been completed");
    }
    BugCheck(kMultipleIrpCompleteRequests, (ULONG_PTR)irp, 1, 0, 0,
             std::string(what) + " of " + internal::Hex((ULONG_PTR)irp) + ", which is not an IRP");
}

// The I/O manager's part of completion, once no completion routine took
// the IRP back.
void FinishIrp(PIRP irp) {
    IoState& s = State();
    IrpInfo info;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        info = s.irps[irp];
    }
    if (info.built) {
        PVOID system = irp->AssociatedIrp.SystemBuffer;
        if ((irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) && system &&
            irp->UserBuffer && !NT_ERROR(irp->IoStatus.Status)) {
            // Never more than the caller's output buffer holds, whatever the
            // lower driver put in Information.
            ULONG_PTR count = irp->IoStatus.Information;
            if (count > info.outputLength)
                count = info.outputLength;
            memcpy(irp->UserBuffer, system, count);
        }
        if (irp->Flags & IRP_DEALLOCATE_BUFFER)
            delete[] static_cast<unsigned char*>(system);
        irp->AssociatedIrp.SystemBuffer = nullptr;
        delete irp->MdlAddress;
        irp->MdlAddress = nullptr;
    }
    if (irp->UserIosb)
        *irp->UserIosb = irp->IoStatus;
    PKEVENT event = irp->UserEvent;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        Retire(s, irp, 0);
    }
    if (event)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// Builds a device-control IRP with the platform's buffering for its method.
PIRP BuildIoControl(ULONG code, PDEVICE_OBJECT device, PVOID input, ULONG inputLength, PVOID output,
                    ULONG outputLength, BOOLEAN internalRequest, PKEVENT event,
                    PIO_STATUS_BLOCK ioStatus, uintptr_t caller) {
    PIRP irp = NewIrp(device->StackSize, caller);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = internalRequest ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    switch (METHOD_FROM_CTL_CODE(code)) {
        case METHOD_BUFFERED: {
            ULONG length = inputLength > outputLength ? inputLength : outputLength;
            if (length) {
                auto* system = new unsigned char[length];
                memset(system, kPoolFillByte, length);
                if (input && inputLength)
                    memcpy(system, input, inputLength);
                irp->AssociatedIrp.SystemBuffer = system;
                irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER |
                             (output && outputLength ? IRP_INPUT_OPERATION : 0);
            }
            irp->UserBuffer = output;
            break;
        }
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            if (input && inputLength) {
                auto* system = new unsigned char[inputLength];
                memcpy(system, input, inputLength);
                irp->AssociatedIrp.SystemBuffer = system;
                irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            }
            if (output && outputLength) {
                PMDL mdl = new MDL{};
                mdl->Size = sizeof(MDL);
                mdl->MdlFlags = MDL_MAPPED_TO_SYSTEM_VA;
                mdl->StartVa = output;
                mdl->MappedSystemVa = output;
                mdl->ByteCount = outputLength;
                irp->MdlAddress = mdl;
            }
            irp->UserBuffer = output;
            break;
        default:
            next->Parameters.DeviceIoControl.Type3InputBuffer = input;
            irp->UserBuffer = output;
            break;
    }
    irp->UserIosb = ioStatus;
    irp->UserEvent = event;
    IoState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    IrpInfo& info = s.irps[irp];
    info.built = true;
    info.outputLength = outputLength;
    return irp;
}

} // namespace

PDRIVER_OBJECT CreateDriverObject(const wchar_t* name) {
    auto box = std::make_unique<DriverBox>();
    memset(&box->object, 0, sizeof box->object);
    memset(&box->extension, 0, sizeof box->extension);
    box->name = name ? name : L"";
    box->object.Type = IO_TYPE_DRIVER;
    box->object.Size = sizeof(DRIVER_OBJECT);
    box->object.DriverExtension = &box->extension;
    box->extension.DriverObject = &box->object;
    box->object.DriverName.Buffer = box->name.data();
    box->object.DriverName.Length = static_cast<USHORT>(box->name.size() * sizeof(WCHAR));
    box->object.DriverName.MaximumLength = box->object.DriverName.Length;
    for (auto& dispatch : box->object.MajorFunction)
        dispatch = InvalidDeviceRequest;
    PDRIVER_OBJECT driver = &box->object;
    std::lock_guard<std::mutex> guard(State().lock);
    State().drivers[driver] = std::move(box);
    return driver;
}

void DeleteDriverObject(PDRIVER_OBJECT driver) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().drivers.erase(driver);
}

PDEVICE_OBJECT LowerDevice(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> guard(State().lock);
    auto it = State().devices.find(device);
    return it == State().devices.end() ? nullptr : it->second.lower;
}

PIRP NewSystemIrp(CCHAR stackSize) {
    return NewIrp(stackSize, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

void WaitForCompletionRoutines(PDRIVER_OBJECT driver) {
    Guards& g = GuardState();
    std::unique_lock<std::mutex> hold(g.lock);
    if (!g.returned.wait_for(hold, std::chrono::seconds(10),
                             [&] { return g.held.find(driver) == g.held.end(); })) {
        const size_t left = g.held[driver];
        hold.unlock();
        BugCheck(kDriverUnloadedWithoutCancellingPendingOperations, (ULONG_PTR)driver, left, 0, 0,
                 "the driver unloads with " + std::to_string(left) +
                     " completion routine(s) set by IoSetCompletionRoutineEx that never ran");
    }
}

size_t LiveIrpCount() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().irps.size();
}

void internal::ResetIo() {
    IoState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    for (PIRP irp : s.completed)
        DeleteIrpMemory(s, irp);
    s.completed.clear();
    s.completedSet.clear();
    std::lock_guard<std::mutex> guards(GuardState().lock);
    GuardState().held.clear();
}

} // namespace km

using namespace km;

extern "C" {

// There is no object namespace: a name is kept only to refuse a second
// device of the same name, and no one opens a device by it. The exclusive
// flag is kept in Flags; with no opens, nothing enforces it.
NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize,
                              PUNICODE_STRING deviceName, DEVICE_TYPE deviceType,
                              ULONG characteristics, BOOLEAN exclusive,
                              PDEVICE_OBJECT* deviceObject) {
    internal::RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice");
    std::wstring name = internal::FromUnicodeString(deviceName);
    IoState& s = State();
    if (!name.empty()) {
        std::lock_guard<std::mutex> guard(s.lock);
        for (auto& entry : s.devices)
            if (entry.second.name == name)
                return STATUS_OBJECT_NAME_COLLISION;
    }
    if (ShouldFail(FaultSite::DeviceCreate, "IoCreateDevice"))
        return STATUS_INSUFFICIENT_RESOURCES;
    size_t head = (sizeof(DEVICE_OBJECT) + 15) & ~size_t(15);
    void* memory = ::operator new(head + extensionSize, std::align_val_t(16));
    memset(memory, 0, head + extensionSize);
    PDEVICE_OBJECT device = static_cast<PDEVICE_OBJECT>(memory);
    device->Type = IO_TYPE_DEVICE;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + extensionSize);
    device->DriverObject = driver;
    device->DeviceExtension = extensionSize ? static_cast<unsigned char*>(memory) + head : nullptr;
    device->DeviceType = deviceType;
    device->Characteristics = characteristics;
    device->StackSize = 1;
    device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0) |
                    (name.empty() ? 0 : DO_DEVICE_HAS_NAME);
    KeInitializeEvent(&device->DeviceLock, SynchronizationEvent, TRUE);
    std::lock_guard<std::mutex> guard(s.lock);
    device->NextDevice = driver->DeviceObject;
    driver->DeviceObject = device;
    DeviceInfo info;
    info.name = name;
    info.memory = memory;
    s.devices[device] = info;
    *deviceObject = device;
    return STATUS_SUCCESS;
}

VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT device) {
    ForgetDeviceDriverKey(device);
    IoState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.devices.find(device);
    if (it == s.devices.end()) {
        BugCheck(kDriverVerifierDetectedViolation, 0x1010, (ULONG_PTR)device, 0, 0,
                 "IoDeleteDevice of " + internal::Hex((ULONG_PTR)device) +
                     ", which is not a device object");
    }
    // A device deleted while still attached leaves the stack below it
    // pointing at nothing: take it off first.
    if (it->second.lower && it->second.lower->AttachedDevice == device)
        it->second.lower->AttachedDevice = nullptr;
    for (auto& entry : s.devices)
        if (entry.second.lower == device)
            entry.second.lower = nullptr;
    PDRIVER_OBJECT driver = device->DriverObject;
    if (driver) {
        for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link; link = &(*link)->NextDevice) {
            if (*link == device) {
                *link = device->NextDevice;
                break;
            }
        }
    }
    void* memory = it->second.memory;
    s.devices.erase(it);
    ::operator delete(memory, std::align_val_t(16));
}

PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
    IoState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    PDEVICE_OBJECT top = target;
    while (top->AttachedDevice)
        top = top->AttachedDevice;
    top->AttachedDevice = source;
    source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    if (top->AlignmentRequirement > source->AlignmentRequirement)
        source->AlignmentRequirement = top->AlignmentRequirement;
    s.devices[source].lower = top;
    return top;
}

VOID NTAPI IoDetachDevice(PDEVICE_OBJECT target) {
    IoState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    PDEVICE_OBJECT above = target->AttachedDevice;
    if (above) {
        auto it = s.devices.find(above);
        if (it != s.devices.end())
            it->second.lower = nullptr;
    }
    target->AttachedDevice = nullptr;
}

PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> guard(State().lock);
    while (device->AttachedDevice)
        device = device->AttachedDevice;
    return device;
}

// Objects are not reference counted in the model: a device object lives
// until IoDeleteDevice, which is when the platform frees one that no
// reference holds. A driver that dereferences an object it never referenced
// is not caught here.
VOID FASTCALL ObfReferenceObject(PVOID) {}
VOID FASTCALL ObfDereferenceObject(PVOID) {}

// The model charges no quota, so ChargeQuota changes nothing.
PIRP NTAPI IoAllocateIrp(CCHAR stackSize, BOOLEAN) {
    internal::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp");
    if (ShouldFail(FaultSite::IrpBuild, "IoAllocateIrp"))
        return nullptr;
    return NewIrp(stackSize, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

NTSTATUS NTAPI IoSetCompletionRoutineEx(PDEVICE_OBJECT device, PIRP irp,
                                        PIO_COMPLETION_ROUTINE routine, PVOID context,
                                        BOOLEAN onSuccess, BOOLEAN onError, BOOLEAN onCancel) {
    internal::RequireIrqlAtMost(DISPATCH_LEVEL, "IoSetCompletionRoutineEx");
    // The platform takes memory for the guard; it can run out.
    if (ShouldFail(FaultSite::IrpBuild, "IoSetCompletionRoutineEx"))
        return STATUS_INSUFFICIENT_RESOURCES;
    auto* guarded = new GuardedCompletion{routine, context, device->DriverObject};
    {
        std::lock_guard<std::mutex> hold(GuardState().lock);
        GuardState().held[device->DriverObject]++;
    }
    IoSetCompletionRoutine(irp, GuardedRoutine, guarded, onSuccess, onError, onCancel);
    return STATUS_SUCCESS;
}

VOID NTAPI IoFreeIrp(PIRP irp) {
    internal::RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeIrp");
    IoState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.irps.find(irp);
    if (it == s.irps.end()) {
        BugCheck(kDriverVerifierDetectedViolation, 0x1011, (ULONG_PTR)irp, 0, 0,
                 "IoFreeIrp of " + internal::Hex((ULONG_PTR)irp) + ", which is not a live IRP");
    }
    if (it->second.built) {
        // It is queued to its thread, and its system buffer, caller's status
        // block and event are the I/O manager's to finish: only completion
        // ends it.
        BugCheck(kDriverVerifierIomanagerViolation, 2, (ULONG_PTR)irp, 0, 0,
                 "IoFreeIrp of the " + IrpName(irp) +
                     " built by IoBuildDeviceIoControlRequest, which is still associated "
                     "with its thread: such an IRP ends with IoCompleteRequest");
    }
    Retire(s, irp, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input,
                                         ULONG inputLength, PVOID output, ULONG outputLength,
                                         BOOLEAN internalRequest, PKEVENT event,
                                         PIO_STATUS_BLOCK ioStatus) {
    internal::RequireIrqlAtMost(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
    if (ShouldFail(FaultSite::IrpBuild, "IoBuildDeviceIoControlRequest"))
        return nullptr;
    return BuildIoControl(code, device, input, inputLength, output, outputLength, internalRequest,
                          event, ioStatus,
                          reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT device, PIRP irp) {
    IoState& s = State();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.irps.find(irp);
        if (it == s.irps.end())
            NotLive(s, irp, "IoCallDriver");
        // Sent from its completion routine, which takes it back: it is
        // being completed no longer, and the driver it goes to completes it.
        it->second.state = IrpState::Live;
        it->second.sends++;
    }
    internal::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
    if (--irp->CurrentLocation <= 0) {
        BugCheck(kNoMoreIrpStackLocations, (ULONG_PTR)irp, 0, 0, 0,
                 IrpName(irp) + " sent to the device at " + internal::Hex((ULONG_PTR)device) +
                     " with no stack location left (stack count " +
                     std::to_string(irp->StackCount) + ")");
    }
    PIO_STACK_LOCATION stack = --irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = device;
    KIRQL before = KeGetCurrentIrql();
    PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[stack->MajorFunction];
    NTSTATUS status = dispatch(device, irp);
    if (KeGetCurrentIrql() != before) {
        BugCheck(kIrqlUnexpectedValue, KeGetCurrentIrql(), before, (ULONG_PTR)dispatch,
                 (ULONG_PTR)irp,
                 "dispatch routine " + internal::Hex((ULONG_PTR)dispatch) + " returned at IRQL " +
                     std::to_string(KeGetCurrentIrql()) + " instead of " + std::to_string(before));
    }
    return status;
}

// The model's threads have no priorities: the boost is not applied.
VOID FASTCALL IofCompleteRequest(PIRP irp, CCHAR) {
    IoState& s = State();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.irps.find(irp);
        if (it == s.irps.end())
            NotLive(s, irp, "IoCompleteRequest");
        if (it->second.state == IrpState::Completing) {
            BugCheck(kMultipleIrpCompleteRequests, (ULONG_PTR)irp, 2, 0, 0,
                     "IoCompleteRequest of the " + IrpName(irp) +
                         ", which is being completed already");
        }
        it->second.state = IrpState::Completing;
    }
    internal::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
    if (irp->IoStatus.Status == STATUS_PENDING) {
        BugCheck(kDriverVerifierDetectedViolation, 0x1012, (ULONG_PTR)irp, 0, 0,
                 IrpName(irp) + " completed with STATUS_PENDING");
    }
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
        UCHAR control = stack->Control;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        irp->PendingReturned = (control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        bool atTop = irp->CurrentLocation > irp->StackCount;
        PDEVICE_OBJECT upper =
            atTop ? nullptr : irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
        bool success = NT_SUCCESS(irp->IoStatus.Status);
        bool invoke = routine && ((success && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!success && (control & SL_INVOKE_ON_ERROR)) ||
                                  (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            const KIRQL before = KeGetCurrentIrql();
            unsigned sends;
            {
                std::lock_guard<std::mutex> guard(s.lock);
                sends = s.irps[irp].sends;
            }
            NTSTATUS status = routine(upper, irp, context);
            if (KeGetCurrentIrql() != before) {
                BugCheck(kIrqlUnexpectedValue, KeGetCurrentIrql(), before, (ULONG_PTR)routine,
                         (ULONG_PTR)irp,
                         "completion routine " + internal::Hex((ULONG_PTR)routine) +
                             " returned at IRQL " + std::to_string(KeGetCurrentIrql()) +
                             " instead of " + std::to_string(before));
            }
            if (status == STATUS_MORE_PROCESSING_REQUIRED) {
                // The routine owns the IRP again; it may complete or free it
                // later. One it sent on is the lower driver's, which may be
                // completing it already.
                std::lock_guard<std::mutex> guard(s.lock);
                auto it = s.irps.find(irp);
                if (it != s.irps.end() && it->second.sends == sends)
                    it->second.state = IrpState::Live;
                return;
            }
            // Any other answer hands the IRP back to the I/O manager, which
            // reads it on: one the routine freed is memory the verifier's
            // pool has taken away.
            std::lock_guard<std::mutex> guard(s.lock);
            auto it = s.irps.find(irp);
            if (it != s.irps.end() && it->second.sends != sends) {
                // Sent on again: the driver it went to completes it as well.
                BugCheck(kMultipleIrpCompleteRequests, (ULONG_PTR)irp, 3, (ULONG_PTR)routine, 0,
                         "completion routine " + internal::Hex((ULONG_PTR)routine) + " sent the " +
                             IrpName(irp) + " on and returned " + internal::Hex(ULONG(status)) +
                             ", not STATUS_MORE_PROCESSING_REQUIRED: it is completed twice");
            }
            if (it == s.irps.end()) {
                BugCheck(kPageFaultInFreedSpecialPool, (ULONG_PTR)irp, 0, (ULONG_PTR)routine, 0,
                         "completion routine " + internal::Hex((ULONG_PTR)routine) + " freed the " +
                             IrpName(irp) + " and returned " + internal::Hex(ULONG(status)) +
                             ", not STATUS_MORE_PROCESSING_REQUIRED: the I/O manager goes on "
                             "completing freed memory");
            }
        } else if (irp->PendingReturned && !atTop) {
            IoMarkIrpPending(irp);
        }
    }
    FinishIrp(irp);
}

// Every MDL of the model is one the I/O manager built over memory already
// mapped; the priority, which says what to do when mapping runs short, is
// not needed.
PVOID NTAPI MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG) {
    return mdl ? mdl->MappedSystemVa : nullptr;
}

// There is no physical memory in the model: a virtual address stands for
// its own physical one.
PHYSICAL_ADDRESS NTAPI MmGetPhysicalAddress(PVOID address) {
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(address));
    return physical;
}

} // extern "C"

PIRP km::BuildClientIoControl(ULONG code, PDEVICE_OBJECT device, PVOID input, ULONG inputLength,
                              PVOID output, ULONG outputLength, PIO_STATUS_BLOCK ioStatus) {
    internal::RequireIrqlAtMost(PASSIVE_LEVEL, "a client's DeviceIoControl");
    PIRP irp =
        BuildIoControl(code, device, input, inputLength, output, outputLength, FALSE, nullptr,
                       ioStatus, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    irp->RequestorMode = UserMode;
    return irp;
}
