// Recording one design-session event in a full project file (12 finished logs of 500 events and
// one live log) against a plain load and write of the same list; and a claim check of 50 items
// alone and while sixteen threads add items to the same registry.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "design/design_session_log.hpp"
#include "subagents/claim_registry.hpp"
#include "workspace/paths.hpp"

namespace {

using namespace zorv;
using Json = nlohmann::json;

Json action(std::size_t i) {
  return Json{{"agent", {{"color", "#8B5CF6"}, {"id", "agent-1"}, {"name", "Ada"}, {"role", "board"}}},
              {"kind", "action"}, {"nodeIds", {"n-" + std::to_string(i)}}, {"round", 3},
              {"server", "zorv-design"}, {"status", "done"}, {"summary", "Moved the hero note"},
              {"tool", "move_nodes"}, {"write", true}, {"accountGeneration", 1}, {"orgId", "o1"}};
}

// Each finished log is filled exactly to the cap: with a cap of 500, the loop adds 499 actions (i
// from 0 to 498) and the session-done event is the 500th. The live log starts with a single event,
// which leaves it room to grow.
std::vector<design::DesignSessionLog> full_file() {
  std::vector<design::DesignSessionLog> logs;
  for (int s = 0; s < 12; ++s) {
    design::DesignSessionLog log{"ds-old" + std::to_string(s), "bp", std::string("thread-a"),
                                 "2026-01-01T00:00:00.123+00:00", {}};
    for (std::size_t i = 0; i + 1 < design::kMaxLogEvents; ++i) {
      log.events.push_back({"2026-01-01T00:00:00.123+00:00", action(i)});
    }
    log.events.push_back({"2026-01-01T00:00:01+00:00", Json{{"kind", "session-done"}}});
    logs.push_back(std::move(log));
  }
  logs.push_back({"ds-live", "bp", std::nullopt, "2026-01-01T00:00:02+00:00",
                  {{"2026-01-01T00:00:02+00:00", action(0)}}});
  return logs;
}

// Rewrites the whole file, so each benchmark starts from the same state whatever an earlier one
// appended. Without that file the timings would mean nothing, hence the abort.
std::filesystem::path prepared_file() {
  bench::bench_root();
  const auto path = *workspace::design_sessions_path("bp");
  std::filesystem::create_directories(path.parent_path());
  if (!design::write_logs(path, full_file())) std::abort();
  return path;
}

void BM_AppendEventAdmitted(benchmark::State& state) {
  const auto path = prepared_file();
  const Json event = action(7);
  std::size_t n = 0;
  for (auto _ : state) {
    if (!design::append_event_admitted("bp", "ds-live", event)) state.SkipWithError("append");
    // Keep the live log below its cap, so every run appends.
    if (++n % 400 == 0) {
      // Puts the live log back to one event. It has reached at most 1 + 400 = 401 by then, below
      // the cap of 500, and the rewrite stays out of the measured time.
      state.PauseTiming();
      (void)design::write_logs(path, full_file());
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_AppendEventAdmitted)->Unit(benchmark::kMillisecond);

void BM_LoadAndWriteLogs(benchmark::State& state) {
  const auto path = prepared_file();
  for (auto _ : state) {
    // Held across both the load and the write, so no other holder of the lock can change the file
    // in between and have its change overwritten.
    const std::lock_guard lock(design::design_session_log_lock());
    auto logs = design::load_logs_at(path);
    if (!logs || !design::write_logs(path, *logs)) state.SkipWithError("load or write");
  }
}
BENCHMARK(BM_LoadAndWriteLogs)->Unit(benchmark::kMillisecond);

// 16 agents with 500 items each give 8000 claims. The agent's number is part of the item name, so
// no two agents claim the same item here.
std::shared_ptr<subagents::ClaimRegistry> claimed_board() {
  auto reg = subagents::ClaimRegistry::make();
  for (int a = 0; a < 16; ++a) {
    for (int i = 0; i < 500; ++i) {
      reg->add("agent-" + std::to_string(a), "item-" + std::to_string(a) + "-" + std::to_string(i));
    }
  }
  return reg;
}

// The ids run from item-3-0 to item-3-490 in steps of ten, all among the 500 that agent-3 holds,
// so the check made as agent-3 meets its own claims.
std::vector<std::string> fifty_ids() {
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.push_back("item-3-" + std::to_string(i * 10));
  return ids;
}

void BM_ClaimCheck(benchmark::State& state) {
  const auto reg = claimed_board();
  const auto ids = fifty_ids();
  const bool contended = state.range(0) != 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> adders;
  if (contended) {
    for (int t = 0; t < 16; ++t) {
      // The thread number is captured by value because the loop goes on changing it. The registry
      // and the flag are captured by reference, which holds because the threads are joined before
      // the function returns.
      adders.emplace_back([&, t] {
        const std::string agent = "agent-" + std::to_string(t);
        for (std::uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
          // Each thread cycles through 32 names, so the adders bring in at most 16 * 32 = 512 more
          // items however long the run lasts. The "new-" prefix keeps them apart from the ids
          // being checked.
          reg->add(agent, "new-" + std::to_string(t) + "-" + std::to_string(i % 32));
        }
      });
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(reg->check("agent-3", ids));
  // Has to come before the joins, since the adders loop until they see it. Without contention the
  // vector is empty and the join loop does nothing.
  stop = true;
  for (std::thread& t : adders) t.join();
}
BENCHMARK(BM_ClaimCheck)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
