/*
 * Rewrites the text of one block inside its paint units after an edit. A plan is first resolved
 * from the block, the edit and the page: box, wrap width, font, sizes and line spacing. The new
 * text is then cut into lines once, and those same lines go into each matching unit, where every
 * text element is replaced by a flat or curved version or removed. Sizes in the block's units are
 * divided by the plan's ratio before they are written in the units of the source pass. The plan
 * has to come first, because its refusals guarantee the block members that later steps dereference
 * unchecked.
 */
#include "carousel_templates/relayout.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "board_render/rasterize.hpp"
#include "carousel_templates/curved_text.hpp"
#include "carousel_templates/internal/block_json.hpp"
#include "carousel_templates/internal/splice.hpp"
#include "carousel_templates/internal/wrapped.hpp"
#include "carousel_templates/internal/xml_doc.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/page_validation.hpp"
#include "carousel_templates/svg_text.hpp"
#include "carousel_templates/text_blocks.hpp"
#include "carousel_templates/text_slots.hpp"
#include "carousel_templates/viewport_clip.hpp"
#include "core/text.hpp"

namespace zorv::carousel_templates {
namespace {
namespace relayout_detail {

std::unexpected<AppError> refusal(std::string message) { return std::unexpected(invalid(std::move(message))); }

// A member's value as a number; nothing for every other type.
std::optional<double> number(const nlohmann::json* v) {
  // A null pointer is accepted so that a member lookup can be passed straight in.
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// The first element of an array member when it is a number.
std::optional<double> first_number(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = block_json::member(object, key);
  // The empty check must come before front(), which is undefined on an empty array.
  if (v == nullptr || !v->is_array() || v->empty()) return std::nullopt;
  return number(&v->front());
}

// Element i of an array, as a number, else `fallback`.
double element_or(const nlohmann::json* array, std::size_t i, double fallback) {
  if (array == nullptr || !array->is_array() || array->size() <= i) return fallback;
  return number(&(*array)[i]).value_or(fallback);
}

// The first blank-separated token of an attribute read as a 32-bit float; 0 when absent or
// unreadable.
float first_token(const xml::Document& doc, xml::NodeId element, std::string_view name) {
  const xml::Attribute* a = doc.attribute(element, name);
  if (a == nullptr) return 0;
  std::string_view v = a->value;
  std::size_t pos = 0, begin = 0;
  bool started = false;
  std::string_view token;
  // Walks by code point, skipping leading blanks and stopping at the first blank after the token:
  // " 12.5 40" gives "12.5".
  while (pos < v.size()) {
    const std::size_t at = pos;
    const char32_t c = text::next_code_point(v, pos);
    if (text::is_white_space(c)) {
      if (started) {
        token = v.substr(begin, at - begin);
        break;
      }
    } else if (!started) {
      started = true;
      begin = at;
    }
  }
  // A value that ends without a trailing blank leaves the loop with no token set, so the rest of
  // the string is the token.
  if (started && token.empty()) token = v.substr(begin);
  float out = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
  // The whole token has to be a number, so "12px" gives 0 rather than 12.
  return ec == std::errc() && end == token.data() + token.size() && !token.empty() ? out : 0;
}

// What the block gives the layout before any unit is touched.
struct Plan {
  // The block's box on the page, from bounds_page.
  float box_x = 0, box_y = 0, box_w = 0, box_h = 0;
  // Widest line allowed before wrapping, compared with the text's width as drawn at `size`.
  float wrap_width = 0;
  // Points into the page's text slots, so the page must outlive the plan.
  const Pass* typography = nullptr;
  std::string family, style;
  // The size to draw and the block's original size, both in the block's units, not the pass's.
  float size = 0, source_size = 0;
  std::uint16_t weight = 0;
  // The typography pass with the chosen family, weight, style and font path put in; its font size
  // stays that of the source.
  Pass layout;
  float line_spacing = 0;
  // Block size over pass size. A 24 block size on a pass of 32 gives 0.75, so an edited size of 30
  // is written as 30 / 0.75 = 40.
  float ratio = 1;
  bool mixed = false;  // the source style's, read only with a curve
};

// Resolves each value from the edit first, then the block's own style, then the mapped pass. It
// stops at the first missing or unusable piece, so the order of the checks decides which refusal
// the client sees.
std::expected<Plan, AppError> plan_of(const nlohmann::json& block, const BlockEdit& edit, const Page& page,
                                      std::span<const Font> fonts, const RenderFonts& db) {
  Plan p;
  const nlohmann::json* bounds = block_json::member(block, "bounds_page");
  if (bounds == nullptr || !bounds->is_array() || bounds->size() != 4) return refusal("Missing source text box.");
  const auto box = json_number_list(*bounds, NumberPrecision::Single);
  if (!box) return refusal("Invalid source text box.");
  p.box_x = static_cast<float>((*box)[0]);
  p.box_y = static_cast<float>((*box)[1]);
  p.box_w = static_cast<float>((*box)[2]);
  p.box_h = static_cast<float>((*box)[3]);

  float scale = 1;
  const nlohmann::json* transform = block_json::member(block, "source_transform");
  if (transform != nullptr && transform->is_array() && transform->size() == 6) {
    // The scale is the length of the transform's first column, so rotation does not disturb it:
    // (0, 2) gives 2 just as (2, 0) does.
    scale = static_cast<float>(std::hypot(element_or(transform, 0, 1), element_or(transform, 1, 0)));
  }
  p.wrap_width = p.box_w;
  // The local width less its left and right insets, scaled to the page, replaces the box width. A
  // width of 200 with insets of 10 each and a scale of 1.5 gives 270; a missing inset counts as 0.
  if (const auto w_local = first_number(block, "size_local_pt")) {
    static const nlohmann::json kNone;
    const nlohmann::json* margins = block_json::member(block, "margins_pt");
    const nlohmann::json& m = margins != nullptr ? *margins : kNone;
    const double inner =
        *w_local - number(block_json::member(m, "lIns")).value_or(0) - number(block_json::member(m, "rIns")).value_or(0);
    p.wrap_width = scale * static_cast<float>(inner);
  }
  // Writing the test as !(x > 0) also refuses NaN, which x <= 0 would let through. Insets that use
  // up the whole width end here too.
  if (!std::isfinite(p.box_x) || !std::isfinite(p.box_y) || !std::isfinite(p.box_w) || !std::isfinite(p.box_h) ||
      !(p.wrap_width > 0)) {
    return refusal("Invalid source text box.");
  }

  const nlohmann::json* lines = block_json::lines_of(block);
  const nlohmann::json* first = lines == nullptr || lines->empty() ? nullptr : &lines->front();
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json* style = block_json::member(block, "resolved_style");
  // The block's style wins over the first line's; with neither, an empty object keeps the lookups
  // below valid.
  if (style == nullptr || !style->is_object()) style = first == nullptr ? nullptr : block_json::member(*first, "resolved_style");
  if (style == nullptr || !style->is_object()) style = &kEmpty;
  if (first != nullptr) {
    const nlohmann::json* ids = block_json::member(*first, "slot_ids");
    // Only the first slot id of the first line is tried, and only the first pass of that slot.
    if (ids != nullptr && ids->is_array() && !ids->empty() && ids->front().is_string()) {
      const Slot* slot = block_json::find_slot(page.text_slots, ids->front().get_ref<const std::string&>());
      if (slot != nullptr && !slot->passes.empty()) p.typography = &slot->passes.front();
    }
  }
  // Getting past this check proves that the block has a first line with a non-empty slot_ids
  // array, which relayout relies on.
  if (p.typography == nullptr) return refusal("Text block has no mapped source typography.");
  const Pass& typo = *p.typography;

  const std::string* family = block_json::string_member(*style, "font_family");
  p.family = edit.font_family ? *edit.font_family : family != nullptr ? *family : typo.font_family;
  const auto source_size = number(block_json::member(*style, "font_size_pt"));
  // The pass's size cannot stand in here, because the ratio compares the block's size with it.
  if (!source_size) return refusal("Text block lacks original font size.");
  p.source_size = static_cast<float>(*source_size);
  p.size = edit.font_size.value_or(p.source_size);
  p.weight = typo.font_weight;
  if (edit.font_weight) {
    p.weight = *edit.font_weight;
  } else if (const nlohmann::json* w = block_json::member(*style, "font_weight")) {
    // A weight that is not a non-negative integer is ignored, leaving the pass's weight.
    if (auto v = block_json::non_negative_integer(*w)) p.weight = static_cast<std::uint16_t>(*v);
  }
  const std::string* font_style = block_json::string_member(*style, "font_style");
  p.style = edit.font_style ? *edit.font_style : font_style != nullptr ? *font_style : typo.font_style;

  const bool italic = p.style == "italic";
  const Font* face = nullptr;
  for (const Font& f : fonts) {
    // Family, weight and slant must all match; no nearest weight is substituted. Any style other
    // than exactly "italic" looks for a non-italic face.
    if (f.family == p.family && f.weight == p.weight && f.italic == italic) {
      face = &f;
      break;
    }
  }
  if (face == nullptr) return refusal("Text block refers to an unavailable exact font.");
  // The ratio divides every size written in the pass's units, so a source size that gives no
  // positive finite ratio is refused like a bad size instead of writing infinite positions.
  p.ratio = p.source_size / typo.font_size;
  if (!std::isfinite(p.size) || !(p.size > 0) || p.size > 1000 || !std::isfinite(p.ratio) || !(p.ratio > 0)) {
    return refusal("Invalid source block font size.");
  }

  p.layout = typo;
  p.layout.font_family = p.family;
  p.layout.font_weight = p.weight;
  p.layout.font_style = p.style;
  p.layout.font_path = face->path;

  if (edit.curve) p.mixed = source_text_style(block).mixed;
  // One font can be checked against the whole text only without runs and without a curve over
  // mixed source styles. Newlines are dropped first because they separate lines and need no glyph.
  if (edit.text_runs.empty() && !(edit.curve && p.mixed)) {
    std::string all = edit.text;
    std::erase(all, '\n');
    if (auto ok = check_glyphs(db, p.layout, all); !ok) return std::unexpected(std::move(ok.error()));
  }

  // The default spacing is 1.2 times the size. An edited line height multiplies the size instead,
  // so 1.5 at size 20 gives 30; failing that, a positive spacing from the first source paragraph
  // is used as it stands, not scaled to an edited size.
  p.line_spacing = p.size * 1.2f;
  if (edit.line_height) {
    p.line_spacing = *edit.line_height * p.size;
  } else if (const nlohmann::json* paragraphs = block_json::member(block, "paragraphs");
             paragraphs != nullptr && paragraphs->is_array() && !paragraphs->empty()) {
    if (const auto spacing = number(block_json::member(paragraphs->front(), "line_spacing_pt"))) {
      const float s = static_cast<float>(*spacing);
      if (std::isfinite(s) && s > 0) p.line_spacing = s;
    }
  }
  return p;
}

// The new text cut into lines: each paragraph whole with a curve or runs, else wrapped word by
// word, every candidate measured once.
std::expected<std::vector<std::string>, AppError> layout_lines(const Plan& p, const BlockEdit& edit,
                                                               const RenderFonts& db) {
  std::vector<std::string> out;
  // Runs address the text by character position, so their paragraphs must not be rearranged by
  // wrapping.
  const bool whole = edit.curve || !edit.text_runs.empty();
  const SvgOptions opts = options(db);
  // Must match the id that wrap_measurement_svg gives its text element.
  static const std::string kIds[] = {"wrap"};
  std::string_view rest = edit.text;
  // Each newline ends a paragraph, so "a\n" gives "a" and an empty line, and empty text gives one
  // empty line.
  while (true) {
    const std::size_t nl = rest.find('\n');
    const std::string_view paragraph = rest.substr(0, nl);
    if (whole) {
      out.emplace_back(paragraph);
    } else {
      std::string current;
      std::size_t pos = 0, begin = 0;
      // Greedy wrapping: the line plus the next word is drawn and measured as a whole, so spaces
      // and kerning count. At a wrap width of 100, if "alpha beta" measures 110, "alpha" is closed
      // and "beta" starts the next line.
      const auto word = [&](std::string_view w) -> std::expected<void, AppError> {
        if (w.empty()) return {};
        std::string candidate = current.empty() ? std::string(w) : current + " " + std::string(w);
        auto boxes = board_render::svg_layer_boxes(wrap_measurement_svg(p.family, p.size, p.weight, p.style, candidate),
                                                   opts.fonts, kIds);
        if (!boxes) {
          // Markup that fails to parse becomes a client error; other drawing failures are passed
          // on unchanged.
          if (boxes.error().step == board_render::SvgStep::Parse) return std::unexpected(invalid(boxes.error().error.message()));
          return std::unexpected(std::move(boxes.error().error));
        }
        const double width = boxes->empty() ? 0 : boxes->front().width;
        // A word wider than the box on its own stays whole on its line, since an empty current
        // line is never pushed to make room for it.
        if (width > p.wrap_width && !current.empty()) {
          out.push_back(std::move(current));
          current = std::string(w);
        } else {
          current = std::move(candidate);
        }
        return {};
      };
      // Several blanks in a row yield empty words, which are skipped, so they collapse to one
      // space.
      while (pos < paragraph.size()) {
        const std::size_t at = pos;
        if (text::is_white_space(text::next_code_point(paragraph, pos))) {
          if (auto ok = word(paragraph.substr(begin, at - begin)); !ok) return std::unexpected(std::move(ok.error()));
          begin = pos;
        }
      }
      // The last word has no blank after it and would be lost without this call.
      if (auto ok = word(paragraph.substr(begin)); !ok) return std::unexpected(std::move(ok.error()));
      out.push_back(std::move(current));  // a paragraph without words gives one empty line
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// The x and text-anchor of one element's lines.
struct Alignment {
  float x = 0;
  std::string_view anchor = "start";
};

// Finds the page point the text should align to, then maps it back through the first line's
// matrix, because x is written in the element's local coordinates.
std::expected<Alignment, AppError> alignment_of(const nlohmann::json& block, const BlockEdit& edit, const Plan& p,
                                                const Pass& pass, float x0) {
  std::string_view text = "l";
  if (edit.alignment) {
    text = *edit.alignment;
  } else if (const std::string* a = block_json::string_member(block, "alignment")) {
    text = *a;
  }
  Alignment out{x0, "start"};
  const bool end = text == "r" || text == "right";
  const bool middle = text == "ctr" || text == "center";
  // Start alignment, and any unknown value, keeps the element's own x.
  if (!end && !middle) return out;

  const nlohmann::json* lines = block_json::lines_of(block);
  const nlohmann::json* matrix = lines == nullptr || lines->empty() ? nullptr : block_json::member(lines->front(), "matrix");
  const auto m = matrix == nullptr || !matrix->is_array() || matrix->size() != 6
                     ? std::nullopt
                     : json_number_list(*matrix, NumberPrecision::Double);
  // Without a matrix of six numbers the page point cannot be mapped, so the element keeps x0 and a
  // start anchor.
  if (!m) return out;
  double cx = static_cast<double>(p.box_x) + static_cast<double>(p.box_w) / 2;
  double cy = static_cast<double>(p.box_y) + static_cast<double>(p.box_h) / 2;
  if (end) {
    const nlohmann::json* transform = block_json::member(block, "source_transform");
    if (const auto w_local = first_number(block, "size_local_pt"); w_local && transform != nullptr && transform->is_array()) {
      // Goes from the centre to the end edge by half the local width along the transform's first
      // column, which follows rotation. Centre (300, 200), width 100 and column (0, 1) give (300,
      // 250).
      cx += element_or(transform, 0, 1) * *w_local / 2;
      cy += *w_local * element_or(transform, 1, 0) / 2;
    } else {
      cx += static_cast<double>(p.box_w) / 2;
    }
  }
  const std::vector<double>& t = *m;
  const double det = t[0] * t[3] - t[2] * t[1];
  // A matrix that flattens the plane has no inverse, and dividing by its determinant would give a
  // meaningless x.
  if (std::fabs(det) < 1e-8) return refusal("Invalid source text transform.");
  // The x row of the inverse matrix. With matrix (2, 0, 0, 2, 10, 20) and cx 110, the determinant
  // is 4 and the result is 2 * 100 / 4 = 50.
  const float local = static_cast<float>((t[3] * (cx - t[4]) - (cy - t[5]) * t[2]) / det);
  // Keeps the element's offset from its pass's anchor: local 50, x0 12 and anchor_x 10 give 52.
  // Without anchor_x the offset is 0.
  out.x = local + x0 - pass.anchor_x.value_or(x0);
  out.anchor = end ? "end" : "middle";
  return out;
}

// Counts code points rather than bytes, so a two-byte UTF-8 letter adds 1.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) text::next_code_point(s, pos);
  return n;
}

// The flat replacement of one text element.
std::expected<std::string, AppError> flat_element(const xml::Document& doc, xml::NodeId text,
                                                  const nlohmann::json& block, const BlockEdit& edit, const Plan& p,
                                                  const Pass& pass, const Alignment& align, float y0,
                                                  std::span<const std::string> lines, float spacing,
                                                  std::span<const Font> fonts, const RenderFonts& db) {
  std::string out = styled_opening(doc, text, edit, std::nullopt);
  auto line_pass = override_pass(pass, edit, fonts);
  if (!line_pass) return std::unexpected(std::move(line_pass.error()));
  // Brings the edited size into the pass's units; it matters for the run markup built from this
  // pass.
  if (edit.font_size) line_pass->font_size = *edit.font_size / p.ratio;
  const std::string x = svg_num(align.x);
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string content;
    if (!edit.text_runs.empty()) {
      auto r = source_range_markup(block, edit, lines[i], offset, *line_pass, fonts, p.ratio, db);
      if (!r) return std::unexpected(std::move(r.error()));
      content = std::move(r->markup);
    } else {
      content = escape(lines[i]);
    }
    // Every line gets an absolute position, so none depends on the width of the one before. With
    // y0 100 and spacing 30, the lines sit at 100, 130 and 160.
    out += "<tspan x=\"" + x + "\" text-anchor=\"" + std::string(align.anchor) + "\" y=\"" +
           svg_num(y0 + static_cast<float>(i) * spacing) + "\">" + content + "</tspan>";
    // The extra 1 stands for the newline removed between paragraphs: in "ab\ncd" the second line
    // starts at offset 3.
    offset += char_count(lines[i]) + 1;
  }
  out += "</text>";
  // This element's pass may differ from the one the plan checked, so the glyphs are checked again
  // with its own font.
  if (edit.text_runs.empty()) {
    auto checked = override_pass(pass, edit, fonts);
    if (!checked) return std::unexpected(std::move(checked.error()));
    std::string all = edit.text;
    std::erase(all, '\n');
    if (auto ok = check_glyphs(db, *checked, all); !ok) return std::unexpected(std::move(ok.error()));
  }
  return out;
}

// The pass of the first line's slots that `text` (or an element inside it) carries, and that
// element; nothing when it carries none.
struct Found {
  const Pass* pass = nullptr;
  xml::NodeId anchor = xml::kNoNode;
};

// Slots and their passes are tried in order, so an earlier slot wins even if a later one's element
// comes first in the markup.
Found pass_in(const xml::Document& doc, xml::NodeId text, const std::vector<const Slot*>& slots) {
  const std::size_t end = doc.node(text).range.end;
  for (const Slot* slot : slots) {
    for (const Pass& pass : slot->passes) {
      // Relies on node ids following document order: the first node starting at or past the
      // element's end closes the search.
      for (xml::NodeId n = text; n < doc.size() && (n == text || doc.node(n).range.begin < end); ++n) {
        if (doc.node(n).kind != xml::NodeKind::Element) continue;
        const xml::Attribute* id = doc.attribute(n, "id");
        if (id != nullptr && id->value == pass.id) return {&pass, n};
      }
    }
  }
  return {};
}

}  // namespace relayout_detail
}  // namespace

std::string wrap_measurement_svg(std::string_view family, float size, std::uint16_t weight, std::string_view style,
                                 std::string_view candidate) {
  std::string out = R"(<svg xmlns="http://www.w3.org/2000/svg" width="6000" height="2500"><text id="wrap" x="0" y="1000" font-family=")";
  // Family, style and candidate are escaped because they are free text placed inside markup.
  out += escape(css_family(family));
  out += "\" font-size=\"" + svg_num(size) + "\" font-weight=\"" + std::to_string(weight) + "\" font-style=\"";
  out += escape(style);
  out += "\">";
  out += escape(candidate);
  out += "</text></svg>";
  return out;
}

// Planning and line breaking finish before any unit is touched, so their refusals leave all units
// as they were. A refusal inside the unit loop leaves the units handled before it rewritten.
std::expected<void, AppError> relayout(const nlohmann::json& block, std::string_view block_id, const BlockEdit& edit,
                                       std::span<PaintUnit> units, std::string_view defs, const Page& page,
                                       std::span<const Font> fonts, const RenderFonts& db) {
  using namespace relayout_detail;
  auto plan = plan_of(block, edit, page, fonts, db);
  if (!plan) return std::unexpected(std::move(plan.error()));
  const Plan& p = *plan;
  auto lines = layout_lines(p, edit, db);
  if (!lines) return std::unexpected(std::move(lines.error()));
  // Converts the spacing to the pass's units: 30 at a ratio of 0.75 becomes 40.
  const float spacing = p.line_spacing / p.ratio;

  // The page slots named by the first line's slot ids, in page order.
  std::vector<const Slot*> slots;
  // No null checks here: plan_of has already refused a block whose first line lacks this array.
  const nlohmann::json& ids = *block_json::member(block_json::lines_of(block)->front(), "slot_ids");
  for (const Slot& slot : page.text_slots) {
    for (const nlohmann::json& id : ids) {
      if (id.is_string() && id.get_ref<const std::string&>() == slot.id) {
        slots.push_back(&slot);
        // Stops at the first match so that a repeated id does not add the slot twice.
        break;
      }
    }
  }

  const bool clipped = block_json::true_member(block, "source_clipped");
  bool drawn = false;
  for (PaintUnit& unit : units) {
    if (!unit.layer.text_block_id || *unit.layer.text_block_id != block_id) continue;
    drawn = true;
    if (clipped) {
      // Must run before parsing, since the splice ranges below are offsets into the final wrapped
      // text.
      auto kept = without_viewport_clip(defs, unit.markup, page.view_box[2], page.view_box[3]);
      if (!kept) return std::unexpected(std::move(kept.error()));
      unit.markup = std::move(*kept);
    }
    const std::string doc_text = wrapped::wrap(unit.markup);
    auto doc = xml::parse(doc_text);
    if (!doc) return std::unexpected(invalid(std::move(doc.error())));
    std::vector<Splice> splices;
    std::size_t inside_until = 0;
    for (xml::NodeId n = 0; n < doc->size(); ++n) {
      const xml::Node& node = doc->node(n);
      if (node.kind != xml::NodeKind::Element || node.local != "text" || n == doc->root()) continue;
      // The outer element's replacement covers this range, and a second splice inside it would
      // overlap.
      if (node.range.begin < inside_until) continue;  // written with the text element around it
      inside_until = node.range.end;
      const Found found = pass_in(*doc, n, slots);
      if (found.pass == nullptr) {
        // The elements carrying the first line's passes receive all the new lines, so a text
        // element with none of those passes is cut out; keeping it would leave old text beside the
        // new.
        splices.push_back({node.range, {}});
        continue;
      }
      // The position comes from the element that carries the pass id, which may be nested inside
      // the text element.
      const float x0 = first_token(*doc, found.anchor, "x");
      const float y0 = first_token(*doc, found.anchor, "y");
      // Worked out for curves too, so an unusable matrix is refused there as well, although only
      // the flat path uses the result.
      auto align = alignment_of(block, edit, p, *found.pass, x0);
      if (!align) return std::unexpected(std::move(align.error()));
      std::expected<std::string, AppError> replacement;
      if (edit.curve) {
        replacement = curved_element(CurvedElement{*doc, n, *found.pass, x0, block, block_id, edit, *lines, spacing,
                                                   p.ratio},
                                     fonts, db);
      } else {
        replacement = flat_element(*doc, n, block, edit, p, *found.pass, *align, y0, *lines, spacing, fonts, db);
      }
      if (!replacement) return std::unexpected(std::move(replacement.error()));
      splices.push_back({node.range, std::move(*replacement)});
    }
    // All splices are applied together, because each range refers to the unmodified text.
    unit.markup = std::string(wrapped::unwrap(apply_splices(doc_text, std::move(splices))));
    unit.layer.text = edit.text;
  }
  // A block with no matching unit is refused, so the edit is not dropped silently.
  if (!drawn) return refusal("Source text block has no independently mapped paint units.");
  return {};
}

}  // namespace zorv::carousel_templates
