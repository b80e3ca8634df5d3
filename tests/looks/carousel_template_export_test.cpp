// The keeping half of the template page tools through the built-in tool dispatcher: the editable
// document of get_carousel_template, render_carousel_template's export into a new or existing
// deck (its size rule, its limits and the removal of its files when it fails), and
// extract_carousel_template_image's arguments.
#include "looks/carousel_template_tools.hpp"

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board_render/raster.hpp"
#include "carousel/store.hpp"
#include "carousel_templates/editor_document.hpp"
#include "carousel_templates/render_pack.hpp"
#include "core/hash.hpp"
#include "looks/looks_planner_handlers.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/temp_root.hpp"
#include "tools/dispatch.hpp"
#include "tools/results.hpp"

namespace zorv::looks {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
namespace ct = carousel_templates;

// Builds an opaque or translucent picture of one colour, four bytes per pixel. The 4 by 4 photo
// below is 16 pixels, 64 bytes before compression.
std::string flat_export_png(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  board_render::Raster r;
  r.width = w;
  r.height = h;
  for (std::uint32_t i = 0; i < w * h; ++i) r.pixels.insert(r.pixels.end(), rgba.begin(), rgba.end());
  return r.to_png();
}

// Returns bare file names as a set, so listing order does not matter. The directory must exist,
// since the iterator throws otherwise; the fixture creates it for that reason.
std::set<std::string> export_names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Installs one pack whose three pages serve different rules: the cover has text and a photo to
// edit or extract, the square breaks the common size, and the strip turns one page into three
// slides.
class TemplateExportTest : public test::TempRootTest {
 protected:
  TemplateExportTest() {
    install_looks_planner_carousels_handlers();
    project_ = registry::create_project_inner("Exports", std::nullopt, false).id;
    // The photo is embedded in the SVG as a data URL, so the page needs no image file and the
    // images directory starts empty. It is 4 by 4 pixels but drawn at 300 by 300, which the
    // extraction test relies on.
    const std::string photo = "data:image/png;base64," + hash::base64_encode(flat_export_png(4, 4, {0, 128, 0, 255}));
    // A 4:5 cover with a headline and a photo, a square page, and a strip of three 4:5 slices
    // coloured red, green and blue.
    ct::testing::FixturePage cover{
        "cover",
        std::string(ct::testing::kSvgOpen) + R"(viewBox="0 0 810 1012.5"><rect width="810" height="1012.5" fill="#ffffff"/>)" +
            R"(<image id="photo" x="400" y="600" width="300" height="300" href=")" + photo + R"("/>)" +
            ct::testing::one_line_text("headline", "Hello") + "</svg>"};
    // The slot uses the same "headline" id as the text in the SVG, and that id is the key under
    // which the tests pass a replacement.
    cover.text_slots = Json::array({ct::testing::one_line_slot("headline", "Hello")});
    ct::testing::FixturePage square{
        "square", std::string(ct::testing::kSvgOpen) + R"(viewBox="0 0 810 810"><rect width="810" height="810" fill="#000000"/></svg>)"};
    // At 810 by 810 this page differs in height from the 4:5 pages, which is what makes an export
    // mixing it with the cover fail.
    square.view_box = {0, 0, 810, 810};
    square.slices = {{0, 0, 810, 810}};
    ct::testing::FixturePage strip{
        "strip", std::string(ct::testing::kSvgOpen) + R"(viewBox="0 0 2430 1012.5">)" +
                     R"(<rect width="810" height="1012.5" fill="#ff0000"/><rect x="810" width="810" height="1012.5" fill="#00ff00"/>)" +
                     R"(<rect x="1620" width="810" height="1012.5" fill="#0000ff"/></svg>)"};
    strip.view_box = {0, 0, 2430, 1012.5F};
    strip.slices = {{0, 0, 810, 1012.5F}, {810, 0, 810, 1012.5F}, {1620, 0, 810, 1012.5F}};
    ct::testing::install_pack("tools", {cover, square, strip});
    fs::create_directories(images());
  }
  // Clearing the save hook here as well covers a test that ends early, so a throwing hook cannot
  // leak into the next test.
  ~TemplateExportTest() override {
    template_export_save_hook.replace(std::nullopt);
    first_party_mcp::reset_handler_families();
  }

  fs::path images() const { return registry::project_dir_path(project_) / "images"; }

  // Unwraps the JSON text in the first content item and turns an error result into one "error"
  // key, so that a refusal can be compared with error() as a whole.
  static Json call(const char* tool, Json args) {
    auto r = first_party_mcp::call_tool_at_with_design_context("zorv-design", tool, std::move(args),
                                                               account_boundary::generation(), std::nullopt);
    EXPECT_TRUE(r);
    if (!r) return Json();
    const Json inner = Json::parse(r->at("content").at(0).at("text").get<std::string>());
    if (r->value("isError", false)) return Json{{"error", inner.value("message", inner.dump())}};
    return inner;
  }
  Json with_project(const char* tool, Json args) const {
    args["fileId"] = project_;
    return call(tool, std::move(args));
  }
  // The extra keys are merged last and replace a default of the same name, so a case only names
  // what it changes.
  Json page_doc(Json extra) const {
    Json args = {{"pack_id", "tools"}, {"page_id", "cover"}, {"editable", true}};
    args.update(extra);
    return with_project("get_carousel_template", std::move(args));
  }
  // Sets preview to false so that the call saves a deck. The title is padded on purpose: the
  // three-slice test expects "Launch" without the spaces. Merging is shallow, so an extra key
  // replaces the whole value under that name.
  Json export_pages(Json pages, Json extra = Json::object()) const {
    Json args = {{"pack_id", "tools"}, {"preview", false}, {"title", " Launch "}, {"pages", std::move(pages)}};
    args.update(extra);
    return with_project("render_carousel_template", std::move(args));
  }
  static Json error(const std::string& message) { return Json{{"error", message}}; }

  std::string project_;
};

TEST_F(TemplateExportTest, EditableDocumentWithTheToolsPackAndItsChoices) {
  ct::Selection want_sel;
  want_sel.pack_id = "tools";
  want_sel.page_id = "cover";
  want_sel.replacements = {{"headline", "Bye"}};
  // The expected document is built directly from a selection that already names the right pack and
  // page. The tool, given a selection that names others, has to produce exactly the same document.
  auto want = ct::editor_document_with_image_slots(want_sel, project_, true);
  ASSERT_TRUE(want) << want.error().message();
  const Json full = Json(*want);

  // A selection naming another pack and page is drawn for the tool's own.
  const Json edited = page_doc({{"selection", {{"pack_id", "zorv-blank"}, {"page_id", "x"}, {"replacements", {{"headline", "Bye"}}}}}});
  EXPECT_EQ(edited, full);
  EXPECT_EQ(edited["pack_id"], "tools");

  auto keys = [](const Json& doc) {
    std::set<std::string> out;
    for (const auto& [k, v] : doc.items()) out.insert(k);
    return out;
  };
  const std::set<std::string> all = {"fonts", "image_slots", "layers", "pack_id", "page_id",
                                     "revision", "svg", "text_blocks", "view_box"};
  std::set<std::string> no_svg = all;
  no_svg.erase("svg");
  std::set<std::string> no_slots = all;
  no_slots.erase("image_slots");
  struct Case {
    Json extra;
    std::set<std::string> keys;
  };
  // Only the JSON value false leaves a part out. The string "false" and the number 0 keep it, so a
  // wrongly typed flag yields the full document. An empty selection is accepted as no edits.
  const std::vector<Case> cases = {
      {Json::object(), all},
      {{{"include_svg", false}}, no_svg},
      {{{"include_svg", "false"}}, all},
      {{{"include_svg", 0}}, all},
      {{{"include_image_slots", false}}, no_slots},
      {{{"include_image_slots", "false"}}, all},
      {{{"selection", Json::object()}}, all},
  };
  for (const Case& c : cases) EXPECT_EQ(keys(page_doc(c.extra)), c.keys) << c.extra.dump();

  // The selection's own refusals.
  for (const Json& bad : {Json(nullptr), Json("{}"), Json::array()}) {
    EXPECT_EQ(page_doc({{"selection", bad}}), error("Invalid template selection.")) << bad.dump();
  }
  // Here the selection is an object but one field has the wrong type. Only the "json: " prefix is
  // checked, which leaves the rest of the parser's message free to vary.
  const Json typed = page_doc({{"selection", {{"replacements", 3}}}});
  EXPECT_TRUE(typed.value("error", "").starts_with("json: ")) << typed.dump();
  const Json unknown = page_doc({{"selection", {{"layer_edits", {{"ghost", Json::object()}}}}}});
  EXPECT_EQ(unknown, error("Unknown source layer: ghost"));
}

TEST_F(TemplateExportTest, OnePageOfThreeSlicesBecomesThreeReadySlides) {
  // One page is requested and three slides come back, one for each slice of the strip.
  const Json r = export_pages({{{"page_id", "strip"}, {"replacements", Json::object()}}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["rendered"], true);
  const carousel::Carousel deck = carousel::get(project_, r["carouselId"].get<std::string>());
  EXPECT_EQ(r["carousel"], carousel::to_value(deck));
  EXPECT_EQ(deck.title, "Launch");
  // The aspect is written as the frame's pixel size, 1080:1350, and not reduced to 4:5.
  EXPECT_EQ(deck.aspect, "1080:1350");
  ASSERT_TRUE(deck.template_document);
  EXPECT_EQ(deck.template_document->version, 1u);
  ASSERT_EQ(deck.template_document->pages.size(), 1u);
  // The document lists the page once with slice index 0, while the slides checked below carry
  // indexes 0, 1 and 2.
  EXPECT_EQ(deck.template_document->pages[0].slice_index, 0u);
  EXPECT_EQ(deck.template_document->pages[0].page_id, "strip");

  ASSERT_EQ(deck.slides.size(), 3u);
  std::vector<std::string> pngs;
  std::set<std::string> files;
  for (std::size_t i = 0; i < deck.slides.size(); ++i) {
    const carousel::CarouselSlide& s = deck.slides[i];
    EXPECT_EQ(s.kind, "image");
    EXPECT_EQ(s.status, "ready");
    // Fatal because both optionals are dereferenced in the lines that follow.
    ASSERT_TRUE(s.template_ && s.asset_filename);
    EXPECT_EQ(s.template_->slice_index, i);
    EXPECT_EQ(s.template_->page_id, "strip");
    EXPECT_TRUE(s.asset_filename->starts_with("template-") && s.asset_filename->ends_with(".png")) << *s.asset_filename;
    files.insert(*s.asset_filename);
    pngs.push_back(ct::testing::read_text(images() / *s.asset_filename));
  }
  // The images directory holds exactly the files the slides name, so the export left no temporary
  // or unused file behind.
  EXPECT_EQ(export_names_in(images()), files);
  // Each slide is its own slice, in order.
  EXPECT_EQ(ct::testing::png_facts(pngs, {{500, 600}}), Json::parse(R"([
    [1080, 1350, "RGBA", [[255, 0, 0, 255]]],
    [1080, 1350, "RGBA", [[0, 255, 0, 255]]],
    [1080, 1350, "RGBA", [[0, 0, 255, 255]]]])"));
}

TEST_F(TemplateExportTest, RefusalsBeforeAnySaveAndFailuresAfterLeaveNoFile) {
  // A deck to export over, and its stamp.
  const Json first = export_pages({{{"page_id", "strip"}}});
  ASSERT_FALSE(first.contains("error")) << first.dump();
  const std::string id = first["carouselId"];
  // The deck and the file names are recorded together after the first export; each refusal and
  // failure below must leave both unchanged.
  const carousel::Carousel before = carousel::get(project_, id);
  const std::set<std::string> kept = export_names_in(images());

  // Ten strips give 30 frames and the cover adds one, making 31 from only 11 pages. The limit thus
  // counts slices and not pages. Strip and cover frames have equal dimensions, so the size rule
  // does not fire first.
  Json thirty_one = Json::array();
  for (int i = 0; i < 10; ++i) thirty_one.push_back({{"page_id", "strip"}});
  thirty_one.push_back({{"page_id", "cover"}});
  struct Case {
    const char* name;
    Json pages;
    Json extra;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"pages of different sizes", {{{"page_id", "cover"}}, {{"page_id", "square"}}}, Json::object(),
       "All pages in a carousel must use the same dimensions."},
      {"31 frames", thirty_one, Json::object(), "A carousel can export at most 30 slides at once."},
      {"a stale stamp", {{{"page_id", "cover"}}}, {{"carousel_id", id}, {"expected_updated_at", "2000-01-01T00:00:00Z"}},
       "Carousel changed. Reopen it before saving again."},
      {"an unknown deck", {{{"page_id", "cover"}}}, {{"carousel_id", "nope"}},
       "Carousel was not found in this project."},
  };
  for (const Case& c : cases) {
    const Json r = export_pages(c.pages, c.extra);
    ASSERT_TRUE(r.contains("error")) << c.name << " " << r.dump();
    EXPECT_EQ(r["error"], c.want) << c.name;
    EXPECT_EQ(export_names_in(images()), kept) << c.name;
    EXPECT_EQ(carousel::get(project_, id), before) << c.name;
  }

  // A save that fails at the second frame takes the first one's file with it.
  template_export_save_hook.replace([](std::size_t i) {
    if (i == 1) throw AppError::io(IoKind::PermissionDenied, "disk full");
  });
  // The stamp is the current one, so the call gets past the staleness check and fails in the hook.
  const Json failed = export_pages({{{"page_id", "strip"}}}, {{"carousel_id", id}, {"expected_updated_at", before.updated_at}});
  EXPECT_TRUE(failed.contains("error")) << failed.dump();
  EXPECT_EQ(export_names_in(images()), kept);
  EXPECT_EQ(carousel::get(project_, id), before);
  // Must be cleared before the next export, which is expected to succeed with the same three
  // frames.
  template_export_save_hook.replace(std::nullopt);

  // Exported again over the deck with its stamp: the slide ids stay, the images are new.
  const Json again = export_pages({{{"page_id", "strip"}, {"replacements", Json::object()}}},
                                  {{"carousel_id", " " + id + " "}, {"expected_updated_at", before.updated_at}});
  ASSERT_FALSE(again.contains("error")) << again.dump();
  EXPECT_EQ(again["carouselId"], id);
  const carousel::Carousel after = carousel::get(project_, id);
  ASSERT_EQ(after.slides.size(), before.slides.size());
  for (std::size_t i = 0; i < after.slides.size(); ++i) {
    EXPECT_EQ(after.slides[i].id, before.slides[i].id);
    // A new file name for each image sets this export apart from render_carousel_slides, which
    // writes to the same name on each render.
    EXPECT_NE(after.slides[i].asset_filename, before.slides[i].asset_filename);
  }
}

TEST_F(TemplateExportTest, ExtractionReadsItsIdsInOrderAndKeepsTheImage) {
  const std::string pack = "pack_id required.";
  struct Case {
    Json args;
    std::string want;
  };
  // The first two cases lack pack_id among others and get the pack message, so the pack is checked
  // before the page and slot. A slot id of only spaces counts as missing. An explicit null
  // selection is refused, although leaving the key out is allowed, as the last case gets as far as
  // the slot lookup.
  const std::vector<Case> cases = {
      {Json::object(), pack},
      {{{"page_id", "cover"}, {"image_slot_id", "photo"}}, pack},
      {{{"pack_id", "tools"}, {"image_slot_id", "photo"}}, "page_id required."},
      {{{"pack_id", "tools"}, {"page_id", "cover"}, {"image_slot_id", "  "}}, "image_slot_id required."},
      {{{"pack_id", "tools"}, {"page_id", "cover"}, {"image_slot_id", "photo"}, {"selection", nullptr}},
       "Invalid template selection."},
      {{{"pack_id", "tools"}, {"page_id", "cover"}, {"image_slot_id", "box"}}, "Choose a painted source image."},
  };
  for (const Case& c : cases) EXPECT_EQ(with_project("extract_carousel_template_image", c.args), error(c.want)) << c.args.dump();

  // The selection's own pack is not the one read.
  const Json r = with_project("extract_carousel_template_image",
                              {{"pack_id", " tools "}, {"page_id", "cover"}, {"image_slot_id", " photo "},
                               {"selection", {{"pack_id", "zorv-blank"}}}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  // The size is that of the embedded picture, 4 by 4, and not the 300 by 300 at which the page
  // draws it.
  EXPECT_EQ(r["width"], 4);
  EXPECT_EQ(r["height"], 4);
  EXPECT_TRUE(fs::exists(images() / r["assetFilename"].get<std::string>()));
}

}  // namespace
}  // namespace zorv::looks
