// Asset sidecars (ratings, versions, tag sidecars, RAW previews) and the asset listing.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "board/board.hpp"
#include "core/error.hpp"
#include "registry/assets.hpp"
#include "registry/hydration.hpp"
#include "registry/sidecars.hpp"
#include "registry_test_util.hpp"
#include "support/board_files.hpp"

namespace zorv::registry {
namespace {

using test::StoreTest;

// Checks what is stored beside a project's images and how the asset listing joins it into rows.
// Ratings and versions are one JSON map per project, while tags are one file per image. The
// readers turn missing or unreadable data into empty results, but the writers refuse to replace a
// map they cannot read. The listing tests then lay down files, sidecars, hydration markers and a
// board, and look at the rows that list_project_assets makes of them.
class SidecarTest : public StoreTest {
 protected:
  fs::path dir() const { return root() / "projects" / "p1"; }
  void SetUp() override { fs::create_directories(dir() / "images"); }
  // Gives no value when f returns normally, the status for a Client error and 0 for another
  // AppError, so a comparison with 400 fails in both wrong cases. Other exceptions pass through.
  static std::optional<std::uint16_t> client_status(const std::function<void()>& f) {
    try {
      f();
    } catch (const AppError& e) {
      if (auto* c = std::get_if<app_error::Client>(&e.variant())) return c->status;
      return 0;
    }
    return std::nullopt;
  }
};

// Ratings run from 1 to 5. A refused one does not even create ratings.json, while clearing a
// rating that was not set writes an empty map.
TEST_F(SidecarTest, RatingsAreCheckedSetAndCleared) {
  for (std::int64_t bad : {0, 6, -1}) {
    EXPECT_EQ(client_status([&] { set_asset_rating("p1", "a.png", bad); }), 400) << bad;
  }
  EXPECT_FALSE(fs::exists(dir() / "ratings.json"));
  set_asset_rating("p1", "a.png", std::nullopt);
  EXPECT_EQ(read_text(dir() / "ratings.json"), "{}");
  set_asset_rating("p1", "a.png", 1);
  set_asset_rating("p1", "b.png", 5);
  set_asset_rating("p1", "a.png", 3);
  EXPECT_EQ(load_ratings("p1"), (RatingsMap{{"a.png", 3}, {"b.png", 5}}));
  set_asset_rating("p1", "a.png", std::nullopt);
  EXPECT_EQ(load_ratings("p1"), (RatingsMap{{"b.png", 5}}));
  EXPECT_THROW(set_asset_rating("p1", "x/y.png", 2), AppError);
}

TEST_F(SidecarTest, UnreadableMapsReadEmptyButAreNeverOverwritten) {
  const struct {
    const char* file;
    const char* text;
  } cases[] = {
      {"ratings.json", "[1,2]"},
      {"ratings.json", "{broken"},
      {"versions.json", R"({"a.png":{"group":"g"}})"},
  };
  for (const auto& c : cases) {
    write_text(dir() / c.file, c.text);
    EXPECT_TRUE(load_ratings("p1").empty());
    EXPECT_TRUE(load_versions("p1").empty());
    if (std::string(c.file) == "ratings.json") {
      EXPECT_THROW(set_asset_rating("p1", "a.png", 2), AppError) << c.text;
    } else {
      EXPECT_THROW(mutate_versions("p1", [](VersionsMap&) { return true; }), AppError);
    }
    // The bytes stay as they were, so a map that cannot be read is not wiped by the next change.
    EXPECT_EQ(read_text(dir() / c.file), c.text);
    fs::remove(dir() / c.file);
  }
  // An unknown key is ignored, whereas the entry above that lacked its number made the whole map
  // read as empty.
  write_text(dir() / "versions.json", R"({"a.png":{"group":"g","no":2,"extra":true}})");
  EXPECT_EQ(load_versions("p1"), (VersionsMap{{"a.png", AssetVersion{"g", 2}}}));
}

// Setting a rating changes one entry of a shared file. If two threads started from the same old
// map, the later write would drop the other's entry and fewer than 6 * 8 = 48 names would remain.
TEST_F(SidecarTest, ConcurrentRatingChangesLoseNothing) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kPerThread; ++i) {
        // An exception that leaves a thread function ends the whole process, so failures are
        // counted and checked after the join.
        try {
          set_asset_rating("p1", "f" + std::to_string(t) + "_" + std::to_string(i) + ".png",
                           1 + (i % 5));
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(load_ratings("p1").size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST_F(SidecarTest, TagSidecarsReadLenientlyAndFallBackToTheOlderName) {
  write_text(dir() / ".tags" / "photo.json", R"({"tags":["old"]})");
  // With no photo.jpg.json present, an older name is tried, made of the part just before the last
  // extension: photo.json for photo.jpg, and b.json for a.b.jpg.
  EXPECT_EQ(load_asset_tags("p1", "photo.jpg").tags, std::vector<std::string>{"old"});
  write_text(dir() / ".tags" / "b.json", R"({"tags":["older-b"]})");
  EXPECT_EQ(load_asset_tags("p1", "a.b.jpg").tags, std::vector<std::string>{"older-b"});

  // The full name now wins over photo.json, which still exists. Values of the wrong type are
  // dropped one by one: 3 leaves the tag list, the string gives no colors and the number gives no
  // description.
  write_text(dir() / ".tags" / "photo.jpg.json",
             R"({"tags":["a",3,"b"],"colors":"red","description":7})");
  const AssetTags t = load_asset_tags("p1", "photo.jpg");
  EXPECT_EQ(t.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(t.colors.empty());
  EXPECT_FALSE(t.description);

  // A path in the name reads as no tags, but saving under it is an error.
  EXPECT_EQ(load_tags(dir() / ".tags", "a/b.png"), AssetTags{});
  for (const char* bad : {"a/b.png", "user-tags", ".."}) {
    try {
      save_asset_tags("p1", bad, {}, {}, "");
      ADD_FAILURE() << bad;
    } catch (const AppError& e) {
      EXPECT_NE(std::string(e.what()).find("Invalid asset filename: "), std::string::npos);
    }
  }
}

TEST_F(SidecarTest, SavedTagsRoundTripAndMakeTheDescription) {
  save_asset_tags("p1", "p.jpg", {"film", "grain"}, {"#fff"}, " Warm street portrait ");
  // Compares the exact file text: keys in alphabetical order, two spaces of indent, no newline at
  // the end, and the description with its outer spaces kept. They are trimmed when
  // asset_description builds its text.
  EXPECT_EQ(read_text(dir() / ".tags" / "p.jpg.json"),
            "{\n  \"colors\": [\n    \"#fff\"\n  ],\n  \"description\": \" Warm street portrait \",\n"
            "  \"tags\": [\n    \"film\",\n    \"grain\"\n  ]\n}");
  EXPECT_EQ(asset_description("p1", "p.jpg"), "Warm street portrait \u2014 style: film, grain");
  save_asset_tags("p1", "p.jpg", {"film", "grain"}, {}, "");
  EXPECT_EQ(asset_description("p1", "p.jpg"), "style: film, grain");
  save_asset_tags("p1", "p.jpg", {}, {}, "   ");
  EXPECT_EQ(asset_description("p1", "p.jpg"), std::nullopt);
}

// The extension is matched without regard to case, and the name needs something before its dot, so
// dng and .dng are not raw. The preview path adds .jpg to the full name, so files that differ just
// in extension get separate previews.
TEST_F(SidecarTest, RawNamesAndPreviewPaths) {
  const struct {
    const char* name;
    bool raw;
  } cases[] = {{"IMG_1.CR3", true}, {"x.dng", true}, {"a.ArW", true}, {"x.cr2", false},
               {"dng", false},      {".dng", false}, {"x.nef", true}};
  for (const auto& c : cases) EXPECT_EQ(is_raw_filename(c.name), c.raw) << c.name;
  EXPECT_EQ(raw_preview_path("/p", "IMG_1.NEF"), fs::path("/p/.raw-previews/IMG_1.NEF.jpg"));
  EXPECT_EQ(raw_preview_path_for("p1", "a.dng"), dir() / ".raw-previews" / "a.dng.jpg");
}

TEST_F(SidecarTest, ReadersOfAnUnknownProjectCreateNoFolder) {
  EXPECT_TRUE(load_ratings("nope").empty());
  EXPECT_TRUE(load_versions("nope").empty());
  EXPECT_EQ(load_asset_tags("nope", "a.png"), AssetTags{});
  EXPECT_TRUE(load_hydration_markers("nope").empty());
  EXPECT_TRUE(list_project_assets("nope").empty());
  EXPECT_FALSE(fs::exists(root() / "projects" / "nope"));
}

class ListingTest : public SidecarTest {
 protected:
  void file(const std::string& name, std::string_view bytes = "xx") {
    write_text(dir() / "images" / name, bytes);
  }
  // Points into rows, so the result is valid while that vector lives unchanged; null means that
  // the file is not listed.
  static const types::AssetEntry* row(const std::vector<types::AssetEntry>& rows,
                                      std::string_view filename) {
    for (const auto& r : rows) {
      if (r.filename == filename) return &r;
    }
    return nullptr;
  }
};

TEST_F(ListingTest, LocalFilesCarryOriginRawAndSidecars) {
  file("cover.jpg");
  file("render_1.png");
  file("a.png", "12345");
  file("IMG.CR3");
  file(".DS_Store");
  file(".tmpQ7x2Ab");  // a write cut short by a crash: no asset
  fs::create_directories(dir() / "images" / "sub");
  write_text(raw_preview_path(dir(), "IMG.CR3"), "jpg");
  set_asset_rating("p1", "a.png", 4);
  save_asset_tags("p1", "a.png", {"t"}, {"c"}, "d");
  mutate_versions("p1", [](VersionsMap& v) {
    v["a.png"] = AssetVersion{"g", 2};
    return true;
  });

  const auto rows = list_project_assets("p1");
  // The five are cover.jpg, render_1.png, a.png, IMG.CR3 and .DS_Store; the subfolder and the .tmp
  // file are left out.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(row(rows, "cover.jpg")->origin, "cover");
  EXPECT_EQ(row(rows, "render_1.png")->origin, "render");
  EXPECT_EQ(row(rows, ".DS_Store")->name, "");
  EXPECT_EQ(row(rows, ".tmpQ7x2Ab"), nullptr);
  const auto* a = row(rows, "a.png");
  EXPECT_EQ(a->name, "a");
  EXPECT_EQ(a->origin, "uploaded");
  EXPECT_EQ(a->size_bytes, 5u);
  EXPECT_EQ(a->rating, 4);
  EXPECT_EQ(a->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(a->description, "d");
  EXPECT_EQ(a->version_group_id, "g");
  EXPECT_EQ(a->version_no, 2);
  EXPECT_TRUE(a->modified_ms.has_value());
  EXPECT_FALSE(a->raw);
  EXPECT_FALSE(a->hydrated);
  const auto* raw = row(rows, "IMG.CR3");
  EXPECT_EQ(raw->raw, true);
  EXPECT_EQ(raw->raw_preview, (dir() / ".raw-previews" / "IMG.CR3.jpg").string());
}

TEST_F(ListingTest, MarkersWithoutAFileBecomePlaceholders) {
  {
    // Held while the markers are saved; the block ends before the listing, so the lock is free
    // again by then.
    std::lock_guard lock(hydration_mutation_lock());
    save_hydration_markers("p1", {{"a.png", {"m1", 42, "t"}}, {"b.png", {"m2", 7, "t"}}});
  }
  file("b.png");
  const auto rows = list_project_assets("p1");
  ASSERT_EQ(rows.size(), 2u);
  // The file on disk comes before the placeholder, although a.png sorts first by name. The marker
  // for b.png adds no second row, since its file is present.
  EXPECT_EQ(rows[0].filename, "b.png");
  EXPECT_FALSE(rows[0].hydrated);
  const auto* a = row(rows, "a.png");
  EXPECT_EQ(a->hydrated, false);
  EXPECT_EQ(a->size_bytes, 42u);
  EXPECT_EQ(a->path, (dir() / ".hydration-thumbs" / "a.png.jpg").string());
  EXPECT_FALSE(a->modified_ms);
}

TEST_F(ListingTest, TheBoardJoinAndTheStackApproval) {
  file("a.png");
  file("v1.png");
  file("v2.png");
  file("cover.png");
  // Both files share group g, but the board has an item for v1.png alone. v2.png must therefore
  // take its approval and client pick from the group, without a board_item_id of its own.
  mutate_versions("p1", [](VersionsMap& v) {
    v["v1.png"] = AssetVersion{"g", 1};
    v["v2.png"] = AssetVersion{"g", 2};
    return true;
  });
  zorv::test::put_board("p1", board::Board{{
                               {.id = "n1", .kind = "note", .src = "a.png", .status = "rejected", .client_pick = false},
                               {.id = "i1", .kind = "photo", .src = "a.png", .status = "maybe"},
                               {.id = "i2", .kind = "photo", .src = "a.png", .status = "approved", .client_pick = true},
                               {.id = "i3", .kind = "photo", .src = "v1.png", .status = "approved", .client_pick = true},
                               {.id = "i4", .kind = "photo", .src = "cover.png"},
                               {.id = "i5", .kind = "photo", .src = "gone.png", .status = "approved", .client_pick = true},
                           }});
  const auto rows = list_project_assets("p1");
  // gone.png is on the board but not on disk, so it gets no row. Of the two photo items for a.png
  // the row takes the approved i2, and the rejected note does not count.
  ASSERT_EQ(rows.size(), 4u);
  const auto* a = row(rows, "a.png");
  EXPECT_EQ(a->board_item_id, "i2");
  EXPECT_EQ(a->status, "approved");
  EXPECT_EQ(a->origin, "board");
  // A board item does not override this origin, although it turns that of a.png into board.
  EXPECT_EQ(row(rows, "cover.png")->origin, "cover");
  const auto* v2 = row(rows, "v2.png");
  EXPECT_FALSE(v2->board_item_id);
  EXPECT_EQ(v2->status, "approved");
  EXPECT_EQ(v2->client_pick, true);
}

TEST_F(ListingTest, AnUnparsableBoardListsWithoutBoardDataAndIsQuarantined) {
  file("a.png");
  write_text(board::board_path(dir()), "{nope");
  const auto rows = list_project_assets("p1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].board_item_id);
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(root() / ".quarantine" / "projects" / "p1")) {
    // A .txt file beside the kept copy is skipped; exactly one copy with the unparsable bytes must
    // be there, so the board's content is not lost.
    if (e.path().extension() != ".txt") kept.push_back(read_text(e.path()));
  }
  EXPECT_EQ(kept, std::vector<std::string>{"{nope"});
}

}  // namespace
}  // namespace zorv::registry
