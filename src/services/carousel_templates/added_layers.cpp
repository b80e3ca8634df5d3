/*
 * Turns the requested extra layers into SVG markup and puts them at the end of a page's paint
 * units. append_added_layers checks the id and the bounds of a layer before either builder runs,
 * then sends it by kind to text_markup or picture_markup. Text must pass validation, the size
 * limits and the choice of a font before markup is written, while a picture is loaded through
 * project_bitmap and embedded as a PNG. The first failure ends the whole call with its AppError.
 * Each finished unit is pushed before the next layer is looked at, because the duplicate check
 * reads the same vector.
 */
#include "carousel_templates/added_layers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "carousel_templates/bitmaps.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/page_validation.hpp"
#include "carousel_templates/svg_text.hpp"
#include "carousel_templates/text_slots.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "platform/image_tool.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"

namespace zorv::carousel_templates {

namespace {
namespace added {

std::unexpected<AppError> refusal(std::string message) { return std::unexpected(invalid(std::move(message))); }

// The position may be negative, since a layer may start off the page, but both sides must be above
// zero and at most 6000. NaN and infinity are refused first, so the numbers written into the
// markup are finite.
bool bounds_valid(const std::array<float, 4>& b) {
  const auto [x, y, w, h] = b;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) return false;
  return std::fabs(x) <= 100000.0F && std::fabs(y) <= 100000.0F && w > 0 && w <= 6000.0F && h > 0 && h <= 6000.0F;
}

// Lines as newline-terminated segments: a final "\n" opens none, the empty text has none.
std::size_t line_count(std::string_view text) {
  const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return breaks + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// Counts code points, not bytes: a two-byte "é" adds 1. next_code_point moves `at` forward, so the
// loop has no step of its own for it.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); ++n) text::next_code_point(text, at);
  return n;
}

// A field the layer leaves out matches every font, so the first font in list order that meets the
// given fields wins. With no field given that is the first font of the list. A style other than
// "italic" asks for an upright face.
const Font* chosen_font(std::span<const Font> fonts, const AddedLayer& layer) {
  for (const Font& f : fonts) {
    if (layer.font_family && f.family != *layer.font_family) continue;
    if (layer.font_weight && f.weight != *layer.font_weight) continue;
    if (layer.font_style && f.italic != (*layer.font_style == "italic")) continue;
    return &f;
  }
  return nullptr;
}

std::expected<std::string, AppError> picture_markup(const AddedLayer& layer, std::string_view project) {
  if (!layer.asset_filename) return refusal("Image layer requires asset_filename.");
  if (auto ok = fsutil::safe_segment(*layer.asset_filename); !ok) return std::unexpected(std::move(ok.error()));
  std::filesystem::path images;
  // project_dir_str reports failure by throwing, while this module returns its errors, so the
  // exception is turned into a result here.
  try {
    images = std::filesystem::path(registry::project_dir_str(project)) / "images";
  } catch (AppError& e) {
    return std::unexpected(std::move(e));
  }
  auto picture = project_bitmap(images, *layer.asset_filename);
  if (!picture) return std::unexpected(std::move(picture.error()));
  // The picture is encoded again from its RGBA pixels, so a JPEG source also ends up as PNG and
  // the fixed image/png type below holds for both formats.
  auto png = image_tool::encode_png(to_rgba8(*picture));
  if (!png) return refusal(std::move(png.error()));
  const auto& b = layer.bounds;
  // "xMidYMid slice" scales the picture until it covers the box and crops the overflow evenly on
  // both sides: a 200x100 picture in a 100x100 box keeps its height and loses 50 units left and
  // right.
  return "<image x=\"" + svg_num(b[0]) + "\" y=\"" + svg_num(b[1]) + "\" width=\"" + svg_num(b[2]) +
         "\" height=\"" + svg_num(b[3]) + "\" preserveAspectRatio=\"xMidYMid slice\" href=\"data:image/png;base64," +
         hash::base64_encode(*png) + "\"/>";
}

struct TextResult {
  std::string markup;
  TextStyle style;
};

std::expected<TextResult, AppError> text_markup(const AddedLayer& layer, std::span<const Font> fonts,
                                                const RenderFonts& db) {
  // A missing text is handled as an empty one. It passes through the loop below once and gives a
  // single empty line.
  const std::string_view text = layer.text ? std::string_view(*layer.text) : std::string_view();
  if (auto ok = validate_text_treatment(layer.color, layer.curve, layer.font_style); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = validate_text_metrics(layer.font_size, layer.letter_spacing, layer.line_height, layer.alignment); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = validate_runs(text, layer.text_runs); !ok) return std::unexpected(std::move(ok.error()));
  if (text.size() > kMaxAddedTextBytes || line_count(text) > kMaxAddedTextLines) {
    return refusal("Added text is too long.");
  }
  const Font* font = chosen_font(fonts, layer);
  if (font == nullptr) return refusal("Choose an exact font from this template pack.");

  const float size = layer.font_size.value_or(32.0F);
  Pass pass;
  pass.id = layer.id;
  pass.font_path = font->path;
  pass.font_family = font->family;
  pass.font_weight = font->weight;
  pass.font_style = font->italic ? "italic" : "normal";
  pass.font_size = size;
  // Newlines only part the lines and are not drawn, so they are taken out before the font is asked
  // for glyphs. Text with styled runs skips this check, as its runs may name other fonts;
  // range_markup receives the font list and the database for them.
  if (layer.text_runs.empty()) {
    std::string plain(text);
    std::erase(plain, '\n');
    if (auto ok = check_glyphs(db, pass, plain); !ok) return std::unexpected(std::move(ok.error()));
  }

  const std::string color = layer.color.value_or("#000000");
  const std::string alignment = layer.alignment.value_or("left");
  const auto& b = layer.bounds;
  const std::string_view anchor = alignment == "center" ? "middle" : alignment == "right" ? "end" : "start";
  // The anchor point must agree with text-anchor. For a box at x 100 and 400 wide, left text hangs
  // from 100, centred text from 300 and right-aligned text from 500.
  const float anchor_x = alignment == "center" ? b[0] + b[2] * 0.5F : alignment == "right" ? b[0] + b[2] : b[0];
  const float line_height = layer.line_height.value_or(1.2F);
  const float spacing = layer.letter_spacing.value_or(0.0F);
  // A curve of almost zero is drawn as straight text, though the style returned below still
  // reports the value as given.
  const bool curved = layer.curve && std::fabs(*layer.curve) > 0.001F;

  std::string element = "<text xml:space=\"preserve\" font-family=\"" + escape(css_family(font->family)) +
                        "\" font-size=\"" + svg_num(size) + "\" letter-spacing=\"" + svg_num(spacing) +
                        "\" font-weight=\"" + std::to_string(font->weight) + "\" font-style=\"" + pass.font_style +
                        "\" text-anchor=\"" + std::string(anchor) + "\" fill=\"" + escape(color) + "\">";
  std::string definitions;
  std::uint64_t offset = 0;
  std::size_t i = 0;
  // The loop ends after the piece that has no newline behind it, so a final "\n" yields one more,
  // empty line here even though line_count does not count it.
  for (std::size_t from = 0;; ++i) {
    const std::size_t end = text.find('\n', from);
    const std::string_view line = text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    // The first baseline lies one font size below the top of the box, and later ones follow by
    // size times line height. With top 50, size 32 and line height 1.2 the baselines are 82 and
    // 120.4.
    const float baseline = b[1] + size + static_cast<float>(i) * size * line_height;
    // Reads `line` and `offset` by reference, so it must be called before `offset` moves on to the
    // next line.
    auto runs = [&]() { return range_markup(line, offset, pass, layer.text_runs, 1.0F, spacing, fonts, db); };
    if (!curved) {
      std::string content;
      if (!layer.text_runs.empty()) {
        auto marked = runs();
        if (!marked) return std::unexpected(std::move(marked.error()));
        content = std::move(marked->markup);
      } else {
        content = escape(line);
      }
      element += "<tspan x=\"" + svg_num(anchor_x) + "\" y=\"" + svg_num(baseline) + "\">" + content + "</tspan>";
    } else {
      auto width = text_advance(db, pass, line);
      if (!width) return std::unexpected(std::move(width.error()));
      // curve_line takes the left end of the line, so the anchor is turned back into a start:
      // centred at 300 with a width of 120, the line starts at 240.
      const float start = anchor == "start" ? anchor_x : anchor == "middle" ? anchor_x - 0.5F * *width : anchor_x - *width;
      std::optional<RunMarkup> ready;
      if (!layer.text_runs.empty()) {
        auto marked = runs();
        if (!marked) return std::unexpected(std::move(marked.error()));
        ready = std::move(*marked);
      } else if (layer.letter_spacing) {
        // Spacing counts between characters only, so five characters have four gaps, and a width
        // of 100 with spacing 2 becomes 108. Taking at least 1 before the subtraction keeps an
        // empty line from wrapping the unsigned count.
        const auto gaps = static_cast<float>(std::max<std::size_t>(char_count(line), 1) - 1);
        ready = RunMarkup{escape(line), *width + gaps * *layer.letter_spacing};
      }
      // The path id joins the layer id and the line number, so the lines of one layer do not share
      // a path.
      auto curve = curve_line(db, pass, line, "editor-curve-" + layer.id + "-" + std::to_string(i), *layer.curve, start, baseline,
                              std::move(ready));
      if (!curve) return std::unexpected(std::move(curve.error()));
      definitions += curve->path_definition;
      element += curve->text_path;
    }
    // Offsets count code points over the whole text, and the added 1 stands for the newline. In
    // "ab\ncd" the second line starts at 3.
    offset += char_count(line) + 1;
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  element += "</text>";

  // Colour, font, size and alignment are stored with their defaults filled in. Curve, letter
  // spacing and line height stay empty when the layer did not set them.
  TextStyle style;
  style.color = color;
  style.font_family = font->family;
  style.font_weight = font->weight;
  style.font_style = pass.font_style;
  style.alignment = alignment;
  style.font_size = size;
  style.curve = layer.curve;
  style.letter_spacing = layer.letter_spacing;
  style.line_height = layer.line_height;
  style.mixed = !layer.text_runs.empty();
  return TextResult{definitions + element, std::move(style)};
}

}  // namespace added
}  // namespace

std::expected<void, AppError> append_added_layers(std::vector<PaintUnit>& units, std::span<const AddedLayer> added,
                                                  std::span<const Font> fonts, const RenderFonts& db,
                                                  std::string_view project) {
  using namespace added;
  if (added.empty()) return {};
  if (added.size() > kMaxAddedLayers) return refusal("A page supports at most 100 added layers.");
  for (const AddedLayer& layer : added) {
    if (auto ok = identifier(layer.id); !ok) return std::unexpected(std::move(ok.error()));
    // Layers added earlier in this call are already in `units`, so this finds a clash with them as
    // well as with the page's own layers.
    const bool taken = std::any_of(units.begin(), units.end(), [&](const PaintUnit& u) { return u.layer.id == layer.id; });
    if (!layer.id.starts_with("user-") || taken) return refusal("Added layers need unique user- IDs.");
    if (!bounds_valid(layer.bounds)) return refusal("Invalid added layer bounds.");

    PaintUnit unit;
    if (layer.kind == "text") {
      auto made = text_markup(layer, fonts, db);
      if (!made) return std::unexpected(std::move(made.error()));
      unit.markup = std::move(made->markup);
      unit.layer.text_style = std::move(made->style);
    } else if (layer.kind == "image") {
      auto made = picture_markup(layer, project);
      if (!made) return std::unexpected(std::move(made.error()));
      unit.markup = std::move(*made);
    } else {
      return refusal("Added layers support text or image.");
    }
    unit.layer.id = layer.id;
    unit.layer.kind = layer.kind;
    unit.layer.name = layer.text.value_or("Added image");
    unit.layer.text = layer.text;
    unit.layer.bounds = layer.bounds;
    // Taken before the push, so it equals the index the unit is about to get: with 12 units
    // present, the new one is 12.
    unit.layer.source_order = units.size();
    unit.layer.editable = true;
    units.push_back(std::move(unit));
  }
  return {};
}

}  // namespace zorv::carousel_templates
