/*
 * Translates scheduler tool calls into operations that another part of the process installs as a
 * set of callables. Each handler takes a snapshot of that set, requires its one operation, checks
 * the arguments, calls the operation and wraps the result as JSON. The shared slot is guarded by a
 * mutex held only while the pointer is copied or replaced, so operations run without it. Until
 * set_cron_ops has run, every tool answers with a configuration error. Exceptions from the
 * operations pass through to the caller.
 */
#include "media_tools/cron_tools.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/json.hpp"
#include "tools/dispatch.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"

namespace zorv::first_party_mcp::cron_tools {

namespace {

using Json = nlohmann::json;

// Used only to name the server in the not-installed answer.
constexpr std::string_view kServer = "zorv-cron";

constexpr const char* kMissingJobIdOfJob =
    "missing_id: pass the job id (\"id\") \u2014 cron_list shows every job.";
constexpr const char* kMissingIdOfWatch =
    "missing_id: pass a watch \"id\", or a \"job_id\" to detach every watch on that stream.";
constexpr const char* kMissingName = "missing_name: give the job a short name (\"Nightly variants\").";
constexpr const char* kMissingPrompt =
    "missing_prompt: the prompt is what the background turn executes on every fire.";
constexpr const char* kMissingSchedule =
    "missing_schedule: pass \"schedule\" as {\"kind\":\"cron\",\"expr\":\"0 9 * * 1\"}, "
    "{\"kind\":\"every_ms\",\"ms\":3600000} or {\"kind\":\"fire_at\",\"at\":\"<RFC3339>\"}.";
// Starts with a space because it is appended directly to the parser's own error text.
constexpr const char* kInvalidScheduleTail =
    " \u2014 expected {\"kind\":\"cron\",\"expr\":\u2026} (5 fields), "
    "{\"kind\":\"every_ms\",\"ms\":\u2026} (60000 minimum) or "
    "{\"kind\":\"fire_at\",\"at\":\u2026} (RFC3339).";
constexpr const char* kInvalidTimezone =
    "invalid_timezone: pass an IANA name (\"Europe/Berlin\") or null to reset to system time.";
constexpr const char* kEmptyPatch =
    "empty_patch: pass at least one of name, prompt, schedule, timezone, enabled.";
constexpr const char* kMissingStream =
    "missing_job_id: pass the stream to watch (\"job_id\") \u2014 a fire id from cron_run_now, "
    "or a design session id (ds-\u2026).";

constexpr const char* kCreatedNote =
    "Job scheduled durably (it survives restarts). Each fire runs a fresh background agent turn "
    "and posts its report to the owning chat thread; do not poll \u2014 use cron_runs to review "
    "past fires, or watch_add on a fire id to be woken.";
constexpr const char* kDedupedNote =
    "An identical job already exists \u2014 this is that job, not a duplicate. It fires on its own "
    "schedule in the background and reports to the owning chat thread; do not poll it.";
constexpr const char* kRunNowNote =
    "Manual fire started in the background \u2014 the schedule is untouched. The report lands in "
    "the owning chat thread when the turn finishes; watch_add on this fire id to be woken on "
    "output, exit or silence.";
constexpr const char* kWatchNote =
    "Watch attached. On a pattern match, stream exit, or quiet timeout the owning chat thread "
    "gets a low-trust note (max one wake per 60s); exit also completes the watch. watch_remove "
    "detaches it.";

// Guards the slot's pointer only; the set it points to is const and is never changed after it is
// published.
std::mutex& ops_mutex() {
  static std::mutex mu;
  return mu;
}

// Starts with an empty set rather than null, so a snapshot can be dereferenced before anything is
// installed. Use it only with ops_mutex held.
std::shared_ptr<const CronOps>& ops_slot() {
  static std::shared_ptr<const CronOps> slot = std::make_shared<const CronOps>();
  return slot;
}

// Returns a shared copy, which keeps the set alive for the caller even if set_cron_ops replaces it
// during the call.
std::shared_ptr<const CronOps> current_ops() {
  std::lock_guard lock(ops_mutex());
  return ops_slot();
}

// The operation, or the tool's not-installed answer when the seam leaves it empty.
template <class F> const F& require(const F& op, std::string_view tool) {
  // The reference handed back points into the set, so the caller must hold its snapshot until the
  // operation has returned. Handlers call this before reading arguments, so a missing operation is
  // reported ahead of any argument error.
  if (!op) throw AppError::config(op_not_installed_text(tool));
  return op;
}

AppError refused(std::string text) { return AppError::client(400, std::move(text)); }

// Shared by the tools that work on one existing job. Whether the id names a job is left to the
// operation.
std::string job_id_of(const Json& args) {
  auto id = arg_str(args, "id");
  if (!id) throw refused(kMissingJobIdOfJob);
  return std::move(*id);
}

// The first of the keys that holds usable text, trimmed.
std::optional<std::string> first_text(const Json& args, std::string_view key,
                                      std::string_view alias) {
  if (auto v = arg_str(args, key)) return v;
  return arg_str(args, alias);
}

// A JSON integer of 0 or more; anything else (negative, fractional, text) is not given.
std::optional<std::uint64_t> non_negative_integer(const Json& args, std::string_view key) {
  const auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  // Tested first because an unsigned value above the signed range would come out negative from the
  // signed read below. So 5 gives 5, while -1 and 5.0 both count as not given.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Absent: left alone; null: reset to system time; non-blank text: set (trimmed).
std::optional<std::optional<std::string>> patch_timezone(const Json& args) {
  // The alias is tried only when "timezone" is absent altogether. A null "timezone" beside "tz":
  // "Europe/Berlin" is therefore a reset.
  auto it = args.find("timezone");
  if (it == args.end()) it = args.find("tz");
  if (it == args.end()) return std::nullopt;
  // The outer optional says that the field was given and the inner one is empty, which keeps a
  // reset distinct from no change.
  if (it->is_null()) return std::optional<std::string>{};
  if (it->is_string()) {
    // Uses the key that was actually found, so the text is read from the same member whether it is
    // "timezone" or "tz". Blank text falls through to the refusal.
    if (auto text = arg_str(args, it.key())) return std::optional<std::string>{std::move(*text)};
  }
  throw refused(kInvalidTimezone);
}

// The common shape of the list answers: three jobs give {"count": 3, "jobs": [...]}. An empty list
// gives a count of 0.
template <class T> Json value_list(const std::vector<T>& items, const char* key) {
  Json out = Json::object();
  out["count"] = items.size();
  out[key] = json::to_value(items);
  return out;
}

}  // namespace

// Replaces the whole set at once, so operations left empty in `ops` become uninstalled. Calls
// already running finish with the set they started with.
void set_cron_ops(CronOps ops) {
  // Built before the lock is taken, which keeps the locked part down to a pointer move.
  auto next = std::make_shared<const CronOps>(std::move(ops));
  std::lock_guard lock(ops_mutex());
  ops_slot() = std::move(next);
}

// True only when all ten operations are present in one snapshot. With a partial set this is false,
// yet the tools whose operation is there still work.
bool cron_ops_installed() {
  const std::shared_ptr<const CronOps> ops = current_ops();
  return ops->create_job && ops->get_job && ops->list_jobs && ops->job_runs && ops->patch_job &&
         ops->delete_job && ops->run_now && ops->watch_add && ops->list_watches &&
         ops->watch_remove;
}

std::string op_not_installed_text(std::string_view tool) {
  return "\"" + std::string(tool) + "\" (" + std::string(kServer) +
         "): the scheduler's operation is not installed in this process. Nothing was executed or "
         "changed.";
}

// Used for both creating and patching, so both refuse a bad schedule with the same text. Error
// codes tell an absent schedule (missing_schedule) from one that does not convert
// (invalid_schedule).
cron::Schedule parse_schedule(const Json& args) {
  const auto it = args.find("schedule");
  if (it == args.end()) throw refused(kMissingSchedule);
  auto schedule = json::from_value<cron::Schedule>(*it);
  if (!schedule) throw refused("invalid_schedule: " + schedule.error().text + kInvalidScheduleTail);
  return std::move(*schedule);
}

Json h_cron_create(const Json& args) {
  const auto ops = current_ops();
  const auto& create = require(ops->create_job, "cron_create");
  cron::CronJobInput input;
  // The checks run in the order name, prompt, schedule, scope; the first failure is the one
  // reported, and no job has been created by then.
  auto name = arg_str(args, "name");
  if (!name) throw refused(kMissingName);
  auto prompt = arg_str(args, "prompt");
  if (!prompt) throw refused(kMissingPrompt);
  input.name = std::move(*name);
  input.prompt = std::move(*prompt);
  input.schedule = parse_schedule(args);
  // Passed on as text without a check here; when neither key is given the field stays empty.
  input.timezone = first_text(args, "timezone", "tz");
  // An explicit scope wins, and the project is resolved only without one, so a call with a scope
  // needs no project argument.
  if (auto scope = first_text(args, "scope_id", "scopeId")) {
    input.scope_id = std::move(*scope);
  } else {
    input.scope_id = resolve_project(args);
  }
  input.thread_id = arg_str(args, "thread_id");

  const cron::CreatedJob created = create(input);
  Json out = Json::object();
  out["job"] = json::to_value(created.job);
  out["deduped"] = created.deduped;
  // The note follows the scheduler's answer, so a repeated request is told that it got the
  // existing job.
  out["note"] = created.deduped ? kDedupedNote : kCreatedNote;
  return out;
}

Json h_cron_list(const Json&) {
  const auto ops = current_ops();
  return value_list(require(ops->list_jobs, "cron_list")(), "jobs");
}

Json h_cron_get(const Json& args) {
  // This named snapshot must outlive the call below, because `get` is a reference into it.
  const auto ops = current_ops();
  const auto& get = require(ops->get_job, "cron_get");
  return Json{{"job", json::to_value(get(job_id_of(args)))}};
}

Json h_cron_runs(const Json& args) {
  const auto ops = current_ops();
  const auto& runs = require(ops->job_runs, "cron_runs");
  const std::string id = job_id_of(args);
  // A limit that is not a non-negative integer is passed on as absent, so the operation decides
  // what applies then.
  return value_list(runs(id, non_negative_integer(args, "limit")), "runs");
}

Json h_cron_patch(const Json& args) {
  const auto ops = current_ops();
  const auto& patch_job = require(ops->patch_job, "cron_patch");
  const std::string id = job_id_of(args);
  cron::CronPatchInput patch;
  patch.name = arg_str(args, "name");
  patch.prompt = arg_str(args, "prompt");
  // Parsed only when present, since parse_schedule refuses a missing one and a patch may leave it
  // out. A schedule that is present but malformed fails the whole patch.
  if (args.contains("schedule")) patch.schedule = parse_schedule(args);
  patch.timezone = patch_timezone(args);
  // A value that is not a boolean is ignored, so a patch holding only "enabled": "true" ends in
  // empty_patch.
  if (const auto it = args.find("enabled"); it != args.end() && it->is_boolean())
    patch.enabled = it->get<bool>();
  // Tests whether fields were given, not their values: a null timezone alone is a real change and
  // passes.
  if (!patch.name && !patch.prompt && !patch.schedule && !patch.timezone && !patch.enabled)
    throw refused(kEmptyPatch);
  return Json{{"job", json::to_value(patch_job(id, patch))}};
}

Json h_cron_delete(const Json& args) {
  const auto ops = current_ops();
  const auto& del = require(ops->delete_job, "cron_delete");
  // The operation's own result becomes "deleted"; an id is required, but its existence is not
  // checked here.
  return Json{{"deleted", del(job_id_of(args))}};
}

Json h_cron_run_now(const Json& args) {
  const auto ops = current_ops();
  const auto& run = require(ops->run_now, "cron_run_now");
  const std::string id = job_id_of(args);
  // An exception here skips the answer, so "started" is reported only once the operation has
  // returned a fire id.
  std::string fire_id = run(id);
  Json out = Json::object();
  out["status"] = "started";
  out["fireId"] = std::move(fire_id);
  out["jobId"] = id;
  out["note"] = kRunNowNote;
  return out;
}

Json h_watch_add(const Json& args) {
  const auto ops = current_ops();
  const auto& add = require(ops->watch_add, "watch_add");
  cron::WatchAddInput input;
  auto stream = first_text(args, "job_id", "jobId");
  if (!stream) throw refused(kMissingStream);
  input.job_id = std::move(*stream);
  std::vector<std::string> patterns = arg_str_array(args, "patterns");
  // The single pattern is added after the array: patterns ["a", "b"] with pattern "c" gives a, b,
  // c. Repeated patterns are not removed here.
  if (auto single = arg_str(args, "pattern")) patterns.push_back(std::move(*single));
  input.patterns = std::move(patterns);
  // 0 is passed on as a given value; a negative or fractional one counts as no timeout given.
  input.quiet_timeout_ms = non_negative_integer(args, "quiet_timeout_ms");
  // Scope and thread are optional here and, unlike in h_cron_create, the project is not used as a
  // fallback.
  input.scope_id = arg_str(args, "scope_id");
  input.thread_id = arg_str(args, "thread_id");

  Json out = Json::object();
  out["watch"] = json::to_value(add(input));
  out["note"] = kWatchNote;
  return out;
}

Json h_watch_list(const Json&) {
  const auto ops = current_ops();
  return value_list(require(ops->list_watches, "watch_list")(), "watches");
}

Json h_watch_remove(const Json& args) {
  const auto ops = current_ops();
  const auto& remove = require(ops->watch_remove, "watch_remove");
  const auto id = arg_str(args, "id");
  const auto stream = first_text(args, "job_id", "jobId");
  // At least one of the two must be given. When both are, both are handed on and the operation
  // decides how they combine.
  if (!id && !stream) throw refused(kMissingIdOfWatch);
  return Json{{"removed", remove(id, stream)}};
}

}  // namespace zorv::first_party_mcp::cron_tools
