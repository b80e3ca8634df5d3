// The Downloads folder as the desktop configures it.

#include "platform/user_dirs.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../workspace/workspace_test_util.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::user_dirs {
namespace {

namespace fs = std::filesystem;

// Both variables point below the temporary root, so the lookup reads the test's own settings and
// not those of the user who runs it.
class UserDirsTest : public test::TempRootTest {
 protected:
  fs::path home() const { return root() / "home"; }
  test::ScopedEnv home_{"HOME", (root() / "home").string()};
  test::ScopedEnv config_{"XDG_CONFIG_HOME", (root() / "home/cfg").string()};
};

TEST_F(UserDirsTest, TheConfiguredFolderElseHomeDownloadsIsFoundAndCreated) {
  const struct {
    const char* file;  // user-dirs.dirs, or nullptr for none
    fs::path expected;
  } cases[] = {
      {nullptr, root() / "home/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", root() / "home/Fetched"},
      {"# comment\n  XDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOWNLOAD_DIR=\"$HOME/My\\\"Files\"\n", root() / "home/My\"Files"},
      {"XDG_DOWNLOAD_DIR=\"/abs/ignored\"\nXDG_DOWNLOAD_DIR=\"$HOME/Last\"\n", root() / "home/Last"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", root() / "home/Downloads"},   // switched off
      {"XDG_DOWNLOAD_DIR=relative\n", root() / "home/Downloads"},     // not quoted
      {"XDG_DOWNLOAD_DIR=\"relative/dir\"\n", root() / "home/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/unterminated\n", root() / "home/Downloads"},
  };
  for (const auto& c : cases) {
    // Five of the cases expect home/Downloads, so a folder left by the round before would hide a
    // missing creation. Without a settings file not even home exists, and the whole path has to be
    // made.
    fs::remove_all(home());
    if (c.file) test::spit(home() / "cfg/user-dirs.dirs", c.file);
    EXPECT_EQ(downloads_dir(), c.expected) << (c.file ? c.file : "no file");
    EXPECT_TRUE(fs::is_directory(c.expected)) << c.expected;
  }
  // An absolute folder elsewhere.
  test::spit(home() / "cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + (root() / "elsewhere").string() + "\"\n");
  // A quoted absolute path is taken as it stands, even outside the home folder.
  EXPECT_EQ(downloads_dir(), root() / "elsewhere");
}

// A plain file in the folder's place cannot be replaced, so the answer is nullopt. An unset and an
// empty HOME count the same, even though XDG_CONFIG_HOME is still set.
TEST_F(UserDirsTest, NoneWithoutAHomeOrAFolder) {
  test::spit(home() / "Downloads", "a file, not a folder");
  EXPECT_EQ(downloads_dir(), std::nullopt);
  ::unsetenv("HOME");
  EXPECT_EQ(downloads_dir(), std::nullopt);
  ::setenv("HOME", "", 1);
  EXPECT_EQ(downloads_dir(), std::nullopt);
}

}  // namespace
}  // namespace zorv::user_dirs
