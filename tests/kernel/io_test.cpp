// The I/O manager: device stacks, device-control IRPs with buffered I/O,
// synchronous and pending completion, build failure and double completion.
#include <ntddk.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kernel_fixture.h"

namespace {

constexpr ULONG kIoctlBuffered =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x80A, METHOD_BUFFERED, FILE_ANY_ACCESS);

// What the lower driver's dispatch does with the next request.
struct Lower {
    enum Mode {
        CompleteNow,
        PendThenCompleteFromThread
    } mode = CompleteNow;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    unsigned char fill = 0;
    ULONG seenInput = 0, seenOutputLength = 0, seenInputLength = 0, seenCode = 0;
    UCHAR seenMajor = 0;
    std::thread completer;
};
Lower lower;

NTSTATUS NTAPI LowerDispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    lower.seenMajor = stack->MajorFunction;
    lower.seenCode = stack->Parameters.DeviceIoControl.IoControlCode;
    lower.seenInputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    lower.seenOutputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* system = static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer);
    if (system && lower.seenInputLength >= 4)
        memcpy(&lower.seenInput, system, 4);
    if (system)
        memset(system, lower.fill, std::max(lower.seenInputLength, lower.seenOutputLength));
    irp->IoStatus.Status = lower.status;
    irp->IoStatus.Information = lower.information;
    if (lower.mode == Lower::CompleteNow) {
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return lower.status;
    }
    IoMarkIrpPending(irp);
    if (lower.completer.joinable())
        lower.completer.join(); // the previous request's, long finished
    lower.completer = std::thread([irp] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    });
    return STATUS_PENDING;
}

class Io : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        lower = Lower{};
        driver = km::CreateDriverObject(L"\\Driver\\LowerTest");
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = LowerDispatch;
        driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = LowerDispatch;
        ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo),
                  STATUS_SUCCESS);
    }
    void TearDown() override {
        if (lower.completer.joinable())
            lower.completer.join();
        EXPECT_EQ(km::LiveIrpCount(), 0u); // every request sent was completed and freed
        IoDeleteDevice(pdo);
        km::DeleteDriverObject(driver);
        KernelTest::TearDown();
    }

    // Sends a request the way a driver does: build, call, wait when pending.
    NTSTATUS Send(PVOID in, ULONG inLength, PVOID out, ULONG outLength, IO_STATUS_BLOCK& ioStatus,
                  NTSTATUS* returned = nullptr) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(kIoctlBuffered, pdo, in, inLength, out, outLength,
                                                 FALSE, &event, &ioStatus);
        if (!irp)
            return STATUS_INSUFFICIENT_RESOURCES;
        NTSTATUS status = IoCallDriver(pdo, irp);
        if (returned)
            *returned = status;
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = ioStatus.Status;
        }
        // The event is signalled whichever way the request completed.
        EXPECT_EQ(KeReadStateEvent(&event), 1);
        return status;
    }

    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
};

TEST_F(Io, BufferedRequestCopiesInputInAndInformationBytesOut) {
    ULONG in = 0x12345678;
    unsigned char out[8];
    memset(out, 0xEE, sizeof out);
    lower.fill = 0x42;
    lower.information = 6;
    IO_STATUS_BLOCK ioStatus{};
    EXPECT_EQ(Send(&in, sizeof in, out, sizeof out, ioStatus), STATUS_SUCCESS);
    EXPECT_EQ(lower.seenMajor, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(lower.seenCode, kIoctlBuffered);
    EXPECT_EQ(lower.seenInput, in);
    EXPECT_EQ(lower.seenInputLength, 4u);
    EXPECT_EQ(lower.seenOutputLength, 8u);
    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(ioStatus.Information, 6u);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(out[i], 0x42) << i;
    EXPECT_EQ(out[6], 0xEE); // only Information bytes come back
}

TEST_F(Io, CopyBackNeverExceedsTheOutputBufferAndSkipsErrors) {
    struct Case {
        NTSTATUS status;
        ULONG_PTR information;
        int copied;
    } cases[] = {
        {STATUS_SUCCESS, 100, 4},         // a lower driver overstating Information
        {STATUS_BUFFER_OVERFLOW, 4, 4},   // a warning still returns data
        {STATUS_INVALID_PARAMETER, 4, 0}, // an error returns none
    };
    for (const Case& c : cases) {
        unsigned char guard[12];
        memset(guard, 0xEE, sizeof guard);
        lower.fill = 0x42;
        lower.status = c.status;
        lower.information = c.information;
        IO_STATUS_BLOCK ioStatus{};
        EXPECT_EQ(Send(nullptr, 0, guard, 4, ioStatus), c.status);
        for (int i = 0; i < 12; i++)
            EXPECT_EQ(guard[i], i < c.copied ? 0x42 : 0xEE) << c.status << " @" << i;
    }
}

TEST_F(Io, PendingRequestCompletedLaterFromAnotherThread) {
    ULONG in = 1;
    ULONG out = 0;
    lower.mode = Lower::PendThenCompleteFromThread;
    lower.fill = 0x11;
    lower.information = 4;
    lower.status = STATUS_DEVICE_NOT_CONNECTED;
    IO_STATUS_BLOCK ioStatus{};
    NTSTATUS returned = 0;
    EXPECT_EQ(Send(&in, 4, &out, 4, ioStatus, &returned), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(returned, STATUS_PENDING);
    EXPECT_EQ(out, 0u); // an error status copies nothing back

    lower.status = STATUS_SUCCESS;
    EXPECT_EQ(Send(&in, 4, &out, 4, ioStatus, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, STATUS_PENDING);
    EXPECT_EQ(out, 0x11111111u);
}

TEST_F(Io, ABuildCanFailAndFailedBuildsSendNothing) {
    km::FailSite(km::FaultSite::IrpBuild);
    IO_STATUS_BLOCK ioStatus{};
    EXPECT_EQ(IoBuildDeviceIoControlRequest(kIoctlBuffered, pdo, nullptr, 0, nullptr, 0, FALSE,
                                            nullptr, &ioStatus),
              nullptr);
    EXPECT_EQ(lower.seenMajor, 0);
    EXPECT_EQ(km::FallibleCalls().at(0).what, "IoBuildDeviceIoControlRequest");
}

TEST_F(Io, CompletingTwiceStops) {
    lower.mode = Lower::CompleteNow;
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = IoBuildDeviceIoControlRequest(kIoctlBuffered, pdo, nullptr, 0, nullptr, 0, FALSE,
                                             nullptr, &ioStatus);
    ASSERT_EQ(IoCallDriver(pdo, irp), STATUS_SUCCESS);
    EXPECT_DEATH(
        IoCompleteRequest(irp, IO_NO_INCREMENT),
        STOP_REPORT("0x00000044", "MULTIPLE_IRP_COMPLETE_REQUESTS") ".*already been completed");
}

// A device name is one device's until that device is deleted.
TEST_F(Io, ASecondDeviceOfTheSameNameIsRefused) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"\\Device\\ScoTest");
    PDEVICE_OBJECT first = nullptr, second = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &first),
              STATUS_SUCCESS);
    EXPECT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
              STATUS_OBJECT_NAME_COLLISION);
    IoDeleteDevice(first);
    ASSERT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
              STATUS_SUCCESS);
    IoDeleteDevice(second);
}

NTSTATUS NTAPI ForwardWithoutOwnLocation(PDEVICE_OBJECT device, PIRP irp) {
    return IoCallDriver(*static_cast<PDEVICE_OBJECT*>(device->DeviceExtension), irp);
}

TEST_F(Io, ARequestBuiltForTooShortAStackStopsWhenItRunsOutOfLocations) {
    PDRIVER_OBJECT upperDriver = km::CreateDriverObject(L"\\Driver\\Forwarder");
    upperDriver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ForwardWithoutOwnLocation;
    PDEVICE_OBJECT fdo = nullptr;
    ASSERT_EQ(IoCreateDevice(upperDriver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0,
                             FALSE, &fdo),
              STATUS_SUCCESS);
    *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension) = IoAttachDeviceToDeviceStack(fdo, pdo);
    // Built with the bottom device's one location, sent through two devices.
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = IoBuildDeviceIoControlRequest(kIoctlBuffered, pdo, nullptr, 0, nullptr, 0, FALSE,
                                             nullptr, &ioStatus);
    EXPECT_DEATH(IoCallDriver(fdo, irp),
                 STOP_REPORT("0x00000035", "NO_MORE_IRP_STACK_LOCATIONS") ".*stack count 1");
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoDetachDevice(pdo);
    IoDeleteDevice(fdo);
    km::DeleteDriverObject(upperDriver);
}

// A completion routine that takes a spin lock and returns holding it.
NTSTATUS NTAPI CompletionLeavingDispatchLevel(PDEVICE_OBJECT, PIRP, PVOID) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A completion routine that frees its IRP and then lets the I/O manager go
// on with it.
NTSTATUS NTAPI CompletionFreeingButNotStopping(PDEVICE_OBJECT, PIRP irp, PVOID) {
    IoFreeIrp(irp);
    return STATUS_SUCCESS;
}

// A request of the driver's own, as the driver sets one up for the device
// below: `locations` stack locations, the next one filled in.
PIRP OwnRequest(CCHAR locations, PIO_COMPLETION_ROUTINE routine) {
    PIRP irp = IoAllocateIrp(locations, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = kIoctlBuffered;
    if (routine != nullptr)
        IoSetCompletionRoutine(irp, routine, nullptr, TRUE, TRUE, TRUE);
    return irp;
}

// Mistakes a driver can make with the requests it sends to the driver below,
// each stopped where the platform stops it: an IRP allocated without a
// location for the driver it goes to, a built IRP freed instead of
// completed, a completion routine that returns at another IRQL or frees
// the IRP without saying it has taken it back.
TEST_F(Io, MisusedRequestsToTheLowerDriverStop) {
    EXPECT_DEATH(
        {
            PIRP irp = OwnRequest(CCHAR(pdo->StackSize - 1), nullptr);
            IoCallDriver(pdo, irp);
        },
        STOP_REPORT("0x00000035", "NO_MORE_IRP_STACK_LOCATIONS") ".*stack count 0");
    EXPECT_DEATH(
        {
            IO_STATUS_BLOCK ioStatus{};
            PIRP irp = IoBuildDeviceIoControlRequest(kIoctlBuffered, pdo, nullptr, 0, nullptr, 0,
                                                     FALSE, nullptr, &ioStatus);
            IoFreeIrp(irp); // it was not sent after all
        },
        STOP_REPORT(
            "0x000000C9",
            "DRIVER_VERIFIER_IOMANAGER_VIOLATION") "\n\\(0x00000002, .*IoFreeIrp of the "
                                                   "IRP .* built by IoBuildDeviceIoControlRequest");
    EXPECT_DEATH(
        {
            PIRP irp = OwnRequest(pdo->StackSize, CompletionLeavingDispatchLevel);
            // Completed later on the lower driver's thread, where no dispatch
            // routine's return is there to notice the IRQL.
            lower.mode = Lower::PendThenCompleteFromThread;
            IoCallDriver(pdo, irp);
            lower.completer.join();
        },
        STOP_REPORT("0x000000C8", "IRQL_UNEXPECTED_VALUE") "\n\\(0x00000002, 0x00000000, "
                                                           ".*completion routine .* returned "
                                                           "at IRQL 2 instead of 0");
    EXPECT_DEATH(
        {
            PIRP irp = OwnRequest(pdo->StackSize, CompletionFreeingButNotStopping);
            IoCallDriver(pdo, irp);
        },
        STOP_REPORT("0x000000CC", "PAGE_FAULT_IN_FREED_SPECIAL_POOL") ".*completion routine .* "
                                                                      "freed the IRP");
}

// Dispatch and completion routines that break one of the I/O manager's
// rules about the IRPs they are given.
NTSTATUS NTAPI DispatchReturningAtDispatchLevel(PDEVICE_OBJECT, PIRP irp) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI DispatchCompletingWithPending(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_PENDING;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_PENDING;
}

NTSTATUS NTAPI CompletionCompletingAgain(PDEVICE_OBJECT, PIRP irp, PVOID) {
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Each stop with its code and the parameters that tell the cases apart.
TEST_F(Io, RequestsAndDevicesMisusedByTheirOwnDriverStop) {
    const struct {
        const char* label;
        void (*body)(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
        const char* stop;
    } cases[] = {
        {"a dispatch routine returns at another IRQL",
         [](PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
             driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchReturningAtDispatchLevel;
             IoCallDriver(pdo, OwnRequest(pdo->StackSize, nullptr));
         },
         STOP_REPORT("0x000000C8", "IRQL_UNEXPECTED_VALUE") "\n\\(0x00000002, 0x00000000, "
                                                            ".*dispatch routine .* returned at "
                                                            "IRQL 2 instead of 0"},
        {"an IRP completed with STATUS_PENDING",
         [](PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
             driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchCompletingWithPending;
             IoCallDriver(pdo, OwnRequest(pdo->StackSize, nullptr));
         },
         STOP_REPORT("0x000000C4", "DRIVER_VERIFIER_DETECTED_VIOLATION") "\n\\(0x00001012, "
                                                                         ".*completed with "
                                                                         "STATUS_PENDING"},
        {"a completion routine completes its IRP again",
         [](PDRIVER_OBJECT, PDEVICE_OBJECT pdo) {
             IoCallDriver(pdo, OwnRequest(pdo->StackSize, CompletionCompletingAgain));
         },
         STOP_REPORT("0x00000044", "MULTIPLE_IRP_COMPLETE_REQUESTS") "\n\\(0x[0-9A-F]+, "
                                                                     "0x00000002, .*being "
                                                                     "completed already"},
        {"storage that is no IRP sent down",
         [](PDRIVER_OBJECT, PDEVICE_OBJECT pdo) {
             static IRP notAnIrp;
             IoCallDriver(pdo, &notAnIrp);
         },
         STOP_REPORT("0x00000044", "MULTIPLE_IRP_COMPLETE_REQUESTS") "\n\\(0x[0-9A-F]+, "
                                                                     "0x00000001, .*which is not "
                                                                     "an IRP"},
        {"an IRP freed twice",
         [](PDRIVER_OBJECT, PDEVICE_OBJECT pdo) {
             PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
             IoFreeIrp(irp);
             IoFreeIrp(irp);
         },
         STOP_REPORT("0x000000C4", "DRIVER_VERIFIER_DETECTED_VIOLATION") "\n\\(0x00001011, "
                                                                         ".*IoFreeIrp .* which "
                                                                         "is not a live IRP"},
        {"a device deleted twice",
         [](PDRIVER_OBJECT driver, PDEVICE_OBJECT) {
             PDEVICE_OBJECT device = nullptr;
             IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
             IoDeleteDevice(device);
             IoDeleteDevice(device);
         },
         STOP_REPORT("0x000000C4", "DRIVER_VERIFIER_DETECTED_VIOLATION") "\n\\(0x00001010, "
                                                                         ".*IoDeleteDevice .* "
                                                                         "which is not a device "
                                                                         "object"},
    };
    for (const auto& c : cases)
        EXPECT_DEATH(c.body(driver, pdo), c.stop) << c.label;
}

// A completion routine that sends its driver's own IRP down again, as a
// driver reuses a request, until it has gone `left` more times; with
// `letGo`, it wrongly hands a request it sent on back to the I/O manager.
struct Resend {
    PDEVICE_OBJECT lower = nullptr;
    int left = 0;
    bool letGo = false;
    int completions = 0;
    KEVENT done;
};
NTSTATUS NTAPI ResendWhileLeft(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<Resend*>(context);
    r->completions++;
    if (r->left-- == 0) {
        KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = kIoctlBuffered;
    IoSetCompletionRoutine(irp, ResendWhileLeft, r, TRUE, TRUE, TRUE);
    IoCallDriver(r->lower, irp);
    return r->letGo ? STATUS_SUCCESS : STATUS_MORE_PROCESSING_REQUIRED;
}

// A routine that took its IRP back may send it on at once: that IRP is
// being completed no longer, and its next completion is its first.
TEST_F(Io, ACompletionRoutineMaySendItsIrpAgain) {
    Resend resend;
    resend.lower = pdo;
    resend.left = 2;
    KeInitializeEvent(&resend.done, NotificationEvent, FALSE);
    PIRP irp = OwnRequest(pdo->StackSize, nullptr);
    IoSetCompletionRoutine(irp, ResendWhileLeft, &resend, TRUE, TRUE, TRUE);
    IoCallDriver(pdo, irp);
    KeWaitForSingleObject(&resend.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(resend.completions, 3);
    IoFreeIrp(irp);

    resend.left = 1;
    resend.letGo = true;
    EXPECT_DEATH(
        {
            irp = OwnRequest(pdo->StackSize, nullptr);
            IoSetCompletionRoutine(irp, ResendWhileLeft, &resend, TRUE, TRUE, TRUE);
            IoCallDriver(pdo, irp);
        },
        STOP_REPORT("0x00000044", "MULTIPLE_IRP_COMPLETE_REQUESTS") ".*sent the IRP .* on and "
                                                                    "returned 0x0,");
}

// The I/O manager frees a built request at its completion: a sender that
// reads the status from the IRP rather than from its status block reads
// freed memory, which holds the freed pattern, and which special pool
// takes away, as the verifier does with every IRP.
TEST_F(Io, ACompletedRequestIsFreedUnderItsSender) {
    lower.status = STATUS_SUCCESS;
    for (bool special : {false, true}) {
        km::SetSpecialPool(special);
        IO_STATUS_BLOCK ioStatus{};
        PIRP irp = IoBuildDeviceIoControlRequest(kIoctlBuffered, pdo, nullptr, 0, nullptr, 0, FALSE,
                                                 nullptr, &ioStatus);
        ASSERT_EQ(IoCallDriver(pdo, irp), STATUS_SUCCESS);
        EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
        if (!special) {
            EXPECT_FALSE(NT_SUCCESS(*static_cast<volatile NTSTATUS*>(&irp->IoStatus.Status)));
            continue;
        }
        EXPECT_DEATH((void)*static_cast<volatile NTSTATUS*>(&irp->IoStatus.Status),
                     STOP_REPORT("0x000000CC", "PAGE_FAULT_IN_FREED_SPECIAL_POOL") ".*read of "
                                                                                   ".*tag 'Irp '");
    }
}

struct Upper {
    int completions = 0;
    PDEVICE_OBJECT seenDevice = nullptr;
    BOOLEAN seenPending = FALSE;
};
Upper upper;

NTSTATUS NTAPI UpperCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    upper.completions++;
    upper.seenDevice = device;
    upper.seenPending = irp->PendingReturned;
    EXPECT_EQ(context, &upper);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI UpperDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* lowerDevice = *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, UpperCompletion, &upper, TRUE, TRUE, TRUE);
    return IoCallDriver(lowerDevice, irp);
}

TEST_F(Io, AttachedDeviceForwardsThroughItsStackWithACompletionRoutine) {
    upper = Upper{};
    PDRIVER_OBJECT upperDriver = km::CreateDriverObject(L"\\Driver\\UpperTest");
    upperDriver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = UpperDispatch;
    PDEVICE_OBJECT fdo = nullptr;
    ASSERT_EQ(IoCreateDevice(upperDriver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0,
                             FALSE, &fdo),
              STATUS_SUCCESS);
    PDEVICE_OBJECT below = IoAttachDeviceToDeviceStack(fdo, pdo);
    EXPECT_EQ(below, pdo);
    EXPECT_EQ(pdo->AttachedDevice, fdo);
    EXPECT_EQ(fdo->StackSize, 2);
    EXPECT_EQ(km::LowerDevice(fdo), pdo);
    *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension) = below;

    lower.mode = Lower::PendThenCompleteFromThread;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = IoBuildDeviceIoControlRequest(kIoctlBuffered, fdo, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &ioStatus);
    ASSERT_EQ(irp->StackCount, 2);
    EXPECT_EQ(IoCallDriver(fdo, irp), STATUS_PENDING);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(lower.seenMajor, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(upper.completions, 1);
    EXPECT_EQ(upper.seenDevice, fdo);
    EXPECT_TRUE(upper.seenPending);
    lower.completer.join();

    IoDetachDevice(pdo);
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    IoDeleteDevice(fdo);
    km::DeleteDriverObject(upperDriver);
}

// A completion routine set with IoSetCompletionRoutineEx keeps its driver
// loaded until it has returned, not only until it has woken the waiter: the
// driver's unload waits for it. The guard can fail for want of memory.
struct SlowRoutine {
    KEVENT woken;
    std::atomic<bool> returned{false};
};
NTSTATUS NTAPI WakeThenTakeAWhile(PDEVICE_OBJECT, PIRP, PVOID context) {
    auto* routine = static_cast<SlowRoutine*>(context);
    KeSetEvent(&routine->woken, IO_NO_INCREMENT, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    routine->returned = true;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(Io, AGuardedCompletionRoutineHoldsItsDriverUntilItReturns) {
    PDRIVER_OBJECT own = km::CreateDriverObject(L"\\Driver\\GuardTest");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(own, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    lower.mode = Lower::PendThenCompleteFromThread;
    SlowRoutine routine;
    KeInitializeEvent(&routine.woken, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = kIoctlBuffered;
    ASSERT_EQ(IoSetCompletionRoutineEx(device, irp, WakeThenTakeAWhile, &routine, TRUE, TRUE, TRUE),
              STATUS_SUCCESS);
    EXPECT_EQ(IoCallDriver(pdo, irp), STATUS_PENDING);
    KeWaitForSingleObject(&routine.woken, Executive, KernelMode, FALSE, nullptr);
    km::WaitForCompletionRoutines(own);
    EXPECT_TRUE(routine.returned);
    IoFreeIrp(irp);

    km::FailCall("IoSetCompletionRoutineEx", 0, 1);
    irp = IoAllocateIrp(pdo->StackSize, FALSE);
    EXPECT_EQ(IoSetCompletionRoutineEx(device, irp, WakeThenTakeAWhile, &routine, TRUE, TRUE, TRUE),
              STATUS_INSUFFICIENT_RESOURCES);
    km::WaitForCompletionRoutines(own); // nothing set: at once
    IoFreeIrp(irp);
    IoDeleteDevice(device);
    km::DeleteDriverObject(own);
}

} // namespace
