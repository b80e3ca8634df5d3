// Managed child runs with real children (/bin/sh scripts and coreutils), witnessed by procps
// pgrep and /proc: the tails, every way a run ends, launch failures, the run id and the
// account fence, the verification of the group's end, and what is left afterwards (no process
// of the group, no zombie child, no thread or descriptor of the run).

#include "backends/child_run.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/provider_keys.hpp"
#include "backends/child_env.hpp"
#include "backends/process_tree.hpp"
#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "platform/process.hpp"
#include "store/account_boundary.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/process_entries.hpp"
#include "support/temp_root.hpp"

namespace zorv::backends {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// ---- witnesses

std::vector<int> pids_of(const std::string& text) {
  // Reading stops at the first token that is not a number. Empty text, and so a missing file read
  // through read_file, gives an empty list.
  std::vector<int> pids;
  std::istringstream in(text);
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// A failed call is recorded as a test failure here, because the empty list it returns would
// otherwise look like "no such process" to the callers.
std::vector<int> pgrep(std::vector<std::string> args) {
  auto r = process::run("pgrep", process::Options{.args = std::move(args)});
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? pids_of(r->out) : std::vector<int>{};
}

char state_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;  // gone
  // The line has the form "pid (name) state ...", and the name may itself contain spaces or
  // parentheses. Searching from the end copes with that: in "12 (a) b) S 1" the last parenthesis
  // is the one before " S", and the state stands two characters after it.
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Processes of group `pgid` that still run. A zombie left to the system's first process (which
// may never reap it in a container) has ended and does not count.
std::vector<int> live_members(int pgid) {
  std::vector<int> live;
  // A process can end between the pgrep listing and the read of its state. State 0 covers that
  // case, so it is not counted as live.
  for (int pid : pgrep({"-g", std::to_string(pgid)}))
    if (const char s = state_of(pid); s != 0 && s != 'Z') live.push_back(pid);
  return live;
}

// Selects children of this test process that have ended but were not waited for.
std::vector<int> zombie_children() { return pgrep({"-P", std::to_string(::getpid()), "-r", "Z"}); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Real-time poll for what another thread or process makes true.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 10s) {
  // The limit runs on the steady clock directly, so it keeps its meaning in a test that has
  // installed the fake clock.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    // The condition is tested before the limit, so it is tried at least once even with a limit of
    // zero.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- runs

// /bin/sh -c SCRIPT PIDFILE: the script sees the pid file as $0.
PreparedChildRun shell(const std::string& script, const fs::path& pidfile) {
  return prepared_child("local-shell", "Local command", "/bin/sh", {"-c", script, pidfile.native()});
}

// Folds kind and message into one string, so a single comparison checks both. An unexpected
// success becomes "(an outcome)", which matches none of the errors these tests expect.
std::string failure(const std::expected<PreparedChildOutcome, AppError>& r) {
  return r ? "(an outcome)" : std::string(r.error().kind()) + ": " + r.error().message();
}

// Takes a snapshot of threads and descriptors before each test and compares afterwards, so every
// test using this fixture also checks that its runs clean up after themselves. The run registry
// must be empty at both ends, since an id left active would disturb later tests.
class ChildRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run_registry_counts_for_testing().active, 0u);
    // Only entries that are new at the end count, so threads and descriptors the test program
    // already had do not matter.
    threads_ = test::thread_entries();
    fds_ = test::descriptor_entries();
  }
  void TearDown() override {
    EXPECT_EQ(run_registry_counts_for_testing().active, 0u);
    EXPECT_TRUE(zombie_children().empty());
    // Nothing of a run outlives the call: no thread, no descriptor.
    EXPECT_EQ(test::new_entries(threads_, test::thread_entries()), std::vector<std::string>{});
    EXPECT_EQ(test::new_entries(fds_, test::descriptor_entries()), std::vector<std::string>{});
  }
  std::expected<PreparedChildOutcome, AppError> run(PreparedChildRun child, std::chrono::milliseconds timeout,
                                                    const std::string& id) {
    // Uses the generation that is current at the call, so the account fence lets the run pass
    // unless a transition happens meanwhile. Tests of the fence pass a generation of their own.
    return run_prepared_child(std::move(child), timeout, dir(), id, account_boundary::generation());
  }
  fs::path dir() const { return root_.path(); }
  fs::path pidfile() const { return root_.path() / "pid"; }
  // The group of the last script that wrote its pid file, or 0.
  int group() const {
    // The scripts write $$, the shell's own pid, which is also the id of the group it leads. The
    // shell creates the file before echo fills it, so an empty file must give 0 and let
    // eventually() go on waiting.
    const auto pids = pids_of(read_file(pidfile()));
    return pids.empty() ? 0 : pids.front();
  }

  test::TempRoot root_;
  std::set<std::string> threads_;
  std::set<std::string> fds_;
};

// Once more than max bytes have arrived, the last max bytes are taken and cut after their first
// line feed, if they have one. What is kept then starts at a line start and not in the middle of a
// line.
TEST(ChildTail, PushKeepsTheLastBytesFromALineStart) {
  struct Case {
    const char* name;
    std::size_t max;
    std::vector<std::string> chunks;
    std::string kept;
  };
  const std::string k16(16384, 'k');
  std::vector<std::string> bytes_one_by_one;
  for (char c : std::string("abc\ndefgh\nij")) bytes_one_by_one.emplace_back(1, c);
  // In the second case the last 8 of 12 bytes are "4\n67\n9ab"; cutting after the first line feed
  // leaves "67\n9ab". In "one over" the last 4 bytes are "b\ncd", which leaves "cd". When the only
  // line feed is the final byte, nothing follows it and the tail is empty. Without a line feed the
  // cut may fall inside a character, since bytes() does not repair anything.
  const std::vector<Case> cases = {
      {"under the cap", 8, {"abc", "de\n"}, "abcde\n"},
      {"line feed in the kept part: cut after the first", 8, {"01234\n67\n9ab"}, "67\n9ab"},
      {"over the cap, no line feed: the last max bytes", 16384, {std::string(100, 'x') + k16}, k16},
      {"inside a multi-byte character", 4, {"\xc3\xa9\xc3\xa9" "a"}, "\xa9\xc3\xa9" "a"},
      {"only line feed is the last byte: empty", 4, {"abcdefg\n"}, ""},
      {"one byte at a time", 5, bytes_one_by_one, "ij"},
      {"exactly the cap", 4, {"ab", "cd"}, "abcd"},
      {"one over, line feed at once", 4, {"ab\ncd"}, "cd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tail tail(c.max);
    for (const auto& chunk : c.chunks) tail.push(chunk);
    EXPECT_EQ(tail.bytes(), c.kept);
    EXPECT_LE(tail.bytes().size(), c.max);
  }
  Tail invalid;
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  // The lone \xff and the unfinished pair \xe2\x82 each become a single replacement character.
  invalid.push("a\xff" "b\xe2\x82");
  EXPECT_EQ(invalid.text(), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

TEST(ChildRecords, PreparedChildAndTheResultsJsonForm) {
  // Program and arguments are stored as given. By default a prepared child inherits the
  // environment but not the agent credentials; a caller that wants the credentials has to switch
  // that on.
  const PreparedChildRun git = prepared_child("git", "Git", "git", {"status"});
  EXPECT_EQ(git.kind, "git");
  EXPECT_EQ(git.label, "Git");
  EXPECT_EQ(git.program, fs::path("git"));
  EXPECT_EQ(git.args, std::vector<std::string>{"status"});
  EXPECT_TRUE(git.env.empty());
  EXPECT_TRUE(git.scrub_secrets.empty());
  EXPECT_TRUE(git.inherit_env);
  EXPECT_FALSE(git.inherit_agent_credentials);

  BackendRunResult r{"run-1", std::nullopt, "out", "err", 12, true, false};
  // The dump is compared as text, so the order of the keys is fixed as well, and a missing exit
  // code must appear as null and not be left out.
  EXPECT_EQ(to_json(r).dump(),
            R"({"run_id":"run-1","exit_code":null,"stdout_tail":"out","stderr_tail":"err","duration_ms":12,"timed_out":true,"cancelled":false})");
  r.exit_code = 3;
  EXPECT_EQ(to_json(r)["exit_code"], 3);
}

// Lines 0..399 of 100 bytes each.
std::string numbered_lines(int from, int to) {
  std::string out;
  // Each line is 99 digits and a line feed, 100 characters in all, and one more is needed for the
  // terminating null.
  char line[101];
  for (int i = from; i < to; ++i) {
    std::snprintf(line, sizeof line, "%099d\n", i);
    out += line;
  }
  return out;
}

std::string counting_digits() {
  std::string s;
  // The numbers 1 to 20000 without separators give 88894 digits, enough for the cut at 40000 that
  // mirrors "head -c 40000" in the script.
  for (int i = 1; i <= 20000; ++i) s += std::to_string(i);
  return s.substr(0, 40000);
}

// A run that came to any end is reported as an outcome, not as an error. A non-zero exit keeps its
// code, while death by a signal and a time-out both have no code and are told apart by timed_out.
TEST_F(ChildRun, EveryWayARunEnds) {
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds timeout;
    std::optional<int> exit_code;
    bool timed_out;
    std::string out;
    std::string err;
    std::uint64_t min_ms;
    std::uint64_t max_ms;
  };
  const std::string pid = "echo $$ > \"$0\"; ";
  const std::vector<Case> cases = {
      {"lines", pid + "i=0; while [ $i -lt 400 ]; do printf '%099d\\n' $i; i=$((i+1)); done", 30s, 0, false,
       numbered_lines(237, 400), "", 0, 10'000},
      {"no line feed", pid + "seq 1 20000 | tr -d '\\n' | head -c 40000", 30s, 0, false,
       counting_digits().substr(40000 - 16384), "", 0, 10'000},
      {"invalid UTF-8", pid + "printf 'a\\377b\\n'; printf 'e\\376' >&2", 30s, 0, false, "a\xef\xbf\xbd" "b\n",
       "e\xef\xbf\xbd", 0, 10'000},
      {"non-zero exit", pid + "echo out; echo err >&2; exit 3", 30s, 3, false, "out\n", "err\n", 0, 10'000},
      {"killed by a signal", pid + "echo before; kill -9 $$", 30s, std::nullopt, false, "before\n", "", 0, 10'000},
      {"time-out", pid + "echo started; exec sleep 30", 1s, std::nullopt, true, "started\n", "", 1150, 4'000},
      {"time-out of zero", "exec sleep 30", 0ms, std::nullopt, true, "", "", 150, 2'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case writes no pid file. Without this removal group() would return the group of the
    // case before it.
    fs::remove(pidfile());
    const auto r = run(shell(c.script, pidfile()), c.timeout, std::string("ends-") + c.name);
    ASSERT_TRUE(r) << failure(r);
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->timed_out, c.timed_out);
    EXPECT_FALSE(r->cancelled);
    EXPECT_EQ(r->stdout_tail, c.out);
    EXPECT_EQ(r->stderr_tail, c.err);
    EXPECT_GE(r->duration_ms, c.min_ms);
    EXPECT_LE(r->duration_ms, c.max_ms);
    if (group() != 0) EXPECT_TRUE(live_members(group()).empty());
    EXPECT_TRUE(zombie_children().empty());
  }
}

// The leader exits at once while its background sleep stays in the group with the output pipes
// open. The run must report the leader's code 0 without a time-out, and still end the sleep, which
// would otherwise last 30 seconds.
TEST_F(ChildRun, AGrandchildLeftInTheGroupIsKilledAndGone) {
  const auto r = run(shell("echo $$ > \"$0\"; sleep 30 & echo $! > \"$0.child\"; exit 0", pidfile()), 30s,
                     "grandchild");
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->timed_out);
  const auto grandchild = pids_of(read_file(pidfile().native() + ".child"));
  ASSERT_EQ(grandchild.size(), 1u);
  const char s = state_of(grandchild.front());
  EXPECT_TRUE(s == 0 || s == 'Z') << s;
  EXPECT_TRUE(live_members(group()).empty());
}

TEST_F(ChildRun, ACancelStopsTheRunWithinOnePollAndItsReaping) {
  // The run blocks its caller until it ends, so it needs a thread of its own while the test sends
  // the cancel.
  auto done = std::async(std::launch::async, [&] {
    return run(shell("echo $$ > \"$0\"; echo started; exec sleep 30", pidfile()), 60s, "cancel-me");
  });
  // A filled pid file proves that the child is running. A cancel sent before the run registers
  // would take the path for early cancels, which starts nothing.
  ASSERT_TRUE(eventually([&] { return group() != 0; }));
  const auto cancelled_at = std::chrono::steady_clock::now();
  // The id is passed with spaces around it and must still match "cancel-me", so the cancel command
  // trims it.
  ASSERT_TRUE(backend_cancel_cmd("  cancel-me "));
  const auto r = done.get();
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  ASSERT_TRUE(r) << failure(r);
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, std::nullopt);
  EXPECT_EQ(r->stdout_tail, "started\n");
  // One poll (50 ms), the kill and reaping, the 150 ms settle; the rest is a loaded machine.
  EXPECT_LT(took, 1500ms);
  EXPECT_TRUE(live_members(group()).empty());
}

// Uses the separate start and collect steps in place of run_prepared_child, because the flag has
// to be set in the gap between the end of the leader and its collection. The outcome must then
// carry both facts: cancelled, and exit code 7.
TEST_F(ChildRun, AFlagSetAfterTheLeaderEndedStillCountsWithTheExitCode) {
  auto started = start_prepared_child(shell("echo done; exit 7", pidfile()), dir(), "late-cancel");
  ASSERT_TRUE(started) << started.error().message();
  const int pid = started->pid();
  // State Z means that the leader has ended but has not been waited for, so its exit code is still
  // there to be collected.
  ASSERT_TRUE(eventually([&] { return state_of(pid) == 'Z'; }));
  const CancelFlag flag = make_cancel_flag();
  auto reg = register_run("late-cancel", account_boundary::generation(), flag);
  // Both levels need a check: register_run can answer with an error, or with a value that holds no
  // registration.
  ASSERT_TRUE(reg && *reg);
  flag->store(true);
  // The started child and the registration are moved in, so the collecting call owns both from
  // here on and the test must not use them again.
  const auto r = collect_registered_child(std::move(*started), "late-cancel", {}, std::move(**reg), 30s, flag,
                                          account_boundary::generation());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->run_id, "late-cancel");
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->exit_code, 7);
}

TEST_F(ChildRun, ADescendantThatLeftTheGroupCannotHoldTheRunOpen) {
  const fs::path escaped = dir() / "escaped";
  test::LogCapture log("zorv_lib::backends", spdlog::level::warn);
  // setsid gives the inner shell a session and group of its own, out of reach of a signal to the
  // run's group, but it still holds the output pipe. The loop keeps the leader alive until the
  // descendant has written its pid, so the escape has happened before the leader exits.
  const std::string script =
      "setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' \"$0\" & "
      "while [ ! -s \"$0\" ]; do sleep 0.01; done; echo started";
  const auto r = run(shell(script, escaped), 30s, "escaped");
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stdout_tail, "started\n");
  // The pipe does not reach its end while the descendant lives, so the readers wait out their
  // grace period of about two seconds. The output read until then is still returned.
  EXPECT_GE(r->duration_ms, 2000u);
  EXPECT_NE(log.text().find("backends: stream readers did not drain within grace period"), std::string::npos);
  // The descendant was never part of the run's group: the test ends what it started.
  const auto pids = pids_of(read_file(escaped));
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(state_of(pids.front()), 'S');
  ::kill(pids.front(), SIGKILL);
  EXPECT_TRUE(eventually([&] { const char s = state_of(pids.front()); return s == 0 || s == 'Z'; }));
}

// A failed launch is an error and not an outcome, and it must not leave the run id registered.
TEST_F(ChildRun, LaunchFailuresNameTheProgramAndFreeTheRunId) {
  const std::string enoent = os_error_text(ENOENT);
  struct Case {
    fs::path program;
    fs::path working_dir;
    std::string message;
  };
  // A missing working folder gives the same system error as a missing program, and the message
  // names the program in both cases. The second program has no slash, which covers the lookup by
  // bare name.
  const std::vector<Case> cases = {
      {"/nonexistent/zorv-missing-program", dir(),
       "Failed to launch Local command at /nonexistent/zorv-missing-program: " + enoent},
      {"zorv-missing-program", dir(), "Failed to launch Local command at zorv-missing-program: " + enoent},
      {"/bin/sh", dir() / "no-such-folder", "Failed to launch Local command at /bin/sh: " + enoent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto child = prepared_child("local-shell", "Local command", c.program, {"-c", "touch ran"});
    const auto r = run_prepared_child(std::move(child), 30s, c.working_dir, "launch", account_boundary::generation());
    EXPECT_EQ(failure(r), "config: " + c.message);
    EXPECT_EQ(run_registry_counts_for_testing().active, 0u);
    // Registering the same id again proves that the failed launch gave it up. This registration
    // ends with the loop body, so the next case can use the id too.
    auto again = register_run("launch", account_boundary::generation(), make_cancel_flag());
    EXPECT_TRUE(again && *again);
  }
}

TEST_F(ChildRun, ARelativeProgramIsTakenAgainstOurOwnWorkingFolder) {
  const fs::path here = fs::current_path();
  const fs::path tool_dir = dir() / "tools";
  fs::create_directories(tool_dir);
  const fs::path tool = tool_dir / "hello";
  std::ofstream(tool) << "#!/bin/sh\necho \"hello from $PWD\"\n";
  fs::permissions(tool, fs::perms::owner_all);
  fs::create_directories(dir() / "elsewhere");
  fs::current_path(dir());
  auto r = run(prepared_child("local-shell", "Local command", "tools/hello", {}), 30s, "relative");
  // The folder is restored before the assertions, because a failing ASSERT leaves the function at
  // once and later tests would start in a temporary folder that is gone.
  fs::current_path(here);
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->stdout_tail, "hello from " + dir().native() + "\n");
  EXPECT_EQ(r->exit_code, 0);
}

// A cancel for an id that is not registered yet is remembered. The run that later takes this id
// returns a cancelled outcome with empty tails, no exit code and zero duration, and the missing
// file shows that its script never ran.
TEST_F(ChildRun, AnEarlyCancelAnswersAtOnceAndNothingRuns) {
  ASSERT_TRUE(backend_cancel_cmd("early-one"));
  const auto r = run(shell("touch \"$0\"", pidfile()), 30s, "early-one");
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(*r, (PreparedChildOutcome{"", "", std::nullopt, 0, false, true}));
  EXPECT_FALSE(fs::exists(pidfile()));
}

TEST_F(ChildRun, TheStartAndTheEndAreLogged) {
  test::LogCapture log("zorv_lib::backends", spdlog::level::info);
  const auto r = run(shell("exit 3", pidfile()), 30s, "logged");
  ASSERT_TRUE(r) << failure(r);
  const std::string text = log.text();
  EXPECT_NE(text.find("backends: prepared spawn local-shell (/bin/sh) run logged"), std::string::npos) << text;
  // The logged duration has to equal the one in the outcome, so the expected text is built from
  // the result.
  EXPECT_NE(text.find("backends: prepared run logged finished (exit=Some(3), timed_out=false, cancelled=false, " +
                      std::to_string(r->duration_ms) + "ms)"),
            std::string::npos)
      << text;
}

// The generation handed to a run ties it to one account state. It is checked before the start, and
// a transition during the run turns its result into the same refusal, so no output of the old
// account is returned.
TEST_F(ChildRun, TheAccountFencesTheRun) {
  const std::string refusal = std::string("config: ") + account_boundary::kRefusal;
  // A generation that is not current: refused before anything registers or starts.
  auto stale = run_prepared_child(shell("touch \"$0\"", pidfile()), 30s, dir(), "fenced",
                                  account_boundary::generation() + 1);
  EXPECT_EQ(failure(stale), refusal);
  EXPECT_FALSE(fs::exists(pidfile()));

  // A transition while the child runs stops it, and the run is not reported.
  const std::uint64_t generation = account_boundary::generation();
  auto done = std::async(std::launch::async, [&] {
    return run_prepared_child(shell("echo $$ > \"$0\"; exec sleep 30", pidfile()), 60s, dir(), "fenced",
                              generation);
  });
  ASSERT_TRUE(eventually([&] { return group() != 0; }));
  // A second run under the active id is refused by the registry.
  const auto twin = run(shell("exit 0", dir() / "twin"), 30s, "fenced");
  EXPECT_EQ(failure(twin), "client: request rejected (409): Backend run id 'fenced' is already active.");
  // Declared outside the block so that the answer outlives the transition object; the checks then
  // run after the transition has ended.
  std::optional<std::expected<std::size_t, AppError>> stopped;
  {
    const auto transition = account_boundary::begin_transition();
    stopped = terminate_runs_for_account_transition(transition.generation());
  }
  ASSERT_TRUE(*stopped) << stopped->error().message();
  // Only the sleeping run is counted. The second one was refused at registration and never became
  // active.
  EXPECT_EQ(**stopped, 1u);
  EXPECT_EQ(failure(done.get()), refusal);
  EXPECT_TRUE(live_members(group()).empty());
}

// If the end of a process group cannot be confirmed, its id stays registered. A second run under
// that id is refused, and an account transition fails instead of going ahead while a process may
// still be alive.
TEST_F(ChildRun, AGroupNotVerifiedGoneKeepsItsRunIdForGood) {
  const std::uint64_t generation = account_boundary::generation();
  {
    test::InstalledFakeClock clock;
    // Answering 0 makes the group look alive at every probe, even after its processes were killed,
    // so the verification must run into its deadline.
    set_process_group_probe_for_test([](int) { return 0; });
    const auto r = run(shell("exec sleep 30", pidfile()), 0ms, "unverified");
    // The real probe is put back before the checks, so later runs in this process are verified
    // normally.
    set_process_group_probe_for_test(nullptr);
    EXPECT_EQ(failure(r), "config: Managed process tree did not terminate before the account-safety deadline.");
    EXPECT_EQ(run_registry_counts_for_testing().active, 1u);
    EXPECT_EQ(failure(run(shell("exit 0", pidfile()), 30s, "unverified")),
              "client: request rejected (409): Backend run id 'unverified' is already active.");

    // A transition away from its generation waits its 10 s and fails.
    const CancelFlag marker = make_cancel_flag();
    auto marked = register_run("marker", generation, marker);
    ASSERT_TRUE(marked && *marked);
    auto transition = std::async(std::launch::async, [&] { return terminate_runs_for_account_transition(generation + 1); });
    ASSERT_TRUE(eventually([&] { return marker->load(); }));
    // Releasing the marker leaves "unverified" as the only run the transition is still waiting
    // for.
    marked->reset();
    // The ten seconds pass on the fake clock only. clock_moved() follows the advance so that
    // waiting threads look at the new time.
    clock.fake->advance(10s);
    clock_moved();
    const auto stopped = transition.get();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(),
              "Could not stop an account-owned backend process; account transition was cancelled before "
              "credentials were purged.");
  }
  // Nothing else frees this id, and the fixture's check for an empty registry would fail without
  // the removal.
  run_registry_remove_for_testing("unverified");
}

// Sets a variable of this process while it lives.
class SetVar {
 public:
  SetVar(std::string name, const std::string& value) : name_(std::move(name)) {
    // The old value is copied into a string first, because the pointer from getenv may become
    // invalid once the variable is set. An empty optional records that it was not set, which lets
    // the destructor unset it and not leave an empty value.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~SetVar() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  // A copy would restore the variable a second time, perhaps while the original guard is still
  // meant to hold its value.
  SetVar(const SetVar&) = delete;
  SetVar& operator=(const SetVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Covers two protections: children without the flag never receive the credential variables, and a
// coding agent that does receive them has their values masked in the captured output.
TEST_F(ChildRun, PlainChildrenGetNoAgentCredentialAndCodingAgentsGetThemMasked) {
  const std::string key = "sk-inherited-credential-9876";
  const SetVar anthropic("ANTHROPIC_API_KEY", key);
  const SetVar session("AWS_SESSION_TOKEN", "session-token-value");
  const SetVar marker("ZORV_CHILD_RUN_MARKER", "kept");

  const auto plain = run(prepared_child("local-shell", "Local command", "env", {}), 30s, "plain-env");
  ASSERT_TRUE(plain) << failure(plain);
  // The added line feed gives the first line the same start as the others. Searching for "\nNAME="
  // then matches whole names only, not the end of a longer one.
  const std::string env = "\n" + plain->stdout_tail;
  for (const auto name : agent_auth_env_names())
    EXPECT_EQ(env.find("\n" + std::string(name) + "="), std::string::npos) << name;
  EXPECT_NE(env.find("\nZORV_CHILD_RUN_MARKER=kept\n"), std::string::npos);
  EXPECT_NE(env.find("\nPATH=" + std::string(std::getenv("PATH")) + "\n"), std::string::npos);

  // A pair that names a credential is removed as well when the child may not keep them; an
  // empty start keeps only the pairs.
  PreparedChildRun bare = prepared_child("local-shell", "Local command", "/usr/bin/env", {});
  bare.inherit_env = false;
  bare.env = {{"A", "1"}, {"ANTHROPIC_API_KEY", "from-a-pair"}};
  const auto empty = run(std::move(bare), 30s, "bare-env");
  ASSERT_TRUE(empty) << failure(empty);
  // The exact comparison shows that nothing came from the parent, PATH included, and that the
  // credential pair was removed although it was given explicitly.
  EXPECT_EQ(empty->stdout_tail, "A=1\n");

  PreparedChildRun agent = prepared_child("claude", "Claude Code", "/bin/sh",
                                          {"-c", "printf '%s\\n' \"$ANTHROPIC_API_KEY\" \"$AWS_SESSION_TOKEN\""});
  agent.inherit_agent_credentials = true;
  const auto masked = run(std::move(agent), 30s, "agent-env");
  ASSERT_TRUE(masked) << failure(masked);
  // The masked forms also prove that the variables reached the child, since unset ones would have
  // printed two empty lines.
  EXPECT_EQ(masked->stdout_tail, account::mask_key(key) + "\n" + account::mask_key("session-token-value") + "\n");
  EXPECT_EQ(masked->stdout_tail.find(key), std::string::npos);
}

}  // namespace
}  // namespace zorv::backends
