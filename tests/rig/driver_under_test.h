// The driver a suite runs: the driver's sources linked into the test
// program, or, when SCO_DRIVER_IMAGE names one, the shipped image loaded
// into the model (SCO_DRIVER_SYMBOLS, or the build's <name>.full.sys beside
// it, gives the routines' names for stop reports).
//
// An image is mapped afresh for every load of the driver, as the platform
// maps a driver each time it loads it: its INIT section is gone once its
// DriverEntry has run. The image's pool comes from special pool (see
// km::SetSpecialPool) unless SCO_SPECIAL_POOL=0.
#pragma once

#include <ntddk.h>

#include <memory>
#include <string>

namespace loader {
class DriverImage;
}

namespace rig {

class DriverUnderTest {
public:
    DriverUnderTest();
    ~DriverUnderTest();
    DriverUnderTest(const DriverUnderTest&) = delete;
    DriverUnderTest& operator=(const DriverUnderTest&) = delete;

    // The entry point to hand to portcls::AdapterDriver::Load: the sources'
    // DriverEntry, or a fresh mapping's. Null when the image cannot be
    // loaded; *error then says why.
    PDRIVER_INITIALIZE Entry(std::string* error = nullptr);
    // Gives up the image of the last Entry(); call it once the driver is
    // unloaded. It stays mapped until the next Entry() (of any rig): a
    // thread of the transport may still be returning through the driver's
    // completion routine.
    void Release();
    // Leaves the image mapped for good: for a driver given up without its
    // unload, whose code something may still reach.
    void Abandon();

    // Whether this process runs the image, and which.
    static bool UsesImage();
    static std::string ImagePath();
    // "the driver's sources" or "scoaudio.sys (image)", for summaries.
    static std::string Describe();

private:
    std::unique_ptr<loader::DriverImage> image_;
};

// Figures for a run on an image ("" when none ran): a line of images
// loaded, imports bound, import calls checked, pages brought back below
// DISPATCH_LEVEL; a line of the blocks special pool gave out.
std::string ImageFigures();

} // namespace rig
