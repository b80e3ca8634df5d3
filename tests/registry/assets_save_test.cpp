// Saving a produced image into a project's "images" folder.

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "registry/assets_delete.hpp"
#include "registry/assets_save.hpp"
#include "registry/neighbours.hpp"
#include "registry/recording_neighbours.hpp"
#include "registry_test_util.hpp"
#include "workspace/images.hpp"

namespace zorv::registry {
namespace {

using test::StoreTest;

class SaveTest : public StoreTest {
 protected:
  void SetUp() override { fs::create_directories(images()); }
  fs::path images() const { return root() / "projects" / "p1" / "images"; }
  static std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
};

TEST_F(SaveTest, NamesAreFilteredAndFilesReplaced) {
  const struct {
    const char* requested;
    const char* stored;
  } cases[] = {{"My Render (1).png", "MyRender1.png"}, {"s\u00e9ance_01.jpg", "sance_01.jpg"}};
  for (const auto& c : cases) {
    const std::size_t uploads = test::recorded_uploads().size();
    EXPECT_EQ(save_asset_with_name("p1", c.requested, bytes("one")), (images() / c.stored).string());
    EXPECT_EQ(test::recorded_uploads().size(), uploads + 1);
  }
  save_asset_with_name("p1", "MyRender1.png", bytes("two"));
  EXPECT_EQ(read_text(images() / "MyRender1.png"), "two");
  for (const char* bad : {"()", "..", "a/b.png"}) {
    EXPECT_THROW(save_asset_with_name("p1", bad, bytes("x")), AppError) << bad;
  }
}

TEST_F(SaveTest, ADeletedNameCanBeSavedAgain) {
  save_asset_with_name("p1", "a.png", bytes("one"));
  delete_project_asset("p1", "a.png");
  save_asset_with_name("p1", "a.png", bytes("two"));
  EXPECT_EQ(read_text(images() / "a.png"), "two");
}

TEST_F(SaveTest, ImagesTheWorkspaceIntakeStoresReachTheMediaUpload) {
  route_image_intake_uploads();
  const std::size_t uploads = test::recorded_uploads().size();
  auto stored = workspace::save_image("p1", "intake.png", "png bytes");
  workspace::set_upload_spawner({});
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(test::recorded_uploads().size(), uploads + 1);
  EXPECT_EQ(test::recorded_uploads().back().scope_id, "p1");
  EXPECT_EQ(test::recorded_uploads().back().file, fs::path(*stored));
}

}  // namespace
}  // namespace zorv::registry
