// Whole-process start-up: from starting the executable on an empty data root to the first
// answered command. Reported as the median of repeated runs (target: under 50 ms).
//
//   StartToFirstAnswer  `zorv` starts; this process polls its command channel with
//                       request_notification_permission_cmd until it answers.
//   InvokeInProcess     `zorv invoke request_notification_permission_cmd` with no instance
//                       running: start-up recoveries and the command in one process, to its exit.
//
// Run from the release build folder: build/release/startup_bench (it starts ./zorv beside it).
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/invoke.hpp"
#include "core/error.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path zorv_binary() { return fs::read_symlink("/proc/self/exe").parent_path() / "zorv"; }

fs::path fresh_root() {
  std::string tmpl = (fs::temp_directory_path() / "zorv-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Starts the program with `args`, its output thrown away; ZORV_DATA_ROOT names `root`.
pid_t spawn(const fs::path& root, const std::vector<std::string>& args) {
  ::setenv("ZORV_DATA_ROOT", root.c_str(), 1);
  const std::string bin = zorv_binary().string();
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + bin);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_StartToFirstAnswer(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path root = fresh_root();
    const auto start = Clock::now();
    const pid_t pid = spawn(root, {});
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
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    (void)zorv::app::invoke(root, "plugin:process|exit", "{}", false);
    if (wait_for(pid) != 0 || !answered) state.SkipWithError("the instance did not answer or end");
    fs::remove_all(root);
  }
}
BENCHMARK(BM_StartToFirstAnswer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true);

void BM_InvokeInProcess(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path root = fresh_root();
    const auto start = Clock::now();
    const int status = wait_for(spawn(root, {"invoke", "request_notification_permission_cmd"}));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (status != 0) state.SkipWithError("the command failed");
    fs::remove_all(root);
  }
}
BENCHMARK(BM_InvokeInProcess)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
