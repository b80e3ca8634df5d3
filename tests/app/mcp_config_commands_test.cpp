// The MCP server configuration commands: the save and removal rules with a recording pool kill,
// pooled children of the fake stdio server, the tokens of the active workspace and the command
// check.
#include "app/mcp_config_commands.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include "mcp_config_fixture.hpp"
#include "mcp_custom/epoch.hpp"
#include "mcp_custom/stdio.hpp"
#include "research/connectors.hpp"
#include "research/monid.hpp"
#include "research/research_tasks.hpp"
#include "store/failpoint.hpp"
#include "support/fake_http.hpp"
#include "support/fake_stdio.hpp"
#include "support/scoped_var.hpp"
#include "support/sign_out_journal.hpp"

namespace zorv::app::mcp_config_test {
namespace {

using namespace std::chrono_literals;
using Status = std::expected<void, AppError>;
using Secrets = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The tests run the save, removal and token commands on real files, then compare the settings, the
// secrets, the journal and the pooled child processes. A save or removal first journals the
// earlier state, ends pooled children if the configuration changes, and then replaces the settings
// file; a journal left behind is used to restore that state. Some tests call the underlying
// functions with their own kill callback, which lets them count kills or start a rival write at
// that exact point. Changing calls carry the account generation and are refused when it does not
// match.
types::McpServerConfig named(types::McpServerConfig server, std::string name) {
  server.name = std::move(name);
  return server;
}

// The order is the stored one and equal ids are kept, so a list with two records of one id can be
// checked record by record.
std::vector<std::string> ids_and_names() {
  std::vector<std::string> out;
  for (const auto& s : custom_servers()) out.push_back(s.id + ":" + s.name);
  return out;
}

class McpConfigCommands : public McpConfigTest {
 protected:
  // Empties the root but keeps the directory itself, so that a table's next row starts without
  // settings, secrets or a journal.
  void wipe() {
    for (const auto& entry : fs::directory_iterator(root())) fs::remove_all(entry.path());
  }
  // The pid of the fake stdio server pooled under `key` (started by the first call).
  static int pooled_pid(std::string_view key) {
    // A failed first call gets one more try with a newly reserved epoch. After two failures the
    // result is -1, which the callers' check for a pid above 0 catches.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto answer = mcp_custom::stdio::call_tool_at(
          key, "Fake", test::fake_stdio_server(), {}, {}, mcp_custom::reserve_pool_epoch(), "pid",
          types::FreeJson(Json::object()));
      if (answer && std::holds_alternative<types::FreeJson>(*answer))
        return std::get<types::FreeJson>(*answer).value()["pid"];
    }
    return -1;
  }
};

// One row gives the files stored beforehand, the call, and what must hold afterwards. In
// secrets_after an empty value means that the secret must be gone; accounts not named there are
// not checked.
struct RuleCase {
  const char* name;
  std::vector<types::McpServerConfig> stored;
  Secrets seeded;
  std::function<Status(const McpPoolKill&)> run;
  std::string error;  // empty: success
  int kills;
  bool journaled;  // the transaction began
  std::vector<std::string> after;  // "id:name" of the stored custom servers
  Secrets secrets_after;
};

TEST_F(McpConfigCommands, SaveAndRemoveRules) {
  const auto srv_a = stdio_server("srv", {"A"});
  const auto srv_ab = stdio_server("srv", {"A", "B"});
  const std::string a = env_account("srv", "A");
  const std::string b = env_account("srv", "B");
  // The values are captured by copy because the returned function outlives this call. gen() is
  // read when the row runs, not when the table is built.
  const auto save_with = [](types::McpServerConfig server,
                            std::vector<McpSecretMutation> mutations = {}) {
    return [=](const McpPoolKill& kill) {
      return save_mcp_server_with(server, mutations, gen(), kill);
    };
  };
  const auto remove_with = [](std::string id) {
    return [=](const McpPoolKill& kill) { return remove_mcp_server_with(id, gen(), kill); };
  };
  // The rows with this id expect no custom server before or after, yet the answer is 403 and
  // neither an invalid record nor a missing one.
  auto builtin = stdio_server("zorv-cron", {});
  // A secret must match an entry of the submitted transport in both key and kind. B is refused
  // when only the stored record declares it, and so is a header for a stdio server that has A in
  // its environment.
  const std::string kForeign =
      "request rejected (400): MCP secret does not belong to the submitted transport";
  const std::string kInvalid = "request rejected (400): Invalid custom MCP server";

  // The rows separate starting a transaction from ending the pool: an identical record is
  // journaled but kills nothing, and a blank value for an absent secret counts as no change.
  // Dropping B from a server with A and B deletes b0 and kills once. With two records of one id, a
  // save replaces the first and a removal deletes both. A padded id is trimmed on removal and
  // refused on save.
  const RuleCase cases[] = {
      {"identical record, no mutations", {srv_a}, {{a, "a0"}}, save_with(srv_a), "", 0, true,
       {"srv:Server"}, {{a, "a0"}}},
      {"new server", {}, {}, save_with(stdio_server("new", {})), "", 1, true, {"new:Server"}, {}},
      {"blank mutation of an absent secret", {srv_a}, {}, save_with(srv_a, {{"env", "A", "  "}}),
       "", 0, true, {"srv:Server"}, {{a, std::nullopt}}},
      {"mutation that changes a stored value", {srv_a}, {{a, "a0"}},
       save_with(srv_a, {{"env", "A", "a1"}}), "", 1, true, {"srv:Server"}, {{a, "a1"}}},
      {"key only the stored transport declares", {srv_ab}, {{a, "a0"}, {b, "b0"}},
       save_with(srv_a, {{"env", "B", "x"}}), kForeign, 0, false, {"srv:Server"},
       {{a, "a0"}, {b, "b0"}}},
      {"header key of a stdio transport", {srv_a}, {{a, "a0"}},
       save_with(srv_a, {{"header", "A", "x"}}), kForeign, 0, false, {"srv:Server"}, {{a, "a0"}}},
      {"dropped entry", {srv_ab}, {{a, "a0"}, {b, "b0"}}, save_with(srv_a), "", 1, true,
       {"srv:Server"}, {{a, "a0"}, {b, std::nullopt}}},
      {"two records, save replaces the first", {named(srv_a, "one"), named(srv_a, "two")}, {},
       save_with(named(srv_a, "new")), "", 1, true, {"srv:new", "srv:two"}, {}},
      {"two records, remove deletes both", {named(srv_a, "one"), named(srv_a, "two")},
       {{a, "a0"}}, remove_with("srv"), "", 1, true, {}, {{a, std::nullopt}}},
      {"padded id on remove", {srv_a}, {{a, "a0"}, {"mcp_token_srv", "t0"}},
       remove_with(" srv\t"), "", 1, true, {}, {{a, std::nullopt}, {"mcp_token_srv", std::nullopt}}},
      {"padded id on save", {srv_a}, {}, save_with(stdio_server(" srv", {"A"})), kInvalid, 0,
       false, {"srv:Server"}, {}},
      {"submitted as built in", {}, {}, save_with([] {
         auto s = stdio_server("mine", {});
         s.builtin = true;
         return s;
       }()), kInvalid, 0, false, {}, {}},
      {"stored built-in server on save", {}, {}, save_with(builtin),
       "request rejected (403): Built-in MCP servers cannot be edited", 0, false, {}, {}},
      {"stored built-in server on remove", {}, {}, remove_with("zorv-cron"),
       "request rejected (403): Built-in MCP servers cannot be removed", 0, false, {}, {}},
      {"unknown id", {srv_a}, {}, remove_with("other"), "request rejected (404): MCP server not found", 0, false,
       {"srv:Server"}, {}},
      {"stale account generation", {srv_a}, {{a, "a0"}},
       [&](const McpPoolKill& kill) {
         // Written out here because save_with sends the current generation. The new value a1 must
         // not reach the store.
         return save_mcp_server_with(srv_a, {{"env", "A", "a1"}}, gen() + 1, kill);
       },
       account_boundary::kRefusal, 0, false, {"srv:Server"}, {{a, "a0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wipe();
    store_servers(c.stored);
    for (const auto& [account, value] : c.seeded) put_secret(account, value);
    int kills = 0;
    // Tracing starts after the seeding, so the steps belong to the command alone.
    failpoint::start_trace();
    const Status status = c.run([&] {
      ++kills;
      return Status{};
    });
    const auto trace = failpoint::stop_trace();
    EXPECT_EQ(status ? "" : status.error().message(), c.error);
    EXPECT_EQ(kills, c.kills);
    // The journal is gone again when a row ends, so a traced step on its path is the one sign that
    // a transaction began.
    EXPECT_EQ(std::ranges::any_of(trace,
                                  [](const failpoint::StepRecord& r) {
                                    return r.path.find(kMcpConfigJournalName) != std::string::npos;
                                  }),
              c.journaled);
    EXPECT_FALSE(journal_present());
    EXPECT_EQ(ids_and_names(), c.after);
    for (const auto& [account, value] : c.secrets_after) EXPECT_EQ(secret(account), value) << account;
  }
}

TEST_F(McpConfigCommands, AChangedRecordEndsItsPooledChildAndAnIdenticalOneKeepsIt) {
  // Starts from an empty pool, so that the two pids below belong to children started here.
  ASSERT_TRUE(mcp_custom::kill_all_for_config_change());
  auto server = stdio_server("srv", {}, test::fake_stdio_server());
  store_servers({server});
  const int pid = pooled_pid("srv");
  // No stored server has this key, which makes the child an orphan in the pool.
  const int stray = pooled_pid("stray");
  ASSERT_GT(pid, 0);
  ASSERT_GT(stray, 0);

  // The unchanged record spares its own child, and the save still clears out slots without an
  // owner.
  const auto same = save(server);
  ASSERT_TRUE(same.ok) << same.text;
  EXPECT_TRUE(test::process_alive(pid));
  EXPECT_FALSE(test::process_alive(stray)) << "the prune ends a slot no server owns";

  // A new name alone is a change, even though the command line stays the same, and ends the child.
  const auto changed = save(named(server, "Renamed"));
  ASSERT_TRUE(changed.ok) << changed.text;
  EXPECT_FALSE(test::process_alive(pid));
  EXPECT_TRUE(mcp_custom::kill_all_for_config_change());
}

TEST_F(McpConfigCommands, TokensOfTheActiveWorkspace) {
  const auto set = [&](const std::string& id, const std::string& value) {
    return call("set_mcp_token_cmd",
                {{"serverId", id}, {"value", value}, {"expectedAccountGeneration", gen()}});
  };
  const auto status = [&](const std::string& id) {
    return call("mcp_token_status_cmd", {{"serverId", id}}).value;
  };
  // The id and the value are both trimmed: " gh " and "  tok  " are stored as tok under
  // mcp_token_gh.
  ASSERT_TRUE(set(" gh ", "  tok  ").ok);
  EXPECT_EQ(secret("mcp_token_gh"), "tok");
  EXPECT_EQ(status("gh "), true);
  // A value of blanks deletes the token instead of storing it.
  ASSERT_TRUE(set("gh", "   ").ok);
  EXPECT_EQ(secret("mcp_token_gh"), std::nullopt);
  EXPECT_EQ(status("gh"), false);

  // Written straight to disk because the command would not store a blank token. The status must
  // judge the content: a file holding whitespace does not count as a token.
  const fs::path blank = root() / account::kSecretsDir / account::kWorkspaceNamespace / "mcp_token_sp";
  { std::ofstream(blank) << "   \n"; }
  EXPECT_EQ(status("sp"), false);

  // The shop-research server's token belongs to the active organisation, by its trimmed id.
  store_servers({}, "  org1 ");
  // With "  org1 " active the key becomes mcp_token_org1_shop, and the plain name stays unused.
  ASSERT_TRUE(set("shop", "s1").ok);
  EXPECT_EQ(secret("mcp_token_org1_shop"), "s1");
  EXPECT_EQ(secret("mcp_token_shop"), std::nullopt);
  EXPECT_EQ(status("shop"), true);
  put_secret("mcp_token_shop", "personal");
  // The blank value removes the organisation's token and leaves the personal one. The status must
  // not fall back to that one.
  ASSERT_TRUE(set("shop", "").ok);
  EXPECT_EQ(secret("mcp_token_org1_shop"), std::nullopt);
  EXPECT_EQ(status("shop"), false) << "the personal token is not the organisation's";

  // Without an active organisation the personal token, stored above and untouched since, is the
  // one that counts.
  store_servers({}, std::nullopt);
  EXPECT_EQ(status("shop"), true);
  ASSERT_TRUE(set("shop", "s2").ok);
  EXPECT_EQ(secret("mcp_token_shop"), "s2");

  // A generation one ahead is refused before anything is written, so the token deleted earlier
  // stays absent.
  const auto stale = call("set_mcp_token_cmd", {{"serverId", "gh"}, {"value", "x"},
                                                {"expectedAccountGeneration", gen() + 1}});
  EXPECT_EQ(message(stale), account_boundary::kRefusal);
  EXPECT_EQ(secret("mcp_token_gh"), std::nullopt);
}

// The social server's key, set through the command under any of the server's ids, is the key its
// tools send to the API, per organisation; the status agrees; a key an older command stored
// under the server's name moves once to where the tools read it.
TEST_F(McpConfigCommands, TheSocialKeyIsTheOneItsToolsSend) {
  test::FakeHttpServer api;
  // The requests go to the local fake server, and the three variables below are cleared so that a
  // key from the surrounding environment cannot pass for the stored one.
  const test::ScopedVar base("MONID_API_BASE_URL", api.url(""));
  const test::ScopedVar env_key("MONID_API_KEY", std::nullopt);
  const test::ScopedVar other_key("ZORV_MONID_API_KEY", std::nullopt);
  const test::ScopedVar ref("OP_MONID_SECRET_REF", std::nullopt);
  const auto set = [&](const std::string& id, const std::string& value) {
    return call("set_mcp_token_cmd", {{"serverId", id}, {"value", value}, {"expectedAccountGeneration", gen()}});
  };
  const auto status = [&](const std::string& id) { return call("mcp_token_status_cmd", {{"serverId", id}}).value; };
  // Calls the tool once and returns the Authorization header it sent, or the refusal. This shows
  // the key in use rather than the key in storage.
  const auto balance = [&]() -> std::string {
    // The queued replies are identical, so one left over by a refused call would not change a
    // later result.
    api.push(test::FakeResponse::text(200, R"({"balance":3})"));
    const std::size_t before = api.requests().size();
    auto r = research::builtin_connectors()->call_social_tool("balance", Json::object(), gen(), CancelToken::never());
    // Background work is waited for before the requests are counted.
    research::wait_research_tasks_for_testing();
    if (!r) return "refused: " + r.error().message();
    EXPECT_EQ(*r, (Json{{"balance", 3}}));
    const auto requests = api.requests();
    EXPECT_EQ(requests.size(), before + 1);
    return requests.back().header("Authorization");
  };

  store_servers({}, " org1 ");
  EXPECT_EQ(status("zorv-social"), false);
  EXPECT_EQ(balance(), "refused: MCP sign-in required: Sign in to Zorv to use social research.");
  // The key is stored under monid, the name the tools read, with the organisation in front, and
  // not under the id that was passed in.
  ASSERT_TRUE(set(" zorv-social ", "  key-1 ").ok);
  EXPECT_EQ(secret("mcp_token_org1_monid"), "key-1");
  EXPECT_EQ(secret("mcp_token_zorv-social"), std::nullopt);
  // Four spellings lead to one key, so the status must agree for each of them.
  for (const char* id : {"zorv-social", "social", "zorv_social", "monid"}) EXPECT_EQ(status(id), true) << id;
  EXPECT_EQ(balance(), "Bearer key-1");

  store_servers({}, "org2");  // another workspace has no key of its own
  EXPECT_EQ(status("zorv-social"), false);
  EXPECT_EQ(balance(), "refused: MCP sign-in required: Sign in to Zorv to use social research.");
  store_servers({}, std::nullopt);
  ASSERT_TRUE(set("zorv-social", "shared").ok);
  EXPECT_EQ(secret("mcp_token_monid"), "shared");
  EXPECT_EQ(balance(), "Bearer shared");
  ASSERT_TRUE(set("zorv-social", " ").ok);
  EXPECT_EQ(secret("mcp_token_monid"), std::nullopt);
  EXPECT_EQ(status("zorv-social"), false);

  // The server-named key moves to the active workspace; a key already there wins, and the
  // server-named one goes either way; a second run finds nothing to move.
  store_servers({}, "org1");
  put_secret("mcp_token_zorv-social", "older");
  put_secret("mcp_token_social", "oldest");
  // Clears key-1, still stored for org1 from above, so that the move finds its target free.
  ASSERT_TRUE(set("zorv-social", "").ok);
  ASSERT_TRUE(research::monid::move_server_named_keys());
  // Two old keys compete for one place: the one under zorv-social is taken, and the one under
  // social is dropped.
  EXPECT_EQ(secret("mcp_token_org1_monid"), "older");
  EXPECT_EQ(secret("mcp_token_zorv-social"), std::nullopt);
  EXPECT_EQ(secret("mcp_token_social"), std::nullopt);
  EXPECT_EQ(balance(), "Bearer older");
  // The target is occupied this time, so the stale key is deleted without being copied.
  put_secret("mcp_token_zorv_social", "stale");
  ASSERT_TRUE(research::monid::move_server_named_keys());
  EXPECT_EQ(secret("mcp_token_org1_monid"), "older");
  EXPECT_EQ(secret("mcp_token_zorv_social"), std::nullopt);
  ASSERT_TRUE(research::monid::move_server_named_keys());
  EXPECT_EQ(status("zorv-social"), true);
}

// A journal that a crash left behind is restored before the token is written, not after it.
TEST_F(McpConfigCommands, ATokenWriteFinishesAJournalLeftBehindFirst) {
  store_servers({stdio_server("srv", {"A"})});
  put_secret("mcp_token_srv", "old");
  auto settings = workspace::get_settings();
  ASSERT_TRUE(settings);
  // The transaction is begun and left open, which leaves the journal a crash would leave, with the
  // old token in it.
  ASSERT_TRUE(begin_mcp_config_transaction(*settings, {{"mcp_token_srv", "old"}}));

  const auto answer = call("set_mcp_token_cmd", {{"serverId", "srv"}, {"value", "new"},
                                                 {"expectedAccountGeneration", gen()}});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_FALSE(journal_present());
  // A second recovery has nothing to restore. Had the journal outlived the write, this call would
  // put "old" back over "new".
  ASSERT_TRUE(recover_pending_mcp_config_transaction());
  EXPECT_EQ(secret("mcp_token_srv"), "new");
}

// A sign-out that stopped half way is finished before a configuration command reads or writes a
// credential: the command's snapshot then holds nothing of the signed-out account.
TEST_F(McpConfigCommands, EachCommandFinishesAPendingSignOutFirst) {
  const std::string a = env_account("srv", "A");
  // A row's after list has the secrets written by the command next to those the sign-out removes.
  // In the save row A is still declared by the server but gets no new value, so it must end up
  // absent.
  const struct {
    const char* name;
    std::function<test::CommandAnswer()> run;
    Secrets after;
  } cases[] = {
      {"save", [this] { return save(stdio_server("srv", {"A", "B"}),
                                    Json::array({mutation("env", "B", "b-new")})); },
       {{a, std::nullopt}, {env_account("srv", "B"), "b-new"}, {"mcp_token_srv", std::nullopt}}},
      {"removal", [this] { return remove("srv"); },
       {{a, std::nullopt}, {env_account("srv", "B"), std::nullopt}, {"mcp_token_srv", std::nullopt}}},
      {"token", [this] {
         return call("set_mcp_token_cmd", {{"serverId", "srv"}, {"value", "t-new"},
                                             {"expectedAccountGeneration", gen()}});
       },
       {{a, std::nullopt}, {env_account("srv", "B"), std::nullopt}, {"mcp_token_srv", "t-new"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wipe();
    store_servers({stdio_server("srv", {"A"})});
    put_secret(a, "a-signed-out");
    put_secret("mcp_token_srv", "t-signed-out");
    // Records the files that exist now as due for removal, without removing them. The secrets must
    // therefore be stored before this line.
    test::journal_sign_out_of_current_files();
    // The token row sends this same generation. It is accepted, although finishing the sign-out
    // raises the number by one before the command is done.
    const std::uint64_t before = gen();

    const auto answer = c.run();
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_FALSE(account::sign_out_pending());
    EXPECT_EQ(gen(), before + 1) << "finished in a transition";
    for (const auto& [account, value] : c.after) EXPECT_EQ(secret(account), value) << account;
    EXPECT_FALSE(journal_present());
    // The old values share the text "signed-out", so one search through the files finds a copy
    // left anywhere, a journal included.
    EXPECT_EQ(files_holding("signed-out"), std::vector<std::string>{});
  }
}

// What a configuration change left to restore meets a sign-out that is still pending (the order
// of start-up: the restore first): a value of an account the sign-out removes is not written
// back, since the new file would outlive the sign-out; a value saved after it is.
TEST_F(McpConfigCommands, ARestoreWritesNoCredentialThatAPendingSignOutRemoves) {
  const std::string a = env_account("srv", "A");
  const std::string b = env_account("srv", "B");
  const std::string c = env_account("srv", "C");
  store_servers({stdio_server("srv", {"A", "B", "C"})});
  put_secret(a, "a-signed-out");
  test::journal_sign_out_of_current_files();
  // Stored after the sign-out was journaled, so it is not among the files to be removed.
  put_secret(b, "b-saved-after");
  auto settings = workspace::get_settings();
  ASSERT_TRUE(settings);
  // The snapshot covers three cases: a value due for removal, a value to keep, and C, which did
  // not exist.
  ASSERT_TRUE(begin_mcp_config_transaction(
      *settings, {{a, "a-signed-out"}, {b, "b-saved-after"}, {c, std::nullopt}}));
  // These two writes imitate a change that stopped half way. The restore has to undo both.
  put_secret(a, "a-half-saved");
  put_secret(c, "c-half-saved");

  ASSERT_TRUE(recover_pending_mcp_config_transaction());
  // A gets neither its old nor its half-saved value. B keeps its own, and C is deleted because the
  // snapshot had no value for it.
  EXPECT_EQ(secret(a), std::nullopt);
  EXPECT_EQ(secret(b), "b-saved-after");
  EXPECT_EQ(secret(c), std::nullopt);
  // The sign-out can still be completed after the restore, and it leaves B alone.
  ASSERT_TRUE(account::recover_pending_sign_out());
  EXPECT_EQ(secret(a), std::nullopt);
  EXPECT_EQ(secret(b), "b-saved-after");
  EXPECT_EQ(files_holding("signed-out"), std::vector<std::string>{});
}

// The token command waits for a removal that holds the settings lock, so the removal's rollback
// cannot put the old token back over the new one.
TEST_F(McpConfigCommands, ATokenStoredWhileARemovalRollsBackIsKept) {
  // Used before the measuring run and before the real one: the step count from the first fits the
  // second only if both start from the same files.
  const auto seed = [&] {
    wipe();
    store_servers({stdio_server("srv", {"A"})});
    put_secret(env_account("srv", "A"), "a0");
    put_secret("mcp_token_srv", "old");
  };
  // How many durable steps after the pool kill the new settings file goes in place.
  std::uint64_t at_kill = 0;
  seed();
  // The counter starts at zero together with the trace, so that a position in the trace can be
  // turned into a step number.
  failpoint::reset_steps();
  failpoint::start_trace();
  ASSERT_TRUE(remove_mcp_server_with("srv", gen(), [&] {
    at_kill = failpoint::steps_taken();
    return Status{};
  }));
  const auto trace = failpoint::stop_trace();
  const auto save_step = std::ranges::find_if(trace, replaces_settings_file);
  ASSERT_NE(save_step, trace.end());
  // The trace counts from 0 and the steps from 1, hence the + 1. If the kill came after 4 steps
  // and the replacement is at index 6, it is step 7, and the offset is 7 - 4 = 3.
  const std::uint64_t offset = static_cast<std::uint64_t>(save_step - trace.begin()) + 1 - at_kill;

  seed();
  std::future<test::CommandAnswer> token;
  const auto start_token_write = [&] {
    // std::launch::async gives the write a thread of its own; deferred, it would not run until
    // get(). It has its own harness because the main thread is inside the removal.
    token = std::async(std::launch::async, [] {
      test::CommandHarness other;
      register_mcp_config_commands(other.dispatcher());
      return other.call("set_mcp_token_cmd", {{"serverId", "srv"}, {"value", "new"},
                                              {"expectedAccountGeneration", gen()}});
    });
    EXPECT_EQ(token.wait_for(200ms), std::future_status::timeout) << "it waits for the lock";
    // Armed from within the callback, relative to the steps taken so far. The waiting token
    // command has not got the lock, so the failing step falls to the removal, at the replacement
    // of the settings file.
    failpoint::arm_error_at_step(failpoint::steps_taken() + offset, EIO);
    // The kill reports success, so the removal goes on to the step that fails.
    return Status{};
  };
  const Status removed = remove_mcp_server_with("srv", gen(), start_token_write);
  failpoint::disarm();
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().message().ends_with("Input/output error (os error 5)"))
      << removed.error().message();
  // The future is valid only if the kill callback ran.
  ASSERT_TRUE(token.valid());
  const auto answer = token.get();
  EXPECT_TRUE(answer.ok) << answer.text;
  // The token has its new value, while the rollback has brought back the secret of A and the
  // server record.
  EXPECT_EQ(secret("mcp_token_srv"), "new");
  EXPECT_EQ(secret(env_account("srv", "A")), "a0");
  EXPECT_EQ(ids_and_names(), std::vector<std::string>{"srv:Server"});
}

TEST_F(McpConfigCommands, ResolveCommandByPathOrThroughPath) {
  fs::create_directories(root() / "bin");
  { std::ofstream(root() / "bin" / "tool") << "#!/bin/sh\n"; }
  // The file has no execute permission and is still expected to be found, so the check does not
  // depend on that bit.
  fs::permissions(root() / "bin" / "tool", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path cwd = fs::current_path();
  // Makes the relative paths in the table start at the root, where bin was just created.
  fs::current_path(root());
  const char* old_path = std::getenv("PATH");
  // Copied into a string because the pointer from getenv may not survive the setenv calls below.
  const std::optional<std::string> saved_path =
      old_path ? std::optional<std::string>(old_path) : std::nullopt;

  struct Case {
    const char* command;
    std::optional<std::string> path;  // none: PATH unset
    bool found;
  };
  const std::string bin = (root() / "bin").string();
  // A command with a slash is taken as a path, so bin/tool is found with PATH unset, while the
  // bare name tool needs it. A missing directory in PATH is passed over, surrounding blanks are
  // trimmed, and a blank command is not found.
  const Case cases[] = {
      {"", bin, false},          {"   ", bin, false},          {"bin/tool", std::nullopt, true},
      {" ./bin/tool ", std::nullopt, true}, {"bin/other", bin, false},
      {"tool", std::nullopt, false}, {"tool", "/nonexistent:" + bin, true},
      {"other", bin, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " PATH=" + c.path.value_or("(unset)"));
    if (c.path) ::setenv("PATH", c.path->c_str(), 1);
    else ::unsetenv("PATH");
    const auto answer = call("mcp_resolve_command_cmd", {{"command", c.command}});
    // A command that is not found is a successful answer of false, not an error.
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, c.found);
  }
  // PATH and the working directory belong to the whole process, so both are put back for later
  // tests.
  if (saved_path) ::setenv("PATH", saved_path->c_str(), 1);
  else ::unsetenv("PATH");
  fs::current_path(cwd);
}

}  // namespace
}  // namespace zorv::app::mcp_config_test
