// The notification and window commands through the dispatcher: add and list in the record's key
// order, the marking commands answering null, the dispatcher's argument checks; the system
// notification through a fake notify-send on PATH (its argument vector verbatim after "--", a
// failing program, none on PATH); the window commands answering null.
#include "app/notification_commands.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/window_commands.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/scoped_var.hpp"
#include "support/temp_root.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Registers the notification and window commands on one dispatcher and runs each test under its
// own temporary root, where the notification file is kept and the fake program is placed.
class NotificationCommands : public test::TempRootTest {
 protected:
  void SetUp() override {
    register_notification_commands(harness.dispatcher());
    register_window_commands(harness.dispatcher());
  }
  test::CommandHarness harness;
};

TEST_F(NotificationCommands, AddListMarkAndClear) {
  const auto added = harness.call("add_notification_cmd", {{"kind", "chat_done"}, {"title", "Reply ready"},
                                                           {"body", "Brief\nfor Acme"}});
  ASSERT_TRUE(added.ok) << added.text;
  const std::string id = added.value["id"];
  // Comparing the whole text, not single fields, is what pins the key order. The id and the time
  // cannot be known beforehand, so they are taken from the answer itself. The raw string holds a
  // backslash and an n, the JSON escape of the real line break that was sent.
  EXPECT_EQ(added.text, R"({"id":")" + id + R"(","kind":"chat_done","title":"Reply ready","body":"Brief\nfor Acme",)"
                        R"("workspace_id":null,"created_at":)" + added.value["created_at"].dump() + R"(,"read":false})");
  const auto listed = harness.call("list_notifications_cmd", Json::object());
  ASSERT_TRUE(listed.ok) << listed.text;
  // The listed record must match the added one byte for byte, including its time and unread state.
  EXPECT_EQ(listed.text, "[" + added.text + "]");

  const auto marked = harness.call("mark_notification_read_cmd", {{"id", id}});
  ASSERT_TRUE(marked.ok) << marked.text;
  EXPECT_EQ(marked.text, "null");
  EXPECT_TRUE(harness.call("list_notifications_cmd", Json::object()).value[0]["read"]);
  EXPECT_EQ(harness.call("mark_all_notifications_read_cmd", Json::object()).text, "null");
  EXPECT_EQ(harness.call("clear_notifications_cmd", Json::object()).text, "null");
  EXPECT_EQ(harness.call("list_notifications_cmd", Json::object()).text, "[]");

  // Kinds are case-sensitive: chat_done was accepted above, Chat_done is not.
  const auto bad_kind = harness.call("add_notification_cmd", {{"kind", "Chat_done"}, {"title", "t"}, {"body", "b"}});
  EXPECT_FALSE(bad_kind.ok);
  EXPECT_NE(bad_kind.text.find("Unknown notification kind 'Chat_done'"), std::string::npos) << bad_kind.text;
  // One more than the current generation can never match it, so the call is treated as coming from
  // another account and refused.
  const auto stale = harness.call("add_notification_cmd", {{"kind", "mention"}, {"title", "t"}, {"body", "b"},
                                                           {"expectedAccountGeneration", account_boundary::generation() + 1}});
  EXPECT_FALSE(stale.ok);
  EXPECT_NE(stale.text.find("account changed"), std::string::npos) << stale.text;
  const auto missing = harness.call("mark_notification_read_cmd", Json::object());
  EXPECT_FALSE(missing.ok);
  // The clear left an empty list, and the three refused calls after it must not have put anything
  // into the file.
  EXPECT_EQ(test::slurp(root() / "notifications.json"), "[]");
}

TEST_F(NotificationCommands, WindowCommandsAnswerNull) {
  // Coordinates may be fractional, whole or negative, and an empty or unknown theme name is
  // accepted without an error.
  for (const auto& [name, args] : {std::pair{"show_window_menu", Json{{"x", -3.5}, {"y", 12.25}}},
                                   std::pair{"show_window_menu", Json{{"x", 0}, {"y", -1}}},
                                   std::pair{"set_window_theme", Json{{"theme", ""}}},
                                   std::pair{"set_window_theme", Json{{"theme", "no-such-theme"}}}}) {
    const auto answer = harness.call(name, args);
    EXPECT_TRUE(answer.ok) << name << " " << answer.text;
    EXPECT_EQ(answer.text, "null") << name;
  }
  // The argument types are still checked: "1" is not taken as a number, and the theme may not be
  // missing.
  for (const auto& [name, args] : {std::pair{"show_window_menu", Json{{"x", "1"}, {"y", 2}}},
                                   std::pair{"set_window_theme", Json::object()}}) {
    const auto answer = harness.call(name, args);
    EXPECT_FALSE(answer.ok) << name << " " << answer.text;
  }
}

TEST_F(NotificationCommands, SendStartsNotifySendWithItsArgumentsVerbatim) {
  const fs::path bin = root() / "bin";
  const fs::path record = root() / "argv.txt";
  fs::create_directories(bin);
  const auto script = [&](const std::string& body) {
    test::spit(bin / "notify-send", "#!/bin/sh\n" + body);
    ::chmod((bin / "notify-send").c_str(), 0755);
  };
  // Shell built-ins only (PATH holds nothing else); the last line says the record is whole.
  script("{ for a in \"$@\"; do printf '%s\\n--end--\\n' \"$a\"; done; echo done; } > '" + record.string() + "'\n");
  // PATH holds only the test's folder, so the fake is the one found, and removing it later leaves
  // no other to fall back on.
  test::ScopedVar path("PATH", bin.string());
  // A title that looks like options. It arrives as text only because "--" is passed before it, and
  // the quotes and backslashes in the body would change if a shell read them on the way.
  const std::string title = "-n --help";
  const std::string body = "say \"hi\" \\ and \\\"quoted\\\"";
  const auto sent = harness.call("send_notification_cmd", {{"title", title}, {"body", body}, {"kind", "chat_done"}});
  ASSERT_TRUE(sent.ok) << sent.text;
  EXPECT_EQ(sent.text, "null");
  // The command answers without waiting for the program, so the record may be absent or half
  // written at first. Polling for the final "done" line avoids comparing an incomplete file.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(record) && test::slurp(record).ends_with("done\n"); }));
  // Exactly three arguments: the separator, the title and the body. The kind given to the command
  // is not passed on.
  EXPECT_EQ(test::slurp(record), "--\n--end--\n" + title + "\n--end--\n" + body + "\n--end--\ndone\n");

  // A program that starts and then fails is still a success for the caller, as its exit status is
  // not reported back.
  script("exit 1\n");
  const auto failing = harness.call("send_notification_cmd", {{"title", "t"}, {"body", "b"}});
  EXPECT_TRUE(failing.ok) << failing.text;
  EXPECT_EQ(failing.text, "null");

  // Failing to start is different: with no program to find, the command returns an io error that
  // names notify-send.
  fs::remove(bin / "notify-send");
  const auto none = harness.call("send_notification_cmd", {{"title", "t"}, {"body", "b"}});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.value["kind"], "io") << none.text;
  EXPECT_NE(none.text.find("notify-send"), std::string::npos) << none.text;

  // The real program with no session bus to talk to: started, not waited for.
  if (fs::exists("/usr/bin/notify-send")) {
    // Overrides the narrowed PATH for this block only; when the block ends, the test's own value
    // returns.
    test::ScopedVar system_path("PATH", "/usr/bin:/bin");
    test::ScopedVar no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const auto real = harness.call("send_notification_cmd", {{"title", "Render done"}, {"body", "Look 3"}});
    EXPECT_TRUE(real.ok) << real.text;
    EXPECT_EQ(real.text, "null");
  }
}

}  // namespace
}  // namespace zorv::app
