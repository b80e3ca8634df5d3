// Delivered file names: the rename pattern, the portable-name rule and the free path.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "delivery/names.hpp"
#include "support/image_fixtures.hpp"

namespace zorv::delivery {
namespace {

namespace fs = std::filesystem;

// The longest run of # takes the index, zero-padded to the length of the run, and the first run
// wins a tie: "a#b##c" with 5 gives a#b05c, while "#x#" with 2 gives 2x#. Without a run, an
// underscore and at least three digits are appended. A blank pattern keeps the stem and ignores
// the index.
TEST(RenamePattern, BuildsTheOutputName) {
  struct Case {
    std::string pattern;
    std::uint32_t index;
    std::string stem;
    std::string ext;
    std::string want;
  };
  // Padding is a minimum width, so an index with more digits than the run is written whole: "##"
  // with 123 gives 123. A slash passes through unchanged here, since refusing it is left to the
  // portable-name check.
  const Case cases[] = {
      {"Shoot-###", 7, "x", "jpg", "Shoot-007.jpg"},
      {"##", 123, "x", "jpg", "123.jpg"},
      {"Client", 4, "x", "jpg", "Client_004.jpg"},
      {"Client", 1234, "x", "jpg", "Client_1234.jpg"},
      {"a#b##c", 5, "x", "jpg", "a#b05c.jpg"},
      {"#x#", 2, "x", "jpg", "2x#.jpg"},
      {"   ", 3, "IMG_1", "jpg", "IMG_1.jpg"},
      {"", 9, "IMG_1", "png", "IMG_1.png"},
      {"photo.jpg", 1, "x", "jpg", "photo.jpg_001.jpg"},
      {"A##B###C", 9, "x", "jpg", "A##B009C.jpg"},
      {"  Trip  ", 12, "x", "jpg", "Trip_012.jpg"},
      // Unicode white space (no-break space, ideographic space) is trimmed too.
      {"\u00a0Trip\u3000", 1, "x", "jpg", "Trip_001.jpg"},
      {"Shoot-###", 1, "x", "jpg", "Shoot-001.jpg"},
      {"Shoot-###", 3, "x", "jpg", "Shoot-003.jpg"},
      // Multi-byte text around a run stays byte for byte; the run is counted in characters.
      {"\u00e9t\u00e9-##-\u65e5\u672c", 4, "x", "webp", "\u00e9t\u00e9-04-\u65e5\u672c.webp"},
      {"\u00e9##\u00e9###", 4, "x", "jpg", "\u00e9##\u00e9004.jpg"},
      {"a/b", 1, "x", "jpg", "a/b_001.jpg"},
      {"#", 4294967295u, "x", "mp4", "4294967295.mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_rename_pattern(c.pattern, c.index, c.stem, c.ext), c.want) << c.pattern;
  }
  // A run of 300 signs pads to 300 digits, without a width limit.
  const std::string padded = apply_rename_pattern(std::string(300, '#'), 42, "x", "jpg");
  // The index 42 fills two of the 300 places, which leaves 298 zeros.
  EXPECT_EQ(padded, std::string(298, '0') + "42.jpg");
}

// Device names are matched without regard to case and up to the first dot, so aux.tar.gz is
// refused while CONSOLE.jpg passes. COM0 and LPT10 pass because only the digits 1 to 9 are
// reserved.
TEST(PortableName, RefusesWhatSomeFileSystemWouldNotTake) {
  const char* portable[] = {"photo.jpg", "CONSOLE.jpg", "Shoot-001.jpg", "x (2).jpg", "\u00e9t\u00e9.png",
                            ".hidden", "a b.jpg", "COM0.txt", "LPT10.jpg"};
  for (const char* n : portable) EXPECT_TRUE(is_portable_delivery_name(n)) << n;
  // These are std::string values so that the name with an embedded NUL keeps its full three bytes;
  // a plain char pointer would end at "a". The split literals stop the hex escape from swallowing
  // the following b.
  const std::string refused[] = {"",        ".",        "..",       "a/b.jpg", "a\\b.jpg", "a:b.jpg",
                                 "CON.jpg", "con.png",  "LPT1.txt", "Com9",    "nul",      "aux.tar.gz",
                                 "x.",      "x ",       "x.jpg.",   " x.jpg",  "a<b",      "a>b",
                                 "a\"b",    "a|b",      "a?b",      "a*b",     "a\tb",     "a\x7f" "b",
                                 "a\u0085b", std::string("a\0b", 3), "a\x01" "b"};
  for (const auto& n : refused) EXPECT_FALSE(is_portable_delivery_name(n)) << n;
}

TEST(OutputPath, ChoosesTheFirstFreeNameInTheFolder) {
  testing::TempDir dir;
  auto first = delivery_output_path(dir.path(), "photo.jpg");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, dir.path() / "photo.jpg");
  testing::write_file(dir.path() / "photo.jpg", "a");
  // With the plain name and (2) both taken, the search has to go on to (3). Numbering starts at 2
  // because the plain name counts as the first.
  testing::write_file(dir.path() / "photo (2).jpg", "b");
  auto third = delivery_output_path(dir.path(), "photo.jpg");
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, dir.path() / "photo (3).jpg");
  // With no extension to stay in front of, the number goes at the very end.
  testing::write_file(dir.path() / "README", "c");
  EXPECT_EQ(delivery_output_path(dir.path(), "README").value(), dir.path() / "README (2)");

  for (const char* bad : {"a/b.jpg", "a:b.jpg", "CON.jpg", "x.", "..", ""}) {
    auto r = delivery_output_path(dir.path(), bad);
    ASSERT_FALSE(r) << bad;
    // The type is asserted first because the next two lines dereference the pointer that get
    // returns.
    ASSERT_TRUE(r.error().is<app_error::Client>());
    EXPECT_EQ(r.error().get<app_error::Client>()->text, kNotPortableText);
    EXPECT_EQ(r.error().get<app_error::Client>()->status, 400);
  }
}

}  // namespace
}  // namespace zorv::delivery
