// The budget check before an agent turn (the pricing snapshot, the 30-day cost of the turn's
// scope and of every scope) over 200 projects x 365 day files x 20 entries: cold (a new process:
// nothing in memory, the day totals an earlier process wrote down on disk, every day file
// checked by its signature), cold with nothing written down either (the first check ever: every
// day file read and parsed), warm (nothing changed since the last check), and warm right after
// one append to today's file; and `list` of the newest 200 activity events from logs of 100,000
// and 1,000,000 events. Targets: cold under 300 ms, right after an append under 5 ms.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp (about 600 MB,
// removed at the end). Run: build/release/usage_bench

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_root.hpp"

#include "chat/spend_records.hpp"
#include "chat/usage_records.hpp"
#include "core/clock.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"
#include "types/activity_event.hpp"
#include "usage/activity_log.hpp"
#include "usage/cost_queries.hpp"
#include "usage/internal/window_index.hpp"
#include "usage/render_spend.hpp"
#include "usage/scope_telemetry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;

constexpr int kProjects = 200;
constexpr int kDays = 365;
constexpr int kLinesPerDay = 20;

using zorv::bench::bench_root;

const std::vector<std::string> kModels = {"anthropic/claude-sonnet-4.5", "openai/gpt-5",
                                          "google/gemini-2.5-pro:online", "x-ai/grok-4"};

void write_telemetry() {
  std::mt19937 rng(1);
  const auto today = usage::today_utc();
  for (int p = 0; p < kProjects; ++p) {
    const fs::path dir = bench_root() / ("project-" + std::to_string(p)) / ".telemetry";
    fs::create_directories(dir);
    for (int d = 0; d < kDays; ++d) {
      const std::string date = usage::day_text(today - std::chrono::days(d));
      std::string text;
      for (int i = 0; i < kLinesPerDay; ++i) {
        chat::TelemetryEntry e;
        e.timestamp = date + "T1" + std::to_string(i % 10) + ":00:00.123+00:00";
        e.model = kModels[rng() % kModels.size()];
        e.tokens_in = rng() % 20000;
        e.tokens_out = rng() % 3000;
        e.latency_ms = rng() % 30000;
        e.success = rng() % 10 != 0;
        if (rng() % 2) e.cost = static_cast<double>(rng() % 1000) / 10000;
        text += json::to_compact(e);
        text += '\n';
      }
      std::ofstream(dir / (date + ".jsonl"), std::ios::binary) << text;
    }
  }
  std::vector<chat::EnginePricing> prices;
  for (const auto& m : kModels) {
    prices.push_back(
        chat::make_engine_pricing(std::string(usage::model_key(m)), m, "p", 3e-6, 1.5e-5));
  }
  usage::persist_pricing_snapshot(prices);
}

void write_activity(const std::string& org, int events) {
  fs::create_directories(bench_root() / "activity");
  std::ofstream out(bench_root() / "activity" / (org + ".jsonl"), std::ios::binary);
  types::ActivityEvent e;
  e.org_id = org;
  e.actor_id = "a1b2c3d4";
  e.actor_name = "Ada Lovelace";
  e.kind = "project.created";
  e.target_type = "project";
  e.created_at = "2026-03-07T12:00:00.482113+00:00";
  for (int i = 0; i < events; ++i) {
    e.id = std::to_string(10'000'000 + i);
    e.target_id = "p" + std::to_string(i);
    e.summary = "Created project Spring campaign " + std::to_string(i);
    out << json::to_compact(e) << '\n';
  }
}

double budget_check() {
  auto prices = usage::load_pricing_snapshot();
  auto scope = usage::rolling_cost_for_scope(prices, "project-17", usage::kBudgetWindowDays);
  auto all = usage::rolling_cost_all(prices, usage::kBudgetWindowDays);
  double total = scope.value_or(0);
  for (const auto& row : all) total += row.cost_30d;
  return total;
}

void forget_in_memory() {
  usage::clear_entries_cache_for_testing();
  usage::internal::reset_window_index_for_testing();
}

void BM_BudgetCheckCold(benchmark::State& state) {
  // An earlier process made its checks and wrote its totals down, some time after the day files
  // were written (a day file changed within the file system's timestamp tick is not trusted by
  // its signature, and is read again).
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  budget_check();
  for (auto _ : state) {
    state.PauseTiming();
    forget_in_memory();
    state.ResumeTiming();
    benchmark::DoNotOptimize(budget_check());
  }
}

void BM_BudgetCheckFirstEver(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    forget_in_memory();
    fs::remove_all(fsutil::cache_root() / ".usage-index");
    state.ResumeTiming();
    benchmark::DoNotOptimize(budget_check());
  }
}

void BM_BudgetCheckWarm(benchmark::State& state) {
  budget_check();
  for (auto _ : state) benchmark::DoNotOptimize(budget_check());
}

void BM_BudgetCheckAfterAppend(benchmark::State& state) {
  budget_check();
  chat::TelemetryEntry e;
  e.timestamp = timefmt::now_rfc3339();
  e.model = kModels[0];
  e.tokens_in = 100;
  e.tokens_out = 10;
  e.success = true;
  for (auto _ : state) {
    state.PauseTiming();
    (void)usage::log_entry("project-17", e);
    state.ResumeTiming();
    benchmark::DoNotOptimize(budget_check());
  }
}

void BM_ActivityList200(benchmark::State& state) {
  const std::string org = "org-" + std::to_string(state.range(0));
  for (auto _ : state) {
    auto events = usage::events::list(org, 200);
    if (!events || events->size() != 200) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(events);
  }
}

BENCHMARK(BM_BudgetCheckCold)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BudgetCheckFirstEver)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BudgetCheckWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BudgetCheckAfterAppend)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_ActivityList200)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench_root();
  write_telemetry();
  write_activity("org-100000", 100'000);
  write_activity("org-1000000", 1'000'000);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
