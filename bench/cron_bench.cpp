// validate_schedule of a cron expression that never matches (the 31st of April, a 30-day month),
// whose never-fires check searches the whole 400-year window, beside a plain walk over the
// 146,097 days of that window with date::year_month_day, in the same run. Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/cron_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// The ratio of the medians (target <= 2): ValidateNeverMatching / PlainDayWalk.
//
// The scheduler store at its limits (64 jobs with 50 fire records each, 96 watches): the tick's
// and the job list's work, load_store + due_jobs + job_views, beside reading the same file and
// parsing it into a CronStore alone. Target: StoreLoadDueAndViews / StoreReadAndParse <= 1.2.
//
// create_job of a new cron job into a store of 63 jobs with full fire logs beside one load_store
// and one write_store of the same store (the file put back before each run, untimed). Target:
// CreateJobIntoFullStore / LoadAndWriteStore <= 1.5.
//
// tick_once over a store of 64 enabled jobs of which none is due beside one load_store of the same
// store. Target: TickNoneDue / LoadNotDueStore <= 1.3.
//
// tick_once over 64 jobs (none due) and 64 active watches on running fires that hold 64 KiB of
// output each, all of it already scanned and no quiet wake due, beside one load_store of the same
// store and 64 copies of a 64 KiB output. Target: TickWatchingScannedFires / LoadAndCopyOutputs
// <= 1.5.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <atomic>
#include <vector>
#include <memory>

#include <date/date.h>

#include "core/error.hpp"
#include "core/time.hpp"
#include "cron/cron_store.hpp"
#include "cron/job_ops.hpp"
#include "cron/scheduler.hpp"
#include "core/clock.hpp"
#include "cron/schedule.hpp"
#include "agent/scheduled_turn.hpp"
#include "cron/fire_registry.hpp"
#include "json/json.hpp"

namespace {

constexpr std::int64_t kWindowDays = 146'097;

std::string fmt_id(const char* format, int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, format, n);
  return buf;
}

zorv::timefmt::WideInstant start() {
  return *zorv::timefmt::parse_rfc3339_wide("2026-12-29T00:00:00Z");
}

void ValidateNeverMatching(benchmark::State& state) {
  const auto now = start();
  for (auto _ : state) {
    zorv::cron::Schedule s{zorv::cron::Schedule::Cron{"0 0 31 4 *"}};
    bool refused = false;
    try {
      zorv::cron::validate_schedule(s, now);
    } catch (const zorv::AppError&) {
      refused = true;
    }
    if (!refused) state.SkipWithError("the expression was accepted");
    benchmark::DoNotOptimize(refused);
  }
}

// Every day of the window as a civil date, with the one test a day search needs at least.
void PlainDayWalk(benchmark::State& state) {
  const std::int64_t first = start().seconds / 86'400;
  for (auto _ : state) {
    unsigned hits = 0;
    for (std::int64_t d = first; d < first + kWindowDays; ++d) {
      const date::year_month_day ymd{date::sys_days{date::days{d}}};
      hits += unsigned(ymd.day()) == 31u && ymd.month() == date::April;
    }
    benchmark::DoNotOptimize(hits);
  }
}

// The store at its limits: `jobs` jobs with 50 fire records each, and 96 watches.
zorv::cron::CronStore full_store(int jobs) {
  zorv::cron::CronStore store;
  for (int j = 0; j < jobs; ++j) {
    zorv::cron::CronJob job;
    job.id = fmt_id("%08x", j);
    job.name = "Job " + std::to_string(j);
    job.prompt = std::string(400, 'p');
    job.schedule.v = zorv::cron::Schedule::Cron{"*/15 9-17 * * 1-5"};
    job.timezone = "Europe/Berlin";
    job.enabled = j % 3 != 0;
    job.scope_id = "project:p" + std::to_string(j % 5);
    job.thread_id = "general";
    job.content_hash = std::string(64, 'a');
    job.humanized = "Every 15 minutes, of hour 9-17, on Monday-Friday (Europe/Berlin)";
    job.created_at = "2026-01-01T08:00:00+00:00";
    job.updated_at = "2026-12-28T08:00:00.250+00:00";
    job.last_fire_at = "2026-12-28T08:00:00+00:00";
    job.next_fire_at = j % 2 ? "2026-12-28T08:15:00+00:00" : "2026-12-29T08:15:00+00:00";
    for (int f = 0; f < 50; ++f) {
      zorv::cron::FireRecord r;
      r.id = fmt_id("fire-%08x", j * 100 + f);
      r.fired_at = "2026-12-28T08:00:00+00:00";
      r.finished_at = "2026-12-28T08:00:12.345+00:00";
      r.duration_ms = 12'345;
      r.outcome = f % 7 ? "ok" : "error";
      if (f % 7 == 0) r.detail = "model call failed: timeout after 120 s";
      r.delivered = f % 7 != 0;
      job.fire_log.push_back(std::move(r));
    }
    store.jobs.push_back(std::move(job));
  }
  for (int w = 0; w < 96; ++w) {
    zorv::cron::WatchRecord watch;
    watch.id = fmt_id("watch-%08x", w);
    watch.job_id = fmt_id("fire-%08x", (w % 64) * 100 + 49);
    watch.scope_id = "project:p1";
    watch.thread_id = "general";
    watch.patterns = {"error|fail", "^done$"};
    watch.quiet_timeout_ms = 180'000;
    watch.state = w % 4 ? "active" : "completed";
    watch.created_at = watch.last_activity_at = "2026-12-28T08:00:00+00:00";
    store.watches.push_back(std::move(watch));
  }
  return store;
}

std::filesystem::path temp_folder() {
  char dir[] = "/tmp/cron_bench_XXXXXX";
  const char* made = ::mkdtemp(dir);
  return std::filesystem::path(made ? made : "/tmp");
}

// A full store written once into a temporary folder.
const std::filesystem::path& store_file() {
  static const std::filesystem::path path = [] {
    const std::filesystem::path p = temp_folder() / "cron" / "jobs.json";
    if (!zorv::cron::write_store(p, full_store(64))) std::abort();
    return p;
  }();
  return path;
}

// The store of 63 jobs as the data root's jobs file; its bytes, to put back before each run.
const std::string& one_below_cap() {
  static const std::string bytes = [] {
    ::setenv("ZORV_DATA_ROOT", temp_folder().c_str(), 1);
    if (!zorv::cron::write_store(zorv::cron::store_path(), full_store(63))) std::abort();
    std::ifstream in(zorv::cron::store_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

void put_back(const std::string& bytes) {
  std::ofstream out(zorv::cron::store_path(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// One new cron job into the store of 63: the whole create with its checks, load and save.
void CreateJobIntoFullStore(benchmark::State& state) {
  const std::string& bytes = one_below_cap();
  zorv::cron::CronJobInput input;
  input.name = "Weekly digest";
  input.prompt = "Summarise the week";
  input.schedule.v = zorv::cron::Schedule::Cron{"30 17 * * 5"};
  input.timezone = "America/New_York";
  input.scope_id = "project:p1";
  input.thread_id = "reports";
  for (auto _ : state) {
    state.PauseTiming();
    put_back(bytes);
    state.ResumeTiming();
    auto created = zorv::cron::create_job(input);
    if (created.deduped) state.SkipWithError("the job was not new");
    benchmark::DoNotOptimize(created);
  }
}

// The yardstick: one load_store and one write_store of the same store.
void LoadAndWriteStore(benchmark::State& state) {
  const std::string& bytes = one_below_cap();
  for (auto _ : state) {
    state.PauseTiming();
    put_back(bytes);
    state.ResumeTiming();
    auto store = zorv::cron::load_store(zorv::cron::store_path());
    if (!store || !zorv::cron::write_store(zorv::cron::store_path(), *store))
      state.SkipWithError("the store did not load or save");
  }
}

void StoreReadAndParse(benchmark::State& state) {
  const auto& path = store_file();
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(std::filesystem::file_size(path), '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    auto store = zorv::json::from_text<zorv::cron::CronStore>(bytes);
    if (!store) state.SkipWithError("the store did not read");
    benchmark::DoNotOptimize(store);
  }
}

void StoreLoadDueAndViews(benchmark::State& state) {
  const auto& path = store_file();
  const auto now = start();
  zorv::cron::FireLookup lookup;
  lookup.job_in_flight = [](std::string_view id) { return id.ends_with('7'); };
  lookup.fire_job_id = [](std::string_view fire) -> std::optional<std::string> {
    if (!fire.starts_with("fire-")) return std::nullopt;
    const unsigned n = unsigned(std::stoul(std::string(fire.substr(5)), nullptr, 16));
    return fmt_id("%08x", int(n / 100));
  };
  for (auto _ : state) {
    auto store = zorv::cron::load_store(path);
    if (!store) state.SkipWithError("the store did not load");
    auto due = zorv::cron::due_jobs(*store, now);
    benchmark::DoNotOptimize(due.data());
    auto rows = zorv::cron::job_views(std::move(*store), lookup);
    benchmark::DoNotOptimize(rows.data());
  }
}

// A store of 64 enabled jobs of which none is due, as the data root's jobs file.
void put_not_due_store() {
  zorv::cron::CronStore store = full_store(64);
  for (auto& job : store.jobs) {
    job.enabled = true;
    job.next_fire_at = "2099-01-01T00:00:00+00:00";
  }
  // Watches on fires this process never ran would complete (and post) at the first tick: the
  // watch scan is measured below, over fires that run.
  for (auto& watch : store.watches) watch.state = "completed";
  ::setenv("ZORV_DATA_ROOT", temp_folder().c_str(), 1);
  if (!zorv::cron::write_store(zorv::cron::store_path(), store)) std::abort();
}

// One tick over it: the account-write probe, the load and the due filter, no fire.
void TickNoneDue(benchmark::State& state) {
  put_not_due_store();
  const zorv::SystemTime now = zorv::clock().now_utc();
  for (auto _ : state) zorv::cron::tick_once(now);
}

// The yardstick: one load_store of the same store.
void LoadNotDueStore(benchmark::State& state) {
  put_not_due_store();
  for (auto _ : state) {
    auto store = zorv::cron::load_store(zorv::cron::store_path());
    if (!store) state.SkipWithError("the store did not load");
    benchmark::DoNotOptimize(store);
  }
}

// 64 jobs (none due), each with one running fire holding 64 KiB of output and one active watch
// on it that has scanned all of it; the fires registered, the store written.
std::vector<std::shared_ptr<zorv::agent::FireOutput>> put_watched_store() {
  zorv::cron::reset_fire_registry_for_testing();
  zorv::cron::CronStore store = full_store(64);
  store.watches.clear();
  const std::string now = zorv::timefmt::rfc3339(zorv::clock().now_utc());
  std::string line = std::string(63, 'o') + "\n";
  std::vector<std::shared_ptr<zorv::agent::FireOutput>> outputs;
  for (int j = 0; j < 64; ++j) {
    auto& job = store.jobs[static_cast<std::size_t>(j)];
    job.enabled = true;
    job.next_fire_at = "2099-01-01T00:00:00+00:00";
    auto output = std::make_shared<zorv::agent::FireOutput>();
    for (std::size_t b = 0; b < zorv::agent::kFireOutputBytes; b += line.size()) output->append(line);
    const std::string fire_id = fmt_id("fire-%08x", j);
    zorv::cron::register_fire(fire_id, std::make_shared<zorv::cron::FireHandle>(zorv::cron::FireHandle{
                                           job.id, job.scope_id, job.thread_id, output,
                                           std::make_shared<std::atomic<bool>>(false)}));
    zorv::cron::WatchRecord watch;
    watch.id = fmt_id("watch-%08x", j);
    watch.job_id = fire_id;
    watch.scope_id = job.scope_id;
    watch.thread_id = "general";
    watch.patterns = {"error|fail", "^done$"};
    watch.quiet_timeout_ms = 3'600'000;
    watch.state = "active";
    watch.created_at = watch.last_activity_at = now;
    watch.offset = output->dropped_bytes() + output->text().size();
    store.watches.push_back(std::move(watch));
    outputs.push_back(std::move(output));
  }
  ::setenv("ZORV_DATA_ROOT", temp_folder().c_str(), 1);
  if (!zorv::cron::write_store(zorv::cron::store_path(), store)) std::abort();
  return outputs;
}

void TickWatchingScannedFires(benchmark::State& state) {
  const auto outputs = put_watched_store();
  const std::string before = [] {
    std::ifstream in(zorv::cron::store_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  for (auto _ : state) zorv::cron::tick_once(zorv::clock().now_utc());
  std::ifstream in(zorv::cron::store_path(), std::ios::binary);
  if (std::string(std::istreambuf_iterator<char>(in), {}) != before)
    state.SkipWithError("the tick changed the store");
  zorv::cron::reset_fire_registry_for_testing();
}

// The yardstick: one load_store of the same store and a copy of each fire's held output.
void LoadAndCopyOutputs(benchmark::State& state) {
  const auto outputs = put_watched_store();
  for (auto _ : state) {
    auto store = zorv::cron::load_store(zorv::cron::store_path());
    if (!store) state.SkipWithError("the store did not load");
    benchmark::DoNotOptimize(store);
    for (const auto& output : outputs) {
      auto copy = output->state();
      benchmark::DoNotOptimize(copy.text.data());
    }
  }
  zorv::cron::reset_fire_registry_for_testing();
}

BENCHMARK(ValidateNeverMatching)->Unit(benchmark::kMicrosecond);
BENCHMARK(PlainDayWalk)->Unit(benchmark::kMicrosecond);
BENCHMARK(StoreReadAndParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(StoreLoadDueAndViews)->Unit(benchmark::kMicrosecond);
BENCHMARK(CreateJobIntoFullStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(LoadAndWriteStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(TickNoneDue)->Unit(benchmark::kMicrosecond);
BENCHMARK(LoadNotDueStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(TickWatchingScannedFires)->Unit(benchmark::kMicrosecond);
BENCHMARK(LoadAndCopyOutputs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
