// Crash and I/O-failure safety of the account transitions that archive: the store of another
// user's session and the local reset. After a crash at any durable step and the start-up
// recovery, the installation holds the previous account whole, or the new state complete with
// the previous account's tree archived; never the new owner beside the previous account's data
// or credentials, and no previous credential is lost.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/account_transitions.hpp"
#include "account/quiescing.hpp"
#include "account/secret_store.hpp"
#include "app/services.hpp"
#include "store/account_archive.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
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

  void recover() {
    auto recovered = fsutil::recover_pending_account_archives();
    ASSERT_TRUE(recovered) << recovered.error().message();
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

  void sweep(const std::function<void()>& operation,
             const std::function<bool()>& is_new) {
    test::CrashSweep crash;
    crash.stride = 3;
    crash.setup = [&] { seed(); };
    crash.operation = operation;
    crash.recover = [&](const test::CrashPoint&) { recover(); };
    crash.check = [&](const test::CrashPoint& at) {
      const bool was = previous_whole();
      const bool now = is_new();
      EXPECT_TRUE(was || now) << "step " << at.step << " owner "
                              << identity::local_account_owner().value_or("(none)");
      if (at.completed) {
        EXPECT_TRUE(now);
      }
    };
    const std::uint64_t steps = test::run_crash_sweep(crash);
    EXPECT_GT(steps, 10u);
    RecordProperty("crash_steps", std::to_string(steps));

    test::FaultSweep fault;
    fault.setup = [&] { seed(); };
    fault.operation = operation;
    fault.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
      recover();
      if (failure) {
        EXPECT_TRUE(previous_whole()) << "step " << at.step << ": " << failure->message();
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

}  // namespace
}  // namespace zorv::account
