// The driver's part of the rig, apart from the device's so that a program
// that runs only the sources (the fuzz targets, the benchmarks) does not
// link the image loader.
#include "rig/device.h"

namespace rig {

Outcome Driver::Load() {
    std::string why;
    PDRIVER_INITIALIZE entry = image_.Entry(&why);
    if (entry == nullptr)
        return {STATUS_UNSUCCESSFUL, kMappingStep, why};
    return Load(entry);
}

Outcome Driver::Load(PDRIVER_INITIALIZE entry) {
    return Outcome::Of("loading the driver", portcls::AdapterDriver::Load(entry, &adapter_));
}

void Driver::Unload() {
    if (adapter_)
        adapter_->Unload();
    adapter_.reset();
}

void Driver::Abandon() {
    (void)adapter_.release();
    image_.Abandon();
}

} // namespace rig
