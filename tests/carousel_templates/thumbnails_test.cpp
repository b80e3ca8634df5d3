// Page thumbnails: rendered once into ".thumbnails/<pack>/<page>.png" and served from there, even
// after the pack is gone; identifiers checked before anything is read; ids holding "-" that a
// joined file name would confuse get files of their own.
#include "carousel_templates/thumbnails.hpp"

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "carousel_templates/pack_store.hpp"
#include "core/hash.hpp"
#include "render_pack.hpp"
#include "support/temp_root.hpp"

namespace zorv::carousel_templates {
namespace {
namespace thumbnails_test {

namespace fs = std::filesystem;
using testing::FixturePage;
using testing::install_pack;
using testing::kSvgOpen;
using testing::outcome;
using testing::refused;

// Exact text in front of the base64 data: png_of strips it by length, and the size test adds it
// back to build the expected URL.
constexpr std::string_view kPrefix = "data:image/png;base64,";

// The rectangle covers the whole view box, so a pixel sampled anywhere shows the given colour. 810
// by 1012.5 has the same 4:5 shape as a 1080 by 1350 slide.
std::string filled_page(const char* colour) {
  return std::string(kSvgOpen) + R"(viewBox="0 0 810 1012.5"><rect width="810" height="1012.5" fill=")" + colour +
         R"("/></svg>)";
}

// Counts renders through the global thumbnail_render_hook, which lets a test tell a cached answer
// from a fresh one. Hook and counter live exactly as long as one test.
class PageThumbnailsTest : public test::TempRootTest {
 protected:
  PageThumbnailsTest() {
    // The hook keeps a pointer to this fixture, so it may only stay installed while the fixture
    // lives; renders_ is already initialised when the constructor body runs.
    thumbnail_render_hook.replace([this] { ++renders_; });
  }
  // Clearing the hook here, before the members are destroyed, keeps a later render from counting
  // into a dead fixture.
  ~PageThumbnailsTest() override { thumbnail_render_hook.replace(std::nullopt); }

  // The PNG behind a thumbnail result.
  static std::string png_of(const nlohmann::json& result) {
    // A missing key or a value that is not a string throws here and fails the test.
    const std::string url = result.at("thumbnail").get<std::string>();
    EXPECT_TRUE(url.starts_with(kPrefix)) << url.substr(0, 40);
    auto bytes = hash::base64_decode(url.substr(kPrefix.size()));
    EXPECT_TRUE(bytes);
    // Data that does not decode has already failed the expectation above; the empty string only
    // lets the function return.
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  fs::path cache() const { return root() / "carousel-templates" / ".thumbnails"; }
  // Atomic, so the count stays right even if the hook runs on another thread than the test.
  std::atomic<int> renders_{0};
};

TEST_F(PageThumbnailsTest, RenderedOnceThenServedFromTheCache) {
  auto first = thumbnail("zorv-blank", "portrait");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(renders_, 1);
  const std::string png = png_of(*first);
  // The file must hold the very bytes that were returned. In the size check below, 1350 / 8 =
  // 168.75 is rounded up to 169.
  EXPECT_EQ(testing::read_text(cache() / "zorv-blank" / "portrait.png"), png);
  // One eighth of the slide: 1080 x 1350 becomes 135 x 169.
  EXPECT_EQ(testing::png_facts({png}, {{0, 0}}), nlohmann::json::parse(R"([[135, 169, "RGBA", [[255, 255, 255, 255]]]])"));

  auto second = thumbnail("zorv-blank", "portrait");
  ASSERT_TRUE(second) << second.error().message();
  // Still one: the second answer came from the file, not from a new render.
  EXPECT_EQ(renders_, 1);
  EXPECT_EQ(*second, *first);
  // The result object has "thumbnail" as its single key.
  EXPECT_EQ(first->size(), 1u);
}

TEST_F(PageThumbnailsTest, CachedFileOutlivesItsPackAndNothingElseDoes) {
  install_pack("gone", {FixturePage{"cover", filled_page("#336699")}});
  auto made = thumbnail("gone", "cover");
  ASSERT_TRUE(made) << made.error().message();
  // The cache folder sits beside the pack folders, so removing the pack leaves its thumbnails in
  // place.
  fs::remove_all(root() / "carousel-templates" / "gone");
  auto served = thumbnail("gone", "cover");
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(*served, *made);
  EXPECT_EQ(renders_, 1);

  // Without the cached file the call has to turn to the pack, which no longer exists.
  fs::remove(cache() / "gone" / "cover.png");
  const std::string pack_error = outcome(get("gone"));
  // Guards the comparison below, which would also hold if both calls succeeded.
  ASSERT_NE(pack_error, "ok");
  EXPECT_EQ(outcome(thumbnail("gone", "cover")), pack_error);
  EXPECT_FALSE(fs::exists(cache() / "gone" / "cover.png"));
}

TEST_F(PageThumbnailsTest, CacheFilesAreServedWholeUpTo2MiB) {
  // Served as they are, whatever they hold: the text of the whole file, for sizes across the
  // pieces the data URL is written in.
  for (const std::size_t size : {std::size_t{1}, std::size_t{49152}, std::size_t{100001}, std::size_t{2} << 20}) {
    std::string bytes(size, '\0');
    // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern, so a piece that is lost,
    // repeated or swapped changes the text.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    testing::write_file(cache() / "planted" / "page.png", bytes);
    // No pack called "planted" is ever installed, so the cached file alone is enough for an
    // answer.
    auto r = thumbnail("planted", "page");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->at("thumbnail"), std::string(kPrefix) + hash::base64_encode(bytes)) << size;
  }
  // One byte over the limit; the loop's last size, 2097152 bytes, was still served.
  testing::write_file(cache() / "planted" / "page.png", std::string((2u << 20) + 1, 'x'));
  EXPECT_EQ(outcome(thumbnail("planted", "page")),
            refused("Template file is outside its pack or exceeds the size limit."));
  // A link in the cache is never followed.
  fs::remove(cache() / "planted" / "page.png");
  fs::create_symlink(root() / "elsewhere.png", cache() / "planted" / "page.png");
  // The target exists and is small, so the refusal can only be about the link itself.
  testing::write_file(root() / "elsewhere.png", "secret");
  EXPECT_EQ(outcome(thumbnail("planted", "page")), refused("Template packs cannot contain symbolic links."));
  EXPECT_EQ(renders_, 0);
}

TEST_F(PageThumbnailsTest, IdentifiersAreCheckedBeforeAnythingIsRead) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"zorv-blank", "por.trait"}, {"zorv.blank", "portrait"}, {"zorv-blank", "../portrait"},
      {"", "portrait"},            {"zorv-blank", ""},         {"zorv-blank", "portrait/x"},
  };
  // Each pair spoils one identifier and leaves the other valid, so both arguments are shown to be
  // checked.
  for (const auto& [pack, page] : bad) {
    EXPECT_EQ(outcome(thumbnail(pack, page)), refused("Invalid template identifier.")) << pack << " " << page;
  }
  EXPECT_EQ(renders_, 0);
  // Not even the blank pack was written.
  EXPECT_FALSE(fs::exists(root() / "carousel-templates"));
}

// Joined by a dash, both pairs would read "summer-sale-cover" and the second call would be served
// the first one's red image.
TEST_F(PageThumbnailsTest, IdsJoinedByADashDoNotShareAFile) {
  install_pack("summer-sale", {FixturePage{"cover", filled_page("#ff0000")}});
  install_pack("summer", {FixturePage{"sale-cover", filled_page("#0000ff")}});
  auto red = thumbnail("summer-sale", "cover");
  auto blue = thumbnail("summer", "sale-cover");
  ASSERT_TRUE(red && blue);
  // Two renders: neither call found the other's file.
  EXPECT_EQ(renders_, 2);
  EXPECT_EQ(testing::png_facts({png_of(*red), png_of(*blue)}, {{5, 5}}),
            nlohmann::json::parse(R"([[135, 169, "RGBA", [[255, 0, 0, 255]]], [135, 169, "RGBA", [[0, 0, 255, 255]]]])"));
  EXPECT_EQ(testing::read_text(cache() / "summer-sale" / "cover.png"), png_of(*red));
  EXPECT_EQ(testing::read_text(cache() / "summer" / "sale-cover.png"), png_of(*blue));
}

TEST_F(PageThumbnailsTest, AFailedCacheWriteIsTheAnswer) {
  // A file where the pack's cache folder would go: the image renders, the write fails.
  testing::write_file(cache() / "zorv-blank", "not a folder");
  auto r = thumbnail("zorv-blank", "square");
  // The rendered image is not handed out when it cannot be stored; the caller gets the write error
  // instead.
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().kind(), "io");
  EXPECT_EQ(renders_, 1);
}

}  // namespace thumbnails_test
}  // namespace
}  // namespace zorv::carousel_templates
