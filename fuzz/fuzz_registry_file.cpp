// libFuzzer entry: any bytes as the tool's registry file.
#include "tool_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::RegistryFile(data, size);
}
