// The start-up repairs of a process on the 10,000-project root of large_root.hpp, beside the
// floor that they cannot go below: startup_repairs_floor, a program with nothing of ours that
// lists the scope folders, their "chats" and their ".partial" folders (the listings the
// every-start repairs must make).
//
//   RepairsLargeRoot  the repairs as `zorv invoke` runs them before its command (run_recoveries,
//                     then the workspace and key moves), in a process forked for each run so that
//                     nothing is cached from an earlier one. Target: their processor time (every
//                     thread of the process) at most 1.5 times the floor's ("cpu_ratio", with
//                     "cpu_ms" and "floor_cpu_ms"). The wall times are reported beside it
//                     ("wall_ms", "floor_wall_ms", "wall_ratio"), and the repairs on an empty
//                     root that has been started on before ("empty_cpu_ms").
//
// The large root is written once per program into $ZORV_BENCH_LARGE_ROOT when set (and kept
// there for the next run), else into a temporary folder removed at exit; it is started on once by
// ./zorv beside this program before anything is measured, as a user's root has been.
// Run from the release build folder: build/release/startup_repairs_bench.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "app/startup.hpp"
#include "core/log.hpp"
#include "large_root.hpp"
#include "spawned_zorv.hpp"
#include "store/fsutil.hpp"

namespace {

namespace fs = std::filesystem;

using zorv::bench::beside_me;
using zorv::bench::fresh_root;
using zorv::bench::remove_root;
using zorv::bench::spawn;
using zorv::bench::wait_for;

double now_seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs `body` in a forked child with ZORV_DATA_ROOT naming `root`; what it answers (at most two
// numbers) comes back through a pipe. Nothing the child computes stays in this process.
template <class Body>
std::optional<std::array<double, 2>> in_child(const fs::path& root, Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("ZORV_DATA_ROOT", root.c_str(), 1);
    std::array<double, 2> out{-1, -1};
    try {
      out = body();
    } catch (...) {
    }
    (void)!::write(fds[1], out.data(), sizeof out);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::array<double, 2> out{-1, -1};
  const bool read = ::read(fds[0], out.data(), sizeof out) == static_cast<ssize_t>(sizeof out);
  ::close(fds[0]);
  const int status = wait_for(pid);
  if (!read || status != 0 || out[0] < 0) return std::nullopt;
  return out;
}

// The repairs' processor and wall seconds in a fresh process on `root`.
std::optional<std::array<double, 2>> repairs_on(const fs::path& root) {
  return in_child(root, [] {
    zorv::log::init_logging();
    auto lock = zorv::fsutil::acquire_data_root_lock();
    if (!lock) return std::array<double, 2>{-1, -1};
    const zorv::app::StartupHooks hooks = zorv::app::default_startup_hooks();
    const double cpu0 = now_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double wall0 = now_seconds(CLOCK_MONOTONIC);
    if (zorv::app::run_recoveries(hooks)) return std::array<double, 2>{-1, -1};
    for (const auto* step :
         {&hooks.migrate_old_workspaces, &hooks.migrate_orgs, &hooks.move_social_research_key})
      if (*step) (void)(*step)();
    return std::array<double, 2>{now_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0,
                                 now_seconds(CLOCK_MONOTONIC) - wall0};
  });
}

// The floor program's processor and wall seconds of its listings on `root`.
std::optional<std::array<double, 2>> floor_on(const fs::path& root) {
  const std::string cmd = beside_me("startup_repairs_floor").string() + " '" + root.string() + "'";
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) return std::nullopt;
  long long cpu_ns = -1, wall_ns = -1, folders = 0, entries = 0;
  const int got = std::fscanf(out, "%lld %lld %lld %lld", &cpu_ns, &wall_ns, &folders, &entries);
  if (::pclose(out) != 0 || got != 4) return std::nullopt;
  return std::array<double, 2>{cpu_ns * 1e-9, wall_ns * 1e-9};
}

// `zorv invoke list_orgs` once on `root`: its first start.
void start_once(const fs::path& root) {
  if (wait_for(spawn(root, {"invoke", "list_orgs"})) != 0)
    throw std::runtime_error("the first start on " + root.string() + " failed");
}

struct Roots {
  fs::path large;
  fs::path empty;
  bool keep_large = false;
  Roots() {
    const char* kept = std::getenv("ZORV_BENCH_LARGE_ROOT");
    keep_large = kept && *kept;
    large = keep_large ? fs::path(kept) : fresh_root();
    if (!fs::exists(large / "registry.json")) {
      // Written in a child too: the stores' caches of this program stay empty.
      if (!in_child(large, [] {
            zorv::bench::write_large_root(zorv::fsutil::data_root());
            return std::array<double, 2>{0, 0};
          }))
        throw std::runtime_error("writing the large root failed");
    }
    start_once(large);
    empty = fresh_root();
    start_once(empty);
  }
  ~Roots() {
    if (!keep_large) remove_root(large);
    remove_root(empty);
  }
};

const Roots& roots() {
  static const Roots r;
  return r;
}

void BM_RepairsLargeRoot(benchmark::State& state) {
  const Roots& r = roots();
  for (auto _ : state) {
    const auto floor = floor_on(r.large);
    const auto large = repairs_on(r.large);
    const auto empty = repairs_on(r.empty);
    if (!floor || !large || !empty) {
      state.SkipWithError("a run failed");
      return;
    }
    state.SetIterationTime((*large)[1]);
    state.counters["cpu_ms"] = (*large)[0] * 1e3;
    state.counters["floor_cpu_ms"] = (*floor)[0] * 1e3;
    state.counters["cpu_ratio"] = (*large)[0] / (*floor)[0];
    state.counters["wall_ms"] = (*large)[1] * 1e3;
    state.counters["floor_wall_ms"] = (*floor)[1] * 1e3;
    state.counters["wall_ratio"] = (*large)[1] / (*floor)[1];
    state.counters["empty_cpu_ms"] = (*empty)[0] * 1e3;
  }
}
BENCHMARK(BM_RepairsLargeRoot)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(11)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
