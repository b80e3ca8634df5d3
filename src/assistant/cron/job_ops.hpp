#pragma once
// The operations on scheduled jobs that the commands and the agent's scheduler tools call:
// create (an identical job is returned instead of a second one), patch, delete, get, list (with
// each job's live running flag and watch count) and the fire log; the checks of a job's name and
// prompt, and the content hash by which identical jobs are recognised.
//
// Every operation but get_job_in, validate_name_prompt, content_hash and the recording ones opens an account write at
// the current generation first and holds it to its end, then takes store_lock, loads the store
// once and reads the clock once. Any failure throws its AppError before anything is saved; no
// event is sent then. A change is saved whole (write_store) and announced afterwards, with
// store_lock released, as "zorv://cron-event" {"kind": "job-updated", "jobId", "ts"} through
// sync::emit_app. Any thread.
//
// Errors (client AppErrors, their texts exact): 400 invalid_name, invalid_prompt,
// invalid_timezone, too_many_jobs; 404 cron_not_found; the schedule's invalid_cron and
// invalid_fire_at; and, passed through, the account boundary's refusal, the store's load and
// save errors, safe_segment's refusal of a thread id and next_fire_after's config errors.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cron/cron_inputs.hpp"
#include "cron/cron_store.hpp"
#include "cron/schedule.hpp"

namespace zorv::cron {

inline constexpr std::string_view kCronEvent = "zorv://cron-event";
inline constexpr std::size_t kMaxNameChars = 80;
inline constexpr std::size_t kMaxPromptChars = 8000;

struct CreatedJob {
  CronJob job;
  bool deduped = false;  // an identical job already existed and is the answer
};

struct NamePrompt {
  std::string name;
  std::string prompt;
};

// Both trimmed of Unicode white space; the name must then hold 1 to 80 characters (Unicode
// scalar values), the prompt 1 to 8000. The name is checked first. Throws invalid_name or
// invalid_prompt.
NamePrompt validate_name_prompt(std::string_view name, std::string_view prompt);

// 64 lower-case hex digits: SHA-256 of the compact JSON object {"prompt", "schedule", "scope_id",
// "thread_id", "timezone" (null when none)} with sorted keys at every level, numbers in plain
// decimal and only the escapes JSON requires (control characters as \b \t \n \f \r or \u00xx).
std::string content_hash(std::string_view scope_id, std::string_view thread_id,
                         std::string_view prompt, const Schedule& schedule,
                         const std::optional<std::string>& timezone);

CreatedJob create_job(const CronJobInput& input);
// The members the patch holds are applied in the order name, prompt, timezone, schedule,
// enabled; an empty patch saves a new "updated_at" and sends the event.
CronJob patch_job(std::string_view id, const CronPatchInput& patch);
// False (nothing saved, no event) when no job has the id.
bool delete_job(std::string_view id);
CronJob get_job(std::string_view id);
// get_job without the account write, for callers that hold one: takes store_lock itself.
CronJob get_job_in(const std::filesystem::path& store, std::string_view id);
std::vector<CronJobView> list_jobs();
// The job's fire log newest first; with a limit, at most min(limit, 50) records.
std::vector<FireRecord> job_runs(std::string_view id, std::optional<std::uint64_t> limit);

// ---- recording fires (no account write of their own: the caller decides)

inline constexpr std::string_view kInterruptedFire = "interrupted by app restart";

// Records one fire's outcome in its job under store_lock: the failure count (the fifth failure
// in a row disables an enabled job, with the note in the record's detail), the record appended
// (the newest 50 kept), the matching pending fire cleared, the last fire, and for a scheduled
// fire the next one (a one-shot job is disabled). A stored schedule or zone that no longer gives
// a next fire does not lose the record: the job is disabled without a next fire and the record's
// detail ends with the error's text. Sends no event. Nothing (and nothing saved) when no job has
// the id; the store's load or save error otherwise.
[[nodiscard]] std::expected<std::optional<CronJob>, AppError> record_outcome_in(
    const std::filesystem::path& store, std::string_view job_id, const FireOutcome& outcome);

// The fires an earlier run left pending, each recorded as failed with kInterruptedFire (start to
// its pending start, end now). A store that does not load settles nothing; a recording that
// fails is logged and the next goes on.
void reconcile_interrupted_fires_in(const std::filesystem::path& store);

}  // namespace zorv::cron
