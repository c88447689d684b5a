// The one test rig (tests/rig) that the device suites, the fault sweep, the
// soak and stress runs, the fuzz harness and the benchmarks build on. This
// is its main header: the driver loaded into the model and a device of it
// over a simulated headset, brought up and torn down the way the
// plug-and-play manager and a kernel-streaming client do: add, start, open
// the Wave and Topology filters, create pins in the link's format, set and
// read the mixer through property requests, remove, unload. Beside it:
// driver_under_test.h (which driver runs: the sources or the shipped image),
// link_units.h (the link's byte rate and the level's dB unit) and
// signal_path.h (the check of one direction's bytes against its source).
//
// Every step answers its status and nothing here fails on its own: a
// GoogleTest suite asserts on it, the fuzz harness tells a refusal it
// provoked from a broken rule, and a benchmark stops with a message. A
// sequence of steps answers an Outcome naming the first step that failed.
#pragma once

#include <ntddk.h>

#include <memory>
#include <string>

#include "headset/headset.h"
#include "portcls/portcls_model.h"
#include "rig/driver_under_test.h"

namespace rig {

// The one format the link moves: 8000 Hz 16-bit mono PCM.
KSDATAFORMAT_WAVEFORMATEX LinkFormat();

// The step a Driver::Load names when the image itself cannot be mapped (the
// loader's reason in the detail), as against the driver refusing to load.
inline constexpr char kMappingStep[] = "mapping the driver's image";

// What a sequence of steps came to: all done, or the first step that failed,
// its status and what the model said of it.
struct Outcome {
    NTSTATUS status = STATUS_SUCCESS;
    const char* step = nullptr; // "starting the device"; null when all went
    std::string detail;         // portcls::LastError() or the loader's reason, if any

    // A step's outcome, with what PortCls said of a refusal.
    static Outcome Of(const char* step, NTSTATUS status);

    bool ok() const { return NT_SUCCESS(status); }
    // "starting the device failed with status 0xC000009A: <detail>".
    std::string Describe() const;
};

// The driver under test (see DriverUnderTest) as PortCls holds it once its
// DriverEntry has run. A program that runs only the sources (the fuzz
// targets, the benchmarks) loads DriverEntry itself and needs no loader.
class Driver {
public:
    Driver() = default;
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Loads the driver under test: the image SCO_DRIVER_IMAGE names, or the
    // sources.
    Outcome Load();

    // The driver's unload: PortCls removes what devices are left first.
    void Unload();
    // Lets go of the image once nothing can run its code any more: call it
    // after the headsets' late completions (Device::WaitForCompletions).
    void Release() { image_.Release(); }
    // Leaves the image mapped for good and gives up the driver without its
    // unload, for a run that stops the sweep if it unloads.
    void Abandon();

    explicit operator bool() const { return adapter_ != nullptr; }
    portcls::AdapterDriver* operator->() const { return adapter_.get(); }
    portcls::AdapterDriver& operator*() const { return *adapter_; }

private:
    Outcome Load(PDRIVER_INITIALIZE entry);

    DriverUnderTest image_; // first: it outlives the driver
    std::unique_ptr<portcls::AdapterDriver> adapter_;
};

// One device and what a client holds of it: its headset, its functional
// device object and its two filters.
struct Device {
    std::unique_ptr<headset::Headset> headset;
    PDEVICE_OBJECT fdo = nullptr;
    std::unique_ptr<portcls::KsFilter> wave;
    std::unique_ptr<portcls::KsFilter> topology;

    // Adds the device over its headset (a fresh one when it has none).
    NTSTATUS Add(portcls::AdapterDriver& driver);
    NTSTATUS Start();
    // The Wave filter, then the Topology filter.
    Outcome OpenFilters();
    // Add, Start and OpenFilters, up to the first that fails.
    Outcome AddAndStart(portcls::AdapterDriver& driver);

    // A pin of the Wave filter in the link's format.
    NTSTATUS OpenPin(ULONG pin, std::unique_ptr<portcls::KsPin>* out) const;

    // The mixer, through the Topology filter's property requests: a node's
    // level (16.16 dB) and mute (any flag but 0 mutes), and the recording
    // source.
    NTSTATUS SetLevel(ULONG node, LONG level) const;
    NTSTATUS QueryLevel(ULONG node, LONG* level) const;
    NTSTATUS SetMute(ULONG node, ULONG flag) const;
    NTSTATUS QueryMute(ULONG node, ULONG* flag) const;
    NTSTATUS QuerySource(ULONG* source) const;

    // A client's data intersection on a pin of the Wave filter, offering
    // `range` (its size and its major format, audio, are filled in here):
    // the port's answer in *format, *size bytes of it.
    NTSTATUS AskDataIntersection(ULONG pin, KSDATARANGE_AUDIO range,
                                 KSDATAFORMAT_WAVEFORMATEX* format, ULONG* size) const;

    // The device's stored settings, under its driver key.
    std::string SettingsKey() const;

    // Closes both filters and removes the device; the record of it stays.
    NTSTATUS Remove();
    // Waits until the headset's requests completed late (from its own
    // threads) have left the driver's completion routine; none when there
    // is no headset.
    void WaitForCompletions() const;

private:
    // A request on channel 0 of a Topology node, with a value of `size` bytes.
    NTSTATUS Channel(ULONG node, ULONG id, ULONG verb, void* value, ULONG size) const;
};

} // namespace rig
