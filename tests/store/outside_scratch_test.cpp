// Scratch folders outside the data root: made after their record, removed by their owner or
// handed over, and what a killed process left removed by the next start, never a folder that
// took the name since. The crash sweep kills the work and the start-up sweep at every step.
#include "store/outside_scratch.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/crash_harness.hpp"
#include "support/quiet_fork.hpp"
#include "support/temp_root.hpp"

namespace zorv::fsutil {
namespace {

namespace fs = std::filesystem;

class OutsideScratchTest : public test::TempRootTest {
 protected:
  OutsideScratchTest() { fs::create_directories(tmp()); }
  fs::path tmp() const { return root() / "tmp"; }
  std::vector<std::string> in_tmp() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp())) out.push_back(e.path().filename().string());
    return out;
  }
  // The records of this data root, live and retired.
  std::size_t records() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(root())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".outside-scratch") && e.is_directory())
        n += static_cast<std::size_t>(std::distance(fs::directory_iterator(e.path()), fs::directory_iterator()));
    }
    return n;
  }
  OutsideScratchSweep next_start() const {
    (void)retire_outside_scratch(root());
    return remove_retired_outside_scratch(root());
  }
  static void fill(const fs::path& dir) {
    fs::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / "b" / "file") << "x";
  }
};

TEST_F(OutsideScratchTest, OwnerRemovesOrHandsOverAndTheRecordGoesEitherWay) {
  fs::path removed, kept, entry = tmp() / "entry";
  {
    auto made = OutsideScratch::make(tmp(), "zorv-run-");
    ASSERT_TRUE(made) << made.error().message();
    removed = made->path();
    EXPECT_EQ(removed.parent_path(), tmp());
    EXPECT_TRUE(removed.filename().string().starts_with("zorv-run-"));
    struct stat st{};
    ASSERT_EQ(::stat(removed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(records(), 1u);
    fill(removed);
    fs::create_directory(entry);
    fill(entry);
    ASSERT_TRUE(made->attach(entry));
    fs::create_symlink(entry, tmp() / "link");
    EXPECT_FALSE(made->attach(tmp() / "link")) << "a link is no folder of the work";

    auto handed = OutsideScratch::make(tmp(), "zorv-run-");
    ASSERT_TRUE(handed);
    kept = handed->path();
    fill(kept);
    handed->forget();
    EXPECT_TRUE(handed->path().empty());
  }
  EXPECT_FALSE(fs::exists(removed));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(fs::exists(kept / "a" / "b" / "file"));
  EXPECT_EQ(records(), 0u);
  EXPECT_EQ(next_start(), OutsideScratchSweep{});
  EXPECT_TRUE(fs::exists(kept / "a" / "b" / "file"));
}

// What a killed process left, as the next start finds it: each recorded folder is removed only
// when it is still the one recorded.
TEST_F(OutsideScratchTest, TheNextStartRemovesOnlyTheFoldersItRecorded) {
  struct Case {
    const char* name;
    void (*after_kill)(const fs::path& folder);  // what happened to the folder since
    bool removed;                                // by the sweep
    bool stays;                                  // something is at the path afterwards
  };
  const Case cases[] = {
      {"left as the work left it", [](const fs::path&) {}, true, false},
      {"already gone", [](const fs::path& f) { fs::remove_all(f); }, false, false},
      {"replaced by another folder of the same name",
       [](const fs::path& f) {
         fs::remove_all(f);
         fs::create_directory(f);
         std::ofstream(f / "theirs") << "y";
       },
       false, true},
      {"replaced by a link",
       [](const fs::path& f) {
         fs::remove_all(f);
         fs::create_directory_symlink(f.parent_path().parent_path(), f);
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path told = tmp() / "made-at";
    // The work in a process that ends without running a destructor, as a kill -9 would end it.
    const pid_t child = test::quiet_fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto made = OutsideScratch::make(tmp(), "zorv-run-");
      if (!made) ::_exit(1);
      fill(made->path());
      std::ofstream(told) << made->path().string();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string text;
    std::getline(std::ifstream(told), text);
    fs::remove(told);
    const fs::path folder = text;
    ASSERT_TRUE(fs::exists(folder / "a" / "b" / "file"));
    c.after_kill(folder);
    const OutsideScratchSweep swept = next_start();
    EXPECT_EQ(swept.removed, c.removed ? 1u : 0u);
    EXPECT_EQ(swept.failed, 0u);
    EXPECT_EQ(fs::exists(fs::symlink_status(folder)), c.stays);
    EXPECT_EQ(records(), 0u);
    std::error_code ec;
    fs::remove(folder, ec);
    fs::remove_all(folder, ec);
  }
  EXPECT_TRUE(fs::exists(tmp())) << "nothing behind a link was touched";
}

// A kill before any step of making, filling and removing a run folder, and of the next start's
// sweep: after a start that runs to its end, nothing of the run is left, and no record.
TEST_F(OutsideScratchTest, AKillAtAnyStepLeavesNothingAfterTheNextStart) {
  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(tmp());
    fs::create_directories(tmp());
  };
  sweep.operation = [&] {
    auto made = OutsideScratch::make(tmp(), "zorv-run-");
    if (!made) throw made.error();
    test::ok_or_throw(write_atomic(made->path() / "a" / "out.txt", "result"));
    test::ok_or_throw(made->remove());
  };
  sweep.recover = [&](const test::CrashPoint&) { (void)next_start(); };
  sweep.check = [&](const test::CrashPoint& at) {
    EXPECT_TRUE(in_tmp().empty()) << "step " << at.step << ": " << (in_tmp().empty() ? "" : in_tmp().front());
    EXPECT_EQ(records(), 0u) << "step " << at.step;
  };
  EXPECT_GT(test::run_recovery_crash_sweep(sweep), 0u);
}

}  // namespace
}  // namespace zorv::fsutil
