// The zorv-cron tool handlers over a recording fake of the scheduler seam: the exact input
// record each handler builds from the agent's arguments (aliases, trimming, the three states of a
// patched zone, the scope default from the active file, patterns in order, integers only when
// they are non-negative JSON integers), every refusal's text byte for byte, the scheduler's own
// errors passed through, the answers with their notes and counts, and the tools answering that
// the scheduler's operation is not installed, without calling anything, while the seam is empty.
#include "media_tools/cron_tools.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/json.hpp"
#include "media_tools/install.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/temp_root.hpp"
#include "tools/dispatch.hpp"
#include "tools/resolve_project.hpp"

namespace zorv::first_party_mcp::cron_tools::cron_tools_test {
namespace {

using Json = nlohmann::json;
using cron::Schedule;

// The refusals as the model must read them: U+2014 and U+2026 spelled as their UTF-8 bytes.
constexpr const char* kEm = "\xE2\x80\x94";
constexpr const char* kEll = "\xE2\x80\xA6";

std::string missing_job_id_text() {
  return std::string("missing_id: pass the job id (\"id\") ") + kEm + " cron_list shows every job.";
}
const std::string kMissingWatchId =
    "missing_id: pass a watch \"id\", or a \"job_id\" to detach every watch on that stream.";
const std::string kMissingName = "missing_name: give the job a short name (\"Nightly variants\").";
const std::string kMissingPrompt =
    "missing_prompt: the prompt is what the background turn executes on every fire.";
const std::string kMissingSchedule =
    "missing_schedule: pass \"schedule\" as {\"kind\":\"cron\",\"expr\":\"0 9 * * 1\"}, "
    "{\"kind\":\"every_ms\",\"ms\":3600000} or {\"kind\":\"fire_at\",\"at\":\"<RFC3339>\"}.";
std::string invalid_schedule(const std::string& reader_text) {
  return "invalid_schedule: " + reader_text + " " + kEm + " expected {\"kind\":\"cron\",\"expr\":" +
         kEll + "} (5 fields), {\"kind\":\"every_ms\",\"ms\":" + kEll +
         "} (60000 minimum) or {\"kind\":\"fire_at\",\"at\":" + kEll + "} (RFC3339).";
}
const std::string kInvalidTimezone =
    "invalid_timezone: pass an IANA name (\"Europe/Berlin\") or null to reset to system time.";
const std::string kEmptyPatch =
    "empty_patch: pass at least one of name, prompt, schedule, timezone, enabled.";
std::string missing_stream_text() {
  return std::string("missing_job_id: pass the stream to watch (\"job_id\") ") + kEm +
         " a fire id from cron_run_now, or a design session id (ds-" + kEll + ").";
}

Schedule cron_at(std::string expr) { return Schedule{Schedule::Cron{std::move(expr)}}; }
Schedule every(std::uint64_t ms) { return Schedule{Schedule::EveryMs{ms}}; }
Schedule once(std::string at) { return Schedule{Schedule::FireAt{std::move(at)}}; }

const Json kNightly = {{"kind", "cron"}, {"expr", "0 2 * * *"}};

// What a failed call threw: kind, status (Client only) and bare text.
struct Refusal {
  std::string kind;
  int status = 0;
  std::string text;
  bool operator==(const Refusal&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Refusal& r) {
  return os << r.kind << " " << r.status << " " << r.text;
}

Refusal refusal_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    if (const auto* c = e.get<app_error::Client>()) return {e.kind(), c->status, c->text};
    return {e.kind(), 0, e.message()};
  }
  return {"none", 0, ""};
}
Refusal client400(std::string text) { return {"client", 400, std::move(text)}; }

cron::CronJob job_named(std::string id, std::string name) {
  cron::CronJob j;
  j.id = std::move(id);
  j.name = std::move(name);
  j.prompt = "Render three variants";
  j.schedule = cron_at("0 2 * * *");
  j.enabled = true;
  j.scope_id = "p1";
  j.thread_id = "general";
  j.content_hash = std::string(64, 'a');
  j.humanized = "At 02:00 (system time)";
  j.created_at = "2030-03-01T10:00:00+00:00";
  j.updated_at = j.created_at;
  return j;
}

cron::FireRecord fire_record(std::string id) {
  return cron::FireRecord{.id = std::move(id),
                          .fired_at = "2030-03-01T10:00:00+00:00",
                          .finished_at = "2030-03-01T10:00:05+00:00",
                          .duration_ms = 5000,
                          .outcome = "ok",
                          .detail = std::nullopt,
                          .delivered = true,
                          .manual = false};
}

cron::WatchRecord watch_record(std::string job_id, std::vector<std::string> patterns) {
  cron::WatchRecord w;
  w.id = "watch-0000000a";
  w.job_id = std::move(job_id);
  w.scope_id = "p1";
  w.thread_id = "general";
  w.patterns = std::move(patterns);
  w.quiet_timeout_ms = 180000;
  w.state = "active";
  w.created_at = "2030-03-01T10:00:00+00:00";
  w.last_activity_at = w.created_at;
  return w;
}

// Records every call and the exact record it was given; answers with small fixed records, or
// throws `fail` when it is set.
class CronToolsTest : public test::TempRootTest {
 protected:
  CronToolsTest() { set_cron_ops(recording_ops()); }
  ~CronToolsTest() override {
    set_cron_ops({});
    set_session_file(std::nullopt);
    reset_handler_families();
  }

  void maybe_fail() const {
    if (fail) throw *fail;
  }

  CronOps recording_ops() {
    CronOps ops;
    ops.create_job = [this](const cron::CronJobInput& in) {
      calls.push_back("create_job");
      create_input = in;
      maybe_fail();
      return cron::CreatedJob{job_named("job-1", in.name), deduped};
    };
    ops.get_job = [this](std::string_view id) {
      calls.push_back("get_job");
      id_arg = std::string(id);
      maybe_fail();
      return job_named(std::string(id), "Nightly variants");
    };
    ops.list_jobs = [this] {
      calls.push_back("list_jobs");
      maybe_fail();
      return std::vector<cron::CronJobView>{{job_named("job-1", "a"), true, 2},
                                            {job_named("job-2", "b"), false, 0}};
    };
    ops.job_runs = [this](std::string_view id, std::optional<std::uint64_t> limit) {
      calls.push_back("job_runs");
      id_arg = std::string(id);
      limit_arg = limit;
      maybe_fail();
      return std::vector<cron::FireRecord>{fire_record("fire-00000002"), fire_record("fire-00000001")};
    };
    ops.patch_job = [this](std::string_view id, const cron::CronPatchInput& patch) {
      calls.push_back("patch_job");
      id_arg = std::string(id);
      patch_input = patch;
      maybe_fail();
      return job_named(std::string(id), "patched");
    };
    ops.delete_job = [this](std::string_view id) {
      calls.push_back("delete_job");
      id_arg = std::string(id);
      maybe_fail();
      return delete_answer;
    };
    ops.run_now = [this](std::string_view id) {
      calls.push_back("run_now");
      id_arg = std::string(id);
      maybe_fail();
      return std::string("fire-0000beef");
    };
    ops.watch_add = [this](const cron::WatchAddInput& in) {
      calls.push_back("watch_add");
      watch_input = in;
      maybe_fail();
      return watch_record(in.job_id, in.patterns.value_or(std::vector<std::string>{}));
    };
    ops.list_watches = [this] {
      calls.push_back("list_watches");
      maybe_fail();
      return std::vector<cron::WatchRecord>{watch_record("fire-00000001", {"done$"})};
    };
    ops.watch_remove = [this](const std::optional<std::string>& id,
                              const std::optional<std::string>& job_id) {
      calls.push_back("watch_remove");
      remove_id = id;
      remove_stream = job_id;
      maybe_fail();
      return std::size_t{3};
    };
    return ops;
  }

  std::vector<std::string> calls;
  std::optional<AppError> fail;
  bool deduped = false;
  bool delete_answer = true;
  std::optional<cron::CronJobInput> create_input;
  std::optional<cron::CronPatchInput> patch_input;
  std::optional<cron::WatchAddInput> watch_input;
  std::string id_arg;
  std::optional<std::uint64_t> limit_arg;
  std::optional<std::string> remove_id;
  std::optional<std::string> remove_stream;
};

Json with(Json base, const Json& extra) {
  for (const auto& [k, v] : extra.items()) base[k] = v;
  return base;
}

// ---- cron_create

TEST_F(CronToolsTest, CreateBuildsTheJobInputFromTrimmedTextsAndTheirAliases) {
  const Json base = {{"name", "  Nightly variants "},
                     {"prompt", "\tRender three variants of the hero look\n"},
                     {"schedule", kNightly},
                     {"scope_id", " p9 "}};
  struct Case {
    const char* name;
    Json extra;
    Schedule schedule;
    std::optional<std::string> timezone;
    std::string scope;
    std::optional<std::string> thread;
  };
  const std::vector<Case> cases = {
      {"timezone trimmed", {{"timezone", " Europe/Berlin "}}, cron_at("0 2 * * *"), "Europe/Berlin", "p9", {}},
      {"tz when timezone is absent", {{"tz", "Europe/Berlin"}}, cron_at("0 2 * * *"), "Europe/Berlin", "p9", {}},
      {"a numeric timezone is not used", {{"timezone", 5}}, cron_at("0 2 * * *"), std::nullopt, "p9", {}},
      {"tz after a numeric timezone", {{"timezone", 5}, {"tz", "Asia/Tokyo"}}, cron_at("0 2 * * *"), "Asia/Tokyo", "p9", {}},
      {"tz after a blank timezone", {{"timezone", "  "}, {"tz", " Asia/Tokyo"}}, cron_at("0 2 * * *"), "Asia/Tokyo", "p9", {}},
      {"timezone wins over tz", {{"timezone", "UTC"}, {"tz", "Asia/Tokyo"}}, cron_at("0 2 * * *"), "UTC", "p9", {}},
      {"scopeId when scope_id is blank", {{"scope_id", " "}, {"scopeId", " p7 "}}, cron_at("0 2 * * *"), {}, "p7", {}},
      {"scope_id wins over scopeId", {{"scopeId", "p7"}}, cron_at("0 2 * * *"), {}, "p9", {}},
      {"thread trimmed", {{"thread_id", " reports "}}, cron_at("0 2 * * *"), {}, "p9", "reports"},
      {"a thread that is not text is none", {{"thread_id", 3}}, cron_at("0 2 * * *"), {}, "p9", {}},
      // The scheduler raises it to its floor; the tool passes what it was given.
      {"an interval below the floor", {{"schedule", {{"kind", "every_ms"}, {"ms", 1000}}}}, every(1000), {}, "p9", {}},
      {"a one-shot as written", {{"schedule", {{"kind", "fire_at"}, {"at", "2031-01-01T08:00:00+01:00"}}}},
       once("2031-01-01T08:00:00+01:00"), {}, "p9", {}},
      {"other schedule keys are ignored",
       {{"schedule", {{"expr", "*/5 * * * *"}, {"kind", "cron"}, {"ms", 4}, {"additional", true}}}},
       cron_at("*/5 * * * *"), {}, "p9", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    create_input.reset();
    (void)h_cron_create(with(base, c.extra));
    ASSERT_TRUE(create_input);
    EXPECT_EQ(create_input->name, "Nightly variants");
    EXPECT_EQ(create_input->prompt, "Render three variants of the hero look");
    EXPECT_EQ(create_input->schedule, c.schedule);
    EXPECT_EQ(create_input->timezone, c.timezone);
    EXPECT_EQ(create_input->scope_id, c.scope);
    EXPECT_EQ(create_input->thread_id, c.thread);
  }
}

TEST_F(CronToolsTest, CreateRefusesInOrderAndCallsNothing) {
  const Json ok = {{"name", "n"}, {"prompt", "p"}, {"schedule", kNightly}, {"scope_id", "p1"}};
  struct Case {
    const char* name;
    Json args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no name before anything else", {{"prompt", 1}}, kMissingName},
      {"a blank name", with(ok, {{"name", " \n"}}), kMissingName},
      {"a name that is not text", with(ok, {{"name", 12}}), kMissingName},
      {"no prompt before the schedule", {{"name", "n"}}, kMissingPrompt},
      {"no schedule key", {{"name", "n"}, {"prompt", "p"}, {"scope_id", "p1"}}, kMissingSchedule},
      {"a null schedule", with(ok, {{"schedule", nullptr}}),
       invalid_schedule("invalid type: null, expected internally tagged enum Schedule")},
      {"a negative interval", with(ok, {{"schedule", {{"kind", "every_ms"}, {"ms", -1}}}}),
       invalid_schedule("invalid value: integer `-1`, expected u64")},
      {"an unknown kind", with(ok, {{"schedule", {{"kind", "hourly"}}}}),
       invalid_schedule("unknown variant `hourly`, expected one of `cron`, `every_ms`, `fire_at`")},
      {"a cron without its expression", with(ok, {{"schedule", {{"kind", "cron"}}}}),
       invalid_schedule("missing field `expr`")},
      {"a schedule that is text", with(ok, {{"schedule", "0 2 * * *"}}),
       invalid_schedule("invalid type: string \"0 2 * * *\", expected internally tagged enum Schedule")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of([&] { (void)h_cron_create(c.args); }), client400(c.text));
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(CronToolsTest, CreateScopesToTheActiveFileOrFailsWithTheProjectResolversError) {
  const Json args = {{"name", "n"}, {"prompt", "p"}, {"schedule", kNightly}};
  EXPECT_EQ(refusal_of([&] { (void)h_cron_create(args); }),
            (Refusal{"config", 0, "No file to act on: pass fileId, call open_file first, or create a project in Zorv."}));
  EXPECT_TRUE(calls.empty());

  const std::string older = registry::create_project_inner("Harbour", std::nullopt, false).id;
  const std::string newer = registry::create_project_inner("Lighthouse", std::nullopt, false).id;
  set_session_file(older);
  (void)h_cron_create(args);
  EXPECT_EQ(create_input->scope_id, older);
  (void)h_cron_create(with(args, {{"fileId", newer}}));
  EXPECT_EQ(create_input->scope_id, newer);
  (void)h_cron_create(with(args, {{"scopeId", "brain:client-1"}, {"fileId", newer}}));
  EXPECT_EQ(create_input->scope_id, "brain:client-1");
}

TEST_F(CronToolsTest, CreateAnswersTheJobWithTheNoteOfItsDedupeFlag) {
  const Json args = {{"name", "Nightly variants"}, {"prompt", "p"}, {"schedule", kNightly}, {"scope_id", "p1"}};
  const Json fresh = h_cron_create(args);
  EXPECT_EQ(fresh, (Json{{"job", json::to_value(job_named("job-1", "Nightly variants"))},
                         {"deduped", false},
                         {"note", std::string("Job scheduled durably (it survives restarts). Each fire runs a "
                                              "fresh background agent turn and posts its report to the owning "
                                              "chat thread; do not poll ") +
                                      kEm + " use cron_runs to review past fires, or watch_add on a fire id to be woken."}}));
  deduped = true;
  const Json again = h_cron_create(args);
  EXPECT_EQ(again["deduped"], true);
  EXPECT_EQ(again["note"], std::string("An identical job already exists ") + kEm +
                               " this is that job, not a duplicate. It fires on its own schedule in the "
                               "background and reports to the owning chat thread; do not poll it.");
  EXPECT_EQ(again["job"], fresh["job"]);
}

// ---- cron_patch

TEST_F(CronToolsTest, PatchBuildsOnlyWhatWasGivenWithTheZonesThreeStates) {
  using Zone = std::optional<std::optional<std::string>>;
  const Zone untouched;
  const Zone reset = std::optional<std::string>{};
  const auto set = [](std::string z) { return Zone{std::optional<std::string>{std::move(z)}}; };
  struct Case {
    const char* name;
    Json args;
    std::optional<std::string> pname;
    std::optional<std::string> prompt;
    std::optional<Schedule> schedule;
    Zone zone;
    std::optional<bool> enabled;
  };
  const std::vector<Case> cases = {
      {"enabled false alone pauses", {{"enabled", false}}, {}, {}, {}, untouched, false},
      {"enabled true", {{"enabled", true}, {"name", 4}}, {}, {}, {}, untouched, true},
      {"name and prompt trimmed", {{"name", " New "}, {"prompt", " Do it "}, {"enabled", "true"}}, "New", "Do it", {}, untouched, {}},
      {"a null timezone resets", {{"timezone", nullptr}}, {}, {}, {}, reset, {}},
      {"a zone text sets it trimmed", {{"timezone", " Europe/Berlin "}}, {}, {}, {}, set("Europe/Berlin"), {}},
      {"a null tz resets without timezone", {{"tz", nullptr}}, {}, {}, {}, reset, {}},
      {"tz sets without timezone", {{"tz", "Asia/Tokyo"}}, {}, {}, {}, set("Asia/Tokyo"), {}},
      {"timezone decides over tz", {{"timezone", nullptr}, {"tz", "Asia/Tokyo"}}, {}, {}, {}, reset, {}},
      {"timezone decides over a bad tz", {{"timezone", "UTC"}, {"tz", 5}}, {}, {}, {}, set("UTC"), {}},
      {"a schedule below the floor", {{"schedule", {{"kind", "every_ms"}, {"ms", 1000}}}}, {}, {}, every(1000), untouched, {}},
      {"everything", {{"name", "a"}, {"prompt", "b"}, {"schedule", kNightly}, {"timezone", "UTC"}, {"enabled", false}},
       "a", "b", cron_at("0 2 * * *"), set("UTC"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    patch_input.reset();
    const Json out = h_cron_patch(with({{"id", " job-1 "}}, c.args));
    EXPECT_EQ(out, (Json{{"job", json::to_value(job_named("job-1", "patched"))}}));
    EXPECT_EQ(id_arg, "job-1");
    ASSERT_TRUE(patch_input);
    EXPECT_EQ(patch_input->name, c.pname);
    EXPECT_EQ(patch_input->prompt, c.prompt);
    EXPECT_EQ(patch_input->schedule, c.schedule);
    EXPECT_EQ(patch_input->timezone, c.zone);
    EXPECT_EQ(patch_input->enabled, c.enabled);
  }
}

TEST_F(CronToolsTest, PatchRefusesInOrderAndCallsNothing) {
  struct Case {
    const char* name;
    Json args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no id before anything else", {{"schedule", nullptr}, {"timezone", 5}}, missing_job_id_text()},
      {"a blank id", {{"id", "  "}, {"enabled", true}}, missing_job_id_text()},
      {"enabled as text is nothing to change", {{"id", "j"}, {"enabled", "false"}}, kEmptyPatch},
      {"blank name and prompt are nothing to change", {{"id", "j"}, {"name", " "}, {"prompt", ""}}, kEmptyPatch},
      {"no change at all", {{"id", "j"}}, kEmptyPatch},
      {"a null schedule", {{"id", "j"}, {"schedule", nullptr}},
       invalid_schedule("invalid type: null, expected internally tagged enum Schedule")},
      {"the schedule is checked before the zone", {{"id", "j"}, {"schedule", {{"kind", "every_ms"}, {"ms", -1}}}, {"timezone", 5}},
       invalid_schedule("invalid value: integer `-1`, expected u64")},
      {"an empty zone", {{"id", "j"}, {"timezone", ""}}, kInvalidTimezone},
      {"a numeric zone", {{"id", "j"}, {"timezone", 5}}, kInvalidTimezone},
      {"a boolean zone", {{"id", "j"}, {"timezone", false}, {"enabled", true}}, kInvalidTimezone},
      {"an array zone", {{"id", "j"}, {"timezone", Json::array({"UTC"})}}, kInvalidTimezone},
      {"an object tz", {{"id", "j"}, {"tz", {{"name", "UTC"}}}}, kInvalidTimezone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of([&] { (void)h_cron_patch(c.args); }), client400(c.text));
  }
  EXPECT_TRUE(calls.empty());
}

// ---- the id tools and the fire log

TEST_F(CronToolsTest, TheIdToolsPassTheTrimmedIdAndAnswerWithTheirKeys) {
  EXPECT_EQ(h_cron_get({{"id", " job-7 "}}), (Json{{"job", json::to_value(job_named("job-7", "Nightly variants"))}}));
  EXPECT_EQ(id_arg, "job-7");

  EXPECT_EQ(h_cron_delete({{"id", "job-7"}}), (Json{{"deleted", true}}));
  delete_answer = false;
  EXPECT_EQ(h_cron_delete({{"id", "nope"}}), (Json{{"deleted", false}}));
  EXPECT_EQ(id_arg, "nope");

  EXPECT_EQ(h_cron_run_now({{"id", "\tjob-7 "}}),
            (Json{{"status", "started"},
                  {"fireId", "fire-0000beef"},
                  {"jobId", "job-7"},
                  {"note", std::string("Manual fire started in the background ") + kEm +
                               " the schedule is untouched. The report lands in the owning chat thread "
                               "when the turn finishes; watch_add on this fire id to be woken on output, "
                               "exit or silence."}}));
  EXPECT_EQ(id_arg, "job-7");

  const Json listed = h_cron_list(Json::object());
  EXPECT_EQ(listed["count"], 2);
  EXPECT_EQ(listed["jobs"], json::to_value(std::vector<cron::CronJobView>{{job_named("job-1", "a"), true, 2},
                                                                          {job_named("job-2", "b"), false, 0}}));
  EXPECT_EQ(listed["jobs"][0]["running"], true);
  EXPECT_EQ(listed["jobs"][0]["watch_count"], 2);

  calls.clear();
  const std::vector<std::function<Json(const Json&)>> id_tools = {&h_cron_get, &h_cron_runs, &h_cron_patch,
                                                                  &h_cron_delete, &h_cron_run_now};
  for (const auto& tool : id_tools) {
    for (const Json& args : {Json::object(), Json{{"id", ""}}, Json{{"id", 7}}, Json{{"job_id", "job-1"}}}) {
      EXPECT_EQ(refusal_of([&] { (void)tool(args); }), client400(missing_job_id_text())) << args.dump();
    }
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(CronToolsTest, RunsPassTheLimitOnlyAsANonNegativeJsonInteger) {
  struct Case {
    const char* name;
    Json limit;  // null: no limit key
    std::optional<std::uint64_t> passed;
  };
  const std::vector<Case> cases = {
      {"no limit", nullptr, std::nullopt},
      {"zero", 0, 0},
      {"above the cap, for the scheduler to cut", 500, 500},
      {"a signed integer", Json(std::int64_t{7}), 7},
      {"text", "5", std::nullopt},
      {"negative", -1, std::nullopt},
      {"a fraction", 2.5, std::nullopt},
      {"a whole float", 3.0, std::nullopt},
      {"true", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json args = {{"id", " job-1 "}};
    if (!c.limit.is_null()) args["limit"] = c.limit;
    limit_arg = 99;
    const Json out = h_cron_runs(args);
    EXPECT_EQ(limit_arg, c.passed);
    EXPECT_EQ(id_arg, "job-1");
    EXPECT_EQ(out, (Json{{"count", 2},
                         {"runs", json::to_value(std::vector<cron::FireRecord>{fire_record("fire-00000002"),
                                                                                fire_record("fire-00000001")})}}));
  }
}

// ---- watches

TEST_F(CronToolsTest, WatchAddBuildsTheInputWithPatternsInOrderAndTheSingleOneLast) {
  struct Case {
    const char* name;
    Json args;
    std::string job_id;
    std::vector<std::string> patterns;
    std::optional<std::uint64_t> quiet;
    std::optional<std::string> scope;
    std::optional<std::string> thread;
  };
  const std::vector<Case> cases = {
      {"string items as they are, then the trimmed pattern",
       {{"job_id", " fire-00000001 "}, {"patterns", {"^error", 7, "", " padded "}}, {"pattern", "  done$  "}},
       "fire-00000001", {"^error", "", " padded ", "done$"}, {}, {}, {}},
      {"jobId when job_id is not text", {{"job_id", 4}, {"jobId", "fire-00000002"}, {"pattern", "x"}},
       "fire-00000002", {"x"}, {}, {}, {}},
      {"job_id wins over jobId", {{"job_id", "fire-1"}, {"jobId", "fire-2"}}, "fire-1", {}, {}, {}, {}},
      {"patterns that are not an array, a blank pattern",
       {{"job_id", "fire-1"}, {"patterns", "^error"}, {"pattern", "  "}}, "fire-1", {}, {}, {}, {}},
      {"a quiet time-out of zero, scope and thread trimmed",
       {{"job_id", "ds-abc"}, {"quiet_timeout_ms", 0}, {"scope_id", " p1 "}, {"thread_id", " t "}},
       "ds-abc", {}, 0, "p1", "t"},
      {"a large quiet time-out, for the scheduler to clamp", {{"job_id", "fire-1"}, {"quiet_timeout_ms", 7200000}},
       "fire-1", {}, 7200000, {}, {}},
      {"a negative quiet time-out", {{"job_id", "fire-1"}, {"quiet_timeout_ms", -5}}, "fire-1", {}, {}, {}, {}},
      {"a quiet time-out as text", {{"job_id", "fire-1"}, {"quiet_timeout_ms", "60000"}}, "fire-1", {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    watch_input.reset();
    const Json out = h_watch_add(c.args);
    ASSERT_TRUE(watch_input);
    EXPECT_EQ(watch_input->job_id, c.job_id);
    EXPECT_EQ(watch_input->patterns, c.patterns);
    EXPECT_EQ(watch_input->pattern, std::nullopt);
    EXPECT_EQ(watch_input->quiet_timeout_ms, c.quiet);
    EXPECT_EQ(watch_input->scope_id, c.scope);
    EXPECT_EQ(watch_input->thread_id, c.thread);
    EXPECT_EQ(out, (Json{{"watch", json::to_value(watch_record(c.job_id, c.patterns))},
                         {"note", "Watch attached. On a pattern match, stream exit, or quiet timeout the owning "
                                  "chat thread gets a low-trust note (max one wake per 60s); exit also completes "
                                  "the watch. watch_remove detaches it."}}));
  }

  calls.clear();
  for (const Json& args : {Json::object(), Json{{"job_id", " "}, {"jobId", 3}}, Json{{"id", "fire-1"}, {"pattern", "x"}}}) {
    EXPECT_EQ(refusal_of([&] { (void)h_watch_add(args); }), client400(missing_stream_text())) << args.dump();
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(CronToolsTest, WatchListAndRemoveWithTheIdBesideTheStream) {
  const Json listed = h_watch_list(nullptr);
  EXPECT_EQ(listed, (Json{{"count", 1},
                          {"watches", json::to_value(std::vector<cron::WatchRecord>{watch_record("fire-00000001", {"done$"})})}}));

  struct Case {
    const char* name;
    Json args;
    std::optional<std::string> id;
    std::optional<std::string> stream;
  };
  const std::vector<Case> cases = {
      {"id and job_id both passed, the scheduler keeps the id", {{"id", " watch-1 "}, {"job_id", " fire-1 "}}, "watch-1", "fire-1"},
      {"id alone", {{"id", "watch-1"}, {"job_id", ""}}, "watch-1", {}},
      {"jobId alone", {{"id", 5}, {"jobId", "fire-2"}}, {}, "fire-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h_watch_remove(c.args), (Json{{"removed", 3}}));
    EXPECT_EQ(remove_id, c.id);
    EXPECT_EQ(remove_stream, c.stream);
  }
  calls.clear();
  for (const Json& args : {Json::object(), Json{{"id", " "}, {"job_id", false}, {"jobId", ""}}}) {
    EXPECT_EQ(refusal_of([&] { (void)h_watch_remove(args); }), client400(kMissingWatchId)) << args.dump();
  }
  EXPECT_TRUE(calls.empty());
}

// ---- the scheduler's errors and the empty seam

TEST_F(CronToolsTest, TheSchedulersErrorsPassUnchanged) {
  struct Case {
    const char* name;
    AppError error;
    std::function<void()> call;
  };
  const Json create = {{"name", "n"}, {"prompt", "p"}, {"schedule", {{"kind", "cron"}, {"expr", "0 2 * *"}}}, {"scope_id", "p1"}};
  const std::vector<Case> cases = {
      {"not found", AppError::client(404, "cron_not_found: no job \"job-9\"."), [] { (void)h_cron_get({{"id", "job-9"}}); }},
      {"already running", AppError::client(409, "already_running: job \"Nightly\" has a fire in flight."),
       [] { (void)h_cron_run_now({{"id", "job-1"}}); }},
      {"a scheduler zone check", AppError::client(400, "invalid_timezone: \"Mars/Base\" is not an IANA timezone name (e.g. \"Europe/Berlin\")."),
       [] { (void)h_cron_patch({{"id", "job-1"}, {"timezone", "Mars/Base"}}); }},
      {"a cron check", AppError::client(400, "invalid_cron: expected a 5-field expression (minute hour day-of-month month day-of-week), got 4 field(s)."),
       [&create] { (void)h_cron_create(create); }},
      {"a pattern check", AppError::client(400, "invalid_pattern: \"^$\" has no literal to match (only anchors or empty alternatives)."),
       [] { (void)h_watch_add({{"job_id", "fire-1"}, {"pattern", "^$"}}); }},
      {"a config error", AppError::config("the scheduler is not running"), [] { (void)h_cron_list(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fail = c.error;
    Refusal expected = refusal_of([&] { throw c.error; });
    EXPECT_EQ(refusal_of(c.call), expected);
  }
}

TEST_F(CronToolsTest, AnEmptyMemberAnswersNotInstalledAndCallsNothing) {
  // Arguments that would otherwise pass the handler's checks.
  const std::vector<std::pair<const char*, Json>> tools = {
      {"cron_create", {{"name", "n"}, {"prompt", "p"}, {"schedule", kNightly}, {"scope_id", "p1"}}},
      {"cron_list", nullptr},
      {"cron_get", {{"id", "j"}}},
      {"cron_runs", {{"id", "j"}}},
      {"cron_patch", {{"id", "j"}, {"enabled", true}}},
      {"cron_delete", {{"id", "j"}}},
      {"cron_run_now", {{"id", "j"}}},
      {"watch_add", {{"job_id", "fire-1"}, {"pattern", "x"}}},
      {"watch_list", nullptr},
      {"watch_remove", {{"id", "w"}}},
  };
  const std::vector<std::function<void(CronOps&)>> clear_member = {
      [](CronOps& o) { o.create_job = nullptr; },  [](CronOps& o) { o.list_jobs = nullptr; },
      [](CronOps& o) { o.get_job = nullptr; },     [](CronOps& o) { o.job_runs = nullptr; },
      [](CronOps& o) { o.patch_job = nullptr; },   [](CronOps& o) { o.delete_job = nullptr; },
      [](CronOps& o) { o.run_now = nullptr; },     [](CronOps& o) { o.watch_add = nullptr; },
      [](CronOps& o) { o.list_watches = nullptr; }, [](CronOps& o) { o.watch_remove = nullptr; },
  };
  install_media_tools_handlers();
  auto call = [](const char* tool, const Json& args) {
    return call_tool_at_with_design_context("zorv-cron", tool, args, account_boundary::generation(), std::nullopt)
        .value();
  };
  const auto not_installed = [](const char* tool) {
    return Json{{"error", "tool_error"}, {"message", op_not_installed_text(tool)}};
  };
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto& [tool, args] = tools[i];
    SCOPED_TRACE(tool);
    // Only this tool's member is missing: the others stay installed and uncalled.
    CronOps ops = recording_ops();
    clear_member[i](ops);
    set_cron_ops(std::move(ops));
    EXPECT_FALSE(cron_ops_installed());
    calls.clear();
    const Json result = call(tool, args);
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(Json::parse(result["content"][0]["text"].get<std::string>()), not_installed(tool));
    EXPECT_TRUE(calls.empty());

    // With the member back the same call reaches its operation.
    set_cron_ops(recording_ops());
    EXPECT_TRUE(cron_ops_installed());
    const Json served = call(tool, args);
    EXPECT_FALSE(served.contains("isError")) << served.dump();
    EXPECT_EQ(calls.size(), 1U);
  }

  set_cron_ops({});
  calls.clear();
  for (const auto& [tool, args] : tools) {
    EXPECT_EQ(Json::parse(call(tool, args)["content"][0]["text"].get<std::string>()), not_installed(tool)) << tool;
  }
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace zorv::first_party_mcp::cron_tools::cron_tools_test
