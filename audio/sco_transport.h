// The contract with the SCO transport, the lower Bluetooth driver that owns
// the physical device object: two control requests and two data callbacks.
#pragma once

#include "sco_audio.h"

// FILE_DEVICE_UNKNOWN, METHOD_BUFFERED, FILE_ANY_ACCESS; functions 0x80B and 0x80A.
constexpr ULONG IOCTL_SCO_LINK_CONTROL = 0x22202C;
constexpr ULONG IOCTL_SCO_GET_DATA_CALLBACKS = 0x222028;

// The one ULONG of input to IOCTL_SCO_LINK_CONTROL.
constexpr ULONG SCO_LINK_OPEN = 1;
constexpr ULONG SCO_LINK_CLOSE = 2;

// The transport's data callbacks: (byte count, region of the DMA buffer).
// Render hands the transport bytes already written to the region; capture
// asks it to fill the region. They may run at DISPATCH_LEVEL.
typedef VOID(NTAPI* PSCO_DATA_CALLBACK)(ULONG ByteCount, PVOID Buffer);

// What IOCTL_SCO_GET_DATA_CALLBACKS returns.
struct ScoDataCallbacks {
    PSCO_DATA_CALLBACK RenderDataCallback;
    PSCO_DATA_CALLBACK CaptureDataCallback;
};

// Sends one device-control request to the transport and waits for it to
// finish; answers the final status, never STATUS_PENDING. A request that
// cannot be built (no memory for it) is not sent and answers
// STATUS_INSUFFICIENT_RESOURCES. When Returned is given it receives the
// bytes the transport says it wrote to the output (0 unless the request
// succeeded). PASSIVE_LEVEL only.
NTSTATUS SendScoRequest(PDEVICE_OBJECT TransportDevice, ULONG IoControlCode, PVOID InputBuffer,
                        ULONG InputLength, PVOID OutputBuffer, ULONG OutputLength,
                        PULONG_PTR Returned = NULL);

// The link's close must go out at teardown whatever memory is then to be
// had, so its request is taken beforehand. ReserveScoRequest takes an IRP
// for the transport (null when there is none); SendReservedScoRequest sends
// it as a METHOD_BUFFERED device-control request with input only, waits for
// the outcome, frees the IRP and answers the final status. The input is
// read in place: it stays put because the wait is in kernel mode.
// OwnDevice, the driver's own device object, keeps the driver loaded until
// the request's completion routine has returned. PASSIVE_LEVEL only.
PIRP ReserveScoRequest(PDEVICE_OBJECT TransportDevice);
NTSTATUS SendReservedScoRequest(PDEVICE_OBJECT OwnDevice, PDEVICE_OBJECT TransportDevice, PIRP Irp,
                                ULONG IoControlCode, PVOID InputBuffer, ULONG InputLength);
