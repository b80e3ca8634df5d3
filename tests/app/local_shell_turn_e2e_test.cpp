// A local command through the running application: a folder granted and approved with
// `zorv invoke`, then a chat turn against a scripted model on loopback whose tool call is
// run_local_shell. The message that asks for the terminal gets the call run, its result back to
// the model and a line in the audit log; a message that does not ask is never offered the tool.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/local_shell_turn_fixture.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;

class LocalShellTurnEndToEnd : public test::LocalShellTurnFixture {
 protected:
  void SetUp() override {
    LocalShellTurnFixture::SetUp();
    if (IsSkipped()) return;
    std::ofstream(project_dir_ / "notes.txt") << "hello";
  }
};

TEST_F(LocalShellTurnEndToEnd, AnAskedForCommandRunsOnceAndIsLogged) {
  arrange();
  const auto asked = turn("please run ls in my terminal", "t-1");
  ASSERT_EQ(asked.exit_code, 0) << asked.out << asked.err;
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  // The result of the run reached the model as the tool's answer.
  const std::string result = tool_result(sent[1]);
  EXPECT_NE(result.find("completed"), std::string::npos) << result;
  EXPECT_NE(result.find("notes.txt"), std::string::npos) << result;
  const Json log = answer("local_shell_audit_log");
  ASSERT_EQ(log.size(), 1u) << log.dump();
  EXPECT_EQ(log[0]["outcome"], "completed");
  EXPECT_EQ(log[0]["command"], "ls");
  EXPECT_EQ(log[0]["workdir"], project_dir_.string());

  // A message that does not ask: the tool is not offered, nothing runs, nothing is logged.
  const auto plain = turn("edit the notes please", "t-2");
  ASSERT_EQ(plain.exit_code, 0) << plain.out << plain.err;
  const auto all = posts();
  ASSERT_GT(all.size(), 2u);
  for (std::size_t i = 2; i < all.size(); ++i)
    for (const auto& t : all[i].value("tools", Json::array())) EXPECT_NE(t["function"]["name"], kTool) << i;
  EXPECT_EQ(answer("local_shell_audit_log").size(), 1u);
}

// The granted folder holds a link to the application's data root: a recursive search that
// follows it by itself finds only an empty folder there, so nothing of the data reaches the model.
TEST_F(LocalShellTurnEndToEnd, ARecursiveSearchThroughALinkFindsNothingOfTheAppsData) {
  const std::string marker = "zorv-own-data-marker-e2e";
  call_args_ = {{"command", "grep"}, {"args", {"-R", "-D", "skip", "-e", marker, "-e", "provider_base_urls", "."}}};
  arrange();
  std::ofstream(root_ / "marker-secret.txt") << marker << "\n";
  fs::create_directory_symlink(root_, project_dir_ / "app-data");
  const auto asked = turn("please run grep in my terminal", "t-1");
  ASSERT_EQ(asked.exit_code, 0) << asked.out << asked.err;
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  const std::string result = tool_result(sent[1]);
  EXPECT_NE(result.find("failed"), std::string::npos) << "grep found nothing: " << result;
  EXPECT_EQ(result.find(marker), std::string::npos) << result;
  EXPECT_EQ(result.find("provider_base_urls"), std::string::npos) << result;
  EXPECT_EQ(result.find("app-data/"), std::string::npos) << result;
  const Json log = answer("local_shell_audit_log");
  ASSERT_EQ(log.size(), 1u) << log.dump();
  EXPECT_EQ(log[0]["outcome"], "failed");
}

}  // namespace
}  // namespace zorv::app
