// Board run walks against the OpenAI Images fake: prompt assembly from wired texts and
// transform directives, references cut at four, node failures and the failure sequence, the
// stored names against the files, spend lines and run history records.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board_run_fixture.hpp"

namespace zorv::node_graph::board_run_test {
namespace {

using nlohmann::json;

// The position stays at its defaults, as the cases depend on wires alone. Params are JSON text:
// with the null default the node's params stay unset, and text that does not parse throws and
// fails the test.
types::BoardItem transform(std::string id, std::string transform_id, const char* params = nullptr) {
  types::BoardItem item;
  item.id = std::move(id);
  item.kind = "node";
  item.w = 200;
  item.h = 120;
  item.node.emplace();
  item.node->nodeKind = "transform";
  item.node->transformId = std::move(transform_id);
  if (params) item.node->params = types::FreeJson(json::parse(params));
  return item;
}

class BoardRunWalkTest : public BoardWalkTest {};

// Each case replaces the board, queues one reply, walks to "g" and reads back the request the fake
// received. The prompt is compared whole, so the order of its parts and the blank lines between
// them are part of the rule.
TEST_F(BoardRunWalkTest, PromptsFromWiredTextsAndTransformDirectives) {
  put_image("photo.png");
  for (const char* name : {"r1.png", "r2.png", "r3.png", "r4.png"}) put_image(name);
  const std::string film = "Apply transform: ";
  struct Case {
    const char* name;
    std::vector<types::BoardItem> items;
    std::vector<types::BoardEdge> edges;
    std::string prompt;
    std::size_t references;
  };
  // Wired texts come first and the node's own prompt last, each trimmed: " a red chair " and "
  // studio light " give "a red chair", a blank line, "studio light". In the chain case x1 is wired
  // only to x2, so its directive can reach "g" only by being carried through x2.
  const Case cases[] = {
      {"text and image inputs with the node's own prompt",
       {text_input("t", " a red chair "), image_input("i", "photo.png"), generation("g", "openai:gpt-image-2", " studio light ")},
       {wire("t", "g", "out:text", "in:text"), wire("i", "g")},
       "a red chair\n\nstudio light", 1},
      {"the source port decides: a text into an image port is prompt",
       {text_input("t", "only words"), generation("g")},
       {wire("t", "g", "out:text", "in:image")},
       "only words", 0},
      {"five images: the first four in edge order, the fifth's bad name never tried",
       {image_input("a", "r1.png"), image_input("b", "r2.png"), image_input("c", "r3.png"), image_input("d", "r4.png"),
        image_input("e", "../gone.png"), generation("g", "openai:gpt-image-2", "mix")},
       {wire("a", "g"), wire("b", "g"), wire("c", "g"), wire("d", "g"), wire("e", "g")},
       "mix", 4},
      {"a transform's directive reaches the prompt downstream, after the texts it collected",
       {text_input("t", "brief"), image_input("i", "photo.png"), transform("x", "style.film"),
        generation("g", "openai:gpt-image-2", "final")},
       {wire("t", "x", "out:text", "in:text"), wire("i", "x"), wire("x", "g")},
       "brief\n\n" + film + "style.film\n\nfinal", 1},
      {"directives of a chain arrive in order",
       {transform("x1", "style.film"), transform("x2", "style.noir"), generation("g", "openai:gpt-image-2", "p")},
       {wire("x1", "x2"), wire("x2", "g")},
       film + "style.film\n\n" + film + "style.noir\n\np", 0},
  };
  // The fake keeps its requests across cases, so this index follows the one request each walk
  // adds.
  std::size_t request = 0;
  for (const auto& c : cases) {
    put(c.items, c.edges);
    api_.push(json_reply(b64_images({png_bytes()})));
    const auto out = walk("g");
    ASSERT_TRUE(out) << c.name << ": " << error_text(out.error());
    // Has to stop the test on a wrong count, because the two reads below index the request list
    // with this number.
    ASSERT_EQ(api_.requests().size(), request + 1) << c.name;
    EXPECT_EQ(prompt_sent(request), c.prompt) << c.name;
    EXPECT_EQ(references_sent(request), c.references) << c.name;
    // The unused fifth image counts here too: its item must end as "done" although a name like
    // that is refused when it is read, as the contained-asset case further down shows.
    for (const auto& i : c.items) EXPECT_EQ(state(i.id), "done") << c.name << " " << i.id;
    ++request;
  }
}

// The id "g 1" appears in two forms: file names carry "g1", while the board, the run entries, the
// spend line and the history keep the id with its space.
TEST_F(BoardRunWalkTest, StoredNamesMatchTheFilesTheBoardAndTheSpend) {
  // A node id with characters the asset store drops: the recorded name is the stored one.
  put({text_input("t", "two chairs"), generation("g 1", "openai:gpt-image-2")}, {wire("t", "g 1", "out:text", "in:text")});
  api_.push(json_reply(b64_images({png_bytes(), jpeg_bytes()})));
  const auto out = walk("g 1");
  ASSERT_TRUE(out) << error_text(out.error());
  ASSERT_EQ(out->outputs.size(), 1u);
  const auto& names = out->outputs[0].second;
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with("render_node_g1_") && names[0].ends_with("_0.png")) << names[0];
  EXPECT_TRUE(names[1].starts_with("render_node_g1_") && names[1].ends_with("_1.jpg")) << names[1];
  EXPECT_EQ(stored(), names);
  // With two images from one render, the node's src is the first of them.
  EXPECT_EQ(item("g 1").src, names[0]);
  EXPECT_EQ(out->nodes, (std::vector<BoardRunNodeEntry>{{"t", std::nullopt, "done"}, {"g 1", names[0], "done"}}));

  const auto lines = spend();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["engine"], "openai:gpt-image-2");
  EXPECT_EQ(lines[0]["direction_id"], "board:g 1");
  EXPECT_EQ(lines[0]["images"], 2);
  EXPECT_EQ(lines[0]["success"], true);
  // value() with a null default lets a missing key and an explicit null pass alike; operator[] on
  // a const object must not be given a missing key.
  EXPECT_TRUE(lines[0].value("cost", json()).is_null());
  EXPECT_TRUE(lines[0].value("cost_source", json()).is_null());

  const auto runs = history();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "ok");
  EXPECT_EQ(runs[0].trigger, "agent");
  EXPECT_EQ(runs[0].kind, "ad_hoc");
  EXPECT_EQ(runs[0].agent_name, "Walker");
  EXPECT_EQ(runs[0].target_node_id, "g 1");
  EXPECT_EQ(runs[0].nodes.size(), 2u);
  for (const auto& n : runs[0].nodes) EXPECT_EQ(n.status, "ok") << n.node_id;
}

// Calls the finishing step directly with a hand-made engine output, so the cost can be set without
// a walk. The board is empty, and a spend line is still expected for ids that are not on it.
TEST_F(BoardRunWalkTest, ReportedCostIsLoggedWithItsSource) {
  put({}, {});
  imagegen::EngineOutput output;
  output.outputs = {{"or_0_0.png", {png_bytes().begin(), png_bytes().end()}}};
  output.cost = 0.25;
  finish_board_generation(project_, "g", "openrouter:m", output, account_boundary::generation());
  output.cost.reset();
  finish_board_generation(project_, "h", "openrouter:m", output, account_boundary::generation());
  const auto lines = spend();
  ASSERT_EQ(lines.size(), 2u);
  // The lines are told apart by direction id, so the order in which they were logged does not
  // matter.
  const auto& priced = lines[0]["direction_id"] == "board:g" ? lines[0] : lines[1];
  const auto& unpriced = lines[0]["direction_id"] == "board:g" ? lines[1] : lines[0];
  EXPECT_EQ(priced["cost"], 0.25);
  EXPECT_EQ(priced["cost_source"], "reported");
  EXPECT_TRUE(unpriced.value("cost", json()).is_null());
  EXPECT_TRUE(unpriced.value("cost_source", json()).is_null());
}

// The node that fails gets the state "error", those that ran before it keep "done", and those
// after it have no state at all. The error returned to the caller and the one in the history must
// carry the same text.
TEST_F(BoardRunWalkTest, AFailingNodeEndsTheWalkAndIsRecorded) {
  put_image("photo.png");
  struct Case {
    const char* name;
    std::vector<types::BoardItem> items;
    std::vector<types::BoardEdge> edges;
    std::string target;
    std::string error;  // as thrown, and as recorded
    std::vector<std::pair<std::string, std::optional<std::string>>> states;
  };
  // The message names a node by its label where it has one ("Brief") and otherwise by its id ("i",
  // "b"). Three spaces count as an empty text.
  const Case cases[] = {
      {"empty text input",
       {text_input("t", "   ", "Brief"), generation("g")},
       {wire("t", "g", "out:text", "in:text")},
       "g", "400 Text input \"Brief\" is empty.", {{"t", "error"}, {"g", std::nullopt}}},
      {"image input without an image, named by its id",
       {image_input("i", std::nullopt), generation("g", "openai:gpt-image-2", "p")},
       {wire("i", "g")},
       "g", "400 Image input \"i\" has no image - pick one first.", {{"i", "error"}, {"g", std::nullopt}}},
      {"output fed only by text",
       {text_input("t", "words"), node("o", "output")},
       {wire("t", "o", "out:text", "in:image")},
       "o", "400 " + std::string(kNothingReachedOutput), {{"t", "done"}, {"o", "error"}}},
      {"generation without a prompt",
       {image_input("i", "photo.png"), generation("g")},
       {wire("i", "g")},
       "g", "400 " + std::string(kNoPrompt), {{"i", "done"}, {"g", "error"}}},
      // Steps a..e: a renders, b fails, c..e never run.
      {"failure at the third of five steps",
       {image_input("a0", "photo.png"), generation("a1", "openai:gpt-image-2", "p"), text_input("b", ""),
        generation("c", "openai:gpt-image-2", "q"), generation("d", "openai:gpt-image-2", "r")},
       {wire("a0", "a1"), wire("a1", "c"), wire("b", "c", "out:text", "in:text"), wire("c", "d")},
       "d", "400 Text input \"b\" is empty.",
       {{"a0", "done"}, {"a1", "done"}, {"b", "error"}, {"c", std::nullopt}, {"d", std::nullopt}}},
  };
  for (const auto& c : cases) {
    put(c.items, c.edges);
    // Only the last case gets as far as a render, where a1 uses a reply; the others fail before a
    // request is made.
    api_.push(json_reply(b64_images({png_bytes()})));
    const auto before = history().size();
    const auto out = walk(c.target);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(error_text(out.error()), c.error) << c.name;
    for (const auto& [id, want] : c.states) EXPECT_EQ(state(id), want) << c.name << " " << id;
    const auto runs = history();
    ASSERT_EQ(runs.size(), before + 1) << c.name;
    EXPECT_EQ(runs[0].status, "error") << c.name;
    // Index 0 is the walk just made, as the newest run comes first. The record holds the text
    // without the status, so "400 " is put back for the comparison, and a missing error becomes an
    // empty string that fails the check.
    EXPECT_EQ("400 " + runs[0].error.value_or(""), c.error) << c.name;
  }
  // The renders of the third-of-five case: a1 keeps the image it made; nothing else rendered.
  EXPECT_TRUE(item("a1").src && item("a1").src->starts_with("render_node_a1_"));
  // The newest record is still that of the last case. Its nodes are a0, a1, b, c, d, so index 2 is
  // the failing text and index 3 is c, which has no state on the board but is "skipped" in the
  // history.
  EXPECT_EQ(history()[0].nodes[2].status, "error");
  EXPECT_EQ(history()[0].nodes[3].status, "skipped");
}

// Both cases are refused before any node is marked: "t" is a valid text upstream of the bad node
// and still has no state. Such a walk leaves no state, no run record and no request, unlike the
// failures in the test above.
TEST_F(BoardRunWalkTest, WalksThatStopBeforeTheFailureSequenceChangeNothing) {
  struct Case {
    const char* name;
    std::vector<types::BoardItem> items;
    std::vector<types::BoardEdge> edges;
    std::string error;
  };
  const Case cases[] = {
      {"a node kind in another case",
       {text_input("t", "words"), node("g", "Generation")},
       {wire("t", "g", "out:text", "in:text")},
       "400 Unknown workflow node kind \"Generation\"."},
      {"an image that is no contained asset",
       {image_input("i", "../../settings.json"), generation("g", "openai:gpt-image-2", "p")},
       {wire("i", "g")},
       "400 Board image input \"../../settings.json\" is not a contained project asset."},
  };
  for (const auto& c : cases) {
    put(c.items, c.edges);
    const auto out = walk("g");
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(error_text(out.error()), c.error) << c.name;
    for (const auto& i : c.items) EXPECT_EQ(state(i.id), std::nullopt) << c.name << " " << i.id;
  }
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(BoardRunWalkTest, FailedRenderLogsAFailedSpendAndTheRunHistoryGetsItsText) {
  put({text_input("t", "words"), generation("g")}, {wire("t", "g", "out:text", "in:text")});
  api_.push(json_reply({{"error", {{"message", "The prompt was cancelled by the safety system"}}}}, 400));
  const auto out = walk("g");
  ASSERT_FALSE(out);
  const std::string text = out.error().message();
  EXPECT_NE(text.find("The prompt was cancelled by the safety system"), std::string::npos) << text;
  EXPECT_EQ(state("g"), "error");
  // The word "cancelled" in an engine's text is an error, recorded once.
  const auto runs = history();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "error");
  EXPECT_EQ(runs[0].error, text);
  const auto lines = spend();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["success"], false);
  EXPECT_EQ(lines[0]["images"], 0);
  EXPECT_TRUE(lines[0].value("cost", json()).is_null());
}

// The template's id and name travel in the params of the generation node. They turn the run's kind
// from "ad_hoc" into "template" and come back as its workflow id and name.
TEST_F(BoardRunWalkTest, TemplateProvenanceMakesATemplateRun) {
  put({text_input("t", "words"),
       generation("g", "openai:gpt-image-2", std::nullopt, R"({"templateRef":"tpl-1","templateName":"Hero"})")},
      {wire("t", "g", "out:text", "in:text")});
  api_.push(json_reply(b64_images({png_bytes()})));
  ASSERT_TRUE(walk("g"));
  const auto runs = history();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].kind, "template");
  EXPECT_EQ(runs[0].workflow_id, "tpl-1");
  EXPECT_EQ(runs[0].workflow_name, "Hero");
}

}  // namespace
}  // namespace zorv::node_graph::board_run_test
