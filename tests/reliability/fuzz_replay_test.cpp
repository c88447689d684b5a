// Every committed fuzz input (the seed corpora and the crash regressions)
// replayed through its harness: what once broke the device stays fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "tool_harness.h"

namespace {

namespace fs = std::filesystem;

struct Target {
    const char* name; // the folder under fuzz/corpus and fuzz/regressions
    int (*run)(const uint8_t*, size_t);
};
// GoogleTest finds this by argument-dependent lookup when it prints the parameter; without it a
// Target would show as raw bytes, pointer values included.
void PrintTo(const Target& t, std::ostream* os) {
    *os << t.name;
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, EveryCommittedInputRunsClean) {
    size_t inputs = 0;
    for (const char* folder : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(SCO_FUZZ_DIR) / folder / GetParam().name;
        // A target may have just one of the two folders; the count after the loops catches one
        // that has neither.
        if (!fs::is_directory(dir))
            continue;
        std::vector<fs::path> files;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file())
                files.push_back(entry.path());
        }
        // Directory iteration order is unspecified, so sorting keeps the replay order the same
        // from run to run.
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            std::ifstream in(file, std::ios::binary);
            const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
            // Named first, so that a stop or a sanitizer report says which input.
            std::fprintf(stderr, "replaying %s\n", file.string().c_str());
            // The return value is not looked at: an input fails only by stopping the process or by
            // a failure reported during the call.
            GetParam().run(bytes.data(), bytes.size());
            ++inputs;
        }
    }
    // Keeps a mistyped folder name from passing with nothing replayed: three corpus files and no
    // regressions folder give 3, while two absent folders give 0 and fail.
    EXPECT_GT(inputs, 0u) << "no committed inputs for " << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Committed, FuzzReplay,
                         ::testing::Values(Target{"property_request", fuzz::PropertyRequest},
                                           Target{"pin_format", fuzz::PinFormat},
                                           Target{"stored_settings", fuzz::StoredSettings},
                                           Target{"registry_file", fuzz::RegistryFile},
                                           Target{"audio_input", fuzz::AudioInput}),
                         [](const ::testing::TestParamInfo<Target>& info) {
                             // GoogleTest requires unique names of letters, digits and underscores
                             // here, so the folder names must keep to that too.
                             return info.param.name;
                         });

} // namespace
