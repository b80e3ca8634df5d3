#pragma once
// The scheduler store, `cron/jobs.json` under the data root: its records (`CronStore`, `CronJob`,
// `FireRecord`, `PendingFire`), the listing row `CronJobView`, the in-memory `FireOutcome`; loading
// and saving the whole document under its one lock; the tick's due jobs and the job list's rows.
//
// JSON (zorv::json), one set of rules for every record: an object read by exact keys, or an array
// of the members in declaration order (a job 12 to 17 elements, everything up to `updated_at`
// required; a fire record exactly 8; a pending fire exactly 3; the store 0 to 2). Unknown keys are
// skipped (and gone at the next save), null reads as absent for an optional member, integers are
// range-checked (`consecutive_failures` 32 bits, `duration_ms` 64), a key given twice in text
// fails, and one fault anywhere fails the whole store. Three forms: stored (json::to_pretty:
// two spaces, [] for empty lists, UTF-8 unescaped, no final line feed), command
// (json::to_compact) and value (json::to_value, keys sorted); absent optional members are left
// out of every form. Texts are kept as read: times are only parsed by the rules below.
//
// Threads: the records are plain values. Every read and read-change-save of the file runs under
// store_lock(), taken after an account-boundary write when the caller holds one; the lock is
// held across the file's input and output.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "cron/schedule.hpp"
#include "cron/watch_record.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"

namespace zorv::cron {

struct FireRecord {
  std::string id;  // "fire-" and 8 hexadecimal digits
  std::string fired_at;
  std::string finished_at;
  std::uint64_t duration_ms = 0;
  std::string outcome;  // "ok" or "error"
  std::optional<std::string> detail;
  bool delivered = false;
  bool manual = false;
  bool operator==(const FireRecord&) const = default;
};

struct PendingFire {
  std::string fire_id;
  std::string fired_at;
  bool manual = false;
  bool operator==(const PendingFire&) const = default;
};

struct CronJob {
  std::string id;
  std::string name;
  std::string prompt;
  Schedule schedule;
  std::optional<std::string> timezone;
  bool enabled = false;
  std::string scope_id;
  std::string thread_id;
  std::string content_hash;
  std::string humanized;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_fire_at;
  std::optional<std::string> next_fire_at;
  std::uint32_t consecutive_failures = 0;
  std::vector<FireRecord> fire_log;
  std::optional<PendingFire> pending_fire;
  bool operator==(const CronJob&) const = default;
};

struct CronStore {
  std::vector<CronJob> jobs;
  std::vector<WatchRecord> watches;
  bool operator==(const CronStore&) const = default;
};

// A job as the job list shows it: the job's members, then `running` and `watch_count`. Written
// only.
struct CronJobView {
  CronJob job;
  bool running = false;
  std::uint64_t watch_count = 0;
};

// The outcome of one fire as the scheduler hands it to its recording (memory only).
struct FireOutcome {
  std::string fire_id;
  std::optional<std::string> error;
  timefmt::WideInstant fired_at;
  timefmt::WideInstant finished_at;
  bool ok = false;
  bool delivered = false;
  bool manual = false;
};

inline constexpr std::size_t kMaxJobs = 64;
inline constexpr std::size_t kMaxFireLog = 50;

// data_root() / "cron" / "jobs.json", computed at each call.
std::filesystem::path store_path();

// The store at `path`: load_or_recover with the CronStore reader; no file, or no readable copy,
// gives the empty store. An unreadable file is remembered for `path`, so that the next
// write_store sets it aside before replacing it. Errors: the loader's (an I/O error).
[[nodiscard]] std::expected<CronStore, AppError> load_store(const std::filesystem::path& path);

// Creates the folder and its parents and replaces the file with the stored form (write_atomic,
// no backup). When the last load of `path` found the file unreadable, that file is first renamed
// to "jobs.json.damaged-<stamp>" beside it (the newest 3 such copies kept) and the warning
// "cron: jobs.json could not be read ({}); set aside as {}" is logged. The file keeps its old
// content when the write fails.
[[nodiscard]] fsutil::Status write_store(const std::filesystem::path& path, const CronStore& store);

// The one process-wide lock of the store, made on first use.
std::mutex& store_lock();

// The enabled jobs whose `next_fire_at` parses as RFC 3339 (any offset, years 0000 to 9999) and
// lies at or before `now`, to the nanosecond, in store order. A time that does not parse is never
// due and is left as it is.
std::vector<const CronJob*> due_jobs(const CronStore& store, timefmt::WideInstant now);

// What the job list needs of the registry of fires.
struct FireLookup {
  // A fire of this job is running (its output not yet marked finished).
  std::function<bool(std::string_view job_id)> job_in_flight;
  // The job id of the fire registered under this fire id, running or finished; nothing when the
  // registry does not hold it.
  std::function<std::optional<std::string>(std::string_view fire_id)> fire_job_id;
};

// One row per job, in store order: `running` from the lookup, `watch_count` the watches whose
// state is exactly "active" and whose `job_id` is a fire the lookup knows, of this job. The jobs
// move into the rows: pass a store that is done with (std::move) to spare the copy.
std::vector<CronJobView> job_views(CronStore store, const FireLookup& lookup);

}  // namespace zorv::cron

template <> struct zorv::json::Describe<zorv::cron::FireRecord> {
  using T = zorv::cron::FireRecord;
  static constexpr std::string_view name = "FireRecord";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("fired_at", &T::fired_at), field("finished_at", &T::finished_at),
      field("duration_ms", &T::duration_ms), field("outcome", &T::outcome),
      field("detail", &T::detail, OmitWhenAbsent()), field("delivered", &T::delivered),
      field("manual", &T::manual));
};

template <> struct zorv::json::Describe<zorv::cron::PendingFire> {
  using T = zorv::cron::PendingFire;
  static constexpr std::string_view name = "PendingFire";
  static constexpr auto fields = ::zorv::json::field_table(
      field("fire_id", &T::fire_id), field("fired_at", &T::fired_at), field("manual", &T::manual));
};

template <> struct zorv::json::Describe<zorv::cron::CronJob> {
  using T = zorv::cron::CronJob;
  static constexpr std::string_view name = "CronJob";
  // Positional form: everything up to `updated_at` stands in its place (timezone may be null);
  // the members after it may be left off.
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("name", &T::name), field("prompt", &T::prompt),
      field("schedule", &T::schedule), field("timezone", &T::timezone, OmitWhenAbsent()),
      field("enabled", &T::enabled), field("scope_id", &T::scope_id),
      field("thread_id", &T::thread_id), field("content_hash", &T::content_hash),
      field("humanized", &T::humanized, KeyDefault()), field("created_at", &T::created_at),
      field("updated_at", &T::updated_at),
      field("last_fire_at", &T::last_fire_at, Default(), OmitWhenAbsent()),
      field("next_fire_at", &T::next_fire_at, Default(), OmitWhenAbsent()),
      field("consecutive_failures", &T::consecutive_failures, Default()),
      field("fire_log", &T::fire_log, Default()),
      field("pending_fire", &T::pending_fire, Default(), OmitWhenAbsent()));
};

template <> struct zorv::json::Describe<zorv::cron::CronStore> {
  using T = zorv::cron::CronStore;
  static constexpr std::string_view name = "CronStore";
  static constexpr auto fields = ::zorv::json::field_table(
      field("jobs", &T::jobs, Default()), field("watches", &T::watches, Default()));
};

template <> struct zorv::json::Describe<zorv::cron::CronJobView> {
  static void write_json(Writer& w, const zorv::cron::CronJobView& v);
};
