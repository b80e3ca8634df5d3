// The two command screens over the largest call the bounds allow (64 arguments of 4096 bytes),
// beside their floor: joining the same argument vector into one line, lower-casing it in ASCII,
// and one in_protected_tree call. Three shapes of argument: plain words, and paths of about 450
// components each, relative and absolute (the deny list and the protected-tree test walk every
// component).
// Target: Screens / Floor <= 5 for each shape (medians).
//
// The message reader of the turn (request_authorizes_execution) on a message of 64 KiB in 500
// clauses that all fail, so every clause is read, beside 90 plain std::string::find scans over
// the same lower-cased text. Target: ReadMessage / NinetyFinds <= 2 (medians).
//
// `true` as a whole admitted run_local_shell call (approval, checks, the private view, the
// supervised run, the audit line) beside a bare `bwrap --ro-bind / / --unshare-pid --unshare-net
// true` started by the same supervised run (run_prepared_child), alternately; median of 30 runs
// each ("view_ms", "bare_ms"). Target: counter "ratio" at most 1.2. Beside them the same run
// without the turn's bookkeeping (approval, the audit line and its flush): prepare_program,
// isolate, run_prepared_child ("isolated_ms", "isolated_ratio").
//
// `git ls-remote` of a repository served by `git daemon` on this machine's first address beyond
// loopback, as a run_local_shell call (its view has a network stack of its own, slirp4netns
// through the network keeper, build/release/zorv) beside the same program started directly by
// run_prepared_child; median of 15 runs each ("view_ms", "direct_ms", "ratio"), reported only.
// Skipped without such an address, git daemon or slirp4netns.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.
// Run: build/release/local_shell_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"

#include "core/text.hpp"
#include "first_party_fs/paths.hpp"
#include "local_shell/deny_rules.hpp"
#include "local_shell/invocation.hpp"
#include "local_shell/admission.hpp"
#include "local_shell/consent.hpp"
#include "local_shell/isolation.hpp"
#include "local_shell/network_keeper.hpp"
#include "local_shell/run.hpp"
#include "first_party_fs/mounts.hpp"
#include "platform/process.hpp"
#include "store/account_boundary.hpp"
#include "orchestrator/execution_request.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)

// Shape 0: plain words; 1: relative paths; 2: absolute paths.
std::vector<std::string> arguments(std::int64_t shape) {
  (void)bench::bench_root();
  std::vector<std::string> args;
  for (int i = 0; i < 64; ++i) {
    std::string a = shape == 2 ? "/" : "";
    const std::string piece = shape != 0 ? "Src" + std::to_string(i % 10) + "mod/" : "Word" + std::to_string(i % 10) + "x-";
    while (a.size() + piece.size() <= 4096) a += piece;
    a.resize(4096, 'q');
    args.push_back(std::move(a));
  }
  return args;
}

void Screens(benchmark::State& state) {
  const auto args = arguments(state.range(0));
  for (auto _ : state) {
    bool shape = local_shell::catastrophic_command_shapes("grep", args);
    auto reason = local_shell::command_deny_reason("grep", args);
    benchmark::DoNotOptimize(shape);
    benchmark::DoNotOptimize(reason);
  }
}

void Floor(benchmark::State& state) {
  const auto args = arguments(state.range(0));
  for (auto _ : state) {
    std::string line = "grep";
    for (const auto& a : args) {
      line += ' ';
      line += a;
    }
    std::string lower = text::to_ascii_lowercase(line);
    bool inside = first_party_fs::in_protected_tree(args.front());
    benchmark::DoNotOptimize(lower);
    benchmark::DoNotOptimize(inside);
  }
}

// 500 clauses of about 131 bytes, none of which asks for local work.
const std::string& long_message() {
  static const std::string message = [] {
    std::string m;
    for (int i = 0; i < 500; ++i) {
      std::string clause = "Please check the Layout of page " + std::to_string(i) +
                           " and keep the warm colours of the brand palette as they were, thank you";
      while (clause.size() < 128) clause += " x";
      m += clause + (i % 3 == 0 ? ".\n" : ", ");
    }
    return m;
  }();
  return message;
}

void ReadMessage(benchmark::State& state) {
  const std::string& message = long_message();
  for (auto _ : state) {
    bool asks = orchestrator::request_authorizes_execution(message, false);
    benchmark::DoNotOptimize(asks);
  }
  state.counters["bytes"] = static_cast<double>(message.size());
}

void NinetyFinds(benchmark::State& state) {
  const std::string& message = long_message();
  std::vector<std::string> needles;
  for (int i = 0; i < 90; ++i) needles.push_back("never seen " + std::to_string(i) + " ");
  for (auto _ : state) {
    const std::string lower = text::to_ascii_lowercase(message);
    std::size_t found = 0;
    for (const auto& n : needles) found += lower.find(n) != std::string::npos;
    benchmark::DoNotOptimize(found);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A granted, approved folder beside the bench's data root, the keeper beside this program.
struct Grant {
  std::filesystem::path dir;
  Grant() : dir(bench::bench_root().parent_path() / ("zorv-bench-grant-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir);
    (void)first_party_fs::add_mount(dir.string());
    (void)local_shell::grant_shell_consent();
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    local_shell::set_network_keeper_program_for_testing(self.parent_path() / "zorv");
  }
  ~Grant() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One admitted run_local_shell call, in milliseconds from the call to its receipt; negative when
// it did not complete.
double shell_ms(const std::filesystem::path& dir, const std::string& command, const std::vector<std::string>& args) {
  nlohmann::json call{{"command", command}, {"args", args}, {"workdir", dir.string()}};
  if (!local_shell::admit_execution_call(call, "run it in my terminal", account_boundary::generation(), false)) return -1;
  const auto start = std::chrono::steady_clock::now();
  auto r = local_shell::run_local_shell(call, account_boundary::generation());
  if (!r || r->at("status") != "completed") return -1;
  return ms_since(start);
}

// One program started by the supervised run without any view, in milliseconds.
double direct_ms(const std::filesystem::path& dir, const std::filesystem::path& program,
                 const std::vector<std::string>& args, int n) {
  const auto start = std::chrono::steady_clock::now();
  auto child = backends::prepared_child("local-shell", "Local command", program, args);
  child.inherit_env = false;
  child.env = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
  auto outcome = backends::run_prepared_child(std::move(child), std::chrono::seconds(30), dir,
                                              "bench-direct-" + std::to_string(n), account_boundary::generation());
  if (!outcome || outcome->exit_code != 0) return -1;
  return ms_since(start);
}

// `true` as the run of every local command without the turn's bookkeeping (approval, audit
// line): prepare_program, the view (isolate), run_prepared_child.
double isolated_ms(const std::filesystem::path& dir, int n) {
  const auto start = std::chrono::steady_clock::now();
  auto child = local_shell::prepare_program("true", {}, dir);
  if (!child) return -1;
  auto wrapped = local_shell::isolate(std::move(*child), dir);
  if (!wrapped) return -1;
  auto outcome = backends::run_prepared_child(std::move(*wrapped), std::chrono::seconds(30), dir,
                                              "bench-view-" + std::to_string(n), account_boundary::generation());
  if (!outcome || outcome->exit_code != 0) return -1;
  return ms_since(start);
}

void TrueSideBySide(benchmark::State& state) {
  const Grant grant;
  const auto bwrap = process::find_program("bwrap");
  if (!bwrap) {
    state.SkipWithError("bubblewrap is not installed");
    return;
  }
  const std::vector<std::string> bare = {"--ro-bind", "/", "/", "--unshare-pid", "--unshare-net", "/usr/bin/true"};
  int n = 0;
  for (auto _ : state) {
    std::vector<double> view, isolated, direct;
    for (int i = 0; i < 30; ++i) {
      view.push_back(shell_ms(grant.dir, "true", {}));
      isolated.push_back(isolated_ms(grant.dir, n++));
      direct.push_back(direct_ms(grant.dir, *bwrap, bare, n++));
    }
    if (*std::min_element(view.begin(), view.end()) < 0 || *std::min_element(isolated.begin(), isolated.end()) < 0 ||
        *std::min_element(direct.begin(), direct.end()) < 0) {
      state.SkipWithError("a run did not complete (no private view on this system?)");
      break;
    }
    state.counters["view_ms"] = median(view);
    state.counters["isolated_ms"] = median(isolated);
    state.counters["bare_ms"] = median(direct);
    state.counters["ratio"] = median(view) / median(direct);
    state.counters["isolated_ratio"] = median(isolated) / median(direct);
  }
}

std::optional<std::string> outside_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text))
      found = text;
  }
  ::freeifaddrs(list);
  return found;
}

void GitLsRemoteSideBySide(benchmark::State& state) {
  const Grant grant;
  const auto address = outside_address();
  const auto git = process::find_program("git");
  if (!address || !git || !process::find_program("slirp4netns")) {
    state.SkipWithError("no address beyond loopback, git or slirp4netns");
    return;
  }
  // A repository with one commit, served read-only over git:// on the outside address.
  const std::filesystem::path served = grant.dir.parent_path() / ("zorv-bench-repo-" + std::to_string(::getpid()));
  const auto git_run = [&](std::vector<std::string> args) {
    process::Options o;
    o.args = std::move(args);
    o.cwd = served;
    o.env = {{"GIT_AUTHOR_NAME", "b"}, {"GIT_AUTHOR_EMAIL", "b@x"}, {"GIT_COMMITTER_NAME", "b"}, {"GIT_COMMITTER_EMAIL", "b@x"}};
    o.timeout = std::chrono::seconds(30);
    return process::run(git->native(), o);
  };
  std::filesystem::create_directories(served / "repo");
  (void)git_run({"-C", "repo", "init", "-q"});
  (void)git_run({"-C", "repo", "commit", "-q", "--allow-empty", "-m", "one"});
  const int port = 20000 + ::getpid() % 20000;
  auto daemon = process::spawn_piped(*git, {"daemon", "--reuseaddr", "--export-all", "--base-path=" + served.string(),
                                            "--listen=" + *address, "--port=" + std::to_string(port), served.string()},
                                     {"PATH=/usr/bin:/bin"}, process::PipedOptions{.null_stdin = true});
  if (!daemon) {
    state.SkipWithError("git daemon did not start");
    return;
  }
  const std::string url = "git://" + *address + ":" + std::to_string(port) + "/repo";
  const std::vector<std::string> args = {"ls-remote", url};
  for (int i = 0; i < 100 && direct_ms(grant.dir, *git, args, 1'000'000 + i) < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int n = 0;
  for (auto _ : state) {
    std::vector<double> view, direct;
    for (int i = 0; i < 15; ++i) {
      view.push_back(shell_ms(grant.dir, "git", args));
      direct.push_back(direct_ms(grant.dir, *git, args, n++));
    }
    if (*std::min_element(view.begin(), view.end()) < 0 || *std::min_element(direct.begin(), direct.end()) < 0) {
      state.SkipWithError("a run did not complete");
      break;
    }
    state.counters["view_ms"] = median(view);
    state.counters["direct_ms"] = median(direct);
    state.counters["ratio"] = median(view) / median(direct);
  }
  ::kill(-daemon->pid, SIGKILL);
  ::waitpid(daemon->pid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(served, ec);
}

}  // namespace

BENCHMARK(TrueSideBySide)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(GitLsRemoteSideBySide)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadMessage)->Unit(benchmark::kMicrosecond);
BENCHMARK(NinetyFinds)->Unit(benchmark::kMicrosecond);
BENCHMARK(Screens)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(Floor)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
