// Added layers: the checks in their order per layer (the count before any layer), the text
// markup (baselines, anchors, the face chosen, the defaults written, straight and curved lines)
// and pictures read from the project's images folder and written as PNG whatever they were.
#include "carousel_templates/added_layers.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "carousel_templates/bitmaps.hpp"
#include "carousel_templates/paint_units.hpp"
#include "carousel_templates/text_slots.hpp"
#include "core/hash.hpp"
#include "layer_fonts.hpp"
#include "pack_helpers.hpp"
#include "store/fsutil.hpp"
#include "support/file_bytes.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"

namespace zorv::carousel_templates {
namespace {
namespace added_test {

namespace fs = std::filesystem;
using testing::LayerFonts;
using testing::outcome;
using testing::refused;

// Takes the target folder from standard input. The picture is 30 by 20, the size the PNG test
// expects back, and putdata wants the pixels row by row, hence y in the outer loop. The colours
// stay within a byte: 8 x 29 = 232 and 12 x 19 = 228. "ok" is printed last, so SetUp sees it only
// when both files were saved.
constexpr const char* kPictures = R"(
import os, sys
from PIL import Image
out = sys.stdin.read().strip()
im = Image.new("RGB", (30, 20))
im.putdata([(8 * x, 12 * y, 90) for y in range(20) for x in range(30)])
im.save(os.path.join(out, "photo.jpg"), "JPEG", quality=95)
im.convert("P").save(os.path.join(out, "photo.gif"), "GIF")
print("ok")
)";

// Leaves font, size, colour and alignment unset so the defaults apply. The box is x, y, width,
// height, and the expected markup is worked out from it: the first baseline at the default size is
// 100 + 32 = 132, the centre 100 + 150 = 250 and the right edge 100 + 300 = 400.
AddedLayer text_layer(std::string id, std::string text) {
  AddedLayer l;
  l.id = std::move(id);
  l.kind = "text";
  l.bounds = {100, 100, 300, 80};
  l.text = std::move(text);
  return l;
}

AddedLayer picture_layer(std::string id, std::string file) {
  AddedLayer l;
  l.id = std::move(id);
  l.kind = "image";
  l.bounds = {10, 20, 300, 200};
  l.asset_filename = std::move(file);
  return l;
}

// Each test gets its own root with an images folder for project "p1", the id that appended passes
// on, so picture layers find their files by bare name.
class AddedLayersTest : public test::TempRootTest {
 protected:
  void SetUp() override {
    images_ = root() / "projects" / "p1" / "images";
    fs::create_directories(images_);
    ASSERT_EQ(test::python_oracle(kPictures, images_.string()), "ok\n");
    // Over the 40 MiB cap without holding 50 MiB of data.
    std::ofstream(images_ / "huge.png").close();
    // The stretched file holds no PNG signature. Getting the size refusal for it, and not the one
    // about the format, shows that the size is checked before the content.
    fs::resize_file(images_ / "huge.png", 50u << 20);
  }

  // The units after appending `added` behind one page layer and one copy.
  std::expected<std::vector<PaintUnit>, AppError> appended(std::vector<AddedLayer> added) {
    // The copy's source order of 0 tells two ways of numbering apart: one more than the last
    // unit's order would be 1, while the number of units is 2, which is what the text unit test
    // expects for the added layer.
    std::vector<PaintUnit> units(2);
    units[0].layer.id = "background";
    units[1].layer.id = "user-copy-1";
    units[1].layer.source_order = 0;
    auto ok = append_added_layers(units, added, LayerFonts::get().list(), LayerFonts::get().db(), "p1");
    if (!ok) return std::unexpected(std::move(ok.error()));
    return units;
  }

  // Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
  // a string. On failure the caller gets an empty string, so its own checks fail too instead of
  // reading a missing result.
  std::string markup_of(AddedLayer layer) {
    auto units = appended({std::move(layer)});
    EXPECT_TRUE(units) << units.error().message();
    return units ? units->back().markup : std::string();
  }

  fs::path images_;
};

TEST_F(AddedLayersTest, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<AddedLayer> added;
    std::string want;
  };
  // Takes the layer by value and returns the changed copy, so the base layer stays valid for the
  // next case and each case differs from it only by what it names.
  auto with = [](AddedLayer l, auto change) {
    change(l);
    return l;
  };
  const AddedLayer ok = text_layer("user-1", "Hi");
  // The ids are made unique afterwards, so a repeated id cannot be what refuses the list.
  std::vector<AddedLayer> hundred_and_one(101, ok);
  for (int i = 0; i < 101; ++i) hundred_and_one[i].id = "user-" + std::to_string(i);
  hundred_and_one[0].kind = "shape";  // never looked at: the count comes first
  // Cases with two faults pin the order of the checks: the id, then the box, then the kind, and
  // for text the colour before the length and the font before the glyphs. The limits themselves
  // are allowed: 6000 wide passes and 6000.5, which a float holds exactly, does not. "user-copy-1"
  // is refused because appended already has a unit with that id.
  const Case cases[] = {
      {"the box at every limit", {with(ok, [](AddedLayer& l) { l.bounds = {-100000, 100000, 6000, 6000}; })}, "ok"},
      {"width 6000.5", {with(ok, [](AddedLayer& l) { l.bounds = {0, 0, 6000.5F, 10}; })}, refused("Invalid added layer bounds.")},
      {"height 0", {with(ok, [](AddedLayer& l) { l.bounds = {0, 0, 10, 0}; })}, refused("Invalid added layer bounds.")},
      {"x 100001", {with(ok, [](AddedLayer& l) { l.bounds = {100001, 0, 10, 10}; })}, refused("Invalid added layer bounds.")},
      {"y not finite", {with(ok, [](AddedLayer& l) { l.bounds = {0, NAN, 10, 10}; })}, refused("Invalid added layer bounds.")},
      {"the shortest id", {with(ok, [](AddedLayer& l) { l.id = "user-"; })}, "ok"},
      {"no hyphen", {with(ok, [](AddedLayer& l) { l.id = "user"; })}, refused("Added layers need unique user- IDs.")},
      {"a copy's id", {with(ok, [](AddedLayer& l) { l.id = "user-copy-1"; })}, refused("Added layers need unique user- IDs.")},
      {"an earlier added layer's id", {ok, ok}, refused("Added layers need unique user- IDs.")},
      {"a space after the prefix", {with(ok, [](AddedLayer& l) { l.id = "user- 1"; })}, refused("Invalid template identifier.")},
      {"the id before the box", {with(ok, [](AddedLayer& l) { l.id = "x"; l.bounds = {}; })},
       refused("Added layers need unique user- IDs.")},
      {"the box before the kind", {with(ok, [](AddedLayer& l) { l.kind = "shape"; l.bounds = {}; })},
       refused("Invalid added layer bounds.")},
      {"another kind", {with(ok, [](AddedLayer& l) { l.kind = "shape"; })}, refused("Added layers support text or image.")},
      {"101 layers", hundred_and_one, refused("A page supports at most 100 added layers.")},
      {"a colour before the length", {with(ok, [](AddedLayer& l) { l.color = "red"; l.text = std::string(20001, 'a'); })},
       refused("Text color must be #RRGGBB.")},
      {"20000 bytes", {with(ok, [](AddedLayer& l) { l.text = std::string(20000, 'a'); })}, "ok"},
      {"20001 bytes", {with(ok, [](AddedLayer& l) { l.text = std::string(20001, 'a'); })}, refused("Added text is too long.")},
      {"101 lines", {with(ok, [](AddedLayer& l) {
         std::string t;
         // Gives 101 letters and 100 line feeds, 201 bytes in all. That is far below the 20000
         // allowed, so only the number of lines can refuse it.
         for (int i = 0; i < 101; ++i) t += i ? "\na" : "a";
         l.text = t;
       })},
       refused("Added text is too long.")},
      {"a family not in the list", {with(ok, [](AddedLayer& l) { l.font_family = "Lato"; })},
       refused("Choose an exact font from this template pack.")},
      {"the font before the glyphs", {with(ok, [](AddedLayer& l) { l.font_family = "Lato"; l.text = "\u00e9"; })},
       refused("Choose an exact font from this template pack.")},
      {"a glyph the face lacks", {with(ok, [](AddedLayer& l) { l.text = "caf\u00e9"; })}, "glyphs"},
      {"a picture without a file", {with(picture_layer("user-p", "x"), [](AddedLayer& l) { l.asset_filename.reset(); })},
       refused("Image layer requires asset_filename.")},
      {"a picture over 40 MiB", {picture_layer("user-p", "huge.png")},
       refused("Template file is outside its pack or exceeds the size limit.")},
      {"a GIF", {picture_layer("user-p", "photo.gif")}, refused("Bitmap must be PNG or JPEG.")},
  };
  for (const Case& c : cases) {
    auto units = appended(c.added);
    const std::string got = outcome(units);
    // "glyphs" is a marker and not a message: for this case only the 400 prefix is compared, and
    // the wording after it is left open.
    if (std::string_view(c.want) == "glyphs") {
      EXPECT_NE(got, "ok") << c.name;
      EXPECT_EQ(got.find("request rejected (400)"), 0u) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // File names that leave the folder fail in the file-name check, with its own text.
  for (const char* name : {"../photo.jpg", "sub/photo.jpg", ".."}) {
    // The expected text comes from the check itself, so a change to its wording does not break
    // this test. The assertion after it matters: if the name were accepted, both sides would be
    // "ok" and the comparison would prove nothing.
    const std::string want = outcome(std::expected<void, AppError>(fsutil::safe_segment(name)));
    ASSERT_NE(want, "ok") << name;
    EXPECT_EQ(outcome(appended({picture_layer("user-p", name)})), want) << name;
  }
}

TEST_F(AddedLayersTest, TextUnitAndItsDefaults) {
  // Two lines are the least that shows the line spacing as well as the first baseline: 132, then
  // 132 + 38.4 = 170.4.
  auto units = appended({text_layer("user-title", "A\nB")});
  ASSERT_TRUE(units) << units.error().message();
  ASSERT_EQ(units->size(), 3u);
  const PaintUnit& u = units->back();
  EXPECT_EQ(u.layer.id, "user-title");
  EXPECT_EQ(u.layer.kind, "text");
  EXPECT_EQ(u.layer.name, "A\nB");
  EXPECT_EQ(u.layer.text, "A\nB");
  EXPECT_EQ(u.layer.source_order, 2u) << "after the page's layers and the copies";
  EXPECT_EQ(u.layer.bounds, (std::array<float, 4>{100, 100, 300, 80}));
  EXPECT_TRUE(u.layer.editable);
  // None of these may be set: the layer belongs to no slot or text block of the page, and no
  // rendered box has been measured for it at this point.
  EXPECT_FALSE(u.layer.rendered_bounds || u.layer.image_slot_id || u.layer.text_slot_id || u.layer.text_block_id);
  // Size 32, spacing 0 and black written; the baselines 32 and 32 x 1.2 apart.
  EXPECT_EQ(u.markup,
            "<text xml:space=\"preserve\" font-family=\"&quot;Layer Sans&quot;\" font-size=\"32\" letter-spacing=\"0\" "
            "font-weight=\"400\" font-style=\"normal\" text-anchor=\"start\" fill=\"#000000\">"
            "<tspan x=\"100\" y=\"132\">A</tspan><tspan x=\"100\" y=\"170.4\">B</tspan></text>");
  // Must stop the test when it fails, because the style is dereferenced below.
  ASSERT_TRUE(u.layer.text_style);
  // Compared as a whole, so a default that leaked into any other field would fail. The markup
  // spells out a spacing of 0, but the style keeps only what is listed here.
  TextStyle want;
  want.color = "#000000";
  want.font_family = "Layer Sans";
  want.font_weight = 400;
  want.font_style = "normal";
  want.alignment = "left";
  want.font_size = 32;
  EXPECT_EQ(*u.layer.text_style, want) << "spacing, line height and curve stay absent";
}

TEST_F(AddedLayersTest, LayoutOfLines) {
  struct Case {
    const char* name;
    AddedLayer layer;
    std::vector<std::string> has;
  };
  auto with = [](AddedLayer l, auto change) {
    change(l);
    return l;
  };
  std::string hundred;
  // Ends in a line feed, unlike the 101-line text that is refused elsewhere. The limit lets these
  // 100 lines through, yet the split for painting still gives an empty last line, hence 101 spans.
  for (int i = 0; i < 100; ++i) hundred += "a\n";
  // Baselines start at y plus the font size and step by size times line height, 1.2 when unset. At
  // size 40 that is 140, then 140 + 48 = 188; at size 32 with line height 2 it is 132, then 132 +
  // 64 = 196. Alignment moves x as well as the anchor, so a centred line is placed at 250 with
  // "middle".
  const Case cases[] = {
      {"two lines at size 40 without a line height",
       with(text_layer("user-1", "A\nB"), [](AddedLayer& l) { l.font_size = 40; }),
       {"<tspan x=\"100\" y=\"140\">A</tspan><tspan x=\"100\" y=\"188\">B</tspan>"}},
      {"centre alignment", with(text_layer("user-1", "A"), [](AddedLayer& l) { l.alignment = "center"; }),
       {"text-anchor=\"middle\"", "<tspan x=\"250\" y=\"132\">A</tspan>"}},
      {"right alignment and a line height", with(text_layer("user-1", "A\nB"), [](AddedLayer& l) {
         l.alignment = "right";
         l.line_height = 2;
       }),
       {"text-anchor=\"end\"", "<tspan x=\"400\" y=\"132\">A</tspan><tspan x=\"400\" y=\"196\">B</tspan>"}},
      {"no text: one empty line", with(text_layer("user-1", ""), [](AddedLayer& l) { l.text.reset(); }),
       {"fill=\"#000000\"><tspan x=\"100\" y=\"132\"></tspan></text>"}},
      {"escaped text and colour", with(text_layer("user-1", "a<b & c"), [](AddedLayer& l) { l.color = "#A0b0C0"; }),
       {"fill=\"#A0b0C0\"><tspan x=\"100\" y=\"132\">a&lt;b &amp; c</tspan>"}},
      {"a curve below 0.001 is straight", with(text_layer("user-1", "A"), [](AddedLayer& l) { l.curve = 0.0005F; }),
       {"<tspan x=\"100\" y=\"132\">A</tspan></text>"}},
  };
  for (const Case& c : cases) {
    const std::string markup = markup_of(c.layer);
    for (const std::string& part : c.has) EXPECT_NE(markup.find(part), std::string::npos) << c.name << "\n" << markup;
    // Holds for the last case too, where a curve is set but too small to count.
    EXPECT_EQ(markup.find("textPath"), std::string::npos) << c.name;
  }
  // 100 lines and a final line feed: 101 spans, the last one empty.
  const std::string markup = markup_of(text_layer("user-1", hundred));
  std::size_t spans = 0;
  // Closing tags do not match "<tspan", so each hit is one line. Searching on from at + 1 keeps
  // the loop from finding the same tag again.
  for (std::size_t at = markup.find("<tspan"); at != std::string::npos; at = markup.find("<tspan", at + 1)) ++spans;
  EXPECT_EQ(spans, 101u);
  EXPECT_TRUE(markup.ends_with("\"></tspan></text>")) << markup.substr(markup.size() - 60);
  // The empty text's layer is named like a picture.
  auto empty = appended({with(text_layer("user-1", ""), [](AddedLayer& l) { l.text.reset(); })});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->back().layer.name, "Added image");
  // The text stays absent even though an empty line is painted for it; absent is not turned into
  // an empty string.
  EXPECT_FALSE(empty->back().layer.text);
}

TEST_F(AddedLayersTest, FaceChoice) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> weight;
    std::optional<std::string> style;
    const char* want;  // weight and style written
  };
  // What is left open comes from the face found, not from a fixed default. Italic alone gives
  // weight 700 because the first italic face in the list is bold, while 700 alone gives the normal
  // style because an upright bold face comes first.
  const Case cases[] = {
      {"nothing asked: the first face", std::nullopt, std::nullopt, "font-weight=\"400\" font-style=\"normal\""},
      {"700 without a style: the first bold face", 700, std::nullopt, "font-weight=\"700\" font-style=\"normal\""},
      {"italic alone: the first italic face", std::nullopt, "italic", "font-weight=\"700\" font-style=\"italic\""},
      {"normal alone", std::nullopt, "normal", "font-weight=\"400\" font-style=\"normal\""},
  };
  for (const Case& c : cases) {
    AddedLayer l = text_layer("user-1", "Hi");
    l.font_family = "Layer Sans";
    l.font_weight = c.weight;
    l.font_style = c.style;
    auto units = appended({l});
    ASSERT_TRUE(units) << c.name << ": " << units.error().message();
    EXPECT_NE(units->back().markup.find(c.want), std::string::npos) << c.name << "\n" << units->back().markup;
  }
  AddedLayer l = text_layer("user-1", "Hi");
  // No face in the list has this weight, and the nearest one is not used in its place as CSS
  // matching would do: the layer is refused.
  l.font_weight = 500;
  EXPECT_EQ(outcome(appended({l})), refused("Choose an exact font from this template pack."));
  // An empty font list gives the same refusal even though the database still holds the faces, so
  // it is the list that decides what may be used.
  std::vector<PaintUnit> units;
  EXPECT_EQ(outcome(append_added_layers(units, std::vector<AddedLayer>{text_layer("user-1", "Hi")}, {},
                                        LayerFonts::get().db(), "p1")),
            refused("Choose an exact font from this template pack."));
}

TEST_F(AddedLayersTest, CurvedLinesAndRuns) {
  const RenderFonts& db = LayerFonts::get().db();
  // A right-aligned line of width 4 x 0.6 x 50 = 120 starts at x + width - 120, its path first.
  AddedLayer l = text_layer("user-arc", "ABCD");
  l.alignment = "right";
  l.font_size = 50;
  l.curve = 30;
  // Rebuilt by hand to match what the layer should resolve to, so curve_line can be called
  // directly and its output compared with the layer's markup. A change to a default face or size
  // has to be made here too.
  Pass pass;
  pass.id = "user-arc";
  pass.font_path = "fonts/regular.ttf";
  pass.font_family = "Layer Sans";
  pass.font_weight = 400;
  pass.font_style = "normal";
  pass.font_size = 50;
  // The path id is made of the layer's id and the line's index, which keeps paths of different
  // lines apart. The start is x = 100 + 300 - 120 = 280, and the baseline is 100 + 50 = 150.
  auto want = curve_line(db, pass, "ABCD", "editor-curve-user-arc-0", 30, 100 + 300 - 120, 150);
  ASSERT_TRUE(want) << want.error().message();
  // Compares the whole markup, which also fixes the order: the path definition stands before the
  // text that refers to it.
  EXPECT_EQ(markup_of(l), want->path_definition +
                              "<text xml:space=\"preserve\" font-family=\"&quot;Layer Sans&quot;\" font-size=\"50\" "
                              "letter-spacing=\"0\" font-weight=\"400\" font-style=\"normal\" text-anchor=\"end\" "
                              "fill=\"#000000\">" + want->text_path + "</text>");

  // With letter spacing the path is as long as the spaced line; each line has its own path.
  l.alignment = "left";
  l.letter_spacing = 10;
  l.text = "AB\nC";
  // Two letters are 2 x 0.6 x 50 = 60 wide and have one gap of 10 between them, so the width
  // handed over is 70. Counting a gap after the last letter as well would give 80 and another
  // path.
  auto spaced = curve_line(db, pass, "AB", "editor-curve-user-arc-0", 30, 100, 150, RunMarkup{"AB", 60 + 10});
  ASSERT_TRUE(spaced);
  const std::string markup = markup_of(l);
  EXPECT_TRUE(markup.starts_with(spaced->path_definition)) << markup;
  // The index goes up with the line: "C" refers to path 1 while "AB" keeps path 0.
  EXPECT_NE(markup.find("editor-curve-user-arc-1"), std::string::npos);

  // Styled runs: the run's face in its span, the style marked mixed.
  AddedLayer runs = text_layer("user-runs", "AB");
  TextRun r;
  // The end is exclusive, so this run covers just the "B" and leaves "A" in the layer's own face.
  r.start = 1;
  r.end = 2;
  r.font_weight = 700;
  r.font_family = "Layer Sans";
  runs.text_runs = {r};
  auto units = appended({runs});
  ASSERT_TRUE(units) << units.error().message();
  // The layer's own weight is 400, so a 700 in the markup can only come from the run.
  EXPECT_NE(units->back().markup.find("font-weight=\"700\""), std::string::npos) << units->back().markup;
  EXPECT_TRUE(units->back().layer.text_style->mixed);
}

TEST_F(AddedLayersTest, PicturesAreWrittenAsPng) {
  auto units = appended({picture_layer("user-photo", "photo.jpg")});
  ASSERT_TRUE(units) << units.error().message();
  const PaintUnit& u = units->back();
  EXPECT_EQ(u.layer.kind, "image");
  EXPECT_EQ(u.layer.name, "Added image");
  EXPECT_FALSE(u.layer.text_style);
  const std::string prefix =
      "<image x=\"10\" y=\"20\" width=\"300\" height=\"200\" preserveAspectRatio=\"xMidYMid slice\" "
      "href=\"data:image/png;base64,";
  ASSERT_TRUE(u.markup.starts_with(prefix)) << u.markup.substr(0, 200);
  ASSERT_TRUE(u.markup.ends_with("\"/>"));
  // Cuts off the prefix and the three closing characters, the quote, slash and angle bracket,
  // which leaves only the base64 text. The two assertions above make sure both parts are there
  // before their lengths are subtracted.
  const auto png = hash::base64_decode(u.markup.substr(prefix.size(), u.markup.size() - prefix.size() - 3));
  ASSERT_TRUE(png);
  const std::vector<std::uint8_t>& bytes = *png;
  // The format is read from the bytes themselves. The source was a JPEG, so a file passed through
  // with just a PNG label would fail here.
  EXPECT_EQ(bitmap_info(bytes).value(), BitmapFormat::Png);
  auto picture = decode_bitmap(bytes);
  ASSERT_TRUE(picture);
  // These are the source's own dimensions, not the 300 by 200 of the box: the pixels are embedded
  // at their size, and fitting them is left to the width, height and slice attributes.
  EXPECT_EQ(picture->width, 30u);
  EXPECT_EQ(picture->height, 20u);
}

TEST_F(AddedLayersTest, LayerEditMovesAndRestacksAnAddedLayer) {
  auto units = appended({text_layer("user-1", "A")});
  ASSERT_TRUE(units);
  // Index 1 is the copy that appended puts in. Removing it leaves the background at 0 and the
  // added layer last.
  units->erase(units->begin() + 1);  // the page layer and the added one
  (*units)[0].markup = "<rect width=\"5\" height=\"5\"/>";
  Page page;
  page.view_box = {0, 0, 200, 100};
  LayerEdit edit;
  edit.dx = 10;
  // A negative index must bring the layer below units without an edit, although it was appended
  // after them.
  edit.z_index = -1;
  auto svg = assemble_units(page, "", *units, {{"user-1", edit}});
  ASSERT_TRUE(svg) << svg.error().message();
  const std::size_t added = svg->find("editor-layer-user-1");
  const std::size_t background = svg->find("editor-layer-background");
  ASSERT_NE(added, std::string::npos);
  EXPECT_LT(added, background) << "painted below every unedited layer";
  // The search starts at the added layer's group so that an earlier match cannot satisfy it. The
  // matrix is the identity apart from the shift of 10 in x. It is matched as text, so printing the
  // negative zero differently would break this check without moving anything.
  EXPECT_NE(svg->find("matrix(1 0 -0 1 10 0)", added), std::string::npos) << svg->substr(added, 200);
}

}  // namespace added_test
}  // namespace
}  // namespace zorv::carousel_templates
