// Whole-process start-up: from starting the executable on an empty data root to the first
// answered command. Reported as the median of repeated runs (target: under 50 ms).
//
//   StartToFirstAnswer  `zorv` starts; this process polls its command channel with
//                       request_notification_permission_cmd until it answers.
//   StartSideBySide...  zorv and startup_minimal_peer alternately: the peer is a program linked
//                       only against the same libcurl and OpenSSL that answers the same request
//                       on the same channel, the floor. Target: zorv at most 1.5 times the peer
//                       (counter "ratio", with "peer_ms"). /0 starts each program on a fresh
//                       root, so zorv's first-start writes (the default organisation, the
//                       settings, the marks of one-time repairs, each flushed to disk) are part
//                       of it; /1 on a root each has started on once before, where a start
//                       writes nothing.
//   InvokeInProcess     `zorv invoke request_notification_permission_cmd` with no instance
//                       running: start-up recoveries and the command in one process, to its exit.
//   LargeRootSideBySide start to first answer on the 10,000-project root of large_root.hpp and
//                       on an empty root, alternately. Target: at most 1.5 times the empty root
//                       (counter "ratio", with "empty_ms": a fresh root, whose first start
//                       writes; "started_ratio" with "started_ms": an empty root started on
//                       before, which the large root also is). "registry_only_ms" is a start on
//                       the large root's registry without any project folder.
//   InvokeLargeRoot/... `zorv invoke list_orgs` (0) and `list_projects` (1) as whole processes
//                       on the large root, on an empty root and on the registry-only root,
//                       alternately ("ratio", "empty_ms", "registry_only_ms"; "started_ratio"
//                       and "started_ms" against an empty root an invoke has set up before).
//                       Both commands read the whole registry, whose size grows with the
//                       projects.
//
//   InvokeLargeVault    `zorv invoke list_orgs` as a whole process on a root whose explore vault
//                       holds 1,000,000 items (started on once before, so its repairs and the
//                       colour backfill have run there), and on an empty root started on before,
//                       alternately. Target: at most 1.5 times the empty root ("ratio",
//                       "empty_ms"; "cpu_ratio").
//
//   InstanceMemory/...  resident memory of a running instance (MB, from /proc): on an empty root
//                       once it answers ("idle_mb"; /0), and on the large root once it answers
//                       ("registry_mb"), after list_projects ("listed_mb") and after
//                       load_board_cmd of a 200,000-item board (about 160 MB of board.json) in
//                       one of its projects ("board_mb", with the peak "board_peak_mb"; /1).
//
// Every case also gives the processor time of the programs it compares ("cpu_ratio", and "_cpu_ms"
// beside each "_ms"): all threads until the first answer for a start, the whole process for an
// invoke. On a loaded machine the wall times wander with the other work; the processor times
// much less.
//
// The large root is written once per program into $ZORV_BENCH_LARGE_ROOT when set (and kept
// there for the next run, or for strace), else into a temporary folder removed at exit.
// The counter shared_libs is the number of shared objects mapped once the first answer came.
//
// Run from the release build folder: build/release/startup_bench (it starts ./zorv and
// ./startup_minimal_peer beside it). Cases that compare run their programs alternately already;
// repeat the run (--benchmark_repetitions) rather than interleave the cases.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/invoke.hpp"
#include "explore_items.hpp"
#include "explore_vault/store.hpp"
#include "board_fixture.hpp"
#include "core/error.hpp"
#include "json/json.hpp"
#include "large_root.hpp"
#include "platform/channel.hpp"
#include "registry/projects.hpp"
#include "spawned_zorv.hpp"
#include "store/fsutil.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using zorv::bench::beside_me;
using zorv::bench::fresh_root;
using zorv::bench::remove_root;
using zorv::bench::spawn;
using zorv::bench::wait_for;
using zorv::bench::zorv_binary;

// Processor time of every thread of a running process so far (the scheduler's nanoseconds).
double running_cpu_seconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (stat >> ns) total += static_cast<double>(ns) * 1e-9;
  }
  return total;
}

// Distinct shared objects mapped into the process.
int shared_objects(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> seen;
  for (std::string line; std::getline(maps, line);) {
    const std::size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) seen.insert(path);
  }
  return static_cast<int>(seen.size());
}

struct StartFigure {
  double seconds = 0;
  double cpu_seconds = 0;
  int shared_libs = 0;
  bool ok = false;
};

// Starts zorv (or the minimal peer) on `root`, polls the channel until it answers, counts the
// shared objects it has mapped by then, and asks it to end.
StartFigure start_to_first_answer_on(const fs::path& root, bool minimal) {
  StartFigure fig;
  std::vector<std::string> args;
  if (minimal) {
    const zorv::channel::Endpoint ep = zorv::channel::endpoint_for(root);
    args = {ep.socket.string(), ep.lock.string()};
  }
  const auto start = Clock::now();
  const pid_t pid =
      minimal ? spawn(root, args, beside_me("startup_minimal_peer")) : spawn(root, args);
  bool answered = false;
  while (!answered && Clock::now() - start < std::chrono::seconds(30)) {
    try {
      answered = zorv::app::invoke(root, "request_notification_permission_cmd", "{}", false)
                     .status == zorv::app::InvokeResult::Status::Answered;
    } catch (const zorv::AppError&) {
      // Listening, but not yet answering: try again.
    }
    if (!answered) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  fig.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fig.cpu_seconds = running_cpu_seconds(pid);
  fig.shared_libs = shared_objects(pid);
  (void)zorv::app::invoke(root, "plugin:process|exit", "{}", false);
  fig.ok = wait_for(pid) == 0 && answered;
  return fig;
}

// The same on a fresh data root, removed afterwards.
StartFigure start_to_first_answer(bool minimal) {
  const fs::path root = fresh_root();
  const StartFigure fig = start_to_first_answer_on(root, minimal);
  remove_root(root);
  return fig;
}

// The 10,000-project root, written once; its first start (the one-time work of a root that this
// build has not seen yet) is made here, outside any timing.
const fs::path& large_root() {
  static const fs::path root = [] {
    const char* kept = std::getenv("ZORV_BENCH_LARGE_ROOT");
    const bool keep = kept && *kept;
    const fs::path r = keep ? fs::path(kept) : fresh_root();
    if (!fs::exists(r / "registry.json")) {
      ::setenv("ZORV_DATA_ROOT", r.c_str(), 1);
      zorv::bench::write_large_root(r);
    }
    (void)start_to_first_answer_on(r, false);
    static struct Cleanup {
      fs::path p;
      ~Cleanup() {
        if (!p.empty()) remove_root(p);
      }
    } cleanup{keep ? fs::path() : r};
    return r;
  }();
  return root;
}

struct InvokeFigure {
  double seconds = 0;
  double cpu_seconds = 0;
  bool ok = false;
};

// `zorv invoke <command>` as a whole process on `root`: its time to exit.
InvokeFigure invoke_on(const fs::path& root, const std::string& command) {
  InvokeFigure fig;
  const auto start = Clock::now();
  fig.ok = wait_for(spawn(root, {"invoke", command}), &fig.cpu_seconds) == 0;
  fig.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return fig;
}

void BM_StartToFirstAnswer(benchmark::State& state) {
  for (auto _ : state) {
    const StartFigure fig = start_to_first_answer(false);
    state.SetIterationTime(fig.seconds);
    state.counters["cpu_ms"] = fig.cpu_seconds * 1e3;
    state.counters["shared_libs"] = fig.shared_libs;
    if (!fig.ok) state.SkipWithError("the instance did not answer or end");
  }
}
BENCHMARK(BM_StartToFirstAnswer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true);

// A folder removed when the case ends.
struct ScratchRoot {
  fs::path path = fresh_root();
  ScratchRoot() = default;
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;
  ~ScratchRoot() { remove_root(path); }
};

// zorv and the minimal peer started alternately, so that both see the same machine load: the
// time is zorv's, the counters give the peer's time and the ratio of the two.
void BM_StartSideBySideWithMinimalPeer(benchmark::State& state) {
  const bool started_before = state.range(0) != 0;
  std::optional<ScratchRoot> peer_root;
  std::optional<ScratchRoot> zorv_root;
  if (started_before) {
    peer_root.emplace();
    zorv_root.emplace();
    if (!start_to_first_answer_on(peer_root->path, true).ok ||
        !start_to_first_answer_on(zorv_root->path, false).ok) {
      state.SkipWithError("a first start did not answer or end");
      return;
    }
  }
  for (auto _ : state) {
    const StartFigure peer = started_before ? start_to_first_answer_on(peer_root->path, true)
                                            : start_to_first_answer(true);
    const StartFigure zorv_fig = started_before ? start_to_first_answer_on(zorv_root->path, false)
                                                : start_to_first_answer(false);
    state.SetIterationTime(zorv_fig.seconds);
    state.counters["peer_ms"] = peer.seconds * 1e3;
    state.counters["ratio"] = zorv_fig.seconds / peer.seconds;
    state.counters["cpu_ms"] = zorv_fig.cpu_seconds * 1e3;
    state.counters["peer_cpu_ms"] = peer.cpu_seconds * 1e3;
    state.counters["cpu_ratio"] = zorv_fig.cpu_seconds / peer.cpu_seconds;
    state.counters["shared_libs"] = zorv_fig.shared_libs;
    state.counters["peer_shared_libs"] = peer.shared_libs;
    if (!peer.ok || !zorv_fig.ok) state.SkipWithError("a program did not answer or end");
  }
}
BENCHMARK(BM_StartSideBySideWithMinimalPeer)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true);

void BM_InvokeInProcess(benchmark::State& state) {
  for (auto _ : state) {
    const ScratchRoot root;
    const InvokeFigure fig = invoke_on(root.path, "request_notification_permission_cmd");
    state.SetIterationTime(fig.seconds);
    state.counters["cpu_ms"] = fig.cpu_seconds * 1e3;
    if (!fig.ok) state.SkipWithError("the command failed");
  }
}
BENCHMARK(BM_InvokeInProcess)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true);

// A root with the large root's registry and settings but no project folder: what the registry
// alone costs a start.
const fs::path& registry_only_root() {
  static const fs::path root = [] {
    const fs::path r = fresh_root();
    for (const char* name : {"registry.json", "settings.json"})
      fs::copy_file(large_root() / name, r / name);
    fs::copy(large_root() / ".repairs", r / ".repairs");
    static struct Cleanup {
      fs::path p;
      ~Cleanup() { remove_root(p); }
    } cleanup{r};
    return r;
  }();
  return root;
}

void BM_LargeRootSideBySide(benchmark::State& state) {
  const fs::path& large = large_root();
  const fs::path& registry_only = registry_only_root();
  // The large root has been started on before; so has this empty root.
  const ScratchRoot started;
  if (!start_to_first_answer_on(started.path, false).ok) {
    state.SkipWithError("a first start did not answer or end");
    return;
  }
  for (auto _ : state) {
    const StartFigure empty = start_to_first_answer(false);
    const StartFigure again = start_to_first_answer_on(started.path, false);
    const StartFigure reg = start_to_first_answer_on(registry_only, false);
    const StartFigure big = start_to_first_answer_on(large, false);
    state.SetIterationTime(big.seconds);
    state.counters["empty_ms"] = empty.seconds * 1e3;
    state.counters["started_ms"] = again.seconds * 1e3;
    state.counters["registry_only_ms"] = reg.seconds * 1e3;
    state.counters["ratio"] = big.seconds / empty.seconds;
    state.counters["started_ratio"] = big.seconds / again.seconds;
    state.counters["cpu_ms"] = big.cpu_seconds * 1e3;
    state.counters["empty_cpu_ms"] = empty.cpu_seconds * 1e3;
    state.counters["cpu_ratio"] = big.cpu_seconds / empty.cpu_seconds;
    state.counters["started_cpu_ratio"] = big.cpu_seconds / again.cpu_seconds;
    if (!empty.ok || !again.ok || !reg.ok || !big.ok)
      state.SkipWithError("the instance did not answer or end");
  }
}
BENCHMARK(BM_LargeRootSideBySide)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(11)
    ->ReportAggregatesOnly(true);

void BM_InvokeLargeRoot(benchmark::State& state) {
  const std::string command = state.range(0) ? "list_projects" : "list_orgs";
  const fs::path& large = large_root();
  // An empty root that one invoke has set up already, as the large root is.
  const ScratchRoot started;
  if (!invoke_on(started.path, command).ok) {
    state.SkipWithError("the command failed");
    return;
  }
  for (auto _ : state) {
    InvokeFigure empty;
    {
      const ScratchRoot empty_root;
      empty = invoke_on(empty_root.path, command);
    }
    const InvokeFigure again = invoke_on(started.path, command);
    const InvokeFigure reg = invoke_on(registry_only_root(), command);
    const InvokeFigure big = invoke_on(large, command);
    state.SetIterationTime(big.seconds);
    state.counters["empty_ms"] = empty.seconds * 1e3;
    state.counters["started_ms"] = again.seconds * 1e3;
    state.counters["registry_only_ms"] = reg.seconds * 1e3;
    state.counters["ratio"] = big.seconds / empty.seconds;
    state.counters["started_ratio"] = big.seconds / again.seconds;
    state.counters["cpu_ms"] = big.cpu_seconds * 1e3;
    state.counters["empty_cpu_ms"] = empty.cpu_seconds * 1e3;
    state.counters["cpu_ratio"] = big.cpu_seconds / empty.cpu_seconds;
    state.counters["started_cpu_ratio"] = big.cpu_seconds / again.cpu_seconds;
    if (!empty.ok || !again.ok || !reg.ok || !big.ok) state.SkipWithError("the command failed");
  }
}
BENCHMARK(BM_InvokeLargeRoot)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(11)
    ->ReportAggregatesOnly(true);

// A root whose vault holds a million items as the store writes them, started on once.
void BM_InvokeLargeVault(benchmark::State& state) {
  const ScratchRoot vault_root;
  {
    zorv::explore::ExploreVault v;
    v.collections.push_back({.id = "refs", .name = "References", .created_at = "2026-01-01T00:00:00Z"});
    constexpr int kItems = 1'000'000;
    v.items.reserve(kItems);
    for (int i = 0; i < kItems; ++i)
      v.items.push_back(zorv::bench::explore_item(i, "originals/" + std::to_string(1000000 + i) + ".jpg", "refs"));
    fs::create_directories(vault_root.path / "explore");
    if (!zorv::fsutil::write_atomic(vault_root.path / "explore" / "vault.json", zorv::explore::vault_file_text(v))) {
      state.SkipWithError("the vault could not be written");
      return;
    }
  }
  const ScratchRoot started;
  if (!invoke_on(vault_root.path, "list_orgs").ok || !invoke_on(started.path, "list_orgs").ok) {
    state.SkipWithError("the command failed");
    return;
  }
  for (auto _ : state) {
    const InvokeFigure empty = invoke_on(started.path, "list_orgs");
    const InvokeFigure big = invoke_on(vault_root.path, "list_orgs");
    state.SetIterationTime(big.seconds);
    state.counters["empty_ms"] = empty.seconds * 1e3;
    state.counters["ratio"] = big.seconds / empty.seconds;
    state.counters["cpu_ms"] = big.cpu_seconds * 1e3;
    state.counters["empty_cpu_ms"] = empty.cpu_seconds * 1e3;
    state.counters["cpu_ratio"] = big.cpu_seconds / empty.cpu_seconds;
    if (!empty.ok || !big.ok) state.SkipWithError("the command failed");
  }
}
BENCHMARK(BM_InvokeLargeVault)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(11)
    ->ReportAggregatesOnly(true);

// A value of /proc/<pid>/status in MB ("VmRSS", "VmHWM"); -1 when it cannot be read.
double status_mb(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return -1;
}

// The bench board's 5,000 items forty times over (ids, groups and edges renamed per copy):
// 200,000 items in the large root's first project, written once per root.
const std::string& large_board_project() {
  static const std::string id = [] {
    const fs::path& root = large_root();
    ::setenv("ZORV_DATA_ROOT", root.c_str(), 1);
    std::string project;
    for (const auto& e : fs::directory_iterator(root / "projects")) {
      const std::string name = e.path().filename().string();
      if (project.empty() || name < project) project = name;
    }
    const fs::path file = root / "projects" / project / "board.json";
    if (!fs::exists(file)) {
      const zorv::types::Board one = zorv::bench::bench_board();
      zorv::types::Board board = one;
      board.items.clear();
      board.edges.clear();
      for (int copy = 0; copy < 40; ++copy) {
        const std::string tag = "-" + std::to_string(copy);
        for (zorv::types::BoardItem item : one.items) {
          item.id += tag;
          board.items.push_back(std::move(item));
        }
        for (zorv::types::BoardEdge edge : one.edges) {
          edge.id += tag;
          edge.from += tag;
          edge.to += tag;
          board.edges.push_back(std::move(edge));
        }
      }
      std::ofstream(file, std::ios::binary | std::ios::trunc) << zorv::json::to_pretty(board);
    }
    return project;
  }();
  return id;
}

void BM_InstanceMemory(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  const std::string board_project = large ? large_board_project() : std::string();
  for (auto _ : state) {
    std::optional<ScratchRoot> empty;
    if (!large) empty.emplace();
    const fs::path& root = large ? large_root() : empty->path;
    const auto start = Clock::now();
    const pid_t pid = spawn(root, {});
    bool answered = false;
    while (!answered && Clock::now() - start < std::chrono::seconds(60)) {
      try {
        answered = zorv::app::invoke(root, "request_notification_permission_cmd", "{}", false)
                       .status == zorv::app::InvokeResult::Status::Answered;
      } catch (const zorv::AppError&) {
      }
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    bool ok = answered;
    if (!large) {
      state.counters["idle_mb"] = status_mb(pid, "VmRSS");
    } else {
      state.counters["registry_mb"] = status_mb(pid, "VmRSS");
      ok = ok && zorv::app::invoke(root, "list_projects", "{}", false).status ==
                     zorv::app::InvokeResult::Status::Answered;
      state.counters["listed_mb"] = status_mb(pid, "VmRSS");
      const std::string args = "{\"projectId\":\"" + board_project + "\",\"expectedOrgId\":\"" +
                               zorv::bench::kLargeRootOrg + "\"}";
      ok = ok && zorv::app::invoke(root, "load_board_cmd", args, false).status ==
                     zorv::app::InvokeResult::Status::Answered;
      state.counters["board_mb"] = status_mb(pid, "VmRSS");
      state.counters["board_peak_mb"] = status_mb(pid, "VmHWM");
    }
    (void)zorv::app::invoke(root, "plugin:process|exit", "{}", false);
    ok = wait_for(pid) == 0 && ok;
    if (!ok) state.SkipWithError("the instance did not answer or end");
  }
}
BENCHMARK(BM_InstanceMemory)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
