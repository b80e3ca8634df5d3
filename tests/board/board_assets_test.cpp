// Images placed on the board: stored photos, single and batch placement, grouped placement with
// its frame found again by label, the regrouping of photos already on the board (one write, so a
// failed write keeps every photo), the wires copied with duplicated items, and kills during the
// writes.

#include "board/board_assets.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board_edits.hpp"
#include "core/error.hpp"
#include "json/json.hpp"
#include "support/crash_harness.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_root.hpp"
#include "workspace/images.hpp"

namespace zorv::board::assets_test {
namespace {

namespace fs = std::filesystem;

// Places image files on the board of project p1 in a temporary root, then reads the board back
// with peek_board to compare positions, stacking order and groups. The fixture creates the images
// folder and replaces the upload spawner, so a requested upload ends up as a file name in uploads.
// Tests of refused or empty calls compare the bytes of board.json before and after, which shows
// that nothing was saved. The fault and kill tests hand setup, operation and check callbacks to a
// sweep, which repeats the write and interrupts it at different steps.
std::string png(std::uint32_t w, std::uint32_t h) { return zorv::testing::png_header(w, h); }

// Only client errors show their status and text. Other AppErrors become "error", so the tests
// don't depend on their wording, and exceptions of other types pass through and fail the test.
std::string verdict(const std::function<void()>& run) {
  try {
    run();
    return "ok";
  } catch (const AppError& e) {
    const auto* client = e.get<app_error::Client>();
    return client ? std::to_string(client->status) + " " + client->text : "error";
  }
}

class BoardAssetsTest : public zorv::test::TempRootTest {
 protected:
  void SetUp() override {
    fs::create_directories(images());
    workspace::set_upload_spawner(
        [this](std::string_view, const fs::path& p) { uploads.push_back(p.filename().string()); });
  }
  // The spawner refers to this fixture and its uploads list, so it must be gone before the fixture
  // is destroyed.
  void TearDown() override { workspace::set_upload_spawner({}); }

  fs::path dir() const { return root() / "projects" / "p1"; }
  fs::path images() const { return dir() / "images"; }
  // The default bytes hold no readable image size; photos placed from such files come out as 240
  // by 180 in the tests below.
  void image(const std::string& name, const std::string& bytes = "gif bytes") const {
    std::ofstream(images() / name, std::ios::binary) << bytes;
  }
  std::string file_text() const {
    std::ifstream in(board_path(dir()), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Removes board.json and its backups.
  void reset() const {
    // The images folder stays, so a new round can place the same files on a fresh board.
    for (const auto& e : fs::directory_iterator(dir())) {
      if (e.path().filename().string().starts_with("board.json")) fs::remove(e.path());
    }
  }
  Board put(std::vector<BoardItem> items) {
    // Starting from the board on disk keeps its version and other fields; only the items are
    // replaced.
    Board b = peek_board("p1");
    b.items = std::move(items);
    save_board("p1", b);
    return b;
  }
  // The pointer leads into the board passed in, so it is valid only until that board is changed or
  // assigned again. It is null for an unknown id.
  const BoardItem* item(const Board& b, const std::string& id) const {
    for (const BoardItem& i : b.items) {
      if (i.id == id) return &i;
    }
    return nullptr;
  }

  std::vector<std::string> uploads;
};

TEST_F(BoardAssetsTest, AddBoardPhotoReusesEqualBytesAndStoresDifferentOnes) {
  const std::string bytes = png(1024, 512);
  const BoardItem first = add_board_photo("p1", "shot.png", bytes);
  EXPECT_EQ(first.kind, "photo");
  EXPECT_EQ(first.src, "shot.png");
  EXPECT_EQ(first.id.size(), 8u);
  // The width is 240 and the height follows the picture's proportions: 512 * 240 / 1024 = 120.
  EXPECT_EQ((std::vector<float>{first.x, first.y, first.w, first.h}),
            (std::vector<float>{50, 50, 240, 120}));
  EXPECT_EQ(first.z, 0);
  // The call stores the file and returns an item, but doesn't save a board; putting the item on
  // one is left to the caller.
  EXPECT_FALSE(fs::exists(board_path(dir())));

  const BoardItem again = add_board_photo("p1", "shot.png", bytes);
  EXPECT_EQ(again.src, "shot.png");
  EXPECT_NE(again.id, first.id);
  // The second call found equal bytes under the same name, so the folder still holds one file,
  // while the item got an id of its own.
  EXPECT_EQ(std::distance(fs::directory_iterator(images()), fs::directory_iterator()), 1);

  // The same name with other bytes must not overwrite the stored file, because items already
  // placed may show it. The new file gets another name.
  const BoardItem other = add_board_photo("p1", "shot.png", png(10, 20));
  ASSERT_TRUE(other.src);
  EXPECT_NE(*other.src, "shot.png");
  EXPECT_TRUE(fs::exists(images() / *other.src));
  // A name that leads out of the images folder is refused, not shortened to its last part.
  EXPECT_EQ(verdict([&] { (void)add_board_photo("p1", "../x.png", bytes); }), "error");
}

TEST_F(BoardAssetsTest, AddExistingAssetPlacesFreeAboveEverything) {
  image("a.gif");
  const BoardItem first = add_existing_asset("p1", "a.gif");
  EXPECT_EQ((std::vector<float>{first.x, first.y, first.w, first.h}),
            (std::vector<float>{60, 60, 240, 180}));
  EXPECT_EQ(first.z, 1);
  EXPECT_EQ(uploads, std::vector<std::string>{"a.gif"});

  put({{.id = "n", .kind = "note", .x = 2000, .y = 2000, .w = 100, .h = 100, .z = -5}});
  // The new z is one above the highest on the board, but counted from 0 at least: max(0, -5) + 1 =
  // 1.
  EXPECT_EQ(add_existing_asset("p1", "a.gif").z, 1);

  const std::string before = file_text();
  EXPECT_EQ(verdict([&] { (void)add_existing_asset("p1", "missing.gif"); }), "error");
  EXPECT_EQ(file_text(), before);
}

TEST_F(BoardAssetsTest, AddExistingAssetsSkipsMissingNames) {
  image("a.gif");
  image("b.gif");
  // Once the missing names are skipped nothing is left to place, so there is no save and
  // board.json isn't even created. No upload starts either, although the last argument asks for
  // them.
  EXPECT_TRUE(add_existing_assets("p1", {"x.gif", "y.gif"}, true).empty());
  EXPECT_FALSE(fs::exists(board_path(dir())));

  // The missing name in the middle leaves no gap in the z values: the two photos get 1 and 2. With
  // false as the last argument no uploads start.
  const std::vector<BoardItem> added = add_existing_assets("p1", {"a.gif", "gone.gif", "b.gif"}, false);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].src, "a.gif");
  EXPECT_EQ(added[1].src, "b.gif");
  EXPECT_EQ(added[0].z, 1);
  EXPECT_EQ(added[1].z, 2);
  EXPECT_TRUE(uploads.empty());
  EXPECT_EQ(peek_board("p1").items.size(), 2u);
  // A missing name is skipped, but a name with a path in it fails the whole call, even after a
  // good one.
  EXPECT_EQ(verdict([&] { (void)add_existing_assets("p1", {"a.gif", "../b.gif"}, false); }),
            "error");
}

// Holds the place and stacking order of an item, so that one comparison covers them and leaves out
// ids, texts and groups.
struct Box {
  float x, y, w, h;
  std::int32_t z;
  bool operator==(const Box&) const = default;
};
Box box(const BoardItem& i) { return {i.x, i.y, i.w, i.h, i.z}; }

TEST_F(BoardAssetsTest, GroupedPlacementMakesThenReusesTheFrame) {
  for (const char* n : {"a.gif", "b.gif", "c.gif", "d.gif", "e.gif"}) image(n);
  const std::vector<BoardItem> members =
      add_existing_assets_grouped("p1", {"a.gif", "b.gif", "c.gif", "d.gif"}, "Refs", true);
  ASSERT_EQ(members.size(), 4u);
  Board b = peek_board("p1");
  ASSERT_EQ(b.items.size(), 5u);
  // A copy, because b is assigned again further down and a reference into its items would no
  // longer be valid.
  const BoardItem frame = b.items[0];
  EXPECT_EQ(frame.kind, "frame");
  EXPECT_EQ(frame.text, "Refs");
  // A frame belongs to its own group: its group_id is its own id, and the members carry that same
  // id.
  EXPECT_EQ(frame.group_id, frame.id);
  EXPECT_FALSE(frame.src);
  EXPECT_EQ(box(frame), (Box{60, 60, 592, 508, 1}));
  // Members start 40 to the right of and 60 below the frame's corner, two to a row here, with
  // steps of 240 + 20 = 260 across and 180 + 40 = 220 down. The frame has the lowest z, so it lies
  // under them.
  const std::vector<Box> want = {{100, 120, 240, 180, 2},
                                 {360, 120, 240, 180, 3},
                                 {100, 340, 240, 180, 4},
                                 {360, 340, 240, 180, 5}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(box(members[i]), want[i]) << i;
    EXPECT_EQ(members[i].group_id, frame.id);
  }
  EXPECT_EQ(uploads.size(), 4u);

  // Another letter case and surrounding spaces find the same frame; the new member goes 24
  // below the lowest member (340 + 180) and the frame grows downwards only.
  const std::vector<BoardItem> more = add_existing_assets_grouped("p1", {"e.gif"}, "  rEFS ", false);
  ASSERT_EQ(more.size(), 1u);
  b = peek_board("p1");
  ASSERT_EQ(b.items.size(), 6u);
  EXPECT_EQ(more[0].group_id, frame.id);
  // 520 + 24 = 544 is snapped to 540, while the frame's new height is still reckoned from 544. The
  // z goes on from the highest member, 5.
  EXPECT_EQ(box(more[0]), (Box{100, 540, 240, 180, 6}));
  // needed_h = 204 + 544 + 32 - 60
  EXPECT_EQ(box(*item(b, frame.id)), (Box{60, 60, 592, 720, 1}));
}

TEST_F(BoardAssetsTest, GroupedPlacementEdges) {
  image("a.gif");
  struct Case {
    const char* name;
    std::vector<BoardItem> board;
    std::string label;
    float frame_x;  // < 0: no frame expected
  };
  // The second board holds just a leftover claim frame that ends at 900 + 560 = 1460. It doesn't
  // count as content, so the new frame lands at 60, as on an empty board.
  const std::vector<Case> cases = {
      {"blank label places without a group", {}, "   ", -1},
      {"stale claim frames only", {{.id = "ds-1", .kind = "frame", .x = 900, .w = 560, .h = 360}}, "L", 60},
      // content right edge 333 + 80 = 413, snapped to 420
      {"frame right of content", {{.id = "n", .kind = "note", .x = 233, .w = 100, .h = 100}}, "L", 420},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the frame "L" of the case before would be found again by its label and reused.
    reset();
    // put() saves even an empty list, so it is left out to test a project that has no board.json
    // yet.
    if (!c.board.empty()) put(c.board);
    const std::vector<BoardItem> added = add_existing_assets_grouped("p1", {"a.gif"}, c.label, false);
    ASSERT_EQ(added.size(), 1u);
    const Board b = peek_board("p1");
    const BoardItem* frame = nullptr;
    for (const BoardItem& i : b.items) {
      if (i.kind == "frame" && i.text == "L") frame = &i;
    }
    if (c.frame_x < 0) {
      EXPECT_EQ(frame, nullptr);
      EXPECT_FALSE(added[0].group_id);
    } else {
      ASSERT_NE(frame, nullptr);
      EXPECT_EQ(float(frame->x), c.frame_x);
      EXPECT_EQ(frame->y, 60.0f);
    }
  }
}

TEST_F(BoardAssetsTest, OverlongLabelsAreRefusedBeforeAnythingIsWritten) {
  image("a.gif");
  put({{.id = "p", .kind = "photo", .src = "a.gif", .w = 100, .h = 100}});
  const std::string before = file_text();
  // One byte over the cap. The call at the end of the test, with 240 bytes, shows that the cap
  // itself is allowed.
  const std::string label(241, 'x');
  EXPECT_EQ(verdict([&] { (void)add_existing_assets_grouped("p1", {"a.gif"}, label, true); }),
            "400 label exceeds the 240-byte cap.");
  // A null list of ids stands for the photos of the whole board.
  EXPECT_EQ(verdict([&] { (void)organize_board("p1", nullptr, label); }),
            "400 label exceeds the 240-byte cap.");
  EXPECT_EQ(file_text(), before);
  EXPECT_TRUE(uploads.empty());
  EXPECT_EQ(verdict([&] { (void)organize_board("p1", nullptr, std::string(240, 'x')); }), "ok");
}

TEST_F(BoardAssetsTest, OrganizeBoardRegroupsThePhotosListed) {
  image("a.gif");
  image("b.gif");
  put({{.id = "p1", .kind = "photo", .src = "a.gif", .x = 500, .w = 100, .h = 100},
       {.id = "p2", .kind = "photo", .src = "a.gif", .x = 700, .w = 100, .h = 100},
       {.id = "p3", .kind = "photo", .src = "b.gif", .x = 900, .w = 100, .h = 100},
       {.id = "n", .kind = "note", .w = 100, .h = 100}});
  const std::string before = file_text();
  const std::vector<std::string> none;
  const std::vector<std::string> notes = {"n", "nothing"};
  // An empty list differs from a null one: it selects nothing. Ids of notes and unknown ids select
  // nothing either, and in both cases the board isn't written.
  EXPECT_TRUE(organize_board("p1", &none, "L").empty());
  EXPECT_TRUE(organize_board("p1", &notes, "L").empty());
  EXPECT_EQ(file_text(), before);

  // p2 shows the same file as p1 and goes too; the group holds one item per selected photo.
  const std::vector<std::string> pick = {"p1"};
  const std::vector<std::string> ids = organize_board("p1", &pick, "Moods");
  ASSERT_EQ(ids.size(), 1u);
  const Board b = peek_board("p1");
  // The photos aren't moved but replaced: the old items go, and the returned ids belong to new
  // ones in the group.
  EXPECT_EQ(item(b, "p1"), nullptr);
  EXPECT_EQ(item(b, "p2"), nullptr);
  EXPECT_NE(item(b, "p3"), nullptr);
  const BoardItem* placed = item(b, ids[0]);
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(placed->src, "a.gif");
  ASSERT_TRUE(placed->group_id);
  EXPECT_EQ(item(b, *placed->group_id)->text, "Moods");
  EXPECT_EQ(uploads, std::vector<std::string>{"a.gif"});
}

TEST_F(BoardAssetsTest, AFailedOrganizeWriteKeepsEveryPhoto) {
  image("a.gif");
  image("b.gif");
  const std::vector<BoardItem> old = {
      {.id = "p1", .kind = "photo", .src = "a.gif", .x = 500, .w = 100, .h = 100},
      {.id = "p2", .kind = "photo", .src = "b.gif", .x = 700, .w = 100, .h = 100}};
  zorv::test::FaultSweep sweep;
  sweep.setup = [&] {
    // Each round starts from the same two photos, whatever the round before left on disk.
    reset();
    put(old);
  };
  sweep.operation = [&] { (void)organize_board("p1", nullptr, "L"); };
  sweep.check = [&](const zorv::test::FaultPoint& at, const std::optional<AppError>& failure) {
    SCOPED_TRACE("fault at " + std::to_string(at.step));
    const Board b = peek_board("p1");
    std::vector<std::string> srcs;
    for (const BoardItem& i : b.items) {
      if (i.kind == "photo") srcs.push_back(*i.src);
    }
    // This holds for either outcome, since regrouping keeps the order of the photos. It would
    // catch a board saved between removing the old items and adding the new ones.
    EXPECT_EQ(srcs, (std::vector<std::string>{"a.gif", "b.gif"}));
    // A fault after the board's rename may still report the error: then the board is whole.
    const bool is_old = item(b, "p1") && item(b, "p2") && b.items.size() == 2;
    // The regrouped board has the frame first and then the two photos, which makes three items.
    const bool is_new = b.items.size() == 3 && b.items[0].kind == "frame";
    EXPECT_TRUE(is_old || is_new) << json::to_pretty(b);
    // A reported success must have reached the disk. After a reported error either board will do.
    if (!failure) {
      EXPECT_TRUE(is_new);
    }
  };
  // A sweep that met no steps would pass without having tested a write, so the count is checked
  // too.
  EXPECT_GT(zorv::test::run_fault_sweep(sweep), 1u);
}

TEST_F(BoardAssetsTest, KilledPlacementsReadAsTheOldOrTheNewBoard) {
  image("a.gif");
  image("b.gif");
  const std::vector<BoardItem> old = {
      {.id = "p1", .kind = "photo", .src = "a.gif", .x = 500, .w = 100, .h = 100},
      {.id = "p2", .kind = "photo", .src = "b.gif", .x = 700, .w = 100, .h = 100}};
  struct Op {
    const char* name;
    std::function<void()> run;
    std::size_t new_items;
  };
  // Both operations end with three items, for different reasons: 2 photos + 1 added photo, and 1
  // frame + 2 regrouped photos.
  const std::vector<Op> ops = {
      {"add_existing_asset", [] { (void)add_existing_asset("p1", "a.gif"); }, 3},
      {"organize_board", [] { (void)organize_board("p1", nullptr, "L"); }, 3},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    zorv::test::CrashSweep sweep;
    sweep.setup = [&] {
      reset();
      put(old);
    };
    sweep.operation = op.run;
    // After a kill the board is loaded in the ordinary way, as the next start would do, before the
    // check looks at it.
    sweep.recover = [](const zorv::test::CrashPoint&) { (void)load_board("p1"); };
    sweep.check = [&](const zorv::test::CrashPoint& at) {
      SCOPED_TRACE("kill at " + std::to_string(at.step));
      const Board b = peek_board("p1");
      std::size_t photos = 0;
      for (const BoardItem& i : b.items) photos += i.kind == "photo" ? 1 : 0;
      const bool is_old = b.items.size() == 2 && item(b, "p1") && item(b, "p2");
      // The item count alone would accept a board that had lost a photo, so at least two photos
      // must be there as well.
      const bool is_new = b.items.size() == op.new_items && photos >= 2;
      EXPECT_TRUE(is_old || is_new) << json::to_pretty(b);
      if (at.completed) {
        EXPECT_TRUE(is_new);
      }
    };
    EXPECT_GT(zorv::test::run_crash_sweep(sweep), 2u);
  }
}

TEST(CloneInternalEdges, KeepsOnlyEdgesWithBothEndsDuplicated) {
  const std::vector<BoardEdge> edges = {
      {.id = "e1", .from = "a", .from_port = "out:image", .to = "b", .to_port = "in:image"},
      {.id = "e2", .from = "a", .from_port = "out:text", .to = "c", .to_port = "in:text"},
      {.id = "e3", .from = "b", .from_port = "out:text", .to = "a", .to_port = "in:params"}};
  // The map leads from an original's id to its duplicate's. c has no duplicate, so e2 is dropped;
  // e1 and e3 now join A and B and keep their ports.
  const std::vector<BoardEdge> out = clone_internal_edges(edges, {{"a", "A"}, {"b", "B"}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ((std::vector<std::string>{out[0].from, out[0].from_port, out[0].to, out[0].to_port}),
            (std::vector<std::string>{"A", "out:image", "B", "in:image"}));
  EXPECT_EQ((std::vector<std::string>{out[1].from, out[1].to, out[1].to_port}),
            (std::vector<std::string>{"B", "A", "in:params"}));
  // The copies get new ids, because they would otherwise clash with the originals on the same
  // board.
  EXPECT_EQ(out[0].id.size(), 8u);
  EXPECT_NE(out[0].id, out[1].id);
  EXPECT_NE(out[0].id, "e1");
}

}  // namespace
}  // namespace zorv::board::assets_test
