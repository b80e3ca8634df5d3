// Layer copies: ids renamed inside the copy with every internal reference following them, the
// copy's own text slot, text block or image slot, the refusals in their order; the copied texts'
// replacements; and the checks of layer groups.
#include "carousel_templates/layer_copies.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "carousel_templates/paint_units.hpp"
#include "board_render/rasterize.hpp"
#include "fonts/fontdb.hpp"
#include "json/json.hpp"
#include "layer_fonts.hpp"
#include "pack_helpers.hpp"

namespace zorv::carousel_templates {
namespace {
namespace copies_test {

using testing::outcome;
using testing::refused;

// Being a data URI, the picture needs no file beside the page; copies_page puts it in the href of
// the image element with id photo.
constexpr const char* kPixel =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

// A fused badge with a local gradient, links to its own dot (one with a trailing space) and a
// paint reference to a page-level gradient; a slot text; an image slot; block b1 of two texts
// in one layer; block b2 whose texts a rectangle splits into two layers.
std::string copies_page() {
  // The ids p1 to p7 on the tspans are what the passes in page_with_blocks name, so the two
  // functions must change together. One literal uses the ~ delimiter because its text holds
  // url(#glow) followed by a double quote, and that pair would close a plain raw literal.
  return std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 200 100">)") +
         R"(<defs><linearGradient id="page-glow"><stop offset="0"/></linearGradient></defs>)"
         R"(<g id="badge" opacity="0.9"><linearGradient id="glow"><stop offset="1"/></linearGradient>)"
         R"~(<circle id="dot" r="4" fill="url(#glow)"/><rect id="ring" width="3" height="3" fill="url(#page-glow)"/>)~"
         R"(<use xlink:href="#dot"/><use xlink:href="#dot "/></g>)"
         R"(<text id="title" x="10" y="20"><tspan id="p1">Hello</tspan></text>)"
         R"(<image id="photo" x="0" y="50" width="1" height="1" href=")" + std::string(kPixel) + R"("/>)"
         R"(<text x="1" y="60"><tspan id="p2">One</tspan></text><text x="1" y="70"><tspan id="p3">Two</tspan></text>)"
         R"(<rect id="bar" width="5" height="5"/>)"
         R"(<text x="1" y="80"><tspan id="p4">Left</tspan></text><rect id="gap"/><text x="1" y="90"><tspan id="p5">Right</tspan></text>)"
         R"(<text x="1" y="95"><tspan id="p6">Split</tspan></text><rect/><text x="1" y="99"><tspan id="p7">Slot</tspan></text>)"
         "</svg>";
}

// Sets just the id, the text and one pass with its id. A test that needs fonts, positions or
// replacement support fills those in itself, as the drawing test at the end does.
Slot slot(const std::string& id, const std::string& text, const std::string& pass_id) {
  Slot s;
  s.id = id;
  s.text = text;
  Pass p;
  p.id = pass_id;
  s.passes.push_back(p);
  return s;
}

// The six slots are the same for every caller, and only the blocks vary. They must parse as a JSON
// array, but its entries go into the page unchecked, so a malformed line such as the number 7
// reaches copy_layers, which is what the refusal cases rely on.
Page page_with_blocks(const char* blocks) {
  Page page;
  page.id = "cover";
  page.view_box = {0, 0, 200, 100};
  page.text_slots = {slot("s1", "Hello", "p1"), slot("s2", "One", "p2"), slot("s3", "Two", "p3"),
                     slot("s4", "Left", "p4"), slot("s5", "Right", "p5"), slot("s6", "SplitSlot", "p6")};
  // Slot s6 gets a second pass, p7. In copies_page a rectangle stands between the texts of p6 and
  // p7, so this one slot is painted in two layers and a copy of the layer text-s6 alone holds only
  // part of its paint.
  Pass second;
  second.id = "p7";
  page.text_slots.back().passes.push_back(second);
  const nlohmann::json parsed = json::parse_value(blocks).value();
  for (const nlohmann::json& b : parsed) page.text_blocks.push_back(b);
  return page;
}

constexpr const char* kBlocks =
    R"([{"id":"b1","mapping_status":"exact","lines":[{"slot_ids":["s2"]},{"slot_ids":["s3"]}]},
        {"id":"b2","mapping_status":"exact","lines":[{"slot_ids":["s4"]},{"slot_ids":["s5"]}]}])";

// The page's units as editable_units hands them on (bounds set as if measured).
std::vector<PaintUnit> page_units(const Page& page) {
  // A failure here is reported without stopping the test: the list then comes back empty, and the
  // caller's own checks fail after it.
  auto su = source_units(copies_page(), page);
  EXPECT_TRUE(su) << su.error().message();
  std::vector<PaintUnit> units = su ? su->units : std::vector<PaintUnit>{};
  float x = 1;
  // Each unit gets another x, {1,2,3,4}, then {2,2,3,4} and so on, so a copy that took its bounds
  // from the wrong unit would not compare equal to its source.
  for (PaintUnit& u : units) u.layer.bounds = {x++, 2, 3, 4};
  return units;
}

// Returns the first match, or null when no layer has the id. The pointer goes into the caller's
// vector, so it must be fetched after copy_layers has appended its copies; growth may move the
// elements.
const PaintUnit* unit_named(const std::vector<PaintUnit>& units, const std::string& id) {
  for (const PaintUnit& u : units) {
    if (u.layer.id == id) return &u;
  }
  return nullptr;
}

// Several inputs break more than one rule, so the expected text also fixes which check comes
// first. An empty id also lacks the prefix, yet it is refused as an invalid identifier, so the
// identifier check precedes the prefix check.
TEST(LayerCopies, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<LayerCopy> copies;
    const char* blocks;
    std::string want;
  };
  // The ids run from user-copy-0 to user-copy-100, all distinct, well formed and with a real
  // source, so the count is the one thing that can refuse this list.
  std::vector<LayerCopy> hundred_and_one;
  for (int i = 0; i < 101; ++i) hundred_and_one.push_back({"user-copy-" + std::to_string(i), "badge"});
  // In the copy of a copy, user-copy-1 comes earlier in the same list and is itself valid; it
  // still does not count as a source. The last three cases edit the JSON of b1, whose two texts
  // share one layer, so the layer check passes and the slot ids are what gets refused.
  const Case cases[] = {
      {"101 copies although each is valid", hundred_and_one, kBlocks, refused("At most 100 copied layers per page.")},
      {"the prefix without its hyphen", {{"user-copy", "badge"}}, kBlocks, refused("Copies require unique user-copy- IDs.")},
      {"a space after the prefix", {{"user-copy- x", "badge"}}, kBlocks, refused("Invalid template identifier.")},
      {"an empty id", {{"", "badge"}}, kBlocks, refused("Invalid template identifier.")},
      {"a page layer's id", {{"user-copy-1", "badge"}, {"badge", "badge"}}, kBlocks,
       refused("Copies require unique user-copy- IDs.")},
      {"a repeated copy id", {{"user-copy-1", "badge"}, {"user-copy-1", "photo"}}, kBlocks,
       refused("Copies require unique user-copy- IDs.")},
      {"a copy of a copy", {{"user-copy-1", "badge"}, {"user-copy-2", "user-copy-1"}}, kBlocks,
       refused("Copy source must be an original layer.")},
      {"no such layer", {{"user-copy-1", "nothing"}}, kBlocks, refused("Copy source must be an original layer.")},
      {"a block spanning two layers, from either part", {{"user-copy-1", "b2"}}, kBlocks,
       refused("Source block spans multiple independent layers; copy those layers together.")},
      {"a slot whose second pass lies in another layer", {{"user-copy-1", "text-s6"}}, kBlocks,
       refused("Missing copied text paint.")},
      {"a block slot id that is no string",
       {{"user-copy-1", "b1"}},
       R"([{"id":"b1","mapping_status":"exact","lines":[{"slot_ids":["s2"]},{"slot_ids":["s3",4]}]}])",
       refused("Invalid copied slot.")},
      {"a block line that is no object",
       {{"user-copy-1", "b1"}},
       R"([{"id":"b1","mapping_status":"exact","lines":[{"slot_ids":["s2","s3"]},7]}])",
       refused("Invalid copied slot.")},
      {"a block slot id naming no slot",
       {{"user-copy-1", "b1"}},
       R"([{"id":"b1","mapping_status":"exact","lines":[{"slot_ids":["s2","s3","s9"]}]}])",
       refused("Missing copied slot.")},
  };
  // Page and units are built anew for each case, because copy_layers works on the unit list in
  // place and an earlier case must not affect a later one.
  for (const Case& c : cases) {
    const Page page = page_with_blocks(c.blocks);
    auto units = page_units(page);
    EXPECT_EQ(outcome(copy_layers(units, page, c.copies, copies_page())), c.want) << c.name;
  }
  // The block's second layer, cut apart by the rectangle, cannot be copied alone either.
  const Page page = page_with_blocks(kBlocks);
  // The case table names the layer b2 by its id. The other half of the block has a different layer
  // id, so it is found here through text_block_id.
  auto units = page_units(page);
  std::vector<std::string> parts;
  for (const PaintUnit& u : units) {
    if (u.layer.text_block_id == "b2") parts.push_back(u.layer.id);
  }
  // An assertion that ends the test, since parts[1] is read next. The two parts are the texts Left
  // and Right, with the rectangle gap between them.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(outcome(copy_layers(units, page, std::vector<LayerCopy>{{"user-copy-1", parts[1]}}, copies_page())),
            refused("Source block spans multiple independent layers; copy those layers together."));
}

// The page text given here is not well-formed XML, so parsing it would end in an error. Success
// shows that an empty list returns before the page is looked at.
TEST(LayerCopies, EmptyListLeavesEverythingAndReadsNothing) {
  const Page page = page_with_blocks(kBlocks);
  std::vector<PaintUnit> units = page_units(page);
  const auto before = units;
  auto out = copy_layers(units, page, {}, "<not svg");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->text_slots.size(), page.text_slots.size());
  EXPECT_EQ(units, before);
}

// The rename covers ids defined inside the copied layer. glow and dot are, so url(#glow) becomes
// url(#user-copy-1-glow). page-glow lives in the page's defs, so ring keeps pointing at it. The
// link with the trailing space does not match the id dot exactly and stays as it was.
TEST(LayerCopies, IdsAndReferencesRenamedInsideTheCopy) {
  const Page page = page_with_blocks(kBlocks);
  auto units = page_units(page);
  const std::size_t before = units.size();
  auto out = copy_layers(units, page, std::vector<LayerCopy>{{"user-copy-1", "badge"}}, copies_page());
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(units.size(), before + 1);
  // The copy is appended at the end of the list but carries its source's source_order. List
  // position therefore does not tell where it is painted; the drawing test below finds it directly
  // above its source.
  const PaintUnit& copy = units.back();
  const PaintUnit* source = unit_named(units, "badge");
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(copy.layer.id, "user-copy-1");
  EXPECT_EQ(copy.layer.source_order, source->layer.source_order);
  EXPECT_EQ(copy.layer.bounds, source->layer.bounds) << "the copy starts at its source's measured bounds";
  // The layer id is the bare user-copy-1, while the group element inside gets user-copy-1-badge,
  // prefix plus old id. The link that was followed is written back as a plain href, whereas the
  // one left alone keeps xlink:href.
  EXPECT_EQ(copy.markup,
            R"(<g id="user-copy-1-badge" opacity="0.9"><linearGradient id="user-copy-1-glow"><stop offset="1"/></linearGradient>)"
            R"~(<circle id="user-copy-1-dot" r="4" fill="url(#user-copy-1-glow)"/>)~"
            R"~(<rect id="user-copy-1-ring" width="3" height="3" fill="url(#page-glow)"/>)~"
            R"(<use href="#user-copy-1-dot"/><use xlink:href="#dot "/></g>)");
  EXPECT_EQ(source->markup.find("user-copy"), std::string::npos) << "the source is untouched";
}

// Three kinds of source are copied in one call, a single slot, a block and an image, so their new
// slots and ids must also stay apart from each other.
TEST(LayerCopies, CopiesGetSlotsBlocksAndImageSlotsOfTheirOwn) {
  const Page page = page_with_blocks(kBlocks);
  auto units = page_units(page);
  auto out = copy_layers(units, page,
                         std::vector<LayerCopy>{{"user-copy-t", "text-s1"}, {"user-copy-b", "b1"}, {"user-copy-i", "photo"}},
                         copies_page());
  ASSERT_TRUE(out) << out.error().message();

  const PaintUnit* t = unit_named(units, "user-copy-t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->layer.text_slot_id, "user-copy-t");
  EXPECT_EQ(t->markup, R"(<text id="user-copy-t-title" x="10" y="20"><tspan id="user-copy-t-p1">Hello</tspan></text>)");

  const PaintUnit* b = unit_named(units, "user-copy-b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->layer.text_block_id, "user-copy-b");

  const PaintUnit* i = unit_named(units, "user-copy-i");
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->layer.image_slot_id, "user-copy-i");
  // Unlike other elements, the image takes the copy's id itself, not user-copy-i-photo, and so
  // equals the layer's image_slot_id. Only the start of the markup is compared because the long
  // data URI follows.
  EXPECT_TRUE(i->markup.starts_with(R"(<image id="user-copy-i" x="0")")) << i->markup;

  // Slots: the slot copy under the copy's id, the block's under "<copy>-<old slot>".
  std::vector<std::string> added;
  // New slots are appended behind the page's own, so starting at the old size visits just the
  // added ones. Each is noted as slot id, colon, first pass id; the pass id must equal the renamed
  // tspan id in the markup, as user-copy-t-p1 does above.
  for (std::size_t k = page.text_slots.size(); k < out->text_slots.size(); ++k) {
    added.push_back(out->text_slots[k].id + ":" + out->text_slots[k].passes.at(0).id);
  }
  EXPECT_EQ(added, (std::vector<std::string>{"user-copy-t:user-copy-t-p1", "user-copy-b-s2:user-copy-b-p2",
                                             "user-copy-b-s3:user-copy-b-p3"}));
  ASSERT_EQ(out->text_blocks.size(), page.text_blocks.size() + 1);
  // The block's copy has its id and every slot id renamed, while mapping_status is carried over.
  // The comparison is on JSON values, so key order does not matter.
  EXPECT_EQ(out->text_blocks.back(),
            nlohmann::json::parse(R"({"id":"user-copy-b","mapping_status":"exact",
              "lines":[{"slot_ids":["user-copy-b-s2"]},{"slot_ids":["user-copy-b-s3"]}]})"));
  EXPECT_EQ(page.text_blocks.size(), 2u) << "the input page is not changed";
}

TEST(LayerCopies, AMissingSlotIdsMemberBecomesNullInTheCopyOnly) {
  const Page page = page_with_blocks(
      R"([{"id":"b1","mapping_status":"exact","lines":[{"slot_ids":["s2","s3"]},{"note":1}]}])");
  auto units = page_units(page);
  auto out = copy_layers(units, page, std::vector<LayerCopy>{{"user-copy-1", "b1"}}, copies_page());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->text_blocks.back(), nlohmann::json::parse(R"({"id":"user-copy-1","mapping_status":"exact",
      "lines":[{"slot_ids":["user-copy-1-s2","user-copy-1-s3"]},{"note":1,"slot_ids":null}]})"));
  EXPECT_EQ(out->text_blocks.front(), page.text_blocks.front()) << "the source block does not change";
}

TEST(LayerCopies, CopiedTextReplacements) {
  const Page page = page_with_blocks(kBlocks);
  auto units = page_units(page);
  auto out = copy_layers(units, page, std::vector<LayerCopy>{{"user-copy-t", "text-s1"}, {"user-copy-b", "b1"}},
                         copies_page());
  ASSERT_TRUE(out) << out.error().message();
  // An empty font set is enough, because each call in this test either has nothing to do or is
  // refused before a font is needed.
  RenderFonts no_fonts;
  Selection sel;
  sel.layer_copies = {{"user-copy-t", "text-s1"}, {"user-copy-b", "b1"}};

  // Nothing keyed by a copy: nothing to do, and no font is looked at.
  sel.replacements = {{"s1", "page text"}};
  const auto before = units;
  EXPECT_EQ(outcome(copy_text_replacements(units, "", out->text_slots, sel, no_fonts)), "ok");
  EXPECT_EQ(units, before);

  // user-copy-b is the id of a copied block. Its slots are called user-copy-b-s2 and
  // user-copy-b-s3, so no single slot answers to that key and the text cannot be placed.
  sel.replacements = {{"user-copy-b", "Block copy"}};
  EXPECT_EQ(outcome(copy_text_replacements(units, "", out->text_slots, sel, no_fonts)),
            refused("Copied text uses a block edit, not an individual slot."));
  // Here the slot user-copy-t does exist in out->text_slots, but the unit list is empty, so no
  // layer can carry the text. The refusal is the same as for a block.
  std::vector<PaintUnit> none;
  sel.replacements = {{"user-copy-t", "x"}};
  EXPECT_EQ(outcome(copy_text_replacements(none, "", out->text_slots, sel, no_fonts)),
            refused("Copied text uses a block edit, not an individual slot."));
}

// A copy paints right above its source, a layer edit moves it, and its own slot takes its text.
TEST(LayerCopies, CopiesAreDrawnOverTheirSourceAndTakeTheirOwnText) {
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 200 100"><rect id="mark" x="10" y="0" width="20" height="20" fill="#ff0000"/>)"
      R"(<text font-family="Layer Sans" font-size="20"><tspan id="p1" x="10" y="60">Hello</tspan></text></svg>)";
  Page page;
  page.view_box = {0, 0, 200, 100};
  Slot s = slot("s1", "Hello", "p1");
  // slot() leaves these fields unset, so the pass is described by hand to agree with the text
  // element in the SVG: size 20, anchor 10, baseline 60. At 600 of 1000 units per glyph, Bye is 3
  // x 12 = 36 wide, far below max_width 180.
  s.replacement_supported = true;
  Pass& p = s.passes[0];
  p.font_family = "Layer Sans";
  p.font_path = "fonts/regular.ttf";
  p.font_weight = 400;
  p.font_style = "normal";
  p.font_size = 20;
  p.anchor_x = 10;
  p.baseline_y = 60;
  p.max_width = 180;
  p.bounds_local = std::array<float, 4>{0, 30, 200, 80};
  page.text_slots = {s};
  auto su = source_units(svg, page);
  ASSERT_TRUE(su) << su.error().message();
  std::vector<PaintUnit> units = su->units;
  units[0].layer.bounds = {10, 0, 20, 20};
  Selection sel;
  // The selection's copy list is passed to copy_layers first. copy_text_replacements has to run
  // after it, since it works on the copied units and on the slots returned in out.
  sel.layer_copies = {{"user-copy-m", "mark"}, {"user-copy-t", "text-s1"}};
  sel.replacements = {{"user-copy-t", "Bye"}};
  auto out = copy_layers(units, page, sel.layer_copies, svg);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(outcome(copy_text_replacements(units, su->defs, out->text_slots, sel, testing::LayerFonts::get().db())), "ok");
  const PaintUnit* copy = unit_named(units, "user-copy-t");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->layer.text, "Bye");
  EXPECT_NE(copy->markup.find(">Bye</tspan>"), std::string::npos) << copy->markup;
  EXPECT_NE(unit_named(units, "text-s1")->markup.find(">Hello</tspan>"), std::string::npos);

  auto unedited = assemble_units(page, su->defs, units, {});
  ASSERT_TRUE(unedited) << unedited.error().message();
  // The unit list ends with both copies, yet the assembled page must run mark, its copy, then the
  // text. The copy of the rectangle thus stays below the page text that lay above its source.
  const std::size_t source_at = unedited->find("editor-layer-mark"), copy_at = unedited->find("editor-layer-user-copy-m"),
                    text_at = unedited->find("editor-layer-text-s1");
  EXPECT_TRUE(source_at < copy_at && copy_at < text_at) << *unedited;

  // The rectangle covers x 10 to 30, so its copy, moved by 40, covers 50 to 70. Of the probes
  // below, 20 lies in the source, 60 in the copy and 40 in the gap between them.
  LayerEdit moved;
  moved.dx = 40;
  auto edited = assemble_units(page, su->defs, units, {{"user-copy-m", moved}});
  ASSERT_TRUE(edited) << edited.error().message();
  auto raster = board_render::rasterize_svg_exact(*edited, testing::LayerFonts::get().db().db, 200, 100);
  ASSERT_TRUE(raster);
  // The raster has the size of the view box, so one pixel is one page unit. Pixels take four bytes
  // each: (60, 10) starts at (10 x 200 + 60) x 4 = 8240. The probes at y 10 lie above the text,
  // whose glyphs reach from 46 to 60.
  auto red = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * raster->width + x) * 4;
    return raster->pixels[i] == 255 && raster->pixels[i + 1] == 0 && raster->pixels[i + 3] == 255;
  };
  EXPECT_TRUE(red(20, 10)) << "the source stays";
  EXPECT_TRUE(red(60, 10)) << "the copy moved 40 units right";
  EXPECT_FALSE(red(40, 10));
}

TEST(LayerGroups, Checks) {
  // Only the ids are filled in, as the checks compare group members with layer ids and nothing
  // more is needed for these cases.
  std::vector<PaintUnit> units(3);
  units[0].layer.id = "background";
  units[1].layer.id = "user-copy-1";
  units[2].layer.id = "user-title";
  struct Case {
    const char* name;
    std::vector<LayerGroup> groups;
    std::string want;
  };
  // The groups have no members, so each is invalid by itself. With 100 of them the complaint is
  // about a group; with 101 it is about the number, which shows that the count is checked before
  // any group.
  std::vector<LayerGroup> hundred, hundred_and_one;
  for (int i = 0; i < 100; ++i) hundred.push_back({"g" + std::to_string(i), "", {}});
  hundred_and_one = hundred;
  hundred_and_one.push_back({"g100", "", {}});
  const std::string name200(200, 'n');
  // Some cases pass one rule to fail at the next. The second has an empty name and a 200-byte
  // name, and is refused for the unknown member x, so both names were accepted. The repeated g1
  // also reuses background, yet the id is what gets reported, so ids are checked before members.
  const Case cases[] = {
      {"a copy, an added layer and a page layer", {{"g", "Header", {"background", "user-copy-1", "user-title"}}}, "ok"},
      {"an empty name and a name of 200 bytes", {{"g1", "", {"background", "user-copy-1"}}, {"g2", name200, {"user-title", "x"}}},
       refused("Group members must be distinct existing layers.")},
      {"a name of 201 bytes", {{"g1", name200 + "n", {"background", "user-copy-1"}}},
       refused("Groups require a unique ID and at least two layers.")},
      {"one member", {{"g1", "", {"background"}}}, refused("Groups require a unique ID and at least two layers.")},
      {"a repeated group id", {{"g1", "", {"background", "user-copy-1"}}, {"g1", "", {"user-title", "background"}}},
       refused("Groups require a unique ID and at least two layers.")},
      {"an invalid group id", {{"g 1", "", {"background", "user-copy-1"}}}, refused("Invalid template identifier.")},
      {"a member twice in one group", {{"g1", "", {"background", "background"}}},
       refused("Group members must be distinct existing layers.")},
      {"a member in two groups", {{"g1", "", {"background", "user-copy-1"}}, {"g2", "", {"user-title", "background"}}},
       refused("Group members must be distinct existing layers.")},
      {"a copy id the list does not hold", {{"g1", "", {"background", "user-copy-2"}}},
       refused("Group members must be distinct existing layers.")},
      {"100 groups are checked one by one", hundred, refused("Groups require a unique ID and at least two layers.")},
      {"101 groups", hundred_and_one, refused("Too many layer groups.")},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(validate_groups(units, c.groups)), c.want) << c.name;
  // A valid first group does not excuse the second: user-copy-2 has the form of a copy id but no
  // such layer is in the list. Alone, the first group passes with its 200-byte name.
  EXPECT_EQ(outcome(validate_groups(units, std::vector<LayerGroup>{{"g1", name200, {"background", "user-copy-1"}},
                                                                   {"g2", "", {"user-title", "user-copy-2"}}})),
            refused("Group members must be distinct existing layers."));
  EXPECT_EQ(outcome(validate_groups(units, std::vector<LayerGroup>{{"g1", name200, {"background", "user-copy-1"}}})), "ok");
}

}  // namespace copies_test
}  // namespace
}  // namespace zorv::carousel_templates
