// libFuzzer entry: property requests on both filters.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::PropertyRequest(data, size);
}
