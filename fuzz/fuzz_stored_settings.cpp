// libFuzzer entry: stored settings of any type, length and content.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::StoredSettings(data, size);
}
