// write_atomic_beneath and create_dirs_beneath: new folders created and flushed, the shared mode
// whatever the umask, a link at the name replaced; a link planted as any folder on the way, or
// swapped in while writes run, refused with nothing written outside; refused relative paths; a
// crash sweep.
#include "store/fsutil_beneath.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/fsutil_test_util.hpp"
#include "support/crash_harness.hpp"
#include "support/temp_root.hpp"

namespace zorv::fsutil {
namespace {

using test::count_temp_files;
using test::file_tree;
using test::mode_of;
using test::slurp;
using test::spit;
using test::StepTrace;

class BeneathTest : public test::TempRootTest {
 protected:
  void SetUp() override {
    fs::create_directories(project());
    fs::create_directories(outside());
  }
  fs::path project() const { return root() / "project"; }
  fs::path outside() const { return root() / "outside"; }
};

// With folders left as they are, a missing folder (the root or one below it) fails as not found
// and nothing is made; an existing one takes the file with the mode asked for.
TEST_F(BeneathTest, WithoutCreatingFoldersAMissingFolderFails) {
  const auto tree = file_tree(root());
  for (const auto& [base, relative] : {std::pair<fs::path, fs::path>{project(), "missing/page.html"},
                                       std::pair<fs::path, fs::path>{root() / "gone", "page.html"}}) {
    const Status written = write_atomic_beneath(base, relative, "x", 0640, false);
    ASSERT_FALSE(written) << relative;
    EXPECT_EQ(written.error().io_kind(), IoKind::NotFound) << written.error().message();
  }
  EXPECT_EQ(file_tree(root()), tree);
  ASSERT_TRUE(write_atomic_beneath(project(), "page.html", "x", 0640, false));
  EXPECT_EQ(mode_of(project() / "page.html"), 0640u);
}

TEST_F(BeneathTest, WritesThroughNewFoldersPrivatelyAndReplacesALinkAtTheName) {
  const mode_t umask_before = ::umask(022);  // the usual mask: a plain create would be 0644
  StepTrace trace;
  const Status written = write_atomic_beneath(project(), "exports/./deep/page.html", "<p>");
  ::umask(umask_before);
  ASSERT_TRUE(written) << written.error().message();
  const fs::path page = project() / "exports/deep/page.html";
  EXPECT_EQ(slurp(page), "<p>");
  EXPECT_EQ(mode_of(page), 0600u);
  EXPECT_EQ(mode_of(project() / "exports"), 0700u);
  EXPECT_EQ(mode_of(project() / "exports/deep"), 0700u);
  // Each new folder flushed into its parent, then the file's folder after the rename.
  EXPECT_EQ(trace.dir_syncs(), (std::vector<std::string>{project().string(), (project() / "exports").string(),
                                                         (project() / "exports/deep").string()}));
  EXPECT_EQ(count_temp_files(page.parent_path()), 0u);

  ASSERT_TRUE(write_atomic_beneath(project(), "exports/deep/page.html", "<p>2"));
  EXPECT_EQ(slurp(page), "<p>2");

  spit(outside() / "target.txt", "keep");
  fs::create_symlink(outside() / "target.txt", project() / "exports/linked.txt");
  ASSERT_TRUE(write_atomic_beneath(project(), "exports/linked.txt", "new"));
  EXPECT_FALSE(fs::is_symlink(project() / "exports/linked.txt"));
  EXPECT_EQ(slurp(project() / "exports/linked.txt"), "new");
  EXPECT_EQ(slurp(outside() / "target.txt"), "keep");
}

TEST_F(BeneathTest, ALinkAsAnyFolderOnTheWayIsRefusedAndNothingIsWrittenOutside) {
  struct Case {
    const char* name;
    const char* link;  // planted below the project, pointing at the outside folder
    const char* relative;
  };
  const Case cases[] = {
      {"the first folder", "exports", "exports/page.html"},
      {"the first of two", "exports", "exports/deep/page.html"},
      {"a deeper folder", "pages/deep", "pages/deep/page.html"},
      {"the last folder of three", "a/b/c", "a/b/c/page.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(project());
    fs::create_directories((project() / c.link).parent_path());
    fs::create_directory_symlink(outside(), project() / c.link);
    const auto before = file_tree(project());
    const Status written = write_atomic_beneath(project(), c.relative, "x");
    ASSERT_FALSE(written);
    const auto* io = written.error().get<app_error::Io>();
    ASSERT_NE(io, nullptr) << written.error().message();
    EXPECT_EQ(io->os_code, ELOOP);
    EXPECT_NE(io->text.find((project() / c.link).string()), std::string::npos) << io->text;
    EXPECT_TRUE(fs::is_empty(outside()));
    EXPECT_EQ(file_tree(project()), before);
  }

  // A file where a folder should be is no link, but no folder either.
  fs::remove_all(project());
  spit(project() / "exports", "a file");
  const Status written = write_atomic_beneath(project(), "exports/page.html", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().io_kind(), IoKind::NotADirectory);
  EXPECT_EQ(slurp(project() / "exports"), "a file");
}

TEST_F(BeneathTest, PathsThatNameNoFileBelowTheFolderAreRefused) {
  const std::string with_nul("page\0.html", 10);
  for (const std::string relative : {"", "/tmp/x.html", "../x.html", "a/../../x.html", "a/..", "a/", ".", "a/."}) {
    SCOPED_TRACE(relative);
    const Status written = write_atomic_beneath(project(), relative, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().io_kind(), IoKind::InvalidInput) << written.error().message();
  }
  const Status nul = write_atomic_beneath(project(), fs::path(with_nul), "x");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().io_kind(), IoKind::InvalidInput);
  EXPECT_TRUE(fs::is_empty(project()));
  EXPECT_TRUE(fs::is_empty(outside()));
}

// create_dirs_beneath: the folder walk alone, with the same refusals.
TEST_F(BeneathTest, CreateDirsBeneathMakesFoldersAndRefusesLinksAndClimbs) {
  ASSERT_TRUE(create_dirs_beneath(project(), "exports/nodes/deep"));
  EXPECT_TRUE(fs::is_directory(project() / "exports" / "nodes" / "deep"));
  ASSERT_TRUE(create_dirs_beneath(project(), "exports/nodes")) << "an existing folder is no error";
  ASSERT_TRUE(create_dirs_beneath(project() / "fresh", "")) << "the root alone, created";
  EXPECT_TRUE(fs::is_directory(project() / "fresh"));

  fs::create_directory_symlink(outside(), project() / "link");
  const Status linked = create_dirs_beneath(project(), "link/sub");
  ASSERT_FALSE(linked);
  ASSERT_NE(linked.error().get<app_error::Io>(), nullptr);
  EXPECT_EQ(linked.error().get<app_error::Io>()->os_code, ELOOP);
  const Status at_link = create_dirs_beneath(project(), "link");
  ASSERT_FALSE(at_link);
  EXPECT_EQ(at_link.error().get<app_error::Io>()->os_code, ELOOP);
  EXPECT_TRUE(fs::is_empty(outside()));

  for (const char* relative : {"../x", "/tmp/x", "a/../../x"}) {
    const Status refused = create_dirs_beneath(project(), relative);
    ASSERT_FALSE(refused) << relative;
    EXPECT_EQ(refused.error().io_kind(), IoKind::InvalidInput) << relative;
  }
  EXPECT_FALSE(fs::exists(root() / "x"));
}

// The folder is checked by opening it, not before: a folder swapped for a link between a check
// and the write would otherwise carry the file out. The swap exchanges the two names atomically,
// so "exports" is always there, a folder or a link.
TEST_F(BeneathTest, AFolderSwappedForALinkWhileWritesRunNeverLetsAFileOut) {
  const fs::path exports = project() / "exports";
  const fs::path link = project() / "exports-link";
  fs::create_directories(exports);
  fs::create_directory_symlink(outside(), link);
  auto exchange = [&] { return ::renameat2(AT_FDCWD, exports.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0; };
  if (!exchange() || !exchange()) GTEST_SKIP() << "this file system cannot exchange two names";
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (exchange()) ++swaps;
    }
  });
  int landed = 0;
  std::vector<std::string> other_errors;
  for (int i = 0; i < 300; ++i) {
    // Every write starts after another exchange, so the two threads interleave under any load.
    for (const std::uint64_t seen = swaps.load(); swaps.load() == seen;) std::this_thread::yield();
    const Status written = write_atomic_beneath(project(), "exports/page.html", std::to_string(i));
    if (written) {
      ++landed;
    } else if (const auto* io = written.error().get<app_error::Io>(); !io || io->os_code != ELOOP) {
      other_errors.push_back(written.error().message());
    }
  }
  stop = true;
  swapper.join();
  EXPECT_TRUE(fs::is_empty(outside()));
  // Each write found a folder or a link; never anything else.
  EXPECT_EQ(other_errors, std::vector<std::string>{});
  EXPECT_GT(landed, 0);
}

TEST_F(BeneathTest, ACrashLeavesTheOldFileOrTheNewOne) {
  const fs::path page = project() / "exports/page.html";
  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(project());
    spit(page, "old");
  };
  sweep.operation = [&] { (void)write_atomic_beneath(project(), "exports/page.html", "new"); };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("kill at " + std::to_string(at.step));
    const std::string now = slurp(page);
    EXPECT_TRUE(now == "old" || now == "new") << now;
    if (at.completed) {
      EXPECT_EQ(now, "new");
      EXPECT_EQ(mode_of(page), 0600u);
    }
  };
  EXPECT_EQ(test::run_crash_sweep(sweep), 5u);
}

}  // namespace
}  // namespace zorv::fsutil
