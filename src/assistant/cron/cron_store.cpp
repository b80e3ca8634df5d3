/*
 * Loads and saves the scheduler's JSON document, picks the due jobs and builds the job list's
 * rows. load_store and write_store work as a pair through a process-wide map of unreadable paths:
 * a document that fails to parse is answered as an empty store and noted there, and the next write
 * renames the damaged file away first. That map has its own mutex, while the file is not locked
 * here: callers hold store_lock() across load, change and save, or a change made in between is
 * lost. due_jobs and job_views work on a store already in memory.
 */
#include "cron/cron_store.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "store/fsutil.hpp"

namespace zorv::cron {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDamagedKept = 3;
constexpr std::string_view kDamagedInfix = ".damaged-";

const std::shared_ptr<spdlog::logger>& cron_log() {
  static const auto l = log::logger("zorv_lib::cron");
  return l;
}

// Paths whose last load found the file unreadable, with the reader's message.
struct Unreadable {
  std::mutex mu;
  // Keyed by the lexically normal path, so "cron/./jobs.json" and "cron/jobs.json" share an entry;
  // links are not resolved.
  std::map<std::string, std::string> by_path;
};
Unreadable& unreadable() {
  static Unreadable u;
  return u;
}

std::vector<fs::path> damaged_copies(const fs::path& path) {
  std::vector<fs::path> out;
  const std::string prefix = path.filename().string() + std::string(kDamagedInfix);
  std::error_code ec;
  // Both the constructor and the increment take the error code, so a folder that cannot be listed
  // ends the loop with the copies found so far instead of throwing.
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && !fsutil::is_atomic_write_temp(name)) out.push_back(it->path());
  }
  // Newest first, provided stamp_millis texts sort by time; set_aside deletes from the tail on
  // that basis.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a > b; });
  return out;
}

// Renames the unreadable file to a damaged copy beside it and keeps the newest kDamagedKept.
fsutil::Status set_aside(const fs::path& path, const std::string& reason) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  const std::string base = path.filename().string() + std::string(kDamagedInfix);
  // One copy per millisecond stamp: a later stamp when that name is taken keeps the order.
  SystemTime stamp = clock().now_utc();
  fs::path target;
  for (int i = 0; i < 1000; ++i) {
    target = path.parent_path() / (base + timefmt::stamp_millis(stamp));
    if (!fs::exists(target, ec)) break;
    stamp += std::chrono::milliseconds(1);
  }
  if (auto r = fsutil::rename_durable(path, target); !r) return r;
  cron_log()->warn("cron: jobs.json could not be read ({}); set aside as {}", reason,
                   target.string());
  const auto copies = damaged_copies(path);
  // Removal is best effort and does not stop the write. With five copies, indexes 3 and 4, the two
  // oldest, go.
  for (std::size_t i = kDamagedKept; i < copies.size(); ++i) (void)fsutil::remove_file_durable(copies[i]);
  return {};
}

}  // namespace

fs::path store_path() { return fsutil::data_root() / "cron" / "jobs.json"; }

std::expected<CronStore, AppError> load_store(const fs::path& path) {
  // Filled by the reader below, because an empty answer from load_or_recover does not by itself
  // tell a missing file from one that failed to parse.
  std::optional<std::string> failure;
  auto loaded = fsutil::load_or_recover(
      path, [&](std::string_view bytes) -> std::expected<CronStore, AppError> {
        auto r = json::from_text<CronStore>(bytes);
        if (!r) {
          failure = r.error().message();
          return std::unexpected(r.error().to_app_error());
        }
        return std::move(*r);
      });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  {
    std::lock_guard lk(unreadable().mu);
    // Absent after a reader's failure: the file is there but neither it nor a backup reads.
    if (!*loaded && failure) {
      // try_emplace keeps an existing entry, so the old message can still be compared: repeated
      // loads of the same damage warn once, a different message warns again.
      auto [it, first] = unreadable().by_path.try_emplace(path.lexically_normal().string(), *failure);
      // The listing answers no jobs as the store is tolerant; the log says why, once a damage.
      if (first || it->second != *failure)
        cron_log()->warn("cron: {} could not be read ({}); listing no jobs until it is written again",
                         path.string(), *failure);
      it->second = *failure;
    } else {
      unreadable().by_path.erase(path.lexically_normal().string());
    }
  }
  if (!*loaded) return CronStore{};
  return std::move(**loaded);
}

fsutil::Status write_store(const fs::path& path, const CronStore& store) {
  std::optional<std::string> damaged;
  {
    std::lock_guard lk(unreadable().mu);
    if (auto it = unreadable().by_path.find(path.lexically_normal().string());
        it != unreadable().by_path.end())
      damaged = it->second;
  }
  std::error_code ec;
  fsutil::create_private_dirs(path.parent_path(), ec);
  if (ec) return std::unexpected(AppError::from_error_code(ec));
  if (damaged) {
    // When the rename fails, nothing is written and the note stays, so the next write tries again
    // rather than overwriting the damaged file.
    if (auto r = set_aside(path, *damaged); !r) return r;
    std::lock_guard lk(unreadable().mu);
    unreadable().by_path.erase(path.lexically_normal().string());
  }
  return fsutil::write_atomic(path, json::to_pretty(store));
}

std::mutex& store_lock() {
  static std::mutex mu;
  return mu;
}

// The pointers lead into store.jobs: they hold only while that store lives and its job list is not
// resized.
std::vector<const CronJob*> due_jobs(const CronStore& store, timefmt::WideInstant now) {
  std::vector<const CronJob*> out;
  for (const auto& job : store.jobs) {
    if (!job.enabled || !job.next_fire_at) continue;
    const auto at = timefmt::parse_rfc3339_wide(*job.next_fire_at);
    if (at && *at <= now) out.push_back(&job);
  }
  return out;
}

std::vector<CronJobView> job_views(CronStore store, const FireLookup& lookup) {
  // The job of each active watch's fire, asked once per watch.
  std::vector<std::string> watched_jobs;
  for (const auto& w : store.watches) {
    if (w.state != kWatchActive) continue;
    // A watch's job_id is used as a fire id here, and the lookup turns it into the scheduled job's
    // id. Two active watches on one job add its id twice, which gives watch_count 2.
    if (auto job = lookup.fire_job_id(w.job_id)) watched_jobs.push_back(std::move(*job));
  }
  std::vector<CronJobView> out;
  out.reserve(store.jobs.size());
  for (auto& job : store.jobs) {
    // Both values are worked out from job.id before the job is moved into its row.
    const bool running = lookup.job_in_flight(job.id);
    const auto watches = std::uint64_t(std::count(watched_jobs.begin(), watched_jobs.end(), job.id));
    out.push_back(CronJobView{std::move(job), running, watches});
  }
  return out;
}

}  // namespace zorv::cron

namespace zorv::json {

void Describe<cron::CronJobView>::write_json(Writer& w, const cron::CronJobView& v) {
  w.begin_object();
  write_fields(w, v.job);
  w.key("running");
  w.write_bool(v.running);
  w.key("watch_count");
  w.write_u64(v.watch_count);
  w.end_object();
}

}  // namespace zorv::json
