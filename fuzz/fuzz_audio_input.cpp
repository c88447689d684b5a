// libFuzzer entry: any bytes as an audio input of the tool.
#include "tool_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::AudioInput(data, size);
}
