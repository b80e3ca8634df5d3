// The listing, feedback and activity tools end to end through a running instance: an
// organisation and a project made with `zorv invoke`, then each tool through mcp_call_tool_cmd
// (feedback signed out).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

class MediaListingsEndToEnd : public test::ExecutableTest {
 protected:
  // Runs one tool and returns its structured content. The generation is fetched for each call, so
  // a switch of organisation in between cannot leave a stale one.
  Json call(const std::string& server, const std::string& tool, const Json& args) {
    const std::uint64_t generation = invoke_ok("account_generation_cmd").get<std::uint64_t>();
    const Json result = invoke_ok("mcp_call_tool_cmd", {{"serverId", server},
                                                        {"name", tool},
                                                        {"arguments", args},
                                                        {"expectedAccountGeneration", generation}});
    // A tool reports its own failure inside an otherwise successful command answer, so invoke_ok
    // alone would not notice it.
    EXPECT_FALSE(result.value("isError", false)) << tool << ": " << result.dump();
    // Without structured content this is null, and the callers' at() then throws instead of
    // passing unnoticed.
    return result.value("structuredContent", Json());
  }
};

TEST_F(MediaListingsEndToEnd, TheFiveToolsAnswer) {
  start_instance();
  const Json org = invoke_ok("create_org", {{"name", "Studio"}});
  const std::string org_id = org.at("id");
  const std::uint64_t generation = invoke_ok("account_generation_cmd").get<std::uint64_t>();
  (void)invoke_ok("switch_active_org_cmd", {{"orgId", org_id}, {"expectedAccountGeneration", generation}});
  const Json project = invoke_ok("create_project", {{"title", "Vases"}, {"orgId", org_id}});
  const std::string project_id = project.at("id");

  const Json workspaces = call("zorv-media", "list_workspaces", Json::object());
  // Other workspaces may be listed as well, so the new one is looked up by its id; if it is absent
  // the flag stays false and the whole listing is printed.
  bool listed = false;
  for (const Json& w : workspaces.at("workspaces")) {
    if (w.at("id") != org_id) continue;
    // The size is compared before the first project is indexed, because indexing an empty constant
    // array is undefined.
    listed = w.at("displayName") == "Studio" && w.at("projects").size() == 1 &&
             w["projects"][0].at("id") == project_id && w["projects"][0].at("name") == "Vases";
  }
  EXPECT_TRUE(listed) << workspaces.dump();

  const Json models = call("zorv-media", "list_models", Json::object());
  EXPECT_EQ(models.at("route"), "looks");
  EXPECT_FALSE(models.at("chatModels").empty());

  const Json techniques = call("zorv-media", "search_techniques", {{"query", "light"}});
  EXPECT_EQ(techniques.at("total"), 0);

  // Signed out, the feedback is kept in a local file and not uploaded. The answer gives the file's
  // path, and its first line must hold the message as JSON.
  const Json feedback = call("zorv-media", "submit_feedback", {{"kind", "bug"}, {"message", "hard to grab"}});
  EXPECT_EQ(feedback.at("recorded"), true);
  EXPECT_EQ(feedback.at("uploaded"), false);
  std::ifstream lines(feedback.at("path").get<std::string>());
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(Json::parse(line).at("message"), "hard to grab");

  (void)call("zorv-design", "record_agent_read", {{"fileId", project_id}});
  // The answer to the write carries both counters, so the read recorded just before shows up here
  // as reads 1 beside writes 1.
  const Json activity = call("zorv-design", "record_agent_write", {{"fileId", project_id}});
  EXPECT_EQ(activity.at("fileId"), project_id);
  EXPECT_EQ(activity.at("activity").at("reads"), 1);
  EXPECT_EQ(activity.at("activity").at("writes"), 1);
}

}  // namespace
}  // namespace zorv::app
