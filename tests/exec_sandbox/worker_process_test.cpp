// The worker as its parent runs it: `zorv --exec-sandbox-worker` with a job on standard input,
// an emptied environment, and its exit status, streams, time and peak memory taken from outside.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "exec_sandbox/job.hpp"
#include "platform/test_util.hpp"

namespace zorv::exec_sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ended {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{};
  long max_rss_kib = 0;  // the worker's own peak, as /proc last showed it before the end (watched runs)
};

// VmHWM of /proc/<pid>/status in KiB, or 0 when it is not there (the process ended).
long resident_peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

class WorkerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bin = test::zorv_binary();
    if (!bin) GTEST_SKIP() << "the zorv executable is not built beside the tests";
    bin_ = *bin;
  }

  // Runs the worker with `input` on standard input and exactly `env`, in `cwd` (a fresh empty
  // folder when not given), and reaps it; with watch_peak_ its peak resident memory is watched while it runs.
  Ended run(const std::string& input, std::vector<std::string> env = default_env(),
            std::optional<fs::path> cwd = std::nullopt) {
    const fs::path in = tmp_.path() / "in", out = tmp_.path() / "out", err = tmp_.path() / "err";
    { std::ofstream(in, std::ios::binary) << input; }
    if (!cwd) {
      cwd = tmp_.path() / "cwd";
      fs::create_directories(*cwd);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    std::string program = bin_.string();
    std::string flag(kWorkerFlag);
    char* argv[] = {program.data(), flag.data(), nullptr};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Ended e;
    if (rc != 0) {
      ADD_FAILURE() << "spawn failed: " << rc;
      return e;
    }
    // The peak is read from the worker's own memory map while it runs: the usage that wait4
    // reports counts, for a child spawned sharing our memory until its exec, our own peak too,
    // which grows with whatever ran in this process before.
    std::atomic<bool> ended{false};
    std::atomic<long> peak{0};
    std::thread watch;
    if (watch_peak_) {
      watch = std::thread([&] {
        while (!ended.load()) {
          if (const long now = resident_peak_kib(pid); now > peak.load()) peak.store(now);
          std::this_thread::sleep_for(1ms);
        }
      });
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
    e.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    ended.store(true);
    if (watch.joinable()) watch.join();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) e.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
    e.max_rss_kib = peak.load();
    e.out = slurp(out);
    e.err = slurp(err);
    return e;
  }

  // What the parent passes: PATH, HOME and TMPDIR when it has them, and the worker mark.
  static std::vector<std::string> default_env() {
    std::vector<std::string> env = {"ZORV_EXEC_WORKER=1"};
    for (const char* name : {"PATH", "HOME", "TMPDIR"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    return env;
  }

  static std::string job_text(const std::string& script, std::uint64_t budget_ms = 2000) {
    Job job;
    job.script = script;
    job.project_id = "p9";
    job.planner_posts = nlohmann::json::array();
    job.now = "2026-03-02T08:00:00+00:00";
    job.budget_ms = budget_ms;
    return write_job(job);
  }

  testutil::TempDir tmp_;
  fs::path bin_;
  bool watch_peak_ = false;  // fills Ended::max_rss_kib
};

TEST_F(WorkerProcessTest, AnUnusableJobEndsWithTwoAndOneErrorLine) {
  const std::string rest = R"("project_id":"p","planner_posts":[],"now":null)";
  struct Case {
    std::string input;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"{\"script\":\"1\"," + rest + "}",
            "exec-sandbox worker: malformed job: missing field `budget_ms` at line 1 column 61\n"},
           {"{\"script\":\"1\",\"script\":\"2\"," + rest + ",\"budget_ms\":1}",
            "exec-sandbox worker: malformed job: duplicate field `script` at line 1 column 22\n"},
           {"{\"script\":\"1\"," + rest + ",\"budget_ms\":1}\n x",
            "exec-sandbox worker: malformed job: trailing characters at line 2 column 2\n"},
           {"", "exec-sandbox worker: malformed job: EOF while parsing a value at line 1 column 0\n"},
           {std::string(kMaxJobBytes + 1, ' '), "exec-sandbox worker: job over the 32MB cap\n"},
       }) {
    const Ended e = run(c.input);
    EXPECT_EQ(e.exit_code, 2) << c.err;
    EXPECT_EQ(e.err, c.err);
    EXPECT_EQ(e.out, "") << "no result line";
  }
}

TEST_F(WorkerProcessTest, TheResultLineByteForByte) {
  struct Case {
    std::string script;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {"console.log('hi', zorv.now()); ({b: [1, 2], a: 'x'})",
            R"(ZORV-EXEC-RESULT {"logs":["hi 2026-03-02T08:00:00+00:00"],"ok":true,"result":{"a":"x","b":[1,2]}})"},
           {"throw new Error('boom')",
            R"(ZORV-EXEC-RESULT {"kind":"script_error","message":"Error: boom","ok":false})"},
           {"'a'.repeat(70000)",
            R"(ZORV-EXEC-RESULT {"kind":"output_too_large","ok":false,"size":70002})"},
           {"throw new Error('late: ZORV_SANDBOX_TIMEOUT')",
            R"(ZORV-EXEC-RESULT {"kind":"timeout","ok":false})"},
       }) {
    const Ended e = run(job_text(c.script));
    EXPECT_EQ(e.exit_code, 0) << c.script << ": " << e.err;
    EXPECT_EQ(e.out, c.line + "\n") << c.script;
    EXPECT_EQ(e.err, "") << c.script;
  }
  // A job of exactly 32 MiB is read.
  std::string padded = job_text("6 * 7");
  padded.resize(kMaxJobBytes, ' ');
  const Ended e = run(padded);
  EXPECT_EQ(e.exit_code, 0) << e.err;
  EXPECT_EQ(e.out, "ZORV-EXEC-RESULT {\"logs\":[],\"ok\":true,\"result\":42}\n");
}

TEST_F(WorkerProcessTest, TheCollectionFunctionsInTheBuiltWorker) {
  const Ended e = run(job_text(
      "({sum: zorv.sum([1, '2', 3.5]), avg: zorv.avg([2, '4', 6]), clamp: zorv.clamp(15, 10, 0),"
      " sorted: zorv.sortBy([{n: 3}, {n: 1}, {}], ' n '), groups: zorv.groupBy([{k: 'a'}, {k: 1}, {}], 'k'),"
      " uniq: zorv.uniq([1, 1, '1', {a: 1, b: 2}, {b: 2, a: 1}])})"));
  EXPECT_EQ(e.exit_code, 0) << e.err;
  EXPECT_EQ(e.out,
            R"(ZORV-EXEC-RESULT {"logs":[],"ok":true,"result":{"avg":4,"clamp":10,)"
            R"("groups":{"1":[{"k":1}],"a":[{"k":"a"}],"undefined":[{}]},"sorted":[{"n":1},{"n":3},{}],)"
            R"("sum":4.5,"uniq":[1,"1",{"a":1,"b":2}]}})"
            "\n");
}

TEST_F(WorkerProcessTest, RunawayScriptsEndAsTimeoutsWithinTheBudget) {
  for (const char* script : {"for (;;) {}", "/^(a+)+$/.test('a'.repeat(40) + 'b')"}) {
    // The parent's clock starts once the job is delivered: the start and end of a process
    // (a trivial job's whole run) are not part of the budget.
    const Ended trivial = run(job_text("6 * 7"));
    const Ended e = run(job_text(script));
    EXPECT_EQ(e.exit_code, 0) << script << ": " << e.err;
    EXPECT_EQ(e.out, "ZORV-EXEC-RESULT {\"kind\":\"timeout\",\"ok\":false}\n") << script;
    EXPECT_GE(e.elapsed, 2000ms) << script;
    // Before the parent's kill at 2.5 s after delivery.
    EXPECT_LT(e.elapsed - trivial.elapsed, 2500ms) << script << " (a trivial job took "
                                                    << trivial.elapsed.count() << " ms)";
  }
}

TEST_F(WorkerProcessTest, MemoryAndStackAreBounded) {
  watch_peak_ = true;
  const std::string out_of_memory =
      R"(ZORV-EXEC-RESULT {"kind":"script_error","message":"out of memory","ok":false})" "\n";
  // Buffers of 256 MiB without end: the address space is capped, so the engine soon reports out
  // of memory (without the cap they are reserved, never touched, until the time runs out).
  const Ended reserved = run(job_text("const keep = []; for (;;) keep.push(new ArrayBuffer(1 << 28));"));
  EXPECT_EQ(reserved.exit_code, 0) << reserved.err;
  EXPECT_EQ(reserved.out, out_of_memory);

  // Twelve flattened strings of 256 MiB would take about 3 GiB. Writing the gigabyte the cap
  // allows takes about a second; on a loaded machine the budget can end first.
  const Ended big = run(job_text(
      "const keep = []; for (let i = 0; i < 12; i++) {"
      " const s = 'x'.repeat(1 << 28) + i; s.indexOf('y'); keep.push(s); } keep.length"));
  EXPECT_EQ(big.exit_code, 0) << big.err;
  EXPECT_EQ(big.signal, 0);
  if (big.out != "ZORV-EXEC-RESULT {\"kind\":\"timeout\",\"ok\":false}\n") {
    EXPECT_EQ(big.out, out_of_memory);
  }
  EXPECT_LT(big.max_rss_kib, 1536L * 1024) << "peak resident KiB";
  EXPECT_GT(big.max_rss_kib, 256L * 1024) << "the first string alone takes 256 MiB";

  const Ended deep = run(job_text("function f(n) { return f(n + 1) + 1; } f(0)"));
  EXPECT_EQ(deep.exit_code, 0) << deep.err;
  EXPECT_EQ(deep.signal, 0);
  EXPECT_EQ(deep.out, R"(ZORV-EXEC-RESULT {"kind":"script_error","message":"InternalError: too much recursion","ok":false})"
                      "\n");
}

TEST_F(WorkerProcessTest, PromisesSettleIntoTheResult) {
  const std::string timeout = R"({"kind":"timeout","ok":false})";
  const auto error = [](std::string_view message) {
    return R"({"kind":"script_error","message":")" + std::string(message) + R"(","ok":false})";
  };
  const auto ok = [](std::string_view result, std::string_view logs = "[]") {
    return R"({"logs":)" + std::string(logs) + R"(,"ok":true,"result":)" + std::string(result) + "}";
  };
  struct Case {
    std::string script;
    std::string result;
  };
  for (const Case& c : std::vector<Case>{
           {"Promise.resolve(1).then(x => x); 5", ok("5")},
           {"Promise.resolve(20).then(x => x * 2).then(x => x + 2)", ok("42")},
           {"async function run() { return await Promise.resolve(41) + 1 }", ok("42")},
           {"const seen = []; Promise.resolve().then(() => seen.push('late')); seen", ok("[\"late\"]")},
           {"Promise.reject(new Error('no'))", error("Error: no")},
           {"async function run() { await null; throw new TypeError('bad') }", error("TypeError: bad")},
           {"Promise.reject('plain')", error("plain")},
           {"new Promise(() => {})", error("the script's promise never settled")},
           {"async function run() { await new Promise(() => {}); return 1 }",
            error("the script's promise never settled")},
           {"import('x')", error("Error: modules are not available in the sandbox")},
           {"import('x').catch(e => e.message)", ok("\"modules are not available in the sandbox\"")},
           {"Promise.resolve([1, 2]).then(xs => { console.log('in', zorv.now()); return zorv.sum(xs) })",
            ok("3", "[\"in 2026-03-02T08:00:00+00:00\"]")},
           {"async function run() { await null; throw new Error('x ZORV_SANDBOX_TIMEOUT') }", timeout},
           {"Promise.resolve().then(() => { for (;;) {} })", timeout},
           {"function again() { return Promise.resolve().then(again) } again()", timeout},
           {"Promise.resolve().then(() => { const keep = []; for (;;) keep.push(new ArrayBuffer(1 << 28)) })",
            error("out of memory")},
           // 2^14 queued jobs fill the queue's storage exactly; with the address space then used
           // up, settling `outer` cannot queue the reaction of `chained` (the script catches the
           // engine's error), so the chain stops for want of memory.
           {"const keep = []; let resolveOuter; const outer = new Promise(r => { resolveOuter = r });"
            " const chained = outer.then(() => 42);"
            " for (let i = 0; i < (1 << 14); i++) Promise.resolve().then(() => 0);"
            " for (const size of [1 << 28, 1 << 24, 1 << 20, 1 << 17]) {"
            "   try { for (;;) keep.push(new ArrayBuffer(size)) } catch (e) {} }"
            " try { resolveOuter() } catch (e) {} chained",
            error("out of memory")},
       }) {
    const Ended e = run(job_text(c.script));
    EXPECT_EQ(e.signal, 0) << c.script;
    EXPECT_EQ(e.exit_code, 0) << c.script << ": " << e.err;
    EXPECT_EQ(e.out, "ZORV-EXEC-RESULT " + c.result + "\n") << c.script;
  }
}

TEST_F(WorkerProcessTest, NothingOfTheEnvironmentOrTheDataRootReachesTheScript) {
  const std::string job = job_text(
      "console.log(typeof process, typeof require, typeof os, typeof read, typeof environment);"
      "[zorv.now(), Math.random(), Date.now(), Object.getOwnPropertyNames(globalThis).length]");
  const Ended plain = run(job, {});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_NE(plain.out.find("\"undefined undefined undefined undefined undefined\""),
            std::string::npos)
      << plain.out;

  const fs::path root = tmp_.path() / "root";
  fs::create_directories(root / "projects" / "p9");
  { std::ofstream(root / "projects" / "p9" / "board.json") << R"({"items":[{"id":"n1"}]})"; }
  { std::ofstream(root / "settings.json") << "{}"; }
  std::vector<std::string> crowded = default_env();
  for (int i = 0; i < 300; ++i) crowded.push_back("FILLER_" + std::to_string(i) + "=" + std::string(100, 'v'));
  crowded.push_back("ZORV_DATA_ROOT=" + root.string());
  crowded.push_back("ZORV_LOG=debug");
  crowded.push_back("TZ=Pacific/Kiritimati");
  const Ended busy = run(job, crowded, root);
  EXPECT_EQ(busy.exit_code, 0) << busy.err;
  EXPECT_EQ(busy.out, plain.out);
  EXPECT_EQ(busy.err, "");
  EXPECT_EQ(plain.err, "");
}

}  // namespace
}  // namespace zorv::exec_sandbox
