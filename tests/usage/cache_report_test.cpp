// The cache report and the clearing of partial-answer folders.
#include "usage/cache_report.hpp"

#include <cstdlib>
#include <stdexcept>

#include "usage_test_util.hpp"

namespace zorv::usage {
namespace {

namespace fs = std::filesystem;

using test::write_text;

// Runs get_cache_info and clear_cache on small file trees built under the test's data root. The
// report walks the tree and counts files by name pattern, giving a number and a size in MiB;
// clearing empties the .partial folder of the data root's direct entries. Links get their own
// cases, with OutsideDir holding files that have to survive the clearing.
class CacheReportTest : public test::UsageTest {};

// A folder outside the data root, removed at the end.
class OutsideDir {
 public:
  OutsideDir() {
    std::string pattern = (fs::temp_directory_path() / "zorv-outside-XXXXXX").string();
    // mkdtemp fills in the six X characters in place, so the path is copied from pattern only
    // after the call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~OutsideDir() {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST_F(CacheReportTest, MissingDataRoot) {
  const fs::path gone = root() / "not-there";
  ::setenv("ZORV_DATA_ROOT", gone.c_str(), 1);
  EXPECT_EQ(json::to_compact(get_cache_info()), R"({"file_count":0,"size_mb":0.0})");
  clear_cache();
  EXPECT_FALSE(fs::exists(gone));
  ::setenv("ZORV_DATA_ROOT", root().c_str(), 1);
}

TEST_F(CacheReportTest, CountsCacheFilesByTheirOwnName) {
  const std::string mib(1 << 20, 'x');
  for (const char* name : {"a.bak", ".hidden", "x.partial.tmp", "log.telemetry.json"}) {
    write_text(root() / name, mib);
  }
  // A leading dot or .bak has to be in the file's own name: img.png is not counted although its
  // folder begins with a dot.
  for (const char* name :
       {"bak", "a.bakx", "p/.telemetry/2025-01-01.jsonl", "p/.partial/img.png"}) {
    write_text(root() / name, mib);
  }
  write_text(root() / "\xff.bak", mib);  // a name that is not UTF-8
  CacheInfo info = get_cache_info();
  EXPECT_EQ(info.file_count, 4u);
  EXPECT_EQ(info.size_mb, 4.0);

  fs::remove_all(root());
  fs::create_directories(root());
  write_text(root() / "a/b/c/.deep", std::string(1536, 'x'));
  info = get_cache_info();
  EXPECT_EQ(info.file_count, 1u);
  // 1536 bytes divided by 1,048,576 is exact in binary, so the comparison needs no tolerance.
  EXPECT_EQ(info.size_mb, 0.00146484375);
}

TEST_F(CacheReportTest, LinksAndCycles) {
  write_text(root() / "d/.x", "12345");
  fs::create_symlink(root() / "d", root() / "d/loop");      // a cycle
  fs::create_symlink(root() / "d/.x", root() / "d/.link");  // counts with the link's own size
  fs::create_symlink(root() / "nowhere", root() / "d/.broken");
  CacheInfo info = get_cache_info();
  EXPECT_EQ(info.file_count, 2u);
  // The reported size of a link is the length of its target path, so the 5 bytes of .x are added
  // to that length; the dangling link and the loop add nothing.
  EXPECT_EQ(info.size_mb * 1048576, 5.0 + fs::read_symlink(root() / "d/.link").native().size());
}

TEST_F(CacheReportTest, ClearsOnlyTopLevelPartialFolders) {
  write_text(root() / "p1/.partial/x.png", "x");
  write_text(root() / "p1/.partial/sub/y.png", "y");
  write_text(root() / "projects/p2/.partial/y.png", "y");
  fs::create_directories(root() / "p3");
  clear_cache();
  EXPECT_TRUE(fs::is_directory(root() / "p1/.partial"));
  EXPECT_TRUE(fs::is_empty(root() / "p1/.partial"));
  EXPECT_TRUE(fs::exists(root() / "projects/p2/.partial/y.png"));
  EXPECT_FALSE(fs::exists(root() / "p3/.partial"));
}

// Clearing never follows a link out of the data root.
TEST_F(CacheReportTest, ClearingNeverFollowsLinks) {
  OutsideDir outside;
  write_text(outside.path() / "keep/.partial/precious.txt", "p");
  write_text(outside.path() / "target/precious.txt", "p");
  fs::create_symlink(outside.path() / "keep", root() / "linked-entry");
  write_text(root() / "p1/x", "x");
  fs::create_symlink(outside.path() / "target", root() / "p1/.partial");
  clear_cache();
  EXPECT_TRUE(fs::exists(outside.path() / "keep/.partial/precious.txt"));
  EXPECT_TRUE(fs::exists(outside.path() / "target/precious.txt"));
  // The link itself is replaced by a real folder, while its target keeps its files.
  EXPECT_FALSE(fs::is_symlink(root() / "p1/.partial"));
  EXPECT_TRUE(fs::is_directory(root() / "p1/.partial"));
  EXPECT_TRUE(fs::is_symlink(root() / "linked-entry"));
}

}  // namespace
}  // namespace zorv::usage
