/*
 * Writes new copy into the text slots of an SVG page and builds the markup of restyled text.
 * replace_copy parses the page and hands each pass of a changed slot to one CopyWriter, which
 * checks and measures the copy and queues a splice; the splices are applied only after every pass
 * has been accepted, so a refusal yields no half-edited page. Apart from that path, range_markup
 * cuts a line into styled segments, curve_line can take that result and lay it on a path, and
 * styled_opening rebuilds an element's opening tag.
 */
#include "carousel_templates/text_slots.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "board_render/rasterize.hpp"
#include "carousel_templates/internal/splice.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/page_validation.hpp"
#include "carousel_templates/svg_text.hpp"
#include "core/text.hpp"

namespace zorv::carousel_templates {

namespace {

// The namespace that XML binds to the prefix `xml`; styled_opening compares against it to tell
// xml:space from a plain `space`.
constexpr std::string_view kSlotsXmlNamespace = "http://www.w3.org/XML/1998/namespace";

std::unexpected<AppError> slot_refusal(std::string message) { return std::unexpected(invalid(std::move(message))); }

// An absent value, a NaN and an infinity all give false, so a caller may dereference the optional
// after a true answer.
bool finite_value(const std::optional<float>& v) { return v && std::isfinite(*v); }

// A number with no decimal places, as the fit refusal shows it.
std::string no_decimals(float value) {
  // The largest float has 39 digits before the point, so sign, digits and terminator fit in 64
  // bytes.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(value));
  return buf;
}

// An exact comparison: any other style word, "oblique" included, counts as upright when
// range_markup looks for a face.
bool asks_italic(std::string_view style) { return style == "italic"; }

// One line of copy: at most 500 scalar values, none of them a C0 or C1 control character.
bool one_line_copy(std::string_view text) {
  // The 500th character is still accepted and the 501st refused. Tabs and line breaks fall under
  // the control characters, and empty copy passes. The loop relies on next_code_point to move
  // `pos` forward.
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = text::next_code_point(text, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (++count > kMaxReplacementChars) return false;
  }
  return true;
}

// The measuring parser's failure as the caller sees it: a document it refused is a client error
// with its own text; a library that could not be loaded stays what it is.
AppError measuring_error_of(board_render::SvgError&& e) {
  if (e.step == board_render::SvgStep::Parse) return invalid(e.error.message());
  return std::move(e.error);
}

// Steps of one pass of a changed slot: its geometry, its measured ink against the source line,
// and the fresh `tspan` that takes the old one's place.
class CopyWriter {
 public:
  CopyWriter(const xml::Document& doc, const RenderFonts& fonts) : doc_(doc), fonts_(fonts) {}

  // Queues the splice of one pass as its last step, after every check. The pass id is recorded
  // first, so a refused pass cannot be tried again on the same writer; replace_copy gives up at
  // the first error.
  std::expected<void, AppError> pass(const std::string& key, const Pass& pass, const std::string& text) {
    // The set lives as long as the writer, so an id repeated within one slot or shared by two
    // changed slots is refused. Two splices would otherwise claim the same element.
    if (!pass_ids_.insert(pass.id).second) return slot_refusal("Overlapping text slot passes.");
    if (auto ok = check_glyphs(fonts_, pass, text); !ok) return std::unexpected(std::move(ok.error()));
    if (!finite_value(pass.anchor_x)) return slot_refusal("Missing text anchor.");
    if (!finite_value(pass.baseline_y)) return slot_refusal("Missing text baseline.");
    if (!finite_value(pass.max_width) || !(*pass.max_width > 0)) return slot_refusal("Missing text width limit.");
    if (!std::isfinite(pass.font_size) || !(pass.font_size > 0)) return slot_refusal("Invalid template font size.");

    auto ink = measure_ink(fonts_, pass, text);
    if (!ink) return std::unexpected(std::move(ink.error()));
    // Blank copy has no ink to compare, so it skips the box checks and can clear a line. A
    // measuring error has already been returned by then.
    if (!text::trim(text).empty()) {
      if (!*ink) return slot_refusal("Text in " + key + " did not produce glyphs.");
      if (!pass.bounds_local) return slot_refusal("Missing source text bounds.");
      const auto [x0, y0, x1, y1] = *pass.bounds_local;
      if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) {
        return slot_refusal("Invalid source text bounds.");
      }
      // The measuring document puts the line at x = 0 and its baseline at y = 1000, so adding `ax`
      // and `by - 1000` moves the ink to its place on the page. With ax 100, limit 200, x0 102 and
      // x1 300, ink from 3 to 198 is 195 wide and lands on 103 to 298, inside the allowed 99 to
      // 301. With `by` 500, a top of 960 lands on 460.
      const float ax = *pass.anchor_x, by = *pass.baseline_y, limit = *pass.max_width;
      const InkBox& box = **ink;
      const float width = box.right - box.left;
      // The slack is half a unit on the width and one unit on each side of the box. The left limit
      // uses the smaller of `x0` and `ax`, so copy may start at the anchor even where the source
      // ink began further right.
      const bool fits = width <= limit + 0.5f && std::min(x0, ax) - 1 <= ax + box.left &&
                        ax + box.right <= x1 + 1 && y0 - 1 <= by + box.top - 1000 &&
                        by + box.bottom - 1000 <= y1 + 1;
      if (!fits) {
        return slot_refusal("Text in " + key + " exceeds its original ink bounds (width " + no_decimals(width) +
                      ", limit " + no_decimals(limit) +
                      "). Choose copy that fits the source line; the font size is preserved.");
      }
    }

    const xml::NodeId span = element_with_id(pass.id);
    if (span == xml::kNoNode) return slot_refusal("Missing SVG text pass: " + pass.id);
    const xml::Node& node = doc_.node(span);
    // The splice replaces the whole element, so child elements would be lost with their styling;
    // text children are simply replaced by the new copy.
    const bool plain = node.local == "tspan" &&
                       std::none_of(node.children.begin(), node.children.end(), [&](xml::NodeId c) {
                         return doc_.node(c).kind == xml::NodeKind::Element;
                       });
    if (!plain) return slot_refusal("Template slot must reference a plain tspan.");

    std::string markup = "<tspan";
    for (const xml::Attribute& a : node.attributes) {
      // These attributes position or stretch the old characters. `x` and `y` are written afresh
      // below, and the others would shift, turn or squeeze copy of a different length.
      static constexpr std::string_view kPlaced[] = {"x", "y", "dx", "dy", "rotate", "textLength", "lengthAdjust"};
      if (std::find(std::begin(kPlaced), std::end(kPlaced), a.local) != std::end(kPlaced)) continue;
      append_copied_attribute(markup, a.local, a.value);
    }
    markup += " x=\"" + svg_num(*pass.anchor_x) + "\" y=\"" + svg_num(*pass.baseline_y) + "\">";
    markup += escape(text);
    markup += "</tspan>";
    // The range refers to the page as it was parsed, so queued splices do not move each other's
    // offsets.
    edits_.push_back(Splice{node.range, std::move(markup)});
    return {};
  }

  // Moves the list out, so it is meant to be called once, after the last pass.
  std::vector<Splice> take_edits() { return std::move(edits_); }

 private:
  // The first element in document order whose `id` is `id`; the index is built on first use.
  xml::NodeId element_with_id(const std::string& id) {
    // A flag rather than a test for an empty map, so that a document without ids is not scanned
    // again on each lookup. try_emplace keeps the first element when an id is repeated.
    if (!indexed_) {
      indexed_ = true;
      for (xml::NodeId n = 0; n < doc_.size(); ++n) {
        if (doc_.node(n).kind != xml::NodeKind::Element) continue;
        if (const xml::Attribute* a = doc_.attribute(n, "id")) ids_.try_emplace(a->value, n);
      }
    }
    const auto it = ids_.find(id);
    return it == ids_.end() ? xml::kNoNode : it->second;
  }

  // Both are held by reference and must outlive the writer.
  const xml::Document& doc_;
  const RenderFonts& fonts_;
  std::unordered_set<std::string> pass_ids_;
  std::unordered_map<std::string, xml::NodeId> ids_;
  bool indexed_ = false;
  std::vector<Splice> edits_;
};

// `out` followed by escape(text), written in place.
void append_escaped(std::string& out, std::string_view text) {
  // `plain` marks the start of the stretch not yet copied. For "a&b" the ampersand flushes "a",
  // adds its entity and sets `plain` to 2, and the final append adds "b". Going byte by byte is
  // sound in UTF-8, where bytes of multi-byte characters never equal these ASCII signs.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&apos;"; break;
      default: continue;
    }
    out.append(text.substr(plain, i - plain));
    out.append(entity);
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

}  // namespace

void append_copied_attribute(std::string& out, std::string_view local, std::string_view value) {
  out += ' ';
  out += local;
  out += "=\"";
  append_escaped(out, value);
  out += '"';
}

// The baseline of 1000 leaves room for ink above the line and is tied to the 1000 that
// CopyWriter::pass subtracts, so the two must change together. xml:space keeps leading and
// repeated spaces, which push the ink to the right.
std::string measurement_svg(const Pass& pass, std::string_view text) {
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"6000\" height=\"2500\">"
      "<text id=\"measure\" xml:space=\"preserve\" x=\"0\" y=\"1000\" font-family=\"";
  svg += escape(css_family(pass.font_family));
  svg += "\" font-size=\"" + svg_num(pass.font_size);
  svg += "\" font-weight=\"" + std::to_string(pass.font_weight);
  svg += "\" font-style=\"" + escape(pass.font_style) + "\">";
  svg += escape(text);
  svg += "</text></svg>";
  return svg;
}

std::expected<std::optional<InkBox>, AppError> measure_ink(const RenderFonts& fonts, const Pass& pass,
                                                         std::string_view text) {
  // Must match the id that measurement_svg writes.
  static const std::string kIds[] = {"measure"};
  const SvgOptions opts = options(fonts);
  auto boxes = board_render::svg_layer_boxes(measurement_svg(pass, text), opts.fonts, kIds);
  if (!boxes) return std::unexpected(measuring_error_of(std::move(boxes.error())));
  if (boxes->empty()) return std::optional<InkBox>{};
  const board_render::LayerBox& b = boxes->front();
  // Only a box empty in both directions counts as no ink; one with a single zero side is still
  // returned and checked.
  if (b.width == 0 && b.height == 0) return std::optional<InkBox>{};
  return std::optional<InkBox>{InkBox{static_cast<float>(b.x), static_cast<float>(b.y),
                                      static_cast<float>(b.x + b.width), static_cast<float>(b.y + b.height)}};
}

std::expected<std::string, AppError> replace_copy(std::string_view svg, std::span<const Slot> slots,
                                                  const std::map<std::string, std::string>& replacements,
                                                  const RenderFonts& fonts) {
  if (replacements.empty()) return std::string(svg);
  auto doc = validate_svg(svg);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // Map keys are unique, so more keys than slots means at least one key has no slot.
  if (replacements.size() > slots.size()) return slot_refusal("Too many text replacements.");

  CopyWriter writer(*doc, fonts);
  for (const auto& [key, text] : replacements) {
    const auto slot = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) { return s.id == key; });
    if (slot == slots.end()) return slot_refusal("Unknown text slot: " + key);
    // This comes before the support and length checks, so sending back the current text is
    // accepted even for a slot that cannot be reshaped.
    if (text == slot->text) continue;
    if (!slot->replacement_supported) return slot_refusal("Slot " + key + " cannot be reshaped safely.");
    if (!one_line_copy(text)) return slot_refusal("Replacement must be one line, up to 500 characters.");
    // Each pass of the slot receives the same text but is measured with its own face and box.
    for (const Pass& pass : slot->passes) {
      if (auto ok = writer.pass(key, pass, text); !ok) return std::unexpected(std::move(ok.error()));
    }
  }
  // The splices arrive in key order, which need not be their order in the page.
  return apply_splices(svg, writer.take_edits());
}

std::expected<RunMarkup, AppError> range_markup(std::string_view line, std::uint64_t offset, const Pass& base,
                                                std::span<const TextRun> runs, float scale, float letter_spacing,
                                                std::span<const Font> pack_fonts, const RenderFonts& fonts,
                                                bool measured) {
  // `scale` is a divisor and must not be zero. A spacing of 3 at scale 1.5 becomes 2.
  const float base_spacing = letter_spacing / scale;
  RunMarkup out;
  // The advance of a segment, or (not measured) only the refusal measuring it would give.
  auto advance_of = [&](const Pass& pass, std::string_view segment) {
    return text_advance(fonts, pass, measured ? segment : std::string_view());
  };

  // One segment: the characters [begin, end) of `line` (bytes), `count` of them, in run `run`.
  auto emit = [&](std::size_t begin, std::size_t end, std::size_t count,
                  const TextRun* run) -> std::expected<void, AppError> {
    const std::string_view segment = line.substr(begin, end - begin);
    const float chars = static_cast<float>(count);
    if (run == nullptr) {
      if (auto ok = check_glyphs(fonts, base, segment); !ok) return std::unexpected(std::move(ok.error()));
      auto advance = advance_of(base, segment);
      if (!advance) return std::unexpected(std::move(advance.error()));
      // Spacing is counted after every character, the last one included: four characters at
      // spacing 2 add 8, not 6.
      if (measured) out.advance += *advance + chars * base_spacing;
      out.markup += escape(segment);
      return {};
    }
    // Fields the run leaves out keep the base pass's value. Only a size taken from the run is
    // divided by `scale`; the base size is used as it stands.
    Pass styled = base;
    if (run->font_family) styled.font_family = *run->font_family;
    if (run->font_weight) styled.font_weight = *run->font_weight;
    if (run->font_style) styled.font_style = *run->font_style;
    if (run->font_size) styled.font_size = *run->font_size / scale;
    const bool italic = asks_italic(styled.font_style);
    // The face is checked after the run is merged with the base, so a run that changes only the
    // colour still needs the base face in the pack. Plain segments skip this test.
    const bool available = std::any_of(pack_fonts.begin(), pack_fonts.end(), [&](const Font& f) {
      return f.family == styled.font_family && f.weight == styled.font_weight && f.italic == italic;
    });
    if (!available) return slot_refusal("Text range uses an unavailable exact font face.");
    if (auto ok = check_glyphs(fonts, styled, segment); !ok) return std::unexpected(std::move(ok.error()));
    const float spacing = run->letter_spacing ? *run->letter_spacing / scale : base_spacing;
    auto advance = advance_of(styled, segment);
    if (!advance) return std::unexpected(std::move(advance.error()));
    if (measured) out.advance += *advance + chars * spacing;
    out.markup += "<tspan data-editor-run=\"true\" font-family=\"" + escape(css_family(styled.font_family)) +
                  "\" font-size=\"" + svg_num(styled.font_size) + "\" font-weight=\"" +
                  std::to_string(styled.font_weight) + "\" font-style=\"" + escape(styled.font_style) +
                  "\" letter-spacing=\"" + svg_num(spacing) + "\"";
    // Without a colour the segment inherits the fill of the element around it.
    if (run->color) out.markup += " fill=\"" + escape(*run->color) + "\"";
    out.markup += ">" + escape(segment) + "</tspan>";
    return {};
  };

  // Ranges are half-open and the first match wins: with runs [0, 5) and [3, 8), character 4
  // belongs to the first and character 5 to the second.
  auto run_at = [&](std::uint64_t index) -> const TextRun* {
    for (const TextRun& r : runs) {
      if (r.start <= index && index < r.end) return &r;
    }
    return nullptr;
  };

  // `index` counts characters of the block while `pos` counts bytes of the line. For "abcdef" at
  // offset 10 and one run [12, 14), the segments are plain "ab", styled "cd" and plain "ef". Runs
  // are compared by address, so neighbouring runs of equal style stay separate segments.
  std::size_t seg_begin = 0, seg_count = 0;
  const TextRun* seg_run = nullptr;
  std::uint64_t index = offset;
  for (std::size_t pos = 0; pos < line.size(); ++index) {
    const std::size_t at = pos;
    text::next_code_point(line, pos);
    const TextRun* run = run_at(index);
    if (seg_count > 0 && run != seg_run) {
      if (auto ok = emit(seg_begin, at, seg_count, seg_run); !ok) return std::unexpected(std::move(ok.error()));
      seg_begin = at;
      seg_count = 0;
    }
    seg_run = run;
    ++seg_count;
  }
  // The loop emits a segment only when the run changes, so the last one is written here. An empty
  // line has none and gives empty markup with advance 0.
  if (seg_count > 0) {
    if (auto ok = emit(seg_begin, line.size(), seg_count, seg_run); !ok) return std::unexpected(std::move(ok.error()));
  }
  return out;
}

std::string styled_opening(const xml::Document& doc, xml::NodeId element, const BlockEdit& edit,
                           std::optional<std::string_view> transform) {
  const xml::Node& node = doc.node(element);
  // Looked up only for a curved edit, the one case in which the other overload reads it.
  const bool has_xml_space = edit.curve && doc.attribute_ns(element, "space", kSlotsXmlNamespace) != nullptr;
  return styled_opening(node.local, std::span<const xml::Attribute>(node.attributes.begin(), node.attributes.size()),
                        has_xml_space, edit, transform);
}

std::string styled_opening(std::string_view local, std::span<const xml::Attribute> attributes, bool has_xml_space,
                           const BlockEdit& edit, std::optional<std::string_view> transform) {
  // Names the attributes that are written again below; keeping the old one as well would repeat an
  // attribute, which XML forbids.
  auto replaced = [&](std::string_view local) {
    return (local == "fill" && edit.color) || (local == "font-family" && edit.font_family) ||
           (local == "font-weight" && edit.font_weight) || (local == "font-style" && edit.font_style) ||
           (local == "font-size" && edit.font_size) || (local == "letter-spacing" && edit.letter_spacing) ||
           (local == "transform" && transform);
  };
  std::string out;
  out.reserve(64 + local.size());
  out += '<';
  out += local;
  for (const xml::Attribute& a : attributes) {
    if (replaced(a.local)) continue;
    // The `xml` prefix needs no declaration, so it can be written back directly;
    // append_copied_attribute would drop it.
    if (a.ns == kSlotsXmlNamespace) {
      out += " xml:";
      out += a.local;
      out += "=\"";
      append_escaped(out, a.value);
      out += '"';
    } else {
      append_copied_attribute(out, a.local, a.value);
    }
  }
  // Writes the value as given, so text has to be escaped by the caller; numbers need no escaping.
  auto put = [&](std::string_view name, const std::string& value) {
    out += ' ';
    out += name;
    out += "=\"";
    out += value;
    out += '"';
  };
  if (edit.color) put("fill", escape(*edit.color));
  if (edit.font_family) put("font-family", escape(css_family(*edit.font_family)));
  if (edit.font_weight) put("font-weight", std::to_string(*edit.font_weight));
  if (edit.font_style) put("font-style", escape(*edit.font_style));
  // Size and letter spacing go out unscaled here, unlike those of a run in range_markup.
  if (edit.font_size) put("font-size", svg_num(*edit.font_size));
  if (edit.letter_spacing) put("letter-spacing", svg_num(*edit.letter_spacing));
  // An empty but present transform still replaces the old one.
  if (transform) put("transform", escape(*transform));
  if (edit.curve && local == "text" && !has_xml_space) out += " xml:space=\"preserve\"";
  out += '>';
  return out;
}

std::expected<CurveMarkup, AppError> curve_line(const RenderFonts& fonts, const Pass& pass, std::string_view text,
                                                std::string_view path_id, float curve, float x, float y,
                                                std::optional<RunMarkup> ready) {
  // The finite test is needed because a NaN would pass the range comparison.
  if (!std::isfinite(curve) || std::fabs(curve) > 180) {
    return slot_refusal("Text curve must be between -180 and 180 degrees.");
  }
  RunMarkup line;
  // Ready markup is used as it is, without a glyph check, and `text` is ignored. It should come
  // from a measured range_markup call, since an unmeasured advance is 0 and would shorten the path
  // to the minimum below.
  if (ready) {
    line = std::move(*ready);
  } else {
    if (auto ok = check_glyphs(fonts, pass, text); !ok) return std::unexpected(std::move(ok.error()));
    auto width = text_advance(fonts, pass, text);
    if (!width) return std::unexpected(std::move(width.error()));
    line = RunMarkup{escape(text), *width};
  }
  // The floor keeps the path and radius from shrinking to nothing for empty text; at size 40 the
  // length is at least 10.
  const float length = std::max(line.advance, pass.font_size * 0.25f);

  std::string d;
  // Near zero the radius would grow without bound, so a straight line is drawn. With x 100 and
  // length 200 it runs from 80 to 320.
  if (std::fabs(curve) < 0.001f) {
    d = "M" + svg_num(x - 0.1f * length) + " " + svg_num(y) + "H" + svg_num(x + 1.1f * length);
  } else {
    // The text's length spans `theta` radians of the circle, and `h` is half of the 1.2 times
    // longer arc. For curve 90, x 100 and length 200, r is about 127.3 and h about 0.942, so the
    // ends lie near x 97 and 303, about 52.5 below y. A negative curve puts them above instead, as
    // y grows downwards.
    const float cx = x + 0.5f * length;
    const float theta = std::fabs(curve) * 0.017453292f;
    const float r = length / theta;
    const float h = 0.6f * theta;
    const float s = curve > 0 ? 1.0f : -1.0f;
    const float x0 = cx - r * std::sin(h);
    const float x1 = cx + r * std::sin(h);
    const float ye = y + s * r * (1 - std::cos(h));
    // The arc spans 1.2 times the curve, so the large-arc flag is needed above 150 degrees; at 180
    // the arc covers 216.
    const bool large = 2 * h > std::numbers::pi_v<float>;
    const bool sweep = curve > 0;
    d = "M" + svg_num(x0) + " " + svg_num(ye) + "A" + svg_num(r) + " " + svg_num(r) + " 0 " + (large ? "1" : "0") +
        " " + (sweep ? "1" : "0") + " " + svg_num(x1) + " " + svg_num(ye);
  }
  // The same escaped id serves the definition and the reference. It has to be unique in the page
  // for the text to find its own path.
  const std::string id = escape(path_id);
  // Anchoring the middle of the text at half the path centres it on (x + L/2, y). The spare tenth
  // of the length at each end matters because glyphs that run past the end of a path are not
  // drawn.
  return CurveMarkup{"<defs><path id=\"" + id + "\" d=\"" + d + "\"/></defs>",
                     "<textPath href=\"#" + id + "\" startOffset=\"50%\" text-anchor=\"middle\">" + line.markup +
                         "</textPath>"};
}

}  // namespace zorv::carousel_templates
