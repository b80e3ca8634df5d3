// Which images of a page can be replaced: the mask construction the system can reproduce and each
// variant that makes the artwork fixed, images drawn again through `use`, and the slot list with
// its transparency flags and thumbnails (sizes and pixels read back by Pillow).
#include "carousel_templates/image_slots.hpp"

#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bitmap_fixtures.hpp"
#include "carousel_templates/bitmaps.hpp"
#include "carousel_templates/pack_store.hpp"
#include "pack_helpers.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"

namespace zorv::carousel_templates {
namespace {

using testing::outcome;
using testing::refused;

// Shares one folder of bitmap files across the suite, since writing them for each test would
// repeat the same work. SetUpTestSuite fills it before the first test and the tests only read from
// it. Everything the helpers need is static, so a test keeps no state of its own here.
class ImageSlotsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempRoot();
    ASSERT_EQ(testing::write_bitmap_fixtures(dir_->path() / "bitmaps", false), "ok\n");
  }
  // dir_ is an owning raw pointer, so the delete belongs here, after the last test of the suite.
  // Setting it to null leaves no dangling pointer if the suite is set up again under a repeated
  // run.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Reads the file on each call and needs dir_, so call it from inside a test body and not from a
  // namespace-scope initializer, which runs before SetUpTestSuite.
  static std::string png(const std::string& name) {
    return testing::data_url(testing::read_whole(dir_->path() / "bitmaps" / name));
  }
  static test::TempRoot* dir_;
};
test::TempRoot* ImageSlotsTest::dir_ = nullptr;

// A parse failure is recorded without ending the test, and the caller gets an empty document.
// Loops over cases check size() == 0 and go on to the next case. doc.error() is evaluated only
// when the expectation fails, because gtest streams the message only then.
xml::Document parsed(const std::string& svg) {
  auto doc = xml::parse(svg);
  EXPECT_TRUE(doc) << doc.error() << "\n" << svg;
  return doc ? std::move(*doc) : xml::Document{};
}

// Scans nodes in index order, so with duplicate ids the first element wins. When nothing matches,
// the failure is recorded but execution continues with kNoNode.
xml::NodeId element_with_id(const xml::Document& doc, std::string_view id) {
  for (xml::NodeId i = 0; i < doc.size(); ++i) {
    const xml::Attribute* a = doc.attribute(i, "id");
    if (doc.node(i).kind == xml::NodeKind::Element && a && a->value == id) return i;
  }
  ADD_FAILURE() << "no element with id " << id;
  return xml::kNoNode;
}

// Flattens the variant to one string so a case table can hold the expected policy and its reason
// together. Another alternative added to ImagePolicy would fall through to std::get and throw, so
// extend this function along with the variant.
std::string policy_text(const ImagePolicy& p) {
  if (std::holds_alternative<PlainImage>(p)) return "plain";
  if (std::holds_alternative<PrivateCutout>(p)) return "cutout";
  return "fixed: " + std::get<FixedImage>(p).reason;
}

// These two must keep the same "fixed: " prefix that policy_text writes. Having two distinct texts
// lets a case check which reason was given, not merely that the image is fixed.
const std::string kMaskFixed = "fixed: " + std::string(kMaskReason);
const std::string kSharedFixed = "fixed: " + std::string(kSharedReason);

// The parts of the cutout construction a case changes; the defaults qualify.
struct Cutout {
  // Pasted directly behind a closing quote, so a non-empty value must begin with a blank. The same
  // holds for group_attrs, inner_attrs and outer_attrs.
  std::string mask_attrs;                // after the mask's id
  std::string mask_ref = "url(#m)";      // the masked group's mask attribute
  std::string group_attrs;               // after the masked group's mask attribute
  // The slot's and the mask's transforms are equal by default, as are their sizes and x positions.
  // A case that changes only one side therefore tests a mismatch, and one that changes both tests
  // the value itself.
  std::string slot_transform = "translate(5 5)";
  std::string mask_transform = "translate(5 5)";
  std::string inner_attrs;               // on the group around the slot image
  std::string wrap_open, wrap_close;     // around the slot image, inside that group
  std::string slot_size = "width=\"8\" height=\"4\"";
  std::string mask_size = "width=\"8\" height=\"4\"";
  std::string slot_x = "x=\"1\"";
  std::string mask_x = "x=\"1\"";
  // Key into the bitmap map given to cutout_svg, as is mask_png; a name missing from that map
  // makes at() throw.
  std::string slot_png = "slot.png";
  std::string mask_png = "mask-grey.png";
  std::string inside_slot_group;         // beside the group around the slot image
  std::string extra;                     // more elements at the end of the page
  std::string outer_attrs;               // on a group around everything
};

// Pastes the parts together without escaping, so a case may also smuggle in extra attributes or
// elements. The slot links through xlink:href and the mask image through href, which covers both
// link forms. The line breaks and the comment beside the inner group are deliberate content: the
// default cutout must still qualify with them there, so they do not count as a second child.
std::string cutout_svg(const Cutout& c, const std::map<std::string, std::string>& bitmaps) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
         "viewBox=\"0 0 100 100\"><g id=\"outer\"" + c.outer_attrs + ">\n"
         "<defs><mask id=\"m\"" + c.mask_attrs + ">\n"
         "  <g transform=\"" + c.mask_transform + "\"><image id=\"mask-image\" " + c.mask_x + " y=\"2\" " +
         c.mask_size + " href=\"" + bitmaps.at(c.mask_png) + "\"/></g>\n"
         "</mask></defs>\n"
         "<g id=\"masked\" mask=\"" + c.mask_ref + "\"" + c.group_attrs + ">\n"
         "  <!-- artwork --> <g transform=\"" + c.slot_transform + "\"" + c.inner_attrs + ">" + c.wrap_open + "<image id=\"photo\" " +
         c.slot_x + " y=\"2\" " + c.slot_size + " xlink:href=\"" + bitmaps.at(c.slot_png) + "\"/>" + c.wrap_close +
         "</g>" +
         c.inside_slot_group + "\n</g>\n" + c.extra + "</g></svg>";
}

TEST_F(ImageSlotsTest, MaskConstructionAndEachVariantThatFixesIt) {
  // Holds each bitmap name the cases use, encoded once before the loop. A new case with another
  // file name needs an entry here.
  std::map<std::string, std::string> bitmaps;
  for (const char* name : {"slot.png", "slot-alpha.png", "mask-grey.png", "mask-grey-alpha.png", "mask-rgb.png",
                           "mask-small.png", "rgb.gif"}) {
    bitmaps[name] = png(name);
  }
  struct Case {
    const char* what;
    Cutout cutout;
    std::string expected;
  };
  // Starts from the qualifying default and applies one change, so a differing result can be traced
  // to that change.
  auto with = [](auto change) {
    Cutout c;
    change(c);
    return c;
  };
  // Order of reasons matters here: a use of the mask, its image or its inner group gives the mask
  // reason, while a use of the masked group that holds the slot gives the shared reason.
  const Case cases[] = {
      {"the construction", Cutout{}, "cutout"},
      {"a grey mask with alpha", with([](Cutout& c) { c.mask_png = "mask-grey-alpha.png"; }), "cutout"},
      {"sizes written 8.0", with([](Cutout& c) { c.slot_size = c.mask_size = "width=\"8.0\" height=\"4e0\""; }),
       "cutout"},
      {"sizes written 8px", with([](Cutout& c) { c.slot_size = c.mask_size = "width=\"8px\" height=\"4\""; }),
       kMaskFixed},
      {"a declared size other than the pixels", with([](Cutout& c) { c.slot_size = c.mask_size = "width=\"16\" height=\"8\""; }),
       kMaskFixed},
      {"no declared size", with([](Cutout& c) { c.slot_size = c.mask_size = ""; }), kMaskFixed},
      {"a colour mask", with([](Cutout& c) { c.mask_png = "mask-rgb.png"; }), kMaskFixed},
      {"a mask of another pixel size", with([](Cutout& c) { c.mask_png = "mask-small.png"; }), kMaskFixed},
      {"maskUnits on the mask", with([](Cutout& c) { c.mask_attrs = " maskUnits=\"userSpaceOnUse\""; }), kMaskFixed},
      {"blanks inside the parentheses", with([](Cutout& c) { c.mask_ref = "url(# m)"; }), kMaskFixed},
      {"a blank after the parenthesis", with([](Cutout& c) { c.mask_ref = "url( #m)"; }), kMaskFixed},
      {"a mask that is not url()", with([](Cutout& c) { c.mask_ref = "#m"; }), kMaskFixed},
      {"a second element references the mask",
       with([](Cutout& c) { c.extra = "<rect id=\"r\" width=\"1\" height=\"1\" mask=\"url( #m )\"/>"; }), kMaskFixed},
      {"a use draws the mask", with([](Cutout& c) { c.extra = "<use href=\" #m\"/>"; }), kMaskFixed},
      {"a use draws the mask's image", with([](Cutout& c) { c.extra = "<use href=\"#mask-image\"/>"; }), kMaskFixed},
      {"a use draws the mask's chain group", with([](Cutout& c) {
         // The value closes the transform attribute early and opens an id, whose closing quote
         // comes from the template: transform="translate(5 5)" id="mask-chain". Both inner groups
         // get an id, so neither side has an attribute name the other lacks.
         c.mask_transform = "translate(5 5)\" id=\"mask-chain";
         c.slot_transform = "translate(5 5)\" id=\"slot-chain";
         c.extra = "<use href=\"\t#mask-chain\"/>";
       }),
       kMaskFixed},
      {"a mask nothing carries", with([](Cutout& c) { c.mask_ref = "url(#elsewhere)"; }), kMaskFixed},
      {"another mask above", with([](Cutout& c) { c.outer_attrs = " mask=\"url(#m)\""; }), kMaskFixed},
      {"other transform text", with([](Cutout& c) { c.mask_transform = "translate(5,5)"; }), kMaskFixed},
      {"one group level more",
       with([](Cutout& c) {
         // scale(1) moves no pixel, yet the expected result is fixed: the nesting of the groups is
         // judged, not what it would draw.
         c.wrap_open = "<g transform=\"scale(1)\">";
         c.wrap_close = "</g>";
       }),
       kMaskFixed},
      {"a second child beside the chain", with([](Cutout& c) { c.inside_slot_group = "<rect width=\"1\"/>"; }),
       kMaskFixed},
      {"another attribute on a chain group", with([](Cutout& c) { c.inner_attrs = " opacity=\"0.5\""; }), kMaskFixed},
      {"images placed apart", with([](Cutout& c) { c.mask_x = "x=\"2\""; }), kMaskFixed},
      {"a missing x counts as 0 on both", with([](Cutout& c) { c.slot_x = c.mask_x = ""; }), "cutout"},
      {"an undecodable slot bitmap", with([](Cutout& c) { c.slot_png = "rgb.gif"; }), kMaskFixed},
      {"a use of the masked group", with([](Cutout& c) { c.extra = "<use href=\"#masked\"/>"; }), kSharedFixed},
  };
  for (const Case& c : cases) {
    const xml::Document doc = parsed(cutout_svg(c.cutout, bitmaps));
    // The parse failure is already recorded by parsed; without this skip the lookup below would
    // add a second, misleading failure.
    if (doc.size() == 0) continue;
    const xml::NodeId image = element_with_id(doc, "photo");
    const ImagePolicy policy = image_policy(doc, image);
    EXPECT_EQ(policy_text(policy), c.expected) << c.what;
    // Entered only for cutout results. A case that wrongly turns out fixed was already reported by
    // the comparison above.
    if (const auto* cut = std::get_if<PrivateCutout>(&policy)) {
      // The group to report is the one carrying the mask attribute, not the inner group with the
      // transform that directly holds the image.
      EXPECT_EQ(cut->group, element_with_id(doc, "masked")) << c.what;
      EXPECT_EQ(cut->width, 8u);
      EXPECT_EQ(cut->height, 4u);
      // One byte per pixel, 8 x 4 = 32. This has to be an ASSERT, because the loop below indexes
      // the vector.
      ASSERT_EQ(cut->mask.size(), 32u) << c.what;
      // Grey 200 at alpha 128 is 100 (rounded down); the grey mask is black on its left half.
      const bool halves = c.cutout.mask_png == "mask-grey.png";
      for (std::size_t i = 0; i < cut->mask.size(); ++i) {
        // Values run row by row, so i % 8 is the column: i = 11 is column 3 and black, i = 12 is
        // column 4 and white. For the mask with alpha, 200 * 128 / 255 = 100.39, kept as 100.
        const std::uint8_t expected = halves ? (i % 8 < 4 ? 0 : 255) : 100;
        EXPECT_EQ(cut->mask[i], expected) << c.what << " at " << i;
      }
      // A caller that decoded the slot itself gets the same outcome.
      auto slot = embedded_image(doc, image);
      ASSERT_TRUE(slot);
      // Uses the overload that takes the decoded slot, which must agree with the one that decodes
      // it itself, mask bytes included.
      const ImagePolicy again = image_policy(doc, image, *slot);
      ASSERT_TRUE(std::holds_alternative<PrivateCutout>(again));
      EXPECT_EQ(std::get<PrivateCutout>(again).mask, cut->mask);
    }
  }
}

TEST_F(ImageSlotsTest, DrawnAgainOrInsideDefinitions) {
  const std::string bitmap = png("slot.png");
  // Both namespaces are declared because the cases link through href as well as xlink:href.
  auto page = [&](const std::string& body) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">" + body +
           "</svg>";
  };
  // Shared by the cases that only vary its surroundings. The case with a mask on the image itself
  // builds its own element.
  const std::string image = "<image id=\"photo\" width=\"8\" height=\"4\" href=\"" + bitmap + "\"/>";
  struct Case {
    const char* what;
    std::string svg;
    std::string expected;
  };
  // When an image lies in defs and a use also draws it, the mask reason is expected and not the
  // shared one, so the check for definitions takes precedence.
  const Case cases[] = {
      {"directly under the root", page(image), "plain"},
      {"inside a plain group", page("<g id=\"a\" transform=\"scale(2)\">" + image + "</g>"), "plain"},
      {"a use names the image", page(image + "<use xlink:href=\"#photo\"/>"), kSharedFixed},
      {"a use names its group", page("<g id=\"a\">" + image + "</g><use href=\"#a\"/>"), kSharedFixed},
      {"a use names another element", page("<g id=\"a\">" + image + "</g><rect id=\"b\"/><use href=\"#b\"/>"),
       "plain"},
      // The dialect trims links, so this one draws the image again.
      {"a use reference with blanks", page(image + "<use href=\" #photo\n\"/>"), kSharedFixed},
      {"inside defs, drawn by a use", page("<defs>" + image + "</defs><use href=\"#photo\"/>"), kMaskFixed},
      {"inside a mask", page("<mask id=\"m\"><g>" + image + "</g></mask>"), kMaskFixed},
      {"a style that mentions a mask", page("<g style=\"mask: url(#m)\">" + image + "</g>"), kMaskFixed},
      {"a mask on the image itself", page("<mask id=\"m\"/><image id=\"photo\" mask=\"url(#m)\" href=\"" + bitmap +
                                          "\"/>"),
       kMaskFixed},
  };
  for (const Case& c : cases) {
    const xml::Document doc = parsed(c.svg);
    if (doc.size() == 0) continue;
    EXPECT_EQ(policy_text(image_policy(doc, element_with_id(doc, "photo"))), c.expected) << c.what;
  }
}

// Sizes, modes and chosen alphas of data-URL PNGs, as Pillow reads them.
constexpr const char* kReadThumbnails = R"(
import base64, io, json, sys
from PIL import Image
out = []
for url in json.load(sys.stdin):
    assert url.startswith("data:image/png;base64,")
    im = Image.open(io.BytesIO(base64.b64decode(url[22:], validate=True)))
    assert im.format == "PNG"
    rgba = im.convert("RGBA")
    w, h = im.size
    out.append([w, h, rgba.getpixel((0, h // 2))[3], rgba.getpixel((w - 1, h // 2))[3]])
print(json.dumps(out))
)";

// Builds one page with ten images and checks the list against it by position, so the order in
// which the images are added to the page is part of the test.
TEST_F(ImageSlotsTest, SlotListWithThumbnails) {
  // Wide, tall, square and one-pixel-thin shapes, both larger and smaller than a thumbnail. Each
  // name serves as file name, as slot id and as failure message.
  const std::string sizes[] = {"50x20", "20x50", "300x120", "100x100", "7x3", "1x200", "200x1"};
  std::string body;
  for (const std::string& s : sizes) {
    body += "<image id=\"s" + s + "\" width=\"1\" height=\"1\" href=\"" + png("size-" + s + ".png") + "\"/>";
  }
  // A fixed slot with transparent pixels, and the cutout of the first test.
  body += "<defs><image id=\"hidden\" href=\"" + png("slot-alpha.png") + "\"/></defs>";
  // Two bitmaps are enough, since a default Cutout names only these.
  std::map<std::string, std::string> bitmaps = {{"slot.png", png("slot.png")}, {"mask-grey.png", png("mask-grey.png")}};
  std::string cutout = cutout_svg(Cutout{}, bitmaps);
  // Drops the opening svg tag, so that the construction can be nested in this page, whose own root
  // declares the namespaces.
  cutout = cutout.substr(cutout.find("<g id=\"outer\""));
  // Removes the closing </svg>, which is 6 characters long; the outer group's end tag before it
  // stays.
  cutout.resize(cutout.size() - 6);
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">" +
                          body + cutout + "</svg>";
  const xml::Document doc = parsed(svg);
  auto slots = image_slots(doc);
  ASSERT_TRUE(slots) << slots.error().message();
  // The two images of the mask construction: the mask's own image sits inside a mask.
  ASSERT_EQ(slots->size(), std::size(sizes) + 3);

  nlohmann::json urls = nlohmann::json::array();
  for (const ImageSlot& slot : *slots) urls.push_back(slot.thumbnail);
  // One Python run reads all thumbnails. read[i] belongs to slot i and holds width, height, and
  // the alpha at the left and right edges at half height.
  const nlohmann::json read = nlohmann::json::parse(test::python_oracle(kReadThumbnails, urls.dump()));
  // The longer side becomes 100, also when that enlarges: 50x20 gives 100x40. The other side is
  // rounded, 7x3 giving 3 * 100 / 7 = 42.9, so 43, and 1x200 giving 0.5, so 1.
  const std::vector<std::vector<int>> expected_sizes = {{100, 40}, {40, 100}, {100, 40}, {100, 100},
                                                        {100, 43}, {1, 100},  {100, 1}};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(read[i][0], expected_sizes[i][0]) << sizes[i];
    EXPECT_EQ(read[i][1], expected_sizes[i][1]) << sizes[i];
    const ImageSlot& slot = (*slots)[i];
    EXPECT_EQ(slot.id, "s" + sizes[i]);
    EXPECT_TRUE(slot.editable);
    EXPECT_FALSE(slot.reason);
    EXPECT_FALSE(slot.requires_alpha);
    EXPECT_FALSE(slot.cutout);
  }

  const ImageSlot& hidden = (*slots)[std::size(sizes)];
  // Comparing the dumps of ordered JSON also pins the order of the keys. The thumbnail is copied
  // from the slot itself, so it proves nothing here; its content is checked through the pixels
  // read back.
  EXPECT_EQ(to_json(hidden).dump(), nlohmann::ordered_json({{"id", "hidden"},
                                                             {"editable", false},
                                                             {"reason", kMaskReason},
                                                             {"requires_alpha", true},
                                                             {"cutout", false},
                                                             {"thumbnail", hidden.thumbnail}})
                                        .dump());
  // The 8 x 4 slot is transparent on its left half: so is its 100 x 50 thumbnail.
  EXPECT_EQ(read[std::size(sizes)], nlohmann::json({100, 50, 0, 255}));

  // Precedes the photo because the mask stands earlier in the page and slots come in document
  // order.
  const ImageSlot& mask_image = (*slots)[std::size(sizes) + 1];
  EXPECT_EQ(mask_image.id, "mask-image");
  EXPECT_FALSE(mask_image.editable);

  // The opaque slot takes the mask's black left half as transparency.
  const ImageSlot& photo = (*slots)[std::size(sizes) + 2];
  // requires_alpha is true although slot.png itself is opaque: being a cutout is enough to need
  // it. A slot without a reason writes null and keeps the key.
  EXPECT_EQ(to_json(photo).dump(), nlohmann::ordered_json({{"id", "photo"},
                                                           {"editable", true},
                                                           {"reason", nullptr},
                                                           {"requires_alpha", true},
                                                           {"cutout", true},
                                                           {"thumbnail", photo.thumbnail}})
                                       .dump());
  EXPECT_EQ(read[std::size(sizes) + 2], nlohmann::json({100, 50, 0, 255}));
}

TEST_F(ImageSlotsTest, ListFailuresAbandonTheWholeList) {
  // Put first in each failing case, so a list that merely skipped the bad image would come back
  // with one entry instead of an error.
  const std::string good = "<image id=\"a\" href=\"" + png("slot.png") + "\"/>";
  auto page = [](const std::string& body) { return "<svg xmlns=\"http://www.w3.org/2000/svg\">" + body + "</svg>"; };
  struct Case {
    const char* what;
    std::string svg;
    std::string expected;
  };
  // 8001 x 5000 is 40,005,000 pixels, just over the limit of 40 million.
  const Case cases[] = {
      {"no images", page("<rect width=\"1\"/>"), "[]"},
      {"an image without an id", page(good + "<image href=\"" + png("slot.png") + "\"/>"),
       refused("Template image lacks an ID.")},
      {"an image whose bitmap is refused", page(good + "<image id=\"b\" href=\"" + png("8001x5000.png") + "\"/>"),
       refused("Bitmap exceeds 40 million pixels.")},
      {"an image without a bitmap", page(good + "<image id=\"b\"/>"), refused("Image slot has no embedded bitmap.")},
  };
  for (const Case& c : cases) {
    const xml::Document doc = parsed(c.svg);
    auto slots = image_slots(doc);
    // Folds success and failure into one string, so the page without images can expect an empty
    // list, "[]", in the same table as the refusals.
    EXPECT_EQ(slots ? to_json(*slots).dump() : slots.error().message(), c.expected) << c.what;
  }
}

// The pack "slots", one page per SVG path of `svgs` (ids p1, p2 ...).
void install_pack(const std::vector<std::string>& svgs) {
  nlohmann::json pages = nlohmann::json::array();
  for (std::size_t i = 0; i < svgs.size(); ++i) {
    // Page numbers and ids count from 1, so svgs[0] is p1. The pixel size follows from the view
    // box at 4/3: 810 gives 1080 and 1012.5 gives 1350.
    pages.push_back({{"source_page", i + 1},
                     {"id", "p" + std::to_string(i + 1)},
                     {"svg", svgs[i]},
                     {"view_box", {0, 0, 810, 1012.5}},
                     {"text_slots", nlohmann::json::array()},
                     {"slices", {{{"index", 0}, {"view_box", {0, 0, 810, 1012.5}}, {"pixels_96dpi", {1080, 1350}}}}}});
  }
  const nlohmann::json manifest = {
      {"schema_version", 1}, {"pack_id", "slots"}, {"name", "Slots"}, {"source_page_count", svgs.size()},
      {"fonts", nlohmann::json::array()}, {"pages", pages},
      {"verification",
       {{"status", "verified"},
        {"checked_pages", {{{"page", 1}, {"svg_sha256", std::string(64, '0')}, {"passed", true}}}},
        {"compilation_errors", nlohmann::json::array()}}}};
  // Writes the manifest only. The page files are up to the test, which can thus list a page that
  // does not exist.
  testing::write_file(root() / "slots" / "manifest.json", manifest.dump());
}

TEST_F(ImageSlotsTest, PageReadThroughThePackStore) {
  const std::string image = "<image id=\"a\" href=\"" + png("slot.png") + "\"/>";
  testing::write_file(root() / "slots" / "pages" / "ok.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\">" + image + "</svg>");
  testing::write_file(root() / "slots" / "pages" / "script.svg",
                      "<svg xmlns=\"http://www.w3.org/2000/svg\">" + image + "<script/></svg>");
  // This file really exists, so the refusal of p3 must come from its path leading out of the pack
  // and not from a missing file.
  testing::write_file(root() / "outside.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  // The positions give the ids p1 to p4; pages/gone.svg is never written. p1 must still load
  // beside these bad entries, so a page's faults surface only when that page is asked for.
  install_pack({"pages/ok.svg", "pages/script.svg", "../outside.svg", "pages/gone.svg"});
  struct Case {
    const char* pack;
    const char* page;
    std::string expected;
  };
  const Case cases[] = {
      {"slots", "p1", "a"},
      {"slots", "p9", refused("Unknown template page.")},
      {"slots", "P1", refused("Unknown template page.")},
      {"slots", "p2", refused("Unsupported SVG element.")},
      {"slots", "p3", refused("Template path must remain inside its pack.")},
      {"slots", "p4", "io"},
      {"other", "p1", "io"},
      {"../slots", "p1", refused("Invalid template identifier.")},
  };
  for (const Case& c : cases) {
    auto slots = image_slots(c.pack, c.page);
    std::string got;
    if (!slots) {
      got = slots.error().message();
      // Only the kind of error is compared, because the rest of an io message is not fixed by this
      // test.
      if (got.starts_with("io: ")) got = "io";
    } else {
      // Ids are joined without a separator, so the expected "a" stands for the single slot of that
      // page.
      for (const ImageSlot& slot : *slots) got += slot.id;
    }
    EXPECT_EQ(got, c.expected) << c.pack << "/" << c.page;
  }
}

TEST(ThumbnailSize, FitsWithin100) {
  struct Case {
    std::uint32_t w, h, tw, th;
  };
  // Small pictures are enlarged, 1x1 to 100x100. Halves round up: 8000x5000 gives 62.5, so 63. A
  // side never drops to zero: 1000x1 would give 0.1 and is held at 1.
  const Case cases[] = {{50, 20, 100, 40}, {20, 50, 40, 100}, {4000, 3000, 100, 75}, {100, 100, 100, 100},
                        {7, 3, 100, 43},   {3, 7, 43, 100},   {1000, 1, 100, 1},    {1, 1, 100, 100},
                        {8000, 5000, 100, 63}};
  for (const Case& c : cases) {
    const ThumbnailSize t = thumbnail_size(c.w, c.h);
    EXPECT_EQ(t.width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(t.height, c.th) << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace zorv::carousel_templates
