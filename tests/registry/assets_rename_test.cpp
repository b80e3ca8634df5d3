// Renaming an asset carries its metadata and references along, never onto another file.

#include <gtest/gtest.h>

#include "board/board.hpp"
#include "core/error.hpp"
#include "registry/assets_rename.hpp"
#include "registry/sidecars.hpp"
#include "registry/tags.hpp"
#include "registry_test_util.hpp"

namespace zorv::registry {
namespace {

using test::StoreTest;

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
    write_text(image(c.existing), c.existing);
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
  board::save_board(dir(), board::Board{{{"i1", "photo", "a.jpg", std::nullopt, std::nullopt},
                                         {"i2", "photo", "a.jpg", std::nullopt, std::nullopt},
                                         {"n1", "note", "a.jpg", std::nullopt, std::nullopt}}});
  advance(std::chrono::minutes(1));
  EXPECT_EQ(rename_asset("p1", "a.jpg", "b"), "b.jpg");

  EXPECT_EQ(load_ratings("p1"), (RatingsMap{{"b.jpg", 5}}));
  EXPECT_EQ(load_versions("p1"), (VersionsMap{{"b.jpg", AssetVersion{"g", 1}}}));
  EXPECT_EQ(load_asset_tags("p1", "b.jpg").tags, std::vector<std::string>{"t"});
  EXPECT_FALSE(fs::exists(tag_sidecar_path(dir(), "a.jpg")));
  EXPECT_TRUE(user_tags::load("p1").assignments.contains("b.jpg"));
  const auto b = board::load_board(dir());
  EXPECT_EQ(b.items[0].src, "b.jpg");
  EXPECT_EQ(b.items[1].src, "b.jpg");
  EXPECT_EQ(b.items[2].src, "a.jpg");
  const auto p = on_disk().projects.at(0);
  EXPECT_EQ(p.cover, "b.jpg");
  EXPECT_NE(p.updated_at, "2026-01-01T00:00:00+00:00");
}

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
  EXPECT_THROW(rename_asset("p1", "a.jpg", "x/y"), AppError);
  EXPECT_TRUE(fs::exists(image("a.jpg")));
  EXPECT_EQ(on_disk().projects.at(0).cover, "a.jpg");
}

}  // namespace
}  // namespace zorv::registry
