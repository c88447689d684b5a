// What the tool's fuzz targets do with one input: the registry file's
// parser and writer, and the audio input path (libsndfile's virtual I/O,
// the checks on what a header claims, the down-mix, the resampler and the
// quantiser). Bad input may be refused with the tool's error; anything
// else that goes wrong stops the process. The same functions replay the
// committed corpora in the ordinary test suite.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Any bytes as a registry file. What parses must format to a text that
// parses back to the same document.
int RegistryFile(const uint8_t* data, size_t size);

// Any bytes as an audio input. The first three bytes choose how it is read:
// byte 0 bit 0 through a pipe (else from memory, with its length known),
// bit 1 as raw PCM (else recognised by its header, as stdin is), bits 2-5
// the raw sample format; byte 1 the raw rate; byte 2 the raw channels.
int AudioInput(const uint8_t* data, size_t size);

} // namespace fuzz
