// "scoaudio describe": both filters as a kernel-streaming browser shows
// them, as text, as JSON, or as a Graphviz graph.
#pragma once

#include <string>
#include <vector>

#include "bench.h"
#include "report.h"

namespace scoaudio {

std::string DescriptionText(const std::vector<FilterDescription>& filters,
                            const std::vector<PhysicalConnection>& physical, const Style& style);
Json DescriptionJson(const std::vector<FilterDescription>& filters, const std::vector<PhysicalConnection>& physical);

}  // namespace scoaudio
