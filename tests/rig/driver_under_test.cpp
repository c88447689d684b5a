#include "rig/driver_under_test.h"

#include <sys/stat.h>

#include <cstdlib>

#include "kernel/kernel_model.h"
#include "loader/loader.h"
#include "sco_audio.h"

namespace rig {
namespace {

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The symbol file beside an image: scoaudio.sys -> scoaudio.full.sys.
std::string SymbolsFor(const std::string& image) {
    std::string symbols = Environment("SCO_DRIVER_SYMBOLS");
    if (!symbols.empty())
        return symbols;
    const size_t dot = image.rfind(".sys");
    if (dot == std::string::npos || dot + 4 != image.size())
        return "";
    const std::string beside = image.substr(0, dot) + ".full.sys";
    return Exists(beside) ? beside : "";
}

// The image last released, still mapped. A transport that completes a
// request from its own thread runs the driver's completion routine there,
// and that thread may still be on its way out of the routine (past the
// KeSetEvent that let the driver go on and unload) when the image is
// released; the platform guards against the same with a reference on the
// driver while the routine runs. So an image is unmapped only at the next
// load, once the suite has let go of the headset whose threads ran it.
std::unique_ptr<loader::DriverImage>& LastReleased() {
    static std::unique_ptr<loader::DriverImage> image;
    return image;
}

} // namespace

DriverUnderTest::DriverUnderTest() = default;
DriverUnderTest::~DriverUnderTest() {
    Release();
}

bool DriverUnderTest::UsesImage() {
    return !ImagePath().empty();
}
std::string DriverUnderTest::ImagePath() {
    return Environment("SCO_DRIVER_IMAGE");
}

std::string DriverUnderTest::Describe() {
    if (!UsesImage())
        return "the driver's sources";
    const std::string path = ImagePath();
    const size_t slash = path.rfind('/');
    return (slash == std::string::npos ? path : path.substr(slash + 1)) + " (image)";
}

PDRIVER_INITIALIZE DriverUnderTest::Entry(std::string* error) {
    if (!UsesImage())
        return DriverEntry;
    // The image has no sanitizer of its own: special pool watches its
    // blocks unless SCO_SPECIAL_POOL=0 says otherwise.
    km::SetSpecialPool(Environment("SCO_SPECIAL_POOL") != "0");
    Release();
    LastReleased().reset();
    loader::LoadOptions options;
    options.symbols = SymbolsFor(ImagePath());
    std::string why;
    image_ = loader::DriverImage::Load(ImagePath(), options, &why);
    if (!image_) {
        if (error != nullptr)
            *error = why;
        return nullptr;
    }
    return image_->DriverEntry();
}

void DriverUnderTest::Release() {
    if (image_)
        LastReleased() = std::move(image_);
}
void DriverUnderTest::Abandon() {
    (void)image_.release();
}

std::string ImageFigures() {
    const loader::LoaderStats stats = loader::GetLoaderStats();
    if (stats.imagesLoaded == 0)
        return "";
    const km::PagingStats paging = km::GetPagingStats();
    return "image: " + std::to_string(stats.imagesLoaded) + " loads, " +
           std::to_string(stats.importsBound) + " imports bound, " +
           std::to_string(stats.callsChecked) + " import calls checked, " +
           std::to_string(paging.pagedOut) + " pageable ranges taken away at DISPATCH_LEVEL, " +
           std::to_string(paging.broughtBack) + " brought back at PASSIVE_LEVEL\n" +
           "special pool: " + std::to_string(km::GetSpecialPoolStats().blocks) +
           " blocks each before a guard page";
}

} // namespace rig
