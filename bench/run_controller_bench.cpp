// The sandbox run controller.
//
//   RunExecuteSideBySide   run_execute of `6*7` on a project with a 1,000-item board, and
//                          process::run of the worker with the same job text and the same options
//                          (empty environment but the copied variables, a fresh temporary folder,
//                          the caps and the time-out), alternately; median of 30 runs of each
//                          ("execute_ms", "process_ms"). Target: counter "ratio" at most 1.3.
//
// Run from the release build folder: build/release/run_controller_bench (it starts ./zorv beside
// it as the worker).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "board/board.hpp"
#include "exec_sandbox/job.hpp"
#include "exec_sandbox/run_controller.hpp"
#include "platform/process.hpp"
#include "types/board_records.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zorv::exec_sandbox;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void RunExecuteSideBySide(benchmark::State& state) {
  (void)zorv::bench::bench_root();
  const std::string zorv = fs::absolute("zorv").string();
  run_controller::set_worker_program_for_tests(zorv);
  // Saved once per program: a repetition finds the board in place (saving it again over its
  // own stored version would be refused as a conflict).
  static const zorv::types::Board stored = [] {
    zorv::types::Board board;
    for (int i = 0; i < 1000; ++i) {
      board.items.push_back({.id = "item-" + std::to_string(i), .kind = "note",
                             .text = "A short note about the shot, number " + std::to_string(i),
                             .x = i * 1.5, .y = double(i % 977), .w = 320, .h = 240});
    }
    zorv::board::save_board("p1", board);
    return zorv::board::load_board("p1");
  }();

  Job job;
  job.script = "6*7";
  job.project_id = "p1";
  job.board = run_controller::board_snapshot("p1", stored);
  job.looks = nlohmann::json::array();
  job.planner_posts = nlohmann::json::array();
  job.now = stored.updated_at;
  job.budget_ms = kMaxBudgetMs;

  for (auto _ : state) {
    std::vector<double> execute, floor;
    for (int i = 0; i < 30; ++i) {
      auto t = Clock::now();
      auto r = run_controller::run_execute("p1", "6*7");
      execute.push_back(ms_since(t));
      if (!r || r->result != 42) throw std::runtime_error("run_execute failed");

      t = Clock::now();
      const std::string text = write_job(job);
      const fs::path dir = fs::temp_directory_path() / ("run_controller_bench_" + std::to_string(i));
      fs::create_directories(dir);
      zorv::process::Options o;
      o.args = {std::string(kWorkerFlag)};
      o.stdin_data = text;
      o.cwd = dir;
      o.inherit_env = false;
      for (const char* name : {"PATH", "HOME", "TMPDIR"})
        if (const char* v = ::getenv(name)) o.env.emplace_back(name, std::string(v));
      o.env.emplace_back("ZORV_EXEC_WORKER", "1");
      o.timeout = std::chrono::milliseconds(kWorkerKillMs);
      o.timeout_after_stdin = true;
      o.max_capture_bytes = kMaxStdoutBytes + 1;
      o.max_stderr_capture_bytes = kMaxStderrKeptBytes;
      o.kill_grace = std::chrono::milliseconds(0);
      auto p = zorv::process::run(zorv, o);
      fs::remove_all(dir);
      floor.push_back(ms_since(t));
      if (!p || !p->ok()) throw std::runtime_error("worker run failed");
    }
    state.counters["execute_ms"] = median(execute);
    state.counters["process_ms"] = median(floor);
    state.counters["ratio"] = median(execute) / median(floor);
  }
  run_controller::set_worker_program_for_tests(std::nullopt);
}
BENCHMARK(RunExecuteSideBySide)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
