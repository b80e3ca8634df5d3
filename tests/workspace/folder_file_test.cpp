// The link-free opener of a named file in a folder: plain names only, no link under the name,
// only regular files, the size and bytes from the one descriptor.

#include "workspace/folder_file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace zorv::workspace {
namespace {

namespace fs = std::filesystem;

class FolderFileTest : public test::TempRootTest {};

TEST_F(FolderFileTest, OpensOnlyARegularFileNamedInTheFolder) {
  const fs::path dir = root() / "images";
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "a.png") << "abc";
  std::ofstream(root() / "outside.png") << "secret";
  fs::create_symlink(root() / "outside.png", dir / "link.png");
  fs::create_directory_symlink(root(), dir / "up");
  ::mkfifo((dir / "fifo").c_str(), 0600);

  auto file = open_folder_file(dir, "a.png");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 3u);
  EXPECT_EQ(read_folder_file(*file), "abc");

  struct Case {
    const char* name;
    int status;  // Client status, or 0 for an Io error
  };
  for (const Case& c : {Case{"link.png", 403}, Case{"../outside.png", 403}, Case{"up/outside.png", 403},
                        Case{"..", 403}, Case{".", 403}, Case{"", 403}, Case{"sub", 0}, Case{"fifo", 0},
                        Case{"missing.png", 0}}) {
    const auto opened = open_folder_file(dir, c.name);
    ASSERT_FALSE(opened) << c.name;
    const auto* client = opened.error().get<app_error::Client>();
    EXPECT_EQ(client ? client->status : 0, c.status) << c.name << ": " << opened.error().message();
  }
}

}  // namespace
}  // namespace zorv::workspace
