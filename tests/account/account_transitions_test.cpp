/*
 * Runs the account transitions (organisation switch, session storage, sign-out, clearing
 * preferences, reset) against a temporary data root and checks what they leave behind. The fixture
 * writes a registry and settings, fixes the generation at a known value, and replaces the
 * quiescing steps with recorders that log each call and can be told to fail. A test then passes an
 * expected generation where the operation takes one, and reads back the generation, the settings
 * file, the secrets, the owner marker and the archive folder. Since a successful or half-finished
 * transition advances the generation, tests that run several in a row have to carry the new value
 * forward.
 */
#include "account/account_transitions.hpp"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/quiescing.hpp"
#include "account/secret_store.hpp"
#include "app/services.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::account {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The generation each test starts from. It is above zero so that kGen - 1 is a plain stale value
// (39) and does not wrap round.
constexpr std::uint64_t kGen = 40;

// The text depends only on the user, so a second call gives the same bytes and a test can compare
// the stored secret with a fresh call. For "u1" the token is "tok-u1".
std::string session_of(std::string_view user) {
  return nlohmann::json{{"token", "tok-" + std::string(user)}, {"expires_at", 1},
                        {"user_id", user}}
      .dump();
}

// Looks at the path itself without following a link, so a dangling symlink still counts as
// present. The error code overload keeps a failed lookup from throwing; such a path reads as
// absent.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A data root with organisations o1 and o2, o1 active, quiescing steps that record their calls,
// and the settings and registry wired in as at start-up.
class Transitions : public test::TempRootTest {
 protected:
  Transitions() {
    app::install_services();
    // Sets the generation afresh for each test, so that advances made by an earlier test in the
    // same process do not carry over.
    account_boundary::set_generation_for_testing(kGen);
    types::Registry r;
    for (const char* id : {"o1", "o2"})
      r.orgs.push_back(types::Org{id, std::string("Org ") + id, "2026-01-01T00:00:00Z", {}});
    registry::save_registry_unchecked(r);
    write_settings({{"active_org_id", "o1"}});
    set_quiescing_steps(recording_steps());
  }
  // The recorders hold a pointer to this fixture. Replacing them here keeps a later transition
  // from writing to the calls list of a destroyed object.
  ~Transitions() override { set_quiescing_steps({}); }

  // Replaces the whole file: the three base keys, then the keys in extra, which win over base keys
  // of the same name. Keys from an earlier call are lost, so a test that still needs active_org_id
  // must pass it again.
  static void write_settings(const nlohmann::json& extra) {
    nlohmann::json doc = {{"auto_route", true}, {"enable_planning", true}, {"temperature", 0.5}};
    doc.update(extra);
    spit(workspace::settings_file_path(), doc.dump(2));
  }
  // Reads the file anew on each call, so it shows what was really saved. Invalid JSON throws and
  // fails the test.
  static nlohmann::json settings_json() {
    return nlohmann::json::parse(slurp(workspace::settings_file_path()));
  }

  // Steps that record "name(arg)" and fail when `fail_at` names them.
  QuiescingSteps recording_steps(std::string fail_at = "") {
    QuiescingSteps s;
    // Records the call before deciding whether to fail, so a failing step also appears in the
    // list. The name to fail at is captured by value because the steps live on after
    // recording_steps returns.
    auto step = [this, fail_at](std::string call, std::string name) -> TransitionStatus {
      calls.push_back(call);
      if (name == fail_at) return std::unexpected(AppError::config(name + " did not stop"));
      return {};
    };
    // The generation goes into the recorded text, which lets a test see whether a step was given
    // the old or the advanced value.
    s.terminate_backend_runs = [step](std::uint64_t g) {
      return step("backends(" + std::to_string(g) + ")", "backends");
    };
    s.kill_stdio_mcp_processes = [step](std::string_view reason) {
      return step("mcp(" + std::string(reason) + ")", "mcp");
    };
    s.cancel_frameio_operations = [step] { return step("frameio", "frameio"); };
    s.terminate_design_sessions = [step](std::uint64_t g) {
      return step("design(" + std::to_string(g) + ")", "design");
    };
    s.recover_pending_mcp_config_transaction = [step] { return step("recover", "recover"); };
    // Copies mcp_accounts when it is called, so a test can fill the list after the fixture has
    // installed the steps. It does not go through the shared step function and so cannot be made
    // to fail by name.
    s.settings_secret_accounts = [this](const types::Settings&) {
      calls.push_back("accounts");
      return std::expected<std::vector<std::string>, AppError>(mcp_accounts);
    };
    return s;
  }

  // Step calls in the order they happened, across all transitions of a test unless the test clears
  // the list.
  std::vector<std::string> calls;
  // The secret names that the settings_secret_accounts step reports; empty unless a test sets it.
  std::vector<std::string> mcp_accounts;
};

// ---------------------------------------------------------------------------------------------
// Organisation switch

TEST_F(Transitions, SwitchToTheActiveOrganisationAnswersTheExpectedGenerationAndWritesNothing) {
  // The raw text is kept, not the parsed document, so a rewrite that changed only the formatting
  // or key order would show up too.
  const std::string before = slurp(workspace::settings_file_path());
  auto g = switch_active_org("o1", kGen);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(*g, kGen);
  EXPECT_EQ(account_boundary::generation(), kGen);
  EXPECT_EQ(slurp(workspace::settings_file_path()), before);
  // Recovery runs even when there is nothing to switch, but no stopping step does.
  EXPECT_THAT(calls, ElementsAre("recover"));
}

TEST_F(Transitions, SwitchStopsTheOldWorkInOrderThenSaves) {
  auto g = switch_active_org("o2", kGen);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(*g, kGen + 1);
  EXPECT_EQ(account_boundary::generation(), kGen + 1);
  EXPECT_EQ(settings_json()["active_org_id"], "o2");
  // The steps are handed the generation after the advance, here 41, not the 40 that the caller
  // passed in.
  const std::string g1 = std::to_string(kGen + 1);
  // The recovery again once the old work has stopped, as in every transition.
  EXPECT_THAT(calls, ElementsAre("recover", "backends(" + g1 + ")", "mcp(account transition)",
                                 "frameio", "design(" + g1 + ")", "recover"));
}

TEST_F(Transitions, SwitchToNoneIsAChange) {
  auto g = switch_active_org(std::nullopt, kGen);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(*g, kGen + 1);
  // An absent key and a null value both count as no active organisation, so either form passes.
  EXPECT_FALSE(settings_json().contains("active_org_id") &&
               !settings_json()["active_org_id"].is_null());
}

TEST_F(Transitions, RefusedSwitchesLeaveTheGenerationAndTheSettings) {
  const std::string before = slurp(workspace::settings_file_path());
  struct Case {
    std::optional<std::string> org;
    std::uint64_t expected;
    std::string message;
  };
  // Each case trips a different check: an id that the registry does not hold, a generation one
  // behind the current one, and an id that is not a valid path segment. The last message is taken
  // from safe_segment itself, so the test follows that text if it changes.
  for (const Case& c : {Case{"o9", kGen, "request rejected (404): Workspace not found"},
                        Case{"o2", kGen - 1,
                             "account changed while an account-scoped operation was in flight"},
                        Case{"../o1", kGen, fsutil::safe_segment("../o1").error().message()}}) {
    auto g = switch_active_org(c.org, c.expected);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), c.message);
    // Checked within the loop because the next case relies on kGen still being current; otherwise
    // it would be refused for the wrong reason.
    EXPECT_EQ(account_boundary::generation(), kGen);
  }
  EXPECT_EQ(slurp(workspace::settings_file_path()), before);
  // The refusal also carries its status as a number in the JSON form, apart from the message text.
  EXPECT_EQ(switch_active_org("o9", kGen).error().to_json()["detail"]["code"], 404);
}

TEST_F(Transitions, AStoppingStepThatFailsEndsTheSwitchWithTheGenerationAdvanced) {
  const std::string before = slurp(workspace::settings_file_path());
  // A failed switch still uses up a generation, so the next attempt must name the raised one. The
  // four attempts pass 40, 41, 42 and 43, and the last leaves 44.
  std::uint64_t expected = kGen;
  for (const char* failing : {"backends", "mcp", "frameio", "design"}) {
    SCOPED_TRACE(failing);
    calls.clear();
    set_quiescing_steps(recording_steps(failing));
    auto g = switch_active_org("o2", expected);
    ASSERT_FALSE(g);
    // The step's own error reaches the caller without added text.
    EXPECT_EQ(g.error().message(), std::string(failing) + " did not stop");
    EXPECT_EQ(account_boundary::generation(), expected + 1);
    // Nothing was saved, so o1 is still active. That is also why the next round's switch to o2 is
    // again a real change that runs the steps.
    EXPECT_EQ(slurp(workspace::settings_file_path()), before);
    expected += 1;
  }
}

// ---------------------------------------------------------------------------------------------
// Session store

TEST_F(Transitions, SessionUserIdReadsOnlyANonBlankStringMember) {
  // Blankness is tested without trimming the result: the spaces round u1 come back as they were
  // stored.
  EXPECT_EQ(session_user_id(R"({"user_id":" u1 "})"), " u1 ");
  // In turn: text that is not JSON, a missing member, a number, only spaces, an array instead of
  // an object, and null. Each gives no id instead of an error.
  for (const char* bad : {"not json", R"({"token":"t"})", R"({"user_id":7})",
                          R"({"user_id":"   "})", R"(["user_id"])", R"({"user_id":null})"})
    EXPECT_EQ(session_user_id(bad), std::nullopt) << bad;
}

TEST_F(Transitions, SessionWithoutAUsableUserIdChangesNothing) {
  for (const char* bad : {"{not json", R"({"token":"t"})", R"({"user_id":42})",
                          R"({"user_id":"  "})"}) {
    // The generation is the current one, so the refusal can only come from the session text.
    auto stored = persist_account_session(bad, kGen);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), "session is missing a valid user_id");
  }
  // The check comes before any write: neither the owner marker nor the secrets folder has been
  // created.
  EXPECT_FALSE(present(root() / ".account-owner"));
  EXPECT_FALSE(present(root() / ".secrets"));
  EXPECT_EQ(account_boundary::generation(), kGen);
}

TEST_F(Transitions, SessionOfTheOwnerWritesOnlyTheSession) {
  // The marker already names the user who signs in, so this is no change of account and the
  // project must stay in place.
  ASSERT_TRUE(identity::set_local_account_owner("u1"));
  spit(root() / "projects/p/project.json", "{}");
  ASSERT_TRUE(persist_account_session(session_of("u1"), kGen));
  EXPECT_EQ(get_secret(kSessionAccount).value(), session_of("u1"));
  EXPECT_EQ(identity::local_account_owner(), "u1");
  EXPECT_TRUE(present(root() / "projects/p/project.json"));
  EXPECT_FALSE(present(root() / ".archive"));
  EXPECT_EQ(account_boundary::generation(), kGen);
  // Not even the recovery step runs here, unlike a switch to the organisation that is already
  // active.
  EXPECT_TRUE(calls.empty());
}

// With no marker and no stored session there is no previous account, so nothing is archived and
// the generation stays.
TEST_F(Transitions, FirstSessionWritesTheMarkerAndTheSessionWithoutArchive) {
  ASSERT_TRUE(persist_account_session(session_of("u1"), kGen));
  EXPECT_EQ(identity::local_account_owner(), "u1");
  EXPECT_EQ(get_secret(kSessionAccount).value(), session_of("u1"));
  EXPECT_FALSE(present(root() / ".archive"));
  EXPECT_EQ(account_boundary::generation(), kGen);
}

TEST_F(Transitions, StaleGenerationRefusesTheSessionStore) {
  // This generation is ahead of the current one. Any mismatch is refused, not just a value that is
  // too old.
  auto stored = persist_account_session(session_of("u1"), kGen + 5);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), account_boundary::kRefusal);
  EXPECT_FALSE(present(root() / ".account-owner"));
}

// The previous account A's data, settings and credentials, to be archived when B signs in.
void seed_account_a(const fs::path& root) {
  spit(root / "projects/p/project.json", R"({"id":"p"})");
  spit(root / "activity/o1.sync-paused", "paused");
  // One credential is stored through set_secret and the next as a flat file in the root, so a
  // purge has to cover both forms. A failed ASSERT here leaves only this helper; the calling test
  // carries on.
  ASSERT_TRUE(set_secret("openai_api_key", "sk-a"));
  spit(root / ".secret_anthropic_api_key", "ant-a");
}

// Checks that B is fully signed in and nothing of A is left in place. The value() call unwraps the
// read result, so an empty optional means that the secret is absent, not that reading it failed.
void expect_b_complete(const fs::path& root) {
  EXPECT_EQ(identity::local_account_owner(), "u-b");
  EXPECT_EQ(get_secret(kSessionAccount).value(), session_of("u-b"));
  EXPECT_EQ(get_secret("openai_api_key").value(), std::nullopt);
  EXPECT_EQ(get_secret("anthropic_api_key").value(), std::nullopt);
  EXPECT_FALSE(present(root / "projects"));
  EXPECT_FALSE(present(root / ".secret_anthropic_api_key"));
}

TEST_F(Transitions, SessionOfAnotherUserArchivesTheOwnersAccountFirst) {
  ASSERT_TRUE(identity::set_local_account_owner("u-a"));
  seed_account_a(root());
  // Mixes both kinds of setting: theme and user_id must be reset with the account, while
  // comfyui_url must survive it.
  write_settings({{"active_org_id", "o1"}, {"theme", "dark"}, {"user_id", "u-a"},
                  {"comfyui_url", "http://comfy"}});
  // The settings step reports this name, and the secret is really stored below, so its absence
  // afterwards proves a removal.
  mcp_accounts = {"mcp_secret"};
  ASSERT_TRUE(set_secret("mcp_secret", "m"));

  ASSERT_TRUE(persist_account_session(session_of("u-b"), kGen));
  expect_b_complete(root());
  EXPECT_EQ(get_secret("mcp_secret").value(), std::nullopt);
  EXPECT_EQ(account_boundary::generation(), kGen + 1);
  auto settings = settings_json();
  EXPECT_EQ(settings["theme"], "light");
  EXPECT_TRUE(settings["user_id"].is_null());
  EXPECT_EQ(settings["comfyui_url"], "http://comfy");

  std::vector<fs::path> archives;
  for (const auto& e : fs::directory_iterator(root() / ".archive")) archives.push_back(e.path());
  // Stops the test before archives[0] is read from an empty list.
  ASSERT_EQ(archives.size(), 1u);
  // The folder is named after the account that leaves, not the one that signs in.
  EXPECT_THAT(archives[0].filename().string(), ::testing::StartsWith("u-a-"));
  EXPECT_EQ(slurp(archives[0] / "projects/p/project.json"), R"({"id":"p"})");
  const std::string g1 = std::to_string(kGen + 1);
  // Unlike a switch, there is no recovery before the stopping steps. The secret names are asked
  // for last, once the old work has stopped.
  EXPECT_THAT(calls, ElementsAre("backends(" + g1 + ")", "mcp(account transition)", "frameio",
                                 "design(" + g1 + ")", "recover", "accounts"));
}

TEST_F(Transitions, StoredSessionOfAnotherUserCountsAsThePreviousAccount) {
  // No marker is written here, so the previous owner can only be learned from the user_id inside
  // the stored session.
  ASSERT_TRUE(set_secret(kSessionAccount, session_of("u-a")));
  seed_account_a(root());
  ASSERT_TRUE(persist_account_session(session_of("u-b"), kGen));
  expect_b_complete(root());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root() / ".archive"))
    names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], ::testing::StartsWith("u-a-"));
}

TEST_F(Transitions, AFailedStoppingStepKeepsThePreviousAccount) {
  ASSERT_TRUE(identity::set_local_account_owner("u-a"));
  seed_account_a(root());
  // design is the last of the stopping steps, so the others have already succeeded when it fails,
  // and still nothing of A may have been moved or purged.
  set_quiescing_steps(recording_steps("design"));
  auto stored = persist_account_session(session_of("u-b"), kGen);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "design did not stop");
  EXPECT_EQ(identity::local_account_owner(), "u-a");
  EXPECT_EQ(get_secret("openai_api_key").value(), "sk-a");
  EXPECT_TRUE(present(root() / "projects/p/project.json"));
  // The advance is not taken back on failure, so a retry has to pass kGen + 1.
  EXPECT_EQ(account_boundary::generation(), kGen + 1);
}

TEST_F(Transitions, SessionWriteFailureAfterAFirstMarkerRemovesTheMarker) {
  fs::create_directories(root() / ".secrets/workspace/zorv_session");  // a folder: the write fails
  auto stored = persist_account_session(session_of("u1"), kGen);
  ASSERT_FALSE(stored);
  // An Io error shows that the refusal came from the write itself and not from the earlier checks
  // on the session or generation.
  EXPECT_TRUE(stored.error().is<app_error::Io>()) << stored.error().message();
  // A marker left behind would name an owner whose session was never stored, and the next user to
  // sign in would be taken for a change of account.
  EXPECT_FALSE(present(root() / ".account-owner"));
}

TEST_F(Transitions, RollbackTemplateNamesBothFailures) {
  spit(root() / "registry.json", R"({"orgs":[]})");
  // Starting the archive moves registry.json away, so the write below creates a new file in the
  // place the rollback needs.
  auto archive = fsutil::begin_account_archive("u-a");
  ASSERT_TRUE(archive) << archive.error().message();
  spit(root() / "registry.json", "taken again");  // the rollback may not overwrite it
  const AppError e = rollback_account_archive(std::move(*archive), AppError::config("boom"));
  EXPECT_THAT(e.message(), ::testing::StartsWith(
                               "account transition failed (boom); account data rollback failed ("));
  // The second pair of brackets names the file that could not be put back, next to the original
  // cause in the first.
  EXPECT_THAT(e.message(), HasSubstr("registry.json"));

  // Nothing is put in the way this time. The rollback succeeds, so the original error comes back
  // unchanged and the file is in its old place.
  spit(root() / "activity/x", "x");
  auto clean = fsutil::begin_account_archive("u-a");
  ASSERT_TRUE(clean) << clean.error().message();
  EXPECT_EQ(rollback_account_archive(std::move(*clean), AppError::config("boom")).message(), "boom");
  EXPECT_EQ(slurp(root() / "activity/x"), "x");
}

// ---------------------------------------------------------------------------------------------
// Sign-out, reset, account preferences

TEST_F(Transitions, SignOutTwiceRemovesEveryCredentialAndAdvancesTheGenerationEachTime) {
  ASSERT_TRUE(identity::set_local_account_owner("u-a"));
  seed_account_a(root());
  // Together with the two keys from seed_account_a this makes three credentials, which the
  // returned count must match.
  ASSERT_TRUE(set_secret(kSessionAccount, session_of("u-a")));
  const std::string settings_before = slurp(workspace::settings_file_path());

  auto first = sign_out_local();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, 3u);  // two namespaced files and one flat file
  EXPECT_EQ(account_boundary::generation(), kGen + 1);
  EXPECT_EQ(get_secret(kSessionAccount).value(), std::nullopt);
  // Sign-out removes credentials but not the account's data. The marker stays, so a different user
  // who signs in later is still seen as a change of account.
  EXPECT_EQ(identity::local_account_owner(), "u-a");
  EXPECT_TRUE(present(root() / "projects/p/project.json"));
  EXPECT_EQ(slurp(workspace::settings_file_path()), settings_before);

  auto second = sign_out_local();
  ASSERT_TRUE(second) << second.error().message();
  // Having nothing to remove is a success with a count of zero, and the generation advances all
  // the same.
  EXPECT_EQ(*second, 0u);
  EXPECT_EQ(account_boundary::generation(), kGen + 2);
}

TEST_F(Transitions, SignOutStoppedByAStepPurgesNothing) {
  ASSERT_TRUE(set_secret("openai_api_key", "sk-a"));
  // mcp comes second, after the backends have stopped. The purge must wait for every step, so the
  // stored key has to survive.
  set_quiescing_steps(recording_steps("mcp"));
  auto out = sign_out_local();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "mcp did not stop");
  EXPECT_EQ(get_secret("openai_api_key").value(), "sk-a");
  EXPECT_EQ(account_boundary::generation(), kGen + 1);
}

TEST_F(Transitions, ClearAccountScopedSettingsResetsPreferencesAndKeepsDeviceKeys) {
  write_settings({{"active_org_id", "o1"}, {"user_id", "u-a"}, {"theme", "dark"},
                  {"accent_color", "#ff0000"}, {"render_engine", "flux"},
                  {"comfyui_url", "http://comfy"}, {"workflows", nlohmann::json::array({nlohmann::json{{"name", "w"}, {"path", "/w.json"}}})},
                  {"offline_ready_ok", true}, {"user_name", "Ann"},
                  {"provider_key_sources", {{"personal", {{"openrouter", "workspace"}}}}}});
  nlohmann::json before = settings_json();
  ASSERT_TRUE(clear_account_scoped_settings());
  nlohmann::json after = settings_json();
  EXPECT_EQ(after["theme"], "light");
  EXPECT_EQ(after["accent_color"], "#0a0a0a");
  // Indexing a non-const JSON object inserts null for a missing key, so this and the next two
  // checks accept both a removed and a nulled value.
  EXPECT_TRUE(after["active_org_id"].is_null());
  EXPECT_TRUE(after["user_id"].is_null());
  EXPECT_TRUE(after["user_name"].is_null());
  EXPECT_EQ(after["offline_ready_ok"], false);
  EXPECT_TRUE(!after.contains("provider_key_sources") || after["provider_key_sources"].is_null());
  EXPECT_EQ(after["render_engine"], before["render_engine"]);
  EXPECT_EQ(after["comfyui_url"], "http://comfy");
  EXPECT_EQ(after["workflows"], before["workflows"]);
  // Guards the comparison above, which would also hold if the list had been missing both before
  // and after.
  EXPECT_EQ(after["workflows"].size(), 1u);
}

TEST_F(Transitions, ResetArchivesForTheChosenOwnerAndLeavesAnEmptyInstallation) {
  struct Case {
    const char* name;
    std::optional<std::string> owner_arg;
    std::optional<std::string> marker;
    std::string archive_prefix;
  };
  // The owner is chosen in order: the argument, then the marker, then "unknown". Three spaces
  // count as an argument that was given but names nobody, so that case ends at "unknown" although
  // a marker for u-a exists.
  for (const Case& c : {Case{"owner argument", "u-x", "u-a", "u-x-"},
                        Case{"marker", std::nullopt, "u-a", "u-a-"},
                        Case{"null and no marker", std::nullopt, std::nullopt, "unknown-"},
                        Case{"spaces skip the marker", "   ", "u-a", "unknown-"}}) {
    SCOPED_TRACE(c.name);
    // Archives from the previous case go first, so each case starts without any.
    fs::remove_all(root() / ".archive");
    // The third case needs no marker at all. It relies on the reset in the case before having
    // removed the one written there.
    if (c.marker) {
      ASSERT_TRUE(identity::set_local_account_owner(*c.marker));
    }
    seed_account_a(root());
    write_settings({{"theme", "dark"}, {"render_engine", "flux"}});
    // Read anew each round, because each reset advances the generation by one.
    const std::uint64_t before = account_boundary::generation();

    auto report = reset_local_account_data(c.owner_arg);
    ASSERT_TRUE(report) << report.error().message();
    // The archive folder is optional in the report, so it is checked before it is dereferenced
    // below.
    ASSERT_TRUE(report->archive_dir);
    EXPECT_THAT(fs::path(*report->archive_dir).filename().string(),
                ::testing::StartsWith(c.archive_prefix));
    EXPECT_THAT(report->moved, ::testing::Contains("projects"));
    EXPECT_FALSE(present(root() / ".account-owner"));
    EXPECT_FALSE(present(root() / "projects"));
    EXPECT_EQ(get_secret("openai_api_key").value(), std::nullopt);
    EXPECT_EQ(settings_json()["theme"], "light");
    // render_engine belongs to the device and outlives the reset, while theme goes back to its
    // default.
    EXPECT_EQ(settings_json()["render_engine"], "flux");
    EXPECT_EQ(account_boundary::generation(), before + 1);
  }
}

}  // namespace
}  // namespace zorv::account
