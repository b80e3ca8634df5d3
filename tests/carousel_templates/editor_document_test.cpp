// The editor document: a page with a selection applied as one JSON object, keys ascending, with
// every font embedded as a rule right after the root start tag, layers measured only when texts,
// blocks, added layers or crops changed, block texts winning over slot texts, and the refusals
// in their order.
#include "carousel_templates/editor_document.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board_render/rasterize.hpp"
#include "carousel/carousel_fonts.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "core/hash.hpp"
#include "fonts/fontdb.hpp"
#include "json/json.hpp"
#include "platform/shell.hpp"
#include "registry/projects.hpp"
#include "render_pack.hpp"
#include "support/project_font_fixtures.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"

namespace zorv::carousel_templates {
namespace {
namespace editor_document_test {

namespace fs = std::filesystem;
using testing::FixturePage;
using testing::kSvgOpen;
using testing::outcome;
using testing::read_text;
using testing::refused;
using testing::write_file;

constexpr const char* kPack = "doc";

// "Hello" / "World" in one text element drawn by slots l1 and l2, both lines of the exactly
// mapped block "greeting", and a shape.
FixturePage greeting_page() {
  FixturePage p;
  p.id = "greeting";
  p.svg = std::string(kSvgOpen) + R"(viewBox="0 0 810 1012.5">)" +
          R"(<text font-family="Inter 18pt" font-size="40" fill="#112233"><tspan id="l1-0" x="60" y="200">Hello</tspan>)" +
          R"(<tspan id="l2-0" x="60" y="260">World</tspan></text><rect id="box" x="100" y="400" width="50" height="20"/></svg>)";
  nlohmann::json second = testing::one_line_slot("l2", "World");
  second["passes"][0]["baseline_y"] = 260;
  second["passes"][0]["bounds_local"] = {40, 160, 770, 320};
  p.text_slots = nlohmann::json::array({testing::one_line_slot("l1", "Hello"), second});
  const nlohmann::json style = {{"color", "#112233"}, {"font_family", "Inter 18pt"}, {"font_weight", 400},
                                {"font_style", "normal"}, {"font_size_pt", 40}};
  p.text_blocks = nlohmann::json::array({{{"id", "greeting"},
                                          {"source_text", "Hello\nWorld"},
                                          {"mapping_status", "exact"},
                                          {"edit_mode", "rich"},
                                          {"lines",
                                           {{{"source_range", {0, 5}}, {"slot_ids", {"l1"}}, {"resolved_style", style}},
                                            {{"source_range", {6, 11}}, {"slot_ids", {"l2"}}, {"resolved_style", style}}}}}});
  return p;
}

Selection selection(const char* page, const char* edits = "{}") {
  nlohmann::json j = nlohmann::json::parse(edits);
  j["pack_id"] = kPack;
  j["page_id"] = page;
  return json::from_value_or_throw<Selection>(j);
}

std::string bytes_of(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

struct Rule {
  std::string family;
  std::string weight;
  std::string style;
  std::string sha256;  // of the decoded bytes
};

// The style block right after the root start tag, rule by rule; an empty list when the block is
// not where it belongs or holds anything but rules of the one form.
std::vector<Rule> rules_of(const std::string& svg) {
  const std::size_t root_end = svg.find('>') + 1;
  if (svg.compare(root_end, 7, "<style>") != 0) return {};
  const std::size_t end = svg.find("</style>", root_end);
  const std::string block = svg.substr(root_end + 7, end - root_end - 7);
  std::vector<Rule> out;
  std::size_t at = 0;
  // The text between `at` and the next `until`, after checking that `at` starts with `lead`.
  const auto take = [&](std::string_view lead, std::string_view until, std::string& into) {
    if (block.compare(at, lead.size(), lead) != 0) return false;
    at += lead.size();
    const std::size_t stop = block.find(until, at);
    if (stop == std::string::npos) return false;
    into = block.substr(at, stop - at);
    at = stop;
    return true;
  };
  while (at < block.size()) {
    Rule r;
    std::string data;
    if (!take("@font-face{font-family:", ";font-weight:", r.family) || !take(";font-weight:", ";", r.weight) ||
        !take(";font-style:", ";", r.style) || !take(";src:url(data:font/ttf;base64,", ")}", data)) {
      return {};
    }
    at += 2;
    auto decoded = hash::base64_decode(data);
    r.sha256 = decoded ? hash::sha256_hex(bytes_of(*decoded)) : "undecodable";
    out.push_back(std::move(r));
  }
  return out;
}

class EditorDocumentTest : public test::TempRootTest {
 protected:
  void SetUp() override {
    testing::install_pack(kPack, {greeting_page()});
    // A second declared face: Inter semibold.
    const auto semibold = bytes_of(fontdb::blank_pack_font_files()[1].bytes);
    write_file(pack_dir() / "fonts" / "semibold.ttf", semibold);
    nlohmann::json m = nlohmann::json::parse(read_text(pack_dir() / "manifest.json"));
    m["fonts"].push_back({{"family", testing::kInter}, {"path", "fonts/semibold.ttf"},
                          {"sha256", hash::sha256_hex(semibold)}, {"weight", 600}, {"italic", false}});
    write_file(pack_dir() / "manifest.json", m.dump(2));
  }

  fs::path pack_dir() const { return root() / "carousel-templates" / kPack; }
  std::string font_sha(std::size_t i) const {
    return nlohmann::json::parse(read_text(pack_dir() / "manifest.json"))["fonts"][i]["sha256"];
  }
  nlohmann::ordered_json document(const Selection& sel, std::optional<std::string_view> project = std::nullopt,
                                  bool slots = false) {
    auto doc = editor_document_with_image_slots(sel, project, slots);
    EXPECT_TRUE(doc) << outcome(doc);
    return doc ? *doc : nlohmann::ordered_json();
  }
  static const nlohmann::ordered_json& layer(const nlohmann::ordered_json& doc, const std::string& id) {
    for (const auto& l : doc["layers"]) {
      if (l["id"] == id) return l;
    }
    static const nlohmann::ordered_json none;
    ADD_FAILURE() << "no layer " << id;
    return none;
  }
};

TEST_F(EditorDocumentTest, UneditedPageKeysInOrderFontsEmbeddedAndLayersUnmoved) {
  const nlohmann::ordered_json doc = document(selection("greeting"));
  // Python's own reading of the text: every object's keys ascending, top level included.
  const std::string text = json::dump_compact(doc);
  const std::string python = test::python_oracle(R"(
import json, sys
def walk(v, path, bad):
    if isinstance(v, list):
        for i, x in enumerate(v): walk(x, path + [i], bad)
    elif isinstance(v, list) is False and hasattr(v, "keys"):
        keys = list(v.keys())
        if keys != sorted(keys): bad.append(str(path))
        for k in keys: walk(v[k], path + [k], bad)
doc = json.loads(sys.stdin.read(), object_pairs_hook=lambda pairs: dict(pairs))
bad = []
walk(doc, [], bad)
print(json.dumps({"top": list(doc.keys()), "unsorted": bad}))
)", text);
  EXPECT_EQ(nlohmann::json::parse(python),
            nlohmann::json::parse(R"({"top": ["fonts", "layers", "pack_id", "page_id", "revision", "svg",
                                              "text_blocks", "view_box"], "unsorted": []})"));

  EXPECT_EQ(doc["fonts"], nlohmann::ordered_json::parse(R"([{"family": "Inter 18pt", "italic": false, "weight": 400},
                                                          {"family": "Inter 18pt", "italic": false, "weight": 600}])"));
  EXPECT_EQ(doc["pack_id"], kPack);
  EXPECT_EQ(doc["page_id"], "greeting");
  EXPECT_EQ(doc["revision"], 1);
  EXPECT_EQ(doc["view_box"], nlohmann::ordered_json::parse("[0.0, 0.0, 810.0, 1012.5]"));
  EXPECT_EQ(nlohmann::json(doc["text_blocks"]), nlohmann::json(greeting_page().text_blocks));

  // In list order: the text, then the shape; nothing measured and nothing overflowing.
  ASSERT_EQ(doc["layers"].size(), 2u);
  EXPECT_EQ(doc["layers"][0]["id"], "greeting");
  EXPECT_EQ(doc["layers"][1]["id"], "box");
  for (const auto& l : doc["layers"]) {
    EXPECT_EQ(l["rendered_bounds"], l["bounds"]) << l["id"];
    EXPECT_EQ(l["overflow"], false) << l["id"];
  }
  EXPECT_EQ(layer(doc, "box")["bounds"], nlohmann::ordered_json::parse("[100.0, 400.0, 50.0, 20.0]"));

  // The SVG: the assembled root start tag, then the style block with one rule per face, whose
  // bytes are the declared files'; librsvg reads the whole document.
  const std::string svg = doc["svg"];
  EXPECT_TRUE(svg.starts_with(R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )"
                              R"(width="810" height="1012.5" viewBox="0 0 810 1012.5"><style>@font-face{)"))
      << svg.substr(0, 200);
  const std::vector<Rule> rules = rules_of(svg);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].family, "&quot;Inter 18pt&quot;");
  EXPECT_EQ(rules[0].weight, "400");
  EXPECT_EQ(rules[0].style, "normal");
  EXPECT_EQ(rules[0].sha256, font_sha(0));
  EXPECT_EQ(rules[1].weight, "600");
  EXPECT_EQ(rules[1].sha256, font_sha(1));
  auto fonts = project_fonts(pack_dir(), *get(kPack), std::nullopt);
  ASSERT_TRUE(fonts);
  const std::vector<std::string> ids = {"editor-layer-greeting", "editor-layer-box"};
  auto boxes = board_render::svg_layer_boxes(svg, fonts->fonts->db, ids);
  ASSERT_TRUE(boxes) << boxes.error().error.message();
  EXPECT_GT((*boxes)[0].width, 50);
  EXPECT_DOUBLE_EQ((*boxes)[1].width, 50);
}

TEST_F(EditorDocumentTest, ImageSlotsOnlyWhenAskedFor) {
  EXPECT_FALSE(document(selection("greeting"), std::nullopt, false).contains("image_slots"));
  const auto with = document(selection("greeting"), std::nullopt, true);
  ASSERT_TRUE(with.contains("image_slots"));
  EXPECT_EQ(with["image_slots"], nlohmann::ordered_json::array());
  // The key keeps its place in the order.
  std::vector<std::string> keys;
  for (auto it = with.begin(); it != with.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST_F(EditorDocumentTest, ProjectFontsFollowThePacksAndAFaceThePackHasIsListedOnce) {
  const std::string project = registry::create_project_inner("Fonts", std::nullopt, false).id;
  const fs::path made = root() / "font-fixtures";
  fs::create_directories(made);
  ASSERT_EQ(test::write_project_font_fixtures(made, "basic"), "ok\n");
  // Inter 400 again, as a project font: the pack already has that face.
  write_file(made / "inter.ttf", bytes_of(fontdb::blank_pack_font_files()[0].bytes));
  // The imports read what the user picked.
  shell::remember_picked_files(std::vector<std::string>{fs::canonical(made / "regular.ttf").string(),
                                                        fs::canonical(made / "inter.ttf").string()});
  const auto sans = carousel_fonts::import(project, (made / "regular.ttf").string());
  ASSERT_EQ(sans.size(), 1u);
  carousel_fonts::import(project, (made / "inter.ttf").string());
  shell::forget_picked_files();

  const auto doc = document(selection("greeting"), project);
  EXPECT_EQ(doc["fonts"], nlohmann::ordered_json::parse(R"([{"family": "Inter 18pt", "italic": false, "weight": 400},
                                                          {"family": "Inter 18pt", "italic": false, "weight": 600},
                                                          {"family": "Fixture Sans", "italic": false, "weight": 400}])"));
  const std::vector<Rule> rules = rules_of(doc["svg"]);
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].sha256, font_sha(0));
  EXPECT_EQ(rules[1].sha256, font_sha(1));
  EXPECT_EQ(rules[2].family, "&quot;Fixture Sans&quot;");
  EXPECT_EQ(rules[2].sha256, sans[0].sha256);
}

TEST_F(EditorDocumentTest, ReplacedSlotShowsItsBlocksCurrentTextAndIsMeasured) {
  const auto doc = document(selection("greeting", R"({"replacements": {"l1": "Hello there, wide"}})"));
  const auto& text = layer(doc, "greeting");
  EXPECT_EQ(text["text_slot_id"], "l1");
  EXPECT_EQ(text["text"], "Hello there, wide\nWorld");
  // Measured on the drawn page: the longer first line reaches past the source ink.
  ASSERT_TRUE(text.contains("rendered_bounds")) << text.dump();
  EXPECT_GT(text["rendered_bounds"][2].get<double>(), text["bounds"][2].get<double>() + 100) << text.dump();
  EXPECT_EQ(text["overflow"], true) << text.dump();
  const auto& box = layer(doc, "box");
  EXPECT_EQ(box["rendered_bounds"], box["bounds"]);
  EXPECT_EQ(box["overflow"], false);
  EXPECT_NE(std::string(doc["svg"]).find(">Hello there, wide<"), std::string::npos);
}

TEST_F(EditorDocumentTest, RefusalsInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Selection sel;
    std::string want;
  };
  const auto break_font = [this] { write_file(pack_dir() / "fonts" / "semibold.ttf", "not a font"); };
  // A pack that declares a face under the project-font prefix itself: its file verifies inside
  // the pack, but without a project its bytes cannot be read as a project font's.
  const auto prefixed_font = [this] {
    nlohmann::json m = nlohmann::json::parse(read_text(pack_dir() / "manifest.json"));
    fs::create_directories(pack_dir() / "project-font");
    fs::rename(pack_dir() / "fonts" / "semibold.ttf", pack_dir() / "project-font" / "semibold.ttf");
    m["fonts"][1]["path"] = "project-font/semibold.ttf";
    write_file(pack_dir() / "manifest.json", m.dump(2));
  };
  const std::vector<Case> cases = {
      {"unknown page", [] {}, selection("nowhere"), refused("Unknown template page.")},
      {"unknown page, fonts first", break_font, selection("nowhere"),
       refused("Font checksum mismatch: Inter 18pt")},
      {"added layer without a project", [] {},
       selection("greeting", R"({"added_layers": [{"id": "user-1", "kind": "text", "bounds": [0, 0, 100, 50], "text": "Hi"}]})"),
       refused("Added layers require a project.")},
      {"pack font under the project prefix", prefixed_font, selection("greeting"),
       refused("Invalid project font path.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.arrange();
    EXPECT_EQ(outcome(editor_document_with_image_slots(c.sel, std::nullopt, true)), c.want);
  }
}

}  // namespace editor_document_test
}  // namespace
}  // namespace zorv::carousel_templates
