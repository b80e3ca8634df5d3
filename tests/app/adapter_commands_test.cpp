// The plug-in folder commands and the command adapters through the dispatcher.
#include "app/adapter_commands.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/plugin_commands.hpp"
#include "app/scope_commands.hpp"
#include "support/command_harness.hpp"
#include "platform/test_util.hpp"
#include "support/temp_root.hpp"
#include "workspace/fs_mounts.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Parent folders are created first because an ofstream creates only the file. Binary mode keeps
// "\n" as one byte, and the temporary stream closes at the end of the statement, so a command
// called next reads the whole text.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets its own fixture object and so its own harness. All three command families are
// registered on it before the test body runs, which lets one test call commands from different
// families.
class AdapterCommandsTest : public test::TempRootTest {
 protected:
  AdapterCommandsTest() {
    register_adapter_commands(harness_.dispatcher());
    register_plugin_commands(harness_.dispatcher());
    register_scope_commands(harness_.dispatcher());
  }
  test::CommandAnswer call(const std::string& name, Json args = Json::object()) {
    return harness_.call(name, std::move(args));
  }
  test::CommandHarness harness_;
};

TEST_F(AdapterCommandsTest, PluginsAreListedAndAFailedSkillReadIsABareString) {
  EXPECT_EQ(call("list_plugins_cmd").text, "[]");
  // The manifest gives only a name and an empty server list, so the expected listing shows which
  // fields are filled in: empty strings for version and description, empty arrays for the rest.
  write_text(root() / "plugins" / "p" / "plugin.json", R"({"name":"P","mcpServers":[]})");
  write_text(root() / "plugins" / "p" / "skills" / "s" / "SKILL.md", "---\nname: S\n---\nbody");

  const auto listed = call("list_plugins_cmd");
  ASSERT_TRUE(listed.ok) << listed.text;
  const std::string path = (root() / "plugins" / "p").string();
  // Compared as parsed JSON, so key order does not matter here. The path goes through dump() so
  // that characters special to JSON are escaped. The skill file on disk does not appear under
  // "skills", which stays empty.
  EXPECT_EQ(listed.value, Json::parse(R"([{"id":"p","name":"P","version":"","description":"",)"
                                      R"("skills":[],"commands":[],"hooks":[],"mcpServers":[],)"
                                      R"("path":)" + Json(path).dump() + "}]"));
  const auto skills = call("read_plugin_skills_cmd", {{"pluginPath", path}});
  ASSERT_TRUE(skills.ok) << skills.text;
  // The prompt is the text after the closing "---" without the front matter, and a description the
  // front matter lacks comes back as an empty string.
  EXPECT_EQ(skills.text, R"([{"name":"S","description":"","prompt":"body"}])");

  // The root exists but is the parent of the plugins folder, so the refusal is about location and
  // not about a missing path.
  const auto outside = call("read_plugin_skills_cmd", {{"pluginPath", root().string()}});
  EXPECT_FALSE(outside.ok);
  ASSERT_TRUE(outside.value.is_string()) << outside.text;
  EXPECT_EQ(outside.value, "refusing to read skills outside the plugins dir: " +
                               fs::canonical(root()).string());
}

TEST_F(AdapterCommandsTest, MountsListIsNeverAnError) {
  EXPECT_EQ(call("fs_list_mounts").text, "[]");  // no file
  const fs::path file = workspace::fs_mounts_path_in(root());
  write_text(file, R"([{"id":"m1","path":"/work","added_at":"2026-01-01T00:00:00Z"}])");
  const auto listed = call("fs_list_mounts");
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_EQ(listed.text, R"([{"id":"m1","path":"/work","added_at":"2026-01-01T00:00:00Z"}])");
  // An unparsable file must answer exactly like a missing one: ok, with an empty list.
  write_text(file, "{ broken");
  const auto broken = call("fs_list_mounts");
  EXPECT_TRUE(broken.ok);
  EXPECT_EQ(broken.text, "[]");
}

TEST_F(AdapterCommandsTest, MountsAreGrantedAndRemovedThroughTheCommands) {
  testutil::TempDir tmp;
  // Made canonical up front because the granted path is compared as text below; a symbolic link in
  // the temp path would otherwise make the two differ.
  const fs::path folder = fs::canonical(tmp.path()) / "Client A";
  fs::create_directories(folder);

  // The outer spaces and the trailing slash must be gone from the stored path, while the space
  // inside "Client A" must survive.
  const auto added = call("fs_add_mount", {{"path", " " + folder.string() + "/ "}});
  ASSERT_TRUE(added.ok) << added.text;
  ASSERT_TRUE(added.value.is_object()) << added.text;
  const std::string id = added.value.at("id");
  EXPECT_EQ(added.value.at("path"), folder.string());
  // Checked on the raw text because a parsed nlohmann::json object sorts its keys, which would put
  // "added_at" first. The prefix {"id":" is seven characters long.
  EXPECT_EQ(added.text.substr(0, 7), R"({"id":")");  // keys in record order
  EXPECT_EQ(call("fs_list_mounts").value, Json::array({added.value}));

  // The plain spelling of the folder now collides with the one granted from the padded spelling,
  // so duplicates are found on the cleaned path.
  const auto again = call("fs_add_mount", {{"path", folder.string()}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value.value("message", ""),
            "request rejected (409): \"" + folder.string() + "\" is already granted");
  EXPECT_EQ(call("fs_add_mount", {{"path", ""}}).value.value("message", ""),
            "request rejected (400): no folder given");

  // An id that is not granted answers false and is no error; the repeated removal at the end
  // relies on the same rule.
  EXPECT_EQ(call("fs_remove_mount", {{"id", "other"}}).text, "false");
  EXPECT_EQ(call("fs_remove_mount", {{"id", id}}).text, "true");
  EXPECT_EQ(call("fs_list_mounts").text, "[]");
  EXPECT_EQ(call("fs_remove_mount", {{"id", id}}).text, "false");
}

// The arguments are read before the operation: an optional one given as null reads as absent,
// a required one of the wrong type is refused by the argument reader.
TEST_F(AdapterCommandsTest, ArgumentsAreReadBeforeTheOperationRuns) {
  // The not-installed error comes from behind the argument reader, so getting it in both calls
  // shows that the arguments were accepted.
  const auto absent = call("cron_runs_cmd", {{"id", "j"}});
  const auto null = call("cron_runs_cmd", {{"id", "j"}, {"limit", nullptr}});
  EXPECT_EQ(absent.text, null.text);
  EXPECT_EQ(absent.value.value("message", ""),
            "command cron_runs_cmd: its handler is not installed in this process");

  // One fault per row: text for a number, a number for text, and a required argument left out.
  const std::pair<std::string, Json> refused[] = {
      {"cron_runs_cmd", {{"id", "j"}, {"limit", "ten"}}},
      {"scope_reset_cmd", {{"scopeId", 5}}},
      {"read_plugin_skills_cmd", Json::object()},
  };
  for (const auto& [name, args] : refused) {
    const auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name;
    // Argument refusals are bare strings, unlike the not-installed error above, which is an object
    // with a message.
    ASSERT_TRUE(a.value.is_string()) << name << ": " << a.text;
    EXPECT_TRUE(a.value.get<std::string>().starts_with("invalid args `")) << a.text;
  }
}

}  // namespace
}  // namespace zorv::app
