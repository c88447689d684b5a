// The objects drivers allocate or embed have the platform's x86 sizes and
// field offsets in the 32-bit build; values drivers rely on match the
// platform's.
#include <ntddk.h>

#include <gtest/gtest.h>

#if defined(__i386__)
// These are checked at compile time, so a field added, reordered or padded differently in the
// model stops the 32-bit build rather than failing a test.
static_assert(sizeof(KEVENT) == 16 && sizeof(KMUTEX) == 32 && sizeof(KTIMER) == 40 &&
              sizeof(KDPC) == 32);
static_assert(sizeof(KSEMAPHORE) == 20 && sizeof(DISPATCHER_HEADER) == 16);
static_assert(offsetof(DISPATCHER_HEADER, SignalState) == 4 &&
              offsetof(DISPATCHER_HEADER, WaitListHead) == 8);
static_assert(offsetof(KMUTEX, MutantListEntry) == 16 && offsetof(KMUTEX, OwnerThread) == 24 &&
              offsetof(KMUTEX, Abandoned) == 28);
// The fields run on without a gap: DueTime takes 16 to 24, the two list pointers 24 to 32, Dpc 32
// to 36, and Period ends at the full size of 40.
static_assert(offsetof(KTIMER, DueTime) == 16 && offsetof(KTIMER, TimerListEntry) == 24 &&
              offsetof(KTIMER, Dpc) == 32 && offsetof(KTIMER, Period) == 36);
static_assert(offsetof(KDPC, DpcListEntry) == 4 && offsetof(KDPC, DeferredRoutine) == 12 &&
              offsetof(KDPC, DeferredContext) == 16 && offsetof(KDPC, SystemArgument2) == 24 &&
              offsetof(KDPC, DpcData) == 28);
static_assert(sizeof(IO_STATUS_BLOCK) == 8 && offsetof(IO_STATUS_BLOCK, Information) == 4);
static_assert(sizeof(UNICODE_STRING) == 8 && offsetof(UNICODE_STRING, Buffer) == 4);
static_assert(sizeof(LARGE_INTEGER) == 8 && sizeof(GUID) == 16 && sizeof(OBJECT_ATTRIBUTES) == 24);
// sizeof rounds up past the start of the trailing Data, so a buffer is sized from the offset: a
// 4-byte value needs 12 + 4 = 16 bytes, not sizeof + 4 = 20.
static_assert(sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16 &&
              offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
static_assert(sizeof(KEY_VALUE_BASIC_INFORMATION) == 16 &&
              offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12);
static_assert(sizeof(KEY_VALUE_FULL_INFORMATION) == 24 &&
              offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset) == 8 &&
              offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20);
// Embedded objects tie this layout to the sizes above: the 32-byte Dpc at 116 ends at 148, and the
// 16-byte DeviceLock event at 156 ends at 172, before DeviceObjectExtension.
static_assert(sizeof(DEVICE_OBJECT) == 184 && offsetof(DEVICE_OBJECT, DriverObject) == 8 &&
              offsetof(DEVICE_OBJECT, AttachedDevice) == 16 &&
              offsetof(DEVICE_OBJECT, Flags) == 28 &&
              offsetof(DEVICE_OBJECT, DeviceExtension) == 40 &&
              offsetof(DEVICE_OBJECT, StackSize) == 48 && offsetof(DEVICE_OBJECT, Queue) == 52 &&
              offsetof(DEVICE_OBJECT, DeviceQueue) == 96 && offsetof(DEVICE_OBJECT, Dpc) == 116 &&
              offsetof(DEVICE_OBJECT, DeviceLock) == 156 &&
              offsetof(DEVICE_OBJECT, DeviceObjectExtension) == 176);
// The dispatch table fills the rest of the object: 168 - 56 = 112 bytes, which is 28 four-byte
// pointers, one for each major function code from 0 to 0x1B.
static_assert(sizeof(DRIVER_OBJECT) == 168 && offsetof(DRIVER_OBJECT, DriverExtension) == 24 &&
              offsetof(DRIVER_OBJECT, DriverName) == 28 &&
              offsetof(DRIVER_OBJECT, DriverUnload) == 52 &&
              offsetof(DRIVER_OBJECT, MajorFunction) == 56);
static_assert(sizeof(DRIVER_EXTENSION) == 20 && offsetof(DRIVER_EXTENSION, AddDevice) == 4);
// Stack locations follow the IRP in the same allocation, so both sizes matter: an IRP for two
// drivers takes 112 + 2 * 36 = 184 bytes.
static_assert(sizeof(IRP) == 112 && offsetof(IRP, AssociatedIrp) == 12 &&
              offsetof(IRP, IoStatus) == 24 && offsetof(IRP, PendingReturned) == 33 &&
              offsetof(IRP, CurrentLocation) == 35 && offsetof(IRP, UserIosb) == 40 &&
              offsetof(IRP, UserEvent) == 44 && offsetof(IRP, Overlay) == 48 &&
              offsetof(IRP, UserBuffer) == 60 && offsetof(IRP, Tail.Overlay.Thread) == 80 &&
              offsetof(IRP, Tail.Overlay.CurrentStackLocation) == 96);
// Parameters is a union, so Power.State and IoControlCode share offset 12; which one is meaningful
// depends on the major function.
static_assert(sizeof(IO_STACK_LOCATION) == 36 &&
              offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.OutputBufferLength) == 4 &&
              offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength) == 8 &&
              offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 12 &&
              offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) == 16 &&
              offsetof(IO_STACK_LOCATION, Parameters.Power.State) == 12 &&
              offsetof(IO_STACK_LOCATION, DeviceObject) == 20 &&
              offsetof(IO_STACK_LOCATION, CompletionRoutine) == 28);
// DeviceState holds one 4-byte entry for each of seven system power states, 16 + 7 * 4 = 44, where
// SystemWake begins.
static_assert(sizeof(DEVICE_CAPABILITIES) == 64 &&
              offsetof(DEVICE_CAPABILITIES, DeviceState) == 16 &&
              offsetof(DEVICE_CAPABILITIES, SystemWake) == 44 &&
              offsetof(DEVICE_CAPABILITIES, D3Latency) == 60);
static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 16 && sizeof(MDL) == 28);
#endif

// From here on the checks hold in both builds. LONG and ULONG must stay 4 bytes even where the
// host compiler's long is 8.
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(LONGLONG) == 8 &&
              sizeof(POWER_STATE) == 4);
static_assert(KEY_ALL_ACCESS == 0xF003F && KEY_READ == 0x20019 && KEY_WRITE == 0x20006);
// The device type goes in at bit 16 and the function at bit 2: 0x220000 | (0x80B << 2 = 0x202C)
// gives 0x22202C, with method and access both 0.
static_assert(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x80B, METHOD_BUFFERED, FILE_ANY_ACCESS) == 0x22202C);
// The casts matter because NTSTATUS is signed: the unsigned literals become negative values, which
// is what NT_SUCCESS tests for.
static_assert(STATUS_BUFFER_OVERFLOW == (NTSTATUS)0x80000005 &&
              STATUS_BUFFER_TOO_SMALL == (NTSTATUS)0xC0000023 &&
              STATUS_OBJECT_NAME_NOT_FOUND == (NTSTATUS)0xC0000034 && STATUS_PENDING == 0x103);

DEFINE_GUID(TEST_GUID_A, 0x7EDA2950, 0xBF9F, 0x11D0, 0x87, 0x1F, 0x00, 0xA0, 0xC9, 0x11, 0xB5,
            0x44);
// Differs from TEST_GUID_A in the last byte only, so a comparison that stops short of all 16 bytes
// would call them equal.
DEFINE_GUID(TEST_GUID_B, 0x7EDA2950, 0xBF9F, 0x11D0, 0x87, 0x1F, 0x00, 0xA0, 0xC9, 0x11, 0xB5,
            0x45);

TEST(Layout, GuidsCompareByValueAndStatusClassesFollowTheirSeverity) {
    GUID copy = TEST_GUID_A;
    EXPECT_TRUE(IsEqualGUID(copy, TEST_GUID_A));
    EXPECT_FALSE(IsEqualGUID(TEST_GUID_A, TEST_GUID_B));
    // Success means only non-negative: 0x103 passes, so code that must wait for completion has to
    // compare with STATUS_PENDING itself.
    EXPECT_TRUE(NT_SUCCESS(STATUS_PENDING));
    EXPECT_TRUE(NT_SUCCESS(STATUS_TIMEOUT));
    // The top two bits give the severity: 0x80000005 has 2, a warning, so it is neither a success
    // nor an NT_ERROR, while 0xC0000023 below has 3, an error.
    EXPECT_FALSE(NT_SUCCESS(STATUS_BUFFER_OVERFLOW));
    EXPECT_TRUE(NT_WARNING(STATUS_BUFFER_OVERFLOW));
    EXPECT_TRUE(NT_ERROR(STATUS_BUFFER_TOO_SMALL));
}
