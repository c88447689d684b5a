#include "sco_transport.h"

static_assert(IOCTL_SCO_LINK_CONTROL ==
                  CTL_CODE(FILE_DEVICE_UNKNOWN, 0x80B, METHOD_BUFFERED, FILE_ANY_ACCESS),
              "link control request code");
static_assert(IOCTL_SCO_GET_DATA_CALLBACKS ==
                  CTL_CODE(FILE_DEVICE_UNKNOWN, 0x80A, METHOD_BUFFERED, FILE_ANY_ACCESS),
              "data callbacks request code");
// What the transport writes: two 32-bit code pointers on x86.
static_assert(sizeof(ScoDataCallbacks) == 2 * sizeof(PVOID), "callback record");
static_assert(sizeof(PVOID) != 4 || sizeof(ScoDataCallbacks) == 8, "callback record on x86");
static_assert(sizeof(PVOID) != 8 || sizeof(ScoDataCallbacks) == 16, "callback record on x64");

SCO_CODE_SEG("PAGE")
NTSTATUS SendScoRequest(PDEVICE_OBJECT TransportDevice, ULONG IoControlCode, PVOID InputBuffer,
                        ULONG InputLength, PVOID OutputBuffer, ULONG OutputLength,
                        PULONG_PTR Returned) {
    PAGED_CODE();

    KEVENT Done;
    IO_STATUS_BLOCK IoStatus;
    IoStatus.Information = 0;
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    if (Returned != NULL) {
        *Returned = 0;
    }

    PIRP Irp =
        IoBuildDeviceIoControlRequest(IoControlCode, TransportDevice, InputBuffer, InputLength,
                                      OutputBuffer, OutputLength, FALSE, &Done, &IoStatus);
    if (Irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    NTSTATUS Status = IofCallDriver(TransportDevice, Irp);
    if (Status == STATUS_PENDING) {
        // The transport finishes the request on its own thread; the I/O
        // manager signals the event once the status block holds the outcome.
        // Not alertable and without a time-out, the wait ends only then, so
        // its own status adds nothing; and leaving before it would let the
        // completion write into this frame after it is gone.
        (void)KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, NULL);
        Status = IoStatus.Status;
    }
    // Whether it finished at once or later, the request has completed here
    // and the status block holds what the transport wrote.
    if (Returned != NULL && NT_SUCCESS(Status)) {
        *Returned = IoStatus.Information;
    }
    return Status;
}

SCO_CODE_SEG("PAGE")
PIRP ReserveScoRequest(PDEVICE_OBJECT TransportDevice) {
    PAGED_CODE();
    return IoAllocateIrp(TransportDevice->StackSize, FALSE);
}

// Runs wherever the transport completes the request, possibly at
// DISPATCH_LEVEL, so it stays resident. The IRP is the sender's: the I/O
// manager is told to leave it alone, and the sender frees it.
static NTSTATUS NTAPI ReservedRequestDone(PDEVICE_OBJECT, PIRP, PVOID Context) {
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

SCO_CODE_SEG("PAGE")
NTSTATUS SendReservedScoRequest(PDEVICE_OBJECT OwnDevice, PDEVICE_OBJECT TransportDevice, PIRP Irp,
                                ULONG IoControlCode, PVOID InputBuffer, ULONG InputLength) {
    PAGED_CODE();

    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, FALSE);

    // What the I/O manager would have set up for a buffered request, with
    // the caller's own input as the system buffer: no copy to allocate.
    Irp->AssociatedIrp.SystemBuffer = InputBuffer;
    Irp->UserBuffer = NULL;
    Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    Irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION Stack = IoGetNextIrpStackLocation(Irp);
    Stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    Stack->MinorFunction = 0;
    Stack->Parameters.DeviceIoControl.OutputBufferLength = 0;
    Stack->Parameters.DeviceIoControl.InputBufferLength = InputLength;
    Stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    Stack->Parameters.DeviceIoControl.Type3InputBuffer = NULL;
    Stack->FileObject = NULL;
    // The routine is this driver's code, and the waiter it wakes may go on
    // to the driver's unload (this request is the teardown's) while the
    // routine is still returning on the transport's thread: the routine is
    // set so that the driver stays loaded until it has returned. Without
    // the memory for that guard the plain routine still does the work.
    NTSTATUS Guarded = STATUS_INVALID_PARAMETER;
    if (OwnDevice != NULL) {
        Guarded =
            IoSetCompletionRoutineEx(OwnDevice, Irp, ReservedRequestDone, &Done, TRUE, TRUE, TRUE);
    }
    if (!NT_SUCCESS(Guarded)) {
        IoSetCompletionRoutine(Irp, ReservedRequestDone, &Done, TRUE, TRUE, TRUE);
    }

    // The routine signals on every outcome, at once or later, so the wait
    // covers both; the status block is final only after it.
    (void)IofCallDriver(TransportDevice, Irp);
    (void)KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, NULL);
    NTSTATUS Status = Irp->IoStatus.Status;
    IoFreeIrp(Irp);
    return Status;
}
