// The planner tools and the caption sheet through `zorv invoke mcp_call_tool_cmd` against a
// running instance: a post created on the calendar, its caption changed, and the sheet of its
// month written into the project's folder with the new caption under the post's heading.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "support/file_bytes.hpp"

namespace zorv::app::planned_captions_e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Starts a live instance for the test and drives the planner tools in it by way of invoked
// commands. `tool` wraps a tool call in `mcp_call_tool_cmd` and unpacks the JSON text in the
// answer, while `generation` supplies the account generation the call has to name. The steps build
// on one another: the project id feeds the post, and the post id feeds the update and the expected
// sheet.
class PlannedCaptionsEndToEnd : public test::ExecutableTest {
 protected:
  void SetUp() override {
    ExecutableTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so without this check an
    // instance would still be started for a skipped test.
    if (IsSkipped()) return;
    start_instance();
  }


  // The tool's answer, parsed.
  Json tool(const std::string& name, const Json& arguments) {
    // The generation is asked for anew on each call, so the value sent is the one the instance
    // holds at that moment.
    const Json answer = invoke_ok("mcp_call_tool_cmd", {{"serverId", "zorv-design"},
                                                     {"name", name},
                                                     {"arguments", arguments},
                                                     {"expectedAccountGeneration", generation()}});
    EXPECT_FALSE(answer.value("isError", false)) << answer;
    // The tool's result is JSON carried as a string in the first content item, hence the second
    // parse.
    return Json::parse(answer["content"][0]["text"].get<std::string>());
  }

  std::uint64_t generation() { return invoke_ok("account_generation_cmd").get<std::uint64_t>(); }
};

TEST_F(PlannedCaptionsEndToEnd, APostCreatedAndRecaptionedLandsOnTheSheet) {
  const Json card = invoke_ok("create_project", {{"title", "Autumn campaign"}});
  const std::string project = card.value("id", "");
  ASSERT_FALSE(project.empty()) << card;
  ASSERT_TRUE(card["org_id"].is_string()) << card;

  const Json created = tool("create_planned_post", {{"fileId", project},
                                                    {"date", "2026-09-14"},
                                                    {"time", "18:30"},
                                                    {"platform", "ig_reel"},
                                                    {"caption", "Autumn drop, part one"}});
  ASSERT_TRUE(created["postId"].is_string()) << created;
  const std::string post = created["postId"];
  // The post takes its organisation from the project; the call itself passed no org id.
  EXPECT_EQ(created["orgId"], card["org_id"]);

  const Json updated = tool("update_planned_post",
                            {{"fileId", project}, {"postId", post}, {"caption", "Autumn drop, part two"}});
  EXPECT_EQ(updated["changed"], Json::array({"caption"}));

  // The planner command of the front end sees the changed post.
  const Json listed = invoke_ok("list_planned_cmd", {{"orgId", card["org_id"]}});
  ASSERT_TRUE(listed.is_array()) << listed;
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["caption"], "Autumn drop, part two");

  const Json sheet = tool("export_captions", {{"fileId", project}, {"from", "2026-09-01"}, {"to", "2026-09-30"}});
  const fs::path path = sheet["path"].get<std::string>();
  EXPECT_EQ(path.filename(), "captions-2026-09-01_2026-09-30.md");
  EXPECT_EQ(sheet["count"], 1);
  const std::string text = test::slurp(path);
  // The file on disk and the document in the answer must be the same text, byte for byte.
  EXPECT_EQ(text, sheet["document"].get<std::string>());
  EXPECT_NE(text.find("## 2026-09-14 (Mon) 18:30 \u00b7 ig_reel \u00b7 scheduled \u00b7 no image\n"
                      "<!-- zorv-post {\"asset_filename\":null,\"date\":\"2026-09-14\",\"id\":\"" +
                      post +
                      "\",\"platform\":\"ig_reel\",\"status\":\"scheduled\",\"time\":\"18:30\"} -->\n\n"
                      "Autumn drop, part two\n"),
            std::string::npos)
      << text;
  // The first caption must be gone altogether, not kept beside the new one.
  EXPECT_EQ(text.find("part one"), std::string::npos) << text;
}

}  // namespace
}  // namespace zorv::app::planned_captions_e2e
