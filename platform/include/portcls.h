// The audio port class driver as an adapter driver sees it: the descriptor
// records a miniport hands to its port, the property request record, the
// interfaces of ports, miniports, streams, DMA channels, service groups,
// registry keys and power management, and the PortCls entry points.
// Names, values, slot orders and x86 layouts are the platform's.
#pragma once

#include <ntddk.h>
#include <mmreg.h>
#include <punknown.h>
#include <ks.h>
#include <ksmedia.h>

// C linkage keeps the entry point names free of C++ mangling, so an image can import them by their
// plain names.
#define PORTCLASSAPI extern "C"

// In a connection, the filter itself in place of a node.
#define PCFILTER_NODE ((ULONG)-1)

// Ten million units of 100 ns make one second, so 10 ms is 100000 units. The L suffix gives only
// 32 bits on the i386 build, where 215 seconds times this value overflows; widen to LONGLONG
// before multiplying.
#define _100NS_UNITS_PER_SECOND 10000000L

// PortCls keeps its own per-device record at the start of the functional
// device object's extension; the adapter's part follows it.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

// ---------------------------------------------------------------------------
// Automation: property, method and event items and their requests
// ---------------------------------------------------------------------------
#define PCEVENT_ITEM_FLAG_ENABLE       KSEVENT_TYPE_ENABLE
#define PCEVENT_ITEM_FLAG_ONESHOT      KSEVENT_TYPE_ONESHOT
#define PCEVENT_ITEM_FLAG_BASICSUPPORT KSEVENT_TYPE_BASICSUPPORT

// Event requests carry these verbs, not the KS type bits that the item flags alias, so a handler
// compares Verb with this set and not with PCEVENT_ITEM_FLAG_ values.
#define PCEVENT_VERB_NONE    0
#define PCEVENT_VERB_ADD     1
#define PCEVENT_VERB_REMOVE  2
#define PCEVENT_VERB_SUPPORT 4

#define PCMETHOD_ITEM_FLAG_NONE         KSMETHOD_TYPE_NONE
#define PCMETHOD_ITEM_FLAG_READ         KSMETHOD_TYPE_READ
#define PCMETHOD_ITEM_FLAG_WRITE        KSMETHOD_TYPE_WRITE
#define PCMETHOD_ITEM_FLAG_MODIFY       KSMETHOD_TYPE_MODIFY
#define PCMETHOD_ITEM_FLAG_SOURCE       KSMETHOD_TYPE_SOURCE
#define PCMETHOD_ITEM_FLAG_BASICSUPPORT KSMETHOD_TYPE_BASICSUPPORT

// The flags are the KS request type bits themselves. An item ORs together what its handler
// supports, such as GET | SET | BASICSUPPORT, and the handler tests the request's Verb against the
// same bits.
#define PCPROPERTY_ITEM_FLAG_GET            KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET            KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT   KSPROPERTY_TYPE_BASICSUPPORT
#define PCPROPERTY_ITEM_FLAG_SERIALIZERAW   KSPROPERTY_TYPE_SERIALIZERAW
#define PCPROPERTY_ITEM_FLAG_UNSERIALIZERAW KSPROPERTY_TYPE_UNSERIALIZERAW
#define PCPROPERTY_ITEM_FLAG_SERIALIZESIZE  KSPROPERTY_TYPE_SERIALIZESIZE
// A mask of three bits: a nonzero AND with it means at least one serialize form is present, while
// full support needs the AND to equal the mask.
#define PCPROPERTY_ITEM_FLAG_SERIALIZE                                                             \
    (PCPROPERTY_ITEM_FLAG_SERIALIZERAW | PCPROPERTY_ITEM_FLAG_UNSERIALIZERAW |                     \
     PCPROPERTY_ITEM_FLAG_SERIALIZESIZE)
#define PCPROPERTY_ITEM_FLAG_DEFAULTVALUES KSPROPERTY_TYPE_DEFAULTVALUES

// Declared ahead because the types form a cycle: the request points to an item, the item holds a
// handler, and the handler takes a request.
struct _PCPROPERTY_REQUEST;
typedef struct _PCPROPERTY_REQUEST PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;

// NTAPI is part of the contract: stdcall on i386, ms_abi on x64. A handler must be a free function
// or a static member, since a non-static one would also expect `this`.
typedef NTSTATUS(NTAPI* PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST PropertyRequest);

// The item refers to its set GUID by pointer, so the GUID must live as long as the table does. Set
// and Id together identify the property.
typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;

// What the port hands a property handler: the miniport (and the stream, for
// a pin's property) it addresses, the node or ULONG(-1), the matched item,
// the verb, the instance data that follows the property header, and the
// client's value buffer with its size.
struct _PCPROPERTY_REQUEST {
    // Typed as a bare PUNKNOWN, so a handler has to convert it before it can reach miniport state.
    // With a class of several bases, a static cast must go back through the same base the pointer
    // was made from.
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    // Check for ULONG(-1) before using this as an array index: a request for the filter itself
    // carries 0xFFFFFFFF here.
    ULONG Node;
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;
    // Compare this with the size of the expected record before reading Instance. A per-channel
    // node property that takes a LONG channel number needs at least 4 bytes.
    ULONG InstanceSize;
    PVOID Instance;
    // Size of the client's buffer on entry, and on a successful get the handler stores the byte
    // count it wrote. A size of zero is a length query: the handler puts the needed size here, 4
    // for a ULONG value, and returns STATUS_BUFFER_OVERFLOW.
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
};

struct _PCEVENT_REQUEST;
// The parameter is spelled with `struct` because the typedef name does not exist until the record
// is defined further down.
typedef NTSTATUS(NTAPI* PCPFNEVENT_HANDLER)(struct _PCEVENT_REQUEST* EventRequest);

typedef struct _PCEVENT_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;

typedef struct _PCEVENT_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCEVENT_ITEM* EventItem;
    PKSEVENT_ENTRY EventEntry;
    // One of the PCEVENT_VERB_ values.
    ULONG Verb;
    PIRP Irp;
} PCEVENT_REQUEST, *PPCEVENT_REQUEST;

struct _PCMETHOD_REQUEST;
typedef NTSTATUS(NTAPI* PCPFNMETHOD_HANDLER)(struct _PCMETHOD_REQUEST* MethodRequest);

typedef struct _PCMETHOD_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNMETHOD_HANDLER Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

// Unlike the property and event requests, this record has no Irp member, so a handler works from
// the targets, the node, the item and the verb alone.
typedef struct _PCMETHOD_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCMETHOD_ITEM* MethodItem;
    ULONG Verb;
} PCMETHOD_REQUEST, *PPCMETHOD_REQUEST;

// ---------------------------------------------------------------------------
// Filter description
// ---------------------------------------------------------------------------
typedef struct {
    // Stride in bytes from one item to the next, which lets a driver use larger records that begin
    // with a PCPROPERTY_ITEM. Item i lies at Properties + i * PropertyItemSize; a plain item is 16
    // bytes on x86 and 24 on x64.
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

// PropertyTable must be a true array, because its stride and count come from sizeof; a pointer
// would give wrong numbers. Three plain items on x86 yield size 16 and count 3. The cast admits
// larger items that start with a PCPROPERTY_ITEM. Methods and events are left empty, and the user
// of the macro supplies the closing semicolon.
#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTable, PropertyTable)                             \
    const PCAUTOMATION_TABLE AutomationTable = {sizeof(PropertyTable[0]),                          \
                                                SIZEOF_ARRAY(PropertyTable),                       \
                                                (const PCPROPERTY_ITEM*)PropertyTable,             \
                                                0,                                                 \
                                                0,                                                 \
                                                NULL,                                              \
                                                0,                                                 \
                                                0,                                                 \
                                                NULL,                                              \
                                                0}

// Data flows from the From end to the To end. With PCFILTER_NODE as the node, the pin number is a
// filter pin; otherwise it is a pin of that node. So {PCFILTER_NODE, 0, 2, 1} leads from filter
// pin 0 into pin 1 of node 2.
typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;

// A pin has no id field: its position in the filter's Pins array is its number, which connections,
// DataRangeIntersection, NewStream and PcRegisterPhysicalConnection use. Inserting a pin in the
// middle renumbers the ones after it.
typedef struct {
    // Limit across all instances of the filter together, while the next field limits the pin
    // within a single filter instance.
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;

// As with pins, the index in the Nodes array is the node number that connections and the request
// records' Node field refer to, so the order of the array matters.
typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;

// The descriptor holds pointers, not copies, so the arrays, tables and GUIDs it reaches must stay
// valid while the port uses them; static const data meets this.
typedef struct {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    // Byte stride of the Pins array, normally sizeof(PCPIN_DESCRIPTOR). NodeSize does the same for
    // Nodes.
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    // Connections have no size field, so their records must be exactly PCCONNECTION_DESCRIPTOR,
    // four ULONGs or 16 bytes apart.
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

// ---------------------------------------------------------------------------
// IResourceList
// ---------------------------------------------------------------------------
DEFINE_GUID(IID_IResourceList, 0x22C6AC60L, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38,
            0xAC, 0xFE);

DECLARE_INTERFACE_(IResourceList, IUnknown) {
    // Redeclares the three IUnknown methods. Overriding adds no vtable slots, so they stay at 0 to
    // 2 and the interface's own methods start at slot 3. Reordering or inserting methods below
    // breaks callers built against this layout.
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(ULONG, NumberOfEntries)(THIS) PURE;
    STDMETHOD_(ULONG, NumberOfEntriesOfType)(THIS_ CM_RESOURCE_TYPE Type) PURE;
    // Index counts among entries of the given type, from 0 to NumberOfEntriesOfType(Type) - 1. In
    // a list of port, interrupt, port, the second port range is Index 1, not 2. The result is NULL
    // when there is no such entry.
    STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindTranslatedEntry)
    (THIS_ CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindUntranslatedEntry)
    (THIS_ CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    // Takes both forms in one call, so that the translated and untranslated lists stay in step and
    // one index finds the same resource in each.
    STDMETHOD_(NTSTATUS, AddEntry)
    (THIS_ PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated, PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated)
        PURE;
    // Builds a sublist for one miniport out of the adapter's full list; Index again counts within
    // Type, in Parent.
    STDMETHOD_(NTSTATUS, AddEntryFromParent)
    (THIS_ IResourceList * Parent, CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(PCM_RESOURCE_LIST, TranslatedList)(THIS) PURE;
    STDMETHOD_(PCM_RESOURCE_LIST, UntranslatedList)(THIS) PURE;
};
typedef IResourceList* PRESOURCELIST;

// ---------------------------------------------------------------------------
// IServiceSink and IServiceGroup: deferred service fan-out
// ---------------------------------------------------------------------------
DEFINE_GUID(IID_IServiceSink, 0x22C6AC64L, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC,
            0xFE);

// The callback side of deferred service: a service group calls RequestService on its members from
// a DPC, so an implementation runs at DISPATCH_LEVEL and must not wait or touch pageable memory.
DECLARE_INTERFACE_(IServiceSink, IUnknown) {
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(void, RequestService)(THIS) PURE;
};
typedef IServiceSink* PSERVICESINK;

DEFINE_GUID(IID_IServiceGroup, 0x22C6AC65L, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38,
            0xAC, 0xFE);

// A group is itself a sink, so the same RequestService call works on either. The redeclared
// RequestService keeps slot 3, and AddMember follows at slot 4.
DECLARE_INTERFACE_(IServiceGroup, IServiceSink) {
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(void, RequestService)(THIS) PURE;
    // Adding can fail, while RemoveMember returns nothing, so a caller should remember whether the
    // add succeeded and pair it with one removal.
    STDMETHOD_(NTSTATUS, AddMember)(THIS_ PSERVICESINK pServiceSink) PURE;
    STDMETHOD_(void, RemoveMember)(THIS_ PSERVICESINK pServiceSink) PURE;
    // Call this before the first RequestDelayedService, since it prepares the group for delayed
    // requests.
    STDMETHOD_(void, SupportDelayedService)(THIS) PURE;
    STDMETHOD_(void, RequestDelayedService)(THIS_ ULONGLONG ullDelay) PURE;
    STDMETHOD_(void, CancelDelayedService)(THIS) PURE;
};
typedef IServiceGroup* PSERVICEGROUP;

// ---------------------------------------------------------------------------
// IDmaChannel and IDmaChannelSlave
// ---------------------------------------------------------------------------
// PhysicalAddress is declared as the port class driver really calls it. Its
// compiler returns a structure from a member function through a hidden
// result pointer passed after `this` and expects that pointer back in EAX,
// the callee popping both; a by-value declaration would have g++ return the
// address in EDX:EAX and pop only `this`, unbalancing the caller's stack.
// x64 has the same rule (`this` in RCX, the result pointer in RDX and back
// in RAX), where a by-value declaration would return the 8-byte union in RAX.
DEFINE_GUID(IID_IDmaChannel, 0x22C6AC61L, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC,
            0xFE);

// Kept as a macro so that both DMA interfaces declare the same twelve methods in the same order,
// at slots 3 to 14. BufferSize may be set below AllocatedBufferSize, for example 64000 used out of
// 65536 allocated. CopyTo and CopyFrom both take the destination first.
#define DEFINE_ABSTRACT_DMACHANNEL()                                                               \
    STDMETHOD_(NTSTATUS, AllocateBuffer)                                                           \
    (THIS_ ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) PURE;                    \
    STDMETHOD_(void, FreeBuffer)(THIS) PURE;                                                       \
    STDMETHOD_(ULONG, TransferCount)(THIS) PURE;                                                   \
    STDMETHOD_(ULONG, MaximumBufferSize)(THIS) PURE;                                               \
    STDMETHOD_(ULONG, AllocatedBufferSize)(THIS) PURE;                                             \
    STDMETHOD_(ULONG, BufferSize)(THIS) PURE;                                                      \
    STDMETHOD_(void, SetBufferSize)(THIS_ ULONG BufferSize) PURE;                                  \
    STDMETHOD_(PVOID, SystemAddress)(THIS) PURE;                                                   \
    STDMETHOD_(PPHYSICAL_ADDRESS, PhysicalAddress)(THIS_ PPHYSICAL_ADDRESS Address) PURE;          \
    STDMETHOD_(PADAPTER_OBJECT, GetAdapterObject)(THIS) PURE;                                      \
    STDMETHOD_(void, CopyTo)(THIS_ PVOID Destination, PVOID Source, ULONG ByteCount) PURE;         \
    STDMETHOD_(void, CopyFrom)(THIS_ PVOID Destination, PVOID Source, ULONG ByteCount) PURE;

DECLARE_INTERFACE_(IDmaChannel, IUnknown){DEFINE_ABSTRACT_UNKNOWN() DEFINE_ABSTRACT_DMACHANNEL()};
typedef IDmaChannel* PDMACHANNEL;

DEFINE_GUID(IID_IDmaChannelSlave, 0x22C6AC62L, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38,
            0xAC, 0xFE);

// The inherited methods are only redeclared, so Start falls at slot 15. WriteToDevice is TRUE for
// playback, where data goes from memory to the device.
DECLARE_INTERFACE_(IDmaChannelSlave, IDmaChannel) {
    DEFINE_ABSTRACT_UNKNOWN()
    DEFINE_ABSTRACT_DMACHANNEL()
    STDMETHOD_(NTSTATUS, Start)(THIS_ ULONG MapSize, BOOLEAN WriteToDevice) PURE;
    STDMETHOD_(NTSTATUS, Stop)(THIS) PURE;
    // Returns the bytes still to be transferred, not the bytes done: with a MapSize of 4096 and a
    // reading of 1024, the transfer stands at offset 3072.
    STDMETHOD_(ULONG, ReadCounter)(THIS) PURE;
    STDMETHOD_(NTSTATUS, WaitForTC)(THIS_ ULONG Timeout) PURE;
};
typedef IDmaChannelSlave* PDMACHANNELSLAVE;

// ---------------------------------------------------------------------------
// IRegistryKey
// ---------------------------------------------------------------------------
typedef enum : int {
    // The fixed underlying type keeps the enum at 32 bits. Entry points take the value as a plain
    // ULONG RegistryKeyType, so the compiler does not catch a wrong number there.
    GeneralRegistryKey,
    DeviceRegistryKey,
    DriverRegistryKey,
    HwProfileRegistryKey,
    DeviceInterfaceRegistryKey
} REGISTRY_KEY_TYPE;

DEFINE_GUID(IID_IRegistryKey, 0xE8DA4302L, 0xF304, 0x11D0, 0x95, 0x8B, 0x00, 0xC0, 0x4F, 0xB9, 0x25,
            0xD3);

DECLARE_INTERFACE_(IRegistryKey, IUnknown) {
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(NTSTATUS, QueryKey)
    (THIS_ KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
     PULONG ResultLength) PURE;
    // Index runs from 0 until STATUS_NO_MORE_ENTRIES. Deleting subkeys while counting upward
    // shifts the rest and skips some.
    STDMETHOD_(NTSTATUS, EnumerateKey)
    (THIS_ ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
     ULONG Length, PULONG ResultLength) PURE;
    // Length must cover the information header as well as the data: a partial-information query
    // for a REG_DWORD needs 12 + 4 = 16 bytes. When the buffer is too small, ResultLength reports
    // the size to allocate for a second call.
    STDMETHOD_(NTSTATUS, QueryValueKey)
    (THIS_ PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
     PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, EnumerateValueKey)
    (THIS_ ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
     PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) PURE;
    // DataSize is in bytes and, for a string, includes the terminator: a four-character name takes
    // 5 * sizeof(WCHAR).
    STDMETHOD_(NTSTATUS, SetValueKey)
    (THIS_ PUNICODE_STRING ValueName, ULONG Type, PVOID Data, ULONG DataSize) PURE;
    // The table has no count; it ends at an entry whose QueryRoutine and Name are both NULL, so a
    // missing zeroed last entry lets the walk run past the array.
    STDMETHOD_(NTSTATUS, QueryRegistryValues)
    (THIS_ PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context) PURE;
    // On success the caller owns a reference to the new key object and must release it.
    // Disposition tells whether the key was created or merely opened.
    STDMETHOD_(NTSTATUS, NewSubKey)
    (THIS_ IRegistryKey * *RegistrySubKey, PUNKNOWN OuterUnknown, ACCESS_MASK DesiredAccess,
     PUNICODE_STRING SubKeyName, ULONG CreateOptions, PULONG Disposition) PURE;
    STDMETHOD_(NTSTATUS, DeleteKey)(THIS) PURE;
};
typedef IRegistryKey* PREGISTRYKEY;

// ---------------------------------------------------------------------------
// IPort, IPortTopology, IPortWaveCyclic
// ---------------------------------------------------------------------------
DEFINE_GUID(IID_IMiniport, 0xb4c90a24L, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11, 0xb5,
            0x44);
DEFINE_GUID(IID_IPort, 0xb4c90a25L, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11, 0xb5, 0x44);

// Init ties a port to its miniport and in turn calls the miniport's own Init with the port and the
// resource list. It therefore comes after PcNewPort and before PcRegisterSubdevice.
#define DEFINE_ABSTRACT_PORT()                                                                     \
    STDMETHOD_(NTSTATUS, Init)                                                                     \
    (THIS_ PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,                        \
     PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) PURE;                                    \
    STDMETHOD_(NTSTATUS, GetDeviceProperty)                                                        \
    (THIS_ DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength, PVOID PropertyBuffer,      \
     PULONG ResultLength) PURE;                                                                    \
    STDMETHOD_(NTSTATUS, NewRegistryKey)                                                           \
    (THIS_ PREGISTRYKEY * OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,            \
     ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,          \
     PULONG Disposition) PURE;

DECLARE_INTERFACE_(IPort, IUnknown){DEFINE_ABSTRACT_UNKNOWN() DEFINE_ABSTRACT_PORT()};
typedef IPort* PPORT;

DEFINE_GUID(IID_IPortTopology, 0xb4c90a30L, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11,
            0xb5, 0x44);
// The CLSID goes to PcNewPort to choose the kind of port, while the IID goes to QueryInterface.
// The two differ only in the last digit of the first field.
DEFINE_GUID(CLSID_PortTopology, 0xb4c90a32L, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11,
            0xb5, 0x44);

DECLARE_INTERFACE_(IPortTopology, IPort){DEFINE_ABSTRACT_UNKNOWN() DEFINE_ABSTRACT_PORT()};
typedef IPortTopology* PPORTTOPOLOGY;

DEFINE_GUID(IID_IPortWaveCyclic, 0xb4c90a26L, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11,
            0xb5, 0x44);
DEFINE_GUID(CLSID_PortWaveCyclic, 0xb4c90a2aL, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11,
            0xb5, 0x44);

// After the three IPort methods, Notify takes slot 6. A miniport calls it from its interrupt path
// with the stream's service group, and the servicing itself follows later in a DPC.
DECLARE_INTERFACE_(IPortWaveCyclic, IPort) {
    DEFINE_ABSTRACT_UNKNOWN()
    DEFINE_ABSTRACT_PORT()
    STDMETHOD_(VOID, Notify)(THIS_ PSERVICEGROUP ServiceGroup) PURE;
    // DmaIndex selects among the DMA entries of ResourceList; it is not the hardware channel
    // number. The first DMA entry is 0 even if it describes channel 5.
    STDMETHOD_(NTSTATUS, NewSlaveDmaChannel)
    (THIS_ PDMACHANNELSLAVE * DmaChannel, PUNKNOWN OuterUnknown, PRESOURCELIST ResourceList,
     ULONG DmaIndex, ULONG MaximumLength, BOOLEAN DemandMode, DMA_SPEED DmaSpeed) PURE;
    STDMETHOD_(NTSTATUS, NewMasterDmaChannel)
    (THIS_ PDMACHANNEL * DmaChannel, PUNKNOWN OuterUnknown, PRESOURCELIST ResourceList,
     ULONG MaximumLength, BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses, DMA_WIDTH DmaWidth,
     DMA_SPEED DmaSpeed) PURE;
};
typedef IPortWaveCyclic* PPORTWAVECYCLIC;

// ---------------------------------------------------------------------------
// IMiniport, IMiniportTopology, IMiniportWaveCyclic and its stream
// ---------------------------------------------------------------------------
#define DEFINE_ABSTRACT_MINIPORT()                                                                 \
    STDMETHOD_(NTSTATUS, GetDescription)(THIS_ PPCFILTER_DESCRIPTOR * Description) PURE;           \
    STDMETHOD_(NTSTATUS, DataRangeIntersection)                                                    \
    (THIS_ ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,                    \
     ULONG OutputBufferLength, PVOID ResultantFormat, PULONG ResultantFormatLength) PURE;

// In DataRangeIntersection, an OutputBufferLength of 0 asks for the size alone: the miniport
// stores it in ResultantFormatLength and returns STATUS_BUFFER_OVERFLOW. A format with a
// WAVEFORMATEX at byte 64 needs 64 + 18 = 82 bytes. STATUS_NOT_IMPLEMENTED leaves the choice to
// the port's default handling.
DECLARE_INTERFACE_(IMiniport, IUnknown){DEFINE_ABSTRACT_UNKNOWN() DEFINE_ABSTRACT_MINIPORT()};
typedef IMiniport* PMINIPORT;

DEFINE_GUID(IID_IMiniportTopology, 0xb4c90a31L, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11,
            0xb5, 0x44);

DECLARE_INTERFACE_(IMiniportTopology, IMiniport) {
    DEFINE_ABSTRACT_UNKNOWN()
    DEFINE_ABSTRACT_MINIPORT()
    STDMETHOD_(NTSTATUS, Init)
    (THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) PURE;
};
typedef IMiniportTopology* PMINIPORTTOPOLOGY;

DEFINE_GUID(IID_IMiniportWaveCyclicStream, 0xb4c90a28L, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0,
            0xc9, 0x11, 0xb5, 0x44);

DECLARE_INTERFACE_(IMiniportWaveCyclicStream, IUnknown) {
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(NTSTATUS, SetFormat)(THIS_ PKSDATAFORMAT DataFormat) PURE;
    // Interval is in milliseconds, and the return value is the interval really set. FrameSize
    // receives the matching byte count: 10 ms of 44100 Hz 16-bit stereo is 1764 bytes. It should
    // be a whole number of sample blocks, so at 22050 Hz 16-bit mono the computed 441 becomes 440.
    STDMETHOD_(ULONG, SetNotificationFreq)(THIS_ ULONG Interval, PULONG FrameSize) PURE;
    STDMETHOD_(NTSTATUS, SetState)(THIS_ KSSTATE State) PURE;
    // The position is a byte offset into the cyclic buffer, so it wraps to 0 at the buffer size
    // instead of growing with the stream.
    STDMETHOD_(NTSTATUS, GetPosition)(THIS_ PULONG Position) PURE;
    // Converts in place from a byte count to 100 ns units. At 176400 bytes per second, 44100
    // becomes 44100 * 10000000 / 176400 = 2500000, a quarter second. Multiply before dividing, in
    // 64 bits, or the fraction is lost.
    STDMETHOD_(NTSTATUS, NormalizePhysicalPosition)(THIS_ PLONGLONG PhysicalPosition) PURE;
    // The fill depends on the format: 8-bit PCM is unsigned and silent at 0x80, while 16-bit PCM
    // is silent at 0.
    STDMETHOD_(void, Silence)(THIS_ PVOID Buffer, ULONG ByteCount) PURE;
};
typedef IMiniportWaveCyclicStream* PMINIPORTWAVECYCLICSTREAM;

DEFINE_GUID(IID_IMiniportWaveCyclic, 0xb4c90a27L, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9,
            0x11, 0xb5, 0x44);

DECLARE_INTERFACE_(IMiniportWaveCyclic, IMiniport) {
    DEFINE_ABSTRACT_UNKNOWN()
    DEFINE_ABSTRACT_MINIPORT()
    STDMETHOD_(NTSTATUS, Init)
    (THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) PURE;
    // Stream, DmaChannel and ServiceGroup are all outputs, each handed over with a reference that
    // the port releases later. On failure the miniport has to drop whatever it had already
    // created. Capture is TRUE for recording.
    STDMETHOD_(NTSTATUS, NewStream)
    (THIS_ PMINIPORTWAVECYCLICSTREAM * Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
     BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL * DmaChannel,
     PSERVICEGROUP * ServiceGroup) PURE;
};
typedef IMiniportWaveCyclic* PMINIPORTWAVECYCLIC;

// ---------------------------------------------------------------------------
// Power management
// ---------------------------------------------------------------------------
DEFINE_GUID(IID_IAdapterPowerManagement, 0x793417D0L, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9,
            0x0A, 0xB1, 0xB0);

// PowerChangeState returns void and so cannot refuse a transition; an objection belongs in
// QueryPowerChangeState, which answers with a failing status.
DECLARE_INTERFACE_(IAdapterPowerManagement, IUnknown) {
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(void, PowerChangeState)(THIS_ POWER_STATE NewState) PURE;
    STDMETHOD_(NTSTATUS, QueryPowerChangeState)(THIS_ POWER_STATE NewStateQuery) PURE;
    STDMETHOD_(NTSTATUS, QueryDeviceCapabilities)(THIS_ PDEVICE_CAPABILITIES PowerDeviceCaps) PURE;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

DEFINE_GUID(IID_IPowerNotify, 0x3DD648B8L, 0x969F, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25,
            0xD3);

DECLARE_INTERFACE_(IPowerNotify, IUnknown) {
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(void, PowerChangeNotify)(THIS_ POWER_STATE PowerState) PURE;
};
typedef IPowerNotify* PPOWERNOTIFY;

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------
typedef NTSTATUS(NTAPI* PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                          PRESOURCELIST ResourceList);

// Called from DriverEntry. It fills the driver object's dispatch table, so a driver that wants to
// handle an IRP type itself replaces that entry afterwards and passes the rest to PcDispatchIrp.
PORTCLASSAPI NTSTATUS NTAPI PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject,
                                                      PUNICODE_STRING RegistryPathName,
                                                      PDRIVER_ADD_DEVICE AddDevice);

// Called from the AddDevice routine; StartDevice runs later, once resources are assigned.
// MaxObjects bounds the subdevices the adapter may register. An adapter with its own extension
// data passes PORT_CLASS_DEVICE_EXTENSION_SIZE plus its size: 256 + 100 = 356 on x86, 512 + 100 =
// 612 on x64.
PORTCLASSAPI NTSTATUS NTAPI PcAddAdapterDevice(PDRIVER_OBJECT DriverObject,
                                               PDEVICE_OBJECT PhysicalDeviceObject,
                                               PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects,
                                               ULONG DeviceExtensionSize);

PORTCLASSAPI NTSTATUS NTAPI PcNewPort(PPORT* OutPort, REFCLSID ClassId);

PORTCLASSAPI NTSTATUS NTAPI PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup,
                                              PUNKNOWN OuterUnknown);

// RegistryKeyType decides which arguments matter: a general key is named by ObjectAttributes, the
// device and driver keys are found through DeviceObject, and a device interface key also needs
// SubDevice.
PORTCLASSAPI NTSTATUS NTAPI PcNewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown,
                                             ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                                             PVOID DeviceObject, PVOID SubDevice,
                                             POBJECT_ATTRIBUTES ObjectAttributes,
                                             ULONG CreateOptions, PULONG Disposition);

// Unknown is the port, not the miniport, and its Init must have succeeded first, because
// registering makes the subdevice available to clients.
PORTCLASSAPI NTSTATUS NTAPI PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWCHAR Name,
                                                PUNKNOWN Unknown);

// Both subdevices must be registered beforehand. FromPin is the pin where data leaves the first
// filter and ToPin the one where it enters the second, each an index into that filter's Pins
// array.
PORTCLASSAPI NTSTATUS NTAPI PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject,
                                                         PUNKNOWN FromUnknown, ULONG FromPin,
                                                         PUNKNOWN ToUnknown, ULONG ToPin);

// pvContext1 is the device object, passed as PVOID, so the compiler does not notice a wrong
// pointer.
PORTCLASSAPI NTSTATUS NTAPI PcRegisterAdapterPowerManagement(PUNKNOWN pUnknown, PVOID pvContext1);

PORTCLASSAPI NTSTATUS NTAPI PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Completes the request with Status; the caller must not touch the Irp afterwards.
PORTCLASSAPI NTSTATUS NTAPI PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status);
