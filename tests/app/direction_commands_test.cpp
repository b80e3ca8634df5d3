// The Looks screen's direction commands over the direction store: answers in the command form,
// the arguments the channel refuses, the account and organisation guards of both deletes, the
// creation-undo fingerprint, and a trashed project left without a stray folder.
#include "app/direction_commands.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/agent_store_commands.hpp"
#include "app/org_fixture.hpp"
#include "directions/directions_store.hpp"
#include "json/json.hpp"
#include "registry/project_store.hpp"
#include "registry/trash.hpp"
#include "support/command_harness.hpp"
#include "workspace/paths.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::CommandAnswer;

class DirectionCommandsTest : public test::OrgFixture {
 protected:
  DirectionCommandsTest() {
    register_direction_commands(harness_.dispatcher());
    register_undo_commands(harness_.dispatcher());
    arrange("o1");
    for (const char* p : {"p1", "p2"}) fs::create_directories(workspace::project_dir_path(p));
  }

  CommandAnswer call(const std::string& name, Json args) { return harness_.call(name, std::move(args)); }

  Json save(const std::string& project, const std::string& name) {
    const CommandAnswer a = call("save_direction_from_template_cmd",
                                 {{"workspaceId", project}, {"name", name}, {"basePrompt", "Harbour at dusk"},
                                  {"direction", {{"lighting", {{"quality", "soft"}}}}},
                                  {"templateRef", nullptr}});
    EXPECT_TRUE(a.ok) << a.text;
    return a.value;
  }

  test::CommandHarness harness_;
};

TEST_F(DirectionCommandsTest, SaveListRenameAndOverridesAnswerLooksInTheirCommandForm) {
  const Json look = save("p1", "Harbour dusk");
  const std::string id = look["id"];
  const CommandAnswer listed = call("list_directions_cmd", {{"workspaceId", "p1"}});
  ASSERT_TRUE(listed.ok) << listed.text;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.text, "[" + zorv::json::to_compact(directions_store::get_direction("p1", id)) + "]")
      << "keys in declaration order";
  EXPECT_EQ(listed.text.substr(0, 8), "[{\"id\":\"");
  EXPECT_EQ(look["template_ref"], nullptr);
  EXPECT_EQ(save("p1", "HARBOUR DUSK")["name"], "HARBOUR DUSK 2");

  const CommandAnswer renamed =
      call("rename_direction_cmd", {{"workspaceId", "p1"}, {"id", id}, {"name", "  Pier  "}});
  ASSERT_TRUE(renamed.ok) << renamed.text;
  EXPECT_EQ(renamed.value["name"], "Pier");
  const CommandAnswer set =
      call("set_direction_overrides_cmd", {{"workspaceId", "p1"}, {"id", id}, {"overrides", {{"a", 1}}}});
  EXPECT_EQ(set.value["overrides"], (Json{{"a", 1}}));
  const CommandAnswer cleared = call("set_direction_overrides_cmd", {{"workspaceId", "p1"}, {"id", id}});
  EXPECT_EQ(cleared.value["overrides"], nullptr) << cleared.text;

  const CommandAnswer missing =
      call("rename_direction_cmd", {{"workspaceId", "p1"}, {"id", "nope"}, {"name", "x"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value["kind"], "io") << missing.text;
  const CommandAnswer invalid = call("save_direction_from_template_cmd",
                                     {{"workspaceId", "p1"}, {"name", "x"}, {"basePrompt", "b"},
                                      {"direction", {{"environment", Json::object()}}},
                                      {"templateRef", nullptr}});
  EXPECT_EQ(invalid.value["kind"], "invalid_direction") << invalid.text;
}

TEST_F(DirectionCommandsTest, ATemplateReferenceIsRequiredButMayBeNull) {
  const CommandAnswer without = call("save_direction_from_template_cmd",
                                     {{"workspaceId", "p1"}, {"name", "x"}, {"basePrompt", "b"},
                                      {"direction", {{"lighting", {{"quality", "soft"}}}}}});
  EXPECT_FALSE(without.ok);
  EXPECT_NE(without.text.find("templateRef"), std::string::npos) << without.text;
  EXPECT_FALSE(fs::exists(directions_store::directions_dir("p1")));

  const CommandAnswer with = call("save_direction_from_template_cmd",
                                  {{"workspaceId", "p1"}, {"name", "x"}, {"basePrompt", "b"},
                                   {"direction", {{"lighting", {{"quality", "soft"}}}}},
                                   {"templateRef", {{"pack", "studio"}, {"slot", 2}}}});
  ASSERT_TRUE(with.ok) << with.text;
  EXPECT_EQ(with.value["template_ref"], (Json{{"pack", "studio"}, {"slot", 2}}));
}

TEST_F(DirectionCommandsTest, DeletesAreGuardedAndKeepTheFileWhenRefused) {
  const std::string id = save("p1", "Keep")["id"];
  const std::string other = save("p2", "Theirs")["id"];
  const struct {
    const char* project;
    std::string look;
    Json generation;
    Json org;
    std::string message;
  } refused[] = {
      {"p1", id, kGeneration + 1, "o1", "account changed while an account-scoped operation was in flight"},
      {"p2", other, kGeneration, "o1",
       "request rejected (403): That project does not belong to the active workspace."},
      {"p1", id, kGeneration, "o2",
       "request rejected (403): The design session workspace changed before this operation completed."},
      {"p1", id, kGeneration, nullptr,
       "request rejected (403): The design session workspace changed before this operation completed."},
      {"p9", id, kGeneration, "o1", "request rejected (404): Project p9 not found"},
  };
  for (const auto& r : refused) {
    for (const char* command : {"delete_direction_cmd", "delete_direction_if_fingerprint_cmd"}) {
      SCOPED_TRACE(std::string(command) + " " + r.message);
      Json args = {{"workspaceId", r.project}, {"id", r.look}, {"expectedAccountGeneration", r.generation}};
      if (!r.org.is_null()) args["expectedOrgId"] = r.org;
      if (std::string(command) == "delete_direction_if_fingerprint_cmd") args["expectedFingerprint"] = "f";
      const CommandAnswer a = call(command, args);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value.value("message", a.text), r.message);
    }
  }
  EXPECT_TRUE(fs::exists(directions_store::artifact_path("p1", id)));
  EXPECT_TRUE(fs::exists(directions_store::artifact_path("p2", other)));

  const Json guard = {{"workspaceId", "p1"}, {"expectedAccountGeneration", kGeneration}, {"expectedOrgId", "o1"}};
  Json absent = guard;
  absent["id"] = "absent";
  EXPECT_EQ(call("delete_direction_cmd", absent).text, "null");
  absent["expectedFingerprint"] = "f";
  EXPECT_EQ(call("delete_direction_if_fingerprint_cmd", absent).text, "false");

  // The front end's undo: the fingerprint taken right after creation deletes the look, but not
  // once it has been renamed.
  auto fingerprint_of = [&](const std::string& look_id) {
    const CommandAnswer fp = call("creation_undo_fingerprint_cmd",
                                  {{"entityKind", "direction"},
                                   {"entity", Json::parse(zorv::json::to_compact(directions_store::get_direction("p1", look_id)))}});
    EXPECT_TRUE(fp.ok) << fp.text;
    return fp.value.get<std::string>();
  };
  const std::string before_rename = fingerprint_of(id);
  ASSERT_TRUE(call("rename_direction_cmd", {{"workspaceId", "p1"}, {"id", id}, {"name", "New"}}).ok);
  Json by_fingerprint = guard;
  by_fingerprint["id"] = id;
  by_fingerprint["expectedFingerprint"] = before_rename;
  EXPECT_EQ(call("delete_direction_if_fingerprint_cmd", by_fingerprint).text, "false");
  EXPECT_TRUE(fs::exists(directions_store::artifact_path("p1", id)));
  by_fingerprint["expectedFingerprint"] = fingerprint_of(id);
  EXPECT_EQ(call("delete_direction_if_fingerprint_cmd", by_fingerprint).text, "true");
  EXPECT_FALSE(fs::exists(directions_store::artifact_path("p1", id)));

  Json plain = guard;
  plain["id"] = save("p1", "Plain")["id"];
  EXPECT_EQ(call("delete_direction_cmd", plain).text, "null");
  EXPECT_EQ(call("list_directions_cmd", {{"workspaceId", "p1"}}).text, "[]");
}

TEST_F(DirectionCommandsTest, ATrashedProjectGetsNoFolderAndRestores) {
  const types::Project row = [] {
    for (const types::Project& p : registry::load_registry_current().projects)
      if (p.id == "p1") return p;
    return types::Project{};
  }();
  std::ofstream(workspace::project_dir_path("p1") / "project.json") << zorv::json::to_pretty(row);
  const std::string id = save("p1", "Kept")["id"];
  registry::delete_project("p1");
  ASSERT_FALSE(fs::exists(workspace::project_dir_path("p1")));

  const CommandAnswer a = call("save_direction_from_template_cmd",
                               {{"workspaceId", "p1"}, {"name", "x"}, {"basePrompt", "b"},
                                {"direction", {{"lighting", {{"quality", "soft"}}}}},
                                {"templateRef", nullptr}});
  EXPECT_EQ(a.value.value("message", a.text), "request rejected (404): Project p1 not found");
  EXPECT_EQ(call("list_directions_cmd", {{"workspaceId", "p1"}}).text, "[]");
  EXPECT_FALSE(call("rename_direction_cmd", {{"workspaceId", "p1"}, {"id", id}, {"name", "y"}}).ok);
  EXPECT_FALSE(fs::exists(workspace::project_dir_path("p1")));

  registry::restore_project("p1");
  EXPECT_EQ(directions_store::get_direction("p1", id).name, "Kept");
}

}  // namespace
}  // namespace zorv::app
