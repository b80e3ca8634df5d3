// Asset deletion, the deleted-media ledger and the guarded media installation and hydration.

#include <gtest/gtest.h>

#include "board/board.hpp"
#include "core/error.hpp"
#include "registry/assets_delete.hpp"
#include "registry/hydration.hpp"
#include "registry/sidecars.hpp"
#include "registry/tags.hpp"
#include "registry_test_util.hpp"
#include "support/crash_harness.hpp"
#include "support/board_files.hpp"

namespace zorv::registry {
namespace {

using test::StoreTest;

class DeleteTest : public StoreTest {
 protected:
  fs::path dir() const { return root() / "projects" / "p1"; }
  fs::path image(const std::string& n) const { return dir() / "images" / n; }
  void SetUp() override { fs::create_directories(dir() / "images"); }

  void populate() {
    write_text(image("a.png"), "img");
    write_text(hydration_thumb_path(dir(), "a.png"), "thumb");
    {
      // Markers are saved under the hydration lock. The inner scope releases it before the other
      // stores are written.
      std::lock_guard lock(hydration_mutation_lock());
      save_hydration_markers("p1", {{"a.png", {"m1", 3, "t"}}, {"b.png", {"m2", 1, "t"}}});
    }
    save_asset_tags("p1", "a.png", {"x"}, {}, "d");
    set_asset_rating("p1", "a.png", 4);
    mutate_versions("p1", [](VersionsMap& v) {
      v["a.png"] = {"g", 2};
      v["b.png"] = {"g", 1};
      return true;
    });
    write_text(raw_preview_path(dir(), "a.png"), "jpg");
    user_tags::assign("p1", {"a.png", "b.png"}, "t1", true);
    // Items i1 and n1 name a.png exactly and must go, whatever their kind and although i1 is a
    // client pick. Items i2 and i3 only contain the name, as "a.png.jpg" and "images/a.png", and
    // must stay.
    zorv::test::put_board("p1", board::Board{{{.id = "i1", .kind = "photo", .src = "a.png",
                                            .status = "ok", .client_pick = true},
                                           {.id = "n1", .kind = "note", .src = "a.png"},
                                           {.id = "i2", .kind = "photo", .src = "a.png.jpg"},
                                           {.id = "i3", .kind = "photo", .src = "images/a.png"}}});
  }
  // Reports the decision as the return value and sets ran only if the installer was called. It
  // never clears ran, so the caller has to start it at false.
  static bool install(const std::string& name, bool* ran) {
    return install_media_if_not_deleted("p1", name, std::nullopt, [ran] { *ran = true; });
  }
};

TEST_F(DeleteTest, DeletionRemovesTheAssetAndEverythingThatNamesIt) {
  populate();
  delete_project_asset("p1", "a.png");
  EXPECT_FALSE(fs::exists(image("a.png")));
  EXPECT_FALSE(fs::exists(hydration_thumb_path(dir(), "a.png")));
  EXPECT_FALSE(load_hydration_markers("p1").contains("a.png"));
  EXPECT_TRUE(load_hydration_markers("p1").contains("b.png"));
  EXPECT_TRUE(load_deleted_media("p1").contains("a.png"));
  EXPECT_EQ(load_asset_tags("p1", "a.png"), AssetTags{});
  EXPECT_FALSE(load_ratings("p1").contains("a.png"));
  EXPECT_FALSE(load_versions("p1").contains("a.png"));
  EXPECT_TRUE(load_versions("p1").contains("b.png"));
  EXPECT_FALSE(fs::exists(raw_preview_path(dir(), "a.png")));
  const auto tags = user_tags::load("p1");
  EXPECT_FALSE(tags.assignments.contains("a.png"));
  EXPECT_TRUE(tags.assignments.contains("b.png"));
  const auto b = board::load_board("p1");
  // An assertion and not an expectation, because the next lines index the items. Four items less
  // i1 and n1 leave i2 and i3 in their old order.
  ASSERT_EQ(b.items.size(), 2u);
  EXPECT_EQ(b.items[0].id, "i2");
  EXPECT_EQ(b.items[1].id, "i3");
}

TEST_F(DeleteTest, TheLedgerBlocksSyncButNotTheUser) {
  delete_project_asset("p1", "gone.png");  // no file: still recorded
  const std::string first = load_deleted_media("p1").at("gone.png");
  // Moves the clock so that a second deletion gets a different time. The ledger must then still
  // hold one entry, with the newer value.
  advance(std::chrono::seconds(5));
  delete_project_asset("p1", "gone.png");
  const auto ledger = load_deleted_media("p1");
  EXPECT_EQ(ledger.size(), 1u);
  EXPECT_NE(ledger.at("gone.png"), first);

  bool ran = false;
  // A blocked install is a normal false result, not an error, and the installer must not have run.
  EXPECT_FALSE(install("gone.png", &ran));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(install("other.png", &ran));
  EXPECT_TRUE(ran);
}

TEST_F(DeleteTest, AnUnreadableLedgerIsNeitherIgnoredNorOverwritten) {
  write_text(dir() / "deleted-media.json", "{broken");
  // Plain loading treats a broken ledger as empty, while installing and deleting must throw.
  // Reading it as empty there would bring deleted media back or replace the file with a ledger
  // that lost its entries.
  EXPECT_TRUE(load_deleted_media("p1").empty());
  bool ran = false;
  EXPECT_THROW(install("a.png", &ran), AppError);
  EXPECT_FALSE(ran);
  // The file is present so that the check after the failed delete shows the ledger is read before
  // anything is removed.
  write_text(image("a.png"), "img");
  EXPECT_THROW(delete_project_asset("p1", "a.png"), AppError);
  EXPECT_TRUE(fs::exists(image("a.png")));
  EXPECT_EQ(read_text(dir() / "deleted-media.json"), "{broken");
}

TEST_F(DeleteTest, RefusalsChangeNothing) {
  // Neither a name that climbs out of the folder nor an unknown project may create a folder or a
  // ledger.
  EXPECT_THROW(delete_project_asset("p1", "../x"), AppError);
  EXPECT_THROW(delete_project_asset("nope", "a.png"), AppError);
  EXPECT_FALSE(fs::exists(root() / "projects" / "nope"));
  EXPECT_FALSE(fs::exists(dir() / "deleted-media.json"));
}

TEST_F(DeleteTest, ACrashAtAnyStepNeverLosesTheFileWithoutItsLedgerEntry) {
  zorv::test::CrashSweep sweep;
  sweep.setup = [&] {
    // Starts each run from an empty folder, since the previous run stopped part way and may have
    // left a ledger entry or half of the cleanup.
    fs::remove_all(dir());
    fs::create_directories(dir() / "images");
    populate();
  };
  sweep.operation = [] { delete_project_asset("p1", "a.png"); };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    const bool file = fs::exists(image("a.png"));
    const bool recorded = load_deleted_media("p1").contains("a.png");
    // The entry has to be written before the file is removed. In the other order a crash between
    // the two would leave neither, and a sync could install the asset again.
    EXPECT_TRUE(file || recorded) << "step " << at.step;
    if (at.completed) {
      EXPECT_FALSE(file);
      EXPECT_TRUE(recorded);
    }
  };
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 3u);
}

TEST_F(DeleteTest, HydrationCommitsOnlyTheMediaItDownloaded) {
  write_text(hydration_thumb_path(dir(), "a.png"), "thumb");
  EXPECT_TRUE(install_media_if_not_deleted("p1", "a.png", HydrationMarker{"m1", 3, "t"}, [] {}));
  // A second install of the same name replaces the marker, so m2 is now the current download and a
  // commit for m1 is out of date.
  EXPECT_TRUE(install_media_if_not_deleted("p1", "a.png", HydrationMarker{"m2", 4, "t"}, [] {}));
  EXPECT_EQ(load_hydration_markers("p1").at("a.png").media_id, "m2");

  bool ran = false;
  EXPECT_FALSE(commit_hydration_if_current("p1", "a.png", "m1", [&] { ran = true; }));
  EXPECT_FALSE(ran);
  // The marker is cleared only after the callback succeeds, so a failed copy keeps it and the same
  // commit can be tried again, as the next call does.
  EXPECT_THROW(commit_hydration_if_current("p1", "a.png", "m2",
                                           [] { throw AppError::io(IoKind::Other, "copy"); }),
               AppError);
  EXPECT_TRUE(load_hydration_markers("p1").contains("a.png"));
  EXPECT_TRUE(commit_hydration_if_current("p1", "a.png", "m2", [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(load_hydration_markers("p1").empty());

  delete_project_asset("p1", "b.png");
  EXPECT_FALSE(commit_hydration_if_current("p1", "b.png", "m9", [] {}));
}

TEST_F(DeleteTest, MarkerFilesReadStrictlyPerEntry) {
  const struct {
    const char* text;
    std::size_t entries;
  } cases[] = {
      {R"({"a":{"media_id":"m"}})", 1},
      {R"({"a":{"media_id":"m"},"b":{"size_bytes":1}})", 0},
      {R"({"a":{"media_id":"m","media_id":"n"}})", 0},
      {"[]", 0},
  };
  for (const auto& c : cases) {
    write_text(dir() / "hydration.json", c.text);
    EXPECT_EQ(load_hydration_markers("p1").size(), c.entries) << c.text;
  }
  write_text(dir() / "hydration.json", R"({"a":{"media_id":"m"}})");
  // Only media_id is required; the other two fields fall back to 0 and an empty string.
  EXPECT_EQ(load_hydration_markers("p1").at("a"), (HydrationMarker{"m", 0, ""}));
}

}  // namespace
}  // namespace zorv::registry
