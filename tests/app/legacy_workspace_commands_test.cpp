// The legacy workspace commands as the front end drives them through the dispatcher.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/org_fixture.hpp"
#include "app/project_commands.hpp"
#include "app/workspace_commands.hpp"
#include "support/command_harness.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Answer = test::CommandAnswer;

class LegacyWorkspaceCommandsTest : public test::OrgFixture {
 protected:
  // The second test makes a project as well as a workspace, so both command sets are registered on
  // the one dispatcher that call() drives.
  LegacyWorkspaceCommandsTest() {
    register_workspace_commands(harness_.dispatcher());
    register_project_commands(harness_.dispatcher());
  }
  Answer call(const std::string& name, Json args) { return harness_.call(name, std::move(args)); }

  test::CommandHarness harness_;
};

TEST_F(LegacyWorkspaceCommandsTest, CreateListBriefDelete) {
  EXPECT_EQ(call("list_workspaces", Json::object()).text, "[]");
  const Answer a = call("create_workspace", {{"name", "Brand"}, {"description", "d"}});
  const Answer b = call("create_workspace", {{"name", "Brand"}, {"description", "d"}});
  ASSERT_TRUE(a.ok && b.ok) << a.text << b.text;
  // Both calls pass the name "Brand", and each must succeed under a name of its own: a duplicate
  // is renamed, not refused.
  EXPECT_NE(a.value["name"], b.value["name"]);
  const std::string id = a.value["id"];

  // Empty content is a valid brief: the call answers JSON null and leaves a BRIEF.md of zero bytes
  // in the workspace's folder, rather than skipping the write.
  EXPECT_EQ(call("update_brief", {{"workspaceId", id}, {"content", ""}}).text, "null");
  EXPECT_EQ(fs::file_size(root() / id / "BRIEF.md"), 0u);
  EXPECT_EQ(call("list_workspaces", Json::object()).value.size(), 2u);

  EXPECT_EQ(call("delete_workspace", {{"id", id}}).text, "null");
  EXPECT_FALSE(fs::exists(root() / id));
  EXPECT_EQ(call("list_workspaces", Json::object()).value.size(), 1u);
}

TEST_F(LegacyWorkspaceCommandsTest, OnlyRealLegacyWorkspaceFoldersAreRemovedOrWritten) {
  arrange("o1");
  const std::string project = call("create_project", {{"title", "P"}}).value["id"];
  const std::string ws = call("create_workspace", {{"name", "W"}, {"description", ""}}).value["id"];
  fs::create_directories(root() / "plain1");
  std::ofstream(root() / "plain1" / "keep.txt") << "x";
  // The link leads to a real workspace, so a check that followed it would find a valid
  // .workspace.json. The delete must be refused for the link itself, and the marker is checked
  // again at the end.
  fs::create_directory_symlink(root() / ws, root() / "link1");

  // Each id fails for its own reason: ".." and "a/b" are not single folder names, "projects" holds
  // the projects, and "plain1" is a real folder without .workspace.json.
  for (const char* id : {"..", "a/b", "projects", "plain1", "link1", "p1"}) {
    const Answer del = call("delete_workspace", {{"id", id}});
    EXPECT_FALSE(del.ok) << id;
    EXPECT_EQ(del.value["kind"], "io") << id << ": " << del.text;
  }
  EXPECT_FALSE(call("delete_workspace", {{"id", project}}).ok);
  // The refused id is quoted as JSON in the message, so ".." gives: io: Invalid name: "..".
  for (const char* id : {"..", "a/b"}) {
    const Answer brief = call("update_brief", {{"workspaceId", id}, {"content", "x"}});
    EXPECT_EQ(brief.value["message"], "io: Invalid name: " + Json(id).dump()) << brief.text;
  }
  EXPECT_TRUE(fs::exists(root() / "plain1" / "keep.txt"));
  EXPECT_TRUE(fs::exists(root() / "projects" / project));
  EXPECT_TRUE(fs::exists(root() / ws / ".workspace.json"));
  EXPECT_FALSE(fs::exists(root() / "BRIEF.md"));

  // An id of the wrong type or a missing one fails with a bare string, unlike the refusals above,
  // whose value is an object with kind and message.
  for (const Json& args : {Json{{"id", 1}}, Json::object()}) {
    EXPECT_TRUE(call("delete_workspace", args).value.is_string());
  }
  EXPECT_TRUE(call("update_brief", {{"workspaceId", ws}}).value.is_string());
}

}  // namespace
}  // namespace zorv::app
