// The simulated headset: the SCO transport's lower driver, which owns the
// physical device object the audio driver is loaded on, and the headset
// behind its two data callbacks (a speaker and a microphone).
//
// Host-side control API for tests and the tool; the driver never includes it.
// It talks to the driver only through what a real transport offers: the two
// device I/O control requests and the two callbacks they hand out.
#pragma once

#include <ntddk.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace headset {

// ---------------------------------------------------------------------------
// The transport's interface, as the audio driver sees it.

// FILE_DEVICE_UNKNOWN, functions 0x80B and 0x80A, METHOD_BUFFERED,
// FILE_ANY_ACCESS.
inline constexpr ULONG kIoctlLinkControl = 0x22202C;
inline constexpr ULONG kIoctlGetDataCallbacks = 0x222028;
inline constexpr ULONG kLinkOpen = 1;
inline constexpr ULONG kLinkClose = 2;

// The audio format on the link: 8000 Hz, 16-bit signed little-endian, mono.
inline constexpr unsigned kSampleRate = 8000;
inline constexpr unsigned kBytesPerSample = 2;

// One callback: (byte count, buffer), the callee removes its arguments.
using DataCallback = void(NTAPI*)(ULONG byteCount, PVOID buffer);

// What IOCTL_SCO_GET_DATA_CALLBACKS writes: two native code pointers, 8
// bytes on x86 and 16 on x64 (the lower driver is built for the same
// architecture); the callbacks have the platform's convention (NTAPI:
// stdcall on x86, the x64 convention in the 64-bit build).
struct DataCallbacks {
    DataCallback Render;
    DataCallback Capture;
};
static_assert(sizeof(DataCallbacks) == 2 * sizeof(void*));

// How many headsets can exist at once. The callbacks carry no context, so
// each headset hands out a pair of functions of its own slot.
inline constexpr unsigned kSlotCount = 8;

// ---------------------------------------------------------------------------
// Counts. All of them only grow, until ResetCounts() (linkOpen is a state).
//
// Underrun: a capture callback the microphone could not fill from its source
// (a finite source past its end, a raw stream that ran dry, an echo with
// nothing left of what the speaker got). The missing part is filled with
// silence; `underruns` counts such callbacks and `underrunBytes` the bytes of
// silence put in. A render gap is not an underrun: the headset takes what it
// is given, whenever it is given.
struct Counts {
    // The link's state. (What a data callback updates comes first.)
    bool linkOpen = false;

    // Highest IRQL any callback ran at.
    KIRQL maxCallbackIrql = PASSIVE_LEVEL;

    // CRC-32 (the one of zlib and PNG) over every render byte taken with the
    // link open, in order: lets an hour of audio be compared without keeping
    // it.
    uint32_t renderCrc = 0;

    // The data callbacks that reached this headset with its link open.
    uint64_t renderCalls = 0;
    uint64_t renderBytes = 0;
    uint64_t captureCalls = 0;
    uint64_t captureBytes = 0;
    uint64_t underruns = 0;
    uint64_t underrunBytes = 0;

    // Callbacks that came while the link was closed: render data is dropped,
    // capture gets silence.
    uint64_t callsWhileClosed = 0;

    // Opens and closes of the link count the requests that succeeded, an
    // open of an open link included.
    uint64_t linkOpens = 0;
    uint64_t linkCloses = 0;

    // Requests that reached the lower driver, by code.
    uint64_t linkControlRequests = 0;
    uint64_t getCallbacksRequests = 0;
    uint64_t otherRequests = 0;   // unknown control codes
    uint64_t refusedRequests = 0; // wrong sizes, bad values, unknown codes
    uint64_t failedRequests = 0;  // failed on purpose (FailRequests, fault hook)
    uint64_t pendedRequests = 0;  // answered STATUS_PENDING
};

// CRC-32 of a byte range, continuing from `crc` (0 to start), as
// Counts::renderCrc: Crc32(b, Crc32(a)) is the CRC of a then b.
uint32_t Crc32(const void* data, size_t size, uint32_t crc = 0);

// ---------------------------------------------------------------------------
// Speaker sinks and microphone sources.

enum class SpeakerMode {
    Memory,
    Discard,
    RawFile,
    WavFile
};

// Makes the sample with the given index (from 0, since the source was set).
using SampleGenerator = std::function<int16_t(uint64_t index)>;

// ---------------------------------------------------------------------------

class Headset {
public:
    // Creates the physical device object under the transport's driver object
    // and takes a free callback slot. Throws std::runtime_error when all
    // kSlotCount headsets exist or the device cannot be created.
    Headset();
    ~Headset();
    Headset(const Headset&) = delete;
    Headset& operator=(const Headset&) = delete;

    // The physical device object the audio driver's device is added on.
    PDEVICE_OBJECT Pdo() const;
    // The transport's driver object (shared by all headsets).
    static PDRIVER_OBJECT Driver();
    unsigned Slot() const;
    // The pair this headset hands out (before any null-callback setting).
    DataCallbacks Callbacks() const;

    // --- How the lower driver answers requests -----------------------------
    // Answer valid requests at once (the default), or mark them pending,
    // return STATUS_PENDING and complete them from another thread after
    // `delayMicroseconds` of real time. The request's effect (link state, the
    // callbacks written) happens when it completes.
    void CompleteSynchronously();
    void CompleteLater(unsigned delayMicroseconds = 0);
    // Waits until every request completed from another thread has been
    // completed and its completion routine has returned. A driver image must
    // not be unmapped before: the routine runs in the image.
    void WaitForCompletions();
    // Fail valid requests of `ioctl` with `status` (a failure status), in
    // whichever completion mode is set; STATUS_SUCCESS stops failing them.
    // A failed request has no effect.
    //
    // Every request that passes the size and value checks also asks the
    // kernel model's fault hook (km::FaultSite::HeadsetCall, named
    // "IOCTL_SCO_LINK_CONTROL" or "IOCTL_SCO_GET_DATA_CALLBACKS"); a request
    // the hook fails is answered STATUS_INSUFFICIENT_RESOURCES, the same way.
    void FailRequests(ULONG ioctl, NTSTATUS status);
    // Hand out a null render and/or capture callback.
    void HandOutNullCallbacks(bool render, bool capture);

    // --- Speaker -------------------------------------------------------------
    // Memory (the default) keeps every byte; Discard keeps only the counts and
    // the CRC. The file sinks write through to `path` ("-" is standard output
    // for a raw stream) and are closed when another sink is set or the headset
    // goes away. Throws std::runtime_error naming the file if it cannot be
    // opened.
    void SpeakerToMemory();
    void SpeakerDiscard();
    void SpeakerToRawFile(const std::string& path);
    void SpeakerToWavFile(const std::string& path);
    SpeakerMode Speaker() const;
    // What the memory sink kept, as bytes and as whole samples.
    std::vector<uint8_t> SpeakerBytes() const;
    std::vector<int16_t> SpeakerSamples() const;
    void ClearSpeaker();
    // What the memory sink kept, handed over and cleared in one step, so a
    // host that streams the speaker on the real clock loses no byte between
    // the two.
    std::vector<uint8_t> TakeSpeakerBytes();
    // The same into *into (cleared first), whose storage the speaker keeps
    // for what comes next: a host that takes the bytes at every step
    // allocates nothing.
    void TakeSpeakerBytes(std::vector<uint8_t>* into);

    // Called with what the microphone gave the transport at each capture
    // callback, in the callback (at DISPATCH_LEVEL, under the headset's lock):
    // the source's bytes and the silence an underrun filled in. Null: none.
    using MicrophoneTap = std::function<void(const uint8_t* bytes, size_t count)>;
    void SetMicrophoneTap(MicrophoneTap tap);

    // --- Microphone ----------------------------------------------------------
    // Each setting starts the new source from its beginning. The finite ones
    // underrun at their end unless `loop` is set.
    void MicSilence();
    // amplitude × sin(2π × frequency × n / 8000), rounded; amplitude in
    // sample units (0 to 32767).
    void MicTone(double frequencyHz, double amplitude);
    void MicSamples(std::vector<int16_t> samples, bool loop = false);
    void MicGenerator(SampleGenerator generator);
    // 16-bit PCM mono 8000 Hz WAV file, read in whole when set. Throws
    // std::runtime_error naming the file and what is wrong with it.
    void MicWavFile(const std::string& path, bool loop = false);
    // Raw 16-bit little-endian samples read as the callbacks ask ("-" is
    // standard input). Throws std::runtime_error if it cannot be opened.
    void MicRawFile(const std::string& path);
    // What the speaker takes from now on, played back `delaySamples` later.
    void MicEcho(unsigned delaySamples);

    // --- Counts --------------------------------------------------------------
    Counts GetCounts() const;
    bool LinkOpen() const;
    void ResetCounts();

    // Used by the slot thunks and the dispatch routine.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Callbacks that came on a slot with no headset behind it (its headset was
// destroyed, and no other took the slot yet), on all slots together.
uint64_t OrphanCallbacks();

// Writes 16-bit mono 8000 Hz samples as a WAV file; reads one back (throws
// std::runtime_error naming the file and what is wrong). For tests and the
// tool.
void WriteWavFile(const std::string& path, const std::vector<int16_t>& samples);
std::vector<int16_t> ReadWavFile(const std::string& path);

} // namespace headset
