/*
 * Tests the id functions by swapping the random source they draw from. set_random installs either
 * a constant fill, which exposes the forced bits, or a seeded generator, which makes a run
 * repeatable. The installed source outlives the call that sets it, so the fixture replaces it
 * after each test. The is_uuid test installs none, because it judges fixed strings.
 */
#include "core/ids.hpp"

#include <memory>
#include <set>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "core/clock.hpp"

namespace zorv::ids {
namespace {

// Fills every byte with one value, to show which bits the id functions force.
class ConstantRandom final : public Random {
 public:
  explicit ConstantRandom(std::byte b) : b_(b) {}
  void fill(std::span<std::byte> out) override {
    for (auto& x : out) x = b_;
  }

 private:
  std::byte b_;
};

class IdsTest : public ::testing::Test {
 protected:
  void TearDown() override { set_random(nullptr); }
};

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST_F(IdsTest, UuidV4ForcesVersionAndVariantBits) {
  set_random(std::make_shared<ConstantRandom>(std::byte{0xff}));
  // The version takes the high four bits of its byte and the variant the top two of its own: ff
  // becomes 4f and bf here, while 00 becomes 40 and 80 below.
  EXPECT_EQ(uuid_v4(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  set_random(std::make_shared<ConstantRandom>(std::byte{0x00}));
  EXPECT_EQ(uuid_v4(), "00000000-0000-4000-8000-000000000000");
}

TEST_F(IdsTest, UuidV4Format) {
  set_random(std::make_shared<SeededRandom>(1));
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u) << u;
    for (std::size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23)
        ASSERT_EQ(u[k], '-') << u;
      else
        ASSERT_TRUE(is_lower_hex(u[k])) << u;
    }
    ASSERT_EQ(u[14], '4') << u;
    ASSERT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    ASSERT_TRUE(is_uuid(u)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(IdsTest, IsUuidAcceptsAnyVersionAndCase) {
  for (const char* good : {"123e4567-e89b-12d3-a456-426614174000",
                           "123E4567-E89B-12D3-A456-426614174000",
                           "00000000-0000-0000-0000-000000000000"})
    EXPECT_TRUE(is_uuid(good)) << good;
  // Apart from the empty string, each entry is a near miss: no hyphens, 35 or 37 characters, an
  // underscore, a g, braces, or the last hyphen one place late.
  for (const char* bad : {"", "123e4567e89b12d3a456426614174000",
                          "123e4567-e89b-12d3-a456-42661417400",
                          "123e4567-e89b-12d3-a456-4266141740000",
                          "123e4567-e89b-12d3-a456_426614174000",
                          "123e4567-e89b-12d3-a456-42661417400g",
                          "{123e4567-e89b-12d3-a456-426614174000}",
                          "123e4567-e89b-12d3-a4564-26614174000"})
    EXPECT_FALSE(is_uuid(bad)) << bad;
}

TEST_F(IdsTest, ShortIdIsTheStartOfAUuid) {
  set_random(std::make_shared<SeededRandom>(9));
  const std::string expected = uuid_v4().substr(0, 8);
  // Seeding again with 9 restarts the byte stream; without it short_id would draw the bytes after
  // those uuid_v4 used and the two could not match.
  set_random(std::make_shared<SeededRandom>(9));
  const std::string id = short_id();
  EXPECT_EQ(id, expected);
  ASSERT_EQ(id.size(), 8u);
  for (char c : id) EXPECT_TRUE(is_lower_hex(c)) << id;
}

TEST_F(IdsTest, RandomAlnumLengthAndAlphabet) {
  set_random(std::make_shared<SeededRandom>(3));
  EXPECT_EQ(random_alnum(0), "");
  EXPECT_EQ(random_alnum(1).size(), 1u);
  // About 64 draws for each of the 62 characters, so a missing one points to the alphabet, not to
  // chance.
  const std::string s = random_alnum(4000);
  ASSERT_EQ(s.size(), 4000u);
  std::set<char> seen(s.begin(), s.end());
  for (char c : seen)
    EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << c;
  EXPECT_EQ(seen.size(), 62u);  // every character of the alphabet can come up
}

}  // namespace
}  // namespace zorv::ids
