#include "sco_transport.h"

static_assert(IOCTL_SCO_LINK_CONTROL == CTL_CODE(FILE_DEVICE_UNKNOWN, 0x80B, METHOD_BUFFERED, FILE_ANY_ACCESS),
    "link control request code");
static_assert(IOCTL_SCO_GET_DATA_CALLBACKS == CTL_CODE(FILE_DEVICE_UNKNOWN, 0x80A, METHOD_BUFFERED, FILE_ANY_ACCESS),
    "data callbacks request code");
// What the transport writes: two 32-bit code pointers on x86.
static_assert(sizeof(ScoDataCallbacks) == 2 * sizeof(PVOID), "callback record");
static_assert(sizeof(PVOID) != 4 || sizeof(ScoDataCallbacks) == 8, "callback record on x86");

SCO_CODE_SEG("PAGE")
NTSTATUS SendScoRequest(PDEVICE_OBJECT TransportDevice, ULONG IoControlCode,
    PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer, ULONG OutputLength)
{
    PAGED_CODE();

    KEVENT Done;
    IO_STATUS_BLOCK IoStatus;
    KeInitializeEvent(&Done, NotificationEvent, FALSE);

    PIRP Irp = IoBuildDeviceIoControlRequest(IoControlCode, TransportDevice,
        InputBuffer, InputLength, OutputBuffer, OutputLength, FALSE, &Done, &IoStatus);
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
    return Status;
}
