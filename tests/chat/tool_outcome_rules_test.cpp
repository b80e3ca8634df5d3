// The rules that turn tool-call events into a summary: categories, merging of a call's events,
// the failure markers of results and texts, and the summary of a stored message.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat/tool_outcome.hpp"
#include "support/deep_json.hpp"

namespace zorv::chat {
namespace {

using Json = nlohmann::json;
using C = ToolOperationCategory;

// By default the event is a finished call in round 1 without result texts, so its outcome depends
// on the status alone until a test adds a summary or full text.
ToolCallEvent rules_event(std::string id, std::string server, std::string tool,
                          std::string status = "done", std::uint32_t round = 1) {
  ToolCallEvent e;
  e.id = std::move(id);
  e.server = std::move(server);
  e.tool = std::move(tool);
  e.status = std::move(status);
  e.round = round;
  return e;
}

// A single call must give exactly one operation. If there is no summary the check fails first, and
// the fallback merely avoids dereferencing an empty optional.
C category_of_one(const std::string& server, const std::string& tool) {
  auto s = ToolOutcomeSummary::from_calls({rules_event("x", server, tool)});
  EXPECT_TRUE(s && s->operations.size() == 1);
  return s ? s->operations.at(0).category : C::Other;
}

// A name such as mcp__zorv-design__get_children carries its own server, which stands in for an
// empty server field but gives Other when the two disagree. Specific names win over prefixes:
// explore_send_to_board is Board although explore_search is Explore. Some tools count only with
// their server, as read_page does with zorv-web, and prefixes are matched with case.
TEST(ToolOutcomeRules, Categories) {
  struct Case {
    const char* server;
    const char* tool;
    C want;
  } cases[] = {
      {"", "mcp__zorv-design__get_children", C::Board},
      {"zorv-canvas", "mcp__zorv-design__get_children", C::Other},  // servers conflict
      {"zorv-design", "mcp__zorv-design__finish_working_on_nodes", C::Agent},
      {"", "mcp__nothing_more", C::Other},  // no second "__": the whole name
      {"", "mcp__", C::Other},
      {"zorv-web", "read_page", C::Research},
      {"", "read_page", C::Other},
      {"zorv-canvas", "add_note", C::Board},
      {"", "add_note", C::Other},
      {"", "explore_send_to_board", C::Board},
      {"", "explore_search", C::Explore},
      {"", "looks_list", C::Looks},
      {"", "look_make", C::Looks},
      {"", "shot_add", C::Shotlist},
      {"", "brain_recall", C::Client},
      {"", "web_search", C::Research},
      {"", "generate_image", C::Media},
      {"", "exec_command", C::Shell},
      {"", "spawn_agents", C::Agent},
      {"", "Board_move", C::Other},
      {"", "canvas_move", C::Board},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(category_of_one(c.server, c.tool), c.want) << c.server << " " << c.tool;
  }
}

TEST(ToolOutcomeRules, MergingAndBounds) {
  EXPECT_FALSE(ToolOutcomeSummary::from_calls({}));
  // 65535 calls is the most a summary can hold. One more yields no summary at all, rather than a
  // clamped or wrapped count.
  std::vector<ToolCallEvent> many(65535, rules_event("", "", "shell"));
  auto full = ToolOutcomeSummary::from_calls(many);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->attempted, 65535u);  // empty ids never merge
  EXPECT_TRUE(full->is_valid());
  many.push_back(rules_event("", "", "shell"));
  EXPECT_FALSE(ToolOutcomeSummary::from_calls(many));

  // Events are merged when both id and round match, and empty ids stay separate. A late started
  // event does not undo a done one, but an error after done turns the call into a failure. A call
  // that only started counts as attempted and nothing else, so in the mixed case 3 attempted stand
  // against 1 succeeded and 1 failed, and the summary is still valid.
  struct Case {
    const char* what;
    std::vector<ToolCallEvent> calls;
    std::uint32_t attempted, succeeded, failed;
  } cases[] = {
      {"started then done", {rules_event("a", "", "shell", "started"), rules_event("a", "", "shell")}, 1, 1, 0},
      {"done then started", {rules_event("a", "", "shell"), rules_event("a", "", "shell", "started")}, 1, 1, 0},
      {"started alone", {rules_event("a", "", "shell", "started")}, 1, 0, 0},
      {"same id, two rounds", {rules_event("a", "", "shell", "done", 1), rules_event("a", "", "shell", "done", 2)}, 2, 2, 0},
      {"empty ids, one round", {rules_event("", "", "shell"), rules_event("", "", "shell")}, 2, 2, 0},
      {"done then error", {rules_event("a", "", "shell"), rules_event("a", "", "shell", "error")}, 1, 0, 1},
      {"mixed", {rules_event("a", "", "shell"), rules_event("b", "", "shell", "error"),
                 rules_event("c", "", "shell", "started")}, 3, 1, 1},
  };
  for (const Case& c : cases) {
    auto s = ToolOutcomeSummary::from_calls(c.calls);
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(s->attempted, c.attempted) << c.what;
    EXPECT_EQ(s->succeeded, c.succeeded) << c.what;
    EXPECT_EQ(s->failed, c.failed) << c.what;
    EXPECT_TRUE(s->is_valid()) << c.what;
  }
}

// The calls are given in a different order from the expected one: unknown_tool comes first but its
// category, Other, is listed last.
TEST(ToolOutcomeRules, OperationsComeOutInCategoryOrder) {
  auto s = ToolOutcomeSummary::from_calls({rules_event("1", "", "unknown_tool"),
                                           rules_event("2", "", "shell"),
                                           rules_event("3", "", "explore_x"),
                                           rules_event("4", "", "board_y")});
  ASSERT_TRUE(s);
  std::vector<C> order;
  for (const auto& op : s->operations) order.push_back(op.category);
  EXPECT_EQ(order, (std::vector<C>{C::Explore, C::Board, C::Shell, C::Other}));
}

TEST(ToolOutcomeRules, OutcomeStatusOfResults) {
  // The text field holds JSON as a string, so finding the failure takes a second parse inside the
  // already parsed result.
  const Json nested_ok_false = {{"content", {{{"type", "text"}, {"text", R"({"ok":false})"}}}}};
  // Phrases must open the text after white space, in any letter case, and "failed to" must end
  // there or be followed by something that is no word character: "failed to." fails, "failed
  // toast" and "failed toé" do not. JSON marks are strict about type and spelling, so "false" as
  // text, "1" as text and the status "Error" do not count. Summary and full text are both checked,
  // and a mark in either one is enough.
  struct Case {
    const char* what;
    std::optional<std::string> summary;
    std::optional<std::string> full;
    const char* want;
  } cases[] = {
      {"white space then Error:", " \n\tError: it broke", std::nullopt, "error"},
      {"Failed to and a space", "Failed to open", std::nullopt, "error"},
      {"failed to and a letter", "failed toast", std::nullopt, "done"},
      {"failed to and a non-ASCII letter", "failed toé", std::nullopt, "done"},
      {"failed to and an underscore", "failed to_x", std::nullopt, "done"},
      {"failed to and a full stop", "failed to.", std::nullopt, "error"},
      {"failed to alone", "failed to", std::nullopt, "error"},
      {"tool error:", "TOOL ERROR: x", std::nullopt, "error"},
      {"error alone", "error", std::nullopt, "done"},
      {"quoted further in", "ok: the error: was fixed", std::nullopt, "done"},
      {"nested JSON in content", std::nullopt, nested_ok_false.dump(), "error"},
      {"error null, exit 0", std::nullopt, R"({"error":null,"exit_code":0})", "done"},
      {"error empty object", std::nullopt, R"({"error":{}})", "error"},
      {"status Error", std::nullopt, R"({"status":"Error"})", "done"},
      {"status timed_out", std::nullopt, R"({"status":"timed_out"})", "error"},
      {"success as text", std::nullopt, R"({"success":"false"})", "done"},
      {"exit code as text", std::nullopt, R"({"exit_code":"1"})", "done"},
      {"full wins over summary for JSON", "ok", R"({"isError":true})", "error"},
      {"summary phrase with clean full", "Error: x", R"({"ok":true})", "error"},
      {"unparsable full", "fine", "{not json", "done"},
  };
  for (const Case& c : cases) {
    // The event itself says done, so each "error" in the table comes from the texts and not from
    // the status.
    ToolCallEvent e = rules_event("a", "", "shell");
    e.result_summary = c.summary;
    e.result_full = c.full;
    EXPECT_EQ(outcome_status(e), c.want) << c.what;
  }
  // A call that has only started keeps its status, even with a failure phrase in its summary,
  // since it has no outcome yet.
  ToolCallEvent started = rules_event("a", "", "shell", "started");
  started.result_summary = "Error: x";
  EXPECT_EQ(outcome_status(started), "started");
}

// A tool result nested past the JSON limit is read as text that is not JSON (its failure marks
// are not looked for), never walked; one within the limit is inspected as usual.
TEST(ToolOutcomeRules, DeepResults) {
  for (auto make : {zorv::test::nested_arrays, zorv::test::nested_objects}) {
    for (std::size_t levels : zorv::test::kDeepLevels) {
      ToolCallEvent e = rules_event("a", "", "shell");
      // The isError mark would make this a failure if the text were parsed. The answer "done"
      // therefore shows that the nesting made the parser refuse the whole result.
      e.result_full = R"({"isError":true,"detail":)" + make(levels) + "}";
      EXPECT_EQ(outcome_status(e), "done") << levels;
      // Here the deep document is quoted inside a string, so the outer result parses normally and
      // the limit has to hold again for the inner parse.
      e.result_full = R"({"content":[{"type":"text","text":)" + Json(make(levels)).dump() + "}]}";
      EXPECT_EQ(outcome_status(e), "done") << levels;
    }
    ToolCallEvent e = rules_event("a", "", "shell");
    // The enclosing object adds a level to the 126, and the result still parses, so its isError
    // mark is found. The label make(1) shows which of the two shapes failed.
    e.result_full = R"({"isError":true,"detail":)" + make(126) + "}";
    EXPECT_EQ(outcome_status(e), "error") << make(1);
  }
}

TEST(ToolOutcomeRules, InspectDepth) {
  // structuredContent four levels down is beyond depth 3.
  const Json deep = {{"structuredContent",
                      {{"structuredContent", {{"structuredContent", {{"isError", true}}}}}}}};
  EXPECT_TRUE(result_is_failure(deep));
  const Json deeper = {{"structuredContent", deep}};
  EXPECT_FALSE(result_is_failure(deeper));
  // At depth 0 the content list is not entered, so the phrase is found only with a depth of 1.
  EXPECT_FALSE(inspect(Json{{"content", {{{"text", "Error: x"}}}}}, 0));
  EXPECT_TRUE(inspect(Json{{"content", {{{"text", "Error: x"}}}}}, 1));
  // A result that is a bare list is not searched, even when an item in it carries a failure mark.
  EXPECT_FALSE(result_is_failure(Json::array({Json{{"isError", true}}})));
  // An error value counts as a failure unless it is empty in a scalar sense: 0, "" and null do not
  // count, whereas an empty list does, as does the empty object in the table above.
  EXPECT_TRUE(result_is_failure(Json{{"error", 2}}));
  EXPECT_FALSE(result_is_failure(Json{{"error", 0}}));
  EXPECT_TRUE(result_is_failure(Json{{"error", Json::array()}}));
  EXPECT_FALSE(result_is_failure(Json{{"error", ""}}));
}

// The two sources disagree on purpose, a successful shell call against a failed board operation,
// so the category of the first operation tells which source was used.
TEST(ToolOutcomeRules, FromStored) {
  const Json calls = Json::array({{{"id", "a"}, {"server", ""}, {"tool", "shell"},
                                   {"argsSummary", ""}, {"status", "done"}, {"round", 1}}});
  const Json other = {{"version", 1}, {"attempted", 1}, {"succeeded", 0}, {"failed", 1},
                      {"operations", {{{"category", "board"}, {"attempted", 1},
                                       {"succeeded", 0}, {"failed", 1}}}}};
  Json assistant = {{"role", "assistant"}, {"tool_calls", calls}, {"tool_outcomes", other}};
  auto s = from_stored(assistant);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->operations.at(0).category, C::Shell);  // the calls win

  // Without calls, the stored summary is the fallback.
  assistant.erase("tool_calls");
  ASSERT_TRUE(from_stored(assistant));
  EXPECT_EQ(from_stored(assistant)->operations.at(0).category, C::Board);

  // A tool_calls value that is not a list is treated like a missing one: it neither fails the
  // message nor hides the stored summary.
  assistant["tool_calls"] = "not a list";
  EXPECT_EQ(from_stored(assistant)->operations.at(0).category, C::Board);

  // A summary belongs to assistant messages only; the same stored summary is ignored under the
  // user role.
  Json user = {{"role", "user"}, {"tool_outcomes", other}};
  EXPECT_FALSE(from_stored(user));
  // Now neither source can be read, as tool_calls is still the plain string, so the result is
  // empty and no error is raised.
  assistant["tool_outcomes"] = 42;
  EXPECT_FALSE(from_stored(assistant));
}

}  // namespace
}  // namespace zorv::chat
