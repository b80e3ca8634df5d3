// A template page preview as a user's program runs it, against rsvg-convert drawing the same page
// SVG at the same size, both as whole processes, timed alternately in one run (the "ratio"
// counter). Release build only:
//   ZORV_JOBS=3 scripts/build release && build/release/template_preview_process_bench \
//     --benchmark_repetitions=5
// Preview/warm: `zorv invoke mcp_call_tool_cmd` of render_carousel_template's preview of the
// blank pack's portrait page (360 x 450, account generation 1 of a fresh root) handed to the running instance (the zorv program beside
// this one, on a fresh data root, started once and its first preview run untimed), over
// `rsvg-convert -w 360 -h 450` of that page's SVG file (target <= 1.5).
// Preview/cold: the same, the instance started again before each step (untimed, until it
// answers) so that every timed preview is the first it draws: its pack read and its fonts loaded
// from nothing (target <= 1.5).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/invoke.hpp"
#include "bench_project.hpp"
#include "carousel_templates/blank_pack.hpp"
#include "carousel_templates/pack_store.hpp"
#include "core/error.hpp"
#include "paired.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;
using bench::run_paired;
using bench::seconds_of;

constexpr const char* kProject = "p1";

// `program` with `args` on the bench data root, its output written to `out` (default: thrown
// away); -1 when it cannot start.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const char* out = "/dev/null") {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int exit_status(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string& zorv_program() {
  static const std::string bin = (fs::read_symlink("/proc/self/exe").parent_path() / "zorv").string();
  return bin;
}

// The zorv program beside this one, running on the bench data root while the object lives.
class Instance {
 public:
  Instance() {
    pid_ = spawn(zorv_program(), {});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0 && !ready_ && std::chrono::steady_clock::now() < end) {
      try {
        ready_ = app::invoke(bench::bench_root(), "request_notification_permission_cmd", "{}", false).status ==
                 app::InvokeResult::Status::Answered;
      } catch (const AppError&) {
      }
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Instance() {
    if (pid_ <= 0) return;
    try {
      (void)app::invoke(bench::bench_root(), "plugin:process|exit", "{}", false);
    } catch (const AppError&) {
      ::kill(pid_, SIGTERM);
    }
    (void)exit_status(pid_);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The project, and the blank pack's portrait page as a file of its own.
const fs::path& page_file() {
  static const fs::path file = [] {
    bench::make_bench_project(kProject, "Preview");
    if (!carousel_templates::ensure_blank_pack()) std::abort();
    return carousel_templates::root() / std::string(carousel_templates::kBlankPackId) / "pages" / "portrait.svg";
  }();
  return file;
}

const std::vector<std::string>& preview_args() {
  static const std::vector<std::string> args = {
      "invoke", "mcp_call_tool_cmd",
      R"({"serverId":"zorv-design","name":"render_carousel_template","arguments":{"fileId":")" +
          std::string(kProject) +
          R"(","pack_id":"zorv-blank","pages":[{"page_id":"portrait"}]},"expectedAccountGeneration":1})"};
  return args;
}

// One timed preview; its answer must carry the frame.
double preview_once() {
  static const std::string answer = (bench::bench_root() / "answer.json").string();
  int status = 0;
  const double s = seconds_of([&] { status = exit_status(spawn(zorv_program(), preview_args(), answer.c_str())); });
  std::ifstream in(answer);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  if (status != 0 || text.find("data:image/png;base64,") == std::string::npos) {
    std::fprintf(stderr, "preview failed (%d): %.300s\n", status, text.c_str());
    std::abort();
  }
  return s;
}

double rsvg_once() {
  const std::vector<std::string> args = {"-w", "360", "-h", "450", "-f", "png", "-o",
                                         (bench::bench_root() / "rsvg.png").string(), page_file().string()};
  int status = 0;
  const double s = seconds_of([&] { status = exit_status(spawn("rsvg-convert", args)); });
  if (status != 0) std::abort();
  return s;
}

void Preview(benchmark::State& state, bool cold) {
  page_file();
  std::optional<Instance> running;
  if (!cold) {
    running.emplace();
    if (!running->ready()) {
      state.SkipWithError("the zorv program beside this one did not start");
      return;
    }
    (void)preview_once();
  }
  run_paired(
      state,
      [&] {
        if (cold) {
          running.reset();
          running.emplace();
          if (!running->ready()) std::abort();
        }
        return preview_once();
      },
      rsvg_once);
}
BENCHMARK_CAPTURE(Preview, warm, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK_CAPTURE(Preview, cold, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
