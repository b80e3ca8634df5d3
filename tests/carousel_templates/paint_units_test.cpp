// Paint units: a page cut into layers, the layers measured, and a page assembled from them with
// their layer edits.
#include "carousel_templates/paint_units.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "carousel_templates/internal/wrapped.hpp"
#include "carousel_templates/internal/xml_doc.hpp"
#include "fonts/fontdb.hpp"
#include "json/json.hpp"
#include "support/python_oracle.hpp"

namespace zorv::carousel_templates {
namespace {

// The tests build small pages as text, put them through the cutting, measuring and assembling
// functions, and compare the resulting units, layer records or page markup with exact expected
// values. The helpers pair two inputs: SVG text opened by this tag, and a Page record whose slots
// name the passes found in that text. Its 200 by 100 box repeats the view_box set in units_page,
// so a change to one needs the same change in the other.
constexpr const char* kPageOpen = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 200 100">)";

std::string page_svg(const std::string& body) { return kPageOpen + body + "</svg>"; }

// The pass id is what ties the record to the drawing: a tspan with id "p1" belongs to the slot
// whose pass is "p1", so text_slot("s1", "Hello", "p1") lets that text become the layer "text-s1"
// named "Hello".
Slot text_slot(const std::string& id, const std::string& text, const std::string& pass_id) {
  Slot s;
  s.id = id;
  s.text = text;
  Pass p;
  p.id = pass_id;
  s.passes.push_back(p);
  return s;
}

// A page with slots s1 (pass p1, "Hello") and s2 (pass p2, "World"), and the given blocks.
Page units_page(const char* blocks_json = "[]") {
  Page page;
  page.id = "cover";
  page.view_box = {0, 0, 200, 100};
  page.text_slots = {text_slot("s1", "Hello", "p1"), text_slot("s2", "World", "p2")};
  // The parsed array is held in a named value because the loop below walks it by reference;
  // looping over the temporary result directly could leave the range dangling.
  const nlohmann::json blocks = zorv::json::parse_value(blocks_json).value();
  for (const nlohmann::json& b : blocks) page.text_blocks.push_back(b);
  return page;
}

// One line per unit: id, kind, name, the optional fields that matter here, then the markup.
std::string unit_lines(const std::vector<PaintUnit>& units) {
  std::string out;
  for (const PaintUnit& u : units) {
    const EditorLayer& l = u.layer;
    out += l.id + "|" + l.kind + "|" + l.name + "|" + std::to_string(l.source_order);
    // Just the presence of a reason is printed, as with the style below; the wording itself is
    // pinned by the JSON test. Bounds are left out too, since they are checked where pages are
    // measured.
    if (l.reason) out += "|fused";
    if (l.text_block_id) out += "|block=" + *l.text_block_id;
    if (l.text_slot_id) out += "|slot=" + *l.text_slot_id;
    if (l.image_slot_id) out += "|image=" + *l.image_slot_id;
    if (l.text_style) out += "|style";
    out += "|" + u.markup + "\n";
  }
  return out;
}

// The stray number 3 beside "s2" checks that a slot id that is not a string is passed over without
// spoiling the block: s1 and s2 still both map to b1. Inside the raw string the \n stays a JSON
// escape, so it becomes a real line break only on parsing, and that break then shows up in the
// layer name.
const char* kExactBlock =
    R"([{"id":"b1","mapping_status":"exact","source_text":"Hello\nWorld",
         "resolved_style":{"font_size_pt":20},
         "lines":[{"slot_ids":["s1"]},{"slot_ids":[3,"s2"]}]}])";

// Each case gives a body and its blocks, and the exact units expected. An element's own id becomes
// the layer id, otherwise "paint-" plus the number of units before it. With a rect between two
// texts of block b1, the orders are 0, 1 and 2 and the ids b1, paint-1 and b1-part-2, so the two
// pieces of one block stay distinct.
TEST(PaintUnits, SourceUnitsEdgeCases) {
  struct Case {
    const char* name;
    std::string body;
    const char* blocks;
    std::string want;
  };
  // The unit's markup is the whole text element, not just the tspan, so the expected strings below
  // reuse these constants unchanged.
  const std::string tspan1 = R"(<text x="1" y="20"><tspan id="p1">Hello</tspan></text>)";
  const std::string tspan2 = R"(<text x="1" y="40"><tspan id="p2">World</tspan></text>)";
  // Splitting a group repeats its opening tag around each piece, so a kept id would occur several
  // times in the assembled page; that is why "grp" disappears from split wrappers but stays on a
  // fused group, which is copied once. The cut leaves its surrounding spaces, hence "<g  fill".
  // Bodies holding url(#m)" use the ~ delimiter, because the characters )" would otherwise end the
  // raw string early.
  const Case cases[] = {
      {"group with opacity around two painting elements is fused",
       R"(<g id="grp" opacity="0.5"><rect id="r" width="10" height="10"/><circle cx="5" cy="5" r="2"/></g>)",
       "[]",
       "grp|shape|Composite artwork|0|fused|<g id=\"grp\" opacity=\"0.5\"><rect id=\"r\" width=\"10\" "
       "height=\"10\"/><circle cx=\"5\" cy=\"5\" r=\"2\"/></g>\n"},
      {"a mask fuses too, below an unfused group",
       R"~(<defs><mask id="m"><rect width="5" height="5"/></mask></defs><g id="o"><g mask="url(#m)"><rect/><path d="M0 0"/></g></g>)~",
       "[]",
       "paint-0|shape|Composite artwork|0|fused|<g ><g mask=\"url(#m)\"><rect/><path d=\"M0 0\"/></g></g>\n"},
      {"the same group without the attribute is split, its id cut from the wrappers",
       R"(<g id="grp" fill="red"><rect id="r" width="10" height="10"/><circle cx="5" cy="5" r="2"/></g>)",
       "[]",
       "r|shape|Artwork|0|<g  fill=\"red\"><rect id=\"r\" width=\"10\" height=\"10\"/></g>\n"
       "paint-1|shape|Artwork|1|<g  fill=\"red\"><circle cx=\"5\" cy=\"5\" r=\"2\"/></g>\n"},
      {"one painting element with opacity is split",
       R"(<g opacity="0.5"><g id="inner" fill="blue"><rect width="3" height="3"/></g><g/></g>)",
       "[]", "paint-0|shape|Artwork|0|<g opacity=\"0.5\"><g  fill=\"blue\"><rect width=\"3\" height=\"3\"/></g></g>\n"},
      {"consecutive texts of one exact block merge", tspan1 + tspan2 + R"(<rect/>)", kExactBlock,
       "b1|text|Hello\nWorld|0|block=b1|slot=s1|style|" + tspan1 + tspan2 + "\n" +
           "paint-1|shape|Artwork|1|<rect/>\n"},
      {"a unit between the texts gives the second its part id", tspan1 + R"(<rect/>)" + tspan2,
       kExactBlock,
       "b1|text|Hello\nWorld|0|block=b1|slot=s1|style|" + tspan1 + "\n" +
           "paint-1|shape|Artwork|1|<rect/>\n" +
           "b1-part-2|text|Hello\nWorld|2|block=b1|slot=s2|style|" + tspan2 + "\n"},
      {"a block that is not exactly mapped gives slot ids and texts", tspan1 + tspan2,
       R"([{"id":"b1","mapping_status":"approximate","lines":[{"slot_ids":["s1","s2"]}]}])",
       "text-s1|text|Hello|0|slot=s1|" + tspan1 + "\n" + "text-s2|text|World|1|slot=s2|" + tspan2 +
           "\n"},
      {"an exact block without a string id keeps the slot id but styles the layer", tspan1,
       R"([{"id":7,"mapping_status":"exact","lines":[{"slot_ids":["s1"]}]}])",
       "text-s1|text|Hello|0|slot=s1|style|" + tspan1 + "\n"},
      {"paint-N counts the units before, an image without an id is an image slot",
       R"(<rect/><rect id="x"/><image width="1" height="1" href="data:image/png;base64,AAAA"/><image id="photo" href="data:image/png;base64,AAAA"/>)",
       "[]",
       "paint-0|shape|Artwork|0|<rect/>\n"
       "x|shape|Artwork|1|<rect id=\"x\"/>\n"
       "paint-2|image|Image|2|image=paint-2|<image width=\"1\" height=\"1\" "
       "href=\"data:image/png;base64,AAAA\"/>\n"
       "photo|image|Image|3|image=photo|<image id=\"photo\" href=\"data:image/png;base64,AAAA\"/>\n"},
      {"a fused group showing a text is a text layer that keeps the reason",
       R"(<g opacity="0.9">)" + tspan1 + R"(<rect/></g>)", "[]",
       "text-s1|text|Hello|0|fused|slot=s1|<g opacity=\"0.9\">" + tspan1 + "<rect/></g>\n"},
      // The wrappers stay well-formed: a ">" inside an attribute value does not end the tag,
      // and a prefixed group is closed by its own name.
      {"a wrapper whose attribute value holds a >",
       R"(<g data-note="a>b" id="n"><rect/></g>)", "[]",
       "paint-0|shape|Artwork|0|<g data-note=\"a>b\" ><rect/></g>\n"},
      {"a prefixed wrapper",
       R"(<s:g xmlns:s="http://www.w3.org/2000/svg" fill="red"><rect/></s:g>)", "[]",
       "paint-0|shape|Artwork|0|<s:g xmlns:s=\"http://www.w3.org/2000/svg\" fill=\"red\"><rect/></s:g>\n"},
      {"non-painting elements give no unit",
       R"~(<linearGradient id="lg"><stop offset="0"/></linearGradient><g><g/></g><rect fill="url(#lg)"/>)~",
       "[]", "paint-0|shape|Artwork|0|<rect fill=\"url(#lg)\"/>\n"},
  };
  for (const Case& c : cases) {
    auto su = source_units(page_svg(c.body), units_page(c.blocks));
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result. A failure also returns from the test, which keeps the dereferences
    // below from running on an empty result.
    ASSERT_TRUE(su) << c.name << ": " << su.error().message();
    EXPECT_EQ(unit_lines(su->units), c.want) << c.name;
    // Every fragment is a document of its own once wrapped.
    for (const PaintUnit& u : su->units) {
      EXPECT_TRUE(xml::parse(wrapped::wrap(u.markup, su->defs))) << c.name << ": " << u.markup;
    }
  }
}

// Definitions are gathered from anywhere in the page into one string, and the units are left with
// drawing markup only.
TEST(PaintUnits, DefinitionsCopiedOnceInDocumentOrder) {
  // The nested defs holding g2 travels inside its parent. If it were collected again on its own,
  // g2 would be defined twice, and the comparison with outer + inner would fail.
  const std::string outer =
      R"(<defs><linearGradient id="g1"/><defs><linearGradient id="g2"/></defs></defs>)";
  const std::string inner = R"(<defs><clipPath id="c"><rect/></clipPath></defs>)";
  const std::string svg =
      page_svg(outer + R"~(<g>)~" + inner + R"~(<rect fill="url(#g1)"/></g><rect fill="url(#g2)"/>)~");
  auto su = source_units(svg, units_page());
  ASSERT_TRUE(su) << su.error().message();
  EXPECT_EQ(su->defs, outer + inner);
  ASSERT_EQ(su->units.size(), 2U);
  // The inner defs stood inside this group in the source; it must be cut from the wrapper's
  // content, as its copy is already in su->defs.
  EXPECT_EQ(su->units[0].markup, R"~(<g><rect fill="url(#g1)"/></g>)~");
}

// A script element makes the cut fail as a whole: no units come back, and the error is the client
// refusal with status 400 in front of its text.
TEST(PaintUnits, InvalidPageIsTheValidatorsError) {
  auto su = source_units(page_svg(R"(<script/>)"), units_page());
  ASSERT_FALSE(su);
  EXPECT_EQ(su.error().message(), "request rejected (400): Unsupported SVG element.");
}

// The walk goes from a node up through its ancestors and ends at the nearest svg, not at the
// document root. For "deep" it collects "inner" and meets the nested svg, so "outer" is not
// reported. "top" and "inner" sit directly under an svg and yield an empty list; the node itself
// is not part of its own result.
TEST(PaintUnits, WrappingElementsStopAtTheFirstSvg) {
  auto doc = xml::parse(page_svg(
      R"(<g id="outer"><svg><g id="inner"><rect id="deep"/></g></svg></g><rect id="top"/><g id="one"><text id="t"/></g>)"));
  ASSERT_TRUE(doc) << doc.error();
  std::map<std::string, xml::NodeId> by_id;
  for (xml::NodeId id = 0; id < doc->size(); ++id) {
    // Elements without an id, such as the root svg, are skipped here, so by_id.at below works only
    // for nodes that the markup names.
    if (const xml::Attribute* a = doc->attribute(id, "id")) by_id[a->value] = id;
  }
  struct Case {
    const char* node;
    std::vector<std::string> want;
  };
  const Case cases[] = {{"deep", {"inner"}}, {"top", {}}, {"t", {"one"}}, {"inner", {}}};
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // Reading the attribute without a null check relies on each g in this document having an id; a
    // new g without one would need a check here.
    for (xml::NodeId w : wrapping_elements(*doc, by_id.at(c.node))) got.push_back(doc->attribute(w, "id")->value);
    EXPECT_EQ(got, c.want) << c.node;
  }
}

// Ten element names count as painting, and the match is on case: "Rect" is refused. Containers (g,
// defs) and tspan do not count, and the trailing character data "text" checks that a text node is
// not mistaken for a text element. The result is in document order, so reordering the markup
// changes the expected string.
TEST(PaintUnits, PaintTag) {
  auto doc = xml::parse(page_svg(
      R"(<path/><rect/><line/><text/><image/><circle/><ellipse/><polygon/><polyline/><use/><g/><tspan/><Rect/><defs/>text)"));
  ASSERT_TRUE(doc) << doc.error();
  std::string painting;
  for (const xml::Node& n : doc->nodes()) {
    if (paint_tag(n)) painting += n.local + " ";
  }
  EXPECT_EQ(painting, "path rect line text image circle ellipse polygon polyline use ");
}

// An optional field that is unset gives no key at all rather than null, while plain fields such as
// editable appear with their defaults. Whole floats keep a decimal part, so 1 is written as 1.0.
TEST(PaintUnits, EditorLayerJsonKeysAscendingAndAbsentLeftOut) {
  EditorLayer bare{.id = "a", .kind = "shape", .name = "Artwork", .bounds = {1, 2.5F, 3, 4}};
  EXPECT_EQ(zorv::json::to_compact(bare),
            R"({"bounds":[1.0,2.5,3.0,4.0],"editable":true,"id":"a","kind":"shape","name":"Artwork","source_order":0})");
  EditorLayer full = bare;
  full.source_order = 3;
  full.rendered_bounds = std::array<float, 4>{0.5F, 0, 1, 1};
  // An overflow that is set to false must still be written; it means "measured and fits", which
  // differs from an absent value, "not measured".
  full.overflow = false;
  full.text_style = TextStyle{.font_size = 12.0F};
  full.reason = std::string(kFusedReason);
  full.text = "Hi";
  full.image_slot_id = "img";
  full.text_block_id = "b";
  full.text_slot_id = "s";
  const std::string text = zorv::json::to_compact(full);
  EXPECT_EQ(text,
            R"({"bounds":[1.0,2.5,3.0,4.0],"editable":true,"id":"a","image_slot_id":"img","kind":"shape",)"
            R"("name":"Artwork","overflow":false,"reason":"Shared opacity or mask: move this composited artwork together.",)"
            R"("rendered_bounds":[0.5,0.0,1.0,1.0],"source_order":3,"text":"Hi","text_block_id":"b",)"
            R"("text_slot_id":"s","text_style":{"font_size":12.0,"mixed":false}})");
  // The value form says the same.
  EXPECT_EQ(zorv::json::dump_compact(zorv::json::to_value(full)), text);
}

// The bounds default to a zero box. That matters for assembling, because a layer turns and scales
// about the centre of its bounds: with zeros the centre is (0, 0) and an unedited layer gets plain
// zero offsets.
PaintUnit unit_of(const std::string& id, std::uint64_t order, const std::string& markup,
                  std::array<float, 4> bounds = {}) {
  PaintUnit u;
  u.layer.id = id;
  u.layer.kind = "shape";
  u.layer.name = "Artwork";
  u.layer.source_order = order;
  u.layer.bounds = bounds;
  u.markup = markup;
  return u;
}

// A unit with no entry in the edits map is written with the defaults: identity matrix, opacity 1,
// shown. A hidden one keeps its markup and its opacity and merely gets display="none".
TEST(PaintUnits, AssembleWritesTheWholePage) {
  Page page = units_page();
  page.view_box = {10, 20, 200.5F, 100};  // the origin is not carried over
  const std::vector<PaintUnit> units = {unit_of("a&b", 0, "<rect/>"), unit_of("c", 1, "<circle/>")};
  auto svg = assemble_units(page, "<defs/>", units, {{"c", LayerEdit{.opacity = 0.25F, .hidden = true}}});
  ASSERT_TRUE(svg) << svg.error().message();
  // The "-0" is the third matrix number, the negated product of scale and sine: with no rotation
  // this is -(1 * 0), which is negative zero in floating point and is printed with its sign. The
  // id "a&b" has to be escaped in both attributes, or the page would not parse.
  EXPECT_EQ(*svg,
            R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )"
            R"(width="200.5" height="100" viewBox="0 0 200.5 100"><defs/>)"
            R"~(<g id="editor-layer-a&amp;b" data-layer-id="a&amp;b" transform="matrix(1 0 -0 1 0 0)" )~"
            R"(opacity="1" display="inline"><rect/></g>)"
            R"~(<g id="editor-layer-c" data-layer-id="c" transform="matrix(1 0 -0 1 0 0)" )~"
            R"(opacity="0.25" display="none"><circle/></g></svg>)");
  // It parses as a document of its own.
  EXPECT_TRUE(xml::parse(*svg));
}

TEST(PaintUnits, AssembleRefusals) {
  const std::vector<PaintUnit> units = {unit_of("a", 0, "<rect/>"), unit_of("b", 1, "<rect/>")};
  // A NaN compares false with everything, so a check written as "below the minimum or above the
  // maximum" would let it pass; the case using it guards against that.
  const auto nan = std::nanf("");
  struct Case {
    const char* name;
    std::map<std::string, LayerEdit> edits;
    const char* want;  // "ok" or the refusal
  };
  // The limits themselves are accepted: scale 100, opacity 0 and 1, offsets of 100000 either way.
  // Scale must lie above 0, so 0.001 passes and 0 does not. Rotation has to be finite but may
  // exceed a full turn. Floats near 100000 are 0.0078125 apart, so -100000.01F becomes
  // -100000.0078125, which is still beyond the limit. Layer names are checked before ranges: with
  // a bad scale on "a" and unknown "x" and "y", the answer names "x".
  const Case cases[] = {
      {"unknown key beside valid ones", {{"a", {.dx = 4}}, {"zz", {}}, {"b", {}}},
       "Unknown source layer: zz"},
      {"unknown keys: the first in key order, before any range check",
       {{"a", {.scale_x = 0}}, {"y", {}}, {"x", {}}}, "Unknown source layer: x"},
      {"scale 0", {{"a", {.scale_x = 0}}}, "Invalid layer transform."},
      {"scale 100.5", {{"b", {.scale_y = 100.5F}}}, "Invalid layer transform."},
      {"negative scale", {{"b", {.scale_x = -1}}}, "Invalid layer transform."},
      {"opacity 1.2", {{"a", {.opacity = 1.2F}}}, "Invalid layer transform."},
      {"opacity below 0", {{"a", {.opacity = -0.01F}}}, "Invalid layer transform."},
      {"offset beyond 100000", {{"a", {.dy = -100000.01F}}}, "Invalid layer transform."},
      {"offset NaN", {{"a", {.dx = nan}}}, "Invalid layer transform."},
      {"rotation infinite", {{"a", {.rotation = INFINITY}}}, "Invalid layer transform."},
      {"rotation 720, scale 100, opacity 0 and 1, offsets at the limit",
       {{"a", {.dx = 100000, .dy = -100000, .scale_x = 100, .scale_y = 0.001F, .rotation = 720, .opacity = 0}},
        {"b", {.rotation = -720, .opacity = 1}}},
       "ok"},
  };
  for (const Case& c : cases) {
    auto svg = assemble_units(units_page(), "", units, c.edits);
    // Success and refusal are folded into one string, so error() is read only when there is no
    // page, and a failure shows which refusal came instead.
    EXPECT_EQ(svg ? std::string("ok") : svg.error().message(),
              std::string(c.want) == "ok" ? "ok" : std::string("request rejected (400): ") + c.want)
        << c.name;
  }
}

// The data-layer-id values of an assembled page, in drawing order.
std::vector<std::string> drawn_order(const std::string& svg) {
  std::vector<std::string> out;
  const std::string key = "data-layer-id=\"";
  // The search resumes one character past the last hit, which makes it move on to the next layer
  // and end at npos. Values are taken as written in the markup, so an escaped id would come back
  // escaped.
  for (std::size_t at = svg.find(key); at != std::string::npos; at = svg.find(key, at + 1)) {
    const std::size_t begin = at + key.size();
    out.push_back(svg.substr(begin, svg.find('"', begin) - begin));
  }
  return out;
}

TEST(PaintUnits, AssembleStackingOrder) {
  // Given out of source order: the stacking pair decides, not the list order.
  const std::vector<PaintUnit> units = {unit_of("c", 2, "<rect/>"), unit_of("a", 0, "<rect/>"),
                                        unit_of("d", 3, "<rect/>"), unit_of("b", 1, "<rect/>")};
  struct Case {
    const char* name;
    std::map<std::string, LayerEdit> edits;
    std::vector<std::string> want;
  };
  // A unit without a z_index uses its source order in its place, and source order also breaks
  // ties. With d at -1 and c at 0 the pairs are d (-1, 3), a (0, 0), c (0, 2) and b (1, 1), hence
  // d, a, c, b. Were the missing value 0 instead, b would come before c.
  const Case cases[] = {
      {"no edits: source order", {}, {"a", "b", "c", "d"}},
      {"equal z_index keeps source order, -1 below all", {{"d", {.z_index = -1}}, {"c", {.z_index = 0}}},
       {"d", "a", "c", "b"}},
      {"a z_index above every unit", {{"a", {.z_index = 100}}, {"b", {.z_index = 100}}},
       {"c", "d", "a", "b"}},
      {"an edit without z_index leaves the unit in place", {{"a", {.dx = 3}}}, {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    auto svg = assemble_units(units_page(), "", units, c.edits);
    ASSERT_TRUE(svg) << c.name;
    EXPECT_EQ(drawn_order(*svg), c.want) << c.name;
  }
}

// Only the first matrix in the page is read, so the caller assembles a single unit. The 7 skips
// the length of "matrix(".
std::vector<float> matrix_numbers(const std::string& svg) {
  const std::size_t begin = svg.find("matrix(") + 7;
  std::istringstream in(svg.substr(begin, svg.find(')', begin) - begin));
  std::vector<float> out;
  std::string tok;
  while (in >> tok) {
    // The numbers must be in plain decimal form; a token with an exponent is reported, but reading
    // goes on so that the bit comparison still runs.
    EXPECT_EQ(tok.find_first_of("eE"), std::string::npos) << tok;
    out.push_back(std::strtof(tok.c_str(), nullptr));
  }
  return out;
}

// Comparing bit patterns is stricter than comparing floats: 0 and -0 are equal as floats but
// differ here, and a result one unit off in the last place is caught. Copying the bytes avoids
// reading a float through an integer pointer, which is undefined.
std::uint32_t bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

TEST(PaintUnits, MatrixAgainstNumpyFloat32) {
  struct Case {
    std::array<float, 4> bounds;
    LayerEdit edit;
  };
  // For the box {100, 50, 200, 300} turned by 180 degrees the centre is (200, 200), the first and
  // fourth numbers are -1 and both offsets come out near 400, so the centre maps to -200 + 400 =
  // 200 and stays put. Without scale or rotation the offsets reduce to dx and dy, up to rounding.
  const Case cases[] = {
      {{0, 0, 0, 0}, {}},
      {{10, 20, 30, 40}, {.dx = 40, .rotation = -6}},
      {{12.3F, 45.6F, 78.9F, 10.1F}, {.dx = -3.5F, .dy = 7.25F, .scale_x = 1.5F, .scale_y = 0.75F, .rotation = 33.3F}},
      {{0.1F, 0.2F, 0.3F, 0.4F}, {.scale_x = 2, .scale_y = 2, .rotation = 90}},
      {{100, 50, 200, 300}, {.rotation = 180}},
      {{5, 5, 1, 1}, {.dx = 99999.9F, .dy = -0.001F, .scale_x = 100, .scale_y = 0.01F, .rotation = 720}},
      {{-40, 7, 333.33F, 0.5F}, {.rotation = -271.5F}},
      // Angles where a single-precision sine or cosine routine is one unit off the rounded value.
      {{10, 10, 80, 60}, {.rotation = -700}},
      {{0, 0, 1080, 1350}, {.dx = 12, .dy = -8, .rotation = -698.6F}},
  };
  // numpy's single-precision arithmetic; the sine and cosine of the single-precision angle are
  // the double results rounded once (numpy's own float32 sin and cos are approximations).
  const std::string script = R"(
import sys, math
import numpy as np
f = np.float32
for line in sys.stdin.read().split("\n"):
    if not line.strip(): continue
    x, y, w, h, dx, dy, sx, sy, rot = [f(float(v)) for v in line.split()]
    cx = x + w / f(2); cy = y + h / f(2)
    t = rot * f(0.017453292)
    c0 = f(math.cos(float(t))); s0 = f(math.sin(float(t)))
    a = sx * c0; b = sx * s0; c = -(sy * s0); d = sy * c0
    e = ((dx + cx) - a * cx) - c * cy
    g = ((dy + cy) - b * cx) - d * cy
    print(" ".join(str(int(np.array([v], dtype=np.float32).view(np.uint32)[0])) for v in (a, b, c, d, e, g)))
)";
  std::string input;
  char buf[64];
  for (const Case& c : cases) {
    // The order here must match the unpacking in the script: x, y, w, h, dx, dy, sx, sy, rot.
    for (float v : {c.bounds[0], c.bounds[1], c.bounds[2], c.bounds[3], c.edit.dx, c.edit.dy,
                    c.edit.scale_x, c.edit.scale_y, c.edit.rotation}) {
      // Nine significant digits are enough to tell any two floats apart, so the script starts from
      // the same single-precision inputs.
      std::snprintf(buf, sizeof buf, "%.9g ", static_cast<double>(v));
      input += buf;
    }
    input += "\n";
  }
  // The script runs once for all cases and prints six integers per case. The loop below reads them
  // from one stream, so it has to visit the cases in the order in which they were written.
  std::istringstream oracle(test::python_oracle(script, input));
  for (const Case& c : cases) {
    const std::vector<PaintUnit> units = {unit_of("u", 0, "<rect/>", c.bounds)};
    auto svg = assemble_units(units_page(), "", units, {{"u", c.edit}});
    ASSERT_TRUE(svg) << svg.error().message();
    const std::vector<float> got = matrix_numbers(*svg);
    // This keeps got[i] within range below and stops before the oracle stream could fall out of
    // step.
    ASSERT_EQ(got.size(), 6U) << *svg;
    for (int i = 0; i < 6; ++i) {
      std::uint32_t want = 0;
      oracle >> want;
      EXPECT_EQ(bits(got[i]), want) << "number " << i << " of " << *svg;
    }
  }
}

// Each edge may pass the box by up to and including half a unit. The right and bottom edges are
// compared, not the sizes: {9.5, 19.5, 101, 51} is wider by a whole unit, yet its right edge is
// 110.5 against 110 and it still fits. With a width of 100.51 from x = 10 the edge is 110.51 and
// it overflows. A smaller drawing inside the box does not count as overflow.
TEST(PaintUnits, OverflowBeyondHalfAUnit) {
  struct Case {
    std::array<float, 4> rendered;
    bool overflow;
  };
  const std::array<float, 4> bounds = {10, 20, 100, 50};
  const Case cases[] = {
      {{10, 20, 100, 50}, false},  {{9.5F, 20, 100.5F, 50}, false}, {{10, 19.5F, 100, 50.5F}, false},
      {{10, 20, 100.5F, 50}, false}, {{10, 20, 100, 50.5F}, false}, {{9.5F, 19.5F, 101, 51}, false},
      {{9.49F, 20, 100, 50}, true}, {{10, 19.49F, 100, 50}, true},  {{10, 20, 100.51F, 50}, true},
      {{10, 20, 100, 50.51F}, true}, {{30, 30, 1, 1}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layer_overflows(bounds, c.rendered), c.overflow)
        << c.rendered[0] << " " << c.rendered[1] << " " << c.rendered[2] << " " << c.rendered[3];
  }
}

// Built from an empty list of font files: enough for pages made of shapes, and the contrast for
// the text test, where the missing faces must change the measurement.
RenderFonts no_fonts() { return RenderFonts{fontdb::fontdb_exact({}).db, {}}; }

// Layers come from the first page and markup from the second. Passing the same text twice
// therefore gives the plain measured units, which serve as the reference for the edited page.
TEST(PaintUnits, EditableUnitsMeasureTheSourcePage) {
  const std::string source = page_svg(
      R"(<rect id="r" x="10" y="20" width="30" height="40"/>)"
      R"~(<g transform="translate(5 6)"><rect id="c" x="5" y="5" width="10" height="10"/></g>)~"
      R"(<rect id="empty" width="0" height="0"/>)");
  const Page page = units_page();
  auto same = editable_units(source, source, page, no_fonts());
  ASSERT_TRUE(same) << same.error().message();
  ASSERT_EQ(same->units.size(), 3U);
  using Box = std::array<float, 4>;
  EXPECT_EQ(same->units[0].layer.bounds, (Box{10, 20, 30, 40}));
  // The wrapper's translation counts in the measured box: 5 + 5 = 10 and 5 + 6 = 11, in page
  // coordinates.
  EXPECT_EQ(same->units[1].layer.bounds, (Box{10, 11, 10, 10}));
  // A rect without area has nothing to measure, so its bounds stay all zero; the unit itself is
  // still listed.
  EXPECT_EQ(same->units[2].layer.bounds, (Box{}));

  // The edited page keeps the source layers (ids, bounds) but brings its own markup.
  const std::string edited = page_svg(
      R"(<rect id="r" x="90" y="20" width="30" height="40"/>)"
      R"~(<g transform="translate(5 6)"><rect id="c" x="5" y="5" width="10" height="10"/></g>)~"
      R"(<rect id="empty" width="0" height="0"/>)");
  auto moved = editable_units(source, edited, page, no_fonts());
  ASSERT_TRUE(moved) << moved.error().message();
  ASSERT_EQ(moved->units.size(), 3U);
  // The rect now stands at x = 90, but the layer still has the bounds measured at x = 10. The
  // source box is thus the fixed reference, and only the markup shows the move.
  EXPECT_EQ(moved->units[0].layer, same->units[0].layer);
  EXPECT_EQ(moved->units[0].markup, R"(<rect id="r" x="90" y="20" width="30" height="40"/>)");

  // The edited page yields one layer called "other" where the source has three, so the units
  // cannot be paired and the whole call is refused.
  auto renamed = editable_units(source, page_svg(R"(<rect id="other"/>)"), page, no_fonts());
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "request rejected (400): Edited source changed layer identity.");
}

TEST(PaintUnits, TextLayersAreMeasuredWithTheRendersFaces) {
  std::vector<std::vector<std::uint8_t>> files;
  for (const fontdb::CarriedFile& f : fontdb::blank_pack_font_files()) {
    files.emplace_back(f.bytes.begin(), f.bytes.end());
  }
  fontdb::WithFaces faces = fontdb::fontdb_exact(files);
  // Stops the test before families[0] is read from an empty list.
  ASSERT_FALSE(faces.families.empty());
  const std::string svg = page_svg(R"(<text x="10" y="50" font-family=")" + faces.families[0] +
                                   R"(" font-size="20"><tspan id="p1">Hello</tspan></text>)");
  auto with_faces = editable_units(svg, svg, units_page(), RenderFonts{faces.db, {}});
  ASSERT_TRUE(with_faces) << with_faces.error().message();
  ASSERT_EQ(with_faces->units.size(), 1U);
  const std::array<float, 4> box = with_faces->units[0].layer.bounds;
  EXPECT_EQ(with_faces->units[0].layer.id, "text-s1");
  // The limits are loose so that they describe a plausible box rather than one face's exact
  // metrics. The text starts at x = 10 on the baseline y = 50, so the box must begin near 10,
  // reach above the baseline, end below 45, and be wider than 20 without its right edge reaching
  // 90.
  EXPECT_GE(box[0], 9.0F);
  EXPECT_GT(box[2], 20.0F);
  EXPECT_LT(box[1], 50.0F);
  EXPECT_GT(box[1] + box[3], 45.0F);
  EXPECT_LT(box[0] + box[2], 90.0F) << box[0] << " " << box[2];
  // The render's own faces set the text: without them it measures otherwise.
  auto without = editable_units(svg, svg, units_page(), no_fonts());
  ASSERT_TRUE(without) << without.error().message();
  EXPECT_NE(without->units[0].layer.bounds, box);
}

// The measurements are written into the units passed in. Here the bounds are set by hand, so each
// unit's markup alone decides how it compares with the box {10, 20, 100, 50}.
TEST(PaintUnits, MeasuredLayersAfterEdits) {
  std::vector<PaintUnit> units = {
      unit_of("exact", 0, R"(<rect x="9.5" y="20" width="100.5" height="50"/>)", {10, 20, 100, 50}),
      unit_of("beyond", 1, R"(<rect x="10" y="20" width="100" height="50.75"/>)", {10, 20, 100, 50}),
      unit_of("nothing", 2, R"(<g/>)", {10, 20, 100, 50}),
  };
  ASSERT_TRUE(measured_layers(units, units_page(), "", no_fonts()));
  using Box = std::array<float, 4>;
  EXPECT_EQ(units[0].layer.rendered_bounds, (Box{9.5F, 20, 100.5F, 50}));
  // The left edge 9.5 is exactly half a unit outside, which is still allowed. The next unit ends
  // at 20 + 50.75 = 70.75, past the limit of 70.5.
  EXPECT_EQ(units[0].layer.overflow, false);
  EXPECT_EQ(units[1].layer.overflow, true);
  // An empty group draws nothing, so there is no box to compare and both fields stay unset instead
  // of reporting "no overflow".
  EXPECT_EQ(units[2].layer.rendered_bounds, std::nullopt);
  EXPECT_EQ(units[2].layer.overflow, std::nullopt);

  // A drawing that does not parse is a refusal, and nothing changes.
  std::vector<PaintUnit> broken = {unit_of("x", 0, "<rect")};
  auto r = measured_layers(broken, units_page(), "", no_fonts());
  ASSERT_FALSE(r);
  // The pointer is checked with an assertion first, because the next line reads the status through
  // it.
  ASSERT_NE(r.error().get<app_error::Client>(), nullptr) << r.error().message();
  EXPECT_EQ(r.error().get<app_error::Client>()->status, 400);
  EXPECT_EQ(broken[0].layer.rendered_bounds, std::nullopt);
}

}  // namespace
}  // namespace zorv::carousel_templates
