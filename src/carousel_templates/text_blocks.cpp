/*
 * Picks one JSON object as the style source of a text block, copies its usable members into a
 * TextStyle, then compares the line styles with that source to decide `mixed`. Member lookups go
 * through style_member, so null and absent count as the same both when reading and when comparing.
 * Number lists are read separately, all or nothing.
 */
#include "carousel_templates/text_blocks.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace zorv::carousel_templates {
namespace {

constexpr std::array<std::string_view, 5> kStyleKeys = {"color", "font_family", "font_weight",
                                                        "font_style", "font_size_pt"};

// The member `key` of `style`; nullptr when `style` is not an object, lacks the key, or holds
// null there (null reads as absent).
const nlohmann::json* style_member(const nlohmann::json* style, std::string_view key) {
  if (style == nullptr || !style->is_object()) return nullptr;
  auto it = style->find(key);
  if (it == style->end() || it->is_null()) return nullptr;
  return &*it;
}

bool same_style_member(const nlohmann::json* a, const nlohmann::json* b, std::string_view key) {
  const nlohmann::json* x = style_member(a, key);
  const nlohmann::json* y = style_member(b, key);
  // With a side missing, the pointers are equal only when both are null: absent against null is
  // the same, absent against a value is a difference.
  if (x == nullptr || y == nullptr) return x == y;
  return zorv::json::json_equal(*x, *y);
}

std::optional<std::string> string_member(const nlohmann::json* style, std::string_view key) {
  const nlohmann::json* v = style_member(style, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

std::vector<const nlohmann::json*> line_resolved_styles(const nlohmann::json& lines) {
  std::vector<const nlohmann::json*> out;
  if (!lines.is_array()) return out;
  for (const nlohmann::json& line : lines) {
    if (!line.is_object()) continue;
    auto it = line.find("resolved_style");
    if (it != line.end()) out.push_back(&*it);
  }
  return out;
}

TextStyle source_text_style(const nlohmann::json& block) {
  TextStyle style;
  if (!block.is_object()) return style;
  std::vector<const nlohmann::json*> lines;
  if (auto it = block.find("lines"); it != block.end()) lines = line_resolved_styles(*it);

  const nlohmann::json* source = nullptr;
  if (auto it = block.find("resolved_style"); it != block.end() && it->is_object()) {
    source = &*it;
  } else if (!lines.empty()) {
    source = lines.front();
  }

  style.color = string_member(source, "color");
  style.font_family = string_member(source, "font_family");
  style.font_style = string_member(source, "font_style");
  if (const nlohmann::json* w = style_member(source, "font_weight")) {
    // A non-negative integer as written: 400.0, "400" and -1 do not count.
    if (w->is_number_unsigned()) {
      // The cast keeps the low 16 bits, so 65936 is stored as 400.
      style.font_weight = static_cast<std::uint16_t>(w->get<std::uint64_t>());
    } else if (w->is_number_integer() && w->get<std::int64_t>() >= 0) {
      // Parsing stores a non-negative integer as unsigned, but a value built in C++ from a plain
      // int is signed; this branch accepts that one too.
      style.font_weight = static_cast<std::uint16_t>(w->get<std::int64_t>());
    }
  }
  if (const nlohmann::json* s = style_member(source, "font_size_pt"); s && s->is_number()) {
    style.font_size = static_cast<float>(s->get<double>());
  }

  // The raw members are compared, not the values taken above, so "400" against 400 sets `mixed`
  // although the string gives no weight. A line style that is not an object counts as one with no
  // keys.
  for (const nlohmann::json* line : lines) {
    for (std::string_view key : kStyleKeys) {
      if (!same_style_member(line, source, key)) style.mixed = true;
    }
  }
  return style;
}

std::optional<std::vector<double>> json_number_list(const nlohmann::json& array,
                                                    NumberPrecision precision) {
  if (!array.is_array()) return std::nullopt;
  std::vector<double> out;
  out.reserve(array.size());
  for (const nlohmann::json& v : array) {
    // One element of another type drops the whole list; an empty array still gives an empty list,
    // not nothing.
    if (!v.is_number()) return std::nullopt;
    double d = v.get<double>();
    // The value goes through float and back, so 0.1 comes out as about 0.100000001.
    if (precision == NumberPrecision::Single) d = static_cast<float>(d);
    out.push_back(d);
  }
  return out;
}

}  // namespace zorv::carousel_templates
