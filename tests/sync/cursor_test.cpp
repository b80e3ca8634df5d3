// The pull cursor file: its place, the texts that read and those refused, and its writes.
#include "sync/cursor.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::sync {
namespace {

namespace fs = std::filesystem;

class CursorTest : public test::TempRootTest {};

// A missing file is a valid start at 0, while an unsafe id is an error in all three functions.
TEST_F(CursorTest, MissingFileIsZeroAndPathNeedsASafeId) {
  EXPECT_EQ(cursor_path("w1").value(), root() / "activity" / "w1.cursor");
  EXPECT_EQ(try_read_cursor("w1").value(), 0);
  for (const std::string id : {"", "..", "a/b", "a\\b"}) {
    EXPECT_FALSE(cursor_path(id).has_value()) << id;
    EXPECT_FALSE(try_read_cursor(id).has_value()) << id;
    EXPECT_FALSE(write_cursor(id, 1).has_value()) << id;
  }
  // An empty id joined to the suffix would have named this file, so its absence shows that the
  // refused write left nothing there.
  EXPECT_FALSE(fs::exists(root() / "activity" / ".cursor"));
}

TEST_F(CursorTest, ReadsTrimmedSignedDecimalAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::int64_t expected;  // -1: "Invalid sync cursor"
  };
  // Whitespace around the number and one sign are accepted, so "-0" is 0 and "007" is 7. The
  // largest 64-bit value reads, and one more is refused instead of wrapping or being clamped.
  const std::vector<Case> cases = {
      {"42", 42},
      {"  42 \n", 42},
      {"\t7\r\n", 7},
      {"+7", 7},
      {"-0", 0},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-3", -1},
      {"-", -1},
      {"+", -1},
      {"", -1},
      {"  \n", -1},
      {"12ab", -1},
      {"1 2", -1},
      {"+-5", -1},
      {"++5", -1},
      {"--5", -1},
      {"0x10", -1},
      {"1.0", -1},
      {"1e3", -1},
      {"9223372036854775808", -1},
  };
  const fs::path file = root() / "activity" / "w1.cursor";
  for (const Case& c : cases) {
    test::spit(file, c.text);
    const auto read = try_read_cursor("w1");
    // The -1 marker cannot clash with a real result, because negative cursors are refused.
    if (c.expected >= 0) {
      ASSERT_TRUE(read.has_value()) << '"' << c.text << "\": " << read.error().message();
      EXPECT_EQ(*read, c.expected) << '"' << c.text << '"';
    } else {
      ASSERT_FALSE(read.has_value()) << '"' << c.text << '"';
      // Bad content is reported as "config", which sets it apart from the "io" error of a file
      // that cannot be read.
      EXPECT_EQ(std::string(read.error().kind()), "config") << '"' << c.text << '"';
      EXPECT_EQ(read.error().message(), kInvalidCursor) << '"' << c.text << '"';
    }
    EXPECT_EQ(test::slurp(file), c.text) << "a read never rewrites the file";
  }
}

TEST_F(CursorTest, WritesDigitsWithoutLineEndAndReadsThemBack) {
  for (const std::int64_t value : {std::int64_t{0}, std::int64_t{12}, INT64_MAX}) {
    ASSERT_TRUE(write_cursor("w1", value).has_value());
    // Comparing the raw bytes catches a line end, which reading back would hide because the reader
    // trims.
    EXPECT_EQ(test::slurp(root() / "activity" / "w1.cursor"), std::to_string(value));
    EXPECT_EQ(try_read_cursor("w1").value(), value);
  }
  // A negative value keeps its sign and is then refused rather than read as another position.
  ASSERT_TRUE(write_cursor("w1", -5).has_value());
  EXPECT_EQ(test::slurp(root() / "activity" / "w1.cursor"), "-5");
  EXPECT_EQ(try_read_cursor("w1").error().message(), kInvalidCursor);
  // Only the one file: no temporary left beside it, and another workspace is untouched.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root() / "activity"))
    names.push_back(entry.path().filename().string());
  // The repeated writes above must have replaced the one file.
  EXPECT_EQ(names, std::vector<std::string>{"w1.cursor"});
  EXPECT_EQ(try_read_cursor("w2").value(), 0);
}

TEST_F(CursorTest, AFolderInThePlaceOfTheFileIsAnIoError) {
  // The path exists but is no regular file, so it must not pass for a missing cursor and read as
  // 0, which would restart from the beginning.
  fs::create_directories(root() / "activity" / "w1.cursor");
  const auto read = try_read_cursor("w1");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(std::string(read.error().kind()), "io");
}

}  // namespace
}  // namespace zorv::sync
