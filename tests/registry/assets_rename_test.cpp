// Renaming an asset carries its metadata and references along, never onto another file.

#include <algorithm>

#include <gtest/gtest.h>

#include "board/board.hpp"
#include "core/error.hpp"
#include "registry/assets_rename.hpp"
#include "registry/sidecars.hpp"
#include "registry/tags.hpp"
#include "support/crash_harness.hpp"
#include "registry_test_util.hpp"
#include "support/board_files.hpp"

namespace zorv::registry {
namespace {

using test::StoreTest;

// Checks two renames that treat a photo's surroundings differently. rename_asset moves the file
// and takes along its rating, version, tag sidecar, user tags, project cover and the src of the
// photo items that used it. rename_board_photo moves the file for one board item and leaves the
// rest on the old name. The fixture seeds project p1 with a.jpg as cover and an empty images
// folder, so a test writes the files it needs first. The derived fixture adds a board, which the
// sweeps reset to repeat one rename with a fault or a kill at different steps.
class RenameTest : public StoreTest {
 protected:
  void SetUp() override {
    Registry r;
    auto p = project("p1", "One");
    p.cover = "a.jpg";
    r.projects.push_back(p);
    put(r);
    fs::create_directories(dir() / "images");
  }
  fs::path dir() const { return root() / "projects" / "p1"; }
  fs::path image(const std::string& n) const { return dir() / "images" / n; }
};

// The cases share one images folder and build on each other: the first takes holiday.jpg, so the
// second gets holiday (2).jpg and the third holiday (3).jpg. Reordering them changes the expected
// names.
TEST_F(RenameTest, NewNamesKeepTheExtensionAndNeverOverwrite) {
  const struct {
    const char* existing;
    const char* new_name;
    const char* final_name;
  } cases[] = {
      {"b.jpg", "holiday", "holiday.jpg"},
      {"c.jpg", "holiday", "holiday (2).jpg"},
      {"d.jpg", "holiday", "holiday (3).jpg"},
      {"noext", "x", "x.png"},
      {"e.jpg", "summer.final", "summer.final.jpg"},
      {"f.jpg", "f", "f.jpg"},
  };
  for (const auto& c : cases) {
    // The file holds its own old name as text, so reading the final name back shows which file
    // ended up there.
    write_text(image(c.existing), c.existing);
    // The old extension is added to the whole new name, so summer.final becomes summer.final.jpg,
    // and noext, having none, gets .png. Renaming f.jpg to f yields f.jpg again, because the
    // file's own name does not count as taken.
    EXPECT_EQ(rename_asset("p1", c.existing, c.new_name), c.final_name);
    EXPECT_EQ(read_text(image(c.final_name)), c.existing);
  }
}

TEST_F(RenameTest, MetadataAndReferencesFollowTheFile) {
  write_text(image("a.jpg"), "img");
  set_asset_rating("p1", "a.jpg", 5);
  mutate_versions("p1", [](VersionsMap& v) {
    v["a.jpg"] = {"g", 1};
    return true;
  });
  save_asset_tags("p1", "a.jpg", {"t"}, {}, "");
  user_tags::assign("p1", {"a.jpg"}, "u1", true);
  // Two photo items share the file and both must follow it. The note carries the same src but is
  // no photo, so its src has to stay a.jpg.
  zorv::test::put_board("p1", board::Board{{{.id = "i1", .kind = "photo", .src = "a.jpg"},
                                         {.id = "i2", .kind = "photo", .src = "a.jpg"},
                                         {.id = "n1", .kind = "note", .src = "a.jpg"}}});
  advance(std::chrono::minutes(1));
  EXPECT_EQ(rename_asset("p1", "a.jpg", "b"), "b.jpg");

  EXPECT_EQ(load_ratings("p1"), (RatingsMap{{"b.jpg", 5}}));
  EXPECT_EQ(load_versions("p1"), (VersionsMap{{"b.jpg", AssetVersion{"g", 1}}}));
  EXPECT_EQ(load_asset_tags("p1", "b.jpg").tags, std::vector<std::string>{"t"});
  // A sidecar left under the old name would hand its tags to the next file called a.jpg.
  EXPECT_FALSE(fs::exists(tag_sidecar_path(dir(), "a.jpg")));
  EXPECT_TRUE(user_tags::load("p1").assignments.contains("b.jpg"));
  const auto b = board::load_board("p1");
  EXPECT_EQ(b.items[0].src, "b.jpg");
  EXPECT_EQ(b.items[1].src, "b.jpg");
  EXPECT_EQ(b.items[2].src, "a.jpg");
  const auto p = on_disk().projects.at(0);
  EXPECT_EQ(p.cover, "b.jpg");
  EXPECT_NE(p.updated_at, "2026-01-01T00:00:00+00:00");
}

// The rating for gone.jpg is set without a file behind it, so metadata moved ahead of the check
// for the source would show up as a changed ratings map.
TEST_F(RenameTest, AMissingSourceOrBadNameChangesNothing) {
  set_asset_rating("p1", "gone.jpg", 3);
  write_text(image("holiday.jpg"), "other");
  try {
    rename_asset("p1", "gone.jpg", "holiday");
    ADD_FAILURE();
  } catch (const AppError& e) {
    ASSERT_TRUE(std::get_if<app_error::Client>(&e.variant()));
  }
  EXPECT_EQ(load_ratings("p1"), (RatingsMap{{"gone.jpg", 3}}));
  write_text(image("a.jpg"), "img");
  // The file exists this time, so the refusal comes from the slash in the name and not from a
  // missing source.
  EXPECT_THROW(rename_asset("p1", "a.jpg", "x/y"), AppError);
  EXPECT_TRUE(fs::exists(image("a.jpg")));
  EXPECT_EQ(on_disk().projects.at(0).cover, "a.jpg");
}

// One board of every kind of item a board photo rename meets.
class BoardPhotoRenameTest : public RenameTest {
 protected:
  static board::BoardItem photo(const char* id, std::optional<std::string> src) {
    return {.id = id, .kind = "photo", .src = std::move(src)};
  }
  // p1 and p2 share a.jpg to show that one item can be renamed alone. p3 has no src, p4 names a
  // file that no case creates, p5 names one without an extension and p6 points out of the images
  // folder. The frame has a src like a photo but must not be treated as one.
  static board::Board starting_board() {
    return {{photo("p1", "a.jpg"), photo("p2", "a.jpg"), photo("p3", std::nullopt),
             photo("p4", "gone.jpg"), photo("p5", "noext"), photo("p6", "../outside.jpg"),
             {.id = "n1", .kind = "note", .text = "old"},
             {.id = "f1", .kind = "frame", .src = "a.jpg"}}};
  }
  // Cases move files, so the folder is emptied first; a leftover holiday.jpg would turn the next
  // expected name into holiday (2).jpg. Ratings, tags and the registry are not restored here.
  void reset(const std::vector<std::string>& files) {
    fs::remove_all(dir() / "images");
    fs::create_directories(dir() / "images");
    for (const auto& f : files) write_text(image(f), f);
    zorv::test::put_board("p1", starting_board());
  }
  // Loads the board anew on each call, so a test sees what was saved. An unknown id records a
  // failure and yields an empty item.
  board::BoardItem item(const std::string& id) const {
    for (const auto& i : board::load_board("p1").items)
      if (i.id == id) return i;
    ADD_FAILURE() << "no item " << id;
    return {};
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir() / "images"))
      out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to compare them with a fixed list. A
    // space sorts before a dot, which puts holiday (2).jpg ahead of holiday.jpg in the expected
    // lists.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A photo's new src is built from the new name and the old extension even where no file moves:
// gone.jpg becomes new.jpg and ../outside.jpg becomes safe.jpg. The note accepts x/y because it
// becomes text there, not a file name.
TEST_F(BoardPhotoRenameTest, RenamesThroughOneItem) {
  using Files = std::vector<std::string>;
  const struct Case {
    const char* what;
    Files before;
    const char* item_id;
    const char* new_name;
    std::optional<std::string> src;   // the item's src afterwards
    std::optional<std::string> text;  // the item's text afterwards
    Files after;
  } cases[] = {
      {"photo moves its file", {"a.jpg"}, "p1", "holiday", "holiday.jpg", {}, {"holiday.jpg"}},
      {"taken name gets a free variant",
       {"a.jpg", "holiday.jpg"}, "p1", "holiday", "holiday (2).jpg", {},
       {"holiday (2).jpg", "holiday.jpg"}},
      {"second variant", {"a.jpg", "holiday.jpg", "holiday (2).jpg"}, "p1", "holiday",
       "holiday (3).jpg", {}, {"holiday (2).jpg", "holiday (3).jpg", "holiday.jpg"}},
      {"same name stays", {"a.jpg"}, "p1", "a", "a.jpg", {}, {"a.jpg"}},
      {"dots in the new name are kept", {"a.jpg"}, "p1", "summer.final", "summer.final.jpg", {},
       {"summer.final.jpg"}},
      {"no extension gives png", {"noext"}, "p5", "x", "x.png", {}, {"x.png"}},
      {"missing file only renames the item", {"a.jpg"}, "p4", "new", "new.jpg", {}, {"a.jpg"}},
      {"photo without src is left alone", {"a.jpg"}, "p3", "y", std::nullopt, {}, {"a.jpg"}},
      {"src outside images moves nothing", {"a.jpg"}, "p6", "safe", "safe.jpg", {}, {"a.jpg"}},
      {"note takes the name as text", {"a.jpg"}, "n1", "x/y", std::nullopt, "x/y", {"a.jpg"}},
      {"other kinds are left alone", {"a.jpg"}, "f1", "z", "a.jpg", {}, {"a.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset(c.before);
    rename_board_photo("p1", c.item_id, c.new_name);
    EXPECT_EQ(item(c.item_id).src, c.src);
    EXPECT_EQ(item(c.item_id).text, c.text);
    EXPECT_EQ(files(), c.after);
    EXPECT_EQ(item("p2").src, "a.jpg") << "only the named item follows";
  }
}

// The p3 case shows that the name is checked even when there is nothing to rename: a photo without
// src is left alone under a valid name, yet .. is still refused. An unknown project gets the same
// 404 and text as an unknown item.
TEST_F(BoardPhotoRenameTest, RefusalsChangeNeitherBoardNorFiles) {
  const struct Case {
    const char* what;
    const char* project;
    const char* item_id;
    const char* new_name;
    int status;  // Client status, or 0 for the path-segment (Io) error
  } cases[] = {
      {"unknown item", "p1", "nope", "x", 404},
      {"unknown project", "nope", "n1", "x", 404},
      {"photo with a path as name", "p1", "p1", "x/y", 0},
      {"photo without src and a bad name", "p1", "p3", "..", 0},
      {"bad item id", "p1", "../p1", "x", 0},
      {"bad project id", "..", "p1", "x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset({"a.jpg"});
    const std::string board_before = read_text(board::board_path(dir()));
    try {
      rename_board_photo(c.project, c.item_id, c.new_name);
      ADD_FAILURE() << "not refused";
    } catch (const AppError& e) {
      if (c.status) {
        const auto* client = std::get_if<app_error::Client>(&e.variant());
        ASSERT_TRUE(client) << e.message();
        EXPECT_EQ(client->status, c.status);
        EXPECT_EQ(client->text, "Board item not found");
      } else {
        EXPECT_TRUE(std::get_if<app_error::Io>(&e.variant())) << e.message();
      }
    }
    EXPECT_EQ(read_text(board::board_path(dir())), board_before);
    EXPECT_EQ(files(), std::vector<std::string>{"a.jpg"});
  }
  // A refused call must not create a folder for the unknown project, neither under projects nor
  // directly under the root.
  EXPECT_FALSE(fs::exists(root() / "projects" / "nope"));
  EXPECT_FALSE(fs::exists(root() / "nope"));
}

// The counterpart of MetadataAndReferencesFollowTheFile: the rating, user tag and cover stay keyed
// to a.jpg although the file is now b.jpg, and the unchanged updated_at shows that the project
// entry was not stamped.
TEST_F(BoardPhotoRenameTest, RatingsTagsAndCoverKeepTheOldName) {
  reset({"a.jpg"});
  set_asset_rating("p1", "a.jpg", 4);
  user_tags::assign("p1", {"a.jpg"}, "u1", true);
  rename_board_photo("p1", "p1", "b");
  EXPECT_EQ(item("p1").src, "b.jpg");
  EXPECT_EQ(load_ratings("p1"), (RatingsMap{{"a.jpg", 4}}));
  EXPECT_TRUE(user_tags::load("p1").assignments.contains("a.jpg"));
  EXPECT_EQ(on_disk().projects.at(0).cover, "a.jpg");
  EXPECT_EQ(on_disk().projects.at(0).updated_at, "2026-01-01T00:00:00+00:00");
}

TEST_F(BoardPhotoRenameTest, AFailedStepLeavesTheFileWhereTheBoardSaysItIs) {
  zorv::test::FaultSweep sweep;
  sweep.setup = [&] { reset({"a.jpg"}); };
  sweep.operation = [] { rename_board_photo("p1", "p1", "holiday"); };
  sweep.check = [&](const zorv::test::FaultPoint& at, const std::optional<AppError>& failure) {
    SCOPED_TRACE("step " + std::to_string(at.step));
    const std::optional<std::string> src = item("p1").src;
    ASSERT_TRUE(src);
    EXPECT_TRUE(fs::exists(image(*src))) << *src;
    EXPECT_EQ(files().size(), 1u);
    // After a failure either name is fine as long as the file on disk matches it. A completed run
    // has to arrive at the new name.
    if (at.completed) {
      EXPECT_FALSE(failure);
      EXPECT_EQ(src, "holiday.jpg");
    }
  };
  // The lower bound keeps the sweep from passing when it reached hardly any step.
  EXPECT_GT(zorv::test::run_fault_sweep(sweep), 2u);
}

// The file move and the board save are one change across kills: after a kill at any step (also
// after a failed one) and the start-up repair, the item names a file that exists, and no photo
// is lost or doubled.
TEST_F(BoardPhotoRenameTest, AKillAtAnyStepLeavesTheItemNamingAnExistingFile) {
  zorv::test::CrashSweep sweep;
  sweep.setup = [&] { reset({"a.jpg"}); };
  sweep.operation = [] { rename_board_photo("p1", "p1", "holiday"); };
  sweep.recover = [](const zorv::test::CrashPoint&) { (void)repair_board_photo_renames(); };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    SCOPED_TRACE("kill at " + std::to_string(at.step) + " after a fault at " +
                 std::to_string(at.fault_step));
    const std::optional<std::string> src = item("p1").src;
    ASSERT_TRUE(src);
    EXPECT_TRUE(fs::exists(image(*src))) << *src;
    EXPECT_EQ(files().size(), 1u);
    EXPECT_FALSE(fs::exists(dir() / ".board-photo-rename.json"));
    // The new name is demanded just for a completed run without an injected fault, where
    // fault_step is 0; otherwise the old name with its old file is an equally valid outcome.
    if (at.completed && at.fault_step == 0) {
      EXPECT_EQ(src, "holiday.jpg");
    }
  };
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 5u);
  EXPECT_GT(zorv::test::run_fault_crash_sweep(sweep), 10u);
}

// Start-up on a root of this build finds the interrupted rename through its mark alone.
TEST_F(BoardPhotoRenameTest, TheMarkedRepairSettlesARenameKilledAtAnyStep) {
  zorv::test::CrashSweep sweep;
  sweep.setup = [&] {
    reset({"a.jpg"});
    (void)repair_marked_board_photo_renames();  // the first start of this build on the root
  };
  sweep.operation = [] { rename_board_photo("p1", "p1", "holiday"); };
  sweep.recover = [](const zorv::test::CrashPoint&) {
    (void)repair_marked_board_photo_renames();
  };
  // Consistency is required here, not a certain name: the item's file exists, it is the sole one
  // and no rename record remains.
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    SCOPED_TRACE("kill at " + std::to_string(at.step) + " after a fault at " +
                 std::to_string(at.fault_step));
    const std::optional<std::string> src = item("p1").src;
    ASSERT_TRUE(src);
    EXPECT_TRUE(fs::exists(image(*src))) << *src;
    EXPECT_EQ(files().size(), 1u);
    EXPECT_FALSE(fs::exists(dir() / ".board-photo-rename.json"));
  };
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 5u);
  EXPECT_GT(zorv::test::run_fault_crash_sweep(sweep), 10u);
}

}  // namespace
}  // namespace zorv::registry
