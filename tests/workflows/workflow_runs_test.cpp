// The workflow run history: the cap of 100, newest-first listing, the reading rules of a run,
// the event after the write only, and racing appends.
#include "workflows/workflow_runs.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "registry/projects.hpp"
#include "support/temp_root.hpp"

namespace zorv::workflows {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Each test works on the project "p1" in a temporary root. The events sent by append() are
// collected here, so that tests can count them and look at the last one.
class WorkflowRunsTest : public zorv::test::TempRootTest {
 protected:
  void SetUp() override { fs::create_directories(registry::project_dir_path("p1")); }
  fs::path file() const { return registry::project_dir_path("p1") / "workflow-runs.json"; }
  // The id is set by hand, so that the tests can name the runs they expect.
  static WorkflowRun run(const std::string& id) {
    WorkflowRun r = WorkflowRun::make("user", "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:01.000Z", 1000);
    r.id = id;
    return r;
  }
  void append(WorkflowRun r) {
    // The payload is dumped and parsed again to turn ordered JSON into the plain type used for
    // comparing.
    append_run("p1", std::move(r), [this](std::string_view event, const nlohmann::ordered_json& p) {
      events.push_back({std::string(event), Json::parse(p.dump())});
    });
  }
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(WorkflowRunsTest, KeepsTheNewestHundredAndListsNewestFirst) {
  EXPECT_TRUE(list_runs("p1", std::nullopt).empty());
  // Runs r0 to r100 are one more than the cap, so r0 drops out and the list goes from r100 down to
  // r1.
  for (int i = 0; i < 101; ++i) append(run("r" + std::to_string(i)));
  const std::vector<WorkflowRun> all = list_runs("p1", std::nullopt);
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().id, "r100");
  EXPECT_EQ(all.back().id, "r1");
  // A limit of 0 gives nothing, while no limit at all gives the whole history.
  EXPECT_TRUE(list_runs("p1", 0).empty());
  EXPECT_EQ(list_runs("p1", 3).size(), 3u);
  // The append that pushes out the oldest run sends its event like the others.
  ASSERT_EQ(events.size(), 101u);
  EXPECT_EQ(events.back().first, "zorv://workflow-run");
  EXPECT_EQ(events.back().second["projectId"], "p1");
  EXPECT_EQ(events.back().second["run"]["id"], "r100");
}

TEST_F(WorkflowRunsTest, OptionalKeysAreLeftOutAndNullReadsAsAbsent) {
  WorkflowRun r = run("a1");
  r.nodes.push_back({"n1", std::nullopt, "prompt", "ok", std::nullopt});
  EXPECT_EQ(to_json(r).dump(),
            R"({"id":"a1","kind":"ad_hoc","trigger":"user","started_at":"2026-01-01T00:00:00.000Z",)"
            R"("finished_at":"2026-01-01T00:00:01.000Z","duration_ms":1000,"status":"ok",)"
            R"("nodes":[{"node_id":"n1","kind":"prompt","status":"ok"}]})");
  Json value = Json::parse(to_json(r).dump());
  // A null for an optional key and an unknown key must both leave the run equal to the one
  // written.
  value["agent_name"] = nullptr;
  value["extra"] = 1;
  auto read = run_from_json(value);
  ASSERT_TRUE(read) << read.error().what();
  EXPECT_EQ(*read, r);

  struct Case {
    const char* name;
    Json patch;
  };
  for (const Case& c : {Case{"nodes missing", {{"nodes", nullptr}}},
                        Case{"duration as text", {{"duration_ms", "5"}}},
                        Case{"negative duration", {{"duration_ms", -1}}},
                        Case{"status missing", {{"status", nullptr}}},
                        Case{"label a number", {{"nodes", {{{"node_id", "n"}, {"status", "ok"}, {"label", 3}}}}}}}) {
    SCOPED_TRACE(c.name);
    Json bad = value;
    for (const auto& [k, v] : c.patch.items()) {
      // A null in the patch stands for removing the key.
      if (v.is_null()) bad.erase(k);
      else bad[k] = v;
    }
    EXPECT_FALSE(run_from_json(bad));
  }
}

TEST_F(WorkflowRunsTest, UnreadableHistoryFallsBackToItsBackup) {
  append(run("r1"));
  append(run("r2"));  // backs up the history holding r1
  // This is valid JSON, but the run lacks required keys. One bad run makes the whole file
  // unreadable, and the backup from before the second append knows only r1.
  std::ofstream(file(), std::ios::trunc) << R"({"runs":[{"id":"x"}]})";
  const std::vector<WorkflowRun> runs = list_runs("p1", std::nullopt);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].id, "r1");
}

TEST_F(WorkflowRunsTest, FailedWriteSendsNoEvent) {
  fs::create_directories(file());  // a folder where the history should be
  EXPECT_THROW(append(run("r1")), AppError);
  EXPECT_TRUE(events.empty());
}

TEST_F(WorkflowRunsTest, RacingAppendsLoseNothing) {
  std::vector<std::thread> threads;
  // Four threads with ten runs each stay below the cap of 100, so a missing run can only be a lost
  // write. The callback is null because the threads must not share the unguarded event list.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i)
        append_run("p1", run("t" + std::to_string(t) + "-" + std::to_string(i)), nullptr);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(list_runs("p1", std::nullopt).size(), 40u);
}

}  // namespace
}  // namespace zorv::workflows
