// Sign-out as one recoverable step: after a crash at any durable step (also after a disk error)
// and the start-up recovery, the user is fully signed in (every credential where it was) or
// fully signed out (nothing left anywhere, no journal); a journal left by a failed sign-out is
// finished before a later sign-in, never after it.
#include "account/sign_out_journal.hpp"

#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/account_transitions.hpp"
#include "account/keychain.hpp"
#include "account/quiescing.hpp"
#include "account/secret_store.hpp"
#include "app/services.hpp"
#include "store/account_archive.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/machine_root.hpp"

namespace zorv::account {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;
using ::testing::HasSubstr;

constexpr std::string_view kAppService = fsutil::kBundleIdentifier;
constexpr std::string_view kOldService = kLegacyKeychainService;

std::string signed_in_session(std::string_view user) {
  return nlohmann::json{{"token", "tok-" + std::string(user)}, {"user_id", user}}.dump();
}

// The keychain as files beside the machine's folders: unlike an in-memory one, what a killed
// child deleted stays deleted for the recovery in the parent, as with a real keychain.
class FolderKeychain final : public Keychain {
 public:
  explicit FolderKeychain(fs::path dir) : dir_(std::move(dir)) {}

  std::expected<std::optional<std::string>, AppError> read_password(
      std::string_view service, std::string_view account) override {
    if (!contains(service, account)) return std::optional<std::string>{};
    return std::optional<std::string>(slurp(item(service, account)));
  }
  std::expected<void, AppError> write_password(std::string_view service, std::string_view account,
                                               std::string_view password) override {
    spit(item(service, account), password);
    return {};
  }
  std::expected<bool, AppError> delete_password(std::string_view service,
                                                std::string_view account) override {
    std::error_code ec;
    return fs::remove(item(service, account), ec);
  }

  bool contains(std::string_view service, std::string_view account) const {
    std::error_code ec;
    return fs::exists(item(service, account), ec);
  }
  bool empty() const {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) return false;
    return true;
  }
  void clear() { fs::remove_all(dir_); }

 private:
  fs::path item(std::string_view service, std::string_view account) const {
    return dir_ / service / account;
  }
  fs::path dir_;
};

// A machine root (data root, legacy folder, keychain) whose settings name one MCP secret
// account, "mcp_token": only the journal tells the start-up recovery about it.
class SignOut : public ::testing::Test {
 protected:
  SignOut()
      : keychain(std::make_shared<FolderKeychain>(data().parent_path().parent_path() / "keychain")),
        previous_keychain(set_keychain(keychain)) {
    app::install_services();
    QuiescingSteps steps;
    steps.settings_secret_accounts =
        [](const types::Settings&) -> std::expected<std::vector<std::string>, AppError> {
      return std::vector<std::string>{"mcp_token"};
    };
    set_quiescing_steps(std::move(steps));
  }
  ~SignOut() override {
    set_quiescing_steps({});
    set_keychain(previous_keychain);
  }

  fs::path data() const { return machine.data_root(); }
  fs::path legacy() const { return machine.legacy_dir(); }
  fs::path journal() const { return data() / kPendingSignOutMarker; }

  // Signed in as u-a: namespaced, flat and legacy files and keychain items under both services.
  void seed() {
    for (const fs::path& dir : {data(), legacy()}) {
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        fs::remove_all(it->path());
    }
    ASSERT_TRUE(identity::set_local_account_owner("u-a"));
    spit(data() / ".secrets/workspace/zorv_session", signed_in_session("u-a"));
    spit(data() / ".secrets/workspace/openai_api_key", "sk-a");
    spit(data() / ".secret_anthropic_api_key", "ant-a");
    spit(legacy() / ".api_key", "or-legacy");
    spit(legacy() / ".secrets/workspace/sync_token", "sync-legacy");
    keychain->clear();
    ASSERT_TRUE(keychain->write_password(kAppService, "google_api_key", "g-kc"));
    ASSERT_TRUE(keychain->write_password(kOldService, "mcp_token", "mcp-kc"));
  }

  // Every secret file on disk (path -> content): the data root's ".secrets" tree and flat
  // files, and everything in the legacy folder.
  std::map<std::string, std::string> secret_files() const {
    std::map<std::string, std::string> out;
    auto add_tree = [&](const fs::path& dir) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) out[it->path().string()] = slurp(it->path());
    };
    add_tree(data() / ".secrets");
    add_tree(legacy());
    for (const auto& entry : fs::directory_iterator(data())) {
      const std::string name = entry.path().filename().string();
      if (name == ".api_key" || name.starts_with(".secret_"))
        out[entry.path().string()] = slurp(entry.path());
    }
    return out;
  }

  std::map<std::string, std::string> seeded_files() const {
    return {{(data() / ".secrets/workspace/zorv_session").string(), signed_in_session("u-a")},
            {(data() / ".secrets/workspace/openai_api_key").string(), "sk-a"},
            {(data() / ".secret_anthropic_api_key").string(), "ant-a"},
            {(legacy() / ".api_key").string(), "or-legacy"},
            {(legacy() / ".secrets/workspace/sync_token").string(), "sync-legacy"}};
  }

  bool journal_present() const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(journal(), ec));
  }

  bool signed_in() const {
    return secret_files() == seeded_files() && keychain->contains(kAppService, "google_api_key") &&
           keychain->contains(kOldService, "mcp_token") && !journal_present();
  }
  bool signed_out() const {
    return secret_files().empty() && keychain->empty() && !journal_present();
  }

  // What start-up does before anything reads a secret.
  static void start_up() {
    auto archives = fsutil::recover_pending_account_archives();
    ASSERT_TRUE(archives) << archives.error().message();
    auto finished = finish_interrupted_account_changes();
    ASSERT_TRUE(finished) << finished.error().message();
  }

  test::CrashSweep sign_out_sweep() {
    test::CrashSweep sweep;
    sweep.setup = [this] { seed(); };
    sweep.operation = [] {
      if (auto removed = sign_out_local(); !removed) throw removed.error();
    };
    sweep.recover = [](const test::CrashPoint&) { start_up(); };
    sweep.check = [this](const test::CrashPoint& at) {
      EXPECT_TRUE(signed_in() || signed_out())
          << "crash before step " << at.step << " (fault at " << at.fault_step << ")";
      if (at.completed && at.fault_step == 0) {
        EXPECT_TRUE(signed_out());
      }
    };
    return sweep;
  }

  test::MachineRoot machine;
  std::shared_ptr<FolderKeychain> keychain;
  std::shared_ptr<Keychain> previous_keychain;
};

TEST_F(SignOut, KilledAtEveryStepTheNextStartLeavesItSignedInOrFullySignedOut) {
  const std::uint64_t steps = test::run_crash_sweep(sign_out_sweep());
  std::cout << "sign-out crash sweep: " << steps << " durable steps, each a kill point\n";
  ::testing::Test::RecordProperty("sign_out_crash_kill_points", std::to_string(steps));
  EXPECT_GT(steps, 10u);
}

TEST_F(SignOut, DiskErrorThenKilledTheNextStartLeavesItSignedInOrFullySignedOut) {
  const std::uint64_t runs = test::run_fault_crash_sweep(sign_out_sweep());
  std::cout << "sign-out fault-then-crash sweep: " << runs << " kill points\n";
  ::testing::Test::RecordProperty("sign_out_fault_crash_kill_points", std::to_string(runs));
  EXPECT_GT(runs, 50u);
}

TEST_F(SignOut, StartUpFinishesAJournalAndFallsBackToTheBuiltInAccounts) {
  struct Case {
    const char* name;
    std::string journal;
    bool mcp_item_purged;  // only a readable journal names the MCP account
  };
  const Case cases[] = {
      {"readable", R"({"version":1,"extra_accounts":["mcp_token"]})", true},
      {"not JSON", R"({"version":1,"extra_acc)", false},
      {"unknown version", R"({"version":3,"extra_accounts":["mcp_token"]})", false},
      {"a listed file outside the folders",
       R"({"version":2,"extra_accounts":["mcp_token"],"files":[{"folder":0,"path":"../x","device":1,"inode":2,"size":3,"modified":4}]})",
       false},
      {"unsafe account", R"({"version":1,"extra_accounts":["mcp_token","../x"]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed();
    spit(journal(), c.journal);
    test::LogCapture log("zorv_lib", spdlog::level::warn);
    ASSERT_TRUE(recover_pending_sign_out());
    EXPECT_TRUE(secret_files().empty());
    EXPECT_FALSE(journal_present());
    EXPECT_FALSE(keychain->contains(kAppService, "google_api_key"));
    EXPECT_EQ(keychain->contains(kOldService, "mcp_token"), !c.mcp_item_purged);
    EXPECT_EQ(log.text().find("purging the built-in accounts only") == std::string::npos,
              c.mcp_item_purged)
        << log.text();
  }
}

// Keys saved after a sign-out failed (the key of a provider again, a key never stored before)
// survive the next start, which finishes exactly what the sign-out found: every other
// credential of the signed-out user is gone. A sign-out that failed before its journal was in
// place left the user signed in.
TEST_F(SignOut, KeysSavedAfterAFailedSignOutSurviveTheNextStart) {
  test::FaultSweep sweep;
  sweep.setup = [this] { seed(); };
  sweep.operation = [] {
    if (auto removed = sign_out_local(); !removed) throw removed.error();
  };
  sweep.check = [this](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    const bool journaled = journal_present();
    ASSERT_TRUE(set_secret("openai_api_key", "sk-again"));
    ASSERT_TRUE(set_secret("fal_api_key", "fal-new"));
    start_up();
    std::map<std::string, std::string> want = {
        {(data() / ".secrets/workspace/openai_api_key").string(), "sk-again"},
        {(data() / ".secrets/workspace/fal_api_key").string(), "fal-new"}};
    if (failure && !journaled) {
      // Nothing was purged: still signed in, with the two keys saved over and beside.
      want = seeded_files();
      want[(data() / ".secrets/workspace/openai_api_key").string()] = "sk-again";
      want[(data() / ".secrets/workspace/fal_api_key").string()] = "fal-new";
    }
    EXPECT_EQ(secret_files(), want) << "step " << at.step << " errno " << at.error;
    EXPECT_FALSE(journal_present()) << "step " << at.step;
    if (failure && journaled) {
      EXPECT_TRUE(keychain->empty()) << "step " << at.step;
    }
  };
  EXPECT_GT(test::run_fault_sweep(sweep), 10u);
}

// A sign-out that could not remove everything leaves its journal; the next sign-in finishes it
// first (or is refused, naming what is left), so the next start never purges the new session.
TEST_F(SignOut, ASignInAfterAFailedSignOutFinishesItFirst) {
  for (const char* user : {"u-a", "u-b"}) {
    SCOPED_TRACE(user);
    seed();
    // A legacy secrets folder that is a link: the purge refuses it and reports it.
    fs::create_directories(data() / "elsewhere");
    fs::remove_all(legacy() / ".secrets");
    fs::create_directory_symlink(data() / "elsewhere", legacy() / ".secrets");
    const std::string left =
        "reserved secret namespace is not a directory: " + (legacy() / ".secrets").string();

    auto out = sign_out_local();
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().message(), HasSubstr(left));
    EXPECT_TRUE(journal_present());

    auto refused =
        persist_account_session(signed_in_session(user), account_boundary::generation());
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr(left));
    EXPECT_TRUE(journal_present());

    fs::remove(legacy() / ".secrets");
    auto stored = persist_account_session(signed_in_session(user), account_boundary::generation());
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_FALSE(journal_present());
    start_up();
    EXPECT_EQ(get_secret(kSessionAccount).value(), signed_in_session(user));
    EXPECT_EQ(get_secret("openai_api_key").value(), std::nullopt);
    EXPECT_EQ(identity::local_account_owner(), user);
  }
}

}  // namespace
}  // namespace zorv::account
