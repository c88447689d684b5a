/*
 * Feeds arbitrary bytes to the tool's registry parser and writer and to its audio reader, and
 * aborts the process when a result breaks one of the rules checked here. Each target stands alone:
 * it builds its objects from the input, runs them to the end and returns 0 both for input that is
 * refused and for input that passes. The parser's and the reader's own error types count as
 * refusals; another exception would leave the function.
 */
#include "tool_harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sound_files.h"
#include "cli.h"
#include "reg_file.h"

namespace fuzz {

namespace {

// Aborts rather than throws, so that no catch block can take a broken rule for refused input.
[[noreturn]] void Violation(const char* what) {
    std::fprintf(stderr, "tool rule broken: %s\n", what);
    std::abort();
}

// Compares by position, so keys or values that come back in another order count as a change. The
// sizes are checked first because the loops index b by a's sizes.
bool SameDocument(const scoaudio::RegDocument& a, const scoaudio::RegDocument& b) {
    if (a.keys.size() != b.keys.size())
        return false;
    for (size_t k = 0; k < a.keys.size(); ++k) {
        const auto& x = a.keys[k];
        const auto& y = b.keys[k];
        if (x.path != y.path || x.values.size() != y.values.size())
            return false;
        for (size_t v = 0; v < x.values.size(); ++v)
            if (x.values[v].name != y.values[v].name || x.values[v].type != y.values[v].type ||
                x.values[v].data != y.values[v].data)
                return false;
    }
    return true;
}

} // namespace

int RegistryFile(const uint8_t* data, size_t size) {
    using namespace scoaudio;
    RegDocument doc;
    try {
        doc = ParseRegText(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const RegParseError&) {
        return 0; // refused, with its line
    }
    std::string text = FormatRegText(doc);
    RegDocument back;
    try {
        back = ParseRegText(text);
    } catch (const RegParseError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        Violation("the writer made a file the parser refuses");
    }
    if (!SameDocument(doc, back))
        Violation("a document written and read back changed");
    return 0;
}

int AudioInput(const uint8_t* data, size_t size) {
    using namespace scoaudio;
    if (size < 3)
        return 0;
    static const char* const kFormats[] = {"S16_LE",     "S16_BE", "U8",       "S8",
                                           "S24_3LE",    "S32_LE", "FLOAT_LE", "FLOAT_BE",
                                           "FLOAT64_LE", "MU_LAW", "A_LAW",    "S32_BE"};
    static const int kRates[] = {8000, 1000, 11025, 16000, 44100, 48000, 96000, 1000000};
    const bool pipe = data[0] & 1;
    const bool raw = data[0] & 2;
    // The index wraps round the table. A first byte of 0x1A has bit 0 clear and bit 1 set, and 26
    // >> 2 is 6: raw FLOAT_LE from memory.
    std::string format = kFormats[(data[0] >> 2) % (sizeof kFormats / sizeof *kFormats)];
    std::string rate = std::to_string(kRates[data[1] % (sizeof kRates / sizeof *kRates)]);
    std::string channels = std::to_string(1 + data[2] % 6);
    data += 3;
    size -= 3;
    try {
        RawFormat rf = ParseRawFormat(&format, &rate, &channels);
        std::unique_ptr<ByteSource> bytes;
        // The write comes before anything reads, so input larger than the pipe's buffer would
        // block for good; longer input is read from memory instead.
        if (pipe && size <= 60000) {
            // The whole input waits in the pipe's buffer, then its end.
            int p[2];
            if (::pipe(p) != 0)
                return 0;
            if (size && ::write(p[1], data, size) != static_cast<ssize_t>(size))
                Violation("the pipe took less than its buffer");
            ::close(p[1]);
            bytes = FdByteSource(p[0], true);
        } else {
            bytes = MemoryByteSource(data, size);
        }
        AudioReader reader(std::move(bytes), pipe ? "stdin" : "input", rf, raw, false);
        int16_t block[333];
        uint64_t total = 0;
        // size no longer counts the three choosing bytes. With 100 left, the limit is 8 * (800 +
        // 65536) + 4096 = 534784 samples.
        while (size_t n = reader.Read(block, sizeof block / sizeof *block)) {
            total += n;
            // At most 8 frames a byte in any encoding, and a decoder's buffer;
            // then up to 8 samples out for each frame (from 1000 Hz), and the
            // resampler's tail.
            if (total > 8 * (8 * static_cast<uint64_t>(size) + 65536) + 4096)
                Violation("more samples than the input can make");
        }
        if (!reader.Ended())
            Violation("a read of nothing before the end");
        (void)reader.Problems();
    } catch (const ToolError&) {
        return 0; // refused with the tool's message
    }
    return 0;
}

} // namespace fuzz
