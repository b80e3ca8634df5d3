// A user's stdio MCP server that starts three children of its own (one in its group, one in a
// session of its own, one double-forked into a group of its own), served by a running instance
// through `zorv invoke`: none of them is left running after a kill -9 of the instance and the
// next start, after the server's removal, or after the instance's end.

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "support/fake_stdio.hpp"

namespace zorv::app::mcp_stdio_tree_e2e {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Notes the instance (its parent) and the three children in "<dir>/<kind>", then becomes the
// fake server.
constexpr const char* kTreeServer =
    "sleep 600 </dev/null >/dev/null 2>&1 & echo $! > \"$0/group\"\n"
    "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! > \"$0/session\"\n"
    "(perl -e 'setpgrp; exec qw(sleep 600)' </dev/null >/dev/null 2>&1 & echo $! > \"$0/forked\")\n"
    "echo $PPID > \"$0/instance\"\n"
    "exec \"$1\"\n";

constexpr const char* kKinds[] = {"group", "session", "forked"};

class McpStdioTree : public test::ExecutableTest {
 protected:
  void SetUp() override {
    ExecutableTest::SetUp();
    if (IsSkipped()) return;
    notes_ = tmp_.path() / "notes";
    fs::create_directories(notes_);
    start_instance();
  }

  std::uint64_t generation() { return invoke_ok("account_generation_cmd").get<std::uint64_t>(); }

  // Saves the server and has it list its tools: answers the instance's pid and the children's.
  std::vector<int> start_server() {
    for (const auto& e : fs::directory_iterator(notes_)) fs::remove(e.path());
    const Json server = {{"id", "tree"},
                         {"name", "Tree"},
                         {"url", ""},
                         {"enabled", true},
                         {"builtin", false},
                         {"transport",
                          {{"type", "stdio"},
                           {"command", "/bin/sh"},
                           {"args", {"-c", kTreeServer, notes_.native(), test::fake_stdio_server()}},
                           {"env", Json::array()}}},
                         {"created_at", nullptr}};
    invoke_ok("save_mcp_server_cmd",
              {{"server", server}, {"secretMutations", Json::array()}, {"expectedAccountGeneration", generation()}});
    const Json tools = invoke_ok("mcp_list_tools_cmd", {{"serverId", "tree"}, {"expectedAccountGeneration", generation()}});
    EXPECT_TRUE(tools.is_array() && !tools.empty()) << tools.dump();
    std::vector<int> pids;
    for (const char* kind : {"instance", "group", "session", "forked"}) {
      int pid = 0;
      EXPECT_TRUE(std::ifstream(notes_ / kind) >> pid) << kind;
      pids.push_back(pid);
    }
    // Out of the server's group, so that only their tag can find them.
    for (std::size_t i = 2; i < pids.size(); ++i)
      EXPECT_TRUE(testutil::eventually([&] { return zorv::test::group_of(pids[i]) == pids[i]; }, 10s)) << kKinds[i - 1];
    return pids;
  }
  // Whether none of the children runs; the kernel's SIGKILL may take a moment on a loaded machine.
  static bool all_ended(const std::vector<int>& pids) {
    return testutil::eventually(
        [&] {
          for (std::size_t i = 1; i < pids.size(); ++i)
            if (test::process_alive(pids[i])) return false;
          return true;
        },
        10s);
  }

  fs::path notes_;
};

TEST_F(McpStdioTree, NoChildOfTheServerOutlivesAKilledInstanceTheServersRemovalOrTheInstancesEnd) {
  {
    SCOPED_TRACE("kill -9 of the instance, then the next start");
    const std::vector<int> pids = start_server();
    ASSERT_EQ(pids.size(), 4u);
    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
    instance_.join();
    EXPECT_TRUE(test::process_alive(pids[1])) << "children of a killed process live on until the next start";
    start_instance();
    EXPECT_TRUE(all_ended(pids));
  }
  {
    SCOPED_TRACE("remove_mcp_server_cmd");
    const std::vector<int> pids = start_server();
    invoke_ok("remove_mcp_server_cmd", {{"serverId", "tree"}, {"expectedAccountGeneration", generation()}});
    EXPECT_TRUE(all_ended(pids));
  }
  {
    SCOPED_TRACE("the instance's end");
    const std::vector<int> pids = start_server();
    zorv({"invoke", "plugin:process|exit"});
    instance_.join();
    EXPECT_EQ(instance_result_.exit_code, 0) << instance_result_.err;
    EXPECT_TRUE(all_ended(pids));
    start_instance();
  }
}

}  // namespace
}  // namespace zorv::app::mcp_stdio_tree_e2e
