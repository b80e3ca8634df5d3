// A save and a removal of an MCP server killed before every durable step, then started again:
// after the recovery the settings and every affected secret are all as before or all as after,
// and no journal is left. A save killed while a sign-out is pending brings back no credential
// of the signed-out account.
#include <functional>

#include "mcp_config_fixture.hpp"
#include "account/account_transitions.hpp"
#include "account/sign_out_journal.hpp"
#include "mcp_custom/stdio.hpp"
#include "support/crash_harness.hpp"
#include "support/sign_out_journal.hpp"

namespace zorv::app::mcp_config_test {
namespace {

using Secrets = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct State {
  std::vector<types::McpServerConfig> servers;
  Secrets secrets;
  bool operator==(const State&) const = default;
};

class McpConfigCrash : public McpConfigTest {
 protected:
  // Stdio servers that an earlier test of the process left in the pool are this process's
  // children: a forked run that ends them could not reap them. The sweeps start with none.
  McpConfigCrash() {
    mcp_custom::stdio::prune_sessions([](std::string_view) { return true; });
  }

  static State state(const std::vector<std::string>& accounts) {
    State s{custom_servers(), {}};
    for (const auto& account : accounts) s.secrets.emplace_back(account, secret(account));
    return s;
  }

  // Seeds `before`, runs `operation` with a crash before every durable step, recovers as start-up
  // does and expects `before` or `after` entirely.
  void sweep(const State& before, const State& after, const std::function<void()>& operation) {
    std::vector<std::string> accounts;
    for (const auto& [account, value] : before.secrets) accounts.push_back(account);
    test::CrashSweep sweep;
    sweep.setup = [&] {
      for (const auto& entry : fs::directory_iterator(root())) fs::remove_all(entry.path());
      store_servers(before.servers);
      for (const auto& [account, value] : before.secrets) put_secret(account, value);
    };
    sweep.operation = operation;
    sweep.recover = [](const test::CrashPoint&) {
      test::ok_or_throw(recover_pending_mcp_config_transaction());
    };
    sweep.check = [&](const test::CrashPoint& at) {
      SCOPED_TRACE("crash before step " + std::to_string(at.step));
      const State now = state(accounts);
      EXPECT_TRUE(now == before || now == after);
      if (at.completed) {
        EXPECT_TRUE(now == after);
      }
      EXPECT_FALSE(journal_present());
    };
    EXPECT_GT(test::run_crash_sweep(sweep), 10u);
  }
};

const McpPoolKill kNoKill = [] { return std::expected<void, AppError>{}; };

TEST_F(McpConfigCrash, SaveIsAllOrNothing) {
  const std::string a = env_account("srv", "A");
  const std::string b = env_account("srv", "B");
  const std::string c = env_account("srv", "C");
  const auto old_server = stdio_server("srv", {"A", "B"});
  auto new_server = stdio_server("srv", {"A", "C"});
  new_server.name = "Changed";
  const State before{{old_server}, {{a, "a0"}, {b, "b0"}, {c, std::nullopt}}};
  const State after{{new_server}, {{a, "a1"}, {b, std::nullopt}, {c, "c1"}}};
  sweep(before, after, [&] {
    test::ok_or_throw(save_mcp_server_with(new_server, {{"env", "C", "c1"}, {"env", "A", "a1"}},
                                           gen(), kNoKill));
  });
}

TEST_F(McpConfigCrash, RemovalIsAllOrNothing) {
  const std::string a = env_account("srv", "A");
  const auto server = stdio_server("srv", {"A", "B"});
  const State before{{server, stdio_server("other", {})},
                     {{a, "a0"}, {env_account("srv", "B"), "b0"}, {"mcp_token_srv", "t0"}}};
  const State after{{stdio_server("other", {})},
                    {{a, std::nullopt},
                     {env_account("srv", "B"), std::nullopt},
                     {"mcp_token_srv", std::nullopt}}};
  sweep(before, after,
        [&] { test::ok_or_throw(remove_mcp_server_with("srv", gen(), kNoKill)); });
}

// The sign-out stopped after its journal and its first removal; the save that follows is killed
// before each of its steps (finishing the sign-out included) and start-up recovers in its order.
TEST_F(McpConfigCrash, ASaveAfterAnInterruptedSignOutBringsNoCredentialBack) {
  const std::string a = env_account("srv", "A");
  const std::string b = env_account("srv", "B");
  const std::string c = env_account("srv", "C");
  const auto old_server = stdio_server("srv", {"A", "B"});
  auto new_server = stdio_server("srv", {"A", "C"});
  new_server.name = "Changed";
  test::CrashSweep sweep;
  sweep.setup = [&] {
    for (const auto& entry : fs::directory_iterator(root())) fs::remove_all(entry.path());
    store_servers({old_server});
    put_secret(a, "a-signed-out");
    put_secret(b, "b-signed-out");
    put_secret("mcp_token_srv", "t-signed-out");
    test::journal_sign_out_of_current_files();
    put_secret(b, std::nullopt);
  };
  sweep.operation = [&] {
    test::ok_or_throw(save_mcp_server_with(new_server, {{"env", "C", "c-new"}}, gen(), kNoKill));
  };
  sweep.recover = [](const test::CrashPoint&) {
    test::ok_or_throw(account::finish_interrupted_account_changes());
  };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("crash before step " + std::to_string(at.step));
    EXPECT_EQ(files_holding("signed-out"), std::vector<std::string>{});
    const auto servers = custom_servers();
    EXPECT_TRUE(servers == std::vector{old_server} || servers == std::vector{new_server});
    const auto c_now = secret(c);
    EXPECT_TRUE(c_now == std::nullopt || c_now == "c-new");
    if (at.completed) {
      EXPECT_EQ(servers, std::vector{new_server});
      EXPECT_EQ(c_now, "c-new");
    }
    EXPECT_FALSE(journal_present());
    EXPECT_FALSE(account::sign_out_pending());
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 10u);
}

}  // namespace
}  // namespace zorv::app::mcp_config_test
