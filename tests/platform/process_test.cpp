#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/image_fixtures.hpp"
#include "support/quiet_fork.hpp"

namespace zorv::process {
namespace {

using namespace std::chrono_literals;
using zorv::testing::TempDir;

Result run_ok(std::string_view program, const Options& opts) {
  auto r = run(program, opts);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : Result{};
}

Options sh(std::string script, std::optional<std::chrono::milliseconds> timeout = 20s) {
  Options o;
  o.args = {"-c", std::move(script)};
  o.timeout = timeout;
  return o;
}

// A process is gone once it has been reaped or is a zombie waiting for its new parent.
bool process_dead(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Process, ReportsOutputsAndHowTheProgramEnded) {
  struct Case {
    const char* script;
    std::optional<int> exit_code;
    int signal;
    const char* out;
    const char* err;
  } cases[] = {
      {"echo out; echo err >&2", 0, 0, "out\n", "err\n"},
      {"echo partial; exit 3", 3, 0, "partial\n", ""},
      {"kill -KILL $$", std::nullopt, SIGKILL, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Result r = run_ok("sh", sh(c.script));
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.term_signal, c.signal);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.ok(), c.exit_code == 0);
  }
}

TEST(Process, TimeOutKillsTheProgramAndWhatItStarted) {
  // The shell prints its background child's pid, then waits; both must die at the time-out.
  auto started = std::chrono::steady_clock::now();
  Result r = run_ok("sh", sh("sleep 30 & echo $!; wait", 300ms));
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.exit_code.has_value());
  EXPECT_LT(elapsed, 10s);
  pid_t child = static_cast<pid_t>(std::stol(r.out));
  EXPECT_TRUE(process_dead(child)) << "background child " << child << " survived";
}

TEST(Process, ProgramIgnoringSigtermIsKilledAfterTheGrace) {
  Options o = sh("trap '' TERM; sleep 30 & echo $!; wait; sleep 30", 200ms);
  o.kill_grace = 100ms;
  Result r = run_ok("sh", o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_TRUE(process_dead(static_cast<pid_t>(std::stol(r.out))));
}

// The token's reason is what the result reports: a cancel is not a time-out, and the token's own
// deadline is one even though `timeout` (20 s here) is far off.
TEST(Process, CancelTokenStopsTheProgramWithItsReason) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> token_timeout;
    std::optional<std::chrono::milliseconds> cancel_after;  // from another thread
    bool cancelled;
    bool timed_out;
  };
  const Case cases[] = {
      {"cancelled before the start", std::nullopt, 0ms, true, false},
      {"cancelled while it runs", std::nullopt, 150ms, true, false},
      {"token deadline", 200ms, std::nullopt, false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CancelSource source = k.token_timeout ? CancelSource::with_timeout(CancelToken{}, *k.token_timeout)
                                          : CancelSource();
    if (k.cancel_after == 0ms) source.cancel();
    std::thread canceller;
    if (k.cancel_after > 0ms) {
      canceller = std::thread([&source, d = *k.cancel_after] {
        std::this_thread::sleep_for(d);
        source.cancel();
      });
    }
    Options o = sh("sleep 30");
    o.cancel = source.token();
    auto started = std::chrono::steady_clock::now();
    Result r = run_ok("sh", o);
    auto elapsed = std::chrono::steady_clock::now() - started;
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(r.cancelled, k.cancelled);
    EXPECT_EQ(r.timed_out, k.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.term_signal, 0);
    EXPECT_LT(elapsed, 10s);
  }
}

TEST(Process, LargeOutputsOnBothStreamsDoNotDeadlock) {
  // stderr is filled first: a reader that drained stdout to its end first would hang here.
  Result r = run_ok("sh", sh("head -c 3000000 /dev/zero >&2; head -c 5000000 /dev/zero; "
                             "head -c 2000000 /dev/zero >&2"));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 5000000u);
  EXPECT_EQ(r.err.size(), 5000000u);
}

TEST(Process, LargeStdinIsFedWhileOutputIsRead) {
  std::string data(4 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
  Options o;
  o.stdin_data = data;
  o.timeout = 20s;
  Result r = run_ok("cat", o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out == data);
}

TEST(Process, StdinThatIsNotReadDoesNotKillTheCaller) {
  // The program exits without reading: our writes fail with EPIPE, never SIGPIPE.
  Options o = sh("exit 0");
  o.stdin_data = std::string(1 << 20, 'x');
  Result r = run_ok("sh", o);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Process, WithoutStdinTheProgramReadsAnEmptyInput) {
  Options o;
  o.timeout = 20s;
  Result r = run_ok("cat", o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

TEST(Process, CaptureCapKeepsThePrefixAndLetsTheProgramFinish) {
  Options o = sh("head -c 1000000 /dev/zero; echo done >&2");
  o.max_capture_bytes = 1000;
  Result r = run_ok("sh", o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err, "done\n");
  EXPECT_FALSE(r.err_truncated);
}

TEST(Process, StandardErrorHasItsOwnCap) {
  Options o = sh("head -c 5000 /dev/zero; head -c 5000 /dev/zero >&2");
  o.max_capture_bytes = 4001;
  o.max_stderr_capture_bytes = 11;
  Result r = run_ok("sh", o);
  EXPECT_EQ(r.out.size(), 4001u);
  EXPECT_EQ(r.err.size(), 11u);
  EXPECT_TRUE(r.out_truncated && r.err_truncated);
  EXPECT_FALSE(r.stdin_error);
}

TEST(Process, TimeOutAfterStdinCountsFromTheDelivery) {
  // The input is taken only after 400 ms and the program ends 400 ms later: 800 ms from the
  // start, within the 700 ms counted from the delivery.
  Options late = sh("sleep 0.4; cat >/dev/null; sleep 0.4; echo done", 700ms);
  late.stdin_data = std::string(1 << 20, 'x');
  late.timeout_after_stdin = true;
  Result r = run_ok("sh", late);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_FALSE(r.stdin_error);

  // A program that never reads holds the delivery: the time-out from the start ends it.
  Options stuck = sh("sleep 20", 300ms);
  stuck.stdin_data = std::string(1 << 20, 'x');
  stuck.timeout_after_stdin = true;
  stuck.kill_grace = 0ms;
  const auto t0 = std::chrono::steady_clock::now();
  r = run_ok("sh", stuck);
  EXPECT_TRUE(r.timed_out);
  EXPECT_NE(r.term_signal, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(Process, ArgumentsArePassedVerbatimWithoutAShell) {
  Options o;
  o.args = {"%s|", "a b", "-n", "--x", "", "$(echo hi); *", "\"'"};
  Result r = run_ok("printf", o);
  EXPECT_EQ(r.out, "a b|-n|--x||$(echo hi); *|\"'|");
}

TEST(Process, PathArgumentKeepsDashNamesFromBeingOptions) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"-n", "./-n"}, {"--help", "./--help"}, {"-", "./-"}, {"a/-b", "a/-b"}, {"/-x", "/-x"}, {"x-", "x-"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_argument(c.in), c.out) << c.in;

  TempDir dir;
  zorv::testing::write_file(dir / "-n", "file content\n");
  Options o;
  o.cwd = dir.path();
  o.args = {path_argument("-n")};
  Result r = run_ok("cat", o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "file content\n");
}

TEST(Process, WorkingDirectoryAndEnvironmentOverrides) {
  TempDir dir;
  ::setenv("ZORV_PROCESS_TEST_DROP", "present", 1);
  Options o = sh("pwd; echo \"$ZORV_FOO|${ZORV_PROCESS_TEST_DROP-unset}\"");
  o.cwd = dir.path();
  o.env = {{"ZORV_FOO", "bar baz"}, {"ZORV_PROCESS_TEST_DROP", std::nullopt}};
  Result r = run_ok("sh", o);
  ::unsetenv("ZORV_PROCESS_TEST_DROP");
  EXPECT_EQ(r.out, std::filesystem::canonical(dir.path()).string() + "\nbar baz|unset\n");

  Options clean;
  clean.inherit_env = false;
  clean.env = {{"ONLY", "1"}};
  Result e = run_ok("/usr/bin/env", clean);
  EXPECT_EQ(e.out, "ONLY=1\n");
}

TEST(Process, ProgramsThatCannotBeStartedAreErrors) {
  TempDir dir;
  zorv::testing::write_file(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    std::string program;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    IoKind kind;
  } cases[] = {
      {"zorv-no-such-program", {}, IoKind::NotFound},
      {"/nonexistent/bin/tool", {}, IoKind::NotFound},
      {"bin/sh", {}, IoKind::InvalidInput},
      {"./sh", {}, IoKind::InvalidInput},
      {"", {}, IoKind::InvalidInput},
      {(dir / "not-executable").string(), {}, IoKind::PermissionDenied},
      {dir.path().string(), {}, IoKind::PermissionDenied},
      // PATH from the overrides decides the lookup, and relative entries are never searched.
      {"sh", {{"PATH", "relative/bin::"}}, IoKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Options o;
    o.env = c.env;
    auto r = run(c.program, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().io_kind(), c.kind) << r.error().message();
  }
  Options bad;
  bad.args = {std::string("a\0b", 3)};
  EXPECT_FALSE(run("true", bad).has_value());
}

// Everything a piped child printed until it closed its ends, and its wait status.
std::pair<std::string, int> drain_and_reap(PipedChild& child) {
  std::string out;
  for (;;) {
    char buf[512];
    const ssize_t n = ::read(child.stdout_read.get(), buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    else if (n == 0) break;
    else if (errno == EAGAIN) std::this_thread::sleep_for(1ms);
    else if (errno != EINTR) break;
  }
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return {out, status};
}

TEST(Process, PipedChildrenStartInTheirFolderWithTheInputTheyAskFor) {
  TempDir dir;
  const auto sh_path = *find_program("sh");
  // The null device as input: cat ends at once; the folder is the one asked for.
  PipedOptions opts;
  opts.cwd = dir.path();
  opts.null_stdin = true;
  auto quiet = spawn_piped(sh_path, {"-c", "pwd; cat; echo end"}, {}, opts);
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_FALSE(quiet->stdin_write);
  EXPECT_EQ(::getpgid(quiet->pid), quiet->pid);
  const auto [out, status] = drain_and_reap(*quiet);
  EXPECT_EQ(out, std::filesystem::canonical(dir.path()).string() + "\nend\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Without options: a pipe as input, the caller's folder (as the MCP stdio servers use it).
  auto piped = spawn_piped(sh_path, {"-c", "pwd; read line; echo \"got $line\""}, {});
  ASSERT_TRUE(piped) << piped.error().message();
  ASSERT_TRUE(piped->stdin_write);
  ASSERT_EQ(write_without_sigpipe(piped->stdin_write.get(), "hi\n", 3), 3);
  piped->stdin_write.reset();
  EXPECT_EQ(drain_and_reap(*piped).first, std::filesystem::current_path().string() + "\ngot hi\n");

  // A folder that cannot be entered fails the start with the system's error.
  opts.cwd = dir.path() / "missing";
  auto missing = spawn_piped(sh_path, {"-c", "true"}, {}, opts);
  ASSERT_FALSE(missing);
  const auto* io = missing.error().get<app_error::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->os_code, ENOENT);
}

TEST(Process, FindProgramGivesAnAbsolutePath) {
  auto p = find_program("sh");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->is_absolute());
  auto q = find_program("sh", "/nonexistent:/bin");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(*q, std::filesystem::path("/bin/sh"));
}

TEST(Process, ChildInheritsNoDescriptorsButTheStandardThree) {
  int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int leaked = ::fcntl(base, F_DUPFD, 250);  // the copy is not close-on-exec
  ::close(base);
  ASSERT_GE(leaked, 250);
  Result r = run_ok("sh", sh("ls /proc/self/fd"));
  ::close(leaked);
  std::vector<std::string> fds;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) fds.push_back(line);
  EXPECT_EQ(std::count(fds.begin(), fds.end(), std::to_string(leaked)), 0) << r.out;
  EXPECT_EQ(std::count(fds.begin(), fds.end(), "0"), 1);
}

// A long encoder stand-in started by run() in a process that is then killed with SIGKILL ends
// with it. A forked keeper adopts the orphan (child subreaper), so it can tell a program the
// kernel killed from one that went on sleeping; its exit code is the verdict.
TEST(Process, AProgramEndsWhenTheProcessRunningItIsKilled) {
  TempDir dir;
  const std::filesystem::path stand_in = dir.path() / "ffmpeg";
  const std::filesystem::path pid_file = dir.path() / "encoder.pid";
  {
    std::ofstream f(stand_in);
    f << "#!/bin/sh\necho $$ > \"$1.part\" && mv \"$1.part\" \"$1\"\nexec sleep 60\n";
  }
  std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);

  const pid_t keeper = test::quiet_fork();
  ASSERT_GE(keeper, 0);
  if (keeper == 0) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(10);
    const pid_t parent = ::fork();
    if (parent < 0) ::_exit(11);
    if (parent == 0) {
      Options opts;
      opts.args = {pid_file.string()};
      (void)run(stand_in.string(), opts);
      ::_exit(0);
    }
    pid_t encoder = -1;
    for (int i = 0; i < 2000 && encoder < 0; ++i) {
      std::ifstream in(pid_file);
      if (!(in >> encoder)) encoder = -1;
      if (encoder < 0) ::usleep(10'000);
    }
    ::kill(parent, SIGKILL);
    int status = 0;
    (void)::waitpid(parent, &status, 0);
    if (encoder < 0) ::_exit(12);
    // Adopted by this keeper once its parent is gone: reaped here, whatever ended it.
    for (int i = 0; i < 2000; ++i) {
      const pid_t got = ::waitpid(encoder, &status, WNOHANG);
      if (got == encoder) ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 13);
      ::usleep(10'000);
    }
    ::kill(encoder, SIGKILL);
    ::_exit(14);  // still running 20 s after its parent died
  }
  int status = 0;
  ASSERT_EQ(::waitpid(keeper, &status, 0), keeper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10-11: keeper set-up, 12: the stand-in never started, 13: it ended otherwise, "
         "14: it outlived its parent";
}

// What a detached program starts with, per option: its session, its three standard streams
// (this process's standard input is a pipe meanwhile, so that its own and /dev/null differ),
// and that a failed exec comes back as the error.
TEST(Process, DetachedProgramsGetTheStreamsAndSessionTheyAskFor) {
  TempDir dir;
  const std::string out = (dir.path() / "seen").string();
  const std::string script = (dir.path() / "record.sh").string();
  std::ofstream(script) << "echo \"$(cut -d' ' -f6 /proc/$$/stat) $$ $(readlink /proc/$$/fd/0) "
                           "$(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\" > "
                        << out << ".tmp && mv " << out << ".tmp " << out << "\n";
  int in_pipe[2];
  ASSERT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
  const int saved_stdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(::dup2(in_pipe[0], 0), 0);
  const auto link = [](const char* p) {
    std::error_code ec;
    return std::filesystem::read_symlink(p, ec).string();
  };
  const std::string own_in = link("/proc/self/fd/0"), own_err = link("/proc/self/fd/2");
  struct Case {
    DetachedOptions opts;
    bool own_session;
    std::string in, err;
  };
  const Case cases[] = {
      {{}, false, own_in, "/dev/null"},
      {{.new_session = true, .null_stdin = true, .null_stdout = true, .null_stderr = false}, true,
       "/dev/null", own_err},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(out);
    auto started = spawn_detached("/bin/sh", {script}, c.opts);
    ASSERT_TRUE(started) << started.error().message();
    std::string line;
    for (int i = 0; i < 2000 && line.empty(); ++i) {
      std::ifstream seen(out);
      std::getline(seen, line);
      if (line.empty()) std::this_thread::sleep_for(10ms);
    }
    std::istringstream fields(line);
    std::string sid, pid, in, stdout_target, err;
    fields >> sid >> pid >> in >> stdout_target >> err;
    // A session of its own is led by the first fork, so the program cannot take a terminal.
    EXPECT_EQ(sid == std::to_string(::getsid(0)), !c.own_session) << line;
    EXPECT_NE(sid, pid) << line;
    EXPECT_EQ(in, c.in);
    EXPECT_EQ(stdout_target, "/dev/null");
    EXPECT_EQ(err, c.err);
  }
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  ::close(in_pipe[0]);
  ::close(in_pipe[1]);

  auto missing = spawn_detached(dir.path() / "no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_kind(), IoKind::NotFound);
  EXPECT_EQ(missing.error().message(), "io: cannot start " + (dir.path() / "no-such-program").string() +
                                           ": " + os_error_text(ENOENT));
}

TEST(Process, ConcurrentRunsFromSeveralThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> outs(6);
  for (std::size_t i = 0; i < outs.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = run("sh", sh("echo " + std::to_string(i)));
      if (r) outs[i] = r->out;
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < outs.size(); ++i) EXPECT_EQ(outs[i], std::to_string(i) + "\n");
}

}  // namespace
}  // namespace zorv::process
