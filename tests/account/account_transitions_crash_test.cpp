// Crash and I/O-failure safety of the account transitions, killed before every durable step:
// the store of another user's session and the local reset (which archive), the organisation
// switch (by its command and by a settings save), and the sign-in that first finishes a
// sign-out left half done (sign-out itself: sign_out_journal_test). After a crash and the
// start-up recovery, the installation holds the previous state whole, or the new state
// complete with the previous account's tree archived; never the new owner beside the previous
// account's data or credentials, and no credential of the account that stays is lost.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/account_transitions.hpp"
#include "account/quiescing.hpp"
#include "account/secret_purge.hpp"
#include "account/secret_store.hpp"
#include "account/sign_out_journal.hpp"
#include "app/services.hpp"
#include "app/settings_commands.hpp"
#include "store/account_archive.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "support/command_harness.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/sign_out_journal.hpp"
#include "support/temp_root.hpp"
#include "registry/project_store.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::account {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

std::string crash_session_of(std::string_view user) {
  return nlohmann::json{{"token", "tok-" + std::string(user)}, {"user_id", user}}.dump();
}

constexpr std::string_view kLessonsOfA =
    R"({"id":"l1","created_at":"2026-01-01T00:00:00Z","scope":"","source":"user","text":"a's own lesson"})"
    "\n";

bool crash_present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

class TransitionCrash : public test::TempRootTest {
 protected:
  TransitionCrash() { app::install_services(); }

  // The previous account u-a: its marker, session, settings, data and credentials (one of
  // them only in an older flat file).
  void seed() {
    for (const auto& entry : fs::directory_iterator(root())) fs::remove_all(entry.path());
    ASSERT_TRUE(identity::set_local_account_owner("u-a"));
    spit(workspace::settings_file_path(),
         R"({"auto_route":true,"enable_planning":true,"temperature":0.5,"theme":"dark",)"
         R"("render_engine":"flux"})");
    spit(root() / "projects/p/project.json", R"({"id":"p"})");
    spit(root() / "registry.json", R"({"orgs":[],"projects":[]})");
    ASSERT_TRUE(set_secret(kSessionAccount, crash_session_of("u-a")));
    ASSERT_TRUE(set_secret("openai_api_key", "sk-a"));
    spit(root() / ".secret_anthropic_api_key", "ant-a");
    spit(root() / "harness-lessons.jsonl", kLessonsOfA);
  }

  // What start-up does before anything reads a secret.
  void recover() {
    auto recovered = fsutil::recover_pending_account_archives();
    ASSERT_TRUE(recovered) << recovered.error().message();
    auto finished = finish_interrupted_account_changes();
    ASSERT_TRUE(finished) << finished.error().message();
  }

  std::string theme() {
    return nlohmann::json::parse(slurp(workspace::settings_file_path())).value("theme", "");
  }

  std::vector<fs::path> archives() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(root() / ".archive", ec), end; !ec && it != end;
         it.increment(ec))
      out.push_back(it->path());
    return out;
  }

  bool previous_whole() {
    return identity::local_account_owner() == "u-a" &&
           get_secret(kSessionAccount).value() == crash_session_of("u-a") &&
           get_secret("openai_api_key").value() == "sk-a" &&
           get_secret("anthropic_api_key").value() == "ant-a" &&
           slurp(root() / "projects/p/project.json") == R"({"id":"p"})" && theme() == "dark" &&
           slurp(root() / "harness-lessons.jsonl") == kLessonsOfA;
  }

  // The new state: `owner` (none: no marker), `session`, no previous credential or data live,
  // and one archive that holds the previous tree.
  bool new_complete(std::optional<std::string> owner, std::optional<std::string> session) {
    const auto all = archives();
    return identity::local_account_owner() == owner &&
           get_secret(kSessionAccount).value() == session &&
           !get_secret("openai_api_key").value() && !get_secret("anthropic_api_key").value() &&
           !crash_present(root() / "projects") && !crash_present(root() / "registry.json") &&
           !crash_present(root() / "harness-lessons.jsonl") && theme() == "light" &&
           all.size() == 1 && slurp(all[0] / "harness-lessons.jsonl") == kLessonsOfA &&
           slurp(all[0] / "projects/p/project.json") == R"({"id":"p"})" &&
           slurp(all[0] / "registry.json") == R"({"orgs":[],"projects":[]})";
  }

  void sweep(const std::function<void()>& operation, const std::function<bool()>& is_new) {
    sweep_from([&] { seed(); }, operation, [&] { return previous_whole(); }, is_new);
  }

  // `failure_may_have_landed`: a failure reported after the change was durable (a folder flush
  // after the last rename) may leave the new state; either state is whole, never a mix.
  void sweep_from(const std::function<void()>& setup, const std::function<void()>& operation,
                  const std::function<bool()>& is_previous, const std::function<bool()>& is_new,
                  bool failure_may_have_landed = false) {
    test::CrashSweep crash;
    crash.setup = setup;
    crash.operation = operation;
    crash.recover = [&](const test::CrashPoint&) { recover(); };
    crash.check = [&](const test::CrashPoint& at) {
      const bool was = is_previous();
      const bool now = is_new();
      EXPECT_TRUE(was || now) << "step " << at.step << " owner "
                              << identity::local_account_owner().value_or("(none)");
      if (at.completed) {
        EXPECT_TRUE(now);
      }
    };
    const std::uint64_t steps = test::run_crash_sweep(crash);
    EXPECT_GT(steps, 3u);
    RecordProperty("crash_steps", std::to_string(steps));

    test::FaultSweep fault;
    fault.setup = setup;
    fault.operation = operation;
    fault.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
      recover();
      if (failure) {
        EXPECT_TRUE(is_previous() || (failure_may_have_landed && is_new()))
            << "step " << at.step << ": " << failure->message();
      } else {
        EXPECT_TRUE(is_new()) << "step " << at.step;
      }
    };
    RecordProperty("fault_steps", std::to_string(test::run_fault_sweep(fault)));
  }
};

TEST_F(TransitionCrash, SessionOfAnotherUser) {
  sweep(
      [] {
        test::ok_or_throw(persist_account_session(crash_session_of("u-b"), account_boundary::generation()));
      },
      [&] { return new_complete("u-b", crash_session_of("u-b")); });
}

TEST_F(TransitionCrash, LocalReset) {
  sweep(
      [] {
        auto report = reset_local_account_data(std::nullopt);
        if (!report) throw report.error();
      },
      [&] { return new_complete(std::nullopt, std::nullopt); });
}

// The switch to another organisation of the same account, by its command or by a settings
// save that names another organisation: the old one active or the new one, the account's data
// and credentials untouched either way.
TEST_F(TransitionCrash, OrganisationSwitch) {
  const auto active_org = [] {
    return nlohmann::json::parse(slurp(workspace::settings_file_path())).value("active_org_id", "");
  };
  const auto setup = [&] {
    seed();
    types::Registry r;
    for (const char* id : {"o-a", "o-b"}) r.orgs.push_back(types::Org{id, id, "2026-01-01T00:00:00Z", {}});
    registry::save_registry_unchecked(r);
    auto settings = nlohmann::json::parse(slurp(workspace::settings_file_path()));
    settings["active_org_id"] = "o-a";
    spit(workspace::settings_file_path(), settings.dump());
  };
  const auto account_whole = [&] {
    return identity::local_account_owner() == "u-a" &&
           get_secret(kSessionAccount).value() == crash_session_of("u-a") &&
           get_secret("openai_api_key").value() == "sk-a" &&
           get_secret("anthropic_api_key").value() == "ant-a" &&
           slurp(root() / "projects/p/project.json") == R"({"id":"p"})" && theme() == "dark" &&
           slurp(root() / "harness-lessons.jsonl") == kLessonsOfA && archives().empty();
  };
  const std::pair<const char*, std::function<void()>> switches[] = {
      {"switch_active_org",
       [] {
         auto switched = switch_active_org("o-b", account_boundary::generation());
         if (!switched) throw switched.error();
       }},
      {"save_settings",
       [] {
         test::CommandHarness harness;
         app::register_settings_commands(harness.dispatcher());
         auto settings = nlohmann::json::parse(slurp(workspace::settings_file_path()));
         settings["active_org_id"] = "o-b";
         const auto saved = harness.call(
             "save_settings", {{"settings", settings}, {"expectedAccountGeneration", account_boundary::generation()}});
         if (!saved.ok) throw AppError::config(saved.text);
       }},
  };
  for (const auto& [name, operation] : switches) {
    SCOPED_TRACE(name);
    sweep_from(
        setup, operation, [&] { return account_whole() && active_org() == "o-a"; },
        [&] { return account_whole() && active_org() == "o-b"; }, true);
  }
}

// A sign-out that stopped half way (its journal names what it found; the anthropic key is
// already gone) and then a key saved again: the user signs in once more. The sign-in first
// finishes the sign-out, which leaves the key saved after it. Either way the old credentials
// are gone, the key saved later stays, and the journal is finished.
TEST_F(TransitionCrash, ASignInThatFinishesAHalfDoneSignOut) {
  const auto setup = [&] {
    seed();
    test::journal_sign_out_of_current_files();
    std::filesystem::remove(root() / ".secret_anthropic_api_key");
    ASSERT_TRUE(set_secret("openai_api_key", "sk-saved-later"));
  };
  const auto signed_out_but_later_key = [&] {
    return !crash_present(root() / kPendingSignOutMarker) && !get_secret("anthropic_api_key").value() &&
           get_secret("openai_api_key").value() == "sk-saved-later";
  };
  sweep_from(
      setup,
      [] { test::ok_or_throw(persist_account_session(crash_session_of("u-a"), account_boundary::generation())); },
      [&] { return signed_out_but_later_key() && !get_secret(kSessionAccount).value(); },
      [&] {
        return signed_out_but_later_key() && get_secret(kSessionAccount).value() == crash_session_of("u-a") &&
               identity::local_account_owner() == "u-a";
      },
      true);
}

}  // namespace
}  // namespace zorv::account
