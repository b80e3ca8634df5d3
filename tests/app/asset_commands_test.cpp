#include "app/asset_commands.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/org_fixture.hpp"
#include "board/board.hpp"
#include "platform/shell.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"
#include "support/board_files.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Answer = test::CommandAnswer;

class AssetCommandsTest : public test::OrgFixture {
 protected:
  AssetCommandsTest() {
    register_asset_commands(harness_.dispatcher());
    arrange("o1");
    for (const char* p : {"p1", "p2"}) {
      write(images(p) / "a.png", "v1");
      zorv::test::put_board(p, board::Board{{{.id = "i1", .kind = "photo", .src = "a.png"}}});
    }
    shell::forget_picked_files();
  }
  ~AssetCommandsTest() override { shell::forget_picked_files(); }

  static fs::path images(const std::string& p) { return registry::project_dir_path(p) / "images"; }
  static void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string src_of(const std::string& p) {
    return board::load_board(p).items.at(0).src.value_or("");
  }

  Answer call(const std::string& name, Json args) {
    const std::size_t writes = account_boundary::active_writes_for_testing();
    Answer a = harness_.call(name, std::move(args));
    EXPECT_EQ(account_boundary::active_writes_for_testing(), writes) << name << " kept a write";
    return a;
  }

  test::CommandHarness harness_;
};

TEST_F(AssetCommandsTest, RenameBoardPhotoAnswersForProjectsOfTheActiveOrganisation) {
  const Answer ok = call("rename_board_photo_cmd", {{"projectId", "p1"}, {"itemId", "i1"}, {"newName", "hero"}});
  ASSERT_TRUE(ok.ok) << ok.text;
  EXPECT_EQ(ok.text, "null");
  EXPECT_EQ(src_of("p1"), "hero.png");
  EXPECT_TRUE(fs::exists(images("p1") / "hero.png"));

  const struct {
    const char* project;
    const char* item;
    std::string message;
  } refusals[] = {
      {"p2", "i1", "request rejected (403): That project does not belong to the active workspace."},
      {"nope", "i1", "request rejected (404): Project nope not found"},
      {"p1", "zz", "request rejected (404): Board item not found"},
  };
  for (const auto& r : refusals) {
    const Answer a = call("rename_board_photo_cmd", {{"projectId", r.project}, {"itemId", r.item}, {"newName", "x"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value["message"], r.message) << r.project;
  }
  EXPECT_EQ(src_of("p2"), "a.png");
  EXPECT_FALSE(fs::exists(registry::project_dir_path("nope")));
}

TEST_F(AssetCommandsTest, ImportAssetVersionAnswersTheNewRow) {
  const fs::path source = root() / "picked" / "v2.png";
  write(source, "v2!");
  shell::remember_picked_files(std::vector<std::string>{source.string()});
  const Answer ok = call("import_asset_version_cmd",
                         {{"projectId", "p1"}, {"groupRef", "a.png"}, {"path", source.string()}});
  ASSERT_TRUE(ok.ok) << ok.text;
  EXPECT_EQ(ok.value["filename"], "v2.png");
  EXPECT_EQ(ok.value["name"], "v2");
  EXPECT_EQ(ok.value["size_bytes"], 3);
  EXPECT_EQ(ok.value["origin"], "uploaded");
  EXPECT_EQ(ok.value["version_no"], 2);
  EXPECT_TRUE(ok.value.at("rating").is_null());

  write(root() / "other.png", "x");
  const Answer refused = call("import_asset_version_cmd", {{"projectId", "p1"}, {"groupRef", "a.png"},
                                                           {"path", (root() / "other.png").string()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["kind"], "client") << refused.text;
  EXPECT_FALSE(fs::exists(images("p1") / "other.png"));
}

}  // namespace
}  // namespace zorv::app
