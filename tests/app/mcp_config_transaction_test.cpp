// The MCP configuration journal: failures inside a save and its rollback through the dispatcher
// (disk errors from the fail points), the start-up recovery of a journal left behind, and the
// journal file's own rules.
#include "app/mcp_config_transaction.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "app/startup.hpp"
#include "mcp_config_fixture.hpp"
#include "store/failpoint.hpp"
#include "store/fsutil.hpp"

namespace zorv::app::mcp_config_test {
namespace {

using failpoint::StepRecord;

// Failures are placed in two passes: step_where traces a clean run to find a step's number, then
// fail_at repeats the same seed and operation with an error at that number. This only works if
// both passes take the same durable steps in the same order, so a seed must rebuild the whole
// state it depends on.
class McpConfigJournal : public McpConfigTest {
 protected:
  // An empty data root again: no settings, secrets, backups or journal.
  void wipe() {
    // Only the entries below the root go; the root directory itself stays in place for the next
    // writes.
    for (const auto& entry : fs::directory_iterator(root())) fs::remove_all(entry.path());
  }

  // Runs `op` on freshly `seed`ed state while tracing; answers the 1-based step of the first
  // durable step that `pick` selects (0: none).
  static std::uint64_t step_where(const std::function<void()>& seed,
                                  const std::function<void()>& op,
                                  const std::function<bool(const StepRecord&)>& pick) {
    // The seed runs before the counter is reset, so its own writes are not numbered. fail_at
    // resets at the same point, which keeps the two numberings aligned.
    seed();
    failpoint::reset_steps();
    failpoint::start_trace();
    op();
    const std::vector<StepRecord> trace = failpoint::stop_trace();
    // Trace index 2, for example, is answered as step 3, leaving 0 free to mean that nothing
    // matched. Callers assert a step above 0 before arming it.
    for (std::size_t i = 0; i < trace.size(); ++i)
      if (pick(trace[i])) return i + 1;
    return 0;
  }
  // Seeds again and runs `op` with EIO at `step`.
  static void fail_at(std::uint64_t step, const std::function<void()>& seed,
                      const std::function<void()>& op) {
    seed();
    failpoint::reset_steps();
    failpoint::arm_error_at_step(step, EIO);
    op();
    // Disarming here keeps an error that the operation never reached from hitting a later write of
    // the test.
    failpoint::disarm();
  }

  // Takes the recovery hook from the product's own registration, so the real wiring is exercised,
  // but copies only that one into an otherwise default set of hooks. An empty answer means that
  // start-up may go on.
  static std::optional<Fatal> start_up_recovery() {
    StartupHooks product;
    add_area_hooks(product);
    StartupHooks hooks;
    hooks.recover_pending_mcp_config_transaction = product.recover_pending_mcp_config_transaction;
    return run_recoveries(hooks);
  }
};

// Matches any part of the path, so a step on a longer file name that contains `part` counts too.
bool names(const StepRecord& r, std::string_view part) {
  return r.path.find(part) != std::string::npos;
}

TEST_F(McpConfigJournal, ASaveFailingAtItsSecondSecretAnswersThatFailureAndRestoresTheFirst) {
  const auto seed = [&] {
    wipe();
    store_servers({stdio_server("srv", {"A", "B"})});
    put_secret(env_account("srv", "A"), "a0");
    put_secret(env_account("srv", "B"), "b0");
  };
  test::CommandAnswer answer;
  // Runs twice and overwrites `answer` each time: first with the clean run's success, then with
  // the injected failure.
  const auto op = [&] {
    answer = save(stdio_server("srv", {"A", "B"}),
                  {mutation("env", "A", "a1"), mutation("env", "B", "b1")});
  };
  // The mutations are given as A, then B, so at the first step on B's file the new value of A is
  // already stored and has to be rolled back.
  const std::uint64_t step =
      step_where(seed, op, [](const StepRecord& r) { return names(r, "mcp_env_srv_B"); });
  ASSERT_GT(step, 0u);
  ASSERT_TRUE(answer.ok) << answer.text;

  fail_at(step, seed, op);
  EXPECT_FALSE(answer.ok);
  // The secret write's own error, not the rollback's.
  EXPECT_TRUE(message(answer).ends_with(": Input/output error (os error 5)")) << message(answer);
  EXPECT_EQ(message(answer).find("rollback"), std::string::npos);
  EXPECT_EQ(secret(env_account("srv", "A")), "a0");
  EXPECT_EQ(secret(env_account("srv", "B")), "b0");
  EXPECT_FALSE(journal_present());
}

// The unreadable settings file makes the save fail and then makes the settings half of the
// rollback fail as well. The secrets must still be restored, and the journal must stay because the
// rollback is incomplete.
TEST_F(McpConfigJournal, AFailingSettingsSaveInTheRollbackKeepsTheJournalAndStillRestoresSecrets) {
  put_secret(env_account("srv", "A"), "a0");
  // A file that neither parses nor has a backup: reads as the defaults, every save refuses it.
  { std::ofstream(workspace::settings_file_path()) << "{ not json"; }
  const auto refused = workspace::save_settings(types::Settings{});
  ASSERT_FALSE(refused);
  // Taken from a direct save, so the exact comparison below can expect the same text twice: once
  // as the cause and once as the rollback's failure.
  const std::string save_error = refused.error().message();

  const auto answer = save(stdio_server("srv", {"A"}), Json::array({mutation("env", "A", "a1")}));
  EXPECT_EQ(message(answer), "MCP update failed (" + save_error +
                                 "); durable rollback failed (settings: " + save_error + ")");
  EXPECT_EQ(secret(env_account("srv", "A")), "a0");
  EXPECT_TRUE(journal_present());
}

// Secrets are restored in the order A, B, C, although the mutations name C before A. A is back at
// a0, B fails, and C keeps c1.
TEST_F(McpConfigJournal, AFailingRestoreOfTheSecondOfThreeSecretsLeavesTheThirdAndTheJournal) {
  const std::string b_path =
      (root() / account::kSecretsDir / account::kWorkspaceNamespace / env_account("srv", "B"))
          .string();
  const auto seed = [&] {
    wipe();
    store_servers({stdio_server("srv", {"A", "B", "C"})});
    put_secret(env_account("srv", "A"), "a0");
    put_secret(env_account("srv", "C"), "c0");
    // B reads as absent, so the journal restores it with a delete, which a folder refuses.
    fs::create_directories(b_path + "/inside");
  };
  test::CommandAnswer answer;
  const auto op = [&] {
    answer = save(stdio_server("srv", {"A", "B", "C"}),
                  {mutation("env", "C", "c1"), mutation("env", "A", "a1")});
  };
  // Failing at the settings rename comes late enough that both secrets already hold their new
  // values, which gives the rollback something to undo. The clean run succeeds despite the folder
  // at B because no mutation touches B.
  const std::uint64_t step = step_where(seed, op, replaces_settings_file);
  ASSERT_GT(step, 0u);
  ASSERT_TRUE(answer.ok) << answer.text;

  fail_at(step, seed, op);
  const std::string text = message(answer);
  EXPECT_TRUE(text.starts_with("MCP update failed (")) << text;
  EXPECT_NE(text.find("Input/output error (os error 5)); durable rollback failed (credentials: "),
            std::string::npos)
      << text;
  // Without a settings part, only the credentials half of the rollback reported a failure.
  EXPECT_EQ(text.find("settings: "), std::string::npos) << text;
  EXPECT_EQ(secret(env_account("srv", "A")), "a0");
  EXPECT_EQ(secret(env_account("srv", "C")), "c1");  // not reached
  EXPECT_TRUE(journal_present());
}

// A journal left on disk at start-up: a committed one is only deleted, a prepared one restores
// the settings and every secret, a null value by deleting it.
TEST_F(McpConfigJournal, StartUpRecoveryOfALeftJournalByItsPhase) {
  // Both passes share one data root, so each stores its "now" state again before it writes its
  // journal.
  for (const auto phase : {McpConfigTransactionPhase::Committed,
                           McpConfigTransactionPhase::Prepared}) {
    const bool committed = phase == McpConfigTransactionPhase::Committed;
    SCOPED_TRACE(committed ? "committed" : "prepared");
    store_servers({stdio_server("now", {})});
    put_secret(env_account("srv", "A"), "a-now");
    put_secret(env_account("srv", "B"), "b-now");

    McpConfigTransactionJournal journal;
    journal.phase = phase;
    // The journal's values all differ from the stored ones, so the result shows whether the
    // journal was applied or merely deleted.
    journal.settings_before.mcp_servers = {stdio_server("before", {"A"})};
    journal.secrets_before = {{env_account("srv", "A"), "a-before"},
                              {env_account("srv", "B"), std::nullopt}};
    ASSERT_TRUE(write_mcp_config_transaction(journal));

    EXPECT_FALSE(start_up_recovery());
    EXPECT_FALSE(journal_present());
    const auto servers = custom_servers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].id, committed ? "now" : "before");
    EXPECT_EQ(secret(env_account("srv", "A")), committed ? "a-now" : "a-before");
    EXPECT_EQ(secret(env_account("srv", "B")),
              committed ? std::optional<std::string>("b-now") : std::nullopt);
  }
}

// An unknown version must stop start-up without applying or deleting anything: the journal keeps
// its exact bytes and the settings still hold "now".
TEST_F(McpConfigJournal, AJournalOfVersionTwoEndsStartUpWithExitCodeOneAndStays) {
  store_servers({stdio_server("now", {})});
  McpConfigTransactionJournal journal;
  journal.settings_before.mcp_servers = {stdio_server("before", {})};
  ASSERT_TRUE(write_mcp_config_transaction(journal));
  auto text = fsutil::read_file_bytes(mcp_config_journal_path());
  ASSERT_TRUE(text);
  // The swap relies on the version being the first member of the compact text; the assertion below
  // stops the test if that layout changes.
  const std::string v1 = R"({"version":1,)";
  ASSERT_TRUE(text->starts_with(v1)) << *text;
  const std::string v2 = R"({"version":2,)" + text->substr(v1.size());
  ASSERT_TRUE(fsutil::write_atomic(mcp_config_journal_path(), v2));

  ::testing::internal::CaptureStderr();
  const auto fatal = start_up_recovery();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->status, 1);
  EXPECT_EQ(fatal->message,
            "MCP configuration recovery failed: unsupported MCP configuration transaction "
            "version 2");
  EXPECT_EQ(fsutil::read_file_bytes(mcp_config_journal_path()).value_or(""), v2);
  const auto servers = custom_servers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].id, "now");
}

// With no journal, recovery and removal both succeed, so callers need not check for one first.
TEST_F(McpConfigJournal, BeginIsRefusedWhileAJournalExistsAndRecoveryWithoutOneIsANoOp) {
  EXPECT_TRUE(recover_pending_mcp_config_transaction());
  EXPECT_TRUE(remove_mcp_config_transaction());

  // These bytes are not a valid journal, yet begin still answers that one is pending: the file's
  // presence is enough to refuse, and its content is left alone.
  ASSERT_TRUE(fsutil::write_atomic(mcp_config_journal_path(), "left"));
  put_secret(env_account("srv", "A"), "a0");
  auto begun = begin_mcp_config_transaction(types::Settings{}, {{env_account("srv", "A"), "zz"}});
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().message(),
            "an earlier MCP configuration transaction still requires recovery");
  EXPECT_EQ(fsutil::read_file_bytes(mcp_config_journal_path()).value_or(""), "left");
  EXPECT_EQ(secret(env_account("srv", "A")), "a0");
}

// The journal holds secret values in plain text: owner-only, whatever the process's umask.
TEST_F(McpConfigJournal, TheJournalIsCreatedWithModeSixHundred) {
  // A umask of 0 masks nothing, so the mode seen below is the one the code asked for. Under 022, a
  // file requested as 0666 would show 0644. The old mask is put back before the first assertion,
  // which could leave the test early.
  const mode_t previous = ::umask(0);
  auto begun = begin_mcp_config_transaction(types::Settings{}, {{"mcp_env_srv_A", "secret"}});
  ::umask(previous);
  ASSERT_TRUE(begun);
  struct stat st {};
  ASSERT_EQ(::stat(mcp_config_journal_path().c_str(), &st), 0);
  // The mask 07777 also covers the set-id and sticky bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto text = fsutil::read_file_bytes(mcp_config_journal_path());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("phase":"prepared")"), std::string::npos);
  EXPECT_NE(text->find(R"("secrets_before":[["mcp_env_srv_A","secret"]])"), std::string::npos);
  EXPECT_EQ(text->find('\n'), std::string::npos);  // compact
}

// Kind, key and value are all trimmed: " A " addresses A, and its value of three spaces becomes
// empty and deletes the secret. "  b 1  " is stored as "b 1", with the inner space kept.
TEST_F(McpConfigJournal, BlankMutationValuesDeleteAndPaddedOnesStoreTheTrimmedText) {
  store_servers({stdio_server("srv", {"A", "B"})});
  put_secret(env_account("srv", "A"), "a0");
  put_secret(env_account("srv", "B"), "b0");
  // The array form of a mutation names kind, key and value in this order.
  const auto answer =
      save(stdio_server("srv", {"A", "B"}),
           {mutation("env", " A ", "   "), Json::array({" env", "B", "  b 1  "})});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, "null");
  EXPECT_EQ(secret(env_account("srv", "A")), std::nullopt);
  EXPECT_EQ(secret(env_account("srv", "B")), "b 1");

  // An array without its third element is refused as a whole, not read as an empty value, which
  // would have deleted B.
  const auto short_form = save(stdio_server("srv", {"A", "B"}), Json::array({Json::array({"env", "B"})}));
  EXPECT_FALSE(short_form.ok);
  EXPECT_EQ(secret(env_account("srv", "B")), "b 1");
}

}  // namespace
}  // namespace zorv::app::mcp_config_test
