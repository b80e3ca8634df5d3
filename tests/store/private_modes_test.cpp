// The data root's modes: folders the store makes are its owner's alone whatever the umask, and
// the one pass that narrows what an older version left open to others, without following a link.

#include "store/mode_narrowing.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "store/fsutil.hpp"
#include "store/fsutil_test_util.hpp"
#include "store/fsutil_upkeep.hpp"
#include "support/temp_root.hpp"

namespace zorv::fsutil {
namespace {

namespace fs = std::filesystem;
using test::mode_of;

unsigned link_mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The usual mask for the scope: a plain create would be 0644, a plain folder 0755.
struct UsualUmask {
  mode_t before = ::umask(022);
  ~UsualUmask() { ::umask(before); }
};

class PrivateModesTest : public test::TempRootTest {
 protected:
  fs::path data() const { return root() / "data"; }
  fs::path outside() const { return root() / "outside"; }
  void put(const fs::path& p, mode_t mode) {
    test::spit(p, "x");
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  }
};

TEST_F(PrivateModesTest, TheStoresFoldersAreTheOwnersAlone) {
  const UsualUmask mask;
  fs::create_directories(data());
  std::error_code ec;
  create_private_dirs(data() / "a" / "b" / "", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(mode_of(data() / "a"), 0700u);
  EXPECT_EQ(mode_of(data() / "a" / "b"), 0700u);
  // A folder already there keeps its mode; a file in the way is the error create_directories gives.
  ::chmod((data() / "a").c_str(), 0750);
  create_private_dirs(data() / "a" / "c", ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(mode_of(data() / "a"), 0750u);
  put(data() / "file", 0600);
  create_private_dirs(data() / "file" / "d", ec);
  EXPECT_EQ(ec, std::make_error_code(std::errc::not_a_directory));

  // The durable writers make their folders the same way.
  ASSERT_TRUE(write_atomic(data() / "w" / "x" / "doc.json", "{}"));
  ASSERT_TRUE(create_dir_all(data() / "y" / "z"));
  ASSERT_TRUE(create_dir_new(data() / "n"));
  for (const char* folder : {"w", "w/x", "y", "y/z", "n"}) EXPECT_EQ(mode_of(data() / folder), 0700u) << folder;
  EXPECT_EQ(mode_of(data() / "w" / "x" / "doc.json"), 0600u);
}

TEST_F(PrivateModesTest, AnOlderRootIsNarrowedOnceAndNoLinkIsFollowed) {
  const UsualUmask mask;
  fs::create_directories(data() / "projects" / "p1" / "exports");
  fs::create_directories(outside() / "folder");
  for (const char* folder : {"", "projects", "projects/p1", "projects/p1/exports"})
    ::chmod((data() / folder).c_str(), 0755);
  put(data() / "projects" / "p1" / "exports" / "deck.pdf", 0644);
  put(data() / "projects" / "p1" / "run.sh", 0755);
  put(data() / "settings.json", 0600);
  put(outside() / "photo.jpg", 0644);
  put(outside() / "folder" / "inner.txt", 0644);
  ::chmod((outside() / "folder").c_str(), 0755);
  fs::create_symlink(outside() / "photo.jpg", data() / "linked.jpg");
  fs::create_directory_symlink(outside() / "folder", data() / "projects" / "linked-folder");

  // A walk that is stopped writes no mark: the next start walks again.
  CancelSource stopped;
  stopped.cancel();
  const ModeNarrowing cut = narrow_data_root_modes_once(data(), stopped.token());
  EXPECT_TRUE(cut.ran);
  EXPECT_FALSE(cut.finished);

  const ModeNarrowing first = narrow_data_root_modes_once(data(), CancelToken::never());
  EXPECT_TRUE(first.finished);
  EXPECT_EQ(first.files, 2u);
  EXPECT_EQ(first.folders, 3u);  // the root itself was narrowed by the stopped walk
  EXPECT_EQ(mode_of(data() / "projects" / "p1" / "exports" / "deck.pdf"), 0600u);
  EXPECT_EQ(mode_of(data() / "projects" / "p1" / "run.sh"), 0700u);
  for (const char* folder : {"", "projects", "projects/p1", "projects/p1/exports"})
    EXPECT_EQ(mode_of(data() / folder), 0700u) << folder;
  // What the links lead to is the user's and keeps its mode.
  EXPECT_EQ(mode_of(outside() / "photo.jpg"), 0644u);
  EXPECT_EQ(mode_of(outside() / "folder"), 0755u);
  EXPECT_EQ(mode_of(outside() / "folder" / "inner.txt"), 0644u);
  EXPECT_EQ(link_mode_of(data() / "linked.jpg"), 0777u);
  EXPECT_TRUE(fs::is_regular_file(data() / std::string(kRepairMarksDir) / std::string(kPrivateModesMark)));
  EXPECT_EQ(mode_of(data() / std::string(kRepairMarksDir)), 0700u);

  // Once marked, a later start looks at nothing.
  put(data() / "later.txt", 0644);
  const ModeNarrowing again = narrow_data_root_modes_once(data(), CancelToken::never());
  EXPECT_FALSE(again.ran);
  EXPECT_EQ(mode_of(data() / "later.txt"), 0644u);
}

}  // namespace
}  // namespace zorv::fsutil
