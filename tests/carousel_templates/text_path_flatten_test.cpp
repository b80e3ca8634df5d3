// Text on paths for drawing: curved and straight lines of added layers, laid out glyph by glyph,
// against the same SVG drawn by resvg (which sets text on paths itself) with the same font files;
// a path of curve 0 draws as the straight line; documents with any other textPath stay as they
// are; glyphs drawn as their outlines only where that draws what their text would, and looking
// and measuring as the glyphs set as text did.
#include "carousel_templates/internal/text_path_flatten.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board_render/rasterize.hpp"
#include "carousel_templates/added_layers.hpp"
#include "carousel_templates/paint_units.hpp"
#include "carousel_templates/text_slots.hpp"
#include "fonts/faces.hpp"
#include "fonts/fontdb.hpp"
#include "fonts/outlines.hpp"
#include "support/image_fixtures.hpp"
#include "support/mcp_peer.hpp"
#include "support/temp_root.hpp"

namespace zorv::carousel_templates {
namespace {
namespace flatten_test {

namespace fs = std::filesystem;

// The blank pack's faces (Inter 18pt 400, 600, 700; Playfair Display regular and italic), as a
// render's database and as files for the other renderer.
class CarriedFonts {
 public:
  static const CarriedFonts& get() {
    static const CarriedFonts made;
    return made;
  }
  const RenderFonts& db() const { return db_; }
  // The same faces without their outlines: every glyph set as text.
  const RenderFonts& text_only() const { return text_only_; }
  const std::vector<Font>& list() const { return list_; }
  const std::vector<std::string>& files() const { return files_; }

 private:
  CarriedFonts() {
    std::vector<std::vector<std::uint8_t>> bytes;
    for (const fontdb::CarriedFile& f : fontdb::blank_pack_font_files()) {
      bytes.emplace_back(f.bytes.begin(), f.bytes.end());
      const fontoutlines::FileHandle outlines = fontoutlines::open(bytes.back());
      for (fontfaces::Face& face : fontfaces::faces(bytes.back())) {
        db_.faces.push_back(std::move(face));
        db_.outlines.push_back(outlines);
      }
      const fs::path p = dir_.path() / (std::string(f.name) + ".ttf");
      zorv::testing::write_file(p, std::string_view(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()));
      files_.push_back(p.string());
    }
    db_.db = fontdb::fontdb_exact(bytes).db;
    text_only_.db = db_.db;
    text_only_.faces = db_.faces;
    list_ = {{"Inter 18pt", "fonts/regular.ttf", "", 400, false},
             {"Inter 18pt", "fonts/semibold.ttf", "", 600, false},
             {"Inter 18pt", "fonts/bold.ttf", "", 700, false},
             {"Playfair Display", "fonts/playfair-regular.ttf", "", 400, false},
             {"Playfair Display", "fonts/playfair-italic.ttf", "", 400, true}};
  }
  zorv::testing::TempDir dir_;
  RenderFonts db_;
  RenderFonts text_only_;
  std::vector<Font> list_;
  std::vector<std::string> files_;
};

constexpr std::uint32_t kWidth = 1080;  // 810 units
constexpr std::uint32_t kHeight = 400;  // 300 units

Page page() {
  Page p;
  p.view_box = {0, 0, 810, 300};
  return p;
}

// The page of the added layers as assembly writes it (the textPaths kept).
std::string layers_page(std::vector<AddedLayer> added) {
  std::vector<PaintUnit> units;
  auto ok = append_added_layers(units, added, CarriedFonts::get().list(), CarriedFonts::get().db(), "p1");
  EXPECT_TRUE(ok) << ok.error().message();
  auto svg = assemble_units(page(), "", units, {});
  EXPECT_TRUE(svg) << svg.error().message();
  return svg ? *svg : std::string();
}

AddedLayer curved(std::string id, std::string text, float curve) {
  AddedLayer l;
  l.id = std::move(id);
  l.kind = "text";
  l.bounds = {60, 60, 690, 200};
  l.text = std::move(text);
  l.curve = curve;
  l.font_size = 44;
  return l;
}

board_render::Raster ours(const std::string& svg) {
  auto raster = board_render::rasterize_svg_exact(svg, CarriedFonts::get().db().db, kWidth, kHeight);
  EXPECT_TRUE(raster) << raster.error().error.message();
  return raster ? std::move(*raster) : board_render::Raster{};
}

std::size_t ink(const board_render::Raster& r) {
  std::size_t n = 0;
  for (std::size_t i = 3; i < r.pixels.size(); i += 4) n += r.pixels[i] > 0;
  return n;
}

nlohmann::json other_renderer(const std::string& svg, const board_render::Raster& drawn, const fs::path& dir) {
  const std::string node = test::node_path();
  const std::string script = test::peer_file("resvg_text_peer.mjs");
  EXPECT_FALSE(node.empty() || script.empty()) << "node or the resvg peer is missing (scripts/setup)";
  zorv::testing::write_file(dir / "in.svg", svg);
  zorv::testing::write_file(dir / "ours.png", drawn.to_png());
  std::string cmd = "'" + node + "' '" + script + "' '" + (dir / "in.svg").string() + "' " + std::to_string(kWidth) +
                    " '" + (dir / "ours.png").string() + "'";
  for (const std::string& f : CarriedFonts::get().files()) cmd += " '" + f + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  char buf[512];
  for (std::size_t n; pipe && (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  return nlohmann::json::parse(out, nullptr, false);
}

class TextPathFlattenTest : public test::TempRootTest {};

TEST_F(TextPathFlattenTest, CurvedLinesDrawLikeTheOtherRenderer) {
  struct Case {
    const char* name;
    std::vector<AddedLayer> layers;
  };
  auto with = [](AddedLayer l, auto change) {
    change(l);
    return l;
  };
  TextRun italic;
  italic.start = 7;
  italic.end = 13;
  italic.font_family = "Playfair Display";
  italic.font_weight = 400;
  italic.font_style = "italic";
  italic.color = "#c02040";
  const Case cases[] = {
      {"an arch, centred", {with(curved("user-arch", "Curved headline", 40), [](AddedLayer& l) { l.alignment = "center"; })}},
      {"a bowl, right-aligned, spaced and coloured",
       {with(curved("user-bowl", "Bowl of letters", -70), [](AddedLayer& l) {
         l.alignment = "right";
         l.letter_spacing = 4;
         l.color = "#2050a0";
         l.font_weight = 700;
       })}},
      {"two lines with a styled run", {with(curved("user-runs", "Summer sale\nnow on", 30), [&](AddedLayer& l) {
         l.text_runs = {italic};
         l.line_height = 1.5F;
       })}},
      {"a deep arch", {with(curved("user-deep", "Round about", 170), [](AddedLayer& l) { l.font_size = 36; })}},
  };
  zorv::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string svg = layers_page(c.layers);
    ASSERT_NE(svg.find("<textPath"), std::string::npos);
    const std::string flat = flatten_text_paths(svg, CarriedFonts::get().db());
    EXPECT_EQ(flat.find("<textPath"), std::string::npos);
    const board_render::Raster drawn = ours(flat);
    const nlohmann::json peer = other_renderer(svg, drawn, dir.path());
    ASSERT_TRUE(peer.is_object());
    ASSERT_GE(peer["mismatched"].get<long>(), 0) << peer.dump();
    const double theirs = peer["ink"].get<double>();
    ASSERT_GT(theirs, 1000) << "the other renderer drew the text";
    EXPECT_NEAR(static_cast<double>(ink(drawn)) / theirs, 1.0, 0.1) << peer.dump();
    // Glyph placement differs by anti-aliasing and hinting only: the differing pixels are a small
    // part of the ink (a line drawn flat, or not at all, differs in nearly all of it).
    EXPECT_LE(peer["mismatched"].get<double>(), 0.05 * theirs) << peer.dump();
  }
}

// Measuring sees the curved line as it is drawn: without the glyph-by-glyph layout the drawing
// library would draw, and so measure, nothing.
TEST_F(TextPathFlattenTest, CurvedLayersAreMeasured) {
  std::vector<PaintUnit> units;
  AddedLayer l = curved("user-arch", "Curved headline", 40);
  l.alignment = "center";
  ASSERT_TRUE(append_added_layers(units, std::vector<AddedLayer>{l}, CarriedFonts::get().list(),
                                  CarriedFonts::get().db(), "p1"));
  ASSERT_TRUE(measured_layers(units, page(), "", CarriedFonts::get().db()));
  ASSERT_TRUE(units[0].layer.rendered_bounds);
  const auto [x, y, w, h] = *units[0].layer.rendered_bounds;
  // About the line's width (15 characters of size 44), centred on the box, across its baseline
  // (an arch's ends fall below it).
  EXPECT_GT(w, 250);
  EXPECT_LT(w, 450);
  EXPECT_NEAR(x + w / 2, 60 + 690 / 2.0, 15);
  EXPECT_GT(h, 30);
  EXPECT_LT(y, 60 + 44 - 25);
  EXPECT_GT(y + h, 60 + 44 + 5);

  // Glyphs drawn from their outlines measure as the same glyphs set as text did.
  std::vector<PaintUnit> as_text = units;
  ASSERT_TRUE(measured_layers(as_text, page(), "", CarriedFonts::get().text_only()));
  ASSERT_TRUE(as_text[0].layer.rendered_bounds);
  const auto [tx, ty, tw, th] = *as_text[0].layer.rendered_bounds;
  EXPECT_NEAR(x, tx, 0.5);
  EXPECT_NEAR(y, ty, 0.5);
  EXPECT_NEAR(w, tw, 0.5);
  EXPECT_NEAR(h, th, 0.5);
}

TEST_F(TextPathFlattenTest, ZeroCurveDrawsAsTheStraightLine) {
  const RenderFonts& db = CarriedFonts::get().db();
  Pass pass;
  pass.font_family = "Inter 18pt";
  pass.font_weight = 400;
  pass.font_style = "normal";
  pass.font_size = 40;
  auto line = curve_line(db, pass, "minimum", "editor-curve-user-z-0", 0, 100, 150);
  ASSERT_TRUE(line) << line.error().message();
  ASSERT_NE(line->path_definition.find("H"), std::string::npos) << line->path_definition;
  const std::string open = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"810\" height=\"300\" viewBox=\"0 0 810 300\">";
  const std::string style = " xml:space=\"preserve\" font-family=\"&quot;Inter 18pt&quot;\" font-size=\"40\" fill=\"#000000\"";
  const std::string on_path = open + line->path_definition + "<text" + style + ">" + line->text_path + "</text></svg>";
  const std::string straight = open + "<text" + style + " x=\"100\" y=\"150\">minimum</text></svg>";
  const board_render::Raster a = ours(flatten_text_paths(on_path, db));
  const board_render::Raster b = ours(straight);
  ASSERT_GT(ink(b), 500u);
  std::size_t differing = 0;
  for (std::size_t i = 3; i < a.pixels.size(); i += 4) differing += std::abs(int{a.pixels[i]} - int{b.pixels[i]}) > 96;
  EXPECT_LE(differing, ink(b) / 20) << "of " << ink(b);
}

TEST_F(TextPathFlattenTest, OtherDocumentsStayAsTheyAre) {
  const RenderFonts& db = CarriedFonts::get().db();
  const std::string open = "<svg xmlns=\"http://www.w3.org/2000/svg\">";
  const std::string path = "<defs><path id=\"c\" d=\"M10 50H200\"/><path id=\"q\" d=\"M10 50Q100 0 200 50\"/></defs>";
  const std::string font = " font-family=\"&quot;Inter 18pt&quot;\" font-size=\"20\"";
  const std::string ours_form = "<text" + font + "><textPath href=\"#c\" startOffset=\"50%\" text-anchor=\"middle\">ab</textPath></text>";
  const std::string cases[] = {
      open + "<text>no path here</text></svg>",
      open + path + "<text" + font + "><textPath href=\"#q\" startOffset=\"50%\" text-anchor=\"middle\">ab</textPath></text></svg>",
      open + path + "<text" + font + "><textPath href=\"#c\" startOffset=\"10\" text-anchor=\"middle\">ab</textPath></text></svg>",
      open + path + "<text" + font + "><textPath href=\"#c\" startOffset=\"50%\" text-anchor=\"middle\"><a>ab</a></textPath></text></svg>",
      open + path + "<text" + font + ">before<textPath href=\"#c\" startOffset=\"50%\" text-anchor=\"middle\">ab</textPath></text></svg>",
      open + path + "<text" + font + "><textPath href=\"#none\" startOffset=\"50%\" text-anchor=\"middle\">ab</textPath></text></svg>",
      // One of our lines beside one of another form: the whole document is left to the library.
      open + path + ours_form + "<text" + font + "><textPath href=\"#q\" startOffset=\"50%\" text-anchor=\"middle\">ab</textPath></text></svg>",
      open + path + ours_form + "<not-closed></svg>",
  };
  for (const std::string& svg : cases) EXPECT_EQ(flatten_text_paths(svg, db), svg) << svg;

  // Our form set as text: one text per visible character, the element's own attributes on the
  // group.
  const std::string flat = flatten_text_paths(open + path + "<text id=\"t\" fill=\"red\" x=\"3\"" + font +
                                                  "><textPath href=\"#c\" startOffset=\"50%\" "
                                                  "text-anchor=\"middle\">a b</textPath></text></svg>",
                                              CarriedFonts::get().text_only());
  EXPECT_NE(flat.find("<g id=\"t\" fill=\"red\" font-family=\"&quot;Inter 18pt&quot;\" font-size=\"20\"><text x=\"0\""),
            std::string::npos)
      << flat;
  std::size_t texts = 0;
  for (std::size_t at = flat.find("<text "); at != std::string::npos; at = flat.find("<text ", at + 1)) ++texts;
  EXPECT_EQ(texts, 2u) << flat;
}

std::size_t count(const std::string& s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Each glyph is the path of its outline where that draws what its text would, and a text of its
// own where it would not: a character the face lacks, a weight or style the family does not have,
// properties of text or paths only, a style sheet.
TEST_F(TextPathFlattenTest, GlyphsDrawAsOutlinesWhereTheFaceHasThem) {
  struct Case {
    const char* name;
    std::string text_attributes;  // on the text element
    std::string content;          // of the textPath
    std::size_t paths, texts;
    std::string extra = {};  // before the text element
  };
  const std::string inter = " font-family=\"&quot;Inter 18pt&quot;\" font-size=\"30\"";
  const Case cases[] = {
      {"plain characters", inter, "ab", 2, 0},
      {"a character the face lacks falls back", inter, "a\xe5\xad\x97" "b", 2, 1},
      {"a weight the family lacks (800, drawn as 700)", inter + " font-weight=\"800\"", "ab", 0, 2},
      {"an italic the family lacks", inter + " font-style=\"italic\"", "ab", 0, 2},
      {"an exact weight", inter + " font-weight=\"700\"", "ab", 2, 0},
      {"a run in another face and colour", inter,
       "a<tspan font-family=\"&quot;Playfair Display&quot;\" font-style=\"italic\" fill=\"#c02040\">bc</tspan>", 3, 0},
      {"a run in a face the family lacks", inter, "a<tspan font-weight=\"900\">bc</tspan>", 1, 2},
      {"a decorated text", inter + " text-decoration=\"underline\"", "ab", 0, 2},
      {"inline style", inter + " style=\"fill:red\"", "ab", 0, 2},
      {"a paint measured on the element's box", inter + " fill=\"url(#g)\"", "ab", 0, 2},
      {"a style sheet", inter, "ab", 0, 2, "<style>path{fill:blue}</style>"},
      {"markers on the group", inter, "ab", 0, 2, ""},
  };
  const std::string open = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 400 100\">";
  const std::string defs = "<defs><path id=\"c\" d=\"M10 60A300 300 0 0 1 390 60\"/></defs>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool markers = std::string_view(c.name).starts_with("markers");
    const std::string text = "<text" + c.text_attributes +
                             "><textPath href=\"#c\" startOffset=\"50%\" text-anchor=\"middle\">" + c.content +
                             "</textPath></text>";
    const std::string svg = open + defs + c.extra + (markers ? "<g marker-start=\"url(#m)\">" + text + "</g>" : text) +
                            "</svg>";
    const std::string flat = flatten_text_paths(svg, CarriedFonts::get().db());
    EXPECT_EQ(flat.find("<textPath"), std::string::npos) << flat;
    EXPECT_EQ(count(flat, "<path fill-rule=\"nonzero\""), c.paths) << flat;
    EXPECT_EQ(count(flat, "<text x=\"0\""), c.texts) << flat;
    EXPECT_EQ(count(flat, "<path"), c.paths + 1) << flat;
    if (std::string_view(c.name).starts_with("a run in another")) {
      EXPECT_EQ(count(flat, "fill=\"#c02040\""), 2u) << "the run's paint on its glyphs: " << flat;
    }
  }
  // Faces without outlines: every glyph set as text.
  const std::string plain = open + defs + "<text" + inter +
                            "><textPath href=\"#c\" startOffset=\"50%\" text-anchor=\"middle\">ab</textPath></text></svg>";
  const std::string flat = flatten_text_paths(plain, CarriedFonts::get().text_only());
  EXPECT_EQ(count(flat, "<path fill-rule"), 0u) << flat;
  EXPECT_EQ(count(flat, "<text x=\"0\""), 2u) << flat;
}

// A curved line drawn from outlines looks as it did set glyph by glyph as text: the same ink in
// the same places, short of anti-aliasing, hinting and the text's half-degree turns.
TEST_F(TextPathFlattenTest, OutlinesDrawLikeTheGlyphTexts) {
  auto with = [](AddedLayer l, auto change) {
    change(l);
    return l;
  };
  TextRun italic;
  italic.start = 7;
  italic.end = 13;
  italic.font_family = "Playfair Display";
  italic.font_weight = 400;
  italic.font_style = "italic";
  italic.color = "#c02040";
  const std::vector<AddedLayer> cases[] = {
      {with(curved("user-arch", "Curved headline", 40), [](AddedLayer& l) { l.alignment = "center"; })},
      {with(curved("user-bowl", "Bowl of letters", -70), [](AddedLayer& l) {
        l.letter_spacing = 4;
        l.color = "#2050a0";
        l.font_weight = 700;
      })},
      {with(curved("user-runs", "Summer sale\nnow on", 30), [&](AddedLayer& l) { l.text_runs = {italic}; })},
      {with(curved("user-deep", "Round about", 170), [](AddedLayer& l) { l.font_size = 24; })},
  };
  for (const auto& layers : cases) {
    SCOPED_TRACE(layers.front().id);
    const std::string svg = layers_page(layers);
    const std::string outlined = flatten_text_paths(svg, CarriedFonts::get().db());
    const std::string texts = flatten_text_paths(svg, CarriedFonts::get().text_only());
    ASSERT_EQ(count(outlined, "<text x=\"0\""), 0u) << outlined;
    ASSERT_GT(count(texts, "<text x=\"0\""), 5u) << texts;
    const board_render::Raster a = ours(outlined);
    const board_render::Raster b = ours(texts);
    ASSERT_EQ(a.pixels.size(), b.pixels.size());
    ASSERT_GT(ink(b), 1000u);
    EXPECT_NEAR(static_cast<double>(ink(a)) / static_cast<double>(ink(b)), 1.0, 0.05);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) differing += std::abs(int{a.pixels[i]} - int{b.pixels[i]}) > 96;
    EXPECT_LE(differing, ink(b) / 50) << "of " << ink(b);
  }
}

}  // namespace flatten_test
}  // namespace
}  // namespace zorv::carousel_templates
