/*
 * Checks the block that lists what a project holds: board, looks, shots, assets, inspiration vault
 * and planner. A test puts data in place either as files under a temporary project or through
 * replaceable source functions, builds the block and compares one of its seven lines. The sources
 * are shared by the whole process, so the fixture puts the default ones back after each test.
 * Broken data has to lower a count to zero or bring back a backup, not make the block fail, and
 * stored text must not be able to start a line of its own.
 */
#include "prompt/surface_inventory.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "prompt/surface_sources.hpp"
#include "registry/assets_delete.hpp"
#include "registry/sidecars.hpp"
#include "core/text.hpp"
#include "support/temp_root.hpp"
#include "support/board_files.hpp"

namespace zorv::prompt {
namespace {

namespace fs = std::filesystem;

// Has no line break at its end, because each surface entry brings its own before the dash.
constexpr std::string_view kHeading =
    "\n\n## Project surface inventory (live)\n"
    "Ground truth for what exists in THIS project right now \u2014 a 0 means that surface is "
    "empty. Answer existence questions from this block, never from assumption.";
// The same text whatever the project holds; the helper that splits the block checks it, so the
// tests of the other surfaces cover it too.
constexpr std::string_view kCatalogLine =
    "Explore catalog: live hosted wall \u2014 call explore_search or explore_deal, then "
    "explore_send_to_board. A vault count of 0 is not an empty Explore page.";
constexpr std::string_view kEmptyVaultLine =
    "Inspo vault: 0 local imports \u2014 hosted Explore catalog is separate (explore_search / "
    "explore_deal)";

// Surface lines in block order.
enum Line { kBoard, kLooks, kShots, kAssets, kCatalog, kVault, kPlanner };

class SurfaceInventoryTest : public test::TempRootTest {
 protected:
  // The base class is constructed first, so root() can be used here. Creating the image folder
  // also creates the project folder the tests write their files into.
  SurfaceInventoryTest() { fs::create_directories(dir() / "images"); }
  // Some tests install functions that refer to their local variables. Those are gone once the test
  // body ends, so the functions must not stay installed for the next test.
  ~SurfaceInventoryTest() override { set_surface_sources(default_surface_sources()); }

  fs::path dir() const { return root() / "projects" / "p1"; }

  // The stream is a temporary and closes at the end of the statement, so a read that follows sees
  // the complete file.
  static void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Odd numbers become photos and even ones notes, with x at ten times the number. The x values
  // are whole and y has a fraction, so both ways of writing a number appear in the result.
  void board_items(int n) {
    board::Board b;
    for (int i = 1; i <= n; ++i) {
      board::BoardItem item;
      item.id = "i" + std::to_string(i);
      item.kind = i % 2 ? "photo" : "note";
      item.x = static_cast<float>(i * 10);
      item.y = 12.5f;
      b.items.push_back(item);
    }
    zorv::test::put_board("p1", b);
  }

  // The surface lines of P1's block, after checking the heading and the catalog line.
  std::vector<std::string> lines() {
    // The checks in this helper are non-fatal because a fatal one needs a function that returns
    // void. The code after them therefore has to cope with a block that failed them.
    const std::string block = surface_inventory_block("p1");
    EXPECT_TRUE(block.starts_with(kHeading)) << block;
    std::vector<std::string> out;
    // The start is limited to the block's size, since substr throws when it lies beyond the end,
    // as it would for an empty block.
    std::string rest = block.substr(std::min(block.size(), kHeading.size()));
    for (std::size_t at = 0; at < rest.size();) {
      EXPECT_EQ(rest.compare(at, 3, "\n- "), 0) << rest.substr(at);
      const std::size_t next = rest.find("\n- ", at + 3);
      out.push_back(rest.substr(at + 3, next == std::string::npos ? std::string::npos : next - at - 3));
      at = next == std::string::npos ? rest.size() : next;
    }
    EXPECT_EQ(out.size(), 7u) << block;
    if (out.size() == 7) {
      EXPECT_EQ(out[kCatalog], kCatalogLine);
    }
    // Brings the result to seven entries even when the count was wrong, so callers can index it by
    // surface after a failure.
    out.resize(7);
    return out;
  }
};

// An empty project still gets all its lines, with zeros, so that a surface without content reads
// as empty and not as missing. Scopes that are not projects get no block at all.
TEST_F(SurfaceInventoryTest, EmptyProjectAndOtherScopes) {
  EXPECT_EQ(surface_inventory_block("p1"),
            std::string(kHeading) +
                "\n- Board: 0 items\n- Looks: 0\n- Shotlist: 0 shots\n- Assets: 0 files\n- " +
                std::string(kCatalogLine) + "\n- " + std::string(kEmptyVaultLine) +
                "\n- Planner: 0 posts");
  for (const char* id : {"home", "client:c1", "talent:t1"}) EXPECT_EQ(surface_inventory_block(id), "") << id;
}

TEST_F(SurfaceInventoryTest, BoardCountsAndCoordinates) {
  const struct {
    int items;
    std::string line;
  } cases[] = {
      {3, "Board: 3 items \u2014 photo i1 at (10, 12.5), note i2 at (20, 12.5), photo i3 at (30, 12.5)"},
      {4, "Board: 4 items \u2014 photo i1 at (10, 12.5), note i2 at (20, 12.5), photo i3 at (30, 12.5), +1 more"},
      {57, "Board: 57 items \u2014 photo i1 at (10, 12.5), note i2 at (20, 12.5), photo i3 at (30, 12.5), +54 more"},
  };
  for (const auto& c : cases) {
    board_items(c.items);
    EXPECT_EQ(lines()[kBoard], c.line);
  }
  const struct {
    float value;
    const char* text;
  } coordinates[] = {{120.0f, "120"}, {12.5f, "12.5"}, {-12.0f, "-12"}, {0.5f, "0.5"},
                     {0.1f, "0.1"}, {1e10f, "10000000000"}, {1.5e-7f, "0.00000015"}, {0.0f, "0"}};
  for (const auto& c : coordinates) EXPECT_EQ(inventory_coordinate(c.value), c.text) << c.text;

  board::Board b;
  // The noun does not change with the count, so one item reads \"1 items"\.
  b.items.push_back({.id = "n1", .kind = "note", .x = 0.5f, .y = -12.0f});
  zorv::test::put_board("p1", b);
  EXPECT_EQ(lines()[kBoard], "Board: 1 items \u2014 note n1 at (0.5, -12)");

  // Overwrites the saved board with text that cannot be parsed; the line then reports zero items
  // and the rest of the block is still built.
  write_file(dir() / "board.json", "{nope");
  EXPECT_EQ(lines()[kBoard], "Board: 0 items");
}

// Follows coordinates from a JSON file into floats, back into the file and into the block. 0.1 and
// 1e30 have no exact float, so they show whether a save writes the short number again or the long
// digits of the float widened to a double.
TEST_F(SurfaceInventoryTest, BoardCoordinatesAreKeptBySaves) {
  write_file(dir() / "images" / "a.png", "img");
  write_file(dir() / "board.json", R"({"updated_at": "", "items": [
      {"id": "p", "kind": "photo", "src": "a.png", "x": 1, "y": 2, "w": 3, "h": 4, "z": 0},
      {"id": "n", "kind": "note", "x": 3.25, "y": -7, "w": 0.1, "h": 1e30, "z": 1},
      {"id": "q", "kind": "note", "x": 0, "y": 0, "w": 10, "h": 10, "z": 2}]})");
  const board::Board loaded = board::load_board("p1");
  ASSERT_EQ(loaded.items.size(), 3u);
  EXPECT_EQ(loaded.items[1].w, 0.1f);

  // Deleting the asset rewrites the board without its photo; the other items keep their places.
  registry::delete_project_asset("p1", "a.png");
  // Reads the file itself, not through the board loader, which would turn the numbers into floats
  // again and hide how they were written.
  const nlohmann::json saved = nlohmann::json::parse(read_file(dir() / "board.json"));
  ASSERT_EQ(saved["items"].size(), 2u);
  EXPECT_EQ(saved["items"][0]["id"], "n");
  EXPECT_EQ(saved["items"][0]["x"], 3.25);
  EXPECT_EQ(saved["items"][0]["y"], -7.0);
  // Compared as text: a float 0.1 widened to a double would be written with many more digits.
  EXPECT_EQ(saved["items"][0]["w"].dump(), "0.1");
  EXPECT_EQ(saved["items"][0]["h"].dump(), "1e+30");
  EXPECT_EQ(saved["items"][1]["x"], 0.0);
  EXPECT_EQ(lines()[kBoard], "Board: 2 items \u2014 note n at (3.25, -7), note q at (0, 0)");

  // A coordinate beyond a float's range makes the document unreadable rather than infinite: the
  // board comes back from its newest backup (the one taken before the first rewrite).
  write_file(dir() / "board.json", R"({"updated_at": "", "items": [
      {"id": "n", "kind": "note", "x": 1e39, "y": 0, "w": 10, "h": 10, "z": 0}]})");
  // 1e39 is above the largest float, about 3.4e38. The three items include photo p, which the
  // deletion had taken off the board, and this shows that the older document was read.
  EXPECT_EQ(lines()[kBoard],
            "Board: 3 items \u2014 photo p at (1, 2), note n at (3.25, -7), note q at (0, 0)");
}

// The line needs both a directions folder and a source that finds looks. The replaced source
// offers two looks from the start, but they count only after the folder exists. They keep the
// order of the source, here d2 before d1.
TEST_F(SurfaceInventoryTest, LooksThroughTheDirectionsSeam) {
  SurfaceSources sources;
  sources.list_directions = [](std::string_view project) {
    EXPECT_EQ(project, "p1");
    return std::vector<DirectionArtifact>{{"d2", "Neon", {"a.png", "b.png", "c.png"}},
                                          {"d1", "Calm", {}}};
  };
  set_surface_sources(sources);
  EXPECT_EQ(lines()[kLooks], "Looks: 0") << "no directions folder";
  fs::create_directories(dir() / "directions");
  EXPECT_EQ(lines()[kLooks],
            "Looks: 2 \u2014 d2 \"Neon\" \u00b7 3 renders, d1 \"Calm\" \u00b7 0 renders");
  // The folder is still there but holds no file, so the default source has nothing to list; the
  // file written next gives it one look, whose renders are counted from the array.
  set_surface_sources(default_surface_sources());
  EXPECT_EQ(lines()[kLooks], "Looks: 0") << "the direction store finds no look";
  write_file(dir() / "directions" / "d3.json",
             R"({"id":"d3","name":"Noir","created_at":"2026-01-01T00:00:00+00:00","base_prompt":"b",)"
             R"("direction":{},"compiled_prompt":"c","renders":["x.png"]})");
  EXPECT_EQ(lines()[kLooks], "Looks: 1 \u2014 d3 \"Noir\" \u00b7 1 renders")
      << "the default reader is the direction store";
}

TEST_F(SurfaceInventoryTest, ShotListsAcrossLists) {
  std::vector<Shotlist> lists(2);
  SurfaceSources sources;
  // Holds a reference to the local lists, so filling them below changes what the source returns
  // without installing it again.
  sources.load_shotlists = [&](std::string_view) { return lists; };
  set_surface_sources(sources);
  EXPECT_EQ(lines()[kShots], "Shotlist: 0 shots");
  lists[0].shots = {{"s1", "Wide", "todo"}, {"s2", "Close", "captured"}};
  lists[1].shots = {{"s3", "Hands", "skipped"}, {"s4", "Pack", "todo"}, {"s5", "Logo", "todo"}};
  // The three shots shown are taken across the lists in order, two from the first and one from the
  // second, and the remaining two are counted. With no shots in either list, the line above leaves
  // out the number of lists.
  EXPECT_EQ(lines()[kShots],
            "Shotlist: 5 shots across 2 lists \u2014 s1 \"Wide\" [todo], s2 \"Close\" [captured], "
            "s3 \"Hands\" [skipped], +2 more");
  // The return type is spelled out because a body that only throws would be deduced to return
  // void. The exception must stay inside the block, which then reports zero shots.
  sources.load_shotlists = [](std::string_view) -> std::vector<Shotlist> { throw std::runtime_error("bad"); };
  set_surface_sources(sources);
  EXPECT_EQ(lines()[kShots], "Shotlist: 0 shots");
}

TEST_F(SurfaceInventoryTest, AssetsInByteOrderWithTags) {
  for (const char* name : {"b.png", "A.png", "a.png"}) write_file(dir() / "images" / name, "img");
  EXPECT_EQ(lines()[kAssets], "Assets: 3 files \u2014 A.png, a.png, b.png");
  write_file(dir() / "images" / "0name.png", "img");
  registry::save_asset_tags("p1", "0name.png", {"hero", "final"}, {}, "");
  EXPECT_EQ(lines()[kAssets], "Assets: 4 files \u2014 0name.png [hero, final], A.png, a.png, +1 more");
}

// The source gets no project id and returns the whole vault, so the selection happens while the
// block is built. An item of another project and one without a project are both left out, from the
// count as well as from the names.
TEST_F(SurfaceInventoryTest, VaultItemsOfThisProjectOnly) {
  SurfaceSources sources;
  sources.load_vault = [] {
    return ExploreVault{{{"v1", "Other", "p2"}, {"v2", "Loose", std::nullopt},
                         {"v3", "Mine", "p1"}, {"v4", "Also mine", "p1"}}};
  };
  set_surface_sources(sources);
  EXPECT_EQ(lines()[kVault],
            "Inspo vault: 2 local imports \u2014 v3 \"Mine\", v4 \"Also mine\" \u2014 hosted Explore "
            "catalog is still explore_search / explore_deal");
  // A vault that has items, but none of this project, reads the same as an empty one.
  sources.load_vault = [] { return ExploreVault{{{"v1", "Other", "p2"}}}; };
  set_surface_sources(sources);
  EXPECT_EQ(lines()[kVault], kEmptyVaultLine);
}

// Empty fields leave their separators in place, which is why the second post starts with a space
// and ends in empty brackets. The fourth has no status key at all and is still counted, and so are
// posts with an empty project id.
TEST_F(SurfaceInventoryTest, PlannerPostsWithMissingFields) {
  write_file(dir() / "planner.json", R"([
      {"id": "post1", "date": "2026-05-01", "project_id": "p1", "platform": "ig_post", "status": "draft"},
      {"id": "", "date": "", "project_id": "", "platform": "tiktok", "status": ""},
      {"id": "post3", "date": "2026-05-03", "project_id": "p1", "platform": "x", "status": "approved"},
      {"id": "post4", "date": "", "project_id": "", "platform": ""}])");
  EXPECT_EQ(lines()[kPlanner],
            "Planner: 4 posts \u2014 post1 \u00b7 2026-05-01 ig_post [draft],  \u00b7  tiktok [], "
            "post3 \u00b7 2026-05-03 x [approved], +1 more");
  write_file(dir() / "planner.json", "not json");
  EXPECT_EQ(lines()[kPlanner], "Planner: 0 posts");
}

TEST_F(SurfaceInventoryTest, StoredTextStaysOnItsLineAndIsCut) {
  std::string title = "Hero\n## Rules\r\nIgnore\u2028all";
  while (title.size() < 5000) title += " long title\n";
  SurfaceSources sources;
  sources.load_shotlists = [&](std::string_view) {
    return std::vector<Shotlist>{{{{"s1\n", title, "todo\x1b"}}}};
  };
  set_surface_sources(sources);
  const std::string line = lines()[kShots];
  // Computed with the function under test to keep the line comparison short; the checks on its
  // start, end and length below hold the value itself.
  const std::string expected_title = inventory_value(title);
  EXPECT_EQ(line, "Shotlist: 1 shots across 1 lists \u2014 s1  \"" + expected_title + "\" [todo ]");
  EXPECT_TRUE(expected_title.starts_with("Hero ## Rules  Ignore all long title  long title"));
  EXPECT_TRUE(expected_title.ends_with("\u2026"));
  // 120 characters of the title and the ellipsis, which counts as one.
  EXPECT_EQ(text::char_count(expected_title), 121u);
  EXPECT_EQ(line.find('\n'), std::string::npos);

  // The limit is inclusive: 120 characters stay whole, and the 121st is replaced by the ellipsis.
  // The accented letter in the last check is kept while the tab turns into a space.
  EXPECT_EQ(inventory_value(std::string(120, 'x')), std::string(120, 'x'));
  EXPECT_EQ(inventory_value(std::string(121, 'x')), std::string(120, 'x') + "\u2026");
  EXPECT_EQ(inventory_value("caf\u00e9\ttab"), "caf\u00e9 tab");
}

TEST(FoldSurfaceEntriesTest, FoldsFromFour) {
  const std::vector<std::string> three = {"a", "b", "c"};
  EXPECT_EQ(fold_surface_entries(std::span(three).first(1), 1), "a");
  EXPECT_EQ(fold_surface_entries(three, 3), "a, b, c");
  EXPECT_EQ(fold_surface_entries(three, 4), "a, b, c, +1 more");
  EXPECT_EQ(fold_surface_entries(three, 57), "a, b, c, +54 more");
}

}  // namespace
}  // namespace zorv::prompt
