/*
 * Writes the filters as Graphviz source text, with the live mixer values in the node labels.
 * TopologyValues() does the reading, through the session, and returns texts keyed by node number;
 * FilterGraph() then only builds a string from that map and the descriptions. The map's keys must
 * therefore be the node numbers that the "Topology" description uses. Boxes and edges meet through
 * Id(), which has to be given the same filter name, kind and number on both sides.
 */
#include "dot.h"

#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>

#include "kernel/kernel_model.h"
#include "adapter.h"
#include "cli.h"
#include "describe.h"
#include "mixer_controls.h"

namespace scoaudio {

namespace {

std::string Short(const std::string& name) {
    return ShortName(name);
}

// The filter's name is part of the identifier because node and pin numbers repeat between filters:
// node 5 of "Topology" becomes "Topology_node5", quotes included.
std::string Id(const std::string& filter, const char* kind, unsigned long n) {
    return "\"" + filter + "_" + kind + std::to_string(n) + "\"";
}

// Makes text fit for a quoted DOT string. Labels are put together with real line breaks and
// escaped once, at the end; escaping twice would double the backslashes and show them in the
// drawing.
std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace

// Asks the session once for each entry of MixerControls(). Nodes that are not mixer controls get
// no entry, and FilterGraph() draws those without a "now:" line.
std::map<unsigned long, std::string> TopologyValues(Session& session) {
    std::map<unsigned long, std::string> values;
    for (const MixerControl& c : MixerControls()) {
        uint32_t v = session.Get(c);
        std::string text;
        if (c.kind == MixerControl::Volume) {
            // Get() returns the level's bits unsigned, so they are cast back to signed: 0xFFFA0000
            // is -393216, which is -6 dB in 16.16 fixed point.
            LONG gain = GainForLevel(static_cast<LONG>(v));
            char applied[64];
            // A gain of 0 has no finite logarithm, so it is worded as silence.
            if (gain > 0)
                std::snprintf(applied, sizeof applied, " -> gain %ld/1024 (%.1f dB)",
                              static_cast<long>(gain), 20 * std::log10(gain / 1024.0));
            else
                std::snprintf(applied, sizeof applied, " -> gain 0/1024 (silence)");
            text = FormatDecibels(static_cast<int32_t>(v)) + applied;
        } else if (c.kind == MixerControl::Mute) {
            text = v ? "on" : "off";
        } else {
            text = "source " + std::to_string(v);
        }
        values[c.node] = text;
    }
    return values;
}

std::string FilterGraph(const std::vector<FilterDescription>& filters,
                        const std::vector<PhysicalConnection>& physical,
                        const std::map<unsigned long, std::string>& topologyValues) {
    std::ostringstream s;
    s << "digraph scoaudio {\n"
      << "  rankdir=LR; newrank=true; compound=true;\n"
      << "  fontname=\"Helvetica\"; node [fontname=\"Helvetica\", fontsize=10]; edge "
         "[fontname=\"Helvetica\", fontsize=9];\n";
    // The filter that feeds the other comes first, so render runs left to right.
    for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
        const FilterDescription& f = *it;
        // The values belong to this filter alone; the comparison is by exact name.
        const bool topology = f.name == "Topology";
        // Collects the nodes found at either end of a connection. A node outside this set is drawn
        // in the separate box further down.
        std::set<unsigned long> joined;
        for (const auto& c : f.connections) {
            if (c.fromNode != kFilterNode)
                joined.insert(c.fromNode);
            if (c.toNode != kFilterNode)
                joined.insert(c.toNode);
        }
        s << "  subgraph \"cluster_" << Escape(f.name) << "\" {\n"
          << "    label=\"" << Escape(f.name) << " filter\"; style=rounded; color=gray40;\n";
        for (const auto& p : f.pins) {
            // Holds real line breaks, which Escape() turns into DOT's own when the label is
            // written.
            std::string label =
                "pin " + std::to_string(p.id) + " (" + p.dataFlow + ")\n" + Short(p.category);
            if (!p.name.empty())
                label += "\n" + Short(p.name);
            bool streaming = p.communication != "none";
            s << "    " << Id(f.name, "pin", p.id) << " [shape=rect, label=\"" << Escape(label)
              << "\"" << (streaming ? ", style=filled, fillcolor=lightblue" : "") << "];\n";
        }
        // Gives one node's line for both places that draw nodes; floating changes only the border
        // and the fill, not the identifier, so edges find the node either way.
        auto nodeLine = [&](const NodeDescription& n, bool floating) {
            std::string label = "node " + std::to_string(n.id) + "\n" + Short(n.type);
            if (!n.name.empty())
                label += "\n" + Short(n.name);
            // For other filters the lookup yields end() at once; otherwise their node 5 would show
            // the master volume of "Topology".
            auto v = topology ? topologyValues.find(n.id) : topologyValues.end();
            if (v != topologyValues.end())
                label += "\nnow: " + v->second;
            return "    " + Id(f.name, "node", n.id) + " [shape=box, style=\"rounded,filled" +
                   (floating ? ",dashed" : "") +
                   "\", fillcolor=" + (floating ? "gray92" : "lightyellow") + ", label=\"" +
                   Escape(label) + "\"];\n";
        };
        // Held back until the joined nodes are written, because these go into a nested cluster.
        // The pointers refer to elements of f.nodes, which does not change meanwhile.
        std::vector<const NodeDescription*> apart;
        for (const auto& n : f.nodes) {
            if (joined.count(n.id))
                s << nodeLine(n, false);
            else
                apart.push_back(&n);
        }
        // Without this test a filter whose nodes are all joined would get an empty titled box.
        if (!apart.empty()) {
            s << "    subgraph \"cluster_" << Escape(f.name) << "_apart\" {\n"
              << "      label=\"On no connection path: no connection of the filter joins these "
                 "nodes,\\n"
                 "so a client that follows the connections does not find them\"; labeljust=l;\n"
              << "      style=\"rounded,dashed\"; color=gray50; fontsize=9;\n";
            for (const NodeDescription* n : apart)
                s << "  " << nodeLine(*n, true);
            // Kept in one column, without drawing any connection.
            for (size_t i = 1; i < apart.size(); ++i)
                s << "      " << Id(f.name, "node", apart[i - 1]->id) << " -> "
                  << Id(f.name, "node", apart[i]->id) << " [style=invis];\n";
            s << "    }\n";
        }
        for (const auto& c : f.connections) {
            // A node is drawn as one box, so its own pin number is dropped here; the pin matters
            // only when the end is the filter itself.
            std::string from = c.fromNode == kFilterNode ? Id(f.name, "pin", c.fromPin)
                                                         : Id(f.name, "node", c.fromNode);
            std::string to =
                c.toNode == kFilterNode ? Id(f.name, "pin", c.toPin) : Id(f.name, "node", c.toNode);
            s << "    " << from << " -> " << to << ";\n";
        }
        s << "  }\n";
    }
    // Written after the clusters are closed: an edge inside a cluster makes both its ends members
    // of it, which would pull one filter's pin into the other's box.
    for (const auto& c : physical)
        s << "  " << Id(c.fromFilter, "pin", c.fromPin) << " -> " << Id(c.toFilter, "pin", c.toPin)
          << " [style=bold, color=firebrick, label=\"physical\"];\n";
    // The legend: one of each kind of mark.
    s << "  subgraph cluster_legend {\n"
      << "    label=\"Legend\"; style=rounded; color=gray60; fontsize=10;\n"
      << "    node [fontsize=9];\n"
      << "    legend_stream [shape=rect, style=filled, fillcolor=lightblue, label=\"streaming "
         "pin\\n(a client opens it)\"];\n"
      << "    legend_bridge [shape=rect, label=\"bridge pin\\n(no client connects)\"];\n"
      << "    legend_node [shape=box, style=\"rounded,filled\", fillcolor=lightyellow, "
         "label=\"node\\nnow: its current value\"];\n"
      << "    legend_apart [shape=box, style=\"rounded,filled,dashed\", fillcolor=gray92, "
         "label=\"node on no\\nconnection path\"];\n"
      << "    legend_a [shape=point, width=0.05]; legend_b [shape=point, width=0.05];\n"
      << "    legend_c [shape=point, width=0.05]; legend_d [shape=point, width=0.05];\n"
      << "    legend_a -> legend_b [label=\"connection\\n(the filter's own)\"];\n"
      << "    legend_c -> legend_d [style=bold, color=firebrick, label=\"physical "
         "connection\\n(between filters)\"];\n"
      << "    legend_stream -> legend_bridge -> legend_node -> legend_apart [style=invis];\n"
      << "  }\n";
    s << "}\n";
    return s.str();
}

} // namespace scoaudio
