// One script run from the application's side: the reading of the worker's output, stand-in
// workers (shell scripts) for the failures of the process itself, the real worker over gathered
// project data, the ops under the board write lock, and a cancelled call.
#include "exec_sandbox/run_controller.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "board/board.hpp"
#include "core/clock.hpp"
#include "directions/directions_store.hpp"
#include "platform/test_util.hpp"
#include "registry/project_store.hpp"
#include "support/temp_root.hpp"
#include "types/board_records.hpp"
#include "types/registry.hpp"

namespace zorv::exec_sandbox::run_controller {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Builds a whole result line from the prefix constant, line feed included. Cases that need a
// broken line, a carriage return or noise before the prefix spell the text out instead.
std::string line(std::string_view obj) { return std::string(kResultPrefix) + std::string(obj) + "\n"; }

// ---- the reading of the worker's output

TEST(RunControllerParseTest, ReadsTheLastParsingLine) {
  struct Case {
    const char* name;
    std::string out;
    std::string protocol;  // expected protocol detail, or empty for a report
    json value = nullptr;  // Success: the value; failures: the kind
    std::vector<std::string> logs = {};
  };
  // Two failures are kept apart: no prefix anywhere means no result line was written, while a
  // prefix with nothing parsable after it means the line is not JSON. A broken line does not hide
  // an earlier good one: with results 1, 2 and then a cut-off line, the reader passes over the
  // last and gives 2.
  const std::vector<Case> cases = {
      {"no prefix", "hello\nworld\n", "the worker exited without writing a result line"},
      {"empty output", "", "the worker exited without writing a result line"},
      {"prefix at the very end", "noise ZORV-EXEC-RESULT ", "the worker's result line is not JSON"},
      {"last parsing wins over a later broken one",
       line(R"({"ok":true,"result":1,"logs":[]})") + line(R"({"ok":true,"result":2,"logs":[]})") +
           "ZORV-EXEC-RESULT {\"ok\":tr\n",
       "", 2},
      {"prefix inside a line", "junk ZORV-EXEC-RESULT {\"ok\":true,\"result\":\"x\"}\n", "", "x"},
      {"carriage return before the line feed", "ZORV-EXEC-RESULT {\"ok\":true,\"result\":3}\r\n", "",
       3},
      {"ok missing", line(R"({"result":1})"), "the worker's result line is missing \"ok\""},
      {"ok not a boolean", line(R"({"ok":"true","result":1})"),
       "the worker's result line is missing \"ok\""},
      {"not an object", line("[1,2]"), "the worker's result line is missing \"ok\""},
      {"unknown kind", line(R"({"kind":"oops","ok":false})"),
       "the worker reported an unknown failure kind \"oops\""},
      {"kind not a text", line(R"({"kind":7,"ok":false})"),
       "the worker reported an unknown failure kind \"\""},
      {"ok true without result, non-text logs", line(R"({"logs":["a",1,null,"b"],"ok":true})"), "",
       nullptr, {"a", "b"}},
      {"logs not an array", line(R"({"logs":"a","ok":true,"result":[]})"), "", json::array()},
      {"invalid UTF-8 replaced", "ZORV-EXEC-RESULT {\"ok\":true,\"result\":\"a\xff\"}\n", "",
       "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_worker_stdout(c.out);
    if (!c.protocol.empty()) {
      ASSERT_TRUE(std::holds_alternative<ProtocolError>(r));
      EXPECT_EQ(std::get<ProtocolError>(r).detail, c.protocol);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Outcome>(r));
    // This get throws when the outcome is a reported failure, so the table can hold protocol
    // errors and successes only; the failure kinds have a test of their own below.
    const auto& s = std::get<Success>(std::get<Outcome>(r));
    EXPECT_EQ(s.value, c.value);
    EXPECT_EQ(s.logs, c.logs);
  }
}

TEST(RunControllerParseTest, FailureKinds) {
  auto outcome = [](std::string_view obj) { return std::get<Outcome>(parse_worker_stdout(line(obj))); };
  EXPECT_TRUE(std::holds_alternative<Timeout>(outcome(R"({"kind":"timeout","ok":false})")));
  // A script error without a message is still a script error, with a fallback text, and not a
  // protocol error.
  EXPECT_EQ(std::get<ScriptError>(outcome(R"({"kind":"script_error","ok":false})")).message,
            "unknown script failure");
  EXPECT_EQ(std::get<ScriptError>(outcome(R"({"kind":"script_error","message":"boom","ok":false})"))
                .message,
            "boom");
  EXPECT_EQ(std::get<TooLarge>(outcome(R"({"kind":"output_too_large","ok":false,"size":70000})")).size,
            70000u);
  // A negative size becomes 0; a plain conversion to an unsigned type would turn -1 into a huge
  // number.
  EXPECT_EQ(std::get<TooLarge>(outcome(R"({"kind":"output_too_large","ok":false,"size":-1})")).size, 0u);
  // The failure table's texts, em dashes included.
  EXPECT_EQ(failure_of(RunResult{Outcome{TooLarge{70000}}})->get<app_error::Client>()->text,
            "output_too_large: the script returned 70000 bytes, over the 64KB result cap \xE2\x80\x94 "
            "return a summary instead.");
  // RunTimeout stands beside Outcome in RunResult: the run itself ended the process. Timeout,
  // tested above, sits inside Outcome and is the worker's own report.
  EXPECT_EQ(failure_of(RunResult{RunTimeout{}})->get<app_error::Client>()->text,
            "timeout: the script exceeded the sandbox's 2s budget and its worker process was killed.");
}

// ---- stand-in workers

// A shell script as the worker, in a folder of the test's own; the script may leave files there
// (it knows the folder as $D).
class RunControllerStandInTest : public test::TempRootTest {
 protected:
  // Runs while dir_ still exists, so the setting never names a script whose folder object is
  // already gone.
  void TearDown() override { set_worker_program_for_tests(std::nullopt); }
  // Writes the script anew on each call, so one test can use several workers in turn. The stream
  // is a temporary that closes at the end of its statement; Linux refuses to execute a file that
  // is still open for writing, so the order of write, permissions and run matters.
  void worker(const std::string& body) {
    const fs::path p = dir_.path() / "worker.sh";
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        << "#!/bin/sh\nD='" << dir_.path().native() << "'\n" << body << "\n";
    // The script is started as a program through its #! line, so it needs the execute permission.
    fs::permissions(p, fs::perms::owner_all);
    set_worker_program_for_tests(p.native());
  }
  fs::path file(const char* name) const { return dir_.path() / name; }
  // Signal 0 sends nothing and only asks whether the process exists. The check for a positive id
  // matters because atoi gives 0 for an empty text, and kill with 0 addresses the caller's own
  // process group and would succeed. A child that has ended but was not waited for still counts as
  // existing, so a false here also shows that it was reaped.
  static bool alive(const std::string& pid_text) {
    const int pid = std::atoi(pid_text.c_str());
    return pid > 0 && ::kill(pid, 0) == 0;
  }
  // Separate from the worker's working folder, which is gone after the run; what a script wants to
  // leave for the test has to go here.
  testutil::TempDir dir_;
};

TEST_F(RunControllerStandInTest, EndedWorkersMapToTheirErrors) {
  struct Case {
    const char* name;
    std::string body;
    std::uint16_t status;
    std::string message;  // exact, or the start when `prefix`
    bool prefix = false;
  };
  const std::string ok_line = "echo 'ZORV-EXEC-RESULT {\"logs\":[],\"ok\":true,\"result\":1}'";
  // Long enough to pass the cap on kept error text. The printf below writes 4 bytes of white
  // space, then 25 bytes of \"exec-sandbox worker: bad \", then this tail. Of the 2,049 bytes
  // kept, 2049 - 4 - 25 = 2020 are x, and the trimmed text of 2,045 bytes fits the quote whole.
  const std::string long_tail(3000, 'x');
  // The way the process ended comes before what it wrote: a valid result line followed by exit 1
  // is still a worker error. For the oversized output the message names 524289 bytes, which is 512
  // * 1024 + 1, and not 600,000: counting stops one byte past the cap. A failure the worker
  // reports properly is a 400, the others here are 500.
  const std::vector<Case> cases = {
      {"valid line, exit 1", ok_line + "; exit 1", 500,
       "worker_error: sandbox worker exited exit status 1: "},
      {"exit 2 with a complaint", "cat >/dev/null; printf '  \\n exec-sandbox worker: bad " + long_tail +
                                      "' >&2; exit 2",
       500,
       // 2,049 bytes kept, the leading white space trimmed.
       "worker_error: sandbox worker exited exit status 2: exec-sandbox worker: bad " +
           std::string(2049 - 4 - 25, 'x')},
      {"signal", "kill -9 $$", 500, "worker_error: sandbox worker exited signal 9: "},
      {"600,000 bytes of output", "head -c 600000 /dev/zero | tr '\\0' a; exit 0", 500,
       "worker_protocol: the worker wrote 524289 bytes of stdout, over the 512KB cap"},
      {"no result line", "echo hi", 500,
       "worker_protocol: the worker exited without writing a result line"},
      {"script error reported", "echo 'ZORV-EXEC-RESULT {\"kind\":\"script_error\",\"ok\":false}'", 400,
       "script_error: unknown script failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    worker(c.body);
    auto r = run_execute("p1", "1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().get<app_error::Client>()->status, c.status);
    EXPECT_EQ(r.error().get<app_error::Client>()->text, c.message);
  }
}

TEST_F(RunControllerStandInTest, ErrorStreamIsCappedAndUnreadInputIsNoFailure) {
  // 10 KiB of error stream: at most 2,049 bytes are kept, 2,048 characters quoted.
  worker("head -c 10240 /dev/zero | tr '\\0' e >&2; exit 3");
  auto r = run_execute("p1", "1");
  ASSERT_FALSE(r.has_value());
  const std::string prefix = "worker_error: sandbox worker exited exit status 3: ";
  // Nothing is trimmed here, so the 2,049 kept bytes are cut to 2,048 in the quote. In the table
  // above the trimming had already brought the text under that limit.
  EXPECT_EQ(r.error().get<app_error::Client>()->text, prefix + std::string(2048, 'e'));

  // A worker that never reads a 4 MiB job: the closed pipe is ignored and its line counts.
  worker("echo 'ZORV-EXEC-RESULT {\"logs\":[\"l\"],\"ok\":true,\"result\":5}'");
  // Calls the process layer directly, because run_execute would build a job of its own. 4 << 20 is
  // 4,194,304 bytes, far more than a pipe buffers, so the writer is sure to meet the closed end.
  // By default the signal for that would end the test process itself.
  auto ran = run_worker_process(std::string(4 << 20, ' '));
  ASSERT_TRUE(std::holds_alternative<Outcome>(ran));
  EXPECT_EQ(std::get<Success>(std::get<Outcome>(ran)).value, 5);
}

TEST_F(RunControllerStandInTest, SleepingWorkerIsKilledAtTheDeadline) {
  // The process id and folder are written before the sleep, so they are on disk when the kill
  // comes. The input is drained first, which leaves the deadline as the one thing that can end
  // this run early.
  worker("echo $$ > \"$D/pid\"; pwd > \"$D/cwd\"; cat >/dev/null; sleep 30");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run_execute("p1", "1");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get<app_error::Client>()->status, 408);
  // The job's budget is 2,000 ms, and the run waits beyond it before it kills. The upper limit
  // lies far below the 30 seconds of sleep; since the sleep is a child that inherits the output
  // pipes, it would also catch a run that kills the shell and then waits for those pipes to close.
  EXPECT_GE(took, 2400ms);
  EXPECT_LT(took, 6s);
  EXPECT_FALSE(alive(slurp(file("pid"))));
  std::string cwd = slurp(file("cwd"));
  // Drops the line feed that pwd writes; with it the path could never exist and the next check
  // would prove nothing.
  cwd.pop_back();
  EXPECT_FALSE(fs::exists(cwd)) << cwd;
}

TEST_F(RunControllerStandInTest, WorkerGetsFourVariablesAndAnEmptyFolder) {
  // Reads /proc/$$/environ because it holds the environment as handed over at the start, without
  // what the shell adds for itself. Its entries end in zero bytes, turned into line feeds here.
  // The files go to $D, so ls sees only what the run put into the working folder. A line with
  // nothing but \"ok\" is enough for success.
  worker("tr '\\0' '\\n' < /proc/$$/environ > \"$D/env\"; pwd > \"$D/cwd\"; ls -A > \"$D/ls\";"
         "cat > \"$D/job\"; echo 'ZORV-EXEC-RESULT {\"ok\":true}'");
  auto r = run_execute("p1", "1");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::vector<std::string> expected;
  // The expected values come from this test's own environment. A variable that is not set here is
  // expected to be absent, not empty, so on some machines the list is shorter than four.
  for (const char* name : {"PATH", "HOME", "TMPDIR"})
    if (const char* v = std::getenv(name)) expected.push_back(std::string(name) + "=" + v);
  expected.push_back("ZORV_EXEC_WORKER=1");
  std::vector<std::string> got;
  std::istringstream env(slurp(file("env")));
  for (std::string l; std::getline(env, l);) got.push_back(l);
  // The order of the variables is no part of the check, so both lists are sorted.
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(slurp(file("ls")), "");
  std::string cwd = slurp(file("cwd"));
  cwd.pop_back();
  EXPECT_EQ(fs::path(cwd).parent_path(), fs::temp_directory_path());
  EXPECT_FALSE(fs::exists(cwd));
  // The job as delivered: compact, with the keys in order.
  const json job = json::parse(slurp(file("job")));
  EXPECT_EQ(job["script"], "1");
  EXPECT_EQ(job["budget_ms"], 2000);
  // Looks at the raw text because the parsed object above sorts its keys and can no longer show
  // the order in which they were written.
  EXPECT_EQ(slurp(file("job")).rfind("{\"script\":\"1\",\"project_id\":\"p1\",\"board\":", 0), 0u);
}

TEST_F(RunControllerStandInTest, CancelledCallKillsTheWorkerAndAppliesNothing) {
  types::Board b;
  b.items = {{.id = "n1", .kind = "note", .w = 10, .h = 10}};
  board::save_board("p1", b);
  const std::uint64_t version = board::peek_board("p1").version;
  // Prints a complete success line and then stays alive for a second. The cancel therefore meets a
  // run whose result may already have been read but whose process has not ended.
  worker("echo $$ > \"$D/pid\"; pwd > \"$D/cwd\"; cat >/dev/null; "
         "echo 'ZORV-EXEC-RESULT {\"ok\":true,\"result\":{\"ops\":[{\"op\":\"set_status\","
         "\"nodeId\":\"n1\",\"status\":\"x\"}]}}'; sleep 1");
  CancelSource source;
  // Waits for the second file the worker writes, so the process id is already stored when the
  // cancel comes. The extra 100 ms let the worker get on to its output and its sleep.
  std::thread stopper([&] {
    while (!fs::exists(file("cwd"))) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    source.cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW((void)run_execute("p1", "1", source.token()), Cancelled);
  // Less than the worker's sleep of one second, so the call cannot have waited for the worker to
  // end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
  // Reached even when the expectations above fail, as they do not leave the test. A thread
  // destroyed while still joinable would end the whole program, and this one refers to `source` on
  // this stack.
  stopper.join();
  EXPECT_FALSE(alive(slurp(file("pid"))));
  std::string cwd = slurp(file("cwd"));
  cwd.pop_back();
  EXPECT_FALSE(fs::exists(cwd));
  EXPECT_EQ(board::peek_board("p1").version, version);
  EXPECT_FALSE(board::peek_board("p1").items[0].status);
}

// ---- the real worker

class RunControllerRealWorkerTest : public test::TempRootTest {
 protected:
  // The base class goes first, as the registry saved below belongs under its root. Without the
  // executable the skip leaves SetUp at once and the test bodies do not run. p1 and p2 share the
  // organisation o1 and n1 has none; the planner checks depend on exactly that.
  void SetUp() override {
    test::TempRootTest::SetUp();
    auto bin = test::zorv_binary();
    if (!bin) GTEST_SKIP() << "the zorv executable is not built beside the tests";
    set_worker_program_for_tests(bin->native());
    types::Registry r;
    r.orgs.push_back(types::Org{"o1", "o1", "2026-01-01T00:00:00Z", {}});
    for (const auto& [id, org] : {std::pair{"p1", "o1"}, std::pair{"p2", "o1"}, std::pair{"n1", ""}}) {
      types::Project p;
      p.id = id;
      p.title = id;
      p.status = "Active";
      p.created_at = "2026-01-01T00:00:00Z";
      p.updated_at = p.created_at;
      // Tests the first character: for n1 the text is empty, so org_id stays unset instead of
      // holding an empty text.
      if (*org) p.org_id = org;
      r.projects.push_back(p);
    }
    registry::save_registry_unchecked(r);
  }
  void TearDown() override { set_worker_program_for_tests(std::nullopt); }
  void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  // Runs a script that is expected to succeed. An ASSERT cannot be used in a function that returns
  // a value, so a failure is recorded with ADD_FAILURE and null goes back, and the caller carries
  // on with its own comparison.
  json value(std::string_view project, const std::string& script) {
    auto r = run_execute(project, script);
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return nullptr;
    }
    return r->result;
  }
  // Saves a new board for p1 with the items i0 to i(n-1); the scripts below address them by these
  // ids.
  void save_items(int n) {
    types::Board b;
    for (int i = 0; i < n; ++i)
      b.items.push_back({.id = "i" + std::to_string(i), .kind = "note", .w = 10, .h = 10});
    board::save_board("p1", b);
  }
};

TEST_F(RunControllerRealWorkerTest, RefusedScriptsStartNoWorker) {
  const std::uint64_t before = worker_starts();
  // The last three bytes are U+2003, a space outside ASCII, so the blank check has to know Unicode
  // white space.
  auto blank = run_execute("p1", " \t\n\xE2\x80\x83");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().get<app_error::Client>()->status, 400);
  EXPECT_EQ(blank.error().get<app_error::Client>()->text, "missing_code: pass \"code\" \xE2\x80\x94 the JavaScript source to run.");
  // One digit and 65,536 spaces make 65,537 bytes, one over the cap of 64 * 1024. The later call
  // with 65,535 spaces sits exactly on it, and the spaces leave the script's value at 1.
  auto big = run_execute("p1", "1" + std::string(65536, ' '));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().get<app_error::Client>()->text, "code_too_large: 65537 bytes exceed the 64KB source cap.");
  EXPECT_EQ(worker_starts(), before);
  EXPECT_EQ(value("p1", "1" + std::string(65535, ' ')), 1) << "exactly 64 KiB runs";
}

TEST_F(RunControllerRealWorkerTest, GatheringIsTolerant) {
  // A board that fails to load (its file is a folder): the script sees its error text.
  fs::create_directories(board::board_path(root() / "projects" / "p1"));
  // The script catches the board's error and goes on to call zorv.planner(), so a board that
  // cannot be loaded costs the script only the board and not the run.
  const json broken = value("p1", "let e; try { zorv.board() } catch (x) { e = x.message } "
                                  "({e, planner: zorv.planner()})");
  ASSERT_TRUE(broken.contains("e")) << broken.dump();
  EXPECT_FALSE(broken["e"].get<std::string>().empty());
  EXPECT_NE(broken["e"], std::string(kBoardMissing));
  // No organisation: no posts.
  write(root() / "projects" / "n1" / "planner.json", R"([{"id":"x1","date":"2026-03-02","project_id":"n1","platform":"ig_post"}])");
  // The post names n1 itself, yet it is not handed over: posts are gathered by way of the
  // organisation.
  EXPECT_EQ(value("n1", "zorv.planner().posts"), json::array());
  // The organisation's posts, only this project's, byte for byte.
  write(root() / "projects" / "p1" / "planner.json",
        R"([{"id":"a","date":"2026-03-02","project_id":"p1","platform":"ig_post"},)"
        R"({"id":"b","date":"2026-03-02","project_id":"P1","platform":"ig_post"}])");
  write(root() / "projects" / "p2" / "planner.json",
        R"([{"id":"c","date":"2026-03-02","project_id":"p2","platform":"ig_post"}])");
  // Post b is dropped because \"P1\" differs from \"p1\" in case, and c because it belongs to the
  // other project.
  EXPECT_EQ(value("p1", "zorv.planner().posts.map(p => p.id)"), json::array({"a"}));
  // Posts that fail to list: none.
  fs::remove(root() / "projects" / "p2" / "planner.json");
  fs::create_directories(root() / "projects" / "p2" / "planner.json");
  // p1's own file is still readable and still holds post a. The failure in its sibling p2 empties
  // the whole list all the same, so there is no partial answer.
  EXPECT_EQ(value("p1", "zorv.planner().count"), 0);
}

TEST_F(RunControllerRealWorkerTest, SnapshotAndLooks) {
  save_items(2);
  // The clock is moved by an hour between the two saves, so the directions get different times and
  // newest first has one right answer. The previous clock is put back before the script runs.
  auto clock = std::make_shared<FakeClock>(SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 5 / 1).time_since_epoch()));
  auto previous = set_clock(clock);
  const auto first = directions_store::save_direction_full("p1", "first", "p", json::parse(R"({"lighting":{"quality":"soft"}})"), std::nullopt);
  clock->advance(1h);
  const auto second = directions_store::save_direction_full("p1", "second", "p", json::parse(R"({"lighting":{"quality":"soft"}})"), std::nullopt);
  set_clock(previous);
  const json v = value("p1", "const b = zorv.board(); ({keys: Object.keys(b).sort(), n: b.items.length, "
                             "looks: zorv.looks().looks.map(l => l.id)})");
  // Compares the full set of keys, so a key added to the board snapshot has to be added here too.
  EXPECT_EQ(v["keys"], json({"edges", "fileId", "groups", "items", "updatedAt", "version"}));
  EXPECT_EQ(v["n"], 2);
  EXPECT_EQ(v["looks"], json({second.id, first.id})) << "newest first";
}

TEST_F(RunControllerRealWorkerTest, JobOverTheCapStartsNoWorker) {
  // 1,700 items of 20,000 bytes of text each: about 34 MB of job.
  types::Board b;
  // The size has to come from the number of items, because the board itself caps one text at
  // 20,000 bytes. 1,700 * 20,000 gives 34,000,000 bytes before the JSON around them.
  for (int i = 0; i < 1700; ++i)
    b.items.push_back({.id = "i" + std::to_string(i), .kind = "note", .text = std::string(20000, 'x'),
                       .w = 10, .h = 10});
  board::save_board("p1", b);
  const std::uint64_t before = worker_starts();
  auto r = run_execute("p1", "1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get<app_error::Client>()->status, 500);
  EXPECT_TRUE(r.error().get<app_error::Client>()->text.starts_with("worker_error: job_too_large: the board snapshot is "))
      << r.error().get<app_error::Client>()->text;
  EXPECT_EQ(worker_starts(), before);
}

TEST_F(RunControllerRealWorkerTest, OpsAndOutcomes) {
  save_items(3);
  const std::uint64_t version = board::peek_board("p1").version;
  // An empty list still counts as ops given, while a value under that name that is not a list
  // leaves had_ops false and is no error. One op over the cap, by contrast, fails the call as a
  // whole.
  auto empty = run_execute("p1", "({ops: []})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->had_ops);
  EXPECT_TRUE(empty->applied.empty() && empty->rejected.empty());
  auto text = run_execute("p1", "({ops: 'x'})");
  ASSERT_TRUE(text.has_value());
  EXPECT_FALSE(text->had_ops);
  auto many = run_execute("p1", "({ops: Array.from({length: 201}, () => ({op: 'set_status', nodeId: 'i0', "
                                "status: 'x'}))})");
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().get<app_error::Client>()->text, "too_many_ops: 201 ops exceed the 200-op cap per call.");
  EXPECT_EQ(board::peek_board("p1").version, version);

  // Three edits to existing items and one to an unknown node. The good ones are applied although
  // the last is refused, its index 3 counts from zero in the returned list, and the version rises
  // by one because the three share a save.
  auto edits = run_execute("p1", "console.log('n', zorv.board().items.length); ({ops: zorv.board().items.map("
                                 "i => ({op: 'set_status', nodeId: i.id, status: 'review'})).concat("
                                 "[{op: 'set_status', nodeId: 'nope', status: 'x'}])})");
  ASSERT_TRUE(edits.has_value()) << edits.error().message();
  EXPECT_EQ(edits->logs, std::vector<std::string>{"n 3"});
  EXPECT_EQ(edits->applied.size(), 3u);
  ASSERT_EQ(edits->rejected.size(), 1u);
  EXPECT_EQ(edits->rejected[0]["index"], 3);
  EXPECT_EQ(board::peek_board("p1").version, version + 1);
  EXPECT_EQ(*board::peek_board("p1").items[2].status, "review");

  struct Case {
    const char* script;
    std::uint16_t status;
    const char* start;
  };
  // The cap is measured on the value as JSON: 70,000 characters and two quotes make 70,002 bytes.
  for (const Case& c : {Case{"throw new Error('bad')", 400, "script_error: "},
                        Case{"'x'.repeat(70000)", 413, "output_too_large: the script returned 70002 bytes"},
                        Case{"for (;;) {}", 408, "timeout: "}}) {
    SCOPED_TRACE(c.script);
    auto r = run_execute("p1", c.script);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().get<app_error::Client>()->status, c.status);
    EXPECT_TRUE(r.error().get<app_error::Client>()->text.starts_with(c.start)) << r.error().get<app_error::Client>()->text;
  }
}

// Promises through the whole call: settled values, the rejection's script error, ops chosen in an
// async run, and a reaction that never ends stopped at the budget; every worker ends normally.
TEST_F(RunControllerRealWorkerTest, PromisesSettleThroughTheWholeCall) {
  save_items(2);
  // The script only declares run and never calls it; the sandbox calls it and waits for its
  // promise. In the next script the promise is the value of the last expression: 10 + 20 = 30.
  EXPECT_EQ(value("p1", "async function run() { return await Promise.resolve(41) + 1 }"), 42);
  EXPECT_EQ(value("p1", "Promise.all([1, 2].map(async x => x * 10)).then(xs => zorv.sum(xs))"), 30);
  auto edits = run_execute("p1", "async function run() { const b = await Promise.resolve(zorv.board());"
                                 " return {ops: b.items.map(i => ({op: 'set_status', nodeId: i.id, status: 'review'}))} }");
  ASSERT_TRUE(edits.has_value()) << edits.error().message();
  EXPECT_EQ(edits->applied.size(), 2u) << nlohmann::json(edits->rejected).dump();
  struct Case {
    const char* script;
    std::uint16_t status;
    std::string text;
  };
  // A promise that nothing can settle is told apart from a script that is still busy: the first is
  // a script error with status 400, the second uses up its time and gives 408.
  for (const Case& c : {Case{"Promise.reject(new Error('no'))", 400, "script_error: Error: no"},
                        Case{"new Promise(() => {})", 400, "script_error: the script's promise never settled"},
                        Case{"import('x')", 400, "script_error: Error: modules are not available in the sandbox"},
                        Case{"Promise.resolve().then(() => { for (;;) {} })", 408, "timeout: "}}) {
    SCOPED_TRACE(c.script);
    auto r = run_execute("p1", c.script);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().get<app_error::Client>()->status, c.status);
    EXPECT_TRUE(r.error().get<app_error::Client>()->text.starts_with(c.text)) << r.error().get<app_error::Client>()->text;
  }
}

TEST_F(RunControllerRealWorkerTest, ConcurrentCallsEachLandTheirOps) {
  save_items(4);
  const std::uint64_t version = board::peek_board("p1").version;
  const std::uint64_t starts = worker_starts();
  // Declared outside the block that holds the lock. The destructor of a future from std::async
  // waits for its thread, so inside that block it would wait for calls that wait for the lock.
  std::vector<std::future<std::expected<ExecOutcome, AppError>>> calls;
  {
    // A writer holds the lock: the workers still run, the ops wait for it.
    std::lock_guard lock(board::board_write_lock());
    for (int i = 0; i < 4; ++i) {
      calls.push_back(std::async(std::launch::async, [i] {
        return run_execute("p1", "({ops: [{op: 'set_status', nodeId: 'i" + std::to_string(i) +
                                     "', status: 'approved'}]})");
      }));
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    // All four workers have to start while the lock is held here, which shows that gathering and
    // running do not take it. The limit of 20 seconds keeps a failure from hanging the test.
    while (worker_starts() < starts + 4 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(worker_starts(), starts + 4);
    // Gives the workers time to finish their scripts. A call that applied its ops without the lock
    // would be done by now, and its future would be ready.
    std::this_thread::sleep_for(1s);
    for (auto& c : calls) EXPECT_EQ(c.wait_for(0s), std::future_status::timeout);
  }
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->applied.size(), 1u);
  }
  const types::Board b = board::peek_board("p1");
  // Four calls, four saves, none lost. Each loads and saves under the lock; otherwise two could
  // load the same version and the later save would be refused as stale.
  EXPECT_EQ(b.version, version + 4);
  for (const auto& item : b.items) EXPECT_EQ(item.status, std::optional<std::string>("approved")) << item.id;
}

}  // namespace
}  // namespace zorv::exec_sandbox::run_controller
