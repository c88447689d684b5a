// describe --dot: both filters as a Graphviz graph, with a legend, the
// controls' current values, and the nodes that no connection joins set
// apart (a client that follows the filter's connections never finds them).
// Only the connections the filters report are drawn.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "session.h"

namespace scoaudio {

// The current value of each control node of "Topology", by node number,
// as the text the graph shows ("-6 dB -> gain 224/1024 (-13.2 dB)", "off").
std::map<unsigned long, std::string> TopologyValues(Session& session);

std::string FilterGraph(const std::vector<FilterDescription>& filters,
                        const std::vector<PhysicalConnection>& physical,
                        const std::map<unsigned long, std::string>& topologyValues);

} // namespace scoaudio
