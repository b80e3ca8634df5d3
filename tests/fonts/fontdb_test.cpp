// Font databases: the shared one made once for every caller, and private copies with a
// document's own font files (families named once each, files that are no font skipped).

#include "fonts/fontdb.hpp"

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace zorv::fontdb {
namespace {

// The shared database keeps its files under the first caller's cache root for the life of the
// process: that root outlives every test of the binary.
void keep_font_root() {
  static auto* root = new test::TempRoot();  // never freed: the database's files stay readable
  (void)root;
}

std::vector<std::uint8_t> file_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FontDbTest, EightThreadsAskingAtOnceGetOneDatabase) {
  keep_font_root();
  std::vector<FontDbHandle> got(8);
  std::vector<std::thread> threads;
  for (auto& h : got) threads.emplace_back([&h] { h = shared_fontdb(); });
  for (auto& t : threads) t.join();
  for (const auto& h : got) EXPECT_EQ(h.get(), got.front().get());
  ASSERT_NE(fc_config(*got.front()), nullptr) << load_error(*got.front());
  EXPECT_EQ(default_family(*got.front()), "Inter 18pt");
}

TEST(FontDbTest, AddedFacesNameEachFamilyOnce) {
  keep_font_root();
  const auto regular = file_bytes("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  const auto bold = file_bytes("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
  ASSERT_FALSE(regular.empty());
  ASSERT_FALSE(bold.empty());
  const std::vector<std::uint8_t> not_a_font = {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'};
  struct Case {
    std::string name;
    std::vector<std::vector<std::uint8_t>> files;
    std::vector<std::string> want;
    bool shared;
  };
  const std::vector<Case> cases = {
      {"two files of one family", {regular, bold}, {"DejaVu Sans"}, false},
      {"a file that is no font", {not_a_font}, {}, false},
      {"no font between two", {bold, not_a_font, regular}, {"DejaVu Sans"}, false},
      {"empty list", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WithFaces with = fontdb_with_faces(c.files);
    EXPECT_EQ(with.families, c.want);
    EXPECT_EQ(with.db.get() == shared_fontdb().get(), c.shared);
    ASSERT_NE(fc_config(*with.db), nullptr);
    EXPECT_EQ(default_family(*with.db), "Inter 18pt");
  }
}

}  // namespace
}  // namespace zorv::fontdb
