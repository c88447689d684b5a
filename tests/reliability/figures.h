// A check's closing figure ("fault sweep: 812 injection points tried"),
// printed by the reliability main after the run's summary.
#pragma once

#include <string>

namespace reliability {
void ReportFigure(const std::string& line);
} // namespace reliability
