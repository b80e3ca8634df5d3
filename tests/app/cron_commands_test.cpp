// The scheduled job commands through the dispatcher: the answers' compact JSON, a create twice
// with one input, the inputs' readers refusing an argument (missing, mistyped, repeated members)
// before any job operation runs, the patch's null zone and empty patch, the fire log's limits,
// deletes and gets of unknown ids.

#include "app/cron_commands.hpp"

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/time.hpp"
#include "cron/cron_store.hpp"
#include "cron/fire_registry.hpp"
#include "cron/schedule.hpp"
#include "cron/scheduler.hpp"
#include "agent/scheduled_turn.hpp"
#include "platform/runtime.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "registry/project_store.hpp"
#include "types/registry.hpp"

namespace zorv::app::cron_commands_test {
namespace {

using Json = nlohmann::json;

// Five-field cron, every Friday at 17:30 in New York. Its expected next fire depends on the frozen
// clock of the fixture, so changing the expression, the zone or the clock means recomputing the
// `next_fire_at` checked below.
constexpr const char* kInput =
    R"({"name":"Weekly digest","prompt":"Summarise the week","schedule":{"kind":"cron","expr":"30 17 * * 5"},"timezone":"America/New_York","scope_id":"project-1","thread_id":"reports"})";

// Runs the commands by name through a dispatcher against the real job file under a temporary data
// root. The clock and the system zone are process-wide, so the constructor swaps in fixed ones and
// the destructor puts the old ones back. Tests look at both sides of a call: the JSON answered,
// and the job file at `cron::store_path()`.
class CronCommandsTest : public test::TempRootTest {
 protected:
  CronCommandsTest() {
    previous_clock_ = set_clock(clock_);
    // A job without its own timezone is reckoned in the system zone. Pinning it to Tokyo keeps
    // those results the same on every machine, and well away from UTC, so a mix-up of the two
    // would show.
    previous_zone_ = cron::replace_system_zone("Asia/Tokyo");
    // Registered fires live in the process rather than in the data root, so one left by an earlier
    // test has to be dropped here.
    cron::reset_fire_registry_for_testing();
    register_cron_commands(harness_.dispatcher());
    // The projects the jobs are scoped to.
    types::Registry reg;
    // `kInput` is scoped to `project-1`, the shorter inputs to `s`. A test that creates a job
    // under another scope should add its project here as well.
    for (const char* id : {"project-1", "s"}) {
      types::Project p;
      p.id = id;
      p.title = id;
      p.created_at = p.updated_at = "2030-01-01T00:00:00+00:00";
      reg.projects.push_back(p);
    }
    registry::save_registry_unchecked(reg);
  }
  // Without this, later tests in the same process would keep running on the frozen clock and Tokyo
  // time.
  ~CronCommandsTest() override {
    set_clock(previous_clock_);
    cron::replace_system_zone(previous_zone_);
  }

  // Uses EXPECT rather than ASSERT because the function returns a value. A failed call is
  // therefore recorded and its answer still handed back, so the checks that follow may fail as a
  // consequence.
  Json ok(const std::string& name, const std::string& args) {
    const auto a = harness_.call_text(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.value;
  }
  // As the command channel hands the call over (a repeated member is seen only there).
  test::CommandAnswer refused(const std::string& name, const std::string& args) {
    // `call_sent` instead of `call_text` matters for inputs such as `{"name":"n","name":"m"}`,
    // whose repeated member has to reach the command unparsed.
    auto a = harness_.call_sent(name, args);
    EXPECT_FALSE(a.ok) << name << ": " << a.text;
    return a;
  }
  std::string store_bytes() { return test::slurp(cron::store_path()); }

  // Set by its initializer, so it already exists when the constructor body passes it to
  // `set_clock`. 2030-03-01 is a Friday, and 10:00 UTC is 05:00 in New York and 19:00 in Tokyo;
  // the expected times in the tests follow from these.
  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(*timefmt::parse_rfc3339("2030-03-01T10:00:00Z"));
  std::shared_ptr<Clock> previous_clock_;
  std::optional<std::string> previous_zone_;
  test::CommandHarness harness_;
};

TEST_F(CronCommandsTest, CreatingTwiceAnswersTheSameJobTheSecondTimeDeduped) {
  // The raw text is kept next to the parsed value because the order of members can only be checked
  // on the text: comparing parsed objects ignores it.
  const auto first = harness_.call_text("cron_create_cmd", std::string(R"({"input":)") + kInput + "}");
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_TRUE(first.text.starts_with(R"({"job":{"id":")")) << first.text;
  EXPECT_TRUE(first.text.ends_with(R"(},"deduped":false})")) << first.text;
  const Json job = first.value["job"];
  EXPECT_EQ(job["thread_id"], "reports");
  // The clock stands at Friday 05:00 in New York, so the 17:30 of the same day is still ahead. New
  // York is five hours behind UTC on 1 March, before summer time starts, which gives 22:30 UTC.
  EXPECT_EQ(job["next_fire_at"], "2030-03-01T22:30:00+00:00");
  // A created job answers without these two members at all, rather than with null or false. The
  // list below does carry `running`.
  EXPECT_FALSE(job.contains("pending_fire"));
  EXPECT_FALSE(job.contains("running"));

  const Json second = ok("cron_create_cmd", std::string(R"({"input":)") + kInput + "}");
  EXPECT_EQ(second["deduped"], true);
  // The whole job is compared, so a repeated create may not change the id, the timestamps or the
  // next fire.
  EXPECT_EQ(second["job"], job);

  const auto list = harness_.call_text("cron_list_cmd", "{}");
  ASSERT_TRUE(list.ok);
  // One row after two creates shows that the second one added nothing to the store.
  ASSERT_EQ(list.value.size(), 1U);
  EXPECT_EQ(list.value[0]["id"], job["id"]);
  EXPECT_EQ(list.value[0]["running"], false);
  EXPECT_EQ(list.value[0]["watch_count"], 0);
  // Pins the tail of a list row: an empty `fire_log` is still written out, and the two members
  // that the list adds, `running` and `watch_count`, come last.
  EXPECT_TRUE(list.text.ends_with(R"("fire_log":[],"running":false,"watch_count":0}])")) << list.text;
}

TEST_F(CronCommandsTest, InputsThatDoNotReadAreRefusedBeforeAnyJobOperation) {
  // Each row breaks one rule of reading: a required field left out, a number for an object, a
  // repeated member, an unknown schedule kind, a string for a boolean. The last row sends an
  // array, whose first place is the name, so the number 1 is refused as not being a string.
  const struct {
    const char* command;
    std::string args;
    std::string reason;
  } cases[] = {
      {"cron_create_cmd",
       R"({"input":{"name":"n","prompt":"p","schedule":{"kind":"cron","expr":"* * * * *"}}})",
       "invalid args `input` for command `cron_create_cmd`: missing field `scope_id`"},
      {"cron_create_cmd", R"({"input":5})",
       "invalid args `input` for command `cron_create_cmd`: invalid type: integer `5`, expected "
       "struct CronJobInput"},
      {"cron_create_cmd",
       R"({"input":{"name":"n","name":"m","prompt":"p","schedule":{"kind":"cron","expr":"* * * * *"},"scope_id":"s"}})",
       "invalid args `input` for command `cron_create_cmd`: duplicate field `name`"},
      {"cron_create_cmd",
       R"({"input":{"name":"n","prompt":"p","schedule":{"kind":"hourly"},"scope_id":"s"}})",
       "invalid args `input` for command `cron_create_cmd`: unknown variant `hourly`"},
      // The patch of an id that names no job: the reader answers, not the operation.
      {"cron_patch_cmd", R"({"id":"nope","patch":{"enabled":"yes"}})",
       "invalid args `patch` for command `cron_patch_cmd`: invalid type: string \"yes\", expected "
       "a boolean"},
      {"cron_patch_cmd", R"({"id":"nope","patch":[1]})",
       "invalid args `patch` for command `cron_patch_cmd`: invalid type: integer `1`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    const auto a = refused(c.command, c.args);
    // A refusal that is a bare JSON string is compared unquoted; in its raw text the inner quotes
    // of `"yes"` would be escaped and the prefix would not match.
    const std::string text = a.value.is_string() ? a.value.get<std::string>() : a.text;
    // Only the beginning is compared, so anything the reader adds after the reason does not matter
    // here.
    EXPECT_TRUE(text.starts_with(c.reason)) << c.args << "\n  got: " << text;
  }
  // The file not existing at all is stronger than an empty job list: none of the refused calls got
  // as far as writing a store.
  EXPECT_FALSE(std::filesystem::exists(cron::store_path()));
}

TEST_F(CronCommandsTest, ANullThreadIsGeneralAndPatchesRemoveTheZoneOrOnlyTouchTheTime) {
  // `thread_id` is sent as null, which is accepted and stored as the thread `general`.
  const Json created = ok("cron_create_cmd",
                          R"({"input":{"name":"n","prompt":"p","schedule":{"kind":"cron","expr":"0 9 * * *"},"timezone":"Europe/Berlin","scope_id":"s","thread_id":null}})");
  const Json job = created["job"];
  EXPECT_EQ(job["thread_id"], "general");
  const std::string id = job["id"];

  // In a patch, null and absent differ: null removes the zone, while a member left out keeps its
  // value, as the empty patch further down shows. With the zone gone the 09:00 schedule moves from
  // Berlin to the system zone, and since it is already 19:00 in Tokyo, today's run has passed.
  const Json local = ok("cron_patch_cmd", R"({"id":")" + id + R"(","patch":{"timezone":null}})");
  EXPECT_FALSE(local.contains("timezone"));
  EXPECT_TRUE(local["humanized"].get<std::string>().ends_with(" (system time)")) << local;
  // 09:00 in Tokyo is 00:00 UTC: the next is tomorrow's.
  EXPECT_EQ(local["next_fire_at"], "2030-03-02T00:00:00+00:00");

  // The clock moves only when told to. Without these five seconds the new `updated_at` would equal
  // the old one and the check could not tell whether the empty patch touched it.
  clock_->advance(std::chrono::seconds(5));
  const Json touched = ok("cron_patch_cmd", R"({"id":")" + id + R"(","patch":{}})");
  // Starting from the earlier answer and changing one member proves that nothing else moved,
  // `next_fire_at` included.
  Json expected = local;
  expected["updated_at"] = "2030-03-01T10:00:05+00:00";
  EXPECT_EQ(touched, expected);
  // The array form of a patch: [name, prompt, schedule, timezone, enabled], trailing ones left off.
  const Json renamed = ok("cron_patch_cmd", R"({"id":")" + id + R"(","patch":["renamed"]})");
  EXPECT_EQ(renamed["name"], "renamed");
  // Reading the job back gives exactly what the patch answered, so the answer reflects the stored
  // job.
  EXPECT_EQ(ok("cron_get_cmd", R"({"id":")" + id + R"("})"), renamed);
}

TEST_F(CronCommandsTest, TheFireLogAnswersNewestFirstWithinItsLimit) {
  const std::string id = ok("cron_create_cmd", std::string(R"({"input":)") + kInput + "}")["job"]["id"];
  // The log is filled by editing the job file directly, which needs no scheduler and gives fires
  // with known ids.
  auto store = cron::load_store(cron::store_path());
  ASSERT_TRUE(store);
  // Records are appended oldest first, as `fire-00000000`, `fire-00000001` and `fire-00000002`;
  // the command has to reverse them.
  for (int i = 0; i < 3; ++i)
    store->jobs[0].fire_log.push_back(cron::FireRecord{
        .id = "fire-0000000" + std::to_string(i), .fired_at = "2030-03-01T10:00:00+00:00",
        .finished_at = "2030-03-01T10:00:01+00:00", .duration_ms = 1000, .outcome = "ok"});
  // The edited store must be on disk before the next command, since the copy held here is private
  // to the test.
  ASSERT_TRUE(cron::write_store(cron::store_path(), *store));

  const auto all = harness_.call_text("cron_runs_cmd", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(all.ok) << all.text;
  ASSERT_EQ(all.value.size(), 3U);
  EXPECT_EQ(all.value[0]["id"], "fire-00000002");
  EXPECT_EQ(all.value[2]["id"], "fire-00000000");
  // `delivered` and `manual` were not set on the records, yet they are answered as false instead
  // of being left out.
  EXPECT_TRUE(all.text.starts_with(
      R"([{"id":"fire-00000002","fired_at":"2030-03-01T10:00:00+00:00","finished_at":"2030-03-01T10:00:01+00:00","duration_ms":1000,"outcome":"ok","delivered":false,"manual":false},)"))
      << all.text;
  // A limit of 0 means no records, not no limit. Null behaves like an absent limit and gives all
  // three.
  EXPECT_EQ(ok("cron_runs_cmd", R"({"id":")" + id + R"(","limit":0})"), Json::array());
  EXPECT_EQ(ok("cron_runs_cmd", R"({"id":")" + id + R"(","limit":1})").size(), 1U);
  EXPECT_EQ(ok("cron_runs_cmd", R"({"id":")" + id + R"(","limit":null})").size(), 3U);
}

TEST_F(CronCommandsTest, UnknownIdsAreNotFoundOrNotDeleted) {
  const auto got = refused("cron_get_cmd", R"({"id":"abc12345"})");
  EXPECT_EQ(got.value["kind"], "client");
  // The parentheses around the `Json` are needed: the preprocessor splits macro arguments at
  // commas that stand only inside braces.
  EXPECT_EQ(got.value["detail"], (Json{{"code", 404}, {"message", "cron_not_found: no job \"abc12345\"."}}));
  EXPECT_EQ(refused("cron_runs_cmd", R"({"id":"abc12345"})").value["detail"]["code"], 404);
  EXPECT_EQ(refused("cron_patch_cmd", R"({"id":"abc12345","patch":{}})").value["detail"]["code"], 404);
  // Deleting is the exception among the unknown-id calls: it succeeds and answers false, where
  // get, runs and patch refuse with 404.
  EXPECT_EQ(ok("cron_delete_cmd", R"({"id":"abc12345"})"), false);
  // None of these calls, the delete and the patch included, may create a job file when they find
  // no job.
  EXPECT_FALSE(std::filesystem::exists(cron::store_path()));

  const std::string id = ok("cron_create_cmd", std::string(R"({"input":)") + kInput + "}")["job"]["id"];
  EXPECT_EQ(ok("cron_delete_cmd", R"({"id":")" + id + R"("})"), true);
  EXPECT_EQ(ok("cron_list_cmd", "{}"), Json::array());
}

TEST_F(CronCommandsTest, RunNowStartsAManualFireAndAnswersItsId) {
  const std::string id = ok("cron_create_cmd", std::string(R"({"input":)") + kInput + "}")["job"]["id"];
  // Without a scheduler in this process there is nothing to run the fire.
  EXPECT_EQ(refused("cron_run_now_cmd", R"({"id":")" + id + R"("})").value["kind"], "config");
  // A refused start must leave no `pending_fire` mark on the stored job.
  EXPECT_FALSE(cron::load_store(cron::store_path())->jobs.at(0).pending_fire);

  runtime::Runtime rt{runtime::RuntimeOptions{1}};
  // The scheduler is given the address of a local, so the lines at the end of the test have to run
  // before `rt` goes out of scope.
  cron::attach_runtime_for_testing(&rt);
  // Replaces the agent's turn with one that returns an empty success at once, so the fire ends by
  // itself without any model.
  cron::set_fire_turn_runner_for_testing(
      [](const cron::CronJob&, std::string_view, std::string_view,
         std::shared_ptr<agent::FireOutput>, std::shared_ptr<std::atomic<bool>>)
          -> std::expected<cron::FireTurn, AppError> { return cron::FireTurn{}; });
  const auto started = harness_.call_text("cron_run_now_cmd", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(started.ok) << started.text;
  EXPECT_TRUE(started.text.starts_with(R"({"status":"started","fireId":"fire-)")) << started.text;
  const std::string fire_id = started.value["fireId"];
  // The command answers when the fire has started, not when it has ended, so the log is polled. A
  // load that fails during the polling counts as not yet.
  EXPECT_TRUE(test::eventually([&] {
    auto s = cron::load_store(cron::store_path());
    return s && !s->jobs.at(0).fire_log.empty();
  }));
  const auto job = cron::load_store(cron::store_path())->jobs.at(0);
  // The id answered at the start is the one under which the finished fire is logged, so a caller
  // can match the two.
  EXPECT_EQ(job.fire_log.at(0).id, fire_id);
  EXPECT_TRUE(job.fire_log.at(0).manual);
  // With the runtime attached an unknown id gives 404, so this refusal is no longer the `config`
  // one from above.
  EXPECT_EQ(refused("cron_run_now_cmd", R"({"id":"nosuch00"})").value["detail"]["code"], 404);
  // The runtime stops first, so that no fire is left running when its turn runner is taken away
  // and the scheduler state is reset.
  rt.shutdown();
  cron::set_fire_turn_runner_for_testing({});
  cron::reset_scheduler_for_testing();
}

TEST_F(CronCommandsTest, WatchCommandsAddListAndRemoveAndRefuseAnInputThatDoesNotRead) {
  // Adding a watch takes only `job_id`: with the camel-case `jobId` the field counts as missing,
  // although the remove command at the end accepts that spelling. A negative timeout is refused
  // while reading, before the unknown fire could be noticed.
  struct Refusal {
    std::string args;
    std::string reason;
  } refusals[] = {
      {R"({"input":{"jobId":"fire-0000abcd","pattern":"x"}})",
       "invalid args `input` for command `cron_watch_add_cmd`: missing field `job_id`"},
      {R"({"input":{"job_id":"fire-0000abcd","job_id":"fire-0000abcd","pattern":"x"}})",
       "invalid args `input` for command `cron_watch_add_cmd`: duplicate field `job_id`"},
      {R"({"input":{"job_id":"fire-0000abcd","quiet_timeout_ms":-1,"pattern":"x"}})",
       "invalid args `input` for command `cron_watch_add_cmd`: invalid value: integer `-1`"},
  };
  for (const auto& c : refusals) {
    const auto a = refused("cron_watch_add_cmd", c.args);
    const std::string text = a.value.is_string() ? a.value.get<std::string>() : a.text;
    EXPECT_TRUE(text.starts_with(c.reason)) << c.args << "\n  got: " << text;
  }
  // Neither the refused reads nor their order may leave a job file behind.
  EXPECT_FALSE(std::filesystem::exists(cron::store_path()));
  // Read, then refused by the operation with its status.
  const auto gone = refused("cron_watch_add_cmd", R"({"input":{"job_id":"fire-0000abcd","pattern":"x"}})");
  EXPECT_EQ(gone.value["detail"], (Json{{"code", 404},
                                        {"message", "watch_target_gone: no live or recent fire \"fire-0000abcd\"."}}));

  // Puts a fire in the registry by hand, so that the same id refused just above becomes a valid
  // target. The handle names the scope and thread that the watch will take over.
  cron::register_fire("fire-0000abcd", std::make_shared<cron::FireHandle>(cron::FireHandle{
                                           "job-1", "project-1", "reports",
                                           std::make_shared<agent::FireOutput>(),
                                           std::make_shared<std::atomic<bool>>(false)}));
  const auto added = harness_.call_text(
      "cron_watch_add_cmd",
      R"({"input":{"job_id":"fire-0000abcd","patterns":["^FAILED","finished$"],"quiet_timeout_ms":60000}})");
  ASSERT_TRUE(added.ok) << added.text;
  EXPECT_TRUE(added.text.starts_with(R"({"id":"watch-)")) << added.text;
  // The input gave neither scope nor thread; `project-1` and `reports` come from the registered
  // fire. Both timestamps are the frozen clock, and the counters start at 0.
  EXPECT_TRUE(added.text.ends_with(
      R"(","job_id":"fire-0000abcd","scope_id":"project-1","thread_id":"reports","patterns":["^FAILED","finished$"],"quiet_timeout_ms":60000,"state":"active","created_at":"2030-03-01T10:00:00+00:00","last_activity_at":"2030-03-01T10:00:00+00:00","wake_count":0,"offset":0})"))
      << added.text;
  const std::string id = added.value["id"];
  // The array form by position: the fire's id, then a single pattern, which is stored as a list of
  // one.
  ok("cron_watch_add_cmd", R"({"input":["fire-0000abcd","y"]})");
  const Json listed = ok("cron_watch_list_cmd", "{}");
  ASSERT_EQ(listed.size(), 2U);
  // Watches are listed in the order they were added, and a row equals the answer of its add.
  EXPECT_EQ(listed[0], added.value);
  EXPECT_EQ(listed[1]["patterns"], Json::array({"y"}));

  // Without a key nothing is removed and the count is 0; an empty request must not clear every
  // watch.
  const auto none = harness_.call_text("cron_watch_remove_cmd", "{}");
  EXPECT_EQ(none.text, "0");
  // With both keys only the id counts.
  EXPECT_EQ(harness_.call_text("cron_watch_remove_cmd", R"({"id":")" + id + R"(","jobId":"fire-0000abcd"})").text, "1");
  // Two watches were on this fire. The call above removed one by its id, so removing by fire finds
  // just the other and answers 1; had the earlier call also used `jobId`, it would have answered 2
  // and this one 0.
  EXPECT_EQ(harness_.call_text("cron_watch_remove_cmd", R"({"jobId":"fire-0000abcd"})").text, "1");
  EXPECT_EQ(ok("cron_watch_list_cmd", "{}"), Json::array());
}

}  // namespace
}  // namespace zorv::app::cron_commands_test
