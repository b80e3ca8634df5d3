/*
 * Turns a technique's JSON graph into board items and wires ready to be appended to a board. The
 * JSON is first reduced to plain node and edge records; the width measurement and the layout sort
 * those records into columns by the same rule, so they agree on where the graph ends. A caller
 * measures the span, asks for an origin from that span and the board's items, then builds the
 * graph at that x and base z. Nothing is kept between calls, and item and wire ids are drawn anew
 * for each build.
 */
#include "node_graph/technique_graph.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board/placement.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "tools/agent_engines.hpp"

namespace zorv::node_graph {

namespace {

using Json = nlohmann::json;

constexpr float kGap = 24;
constexpr float kTop = 60;
constexpr float kOriginGap = 80;
constexpr float kOriginMin = 60;
constexpr float kOriginMax = 49920;

// The values index kColumnShapes, so both must keep the same order; kColumns is the count.
enum Column : std::uint8_t { kInput, kGeneration, kTransform, kOutput, kColumns };

struct ColumnShape {
  std::string_view kind;
  float w, h;
  float x;  // from the origin; the output column moves right by kTransformShift behind transforms
};
constexpr std::array<ColumnShape, kColumns> kColumnShapes = {{
    {"input", 224, 148, 0},
    {"generation", 264, 196, 320},
    {"transform", 240, 128, 610},
    {"output", 244, 176, 640},
}};
// Puts the output column at 640 + 290 = 930, which is 80 past the transforms' right end at 610 +
// 240 = 850.
constexpr float kTransformShift = 290;

// A null object, a missing key and a non-string value all answer nothing, so callers need no
// checks of their own; an empty string still counts as text.
std::optional<std::string> graph_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Direction is tested before type, so a routerNode with direction "input" goes to the input
// column. A type not named here, "" included, counts as generation.
Column column_of(const GraphNode& node) {
  if (node.direction == "input") return kInput;
  if (node.direction == "output") return kOutput;
  if (node.node_type == "routerNode" || node.node_type == "switchNode" || node.node_type == "collectionNode")
    return kTransform;
  return kGeneration;
}

std::string data_type_of(const GraphNode& node) { return node.io_type == "text" ? "text" : "image"; }

float column_x(Column c, bool with_transforms) {
  return kColumnShapes[c].x + (c == kOutput && with_transforms ? kTransformShift : 0);
}

bool title_matches(std::string_view title, std::string_view query) {
  return title.size() == query.size() && text::to_ascii_lowercase(title) == text::to_ascii_lowercase(query);
}

// The first port of `ports` whose type is `wanted`, else the first port; nothing for none.
std::optional<std::string_view> pick_port(const std::vector<types::PortSpec>& ports, std::string_view wanted) {
  if (ports.empty()) return std::nullopt;
  for (const auto& p : ports)
    if (p.port_type == wanted) return p.id;
  return ports.front().id;
}

}  // namespace

const first_party_mcp::RegistryArtifact* find_technique(std::span<const first_party_mcp::RegistryArtifact> artifacts,
                                                        std::string_view query) {
  const std::string_view q = text::trim(query);
  const std::string prefixed = fmt::format("technique-{}", q);
  for (const auto& a : artifacts) {
    if (a.kind != "workflow") continue;
    // The three tests run per artifact, so registry order decides: an earlier title match beats a
    // later exact id. The pointer leads into `artifacts` and lives no longer than they do.
    if (a.id == q || a.id == prefixed || title_matches(a.title, q)) return &a;
  }
  return nullptr;
}

const first_party_mcp::RegistryArtifact* find_technique(std::string_view query) {
  return find_technique(first_party_mcp::artifacts(), query);
}

ParsedGraph parse_graph(const Json& graph) {
  // The contains test must come before the subscript: indexing a const json object by a missing
  // key is undefined behaviour.
  if (!graph.is_object() || !graph.contains("nodes") || !graph["nodes"].is_array())
    throw AppError::config(std::string(kNoGraphNodes));
  ParsedGraph out;
  for (const Json& n : graph["nodes"]) {
    auto id = graph_text(n, "id");
    if (!id || id->empty()) continue;
    const Json* config = n.contains("config") ? &n["config"] : nullptr;
    static const Json kNull;
    // An id was read, so n is an object here. A missing config becomes a null value, from which
    // graph_text answers nothing for the three fields below.
    const Json& c = config ? *config : kNull;
    out.nodes.push_back({.id = std::move(*id),
                         .node_type = graph_text(n, "type").value_or(""),
                         .label = graph_text(n, "label"),
                         .direction = graph_text(c, "direction"),
                         .io_type = graph_text(c, "ioType"),
                         .captured_id = graph_text(c, "capturedId")});
  }
  auto edges = graph.find("edges");
  if (edges != graph.end() && edges->is_array()) {
    for (const Json& e : *edges) {
      auto from = graph_text(e, "from");
      auto to = graph_text(e, "to");
      if (!from || !to) continue;
      out.edges.push_back({std::move(*from), std::move(*to), graph_text(e, "label").value_or("")});
    }
  }
  return out;
}

float graph_span(const ParsedGraph& graph) {
  std::array<bool, kColumns> present{};
  for (const auto& n : graph.nodes) present[column_of(n)] = true;
  float span = 0;
  // An input and an output alone give 640 + 244 = 884; one transform between them makes it 930 +
  // 244 = 1174. An empty graph spans 0.
  for (std::size_t c = 0; c < kColumns; ++c)
    if (present[c])
      span = std::max(span, column_x(Column(c), present[kTransform]) + kColumnShapes[c].w);
  return span;
}

TechniqueOrigin technique_origin(std::span<const types::BoardItem> items, float span) {
  TechniqueOrigin out;
  if (items.empty()) return out;
  // Starting from a real item instead of 0 keeps the maximum right when every z is negative.
  out.base_z = items.front().z;
  for (const auto& item : items) out.base_z = std::max(out.base_z, item.z);
  const auto edge = board::content_right_edge(items);
  if (!edge) {
    out.x = kOriginGap;
    return out;
  }
  // The documented cap of 49920 alone lets the output column start past the board's bound,
  // which the save then refuses; the layout's own span keeps every column inside.
  const float most = std::min(kOriginMax, board::kBoardBound - span);
  // With span 1174 the limit is 50000 - 1174 = 48826, so content ending at 48800 gives 48826 and
  // not 48880. The outer max comes last, so 60 wins over the limit.
  out.x = std::max(kOriginMin, std::min(*edge + kOriginGap, most));
  return out;
}

InstantiatedGraph instantiate_graph(std::string_view technique_id, std::string_view technique_title,
                                    const Json& graph, float origin_x, std::int32_t base_z) {
  const ParsedGraph parsed = parse_graph(graph);
  if (parsed.nodes.empty())
    throw AppError::client(400, fmt::format("technique \"{}\" declares an empty graph.", technique_id));

  InstantiatedGraph out;
  // Runs parallel to out.items: entry i is the column of item i, which the layout below relies on.
  std::vector<Column> columns;
  std::unordered_map<std::string, std::size_t> item_of;  // graph id -> index in out.items
  bool with_transforms = false;
  for (std::size_t i = 0; i < parsed.nodes.size(); ++i) {
    const GraphNode& g = parsed.nodes[i];
    const Column col = column_of(g);
    with_transforms = with_transforms || col == kTransform;
    const ColumnShape& shape = kColumnShapes[col];
    const std::string data_type = data_type_of(g);

    types::BoardNodeData node{.nodeKind = std::string(shape.kind),
                              .label = g.label ? *g.label : std::string(technique_title),
                              .state = "idle"};
    if (col == kGeneration) {
      node.model = "comfy";
      node.prompt = "";
    }
    // Router, switch and collection nodes all become kind "transform", so graphNodeType is where
    // their own type survives.
    if (col == kGeneration || col == kTransform)
      node.params = types::FreeJson(Json{{"workflowRef", technique_id}, {"graphNodeType", g.node_type}});
    if (col == kInput) node.inputType = data_type;
    if (col == kOutput) node.ioType = data_type;

    // The new items stack above the present ones in graph order: base_z 7 and three nodes give z
    // 8, 9 and 10. Position waits for the layout, since the output column's x depends on whether
    // any node is a transform.
    types::BoardItem item{.id = first_party_mcp::new_shot_id(),
                          .kind = "node",
                          .w = shape.w,
                          .h = shape.h,
                          .z = base_z + 1 + static_cast<std::int32_t>(i),
                          .node = std::move(node)};
    if (col == kInput && data_type == "text") item.text = "";
    // The id is copied here and into the inputs before the item is moved away below.
    if (col == kOutput) out.targets.push_back(item.id);
    if (col == kInput)
      out.inputs.push_back({.graph_id = g.id, .item_id = item.id, .data_type = data_type, .label = g.label,
                            .captured_id = g.captured_id});
    item_of[g.id] = out.items.size();  // a repeated graph id: the later node is the one edges reach
    out.items.push_back(std::move(item));
    columns.push_back(col);
  }

  // Columns centred on one line; the tallest of input, generation and output starts at y 60.
  auto height_of = [&](Column c) {
    double h = 0;
    int n = 0;
    for (std::size_t i = 0; i < out.items.size(); ++i)
      if (columns[i] == c) h += out.items[i].h, ++n;
    // Two inputs measure 148 + 24 + 148 = 320; an empty column is 0, not minus one gap.
    return n == 0 ? 0.0 : h + kGap * (n - 1);
  };
  // Two inputs (320), one generation node and one output give centre 160 + 60 = 220, so the inputs
  // start at 60 and the generation node at 122. Transforms are left out, so a taller transform
  // column starts above 60: three are 432 high and start at 4.
  const double centre = std::max({height_of(kInput), height_of(kGeneration), height_of(kOutput)}) * 0.5 + kTop;
  for (Column c : {kInput, kGeneration, kTransform, kOutput}) {
    double y = centre - height_of(c) / 2;
    const float x = origin_x + column_x(c, with_transforms);
    for (std::size_t i = 0; i < out.items.size(); ++i) {
      if (columns[i] != c) continue;
      out.items[i].x = x;
      // Only the stored value is rounded; y runs on unrounded, so errors cannot add up down a
      // column. The present heights are all even, which makes each start whole already; rounding
      // matters once a size is odd.
      out.items[i].y = static_cast<float>(std::round(y));  // halves away from zero
      y += out.items[i].h + kGap;
    }
  }

  // One pass over the edges; the first wire into a target port wins.
  for (const GraphEdge& e : parsed.edges) {
    auto from = item_of.find(e.from);
    auto to = item_of.find(e.to);
    if (from == item_of.end() || to == item_of.end() || from->second == to->second) continue;
    // These references stay valid because out.items no longer grows in this pass.
    const types::BoardItem& source = out.items[from->second];
    const types::BoardItem& target = out.items[to->second];
    const std::string_view wanted = e.label == "text" ? "text" : "image";
    const auto from_port = pick_port(types::port_specs(*source.node).outputs, wanted);
    // Each end is chosen on its own, and a node without a port of the wanted type offers its first
    // one. An end with no port at all drops the edge.
    const auto to_port = pick_port(types::port_specs(*target.node).inputs, wanted);
    if (!from_port || !to_port) continue;
    // The same target and type lead to the same port each time, so a second such edge is dropped,
    // not moved to a free port. Output ports are not checked and may feed several wires.
    const bool taken = std::any_of(out.wires.begin(), out.wires.end(), [&](const types::BoardEdge& w) {
      return w.to == target.id && w.to_port == *to_port;
    });
    if (taken) continue;
    out.wires.push_back({.id = first_party_mcp::new_shot_id(),
                         .from = source.id,
                         .from_port = std::string(*from_port),
                         .to = target.id,
                         .to_port = std::string(*to_port)});
  }
  return out;
}

}  // namespace zorv::node_graph
