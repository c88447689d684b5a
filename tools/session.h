// The bench: the driver loaded in the host model on a simulated headset,
// its device started, its two filters opened through kernel streaming as a
// client would open them. Everything the tool does to the driver goes
// through here: mixer property requests on "Topology", render and capture
// pins on "Wave", the clock, and the teardown with its checks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sound_files.h"
#include "headset/headset.h"
#include "mixer_controls.h"
#include "reg_file.h"

namespace portcls {
class KsFilter;
}

namespace scoaudio {

struct SessionOptions {
    bool realtime = false;    // the real clock instead of virtual time
    unsigned intervalMs = 10; // the wave port's notification interval
    RegDocument registry;     // the driver key's contents to start with
    bool debugOutput = false; // echo the driver's DbgPrint lines on stderr
    std::string driverImage;  // a shipped scoaudio.sys to run; "" for the built-in sources
    bool trace = false;       // print every platform call on stderr (see trace.h)
};

// What the volume's basic-support answer advertises.
struct VolumeRange {
    int32_t minimum = 0;
    int32_t maximum = 0;
    uint32_t step = 0;
};

// Where a run's samples go as they come: a file being written, or nowhere
// (only counted).
class SampleSink {
public:
    virtual ~SampleSink() = default;
    virtual void Write(const int16_t* samples, size_t count) = 0;
    // The same samples as the link carries them, 16-bit little-endian, at
    // any alignment; a sink that stores bytes takes them without a copy.
    virtual void WriteLinkBytes(const uint8_t* bytes, size_t count);
};

// One run of the streaming pins: render, capture, or both at once. Nothing
// a run holds grows with its length.
struct RunRequest {
    SampleSource* render = nullptr;    // what the client plays, pulled as the pin takes it
    double renderSeconds = 0;          // its length when known, for the progress line
    double captureSeconds = 0;         // how long the client records
    bool captureFollowsRender = false; // or: record as long as the render lasts
    // Or: record as long as the microphone's source lasts; this gives the
    // samples it had, once it has run out.
    std::function<std::optional<uint64_t>()> captureLimit;
    SampleSink* speaker = nullptr;  // what the headset's speaker got
    SampleSink* captured = nullptr; // what the capture pin delivered
    std::string label;              // for the progress line
    // Told after each step of the run: device seconds since RUN, and each
    // pin's position error in bytes (position - elapsed time x byte rate, on
    // the cyclic buffer; 0 for a pin the run does not have).
    std::function<void(double seconds, int64_t renderError, int64_t captureError)> onPosition;
};

struct RunResult {
    double audioSeconds = 0; // device time the run took
    double wallSeconds = 0;
    uint64_t speakerSamples = 0;       // how many samples the speaker got
    uint64_t capturedSamples = 0;      // how many the capture pin delivered
    uint64_t playedBytes = 0;          // client bytes given to the render pin
    uint64_t renderBytes = 0;          // of those, bytes the port copied into the DMA buffer
    uint64_t captureBytes = 0;         // client bytes read from the capture pin
    int64_t maxPositionErrorBytes = 0; // largest |position - elapsed time x byte rate|
    uint64_t renderUnderruns = 0;      // times the render pin ran dry while running
    int interruptedBy = 0;             // the signal that ended the run early, or 0
};

struct Teardown {
    bool clean = false;
    uint64_t poolBytes = 0; // still allocated when the driver unloaded
    uint64_t poolBlocks = 0;
    std::vector<std::string> leaks; // "tag Scoa, 160 bytes"
    uint64_t bugchecks = 0;
    std::string problem; // what was not clean
};

// One data range a pin takes, as its fields say.
struct DataRangeFields {
    std::string majorFormat, subFormat, specifier;
    bool audio = false; // the audio fields below are given
    unsigned long maximumChannels = 0, minimumBits = 0, maximumBits = 0, minimumRate = 0,
                  maximumRate = 0;
    unsigned long formatSize = 0;
};

struct PinDescription {
    unsigned long id = 0;
    std::string dataFlow, communication, category, name;
    unsigned long possibleInstances = 0, necessaryInstances = 0;
    std::vector<std::string> dataRanges;      // as text
    std::vector<DataRangeFields> rangeFields; // the same, field by field
};

struct NodeProperty {
    std::string name;
    std::string access; // "get set basic-support"
};

struct NodeDescription {
    unsigned long id = 0;
    std::string type, name;
    std::vector<NodeProperty> properties;
    std::string current; // the control's value now, as the mixer shows it ("" for none)
};

struct ConnectionDescription {
    unsigned long fromNode, fromPin, toNode, toPin;
};

struct FilterDescription {
    std::string name;
    std::vector<PinDescription> pins;
    std::vector<NodeDescription> nodes;
    std::vector<ConnectionDescription> connections;
    std::vector<std::string> filterProperties;                    // "Set/Id (access)"
    std::vector<std::pair<std::string, std::string>> componentId; // field, value
};

struct PhysicalConnection {
    std::string fromFilter;
    unsigned long fromPin;
    std::string toFilter;
    unsigned long toPin;
};

class Session {
public:
    // Loads the driver, creates the headset, adds and starts the device and
    // opens both filters. Throws ToolError when the device does not start.
    explicit Session(const SessionOptions& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    headset::Headset& Headset();

    // Mixer controls, through property requests on the "Topology" filter.
    uint32_t Get(const MixerControl& control);
    void Set(const MixerControl& control, uint32_t value);
    VolumeRange Range(const MixerControl& control);
    // The gain out of 1024 that the driver's data path applies for a
    // volume control now: the level a client reads, through the driver's
    // step table.
    int Gain(const MixerControl& control);

    // "scoaudio.sys image (PATH)" or "built-in sources".
    std::string DriverText() const;

    RunResult Run(const RunRequest& request);

    FilterDescription Describe(const std::string& filter);
    std::vector<PhysicalConnection> PhysicalConnections();

    // Stops and removes the device and unloads the driver; the driver key
    // as the driver left it goes to *registryOut.
    Teardown Shutdown(RegDocument* registryOut);

    // What the headset counted, kept after Shutdown.
    headset::Counts Counts() const;

    // For the driver bench (ks): the device PortCls added, and its two
    // filters ("Wave", "Topology"; null for any other name).
    PDEVICE_OBJECT Device() const;
    portcls::KsFilter* Filter(const std::string& name);
    // A surprise removal: the device stays, with the bench's filters and the
    // pins still open, until they are closed (a start closes the filters).
    NTSTATUS RemoveDeviceNow();
    // A plug-and-play stop (which the port refuses for a wave-cyclic
    // device), and a start: of a removed device after it is added again, of
    // one whose start failed as it is (the filters are opened again once the
    // device has started).
    NTSTATUS StopDeviceNow();
    NTSTATUS StartDeviceNow();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace scoaudio
