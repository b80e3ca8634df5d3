// A user's stdio MCP server edited while the application runs, through `zorv invoke` against a
// running instance with the npm everything server: saved, listed, renamed, listed again, a
// second server saved, the first removed; then an organisation switch and a sign-out while a
// server runs. Each command answers, the settings show it, and the program that ran before is
// gone with its whole process group.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "support/fake_stdio.hpp"
#include "support/mcp_peer.hpp"

namespace zorv::app::mcp_stdio_e2e {
namespace {

using Json = nlohmann::json;

class McpStdioEndToEnd : public test::ExecutableTest {
 protected:
  void SetUp() override {
    ExecutableTest::SetUp();
    if (IsSkipped()) return;
    node_ = test::node_path();
    ASSERT_NE(node_, "") << "node is not installed: run scripts/setup";
    everything_ = test::npm_peer_script("@modelcontextprotocol/server-everything");
    ASSERT_NE(everything_, "") << "run scripts/setup";
    start_instance();
  }


  std::uint64_t generation() { return invoke_ok("account_generation_cmd").get<std::uint64_t>(); }

  // A stdio entry for the everything server; `mark` is an extra argument it ignores, by which
  // the test finds its program.
  Json server(const std::string& id, const std::string& name, const std::string& mark) const {
    return {{"id", id},
            {"name", name},
            {"url", ""},
            {"enabled", true},
            {"builtin", false},
            {"transport",
             {{"type", "stdio"},
              {"command", node_},
              {"args", {everything_, "stdio", mark}},
              {"env", Json::array()}}},
            {"created_at", nullptr}};
  }

  void save(const Json& server) {
    invoke_ok("save_mcp_server_cmd", {{"server", server},
                                   {"secretMutations", Json::array()},
                                   {"expectedAccountGeneration", generation()}});
  }

  // Lists the server's tools and answers the group of the program that served them.
  int list(const std::string& id, const std::string& mark) {
    const Json tools = invoke_ok("mcp_list_tools_cmd",
                              {{"serverId", id}, {"expectedAccountGeneration", generation()}});
    EXPECT_TRUE(tools.is_array() && std::ranges::any_of(tools, [](const Json& t) {
                  return t.value("name", "") == "echo";
                })) << tools.dump();
    // The server leads its own process group.
    const int group = test::process_with_argument(mark);
    EXPECT_GT(group, 0) << "no program runs for " << id;
    return group;
  }

  // "id:name" of the stored servers that are not built in.
  std::vector<std::string> stored_servers() {
    std::vector<std::string> out;
    const Json settings = invoke_ok("get_settings");
    for (const Json& s : settings.value("mcp_servers", Json::array()))
      if (!s.value("builtin", false)) out.push_back(s.value("id", "") + ":" + s.value("name", ""));
    return out;
  }

  std::string node_, everything_;
};

TEST_F(McpStdioEndToEnd, ServersAreSavedRenamedAddedAndRemovedWhileOneRuns) {
  const std::string mark = "--zorv-e2e-first=" + tmp_.path().filename().string();
  const std::string other_mark = "--zorv-e2e-second=" + tmp_.path().filename().string();

  save(server("every", "Everything", mark));
  EXPECT_EQ(stored_servers(), std::vector<std::string>{"every:Everything"});
  const int first = list("every", mark);

  save(server("every", "Everything renamed", mark));
  EXPECT_FALSE(test::group_alive(first)) << "the rename ends the running program";
  EXPECT_EQ(stored_servers(), std::vector<std::string>{"every:Everything renamed"});
  const int second = list("every", mark);
  EXPECT_NE(second, first) << "a fresh program";

  save(server("other", "Other", other_mark));
  EXPECT_FALSE(test::group_alive(second));
  EXPECT_EQ(stored_servers(),
            (std::vector<std::string>{"every:Everything renamed", "other:Other"}));
  const int third = list("every", mark);

  invoke_ok("remove_mcp_server_cmd",
         {{"serverId", "every"}, {"expectedAccountGeneration", generation()}});
  EXPECT_FALSE(test::group_alive(third));
  EXPECT_EQ(stored_servers(), std::vector<std::string>{"other:Other"});
  list("other", other_mark);
}

TEST_F(McpStdioEndToEnd, AnOrganisationSwitchAndASignOutEndTheRunningServer) {
  const std::string mark = "--zorv-e2e-account=" + tmp_.path().filename().string();
  save(server("every", "Everything", mark));

  const std::string org = invoke_ok("create_org", {{"name", "Studio"}}).value("id", "");
  ASSERT_NE(org, "");
  const int before_switch = list("every", mark);
  invoke_ok("switch_active_org_cmd", {{"orgId", org}, {"expectedAccountGeneration", generation()}});
  EXPECT_FALSE(test::group_alive(before_switch));
  EXPECT_EQ(invoke_ok("get_settings").value("active_org_id", ""), org);

  const int before_sign_out = list("every", mark);
  EXPECT_NE(before_sign_out, before_switch);
  invoke_ok("sign_out_local_cmd");
  EXPECT_FALSE(test::group_alive(before_sign_out));
  EXPECT_EQ(stored_servers(), std::vector<std::string>{"every:Everything"});
}

}  // namespace
}  // namespace zorv::app::mcp_stdio_e2e
