// A stdio server's child record and its spawn tag: the record names the server's group for as
// long as the server runs, and what the server started away from its group (a new session, a
// double fork into a group of its own) ends with it, when the pool ends it and at the next start
// after a killed instance.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp_custom/stdio.hpp"
#include "platform/child_records.hpp"
#include "platform/test_util.hpp"
#include "support/fake_stdio.hpp"
#include "support/quiet_fork.hpp"
#include "support/temp_root.hpp"

namespace zorv::mcp_custom::stdio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A server that starts three children before it becomes the fake server: one in its group, one
// in a session of its own, one double-forked into a group of its own; each notes its pid in
// "<dir>/<kind>".
const char* const kTreeScript =
    "sleep 600 </dev/null >/dev/null 2>&1 & echo $! > \"$0/group\"\n"
    "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! > \"$0/session\"\n"
    "(perl -e 'setpgrp; exec qw(sleep 600)' </dev/null >/dev/null 2>&1 & echo $! > \"$0/forked\")\n"
    "exec \"$1\"\n";

class StdioRecords : public test::TempRootTest {
 protected:
  StdioRecords() { process::set_child_records_dir(records()); }
  ~StdioRecords() override { process::set_child_records_dir({}); }

  fs::path records() const { return root() / std::string(process::kChildRecordsDir); }
  std::vector<std::string> args() const { return {"-c", kTreeScript, root().native(), test::fake_stdio_server()}; }
  std::vector<std::string> record_names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(records())) out.push_back(e.path().filename().native());
    return out;
  }
  // The three children's pids, once all are noted.
  std::vector<int> children() const {
    std::vector<int> pids;
    EXPECT_TRUE(testutil::eventually(
        [&] {
          pids.clear();
          for (const char* kind : {"group", "session", "forked"}) {
            std::ifstream in(root() / kind);
            int pid = 0;
            if (!(in >> pid)) return false;
            pids.push_back(pid);
          }
          return true;
        },
        20s));
    return pids;
  }
  // Waits until the new-session and the double-forked child (the last two) lead groups of their
  // own, so that only their tag can find them.
  static void wait_until_out_of_the_group(const std::vector<int>& pids) {
    for (std::size_t i = 1; i < pids.size(); ++i)
      EXPECT_TRUE(testutil::eventually([&] { return zorv::test::group_of(pids[i]) == pids[i]; }, 10s)) << pids[i];
  }
  static bool any_alive(const std::vector<int>& pids) {
    for (int pid : pids)
      if (test::process_alive(pid)) return true;
    return false;
  }
};

TEST_F(StdioRecords, TheRecordNamesTheServersGroupWhileItRunsAndItsKillEndsTheWholeTree) {
  auto session = spawn_session("Tree", "/bin/sh", args(), {}, reserve_pool_epoch());
  ASSERT_TRUE(session) << session.error().message();
  const std::vector<int> pids = children();
  ASSERT_EQ(pids.size(), 3u);
  wait_until_out_of_the_group(pids);
  for (int pid : pids) EXPECT_TRUE(test::process_alive(pid)) << pid;
  const auto names = record_names();
  ASSERT_EQ(names.size(), 1u);
  std::ifstream record(records() / names.front());
  int pgid = 0;
  record >> pgid;
  EXPECT_EQ(pgid, static_cast<int>(session->pgid)) << "the record names the server's group";

  ASSERT_TRUE(terminate_process_tree(session->child, session->pgid));
  // The kernel's SIGKILL: on a loaded machine the exit may take a moment.
  EXPECT_TRUE(testutil::eventually([&] { return !any_alive(pids); }, 10s))
      << "the new session and the double fork end by the tag";
  EXPECT_TRUE(record_names().empty()) << "the record goes once the server is reaped";
}

// The removal of a server (a prune of its pooled session) and a session dropped without its
// verified kill end the same tree.
TEST_F(StdioRecords, APrunedOrDroppedSessionLeavesNothingRunning) {
  {
    SCOPED_TRACE("pruned");
    auto tools = list_tools_at("tree-server", "Tree", "/bin/sh", args(), {}, reserve_pool_epoch());
    ASSERT_TRUE(tools) << tools.error().message();
    const std::vector<int> pids = children();
    wait_until_out_of_the_group(pids);
    ASSERT_EQ(record_names().size(), 1u);
    prune_sessions([](std::string_view key) { return key == "tree-server"; });
    EXPECT_TRUE(testutil::eventually([&] { return !any_alive(pids); }, 10s));
    EXPECT_TRUE(record_names().empty());
  }
  for (const char* kind : {"group", "session", "forked"}) fs::remove(root() / kind);
  {
    SCOPED_TRACE("dropped");
    std::vector<int> pids;
    {
      auto session = spawn_session("Tree", "/bin/sh", args(), {}, reserve_pool_epoch());
      ASSERT_TRUE(session) << session.error().message();
      pids = children();
      wait_until_out_of_the_group(pids);
    }
    EXPECT_TRUE(testutil::eventually([&] { return !any_alive(pids); }, 10s));
    EXPECT_TRUE(record_names().empty());
  }
}

// An instance killed while its server runs: the server (a piped child has no parent-death
// signal) and all three children are ended by the next start's sweep of the records.
TEST_F(StdioRecords, AfterAKilledInstanceTheNextStartEndsTheServerAndAllItStarted) {
  const pid_t instance = test::quiet_fork();
  ASSERT_GE(instance, 0);
  if (instance == 0) {
    auto session = spawn_session("Tree", "/bin/sh", args(), {}, reserve_pool_epoch());
    if (!session) ::_exit(1);
    std::ofstream(root() / "server") << session->pgid << "\n";
    for (;;) ::pause();
  }
  const std::vector<int> pids = children();
  wait_until_out_of_the_group(pids);
  int server = 0;
  ASSERT_TRUE(testutil::eventually([&] { return static_cast<bool>(std::ifstream(root() / "server") >> server); }, 20s));
  ASSERT_EQ(::kill(instance, SIGKILL), 0);
  ASSERT_EQ(::waitpid(instance, nullptr, 0), instance);
  // The server itself may end at the end of its input; what it started lives on.
  for (int pid : pids) EXPECT_TRUE(test::process_alive(pid)) << pid;

  const process::RecordedGroupSweep swept = process::retire_recorded_groups(records());
  EXPECT_EQ(swept.killed, 1u);
  EXPECT_GE(swept.tagged, 2u);
  // Their parent is gone: the kernel's SIGKILL has been sent, the exit may take a moment on a
  // loaded machine.
  EXPECT_TRUE(testutil::eventually([&] { return !any_alive(pids) && !test::process_alive(server); }, 10s));
  process::remove_retired_child_records(records());
}

}  // namespace
}  // namespace zorv::mcp_custom::stdio
