// Every command that can end a pooled stdio MCP server, delivered on the event loop as the shell
// delivers it: the kill and its verification run off the loop, the command answers once the
// server's process group is gone, and the loop stays free while the command waits for the
// settings command lock.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/quiescing.hpp"
#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/services.hpp"
#include "json/json.hpp"
#include "mcp_config_fixture.hpp"
#include "mcp_custom/epoch.hpp"
#include "mcp_custom/stdio.hpp"
#include "platform/call.hpp"
#include "platform/runtime.hpp"
#include "platform/test_util.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_stdio.hpp"
#include "support/temp_root.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app::stdio_kill_commands_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Answer {
  bool ok = false;
  std::string text;
};

class StdioKillCommands : public ::testing::Test {
 public:  // the cases below drive it
  StdioKillCommands() {
    install_services();
    register_command_families(dispatcher_);
    loop_.emplace(rt_.loop());
  }
  ~StdioKillCommands() override {
    loop_.reset();
    rt_.shutdown();
  }

  // Dispatches on the loop thread, as the shell does; the answer arrives on whichever thread
  // ran the command.
  std::future<Answer> deliver(const std::string& name, Json args) {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    shell::Call call(name, std::move(args),
                     shell::Responder(
                         [answer](bool ok, std::string text) {
                           answer->set_value(Answer{ok, std::move(text)});
                         },
                         name));
    rt_.loop().post([this, c = std::move(call)]() mutable { dispatcher_.invoke(std::move(c)); });
    return future;
  }

  Answer run(const std::string& name, Json args) {
    auto future = deliver(name, std::move(args));
    if (future.wait_for(30s) != std::future_status::ready) return {false, "no answer in 30 s"};
    return future.get();
  }

  // The pid (and process group) of the fake stdio server pooled under `key`, started by the
  // first call.
  static int pooled_pid(std::string_view key) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto answer = mcp_custom::stdio::call_tool_at(
          key, "Fake", test::fake_stdio_server(), {}, {}, mcp_custom::reserve_pool_epoch(), "pid",
          types::FreeJson(Json::object()));
      if (answer && std::holds_alternative<types::FreeJson>(*answer))
        return std::get<types::FreeJson>(*answer).value()["pid"];
    }
    return -1;
  }

  bool loop_is_free() {
    auto job = runtime::submit(rt_.loop(), [] { return true; });
    return job.wait_for(5s) == std::future_status::ready;
  }

  static std::uint64_t gen() { return account_boundary::generation(); }

  runtime::Runtime rt_{runtime::RuntimeOptions{2, 4, 1000ms}};
  Dispatcher dispatcher_{Context{}, rt_};
  std::optional<testutil::LoopThread> loop_;
  std::string org_id_;
};

struct KillCase {
  const char* command;
  std::function<void(StdioKillCommands&)> before;  // run with the server pooled, may be empty
  std::function<Json(StdioKillCommands&)> args;
  bool kills;  // the command ends the pooled server
};

std::string session_of(std::string_view user) {
  return Json{{"user_id", user}, {"access_token", "t"}}.dump();
}

TEST_F(StdioKillCommands, RunOffTheLoopAndAnswerOnceTheProcessGroupIsGone) {
  const auto gen_only = [](StdioKillCommands& t) {
    return Json{{"expectedAccountGeneration", t.gen()}};
  };
  // Every command that reaches the pool's kill-all or prune (MCP configuration changes, settings
  // saves, account transitions), and the token write, which waits for the same lock.
  const KillCase cases[] = {
      {"save_mcp_server_cmd", {},
       [](StdioKillCommands& t) {
         return Json{{"server", json::to_value(mcp_config_test::stdio_server(
                                    "second", {}, test::fake_stdio_server()))},
                     {"secretMutations", Json::array()},
                     {"expectedAccountGeneration", t.gen()}};
       },
       true},
      {"remove_mcp_server_cmd", {},
       [](StdioKillCommands& t) {
         return Json{{"serverId", "srv"}, {"expectedAccountGeneration", t.gen()}};
       },
       true},
      {"set_mcp_token_cmd", {},
       [](StdioKillCommands& t) {
         return Json{{"serverId", "srv"}, {"value", "tok"}, {"expectedAccountGeneration", t.gen()}};
       },
       false},
      {"save_settings", {},
       [](StdioKillCommands& t) {
         auto settings = workspace::get_settings();
         EXPECT_TRUE(settings);
         std::erase_if(settings->mcp_servers, [](const auto& s) { return s.id == "srv"; });
         return Json{{"settings", Json::parse(types::settings_file_text(*settings))},
                     {"expectedAccountGeneration", t.gen()}};
       },
       true},
      {"reset_settings_cmd", {}, gen_only, true},
      {"switch_active_org_cmd",
       [](StdioKillCommands& t) {
         const Answer org = t.run("create_org", {{"name", "Studio"}});
         ASSERT_TRUE(org.ok) << org.text;
         t.org_id_ = Json::parse(org.text).at("id");
       },
       [](StdioKillCommands& t) {
         return Json{{"orgId", t.org_id_}, {"expectedAccountGeneration", t.gen()}};
       },
       true},
      {"set_secret_cmd",
       [](StdioKillCommands& t) {
         const Answer first = t.run("set_secret_cmd", {{"account", "zorv_session"},
                                                       {"value", session_of("user-a")},
                                                       {"expectedAccountGeneration", t.gen()}});
         ASSERT_TRUE(first.ok) << first.text;
       },
       [](StdioKillCommands& t) {
         // Another user's session: an account transition.
         return Json{{"account", "zorv_session"},
                     {"value", session_of("user-b")},
                     {"expectedAccountGeneration", t.gen()}};
       },
       true},
      {"sign_out_local_cmd", {}, [](StdioKillCommands&) { return Json::object(); }, true},
      {"reset_local_account_data_cmd", {}, [](StdioKillCommands&) { return Json::object(); },
       true},
  };
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.command);
    const test::TempRoot root;
    const CommandSpec* spec = find_command(c.command);
    ASSERT_NE(spec, nullptr);
    EXPECT_TRUE(spec->mode == Mode::Task || spec->off_loop) << "runs on the event loop";

    ASSERT_TRUE(mcp_custom::kill_all_for_config_change());
    mcp_config_test::store_servers(
        {mcp_config_test::stdio_server("srv", {}, test::fake_stdio_server())});
    if (c.before) c.before(*this);
    const int pid = pooled_pid("srv");
    ASSERT_GT(pid, 0);

    Json args = c.args(*this);
    std::future<Answer> answer;
    {
      // A configuration change in progress: the command waits for it, the loop does not.
      const std::lock_guard held(account::settings_command_lock());
      answer = deliver(c.command, std::move(args));
      EXPECT_TRUE(loop_is_free());
    }
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    const Answer a = answer.get();
    EXPECT_TRUE(a.ok) << a.text;
    if (c.kills) {
      EXPECT_FALSE(test::group_alive(pid));
    }
    EXPECT_TRUE(mcp_custom::kill_all_for_config_change());
  }
}

}  // namespace
}  // namespace zorv::app::stdio_kill_commands_test
