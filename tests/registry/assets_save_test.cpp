// Saving a produced image into a project's "images" folder.

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// Checks the ways an image reaches a project's images folder: a direct save that filters the name
// and replaces an existing file, the workspace intake, and a two-step save that stages bytes first
// and publishes them later without replacing anything. A save also hands the file to the media
// upload, which the tests see through a shared list of recorded uploads. That list is not assumed
// to be empty, so a test takes its size first and compares with that.
class SaveTest : public StoreTest {
 protected:
  void SetUp() override { fs::create_directories(images()); }
  fs::path images() const { return root() / "projects" / "p1" / "images"; }
  static std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
};

// Spaces and parentheses drop out, as does the accented letter, while the underscore stays. A name
// with nothing left, such as (), is refused, and a slash is refused as well and not filtered, so
// a/b.png does not turn into ab.png.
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
  // The spawner would outlive the test, so it is cleared before the assertions, which can return
  // early.
  workspace::set_upload_spawner({});
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(test::recorded_uploads().size(), uploads + 1);
  EXPECT_EQ(test::recorded_uploads().back().scope_id, "p1");
  EXPECT_EQ(test::recorded_uploads().back().file, fs::path(*stored));
}

// Eight producers publish staged files under one name at once: one of them gets the name, the
// other seven hear that it is taken and keep their staged files, and no published file is ever
// replaced by another's bytes.
TEST_F(SaveTest, PublishingWithoutReplacingGivesANameToExactlyOneProducer) {
  save_asset_with_name("p1", "kept.png", bytes("kept"));
  const std::size_t uploads = test::recorded_uploads().size();
  constexpr int kProducers = 8;
  // Staging is finished before the race, so the threads compete for the name alone.
  std::vector<StagedAsset> staged;
  for (int i = 0; i < kProducers; ++i)
    staged.push_back(stage_asset_with_name("p1", "same name.png", bytes("bytes " + std::to_string(i))));
  EXPECT_EQ(staged.front().name, "samename.png");

  // Each thread writes its own slot of a vector that already has its full size, so no lock is
  // needed.
  std::vector<std::optional<std::string>> answers(kProducers);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kProducers; ++i) {
    threads.emplace_back([&, i] {
      // Counts the threads in; none publishes until all eight have started, which makes the calls
      // likely to overlap.
      ++ready;
      while (ready.load() < kProducers) std::this_thread::yield();
      answers[i] = publish_staged_asset_no_replace(staged[i]);
    });
  }
  for (auto& t : threads) t.join();

  int winner = -1;
  for (int i = 0; i < kProducers; ++i) {
    if (!answers[i]) {
      EXPECT_TRUE(fs::exists(staged[i].staged)) << i;  // kept for another name
      continue;
    }
    EXPECT_EQ(winner, -1) << "two producers got the name";
    winner = i;
    EXPECT_EQ(*answers[i], (images() / "samename.png").string());
    EXPECT_FALSE(fs::exists(staged[i].staged));
  }
  ASSERT_NE(winner, -1);
  EXPECT_EQ(read_text(images() / "samename.png"), "bytes " + std::to_string(winner));
  EXPECT_EQ(test::recorded_uploads().size(), uploads + 1);

  // A taken name is refused even for an existing file of another save, and a free one stores.
  StagedAsset loser = staged[winner == 0 ? 1 : 0];
  // Changes the name in a copy that still points to the same staged bytes, so a producer that lost
  // can try again without staging anew.
  loser.name = "kept.png";
  EXPECT_EQ(publish_staged_asset_no_replace(loser), std::nullopt);
  EXPECT_EQ(read_text(images() / "kept.png"), "kept");
  loser.name = "samename-2.png";
  EXPECT_EQ(publish_staged_asset_no_replace(loser), (images() / "samename-2.png").string());
  // The staged files of the winner and of this loser have been published, so the other six are
  // discarded; the listing below then shows that no staged file remains in the folder.
  for (int i = 0; i < kProducers; ++i)
    if (answers[i] == std::nullopt && staged[i].staged != loser.staged) discard_staged_asset(staged[i]);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(images())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"kept.png", "samename-2.png", "samename.png"}));
}

}  // namespace
}  // namespace zorv::registry
