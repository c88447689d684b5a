// "scoaudio describe": both filters as a kernel-streaming browser shows
// them, as text, as JSON, or as a Graphviz graph.
#pragma once

#include <string>
#include <vector>

#include "session.h"
#include "report.h"

namespace scoaudio {

// A connection's end at the filter itself rather than at a node.
constexpr unsigned long kFilterNode = 0xFFFFFFFFul;
// "KSNODETYPE_VOLUME" -> "VOLUME", "KSAUDFNAME_MASTER_VOLUME" -> "MASTER_VOLUME".
std::string ShortName(const std::string& name);

std::string DescriptionText(const std::vector<FilterDescription>& filters,
                            const std::vector<PhysicalConnection>& physical, const Style& style);
Json DescriptionJson(const std::vector<FilterDescription>& filters,
                     const std::vector<PhysicalConnection>& physical);

} // namespace scoaudio
