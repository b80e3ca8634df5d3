// Records of started child process groups, and the start-up kill of the groups a killed process
// left running.
#include "platform/child_records.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/ids.hpp"
#include "platform/process.hpp"
#include "support/temp_root.hpp"

namespace zorv::process {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Whether `pid` is a process that still runs (a zombie does not).
bool running(int pid) {
  std::string stat;
  try {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::getline(in, stat);
  } catch (const std::exception&) {
    return false;  // it ended while it was read
  }
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

// The process group of `pid`, or 0.
int group_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  char state = 0;
  int ppid = 0, pgrp = 0;
  fields >> state >> ppid >> pgrp;
  return pgrp;
}

class ChildGroupRecords : public test::TempRootTest {
 protected:
  ChildGroupRecords() { set_child_records_dir(dir()); }
  ~ChildGroupRecords() override { set_child_records_dir({}); }
  fs::path dir() const { return root() / std::string(kChildRecordsDir); }

  // A shell in its own group that ignores SIGTERM and has started a grandchild in the group;
  // standard output tells the grandchild's pid.
  PipedChild stubborn_group(std::string run_id = {}) {
    PipedOptions opts;
    opts.null_stdin = true;
    opts.run_id = std::move(run_id);
    auto child = spawn_piped("/bin/sh", {"-c", "trap '' TERM; sleep 600 & echo $!; wait"},
                             {"PATH=/usr/bin:/bin"}, opts);
    EXPECT_TRUE(child) << child.error().message();
    return std::move(*child);
  }
  static int read_pid(PipedChild& child) {
    std::string text;
    char c = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      const ssize_t n = ::read(child.stdout_read.get(), &c, 1);
      if (n == 1 && c == '\n') break;
      if (n == 1) text += c;
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::stoi(text);
  }
};

TEST_F(ChildGroupRecords, AStartTimeIsReadFromProc) {
  const auto mine = process_start_time(::getpid());
  ASSERT_TRUE(mine);
  EXPECT_GT(*mine, 0u);
  EXPECT_EQ(process_start_time(::getpid()), mine);
  EXPECT_FALSE(process_start_time(0));
  EXPECT_FALSE(process_start_time(-5));
  EXPECT_FALSE(process_start_time(1 << 30));
}

// The record is ".children/<tag>", the tag the child finds in its environment, and names the
// child's group before its program runs; it goes once the child has been reaped. Both ways of
// starting a child, and no record while recording is off.
TEST_F(ChildGroupRecords, AChildIsRecordedByItsTagWithItsGroupWhileItRunsAndForgottenAfter) {
  // What the child sees first thing: the folder's one entry, the first line of its own record,
  // its pid.
  const std::vector<std::string> look = {
      "-c", "ls -A \"$0\"; head -n 1 \"$0/$ZORV_SPAWN_TAG\" 2>/dev/null || echo none; echo $$", dir().string()};
  const auto check = [&](const std::string& out) {
    std::istringstream lines(out);
    std::string listed, head, pid;
    std::getline(lines, listed);
    std::getline(lines, head);
    std::getline(lines, pid);
    EXPECT_TRUE(ids::is_uuid(listed)) << "one record, named by its tag: " << out;
    EXPECT_TRUE(head.starts_with(pid + " ")) << "<pgid> <start time>: " << out;
  };
  {
    SCOPED_TRACE("run");
    auto r = run("/bin/sh", Options{.args = look});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->ok()) << r->err;
    check(r->out);
    EXPECT_TRUE(names_in(dir()).empty());
  }
  {
    SCOPED_TRACE("spawn_piped");
    auto child = spawn_piped("/bin/sh", look, {"PATH=/usr/bin:/bin"}, PipedOptions{.null_stdin = true});
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_EQ(names_in(dir()).size(), 1u);
    EXPECT_EQ(dir() / names_in(dir()).front(), dir() / child->record.env_entry().substr(kSpawnTagVariable.size() + 1));
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(child->stdout_read.get(), buf, sizeof buf)) != 0;) {
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    check(out);
    ASSERT_EQ(::waitpid(child->pid, nullptr, 0), child->pid);
    EXPECT_EQ(names_in(dir()).size(), 1u) << "kept until its owner has reaped the child";
    child->record.remove();
    EXPECT_TRUE(names_in(dir()).empty());
  }

  set_child_records_dir({});
  auto off = run("/bin/sh", Options{.args = {"-c", "ls -A \"$0\"; echo \"[$ZORV_SPAWN_TAG]\"", dir().string()}});
  ASSERT_TRUE(off);
  EXPECT_EQ(off->out, "[]\n");
  EXPECT_TRUE(names_in(dir()).empty());
}

// What a group's leader started away from its group, in a session of its own or by a double
// fork into a group of its own, ends by the group's tag while the instance runs, as the next
// start would end it.
TEST_F(ChildGroupRecords, TheTagKillEndsWhatLeftTheGroup) {
  auto child = spawn_piped("/bin/sh",
                           {"-c", "setsid sleep 600 & echo $!; (perl -e 'setpgrp; exec qw(sleep 600)' & echo $!); wait"},
                           {"PATH=/usr/bin:/bin"}, PipedOptions{.null_stdin = true});
  ASSERT_TRUE(child) << child.error().message();
  const int own_session = read_pid(*child);
  const int double_forked = read_pid(*child);
  // Out of the group before the group's kill, so that only the tag can find them.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int pid : {own_session, double_forked}) {
    while (group_of(pid) != pid && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(group_of(pid), pid);
  }
  ::kill(-child->pid, SIGKILL);
  ASSERT_EQ(::waitpid(child->pid, nullptr, 0), child->pid);
  for (int pid : {own_session, double_forked}) EXPECT_TRUE(running(pid)) << pid;

  EXPECT_EQ(child->record.kill_tagged(), 2u);
  // The kernel's SIGKILL: on a loaded machine the exit may take a moment.
  const auto ended = [](int pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running(pid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !running(pid);
  };
  for (int pid : {own_session, double_forked}) EXPECT_TRUE(ended(pid)) << pid;
  EXPECT_EQ(child->record.kill_tagged(), 0u);
  EXPECT_TRUE(running(::getpid()));
}

TEST_F(ChildGroupRecords, StartUpKillsARecordedGroupAndWhatItStarted) {
  PipedChild child = stubborn_group("run-7");
  const int grandchild = read_pid(child);
  const auto records = names_in(dir());
  ASSERT_EQ(records.size(), 1u);
  std::ifstream record(dir() / records.front());
  std::string head;
  std::getline(record, head);
  EXPECT_EQ(head, std::to_string(child.pid) + " " + std::to_string(*process_start_time(child.pid)));
  // What the next start of a killed instance finds.
  const RecordedGroupSweep swept = kill_recorded_groups(dir());
  EXPECT_EQ(swept.killed, 1u);
  EXPECT_EQ(swept.reused, 0u);
  EXPECT_EQ(swept.interrupted_runs, std::vector<std::string>{"run-7"});
  EXPECT_FALSE(running(grandchild));
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(names_in(dir()).empty());
  child.record.remove();  // its file went with the sweep
}

// The start-up's form: the records move aside at once and their groups are killed; the files go
// in the background. A retired folder that an earlier start could not finish removing is read
// again, and its dead groups are only counted.
TEST_F(ChildGroupRecords, StartUpMovesTheRecordsAsideKillsAndRemovesThemLater) {
  const fs::path earlier = root() / (std::string(kChildRecordsDir) + "-retired-aaaaaa");
  fs::create_directories(earlier);
  const int gone = (1 << 30) + 3;
  std::ofstream(earlier / (std::to_string(gone) + "-1")) << gone << " 1\nrun-old\n/usr/bin/ffmpeg\n";
  PipedChild child = stubborn_group("run-8");
  const int grandchild = read_pid(child);
  ASSERT_EQ(names_in(dir()).size(), 1u);

  const RecordedGroupSweep swept = retire_recorded_groups(dir());
  EXPECT_EQ(swept.killed, 1u);
  EXPECT_EQ(swept.ended, 1u);
  std::vector<std::string> runs = swept.interrupted_runs;
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, (std::vector<std::string>{"run-8", "run-old"}));
  EXPECT_FALSE(running(grandchild));
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  child.record.remove();  // its file moved with the folder
  EXPECT_TRUE(names_in(dir()).empty()) << "the folder is free for this process's records";
  std::size_t retired = 0;
  for (const std::string& name : names_in(root()))
    retired += name.starts_with(std::string(kChildRecordsDir) + "-retired-");
  EXPECT_EQ(retired, 2u);

  remove_retired_child_records(dir());
  for (const std::string& name : names_in(root()))
    EXPECT_FALSE(name.starts_with(std::string(kChildRecordsDir) + "-retired-")) << name;
}

// A process that left the recorded group (a new session) is found by the tag it inherited; so is
// the whole group of a spawn whose record never got its group id (the spawning process killed
// between the spawn and the second write).
TEST_F(ChildGroupRecords, StartUpKillsByTagWhatTheGroupCannotReach) {
  struct Case {
    const char* name;
    bool pending;
  };
  for (const Case c : {Case{"recorded group", false}, Case{"record without its group", true}}) {
    SCOPED_TRACE(c.name);
    ChildRecord pending;
    PipedOptions opts;
    opts.null_stdin = true;
    opts.run_id = "run-9";
    std::vector<std::string> env{"PATH=/usr/bin:/bin"};
    if (c.pending) {
      // The record an earlier version wrote before the spawn, the child spawned unrecorded.
      pending = prepare_child_record("/bin/sh", "run-9");
      ASSERT_FALSE(pending.empty());
      const std::string tag = pending.env_entry().substr(kSpawnTagVariable.size() + 1);
      std::ofstream(dir() / tag) << "pending\nrun-9\n/bin/sh\n" << tag << "\n";
      env.push_back(pending.env_entry());
      set_child_records_dir({});
    }
    auto child = spawn_piped(
        "/bin/sh", {"-c", "trap '' TERM; sleep 600 & echo $!; setsid sleep 600 & echo $!; wait"}, env, opts);
    set_child_records_dir(dir());
    ASSERT_TRUE(child) << child.error().message();
    const int in_group = read_pid(*child);
    const int escaped = read_pid(*child);
    ASSERT_EQ(names_in(dir()).size(), 1u);
    // Out of the group before the sweep, so that only its tag can find it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (group_of(escaped) != escaped && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(group_of(escaped), escaped);

    const RecordedGroupSweep swept = kill_recorded_groups(dir());
    EXPECT_EQ(swept.killed, c.pending ? 0u : 1u);
    EXPECT_GE(swept.tagged, 1u);
    EXPECT_EQ(swept.interrupted_runs, std::vector<std::string>{"run-9"});
    for (int pid : {in_group, escaped}) EXPECT_FALSE(running(pid)) << pid;
    int status = 0;
    ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(names_in(dir()).empty());
  }
}

TEST_F(ChildGroupRecords, ARecordWhosePidNowNamesAnotherProcessIsNotSignalled) {
  set_child_records_dir({});
  PipedOptions opts;
  opts.null_stdin = true;
  auto other = spawn_piped("/bin/sleep", {"600"}, {}, opts);
  ASSERT_TRUE(other);
  const auto start = process_start_time(other->pid);
  ASSERT_TRUE(start);
  fs::create_directories(dir());
  // The same pid with another start time, a group long gone, and a record that is no record.
  std::ofstream(dir() / "a") << other->pid << " " << (*start + 1) << "\nrun-1\n/bin/sleep\n";
  std::ofstream(dir() / "b") << (1 << 30) << " 12345\nrun-2\n/bin/sleep\n";
  std::ofstream(dir() / "c") << "not a record";
  const RecordedGroupSweep swept = kill_recorded_groups(dir());
  EXPECT_EQ(swept.killed, 0u);
  EXPECT_EQ(swept.reused, 1u);
  EXPECT_EQ(swept.ended, 1u);
  EXPECT_EQ(swept.interrupted_runs, std::vector<std::string>{"run-2"});
  EXPECT_TRUE(running(other->pid));
  EXPECT_TRUE(names_in(dir()).empty());
  ::kill(-other->pid, SIGKILL);
  ::waitpid(other->pid, nullptr, 0);
}

}  // namespace
}  // namespace zorv::process
