// Chief header of the SCO voice-link audio driver: the adapter object's
// private interface, the node and pin numbers both filters agree on, the
// two global mixer tables the data path reads, and the object creators.
#pragma once

#include <ntddk.h>
#include <portcls.h>
#include <ks.h>
#include <ksmedia.h>

// Code placement. The Windows image pages out "PAGE" and discards "INIT"
// after DriverEntry; the host model keeps all code resident and instead
// checks the IRQL through PAGED_CODE().
#if defined(_WIN32)
#define SCO_CODE_SEG(name) __attribute__((section(name)))
#else
#define SCO_CODE_SEG(name)
#endif

// A resident routine that pageable code calls is kept out of line: inlined,
// its body would land in the caller's pageable section.
#define SCO_OUT_OF_LINE __attribute__((noinline))

// Words shared without a lock (the mixer tables, the stream clock, the
// callback slot) are whole aligned words; these accessors make each read and
// write one untorn access without imposing any ordering.
template <class T>
inline T ReadRelaxed(const T& Word) {
    return __atomic_load_n(&Word, __ATOMIC_RELAXED);
}

template <class T>
inline void WriteRelaxed(T& Word, T Value) {
    __atomic_store_n(&Word, Value, __ATOMIC_RELAXED);
}

// Four characters as they appear in a pool dump, first character lowest.
constexpr ULONG ScoPoolTag(char A, char B, char C, char D) {
    return static_cast<ULONG>(static_cast<unsigned char>(A)) |
           (static_cast<ULONG>(static_cast<unsigned char>(B)) << 8) |
           (static_cast<ULONG>(static_cast<unsigned char>(C)) << 16) |
           (static_cast<ULONG>(static_cast<unsigned char>(D)) << 24);
}

constexpr ULONG SCO_TAG_CREATOR = ScoPoolTag('P', 'c', 'C', 'r'); // objects from the creators
constexpr ULONG SCO_TAG_DRIVER =
    ScoPoolTag('S', 'c', 'o', 'a'); // stream, DMA buffer, timer, mixer record
constexpr ULONG SCO_TAG_REGISTRY = ScoPoolTag('W', 'd', 'm', ' '); // registry query buffer

// Every resident block comes from this pool. 64-bit Windows refuses
// executable pool from a driver when memory integrity is on (and its
// verifier stops the machine), so the x64 image asks for no-execute pool;
// the x86 image also runs on Windows 7, which has no such pool type.
#if defined(__x86_64__)
constexpr POOL_TYPE SCO_POOL_NONPAGED = NonPagedPoolNx;
#else
constexpr POOL_TYPE SCO_POOL_NONPAGED = NonPagedPool;
#endif

// Topology filter nodes. These numbers also index the mixer record and the
// global tables below.
enum : ULONG {
    TOPO_WAVE_VOLUME = 0,
    TOPO_WAVE_MUTE = 1,
    TOPO_MIC_VOLUME = 2,
    TOPO_MIC_MUTE = 3,
    TOPO_SUM = 4,
    TOPO_MASTER_VOLUME = 5,
    TOPO_MASTER_MUTE = 6,
    TOPO_RECORD_MUX = 7,
    TOPO_NODE_COUNT = 8,
};

// Topology filter pins (all analog bridges).
enum : ULONG {
    TOPO_PIN_WAVEOUT_SOURCE = 0,
    TOPO_PIN_MIC_SOURCE = 1,
    TOPO_PIN_SPEAKER_DEST = 2,
    TOPO_PIN_WAVEIN_DEST = 3,
    TOPO_PIN_COUNT = 4,
};

// Wave filter pins and nodes.
enum : ULONG {
    WAVE_PIN_CAPTURE = 0,
    WAVE_PIN_CAPTURE_BRIDGE = 1,
    WAVE_PIN_RENDER = 2,
    WAVE_PIN_RENDER_BRIDGE = 3,
    WAVE_PIN_COUNT = 4,
};

enum : ULONG {
    WAVE_NODE_ADC = 0,
    WAVE_NODE_DAC = 1,
    WAVE_NODE_COUNT = 2,
};

// {7EDA2950-BF9F-11D0-871F-00A0C911B544}
DEFINE_GUID(IID_IScoAdapter, 0x7EDA2950, 0xBF9F, 0x11D0, 0x87, 0x1F, 0x00, 0xA0, 0xC9, 0x11, 0xB5,
            0x44);

// The level that a cleared mixer record and a reset show: -1/65536 dB, so
// that a level never set is told apart from 0 dB.
constexpr LONG SCO_MIXER_RESET_LEVEL = -1;

// What one device's data path applies: each topology node's gain (out of
// 1024) and mute flag as that device's mixer last set or reset them. The
// adapter object owns it and its SetVolume, SetMute and mixer reset write
// it; the copies of the device's streams read it, through ReadRelaxed, with
// no call into the adapter. Each device has its own, so one headset's
// controls never reach another's audio.
struct ScoNodeControls {
    LONG Gain[TOPO_NODE_COUNT];
    ULONG Mute[TOPO_NODE_COUNT];
};

// The adapter object's private interface. The slot order is the table every
// caller relies on; never reorder it, only append.
struct IScoAdapter : public IUnknown {
    STDMETHOD_(NTSTATUS, Init)(PDEVICE_OBJECT FunctionalDeviceObject) PURE;
    STDMETHOD_(PDEVICE_OBJECT, GetDeviceObject)() PURE;
    STDMETHOD_(void, SetWaveServiceGroup)(PSERVICEGROUP ServiceGroup) PURE;
    STDMETHOD_(PPORTWAVECYCLIC*, WavePortDestination)() PURE;
    STDMETHOD_(ULONG, GetMute)(ULONG Node) PURE;
    STDMETHOD_(void, SetMute)(ULONG Node, ULONG Mute) PURE;
    STDMETHOD_(ULONG, GetMuxSource)() PURE;
    STDMETHOD_(void, SetMuxSource)(ULONG Source) PURE;
    STDMETHOD_(LONG, GetVolume)(ULONG Node, LONG Channel) PURE;
    STDMETHOD_(void, SetVolume)(ULONG Node, LONG Channel, LONG Level) PURE;
    STDMETHOD_(NTSTATUS, ResetMixer)() PURE;
    STDMETHOD_(NTSTATUS, LoadMixerSettings)() PURE;
    STDMETHOD_(NTSTATUS, StoreMixerSettings)() PURE;
    // The controls this device's data path reads; valid as long as the
    // adapter object lives.
    STDMETHOD_(const ScoNodeControls*, NodeControls)() PURE;
};

typedef IScoAdapter* PSCOADAPTER;

// Global mixer tables, shared by every device of the driver and indexed by
// topology node: the gain and mute flag that any device's SetVolume and
// SetMute wrote last. Nothing that makes audio reads them (each device's
// data path follows its own ScoNodeControls); always accessed through
// ReadRelaxed/WriteRelaxed.
extern ULONG NodeMuteTable[TOPO_NODE_COUNT];
extern LONG NodeGainTable[TOPO_NODE_COUNT];

// The functional device object of the adapter initialised last; stream
// creation reaches the transport through it.
extern PDEVICE_OBJECT AdapterDeviceObject;

// The physical device object that AddDevice recorded for a functional device
// object: the SCO transport every link and callback request goes to. The
// record sits in the device extension right after PortCls's own part, so the
// extension is SCO_DEVICE_EXTENSION_SIZE bytes.
PDEVICE_OBJECT GetTransportDeviceObject(PDEVICE_OBJECT FunctionalDeviceObject);
void RecordTransportDeviceObject(PDEVICE_OBJECT FunctionalDeviceObject,
                                 PDEVICE_OBJECT PhysicalDeviceObject);
constexpr ULONG SCO_DEVICE_EXTENSION_SIZE =
    PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(PDEVICE_OBJECT);

// Object creators, in PortCls's creator shape. Each allocates zero-filled
// pool tagged "PcCr" and hands back the primary interface with one reference.
NTSTATUS NTAPI NewScoAdapter(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown,
                             POOL_TYPE PoolType);
NTSTATUS NTAPI NewScoTopologyMiniport(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown,
                                      POOL_TYPE PoolType);
NTSTATUS NTAPI NewScoWaveMiniport(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown,
                                  POOL_TYPE PoolType);

// The creator type CreateAndRegisterSubdevice takes.
typedef NTSTATUS(NTAPI* PFN_SCO_CREATOR)(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown,
                                         POOL_TYPE PoolType);

// Entry point and the PortCls callbacks of device add and start.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject,
                                      PUNICODE_STRING RegistryPathName);
NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

// Creates one port with its miniport, registers the subdevice under Name and
// hands back the port's interfaces; every pointer stored carries a reference
// the caller owns.
NTSTATUS CreateAndRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PWCHAR Name,
                                    REFCLSID PortClassId, REFCLSID MiniportClassId,
                                    PFN_SCO_CREATOR MiniportCreator, PUNKNOWN UnknownAdapter,
                                    PRESOURCELIST ResourceList, REFGUID PortInterfaceId,
                                    PUNKNOWN* OutPortInterface, PUNKNOWN* OutPortUnknown);
