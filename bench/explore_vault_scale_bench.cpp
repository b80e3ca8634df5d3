// A large explore vault through a running instance, each command beside its yardstick in the
// same case. Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/explore_vault_scale_bench
// For each size (10,000, 100,000 and 1,000,000 items; ZORV_BENCH_EXPLORE_MAX caps it) a data root
// gets a vault.json as the store writes it and an instance of the zorv program beside this one.
//   Load/N:  explore_load_vault_cmd through the instance; x_yard = its time against one read of
//            vault.json and one parse by nlohmann::json (target <= 2).
//   Patch/N: explore_patch_item_cmd of one item; x_yard = its time against one read, parse and
//            durable write (dump, write_atomic) of the same file by nlohmann::json (target <= 2.5).
// Both report us_per_item (flat within 1.3x from 10,000 to 1,000,000) and x_file: the rise of the
// instance's peak resident size during the command against the size of vault.json (target
// <= 3 plus 100 MB, given as peak_MB and file_MB).
//   Peak/N:  the instance's own peak resident size (VmHWM, never reset, so its start counts too)
//            once it has answered four loads and a patch, against 3 times vault.json plus 100 MB
//            (target x_budget <= 1, with peak_MB, budget_MB and file_MB).

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/invoke.hpp"
#include "core/error.hpp"
#include "explore_items.hpp"
#include "explore_vault/store.hpp"
#include "spawned_zorv.hpp"
#include "store/fsutil.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long max_items() {
  const char* text = std::getenv("ZORV_BENCH_EXPLORE_MAX");
  const long n = text ? std::atol(text) : 0;
  return n > 0 ? n : 1000000;
}

// A value of /proc/<pid>/status in kB ("VmHWM", "VmRSS"); -1 when it cannot be read.
long status_kb(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

// Resets the peak mark of `pid` to its resident size now; the resident size then.
long reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  return status_kb(pid, "VmRSS");
}

// A data root holding a vault of `n` items as the store writes it, and an instance serving it.
class Served {
 public:
  explicit Served(long n) : root_(bench::fresh_root()) {
    explore::ExploreVault v;
    v.collections.push_back({.id = "refs", .name = "References", .created_at = "2026-01-01T00:00:00Z"});
    v.items.reserve(static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) {
      v.items.push_back(bench::explore_item(static_cast<int>(i),
                                            "originals/" + std::to_string(1000000 + i) + ".jpg", "refs"));
    }
    file_ = root_ / "explore" / "vault.json";
    fs::create_directories(file_.parent_path());
    if (!fsutil::write_atomic(file_, explore::vault_file_text(v))) std::abort();
    pid_ = bench::spawn(root_, {});
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (!ready_ && Clock::now() < end) {
      try {
        ready_ = app::invoke(root_, "request_notification_permission_cmd", "{}", false).status ==
                 app::InvokeResult::Status::Answered;
      } catch (const AppError&) {
      }
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Served() {
    try {
      (void)app::invoke(root_, "plugin:process|exit", "{}", false);
    } catch (const AppError&) {
      ::kill(pid_, SIGTERM);
    }
    (void)bench::wait_for(pid_);
    bench::remove_root(root_);
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  const fs::path& root() const { return root_; }
  const fs::path& file() const { return file_; }

 private:
  fs::path root_;
  fs::path file_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The yardsticks, by nlohmann::json on the same file: read and parse; and read, parse and a
// durable write of the dumped text beside it.
double read_parse_seconds(const fs::path& file, bool write) {
  const auto t = Clock::now();
  auto bytes = fsutil::read_file_bytes(file);
  if (!bytes) std::abort();
  nlohmann::json v = nlohmann::json::parse(*bytes);
  bytes->clear();
  bytes->shrink_to_fit();
  if (write) {
    if (!fsutil::write_atomic(file.parent_path() / "yardstick.json", v.dump(2))) std::abort();
  }
  benchmark::DoNotOptimize(v);
  return seconds_since(t);
}

void run_case(benchmark::State& state, const std::string& command, bool patch) {
  const long n = state.range(0);
  if (n > max_items()) {
    state.SkipWithError("above ZORV_BENCH_EXPLORE_MAX");
    return;
  }
  Served served(n);
  if (!served.ready()) {
    state.SkipWithError("the zorv program beside this one did not start");
    return;
  }
  const double file_mb = static_cast<double>(fs::file_size(served.file())) / (1024.0 * 1024.0);
  std::vector<double> times, yards, peaks;
  int round = 0;
  for (auto _ : state) {
    const std::string args =
        patch ? nlohmann::json{{"id", "item-" + std::to_string(n / 2)},
                               {"patch", {{"caption", "round " + std::to_string(round++)}}}}
                    .dump()
              : "{}";
    const long base = reset_peak(served.pid());
    const auto t = Clock::now();
    app::InvokeResult r;
    try {
      r = app::invoke(served.root(), command, args, false);
    } catch (const AppError& e) {
      state.SkipWithError(("no answer: " + e.message()).c_str());
      return;
    }
    const double took = seconds_since(t);
    if (r.status != app::InvokeResult::Status::Answered) {
      state.SkipWithError(("no answer: " + r.json.substr(0, 200)).c_str());
      return;
    }
    peaks.push_back(static_cast<double>(status_kb(served.pid(), "VmHWM") - base) / 1024.0);
    benchmark::DoNotOptimize(r.json);
    r.json.clear();
    r.json.shrink_to_fit();
    state.SetIterationTime(took);
    times.push_back(took);
    yards.push_back(read_parse_seconds(served.file(), patch));
  }
  std::sort(times.begin(), times.end());
  std::sort(yards.begin(), yards.end());
  const double median = times[times.size() / 2];
  state.counters["x_yard"] = median / yards[yards.size() / 2];
  state.counters["us_per_item"] = median * 1e6 / static_cast<double>(n);
  const double peak = *std::max_element(peaks.begin(), peaks.end());
  state.counters["peak_MB"] = peak;
  state.counters["file_MB"] = file_mb;
  state.counters["x_file"] = peak / file_mb;
}

// The instance's largest resident size from its start over four loads and a patch.
void Peak(benchmark::State& state) {
  const long n = state.range(0);
  if (n > max_items()) {
    state.SkipWithError("above ZORV_BENCH_EXPLORE_MAX");
    return;
  }
  Served served(n);
  if (!served.ready()) {
    state.SkipWithError("the zorv program beside this one did not start");
    return;
  }
  const double file_mb = static_cast<double>(fs::file_size(served.file())) / (1024.0 * 1024.0);
  const std::string patch =
      nlohmann::json{{"id", "item-" + std::to_string(n / 2)}, {"patch", {{"caption", "peak"}}}}.dump();
  for (auto _ : state) {
    const auto t = Clock::now();
    for (int i = 0; i < 5; ++i) {
      app::InvokeResult r;
      try {
        r = i < 4 ? app::invoke(served.root(), "explore_load_vault_cmd", "{}", false)
                  : app::invoke(served.root(), "explore_patch_item_cmd", patch, false);
      } catch (const AppError& e) {
        state.SkipWithError(("no answer: " + e.message()).c_str());
        return;
      }
      if (r.status != app::InvokeResult::Status::Answered) {
        state.SkipWithError(("no answer: " + r.json.substr(0, 200)).c_str());
        return;
      }
    }
    state.SetIterationTime(seconds_since(t));
  }
  const double peak = static_cast<double>(status_kb(served.pid(), "VmHWM")) / 1024.0;
  const double budget = 3 * file_mb + 100;
  state.counters["peak_MB"] = peak;
  state.counters["budget_MB"] = budget;
  state.counters["file_MB"] = file_mb;
  state.counters["x_budget"] = peak / budget;
}

void Load(benchmark::State& state) { run_case(state, "explore_load_vault_cmd", false); }
void Patch(benchmark::State& state) { run_case(state, "explore_patch_item_cmd", true); }

BENCHMARK(Load)->Arg(10000)->Arg(100000)->Arg(1000000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Patch)->Arg(10000)->Arg(100000)->Arg(1000000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Peak)->Arg(10000)->Arg(100000)->Arg(1000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
