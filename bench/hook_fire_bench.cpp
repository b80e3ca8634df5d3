// A firing against the stored hooks: 500 hooks of which none matches, against one append of a
// typical firing row; and 50 matching log hooks, against 50 appends of the same rows.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "hooks/fire.hpp"
#include "hooks/hook_registry.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"

namespace {

using namespace zorv;

// Times hook firing against the file append that a matching log hook comes down to. Each case does
// its setup first: store() saves a hook list and removes the firing log, or the append cases build
// one row and make sure the log's directory exists. The timed loop then calls run_hooks or
// append_jsonl_capped alone. The cases share one payload, built on the first call, and one log
// file on disk, so the append cases go on from whatever an earlier case left in it.
const nlohmann::json& payload() {
  static const nlohmann::json p = {{"model", "openai/gpt-6"}, {"latency_ms", 812}, {"tokens_in", 5120},
                                   {"tokens_out", 640}, {"attempts", 1}, {"fallbacks_tried", nlohmann::json::array()},
                                   {"workspace_id", "8af714f0"}, {"org_id", "a22d5c39"}, {"thread_id", "general"},
                                   {"response_id", nullptr}, {"request_id", "req-1"}, {"project_id", "8af714f0"},
                                   {"turn_key", "req-1"}, {"account_generation", 3}};
  return p;
}

// Saves a single list with the non-matching hooks first. Those listen for ToolBefore and carry a
// scope, while the cases fire TurnCompleted, so the event alone rules them out.
void store(std::size_t matching, std::size_t others) {
  bench::bench_root();
  std::vector<hooks::Hook> list;
  for (std::size_t i = 0; i < others; ++i)
    list.push_back({.event = hooks::HookEvent::ToolBefore, .action = {.kind = hooks::HookAction::Kind::Log},
                    .scope = "p-" + std::to_string(i)});
  for (std::size_t i = 0; i < matching; ++i)
    list.push_back({.event = hooks::HookEvent::TurnCompleted, .action = {.kind = hooks::HookAction::Kind::Log}});
  hooks::save_hooks(list);
  // The log is removed so that rows of an earlier case don't count towards kLogCap here. A log
  // that doesn't exist is no error for remove.
  std::filesystem::remove(hooks::log_path());
}

// Serialised once, outside the timed loops, so the append cases measure the write without the JSON
// work.
std::string typical_row() {
  return json::to_compact(hooks::FiringRecord{.ts = "2026-12-29T00:42:39.488+00:00", .event = "turn.completed",
                                              .action = "log", .status = "ok", .detail = payload()});
}

void BM_FireNoneOf500(benchmark::State& state) {
  store(0, 500);
  for (auto _ : state) hooks::run_hooks(nullptr, hooks::HookEvent::TurnCompleted, payload());
}
BENCHMARK(BM_FireNoneOf500)->Unit(benchmark::kMicrosecond);

void BM_AppendOneRow(benchmark::State& state) {
  bench::bench_root();
  const std::string row = typical_row();
  // Needed when this case runs alone under a filter and nothing has made the directory yet.
  std::filesystem::create_directories(hooks::log_path().parent_path());
  for (auto _ : state) (void)fsutil::append_jsonl_capped(hooks::log_path(), row, hooks::kLogCap, hooks::kLogBackups);
}
BENCHMARK(BM_AppendOneRow)->Unit(benchmark::kMicrosecond);

void BM_Fire50MatchingLogHooks(benchmark::State& state) {
  store(50, 0);
  for (auto _ : state) hooks::run_hooks(nullptr, hooks::HookEvent::TurnCompleted, payload());
}
BENCHMARK(BM_Fire50MatchingLogHooks)->Unit(benchmark::kMicrosecond);

void BM_Append50Rows(benchmark::State& state) {
  bench::bench_root();
  const std::string row = typical_row();
  std::filesystem::create_directories(hooks::log_path().parent_path());
  for (auto _ : state)
    for (int i = 0; i < 50; ++i)
      (void)fsutil::append_jsonl_capped(hooks::log_path(), row, hooks::kLogCap, hooks::kLogBackups);
}
BENCHMARK(BM_Append50Rows)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
