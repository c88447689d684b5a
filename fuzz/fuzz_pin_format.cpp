// libFuzzer entry: pin creation and format changes with arbitrary formats.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::PinFormat(data, size);
}
