/*
 * Sets one re-laid text element on paths: source_curve_space supplies the transform and start
 * point, then curved_element walks the lines and passes each to curve_line, either bare or as
 * ready markup with its advance. Two units meet here, since the edit arrives in points while
 * passes and the `scaled` copy are in element units, points divided by the ratio. A running
 * character offset ties the lines to the block's source ranges, so they must be taken in order
 * from the first.
 */
#include "carousel_templates/curved_text.hpp"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "carousel_templates/internal/block_json.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/page_validation.hpp"
#include "carousel_templates/svg_text.hpp"
#include "carousel_templates/text_blocks.hpp"
#include "carousel_templates/text_slots.hpp"
#include "core/text.hpp"

namespace zorv::carousel_templates {
namespace {
namespace curved_detail {

std::unexpected<AppError> refusal(std::string message) { return std::unexpected(invalid(std::move(message))); }

// A member read as exactly six 32-bit floats.
std::optional<std::array<float, 6>> six_floats(const nlohmann::json* v) {
  if (v == nullptr || !v->is_array() || v->size() != 6) return std::nullopt;
  const auto list = json_number_list(*v, NumberPrecision::Single);
  if (!list) return std::nullopt;
  std::array<float, 6> out{};
  for (std::size_t i = 0; i < 6; ++i) out[i] = static_cast<float>((*list)[i]);
  return out;
}

const nlohmann::json* first_line(const nlohmann::json& block) {
  const nlohmann::json* lines = block_json::lines_of(block);
  return lines == nullptr || lines->empty() ? nullptr : &lines->front();
}

// Counts code points, the unit in which `segments` steps, so offsets built from it fit the source
// ranges; a two-byte UTF-8 character adds one.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) text::next_code_point(s, pos);
  return n;
}

// The line whose source range holds character n (see the segment rules of the block).
const nlohmann::json& source_line_at(const nlohmann::json& lines, std::uint64_t n) {
  const auto starts_after = [&](const block_json::LineRange& r) { return r.start && *r.start > n; };
  for (const nlohmann::json& line : lines) {
    const block_json::LineRange r = block_json::line_range(line);
    // Ends are exclusive: with ranges 0 to 5 and 6 to 10, character 4 finds the first line and 6
    // the second, while 5, the break between them, finds neither.
    if (r.end && *r.end > n && !starts_after(r)) return line;
  }
  // Fallback for breaks and for text longer than the source: the last line that does not start
  // after n, so 5 takes the first line above and 12 the second. front() needs a non-empty list,
  // which `segments` checks beforehand.
  const nlohmann::json* last = nullptr;
  for (const nlohmann::json& line : lines) {
    if (!starts_after(block_json::line_range(line))) last = &line;
  }
  return last != nullptr ? *last : lines.front();
}

struct Segment {
  Pass pass;
  std::string color;
  std::string text;
};

// One line cut into runs of equal source face and colour, with their markup and advance.
std::expected<RunMarkup, AppError> segments(const CurvedElement& in, const BlockEdit& scaled, const Pass& line_pass,
                                            std::string_view line, std::uint64_t offset,
                                            std::span<const Font> fonts, const RenderFonts& db) {
  const nlohmann::json* lines = block_json::lines_of(in.block);
  if (lines == nullptr) return refusal("Curved text is missing source styles.");
  if (lines->empty()) return refusal("Missing curved source run.");
  std::vector<Segment> out;
  // n counts characters over the whole block, pos bytes within this line; they drift apart at the
  // first break or multi-byte character, so neither can stand in for the other.
  std::uint64_t n = offset;
  for (std::size_t pos = 0; pos < line.size(); ++n) {
    const std::size_t at = pos;
    text::next_code_point(line, pos);
    static const nlohmann::json kEmpty = nlohmann::json::object();
    const nlohmann::json* member = block_json::member(source_line_at(*lines, n), "resolved_style");
    const nlohmann::json& style = member != nullptr ? *member : kEmpty;
    Pass seg = line_pass;
    if (const std::string* f = block_json::string_member(style, "font_family")) seg.font_family = *f;
    if (const nlohmann::json* w = block_json::member(style, "font_weight")) {
      if (auto v = block_json::non_negative_integer(*w)) seg.font_weight = static_cast<std::uint16_t>(*v);
    }
    if (const std::string* s = block_json::string_member(style, "font_style")) seg.font_style = *s;
    if (const nlohmann::json* size = block_json::member(style, "font_size_pt"); size && size->is_number()) {
      // Points to units: 24 points at a ratio of 0.75 become 32.
      seg.font_size = static_cast<float>(size->get<double>()) / in.ratio;
    }
    // The edit goes over the source style, not under it, so that what the user set wins and the
    // rest keeps the source line's value.
    auto styled = override_pass(seg, scaled, fonts);
    if (!styled) return std::unexpected(std::move(styled.error()));
    std::string color = in.edit.color ? *in.edit.color
                        : block_json::string_member(style, "color") ? *block_json::string_member(style, "color")
                                                                    : std::string("#000000");
    if (auto ok = validate_text_treatment(color, std::nullopt, styled->font_style); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    const std::string_view ch = line.substr(at, pos - at);
    if (!out.empty()) {
      // Compared after the override, so source lines that differ only in something the edit
      // replaces join into one run.
      const Segment& last = out.back();
      if (last.pass.font_family == styled->font_family && last.pass.font_weight == styled->font_weight &&
          last.pass.font_style == styled->font_style && last.pass.font_size == styled->font_size &&
          last.color == color) {
        out.back().text += ch;
        continue;
      }
    }
    out.push_back({std::move(*styled), std::move(color), std::string(ch)});
  }
  RunMarkup ready;
  for (const Segment& s : out) {
    if (auto ok = check_glyphs(db, s.pass, s.text); !ok) return std::unexpected(std::move(ok.error()));
    auto width = text_advance(db, s.pass, s.text);
    if (!width) return std::unexpected(std::move(width.error()));
    ready.advance += *width;
    ready.markup += "<tspan font-family=\"" + escape(css_family(s.pass.font_family)) + "\" font-size=\"" +
                    svg_num(s.pass.font_size) + "\" font-weight=\"" + std::to_string(s.pass.font_weight) +
                    "\" font-style=\"" + escape(s.pass.font_style) + "\" fill=\"" + escape(s.color) + "\">" +
                    escape(s.text) + "</tspan>";
  }
  return ready;
}

}  // namespace curved_detail
}  // namespace

std::expected<CurveSpace, AppError> source_curve_space(const nlohmann::json& block, const Pass& pass) {
  using namespace curved_detail;
  const nlohmann::json* line = first_line(block);
  const auto m = six_floats(line == nullptr ? nullptr : block_json::member(*line, "matrix"));
  if (!m) return refusal("Curved text needs its original transform.");
  const std::array<float, 6> t =
      six_floats(block_json::member(block, "source_transform")).value_or(std::array<float, 6>{1, 0, 0, 1, 0, 0});
  const auto [a, b, c, d, e, f] = *m;
  const float det_m = a * d - b * c;
  const float det_t = t[0] * t[3] - t[1] * t[2];
  // Non-zero determinants also rule out a zero-length x axis in either transform, so k has a
  // non-zero divisor and can be divided by later.
  if (std::fabs(det_t) < 1e-8f || std::fabs(det_m) < 1e-8f) return refusal("Cannot curve a singular text transform.");

  const float A = d / det_m, B = -b / det_m, C = -c / det_m, D = a / det_m;
  const float E = (c * f - d * e) / det_m, F = (b * e - a * f) / det_m;
  const float k = std::hypot(a, b) / std::hypot(t[0], t[1]);
  CurveSpace out;
  // With M = (2, 0, 0, 2, 10, 20), T the identity and anchor (5, 7): k is 2, the inverse of M has
  // scale 0.5 and shift (-5, -10), so the matrix is (1, 0, 0, 1, -5, -10). M takes the anchor to
  // (20, 34), giving u = 10 and v = 17, which the matrix brings back to (5, 7).
  out.matrix = {k * (A * t[0] + C * t[1]), k * (B * t[0] + D * t[1]), k * (A * t[2] + C * t[3]),
                k * (B * t[2] + D * t[3]), A * t[4] + C * t[5] + E,  B * t[4] + D * t[5] + F};
  const float ax = pass.anchor_x.value_or(0), by = pass.baseline_y.value_or(0);
  const float px = a * ax + c * by + e, py = b * ax + d * by + f;
  out.u = (t[3] * (px - t[4]) - t[2] * (py - t[5])) / det_t / k;
  out.v = (t[0] * (py - t[5]) - t[1] * (px - t[4])) / det_t / k;
  // NaN passes the determinant test, because its comparisons are false, and large values can
  // overflow a float; both are caught here before they reach the markup.
  bool finite = std::isfinite(out.u) && std::isfinite(out.v);
  for (float s : out.matrix) finite = finite && std::isfinite(s);
  if (!finite) return refusal("Invalid source curve coordinates.");
  return out;
}

std::expected<std::string, AppError> curved_element(const CurvedElement& in, std::span<const Font> fonts,
                                                    const RenderFonts& db) {
  using namespace curved_detail;
  auto space = source_curve_space(in.block, in.pass);
  if (!space) return std::unexpected(std::move(space.error()));
  const xml::Attribute* own = in.doc.attribute(in.text, "transform");
  std::string transform = own == nullptr ? std::string() : own->value;
  // Appended last, because SVG applies the rightmost transform first: curve coordinates become
  // element coordinates, then the element's own transform acts.
  transform += " matrix(";
  for (std::size_t i = 0; i < 6; ++i) transform += (i == 0 ? "" : " ") + svg_num(space->matrix[i]);
  transform += ")";

  BlockEdit scaled = in.edit;
  if (scaled.font_size) *scaled.font_size /= in.ratio;
  if (scaled.letter_spacing) *scaled.letter_spacing /= in.ratio;
  const std::string opening = styled_opening(in.doc, in.text, scaled, transform);
  auto line_pass = override_pass(in.pass, scaled, fonts);
  if (!line_pass) return std::unexpected(std::move(line_pass.error()));

  const bool mixed = source_text_style(in.block).mixed;
  const float x = space->u + in.x0 - in.pass.anchor_x.value_or(in.x0);
  std::string paths, content;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < in.lines.size(); ++i) {
    const std::string& line = in.lines[i];
    std::optional<RunMarkup> ready;
    // Runs of the edit win over the source's mixed styles, which win over plain letter spacing; a
    // uniform line without spacing stays nullopt and goes bare.
    if (!in.edit.text_runs.empty()) {
      auto r = source_range_markup(in.block, in.edit, line, offset, *line_pass, fonts, in.ratio, db);
      if (!r) return std::unexpected(std::move(r.error()));
      ready = std::move(*r);
    } else if (mixed) {
      auto r = segments(in, scaled, *line_pass, line, offset, fonts, db);
      if (!r) return std::unexpected(std::move(r.error()));
      ready = std::move(*r);
    } else if (scaled.letter_spacing) {
      auto width = text_advance(db, *line_pass, line);
      if (!width) return std::unexpected(std::move(width.error()));
      const std::size_t chars = char_count(line);
      // Spacing fills the gaps between characters: five characters at 2 units add 8. The zero case
      // keeps the unsigned chars - 1 from wrapping.
      const float spacing = chars == 0 ? 0.0f : *scaled.letter_spacing * static_cast<float>(chars - 1);
      ready = RunMarkup{escape(line), *width + spacing};
    }
    const std::string path_id = "editor-curve-" + std::string(in.block_id) + "-" + in.pass.id + "-" + std::to_string(i);
    const float y = space->v + static_cast<float>(i) * in.line_spacing;
    auto curve = curve_line(db, *line_pass, line, path_id, *in.edit.curve, x, y, std::move(ready));
    if (!curve) return std::unexpected(std::move(curve.error()));
    paths += curve->path_definition;
    content += curve->text_path;
    // The extra one is the break between lines, so after "abc" the next line starts at 4.
    offset += char_count(line) + 1;
  }
  // `segments` checks glyphs run by run; a uniform block is checked here in one go, with breaks
  // erased since no glyph is drawn for them.
  if (in.edit.text_runs.empty() && !mixed) {
    auto checked_pass = override_pass(in.pass, in.edit, fonts);
    if (!checked_pass) return std::unexpected(std::move(checked_pass.error()));
    std::string all = in.edit.text;
    std::erase(all, '\n');
    if (auto ok = check_glyphs(db, *checked_pass, all); !ok) return std::unexpected(std::move(ok.error()));
  }
  // Path definitions go ahead of the opening tag, outside the text element.
  return paths + opening + content + "</text>";
}

}  // namespace zorv::carousel_templates
