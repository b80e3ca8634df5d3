// The node and wire tools of the canvas server through mcp_call_tool_cmd on real boards: kinds,
// the default engine, placement, the provider-consent key, failed updates that write nothing, the
// port checks and the store's own refusals.

#include "node_graph/node_tools.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/mcp_tool_commands.hpp"
#include "app/org_fixture.hpp"
#include "app/services.hpp"
#include "board/board.hpp"
#include "board/placement.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"
#include "tools/dispatch.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;

// Fixture for the canvas tools. The tests act on the board of project p1 through tool(), then read
// that board back with load_board or file_text(), so they check what was stored as well as what
// was answered.
class NodeToolsTest : public test::OrgFixture {
 protected:
  NodeToolsTest() {
    install_services();
    register_mcp_tool_commands(harness_.dispatcher());
    arrange("o1");
    node_graph::install_node_graph_handlers();
  }
  // The handler families sit outside the fixture object, so they are reset here; otherwise the
  // handlers installed by the constructor would still be registered when the next test starts.
  ~NodeToolsTest() override { first_party_mcp::reset_handler_families(); }

  // The structured result, or {"error": message} for a tool failure.
  Json tool(const std::string& name, Json args) {
    // args is a by-value copy, so adding fileId leaves the caller's table row untouched, and the
    // c.args.dump() shown on a failure prints only what the case itself supplied.
    args["fileId"] = "p1";
    const auto a = harness_.call("mcp_call_tool_cmd", {{"serverId", "zorv-canvas"}, {"name", name},
                                                       {"arguments", std::move(args)},
                                                       {"expectedAccountGeneration", kGeneration}});
    // A refusal by the tool still counts as a successful command, with isError set in its value. A
    // false ok therefore means the call broke before or around the tool. EXPECT is used because
    // ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(a.ok) << a.text;
    // The message is two layers deep: the first content entry holds text that is itself JSON, and
    // its "message" member is what the tests compare.
    if (a.value.value("isError", false))
      return {{"error", Json::parse(a.value["content"][0]["text"].get<std::string>()).value("message", "")}};
    return a.value["structuredContent"];
  }
  // Gives an empty string for a successful result, so comparing it with a non-empty message also
  // fails when a call that should be refused goes through.
  static std::string error_of(const Json& result) { return result.value("error", ""); }
  // Reads the board file as raw bytes, without going through the board parser, so a
  // before-and-after comparison notices any changed byte, including ones that load_board might not
  // show.
  static std::string file_text() {
    std::ifstream in(board::board_path(registry::project_dir_path("p1")), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // The reference points into b.items, so the board must outlive it: keep the board in a local
  // when the item is used in later statements. Passing a temporary board works only within a
  // single expression. An unknown id throws, which fails the test instead of reading a wrong item.
  static const board::BoardItem& item(const board::Board& b, const std::string& id) {
    for (const auto& i : b.items)
      if (i.id == id) return i;
    throw std::runtime_error("no item " + id);
  }

  test::CommandHarness harness_;
};

TEST_F(NodeToolsTest, CreateReadsKindsTrimmedAndGivesTheDefaultsOfEachKind) {
  const Json gen = tool("create_board_node", {{"nodeKind", " generation "}});
  EXPECT_EQ(gen["nodeKind"], "generation");
  EXPECT_EQ(gen["ports"], (Json{{"inputs", {"in:text", "in:image", "in:params"}}, {"outputs", {"out:image"}}}));
  EXPECT_EQ(gen["note"], "Wire it with add_board_edge; run it with run_board_node.");
  // The node is read back from the store because the tool's answer does not carry the model,
  // prompt, state, position or size checked below.
  board::Board b = board::load_board("p1");
  const auto& g = item(b, gen["nodeId"]);
  EXPECT_EQ(g.node->model, "zorv:auto");
  EXPECT_EQ(g.node->prompt, "");
  EXPECT_EQ(g.node->state, "idle");
  // Params that were not given are stored as an empty object, not left out, so value() can be read
  // on a fresh generation node.
  EXPECT_EQ(g.node->params->value(), Json::object());
  // Empty board: the first free spot, z 1.
  EXPECT_EQ((std::pair<float, float>(g.x, g.y)), (std::pair<float, float>(60, 60)));
  EXPECT_EQ(g.z, 1);
  EXPECT_EQ((std::pair<float, float>(g.w, g.h)), (std::pair<float, float>(264, 196)));

  struct Case {
    Json args;
    std::string want;  // nodeKind of the result, or the error
  };
  // Rows cover the spellings of the kind key (nodeKind, node_kind, kind), where a blank nodeKind
  // gives way to node_kind. Values are trimmed but case-sensitive, so "Input" and "Text" are
  // refused. The two rows with steps differ only in model: the default zorv:auto refuses the
  // parameter, provider:model takes it. The size rows are one byte over their caps, 241 against
  // 240 and 20001 against 20000.
  const std::vector<Case> cases = {
      {{{"kind", "input"}}, "input"},
      {{{"node_kind", " output "}, {"nodeKind", "  "}}, "output"},
      {{{"nodeKind", "Input"}},
       "nodeKind must be one of generation, transform, input, output (got \"Input\")."},
      {Json::object(), "create_board_node requires nodeKind (generation | transform | input | output)."},
      {{{"nodeKind", "input"}, {"inputType", "video"}}, "inputType must be image | text (got \"video\")."},
      {{{"nodeKind", "output"}, {"io_type", "Text"}}, "ioType must be image | text (got \"Text\")."},
      {{{"nodeKind", "generation"}, {"params", {{"steps", 4}}}},
       "params [steps] can't run on the Zorv-served model \"zorv:auto\" - the server accepts only count, "
       "num_images, num_outputs. Drop them or pick a local model."},
      {{{"nodeKind", "generation"}, {"params", {{"steps", 4}}}, {"model", "provider:model"}}, "generation"},
      {{{"nodeKind", "generation"}, {"engine", "ComfyUI"}},
       "Zorv AI generates on the Looks page using Zorv-hosted models (`zorv:<catalog-id>`). External "
       "providers cannot be authorized by AI-authored tool arguments; run them directly from the trusted "
       "Looks UI."},
      {{{"nodeKind", "transform"}, {"label", std::string(241, 'a')}}, "label exceeds the 240-byte cap."},
      {{{"nodeKind", "input"}, {"inputType", "text"}, {"text", std::string(20001, 'a')}},
       "text exceeds the 20000-byte cap."},
  };
  for (const auto& c : cases) {
    const Json r = tool("create_board_node", c.args);
    // Picks the error text if there is one and the created kind otherwise, so one want column
    // serves both outcomes.
    EXPECT_EQ(r.contains("error") ? error_of(r) : r["nodeKind"].get<std::string>(), c.want) << c.args.dump();
  }
  // The first node plus the three accepted rows (input, output, and generation on provider:model)
  // make 4. A refused row that still saved a node would raise this count.
  EXPECT_EQ(board::load_board("p1").items.size(), 4u);
}

TEST_F(NodeToolsTest, TextInputsKeepTheirTextAndPickTheirNote) {
  // A text input without text is accepted: it is stored with an empty string, and only the note in
  // the answer differs from that of a filled one.
  const Json empty = tool("create_board_node", {{"nodeKind", "input"}, {"inputType", "text"}});
  EXPECT_EQ(empty["ports"], (Json{{"inputs", Json::array()}, {"outputs", {"out:text"}}}));
  EXPECT_TRUE(empty["note"].get<std::string>().starts_with("Empty text input saved on the Board."));
  // The text is trimmed before it is stored, so "  hello " becomes "hello"; input_type is read
  // like inputType.
  const Json full = tool("create_board_node", {{"nodeKind", "input"}, {"input_type", "text"}, {"text", "  hello "}});
  EXPECT_EQ(full["note"], "Text saved on the Board. No wiring or run is needed to display it.");
  const board::Board b = board::load_board("p1");
  EXPECT_EQ(item(b, empty["nodeId"]).text, "");
  EXPECT_EQ(item(b, full["nodeId"]).text, "hello");
  // The second node lands one above the first, which has z 1.
  EXPECT_EQ(item(b, full["nodeId"]).z, 2);
  EXPECT_EQ(item(b, full["nodeId"]).w, 224.f);
}

TEST_F(NodeToolsTest, PlacementOnACrowdedBoardAndNearOneGivenCoordinate) {
  board::Board b = board::peek_board("p1");
  // Nine 100 by 100 photos in a 3 by 3 grid. With a step of 124 their left edges are at 60, 184
  // and 308, which leaves gaps of 24, the same figure later passed to place_free. Their z values
  // run from 0 to 8.
  for (int i = 0; i < 9; ++i)
    b.items.push_back({.id = "p" + std::to_string(i), .kind = "photo", .src = "a.png",
                       .x = float(60 + 124 * (i % 3)), .y = float(60 + 124 * (i / 3)), .w = 100, .h = 100, .z = i});
  board::save_board("p1", b);
  const auto before = board::load_board("p1").items;
  // The expected spot comes from the board's own placement function, run on the items as they were
  // before the call. The test therefore pins that the tool uses that function with 244, 176 and
  // 24, not a fixed coordinate.
  const board::Point free = board::place_free(before, 244, 176, 24);

  const Json a = tool("create_board_node", {{"nodeKind", "output"}, {"x", "500"}});
  const Json c = tool("create_board_node", {{"nodeKind", "output"}, {"y", 70}});
  const board::Board after = board::load_board("p1");
  const auto& placed = item(after, a["nodeId"]);
  EXPECT_EQ((board::Point{placed.x, placed.y}), free) << "decimal text is not a coordinate";
  // One above the highest z, 8. The board held nine items, so a z taken as the item count plus one
  // would give 10 and fail here.
  EXPECT_EQ(placed.z, 9);
  // Only y given: the free x of the board as the second call saw it, with the requested y.
  auto seen = after.items;
  // The final board holds both new nodes. Taking the second one out again leaves the nine photos
  // and the first node, which is the board the second call had to place against.
  std::erase_if(seen, [&](const auto& i) { return c["nodeId"] == i.id; });
  const board::Point free2 = board::place_free(seen, 244, 176, 24);
  const auto& near_item = item(after, c["nodeId"]);
  // The missing x is filled from the free spot and the given y of 70 is kept; that pair is then
  // only the wish handed to place_near, which decides the final position.
  EXPECT_EQ((board::Point{near_item.x, near_item.y}), board::place_near(seen, free2.x, 70, 244, 176, 24));
}

TEST_F(NodeToolsTest, TheConsentKeyIsDroppedOnCreateKeptOnPromptUpdatesAndDroppedWithAModel) {
  // Creation does not refuse the reserved key: the node is made, the key is left out, and the
  // other parameter, seed, survives.
  const Json created = tool("create_board_node", {{"nodeKind", "generation"}, {"model", "provider:model"},
                                                  {"params", {{"_zorv_allow_external", true}, {"seed", 7}}}});
  const std::string id = created["nodeId"];
  EXPECT_EQ(item(board::load_board("p1"), id).node->params->value(), (Json{{"seed", 7}}));

  // Set outside the agent's tools.
  board::Board b = board::load_board("p1");
  // The key has to be written straight into the board, since create drops it and update refuses
  // it. This sets up a node that already carries consent.
  for (auto& i : b.items)
    if (i.id == id) i.node->params = types::FreeJson(Json{{"_zorv_allow_external", true}, {"seed", 7}});
  board::save_board("p1", b);

  // Naming the key in an update is an error whatever its value; even false is refused, so a tool
  // call can neither grant nor withdraw consent by that route.
  EXPECT_EQ(error_of(tool("update_board_node", {{"nodeId", id}, {"params", {{"_zorv_allow_external", false}}}})),
            "params key \"_zorv_allow_external\" is reserved for Zorv's provider-consent boundary.");
  // The braces build a one-element array, because changed is a list of field names. An update that
  // names neither model nor params must leave the stored params alone, consent key included.
  EXPECT_EQ(tool("update_board_node", {{"nodeId", id}, {"prompt", "a cat"}})["changed"], Json{"prompt"});
  EXPECT_TRUE(item(board::load_board("p1"), id).node->params->value().contains("_zorv_allow_external"));
  // engine is read as model and reported as "model". The value equals the one the node was created
  // with, yet it still counts as a change and still removes the consent key.
  const Json r = tool("update_board_node", {{"node_id", id}, {"engine", "provider:model"}, {"params", {{"count", 2}}}});
  EXPECT_EQ(r["changed"], (Json{"model", "params"}));
  // Given params are merged into the stored ones: count is added, seed 7 stays, and only the
  // consent key goes.
  EXPECT_EQ(item(board::load_board("p1"), id).node->params->value(), (Json{{"count", 2}, {"seed", 7}}));
}

TEST_F(NodeToolsTest, AFailedUpdateWritesNothing) {
  // The node starts with a steps parameter on a model that allows it, so that switching the model
  // later creates a conflict with stored data.
  const std::string gen = tool("create_board_node", {{"nodeKind", "generation"}, {"model", "provider:model"},
                                                     {"params", {{"steps", 20}}}})["nodeId"];
  const std::string out = tool("create_board_node", {{"nodeKind", "output"}})["nodeId"];
  // Taken after both nodes exist; each refused update below must leave exactly these bytes.
  const std::string saved = file_text();
  struct Case {
    Json args;
    std::string want;
  };
  // The first row pairs a good label and model with a bad inputType, so checks must finish before
  // anything is written. In the next two the stored steps blocks the new model, and sending steps
  // as null does not clear it in time. A blank label counts as not passed, while on an output node
  // a params key is refused even when its value is null.
  const std::vector<Case> cases = {
      {{{"nodeId", gen}, {"label", "New"}, {"model", "provider:x"}, {"inputType", "video"}},
       "inputType must be image | text (got \"video\")."},
      {{{"nodeId", gen}, {"model", "zorv:auto"}},
       "params [steps] can't run on the Zorv-served model \"zorv:auto\" - the server accepts only count, "
       "num_images, num_outputs. Drop them or pick a local model."},
      {{{"nodeId", gen}, {"model", "zorv:auto"}, {"params", {{"steps", nullptr}}}},
       "params [steps] can't run on the Zorv-served model \"zorv:auto\" - the server accepts only count, "
       "num_images, num_outputs. Drop them or pick a local model."},
      {{{"nodeId", gen}, {"label", "   "}},
       "update_board_node changes nothing unless you pass label, prompt, model, params, transformId, "
       "inputType, ioType and/or text."},
      {{{"nodeId", gen}, {"params", "x"}}, "params must be a JSON object. Nothing was changed."},
      {{{"nodeId", out}, {"params", nullptr}, {"label", "x"}},
       "Input and output nodes do not accept params. Use text to edit a note, or move_nodes with numeric x/y "
       "positions to move it. Nothing was changed."},
      {{{"nodeId", gen}, {"prompt", std::string(20001, 'p')}}, "prompt exceeds the 20000-byte cap."},
      {{{"nodeId", "nope"}, {"label", "x"}}, "Node \"nope\" not found on the board of this file."},
      {{{"label", "x"}}, "update_board_node requires nodeId."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(tool("update_board_node", c.args)), c.want) << c.args.dump();
    // Checked after each row, not once at the end, so a stray write is reported with the arguments
    // that caused it.
    EXPECT_EQ(file_text(), saved) << c.args.dump();
  }
  // ioType on a generation node is stored; its ports stay.
  EXPECT_EQ(tool("update_board_node", {{"nodeId", gen}, {"ioType", "text"}})["changed"], Json{"ioType"});
}

TEST_F(NodeToolsTest, WiresCheckPortsThenTheStoreRules) {
  const std::string text = tool("create_board_node", {{"nodeKind", "input"}, {"inputType", "text"}})["nodeId"];
  const std::string gen = tool("create_board_node", {{"nodeKind", "generation"}})["nodeId"];
  const std::string out = tool("create_board_node", {{"nodeKind", "output"}})["nodeId"];
  const std::string saved = file_text();
  struct Case {
    Json args;
    std::string want;
  };
  // The first four rows fix the order of the presence checks: from, fromPort, to, toPort. Next
  // come the port names, which are case-sensitive; the message lists the ports that would do, and
  // "()" means that the node has none on that side. Then port types must match. The last row
  // passes those checks, with out:image going to in:image, and is refused because both ends are
  // the same node.
  const std::vector<Case> cases = {
      {{{"fromPort", "out:image"}}, "add_board_edge requires from."},
      {{{"from", out}, {"to", gen}}, "add_board_edge requires fromPort."},
      {{{"from", out}, {"from_port", "out:image"}, {"toPort", "in:image"}}, "add_board_edge requires to."},
      {{{"from", out}, {"fromPort", "out:image"}, {"to", gen}}, "add_board_edge requires toPort."},
      {{{"from", out}, {"fromPort", "out:image"}, {"to", gen}, {"toPort", "in:image"}},
       "\"out:image\" is not an output port on node " + out + " - the wire must start on an output port ()."},
      {{{"from", gen}, {"fromPort", "OUT:IMAGE"}, {"to", out}, {"toPort", "in:image"}},
       "\"OUT:IMAGE\" is not an output port on node " + gen + " - the wire must start on an output port (out:image)."},
      {{{"from", gen}, {"fromPort", "out:image"}, {"to", text}, {"toPort", "in:image"}},
       "\"in:image\" is not an input port on node " + text + " - the wire must land on an input port ()."},
      {{{"from", text}, {"fromPort", "out:text"}, {"to", gen}, {"toPort", "in:image"}},
       "Port types don't match (text \u2192 image)."},
      {{{"from", gen}, {"fromPort", "out:image"}, {"to", gen}, {"toPort", "in:image"}},
       "A node can't feed itself"},
  };
  for (const auto& c : cases) {
    // Only the start is compared, so a message may continue after the wanted text. A wrongly
    // accepted wire yields an empty error, which cannot start with it and so fails too.
    EXPECT_TRUE(error_of(tool("add_board_edge", c.args)).starts_with(c.want)) << c.args.dump();
    EXPECT_EQ(file_text(), saved) << c.args.dump();
  }
  // The id is sent with a leading space and comes back trimmed, so padded ids still find their
  // node.
  const Json a = tool("add_board_edge", {{"from", " " + text}, {"fromPort", "out:text"}, {"to", gen}, {"to_port", "in:text"}});
  EXPECT_EQ(a["from"], text);
  EXPECT_EQ(a["edgeCount"], 1);
  const Json b = tool("add_board_edge", {{"from", gen}, {"fromPort", "out:image"}, {"to", out}, {"toPort", "in:image"}});
  EXPECT_EQ(b["edgeCount"], 2);
  // New edges are appended, so the last one on the stored board is the one just reported.
  EXPECT_EQ(b["edgeId"], board::load_board("p1").edges.back().id);

  // Deleting an unknown edge is not an error: the answer has null ends and an unchanged count of
  // 2.
  EXPECT_EQ(tool("delete_board_edge", {{"edgeId", "nope"}}),
            (Json{{"edgeId", "nope"}, {"fileId", "p1"}, {"from", nullptr}, {"remaining", 2}, {"to", nullptr}}));
  // After a real deletion the answer still names both ends of the removed wire, and the count
  // drops to 1.
  EXPECT_EQ(tool("delete_board_edge", {{"edge_id", a["edgeId"]}}),
            (Json{{"edgeId", a["edgeId"]}, {"fileId", "p1"}, {"from", text}, {"remaining", 1}, {"to", gen}}));
  EXPECT_EQ(error_of(tool("delete_board_edge", Json::object())), "delete_board_edge requires edgeId.");
}

}  // namespace
}  // namespace zorv::app
