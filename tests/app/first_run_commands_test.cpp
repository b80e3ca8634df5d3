// The update and first-run commands through the dispatcher: the check for this program's version
// against a loopback update server, the error log answering null, the installer commands on an
// isolated data root (nothing listed, nothing moved).
#include "app/first_run_commands.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_update/app_update.hpp"
#include "support/command_harness.hpp"
#include "support/fake_http.hpp"
#include "support/temp_root.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every test starts from a fresh harness with the first-run commands registered, and the base
// class supplies the temporary data root that the error log is read back from.
class FirstRunCommands : public test::TempRootTest {
 protected:
  void SetUp() override { register_first_run_commands(harness.dispatcher()); }
  // The check options are set through a free function rather than on the harness, so they would
  // outlast the test. Clearing them in the destructor also covers a test that an ASSERT ended
  // early.
  ~FirstRunCommands() override { app_update::set_check_options_for_testing(std::nullopt); }
  test::CommandHarness harness;
};

TEST_F(FirstRunCommands, CheckAnswersTheResultForThisVersionInItsKeyOrder) {
  test::FakeHttpServer server;
  // The fallback answers whatever path is asked for, so the test doesn't depend on how the request
  // address is built from the base.
  server.set_fallback([](const test::RecordedRequest&) {
    return test::FakeResponse::text(
        200, R"({"version":"1.0.21","notes":"New","urls":{"linux-x86_64":"https://dl/zorv-1.0.21.AppImage"}})");
  });
  app_update::set_check_options_for_testing(app_update::CheckOptions{{server.url("/")}});
  const auto answer = harness.call("check_app_update_cmd", Json::object());
  ASSERT_TRUE(answer.ok) << answer.text;
  // The raw text is compared because parsing into nlohmann::json sorts the keys and would hide a
  // changed order. The "current" value is this program's version, so this literal has to move with
  // it.
  EXPECT_EQ(answer.text, R"({"current":"1.0.17","latest":"1.0.21","available":true,)"
                         R"("download_url":"https://dl/zorv-1.0.21.AppImage","notes":"New","checked":true})");
}

TEST_F(FirstRunCommands, ACheckThatReachedNoServerSaysSoAndLogsWhy) {
  const auto closed_port = test::closed_loopback_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port.port());
  app_update::set_check_options_for_testing(app_update::CheckOptions{{base}});
  // A failed check is still a successful command; the failure is carried in the fields of its
  // answer.
  const auto answer = harness.call("check_app_update_cmd", Json::object());
  ASSERT_TRUE(answer.ok) << answer.text;
  const Json got = Json::parse(answer.text);
  // With no answer the latest version falls back to the running one, so "available" is false just
  // as it is when up to date. Only "checked" tells the two apart.
  EXPECT_EQ(got["latest"], "1.0.17");
  EXPECT_EQ(got["available"], false);
  EXPECT_EQ(got["checked"], false);
  const std::string why = got["error"].get<std::string>();
  // Only the fixed prefix and the tried address are compared, since the reason after them comes
  // from the network layer.
  EXPECT_TRUE(why.starts_with("no update server answered: " + base + ": ")) << why;
  std::ifstream in(root() / app_update::kErrorLogName, std::ios::binary);
  const std::string log(std::istreambuf_iterator<char>(in), {});
  // The log must hold the very text that the answer carried, preceded by a space.
  EXPECT_NE(log.find(" " + why), std::string::npos) << log;
}

TEST_F(FirstRunCommands, TheErrorLogAnswersNullAndKeepsBothLines) {
  for (const char* msg : {"first", "second"}) {
    const auto answer = harness.call("append_update_error_log_cmd", {{"msg", msg}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "null");
  }
  std::ifstream in(root() / app_update::kErrorLogName, std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // The newline stands between entries and not after the last one, so "first" is followed by one
  // and the file ends right after "second".
  EXPECT_NE(text.find(" first\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" second")) << text;
  EXPECT_FALSE(harness.call("append_update_error_log_cmd", Json::object()).ok);  // msg is required
}

TEST_F(FirstRunCommands, InstallerCommandsOnAnIsolatedDataRootTouchNothing) {
  const auto listed = harness.call("list_leftover_installers_cmd", Json::object());
  ASSERT_TRUE(listed.ok) << listed.text;
  // Nothing found is an empty array, not null, and the trash command below answers with a bare
  // count.
  EXPECT_EQ(listed.text, "[]");
  const auto trashed = harness.call("trash_leftover_installers_cmd", Json::object());
  ASSERT_TRUE(trashed.ok) << trashed.text;
  EXPECT_EQ(trashed.text, "0");
}

}  // namespace
}  // namespace zorv::app
