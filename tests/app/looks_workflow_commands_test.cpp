// The looks graph and recommended-workflow commands through the dispatcher: the stored bytes,
// the save's guard (unknown project, account change), unguarded reads and the workflow path.
#include "app/looks_workflow_commands.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/command_harness.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Commands are called by name through a dispatcher, and their effects are checked in the replies
// and in the files below the project's folder. Saving a graph or appending a run needs a known
// project, and a graph save is also refused during an account transition. The load of a graph has
// neither condition: it answers null when nothing is stored. The recommended workflow is looked up
// by path under the data root.
class LooksWorkflowCommandsTest : public test::OrgFixture {
 protected:
  void SetUp() override {
    arrange("o1");
    fs::create_directories(registry::project_dir_path("p1"));
    register_looks_workflow_commands(harness.dispatcher());
  }
  test::CommandHarness harness;
};

TEST_F(LooksWorkflowCommandsTest, GraphSavesUnderTheGuardAndLoadsFreely) {
  EXPECT_EQ(harness.call("looks_graph_load_cmd", {{"projectId", "p1"}}).text, "null");
  const auto saved = harness.call("looks_graph_save_cmd",
                                  {{"projectId", "p1"}, {"graph", {{"nodes", Json::array()}}}});
  EXPECT_EQ(saved.text, "null");
  std::ifstream in(registry::project_dir_path("p1") / "looks_graph.json", std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // The file is indented by two spaces and has no newline at its end, while the load answers the
  // same graph in compact form.
  EXPECT_EQ(bytes.str(), "{\n  \"nodes\": []\n}");
  EXPECT_EQ(harness.call("looks_graph_load_cmd", {{"projectId", "p1"}}).text, R"({"nodes":[]})");

  // The refused save must not create the project's folder as a side effect; loading from the same
  // unknown id is not an error.
  const auto ghost =
      harness.call("looks_graph_save_cmd", {{"projectId", "ghost"}, {"graph", Json::object()}});
  EXPECT_FALSE(ghost.ok);
  EXPECT_EQ(harness.call("looks_graph_load_cmd", {{"projectId", "ghost"}}).text, "null");
  EXPECT_FALSE(fs::exists(registry::projects_dir() / "ghost"));

  {
    // The transition lasts as long as this object, so the inner block sets its length. The load
    // still gives the earlier graph, which shows that the value 1 was not stored.
    auto transition = account_boundary::begin_transition();
    EXPECT_FALSE(
        harness.call("looks_graph_save_cmd", {{"projectId", "p1"}, {"graph", 1}}).ok);
    EXPECT_EQ(harness.call("looks_graph_load_cmd", {{"projectId", "p1"}}).text,
              R"({"nodes":[]})");
  }
}

TEST_F(LooksWorkflowCommandsTest, TheGraphKeepsTheKeyOrderItWasSentIn) {
  // The arguments go in as raw text because nlohmann::json sorts object keys: built as Json,
  // "z","a" would already be "a","z" before the command saw it.
  const auto saved = harness.call_text(
      "looks_graph_save_cmd",
      R"({"graph":{"nodes":[{"id":"n1","type":"look","data":{"z":1,"a":2}}],"edges":[]},"projectId":"p1"})");
  ASSERT_EQ(saved.text, "null");
  std::ifstream in(registry::project_dir_path("p1") / "looks_graph.json", std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), R"({
  "nodes": [
    {
      "id": "n1",
      "type": "look",
      "data": {
        "z": 1,
        "a": 2
      }
    }
  ],
  "edges": []
})");
  EXPECT_EQ(harness.call("looks_graph_load_cmd", {{"projectId", "p1"}}).text,
            R"({"nodes":[{"id":"n1","type":"look","data":{"z":1,"a":2}}],"edges":[]})");
}

TEST_F(LooksWorkflowCommandsTest, RecommendedWorkflowOnceSomethingExists) {
  EXPECT_EQ(harness.call("recommended_workflow_cmd", Json::object()).text, "null");
  const fs::path file = fsutil::data_root() / "workflows" / "z-image-turbo.json";
  // The check is for existence alone, so this directory is enough and its path is the answer.
  fs::create_directories(file);  // a folder of that name counts
  const auto found = harness.call("recommended_workflow_cmd", Json::object());
  ASSERT_TRUE(found.ok);
  EXPECT_EQ(found.value, file.string());
}

TEST_F(LooksWorkflowCommandsTest, RunsAppendUnderTheGuardAndAMalformedRunReadsNothing) {
  // agent_name is null here and is left out of the listed run, and the listed keys follow a fixed
  // order rather than the sorted one of this object.
  const Json run = {{"id", "r1"},          {"kind", "ad_hoc"},
                    {"trigger", "user"},   {"started_at", "2026-01-01T00:00:00.000Z"},
                    {"finished_at", "x"},  {"duration_ms", 5},
                    {"status", "ok"},      {"agent_name", nullptr},
                    {"nodes", Json::array()}};
  ASSERT_EQ(harness.call("append_workflow_run_cmd", {{"projectId", "p1"}, {"run", run}}).text,
            "null");
  EXPECT_EQ(harness.call("list_workflow_runs_cmd", {{"projectId", "p1"}}).text,
            R"([{"id":"r1","kind":"ad_hoc","trigger":"user","started_at":"2026-01-01T00:00:00.000Z",)"
            R"("finished_at":"x","duration_ms":5,"status":"ok","nodes":[]}])");
  // A limit of 0 means no runs, not an unlimited list.
  EXPECT_EQ(harness.call("list_workflow_runs_cmd", {{"projectId", "p1"}, {"limit", 0}}).text, "[]");

  // Refused by the reader before the handler: the unknown project is not even looked up.
  Json broken = run;
  broken.erase("status");
  const auto refused =
      harness.call("append_workflow_run_cmd", {{"projectId", "ghost"}, {"run", broken}});
  EXPECT_FALSE(refused.ok);
  // The project is unknown as well, so an error without "not found" shows that the missing status
  // was noticed first.
  EXPECT_EQ(refused.text.find("not found"), std::string::npos) << refused.text;
  // The complete run gets past the reader and is refused for its project, again without creating a
  // folder.
  const auto ghost = harness.call("append_workflow_run_cmd", {{"projectId", "ghost"}, {"run", run}});
  EXPECT_FALSE(ghost.ok);
  EXPECT_FALSE(fs::exists(registry::projects_dir() / "ghost"));
}

}  // namespace
}  // namespace zorv::app
