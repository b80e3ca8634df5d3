// The vault's own image files reached from stored paths: which paths open (files in originals,
// its sub-folders and packs, absolute or relative to the explore root) and which never do (any
// other place, a link at any step, a climb, special files), and that a removal deletes only a
// regular file inside originals or the mirror. Every case runs twice: through openat2 and through the walk one
// component at a time that kernels without it take.

#include "explore_vault/vault_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "explore_vault/store.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::explore::vault_files_test {
namespace {

namespace fs = std::filesystem;

class VaultFilesTest : public test::TempRootTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { force_component_walk_for_testing(GetParam()); }
  void TearDown() override { force_component_walk_for_testing(false); }
  static std::string read_all(int fd) {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST_P(VaultFilesTest, OnlyRegularFilesBeneathTheImageFoldersOpenOrGo) {
  const fs::path explore = explore_root();
  const fs::path originals = explore / "originals";
  const fs::path outside = root() / "outside";
  fs::create_directories(outside / "pictures");
  test::spit(outside / "secret.key", "secret");
  test::spit(outside / "pictures" / "p.jpg", "outside picture");
  test::spit(root() / "settings.json", "{}");
  test::spit(originals / "a.jpg", "a");
  test::spit(originals / "shared" / "0123" / "b.jpg", "b");
  test::spit(explore / "packs" / "warm" / "c.png", "c");
  test::spit(explore / "mirror" / "d.jpg", "d");
  fs::create_symlink(outside / "secret.key", originals / "link.jpg");
  fs::create_directory_symlink(outside / "pictures", originals / "linked");
  fs::create_directory_symlink(outside / "pictures", originals / "shared" / "linked-org");
  ASSERT_EQ(::mkfifo((originals / "fifo.jpg").c_str(), 0600), 0);
  fs::create_directories(originals / "folder.jpg");

  const struct Case {
    std::string path;
    std::optional<std::string> opens;  // the bytes read, or nothing
    bool removable;
  } cases[] = {
      {(originals / "a.jpg").string(), "a", true},
      {"originals/a.jpg", "a", true},
      {(originals / "shared" / "0123" / "b.jpg").string(), "b", true},
      {(explore / "packs" / "warm" / "c.png").string(), "c", false},
      {"packs/warm/c.png", "c", false},
      {(explore / "mirror" / "d.jpg").string(), std::nullopt, true},
      {(explore / "vault.json").string(), std::nullopt, false},
      {(outside / "secret.key").string(), std::nullopt, false},
      {(root() / "settings.json").string(), std::nullopt, false},
      {"/proc/self/environ", std::nullopt, false},
      {"/dev/zero", std::nullopt, false},
      {(originals / "link.jpg").string(), std::nullopt, false},
      {(originals / "linked" / "p.jpg").string(), std::nullopt, false},
      {(originals / "shared" / "linked-org" / "p.jpg").string(), std::nullopt, false},
      {(originals / ".." / ".." / "settings.json").string(), std::nullopt, false},
      {(originals / "." / "a.jpg").string(), std::nullopt, false},
      {"originals/../../settings.json", std::nullopt, false},
      {"../settings.json", std::nullopt, false},
      {(originals / "fifo.jpg").string(), std::nullopt, false},
      {(originals / "folder.jpg").string(), std::nullopt, false},
      {originals.string(), std::nullopt, false},
      {std::string("originals/a.jpg\0/x", 18), std::nullopt, false},
      {"", std::nullopt, false},
  };
  const std::map<fs::path, std::string> kept = {{outside / "secret.key", "secret"},
                                                {outside / "pictures" / "p.jpg", "outside picture"},
                                                {root() / "settings.json", "{}"},
                                                {explore / "packs" / "warm" / "c.png", "c"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto opened = open_vault_image(c.path);
    ASSERT_EQ(opened.has_value(), c.opens.has_value());
    if (opened) {
      EXPECT_EQ(read_all(opened->fd.get()), *c.opens);
      EXPECT_EQ(opened->size, c.opens->size());
      EXPECT_TRUE(fs::equivalent(opened->path, c.path.starts_with("/") ? fs::path(c.path) : explore / c.path));
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(remove_stored_copy(c.path), c.removable);
    for (const auto& [file, bytes] : kept) EXPECT_EQ(test::slurp(file), bytes) << file;
  }
  EXPECT_FALSE(fs::exists(originals / "a.jpg"));
  EXPECT_FALSE(fs::exists(originals / "shared" / "0123" / "b.jpg"));
  EXPECT_FALSE(fs::exists(explore / "mirror" / "d.jpg"));
  EXPECT_TRUE(fs::is_symlink(originals / "link.jpg"));
  // A file already gone counts as removed; the originals folder replaced by a link opens nothing.
  EXPECT_TRUE(remove_stored_copy((originals / "a.jpg").string()));
  test::spit(outside / "o" / "e.jpg", "e");
  fs::remove_all(originals);
  fs::create_directory_symlink(outside / "o", originals);
  EXPECT_FALSE(open_vault_image((originals / "e.jpg").string()));
  EXPECT_FALSE(remove_stored_copy((originals / "e.jpg").string()));
  EXPECT_EQ(test::slurp(outside / "o" / "e.jpg"), "e");
}

class VaultPlacesTest : public test::TempRootTest {};

// Which stored copy an item's path names, under whatever root it was written: only for keeping
// copies, so a path into another root names this root's copy at the same place, and a dropped
// item takes along only a copy its path names inside this root.
TEST_F(VaultPlacesTest, AnItemNamesTheCopyAtItsPlaceWhateverRootItWasWrittenUnder) {
  const std::string here = (explore_root() / "originals" / "a.jpg").string();
  const struct Case {
    std::string path;
    std::optional<std::string> key;
  } cases[] = {
      {here, "originals/a.jpg"},
      {"originals/a.jpg", "originals/a.jpg"},
      {"/old/root/explore/originals/a.jpg", "originals/a.jpg"},
      {"/srv/explore/old/explore/originals/shared/0123/b.jpg", "originals/shared/0123/b.jpg"},
      {"/x/explore/mirror/d.jpg", "mirror/d.jpg"},
      {"/x/explore/packs/warm/c.png", "packs/warm/c.png"},
      {"/x/explore/originals", std::nullopt},
      {"/x/explore/originals/../../etc/passwd", std::nullopt},
      {"/x/explore/other/a.jpg", std::nullopt},
      {"/x/pictures/a.jpg", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto place = place_in_any_root(c.path);
    EXPECT_EQ(place ? std::optional<std::string>(place_key(*place)) : std::nullopt, c.key);
  }

  const auto item = [](std::string id, std::string path, std::string hash) {
    ExploreItem i{.id = std::move(id), .path = std::move(path), .name = "n", .created_at = "t"};
    i.content_hash = std::move(hash);
    return i;
  };
  ExploreVault stored;
  stored.items = {item("mine", here, "h1"), item("merged", "/other/explore/originals/m.jpg", "h3")};
  ExploreVault next;
  next.items = {item("moved", "/old/root/explore/originals/a.jpg", "h2")};
  EXPECT_EQ(copies_left_unnamed(stored, next), std::vector<std::string>{}) << "a.jpg is still named";
  EXPECT_EQ(copies_left_unnamed(stored, ExploreVault{}), std::vector<std::string>{"originals/a.jpg"});
}

INSTANTIATE_TEST_SUITE_P(Resolution, VaultFilesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("ComponentWalk") : std::string("Openat2");
                         });

}  // namespace
}  // namespace zorv::explore::vault_files_test
