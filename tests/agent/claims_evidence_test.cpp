/*
 * Checks how recorded tool calls are weighed against a sentence that claims some work was done.
 * Each call becomes a ToolOutcome with a shortened result or error text. Tables map server and
 * tool to the classes of thing the call can touch, and the JSON result then shows whether it
 * really produced something. outcomes_evidence_claim draws on this for a whole list of outcomes,
 * one class and one sentence, with extra rules for deletions, placement counts and board totals.
 * The order of the list matters, since a board total counts only when read after the last board
 * change.
 */
#include "agent/internal/claims_evidence.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/internal/claims_text.hpp"
#include "core/text.hpp"

namespace zorv::agent {
namespace {

// Goes through the same factory as real results, so the length limit applies to test texts too.
ToolOutcome ok(std::string server, std::string tool, std::string_view result) {
  return ToolOutcome::ok_with_result(std::move(server), std::move(tool), result);
}
// The error text is arbitrary: the tests that use this helper depend only on the call having
// failed.
ToolOutcome failed(std::string server, std::string tool) {
  return ToolOutcome::error_with(std::move(server), std::move(tool), "Error: boom");
}
// Repeats the bytes of s, so with "é", two bytes in UTF-8, 9000 copies make 18000 bytes but 9000
// characters. The gap between the two counts is what the next test relies on.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A result keeps at most 8000 characters and an error 200. The ellipsis is added after the limit,
// so a cut result has 8001 characters, while a text of exactly 8000 is left as it is.
TEST(ClaimsEvidence, OutcomeTextsAreCutByCharacters) {
  const ToolOutcome long_result = ok("zorv-design", "export", repeat("é", 9000));
  EXPECT_EQ(*long_result.result, repeat("é", 8000) + "…");
  EXPECT_FALSE(long_result.error);
  EXPECT_FALSE(long_result.is_error);
  EXPECT_EQ(*ok("s", "t", repeat("é", 8000)).result, repeat("é", 8000));

  // 150 of these letters take 300 bytes: a limit counted in bytes would cut this text, one counted
  // in characters keeps it whole.
  const ToolOutcome short_error = ToolOutcome::error_with("s", "t", repeat("ж", 150));
  EXPECT_EQ(*short_error.error, repeat("ж", 150));
  EXPECT_FALSE(short_error.result);
  EXPECT_TRUE(short_error.is_error);
  EXPECT_EQ(*ToolOutcome::error_with("s", "t", repeat("ж", 201)).error, repeat("ж", 200) + "…");
}

// Null, false, zero, negative numbers, blank strings and empty containers count as no output. An
// array needs only one element, so [0] passes, but an object needs a member that itself has output
// at some depth, so {"a":0} does not. The large number is the biggest unsigned 64-bit value; read
// as a signed one it would become -1 and wrongly count as nothing.
TEST(ClaimsEvidence, ValueHasOutput) {
  struct Case {
    std::string json;
    bool output;
  } cases[] = {
      {"null", false},          {"true", true},          {"false", false},
      {"0", false},             {"1", true},             {"-3", false},
      {"0.5", true},            {"18446744073709551615", true},
      {"\"\"", false},          {"\" \\n\\t\"", false},   {"\"x\"", true},
      {"[]", false},            {"[0]", true},           {"{}", false},
      {"{\"a\":0,\"b\":\" \"}", false},
      {"{\"a\":[],\"b\":{\"c\":1}}", true},
      {"{\"a\":{\"b\":{\"c\":[]}}}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(value_has_output(nlohmann::json::parse(c.json)), c.output);
  }
}

// The check refuses only on a clear sign that nothing was done, so a missing result, plain text or
// JSON without a telling key is allowed. Status words are compared without regard to case or outer
// spaces, and a status that is not a string is ignored. One empty output member is enough to
// refuse: created holds "a", but the empty outputs beside it decides.
TEST(ClaimsEvidence, CustomResultAllowsWrite) {
  struct Case {
    std::optional<std::string> result;
    bool allows;
  } cases[] = {
      {std::nullopt, true},
      {"Done.", true},
      {"{\"id\":\"x\"}", true},
      {"[1,2]", true},
      {"{\"status\":\" No-Op \"}", false},
      {"{\"status\":\"SKIPPED\"}", false},
      {"{\"status\":\"no_change\"}", false},
      {"{\"status\":\"done\"}", true},
      {"{\"status\":5}", true},
      {"{\"created\":[]}", false},
      {"{\"created\":[\"a\"],\"outputs\":[]}", false},
      {"{\"count\":0}", false},
      {"{\"count\":2}", true},
      {"{\"success\":false}", false},
      {"{\"ok\":0}", false},
      {"{\"ok\":true,\"items\":[{}]}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.value_or("(none)"));
    // Filling the members directly skips the factories, so a case can also have no result at all,
    // which ok() cannot express.
    ToolOutcome o{.server = "srv", .tool = "create_item", .result = c.result};
    EXPECT_EQ(custom_result_allows_write(o), c.allows);
  }
}

TEST(ClaimsEvidence, ClassTables) {
  using V = std::vector<std::string_view>;
  // A span has no equality operator, so it is copied into a vector. The comparison includes order:
  // reordering a table row breaks these checks.
  auto v = [](std::span<const std::string_view> s) { return V(s.begin(), s.end()); };
  EXPECT_EQ(v(classes_for_tool("zorv-media", "inspo_send_to_board")),
            (V{"board", "mood", "image", "slide"}));
  EXPECT_EQ(v(classes_for_tool("zorv-design", "place_carousel_on_board")),
            (V{"board", "carousel", "slide", "mood"}));
  EXPECT_EQ(v(classes_for_tool("zorv-design", "set_planned_status")), (V{"carousel", "post"}));
  // An empty list means that the call can back no class through this table.
  EXPECT_TRUE(classes_for_tool("zorv-canvas", "spawn_agents").empty());
  EXPECT_TRUE(classes_for_tool("zorv-canvas", "export").empty());  // a design tool, not canvas
  EXPECT_TRUE(classes_for_tool("zorv-cron", "add_job").empty());
  // Creation has its own table, so a tool can touch a class without being able to create it:
  // update_look has no entry here, although it can evidence a changed look.
  EXPECT_EQ(v(creation_classes_for_tool("zorv-design", "create_planned_post")),
            (V{"post", "carousel"}));
  EXPECT_EQ(v(creation_classes_for_tool("zorv-design", "render_carousel_template")),
            (V{"image", "slide"}));
  EXPECT_TRUE(creation_classes_for_tool("zorv-design", "update_look").empty());
  EXPECT_EQ(v(deletion_classes_for_tool("zorv-canvas", "delete_board_edge")),
            (V{"board", "slide", "mood"}));
  EXPECT_EQ(v(deletion_classes_for_tool("zorv-design", "delete_look")), (V{"look", "mood"}));
  // The server is part of the key: the same tool name has deletion classes under zorv-canvas and
  // none under zorv-design.
  EXPECT_TRUE(deletion_classes_for_tool("zorv-design", "delete_board_edge").empty());
}

TEST(ClaimsEvidence, OutcomeEvidencesClass) {
  // The closing brace is left off on purpose, so that each case can append its own members before
  // closing the object.
  const std::string note = R"({"kind":"note","fileId":"f1","nodeId":"n1")";
  // Listed tools must show their work in the result. add_note needs the kind note and a node id
  // that is not blank, and plain text does not do. An error of null or an isError of false is no
  // failure, but a real error, a true isError or a failed status refuses the call. For execute the
  // count must be under ops, so a top-level applied of 2 proves nothing.
  struct Case {
    std::string server;
    std::string tool;
    std::optional<std::string> result;
    // The same result can back one class and not another: run_board_node with an empty images list
    // still evidences a board, but no image.
    std::string_view cls;
    // Every required part must hold: generate with one saved file but a count of 0 is refused, and
    // passes with a count of 1. Likewise an edge deletion with an empty "to" is refused.
    bool evidences;
  } cases[] = {
      {"zorv-design", "update_look", R"({"changed":[]})", kClassLook, false},
      {"zorv-design", "update_look", R"({"changed":["name"]})", kClassLook, true},
      {"zorv-design", "update_look", std::nullopt, kClassLook, false},
      {"zorv-design", "update_look", "updated", kClassLook, false},
      {"zorv-design", "create_look", "Created.", kClassLook, true},  // not listed: the table decides
      {"zorv-canvas", "add_note", note + "}", kClassNote, true},
      {"zorv-canvas", "add_note", note + ",\"error\":null,\"isError\":false}", kClassNote, true},
      {"zorv-canvas", "add_note", note + ",\"error\":\"x\"}", kClassNote, false},
      {"zorv-canvas", "add_note", note + ",\"isError\":true}", kClassNote, false},
      {"zorv-canvas", "add_note", note + ",\"status\":\"failed\"}", kClassNote, false},
      {"zorv-canvas", "add_note", R"({"kind":"note","fileId":"f1","nodeId":" "})", kClassNote,
       false},
      {"zorv-canvas", "add_note", R"({"kind":"image","fileId":"f1","nodeId":"n"})", kClassNote,
       false},
      {"zorv-canvas", "add_note", "Note added", kClassNote, false},
      {"zorv-canvas", "execute", R"({"ops":{"applied":2}})", kClassBoard, true},
      {"zorv-media", "execute", R"({"ops":{"applied":0}})", kClassBoard, false},
      {"zorv-canvas", "execute", R"({"applied":2})", kClassBoard, false},
      {"zorv-canvas", "run_board_node", R"({"images":[]})", kClassImage, false},
      {"zorv-canvas", "run_board_node", R"({"images":[]})", kClassBoard, true},
      {"zorv-media", "run_technique", R"({"images":["a.png"]})", kClassImage, true},
      {"zorv-design", "write_html", R"({"path":"a.html"})", kClassFile, true},
      {"zorv-design", "write_html", R"({})", kClassFile, false},
      {"zorv-canvas", "delete_board_edge", R"({"from":"a"})", kClassBoard, true},
      {"zorv-canvas", "delete_board_edge", R"({"from":"a","to":""})", kClassBoard, false},
      {"zorv-media", "generate", R"({"saved":["a"],"count":0})", kClassImage, false},
      {"zorv-media", "generate", R"({"saved":["a"],"count":1})", kClassImage, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.result.value_or("(none)"));
    ToolOutcome o{.server = c.server, .tool = c.tool, .result = c.result};
    EXPECT_EQ(outcome_evidences_class(o, c.cls), c.evidences);
  }
}

// Builds the result of a send-to-board call. For file F and items a and b it gives fileId "F" and
// a placed list of two objects, each with its boardItemId.
std::string placed_json(std::string_view file, std::vector<std::string> items) {
  // Starting from an explicit array makes an empty item list print as [] and not as null, which
  // the "nothing placed" case needs.
  nlohmann::json placed = nlohmann::json::array();
  for (auto& i : items) placed.push_back({{"boardItemId", i}});
  return nlohmann::json{{"fileId", file}, {"placed", placed}}.dump();
}

// The counts hold the number of distinct items, then how many new ones each call added. After a, b
// and c, a call with c and d adds only d, giving 4 and {3, 1}. A call that adds nothing new gets
// no entry, so the same three twice stay at 3 and {3}. Ids are compared without outer spaces.
TEST(ClaimsEvidence, ConfirmedPlacementCounts) {
  const std::string inspo = "inspo_send_to_board";
  const std::string explore = "explore_send_to_board";
  struct Case {
    std::string name;
    std::vector<ToolOutcome> outcomes;
    // No value means that the number cannot be confirmed, which differs from a confirmed zero. A
    // failed call is skipped, but one successful call with a blank id, an unreadable result or a
    // second board makes the whole answer unknown, even beside good items.
    std::optional<PlacementCounts> counts;
  } cases[] = {
      {"no send-to-board call", {ok("zorv-media", "generate", "{}")}, std::nullopt},
      {"one call", {ok("zorv-media", inspo, placed_json("F", {"a", "b", "c"}))},
       PlacementCounts{3, {3}}},
      {"same three twice",
       {ok("zorv-media", inspo, placed_json("F", {"a", "b", "c"})),
        ok("zorv-media", explore, placed_json(" F ", {"a", " b", "c "}))},
       PlacementCounts{3, {3}}},
      {"a second call adds one",
       {ok("zorv-media", inspo, placed_json("F", {"a", "b", "c"})),
        ok("zorv-media", explore, placed_json("F", {"c", "d"}))},
       PlacementCounts{4, {3, 1}}},
      {"a failed call is skipped",
       {failed("zorv-media", inspo), ok("zorv-media", inspo, placed_json("F", {"a"}))},
       PlacementCounts{1, {1}}},
      {"only failed calls", {failed("zorv-media", inspo)}, std::nullopt},
      {"nothing placed", {ok("zorv-media", inspo, placed_json("F", {}))}, PlacementCounts{0, {}}},
      {"two boards",
       {ok("zorv-media", inspo, placed_json("F", {"a"})),
        ok("zorv-media", inspo, placed_json("G", {"b"}))},
       std::nullopt},
      {"blank item id", {ok("zorv-media", inspo, placed_json("F", {"a", " "}))}, std::nullopt},
      {"blank file id", {ok("zorv-media", inspo, placed_json(" ", {"a"}))}, std::nullopt},
      {"placed not a list", {ok("zorv-media", inspo, R"({"fileId":"F","placed":3})")},
       std::nullopt},
      {"not JSON", {ok("zorv-media", inspo, "placed 3")}, std::nullopt},
      {"another server's tool of the same name",
       {ok("zorv-design", inspo, placed_json("F", {"a"}))},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(confirmed_placement_counts(c.outcomes), c.counts);
  }
}

// The verb of the sentence decides what counts. "Created" needs a creating tool, while "updated"
// accepts a creating or an updating one. A sentence that only deletes needs a deleting tool, but
// "deleted and added" is not deletion only, so an adder on another server can back it.
TEST(ClaimsEvidence, OutcomesEvidenceClaim) {
  const ToolOutcome create_look = ok("zorv-design", "create_look", R"({"id":"l1"})");
  const ToolOutcome update_look = ok("zorv-design", "update_look", R"({"changed":["mood"]})");
  const ToolOutcome delete_nodes = ok("zorv-design", "delete_nodes", R"({"deleted":["n1"]})");
  const ToolOutcome delete_edge = ok("zorv-canvas", "delete_board_edge", R"({"from":"a","to":"b"})");
  // The result names board F, so a later total has to be read back from F: the same number read
  // from G does not support the claim.
  const ToolOutcome board_change = ok("zorv-canvas", "create_board_node", R"({"fileId":"F"})");
  // The photo count is pasted in as raw JSON, so "12" becomes an integer and "12.0" a float. A
  // float is not accepted as a count, even when its value matches the claim.
  auto editor_state = [](std::string file, std::string photos) {
    return ok("zorv-canvas", "get_editor_state",
              R"({"activeFile":")" + file + R"(","board":{"kinds":{"photo":)" + photos + "}}}");
  };
  // The design server's read-back has another shape: the file is under fileId and kinds is at the
  // top level, not inside board. Both shapes must be understood for a total.
  auto basic_info = [](std::string file, std::string photos) {
    return ok("zorv-design", "get_basic_info",
              R"({"fileId":")" + file + R"(","kinds":{"photo":)" + photos + "}}");
  };
  // Used twice in one list, this stands for a repeated call that places the same items. Three
  // distinct images are on the board, so a claim of 3 holds and a claim of 6 does not.
  const ToolOutcome three = ok("zorv-media", "inspo_send_to_board", placed_json("F", {"a", "b", "c"}));
  struct Case {
    std::string name;
    // Listed in the order the calls were made. A read-back before the last board change is stale,
    // and a failed execute after it counts as a change too, so the total has to be read again.
    std::vector<ToolOutcome> outcomes;
    std::string_view cls;
    // When the sentence names a total, the latest read-back of the changed board decides: F read
    // as 12 and later as 13 refuses a claim of 12, and the reading of G in between plays no part.
    std::string sentence;
    // For servers without a table, the tool name must contain a write verb, matched in lower case:
    // notion_create_page counts and CreatePage does not. A result reporting a failed status still
    // refuses the claim.
    bool supported;
  } cases[] = {
      {"no outcomes", {}, kClassBoard, "I saved the board.", false},
      // Creation against update.
      {"created, by create_look", {create_look}, kClassLook, "I created the look.", true},
      {"created, by update_look", {update_look}, kClassLook, "I created the look.", false},
      {"updated, by create_look", {create_look}, kClassLook, "I updated the look.", true},
      {"updated, by update_look", {update_look}, kClassLook, "I updated the look.", true},
      {"failed call", {failed("zorv-design", "create_look")}, kClassLook, "I created the look.",
       false},
      // Deletion only.
      {"deleted, by delete_nodes", {delete_nodes}, kClassSlide, "I deleted the two slides.", true},
      {"deleted, by delete_board_edge", {delete_edge}, kClassSlide, "I deleted the two slides.",
       true},
      {"deleted, by delete_nodes without output",
       {ok("zorv-design", "delete_nodes", R"({"deleted":[]})")}, kClassSlide,
       "I deleted the two slides.", false},
      {"deleted, by a creating tool", {ok("zorv-design", "create_page", "{}")}, kClassSlide,
       "I deleted the two slides.", false},
      {"deleted, by another server's remover", {ok("notes-srv", "remove_item", "{}")}, kClassSlide,
       "I deleted the two slides.", true},
      {"deleted, by another server's adder", {ok("notes-srv", "add_item", "{}")}, kClassSlide,
       "I deleted the two slides.", false},
      {"deleted and added, by another server's adder", {ok("notes-srv", "add_item", "{}")},
       kClassSlide, "I deleted and added slides.", true},
      // Other servers by write verb; the cron server never counts.
      {"other server creates", {ok("notion", "notion_create_page", R"({"status":"ok"})")},
       kClassFile, "I created the file.", true},
      {"other server reports failure",
       {ok("notion", "notion_create_page", R"({"status":"failed"})")}, kClassFile,
       "I created the file.", false},
      {"other server, upper-case verb", {ok("notion", "CreatePage", "{}")}, kClassFile,
       "I created the file.", false},
      {"folder server", {ok("zorv-fs", "write_file", "Wrote 3 bytes")}, kClassFile,
       "I saved the file.", true},
      {"cron server", {ok("zorv-cron", "add_job", R"({"id":"j"})")}, kClassPost,
       "I scheduled the post.", false},
      // Placements.
      {"two boards",
       {ok("zorv-media", "inspo_send_to_board", placed_json("F", {"a"})),
        ok("zorv-media", "inspo_send_to_board", placed_json("G", {"b"}))},
       kClassImage, "I pinned 2 images.", false},
      {"the same three twice, claim 6", {three, three}, kClassImage, "I pinned 6 images.", false},
      {"the same three twice, claim 3", {three, three}, kClassImage, "I pinned 3 images.", true},
      {"a failed send-to-board call", {failed("zorv-media", "inspo_send_to_board")}, kClassImage,
       "I pinned 3 images.", false},
      // Board totals need a read-back after the last board change.
      {"total without read-back", {board_change}, kClassBoard, "The board now holds 12 images.",
       false},
      {"total with read-back", {board_change, editor_state("F", "12")}, kClassImage,
       "The board now holds 12 images.", true},
      {"total with design read-back", {board_change, basic_info("F", "12")}, kClassBoard,
       "The board now holds 12 images.", true},
      {"total read back wrong", {board_change, editor_state("F", "11")}, kClassBoard,
       "The board now holds 12 images.", false},
      {"total read back as a float", {board_change, editor_state("F", "12.0")}, kClassBoard,
       "The board now holds 12 images.", false},
      {"total read back before the change", {editor_state("F", "12"), board_change}, kClassBoard,
       "The board now holds 12 images.", false},
      {"the latest read-back of the board decides",
       {board_change, editor_state("F", "12"), editor_state("G", "3"), editor_state("F", "13")},
       kClassBoard, "The board now holds 12 images.", false},
      {"read-back of another board", {board_change, editor_state("G", "12")}, kClassBoard,
       "The board now holds 12 images.", false},
      {"last board change failed",
       {board_change, editor_state("F", "12"), failed("zorv-canvas", "execute")}, kClassBoard,
       "The board now holds 12 images.", false},
  };
  for (const auto& c : cases) {
    // The trace adds the case name to a failure, since many rows share the same tools and
    // sentence.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcomes_evidence_claim(c.outcomes, c.cls, c.sentence), c.supported);
  }
}

}  // namespace
}  // namespace zorv::agent
