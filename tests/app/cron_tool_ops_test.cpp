// The zorv-cron tools over the scheduler's own operations, wired as start-up wires them, through
// the built-in tool dispatcher on a private data root: a job created, deduplicated, patched, run
// by hand with a watch on its fire, its fire log read, the watch removed and the job deleted,
// with the job file holding what the tools answered and the scheduler's refusals reaching the
// model unchanged.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/scheduled_turn.hpp"
#include "app/services.hpp"
#include "cron/cron_store.hpp"
#include "cron/fire_registry.hpp"
#include "cron/scheduler.hpp"
#include "json/json.hpp"
#include "media_tools/cron_tools.hpp"
#include "media_tools/install.hpp"
#include "platform/runtime.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/temp_root.hpp"
#include "tools/dispatch.hpp"
#include "tools/resolve_project.hpp"

namespace zorv::app::cron_tool_ops_test {
namespace {

using Json = nlohmann::json;

// Wires the tools to the real scheduler and replaces only the agent's turn. That turn blocks on
// `hold_`, so a test can look at a fire in flight for as long as it needs and then let it end with
// `release()`. The helpers go through the tool dispatcher, while `stored()` reads the job file, so
// answers can be compared with what was written.
class CronToolOps : public test::TempRootTest {
 protected:
  CronToolOps() {
    // Scheduler and registry are process-wide; clearing them comes first so that nothing from an
    // earlier test meets the runner and runtime set below.
    cron::reset_scheduler_for_testing();
    cron::reset_fire_registry_for_testing();
    // The fire's turn prints one line, then waits until the test lets it answer.
    cron::set_fire_turn_runner_for_testing(
        [this](const cron::CronJob&, std::string_view, std::string_view,
               std::shared_ptr<agent::FireOutput> output,
               std::shared_ptr<std::atomic<bool>> stop) -> std::expected<cron::FireTurn, AppError> {
          // Written before the wait, so the output already has a line while the fire is held.
          output->append("variant 1 rendered\n");
          std::unique_lock lock(mu_);
          while (hold_ && !stop->load()) cv_.wait_for(lock, std::chrono::milliseconds(5));
          // Reached either after `release()` or when the stop flag is set. The flag has no tie to
          // `cv_`, which is why the loop above wakes every 5 ms instead of waiting for a
          // notification alone.
          return cron::FireTurn{.text = "Three variants rendered.", .model = std::nullopt, .tool_outcomes = std::nullopt};
        });
    cron::attach_runtime_for_testing(&rt_);
    first_party_mcp::install_media_tools_handlers();
    install_cron_tool_ops();
  }
  ~CronToolOps() override {
    // The order matters: a turn still waiting has to be let go before the runtime is shut down,
    // and the runner may be cleared only after that, as its lambda captures this fixture.
    release();
    rt_.shutdown();
    cron::set_fire_turn_runner_for_testing({});
    cron::reset_scheduler_for_testing();
    cron::reset_fire_registry_for_testing();
    first_party_mcp::cron_tools::set_cron_ops({});
    first_party_mcp::reset_handler_families();
    first_party_mcp::set_session_file(std::nullopt);
  }

  void release() {
    // The flag changes under the same mutex the turn holds while testing it, so the change cannot
    // slip between its test and its wait.
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

  Json result(const char* tool, Json args) {
    // The account generation is read at each call, so the request carries the current one.
    // `value()` throws if the dispatcher itself fails; a tool that refuses still gives a result,
    // marked with `isError`.
    return first_party_mcp::call_tool_at_with_design_context("zorv-cron", tool, std::move(args),
                                                             account_boundary::generation(), std::nullopt)
        .value();
  }
  Json ok(const char* tool, Json args) {
    const Json r = result(tool, std::move(args));
    // Success is recognised by `isError` being absent, not by its being false.
    EXPECT_FALSE(r.contains("isError")) << tool << ": " << r.dump();
    return r["structuredContent"];
  }
  std::string refusal(const char* tool, Json args) {
    const Json r = result(tool, std::move(args));
    EXPECT_EQ(r.value("isError", false), true) << tool;
    // The text of a refused call is itself a JSON document, so it is parsed once more to reach the
    // message the model gets.
    return Json::parse(r["content"][0]["text"].get<std::string>())["message"];
  }
  // A store that cannot be loaded reads as an empty one, which lets tests index or count without
  // unwrapping.
  cron::CronStore stored() { return cron::load_store(cron::store_path()).value_or(cron::CronStore{}); }

  // Members are destroyed in reverse order, so `mu_` and `cv_` go before `rt_`. The turn uses
  // both, which is why the destructor body shuts the runtime down explicitly instead of leaving it
  // to the member.
  runtime::Runtime rt_{runtime::RuntimeOptions{1}};
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = true;
};

TEST_F(CronToolOps, AJobsLifeThroughTheToolsOverTheScheduler) {
  const std::string project = registry::create_project_inner("Harbour", std::nullopt, false).id;
  // The create below names no scope, so the job takes this session file as its `scope_id`.
  first_party_mcp::set_session_file(project);
  // Two values here are meant to be changed on the way in: the interval of 1000 ms lies below the
  // minimum and is stored as 60000, and the padded `tz` is trimmed and stored as `timezone`.
  const Json create = {{"name", "Nightly variants"},
                       {"prompt", "Render three variants of the hero look"},
                       {"schedule", {{"kind", "every_ms"}, {"ms", 1000}}},
                       {"tz", " Europe/Berlin "}};

  const Json created = ok("cron_create", create);
  EXPECT_EQ(created["deduped"], false);
  const Json job = created["job"];
  const std::string id = job["id"];
  EXPECT_EQ(job["scope_id"], project);
  EXPECT_EQ(job["timezone"], "Europe/Berlin");
  EXPECT_EQ(job["schedule"], (Json{{"kind", "every_ms"}, {"ms", 60000}}));  // raised to the floor
  ASSERT_EQ(stored().jobs.size(), 1U);
  // The tool answers the stored job in full, not a summary of it.
  EXPECT_EQ(json::to_value(stored().jobs[0]), job);

  // The same raw input finds the existing job even though that was stored with a raised interval
  // and a trimmed zone.
  const Json again = ok("cron_create", create);
  EXPECT_EQ(again["deduped"], true);
  EXPECT_EQ(again["job"]["id"], id);
  EXPECT_EQ(stored().jobs.size(), 1U);

  // The null has to survive the tool layer as an explicit null: dropped on the way, it would mean
  // "leave the zone alone".
  const Json patched = ok("cron_patch", {{"id", id}, {"name", "Hero variants"}, {"timezone", nullptr}})["job"];
  EXPECT_EQ(patched["name"], "Hero variants");
  EXPECT_FALSE(patched.contains("timezone"));
  EXPECT_EQ(json::to_value(stored().jobs.at(0)), patched);

  // Tools without required arguments accept null in place of an object.
  const Json listed = ok("cron_list", nullptr);
  EXPECT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["jobs"][0]["name"], "Hero variants");

  // The id is sent with spaces around it and must be trimmed before the lookup.
  const Json started = ok("cron_run_now", {{"id", " " + id + " "}});
  EXPECT_EQ(started["status"], "started");
  EXPECT_EQ(started["jobId"], id);
  const std::string fire_id = started["fireId"];
  EXPECT_EQ(fire_id.rfind("fire-", 0), 0U);
  // The first fire is still held by the runner, so the second start is certain to meet it. The
  // message uses the patched name.
  EXPECT_EQ(refusal("cron_run_now", {{"id", id}}),
            "already_running: job \"Hero variants\" has a fire in flight.");

  // `jobId` takes the id of the fire here, not that of the job. Both pattern forms may be sent
  // together: the list comes first, then the single one, trimmed.
  const Json watch = ok("watch_add", {{"jobId", fire_id}, {"patterns", {"^variant"}}, {"pattern", " rendered$ "}})["watch"];
  EXPECT_EQ(watch["job_id"], fire_id);
  EXPECT_EQ(watch["patterns"], (Json{"^variant", "rendered$"}));
  EXPECT_EQ(watch["scope_id"], project);  // the fire's job gave it
  const Json watches = ok("watch_list", nullptr);
  EXPECT_EQ(watches["count"], 1);
  EXPECT_EQ(watches["watches"][0], watch);
  EXPECT_EQ(json::to_value(stored().watches.at(0)), watch);

  // From here the fire can end. Everything above relied on its being in flight.
  release();
  // The log entry appears some time after the release, so the tool is asked again until it shows
  // one run.
  ASSERT_TRUE(test::eventually([&] { return ok("cron_runs", {{"id", id}})["count"] == 1; }));
  // A limit far above the number of runs is accepted and simply gives what there is.
  const Json runs = ok("cron_runs", {{"id", id}, {"limit", 500}});
  EXPECT_EQ(runs["runs"][0]["id"], fire_id);
  EXPECT_EQ(runs["runs"][0]["manual"], true);
  EXPECT_EQ(runs["runs"][0]["outcome"], "ok");
  EXPECT_EQ(ok("cron_runs", {{"id", id}, {"limit", 0}}), (Json{{"count", 0}, {"runs", Json::array()}}));
  EXPECT_EQ(ok("cron_get", {{"id", id}})["job"]["fire_log"], runs["runs"]);

  // The id decides alone: the other key names a fire that has no watch, and still one watch is
  // removed.
  EXPECT_EQ(ok("watch_remove", {{"id", watch["id"]}, {"job_id", "fire-00000000"}}), (Json{{"removed", 1}}));
  EXPECT_EQ(ok("watch_list", nullptr)["count"], 0);

  EXPECT_EQ(ok("cron_delete", {{"id", id}}), (Json{{"deleted", true}}));
  // Deleting again is no error; it answers false, so a repeated call does no harm.
  EXPECT_EQ(ok("cron_delete", {{"id", id}}), (Json{{"deleted", false}}));
  EXPECT_TRUE(stored().jobs.empty());
  // The same id that worked before is now refused, with the scheduler's own wording.
  EXPECT_EQ(refusal("cron_get", {{"id", id}}), "cron_not_found: no job \"" + id + "\".");
  EXPECT_EQ(ok("cron_list", nullptr), (Json{{"count", 0}, {"jobs", Json::array()}}));
}

TEST_F(CronToolOps, TheSchedulersChecksReachTheModelAndNothingIsWritten) {
  const Json base = {{"name", "n"}, {"prompt", "p"}, {"scope_id", "p1"}};
  // Copies `base` and lays the extra members over it, so each call differs from a valid request in
  // the schedule and, at most, the zone.
  auto with = [&](Json extra) {
    Json a = base;
    for (const auto& [k, v] : extra.items()) a[k] = v;
    return a;
  };
  // `0 2 * *` has four fields; the message counts them and names the five expected.
  EXPECT_EQ(refusal("cron_create", with({{"schedule", {{"kind", "cron"}, {"expr", "0 2 * *"}}}})),
            "invalid_cron: expected a 5-field expression (minute hour day-of-month month day-of-week), got 4 field(s).");
  // The schedule is valid this time, so only the zone can be the cause of the refusal.
  EXPECT_EQ(refusal("cron_create", with({{"schedule", {{"kind", "cron"}, {"expr", "0 2 * * *"}}}, {"timezone", "Mars/Base"}})),
            "invalid_timezone: \"Mars/Base\" is not an IANA timezone name (e.g. \"Europe/Berlin\").");
  EXPECT_EQ(refusal("watch_add", {{"job_id", "fire-00000001"}, {"pattern", "x"}}),
            "watch_target_gone: no live or recent fire \"fire-00000001\".");
  // The refused creates and the refused watch may leave no entry behind.
  EXPECT_TRUE(stored().jobs.empty());
  EXPECT_TRUE(stored().watches.empty());
}

}  // namespace
}  // namespace zorv::app::cron_tool_ops_test
