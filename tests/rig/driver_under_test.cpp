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

} // namespace

DriverUnderTest::DriverUnderTest() = default;
DriverUnderTest::~DriverUnderTest() = default;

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
    image_.reset();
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
    image_.reset();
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
           std::to_string(paging.broughtBack) + " brought back at PASSIVE_LEVEL";
}

} // namespace rig
