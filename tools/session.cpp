/*
 * Runs the driver against a modelled kernel and headset, from load to unload. The constructor
 * brings everything up in order and opens the two filters, Run streams audio through pins made for
 * that run, and Shutdown takes it all down and reports what was left behind. In between, mixer
 * controls go through the topology filter and pins through the wave filter. The session's objects
 * live in Impl, but the kernel model is reached through free functions and reset by the
 * constructor, so two live sessions would disturb each other.
 */
#include "session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>

#include "sound_files.h"
#include "cli.h"
#include "kernel/kernel_model.h"
#include "loader/loader.h"
#include "portcls/portcls_model.h"
#include "registry_bridge.h"
#include "report.h"
#include "sco_audio.h"
#include "signals.h"
#include "trace.h"

namespace scoaudio {

namespace {

constexpr ULONG kBytesPerSecond = 16000; // 8000 Hz x 2 bytes

std::string Status(NTSTATUS status) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(status));
    return buf;
}

// Adds the port model's own last error text when there is some. Call it straight after the call
// that failed, so that the text still belongs to that failure.
[[noreturn]] void Fail(const std::string& what, NTSTATUS status) {
    std::string why = portcls::LastError();
    throw ToolError(what + " failed with status " + Status(status) +
                    (why.empty() ? "" : " (" + why + ")"));
}

std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w)
        s += c < 0x80 ? static_cast<char>(c) : '?';
    return s;
}

// A GUID with no name, or an empty one, is shown in its number form.
std::string GuidText(const GUID& g) {
    const char* name = portcls::GuidName(g);
    return name && name[0] ? name : portcls::GuidToString(g);
}

std::string Access(ULONG flags) {
    std::string s;
    auto add = [&](const char* w) { s += (s.empty() ? "" : " ") + std::string(w); };
    if (flags & KSPROPERTY_TYPE_GET)
        add("get");
    if (flags & KSPROPERTY_TYPE_SET)
        add("set");
    if (flags & KSPROPERTY_TYPE_BASICSUPPORT)
        add("basic-support");
    return s.empty() ? "none" : s;
}

// An audio property that is not listed drops out of the switch and reaches the last line, so it
// still gets a label made of its set and id.
std::string PropertyName(const portcls::AutomationItem& item) {
    if (IsEqualGUID(item.set, KSPROPSETID_Audio)) {
        switch (item.id) {
            case KSPROPERTY_AUDIO_VOLUMELEVEL: return "KSPROPERTY_AUDIO_VOLUMELEVEL";
            case KSPROPERTY_AUDIO_MUTE: return "KSPROPERTY_AUDIO_MUTE";
            case KSPROPERTY_AUDIO_MUX_SOURCE: return "KSPROPERTY_AUDIO_MUX_SOURCE";
            case KSPROPERTY_AUDIO_CPU_RESOURCES: return "KSPROPERTY_AUDIO_CPU_RESOURCES";
        }
    }
    if (IsEqualGUID(item.set, KSPROPSETID_General) && item.id == KSPROPERTY_GENERAL_COMPONENTID)
        return "KSPROPERTY_GENERAL_COMPONENTID";
    return GuidText(item.set) + "/" + std::to_string(item.id);
}

std::string RangeText(const portcls::DataRangeDescription& r) {
    std::string s =
        GuidText(r.majorFormat) + " / " + GuidText(r.subFormat) + " / " + GuidText(r.specifier);
    if (r.audio) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "; channels up to %lu, %lu-%lu bits, %lu-%lu Hz",
                      static_cast<unsigned long>(r.maximumChannels),
                      static_cast<unsigned long>(r.minimumBitsPerSample),
                      static_cast<unsigned long>(r.maximumBitsPerSample),
                      static_cast<unsigned long>(r.minimumSampleFrequency),
                      static_cast<unsigned long>(r.maximumSampleFrequency));
        s += buf;
    }
    return s + " (" + std::to_string(r.formatSize) + " bytes)";
}

const char* DataFlowName(KSPIN_DATAFLOW f) {
    return f == KSPIN_DATAFLOW_IN ? "in" : f == KSPIN_DATAFLOW_OUT ? "out" : "?";
}

const char* CommunicationName(KSPIN_COMMUNICATION c) {
    switch (c) {
        case KSPIN_COMMUNICATION_NONE: return "none";
        case KSPIN_COMMUNICATION_SINK: return "sink";
        case KSPIN_COMMUNICATION_SOURCE: return "source";
        case KSPIN_COMMUNICATION_BOTH: return "both";
        case KSPIN_COMMUNICATION_BRIDGE: return "bridge";
        default: return "?";
    }
}

// The distance between two positions on a cyclic buffer of `size` bytes.
int64_t CyclicDistance(uint64_t a, uint64_t b, uint64_t size) {
    if (size == 0)
        return 0;
    // Takes the shorter way round: in a 1000-byte buffer, 10 and 990 are 20 apart, not 980. The
    // remainder lets one side be a running total: 100 against 2150 differs by 2050, which leaves
    // 50. The zero size is handled first because it would divide by zero here.
    uint64_t d = (a > b ? a - b : b - a) % size;
    return static_cast<int64_t>(std::min(d, size - d));
}

// The bytes a render stream has played, as a client asks the port; a pin
// that cannot answer counts as having played everything.
uint64_t Played(portcls::KsPin& pin) {
    KSAUDIO_POSITION position{};
    // Run compares this with the bytes written. The largest value passes that test for any count,
    // so the loop does not wait for an answer that will not come.
    if (!NT_SUCCESS(pin.AudioPosition(&position)))
        return UINT64_MAX;
    return position.PlayOffset;
}

// The symbol file beside an image: scoaudio.sys -> scoaudio.full.sys.
std::string SymbolsBeside(const std::string& image) {
    const size_t dot = image.rfind(".sys");
    // The ending must be the last four characters, in lower case: a name such as a.sys.bak has no
    // symbol file looked up.
    if (dot == std::string::npos || dot + 4 != image.size())
        return "";
    std::string beside = image.substr(0, dot) + ".full.sys";
    struct stat st;
    return ::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? beside : "";
}

} // namespace

struct Session::Impl {
    SessionOptions options;
    // The shipped image when one runs; unmapped only after the driver has
    // unloaded (declared first, so destroyed last).
    std::unique_ptr<loader::DriverImage> image;
    // Declared before the driver and the filters, so that destruction in reverse order closes the
    // filters, then drops the driver, and lets go of the headset after both.
    std::unique_ptr<headset::Headset> headset;
    std::unique_ptr<portcls::AdapterDriver> driver;
    // Null until AddDevice has filled it in, and again once Shutdown has removed the device, which
    // is why the methods that act on the device test it first.
    PDEVICE_OBJECT fdo = nullptr;
    std::unique_ptr<portcls::KsFilter> topology, wave;
    // Taken by Shutdown; from then on Counts answers from this copy.
    headset::Counts finalCounts;
    // Set at the start of Shutdown, not at its end, so that the destructor does not repeat a
    // teardown that threw halfway.
    bool shutDown = false;

    // The mux source is a property of the whole node, while volume and mute are asked per channel,
    // here channel 0. The answer is the raw 32 bits; a caller that wants a signed level converts
    // it, as Gain does.
    uint32_t GetControl(const MixerControl& c) {
        ULONG value = 0;
        ULONG size = sizeof value;
        NTSTATUS status;
        if (c.kind == MixerControl::Source)
            status = topology->Property(c.node, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE,
                                        KSPROPERTY_TYPE_GET, &value, &size);
        else
            status = topology->ChannelProperty(c.node, KSPROPSETID_Audio,
                                               c.kind == MixerControl::Volume
                                                   ? KSPROPERTY_AUDIO_VOLUMELEVEL
                                                   : KSPROPERTY_AUDIO_MUTE,
                                               KSPROPERTY_TYPE_GET, 0, &value, &size);
        if (!NT_SUCCESS(status))
            Fail(std::string("reading the mixer control ") + c.name, status);
        // A call can succeed and still give another size. Fewer bytes would leave part of the zero
        // VALUE started with, and that would pass for a real setting.
        if (size != sizeof value)
            throw ToolError(std::string("reading the mixer control ") + c.name + " gave " +
                            std::to_string(size) + " bytes, not 4");
        return value;
    }

    // Routes by kind exactly as GetControl does, so a value set here is read back from the same
    // node and channel. A negative level travels as its bit pattern: -65536 is passed as
    // 0xFFFF0000.
    void SetControl(const MixerControl& c, uint32_t v) {
        ULONG value = v;
        ULONG size = sizeof value;
        NTSTATUS status;
        if (c.kind == MixerControl::Source)
            status = topology->Property(c.node, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE,
                                        KSPROPERTY_TYPE_SET, &value, &size);
        else
            status = topology->ChannelProperty(c.node, KSPROPSETID_Audio,
                                               c.kind == MixerControl::Volume
                                                   ? KSPROPERTY_AUDIO_VOLUMELEVEL
                                                   : KSPROPERTY_AUDIO_MUTE,
                                               KSPROPERTY_TYPE_SET, 0, &value, &size);
        if (!NT_SUCCESS(status))
            Fail(std::string("setting the mixer control ") + c.name, status);
    }
};

// Each step needs the ones before it: the registry must be filled before the driver starts, and
// the device started before its filters open. If a step throws, ~Session does not run, since the
// object was never complete; Impl's members are then destroyed in reverse order of declaration.
Session::Session(const SessionOptions& options) : impl_(std::make_unique<Impl>()) {
    Impl& b = *impl_;
    b.options = options;
    // Comes first, so that nothing a former session left in the model reaches this one.
    km::ResetModel();
    km::EchoDebugOutput(options.debugOutput);
    if (options.trace)
        StartTrace();
    // On the virtual clock, Run moves time on itself with AdvanceMs. The real clock, when asked
    // for, takes over further down, still before the driver is loaded.
    km::SetClockMode(km::ClockMode::Virtual);
    b.headset = std::make_unique<headset::Headset>();
    // The speaker's bytes are taken from memory after every step of a run.
    b.headset->SpeakerToMemory();
    // Ties the device to its driver key, the same path the imported document is checked against,
    // so that the driver finds the stored values there when it starts.
    km::SetDeviceDriverKeyPath(b.headset->Pdo(), DriverKeyKernelPath());
    ImportDriverKey(options.registry);
    if (options.realtime)
        km::SetClockMode(km::ClockMode::Real);

    // The driver built into the tool is the default; a loaded image puts its own entry point in
    // its place, and all that follows is the same for both.
    PDRIVER_INITIALIZE entry = DriverEntry;
    if (!options.driverImage.empty()) {
        // The loader reads a file; a folder is named here, not in a stream
        // error of its own.
        struct stat st {};
        // A stat that fails is not reported here: a missing file goes on to the loader, whose
        // reason ends up in the error below.
        if (::stat(options.driverImage.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            throw ToolError("cannot run the driver image " + options.driverImage +
                            ": it is a directory");
        loader::LoadOptions load;
        load.symbols = SymbolsBeside(options.driverImage);
        std::string why;
        b.image = loader::DriverImage::Load(options.driverImage, load, &why);
        if (!b.image)
            throw ToolError("cannot run the driver image " + options.driverImage + ": " +
                            (why.empty() ? std::string("the loader refused it") : why));
        entry = b.image->DriverEntry();
    }
    NTSTATUS status = portcls::AdapterDriver::Load(entry, &b.driver);
    if (!NT_SUCCESS(status))
        Fail("loading the driver (DriverEntry)", status);
    status = b.driver->AddDevice(b.headset->Pdo(), &b.fdo);
    if (!NT_SUCCESS(status))
        Fail("adding the device (AddDevice)", status);
    status = portcls::StartDevice(b.fdo);
    if (!NT_SUCCESS(status))
        Fail("starting the device (StartDevice)", status);
    // Opened after StartDevice, by the names the driver's filters go by on a started device.
    // StartDeviceNow keeps the same order.
    status = portcls::KsFilter::Open(b.fdo, L"Topology", &b.topology);
    if (!NT_SUCCESS(status))
        Fail("opening the \"Topology\" filter", status);
    status = portcls::KsFilter::Open(b.fdo, L"Wave", &b.wave);
    if (!NT_SUCCESS(status))
        Fail("opening the \"Wave\" filter", status);
}

Session::~Session() {
    if (!impl_->shutDown) {
        // An error ended the command: still take the device down in order.
        try {
            // Nobody is left to hear of the result or to save the registry, hence the null.
            // Whatever is thrown is swallowed, because an exception leaving a destructor ends the
            // program.
            Shutdown(nullptr);
        } catch (...) {
        }
    }
}

headset::Headset& Session::Headset() {
    return *impl_->headset;
}

uint32_t Session::Get(const MixerControl& control) {
    return impl_->GetControl(control);
}

void Session::Set(const MixerControl& control, uint32_t value) {
    impl_->SetControl(control, value);
}

VolumeRange Session::Range(const MixerControl& control) {
    // The whole basic-support answer: description, members header, one
    // stepped range.
    struct {
        // The driver fills this as one block of bytes, so the order of the three members is part
        // of the layout and must not change.
        KSPROPERTY_DESCRIPTION description;
        KSPROPERTY_MEMBERSHEADER members;
        KSPROPERTY_STEPPING_LONG range;
    } answer{};
    ULONG size = sizeof answer;
    NTSTATUS status = impl_->topology->ChannelProperty(
        control.node, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_BASICSUPPORT,
        0, &answer, &size);
    if (!NT_SUCCESS(status))
        Fail(std::string("asking the range of ") + control.name, status);
    // Checked before the bounds are read: the block starts out zeroed, so a short answer would
    // otherwise look like a range from 0 to 0.
    if (size < sizeof answer || answer.description.MembersListCount < 1 ||
        answer.members.MembersFlags != KSPROPERTY_MEMBER_STEPPEDRANGES ||
        answer.members.MembersCount < 1)
        throw ToolError(std::string("the driver's range answer for ") + control.name +
                        " is not one stepped range");
    VolumeRange r;
    r.minimum = answer.range.Bounds.SignedMinimum;
    r.maximum = answer.range.Bounds.SignedMaximum;
    r.step = answer.range.SteppingDelta;
    return r;
}

int Session::Gain(const MixerControl& control) {
    // The cast gives the raw bits their sign back: 0xFFFF0000 becomes -65536.
    return GainForLevelOf(static_cast<int32_t>(Get(control)));
}

std::string Session::DriverText() const {
    const std::string& path = impl_->options.driverImage;
    if (path.empty())
        return "built-in sources";
    return impl_->image ? impl_->image->Name() + " image (" + path + ")" : "image (" + path + ")";
}

// COUNT is in samples, so BYTES must hold twice as many bytes. They are copied through an aligned
// array because the bytes may start at an odd address, where they cannot be read as int16_t
// directly. 600 samples reach Write as 256, 256 and 88.
void SampleSink::WriteLinkBytes(const uint8_t* bytes, size_t count) {
    int16_t run[256];
    while (count > 0) {
        const size_t n = std::min(count, std::size(run));
        // The link's bytes are little-endian samples, as the host's are.
        std::memcpy(run, bytes, n * sizeof *run);
        Write(run, n);
        bytes += n * sizeof *run;
        count -= n;
    }
}

namespace {

// A sink's side of the byte stream: whole samples, a split one carried over.
class ByteToSamples {
public:
    // The sink may be null, for a caller that does not want the samples; Put then does nothing.
    explicit ByteToSamples(SampleSink* sink) : sink_(sink) {}
    void Put(const uint8_t* data, size_t size) {
        if (!sink_ || size == 0)
            return;
        size_t i = 0;
        // Joins the byte kept from the last call, the low half, with the first one of this call.
        // Given 34 12 78 and then 56, the first call writes 0x1234 and keeps 78, and the second
        // writes 0x5678.
        if (carry_ >= 0) {
            const int16_t joined = static_cast<int16_t>(carry_ | data[0] << 8);
            sink_->Write(&joined, 1);
            carry_ = -1;
            i = 1;
        }
        const size_t whole = (size - i) / 2;
        if (whole > 0)
            sink_->WriteLinkBytes(data + i, whole);
        i += whole * 2;
        // An odd byte waits for the next Put. One still held when the stream ends is dropped, as
        // it is no whole sample.
        if (i < size)
            carry_ = data[i];
    }

private:
    SampleSink* sink_;
    // The low byte of a split sample, 0 to 255, or -1 for none; an int, so that the mark cannot be
    // mistaken for a byte.
    int carry_ = -1;
};

} // namespace

// Fills the render pin, starts the pins, then loops: test for the end, let time pass, check
// positions and gaps, take the speaker's bytes, refill the render pin, empty the capture pin. The
// pins belong to this call, so an error thrown on the way destroys them, while the filters stay
// open for another run.
RunResult Session::Run(const RunRequest& req) {
    Impl& b = *impl_;
    RunResult result;
    auto wallStart = std::chrono::steady_clock::now();
    portcls::PinOptions pinOptions;
    pinOptions.notificationIntervalMs = b.options.intervalMs;
    KSDATAFORMAT_WAVEFORMATEX format = portcls::MakePcmFormat();
    // SIGINT and SIGTERM now end the run instead of the program.
    StreamScope interruptible;

    const bool renders = req.render != nullptr;
    std::unique_ptr<portcls::KsPin> render, capture;
    if (renders) {
        NTSTATUS status =
            b.wave->CreatePin(WAVE_PIN_RENDER, &format.DataFormat, &render, pinOptions);
        if (!NT_SUCCESS(status))
            Fail("creating the render pin", status);
    }
    // Rounds to whole samples before doubling, so the target in bytes is even. At 8000 samples a
    // second, 1.5 s gives 12000 samples, or 24000 bytes.
    uint64_t captureTarget = static_cast<uint64_t>(req.captureSeconds * kLinkRate + 0.5) * 2;
    if (req.captureLimit)
        captureTarget = UINT64_MAX;
    // A capture that follows the render may have a target of 0 at this point, since nothing has
    // been written yet; without the second test its pin would not be created.
    if (captureTarget > 0 || (req.captureFollowsRender && renders)) {
        NTSTATUS status =
            b.wave->CreatePin(WAVE_PIN_CAPTURE, &format.DataFormat, &capture, pinOptions);
        if (!NT_SUCCESS(status))
            Fail("creating the capture pin", status);
    }
    // Bytes waiting from before this run are taken out and dropped, so that the speaker sink gets
    // this run's audio. The count below is a baseline for the same reason.
    b.headset->TakeSpeakerBytes();
    const uint64_t speakerBytesBefore = b.headset->GetCounts().renderBytes;
    ByteToSamples speaker(req.speaker), captureOut(req.captured);
    std::vector<uint8_t> speakerBytes;
    auto takeSpeaker = [&]() {
        b.headset->TakeSpeakerBytes(&speakerBytes);
        speaker.Put(speakerBytes.data(), speakerBytes.size());
    };

    // The client keeps a little ahead of the device, as a player does: a
    // quarter of a second, and never less than three notification intervals.
    const uint64_t lead = std::max<uint64_t>(kBytesPerSecond / 4,
                                             3ull * kBytesPerSecond * b.options.intervalMs / 1000);
    uint64_t written = 0;
    // With nothing to render the input counts as ended from the start, so no test below waits for
    // more of it.
    bool inputEnded = !renders;
    // The lead is in bytes, the chunk in samples. With an interval of 10 ms the lead is the larger
    // of 4000 and 480 bytes, so the chunk holds 2000 samples; with 100 ms it is 4800 bytes and
    // 2400 samples.
    std::vector<int16_t> chunk(static_cast<size_t>(lead / 2));
    // Tops the pin up to the lead. A read may give less than was asked, so the queue is measured
    // again on every pass; a read of nothing ends the input for good.
    auto feed = [&]() {
        if (!render)
            return;
        for (uint64_t queued = render->QueuedBytes(); !inputEnded && queued < lead;
             queued = render->QueuedBytes()) {
            // On the real clock the device keeps going: a source that would
            // keep the client waiting starves the pin instead, as it would a
            // real player.
            if (b.options.realtime && !req.render->Ready())
                break;
            // Adding 1 rounds an odd gap up to a whole sample: with 3999 of 4000 bytes queued it
            // asks for one. Rounding down would ask for none, and the empty read would be taken
            // for the end of the input.
            size_t want = static_cast<size_t>((lead - queued + 1) / 2);
            size_t got = req.render->Read(chunk.data(), std::min(want, chunk.size()));
            if (got == 0) {
                inputEnded = true;
                break;
            }
            render->Write(reinterpret_cast<const uint8_t*>(chunk.data()), got * 2);
            written += got * 2;
            // Leaves the filling early so that the main loop, which tests for the signal at its
            // top, can end the run.
            if (StopRequested())
                break;
        }
        // A call records as long as it plays: so far, as much as was given
        // (the device is behind the client), and at the end exactly that.
        if (req.captureFollowsRender)
            captureTarget = written;
    };
    uint64_t captured = 0;
    auto drain = [&]() {
        if (!capture)
            return;
        // The limit is asked again on each call and comes in samples. While there is none the
        // target stays unbounded; one below what was already captured just keeps the loop from
        // reading more.
        if (req.captureLimit)
            if (std::optional<uint64_t> limit = req.captureLimit())
                captureTarget = *limit * 2;
        uint8_t buf[4096];
        while (captured < captureTarget) {
            size_t want =
                static_cast<size_t>(std::min<uint64_t>(sizeof buf, captureTarget - captured));
            size_t got = capture->Read(buf, want);
            captureOut.Put(buf, got);
            captured += got;
            // A short read took all the pin had.
            if (got < want)
                break;
        }
    };
    // Filled before the pins run, so that the stream has the client's audio to play from its first
    // moment if the source can give it.
    feed();

    for (auto* pin : {render.get(), capture.get()}) {
        if (!pin)
            continue;
        NTSTATUS status = pin->SetState(KSSTATE_RUN);
        if (!NT_SUCCESS(status))
            Fail(std::string("running the ") + (pin->Capture() ? "capture" : "render") + " pin",
                 status);
    }
    // The zero point for every device time below, in units of 100 ns.
    const ULONGLONG runStart = km::InterruptTime();

    auto positionError = [&](portcls::KsPin* pin, ULONGLONG now) -> int64_t {
        ULONG pos = 0;
        if (!pin || !NT_SUCCESS(pin->GetStreamPosition(&pos)))
            return 0;
        ULONGLONG elapsed = now - runStart;
        // Where an exact 16000 bytes a second would be by now: 5000000 units are half a second, so
        // 8000 bytes. This is a running total; CyclicDistance folds it into the pin's buffer.
        uint64_t expected = elapsed * kBytesPerSecond / 10000000ull;
        int64_t error = CyclicDistance(pos, expected, pin->BufferSize());
        // One maximum for both pins. A pin that is absent or cannot answer returned 0 earlier and
        // leaves it alone.
        result.maxPositionErrorBytes = std::max(result.maxPositionErrorBytes, error);
        return error;
    };

    Progress progress(req.label);
    // With a capture limit the length is not known ahead, so the capture adds 0; if the render's
    // length is 0 too, the progress line shows the time without a bar.
    const double knownTotal =
        std::max(req.renderSeconds, req.captureLimit ? 0.0 : req.captureSeconds);
    // A device that stops taking or giving audio would leave the loop
    // waiting forever: two seconds of device time in which nothing moves
    // end the run with an error.
    ULONGLONG lastMoved = runStart;
    uint64_t movedSeen = 0;
    // The client asks both positions a few times a second, as a player
    // showing where it is would, and at every step for a plot of them.
    constexpr ULONGLONG kPositionEvery = 1000000; // 100 ms, in 100 ns units
    ULONGLONG now = runStart, positionsDue = runStart;
    // What the listener hears as a gap: silence the stream played (the port
    // writes silence ahead that the client's data may still overwrite) and
    // stretches the stream played past all the port had written.
    auto gapBytes = [](const portcls::PinCounts& c) { return c.silencePlayedBytes + c.lateBytes; };
    portcls::PinCounts renderCounts = render ? render->Counts() : portcls::PinCounts{};
    // A baseline taken before the first step, so that silence already counted by then is not
    // reported as a gap.
    uint64_t silenceSeen = gapBytes(renderCounts);
    for (;;) {
        // Breaks out rather than returning, so that an interrupted run still stops its pins and
        // fills in its results below.
        if (int sig = StopRequested()) {
            result.interruptedBy = sig;
            break;
        }
        // The port copies ahead of play: the render is done when the stream
        // has played what was written, not when the port has taken it.
        bool renderDone =
            !render || (inputEnded && render->QueuedBytes() == 0 && Played(*render) >= written);
        // When the capture follows the render, its target grows with each feed. Reaching it means
        // the end only once no more input can come.
        bool captureDone =
            !capture || (captured >= captureTarget && (!req.captureFollowsRender || inputEnded));
        if (renderDone && captureDone)
            break;
        // What the client gave counts as movement too: a pipe that keeps us
        // waiting is not a device that stopped.
        uint64_t moved = renderCounts.copyToBytes + captured + written;
        if (moved != movedSeen) {
            movedSeen = moved;
            lastMoved = now;
        } else if (now - lastMoved > 20000000ull) {
            // If the render is done, the capture is what the loop was still waiting for, so that
            // pin is named; otherwise the render is.
            throw ToolError(std::string("the device stopped moving audio (") +
                            (renderDone ? "capture" : "render") + " pin) after " +
                            Seconds(static_cast<double>(now - runStart) / 1e7));
        }
        // On the real clock this wakes twice per interval, with at least 1 ms of sleep, since half
        // of a 1 ms interval is 0 and the loop would spin. On the virtual clock the model is moved
        // on one interval at once, so a run takes as long as the work does, not as long as the
        // audio.
        if (b.options.realtime)
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::max(1u, b.options.intervalMs / 2)));
        else
            km::AdvanceMs(b.options.intervalMs);
        now = km::InterruptTime();
        if (req.onPosition || now >= positionsDue) {
            // Counted from now, not from the time that was due, so a late turn is not followed by
            // a burst of checks to catch up.
            positionsDue = now + kPositionEvery;
            int64_t renderError = positionError(render.get(), now);
            int64_t captureError = positionError(capture.get(), now);
            if (req.onPosition)
                req.onPosition(static_cast<double>(now - runStart) / 1e7, renderError,
                               captureError);
        }
        if (render) {
            // Silence while the client still has audio to give is a gap the
            // listener hears; the silence after the end is not.
            renderCounts = render->Counts();
            uint64_t silence = gapBytes(renderCounts);
            // Counts the turns in which the silence grew, not its length: one gap lasting three
            // turns adds 3. The seen value is updated in any case, so silence let pass here is not
            // counted on a later turn.
            if (silence > silenceSeen && (render->QueuedBytes() > 0 || !inputEnded))
                result.renderUnderruns++;
            silenceSeen = silence;
        }
        takeSpeaker();
        // Feed goes before drain because it may raise the capture target, and drain reads up to
        // the new one in the same turn.
        feed();
        drain();
        progress.Update(static_cast<double>(now - runStart) / 1e7, knownTotal);
    }
    // Device time, read before the pins are stopped. On the virtual clock it can be far more than
    // the wall time measured at the end.
    result.audioSeconds = static_cast<double>(km::InterruptTime() - runStart) / 1e7;
    for (auto* pin : {render.get(), capture.get()}) {
        if (!pin)
            continue;
        NTSTATUS status = pin->SetState(KSSTATE_STOP);
        if (!NT_SUCCESS(status))
            Fail(std::string("stopping the ") + (pin->Capture() ? "capture" : "render") + " pin",
                 status);
        pin->Close();
    }
    // Once more after the stop, for what reached the speaker since the last turn.
    takeSpeaker();
    result.playedBytes = written;
    // Closing ends the pin's stream but not the object, so its counts can still be read.
    if (render)
        result.renderBytes = render->Counts().copyToBytes;
    result.captureBytes = captured;
    result.capturedSamples = captured / 2;
    // The headset's count runs on across runs, hence the difference; half of it gives samples.
    result.speakerSamples = (b.headset->GetCounts().renderBytes - speakerBytesBefore) / 2;
    result.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    return result;
}

// Any name other than "Wave" describes the topology filter, unlike Filter, which gives null for a
// name it does not know. Each data range is kept twice, as one line of text and as separate
// fields.
FilterDescription Session::Describe(const std::string& filter) {
    Impl& b = *impl_;
    portcls::KsFilter* f = filter == "Wave" ? b.wave.get() : b.topology.get();
    portcls::FilterDescription d = f->Describe();
    FilterDescription out;
    out.name = Narrow(d.name);
    for (const auto& p : d.pins) {
        PinDescription pin;
        pin.id = p.id;
        pin.dataFlow = DataFlowName(p.dataFlow);
        pin.communication = CommunicationName(p.communication);
        pin.category = p.hasCategory ? GuidText(p.category) : "";
        pin.name = p.hasName ? GuidText(p.name) : "";
        pin.possibleInstances = p.maxFilterInstances;
        pin.necessaryInstances = p.minFilterInstances;
        for (const auto& r : p.dataRanges) {
            pin.dataRanges.push_back(RangeText(r));
            DataRangeFields f;
            f.majorFormat = GuidText(r.majorFormat);
            f.subFormat = GuidText(r.subFormat);
            f.specifier = GuidText(r.specifier);
            f.audio = r.audio;
            f.maximumChannels = r.maximumChannels;
            f.minimumBits = r.minimumBitsPerSample;
            f.maximumBits = r.maximumBitsPerSample;
            f.minimumRate = r.minimumSampleFrequency;
            f.maximumRate = r.maximumSampleFrequency;
            f.formatSize = r.formatSize;
            pin.rangeFields.push_back(f);
        }
        out.pins.push_back(pin);
    }
    for (const auto& n : d.nodes) {
        NodeDescription node;
        node.id = n.id;
        node.type = GuidText(n.type);
        node.name = n.hasName ? GuidText(n.name) : "";
        for (const auto& item : n.properties)
            node.properties.push_back({PropertyName(item), Access(item.flags)});
        out.nodes.push_back(node);
    }
    for (const auto& c : d.connections)
        out.connections.push_back({c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin});
    for (const auto& item : d.properties)
        out.filterProperties.push_back(PropertyName(item) + " (" + Access(item.flags) + ")");
    for (const auto& item : d.properties) {
        // The component id is asked for when the filter lists the property, so a filter without
        // one is described with the id left empty instead of failing.
        if (!IsEqualGUID(item.set, KSPROPSETID_General) ||
            item.id != KSPROPERTY_GENERAL_COMPONENTID)
            continue;
        KSCOMPONENTID id{};
        ULONG size = sizeof id;
        NTSTATUS status =
            f->Property(portcls::kFilterNode, KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
                        KSPROPERTY_TYPE_GET, &id, &size);
        if (!NT_SUCCESS(status))
            Fail("reading the component id of \"" + out.name + "\"", status);
        // Manufacturer and component are shown by name where the model knows one; product and name
        // are given in their number form.
        out.componentId = {{"Manufacturer", GuidText(id.Manufacturer)},
                           {"Product", portcls::GuidToString(id.Product)},
                           {"Component", GuidText(id.Component)},
                           {"Name", portcls::GuidToString(id.Name)},
                           {"Version", std::to_string(id.Version)},
                           {"Revision", std::to_string(id.Revision)}};
    }
    return out;
}

std::vector<PhysicalConnection> Session::PhysicalConnections() {
    std::vector<PhysicalConnection> out;
    for (const auto& c : portcls::PhysicalConnections(impl_->fdo))
        out.push_back({Narrow(c.fromFilter), c.fromPin, Narrow(c.toFilter), c.toPin});
    return out;
}

// The order matters: filters, device, driver, then the pool figures, and the registry last.
// REGISTRYOUT may be null when the key is not wanted. Failures that come back as a status are put
// in the result and not thrown, so the remaining steps still run.
Teardown Session::Shutdown(RegDocument* registryOut) {
    Impl& b = *impl_;
    b.shutDown = true;
    Teardown t;
    // The open filters are handles on the device, and a device that was pulled out is not fully
    // removed until they are closed, so they go before its state is asked.
    b.topology.reset();
    b.wave.reset();
    if (b.fdo && portcls::GetDeviceState(b.fdo) != portcls::DeviceState::Removed) {
        NTSTATUS status = portcls::RemoveDevice(b.fdo);
        if (!NT_SUCCESS(status))
            t.problem = "removing the device failed with status " + Status(status);
        b.fdo = nullptr;
    }
    // Unloading checks the driver's pool: a block still held stops the
    // process with the verifier's report, as it would stop Windows.
    if (b.driver)
        b.driver->Unload();
    b.driver.reset();
    if (km::GetClockMode() == km::ClockMode::Real)
        km::SetClockMode(km::ClockMode::Virtual);
    // Read after the driver has gone, so that blocks it frees while unloading are not listed as
    // leaks.
    km::PoolStats pool = km::GetPoolStats();
    t.poolBytes = pool.bytesOutstanding;
    t.poolBlocks = pool.blocksOutstanding;
    for (const auto& block : km::OutstandingPoolBlocks())
        t.leaks.push_back("tag " + km::PoolTagName(block.tag) + ", " + std::to_string(block.size) +
                          " bytes");
    // The first problem is the one told: a failed removal is not replaced by the blocks it may
    // have left behind. These still show in the counts and the list.
    if (t.poolBlocks && t.problem.empty())
        t.problem = std::to_string(t.poolBlocks) + " pool blocks outstanding";
    t.clean = t.problem.empty();
    if (b.headset)
        b.finalCounts = b.headset->GetCounts();
    // Exported at the end, so that values the driver writes while it is being stopped or unloaded
    // are in the document.
    if (registryOut)
        *registryOut = ExportDriverKey();
    return t;
}

headset::Counts Session::Counts() const {
    return impl_->shutDown ? impl_->finalCounts : impl_->headset->GetCounts();
}

PDEVICE_OBJECT Session::Device() const {
    return impl_->fdo;
}

portcls::KsFilter* Session::Filter(const std::string& name) {
    if (name == "Wave")
        return impl_->wave.get();
    if (name == "Topology")
        return impl_->topology.get();
    return nullptr;
}

// Pulls the device out as an unplugged headset would be, where Shutdown removes it in order. The
// session's filters stay open, so the device waits in its surprise-removed state until
// StartDeviceNow or Shutdown closes them.
NTSTATUS Session::RemoveDeviceNow() {
    Impl& b = *impl_;
    if (!b.fdo || portcls::GetDeviceState(b.fdo) == portcls::DeviceState::Removed)
        return STATUS_NO_SUCH_DEVICE;
    return portcls::SurpriseRemoveDevice(b.fdo);
}

// Leaves the device object and the filters in place, so that StartDeviceNow can start the same
// device again.
NTSTATUS Session::StopDeviceNow() {
    Impl& b = *impl_;
    if (!b.fdo)
        return STATUS_NO_SUCH_DEVICE;
    return portcls::StopDevice(b.fdo);
}

// Serves a stopped device, which is simply started, and a removed one, which is first added again.
// In both cases the session ends up with newly opened filters, so a pointer got from Filter before
// the call must not be used after it.
NTSTATUS Session::StartDeviceNow() {
    Impl& b = *impl_;
    if (!b.fdo)
        return STATUS_NO_SUCH_DEVICE;
    // A removed device waits for its handles: the bench closes its own
    // filters, which brings the removal once no pin is open.
    if (portcls::GetDeviceState(b.fdo) == portcls::DeviceState::SurpriseRemoved) {
        b.topology.reset();
        b.wave.reset();
        // Still not removed means that something else, such as a pin a caller holds, keeps a
        // handle open. The session's filters are closed by then, and a later call can try again
        // once that handle is gone.
        if (portcls::GetDeviceState(b.fdo) != portcls::DeviceState::Removed)
            return STATUS_DEVICE_REMOVED;
    }
    if (portcls::GetDeviceState(b.fdo) == portcls::DeviceState::Removed) {
        // A removed device comes back as the plug and play manager brings
        // it: added again on its headset's physical device object.
        PDEVICE_OBJECT fdo = nullptr;
        NTSTATUS added = b.driver->AddDevice(b.headset->Pdo(), &fdo);
        if (!NT_SUCCESS(added))
            return added;
        // Stored after AddDevice has succeeded, so a failed one leaves the old pointer, whose
        // state still reads as removed.
        b.fdo = fdo;
    }
    NTSTATUS status = portcls::StartDevice(b.fdo);
    if (!NT_SUCCESS(status))
        return status;
    // Opened into locals first, so that the session does not end up with one new filter and one
    // old. The moves below close the former filters if they are still open.
    std::unique_ptr<portcls::KsFilter> topology, wave;
    status = portcls::KsFilter::Open(b.fdo, L"Topology", &topology);
    if (NT_SUCCESS(status))
        status = portcls::KsFilter::Open(b.fdo, L"Wave", &wave);
    if (!NT_SUCCESS(status))
        return status;
    b.topology = std::move(topology);
    b.wave = std::move(wave);
    return STATUS_SUCCESS;
}

} // namespace scoaudio
