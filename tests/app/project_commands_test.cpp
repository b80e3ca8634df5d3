#include "app/project_commands.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/org_fixture.hpp"
#include "app/registry_commands.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Answer = test::CommandAnswer;

class ProjectCommandsTest : public test::OrgFixture {
 protected:
  ProjectCommandsTest() {
    register_registry_commands(harness_.dispatcher());
    register_project_commands(harness_.dispatcher());
  }

  Answer call(const std::string& name, Json args) {
    const std::size_t writes = account_boundary::active_writes_for_testing();
    Answer a = harness_.call(name, std::move(args));
    EXPECT_EQ(account_boundary::active_writes_for_testing(), writes) << name << " kept a write";
    return a;
  }

  static Json update_args(const std::string& id, Json patch, Json expected_org) {
    Json args{{"id", id}, {"patch", std::move(patch)}, {"expectedAccountGeneration", kGeneration}};
    if (!expected_org.is_discarded()) args["expectedOrgId"] = std::move(expected_org);
    return args;
  }

  test::CommandHarness harness_;
};

TEST_F(ProjectCommandsTest, ProjectLifeThroughTheDispatcher) {
  arrange("o1");
  const Answer created = call("create_project", {{"title", " Spring shoot "}, {"orgId", "o1"}});
  ASSERT_TRUE(created.ok) << created.text;
  const std::string id = created.value["id"];
  EXPECT_EQ(created.value["title"], "Spring shoot");
  EXPECT_EQ(created.value["org_id"], "o1");
  EXPECT_EQ(created.value["needs_default_rename"], false);

  const Answer dir = call("get_project_dir_cmd", {{"projectId", id}});
  ASSERT_TRUE(dir.ok) << dir.text;
  EXPECT_EQ(fs::path(dir.value.get<std::string>()), root() / "projects" / id);
  EXPECT_TRUE(fs::is_directory(root() / "projects" / id));

  const Answer updated =
      call("update_project", update_args(id, {{"title", "Summer shoot"}, {"status", "Archived"}}, "o1"));
  ASSERT_TRUE(updated.ok) << updated.text;
  EXPECT_EQ(updated.value["title"], "Summer shoot");
  EXPECT_EQ(updated.value["status"], "Archived");

  const Answer cover = call("set_project_cover", {{"id", id}, {"fileName", "shot.JPG"}, {"data", {1, 2, 3}}});
  ASSERT_TRUE(cover.ok) << cover.text;
  EXPECT_EQ(cover.value, "cover.JPG");
  EXPECT_EQ(fs::file_size(root() / "projects" / id / "images" / "cover.JPG"), 3u);

  const Answer listed = call("list_projects", {{"orgId", "o1"}});
  ASSERT_TRUE(listed.ok) << listed.text;
  ASSERT_EQ(listed.value.size(), 2u);  // the new project and p1
  EXPECT_EQ(listed.value[0]["id"], id);
  EXPECT_EQ(listed.value[0]["title"], "Summer shoot");
  EXPECT_EQ(listed.value[0]["cover"], "cover.JPG");
}

TEST_F(ProjectCommandsTest, CreateProjectWithNullOrganisationActsAsMissing) {
  arrange("o2");
  for (const Json& args : {Json{{"title", "First"}}, Json{{"title", "Second"}, {"orgId", nullptr}}}) {
    const Answer a = call("create_project", args);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value["org_id"], "o1") << "the registry's first organisation";
  }
  const Answer taken = call("create_project", {{"title", "first"}});
  EXPECT_FALSE(taken.ok);
  EXPECT_EQ(taken.value["kind"], "config") << taken.text;
}

TEST_F(ProjectCommandsTest, GuardRefusalsLeaveTheProjectUnchanged) {
  arrange("o1");
  const std::string not_in_active =
      "request rejected (403): That project does not belong to the active workspace.";
  const std::string session = "request rejected (403): " + std::string(kSessionWorkspaceChanged);
  const struct {
    Json args;
    std::string message;
  } cases[] = {
      {update_args("p2", {{"title", "X"}}, "o2"), not_in_active},
      // The project's organisation is checked before the patch is looked at.
      {update_args("p2", "not a patch", "o1"), not_in_active},
      {update_args("p1", {{"title", "X"}}, Json::value_t::discarded), session},
      {update_args("p1", {{"title", "X"}}, nullptr), session},
      {update_args("p1", {{"title", "X"}}, "o2"), session},
      {update_args("nope", {{"title", "X"}}, "o1"), "request rejected (404): Project nope not found"},
      {Json{{"id", "p1"}, {"patch", {{"title", "X"}}}, {"expectedAccountGeneration", kGeneration - 1},
            {"expectedOrgId", "o1"}},
       account_boundary::kRefusal},
  };
  for (const auto& c : cases) {
    const Answer a = call("update_project", c.args);
    EXPECT_FALSE(a.ok) << c.args.dump();
    EXPECT_EQ(a.value["message"], c.message) << c.args.dump();
  }
  EXPECT_EQ(registry::get_project("p1").title, "Title p1");
  EXPECT_EQ(registry::get_project("p2").title, "Title p2");
}

TEST_F(ProjectCommandsTest, ARefusedCreationLeavesNoFolder) {
  arrange("o1");
  const auto folders = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(registry::projects_dir()))
      out.push_back(e.path().filename().string());
    return out;
  };
  fs::create_directories(registry::projects_dir());
  const std::vector<std::string> before = folders();
  for (const char* org : {"../x", "a/b", ".."}) {
    const Answer a = call("create_project", {{"title", "Fresh"}, {"orgId", org}});
    EXPECT_FALSE(a.ok) << org;
    EXPECT_EQ(folders(), before) << org;
  }
  // A failure after the folder was made (here the registry save, refused while an account
  // transition is in progress) takes the folder away again.
  {
    const account_boundary::AccountTransition transition = account_boundary::begin_transition();
    const Answer refused = call("create_project", {{"title", "Fresh"}, {"orgId", "o1"}});
    EXPECT_FALSE(refused.ok) << refused.text;
    EXPECT_EQ(folders(), before);
  }
  EXPECT_TRUE(call("create_project", {{"title", "Fresh"}, {"orgId", "o1"}}).ok);
  EXPECT_EQ(folders().size(), before.size() + 1);
}

TEST_F(ProjectCommandsTest, SetProjectCoverUsesTheCurrentGeneration) {
  arrange("o1");
  account_boundary::set_generation_for_testing(kGeneration + 5);  // nothing sent is compared
  const Answer ok = call("set_project_cover", {{"id", "p1"}, {"fileName", "c"}, {"data", {9}}});
  ASSERT_TRUE(ok.ok) << ok.text;
  EXPECT_EQ(ok.value, "cover.png");

  const Answer foreign = call("set_project_cover", {{"id", "p2"}, {"fileName", "c.png"}, {"data", {9}}});
  EXPECT_EQ(foreign.value["message"],
            "request rejected (403): That project does not belong to the active workspace.");
  {
    const auto transition = account_boundary::begin_transition();
    const Answer refused =
        call("set_project_cover", {{"id", "p1"}, {"fileName", "d.gif"}, {"data", {9}}});
    EXPECT_EQ(refused.value["kind"], "config");
    EXPECT_EQ(refused.value["message"], account_boundary::kRefusal);
  }
  EXPECT_FALSE(fs::exists(registry::project_dir_path("p1") / "images" / "cover.gif"));
  EXPECT_FALSE(fs::exists(registry::project_dir_path("p2") / "images" / "cover.png"));
}

TEST_F(ProjectCommandsTest, ArgumentErrorsAreShellStringsAndOpenNoWrite) {
  arrange("o1");
  const struct {
    const char* cmd;
    Json args;
    const char* message;  // nullptr: any plain string
  } cases[] = {
      {"create_project", Json::object(),
       "invalid args `title` for command `create_project`: command create_project missing "
       "required key title"},
      {"create_project", {{"title", "T"}, {"orgId", 3}}, nullptr},
      {"update_project", {{"id", "p1"}, {"patch", {{"title", "X"}}}, {"expectedOrgId", "o1"}},
       "invalid args `expectedAccountGeneration` for command `update_project`: command "
       "update_project missing required key expectedAccountGeneration"},
      {"update_project", {{"id", "p1"}, {"patch", {}}, {"expectedAccountGeneration", -1}}, nullptr},
      {"update_project", {{"id", "p1"}, {"patch", {}}, {"expectedAccountGeneration", "7"}}, nullptr},
      {"update_project", {{"id", "p1"}, {"expectedAccountGeneration", kGeneration}},
       "invalid args `patch` for command `update_project`: command update_project missing "
       "required key patch"},
      {"get_project_dir_cmd", {{"id", "p1"}}, nullptr},
      {"set_project_cover", {{"id", "p1"}, {"fileName", "c.png"}, {"data", "AQID"}}, nullptr},
      {"set_project_cover", {{"id", "p1"}, {"fileName", "c.png"}, {"data", {1, 256}}}, nullptr},
  };
  for (const auto& c : cases) {
    const Answer a = call(c.cmd, c.args);
    EXPECT_FALSE(a.ok) << c.cmd;
    ASSERT_TRUE(a.value.is_string()) << c.cmd << ": " << a.text;
    if (c.message) {
      EXPECT_EQ(a.value, c.message);
    }
  }
  EXPECT_EQ(registry::get_project("p1").title, "Title p1");
  EXPECT_FALSE(fs::exists(registry::project_dir_path("p1") / "images" / "cover.png"));
}

TEST_F(ProjectCommandsTest, ProjectDirRefusesPathTricks) {
  arrange("o1");
  for (const char* id : {"..", "a/b"}) {
    const Answer a = call("get_project_dir_cmd", {{"projectId", id}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value["message"], "io: Invalid name: " + Json(id).dump()) << a.text;
  }
  // A legacy folder directly in the data root is the project's folder when only it exists.
  fs::create_directories(root() / "old1");
  EXPECT_EQ(fs::path(call("get_project_dir_cmd", {{"projectId", "old1"}}).value.get<std::string>()),
            root() / "old1");
  EXPECT_EQ(fs::path(call("get_project_dir_cmd", {{"projectId", "none1"}}).value.get<std::string>()),
            root() / "projects" / "none1");
}

}  // namespace
}  // namespace zorv::app
