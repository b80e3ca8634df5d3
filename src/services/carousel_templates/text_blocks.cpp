/*
 * Reads text block JSON for the source style, for the text after slot replacements and for the
 * styled markup of a range. effective_block_edits takes the current text from current_block_text,
 * which finds its replacements through slot_replacement_texts; source_range_markup resolves a
 * style per character and hands merged runs to range_markup, the one source of its errors. Members
 * that are missing or of the wrong type mostly read as absent. Returned pointers lead into the
 * caller's JSON or map, which must outlive them.
 */
#include "carousel_templates/text_blocks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "carousel_templates/internal/block_json.hpp"
#include "core/text.hpp"
#include "json/json.hpp"

namespace zorv::carousel_templates {
namespace {

// A difference in one of these between a line and the source style makes the block mixed; other
// members may differ without effect.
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
  // With at least one side absent, the pointers are equal only when both are null, so a missing
  // key matches an explicit null but not a value.
  if (x == nullptr || y == nullptr) return x == y;
  return zorv::json::json_equal(*x, *y);
}

std::optional<std::string> string_member(const nlohmann::json* style, std::string_view key) {
  const nlohmann::json* v = style_member(style, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

// Lines without the key are skipped, so an index here need not be the line's index. A
// resolved_style that is null or no object is still returned; style_member reads its members as
// absent.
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

namespace {

// The block's own resolved_style is the source when it is an object, else the first one found
// among the lines. Mixed compares the lines with that source, not with each other: a block weight
// of 400 over lines of 400 and 700 is mixed.
TextStyle source_style(const nlohmann::json& block, bool with_mixed) {
  TextStyle style;
  if (!block.is_object()) return style;
  std::vector<const nlohmann::json*> lines;
  if (auto it = block.find("lines"); it != block.end()) lines = line_resolved_styles(*it);

  // This stays null only when there are no line styles either, so the comparison loop below then
  // has nothing to visit.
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
      style.font_weight = static_cast<std::uint16_t>(w->get<std::uint64_t>());
    } else if (w->is_number_integer() && w->get<std::int64_t>() >= 0) {
      // Reached by values held as signed integers, as JSON built in code from an int is; the
      // parser stores non-negative integers as unsigned.
      style.font_weight = static_cast<std::uint16_t>(w->get<std::int64_t>());
    }
  }
  if (const nlohmann::json* s = style_member(source, "font_size_pt"); s && s->is_number()) {
    style.font_size = static_cast<float>(s->get<double>());
  }

  if (!with_mixed) return style;
  for (const nlohmann::json* line : lines) {
    for (std::string_view key : kStyleKeys) {
      if (!same_style_member(line, source, key)) style.mixed = true;
    }
  }
  return style;
}

}  // namespace

TextStyle source_text_style(const nlohmann::json& block) { return source_style(block, true); }

TextStyle source_text_style_unmixed(const nlohmann::json& block) { return source_style(block, false); }

// All or nothing: one element that is no number refuses the whole list, while an empty array gives
// an empty list.
std::optional<std::vector<double>> json_number_list(const nlohmann::json& array,
                                                    NumberPrecision precision) {
  if (!array.is_array()) return std::nullopt;
  std::vector<double> out;
  out.reserve(array.size());
  for (const nlohmann::json& v : array) {
    if (!v.is_number()) return std::nullopt;
    double d = v.get<double>();
    // Rounding to float and widening back keeps the single-precision value: 0.1 becomes about
    // 0.100000001.
    if (precision == NumberPrecision::Single) d = static_cast<float>(d);
    out.push_back(d);
  }
  return out;
}

}  // namespace zorv::carousel_templates

namespace zorv::carousel_templates {
namespace {

// A style member of a line's resolved style as the markup of a block edit takes it.
std::optional<std::string> line_string(const nlohmann::json* style, std::string_view key) {
  const std::string* v = style == nullptr ? nullptr : block_json::string_member(*style, key);
  return v == nullptr ? std::nullopt : std::optional<std::string>(*v);
}

// The six style values of one character as a run carries them.
bool same_run_style(const TextRun& a, const TextRun& b) {
  return a.color == b.color && a.font_family == b.font_family && a.font_weight == b.font_weight &&
         a.font_style == b.font_style && a.font_size == b.font_size && a.letter_spacing == b.letter_spacing;
}

}  // namespace

// Texts follow the order of the slot ids, and an id listed twice gives its text twice. An empty
// replacement text counts as found.
std::vector<const std::string*> slot_replacement_texts(const nlohmann::json& slot_ids,
                                                       const std::map<std::string, std::string>& replacements) {
  std::vector<const std::string*> out;
  if (!slot_ids.is_array()) return out;
  for (const nlohmann::json& id : slot_ids) {
    if (!id.is_string()) continue;
    auto it = replacements.find(id.get_ref<const std::string&>());
    if (it != replacements.end()) out.push_back(&it->second);
  }
  return out;
}

std::string current_block_text(const nlohmann::json& block, const std::map<std::string, std::string>& replacements) {
  const std::string* source = block_json::string_member(block, "source_text");
  std::u32string chars = block_json::chars_of(source == nullptr ? std::string_view() : std::string_view(*source));

  struct Noted {
    std::uint64_t start;
    std::uint64_t end;
    const std::string* text;
  };
  std::vector<Noted> noted;
  if (const nlohmann::json* lines = block_json::lines_of(block)) {
    for (const nlohmann::json& line : *lines) {
      const nlohmann::json* ids = block_json::member(line, "slot_ids");
      if (ids == nullptr) continue;
      const std::vector<const std::string*> texts = slot_replacement_texts(*ids, replacements);
      if (texts.empty()) continue;
      const block_json::LineRange r = block_json::line_range(line);
      // A range that is incomplete, reversed or past the end of the source text is dropped, so the
      // replace below stays within the characters.
      if (!r.start || !r.end || *r.start > *r.end || *r.end > chars.size()) continue;
      // Only the first replacement found among the line's slots stands for the line.
      noted.push_back({*r.start, *r.end, texts.front()});
    }
  }
  // Descending starts keep the offsets of the ranges still to come valid when a replacement
  // changes the length. The stable sort lets the first of two equal, non-empty ranges win.
  std::stable_sort(noted.begin(), noted.end(), [](const Noted& a, const Noted& b) { return a.start > b.start; });

  // `untouched` is where the characters already replaced begin: a later (smaller) range must end
  // at or before it, else it would cut into new text and is skipped.
  std::uint64_t untouched = chars.size();
  for (const Noted& n : noted) {
    // With ranges 0 to 6 and 4 to 9, the latter goes first and sets untouched to 4, so the former,
    // ending at 6, is skipped.
    if (n.end > untouched) continue;
    chars.replace(n.start, n.end - n.start, block_json::chars_of(*n.text));
    untouched = n.start;
  }
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) text::append_utf8(out, c);
  return out;
}

// A value comes from the run covering the character, else from the edit, else from the source
// line. `offset` is the place of `text` in the edit's text, counted in code points.
std::expected<RunMarkup, AppError> source_range_markup(const nlohmann::json& block, const BlockEdit& edit,
                                                       std::string_view text, std::uint64_t offset,
                                                       const Pass& pass, std::span<const Font> fonts,
                                                       float ratio, const RenderFonts& db) {
  const nlohmann::json* lines = block_json::lines_of(block);
  std::vector<block_json::LineRange> ranges;
  if (lines != nullptr) {
    ranges.reserve(lines->size());
    for (const nlohmann::json& line : *lines) ranges.push_back(block_json::line_range(line));
  }

  std::vector<TextRun> runs;
  std::uint64_t m = offset;
  // next_code_point moves `pos` by bytes while `m` counts characters: a two-byte letter adds 2 to
  // one and 1 to the other.
  for (std::size_t pos = 0; pos < text.size(); ++m) {
    text::next_code_point(text, pos);
    const nlohmann::json* style = nullptr;
    if (lines != nullptr && !lines->empty()) {
      std::size_t at = lines->size() - 1;
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].start && ranges[i].end && *ranges[i].start <= m && *ranges[i].end > m) {
          at = i;
          break;
        }
      }
      style = block_json::member((*lines)[at], "resolved_style");
    }
    TextRun c{.start = m, .end = m + 1};
    c.color = edit.color ? edit.color : line_string(style, "color");
    c.font_family = edit.font_family ? edit.font_family : line_string(style, "font_family");
    c.font_style = edit.font_style ? edit.font_style : line_string(style, "font_style");
    c.font_weight = edit.font_weight;
    if (!c.font_weight && style != nullptr) {
      if (const nlohmann::json* w = block_json::member(*style, "font_weight")) {
        if (auto v = block_json::non_negative_integer(*w)) c.font_weight = static_cast<std::uint16_t>(*v);
      }
    }
    c.font_size = edit.font_size;
    if (!c.font_size && style != nullptr) {
      const nlohmann::json* s = block_json::member(*style, "font_size_pt");
      if (s != nullptr && s->is_number()) c.font_size = static_cast<float>(s->get<double>());
    }
    // Letter spacing has no fallback to the line's style.
    c.letter_spacing = edit.letter_spacing;
    for (const TextRun& r : edit.text_runs) {
      if (r.start <= m && m < r.end) {
        if (r.color) c.color = r.color;
        if (r.font_family) c.font_family = r.font_family;
        if (r.font_weight) c.font_weight = r.font_weight;
        if (r.font_style) c.font_style = r.font_style;
        if (r.font_size) c.font_size = r.font_size;
        if (r.letter_spacing) c.letter_spacing = r.letter_spacing;
        // The first run in list order that covers the character decides; a later overlapping run
        // adds nothing, even for values the first leaves unset.
        break;
      }
    }
    // Equal neighbours grow one run: three like characters at offset 10 end as a single run from
    // 10 to 13.
    if (!runs.empty() && runs.back().end == m && same_run_style(runs.back(), c)) {
      runs.back().end = m + 1;
    } else {
      runs.push_back(std::move(c));
    }
  }
  return range_markup(text, offset, pass, runs, ratio, edit.letter_spacing.value_or(0.0F), fonts, db);
}

// The caller's edits are kept as they are. A source-clipped block with a layer edit but no block
// edit gains one holding just its current text; of two such blocks sharing an id, the first
// counts.
std::map<std::string, BlockEdit> effective_block_edits(std::span<const nlohmann::json> text_blocks,
                                                       const std::map<std::string, BlockEdit>& block_edits,
                                                       const std::map<std::string, LayerEdit>& layer_edits,
                                                       const std::map<std::string, std::string>& replacements) {
  std::map<std::string, BlockEdit> out = block_edits;
  for (const nlohmann::json& block : text_blocks) {
    if (!block_json::true_member(block, "source_clipped")) continue;
    const std::string* id = block_json::string_member(block, "id");
    if (id == nullptr || !layer_edits.contains(*id) || out.contains(*id)) continue;
    out.emplace(*id, BlockEdit{.text = current_block_text(block, replacements)});
  }
  return out;
}

}  // namespace zorv::carousel_templates
