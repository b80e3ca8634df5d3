// Technique graphs: the lookup by id, slug or title, the graph reader's failures, the columns,
// node data and centre-line layout, the wiring pass, the origin rule with its clamp near the
// board's right bound, and every shipped technique laid out inside the bounds.

#include "node_graph/technique_graph.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "core/error.hpp"

namespace zorv::node_graph {
namespace {

using first_party_mcp::RegistryArtifact;
using Json = nlohmann::json;

RegistryArtifact art(std::string id, std::string kind, std::string title) {
  return {.id = std::move(id), .kind = std::move(kind), .title = std::move(title)};
}

// Client errors come out with their status and others with their kind in front, as in "config
// workflow artifact has no graph.nodes", so one table can tell the two apart.
std::string verdict_of(const std::function<void()>& call) {
  try {
    call();
    return "ok";
  } catch (const AppError& e) {
    const auto* client = e.get<app_error::Client>();
    return client ? std::to_string(client->status) + " " + client->text : std::string(e.kind()) + " " + e.message();
  }
}

// Without a label the key is left out, because a missing label and an empty one have different
// results: the first takes the technique title on the board, the second stays empty.
Json in_node(const std::string& id, const std::string& io, std::optional<std::string> label = {}) {
  Json n = {{"id", id}, {"type", "textBlock"}, {"config", {{"direction", "input"}, {"ioType", io}}}};
  if (label) n["label"] = *label;
  return n;
}
Json out_node(const std::string& id, const std::string& io = "imageUrl") {
  return {{"id", id}, {"type", "resultImageBlock"}, {"config", {{"direction", "output"}, {"ioType", io}}}};
}
Json hub_node() { return {{"id", "technique"}, {"type", "techniqueBlock"}}; }
Json edge(const std::string& from, const std::string& to, const std::string& label) {
  return {{"from", from}, {"to", to}, {"label", label}};
}

// Item of the graph node at position i (items follow graph order).
struct Laid {
  InstantiatedGraph g;
  const types::BoardItem& at(std::size_t i) const { return g.items.at(i); }
  std::string kind(std::size_t i) const { return at(i).node->nodeKind; }
  // Items get new ids on instantiation, so a wire is shown by the positions of its ends in graph
  // order, for example "0 out:text -> 3 in:text".
  std::string wire(const types::BoardEdge& w) const {
    std::size_t from = 0, to = 0;
    for (std::size_t i = 0; i < g.items.size(); ++i) {
      if (g.items[i].id == w.from) from = i;
      if (g.items[i].id == w.to) to = i;
    }
    return std::to_string(from) + " " + w.from_port + " -> " + std::to_string(to) + " " + w.to_port;
  }
  std::vector<std::string> wires() const {
    std::vector<std::string> out;
    for (const auto& w : g.wires) out.push_back(wire(w));
    return out;
  }
};

Laid lay(const Json& graph, float origin = 380, std::int32_t base_z = 0) {
  return {instantiate_graph("technique-t", "Tee Title", graph, origin, base_z)};
}

TEST(TechniqueGraphTest, LookupByIdSlugOrTitleFirstMatchInRegistryOrder) {
  const std::vector<RegistryArtifact> arts = {
      art("technique-portrait", "template", "Portrait"),
      art("early", "workflow", "Technique-Golden-Hour"),
      art("technique-golden-hour", "workflow", "Late"),
      art("technique-soft-glow", "workflow", "Soft Glow"),
      art("custom-flow", "workflow", "Custom Flow"),
      art("technique-Ünï", "workflow", "ÜNÏ"),
  };
  // An empty result stands for no match. The query is trimmed and may be the id, the id without
  // "technique-", or the title. "Ünï" is found through the id; the title "ÜNÏ" cannot match it,
  // since ASCII folding leaves Ï and ï different.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  soft-glow \t", "technique-soft-glow"},
      {"SOFT GLOW", "technique-soft-glow"},
      {"Soft", ""},                        // no prefix matching
      {"technique-portrait", ""},          // a template is never a technique
      {"Portrait", ""},
      {"custom-flow", "custom-flow"},      // exact id without the prefix
      {"custom FLOW", "custom-flow"},
      {"technique-golden-hour", "early"},  // an earlier title match wins over a later exact id
      {"ünï", ""},                         // case folded only for ASCII letters
      {"Ünï", "technique-Ünï"},
      {"", ""},
  };
  for (const auto& [query, want] : cases) {
    const RegistryArtifact* found = find_technique(arts, query);
    EXPECT_EQ(found ? found->id : "", want) << query;
  }
}

TEST(TechniqueGraphTest, GraphsWithoutUsableNodesFail) {
  // Two failures are kept apart: nodes missing or not an array is a config error, while an array
  // without one usable node is a client error. A usable node is an object with a non-empty string
  // id, so 5, "" and the bare "x" are passed over. Edges that are not an array do not fail the
  // graph.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "config workflow artifact has no graph.nodes"},
      {{{"nodes", Json::object()}}, "config workflow artifact has no graph.nodes"},
      {Json::array(), "config workflow artifact has no graph.nodes"},
      {{{"nodes", Json::array()}}, "400 technique \"technique-t\" declares an empty graph."},
      {{{"nodes", {{{"id", 5}}, {{"id", ""}}, "x"}}}, "400 technique \"technique-t\" declares an empty graph."},
      {{{"nodes", {{{"id", "only"}}}}, {"edges", "not an array"}}, "ok"},
  };
  for (const auto& [graph, want] : cases) EXPECT_EQ(verdict_of([&] { lay(graph); }), want) << graph.dump();
}

TEST(TechniqueGraphTest, ColumnsNodeDataAndInputsFollowDirectionTypeAndLabel) {
  const Json graph = {
      {"nodes",
       {in_node("prompt", "text", "Prompt"), in_node("clip", "videoUrl"),
        {{"id", "odd"}, {"type", "routerNode"}, {"config", {{"direction", "Input"}}}},
        {{"id", "loud"}, {"type", "stageNode"}, {"label", ""}, {"config", {{"direction", "INPUT"}}}},
        {{"id", "routed-out"}, {"type", "routerNode"}, {"config", {{"direction", "output"}, {"ioType", "text"}}}},
        hub_node(),
        {{"id", "cap"}, {"label", "Cap"}, {"config", {{"direction", "input"}, {"capturedId", "cap-1"}}}}}}};
  const Laid l = lay(graph, 380, 7);
  ASSERT_EQ(l.g.items.size(), 7u);
  // An exact direction "input" or "output" decides first, then the type: "routed-out" is a router
  // but becomes an output, while "odd" with "Input" falls through to its router type and "loud"
  // with "INPUT" becomes a generation. "cap" is an input without having a type.
  const std::vector<std::string> kinds = {"input", "input", "transform", "generation", "output", "generation", "input"};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(l.kind(i), kinds[i]) << i;
    // Items are stacked above the base in graph order: with base 7 they get 8 to 14.
    EXPECT_EQ(l.at(i).z, 8 + int(i));
    EXPECT_EQ(l.at(i).kind, "node");
    EXPECT_EQ(l.at(i).node->state, "idle");
    EXPECT_EQ(l.at(i).id.size(), 8u);
  }
  // Text input: empty text; image inputs none. Video counts as image.
  EXPECT_EQ(l.at(0).text, "");
  EXPECT_EQ(l.at(1).text, std::nullopt);
  EXPECT_EQ(l.at(1).node->inputType, "image");
  EXPECT_EQ(l.at(0).node->inputType, "text");
  // Labels: the node's own (even empty), else the technique title.
  EXPECT_EQ(l.at(1).node->label, "Tee Title");
  EXPECT_EQ(l.at(3).node->label, "");
  EXPECT_EQ(l.at(5).node->label, "Tee Title");
  // Generation: model comfy, empty prompt, params; transform params without model; output ioType.
  EXPECT_EQ(l.at(5).node->model, "comfy");
  EXPECT_EQ(l.at(5).node->prompt, "");
  EXPECT_EQ(l.at(5).node->params->value(), (Json{{"workflowRef", "technique-t"}, {"graphNodeType", "techniqueBlock"}}));
  EXPECT_EQ(l.at(2).node->params->value(), (Json{{"workflowRef", "technique-t"}, {"graphNodeType", "routerNode"}}));
  EXPECT_EQ(l.at(2).node->model, std::nullopt);
  EXPECT_EQ(l.at(4).node->ioType, "text");
  EXPECT_EQ(l.at(4).node->params, std::nullopt);
  EXPECT_EQ(l.at(0).node->params, std::nullopt);
  // Targets hold the board ids of the output nodes, here the single "routed-out". The inputs below
  // are prompt, clip and cap in graph order, each tied to its board item by item_id.
  EXPECT_EQ(l.g.targets, (std::vector<std::string>{l.at(4).id}));
  ASSERT_EQ(l.g.inputs.size(), 3u);
  EXPECT_EQ(l.g.inputs[0].label, "Prompt");
  EXPECT_EQ(l.g.inputs[1].label, std::nullopt);  // no title fallback for the binding names
  EXPECT_EQ(l.g.inputs[1].data_type, "image");
  EXPECT_EQ(l.g.inputs[2].captured_id, "cap-1");
  EXPECT_EQ(l.g.inputs[2].item_id, l.at(6).id);
}

TEST(TechniqueGraphTest, CentreLineLayoutAndTheRouterColumn) {
  // Two inputs, a hub and three outputs: the output column is the tallest and starts at y 60.
  const Json usual = {{"nodes",
                       {in_node("a", "text"), in_node("b", "imageUrl"), hub_node(), out_node("o1"), out_node("o2"),
                        out_node("o3")}}};
  // Outputs are 176 high with a gap of 24, so they stand at 60, 260 and 460 and end at 636, which
  // puts the centre line at 348. The hub is 196 high and starts at 348 - 98 = 250; the two inputs
  // take 148 + 24 + 148 = 320 and start at 348 - 160 = 188. The columns lie 0, 320 and 640 from
  // the origin.
  const Laid l = lay(usual);
  std::vector<std::pair<float, float>> at;
  for (const auto& item : l.g.items) at.emplace_back(item.x, item.y);
  EXPECT_EQ(at, (std::vector<std::pair<float, float>>{
                    {380, 188}, {380, 360}, {700, 250}, {1020, 60}, {1020, 260}, {1020, 460}}));
  EXPECT_EQ((std::pair<float, float>(l.at(2).w, l.at(2).h)), (std::pair<float, float>(264, 196)));
  EXPECT_EQ((std::pair<float, float>(l.at(0).w, l.at(0).h)), (std::pair<float, float>(224, 148)));
  EXPECT_EQ((std::pair<float, float>(l.at(3).w, l.at(3).h)), (std::pair<float, float>(244, 176)));

  // A router between hub and outputs: transform column at origin + 610, outputs at origin + 930;
  // the transform column does not count for the centre line.
  const Json routed = {{"nodes", {in_node("a", "text"), hub_node(), {{"id", "r"}, {"type", "routerNode"}},
                                  {{"id", "s"}, {"type", "switchNode"}}, out_node("o1"), out_node("o2")}}};
  // Two outputs end at 436, so the centre line is at 248. The hub starts at 248 - 98 = 150, and
  // the two transforms take 128 + 24 + 128 = 280 and start at 248 - 140 = 108. A switch node
  // shares the router's column.
  const Laid r = lay(routed, 100);
  EXPECT_EQ((std::pair<float, float>(r.at(2).x, r.at(2).y)), (std::pair<float, float>(710, 108)));
  EXPECT_EQ((std::pair<float, float>(r.at(3).x, r.at(3).y)), (std::pair<float, float>(710, 260)));
  EXPECT_EQ((std::pair<float, float>(r.at(4).x, r.at(4).y)), (std::pair<float, float>(1030, 60)));
  EXPECT_EQ((std::pair<float, float>(r.at(1).x, r.at(1).y)), (std::pair<float, float>(420, 150)));
  EXPECT_EQ(r.at(2).w, 240.f);
  EXPECT_EQ(r.at(2).h, 128.f);
}

TEST(TechniqueGraphTest, WiringPicksPortsByLabelAndDropsWhatCannotBeWired) {
  const Json graph = {
      {"nodes", {in_node("t", "text"), in_node("i1", "imageUrl"), in_node("i2", "imageUrl"), hub_node(),
                 out_node("o", "text"), {{"id", "dup"}, {"type", "routerNode"}}, {{"id", "dup"}, {"type", "x"}}}},
      {"edges",
       {edge("t", "technique", "text"), edge("i1", "technique", "imageUrl"),
        edge("i2", "technique", "imageUrl"),        // in:image taken by i1
        edge("technique", "o", "text"),             // outputs take images only
        edge("ghost", "technique", "text"),         // unknown end
        edge("technique", "technique", "text"),     // self
        edge("o", "t", "text"),                     // an input node has no input port
        edge("t", "dup", "text"),                   // reaches the later "dup", a generation node
        {{"from", 3}, {"to", "o"}},                 // not a string
        {{"from", "i2"}, {"to", "dup"}}}}};         // no label: image
  const Laid l = lay(graph);
  // The label does not override what the ends offer: the hub's edge to "o" is labelled text and
  // still runs from out:image to in:image. An in:image port takes one wire, so i2 loses to i1 at
  // the hub and is wired only to "dup".
  EXPECT_EQ(l.wires(), (std::vector<std::string>{"0 out:text -> 3 in:text", "1 out:image -> 3 in:image",
                                                 "3 out:image -> 4 in:image", "0 out:text -> 6 in:text",
                                                 "2 out:image -> 6 in:image"}));
  // Both nodes with the id "dup" are laid out, but edges reach the later one, so the router at 5
  // has no wire. This is the reverse of find_node_item, which takes the first.
  EXPECT_EQ(l.kind(5), "transform");
  EXPECT_EQ(l.kind(6), "generation");
  for (const auto& w : l.g.wires) EXPECT_EQ(w.id.size(), 8u);
}

TEST(TechniqueGraphTest, OriginFromTheContentEdgeClampedSoTheLayoutFits) {
  auto item = [](float x, float w, std::int32_t z, std::string kind = "photo") {
    return types::BoardItem{.id = "i", .kind = std::move(kind), .x = x, .y = 0, .w = w, .h = 100, .z = z};
  };
  const Json usual = {{"nodes", {in_node("a", "text"), hub_node(), out_node("o")}}};
  const Json routed = {{"nodes", {in_node("a", "text"), hub_node(), {{"id", "r"}, {"type", "routerNode"}}, out_node("o")}}};
  // The span runs from the origin to the right edge of the last column: 640 + 244 = 884 with the
  // usual columns, 930 + 244 = 1174 with a router, and the bare width of 224 for a single input.
  const float usual_span = graph_span(parse_graph(usual));
  const float routed_span = graph_span(parse_graph(routed));
  EXPECT_EQ(usual_span, 884.f);
  EXPECT_EQ(routed_span, 1174.f);
  EXPECT_EQ(graph_span(parse_graph({{"nodes", {in_node("a", "text")}}})), 224.f);

  struct Case {
    std::vector<types::BoardItem> items;
    float span;
    float x;
    std::int32_t z;
  };
  // The origin is 80 right of the rightmost edge, no less than 60 and no more than 50000 minus the
  // span. So 100 + 200 + 80 = 380, -900 + 100 + 80 is raised to 60, and 49700 + 200 + 80 = 49980
  // drops to 49116 for a span of 884. From 48000 the result, 48280, is under that limit and stays.
  // The z of 9 comes from an item that is not the rightmost, and a negative z is kept.
  const std::vector<Case> cases = {
      {{}, usual_span, 60, 0},
      {{item(100, 200, 3), item(-40, 10, 9)}, usual_span, 380, 9},
      {{item(-900, 100, -2)}, usual_span, 60, -2},
      {{item(49700, 200, 1)}, 224, 49776, 1},
      {{item(49700, 200, 1)}, usual_span, 49116, 1},
      {{item(49700, 200, 1)}, routed_span, 48826, 1},
      {{item(48000, 200, 1)}, usual_span, 48280, 1},
  };
  for (const auto& c : cases) {
    const TechniqueOrigin o = technique_origin(c.items, c.span);
    EXPECT_EQ(o.x, c.x) << c.items.size() << " " << c.span;
    EXPECT_EQ(o.base_z, c.z);
  }
  // Near the right bound every column passes the board's item checks.
  for (const Json* g : {&usual, &routed}) {
    // The content ends at 49900, so both layouts are clamped and end right at the bound, where a
    // span that is too small would push the last column over it.
    const std::vector<types::BoardItem> board_items = {item(49890, 10, 1)};
    const TechniqueOrigin o = technique_origin(board_items, graph_span(parse_graph(*g)));
    for (const auto& placed : lay(*g, o.x, o.base_z).g.items) {
      EXPECT_TRUE(board::validate_item(placed)) << placed.x;
      EXPECT_LE(placed.x + placed.w, 50000.f);
    }
  }
}

TEST(TechniqueGraphTest, ShippedTechniquesInstantiateInsideTheBounds) {
  // Collected per technique and compared as a whole map at the end, so adding or removing a
  // shipped technique fails the test until the map is updated. Zero targets means a graph without
  // output nodes.
  std::map<std::string, std::size_t> targets;
  for (const auto& a : first_party_mcp::artifacts()) {
    if (a.kind != "workflow" || !a.id.starts_with("technique-")) continue;
    ASSERT_TRUE(a.graph) << a.id;
    // "technique-" has 10 characters, so this looks the technique up by its slug. The address is
    // compared, so an earlier artifact that matches the same text would fail here.
    EXPECT_EQ(find_technique(a.id.substr(10)), &a);
    const float span = graph_span(parse_graph(a.graph->value()));
    // The item ends exactly at 50000, so the origin is clamped to 50000 minus the span and each
    // technique is laid out as far right as it can go.
    const std::vector<types::BoardItem> edge_item = {{.id = "e", .kind = "photo", .x = 49990, .w = 10, .h = 10}};
    const TechniqueOrigin o = technique_origin(edge_item, span);
    const InstantiatedGraph g = instantiate_graph(a.id, a.title, a.graph->value(), o.x, o.base_z);
    for (const auto& item : g.items) EXPECT_TRUE(board::validate_item(item)) << a.id << " " << item.x;
    targets[a.id] = g.targets.size();
  }
  // The usual shapes, the router one, the generation-free one and the process description.
  EXPECT_EQ(targets, (std::map<std::string, std::size_t>{{"technique-campaign-crops", 3},
                                                         {"technique-contact-sheet", 1},
                                                         {"technique-look-split", 2},
                                                         {"technique-product-hero", 1},
                                                         {"technique-shoot-day-plan", 0}}));
}

}  // namespace
}  // namespace zorv::node_graph
