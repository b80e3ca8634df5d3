// The light listing of file names and tags against the full asset listing.

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "registry/assets.hpp"
#include "registry/hydration.hpp"
#include "registry/sidecars.hpp"
#include "registry_test_util.hpp"

namespace zorv::registry {
namespace {

class AssetTagListingTest : public test::StoreTest {
 protected:
  fs::path dir() const { return root() / "projects" / "p1"; }
};

TEST_F(AssetTagListingTest, SameRowsAsTheFullListing) {
  write_text(dir() / "images" / "a.png", "img");
  write_text(dir() / "images" / "photo.jpg", "img");
  write_text(dir() / "images" / "x.b.jpg", "img");
  write_text(dir() / "images" / ".tmpAb12Cd", "half-written");
  fs::create_symlink(dir() / "images" / "a.png", dir() / "images" / "link.png");
  fs::create_directories(dir() / "images" / "folder.png");
  save_asset_tags("p1", "a.png", {"hero", "final"}, {}, "");
  write_text(dir() / ".tags" / "photo.json", R"({"tags":["old"]})");  // the older sidecar name
  write_text(dir() / ".tags" / "b.json", R"({"tags":["older-b"]})");
  {
    std::lock_guard lock(hydration_mutation_lock());
    save_hydration_markers("p1", {{"remote.png", {"m1", 3, "t"}}, {"a.png", {"m2", 1, "t"}}});
  }
  save_asset_tags("p1", "remote.png", {"synced"}, {}, "");
  const auto full = list_project_assets("p1");
  const auto light = list_project_asset_tags("p1");
  ASSERT_EQ(light.size(), full.size());
  ASSERT_EQ(full.size(), 5u);
  for (std::size_t i = 0; i < full.size(); ++i) {
    EXPECT_EQ(light[i].filename, full[i].filename) << i;
    EXPECT_EQ(light[i].tags, full[i].tags) << full[i].filename;
  }
  EXPECT_EQ(full.back().filename, "remote.png");
  EXPECT_EQ(full.back().tags, std::vector<std::string>{"synced"});

  // A board that cannot be read (a folder in its place) fails the full listing, not the light
  // one.
  fs::create_directories(dir() / "board.json");
  EXPECT_THROW(list_project_assets("p1"), AppError);
  EXPECT_EQ(list_project_asset_tags("p1").size(), 5u);
}

}  // namespace
}  // namespace zorv::registry
