// The generation-run checkpoint commands through the dispatcher: the stored bytes, the guard at
// the sent or the current generation, and a stale generation that touches no file.
#include "app/gen_checkpoint_commands.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Calls the checkpoint commands in process and compares their answers with the file they keep in
// the project's folder. SetUp() arranges the organisation, makes the folder of project p1 and
// registers the commands on the harness's dispatcher, so each test starts with a project that has
// no checkpoint yet. file() names the path the commands are expected to use, which lets a test
// look at the bytes without going through the load command.
class GenCheckpointCommandsTest : public test::OrgFixture {
 protected:
  void SetUp() override {
    arrange("o1");
    fs::create_directories(registry::project_dir_path("p1"));
    register_gen_checkpoint_commands(harness.dispatcher());
  }
  fs::path file() const {
    return registry::project_dir_path("p1") / "gen_run_checkpoint.json";
  }
  test::CommandHarness harness;
};

TEST_F(GenCheckpointCommandsTest, SaveLoadAndClearThroughTheChannel) {
  const Json p1 = {{"projectId", "p1"}};
  // A project without a checkpoint is no error: the load answers null. That differs from p9 at the
  // end of this test, for which no folder was made and the load fails.
  EXPECT_EQ(harness.call("gen_run_checkpoint_load_cmd", p1).text, "null");
  const auto saved = harness.call(
      "gen_run_checkpoint_save_cmd",
      {{"projectId", "p1"}, {"checkpoint", {{"runId", "r1"}, {"quoteId", "q1"}, {"n", 1}}}});
  EXPECT_EQ(saved.text, "true");
  std::ifstream in(file(), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // The keys come out sorted because the argument was built as a Json, whose objects are ordered
  // by key; the file is indented by two spaces and has no final newline.
  EXPECT_EQ(bytes.str(), "{\n  \"n\": 1,\n  \"quoteId\": \"q1\",\n  \"runId\": \"r1\"\n}");
  EXPECT_EQ(harness.call("gen_run_checkpoint_load_cmd", p1).text,
            R"({"n":1,"quoteId":"q1","runId":"r1"})");

  // A generation from before a sign-out: refused, the file as it was.
  for (const char* name : {"gen_run_checkpoint_load_cmd", "gen_run_checkpoint_save_cmd",
                           "gen_run_checkpoint_clear_cmd"}) {
    SCOPED_TRACE(name);
    // One argument object serves all three commands. The run and quote ids match the stored
    // checkpoint, so for the clear only the generation, one below the current, is left as a ground
    // for refusal.
    const auto a = harness.call(name, {{"projectId", "p1"},
                                       {"checkpoint", Json::object()},
                                       {"expectedRunId", "r1"},
                                       {"expectedQuoteId", "q1"},
                                       {"expectedAccountGeneration", kGeneration - 1}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value.value("kind", ""), "config");
    EXPECT_TRUE(fs::exists(file()));
  }

  const Json clear = {{"projectId", "p1"}, {"expectedRunId", "r1"}, {"expectedQuoteId", "q1"},
                      {"expectedAccountGeneration", kGeneration}};
  // True means a file was removed. The same call again finds nothing and answers false rather than
  // failing.
  EXPECT_EQ(harness.call("gen_run_checkpoint_clear_cmd", clear).text, "true");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(harness.call("gen_run_checkpoint_clear_cmd", clear).text, "false");
  EXPECT_FALSE(harness.call("gen_run_checkpoint_load_cmd", {{"projectId", "p9"}}).ok);
}

TEST_F(GenCheckpointCommandsTest, TheCheckpointKeepsTheKeyOrderItWasSentIn) {
  // Sent as raw text, since a Json built here would sort the keys before the command saw them.
  // Neither "runId", "zeta", "alpha" nor the nested "b", "a" is in sorted order, so sorting at any
  // depth would show.
  const auto saved = harness.call_text(
      "gen_run_checkpoint_save_cmd",
      R"({"projectId":"p1","checkpoint":{"runId":"r1","zeta":{"b":1,"a":[{"y":2,"x":1}]},"alpha":0}})");
  EXPECT_EQ(saved.text, "true");
  std::ifstream in(file(), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), R"({
  "runId": "r1",
  "zeta": {
    "b": 1,
    "a": [
      {
        "y": 2,
        "x": 1
      }
    ]
  },
  "alpha": 0
})");
  EXPECT_EQ(harness.call("gen_run_checkpoint_load_cmd", {{"projectId", "p1"}}).text,
            R"({"runId":"r1","zeta":{"b":1,"a":[{"y":2,"x":1}]},"alpha":0})");
}

}  // namespace
}  // namespace zorv::app
