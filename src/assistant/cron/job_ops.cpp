/*
 * Creates, changes, deletes and lists scheduled jobs and records how their fires ended. A change
 * loads the whole store, edits it in memory and saves it under store_lock(), so a check that
 * throws part way leaves the file as it was. The operations on the current account's store open an
 * account-boundary write before taking that lock, and changes are announced after the lock is
 * released. record_outcome_in and reconcile_interrupted_fires_in work on a given path instead:
 * they open no account write, announce nothing, and do not throw the store's load and save errors.
 */
#include "cron/job_ops.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "agent/scheduled_turn.hpp"
#include "cron/fire_registry.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "sync/config.hpp"

namespace zorv::cron {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGeneralThread = "general";

// Flooring keeps the nanoseconds from 0 to 999,999,999 before 1970 too: a quarter second before
// the epoch becomes seconds -1 and nanos 750,000,000.
timefmt::WideInstant wide(SystemTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return timefmt::WideInstant{
      secs.time_since_epoch().count(),
      static_cast<std::int32_t>(std::chrono::nanoseconds(t - secs).count())};
}

account_boundary::AccountWrite open_current_write() {
  auto write = account_boundary::begin_current_write();
  if (!write) throw std::move(write.error());
  return std::move(*write);
}

CronStore load(const fs::path& path) {
  auto store = load_store(path);
  if (!store) throw std::move(store.error());
  return std::move(*store);
}

void save(const fs::path& path, const CronStore& store) {
  if (auto saved = write_store(path, store); !saved) throw std::move(saved.error());
}

// A deletion is announced with this same kind, so the event alone does not tell a listener whether
// the job still exists.
void announce_job(std::string_view job_id, SystemTime now) {
  sync::emit_app(kCronEvent, nlohmann::json{{"kind", "job-updated"},
                                            {"jobId", std::string(job_id)},
                                            {"ts", timefmt::rfc3339(now)}});
}

AppError not_found(std::string_view id) {
  return AppError::client(404, fmt::format("cron_not_found: no job \"{}\".", id));
}

void check_zone(const std::string& zone) {
  if (!known_zone(zone))
    throw AppError::client(
        400, fmt::format("invalid_timezone: \"{}\" is not an IANA timezone name (e.g. "
                         "\"Europe/Berlin\").",
                         zone));
}

// The pointer leads into store.jobs and is lost once that vector grows or shrinks.
CronJob* find_job(CronStore& store, std::string_view id) {
  auto it = std::find_if(store.jobs.begin(), store.jobs.end(),
                         [&](const CronJob& j) { return j.id == id; });
  return it == store.jobs.end() ? nullptr : &*it;
}

// The next fire as stored text; nothing when the schedule is never due again.
std::optional<std::string> next_fire_text(const Schedule& schedule,
                                          const std::optional<std::string>& zone,
                                          SystemTime now) {
  // The result has two layers: an error is thrown, while a success holding no time means the
  // schedule has no further fire.
  auto next = next_fire_after(schedule, zone, wide(now));
  if (!next) throw std::move(next.error());
  if (!*next) return std::nullopt;
  return timefmt::rfc3339(**next);
}

// A next fire that is missing, unreadable or not after `now`.
bool next_fire_spent(const CronJob& job, SystemTime now) {
  if (!job.next_fire_at) return true;
  const auto at = timefmt::parse_rfc3339_wide(*job.next_fire_at);
  return !at || *at <= wide(now);
}

}  // namespace

// Lengths are measured after trimming, so a name of blanks counts 0 and is refused; the trimmed
// texts are what callers store.
NamePrompt validate_name_prompt(std::string_view name, std::string_view prompt) {
  const std::string_view n = text::trim(name);
  const std::size_t name_chars = text::char_count(n);
  if (name_chars < 1 || name_chars > kMaxNameChars)
    throw AppError::client(400, "invalid_name: a job needs a name (1\u201380 chars).");
  const std::string_view p = text::trim(prompt);
  const std::size_t prompt_chars = text::char_count(p);
  if (prompt_chars < 1 || prompt_chars > kMaxPromptChars)
    throw AppError::client(400, "invalid_prompt: a job needs a prompt (1\u20138000 chars).");
  return NamePrompt{std::string(n), std::string(p)};
}

// The job's name and enabled flag are not part of the hash, so two requests that differ only in
// name are the same job to create_job.
std::string content_hash(std::string_view scope_id, std::string_view thread_id,
                         std::string_view prompt, const Schedule& schedule,
                         const std::optional<std::string>& timezone) {
  // nlohmann::json keeps object keys sorted and, without ensure_ascii, escapes exactly what JSON
  // requires, control characters in lower-case hex: the byte form stored hashes were made of.
  nlohmann::json doc = nlohmann::json::object();
  doc["prompt"] = std::string(prompt);
  doc["schedule"] = json::to_value(schedule);
  doc["scope_id"] = std::string(scope_id);
  doc["thread_id"] = std::string(thread_id);
  // A missing timezone is written as null rather than left out, which keeps the key in the hashed
  // text. Changing that would stop new hashes matching the stored ones.
  doc["timezone"] = timezone ? nlohmann::json(*timezone) : nlohmann::json(nullptr);
  // The replace handler substitutes invalid UTF-8, where the default handler would make dump
  // throw.
  return hash::sha256_hex(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

CreatedJob create_job(const CronJobInput& input) {
  const auto write = open_current_write();
  const fs::path path = store_path();
  const SystemTime now = clock().now_utc();
  CronJob created;
  {
    std::lock_guard lock(store_lock());
    CronStore store = load(path);
    NamePrompt np = validate_name_prompt(input.name, input.prompt);
    if (input.timezone) check_zone(*input.timezone);
    Schedule schedule = input.schedule;
    validate_schedule(schedule, wide(now));
    std::string thread(text::trim(input.thread_id.value_or(std::string())));
    // The fallback comes before the hash, so leaving the thread out and naming "general" give the
    // same job.
    if (thread.empty()) thread = kGeneralThread;
    if (auto ok = fsutil::safe_segment(thread); !ok) throw std::move(ok.error());
    const std::string hash = content_hash(input.scope_id, thread, np.prompt, schedule, input.timezone);
    for (const CronJob& job : store.jobs) {
      // A duplicate is answered before the cap is checked, so repeating a create still succeeds
      // with 64 jobs stored. The existing job comes back unchanged, under its own name, with
      // nothing saved or announced.
      if (job.content_hash == hash) return CreatedJob{job, true};
    }
    if (store.jobs.size() >= kMaxJobs)
      throw AppError::client(
          400, fmt::format("too_many_jobs: {} jobs is the cap \u2014 delete one first.", kMaxJobs));
    // This call and humanize_schedule below read `schedule`, so both must come before it is moved
    // into the job.
    created.next_fire_at = next_fire_text(schedule, input.timezone, now);
    created.id = ids::uuid_v4().substr(0, 8);
    created.humanized = humanize_schedule(schedule, input.timezone);
    created.name = std::move(np.name);
    created.prompt = std::move(np.prompt);
    created.schedule = std::move(schedule);
    created.timezone = input.timezone;
    created.enabled = true;
    created.scope_id = input.scope_id;
    created.thread_id = std::move(thread);
    created.content_hash = hash;
    created.created_at = timefmt::rfc3339(now);
    created.updated_at = created.created_at;
    store.jobs.push_back(created);
    save(path, store);
  }
  announce_job(created.id, now);
  return CreatedJob{std::move(created), false};
}

CronJob patch_job(std::string_view id, const CronPatchInput& patch) {
  const auto write = open_current_write();
  const fs::path path = store_path();
  const SystemTime now = clock().now_utc();
  CronJob changed;
  {
    std::lock_guard lock(store_lock());
    CronStore store = load(path);
    CronJob* job = find_job(store, id);
    if (!job) throw not_found(id);
    // The joint check also needs the half that is not changing. When both are given, the new
    // prompt is checked beside the name already replaced here.
    if (patch.name) job->name = validate_name_prompt(*patch.name, job->prompt).name;
    if (patch.prompt) job->prompt = validate_name_prompt(job->name, *patch.prompt).prompt;
    // Two layers of optional: an absent outer value leaves the zone alone, while a present outer
    // value with nothing inside clears it.
    if (patch.timezone) {
      if (*patch.timezone) check_zone(**patch.timezone);
      job->timezone = *patch.timezone;
    }
    if (patch.schedule) {
      Schedule schedule = *patch.schedule;
      validate_schedule(schedule, wide(now));
      job->schedule = std::move(schedule);
    }
    if (patch.timezone || patch.schedule) {
      job->humanized = humanize_schedule(job->schedule, job->timezone);
      if (job->enabled) job->next_fire_at = next_fire_text(job->schedule, job->timezone, now);
    }
    // The hash follows every change of what the job runs and when: a stale hash would make a
    // later create of the old content answer with this job.
    if (patch.prompt || patch.timezone || patch.schedule)
      job->content_hash =
          content_hash(job->scope_id, job->thread_id, job->prompt, job->schedule, job->timezone);
    if (patch.enabled) {
      job->enabled = *patch.enabled;
      if (job->enabled) {
        // Without the reset, a job that was auto-disabled would still stand at the failure limit
        // and its next failed fire would turn it off again.
        job->consecutive_failures = 0;
        // A time that passed while the job was off is replaced, as due_jobs would otherwise pick
        // the job as soon as it is enabled.
        if (next_fire_spent(*job, now))
          job->next_fire_at = next_fire_text(job->schedule, job->timezone, now);
      }
    }
    job->updated_at = timefmt::rfc3339(now);
    // `job` points into `store`, which ends with this block, so the announcement and the return
    // value need a copy.
    changed = *job;
    save(path, store);
  }
  announce_job(changed.id, now);
  return changed;
}

bool delete_job(std::string_view id) {
  const auto write = open_current_write();
  const fs::path path = store_path();
  const SystemTime now = clock().now_utc();
  {
    std::lock_guard lock(store_lock());
    CronStore store = load(path);
    const auto removed = std::erase_if(store.jobs, [&](const CronJob& j) { return j.id == id; });
    // An unknown id is an ordinary false here, not the 404 that patch_job throws, and the file is
    // not rewritten.
    if (removed == 0) return false;
    save(path, store);
  }
  announce_job(id, now);
  return true;
}

// Takes store_lock() itself, so it must not be called with that lock held: std::mutex is not
// recursive.
CronJob get_job_in(const fs::path& store, std::string_view id) {
  std::lock_guard lock(store_lock());
  CronStore loaded = load(store);
  CronJob* job = find_job(loaded, id);
  if (!job) throw not_found(id);
  return std::move(*job);
}

CronJob get_job(std::string_view id) {
  const auto write = open_current_write();
  return get_job_in(store_path(), id);
}

std::vector<CronJobView> list_jobs() {
  const auto write = open_current_write();
  const fs::path path = store_path();
  std::lock_guard lock(store_lock());
  // The lookup takes the registry's lock inside store_lock(), the one order the registry allows.
  // The loaded store is a temporary, so its jobs move into the rows.
  return job_views(load(path), registry_lookup());
}

std::vector<FireRecord> job_runs(std::string_view id, std::optional<std::uint64_t> limit) {
  const auto write = open_current_write();
  CronJob job = get_job_in(store_path(), id);
  // Fires are appended to the log as they are recorded, so reading it backwards puts the latest
  // first.
  std::vector<FireRecord> runs(std::make_move_iterator(job.fire_log.rbegin()),
                               std::make_move_iterator(job.fire_log.rend()));
  // Including the size in the minimum means resize can only shorten: 12 runs with limit 20 stay
  // 12, and limit 0 gives none.
  if (limit) runs.resize(std::min<std::uint64_t>({*limit, kMaxFireLog, runs.size()}));
  return runs;
}

namespace {

const std::shared_ptr<spdlog::logger>& ops_log() {
  static const auto l = log::logger("zorv_lib::cron");
  return l;
}

// Whole milliseconds from `from` to `to`, 0 when `to` lies before.
std::uint64_t millis_between(timefmt::WideInstant from, timefmt::WideInstant to) {
  std::int64_t ms = (to.seconds - from.seconds) * 1000;
  const std::int64_t nanos = std::int64_t(to.nanos) - from.nanos;
  // A negative nanosecond part is rounded away from zero so that the sum is floored: 1 s less 500
  // ns is 1000 - 1 = 999 ms, not 1000.
  ms += nanos >= 0 ? nanos / 1'000'000 : -((-nanos + 999'999) / 1'000'000);
  return ms > 0 ? std::uint64_t(ms) : 0;
}

}  // namespace

std::expected<std::optional<CronJob>, AppError> record_outcome_in(const fs::path& store,
                                                                   std::string_view job_id,
                                                                   const FireOutcome& outcome) {
  std::lock_guard lock(store_lock());
  auto loaded = load_store(store);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  CronJob* job = find_job(*loaded, job_id);
  // The job may have been deleted while its fire ran. That is a success with no job, kept apart
  // from a load or save error, and nothing is written.
  if (!job) return std::optional<CronJob>();

  std::optional<std::string> detail = outcome.error;
  if (outcome.ok) {
    job->consecutive_failures = 0;
  } else {
    // The count stops at its maximum, since wrapping to 0 would look like a job without failures.
    if (job->consecutive_failures < std::numeric_limits<std::uint32_t>::max())
      ++job->consecutive_failures;
    // Testing `enabled` puts the note only on the failure that turns the job off; a later failed
    // manual fire still counts but keeps its own detail.
    if (job->consecutive_failures >= agent::kAutoDisableFailures && job->enabled) {
      job->enabled = false;
      detail = fmt::format(
          "{} (auto-disabled after {} consecutive failures; re-enable from Settings → Crons)",
          outcome.error.value_or("error"), agent::kAutoDisableFailures);
    }
  }
  FireRecord record{.id = outcome.fire_id,
                    .fired_at = timefmt::rfc3339(outcome.fired_at),
                    .finished_at = timefmt::rfc3339(outcome.finished_at),
                    .duration_ms = millis_between(outcome.fired_at, outcome.finished_at),
                    .outcome = outcome.ok ? "ok" : "error",
                    .detail = std::nullopt,
                    .delivered = outcome.delivered,
                    .manual = outcome.manual};
  // Only this fire's own mark is cleared, so the mark of another fire stays for its own outcome.
  if (job->pending_fire && job->pending_fire->fire_id == outcome.fire_id) job->pending_fire.reset();
  job->last_fire_at = record.fired_at;
  // A manual fire leaves the timetable alone: the scheduled next fire stays, and a one-time job
  // still has its own fire to come.
  if (!outcome.manual) {
    if (std::holds_alternative<Schedule::FireAt>(job->schedule.v)) {
      job->enabled = false;
      job->next_fire_at.reset();
    } else if (auto next = next_fire_after(job->schedule, job->timezone, outcome.finished_at)) {
      // Asking from finished_at skips times that passed during the run instead of making them up
      // one by one. A job just auto-disabled also gets a next fire, which due_jobs ignores while
      // it is off.
      job->next_fire_at = *next ? std::optional(timefmt::rfc3339(**next)) : std::nullopt;
    } else {
      // A schedule that no longer gives a next fire would stay due for ever: every tick would
      // start another fire. The fire is still recorded and the job stops.
      job->enabled = false;
      job->next_fire_at.reset();
      const std::string why = next.error().message();
      detail = detail ? *detail + "; " + why : why;
    }
  }
  // Set last, because the steps above may add the auto-disable note or the schedule's error to the
  // text.
  record.detail = std::move(detail);
  job->fire_log.push_back(std::move(record));
  if (job->fire_log.size() > kMaxFireLog)
    job->fire_log.erase(job->fire_log.begin(),
                        job->fire_log.begin() + std::ptrdiff_t(job->fire_log.size() - kMaxFireLog));
  job->updated_at = timefmt::rfc3339(outcome.finished_at);
  CronJob changed = *job;
  if (auto saved = write_store(store, *loaded); !saved) return std::unexpected(std::move(saved.error()));
  return std::optional<CronJob>(std::move(changed));
}

// Each pending mark found is taken as a fire that was cut off, so this must run before new fires
// start, or a running one would be recorded as failed.
void reconcile_interrupted_fires_in(const fs::path& store) {
  const timefmt::WideInstant now = wide(clock().now_utc());
  // The marks are copied out and recorded after the lock is released, because record_outcome_in
  // takes store_lock() itself.
  std::vector<std::pair<std::string, PendingFire>> pending;
  {
    std::lock_guard lock(store_lock());
    auto loaded = load_store(store);
    if (!loaded) return;
    for (const CronJob& job : loaded->jobs)
      if (job.pending_fire) pending.emplace_back(job.id, *job.pending_fire);
  }
  for (const auto& [job_id, fire] : pending) {
    // The interrupted fire goes through the normal recording: it counts as a failure, may disable
    // the job, and a scheduled one is planned onward from now. A fired_at that does not parse
    // becomes now, giving a duration of 0.
    FireOutcome outcome{.fire_id = fire.fire_id,
                        .error = std::string(kInterruptedFire),
                        .fired_at = timefmt::parse_rfc3339_wide(fire.fired_at).value_or(now),
                        .finished_at = now,
                        .ok = false,
                        .delivered = false,
                        .manual = fire.manual};
    // One failure is logged and the loop goes on to the remaining fires. If the save failed, the
    // pending mark is still in the file for a later run.
    if (auto recorded = record_outcome_in(store, job_id, outcome); !recorded)
      ops_log()->warn("cron: could not reconcile interrupted fire for {}: {}", job_id,
                      recorded.error().message());
  }
}

}  // namespace zorv::cron
