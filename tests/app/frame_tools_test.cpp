// create_page and create_artboard through mcp_call_tool_cmd on real boards: default numbering,
// names compared without case and surrounding spaces, placement right of the content (stale
// claim frames aside, capped at the right bound), pixel spellings, rounding and the size bound,
// backgrounds, the name cap, and board.json unchanged byte for byte by every refusal.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/design_tools_fixture.hpp"
#include "board/board.hpp"
#include "core/text.hpp"
#include "registry/projects.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;

// The tests write starting boards straight to project p1 and then call the tools, so a board can
// hold states the tools themselves would refuse or never produce.
class FrameToolsTest : public test::DesignToolsFixture {
 protected:
  // Replaces the items and keeps the rest of the loaded board, so frames left by an earlier step
  // no longer affect names, numbering or placement.
  static void lay_down(std::vector<board::BoardItem> items) {
    board::Board b = board::load_board("p1");
    b.items = std::move(items);
    board::save_board("p1", b);
  }
  // y and h are fixed because the expected positions follow from x and w alone; z matters only for
  // the stacking checks.
  static board::BoardItem item(std::string id, std::string kind, float x, float w, int z,
                               std::optional<std::string> text = std::nullopt) {
    return {.id = std::move(id), .kind = std::move(kind), .text = std::move(text), .x = x, .y = 0, .w = w, .h = 100, .z = z};
  }
  // Comparing the file's bytes rather than loaded boards also catches a refusal that rewrites the
  // same content in another form.
  static std::string board_text() { return read_file(board::board_path(registry::project_dir_path("p1"))); }
  static std::vector<std::string> frame_names() {
    std::vector<std::string> out;
    for (const auto& i : board::load_board("p1").items)
      if (i.kind == "frame") out.push_back(i.text.value_or(""));
    return out;
  }
  // Always sends both a name and styles; the cases where one is missing call the tool directly.
  Json artboard(Json styles, std::string name = "Art") {
    return design("create_artboard", {{"name", std::move(name)}, {"styles", std::move(styles)}});
  }
};

TEST_F(FrameToolsTest, PagesAreNumberedFromTheFrameCountAndNamesAreUnique) {
  const Json first = design("create_page", Json::object());
  EXPECT_EQ(first["name"], "Page 1");
  EXPECT_EQ(first["bounds"], (Json{{"x", 60}, {"y", 60}, {"w", 1440}, {"h", 900}}));
  EXPECT_EQ(first["note"],
            "Pages are named bounded frames on the file's single board (kind \"frame\"). There is no page switch: the "
            "frame is live on the board now \u2014 address it by id or by name (find_nodes / get_children / batch_get).");
  const board::Board b = board::load_board("p1");
  ASSERT_EQ(b.items.size(), 1u);
  EXPECT_EQ(first["page"], b.items[0].id);
  // On an empty board stacking starts at 1.
  EXPECT_EQ(b.items[0].z, 1);
  EXPECT_EQ(b.items[0].id.size(), 8u);

  // Two frames, one named Page 3: the count gives 3, taken, so Page 4.
  lay_down({item("f1", "frame", 0, 100, 1, "x"), item("f2", "frame", 200, 100, 5, " page 3 ")});
  // A name of spaces counts as no name, so the default numbering applies.
  const Json fourth = design("create_page", {{"name", "   "}});
  EXPECT_EQ(fourth["name"], "Page 4");
  // The rightmost edge is 200 + 100 = 300, and the 80 px gutter gives 380.
  EXPECT_EQ(fourth["bounds"]["x"], 380);
  // The new frame goes on top: the highest z was 5, so it gets 6.
  EXPECT_EQ(board::load_board("p1").items.back().z, 6);

  const std::string before = board_text();
  // Stored names are folded like the given one: "PAGE 3" meets " page 3 ", and "X" meets "x". The
  // message quotes the name trimmed but in the caller's case.
  for (const char* taken : {"PAGE 3", "  Page 4 ", "X"}) {
    EXPECT_EQ(design("create_page", {{"name", taken}})["error"],
              "A frame named \"" + std::string(text::trim(taken)) +
                  "\" already exists on this board \u2014 names address frames, so they must be unique.");
  }
  EXPECT_EQ(design("create_page", {{"name", std::string(241, 'n')}})["error"],
            "name exceeds the 240-byte cap.");
  EXPECT_EQ(board_text(), before);
  // The cap is inclusive: 240 bytes pass where 241 were refused above.
  EXPECT_EQ(design("create_page", {{"name", std::string(240, 'n')}})["name"], std::string(240, 'n'));
}

TEST_F(FrameToolsTest, PlacementFollowsTheContentEdgeWithinTheBounds) {
  // The sums behind the expected x: 900 + 100 + 80 = 1080; 48900 + 1000 + 80 = 49980, held down to
  // 48480; -5000 + 100 + 80 = -4820, raised to 60. In the last case the claim frames' edges at
  // 3100 and 9560 are ignored, yet the start is 80 and not the 60 of an empty board.
  const struct {
    std::vector<board::BoardItem> items;
    float x;
  } cases[] = {
      {{item("a", "note", 900, 100, 1)}, 1080},
      {{item("a", "note", 48900, 1000, 1)}, 48480},
      {{item("a", "note", -5000, 100, 1)}, 60},
      // Only stale claim frames: the start is 80.
      {{{.id = "ds-1", .kind = "frame", .x = 3000, .w = 100, .h = 100, .z = 3},
        {.id = "c2", .kind = "frame", .x = 9000, .w = 560, .h = 360, .z = 2}},
       80},
  };
  for (const auto& c : cases) {
    lay_down(c.items);
    const Json page = design("create_page", {{"name", "P" + std::to_string(c.x)}});
    EXPECT_EQ(page["bounds"]["x"], c.x) << page.dump();
  }
}

TEST_F(FrameToolsTest, ArtboardSizesAndTheirRefusals) {
  const std::string whole_px =
      "styles.width and styles.height are required as whole px values (e.g. \"1440px\").";
  // Rounding comes before the bound check, so 9.5 becomes 10 and passes while 9.4 becomes 9 and is
  // refused, and 10000.4 still fits. Text is trimmed and loses every trailing lower-case "px",
  // then is read as a number, exponent included. "inf" and "nan" therefore read as numbers and
  // fail on the bound, whereas "1440PX", a bare "px", true and null fail on the form.
  const struct {
    Json width;
    std::string result;  // the width stored, or the error
  } widths[] = {
      {1440, "1440"},
      {"1440px", "1440"},
      {"1440", "1440"},
      {" 1440 px ", "1440"},
      {"1440pxpx", "1440"},
      {9.5, "10"},
      {10000.4, "10000"},
      {"1e3", "1000"},
      {"1440PX", whole_px},
      {true, whole_px},
      {"px", whole_px},
      {nullptr, whole_px},
      {9.4, "width 9px is outside the 10\u201310000 board bound."},
      {-3, "width -3px is outside the 10\u201310000 board bound."},
      {"inf", "width infpx is outside the 10\u201310000 board bound."},
      {"nan", "width NaNpx is outside the 10\u201310000 board bound."},
  };
  int n = 0;
  for (const auto& w : widths) {
    const std::string before = board_text();
    // Accepted artboards stay on the board, so each pass needs a new name or the duplicate check
    // would answer first. The height is valid throughout, leaving the width to decide.
    const Json r = artboard({{"width", w.width}, {"height", 500}}, "A" + std::to_string(n++));
    if (r.contains("error")) {
      EXPECT_EQ(r["error"], w.result) << w.width.dump();
      EXPECT_EQ(board_text(), before) << w.width.dump();
    } else {
      // If a width that should be refused were accepted, std::stod would throw on the error text,
      // so the test fails in that direction too.
      EXPECT_EQ(r["bounds"]["w"].get<double>(), std::stod(w.result)) << w.width.dump();
    }
  }
  // The width is checked before the height.
  EXPECT_EQ(artboard({{"width", 5}, {"height", 20000}})["error"],
            "width 5px is outside the 10\u201310000 board bound.");
  EXPECT_EQ(artboard({{"width", 50}, {"height", 20000}})["error"],
            "height 20000px is outside the 10\u201310000 board bound.");
  // The styles are empty as well, so this answer shows that the name is checked first.
  EXPECT_EQ(design("create_artboard", {{"name", " "}, {"styles", Json::object()}})["error"],
            "create_artboard requires name.");
  EXPECT_EQ(design("create_artboard", {{"name", "A"}})["error"],
            "create_artboard requires styles \u2014 {width, height} as whole px values (e.g. "
            "\"1440px\"), plus optional backgroundColor.");
  // Styles of the wrong type get the message about sizes, not the one for missing styles.
  EXPECT_EQ(design("create_artboard", {{"name", "A"}, {"styles", "1440px"}})["error"], whole_px);
  // The length cap also comes before the sizes, which are missing here.
  EXPECT_EQ(design("create_artboard", {{"name", std::string(241, 'a')}, {"styles", Json::object()}})["error"],
            "name exceeds the 240-byte cap.");
}

// An unusable colour doesn't refuse the artboard; it is created with a null background. A
// backgroundColor key wins over background merely by being present, even when empty or a number.
// The length cap is the exception: it refuses, and it runs before the colour is examined, so 65
// letters "r" give an error where "red" gives null. That message says backgroundColor even when
// the value came under background.
TEST_F(FrameToolsTest, OnlyAHexColourBecomesTheBackground) {
  const struct {
    Json styles;
    Json background;  // or the error text
  } cases[] = {
      {{{"backgroundColor", " #f5f5f5 "}}, "#f5f5f5"},
      {{{"background", "#ABCDEF"}}, "#ABCDEF"},
      {{{"backgroundColor", "red"}}, nullptr},
      {{{"backgroundColor", ""}, {"background", "#000000"}}, nullptr},
      {{{"backgroundColor", 7}, {"background", "#000000"}}, nullptr},
      {{{"backgroundColor", "#fff"}}, nullptr},
      {{{"backgroundColor", "#000000;position:fixed"}}, nullptr},
      {{{"backgroundColor", "#" + std::string(64, 'a')}}, "backgroundColor exceeds the 64-char cap."},
      {{{"background", std::string(65, 'r')}}, "backgroundColor exceeds the 64-char cap."},
  };
  int n = 0;
  for (const auto& c : cases) {
    Json styles = c.styles;
    // The sizes are valid in both spellings, number and text, so only the colour can cause a
    // refusal.
    styles["width"] = 100;
    styles["height"] = "100px";
    const Json r = artboard(styles, "B" + std::to_string(n++));
    if (r.contains("error")) {
      EXPECT_EQ(r["error"], c.background) << c.styles.dump();
      continue;
    }
    EXPECT_EQ(r["background"], c.background) << c.styles.dump();
    const board::BoardItem stored = board::load_board("p1").items.back();
    // A rejected colour is left unset on the stored item, not saved as empty text.
    EXPECT_EQ(stored.color ? Json(*stored.color) : Json(nullptr), c.background);
    EXPECT_EQ(r["note"],
              "Artboards are named bounded frames on the file's flat board (kind \"frame\": bounds + label, background "
              "in color). Placed in the first empty spot to the right of existing content with an 80px gutter; move "
              "it with move_nodes.");
  }
}

TEST_F(FrameToolsTest, TheSecondArtboardOfOneNameIsRefused) {
  const Json first = artboard({{"width", "800px"}, {"height", "600px"}}, "Hero");
  ASSERT_FALSE(first.contains("error")) << first;
  const std::string before = board_text();
  // Artboards share the name rule of pages: " hero " is trimmed and compared without case, so it
  // meets "Hero".
  EXPECT_EQ(artboard({{"width", "800px"}, {"height", "600px"}}, " hero ")["error"],
            "A frame named \"hero\" already exists on this board \u2014 names address frames, "
            "so they must be unique.");
  EXPECT_EQ(board_text(), before);
  // The surviving frame keeps the spelling it was created with.
  EXPECT_EQ(frame_names(), std::vector<std::string>{"Hero"});
}

}  // namespace
}  // namespace zorv::app
