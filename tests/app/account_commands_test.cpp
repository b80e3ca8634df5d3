// The secret and account commands through the dispatcher.
#include "app/account_commands.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/account_transitions.hpp"
#include "account/quiescing.hpp"
#include "account/secret_snapshot.hpp"
#include "account/secret_store.hpp"
#include "account/sign_out_journal.hpp"
#include "agent/self_improve.hpp"
#include "app/mcp_config_transaction.hpp"
#include "app/org_fixture.hpp"
#include "app/services.hpp"
#include "app/settings_commands.hpp"
#include "app/startup.hpp"
#include "explore_vault/repairs.hpp"
#include "json/json.hpp"
#include "store/account_boundary.hpp"
#include "store/failpoint.hpp"
#include "store/identity.hpp"
#include "sync/config.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/sign_out_journal.hpp"
#include "support/temp_root.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::slurp;
using test::spit;

// The fixture puts the boundary at this generation before each test, so kGen + 3 serves as a
// mismatch. Each account transition adds one: after two sign-outs the answer is 14.
constexpr std::uint64_t kGen = 12;

// The session secret as compact JSON. The Json object sorts its keys, so the same user gives the
// same text each time and tests may compare the stored string directly.
std::string session_of(std::string_view user) {
  return Json{{"token", "t-" + std::string(user)}, {"user_id", user}}.dump();
}

// Looks at the path itself without following a link, so a dangling link still counts as present.
// The error code keeps the check from throwing; a path that cannot be examined counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Runs the commands through the harness's dispatcher on a temporary root. Tests seed files or
// secrets directly, call a command by name, then look at the files and the stored state. The
// generation and the quiescing steps are set through free functions and not held by the fixture,
// so construction and destruction put them back.
class AccountCommands : public test::TempRootTest {
 protected:
  // The harness member is already built when this body runs, so its dispatcher can take the
  // handlers. Setting the generation here also discards whatever value the transitions of an
  // earlier test reached.
  AccountCommands() {
    install_services();
    account_boundary::set_generation_for_testing(kGen);
    register_account_commands(harness.dispatcher());
  }
  // A test that stops at a failed ASSERT skips its own clean-up, so a failing quiescing step is
  // also cleared here. Otherwise it would make transitions in later tests fail.
  ~AccountCommands() override {
    account::set_quiescing_steps({});
    // The recoveries' background colour measurement reads this root: it ends before the root goes.
    explore::shutdown_color_backfill();
  }

  // Calls a command that must fail and gives back its message. An answer that is no object gives
  // its raw text instead. A command that wrongly succeeds is recorded as a failure, but the test
  // goes on.
  std::string refusal(const std::string& name, const Json& args) {
    const auto answer = harness.call(name, args);
    EXPECT_FALSE(answer.ok) << answer.text;
    return answer.value.is_object() ? answer.value.value("message", "") : answer.text;
  }
  // Calls a command that must succeed and gives back its value. The check is not fatal, so after a
  // failure the caller still compares whatever value came with the answer.
  Json ok(const std::string& name, const Json& args) {
    const auto answer = harness.call(name, args);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    return answer.value;
  }

  // Where a secret's file lies in the workspace namespace. Reading it directly checks the stored
  // bytes without going through the secret store.
  fs::path ns(std::string_view account) const {
    return root() / ".secrets/workspace" / account;
  }

  test::CommandHarness harness;
};

// Only the registration is checked; none of the twelve commands runs. The check is not fatal, so
// one run names every missing handler.
TEST_F(AccountCommands, EveryAccountAndSecretCommandHasAHandler) {
  for (const char* name :
       {"get_secret_cmd", "set_secret_cmd", "delete_secret_cmd", "set_render_secret_cmd",
        "render_secret_status_cmd", "set_brave_search_key_cmd", "brave_search_key_status_cmd",
        "switch_active_org_cmd", "account_generation_cmd", "get_current_user_cmd",
        "sign_out_local_cmd", "reset_local_account_data_cmd"})
    EXPECT_TRUE(harness.dispatcher().has_handler(name)) << name;
}

// Several calls carry two mistakes at once, an unknown name and generation 15 while 12 is current,
// so the message that comes back tells which check ran first.
TEST_F(AccountCommands, FrontEndAccountSecretsAreAllowListedAndCheckedInTheirOrder) {
  EXPECT_EQ(refusal("get_secret_cmd", {{"account", "openai_api_key"}}),
            "request rejected (400): Unknown secret account 'openai_api_key'");
  // set_secret_cmd names the account before it looks at the generation ...
  EXPECT_EQ(refusal("set_secret_cmd", {{"account", "openai_api_key"},
                                       {"value", "x"},
                                       {"expectedAccountGeneration", kGen + 3}}),
            "request rejected (400): Unknown secret account 'openai_api_key'");
  // ... the other changing commands check the generation first.
  EXPECT_EQ(refusal("delete_secret_cmd",
                    {{"account", "openai_api_key"}, {"expectedAccountGeneration", kGen + 3}}),
            account_boundary::kRefusal);
  // Here too both the name and the generation are wrong, and the generation's refusal is the one
  // reported.
  EXPECT_EQ(refusal("set_render_secret_cmd",
                    {{"name", "nope"}, {"value", "x"}, {"expectedAccountGeneration", kGen + 3}}),
            account_boundary::kRefusal);
  EXPECT_EQ(refusal("set_brave_search_key_cmd",
                    {{"value", "x"}, {"expectedAccountGeneration", kGen + 3}}),
            account_boundary::kRefusal);
  // The same delete with the right generation gets as far as the account name, which shows that
  // the earlier refusal came from the generation alone.
  EXPECT_EQ(refusal("delete_secret_cmd",
                    {{"account", "openai_api_key"}, {"expectedAccountGeneration", kGen}}),
            "request rejected (400): Unknown secret account 'openai_api_key'");
  // No refused call may have touched the disk, not even to create the secrets folder.
  EXPECT_FALSE(present(root() / ".secrets"));
}

// A secret can exist twice: in the workspace namespace and as a flat file in the root. Deleting
// must take both, because a flat file alone can still count as stored, as the runpod key does in
// RenderSecretsByShortName.
TEST_F(AccountCommands, SyncTokenIsTrimmedAndABlankValueDeletesEveryCopy) {
  ok("set_secret_cmd", {{"account", "sync_token"}, {"value", "abc "},
                        {"expectedAccountGeneration", kGen}});
  // The trailing space of the sent value is gone in the file itself, not just in what the command
  // reads back.
  EXPECT_EQ(slurp(ns("sync_token")), "abc");
  EXPECT_EQ(ok("get_secret_cmd", {{"account", "sync_token"}}), "abc");

  // The flat copy is placed while the namespaced "abc" still exists, so the next call has two
  // files to remove.
  spit(root() / ".secret_sync_token", "older");
  ok("set_secret_cmd", {{"account", "sync_token"}, {"value", "   "},
                        {"expectedAccountGeneration", kGen}});
  EXPECT_FALSE(present(ns("sync_token")));
  EXPECT_FALSE(present(root() / ".secret_sync_token"));
  // A missing secret is a successful answer with null, not an error.
  EXPECT_TRUE(ok("get_secret_cmd", {{"account", "sync_token"}}).is_null());
}

// Removing the session is less than a sign-out or a change of user: the owner marker and the
// projects stay, so the account's data is still tied to u1.
TEST_F(AccountCommands, DeletingTheSessionKeepsOwnerAndData) {
  ASSERT_TRUE(identity::set_local_account_owner("u1"));
  ASSERT_TRUE(account::set_secret("zorv_session", session_of("u1")));
  // The session gets a flat copy as well, so that the delete command is held to the same rule as a
  // blank value.
  spit(root() / ".secret_zorv_session", session_of("u1"));
  spit(root() / "projects/p/project.json", "{}");
  ok("delete_secret_cmd", {{"account", "zorv_session"}, {"expectedAccountGeneration", kGen}});
  EXPECT_TRUE(ok("get_secret_cmd", {{"account", "zorv_session"}}).is_null());
  EXPECT_FALSE(present(root() / ".secret_zorv_session"));
  EXPECT_EQ(identity::local_account_owner(), "u1");
  EXPECT_TRUE(present(root() / "projects/p/project.json"));
}

// These commands take short names and map them to secret accounts: "openai" is stored as
// openai_api_key. The match is exact, so a different case is refused.
TEST_F(AccountCommands, RenderSecretsByShortName) {
  EXPECT_EQ(refusal("set_render_secret_cmd",
                    {{"name", "OpenAI"}, {"value", "x"}, {"expectedAccountGeneration", kGen}}),
            "request rejected (400): Unknown secret 'OpenAI'");
  // The status command refuses unknown names in the same way, and needs no generation because it
  // changes nothing.
  EXPECT_EQ(refusal("render_secret_status_cmd", {{"name", "openrouter"}}),
            "request rejected (400): Unknown secret 'openrouter'");

  // A flat file with no namespaced copy is enough for the status to be true.
  spit(root() / ".secret_runpod_api_key", "rp");
  EXPECT_EQ(ok("render_secret_status_cmd", {{"name", "runpod"}}), true);

  ok("set_render_secret_cmd", {{"name", "openai"}, {"value", " sk-1 "},
                               {"expectedAccountGeneration", kGen}});
  // The short name led to the long file name, and " sk-1 " was stored without its spaces.
  EXPECT_EQ(slurp(ns("openai_api_key")), "sk-1");
  // With this flat file there are two copies again; the false status at the end holds only if both
  // are gone.
  spit(root() / ".secret_openai_api_key", "older");
  ok("set_render_secret_cmd", {{"name", "openai"}, {"value", ""},
                               {"expectedAccountGeneration", kGen}});
  EXPECT_FALSE(present(ns("openai_api_key")));
  EXPECT_FALSE(present(root() / ".secret_openai_api_key"));
  EXPECT_EQ(ok("render_secret_status_cmd", {{"name", "openai"}}), false);
}

// The variable is present throughout, so a status that looked at the environment would be true at
// the first check already. It belongs to the whole process and is therefore unset at the end; the
// checks before that are not fatal and do not skip it.
TEST_F(AccountCommands, BraveSearchKeyStatusCountsOnlyTheStoredKey) {
  ::setenv("BRAVE_SEARCH_API_KEY", "from-env", 1);
  EXPECT_EQ(ok("brave_search_key_status_cmd", Json::object()), false);
  ok("set_brave_search_key_cmd", {{"value", "bk"}, {"expectedAccountGeneration", kGen}});
  EXPECT_EQ(ok("brave_search_key_status_cmd", Json::object()), true);
  // A blank value deletes this key as well, and the status goes back to false although the
  // variable is still set.
  ok("set_brave_search_key_cmd", {{"value", " "}, {"expectedAccountGeneration", kGen}});
  EXPECT_EQ(ok("brave_search_key_status_cmd", Json::object()), false);
  ::unsetenv("BRAVE_SEARCH_API_KEY");
}

// Four sign-ins go through the same command, each from a different starting state. The marker file
// shows whether the pause survived, and the owner shows whether the new user took over.
TEST_F(AccountCommands, SyncPausesStayForTheSameUserAndGoForAnother) {
  const fs::path marker = root() / "activity/o1.sync-paused";
  // The generation is read at each call because a transition raises it; a fixed kGen would be
  // refused after the first change. The space and newline around the session check that it is
  // trimmed.
  auto store = [&](std::string_view user) {
    return harness.call("set_secret_cmd", {{"account", "zorv_session"},
                                           {"value", " " + session_of(user) + "\n"},
                                           {"expectedAccountGeneration",
                                            account_boundary::generation()}});
  };

  // The same user again: nothing is lifted.
  ASSERT_TRUE(identity::set_local_account_owner("u1"));
  ASSERT_TRUE(account::set_secret("zorv_session", session_of("u1")));
  spit(marker, "paused");
  EXPECT_TRUE(store("u1").ok);
  EXPECT_TRUE(present(marker));
  // Equal to the unpadded session, so the whitespace that store() added was not kept.
  EXPECT_EQ(ok("get_secret_cmd", {{"account", "zorv_session"}}), session_of("u1"));

  // Another user whose transition fails: the pause stays with the previous account.
  account::QuiescingSteps failing;
  // Replaces just this one step with a failure; the command must then give up and pass on the
  // step's own message.
  failing.terminate_design_sessions = [](std::uint64_t) -> account::TransitionStatus {
    return std::unexpected(
        AppError::config("Design-agent sessions did not stop before the account transition."));
  };
  account::set_quiescing_steps(failing);
  const auto refused = store("u2");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["message"],
            "Design-agent sessions did not stop before the account transition.");
  EXPECT_TRUE(present(marker));
  // Without this the sign-ins that follow would fail at the same step.
  account::set_quiescing_steps({});

  // A session whose stored predecessor named no user: no archive, but the pauses are lifted.
  ASSERT_TRUE(identity::set_local_account_owner(""));
  // This session has a token but no user_id, so there is no previous user whose data could be
  // archived.
  ASSERT_TRUE(account::set_secret("zorv_session", R"({"token":"anonymous"})"));
  EXPECT_TRUE(store("u3").ok);
  EXPECT_FALSE(present(marker));
  EXPECT_EQ(identity::local_account_owner(), "u3");

  // Another user: the transition archives the activity folder with its markers.
  spit(marker, "paused");
  // Taken after u3 has signed in, so the comparison at the end counts only the transition to u4,
  // whatever the earlier sign-ins added.
  const std::uint64_t before = account_boundary::generation();
  EXPECT_TRUE(store("u4").ok);
  EXPECT_FALSE(present(marker));
  EXPECT_EQ(identity::local_account_owner(), "u4");
  EXPECT_EQ(ok("account_generation_cmd", Json::object()), before + 1);
}

// A set is read in its sorted order and a vector in the order given. Each name gets an entry even
// when nothing is stored under it, and a single name that cannot be read fails the whole snapshot.
TEST_F(AccountCommands, SnapshotKeepsTheGivenOrderAndFailsWhole) {
  ASSERT_TRUE(account::set_secret("b", "vb"));
  ASSERT_TRUE(account::set_secret("a", "va"));
  auto snap = account::snapshot_secrets(std::set<std::string>{"b", "a", "c"});
  ASSERT_TRUE(snap);
  // Fatal, because the lines below index the result. The set was written as b, a, c but comes out
  // as a, b, c, with c holding no value.
  ASSERT_EQ(snap->size(), 3u);
  EXPECT_EQ((*snap)[0], (std::pair<std::string, std::optional<std::string>>{"a", "va"}));
  EXPECT_EQ((*snap)[1], (std::pair<std::string, std::optional<std::string>>{"b", "vb"}));
  EXPECT_EQ((*snap)[2], (std::pair<std::string, std::optional<std::string>>{"c", std::nullopt}));
  auto listed = account::snapshot_secrets(std::vector<std::string>{"b", "a"});
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].first, "b");
  // "a" is stored and readable, yet the result is an error and not a partial list, because "../x"
  // is refused as a name.
  EXPECT_FALSE(account::snapshot_secrets(std::vector<std::string>{"a", "../x"}));
}

// A switch that changes nothing answers the current generation without raising it, and an unknown
// workspace is refused before any transition starts.
TEST_F(AccountCommands, SwitchGenerationAndCurrentUser) {
  EXPECT_EQ(ok("account_generation_cmd", Json::object()), kGen);
  EXPECT_EQ(refusal("switch_active_org_cmd", {{"orgId", "o9"}, {"expectedAccountGeneration", kGen}}),
            "request rejected (404): Workspace not found");
  // The root has no active organisation, so switching to none leaves the generation at 12. That
  // kGen is accepted here also shows that the refused switch before it did not raise it.
  EXPECT_EQ(ok("switch_active_org_cmd", {{"orgId", nullptr}, {"expectedAccountGeneration", kGen}}),
            kGen);
  // With no session stored there is still a user to answer with, whose id is "local".
  const Json user = ok("get_current_user_cmd", Json::object());
  EXPECT_EQ(user["id"], "local");
  EXPECT_TRUE(user.contains("avatar"));
}

// Sign-out raises the generation first, then waits for writes already open, and only then removes
// secrets. Each of these stages is observed from this thread while the sign-out runs in another.
TEST_F(AccountCommands, SignOutWaitsForAnOpenWriteWhileTheGenerationStillAnswers) {
  ASSERT_TRUE(account::set_secret("openai_api_key", "sk"));
  // An open write under the current generation; while it is held the sign-out cannot get to the
  // secrets.
  auto write = account_boundary::begin_write(kGen);
  ASSERT_TRUE(write);
  // The launch policy forces a separate thread. A deferred task would not start before get(), and
  // the loop below would spin forever.
  auto signing_out = std::async(std::launch::async, [] { return account::sign_out_local(); });
  while (!account_boundary::transitioning_for_testing()) std::this_thread::yield();

  // Already 13 while the sign-out is still waiting, so the query must not block on the transition.
  EXPECT_EQ(ok("account_generation_cmd", Json::object()), kGen + 1);
  // A wait of zero seconds only polls: a timeout means that the sign-out has not returned.
  EXPECT_EQ(signing_out.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(account::get_secret("openai_api_key").value(), "sk");
  // Must come before get(), which would otherwise wait for a sign-out that is itself waiting for
  // this write.
  write->release();
  auto removed = signing_out.get();
  ASSERT_TRUE(removed) << removed.error().message();
  // The number of removed credentials: the one key stored above.
  EXPECT_EQ(*removed, 1u);
  // Nothing is left to remove, so the answer is 0, but it is still a transition and takes the
  // generation from 13 to 14.
  EXPECT_EQ(ok("sign_out_local_cmd", Json::object()), 0);
  EXPECT_EQ(ok("account_generation_cmd", Json::object()), kGen + 2);
}

// The sign-out runs twice over the same files: once traced, to learn the number of the removal to
// break, and once with an error at that step. A start-up then has to finish the work.
TEST_F(AccountCommands, SignOutStoppedByADiskErrorNamesWhatIsLeftAndTheNextStartFinishesIt) {
  const std::string key = "sk-never-in-a-message";
  // Puts back two namespaced secrets and one flat file. Both runs must begin with the same files,
  // or the step number from the trace would point at a different operation.
  auto seed = [&] {
    ASSERT_TRUE(account::set_secret("zorv_session", session_of("u1")));
    ASSERT_TRUE(account::set_secret("openai_api_key", key));
    spit(root() / ".secret_sync_token", "tok");
  };
  // The first removal inside the secrets folder, found on a run without errors.
  seed();
  // Counting starts over, so that a record's place in the trace matches its step number.
  failpoint::reset_steps();
  failpoint::start_trace();
  ok("sign_out_local_cmd", Json::object());
  const std::vector<failpoint::StepRecord> trace = failpoint::stop_trace();
  const std::string tree = (root() / ".secrets").string();
  // The slash after the folder name limits the match to entries inside it, leaving out the folder
  // itself and siblings whose names merely begin the same way.
  const auto in_tree = std::find_if(trace.begin(), trace.end(), [&](const auto& r) {
    return r.step == failpoint::Step::Remove && r.path.starts_with(tree + "/");
  });
  ASSERT_NE(in_tree, trace.end());

  seed();
  failpoint::reset_steps();
  // Trace positions start at 0 and steps at 1: a removal at position 4 is armed as step 5.
  failpoint::arm_error_at_step(static_cast<std::uint64_t>(in_tree - trace.begin()) + 1, EIO);
  const std::string answer = refusal("sign_out_local_cmd", Json::object());
  failpoint::disarm();
  EXPECT_EQ(answer, "account credential purge was incomplete: " + tree + ": " +
                        AppError::from_errno(EIO).message());
  // The message names the folder and the system error, but must not contain the secret's value.
  EXPECT_EQ(answer.find(key), std::string::npos);
  // The flat file is gone while the namespaced key below is still there, so the flat files are
  // removed first.
  EXPECT_FALSE(present(root() / ".secret_sync_token"));
  EXPECT_EQ(account::get_secret("openai_api_key").value(), key);
  // The marker outlives the failed attempt; it is what tells the next start that a sign-out is
  // unfinished.
  EXPECT_TRUE(present(root() / ".pending-sign-out"));

  // The result holds an error if a recovery failed, so false means that all went through.
  ASSERT_FALSE(run_recoveries(default_startup_hooks()));
  EXPECT_EQ(account::get_secret("openai_api_key").value(), std::nullopt);
  EXPECT_EQ(account::get_secret("zorv_session").value(), std::nullopt);
  EXPECT_FALSE(present(root() / ".pending-sign-out"));
}

// The report names the top-level folders that were moved, here just the one seeded, and tells
// separately whether a media cache was moved.
TEST_F(AccountCommands, ResetAnswersTheReport) {
  spit(root() / "projects/p/project.json", "{}");
  const Json report = ok("reset_local_account_data_cmd", {{"owner", nullptr}});
  ASSERT_TRUE(report["archive_dir"].is_string());
  EXPECT_EQ(report["moved"], Json::array({"projects"}));
  EXPECT_EQ(report["moved_media_cache"], false);
}

// Learned lessons belong to the account that taught them: another user's sign-in archives them
// with the rest of the account's data, a failed transition keeps them, a local reset takes them.
TEST_F(AccountCommands, LessonsStayWithTheirAccount) {
  namespace lessons = agent::self_improve;
  auto store = [&](std::string_view user) {
    return harness.call("set_secret_cmd", {{"account", "zorv_session"},
                                           {"value", session_of(user)},
                                           {"expectedAccountGeneration",
                                            account_boundary::generation()}});
  };
  ASSERT_TRUE(store("u1").ok);
  // Recorded under u1's generation as it stands after the sign-in, not under kGen.
  ASSERT_TRUE(lessons::record("", "user", "always answer in British English", account_boundary::generation()));
  ASSERT_THAT(lessons::prompt_block(std::nullopt), testing::HasSubstr("British English"));

  account::QuiescingSteps failing;
  failing.terminate_design_sessions = [](std::uint64_t) -> account::TransitionStatus {
    return std::unexpected(AppError::config("sessions did not stop"));
  };
  account::set_quiescing_steps(failing);
  EXPECT_FALSE(store("u2").ok);
  account::set_quiescing_steps({});
  EXPECT_THAT(lessons::prompt_block(std::nullopt), testing::HasSubstr("British English"));

  ASSERT_TRUE(store("u2").ok);
  EXPECT_EQ(lessons::prompt_block(std::nullopt), "");
  // The lessons file itself has left the root, so it is not merely hidden from the prompt.
  EXPECT_FALSE(present(lessons::path()));
  std::vector<fs::path> archived;
  for (const auto& entry : fs::directory_iterator(root() / ".archive"))
    if (present(entry.path() / lessons::kLessonsFile)) archived.push_back(entry.path());
  // Exactly one archive holds the lessons: the failed attempt left no second copy, and u1's own
  // sign-in had none to archive.
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_THAT(slurp(archived[0] / lessons::kLessonsFile), testing::HasSubstr("British English"));

  // This lesson belongs to u2, so the reset is tested with a file of its own.
  ASSERT_TRUE(lessons::record("", "user", "keep captions under ten words", account_boundary::generation()));
  ok("reset_local_account_data_cmd", {{"owner", nullptr}});
  EXPECT_EQ(lessons::prompt_block(std::nullopt), "");
}

// What a failed sign-out and a crashed MCP server change left is put right by every account
// transition before it changes anything, in start-up's order: the MCP change is restored
// first, then the sign-out is finished, which removes exactly the credentials it found. So the
// transitions that keep the credentials (a switch of organisation, a settings save that makes
// another organisation active, the same user signing in again) keep the keys saved after the
// sign-out, the restored MCP token among them, and none of those the sign-out found.
TEST_F(AccountCommands, EveryTransitionFinishesAnInterruptedSignOutAndMcpChangeFirst) {
  // The fixture registers only the account commands, and one case below needs save_settings.
  register_settings_commands(harness.dispatcher());
  struct Case {
    const char* name;
    const char* command;
    // A function and not a value: the generation and the settings file are only right once the
    // case has been arranged.
    std::function<Json()> args;
    bool keeps_credentials;
  };
  const auto gen = [] { return account_boundary::generation(); };
  // Takes the whole settings record from disk and changes only the active organisation, so the
  // save differs from what is stored in that one field.
  const auto settings_of_o2 = [] {
    Json settings = Json::parse(slurp(workspace::settings_file_path()));
    settings["active_org_id"] = "o2";
    return settings;
  };
  const Case cases[] = {
      {"organisation switch", "switch_active_org_cmd",
       [&] { return Json{{"orgId", "o2"}, {"expectedAccountGeneration", gen()}}; }, true},
      {"settings save with another organisation", "save_settings",
       [&] { return Json{{"settings", settings_of_o2()}, {"expectedAccountGeneration", gen()}}; }, true},
      {"the same user signing in", "set_secret_cmd",
       [&] {
         return Json{{"account", "zorv_session"}, {"value", session_of("u1")}, {"expectedAccountGeneration", gen()}};
       },
       true},
      {"another user signing in", "set_secret_cmd",
       [&] {
         return Json{{"account", "zorv_session"}, {"value", session_of("u2")}, {"expectedAccountGeneration", gen()}};
       },
       false},
      {"sign-out", "sign_out_local_cmd", [] { return Json::object(); }, false},
      {"local reset", "reset_local_account_data_cmd", [] { return Json{{"owner", nullptr}}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the root but keeps the folder, so that no journal, secret or archive of the previous
    // case reaches the next.
    for (const auto& entry : fs::directory_iterator(root())) fs::remove_all(entry.path());
    test::arrange_orgs("o1");
    auto settings = workspace::get_settings();
    ASSERT_TRUE(settings);
    spit(workspace::settings_file_path(), types::settings_file_text(*settings));  // the whole record
    ASSERT_TRUE(identity::set_local_account_owner("u1"));
    ASSERT_TRUE(account::set_secret("zorv_session", session_of("u1")));
    ASSERT_TRUE(account::set_secret("openai_api_key", "sk-signed-out"));
    // A sign-out stopped after its journal, before its first removal.
    test::journal_sign_out_of_current_files();
    // Saved after it: a key, and an MCP token that a change then journals and overwrites.
    ASSERT_TRUE(account::set_secret("fal_api_key", "fal-later"));
    ASSERT_TRUE(account::set_secret("mcp_token_srv", "t0"));
    // The journal holds "t0" as the value to go back to. The "t1" stored next stands for a change
    // that never completed.
    ASSERT_TRUE(begin_mcp_config_transaction(*settings, {{"mcp_token_srv", "t0"}}));
    ASSERT_TRUE(account::set_secret("mcp_token_srv", "t1"));

    // The arguments are built here, after the whole arrangement, so they carry the current
    // generation.
    const auto answer = harness.call(c.command, c.args());
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_FALSE(present(root() / account::kPendingSignOutMarker));
    EXPECT_FALSE(present(mcp_config_journal_path()));
    // Holds in every case: this key was there when the sign-out was journalled, so finishing it
    // removes the key even where credentials are kept.
    EXPECT_EQ(account::get_secret("openai_api_key").value(), std::nullopt);
    if (c.keeps_credentials) {
      EXPECT_EQ(account::get_secret("fal_api_key").value(), "fal-later");
      // "t0" and not "t1" shows that the change was rolled back; that there is a value at all
      // shows that the sign-out did not take it.
      EXPECT_EQ(account::get_secret("mcp_token_srv").value(), "t0");
    } else {
      // These transitions end with the credentials removed, so the keys saved later go too,
      // including the restored token.
      EXPECT_EQ(account::get_secret("fal_api_key").value(), std::nullopt);
      EXPECT_EQ(account::get_secret("mcp_token_srv").value(), std::nullopt);
    }
  }
}

TEST_F(AccountCommands, StartUpMovesFlatSecretsIntoTheWorkspaceNamespace) {
  spit(root() / ".secret_sync_token", "tok");
  ASSERT_FALSE(run_recoveries(default_startup_hooks()));
  EXPECT_EQ(slurp(ns("sync_token")), "tok");
  EXPECT_FALSE(present(root() / ".secret_sync_token"));
  // Only the end of the line is compared; it records that one secret was moved.
  EXPECT_THAT(slurp(root() / ".secrets/.migrated-namespaces-v1"),
              ::testing::EndsWith(" secret-namespaces moved=1\n"));
}

// A session token that an older version kept in the settings file, with the user it belongs to
// or only an owner marker: start-up moves it into the session secret before anything saves the
// settings (identity assignment does, when the file names no user), so sync still finds it;
// neither the file nor its backups keep it. Without any owner the move is refused and the
// start goes on.
TEST_F(AccountCommands, StartUpMovesASessionKeptInTheSettingsFileIntoTheSecretStore) {
  const std::string token = "legacy-session-token";
  struct Case {
    const char* name;
    std::optional<std::string> user, marker;
    // The user the session must end up with. In the first case it comes from the file, in the
    // second from the marker.
    std::optional<std::string> owner;  // none: refused
  };
  for (const Case& c : {Case{"the file names the user", "u-legacy", std::nullopt, "u-legacy"},
                        Case{"only a marker", std::nullopt, "u-marked", "u-marked"},
                        Case{"no owner at all", std::nullopt, std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    // Removes the root itself, unlike a mere emptying, so it has to be created again before
    // anything is written.
    fs::remove_all(root());
    fs::create_directories(root());
    if (c.marker) ASSERT_TRUE(identity::set_local_account_owner(*c.marker));
    // Starts from a full default record and then sets the older fields, so the file reads as
    // complete settings.
    Json older = json::to_value(types::Settings{});
    older["sync_session_token"] = token;
    older["zorv_server_url"] = older["sync_server_url"] = "http://127.0.0.1:9";
    older["user_id"] = c.user ? Json(*c.user) : Json();
    spit(root() / "settings.json", older.dump(2));

    ASSERT_FALSE(run_recoveries(default_startup_hooks()));
    // Runs after the recoveries, as this is the step that may save the settings; the token must
    // already have been moved by then.
    identity::ensure_identity();
    const Json on_disk = Json::parse(slurp(root() / "settings.json"));
    // Only the refusal is checked here: no secret and no owner came into being. The checks below
    // expect a completed move and are skipped.
    if (!c.owner) {
      EXPECT_EQ(account::get_secret("zorv_session").value(), std::nullopt);
      EXPECT_EQ(identity::local_account_owner(), std::nullopt);
      continue;
    }
    EXPECT_EQ(account::get_secret("zorv_session").value(),
              Json({{"token", token}, {"user_id", *c.owner}}).dump());
    EXPECT_EQ(identity::local_account_owner(), c.owner);
    EXPECT_TRUE(on_disk["sync_session_token"].is_null());
    // Also true in the marker case, where the file began with a null user.
    EXPECT_TRUE(on_disk["user_id"].is_string());
    for (const fs::path& b : fsutil::newest_backups(root() / "settings.json"))
      EXPECT_EQ(slurp(b).find(token), std::string::npos) << b;
    // With the token gone from the file, sync can only get it from the secret store.
    const std::optional<sync::SyncConfig> cfg = sync::config();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->token, token);
  }
}

}  // namespace
}  // namespace zorv::app
