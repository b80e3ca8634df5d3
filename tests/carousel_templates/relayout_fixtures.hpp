#pragma once
// Shared by the re-layout and curved text tests: a page of three slots set in the fontTools face
// "Layer Sans" (advance 600 and space 250 per 1000 units, regular ink 400 wide from 50), a
// uniform two-line block drawn by slots s1 and s2, and its one unit.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "carousel_templates/manifest.hpp"
#include "carousel_templates/paint_units.hpp"
#include "json/json.hpp"
#include "layer_fonts.hpp"

namespace zorv::carousel_templates::testing {

inline Pass layer_pass(const std::string& id, float baseline) {
  Pass p;
  p.id = id;
  p.font_path = "fonts/regular.ttf";
  p.font_family = "Layer Sans";
  p.font_size = 10;
  p.font_style = "normal";
  p.font_weight = 400;
  p.anchor_x = 110;
  p.baseline_y = baseline;
  return p;
}

inline Page relayout_page() {
  Page page;
  page.view_box = {0, 0, 1080, 1350};
  for (const auto& [id, baseline] : {std::pair{"s1", 220.0F}, std::pair{"s2", 240.0F}}) {
    Slot s;
    s.id = id;
    s.passes = {layer_pass(std::string(id) + "-0", baseline)};
    page.text_slots.push_back(s);
  }
  Slot empty;
  empty.id = "s3";
  page.text_slots.push_back(empty);
  return page;
}

inline nlohmann::json layer_style(double size = 10, int weight = 400, const char* color = "#000000") {
  return {{"color", color}, {"font_family", "Layer Sans"}, {"font_weight", weight}, {"font_style", "normal"},
          {"font_size_pt", size}};
}

// Block "b": "one two" in two lines, box 300 x 100 at (100, 200), identity line matrices.
inline nlohmann::json relayout_block(const std::function<void(nlohmann::json&)>& adjust = {}) {
  nlohmann::json b = {
      {"id", "b"},
      {"editable", true},
      {"mapping_status", "exact"},
      {"source_text", "one two"},
      {"bounds_page", {100, 200, 300, 100}},
      {"lines",
       {{{"source_range", {0, 3}}, {"slot_ids", {"s1"}}, {"matrix", {1, 0, 0, 1, 0, 0}}, {"resolved_style", layer_style()}},
        {{"source_range", {4, 7}}, {"slot_ids", {"s2"}}, {"matrix", {1, 0, 0, 1, 0, 0}}, {"resolved_style", layer_style()}}}}};
  if (adjust) adjust(b);
  return b;
}

inline std::string relayout_markup(const std::string& first_x = "110") {
  return R"~(<g fill="#000"><text font-size="10"><tspan id="s1-0" x=")~" + first_x +
         R"~(" y="220">one</tspan></text><text font-size="10"><tspan id="s2-0" x="110" y="240">two</tspan></text></g>)~";
}

inline std::vector<PaintUnit> relayout_units(const std::string& markup = relayout_markup()) {
  PaintUnit u;
  u.layer.id = "b";
  u.layer.kind = "text";
  u.layer.text_block_id = "b";
  u.markup = markup;
  PaintUnit other;
  other.layer.id = "rect";
  other.markup = R"~(<rect width="5" height="5"/>)~";
  return {other, u};
}

}  // namespace zorv::carousel_templates::testing
