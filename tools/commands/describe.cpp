// scoaudio describe: both filters as a kernel-streaming browser lists
// them, or drawn as a graph.
#include <cstdio>

#include "commands/common.h"
#include "describe.h"
#include "dot.h"
#include "output_file.h"
#include "summary.h"
#include "commands/table.h"

namespace scoaudio {

const CommandInfo kDescribe{
    "describe",
    "show both filters as a kernel-streaming browser does, or draw them",
    "[--dot] [--out FILE]",
    "Show both filters as a kernel-streaming browser lists them: pins, nodes with their "
    "properties,\n"
    "connections, the physical connections between the filters and the component id.",
    nullptr,
    {{"dot", nullptr,
      "write a Graphviz graph of both filters and their physical connections instead"},
     {"out", "FILE", "write to FILE instead of stdout"}},
    "  scoaudio describe\n  scoaudio describe --dot | dot -Tpng -o filters.png\n",
};

int Describe(const ParsedArgs& a) {
    RequirePositionals(a, kDescribe, 0, "");
    if (a.has("dot") && a.has("json"))
        throw UsageError("give --dot or --json, not both");
    std::string outPath = a.get("out").value_or("");
    // Opened first, so that an output that cannot be written stops the
    // command before any work.
    std::unique_ptr<OutputFile> out;
    CheckDistinctOutputs(a, {{"--out", outPath}});
    if (!outPath.empty() && outPath != "-")
        out = std::make_unique<OutputFile>(outPath);
    Registry reg = LoadRegistry(a);
    SessionOptions opts = Options(a, reg);
    Session session(opts);
    std::vector<FilterDescription> filters = {session.Describe("Topology"),
                                              session.Describe("Wave")};
    // The controls' values now, beside their nodes.
    for (auto& n : filters[0].nodes)
        for (const auto& c : MixerControls())
            if (c.node == n.id)
                n.current = std::string(c.name) + " " + ControlText(session, c);
    std::vector<PhysicalConnection> physical = session.PhysicalConnections();
    // Read while the device is up: the graph shows the controls as they are.
    std::map<unsigned long, std::string> values;
    if (a.has("dot"))
        values = TopologyValues(session);
    Json summary;
    Totals totals;
    Finish(session, reg, opts, totals, summary);
    std::string text;
    if (a.has("dot"))
        text = FilterGraph(filters, physical, values);
    else if (a.has("json")) {
        Json j = DescriptionJson(filters, physical);
        j["driver"] = summary["driver"];
        text = JsonText(j) + "\n";
    } else {
        text = DescriptionText(filters, physical, outPath.empty() ? Style::For(stdout) : Style{}) +
               "\nDriver  " + Printable(summary["driver"]["text"].get<std::string>()) + "\n";
    }
    if (out) {
        out->Write(text.data(), text.size());
        out->Commit();
    } else {
        std::fputs(text.c_str(), stdout);
    }
    if (!summary["teardown"]["clean"].get<bool>())
        Warn("the device did not tear down clean");
    return Concluded(summary);
}

} // namespace scoaudio
