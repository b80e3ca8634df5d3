// Image edits of single layers: a copy's own replacement scaled to its source slot's size, and
// crops (the rectangle rule in single precision, a rectangle below one pixel, the kept part scaled
// back to cover the bitmap, a cutout's mask baked into the pixels). Expected pixels come from
// Pillow's Lanczos resampling of the same rectangle.
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bitmap_fixtures.hpp"
#include "carousel_templates/bitmaps.hpp"
#include "carousel_templates/image_replace.hpp"
#include "carousel_templates/internal/xml_doc.hpp"
#include "pack_helpers.hpp"
#include "support/file_bytes.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"

namespace zorv::carousel_templates {
namespace {
namespace image_edits_test {

namespace fs = std::filesystem;
using testing::outcome;
using testing::refused;

// grad.png 300 x 200 (red waves across, green waves down, so that a rectangle one pixel off shows); photo.png 80 x 40; mask.png 300 x 200 (left half
// masked out). For each crop asked for, Pillow's expected result: the rectangle in the rule's
// single-precision arithmetic, scaled by Lanczos to cover 300 x 200, centre cut.
constexpr const char* kEditFixtures = R"(
import json, math, os, sys
import numpy as np
from PIL import Image
req = json.loads(sys.stdin.read())
out = req["dir"]
W, H = 300, 200
grad = Image.new("RGB", (W, H))
grad.putdata([(round(128 + 127 * math.sin(x / 6)), round(128 + 127 * math.sin(y / 5)), 128) for y in range(H) for x in range(W)])
grad.save(os.path.join(out, "grad.png"))
photo = Image.new("RGB", (80, 40))
photo.putdata([(200 - 2 * x, 5 * y, 60) for y in range(40) for x in range(80)])
photo.save(os.path.join(out, "photo.png"))
mask = Image.new("L", (W, H), 0)
for y in range(H):
    for x in range(W // 2, W):
        mask.putpixel((x, y), 255)
mask.save(os.path.join(out, "mask.png"))
f = np.float32
for i, (x, y, w, h) in enumerate(req["crops"]):
    left = min(int(math.floor(f(x) * f(W))), W - 1)
    top = min(int(math.floor(f(y) * f(H))), H - 1)
    def side(v, room):
        r = int(math.floor(float(v) + 0.5))
        return max(1, min(r, room))
    cw = side(f(w) * f(W), W - left)
    ch = side(f(h) * f(H), H - top)
    part = grad.crop((left, top, left + cw, top + ch))
    ratio = max(W / cw, H / ch)
    sw = max(max(round(cw * ratio), 1), W)
    sh = max(max(round(ch * ratio), 1), H)
    scaled = part if (sw, sh) == (cw, ch) else part.resize((sw, sh), Image.LANCZOS)
    ox, oy = (sw - W) // 2, (sh - H) // 2
    scaled.crop((ox, oy, ox + W, oy + H)).convert("RGBA").save(os.path.join(out, "want-%d.png" % i))
print("ok")
)";

// The rectangle is given in fractions of the bitmap, x, y, width and height, and the name labels
// the failure trace.
struct Crop {
  const char* name;
  ImageCrop crop;
};
// The position in this array ties a crop to its expected picture, want-0.png onward. On 300 x 200
// the last entry starts at 37.02, 11.34, rounded down to 37, 11, with sides 100.11 and 80 giving
// 100 x 80. Scaling by 3 makes 300 x 240, and 20 rows are cut at top and bottom. The tiny
// rectangle has sides of 0.3 and 0.2 pixels, which round to 0 and are raised to 1.
const Crop kCrops[] = {
    {"the whole bitmap", {0, 0, 1, 1}},
    {"the right half", {0.5F, 0, 0.5F, 1}},
    {"the right edge within the tolerance", {0.5F, 0.25F, 0.5000005F, 0.5F}},
    {"a rectangle below one pixel", {0.2F, 0.3F, 0.001F, 0.001F}},
    {"a corner rounded down, sides to the nearest pixel", {0.1234F, 0.0567F, 0.3337F, 0.4F}},
};

// Python draws the source pictures and the expected crops once for the whole suite, while each
// test gets its own root with a project "p1". Tests build a list of paint units, let
// image_edit_units change it in place, and read the result back through bitmap_of().
class ImageEditUnitsTest : public test::TempRootTest {
 protected:
  // The pictures live in a separate temporary root that outlasts the per-test ones, so this has to
  // be static state. The four numbers go out in the order in which the script unpacks them.
  static void SetUpTestSuite() {
    fixtures_ = new test::TempRoot();
    nlohmann::json req = {{"dir", fixtures_->path().string()}, {"crops", nlohmann::json::array()}};
    for (const Crop& c : kCrops) req["crops"].push_back({c.crop.x, c.crop.y, c.crop.width, c.crop.height});
    ASSERT_EQ(test::python_oracle(kEditFixtures, req.dump()), "ok\n");
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  static std::string fixture(const std::string& name) { return test::slurp(fixtures_->path() / name); }

  // photo.png is the only picture in the project, so a replacement naming another file would have
  // nothing to load.
  void SetUp() override {
    fs::create_directories(root() / "projects" / "p1" / "images");
    fs::copy_file(fixtures_->path() / "photo.png", root() / "projects" / "p1" / "images" / "photo.png");
  }

  // The slot id is left unset; units() fills it in for the image layers.
  static PaintUnit unit(std::string id, std::string kind, std::string markup) {
    PaintUnit u;
    u.layer.id = std::move(id);
    u.layer.kind = std::move(kind);
    u.markup = std::move(markup);
    return u;
  }
  // An image layer "photo", its copy "user-copy-1" (an image slot of its own) and a text layer.
  static std::vector<PaintUnit> units() {
    // The list is built anew on each call, so tests can compare an edited list with a fresh
    // units() to see what changed. One image uses xlink:href and the other plain href, which
    // covers both ways of linking a bitmap.
    const std::string url = testing::data_url(fixture("grad.png"));
    std::vector<PaintUnit> out;
    out.push_back(unit("photo", "image", "<g fill=\"red\"><image id=\"photo\" x=\"5\" y=\"6\" width=\"300\" height=\"200\" "
                                         "xlink:href=\"" + url + "\"/></g>"));
    out.back().layer.image_slot_id = "photo";
    out.push_back(unit("user-copy-1", "image", "<image id=\"user-copy-1\" width=\"300\" height=\"200\" href=\"" + url + "\"/>"));
    out.back().layer.image_slot_id = "user-copy-1";
    out.push_back(unit("title", "text", "<text><tspan id=\"p1\">Hi</tspan></text>"));
    return out;
  }

  // The fragment is wrapped in a root that declares the xlink prefix, without which xlink:href
  // would be an unbound name. The first image element in document order decides the result.
  static image_tool::RgbaPixels bitmap_of(const std::string& markup) {
    auto doc = xml::parse(std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">)") +
                          markup + "</svg>");
    EXPECT_TRUE(doc) << doc.error();
    // EXPECT does not stop the function, so the loop tests doc itself and is skipped after a
    // failed parse.
    for (xml::NodeId n = 0; doc && n < doc->size(); ++n) {
      if (doc->node(n).local != "image" || doc->node(n).kind != xml::NodeKind::Element) continue;
      auto picture = embedded_image(*doc, n);
      EXPECT_TRUE(picture) << outcome(picture);
      if (picture) return to_rgba8(*picture);
    }
    ADD_FAILURE() << "no bitmap in " << markup.substr(0, 200);
    return {};
  }

  static test::TempRoot* fixtures_;
};
test::TempRoot* ImageEditUnitsTest::fixtures_ = nullptr;

TEST_F(ImageEditUnitsTest, CropsScaleTheKeptRectangleBackToTheBitmap) {
  const auto source = bitmap_of(units()[0].markup);
  for (std::size_t i = 0; i < std::size(kCrops); ++i) {
    SCOPED_TRACE(kCrops[i].name);
    auto list = units();
    Selection sel;
    sel.image_crops = {{"photo", kCrops[i].crop}};
    // A crop works on the bitmap already embedded in the layer, so it succeeds without a project.
    ASSERT_EQ(outcome(image_edit_units(list, "", sel, std::nullopt)), "ok");
    const std::string& markup = list[0].markup;
    // Position, size and the surrounding group must survive; only the link changes. The old
    // xlink:href has to go, or the element would carry two links to different bitmaps.
    EXPECT_TRUE(markup.starts_with("<g fill=\"red\"><image id=\"photo\" x=\"5\" y=\"6\" width=\"300\" height=\"200\" "
                                   "href=\"data:image/png;base64,"))
        << markup.substr(0, 160);
    EXPECT_EQ(markup.find("xlink:href"), std::string::npos);
    const auto got = bitmap_of(markup);
    const auto want = to_rgba8(decode_bitmap(testing::bytes_of(fixture("want-" + std::to_string(i) + ".png"))).value());
    ASSERT_EQ(got.width, 300u);
    ASSERT_EQ(got.height, 200u);
    if (i == 0) EXPECT_EQ(got.pixels, source.pixels) << "the whole bitmap is kept as it was";
    // Two Lanczos implementations: close, not equal (a rectangle one pixel off differs by a mean
    // of 3.5 and up to 23 on these waves).
    long total = 0;
    int worst = 0;
    // The comparison runs over all four channels. Both pictures are 300 x 200, so one index serves
    // both.
    for (std::size_t k = 0; k < got.pixels.size(); ++k) {
      const int d = std::abs(int{got.pixels[k]} - int{want.pixels[k]});
      total += d;
      worst = std::max(worst, d);
    }
    // Both limits lie below the figures for a shifted rectangle, 2.5 against 3.5 for the mean and
    // 16 against 23 for the worst, so they absorb the resampler's differences but not a wrong
    // rectangle.
    EXPECT_LE(static_cast<double>(total) / got.pixels.size(), 2.5) << "worst " << worst;
    EXPECT_LE(worst, 16) << "mean " << static_cast<double>(total) / got.pixels.size();
    // The second unit embeds the same grad.png, so this also shows that a crop goes by layer id
    // and not by picture.
    EXPECT_EQ(list[1].markup, units()[1].markup) << "other layers keep their bitmaps";
  }
}

// The expected messages also fix the order of the checks: replacements of copies first, then crops
// in key order, and for each crop the rectangle rule before the search for its layer.
TEST_F(ImageEditUnitsTest, Refusals) {
  const std::string rule = refused("Crop must be a nonempty normalized rectangle within the image.");
  const std::string target = refused("Choose an independently editable image to crop.");
  struct Case {
    const char* name;
    std::map<std::string, ImageCrop> crops;
    std::map<std::string, std::string> replacements;
    bool no_units;
    std::string want;
  };
  // Key "a" names no layer and is also 2 wide, yet the rule is what gets reported. A right edge at
  // 1.0000005 is accepted by the crop test above while a bottom edge at 1.0000015 is refused here,
  // so the tolerance lies between the two. NaN needs its own case because every ordered comparison
  // with it is false.
  const Case cases[] = {
      {"x of 1", {{"photo", {1, 0, 0.1F, 0.1F}}}, {}, false, rule},
      {"width 0", {{"photo", {0, 0, 0, 0.5F}}}, {}, false, rule},
      {"x + width of 1.01", {{"photo", {0.5F, 0, 0.51F, 0.5F}}}, {}, false, rule},
      {"y + height beyond the tolerance", {{"photo", {0, 0.5F, 0.5F, 0.5000015F}}}, {}, false, rule},
      {"a negative y", {{"photo", {0, -0.1F, 0.5F, 0.5F}}}, {}, false, rule},
      {"not finite", {{"photo", {0, 0, NAN, 0.5F}}}, {}, false, rule},
      {"a text layer", {{"title", {0, 0, 1, 1}}}, {}, false, target},
      {"no such layer", {{"nothing", {0, 0, 1, 1}}}, {}, false, target},
      {"crops in key order: the rule of the first", {{"a", {0, 0, 2, 1}}, {"photo", {0, 0, 1, 1}}}, {}, false, rule},
      {"a copy that is no image layer", {}, {{"user-copy-2", "photo.png"}}, false,
       refused("Copy is not an image layer.")},
      {"copies before crops", {{"title", {0, 0, 1, 1}}}, {{"user-copy-2", "photo.png"}}, false,
       refused("Copy is not an image layer.")},
      {"a copy's replacement without a project", {}, {{"user-copy-1", "photo.png"}}, false,
       refused("Image replacement requires a project.")},
      {"no units: a copy's replacement", {}, {{"user-copy-1", "photo.png"}}, true, refused("Copy is not an image layer.")},
      {"no units: a crop breaking the rule", {{"photo", {0, 0, 0, 1}}}, {}, true, rule},
      {"no units: any other crop", {{"photo", {0, 0, 1, 1}}}, {}, true, target},
  };
  for (const Case& c : cases) {
    auto list = c.no_units ? std::vector<PaintUnit>{} : units();
    Selection sel;
    sel.image_crops = c.crops;
    sel.image_replacements = c.replacements;
    // One copy comes from an image and the other from the text layer. The second has no unit in
    // the list, so its replacement is refused before any file matters.
    sel.layer_copies = {{"user-copy-1", "photo"}, {"user-copy-2", "title"}};
    // The project is withheld only where the case says so.
    const bool withhold = std::string_view(c.name).find("without a project") != std::string_view::npos;
    EXPECT_EQ(outcome(image_edit_units(list, "", sel, withhold ? std::nullopt : std::optional<std::string_view>("p1"))),
              c.want)
        << c.name;
  }
  // A crop of an image layer whose only bitmap sits in its definitions.
  std::vector<PaintUnit> list{unit("odd", "image", "<defs><image width=\"1\" height=\"1\" href=\"" +
                                                       testing::data_url(fixture("grad.png")) + "\"/></defs><rect/>")};
  Selection sel;
  // The whole-bitmap rectangle passes the rule and the layer is of kind image, so the refusal can
  // only come from the lack of a painted bitmap.
  sel.image_crops = {{"odd", {0, 0, 1, 1}}};
  EXPECT_EQ(outcome(image_edit_units(list, "", sel, std::nullopt)), refused("Image layer has no bitmap."));
  // Nothing to do: no project needed, nothing changes.
  auto untouched = units();
  EXPECT_EQ(outcome(image_edit_units(untouched, "", Selection{}, std::nullopt)), "ok");
  // The units are compared as wholes, so a rewrite of the markup that merely looked the same would
  // fail too.
  EXPECT_EQ(untouched, units());
}

TEST_F(ImageEditUnitsTest, CopysReplacementTakesTheSourceSlotSize) {
  auto list = units();
  Selection sel;
  sel.layer_copies = {{"user-copy-1", "photo"}};
  // The entry for "photo" names a file the project does not have. The call still succeeds, which
  // shows that replacements of the page's own slots are not handled here.
  sel.image_replacements = {{"user-copy-1", "photo.png"}, {"photo", "ignored-here.png"}};
  ASSERT_EQ(outcome(image_edit_units(list, "", sel, "p1")), "ok");
  const auto copy = bitmap_of(list[1].markup);
  // The size is that of the source slot, not the 80 x 40 of the replacement.
  EXPECT_EQ(copy.width, 300u);
  EXPECT_EQ(copy.height, 200u);
  // The 80 x 40 picture covers 300 x 200: its middle column lands in the middle.
  const std::size_t mid = (std::size_t{100} * 300 + 150) * 4;
  EXPECT_NEAR(copy.pixels[mid], 200 - 2 * 40, 6);
  EXPECT_EQ(list[0].markup, units()[0].markup) << "the page's own slot is not a copy's business";
}

// The definitions are passed apart from the layer, and the mask is found there by its id. Cropping
// to the whole bitmap keeps the mask's edge at column 150, so the alpha can be checked to the
// pixel.
TEST_F(ImageEditUnitsTest, CutoutCropCarriesItsMaskInItsPixels) {
  const std::string defs = "<defs><mask id=\"m\"><image x=\"0\" y=\"0\" width=\"300\" height=\"200\" href=\"" +
                           testing::data_url(fixture("mask.png")) + "\"/></mask></defs>";
  std::vector<PaintUnit> list{unit("cut", "image", "<g mask=\"url(#m)\" opacity=\"0.9\"><image id=\"cut\" width=\"300\" "
                                                   "height=\"200\" href=\"" + testing::data_url(fixture("grad.png")) +
                                                       "\"/></g>")};
  Selection sel;
  sel.image_crops = {{"cut", {0, 0, 1, 1}}};
  ASSERT_EQ(outcome(image_edit_units(list, defs, sel, std::nullopt)), "ok");
  // Once the mask is in the alpha, the attribute must go, or the mask would be applied a second
  // time. The double space is where it stood; the opacity stays on the group and is not baked in.
  EXPECT_TRUE(list[0].markup.starts_with("<g  opacity=\"0.9\"><image id=\"cut\"")) << list[0].markup.substr(0, 80);
  const auto got = bitmap_of(list[0].markup);
  auto alpha = [&](std::uint32_t x, std::uint32_t y) { return int{got.pixels[(std::size_t{y} * got.width + x) * 4 + 3]}; };
  EXPECT_EQ(alpha(10, 100), 0);
  // Columns 149 and 150 are the last one masked out and the first one kept, so a blurred or
  // shifted mask edge fails here.
  EXPECT_EQ(alpha(149, 0), 0);
  EXPECT_EQ(alpha(150, 0), 255);
  EXPECT_EQ(alpha(290, 199), 255);
}

}  // namespace image_edits_test
}  // namespace
}  // namespace zorv::carousel_templates
