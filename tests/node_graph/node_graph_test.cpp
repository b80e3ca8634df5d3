// The workflow graph shared by the node, wire and run tools: ports per kind, node lookup with
// duplicated ids, the hosted-model parameter rule and transform directives.

#include "node_graph/node_graph.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "types/free_json.hpp"

namespace zorv::node_graph {
namespace {

using types::BoardItem;
using types::BoardNodeData;
using nlohmann::json;

// Turns the outcome of a call into one string, so a table can hold successes and failures side by
// side: "ok", a client error with its status in front ("400 ..."), or the message of another
// AppError. Exceptions of other types pass through and fail the test.
template <class F> std::string verdict(F&& call) {
  try {
    call();
    return "ok";
  } catch (const AppError& e) {
    const auto* client = e.get<app_error::Client>();
    return client ? std::to_string(client->status) + " " + client->text : e.message();
  }
}

// Keeps the order of the specs, so the expected strings fix the port order too; no ports give an
// empty string.
std::string port_ids(const std::vector<types::PortSpec>& ports) {
  std::string out;
  for (const auto& p : ports) out += std::string(out.empty() ? "" : ",") + std::string(p.id);
  return out;
}

TEST(NodeGraphTest, PortsFollowTheKindAndTheExactInputTypeSpelling) {
  struct Case {
    std::string kind;
    std::optional<std::string> input_type, io_type;
    std::string inputs, outputs;
  };
  // The input type is matched exactly: "Text" and " text" are not "text" and fall back to an image
  // port. A kind in other letter case has no ports at all, and an output's ioType does not change
  // its in:image port.
  const std::vector<Case> cases = {
      {"generation", {}, {}, "in:text,in:image,in:params", "out:image"},
      {"transform", {}, {}, "in:image,in:params", "out:image"},
      {"input", "text", {}, "", "out:text"},
      {"input", "Text", {}, "", "out:image"},
      {"input", " text", {}, "", "out:image"},
      {"input", {}, {}, "", "out:image"},
      {"output", {}, "text", "in:image", ""},
      {"Generation", {}, {}, "", ""},
  };
  for (const auto& c : cases) {
    const auto ports = types::port_specs({.nodeKind = c.kind, .inputType = c.input_type, .ioType = c.io_type});
    EXPECT_EQ(port_ids(ports.inputs), c.inputs) << c.kind << " " << c.input_type.value_or("-");
    EXPECT_EQ(port_ids(ports.outputs), c.outputs) << c.kind << " " << c.input_type.value_or("-");
  }
}

// Both the kind "node" and node data are needed: "n" lacks the data and "g" the kind. The lookup
// settles on the first item of an id before it looks at the kind, so "a" fails on the photo
// although a real node with that id follows.
TEST(NodeGraphTest, LookupTakesTheFirstItemOfAnIdAndTellsMissingFromNotANode) {
  const std::vector<BoardItem> items = {
      {.id = "a", .kind = "photo"},
      {.id = "a", .kind = "node", .node = BoardNodeData{.nodeKind = "generation"}},
      {.id = "n", .kind = "node"},
      {.id = "g", .kind = "photo", .node = BoardNodeData{.nodeKind = "generation"}},
      {.id = "b", .kind = "node", .node = BoardNodeData{.nodeKind = "output"}},
      {.id = "b", .kind = "node", .node = BoardNodeData{.nodeKind = "input"}},
  };
  EXPECT_EQ(verdict([&] { find_node_item(items, "a"); }), "400 Node \"a\" is not a workflow node.");
  EXPECT_EQ(verdict([&] { find_node_item(items, "n"); }), "400 Node \"n\" is not a workflow node.");
  EXPECT_EQ(verdict([&] { find_node_item(items, "g"); }), "400 Node \"g\" is not a workflow node.");
  EXPECT_EQ(verdict([&] { find_node_item(items, "zz"); }),
            "404 Node \"zz\" not found on the board of this file.");
  EXPECT_EQ(find_node_item(items, "b").node->nodeKind, "output");
}

TEST(NodeGraphTest, HostedModelAcceptsOnlyCountKeys) {
  const std::string served_tail =
      "\" - the server accepts only count, num_images, num_outputs. Drop them or pick a local model.";
  struct Case {
    std::string kind;
    std::optional<std::string> model;
    json params;
    std::string want;
  };
  // The shape is checked first: a string is refused even for an output without a model, while null
  // passes. Then, for a generation on a "zorv:" model, keys other than the three count keys are
  // listed in sorted order, so steps, count and cfg give [cfg, steps]. Values are not looked at: a
  // count of "x" passes.
  const std::vector<Case> cases = {
      {"generation", "zorv:auto", json{{"steps", 4}, {"count", 2}, {"cfg", 7}},
       "400 params [cfg, steps] can't run on the Zorv-served model \"zorv:auto" + served_tail},
      {"generation", "zorv:flux", json{{"seed", 1}},
       "400 params [seed] can't run on the Zorv-served model \"zorv:flux" + served_tail},
      {"generation", "zorv:auto", json{{"num_outputs", 2}, {"num_images", 1}, {"count", "x"}}, "ok"},
      {"generation", "provider:model", json{{"steps", 4}, {"cfg", 7}}, "ok"},
      {"generation", std::nullopt, json{{"steps", 4}}, "ok"},
      {"Generation", "zorv:auto", json{{"steps", 4}}, "ok"},
      {"transform", "zorv:auto", json{{"steps", 4}}, "ok"},
      {"output", std::nullopt, json("x"), "400 params must be a JSON object."},
      {"generation", "zorv:auto", json::array(), "400 params must be a JSON object."},
      {"generation", "zorv:auto", json(), "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verdict([&] { validate_board_node_params(c.kind, c.model, c.params); }), c.want)
        << c.kind << " " << c.params.dump();
}

TEST(NodeGraphTest, DirectivesNameTheTitleAndSortedSettings) {
  // An empty optional leaves params unset, which is a different case from an empty object.
  auto node = [](std::optional<std::string> label, std::optional<json> params,
                 std::optional<std::string> id = "film.grain") {
    BoardNodeData n{.nodeKind = "transform", .label = std::move(label), .transformId = std::move(id)};
    if (params) n.params = types::FreeJson(*params);
    return n;
  };
  struct Case {
    BoardNodeData node;
    std::optional<std::string> want;
  };
  // The name is the transformTitle if it is a string, then the label, then the transform id; an
  // empty string still counts as a name. The other params follow sorted by key, without nulls and
  // empty strings: amount and mode stay, note and x go. A title of 3 is neither used as the name
  // nor listed. Nested values are written as compact JSON.
  const std::vector<Case> cases = {
      {node(std::nullopt, json{{"mode", "soft"}, {"amount", 0.5}, {"note", ""}, {"transformTitle", "Film grain"},
                               {"x", nullptr}}),
       "Apply transform: Film grain (amount=0.5, mode=soft)"},
      {node("Grain", std::nullopt), "Apply transform: Grain"},
      {node("", std::nullopt), "Apply transform: "},
      {node(std::nullopt, json::object()), "Apply transform: film.grain"},
      {node("Grain", json{{"transformTitle", ""}}), "Apply transform: "},
      {node("Grain", json{{"transformTitle", 3}, {"on", true}}), "Apply transform: Grain (on=true)"},
      {node(std::nullopt, json{{"sizes", {1, 2}}, {"box", {{"w", 1}, {"a", "b"}}}}),
       "Apply transform: film.grain (box={\"a\":\"b\",\"w\":1}, sizes=[1,2])"},
      {node(std::nullopt, json("x")), "Apply transform: film.grain"},
      {node("Grain", std::nullopt, std::nullopt), std::nullopt},
      {BoardNodeData{.nodeKind = "Transform", .transformId = "t"}, std::nullopt},
      {BoardNodeData{.nodeKind = "generation", .transformId = "t"}, std::nullopt},
  };
  // A node without a transform id, or of a kind not spelled "transform", gives no directive rather
  // than an empty one.
  for (const auto& c : cases) EXPECT_EQ(transform_directive(c.node), c.want);
}

}  // namespace
}  // namespace zorv::node_graph
