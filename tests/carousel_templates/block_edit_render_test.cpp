// Block edits inside a render: the effective edits of the page applied to its units between the
// copies and the added layers, with the working manifest's faces, and what the final page shows.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/render.hpp"
#include "json/json.hpp"
#include "render_pack.hpp"
#include "support/temp_root.hpp"

namespace zorv::carousel_templates {
namespace {
namespace block_edit_render_test {

using testing::FixturePage;
using testing::kSvgOpen;
using testing::refused;

// "Hello" / "World" in one text element, lines drawn by slots l1 and l2; `mode` is the block's
// edit mode.
FixturePage greeting_page(const std::string& id, const char* mode) {
  FixturePage p;
  p.id = id;
  p.svg = std::string(kSvgOpen) + R"(viewBox="0 0 810 1012.5">)" +
          R"(<text font-family="Inter 18pt" font-size="40" fill="#112233"><tspan id="l1-0" x="60" y="200">Hello</tspan>)" +
          R"(<tspan id="l2-0" x="60" y="260">World</tspan></text><rect id="box" width="10" height="10"/></svg>)";
  nlohmann::json second = testing::one_line_slot("l2", "World");
  second["passes"][0]["baseline_y"] = 260;
  second["passes"][0]["bounds_local"] = {40, 160, 770, 320};
  p.text_slots = nlohmann::json::array({testing::one_line_slot("l1", "Hello"), second});
  const nlohmann::json style = {{"color", "#112233"}, {"font_family", "Inter 18pt"}, {"font_weight", 400},
                                {"font_style", "normal"}, {"font_size_pt", 40}};
  p.text_blocks = nlohmann::json::array({{{"id", "greeting"},
                                          {"source_text", "Hello\nWorld"},
                                          {"mapping_status", "exact"},
                                          {"edit_mode", mode},
                                          {"lines",
                                           {{{"source_range", {0, 5}}, {"slot_ids", {"l1"}}, {"resolved_style", style}},
                                            {{"source_range", {6, 11}}, {"slot_ids", {"l2"}}, {"resolved_style", style}}}}}});
  return p;
}

Selection selection(const std::string& page, const char* edits) {
  nlohmann::json j = nlohmann::json::parse(edits);
  j["pack_id"] = "blocks";
  j["page_id"] = page;
  return json::from_value_or_throw<Selection>(j);
}

class BlockEditRenderTest : public test::TempRootTest {
 protected:
  BlockEditRenderTest() {
    testing::install_pack("blocks", {greeting_page("rich", "rich"), greeting_page("uniform", "uniform")});
  }

  // The final page SVG of the selection, or the error's text.
  std::string final_svg(const Selection& sel) {
    auto m = get("blocks");
    if (!m) return m.error().message();
    auto w = project_fonts(root() / "carousel-templates" / "blocks", *m, std::nullopt);
    if (!w) return w.error().message();
    const Page& page = sel.page_id == "rich" ? m->pages[0] : m->pages[1];
    const std::string source = testing::read_text(root() / "carousel-templates" / "blocks" / page.svg);
    auto svg = apply_selection(source, page, w->manifest, *w->fonts, sel, std::nullopt);
    return svg ? *svg : svg.error().message();
  }
};

TEST_F(BlockEditRenderTest, EditedBlockIsDrawnInItsSourceLayout) {
  const Selection sel = selection("rich", R"({"block_edits": {"greeting": {"text": "Hello\nthere", "color": "#1d3557",
      "text_runs": [{"start": 6, "end": 8, "font_size": 60}]}}})");
  const std::string svg = final_svg(sel);
  EXPECT_NE(svg.find(R"(<text font-family="Inter 18pt" font-size="40" fill="#1d3557">)"), std::string::npos) << svg;
  EXPECT_NE(svg.find(R"(<tspan id="l1-0" x="60" y="200" fill="#1d3557">Hello</tspan>)"), std::string::npos) << svg;
  // The run's size in the pass's units (source and pass are both 40).
  EXPECT_NE(svg.find(R"(font-size="60" font-weight="400" font-style="normal" letter-spacing="0">th</tspan>ere)"),
            std::string::npos)
      << svg;
  EXPECT_EQ(svg.find("World"), std::string::npos) << svg;
  auto frames = render_scaled(sel, std::nullopt, 1.0F / 3.0F);
  ASSERT_TRUE(frames) << frames.error().message();
  EXPECT_EQ(frames->size(), 1u);
}

TEST_F(BlockEditRenderTest, EditsTheRenderCannotApply) {
  struct Case {
    const char* page;
    const char* edits;
    std::string want;
  };
  const Case cases[] = {
      {"uniform", R"({"block_edits": {"greeting": {"text": "Hi"}}})", refused("This source text block cannot be edited safely.")},
      // A curve takes the re-layout, which needs the block's text box.
      {"rich", R"({"block_edits": {"greeting": {"text": "Hi", "curve": 20}}})", refused("Missing source text box.")},
      {"rich", R"({"block_edits": {"other": {"text": "Hi"}}})", refused("Unknown source text block.")},
      // The edit stage runs before the added layers ask for a project.
      {"rich", R"({"block_edits": {"greeting": {"text": "Hi", "color": "red"}},
                   "added_layers": [{"id": "user-1", "kind": "text", "bounds": [0, 0, 1, 1]}]})",
       refused("Text color must be #RRGGBB.")},
  };
  for (const Case& c : cases) EXPECT_EQ(final_svg(selection(c.page, c.edits)), c.want) << c.edits;
}

}  // namespace block_edit_render_test
}  // namespace
}  // namespace zorv::carousel_templates
