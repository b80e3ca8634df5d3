// Renders: pixel sizes and slices cut from one raster (Pillow reads the PNGs), the limits of the
// raster, the text passes checked before anything is drawn, and the order the edits run in: text
// and image replacements alone never cut the page into units, layer edits do, and the stages
// still to come answer only for the edits they own.
#include "carousel_templates/render.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "carousel_templates/blank_pack.hpp"
#include "carousel_templates/pack_store.hpp"
#include "json/json.hpp"
#include "platform/image_tool.hpp"
#include "registry/projects.hpp"
#include "render_pack.hpp"
#include "support/temp_root.hpp"

namespace zorv::carousel_templates {
namespace {
namespace render_test {

using testing::FixturePage;
using testing::install_pack;
using testing::kSvgOpen;
using testing::outcome;
using testing::png_facts;
using testing::refused;

// Builds a Selection from a JSON text of edits. The two ids are written after the parse, so they
// replace any given in `edits`. Malformed JSON or a value that is no valid Selection throws here,
// and the test fails before a render is asked for, so such an error can't pass for a refusal.
Selection selection(const std::string& pack, const std::string& page, const char* edits = "{}") {
  nlohmann::json j = nlohmann::json::parse(edits);
  j["pack_id"] = pack;
  j["page_id"] = page;
  return json::from_value_or_throw<Selection>(j);
}

// "WxH,WxH..." of the frames, or the error's display text.
std::string sizes(const std::expected<std::vector<Frame>, AppError>& r) {
  // The refusal text and the size list share one string, so a table row can expect either. A
  // result with no frames gives "", which is what the "no slices" row expects.
  if (!r) return r.error().message();
  std::string out;
  for (const Frame& f : *r) out += (out.empty() ? "" : ",") + std::to_string(f.width) + "x" + std::to_string(f.height);
  return out;
}

// Copies each frame's PNG bytes in frame order, the form png_facts takes, so the n-th entry of its
// answer belongs to the n-th slice.
std::vector<std::string> pngs(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const Frame& f : frames) out.push_back(f.png);
  return out;
}

// The width, the height and the viewBox come from the same two numbers, so the SVG's own size
// agrees with its coordinates. std::to_string writes six decimals: 1012.5 becomes "1012.500000".
// The body goes in unescaped and must be well-formed SVG itself.
std::string page_of(float w, float h, const std::string& body) {
  const std::string sw = std::to_string(w), sh = std::to_string(h);
  return std::string(kSvgOpen) + "width=\"" + sw + "\" height=\"" + sh + "\" viewBox=\"0 0 " + sw + " " + sh +
         "\">" + body + "</svg>";
}

// Base of the render tests here. It adds one lazily loaded set of fonts, for tests that call
// draw_page, check_glyphs or check_text_passes directly instead of going through render_scaled.
class SelectionRenderTest : public test::TempRootTest {
 protected:
  // The blank pack's faces: what draw_page and the pass checks draw and measure with.
  const WorkingFonts& blank_fonts() {
    // Loaded on the first call and kept for the rest of the test. GoogleTest makes a new fixture
    // object for each test, so the set is never shared between tests, and a returned reference
    // stays valid until the test ends.
    if (!blank_) {
      auto m = get(kBlankPackId);
      EXPECT_TRUE(m) << m.error().message();
      // No project is given, so these fonts come without any that belong to a project.
      auto w = project_fonts(root() / "carousel-templates" / std::string(kBlankPackId), *m, std::nullopt);
      EXPECT_TRUE(w) << w.error().message();
      blank_ = std::move(*w);
    }
    return *blank_;
  }

 private:
  std::optional<WorkingFonts> blank_;
};

TEST_F(SelectionRenderTest, BlankPagesAtTheScalesOfSlidesPreviewsAndThumbnails) {
  struct Case {
    const char* page;
    float scale;
    std::string want;
  };
  // At scale 1 the portrait page is 1080x1350. At 0.125 its height is 168.75 pixels and becomes
  // 169, at a third it is exactly 450. Scale 0 is refused with the same message as a raster that
  // is too large.
  const Case cases[] = {
      {"portrait", 1.0F, "1080x1350"},   {"portrait", 1.0F / 3.0F, "360x450"},
      {"portrait", 0.125F, "135x169"},   {"square", 1.0F, "1080x1080"},
      {"story", 1.0F / 3.0F, "360x640"}, {"portrait", 0.0F, refused("Template render exceeds pixel limits.")},
  };
  for (const Case& c : cases) {
    auto frames = render_scaled(selection("zorv-blank", c.page), std::nullopt, c.scale);
    EXPECT_EQ(sizes(frames), c.want) << c.page << " at " << c.scale;
  }
  // What an image viewer reads: 8-bit RGBA, the white page opaque.
  auto frames = render_scaled(selection("zorv-blank", "portrait"), std::nullopt, 1.0F / 3.0F);
  ASSERT_TRUE(frames) << frames.error().message();
  // (359, 449) is the last pixel of a 360x450 frame, so the two points are opposite corners.
  // png_facts clamps larger coordinates to the edge, so a point too far out would still read a
  // pixel and not fail.
  EXPECT_EQ(png_facts(pngs(*frames), {{0, 0}, {359, 449}}),
            nlohmann::json::parse(R"([[360, 450, "RGBA", [[255, 255, 255, 255], [255, 255, 255, 255]]]])"));
  // The pack exists but has no page of this id, so the refusal is about the page.
  EXPECT_EQ(sizes(render_scaled(selection("zorv-blank", "landscape"), std::nullopt, 1)),
            refused("Unknown template page."));
}

// Calls draw_page with hand-made pages. Through render_scaled a canvas of 4501 units is refused
// when the pack loads, so the raster's own limit would never be reached at scale 1.
TEST_F(SelectionRenderTest, RasterLimitsAndSliceGeometry) {
  struct Case {
    const char* name;
    std::array<float, 4> view_box;
    std::vector<std::array<float, 4>> slices;
    float scale;
    std::string want;
  };
  const std::string limits = refused("Template render exceeds pixel limits.");
  // One unit is 4/3 pixel at scale 1: 4500 units give 6000 pixels, 4501 give 6001.33 and are
  // refused; 10 units give 13. Slices are clipped to the raster: one starting at (-100, -10)
  // begins at pixel (-133, -13), so 1080 - 133 = 947 columns and 133 - 13 = 120 rows remain. A
  // height of 0.3 units is 0.4 pixel and rounds to 0. In the overflow row the start and the width
  // are each about 1.33e9 pixels, which fits 32 bits, but their sum does not.
  const std::vector<Case> cases = {
      {"widest", {0, 0, 4500, 10}, {{0, 0, 4500, 10}}, 1, "6000x13"},
      {"one unit wider", {0, 0, 4501, 10}, {{0, 0, 4501, 10}}, 1, limits},
      {"highest", {0, 0, 10, 1875}, {{0, 0, 10, 1875}}, 1, "13x2500"},
      {"one unit higher", {0, 0, 10, 1876}, {{0, 0, 10, 1876}}, 1, limits},
      {"scale 0", {0, 0, 810, 1012.5F}, {{0, 0, 810, 1012.5F}}, 0, limits},
      {"negative scale", {0, 0, 810, 1012.5F}, {{0, 0, 810, 1012.5F}}, -1, limits},
      {"three slices", {0, 0, 2430, 1012.5F}, {{0, 0, 810, 1012.5F}, {810, 0, 810, 1012.5F}, {1620, 0, 810, 1012.5F}}, 1,
       "1080x1350,1080x1350,1080x1350"},
      // 100 units past the right edge: 1080 - round(133.33) pixels remain.
      {"past the right edge", {0, 0, 810, 1012.5F}, {{100, 0, 810, 1012.5F}}, 1, "947x1350"},
      {"before the left edge", {0, 0, 810, 1012.5F}, {{-100, -10, 810, 100}}, 1, "947x120"},
      {"beyond the right edge", {0, 0, 810, 1012.5F}, {{820, 0, 100, 100}}, 1,
       refused("Template slice is outside the raster.")},
      {"width 0", {0, 0, 810, 1012.5F}, {{0, 0, 0, 100}}, 1, refused("Invalid template slice.")},
      {"height below half a pixel", {0, 0, 810, 1012.5F}, {{0, 0, 100, 0.3F}}, 1, refused("Invalid template slice.")},
      {"overflowing the integer range", {0, 0, 810, 1012.5F}, {{1.0e9F, 0, 1.0e9F, 100}}, 1,
       refused("Invalid template slice.")},
      {"no slices", {0, 0, 810, 1012.5F}, {}, 1, ""},
      // A later slice that fails takes the earlier frames with it.
      {"second slice outside", {0, 0, 810, 1012.5F}, {{0, 0, 810, 1012.5F}, {900, 0, 10, 10}}, 1,
       refused("Template slice is outside the raster.")},
  };
  for (const Case& c : cases) {
    Page page;
    page.view_box = c.view_box;
    // Each slice has index 0 and an empty last member, so the expected sizes can only follow from
    // the view box and the scale.
    for (const auto& s : c.slices) page.slices.push_back(Slice{0, s, {}});
    // The small rectangle is there only to give the page a body; this test compares sizes, not
    // paint.
    const std::string svg = page_of(c.view_box[2], c.view_box[3], "<rect width=\"10\" height=\"10\"/>");
    EXPECT_EQ(sizes(draw_page(svg, page, *blank_fonts().fonts, c.scale)), c.want) << c.name;
  }
}

// The same two extremes as in the raster test, now through an installed pack, to show that the
// pack loader accepts each canvas the raster can hold at scale 1.
TEST_F(SelectionRenderTest, WidestAndHighestPackPagesRenderWhole) {
  const std::string dot = "<rect width=\"1\" height=\"1\"/>";
  install_pack("extremes", {FixturePage{"wide", page_of(4500, 10, dot), {0, 0, 4500, 10}, {{0, 0, 4500, 10}}},
                            FixturePage{"tall", page_of(10, 1875, dot), {0, 0, 10, 1875}, {{0, 0, 10, 1875}}}});
  EXPECT_EQ(sizes(render_scaled(selection("extremes", "wide"), std::nullopt, 1)), "6000x13");
  EXPECT_EQ(sizes(render_scaled(selection("extremes", "tall"), std::nullopt, 1)), "13x2500");
  // One unit more and the pack itself no longer loads; a larger scale meets the render's limit.
  EXPECT_EQ(sizes(render_scaled(selection("extremes", "wide"), std::nullopt, 1.001F)),
            refused("Template render exceeds pixel limits."));
  // The refusal now speaks of the canvas and not of pixel limits: it comes from loading the pack,
  // before the scale plays a part.
  install_pack("beyond", {FixturePage{"wide", page_of(4501, 10, dot), {0, 0, 4501, 10}, {{0, 0, 4501, 10}}}});
  EXPECT_EQ(sizes(render_scaled(selection("beyond", "wide"), std::nullopt, 1)),
            refused("Template canvas exceeds rendering bounds."));
}

TEST_F(SelectionRenderTest, ParserRefusalComesBeforeThePixelLimits) {
  // This page breaks two rules at once: its view box is one unit too wide for the raster and its
  // SVG leaves <rect> unclosed. Which message comes back shows which check runs first.
  Page page;
  page.view_box = {0, 0, 4501, 10};
  page.slices = {Slice{0, {0, 0, 4501, 10}, {}}};
  const std::string text = sizes(draw_page("<svg xmlns=\"http://www.w3.org/2000/svg\"><rect></svg>", page,
                                           *blank_fonts().fonts, 1));
  // Only the common lead of a refusal is compared, because the rest is the XML parser's wording.
  // The next check then rules out the one other refusal this page could meet.
  EXPECT_TRUE(text.starts_with(refused(""))) << text;
  EXPECT_NE(text, refused("Template render exceeds pixel limits."));
}

TEST_F(SelectionRenderTest, SlicesInOrderFromOneRasterAndUnpaintedPixelsTransparent) {
  // Thirds in red, green and blue; the lower half of the last third left unpainted.
  const std::string body =
      R"(<rect width="810" height="1012.5" fill="#ff0000"/><rect x="810" width="810" height="1012.5" fill="#00ff00"/>)"
      R"(<rect x="1620" width="810" height="506.25" fill="#0000ff"/>)";
  // The page is 2430 units wide, 3240 pixels, and each slice takes 1080 of them. A different
  // colour in each third makes a swapped or shifted slice visible.
  install_pack("strip", {FixturePage{"strip", page_of(2430, 1012.5F, body), {0, 0, 2430, 1012.5F},
                                     {{0, 0, 810, 1012.5F}, {810, 0, 810, 1012.5F}, {1620, 0, 810, 1012.5F}}}});
  auto frames = render_scaled(selection("strip", "strip"), std::nullopt, 1);
  ASSERT_TRUE(frames) << frames.error().message();
  // The blue part ends at 506.25 units, which is pixel row 675. In the third frame the point at y
  // = 1340 therefore lies in the unpainted half and must read as four zeros, not as white.
  EXPECT_EQ(png_facts(pngs(*frames), {{10, 10}, {1070, 1340}}), nlohmann::json::parse(R"([
    [1080, 1350, "RGBA", [[255, 0, 0, 255], [255, 0, 0, 255]]],
    [1080, 1350, "RGBA", [[0, 255, 0, 255], [0, 255, 0, 255]]],
    [1080, 1350, "RGBA", [[0, 0, 255, 255], [0, 0, 0, 0]]]])"));
}

TEST_F(SelectionRenderTest, FastAndSmallFramesHoldTheSamePixels) {
  // Slices side by side and one across both, starting mid-row: parts cut at offsets; text, a
  // gradient and partly clear paint in every one.
  const std::string body =
      R"svg(<defs><linearGradient id="g"><stop offset="0" stop-color="#f60"/><stop offset="1" stop-color="#10a" )svg"
      R"svg(stop-opacity="0.3"/></linearGradient></defs><rect x="30" y="40" width="1500" height="700" )svg"
      R"svg(fill="url(#g)"/><circle cx="900" cy="500" r="300" fill="#0a8" opacity="0.6"/>)svg" +
      testing::one_line_text("headline", "Fast frames");
  // The third slice starts at pixel (540, 675) and is 1080x675, so it overlaps the halves of both
  // other slices. The headline is given twice, as a tspan in the SVG and as a slot in the
  // manifest, with the same id, text and font.
  install_pack("both", {FixturePage{"both", page_of(1620, 1012.5F, body), {0, 0, 1620, 1012.5F},
                                    {{0, 0, 810, 1012.5F}, {810, 0, 810, 1012.5F}, {405, 506.25F, 810, 506.25F}},
                                    nlohmann::json::array({testing::one_line_slot("headline", "Fast frames")})}});
  auto fast = render_scaled(selection("both", "both"), std::nullopt, 1, FramePng::Fast);
  auto small = render_scaled(selection("both", "both"), std::nullopt, 1, FramePng::Small);
  ASSERT_TRUE(fast) << fast.error().message();
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(sizes(fast), "1080x1350,1080x1350,1080x675");
  EXPECT_EQ(sizes(small), sizes(fast));
  // Frames are compared after decoding, since the two encodings differ in bytes by design. The
  // last check needs that difference: without it the test would also pass if the FramePng argument
  // were ignored.
  for (std::size_t i = 0; i < fast->size() && i < small->size(); ++i) {
    // A view, not a copy: it points into the frames held by `fast` and `small`, which outlive the
    // loop.
    auto span_of = [](const std::string& s) {
      return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    auto a = image_tool::decode_rgba(span_of((*fast)[i].png), image_tool::Loader::Png);
    auto b = image_tool::decode_rgba(span_of((*small)[i].png), image_tool::Loader::Png);
    ASSERT_TRUE(a && b) << "frame " << i;
    EXPECT_EQ(a->width, (*fast)[i].width) << "frame " << i;
    EXPECT_TRUE(a->pixels == b->pixels) << "frame " << i;
    EXPECT_NE((*fast)[i].png, (*small)[i].png) << "frame " << i << ": written two ways";
  }
}

TEST_F(SelectionRenderTest, TextPassesAreCheckedBeforeAnythingIsDrawn) {
  using testing::one_line_slot;
  using testing::one_line_text;
  install_pack("copy", {FixturePage{"cover", page_of(810, 1012.5F, one_line_text("headline", "Hello")), {0, 0, 810, 1012.5F},
                                    {{0, 0, 810, 1012.5F}}, nlohmann::json::array({one_line_slot("headline", "Hello")})}});
  // Drawing at scale 0 would fail on the pixel limits: a glyph refusal shows the check ran first.
  auto m = get("copy");
  ASSERT_TRUE(m) << m.error().message();
  const Pass& pass = m->pages[0].text_slots[0].passes[0];
  // The expected text is taken from check_glyphs itself, for the same pass, so the test doesn't
  // repeat its wording. The check below it stops the test if the font did have the snowman glyph,
  // since the case would then prove nothing.
  const std::string missing = outcome(check_glyphs(*blank_fonts().fonts, pass, "Snow \u2603"));
  ASSERT_NE(missing, "ok");
  struct Case {
    const char* edits;
    float scale;
    std::string want;
  };
  // The second and third rows belong together. At scale 0 the replacement with a missing glyph
  // gets the glyph refusal, while one whose glyphs exist gets as far as the pixel limits. The last
  // row names a slot the page doesn't have.
  const Case cases[] = {
      {R"({"replacements": {"headline": "Bye"}})", 1, "1080x1350"},
      {R"({"replacements": {"headline": "Snow \u2603"}})", 0, missing},
      {R"({"replacements": {"headline": "Hello"}})", 0, refused("Template render exceeds pixel limits.")},
      {R"({"replacements": {"byline": "Bye"}})", 1, refused("Unknown text slot: byline")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sizes(render_scaled(selection("copy", "cover", c.edits), std::nullopt, c.scale)), c.want) << c.edits;
  }
  // The new copy is what gets drawn: the replaced line paints where the old one did not reach.
  auto hello = render_scaled(selection("copy", "cover"), std::nullopt, 1);
  auto longer = render_scaled(selection("copy", "cover", R"({"replacements": {"headline": "Hello Hello Hello"}})"),
                              std::nullopt, 1);
  ASSERT_TRUE(hello && longer);
  // Both renders use the same scale and the default encoding, so differing bytes come from the
  // drawn text.
  EXPECT_NE(hello->front().png, longer->front().png);
}

TEST_F(SelectionRenderTest, EveryPassNamesAWorkingManifestFontByPathAndFamily) {
  using testing::one_line_slot;
  const RenderFonts& fonts = *blank_fonts().fonts;
  const Manifest& working = blank_fonts().manifest;  // Inter 18pt files, then Playfair Display
  const Font& inter = working.fonts.front();
  struct Case {
    const char* name;
    std::string path;
    std::string family;
    const char* edits;
    bool empty_manifest;
    std::string want;
  };
  // Path and family must match in the same manifest entry. In the second row both are declared,
  // but not together, and the pass is refused. A replacement for a slot that isn't on the page is
  // passed over here, although a whole render refuses it as an unknown text slot.
  const std::vector<Case> cases = {
      {"declared", inter.path, inter.family, "{}", false, "ok"},
      {"file declared under another family", inter.path, "Playfair Display", "{}", false,
       refused("Text pass refers to an undeclared font.")},
      {"family of another file", "fonts/missing.ttf", inter.family, "{}", false,
       refused("Text pass refers to an undeclared font.")},
      {"no fonts at all", inter.path, inter.family, "{}", true, refused("Text pass refers to an undeclared font.")},
      {"replacement with a missing glyph", inter.path, inter.family, R"({"replacements": {"headline": "\u2603"}})",
       false, "glyph"},
      {"replacement of another slot", inter.path, inter.family, R"({"replacements": {"other": "\u2603"}})", false,
       "ok"},
  };
  for (const Case& c : cases) {
    Page page;
    page.text_slots.push_back(json::from_value_or_throw<Slot>(one_line_slot("headline", "Hello", c.path, c.family)));
    // A copy, so that clearing its fonts leaves the fixture's cached manifest whole for the rows
    // that follow.
    Manifest m = working;
    if (c.empty_manifest) m.fonts.clear();
    // The ids "p" and "q" name no installed pack or page; check_text_passes is handed the page and
    // the manifest directly.
    const Selection sel = selection("p", "q", c.edits);
    std::string want = c.want;
    // "glyph" in the table stands for the message check_glyphs gives for this pass, which can only
    // be asked for once the row's page has been built.
    if (want == "glyph") want = outcome(check_glyphs(fonts, page.text_slots[0].passes[0], "\u2603"));
    EXPECT_EQ(outcome(check_text_passes(page, m, fonts, sel)), want) << c.name;
  }
  // Through a render the whole-page check meets that pass first, with its own message.
  install_pack("families", {FixturePage{"cover",
                                        page_of(810, 1012.5F, testing::one_line_text("headline", "Hello", "Playfair Display")),
                                        {0, 0, 810, 1012.5F},
                                        {{0, 0, 810, 1012.5F}},
                                        nlohmann::json::array({one_line_slot("headline", "Hello", "fonts/regular.ttf",
                                                                             "Playfair Display")})}});
  EXPECT_EQ(sizes(render_scaled(selection("families", "cover"), std::nullopt, 1)), refused("Undeclared source font."));
}

// Adds a pack of two pages for the tests on the order of edits. Neither page has text slots or
// blocks, so edits of text blocks have nothing to match.
class SelectionEditOrderTest : public SelectionRenderTest {
 protected:
  // The pack is installed in the constructor, which runs before SetUp, so the base class must have
  // the temporary root ready once it is constructed.
  SelectionEditOrderTest() {
    // A red box at the page's top left, and a page whose own namespace prefix the assembled
    // layers would lose: cut into units it no longer parses.
    install_pack("edits", {FixturePage{"box", page_of(810, 1012.5F, R"(<rect id="box" width="100" height="100" fill="#ff0000"/>)")},
                           FixturePage{"prefixed",
                                       std::string(kSvgOpen) + R"(xmlns:ink="urn:x-ink" viewBox="0 0 810 1012.5">)" +
                                           R"(<rect id="box" ink:label="Box" width="100" height="100" fill="#ff0000"/></svg>)"}});
  }
};

TEST_F(SelectionEditOrderTest, ReplacementsAloneNeverCutThePageIntoUnits) {
  // Both maps are present but empty, and the page still draws: 810 units are 1080 pixels, a third
  // of that is 360.
  auto plain = render_scaled(selection("edits", "prefixed", R"({"replacements": {}, "image_replacements": {}})"),
                             std::nullopt, 1.0F / 3.0F);
  EXPECT_EQ(sizes(plain), "360x450");
  // The smallest layer edit is enough to have the page cut into units. The same page that drew
  // above now fails, which shows that the first render never took that path.
  auto cut = render_scaled(selection("edits", "prefixed", R"({"layer_edits": {"box": {"dx": 1}}})"), std::nullopt, 1);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with(refused(""))) << cut.error().message();
  // Rules out a failed lookup of the layer, which would also be a refusal but would say nothing
  // about the cutting.
  EXPECT_NE(cut.error().message(), refused("Unknown source layer: box"));
  // The parser's own words about the prefix the assembled layers lost.
  EXPECT_NE(cut.error().message().find("ink"), std::string::npos) << cut.error().message();
}

TEST_F(SelectionEditOrderTest, LayerEditsAreDrawnAndLaterStagesAnswerOnlyForTheirOwnEdits) {
  // One layer edit moves the box 300 units right: its old place is empty, its new one red.
  auto moved = render_scaled(selection("edits", "box", R"({"layer_edits": {"box": {"dx": 300}}})"), std::nullopt, 1);
  ASSERT_TRUE(moved) << moved.error().message();
  // 300 units are 400 pixels, so the box now covers columns 400 to 533. The point at x = 60 was
  // inside the old box and is clear, and x = 460 is inside the new one.
  EXPECT_EQ(png_facts(pngs(*moved), {{60, 60}, {460, 60}}),
            nlohmann::json::parse(R"([[1080, 1350, "RGBA", [[0, 0, 0, 0], [255, 0, 0, 255]]]])"));

  struct Case {
    const char* edits;
    bool project;
    std::string want;
  };
  // Rows that expect a size show only that the edit is accepted and the render finishes, not what
  // it paints. The same added layer appears twice, with and without a project, so the project
  // alone decides the outcome. In the last row three stages would each refuse: the block is
  // unknown, the added layer has no project and the group has one member. The message about the
  // block shows which of them runs first.
  const std::vector<Case> cases = {
      {R"({"layer_edits": {"box": {"hidden": true}}})", false, "1080x1350"},
      {R"({"layer_edits": {"box": {"scale_x": 0}}})", false, refused("Invalid layer transform.")},
      {R"({"layer_edits": {"box": {}, "ghost": {}}})", false, refused("Unknown source layer: ghost")},
      {R"({"layer_copies": [{"id": "user-copy-1", "source_layer_id": "box"}]})", false, "1080x1350"},
      {R"({"block_edits": {"headline": {"text": "Hi"}}})", false, refused("Unknown source text block.")},
      {R"({"added_layers": [{"id": "user-1", "kind": "text", "bounds": [0, 0, 100, 50], "text": "Hi"}]})", false,
       refused("Added layers require a project.")},
      {R"({"added_layers": [{"id": "user-1", "kind": "text", "bounds": [0, 0, 100, 50], "text": "Hi"}]})", true, "1080x1350"},
      {R"({"image_crops": {"photo": {"x": 0, "y": 0, "width": 1, "height": 1}}})", false,
       refused("Choose an independently editable image to crop.")},
      {R"({"groups": [{"id": "g", "name": "G", "layer_ids": ["box"]}]})", false,
       refused("Groups require a unique ID and at least two layers.")},
      // Stages run in order: block edits answer before added layers and groups.
      {R"({"groups": [{"id": "g", "name": "G", "layer_ids": ["box"]}], "added_layers": [{"id": "user-1", "kind": "text", "bounds": [0, 0, 1, 1]}],
          "block_edits": {"b": {"text": "x"}}})",
       false, refused("Unknown source text block.")},
  };
  const std::string project_id = registry::create_project_inner("Edits", std::nullopt, false).id;
  for (const Case& c : cases) {
    // The view points into project_id, which outlives the loop. The optional type is spelled out
    // because the other branch is std::nullopt and the two need a common type.
    const std::optional<std::string_view> project =
        c.project ? std::optional<std::string_view>(project_id) : std::nullopt;
    EXPECT_EQ(sizes(render_scaled(selection("edits", "box", c.edits), project, 1)), c.want) << c.edits;
  }
}

}  // namespace render_test
}  // namespace
}  // namespace zorv::carousel_templates
