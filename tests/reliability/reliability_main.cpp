// The reliability checks each end with one figure; it is printed after the
// run's summary so that it is the last line the check writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "figures.h"

namespace reliability {
namespace {
std::vector<std::string>& Figures() {
    static std::vector<std::string> figures;
    return figures;
}
} // namespace

void ReportFigure(const std::string& line) {
    Figures().push_back(line);
}
} // namespace reliability

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    for (const std::string& line : reliability::Figures())
        std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return result;
}
