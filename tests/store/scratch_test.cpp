// The data root's scratch area: folders of long work made there, removed by their owner, and
// whatever an earlier process left removed at start-up (also after a failed removal).
#include "store/scratch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "store/failpoint.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"

namespace zorv::fsutil {
namespace {

namespace fs = std::filesystem;

// Runs the scratch functions against a temporary root. new_scratch_dir takes no root, yet its
// folder is expected in area(), so the fixture's root must be the data root in use during a test.
class ScratchArea : public test::TempRootTest {
 protected:
  fs::path area() const { return root() / std::string(kScratchDir); }
  // The areas moved aside at start-up and not yet removed.
  std::vector<std::string> retired() const {
    // Directory order is unspecified, so the tests compare this list only with an empty one or by
    // its size.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root()))
      if (e.path().filename().string().starts_with(".scratch-retired-")) out.push_back(e.path().string());
    return out;
  }
  // Nested on purpose for the failure tests: removing the folder takes several steps, so an error
  // at the second one strikes with the work partly done.
  static void fill(const fs::path& dir) {
    fs::create_directories(dir / "sub" / "deeper");
    std::ofstream(dir / "cut.mp4") << "frames";
    std::ofstream(dir / "sub" / "deeper" / "face.ttf") << "glyphs";
  }
};

TEST_F(ScratchArea, AFolderIsPrivateNamedByItsKindAndGoesWithItsOwner) {
  fs::path made;
  {
    ScratchDir dir = new_scratch_dir("delivery-zip");
    made = dir.path();
    EXPECT_EQ(made.parent_path(), area());
    EXPECT_TRUE(made.filename().string().starts_with("delivery-zip-")) << made;
    struct stat st{};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(area().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fill(made);
    // The folder must survive the move and then go with `moved`. The source is left empty, so its
    // own destructor has nothing to remove.
    ScratchDir moved = std::move(dir);
    EXPECT_TRUE(dir.empty());
    EXPECT_TRUE(fs::exists(made));
  }
  EXPECT_FALSE(fs::exists(made));
  // Only the folder goes with its owner; the area itself stays.
  EXPECT_TRUE(fs::is_empty(area()));
}

TEST_F(ScratchArea, StartUpRemovesLeftoversWithoutFollowingLinks) {
  const fs::path outside = root() / "user-file.txt";
  std::ofstream(outside) << "mine";
  fs::create_directories(root() / "user-folder");
  std::ofstream(root() / "user-folder" / "keep") << "mine too";
  fs::create_directories(area());
  for (const char* kind : {"cut-abc123", "fonts-x", "pack-import-q"}) fill(area() / kind);
  fs::create_symlink(outside, area() / "cut-abc123" / "link-to-file");
  fs::create_directory_symlink(root() / "user-folder", area() / "fonts-x" / "link-to-folder");
  fs::create_directory_symlink(root() / "user-folder", area() / "a-link");
  std::ofstream(area() / "stray") << "x";

  const ScratchSweep swept = sweep_scratch_area(root());
  // Five counts the direct entries of the area: three folders, `a-link` and `stray`. The links
  // inside the folders are removed with them and not counted.
  EXPECT_EQ(swept, (ScratchSweep{5, 0}));
  EXPECT_TRUE(!fs::exists(area()) || fs::is_empty(area()));
  EXPECT_EQ(retired(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_regular_file(outside));
  EXPECT_TRUE(fs::is_regular_file(root() / "user-folder" / "keep"));
  // An area already swept and a root that does not exist both give zero counts, not a failure.
  EXPECT_EQ(sweep_scratch_area(root()), (ScratchSweep{0, 0}));
  EXPECT_EQ(sweep_scratch_area(root() / "no-such-root"), (ScratchSweep{0, 0}));
}

#if defined(ZORV_FAIL_POINTS) && ZORV_FAIL_POINTS
TEST_F(ScratchArea, AFailedRemovalIsLoggedWithItsPathAndTheNextStartRemovesIt) {
  // Two different codes show that `os_code` carries the error that occurred and not a fixed value.
  for (const int err : {EIO, EACCES}) {
    SCOPED_TRACE(err);
    ScratchDir dir = new_scratch_dir("cut");
    const fs::path made = dir.path();
    fill(made);
    Status removed;
    std::string logged;
    {
      test::LogCapture log("fsutil", spdlog::level::err);
      // Making the folder may have taken steps of its own; counting restarts here so that step 2
      // falls within the removal.
      failpoint::reset_steps();
      failpoint::arm_error_at_step(2, err);  // the second entry removed
      // Called directly because a destructor could not hand back the status checked below.
      removed = dir.remove();
      failpoint::disarm();
      logged = log.text();
    }
    ASSERT_FALSE(removed);
    const auto* io = removed.error().get<app_error::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->os_code, err);
    EXPECT_NE(removed.error().message().find(made.string()), std::string::npos) << removed.error().message();
    EXPECT_NE(logged.find(made.string()), std::string::npos) << logged;
    // The owner lets go of the path even when removal fails, so its destructor does not try again
    // and the folder is left to the sweep.
    EXPECT_TRUE(dir.empty());
    EXPECT_TRUE(fs::exists(made));

    EXPECT_EQ(sweep_scratch_area(root()), (ScratchSweep{1, 0}));
    EXPECT_FALSE(fs::exists(made));
  }
}

TEST_F(ScratchArea, AStartUpThatCannotRemoveALeftoverTriesAgainNextTime) {
  fill(area() / "delivery-zip-1");
  {
    test::LogCapture log("fsutil", spdlog::level::err);
    failpoint::reset_steps();
    failpoint::arm_error_at_step(2, EIO);  // step 1 moves the area aside
    // The move at step 1 succeeds and the first removal at step 2 fails, so the one leftover
    // counts as failed and none as removed.
    EXPECT_EQ(sweep_scratch_area(root()), (ScratchSweep{0, 1}));
    failpoint::disarm();
    EXPECT_NE(log.text().find("delivery-zip-1"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("the next start tries again"), std::string::npos) << log.text();
  }
  // Work may use the area again at once; what was left waits aside for the next start.
  EXPECT_TRUE(!fs::exists(area()) || fs::is_empty(area()));
  ASSERT_EQ(retired().size(), 1u);
  // The area itself holds nothing now, so this 1 comes from the retired one: a sweep also picks up
  // what earlier starts moved aside.
  EXPECT_EQ(sweep_scratch_area(root()), (ScratchSweep{1, 0}));
  EXPECT_EQ(retired(), std::vector<std::string>{});
}

TEST_F(ScratchArea, TheAreaIsEmptiedInOneStepAndTheRemovalStopsWhenAsked) {
  for (int i = 0; i < 5; ++i) fill(area() / ("cut-" + std::to_string(i)));
  failpoint::reset_steps();
  EXPECT_TRUE(retire_scratch_area(root()));
  // One step for five filled folders: the area is moved as a whole, so the cost does not grow with
  // its contents.
  EXPECT_EQ(failpoint::steps_taken(), 1u);
  // With nothing left to move, retiring reports false.
  EXPECT_FALSE(retire_scratch_area(root()));
  EXPECT_TRUE(!fs::exists(area()) || fs::is_empty(area()));
  CancelSource stop;
  stop.cancel();
  // The token is cancelled before the call, so nothing is removed. Stopping is not counted as a
  // failure, and the next call still finds all five folders.
  EXPECT_EQ(remove_retired_scratch(root(), stop.token()), (ScratchSweep{0, 0}));
  EXPECT_EQ(remove_retired_scratch(root()), (ScratchSweep{5, 0}));
  EXPECT_EQ(retired(), std::vector<std::string>{});
}
#endif

}  // namespace
}  // namespace zorv::fsutil
