/*
 * Renders filter descriptions that the caller has already collected, once as an aligned text
 * listing and once as a JSON document. Both renderers walk the same structures, filter by filter
 * and then the physical connections, and neither queries the driver or keeps state between calls.
 * The text side words connection ends through End(), which shortens node types with ShortName();
 * the JSON side keeps the full type names and gives the ends as numbers. A missing name or current
 * value becomes a placeholder in the text and null in the JSON.
 */
#include "describe.h"

#include <cctype>
#include <sstream>

namespace scoaudio {

// Strips at most one prefix, and only at the very start, because rfind with position 0 cannot
// match further in. "KSCATEGORY_AUDIO" gives "AUDIO"; a name with none of the prefixes comes back
// whole, so callers need not check first.
std::string ShortName(const std::string& name) {
    for (const char* prefix : {"KSNODETYPE_", "KSAUDFNAME_", "KSCATEGORY_"})
        if (name.rfind(prefix, 0) == 0)
            return name.substr(std::char_traits<char>::length(prefix));
    return name;
}

namespace {

std::string Short(const std::string& name) {
    return ShortName(name);
}

// Words one end of a connection. With kFilterNode the pin is the filter's own, as in "pin 2";
// otherwise it belongs to the node, so node 5 of type KSNODETYPE_VOLUME with pin 1 gives "node 5
// VOLUME in". A node number absent from f.nodes keeps its number and simply lacks the type.
std::string End(const FilterDescription& f, unsigned long node, unsigned long pin) {
    if (node == kFilterNode)
        return "pin " + std::to_string(pin);
    std::string s = "node " + std::to_string(node);
    for (const auto& n : f.nodes)
        if (n.id == node)
            s += " " + Short(n.type);
    // On a node, pin 1 is the input and pin 0 the output.
    s += pin == 1 ? " in" : pin == 0 ? " out" : " pin " + std::to_string(pin);
    return s;
}

// A pin's data ranges field by field; the audio fields null where the
// range has none.
Json RangesJson(const PinDescription& p) {
    // Starts as an array so that a pin without ranges yields [] rather than null.
    Json ranges = Json::array();
    for (const auto& r : p.rangeFields) {
        auto audio = [&](unsigned long v) { return r.audio ? Json(v) : Json(nullptr); };
        ranges.push_back({{"major_format", r.majorFormat},
                          {"sub_format", r.subFormat},
                          {"specifier", r.specifier},
                          {"max_channels", audio(r.maximumChannels)},
                          {"min_bits", audio(r.minimumBits)},
                          {"max_bits", audio(r.maximumBits)},
                          {"min_rate_hz", audio(r.minimumRate)},
                          {"max_rate_hz", audio(r.maximumRate)},
                          {"size_bytes", r.formatSize}});
    }
    return ranges;
}

} // namespace

// Ranges are printed here from the ready-made strings in dataRanges, while the JSON takes them
// apart through rangeFields; a change to one does not reach the other.
std::string DescriptionText(const std::vector<FilterDescription>& filters,
                            const std::vector<PhysicalConnection>& physical, const Style& st) {
    std::ostringstream s;
    for (const auto& f : filters) {
        s << st.Bold() << "Filter \"" << f.name << "\"" << st.Reset() << "\n";
        s << "  " << st.Cyan() << "Pins" << st.Reset() << "\n";
        // The heading and the rows below it repeat the same column widths, so they must be changed
        // together. The widths are minimums: a longer value shifts the rest of its row, and
        // snprintf cuts a row at 255 characters instead of overrunning the buffer.
        char heading[256];
        std::snprintf(heading, sizeof heading, "    %-2s  %-4s  %-13s  %-24s  %-28s  %s", "id",
                      "flow", "communication", "category", "name", "instances");
        s << st.Dim() << heading << st.Reset() << "\n";
        for (const auto& p : f.pins) {
            char line[256];
            std::snprintf(line, sizeof line, "    %-2lu  %-4s  %-13s  %-24s  %-28s", p.id,
                          p.dataFlow.c_str(), p.communication.c_str(), p.category.c_str(),
                          p.name.empty() ? "(no name)" : p.name.c_str());
            // The row goes out without its last column, since the instance count is either two
            // numbers or a dash and is streamed separately.
            s << line;
            // Only streaming pins are instantiated; a bridge pin has no count.
            if (p.communication != "none")
                s << "  " << p.necessaryInstances << " to " << p.possibleInstances;
            else
                s << "  -";
            s << "\n";
            for (const auto& r : p.dataRanges)
                s << "         " << st.Dim() << "range " << r << st.Reset() << "\n";
        }
        s << "  " << st.Cyan() << "Nodes" << st.Reset() << "\n";
        std::snprintf(heading, sizeof heading, "    %-2s  %-20s  %-28s  %s", "id", "type", "name",
                      "now");
        s << st.Dim() << heading << st.Reset() << "\n";
        for (const auto& n : f.nodes) {
            char line[256];
            std::snprintf(line, sizeof line, "    %-2lu  %-20s  %-28s  %s", n.id, n.type.c_str(),
                          n.name.empty() ? "(no name)" : n.name.c_str(),
                          n.current.empty() ? "-" : n.current.c_str());
            s << line << "\n";
            // The node's row is already in the stream, so its buffer can be reused for each
            // property.
            for (const auto& p : n.properties) {
                std::snprintf(line, sizeof line, "         %-32s %s", p.name.c_str(),
                              p.access.c_str());
                s << st.Dim() << line << st.Reset() << "\n";
            }
        }
        s << "  " << st.Cyan() << "Connections" << st.Reset() << "\n";
        for (const auto& c : f.connections)
            s << "    " << End(f, c.fromNode, c.fromPin) << " -> " << End(f, c.toNode, c.toPin)
              << "\n";
        // The text drops this section and the next when they are empty, whereas the JSON keeps
        // both keys.
        if (!f.filterProperties.empty()) {
            s << "  " << st.Cyan() << "Filter properties" << st.Reset() << "\n";
            for (const auto& p : f.filterProperties)
                s << "    " << p << "\n";
        }
        if (!f.componentId.empty()) {
            s << "  " << st.Cyan() << "Component id" << st.Reset() << "\n";
            for (const auto& [field, value] : f.componentId) {
                char line[256];
                std::snprintf(line, sizeof line, "    %-13s %s", field.c_str(), value.c_str());
                s << line << "\n";
            }
        }
        s << "\n";
    }
    s << st.Bold() << "Physical connections" << st.Reset() << "\n";
    for (const auto& c : physical)
        s << "  \"" << c.fromFilter << "\" pin " << c.fromPin << " -> \"" << c.toFilter << "\" pin "
          << c.toPin << "\n";
    return s.str();
}

Json DescriptionJson(const std::vector<FilterDescription>& filters,
                     const std::vector<PhysicalConnection>& physical) {
    Json j;
    j["command"] = "describe";
    Json fs = Json::array();
    for (const auto& f : filters) {
        Json jf;
        jf["name"] = f.name;
        // The "pins" key comes into being with the first pin, and "nodes" and "connections" work
        // the same way: a filter with none of a kind has no such key, so a reader must test for
        // it.
        for (const auto& p : f.pins)
            jf["pins"].push_back(
                {{"id", p.id},
                 {"data_flow", p.dataFlow},
                 {"communication", p.communication},
                 {"category", p.category},
                 {"name", p.name.empty() ? Json(nullptr) : Json(p.name)},
                 {"instances", {{"min", p.necessaryInstances}, {"max", p.possibleInstances}}},
                 {"data_ranges", RangesJson(p)}});
        for (const auto& n : f.nodes) {
            // Built apart from the node so that one without properties still carries an empty
            // array.
            Json props = Json::array();
            for (const auto& p : n.properties)
                props.push_back({{"name", p.name}, {"access", p.access}});
            jf["nodes"].push_back(
                {{"id", n.id},
                 {"type", n.type},
                 {"name", n.name.empty() ? Json(nullptr) : Json(n.name)},
                 {"properties", props},
                 {"current", n.current.empty() ? Json(nullptr) : Json(n.current)}});
        }
        for (const auto& c : f.connections) {
            // The keys tell the two kinds of end apart: {"pin": 2} is a pin of the filter,
            // {"node": 5, "node_pin": 1} a pin of a node. The kFilterNode marker itself never
            // reaches the output.
            auto end = [](unsigned long node, unsigned long pin) {
                return node == kFilterNode ? Json{{"pin", pin}}
                                           : Json{{"node", node}, {"node_pin", pin}};
            };
            jf["connections"].push_back(
                {{"from", end(c.fromNode, c.fromPin)}, {"to", end(c.toNode, c.toPin)}});
        }
        jf["filter_properties"] = f.filterProperties;
        // Set to null first, so the key is present even for a filter that has no component id.
        jf["component_id"] = nullptr;
        if (!f.componentId.empty()) {
            Json id;
            for (const auto& [field, value] : f.componentId) {
                std::string key;
                // tolower is undefined for negative values other than EOF, hence the cast to
                // unsigned char first.
                for (char c : field)
                    key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // These two become JSON numbers and the other fields stay strings. stoul reads
                // decimal and throws when the text does not begin with a number, which ends the
                // whole description.
                if (key == "version" || key == "revision")
                    id[key] = std::stoul(value);
                else
                    id[key] = value;
            }
            jf["component_id"] = id;
        }
        fs.push_back(jf);
    }
    j["filters"] = fs;
    // As with the pins, the key is absent when there are no physical connections.
    for (const auto& c : physical)
        j["physical_connections"].push_back(
            {{"from", {{"filter", c.fromFilter}, {"pin", c.fromPin}}},
             {"to", {{"filter", c.toFilter}, {"pin", c.toPin}}}});
    return j;
}

} // namespace scoaudio
