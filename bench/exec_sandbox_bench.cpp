// The code sandbox worker.
//
//   WorkerStartSideBySide  `zorv --exec-sandbox-worker` with a job whose script is `6*7`, and
//                          exec_sandbox_minimal_peer (the same engine started the same way,
//                          evaluating `6*7`), alternately, each to its exit; median of 30 runs of
//                          each ("worker_ms", "peer_ms"). Target: counter "ratio" at most 2.
//   BoardReads/N           eval_job with a 5 MiB board snapshot whose script calls zorv.board()
//                          N times (50, and 10), and the same job whose script calls JSON.parse N times on the
//                          same compact text handed in as the job's "now" (so the engine, the data
//                          and the copies are the same); median of 9 runs each ("board_ms",
//                          "parse_ms"). Target: counter "ratio" at most 1.5.
//
//   PromisesSideBySide     eval_job of a script chaining 10,000 resolved promises (`p.then(step)`,
//                          the chain's value its result), and of the same 10,000 steps as plain
//                          calls; median of 15 runs each ("promises_ms", "calls_ms"). Target:
//                          counter "ratio" at most 2.
//
//   ApplyOpsSideBySide     apply_ops with 200 valid ops (moves, texts, statuses, annotations) on a
//                          5,000-item board, and one load_board plus one save_board of the same
//                          board, alternately; median of 15 runs each ("apply_ms",
//                          "load_save_ms"). Target: counter "ratio" at most 1.3.
//
// Run from the release build folder: build/release/exec_sandbox_bench (it starts ./zorv and
// ./exec_sandbox_minimal_peer beside it).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "board/board.hpp"
#include "exec_sandbox/job.hpp"
#include "exec_sandbox/staged_ops.hpp"
#include "exec_sandbox/worker.hpp"
#include "json/json.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zorv::exec_sandbox;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds from start to exit of `program` with `arg` (none when empty), standard input from
// `input`, standard output and error to /dev/null.
double run_ms(const std::string& program, const std::string& arg, const fs::path& input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string p = program, a = arg;
  std::vector<char*> argv = {p.data()};
  if (!a.empty()) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, p.c_str(), &actions, nullptr, argv.data(), envp) != 0) {
    throw std::runtime_error("cannot start " + p);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(p + " failed");
  return ms;
}

Job job_of(std::string script) {
  Job job;
  job.script = std::move(script);
  job.project_id = "p1";
  job.planner_posts = nlohmann::json::array();
  job.budget_ms = 2000;
  return job;
}

void WorkerStartSideBySide(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("exec_sandbox_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path input = dir / "job.json";
  { std::ofstream(input) << write_job(job_of("6*7")); }
  const std::string zorv = fs::absolute("zorv").string();
  const std::string peer = fs::absolute("exec_sandbox_minimal_peer").string();
  for (auto _ : state) {
    std::vector<double> worker, floor;
    for (int i = 0; i < 30; ++i) {
      worker.push_back(run_ms(zorv, std::string(kWorkerFlag), input));
      floor.push_back(run_ms(peer, "", input));
    }
    state.counters["worker_ms"] = median(worker);
    state.counters["peer_ms"] = median(floor);
    state.counters["ratio"] = median(worker) / median(floor);
  }
  fs::remove_all(dir);
}
BENCHMARK(WorkerStartSideBySide)->Iterations(1)->Unit(benchmark::kMillisecond);

nlohmann::json board_of_bytes(std::size_t bytes) {
  nlohmann::json items = nlohmann::json::array();
  nlohmann::json board = {{"fileId", "p1"}, {"edges", nlohmann::json::array()},
                          {"groups", nlohmann::json::object()}, {"version", 7},
                          {"updatedAt", "2026-03-02T08:00:00+00:00"}};
  std::size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    nlohmann::json item = {{"id", "item-" + std::to_string(i)}, {"kind", i % 3 ? "note" : "image"},
                           {"x", i * 1.5}, {"y", i % 977}, {"width", 320}, {"height", 240},
                           {"text", "A short note about the shot, number " + std::to_string(i)},
                           {"tags", {"warm", "day", "wide"}}, {"locked", false}};
    size += zorv::json::dump_compact(item).size() + 1;
    items.push_back(std::move(item));
  }
  board["items"] = std::move(items);
  return board;
}

double eval_ms(const Job& job) {
  const auto start = Clock::now();
  const Outcome outcome = eval_job(job);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // A run that did not end within the budget has no figure.
  if (!std::holds_alternative<Success>(outcome)) return -1;
  return ms;
}

void BoardReads(benchmark::State& state) {
  const nlohmann::json board = board_of_bytes(5u << 20);
  const std::string calls = std::to_string(state.range(0));
  Job reads = job_of("for (let i = 1; i < " + calls + "; i++) zorv.board(); zorv.board().items.length");
  reads.board = board;
  reads.now = zorv::json::dump_compact(board);
  Job parses = job_of(
      "const t = zorv.now(); for (let i = 1; i < " + calls + "; i++) JSON.parse(t);"
      " JSON.parse(t).items.length");
  parses.board = board;
  parses.now = reads.now;
  for (auto _ : state) {
    std::vector<double> a, b;
    for (int i = 0; i < 9; ++i) {
      a.push_back(eval_ms(reads));
      b.push_back(eval_ms(parses));
    }
    if (median(a) < 0 || median(b) < 0) {
      state.SkipWithError("a run spent its 2 s budget (the 5 MiB copies took longer)");
      break;
    }
    state.counters["board_ms"] = median(a);
    state.counters["parse_ms"] = median(b);
    state.counters["ratio"] = median(a) / median(b);
    state.counters["board_bytes"] = static_cast<double>(reads.now->size());
  }
}
BENCHMARK(BoardReads)->Arg(50)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

// 10,000 promises resolved in one chain of reactions, and the same steps as plain calls of the
// same function: what the job queue and its drain cost beside the engine doing the same work.
void PromisesSideBySide(benchmark::State& state) {
  const Job promises = job_of(
      "const step = x => x + 1; let p = Promise.resolve(0);"
      " for (let i = 0; i < 10000; i++) p = p.then(step); p");
  const Job calls = job_of(
      "const step = x => x + 1; let v = 0;"
      " for (let i = 0; i < 10000; i++) v = step(v); v");
  for (auto _ : state) {
    std::vector<double> a, b;
    for (int i = 0; i < 15; ++i) {
      a.push_back(eval_ms(promises));
      b.push_back(eval_ms(calls));
    }
    if (median(a) < 0 || median(b) < 0) {
      state.SkipWithError("a run did not succeed");
      break;
    }
    state.counters["promises_ms"] = median(a);
    state.counters["calls_ms"] = median(b);
    state.counters["ratio"] = median(a) / median(b);
  }
}
BENCHMARK(PromisesSideBySide)->Iterations(1)->Unit(benchmark::kMillisecond);

void ApplyOpsSideBySide(benchmark::State& state) {
  (void)zorv::bench::bench_root();
  zorv::board::Board b = zorv::board::peek_board("bench1");
  for (int i = 0; i < 5000; ++i) {
    b.items.push_back({.id = "item-" + std::to_string(i), .kind = "note",
                       .text = "note number " + std::to_string(i), .x = float(i % 100) * 50,
                       .y = float(i / 100) * 50, .w = 40, .h = 40});
  }
  zorv::board::save_board("bench1", b);
  std::vector<nlohmann::json> ops;
  for (int i = 0; i < 200; ++i) {
    const std::string id = "item-" + std::to_string(i * 25);
    switch (i % 4) {
      case 0: ops.push_back({{"op", "move"}, {"nodeId", id}, {"x", i}, {"y", -i}}); break;
      case 1: ops.push_back({{"op", "set_text"}, {"nodeId", id}, {"text", "changed"}}); break;
      case 2: ops.push_back({{"op", "set_status"}, {"nodeId", id}, {"status", "review"}}); break;
      default: ops.push_back({{"op", "annotate"}, {"nodeId", id}, {"text", "seen"}}); break;
    }
  }
  for (auto _ : state) {
    std::vector<double> apply, load_save;
    for (int i = 0; i < 15; ++i) {
      auto start = Clock::now();
      const OpsResult r = apply_ops("bench1", ops);
      apply.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (r.applied.size() != ops.size()) {
        state.SkipWithError("ops were refused");
        return;
      }
      start = Clock::now();
      zorv::board::Board loaded = zorv::board::load_board("bench1");
      zorv::board::save_board("bench1", loaded);
      load_save.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    state.counters["apply_ms"] = median(apply);
    state.counters["load_save_ms"] = median(load_save);
    state.counters["ratio"] = median(apply) / median(load_save);
  }
}
BENCHMARK(ApplyOpsSideBySide)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
