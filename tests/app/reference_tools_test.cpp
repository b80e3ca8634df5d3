// search_docs, get_font_family_info and the canvas server's execute through mcp_call_tool_cmd:
// limits and fixed texts of the docs search, the name count and cap of the font facts with
// duplicates answered twice, and execute through the sandbox seam zorv-media's execute uses (its
// not-available answer as a tool error; with a test seam, code before input and both shapes).

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/design_tools_fixture.hpp"
#include "store/fsutil.hpp"
#include "tools/agent_surface.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;

// Gives two of the tools a short call that returns the answer as JSON, so a refusal is read from
// its "error" key like any other field.
class ReferenceToolsTest : public test::DesignToolsFixture {
 protected:
  // The seam installed by the execute test captures that test's local variables by reference.
  // Leaving it in place would let a later test call into variables that no longer exist.
  ~ReferenceToolsTest() override { first_party_mcp::reset_agent_surface_seams(); }
  Json docs(Json args) { return call("zorv-media", "search_docs", std::move(args), false); }
  Json fonts(Json args) { return call("zorv-design", "get_font_family_info", std::move(args), false); }
};

// Runs the limit through whole, fractional, negative and mistyped values, then checks the texts
// that callers see when nothing matches or no query is given.
TEST_F(ReferenceToolsTest, SearchDocsClampsItsLimitAndKeepsItsFixedTexts) {
  std::filesystem::create_directories(fsutil::data_root() / "docs");
  // Thirty matching files are more than the largest answer of 20, so the counts below show the
  // limit at work and not a shortage of hits.
  for (int i = 0; i < 30; ++i)
    std::ofstream(fsutil::data_root() / "docs" / ("n" + std::to_string(i) + ".md")) << "# N\nglorpword\n";

  const struct {
    Json limit;
    // Whole numbers from zero up are clamped to 1..20, so 0 gives 1 and 50 gives 20. Anything else
    // falls back to 8: negative, fractional, text, null, and also 1e1, which is a floating-point
    // value even though it equals 10.
    std::size_t count;
  } limits[] = {{0, 1}, {50, 20}, {-3, 8}, {2.5, 8}, {"4", 8}, {1e1, 8}, {5, 5}, {nullptr, 8}};
  for (const auto& l : limits) {
    const Json r = docs({{"query", " glorpword "}, {"limit", l.limit}});
    EXPECT_EQ(r["count"], l.count) << l.limit.dump();
    EXPECT_EQ(r["hits"].size(), l.count) << l.limit.dump();
  }
  // A search without a match is an ordinary answer with an empty array, not an error, and it still
  // lists the indexed sources and the note.
  const Json none = docs({{"query", "nothingmatchesthisword"}, {"language", "js"}});
  EXPECT_EQ(none["query"], "nothingmatchesthisword");
  EXPECT_EQ(none["hits"], Json::array());
  EXPECT_EQ(none["indexedSources"], (Json{"docs/ai-harness/*.md (shipped, embedded)",
                                         "{data_root}/docs/**/*.md (synced/local; mtime-tracked)",
                                         "registry guide artifacts (registry#<id> anchors)"}));
  EXPECT_EQ(none["note"],
            "Fully local index over the docs above (sections + registry guide bodies); anchors cite file#heading. "
            "search_registry covers the artifact catalog; get_guide returns the operational guide.");
  // The thirty local files do not hold these words, so the hit shows that the shipped documents
  // are searched beside the local ones.
  const Json hit = docs({{"query", "hook whitelist"}, {"limit", 1}})["hits"][0];
  EXPECT_EQ(hit["source"], "docs/ai-harness/HOOKS.md");
  EXPECT_EQ(hit.size(), 5u);
  // A blank string, a number and null are all treated as a missing query.
  for (const Json& q : {Json("   "), Json(7), Json(nullptr)})
    EXPECT_EQ(docs({{"query", q}})["error"], "search_docs requires query.") << q.dump();
}

TEST_F(ReferenceToolsTest, FontFamilyInfoCountsNamesAndAnswersEachOne) {
  const std::string refused = "get_font_family_info requires familyNames \u2014 the font families to look up.";
  // A single name as a plain string is refused too: the argument must be an array with at least
  // one string in it.
  for (const Json& names : {Json(nullptr), Json("Inter"), Json::array(), Json::array({1, true})})
    EXPECT_EQ(fonts({{"familyNames", names}})["error"], refused) << names.dump();
  EXPECT_EQ(fonts(Json::object())["error"], refused);

  Json many = Json::array();
  for (int i = 0; i < 21; ++i) many.push_back("Family " + std::to_string(i));
  EXPECT_EQ(fonts({{"familyNames", many}})["error"], "21 families exceed the 20-per-call cap.");
  // The array is back to 21 elements, but the cap applies to the strings among them, so the call
  // passes.
  many.erase(many.end() - 1);
  many.push_back(42);  // skipped: still 20 names
  EXPECT_EQ(fonts({{"familyNames", many}})["count"], 20);

  // The number 3 is dropped without leaving a gap, so five entries give four families and "Nowhere
  // Sans" is at index 1. Three are available: Inter, counted twice, and Playfair Display.
  const Json r = fonts({{"familyNames", {"inter", 3, "Nowhere Sans", "Inter", "Playfair Display"}}});
  EXPECT_EQ(r["count"], 4);
  EXPECT_EQ(r["availableCount"], 3);
  ASSERT_EQ(r["families"].size(), 4u);
  // "inter" and "Inter" lead to equal answers under the family's own spelling. Repeats are
  // answered again and not merged, so answers stay in step with the names sent.
  EXPECT_EQ(r["families"][0], r["families"][2]);
  EXPECT_EQ(r["families"][0]["family"], "Inter");
  // Inter is bundled, but the machine running the test may have it installed as well, so both
  // sources are accepted.
  EXPECT_TRUE(r["families"][0]["source"] == "bundled" || r["families"][0]["source"] == "bundled+system");
  EXPECT_EQ(r["families"][1]["source"], "none");
  EXPECT_EQ(r["families"][1]["available"], false);
  EXPECT_EQ(r["note"],
            "Offline answer: \"system\" = installed on this machine (OS font enumeration), \"bundled\" = ships inside "
            "the app (metrics parsed from the bundled sfnt faces; woff2 families report styles only). No Google Fonts "
            "lookup is performed.");
}

// The first call has to come before the seam is set, since it checks the answer given when no
// sandbox is installed.
TEST_F(ReferenceToolsTest, ExecuteGoesThroughTheSandboxSeam) {
  EXPECT_EQ(canvas("execute", {{"code", "return 1"}})["error"],
            "run_execute: the script sandbox is not installed in this process");

  std::vector<std::string> ran;
  first_party_mcp::AgentSurfaceSeams seams;
  seams.run_execute = [&](const std::string& project, const std::string& code,
                          const CancelToken&) -> std::expected<first_party_mcp::ExecuteOutcome, AppError> {
    // Logged before the script's outcome is decided, so a failing script counts as run. The final
    // size check relies on this.
    ran.push_back(project + ":" + code);
    first_party_mcp::ExecuteOutcome out{.result = types::FreeJson(Json{{"n", 1}}), .logs = {"hello"}};
    // The script text serves as a switch: "ops" adds board operations to the outcome, "boom"
    // fails, and anything else returns the plain result.
    if (code == "ops") {
      out.ops = first_party_mcp::ExecuteOps{
          .applied = {"move a"}, .rejected = {types::FreeJson(Json{{"op", "resize"}, {"reason", "unknown item"}})}};
    }
    if (code == "boom") return std::unexpected(AppError::client(400, "script failed: boom"));
    return out;
  };
  first_party_mcp::set_agent_surface_seams(std::move(seams));

  // With input alone, the text is trimmed and run as the code. The outcome has no ops, and the
  // answer then has no ops key at all.
  const Json plain = canvas("execute", {{"input", " legacy "}});
  EXPECT_EQ(plain, (Json{{"fileId", "p1"},
                         {"result", {{"n", 1}}},
                         {"logs", {"hello"}},
                         {"note", "zorv-canvas execute runs the SAME sandbox as zorv-media execute (no io; "
                                  "zorv.board()/node/looks/look/planner/registryItem reads; writes only as validated "
                                  "ops: set_text, move, resize, set_status, set_color, set_label, annotate)."}}));
  // When both are given, code wins over input, as the second "p1:ops" in the log confirms. This
  // answer has no note at its top level; the one about operations is inside ops.
  EXPECT_FALSE(canvas("execute", {{"code", "ops"}, {"input", "legacy"}}).contains("note"));
  const Json ops = canvas("execute", {{"code", "ops"}})["ops"];
  EXPECT_EQ(ops["applied"], Json::array({"move a"}));
  EXPECT_EQ(ops["rejected"], Json::array({{{"op", "resize"}, {"reason", "unknown item"}}}));
  EXPECT_EQ(ops["note"],
            "Ops are validated and applied through the normal board write path; rejected entries carry a structured "
            "reason and nothing partial is saved unless at least one op applied cleanly.");
  (void)canvas("execute", {{"code", "   "}, {"input", "fallback"}});
  // Shows the order of choice between the two arguments: trimmed input when there is no code, code
  // when both are present, and input again when code is only blanks.
  EXPECT_EQ(ran, (std::vector<std::string>{"p1:legacy", "p1:ops", "p1:ops", "p1:fallback"}));

  EXPECT_EQ(canvas("execute", {{"code", "boom"}})["error"], "script failed: boom");
  // Blank code and an input that is not a string leave nothing to run, so the call is refused
  // without reaching the sandbox. The log stays at five: the four above and "boom".
  EXPECT_EQ(canvas("execute", {{"code", " "}, {"input", 5}})["error"],
            "missing_code: pass \"code\" \u2014 JavaScript run in the sandbox (\"input\" is accepted as the legacy "
            "alias).");
  EXPECT_EQ(ran.size(), 5u);
}

}  // namespace
}  // namespace zorv::app
