// save_user_avatar_cmd: the avatar's file name from the picked file's name, the bytes and the
// settings key, refusals that write nothing (a stale generation, a name that would leave the
// data root), the pending MCP configuration change completed first, disk faults and crashes at
// every step; then, delivered on the event loop as the shell delivers it, the lock order against
// an account transition.
#include "app/avatar_commands.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/quiescing.hpp"
#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/mcp_config_transaction.hpp"
#include "app/services.hpp"
#include "mcp_config_fixture.hpp"
#include "platform/call.hpp"
#include "platform/runtime.hpp"
#include "platform/test_util.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app::avatar_commands_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

Json bytes_of(std::string_view s) {
  Json out = Json::array();
  for (unsigned char c : s) out.push_back(c);
  return out;
}

std::optional<std::string> user_avatar() {
  auto settings = workspace::get_settings();
  EXPECT_TRUE(settings) << settings.error().message();
  return settings ? settings->user_avatar : std::nullopt;
}

// The data root's files that a save may change: everything but the settings' backups.
std::map<std::string, std::string> avatar_files() {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(fsutil::data_root()))
    if (e.path().filename().string().starts_with("avatar")) out[e.path().filename().string()] = test::slurp(e.path());
  return out;
}

class AvatarCommand : public test::TempRootTest {
 protected:
  AvatarCommand() {
    install_services();
    register_avatar_commands(harness_.dispatcher());
    types::Settings settings;
    EXPECT_TRUE(workspace::save_settings(settings));
  }
  test::CommandAnswer save(const std::string& name, std::string_view data,
                           std::optional<std::uint64_t> generation = std::nullopt) {
    return harness_.call("save_user_avatar_cmd",
                         {{"fileName", name},
                          {"data", bytes_of(data)},
                          {"expectedAccountGeneration", generation.value_or(account_boundary::generation())}});
  }
  std::string path_of(const std::string& file) const { return (fs::absolute(fsutil::data_root()) / file).string(); }

  test::CommandHarness harness_;
};

TEST_F(AvatarCommand, TheExtensionOfThePickedNameNamesTheFile) {
  struct Case {
    const char* picked;
    const char* file;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"me.JPG", "avatar.JPG", "\xFF\xD8jpeg bytes"},
      {"portrait", "avatar.png", "png bytes"},
      {"archive.tar.gz", "avatar.gz", "gz bytes"},
      // Only the extension is used: a name without a dot is a PNG whatever else it holds.
      {"a/b", "avatar.png", "more png bytes"},
      {"empty.webp", "avatar.webp", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picked);
    const test::CommandAnswer a = save(c.picked, c.data);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value, path_of(c.file));
    EXPECT_EQ(test::slurp(path_of(c.file)), c.data);
    EXPECT_EQ(user_avatar(), path_of(c.file));
  }
}

TEST_F(AvatarCommand, AnEarlierAvatarOfAnotherExtensionStaysUnreferenced) {
  ASSERT_TRUE(save("first.png", "png").ok);
  ASSERT_TRUE(save("second.jpg", "jpg").ok);
  EXPECT_EQ(avatar_files(), (std::map<std::string, std::string>{{"avatar.jpg", "jpg"}, {"avatar.png", "png"}}));
  EXPECT_EQ(user_avatar(), path_of("avatar.jpg"));
  // The same extension again replaces the file.
  ASSERT_TRUE(save("third.jpg", "jpg 2").ok);
  EXPECT_EQ(test::slurp(path_of("avatar.jpg")), "jpg 2");
}

TEST_F(AvatarCommand, RefusalsWriteNothing) {
  ASSERT_TRUE(save("before.png", "before").ok);
  struct Case {
    const char* what;
    std::string picked;
    std::optional<std::uint64_t> generation;
    std::string error;  // the message
  };
  const std::vector<Case> cases = {
      {"a stale generation", "me.png", account_boundary::generation() + 1,
       AppError::config(account_boundary::kRefusal).message()},
      // The text after the last dot: "/y", a file in a folder "avatar." that write_atomic would make.
      {"an extension that names a folder", "x./../../y", std::nullopt, "io: Invalid name: \"avatar./y\""},
      {"an extension with a folder in it", "a.b/c", std::nullopt, "io: Invalid name: \"avatar.b/c\""},
      {"an extension with a control character", "a.\x01", std::nullopt, "io: Invalid name: \"avatar.\\u{1}\""},
  };
  const auto before = test::file_tree(fsutil::data_root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::CommandAnswer a = save(c.picked, "new bytes", c.generation);
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value.value("message", ""), c.error);
    EXPECT_EQ(test::file_tree(fsutil::data_root()), before);
  }
}

TEST_F(AvatarCommand, APendingMcpConfigurationChangeIsCompletedFirst) {
  McpConfigTransactionJournal journal;
  journal.settings_before.mcp_servers = {mcp_config_test::stdio_server("before", {})};
  ASSERT_TRUE(write_mcp_config_transaction(journal));
  const test::CommandAnswer a = save("me.png", "png");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_FALSE(mcp_config_test::journal_present());
  // The settings the journal restored, with the avatar saved on top of them.
  const auto servers = mcp_config_test::custom_servers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].id, "before");
  EXPECT_EQ(user_avatar(), path_of("avatar.png"));
}

// A disk that fails at any one step: the error comes back; the settings name the new file only
// once it is whole, and otherwise still name the earlier avatar.
TEST_F(AvatarCommand, ADiskFaultAtAnyStepLeavesTheEarlierAvatarNamed) {
  ASSERT_TRUE(save("before.png", "before").ok);
  const std::string previous = path_of("avatar.png");
  test::FaultSweep sweep;
  sweep.setup = [&] {
    fs::remove(path_of("avatar.JPG"));
    ASSERT_TRUE(workspace::update_settings([&](types::Settings& s) { s.user_avatar = previous; }));
  };
  sweep.operation = [&] {
    (void)save_user_avatar("me.JPG", std::vector<std::uint8_t>{'n', 'e', 'w'}, account_boundary::generation());
  };
  sweep.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    SCOPED_TRACE("step " + std::to_string(at.step) + ", errno " + std::to_string(at.error));
    const auto named = user_avatar();
    if (!failure) {
      EXPECT_EQ(named, path_of("avatar.JPG"));
      EXPECT_EQ(test::slurp(path_of("avatar.JPG")), "new");
      return;
    }
    EXPECT_TRUE(fs::exists(previous));
    if (named != previous) {
      // Only a fault after the settings file was in place (its folder's flush) reports an error
      // with the new avatar named; the file is whole then.
      EXPECT_EQ(named, path_of("avatar.JPG"));
      EXPECT_EQ(test::slurp(path_of("avatar.JPG")), "new");
    }
    if (fs::exists(path_of("avatar.JPG"))) EXPECT_EQ(test::slurp(path_of("avatar.JPG")), "new");
  };
  EXPECT_GT(test::run_fault_sweep(sweep), 3u);
}

// Killed at every step: the avatar's name holds the earlier file or the new one whole, and the
// settings name the earlier avatar or the new one.
TEST_F(AvatarCommand, ACrashAtAnyStepLeavesAWholeFileAndOneOfTheTwoNamed) {
  ASSERT_TRUE(save("before.png", "before").ok);
  const std::string previous = path_of("avatar.png");
  const std::string old_bytes(300000, 'o'), new_bytes(300000, 'n');
  test::CrashSweep sweep;
  sweep.setup = [&] {
    test::spit(path_of("avatar.JPG"), old_bytes);
    ASSERT_TRUE(workspace::update_settings([&](types::Settings& s) { s.user_avatar = previous; }));
  };
  sweep.operation = [&] {
    const std::vector<std::uint8_t> data(new_bytes.begin(), new_bytes.end());
    (void)save_user_avatar("me.JPG", data, account_boundary::generation());
  };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("step " + std::to_string(at.step));
    const std::string now = test::slurp(path_of("avatar.JPG"));
    EXPECT_TRUE(now == old_bytes || now == new_bytes) << now.size() << " bytes";
    EXPECT_EQ(test::slurp(previous), "before");
    const auto named = user_avatar();
    EXPECT_TRUE(named == previous || named == path_of("avatar.JPG")) << named.value_or("(none)");
    if (named == path_of("avatar.JPG")) EXPECT_EQ(now, new_bytes);
    if (at.completed) EXPECT_EQ(named, path_of("avatar.JPG"));
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
}

// ---- on the event loop

struct Answer {
  bool ok = false;
  std::string text;
};

class AvatarOnTheLoop : public test::TempRootTest {
 protected:
  AvatarOnTheLoop() {
    install_services();
    register_command_families(dispatcher_);
    loop_.emplace(rt_.loop());
    types::Settings settings;
    EXPECT_TRUE(workspace::save_settings(settings));
  }
  ~AvatarOnTheLoop() override {
    loop_.reset();
    rt_.shutdown();
  }

  std::future<Answer> deliver(const std::string& name, Json args) {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    shell::Call call(name, std::move(args),
                     shell::Responder([answer](bool ok, std::string text) { answer->set_value(Answer{ok, std::move(text)}); },
                                      name));
    rt_.loop().post([this, c = std::move(call)]() mutable { dispatcher_.invoke(std::move(c)); });
    return future;
  }
  std::future<Answer> deliver_avatar(std::uint64_t generation) {
    return deliver("save_user_avatar_cmd",
                   {{"fileName", "me.png"}, {"data", bytes_of("png")}, {"expectedAccountGeneration", generation}});
  }

  runtime::Runtime rt_{runtime::RuntimeOptions{2, 4, 1000ms}};
  Dispatcher dispatcher_{Context{}, rt_};
  std::optional<testutil::LoopThread> loop_;
};

TEST_F(AvatarOnTheLoop, ASaveWaitingForATransitionLeavesTheLoopFree) {
  const CommandSpec* spec = find_command("save_user_avatar_cmd");
  ASSERT_NE(spec, nullptr);
  EXPECT_TRUE(spec->off_loop);

  const std::uint64_t generation = account_boundary::generation();
  auto open = account_boundary::begin_write(generation);
  ASSERT_TRUE(open);
  // A transition that holds the settings command lock while it waits for the open write.
  std::atomic<bool> locked{false};
  std::thread transition([&] {
    const std::lock_guard held(account::settings_command_lock());
    locked = true;
    const auto t = account_boundary::begin_transition();
  });
  while (!locked || !account_boundary::transitioning_for_testing()) std::this_thread::sleep_for(1ms);

  auto avatar = deliver_avatar(generation);
  // An immediate command queued behind the save (immediate commands answer in order).
  auto behind = deliver("account_generation_cmd", Json::object());
  // The save waits off the loop: the loop still runs its work.
  auto loop_job = runtime::submit(rt_.loop(), [] { return true; });
  ASSERT_EQ(loop_job.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(avatar.wait_for(0s), std::future_status::timeout);

  open->release();
  transition.join();
  ASSERT_EQ(avatar.wait_for(10s), std::future_status::ready);
  const Answer a = avatar.get();
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text.find(account_boundary::kRefusal), std::string::npos) << a.text;
  EXPECT_FALSE(fs::exists(fsutil::data_root() / "avatar.png"));
  ASSERT_EQ(behind.wait_for(10s), std::future_status::ready);
  const Answer g = behind.get();
  EXPECT_TRUE(g.ok) << g.text;
  EXPECT_EQ(g.text, std::to_string(account_boundary::generation()));
}

TEST_F(AvatarOnTheLoop, ATransitionWaitsForASaveThatHoldsTheLock) {
  std::future<Answer> avatar;
  std::atomic<bool> locked{false};
  std::thread transition;
  {
    // The save stops inside its settings write, the settings command lock held.
    const auto persisting = workspace::settings_persistence_lock();
    avatar = deliver_avatar(account_boundary::generation());
    ASSERT_TRUE(testutil::eventually([] { return fs::exists(fsutil::data_root() / "avatar.png"); }, 10s));
    transition = std::thread([&] {
      const std::lock_guard held(account::settings_command_lock());
      locked = true;
      const auto t = account_boundary::begin_transition();
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(locked) << "the transition ran while the save held the lock";
  }
  ASSERT_EQ(avatar.wait_for(10s), std::future_status::ready);
  const Answer a = avatar.get();
  EXPECT_TRUE(a.ok) << a.text;
  transition.join();
  EXPECT_EQ(user_avatar(), (fs::absolute(fsutil::data_root()) / "avatar.png").string());
}

}  // namespace
}  // namespace zorv::app::avatar_commands_test
