/*
 * Creates, changes, deletes and reads the scheduled jobs kept in one store file. A change opens
 * the account write, takes the store lock, loads the whole store, edits that copy and saves it, so
 * an error thrown on the way leaves the file as it was. The event for listeners goes out after the
 * save, once the lock is released. Helpers turn the error values of the lower layers into
 * exceptions. A hash over a job's content makes a repeated create answer with the job that already
 * exists.
 */
#include "cron/job_ops.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "cron/fire_registry.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "sync/config.hpp"

namespace zorv::cron {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGeneralThread = "general";

// Rounds down instead of toward zero, so the nanoseconds stay within 0 to 999999999 before 1970
// too: -0.25 s becomes second -1 and 750000000 ns.
timefmt::WideInstant wide(SystemTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return timefmt::WideInstant{
      secs.time_since_epoch().count(),
      static_cast<std::int32_t>(std::chrono::nanoseconds(t - secs).count())};
}

// Callers keep the result in a local variable, so it lives until their whole operation is over.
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

// Create, patch and delete send the same kind, and the event holds only the id, so a listener has
// to read the job again to learn what happened.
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

// The pointer leads into store.jobs and is valid only until that container changes; null means an
// unknown id.
CronJob* find_job(CronStore& store, std::string_view id) {
  auto it = std::find_if(store.jobs.begin(), store.jobs.end(),
                         [&](const CronJob& j) { return j.id == id; });
  return it == store.jobs.end() ? nullptr : &*it;
}

// The next fire as stored text; nothing when the schedule is never due again.
std::optional<std::string> next_fire_text(const Schedule& schedule,
                                          const std::optional<std::string>& zone,
                                          SystemTime now) {
  // Two layers: the outer one carries an error, the inner one is empty when the schedule has no
  // further fire.
  auto next = next_fire_after(schedule, zone, wide(now));
  if (!next) throw std::move(next.error());
  if (!*next) return std::nullopt;
  return timefmt::rfc3339(**next);
}

// A next fire that is missing, unreadable or not after `now`.
bool next_fire_spent(const CronJob& job, SystemTime now) {
  if (!job.next_fire_at) return true;
  const auto at = timefmt::parse_rfc3339_wide(*job.next_fire_at);
  // A fire at exactly `now` counts as spent.
  return !at || *at <= wide(now);
}

}  // namespace

// The limits apply to the trimmed text, which is also what is returned, so a name made only of
// white space is refused. Both values are checked on each call, even if the caller changes just
// one.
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

// Identifies a job by what it runs, where and when. The name is not part of it, so two jobs that
// differ only in name count as the same. Changing a key or the output format would stop stored
// hashes from matching new ones.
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
  doc["timezone"] = timezone ? nlohmann::json(*timezone) : nlohmann::json(nullptr);
  // With `replace`, invalid UTF-8 becomes U+FFFD; the default handler would throw.
  return hash::sha256_hex(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Answers with the stored job and `true` if the same content exists already, otherwise with the
// new job and `false`.
CreatedJob create_job(const CronJobInput& input) {
  const auto write = open_current_write();
  const fs::path path = store_path();
  // Read once, so that the schedule check, the next fire and both timestamps refer to the same
  // instant.
  const SystemTime now = clock().now_utc();
  CronJob created;
  {
    std::lock_guard lock(store_lock());
    CronStore store = load(path);
    NamePrompt np = validate_name_prompt(input.name, input.prompt);
    if (input.timezone) check_zone(*input.timezone);
    Schedule schedule = input.schedule;
    validate_schedule(schedule, wide(now));
    // A missing thread id and a blank one both end up as the general thread.
    std::string thread(text::trim(input.thread_id.value_or(std::string())));
    if (thread.empty()) thread = kGeneralThread;
    if (auto ok = fsutil::safe_segment(thread); !ok) throw std::move(ok.error());
    // Hashed after trimming and defaulting, so a request without a thread matches one that names
    // the general thread.
    const std::string hash = content_hash(input.scope_id, thread, np.prompt, schedule, input.timezone);
    // Stands before the cap check, so repeating a create still works when the store is full.
    // Nothing is saved or announced in that case.
    for (const CronJob& job : store.jobs) {
      if (job.content_hash == hash) return CreatedJob{job, true};
    }
    if (store.jobs.size() >= kMaxJobs)
      throw AppError::client(
          400, fmt::format("too_many_jobs: {} jobs is the cap \u2014 delete one first.", kMaxJobs));
    created.next_fire_at = next_fire_text(schedule, input.timezone, now);
    // The first eight characters of a UUID are its first group, eight hex digits without a dash.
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

// Applies only the fields that are present, in an order where later steps build on earlier ones:
// zone, schedule, the values derived from them, the hash, then the enabled flag.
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
    // The stored prompt is passed along only because the check wants both values; just the name is
    // taken from the result.
    if (patch.name) job->name = validate_name_prompt(*patch.name, job->prompt).name;
    if (patch.prompt) job->prompt = validate_name_prompt(job->name, *patch.prompt).prompt;
    // Two levels of optional: an absent outer value leaves the zone alone, an empty inner one
    // removes it.
    if (patch.timezone) {
      if (*patch.timezone) check_zone(**patch.timezone);
      job->timezone = *patch.timezone;
    }
    if (patch.schedule) {
      Schedule schedule = *patch.schedule;
      validate_schedule(schedule, wide(now));
      job->schedule = std::move(schedule);
    }
    // Runs after both assignments, so a patch of zone and schedule together is computed from the
    // new pair.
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
      // Enabling clears the failure count. A next fire that still lies ahead is kept: at 12:00 a
      // stored 11:00 is computed anew, a stored 13:00 stays.
      if (job->enabled) {
        job->consecutive_failures = 0;
        if (next_fire_spent(*job, now))
          job->next_fire_at = next_fire_text(job->schedule, job->timezone, now);
      }
    }
    job->updated_at = timefmt::rfc3339(now);
    changed = *job;
    save(path, store);
  }
  announce_job(changed.id, now);
  return changed;
}

// An unknown id answers false, without a save or an event, where patch_job() throws a 404.
bool delete_job(std::string_view id) {
  const auto write = open_current_write();
  const fs::path path = store_path();
  const SystemTime now = clock().now_utc();
  {
    std::lock_guard lock(store_lock());
    CronStore store = load(path);
    const auto removed = std::erase_if(store.jobs, [&](const CronJob& j) { return j.id == id; });
    if (removed == 0) return false;
    save(path, store);
  }
  announce_job(id, now);
  return true;
}

// Takes the store lock itself but opens no account write; get_job() and job_runs() do that before
// they call it.
CronJob get_job_in(const fs::path& store, std::string_view id) {
  std::lock_guard lock(store_lock());
  CronStore loaded = load(store);
  CronJob* job = find_job(loaded, id);
  if (!job) throw not_found(id);
  // `loaded` is a private copy, so moving the job out of it does not touch the store.
  return std::move(*job);
}

CronJob get_job(std::string_view id) {
  const auto write = open_current_write();
  return get_job_in(store_path(), id);
}

std::vector<CronJobView> list_jobs() {
  const auto write = open_current_write();
  const fs::path path = store_path();
  // Held until the views are built, so the file is read and joined with the registry under one
  // lock.
  std::lock_guard lock(store_lock());
  return job_views(load(path), registry_lookup());
}

// Gives the fire log in reverse of its stored order; without a limit the whole log is returned.
std::vector<FireRecord> job_runs(std::string_view id, std::optional<std::uint64_t> limit) {
  const auto write = open_current_write();
  CronJob job = get_job_in(store_path(), id);
  std::vector<FireRecord> runs(std::make_move_iterator(job.fire_log.rbegin()),
                               std::make_move_iterator(job.fire_log.rend()));
  // Including the size in the minimum keeps resize() from adding empty records: a limit of 10 on 3
  // runs gives 3, and a limit of 0 gives none.
  if (limit) runs.resize(std::min<std::uint64_t>({*limit, kMaxFireLog, runs.size()}));
  return runs;
}

}  // namespace zorv::cron
