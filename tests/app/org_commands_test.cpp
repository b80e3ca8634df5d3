#include "app/org_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/registry_commands.hpp"
#include "registry/project_store.hpp"
#include "support/command_harness.hpp"
#include "support/temp_root.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Answer = test::CommandAnswer;

class OrgCommandsTest : public test::TempRootTest {
 protected:
  OrgCommandsTest() {
    register_registry_commands(harness_.dispatcher());
    register_org_commands(harness_.dispatcher());
  }
  Answer call(const std::string& name, Json args) { return harness_.call(name, std::move(args)); }

  test::CommandHarness harness_;
};

TEST_F(OrgCommandsTest, OrganisationLifeThroughTheDispatcher) {
  const Answer created = call("create_org", {{"name", "Studio"}});
  ASSERT_TRUE(created.ok) << created.text;
  const std::string id = created.value["id"];

  EXPECT_EQ(call("rename_org", {{"id", id}, {"name", "Atelier"}}).text, "null");

  const Answer joined = call("join_org_cmd", {{"id", " shared1 "}, {"name", " Team "}});
  ASSERT_TRUE(joined.ok) << joined.text;
  EXPECT_EQ(joined.value["id"], "shared1");
  EXPECT_EQ(joined.value["name"], "Team");
  // Joining again answers the existing row unchanged.
  EXPECT_EQ(call("join_org_cmd", {{"id", "shared1"}, {"name", "Other"}}).value, joined.value);

  const Answer avatar =
      call("set_org_avatar_cmd", {{"id", id}, {"shape", "sun"}, {"palette", "dither-sea"}});
  ASSERT_TRUE(avatar.ok) << avatar.text;
  EXPECT_EQ(avatar.text, R"({"id":")" + id + R"(","name":"Atelier","created_at":")" +
                             created.value["created_at"].get<std::string>() +
                             R"(","avatar":{"shape":"sun","palette":"dither-sea"}})");

  const Answer listed = call("list_orgs", {{"extra", true}});
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 2u);
  EXPECT_EQ(listed.value[0], avatar.value);
  EXPECT_EQ(listed.value[1]["id"], "shared1");

  // The picture: none, set (a task command), read back, cleared.
  EXPECT_EQ(call("get_org_picture_cmd", {{"orgId", id}}).text, "null");
  const Answer set =
      call("set_org_picture_cmd", {{"orgId", id}, {"fileName", "me.JPG"}, {"data", {1, 2}}});
  ASSERT_TRUE(set.ok) << set.text;
  EXPECT_EQ(fs::path(set.value.get<std::string>()), root() / "orgs" / id / "picture.jpg");
  EXPECT_EQ(fs::file_size(root() / "orgs" / id / "picture.jpg"), 2u);
  EXPECT_EQ(call("get_org_picture_cmd", {{"orgId", id}}).value, set.value);
  EXPECT_EQ(call("clear_org_picture_cmd", {{"orgId", id}}).text, "null");
  EXPECT_EQ(call("get_org_picture_cmd", {{"orgId", id}}).text, "null");

  EXPECT_EQ(call("delete_org", {{"id", "shared1"}}).text, "null");
  EXPECT_EQ(call("list_orgs", Json::object()).value.size(), 1u);
}

TEST_F(OrgCommandsTest, StoreRefusalsAndArgumentErrors) {
  const Answer created = call("create_org", {{"name", "Studio"}});
  ASSERT_TRUE(created.ok);
  const std::string id = created.value["id"];
  const struct {
    const char* cmd;
    Json args;
    const char* message;  // for an AppError answer; nullptr: a plain string (argument error)
  } cases[] = {
      {"join_org_cmd", {{"id", "  "}, {"name", "N"}}, "request rejected (400): Workspace id required"},
      {"set_org_avatar_cmd", {{"id", id}, {"shape", "star"}, {"palette", "dither-sea"}},
       "request rejected (400): Unknown workspace look"},
      {"set_org_avatar_cmd", {{"id", "nope"}, {"shape", "sun"}, {"palette", "dither-sea"}},
       "request rejected (404): Workspace not found"},
      {"set_org_picture_cmd", {{"orgId", "../x"}, {"fileName", "p.png"}, {"data", {1}}},
       "io: Invalid name: \"../x\""},
      {"join_org_cmd", {{"id", "x"}}, nullptr},
      {"set_org_avatar_cmd", {{"id", id}, {"shape", 1}, {"palette", "dither-sea"}}, nullptr},
      {"set_org_picture_cmd", {{"orgId", id}, {"fileName", "p.png"}, {"data", "AQ=="}}, nullptr},
      {"set_org_picture_cmd", {{"orgId", id}, {"data", {1}}}, nullptr},
      {"get_org_picture_cmd", Json::object(), nullptr},
      {"clear_org_picture_cmd", {{"orgId", nullptr}}, nullptr},
  };
  for (const auto& c : cases) {
    const Answer a = call(c.cmd, c.args);
    EXPECT_FALSE(a.ok) << c.cmd;
    if (c.message) {
      EXPECT_EQ(a.value["message"], c.message) << c.cmd << ": " << a.text;
    } else {
      EXPECT_TRUE(a.value.is_string()) << c.cmd << ": " << a.text;
    }
  }
  EXPECT_EQ(call("get_org_picture_cmd", {{"orgId", "../x"}}).text, "null");
  EXPECT_FALSE(fs::exists(root() / "orgs" / id));
  EXPECT_FALSE(fs::exists(root() / "x"));
  EXPECT_EQ(call("list_orgs", Json::object()).value.size(), 1u);
}

// Every path under `dir`, relative to it, sorted.
std::vector<std::string> tree_of(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(OrgCommandsTest, AnOrganisationThatDoesNotExistGetsNothingWrittenAndNoSuccess) {
  ASSERT_TRUE(call("create_org", {{"name", "Studio"}}).ok);
  const std::vector<std::string> before = tree_of(root());
  const struct {
    const char* cmd;
    Json args;
  } cases[] = {
      {"rename_org", {{"id", "nope"}, {"name", "Renamed"}}},
      {"set_org_picture_cmd", {{"orgId", "nope"}, {"fileName", "p.png"}, {"data", {1}}}},
      {"delete_org", {{"id", "nope"}}},
      {"set_org_avatar_cmd", {{"id", "nope"}, {"shape", "sun"}, {"palette", "dither-sea"}}},
  };
  for (const auto& c : cases) {
    const Answer a = call(c.cmd, c.args);
    EXPECT_FALSE(a.ok) << c.cmd;
    EXPECT_EQ(a.value["message"], "request rejected (404): Workspace not found")
        << c.cmd << ": " << a.text;
  }
  EXPECT_EQ(tree_of(root()), before) << "no activity line, picture or folder";
}

TEST_F(OrgCommandsTest, DeletingAnOrganisationTakesItsPictureFolder) {
  const Answer created = call("create_org", {{"name", "Studio"}});
  const std::string id = created.value["id"];
  ASSERT_TRUE(
      call("set_org_picture_cmd", {{"orgId", id}, {"fileName", "p.png"}, {"data", {1}}}).ok);
  ASSERT_TRUE(fs::exists(root() / "orgs" / id / "picture.png"));
  EXPECT_EQ(call("delete_org", {{"id", id}}).text, "null");
  EXPECT_FALSE(fs::exists(root() / "orgs" / id));
}

TEST_F(OrgCommandsTest, APaddedIdNamesTheOrganisationStoredTrimmed) {
  ASSERT_TRUE(call("join_org_cmd", {{"id", "abc "}, {"name", "Team"}}).ok);
  EXPECT_EQ(call("rename_org", {{"id", " abc"}, {"name", "Crew"}}).text, "null");
  const Answer set =
      call("set_org_picture_cmd", {{"orgId", "abc "}, {"fileName", "p.png"}, {"data", {1}}});
  ASSERT_TRUE(set.ok) << set.text;
  EXPECT_EQ(fs::path(set.value.get<std::string>()), root() / "orgs" / "abc" / "picture.png");
  EXPECT_EQ(call("get_org_picture_cmd", {{"orgId", "abc "}}).value, set.value);
  const Answer listed = call("list_orgs", Json::object());
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["name"], "Crew");
  for (const std::string& path : tree_of(root()))
    EXPECT_EQ(path.find("abc "), std::string::npos) << path;
  EXPECT_EQ(call("delete_org", {{"id", "abc "}}).text, "null");
  EXPECT_EQ(call("list_orgs", Json::object()).value.size(), 0u);
}

}  // namespace
}  // namespace zorv::app
