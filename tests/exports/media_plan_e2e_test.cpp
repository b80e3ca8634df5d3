// export_media_plan through `zorv invoke mcp_call_tool_cmd` against a running instance: a client
// linked to a project, published and scheduled posts from upsert_planned_cmd and a profile fact
// from upsert_profile_fact_cmd, then the plan file at the reported path holds the client's
// channel row and the request's flight row.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "support/file_bytes.hpp"

namespace zorv::app::media_plan_e2e {
namespace {

using Json = nlohmann::json;

// Drives a running instance through separate commands that share state through its stores: the
// test creates a project and a client in one organisation, links them, adds a profile fact and two
// posts, and then exports. The returned path leads to the Markdown file, whose rows are checked
// against those inputs.
class ExportMediaPlanEndToEnd : public test::ExecutableTest {
 protected:
  void SetUp() override {
    ExecutableTest::SetUp();
    // Starting an instance after the base class has skipped would run the setup for nothing, and
    // the skip does not end this function by itself.
    if (IsSkipped()) return;
    start_instance();
  }

  // Asked anew for each call that needs it, so a test does not hold on to an old value.
  std::uint64_t generation() { return invoke_ok("account_generation_cmd").get<std::uint64_t>(); }
};

TEST_F(ExportMediaPlanEndToEnd, ThePlanHoldsTheChannelAndTheFlight) {
  const Json project = invoke_ok("create_project", {{"title", "Autumn"}});
  const std::string project_id = project.value("id", "");
  ASSERT_FALSE(project_id.empty()) << project;
  // The client is created in the project's own organisation, and the link call names that
  // organisation as the expected one.
  const std::string org = project["org_id"];
  const Json client =
      invoke_ok("create_client", {{"name", "Acme & Co."}, {"monogram", "A"}, {"color", "#222"}, {"orgId", org}});
  const std::string client_id = client.value("id", "");
  ASSERT_FALSE(client_id.empty()) << client;
  invoke_ok("link_client_to_project_cmd", {{"projectId", project_id},
                                           {"clientId", client_id},
                                           {"expectedAccountGeneration", generation()},
                                           {"expectedOrgId", org}});
  // A full profile address with a query is stored on purpose: the plan has to reduce it to
  // "@acme".
  invoke_ok("upsert_profile_fact_cmd", {{"entityId", client_id}, {"key", "instagram"}, {"value", "https://instagram.com/acme/?hl=en"}});
  // Both dates fall inside the window, so two posts are counted, but just the published one can
  // mark the channel as used.
  for (const auto& [date, status] : {std::pair{"2026-10-12", "published"}, std::pair{"2026-10-20", "scheduled"}}) {
    const Json post = {{"id", ""},     {"date", date},          {"project_id", project_id},
                       {"platform", "ig_reel"}, {"caption", "Reel"}, {"status", status}};
    const Json stored = invoke_ok("upsert_planned_cmd", {{"orgId", org}, {"projectId", project_id}, {"post", post}});
    ASSERT_TRUE(stored.is_array()) << stored;
  }

  // The flight gives a budget but no reach, frequency or impressions, which is why its row has
  // three empty cells in the middle.
  const Json args = {{"fileId", project_id},
                     {"clientId", client_id},
                     {"from", "2026-10-01"},
                     {"to", "2026-12-31"},
                     {"title", "Q4 flighting"},
                     {"flights", Json::array({{{"channel", "TikTok"}, {"start", "2026-10-05"}, {"end", "2026-11-15"},
                                               {"budget", "4000"}, {"notes", "launch"}}})}};
  const Json answer = invoke_ok("mcp_call_tool_cmd", {{"serverId", "zorv-design"},
                                                      {"name", "export_media_plan"},
                                                      {"arguments", args},
                                                      {"expectedAccountGeneration", generation()}});
  ASSERT_FALSE(answer.value("isError", false)) << answer;
  const Json r = Json::parse(answer["content"][0]["text"].get<std::string>());
  EXPECT_EQ(r["clientId"], client_id);
  EXPECT_EQ(r["measured"]["posts"], 2);
  EXPECT_EQ(r["projectedFlights"], 1);
  const std::string path = r["path"];
  // Each character of " & " and the final full stop turns into an underscore, so "Acme & Co."
  // becomes "Acme___Co_".
  EXPECT_TRUE(path.ends_with("/exports/Acme___Co_-media-plan.md")) << path;
  const std::string doc = test::slurp(path);
  // The reported size has to equal the file's real length in bytes.
  ASSERT_EQ(doc.size(), r["bytes"].get<std::size_t>()) << path;
  EXPECT_TRUE(doc.starts_with("# Q4 flighting - Acme & Co.\n2026-10-01 to 2026-12-31\n")) << doc;
  // The "yes" comes from the published ig_reel post, which counts for Instagram.
  EXPECT_NE(doc.find("\n| Instagram | @acme | handle on file | yes |\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\n| TikTok | 2026-10-05 to 2026-11-15 | 4000 |  |  |  | launch |\n"), std::string::npos) << doc;
  // The empty second cell is the time, which the post does not have.
  EXPECT_NE(doc.find("| 2026-10-20 |  | Reel | scheduled |"), std::string::npos) << doc;
}

}  // namespace
}  // namespace zorv::app::media_plan_e2e
