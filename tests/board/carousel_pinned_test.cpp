// Carousel groups rebuilt from their slides (the frame keeps its place, slides keep their ids,
// missing slides are reported) and renders pinned in the "Latest renders" row (anchoring, known
// files taken once, names that are no plain file of the images folder skipped).

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board_assets.hpp"
#include "board/carousel_groups.hpp"
#include "board/pinned_renders.hpp"
#include "core/error.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_root.hpp"
#include "workspace/images.hpp"

namespace zorv::board::groups_test {
namespace {

namespace fs = std::filesystem;

// The tests need only the pixel size of a file, so a PNG header stands in for a whole image.
std::string png(std::uint32_t w, std::uint32_t h) { return zorv::testing::png_header(w, h); }

// Place, size and z of an item in one value. The defaulted comparison is exact, with no tolerance
// for floats.
struct Box {
  float x, y, w, h;
  std::int32_t z;
  bool operator==(const Box&) const = default;
};
Box box(const BoardItem& i) { return {i.x, i.y, i.w, i.h, i.z}; }

class BoardGroupsTest : public zorv::test::TempRootTest {
 protected:
  // Swaps the upload spawner for one that only notes the file name, so that placing slides starts
  // no upload and the test can count the requests.
  void SetUp() override {
    fs::create_directories(images());
    workspace::set_upload_spawner(
        [this](std::string_view, const fs::path& p) { uploads.push_back(p.filename().string()); });
  }
  // The spawner captures this fixture, so it has to be cleared before the fixture goes away.
  void TearDown() override { workspace::set_upload_spawner({}); }
  fs::path dir() const { return root() / "projects" / "p1"; }
  fs::path images() const { return dir() / "images"; }
  void image(const std::string& name, const std::string& bytes) const {
    std::ofstream(images() / name, std::ios::binary) << bytes;
  }
  std::string file_text() const {
    std::ifstream in(board_path(dir()), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // The pointer leads into b.items and is void once that board is reassigned or its items change;
  // null means no such item.
  const BoardItem* find(const Board& b, const std::string& id) const {
    for (const BoardItem& i : b.items) {
      if (i.id == id) return &i;
    }
    return nullptr;
  }
  std::vector<std::string> uploads;
};

TEST_F(BoardGroupsTest, CarouselPlacedMovedAndShrunk) {
  for (const char* n : {"s1.png", "s2.png", "s3.png"}) image(n, png(1080, 1350));
  const std::vector<CarouselSlide> slides = {{"a", "s1.png"}, {"b", "s2.png"}, {"c", "s3.png"}};
  // The title is blank, so the frame gets the text "Carousel".
  CarouselPlacement first = sync_carousel_assets_grouped("p1", "k1", "  ", slides);
  EXPECT_TRUE(first.missing.empty());
  ASSERT_EQ(first.placed.size(), 3u);
  Board b = peek_board("p1");
  const BoardItem* frame = find(b, "carousel-k1");
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->text, "Carousel");
  EXPECT_EQ(frame->group_id, "carousel-k1");
  // Each slide takes 216 of width, 192 plus a gap of 24, and 64 is added: 3 * 216 + 64 = 712.
  EXPECT_EQ(box(*frame), (Box{60, 60, 712, 364, 1}));
  // A 1080 by 1350 image at height 240 is 192 wide. Slides start 32 right of and 68 below the
  // frame's corner, step by 216, and take the z values straight after the frame's.
  const std::vector<Box> want = {
      {92, 128, 192, 240, 2}, {308, 128, 192, 240, 3}, {524, 128, 192, 240, 4}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(box(first.placed[i]), want[i]) << i;
    EXPECT_EQ(first.placed[i].group_id, "carousel-k1");
  }
  EXPECT_EQ(first.placed[1].id, "carousel-k1-slide-b");
  EXPECT_EQ(uploads.size(), 3u);

  // The user moves the frame; a hand-made item with the slide prefix goes too.
  for (BoardItem& i : b.items) {
    if (i.id == "carousel-k1") {
      i.x = 500;
      i.y = 400;
      i.z = 7;
    }
  }
  // It has no group_id, so only its id ties it to the carousel, and that is enough for the next
  // sync to remove it.
  b.items.push_back({.id = "carousel-k1-slide-zz", .kind = "note", .w = 50, .h = 50});
  save_board("p1", b);
  const CarouselPlacement again = sync_carousel_assets_grouped(
      "p1", "k1", "Launch", {{"a", "s1.png"}, {"c", "s3.png"}, {"d", "nope.png"}});
  // Missing slides are reported by slide id, not by file name.
  EXPECT_EQ(again.missing, std::vector<std::string>{"d"});
  ASSERT_EQ(again.placed.size(), 2u);
  EXPECT_EQ(again.placed[0].id, first.placed[0].id);
  // Slides follow the moved frame: 500 + 32 = 532 and 400 + 68 = 468, with z 8 and 9 after its 7.
  // Slide c closes the place that b left, at 532 + 216 = 748.
  EXPECT_EQ(box(again.placed[0]), (Box{532, 468, 192, 240, 8}));
  EXPECT_EQ(box(again.placed[1]), (Box{748, 468, 192, 240, 9}));
  b = peek_board("p1");
  // The place and z set by the user stay; only the width shrinks, to 2 * 216 + 64 = 496.
  EXPECT_EQ(box(*find(b, "carousel-k1")), (Box{500, 400, 496, 364, 7}));
  EXPECT_EQ(find(b, "carousel-k1")->text, "Launch");
  EXPECT_EQ(find(b, "carousel-k1-slide-zz"), nullptr);
  EXPECT_EQ(find(b, "carousel-k1-slide-b"), nullptr);
  EXPECT_EQ(b.items.size(), 3u);
}

TEST_F(BoardGroupsTest, CarouselWithoutSlideFiles) {
  image("s1.png", png(100, 100));
  // No group on the board: nothing is written.
  CarouselPlacement none = sync_carousel_assets_grouped("p1", "k1", "T", {{"a", "x.png"}});
  EXPECT_EQ(none.missing, std::vector<std::string>{"a"});
  EXPECT_FALSE(fs::exists(board_path(dir())));

  (void)sync_carousel_assets_grouped("p1", "k1", "T", {{"a", "s1.png"}});
  // Now a group exists, and with no slide file left the sync removes the frame as well as the
  // slides.
  const CarouselPlacement gone =
      sync_carousel_assets_grouped("p1", "k1", "T", {{"a", "x.png"}, {"b", "y.png"}});
  EXPECT_EQ(gone.missing, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(peek_board("p1").items.empty());

  const std::string before = file_text();
  // Each row spoils one argument: the carousel id, the slide id, the file name, and a title of 241
  // bytes.
  for (const auto& [carousel, slide, file, title] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"../k", "a", "s1.png", "T"},
           {"k1", "a/b", "s1.png", "T"},
           {"k1", "a", "../s1.png", "T"},
           {"k1", "a", "s1.png", std::string(241, 't')}}) {
    EXPECT_THROW(sync_carousel_assets_grouped("p1", carousel, title, {{slide, file}}), AppError);
  }
  EXPECT_EQ(file_text(), before);
}

TEST_F(BoardGroupsTest, RendersPinInARow) {
  image("r1.png", png(1024, 1024));
  image("r2.png", png(1024, 1024));
  image("r3.png", png(1024, 1024));
  EXPECT_EQ(pin_saved_renders("p1", {}), 0u);
  EXPECT_FALSE(fs::exists(board_path(dir())));

  EXPECT_EQ(pin_saved_renders("p1", {"r1.png", "r2.png"}), 2u);
  Board b = peek_board("p1");
  ASSERT_EQ(b.items.size(), 2u);
  EXPECT_EQ(box(b.items[0]), (Box{60, 60, 240, 240, 1}));
  // Renders in one call stand 16 apart: 60 + 240 + 16 = 316.
  EXPECT_EQ(box(b.items[1]), (Box{316, 60, 240, 240, 2}));
  ASSERT_TRUE(b.items[0].group_id);
  const std::string group = *b.items[0].group_id;
  EXPECT_EQ(b.groups.at(group), "blue");
  EXPECT_EQ(b.group_meta.at(group).title, "Latest renders");
  EXPECT_EQ(b.group_meta.at(group).title_size, "m");

  EXPECT_EQ(pin_saved_renders("p1", {"r3.png"}), 1u);
  b = peek_board("p1");
  // A later call leaves 40 after the row's right edge instead: 316 + 240 + 40 = 596.
  EXPECT_EQ(box(b.items[2]), (Box{596, 60, 240, 240, 3}));

  // Known files add nothing and write nothing; paths and missing names are never read.
  const std::string before = file_text();
  fs::create_directories(dir() / "secret");
  // A real image outside the images folder, so that the name and not a missing file is what keeps
  // it off the board.
  std::ofstream(dir() / "secret" / "x.png", std::ios::binary) << png(10, 10);
  EXPECT_EQ(pin_saved_renders("p1", {"r1.png", "../secret/x.png", "..", "missing.png"}), 0u);
  EXPECT_EQ(file_text(), before);
}

TEST_F(BoardGroupsTest, RendersGroupAnchoring) {
  struct Case {
    const char* name;
    Board board;
    std::vector<RenderImage> renders;
    std::vector<Box> want;  // the appended items
  };
  Board reused;
  reused.group_meta["g"] = types::GroupMeta{.title = "  LATEST Renders "};
  // The new row starts 40 right of "m" at its y, and z goes on from its 4. The far note is outside
  // the group and affects neither.
  reused.items = {{.id = "m", .kind = "photo", .src = "old.png", .x = 100, .y = 30, .w = 200, .h = 100, .z = 4, .group_id = "g"},
                  {.id = "far", .kind = "note", .x = 5000, .y = -900, .w = 100, .h = 100, .z = -3}};
  Board plain;
  // Without a group the whole board counts: the right edge 900 + 40 gives x 940, the topmost y is
  // -50, and the highest z, -2, gives -1.
  plain.items = {{.id = "a", .kind = "note", .x = 700, .y = 10, .w = 200, .h = 100, .z = -2},
                 {.id = "b", .kind = "note", .x = 0, .y = -50, .w = 100, .h = 100, .z = -5}};
  // old.png is already in the group and adds nothing, while n.png, listed twice in one call, is
  // appended twice.
  const std::vector<Case> cases = {
      {"no group: right of the board at its topmost item", plain,
       {{"n.png", 800, 600}}, {{940, -50, 240, 180, -1}}},
      {"a group titled in other case and spaces is reused", reused,
       {{"old.png", 10, 10}, {"n.png", 800, 600}, {"n.png", 800, 600}},
       {{340, 30, 240, 180, 5}, {596, 30, 240, 180, 6}}},
  };
  // A copy, since the call below changes the board it is given.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = c.board.items.size();
    ASSERT_EQ(pin_renders_into_group(c.board, c.renders), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(box(c.board.items[before + i]), c.want[i]) << i;
    }
  }
  EXPECT_EQ(pin_renders_into_group(reused, {}), 0u);
  EXPECT_EQ(reused.group_meta.size(), 1u);
}

}  // namespace
}  // namespace zorv::board::groups_test
