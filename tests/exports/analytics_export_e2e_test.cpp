// export_analytics through `zorv invoke mcp_call_tool_cmd` against a running instance: published
// posts with metrics stored by upsert_planned_cmd for a client's project, then the client's
// export writes a CSV file into the client's exports folder whose totals row holds their figures.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "core/clock.hpp"
#include "core/time.hpp"
#include "support/file_bytes.hpp"

namespace zorv::app::analytics_export_e2e {
namespace {

using Json = nlohmann::json;

// Checks the whole chain from stored posts to a file on disk, using only commands sent to a
// running instance. The order matters: the project supplies the org id that the client needs, both
// ids must exist before the link, and posts must be stored before the export. The export's answer
// then names the file, which the test reads straight from disk.
class ExportAnalyticsEndToEnd : public test::ExecutableTest {
 protected:
  void SetUp() override {
    ExecutableTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so this check keeps a
    // skipped test from starting an instance.
    if (IsSkipped()) return;
    start_instance();
  }

  // Asked anew for each call that sends expectedAccountGeneration, so the number sent is the one
  // current at that moment.
  std::uint64_t generation() { return invoke_ok("account_generation_cmd").get<std::uint64_t>(); }
};

TEST_F(ExportAnalyticsEndToEnd, TheFileAtTheReportedPathHoldsTheTotals) {
  const Json project = invoke_ok("create_project", {{"title", "Spring drop"}});
  const std::string project_id = project.value("id", "");
  ASSERT_FALSE(project_id.empty()) << project;
  const std::string org = project["org_id"];
  const Json client =
      invoke_ok("create_client", {{"name", "Cafe Noir"}, {"monogram", "CN"}, {"color", "#222"}, {"orgId", org}});
  const std::string client_id = client.value("id", "");
  ASSERT_FALSE(client_id.empty()) << client;
  invoke_ok("link_client_to_project_cmd", {{"projectId", project_id},
                                           {"clientId", client_id},
                                           {"expectedAccountGeneration", generation()},
                                           {"expectedOrgId", org}});

  // Two published posts of the last days and a draft that does not count.
  const SystemTime now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // For n = 1 and 2 the views are 1000 + 2000, the likes 10 + 20, the saves 5 + 5 and the reach
  // 500 + 1000. The draft at n = 3 would add 3000 views, so counting it would show in the totals.
  for (int n = 1; n <= 3; ++n) {
    const std::string published = timefmt::rfc3339(now - std::chrono::hours(24 * n));
    const Json post = {{"id", ""},
                       {"date", published.substr(0, 10)},
                       {"project_id", project_id},
                       {"platform", "ig_reel"},
                       {"caption", "Reel " + std::to_string(n)},
                       {"status", n == 3 ? "draft" : "published"},
                       {"published_at", published},
                       {"metrics",
                        {{"at", published},
                         {"per_platform",
                          {{"ig_reel", {{"views", 1000 * n}, {"likes", 10 * n}, {"saves", 5}, {"reach", 500 * n}}}}}}}};
    const Json stored = invoke_ok("upsert_planned_cmd", {{"orgId", org}, {"projectId", project_id}, {"post", post}});
    ASSERT_TRUE(stored.is_array()) << stored;
  }

  const Json answer = invoke_ok("mcp_call_tool_cmd", {{"serverId", "zorv-media"},
                                                      {"name", "export_analytics"},
                                                      {"arguments", {{"clientId", client_id}, {"window", "60"}}},
                                                      {"expectedAccountGeneration", generation()}});
  ASSERT_FALSE(answer.value("isError", false)) << answer;
  // The tool's result is JSON held as text inside the JSON answer, hence the second parse.
  const Json r = Json::parse(answer["content"][0]["text"].get<std::string>());
  EXPECT_EQ(r["scope"], "client");
  EXPECT_EQ(r["scopeId"], client_id);
  EXPECT_EQ(r["window"], "60d");
  EXPECT_EQ(r["posts"], 2);
  EXPECT_EQ(r["note"], nullptr);
  const std::string path = r["path"];
  // The fragment stops before the date in the file name, which depends on the day of the run.
  EXPECT_NE(path.find("/clients/" + client_id + "/exports/analytics-cafe-noir-60d-"), std::string::npos) << path;
  const std::string csv = test::slurp(path);
  // The size is compared first, so a truncated file stops the test before its contents are
  // searched.
  ASSERT_EQ(csv.size(), r["bytes"].get<std::size_t>()) << path;
  // Engagement 30 likes + 10 saves over 1,500 reached.
  EXPECT_NE(csv.find(",totals,Cafe Noir,,2,3000,30,0,0,10,1500,40,2.67,,\n"), std::string::npos) << csv;
  EXPECT_TRUE(csv.starts_with("scope_kind,scope_id,scope_name,window,")) << csv;
}

}  // namespace
}  // namespace zorv::app::analytics_export_e2e
