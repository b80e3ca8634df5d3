/*
 * Drives the workspace commands by name with JSON arguments, the way a caller of the dispatcher
 * does, and checks both the answers and the files left under the temporary root. An Answer carries
 * the success flag, the parsed value and the raw text. Errors come in two shapes: bad arguments
 * give a plain string, while a command that ran and failed gives an object with kind and message.
 */
#include "workspace/commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "support/command_harness.hpp"
#include "app/workspace_commands.hpp"
#include "core/hash.hpp"
#include "workspace_test_util.hpp"

namespace zorv::workspace {
namespace {

using Json = nlohmann::json;
using test::get;
using test::put;
using zorv::testing::FakeImageTool;

using Answer = zorv::test::CommandAnswer;

class CommandsTest : public test::WorkspaceTest {
 protected:
  // The harness member is built before this body runs, so its dispatcher is ready to take the
  // commands.
  CommandsTest() { app::register_workspace_commands(harness_.dispatcher()); }

  Answer call(const std::string& name, Json args) { return harness_.call(name, std::move(args)); }

  zorv::test::CommandHarness harness_;
};

TEST_F(CommandsTest, ArgumentErrors) {
  // Covers a missing key, a wrong type, a misnamed key, null for a required string, and sizes on
  // both sides of the unsigned 32-bit range: -1 is below it and 4294967296 is its maximum plus
  // one.
  const std::pair<std::string, Json> cases[] = {
      {"create_workspace", {{"description", ""}}},
      {"create_workspace", {{"name", 5}, {"description", ""}}},
      {"delete_workspace", Json::object()},
      {"update_brief", {{"id", "x"}, {"content", "c"}}},  // the key is workspaceId
      {"get_chat_images_dir_cmd", {{"scopeId", "home"}}},
      {"get_thumbnail_cmd", {{"path", "/x"}, {"size", -1}}},
      {"get_thumbnail_cmd", {{"path", "/x"}, {"size", 4294967296ull}}},
      {"read_image_base64", {{"path", nullptr}}},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name + " " + args.dump());
    auto a = call(name, args);
    EXPECT_FALSE(a.ok);
    ASSERT_TRUE(a.value.is_string());
    EXPECT_NE(a.value.get<std::string>().find("invalid args"), std::string::npos) << a.value;
  }
  // Argument errors must come before any work on disk, so the root is still empty after all eight
  // calls.
  EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(CommandsTest, WorkspaceCommands) {
  EXPECT_EQ(call("list_workspaces", Json::object()).value, Json::array());

  auto created = call("create_workspace", {{"name", " Brand "}, {"description", "d"}});
  ASSERT_TRUE(created.ok) << created.value;
  EXPECT_EQ(created.value["name"], "Brand");
  // Key order is checked on the raw text because nlohmann::json sorts object keys when it parses,
  // so the value cannot show it. A result of 0 from rfind with position 0 means the text starts
  // with that prefix.
  EXPECT_EQ(created.text.rfind("{\"id\":", 0), 0u) << created.text;  // the record's key order
  EXPECT_LT(created.text.find("\"updated_at\""), created.text.find("\"directory\""));
  const std::string id = created.value["id"];

  auto listed = call("list_workspaces", Json::object());
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0], created.value);

  auto brief = call("update_brief", {{"workspaceId", id}, {"content", "# B"}});
  EXPECT_TRUE(brief.ok);
  EXPECT_EQ(brief.value, nullptr);
  EXPECT_EQ(get(root() / id / "BRIEF.md"), "# B");

  // The id is refused by name here: no folder called projects was created in this test.
  auto refused = call("delete_workspace", {{"id", "projects"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["kind"], "io");
  EXPECT_EQ(refused.value["message"], "io: \"projects\" is not a workspace");

  auto deleted = call("delete_workspace", {{"id", id}});
  EXPECT_TRUE(deleted.ok);
  EXPECT_EQ(deleted.value, nullptr);
  EXPECT_FALSE(fs::exists(root() / id));
}

TEST_F(CommandsTest, ChatImagesDir) {
  auto home = call("get_chat_images_dir_cmd", {{"contextId", "home"}});
  EXPECT_TRUE(home.ok);
  EXPECT_EQ(home.value, (root() / "home" / "images").string());

  auto gone = call("get_chat_images_dir_cmd", {{"contextId", "client:c1"}});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.value["kind"], "client");
  EXPECT_EQ(gone.value["message"], "request rejected (404): Client c1 not found");

  auto bad = call("get_chat_images_dir_cmd", {{"contextId", "../x"}});
  EXPECT_EQ(bad.value["message"], "io: Invalid name: \"../x\"");
}

TEST_F(CommandsTest, ThumbnailAndImageReading) {
  const fs::path large = root() / "p1" / "images" / "a.png";
  put(large, std::string(200000, 'x'));
  auto thumb = call("get_thumbnail_cmd", {{"path", large.string()}});
  ASSERT_TRUE(thumb.ok) << thumb.value;
  EXPECT_EQ(tool().calls().back().resize->max_side, 512u);  // the default size
  EXPECT_EQ(fs::path(thumb.value.get<std::string>()).parent_path(), root() / ".cache" / "thumbs");

  ASSERT_TRUE(call("get_thumbnail_cmd", {{"path", large.string()}, {"size", 320}}).ok);
  EXPECT_EQ(tool().calls().back().resize->max_side, 320u);
  // An explicit null is accepted for the optional size, while null for the required path is an
  // argument error.
  ASSERT_TRUE(call("get_thumbnail_cmd", {{"path", large.string()}, {"size", nullptr}}).ok);

  auto outside = call("get_thumbnail_cmd", {{"path", "/etc/hostname"}});
  EXPECT_FALSE(outside.ok);
  EXPECT_EQ(outside.value["message"],
            "request rejected (403): image path is outside the app data directories");

  // The answer must hold the file's exact bytes, so the expected URL is built from the same string
  // that was written.
  const std::string png = FakeImageTool::tiny_png();
  put(root() / "p1" / "images" / "t.png", png);
  auto url = call("read_image_base64", {{"path", (root() / "p1" / "images" / "t.png").string()}});
  EXPECT_TRUE(url.ok);
  EXPECT_EQ(url.value, "data:image/png;base64," + hash::base64_encode(png));

  auto refused = call("read_image_base64", {{"path", "/etc/hostname"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["kind"], "client");
  EXPECT_EQ(refused.value["message"],
            "request rejected (403): image path is outside the app data directories");
}

}  // namespace
}  // namespace zorv::workspace
