// The photo commands through the dispatcher: the project guard of each (nothing stored on a
// refusal), the same bytes twice giving one file, an asset placed on the board, and the path
// command's reads: only a picked file or one in a granted folder, only an image, and no file
// name for a path ending in "..".

#include "app/board_photo_commands.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/image_tagging.hpp"
#include "app/org_fixture.hpp"
#include "board/board.hpp"
#include "platform/shell.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "support/command_harness.hpp"
#include "workspace/fs_mounts.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The explicit length is needed because the literal holds NUL bytes: built from the pointer alone,
// the string would end after the 8 signature bytes. The 33 bytes are the signature (8), the IHDR
// length and tag (4 + 4), its 13 data bytes and a 4-byte checksum field. Width 0x0640 is 1600 and
// height 0x0320 is 800, which the size checks below rely on.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x06\x40\0\0\x03\x20\x08\x06\0\0\0\0\0\0\0", 33);

// Each test gets a new fixture with its own dispatcher, but the tagging pool and the list of
// picked files belong to the process, so the destructor has to put both back.
class BoardPhotoCommandsTest : public test::OrgFixture {
 protected:
  BoardPhotoCommandsTest() {
    arrange("o1");
    register_board_photo_commands(harness_.dispatcher());
  }
  ~BoardPhotoCommandsTest() override {
    // The pool goes with its threads, so a later test that forks starts without one.
    wait_tagging_tasks_for_testing();
    shutdown_tagging_tasks();
    reopen_tagging_tasks_for_testing();
    // A picked path would otherwise outlive its test and could let a later test read a file it
    // expects to be refused.
    shell::forget_picked_files();
  }
  static fs::path images(const std::string& p = "p1") {
    return registry::project_dir_path(p) / "images";
  }
  // The existence check comes first because directory_iterator throws on a missing folder. Every
  // entry counts, whatever its type, so a stray temporary file in the folder would show up in the
  // number too.
  static std::size_t image_count(const std::string& p = "p1") {
    if (!fs::exists(images(p))) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(images(p)), fs::directory_iterator()));
  }
  // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
  // before the path is resolved. fs::canonical needs an existing file and removes symlinks, which
  // gives the tests one settled spelling to pick, send and compare.
  fs::path outside_file(const std::string& name, const std::string& bytes) const {
    const fs::path path = root() / "outside" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return fs::canonical(path);
  }
  // Going through unsigned char keeps high bytes positive: the first PNG byte is sent as 137,
  // where a signed char would give -119.
  static Json bytes_of(const std::string& s) {
    Json out = Json::array();
    for (unsigned char c : s) out.push_back(c);
    return out;
  }
  // A refusal may be an object with a message or a bare JSON value, and value() throws on anything
  // but an object. A bare string comes back from dump() with its quotes.
  static std::string message(const test::CommandAnswer& a) {
    return a.value.is_object() ? a.value.value("message", "") : a.value.dump();
  }

  test::CommandHarness harness_;
};

TEST_F(BoardPhotoCommandsTest, TheGuardRefusesBeforeAnythingIsStored) {
  // The asset really exists in p2 under the name the calls use, so a missing file cannot be the
  // reason for the refusal.
  fs::create_directories(images("p2"));
  std::ofstream(images("p2") / "a.png", std::ios::binary) << kPng;
  const fs::path picked = outside_file("pick.png", kPng);
  const std::vector<std::string> picks = {picked.string()};
  // With the path picked, the project guard is what is left to stop the path command.
  shell::remember_picked_files(picks);
  for (const std::string project : {"p2", "p9", "../p1"}) {
    SCOPED_TRACE(project);
    const std::vector<std::pair<std::string, Json>> calls = {
        {"add_board_photo_cmd", {{"projectId", project}, {"fileName", "a.png"}, {"data", bytes_of(kPng)}}},
        {"add_board_photo_from_path_cmd", {{"projectId", project}, {"path", picked.string()}}},
        {"add_asset_to_board_cmd", {{"projectId", project}, {"filename", "a.png"}}},
    };
    for (const auto& [name, args] : calls) {
      const auto a = harness_.call(name, args);
      EXPECT_FALSE(a.ok) << name;
    }
  }
  EXPECT_EQ(image_count("p2"), 1u);
  // Placing the asset would have to write a board, so the absence of the board file shows that the
  // refusal came first.
  EXPECT_FALSE(fs::exists(board::board_path(registry::project_dir_path("p2"))));
}

TEST_F(BoardPhotoCommandsTest, PhotoFromBytesAndAssetOntoTheBoard) {
  const Json args = {{"projectId", "p1"}, {"fileName", "shot.png"}, {"data", bytes_of(kPng)}};
  const auto first = harness_.call("add_board_photo_cmd", args);
  // Name and bytes are the same as in the first call. The stored file is shared, while each answer
  // is a new board item with its own id.
  const auto second = harness_.call("add_board_photo_cmd", args);
  ASSERT_TRUE(first.ok) << first.text;
  ASSERT_TRUE(second.ok) << second.text;
  EXPECT_EQ(first.value["src"], "shot.png");
  EXPECT_EQ(second.value["src"], "shot.png");
  EXPECT_NE(first.value["id"], second.value["id"]);
  // The width is brought to 240, a factor of 0.15, and the height follows it: 800 * 0.15 = 120.
  EXPECT_EQ(first.value["w"], 240);  // 1600 by 800
  EXPECT_EQ(first.value["h"], 120);
  EXPECT_EQ(image_count(), 1u);
  // The photo command stores the image and answers with an item but leaves the board file alone.
  // The asset command below does write the board.
  EXPECT_FALSE(fs::exists(board::board_path(registry::project_dir_path("p1"))));

  const auto placed = harness_.call("add_asset_to_board_cmd", {{"projectId", "p1"}, {"filename", "shot.png"}});
  ASSERT_TRUE(placed.ok) << placed.text;
  EXPECT_EQ(placed.value["z"], 1);
  EXPECT_EQ(board::peek_board("p1").items.size(), 1u);
  const auto missing = harness_.call("add_asset_to_board_cmd", {{"projectId", "p1"}, {"filename", "gone.png"}});
  EXPECT_FALSE(missing.ok);
}

// One sniffing rule for both photo commands: the bytes decide, whatever the name says, and a
// refusal stores nothing.
TEST_F(BoardPhotoCommandsTest, BothPhotoCommandsRefuseBytesThatAreNoImage) {
  // The bytes of every row fail the sniffing although the names end in an image extension. The
  // first 20 bytes of kPng stop after the width, so the height is missing.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"evil.png", R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)"},
      {"page.jpg", "<!doctype html><p>not a photo</p>"},
      {"cut.png", kPng.substr(0, 20)},  // a PNG signature whose header is cut short
      {"empty.png", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = std::string("request rejected (400): Not an image: ") + c.name;
    const auto sent = harness_.call(
        "add_board_photo_cmd", {{"projectId", "p1"}, {"fileName", c.name}, {"data", bytes_of(c.bytes)}});
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(message(sent), expected) << sent.text;
    const fs::path picked = outside_file(c.name, c.bytes);
    // Picking the file takes the access rule out of the way, so both commands must fail on the
    // content and with the same message.
    shell::remember_picked_files(std::vector<std::string>{picked.string()});
    const auto read = harness_.call("add_board_photo_from_path_cmd",
                                    {{"projectId", "p1"}, {"path", picked.string()}});
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(message(read), expected) << read.text;
  }
  EXPECT_EQ(image_count(), 0u);
  EXPECT_FALSE(fs::exists(board::board_path(registry::project_dir_path("p1"))));
  // A real image stored through the same command shows that the zero count above comes from the
  // refusals and not from a setup that cannot store.
  const auto png = harness_.call(
      "add_board_photo_cmd", {{"projectId", "p1"}, {"fileName", "real.png"}, {"data", bytes_of(kPng)}});
  ASSERT_TRUE(png.ok) << png.text;
  EXPECT_EQ(image_count(), 1u);
}

TEST_F(BoardPhotoCommandsTest, PhotoFromPathReadsOnlyPickedOrGrantedImages) {
  const fs::path picked_png = outside_file("picked.png", kPng);
  const fs::path picked_text = outside_file("notes.txt", "just text");
  const fs::path unpicked = outside_file("other.png", kPng);
  // The granted folder lies inside the folder of the unpicked file. A grant covers what is below
  // it, so other.png one level up must stay refused.
  const fs::path granted_dir = picked_png.parent_path() / "granted";
  fs::create_directories(granted_dir);
  std::ofstream(granted_dir / "in.png", std::ios::binary) << kPng;
  ASSERT_TRUE(workspace::save_fs_mounts({{"m1", granted_dir.string(), "2026-01-01T00:00:00Z"}}));
  const std::vector<std::string> picks = {picked_png.string(), picked_text.string()};
  shell::remember_picked_files(picks);

  struct Case {
    std::string path;
    bool ok;
    std::string message;  // contained in the error
  };
  // Being picked does not excuse a text file from the image check. /dev/zero has no end, so its
  // refusal must come before any read. The path ending in ".." starts with a picked file's path
  // but has no usable file name, and its error repeats the path as it was sent.
  const std::vector<Case> cases = {
      {unpicked.string(), false, "Only a file you picked"},
      {"/dev/zero", false, "Only a file you picked"},
      {picked_text.string(), false, "Not an image: notes.txt"},
      {picked_png.string() + "/..", false, "Not a file: " + picked_png.string() + "/.."},
      {picked_png.string(), true, ""},
      {(granted_dir / "in.png").string(), true, ""},
  };
  // The expected number of files after each row: 0 through the four refusals, then 1 and 2. Both
  // accepted images hold the same bytes, yet they count as two because their names differ.
  std::size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto a = harness_.call("add_board_photo_from_path_cmd", {{"projectId", "p1"}, {"path", c.path}});
    EXPECT_EQ(a.ok, c.ok) << a.text;
    if (c.ok) {
      ++stored;
      EXPECT_EQ(a.value["kind"], "photo");
    } else {
      EXPECT_NE(message(a).find(c.message), std::string::npos) << a.text;
    }
    EXPECT_EQ(image_count(), stored);
  }
}

}  // namespace
}  // namespace zorv::app
