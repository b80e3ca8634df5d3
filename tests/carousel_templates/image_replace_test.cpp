// Project images in a page's image slots: the refusals in their order (before any file is read
// where they must be), the file reached only as one regular file inside the project's images
// folder, the transparency rules, the cover with its centre crop and the cutout fit on a
// transparent canvas (pixels read back), and the rewritten element. Fixtures are made by Pillow.
#include "carousel_templates/image_replace.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "carousel_templates/bitmaps.hpp"
#include "carousel_templates/image_slots.hpp"
#include "carousel_templates/internal/xml_doc.hpp"
#include "core/hash.hpp"
#include "pack_helpers.hpp"
#include "store/fsutil.hpp"
#include "support/file_bytes.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"

namespace zorv::carousel_templates {
namespace {
namespace replace_test {

namespace fs = std::filesystem;
using testing::outcome;
using testing::refused;

// Slot bitmaps (40 x 20) and replacements, written into the folder named on stdin.
//   pattern.png 40 x 27 and bands.png 80 x 100 encode their rows, so a crop's offsets show;
//   sides.png 120 x 20 is transparent only outside its middle 40 columns;
//   narrow.png 11 x 20 has one transparent pixel, for a cutout.
constexpr const char* kReplaceFixtures = R"(
import os, sys
from PIL import Image
out = sys.stdin.read().strip()
def save(name, im, fmt="PNG", **kw):
    im.save(os.path.join(out, name), fmt, **kw)
rgb = Image.new("RGB", (40, 20))
rgb.putdata([(x * 6, y * 12, 77) for y in range(20) for x in range(40)])
save("slot-rgb.png", rgb)
alpha = rgb.convert("RGBA")
for y in range(5):
    for x in range(5):
        alpha.putpixel((x, y), (0, 0, 0, 0))
save("slot-alpha.png", alpha)
mask = Image.new("L", (40, 20), 0)
for y in range(20):
    for x in range(20, 40):
        mask.putpixel((x, y), 255)
save("mask.png", mask)
save("tiny.png", Image.new("RGB", (4, 2), (9, 9, 9)))
photo = Image.new("RGB", (80, 40))
photo.putdata([(200 - x, 50 + y, 3 * x % 256) for y in range(40) for x in range(80)])
save("photo.png", photo)
save("photo.jpg", photo, "JPEG", quality=90)
save("photo.gif", photo.convert("P"), "GIF")
pattern = Image.new("RGB", (40, 27))
pattern.putdata([(x * 6, y * 9, 255 - y * 9) for y in range(27) for x in range(40)])
save("pattern.png", pattern)
bands = Image.new("RGB", (80, 100))
bands.putdata([(25 * (y // 10), 250 - 25 * (y // 10), 128) for y in range(100) for x in range(80)])
save("bands.png", bands)
sides = Image.new("RGBA", (120, 20), (0, 0, 0, 0))
for y in range(20):
    for x in range(40, 80):
        sides.putpixel((x, y), (x, 2 * y, 150, 255))
save("sides.png", sides)
wide_alpha = sides.copy()
wide_alpha.putpixel((60, 10), (1, 2, 3, 0))
save("sides-hole.png", wide_alpha)
narrow = Image.new("RGBA", (11, 20))
narrow.putdata([(20 * x, 10 * y, 99, 255) for y in range(20) for x in range(11)])
narrow.putpixel((0, 0), (0, 0, 0, 0))
save("narrow.png", narrow)
print("ok")
)";

class ReplaceImagesTest : public test::TempRootTest {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new test::TempRoot();
    ASSERT_EQ(test::python_oracle(kReplaceFixtures, fixtures_->path().string()), "ok\n");
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  static std::string fixture(const std::string& name) { return test::slurp(fixtures_->path() / name); }
  static std::string url(const std::string& name) { return testing::data_url(fixture(name)); }

  void SetUp() override {
    images_ = root() / "projects" / "p1" / "images";
    fs::create_directories(images_);
    for (const char* name : {"photo.png", "photo.jpg", "photo.gif", "pattern.png", "bands.png", "sides.png",
                             "sides-hole.png", "narrow.png"}) {
      fs::copy_file(fixtures_->path() / name, images_ / name);
    }
  }

  // One plain slot with both links and more attributes, one whose bitmap has transparent
  // pixels, a cutout, and an image that a `use` draws again.
  std::string page() const {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"200\" "
           "height=\"100\">\n"
           "<image id=\"plain\" x=\"1\" y=\"2\" xlink:href=\"" + url("slot-rgb.png") + "\" width=\"40\" height=\"20\" "
           "preserveAspectRatio=\"none\" data-note=\"a &amp; b\" href=\"" + url("slot-alpha.png") + "\"/>\n"
           "<image id=\"alpha\" x=\"50\" y=\"2\" width=\"40\" height=\"20\" href=\"" + url("slot-alpha.png") + "\"/>\n"
           "<defs><mask id=\"m\"><g transform=\"translate(1 1)\"><image x=\"100\" y=\"0\" width=\"40\" height=\"20\" "
           "href=\"" + url("mask.png") + "\"/></g></mask></defs>\n"
           "<g id=\"masked\" mask=\"url(#m)\" opacity=\"0.9\"><g transform=\"translate(1 1)\"><image id=\"cut\" x=\"100\" "
           "y=\"0\" width=\"40\" height=\"20\" href=\"" + url("slot-rgb.png") + "\"/></g></g>\n"
           "<g id=\"shared\"><image id=\"fixed\" width=\"40\" height=\"20\" href=\"" + url("slot-rgb.png") + "\"/></g>"
           "<use href=\"#shared\" x=\"50\"/>\n"
           "</svg>\n";
  }

  fs::path images_;
  static test::TempRoot* fixtures_;
};
test::TempRoot* ReplaceImagesTest::fixtures_ = nullptr;

using Map = std::map<std::string, std::string>;

Map entries(int n, const std::string& file) {
  Map m;
  for (int i = 0; i < n; ++i) m["slot-" + std::to_string(100 + i)] = file;
  return m;
}

// The element with `id` in `svg`, its bitmap decoded as 8-bit RGBA.
struct Found {
  std::string element;
  image_tool::RgbaPixels pixels;
};
Found find_image(const std::string& svg, const std::string& id) {
  auto doc = xml::parse(svg);
  EXPECT_TRUE(doc) << doc.error();
  if (!doc) return {};
  for (xml::NodeId n = 0; n < doc->size(); ++n) {
    const xml::Attribute* a = doc->attribute(n, "id");
    if (!a || a->value != id) continue;
    const xml::Node& node = doc->node(n);
    auto picture = embedded_image(*doc, n);
    EXPECT_TRUE(picture) << outcome(picture);
    return {svg.substr(node.range.begin, node.range.end - node.range.begin),
            picture ? to_rgba8(*picture) : image_tool::RgbaPixels{}};
  }
  ADD_FAILURE() << "no element " << id;
  return {};
}

std::array<int, 4> pixel(const image_tool::RgbaPixels& p, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (std::size_t{y} * p.width + x) * 4;
  return {p.pixels[at], p.pixels[at + 1], p.pixels[at + 2], p.pixels[at + 3]};
}

TEST_F(ReplaceImagesTest, RefusalsInTheirOrder) {
  fs::create_symlink(images_ / "photo.png", images_ / "link.png");
  {
    // 50 MiB, never read: the size is refused from the open file.
    std::ofstream(images_ / "big.png").put('\x89');
    fs::resize_file(images_ / "big.png", 50ull << 20);
  }
  const std::string transparency = "This cutout slot requires a PNG with transparency. Prepare the cutout in Assets first.";
  const std::string crop = "The center crop removes the cutout transparency. Use a transparent image with the source aspect ratio.";
  auto segment_error = [](const std::string& name) { return outcome(fsutil::safe_segment(name)); };
  struct Case {
    const char* what;
    std::string svg;
    Map map;
    std::optional<std::string_view> project;
    std::string expected;
  };
  const std::string p = page();
  const Case cases[] = {
      {"31 entries, before the project", "<not svg", entries(31, "none.png"), std::nullopt,
       refused("At most 30 bitmap replacements per page.")},
      {"31 entries, before any file", p, entries(31, "none.png"), "p1", refused("At most 30 bitmap replacements per page.")},
      {"no project", p, Map{{"plain", "photo.png"}}, std::nullopt, refused("Image replacement requires a project.")},
      {"a project id that is no folder name", p, Map{{"plain", "photo.png"}}, "../p1", segment_error("../p1")},
      {"a page outside the dialect", "<svg><style/></svg>", Map{{"plain", "photo.png"}}, "p1",
       refused("Unsupported SVG element.")},
      {"a file name with ..", p, Map{{"plain", "../p1/images/photo.png"}}, "p1", segment_error("../p1/images/photo.png")},
      {"the name ..", p, Map{{"plain", ".."}}, "p1", segment_error("..")},
      {"the file name before the slot", p, Map{{"nope", "a/b.png"}}, "p1", segment_error("a/b.png")},
      {"an unknown slot", p, Map{{"nope", "photo.png"}}, "p1", refused("Unknown image slot: nope")},
      {"an id that is no image", p, Map{{"masked", "photo.png"}}, "p1", refused("Unknown image slot: masked")},
      {"a slot drawn again", p, Map{{"fixed", "photo.png"}}, "p1", refused(std::string(kSharedReason))},
      {"a link", p, Map{{"plain", "link.png"}}, "p1", refused("Template packs cannot contain symbolic links.")},
      {"50 MiB", p, Map{{"plain", "big.png"}}, "p1",
       refused("Template file is outside its pack or exceeds the size limit.")},
      {"a GIF", p, Map{{"plain", "photo.gif"}}, "p1", refused("Bitmap must be PNG or JPEG.")},
      {"a JPEG where the bitmap has transparent pixels", p, Map{{"alpha", "photo.jpg"}}, "p1", refused(transparency)},
      {"an opaque PNG for a cutout", p, Map{{"cut", "photo.png"}}, "p1", refused(transparency)},
      {"transparency only where the crop cuts", p, Map{{"alpha", "sides.png"}}, "p1", refused(crop)},
      {"the first failing entry ends the call", p, Map{{"alpha", "photo.jpg"}, {"plain", "photo.png"}}, "p1",
       refused(transparency)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(replace_images(c.svg, c.map, c.project)), c.expected) << c.what;
  }
}

TEST_F(ReplaceImagesTest, EmptyMapNeedsNothingAndThirtyEntriesPass) {
  auto same = replace_images("<not svg", {}, std::nullopt);
  ASSERT_TRUE(same) << outcome(same);
  EXPECT_EQ(*same, "<not svg");

  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"100\">";
  for (int i = 0; i < 30; ++i) {
    svg += "<image id=\"slot-" + std::to_string(100 + i) + "\" href=\"" + url("tiny.png") + "\"/>";
  }
  svg += "</svg>";
  auto r = replace_images(svg, entries(30, "photo.png"), "p1");
  ASSERT_TRUE(r) << outcome(r);
  for (int i = 0; i < 30; ++i) {
    const Found f = find_image(*r, "slot-" + std::to_string(100 + i));
    EXPECT_EQ(f.pixels.width, 4u);
    EXPECT_EQ(f.pixels.height, 2u);
  }
}

TEST_F(ReplaceImagesTest, RewrittenElementKeepsEveryAttributeButTheLinks) {
  const std::string before = page();
  auto r = replace_images(before, Map{{"plain", "photo.jpg"}}, "p1");
  ASSERT_TRUE(r) << outcome(r);
  const Found f = find_image(*r, "plain");
  const std::string head =
      "<image id=\"plain\" x=\"1\" y=\"2\" width=\"40\" height=\"20\" preserveAspectRatio=\"none\" "
      "data-note=\"a &amp; b\" href=\"data:image/png;base64,";
  EXPECT_TRUE(f.element.starts_with(head)) << f.element;
  EXPECT_TRUE(f.element.ends_with("\"/>")) << f.element;
  EXPECT_EQ(f.element.find("href", head.size()), std::string::npos);
  // Everything around the element is the page byte for byte.
  const std::size_t at = before.find("<image id=\"plain\"");
  const std::size_t end = before.find("/>", at) + 2;
  EXPECT_EQ(*r, before.substr(0, at) + f.element + before.substr(end));
  // The 80 x 40 photo scaled to 40 x 20 (no crop): opaque, its colours kept.
  ASSERT_EQ(f.pixels.width, 40u);
  ASSERT_EQ(f.pixels.height, 20u);
  const auto mid = pixel(f.pixels, 20, 10);
  EXPECT_NEAR(mid[0], 200 - 41, 6);
  EXPECT_NEAR(mid[1], 50 + 21, 6);
  EXPECT_EQ(mid[3], 255);
}

TEST_F(ReplaceImagesTest, CoverCropsTheOverflowFromTheMiddleRoundingDown) {
  const std::string p = page();
  // 40 x 27 into 40 x 20 at scale 1: 7 rows over, 3 cut above (3.5 rounded down) and 4 below.
  {
    auto r = replace_images(p, Map{{"plain", "pattern.png"}}, "p1");
    ASSERT_TRUE(r) << outcome(r);
    const Found f = find_image(*r, "plain");
    ASSERT_EQ(f.pixels.width, 40u);
    ASSERT_EQ(f.pixels.height, 20u);
    for (std::uint32_t y : {0u, 7u, 19u}) {
      for (std::uint32_t x : {0u, 13u, 39u}) {
        EXPECT_EQ(pixel(f.pixels, x, y), (std::array<int, 4>{static_cast<int>(x * 6), static_cast<int>((y + 3) * 9),
                                                             static_cast<int>(255 - (y + 3) * 9), 255}))
            << x << "," << y;
      }
    }
  }
  // 80 x 100 in bands of 10 rows, halved to 40 x 50: rows 15 to 34 stay, which are bands 3 to 6,
  // five rows each.
  {
    auto r = replace_images(p, Map{{"plain", "bands.png"}}, "p1");
    ASSERT_TRUE(r) << outcome(r);
    const Found f = find_image(*r, "plain");
    ASSERT_EQ(f.pixels.height, 20u);
    for (int band = 3; band <= 6; ++band) {
      const auto px = pixel(f.pixels, 20, static_cast<std::uint32_t>((band - 3) * 5 + 2));
      EXPECT_NEAR(px[0], 25 * band, 4) << "band " << band;
      EXPECT_NEAR(px[1], 250 - 25 * band, 4) << "band " << band;
    }
  }
  // A slot whose bitmap has transparency takes a replacement whose kept part has some.
  auto r = replace_images(p, Map{{"alpha", "sides-hole.png"}}, "p1");
  ASSERT_TRUE(r) << outcome(r);
  const Found f = find_image(*r, "alpha");
  EXPECT_EQ(pixel(f.pixels, 20, 10)[3], 0);
  EXPECT_EQ(pixel(f.pixels, 0, 0), (std::array<int, 4>{40, 0, 150, 255}));
}

TEST_F(ReplaceImagesTest, CutoutIsFittedBetweenTransparentBandsAndLosesItsMask) {
  const std::string before = page();
  auto r = replace_images(before, Map{{"cut", "narrow.png"}}, "p1");
  ASSERT_TRUE(r) << outcome(r);
  const Found f = find_image(*r, "cut");
  ASSERT_EQ(f.pixels.width, 40u);
  ASSERT_EQ(f.pixels.height, 20u);
  // 11 columns at scale 1, centred at 14 ((40 - 11) / 2 rounded down).
  for (std::uint32_t y : {0u, 9u, 19u}) {
    for (std::uint32_t x = 0; x < 40; ++x) {
      const auto px = pixel(f.pixels, x, y);
      if (x < 14 || x >= 25) {
        EXPECT_EQ(px[3], 0) << x << "," << y;
      } else if (x == 14 && y == 0) {
        EXPECT_EQ(px[3], 0);
      } else {
        EXPECT_EQ(px, (std::array<int, 4>{static_cast<int>(20 * (x - 14)), static_cast<int>(10 * y), 99, 255}))
            << x << "," << y;
      }
    }
  }
  // The masked group keeps its other attributes; the mask element stays for nothing to use.
  EXPECT_NE(r->find("<g id=\"masked\"  opacity=\"0.9\">"), std::string::npos) << *r;
  EXPECT_EQ(r->find("url(#m)"), std::string::npos);
  EXPECT_NE(r->find("<mask id=\"m\">"), std::string::npos);
}

// A picture far from the slot's proportions is cut before it is scaled, so it never becomes a
// huge intermediate: a 200000 x 1 strip covering a 40 x 20 slot would scale to 4000000 x 20 and a
// 1 x 200000 column to 40 x 8000000 (320 and 1280 MB of pixels); both end as the slot's size.
TEST_F(ReplaceImagesTest, ExtremeProportionsAreCutBeforeScaling) {
  const std::string script = R"(
import os, sys
from PIL import Image
out = sys.stdin.read().strip()
Image.new("RGB", (200000, 1), (10, 200, 30)).save(os.path.join(out, "strip.png"))
Image.new("RGB", (1, 200000), (200, 10, 30)).save(os.path.join(out, "column.png"))
print("ok")
)";
  ASSERT_EQ(test::python_oracle(script, images_.string()), "ok\n");
  for (const char* name : {"strip.png", "column.png"}) {
    auto r = replace_images(page(), Map{{"plain", name}}, "p1");
    ASSERT_TRUE(r) << name << ": " << outcome(r);
    const Found f = find_image(*r, "plain");
    EXPECT_EQ(f.pixels.width, 40u) << name;
    EXPECT_EQ(f.pixels.height, 20u) << name;
    EXPECT_EQ(pixel(f.pixels, 20, 10)[3], 255) << name;
  }
}

}  // namespace replace_test
}  // namespace
}  // namespace zorv::carousel_templates
