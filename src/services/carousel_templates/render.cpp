#include "carousel_templates/render.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "board_render/raster.hpp"
#include "board_render/rasterize.hpp"
#include "carousel_templates/added_layers.hpp"
#include "carousel_templates/blank_pack.hpp"
#include "carousel_templates/block_edits.hpp"
#include "carousel_templates/image_replace.hpp"
#include "carousel_templates/internal/page_text.hpp"
#include "carousel_templates/internal/text_path_flatten.hpp"
#include "carousel_templates/layer_copies.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/page_validation.hpp"
#include "carousel_templates/paint_units.hpp"
#include "carousel_templates/selection_maps.hpp"
#include "carousel_templates/text_blocks.hpp"
#include "carousel_templates/text_slots.hpp"
#include "store/failpoint.hpp"

namespace zorv::carousel_templates {
namespace {

// Nearest integer, halves away from zero, as an unsigned 32-bit value: negative and NaN give 0,
// values beyond the range the largest value.
std::uint32_t nearest_u32(float v) {
  if (!(v > 0)) return 0;
  const float r = std::round(v);
  if (r >= 4294967296.0F) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// The same as a signed 32-bit value, saturating; NaN gives 0.
std::int32_t nearest_i32(float v) {
  if (std::isnan(v)) return 0;
  const float r = std::round(v);
  if (r >= 2147483648.0F) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0F) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// What the unit stages hand on: the page as extended by layer copies, the definitions markup and
// the unit list, with what every stage reads.
struct UnitWork {
  std::string_view source;
  const Manifest& working;
  const RenderFonts& fonts;
  const Selection& selection;
  std::optional<std::string_view> project;
  Page page;
  std::string defs;
  std::vector<PaintUnit> units;
};

// Layer copies: the selection's copies appended to the units, the page extended by them.
std::expected<void, AppError> stage_layer_copies(UnitWork& w) {
  auto extended = copy_layers(w.units, w.page, w.selection.layer_copies, w.source);
  if (!extended) return std::unexpected(std::move(extended.error()));
  w.page = std::move(*extended);
  return {};
}

// Text replacements of the copied layers.
std::expected<void, AppError> stage_copy_texts(UnitWork& w) {
  return copy_text_replacements(w.units, w.defs, w.page.text_slots, w.selection, w.fonts);
}

// Block edits resolved against the page's text blocks and applied to the units.
std::expected<void, AppError> stage_block_edits(UnitWork& w) {
  const auto edits = effective_block_edits(w.page.text_blocks, w.selection.block_edits, w.selection.layer_edits,
                                           w.selection.replacements);
  return apply_block_edits(w.units, w.defs, w.page, edits, w.working.fonts, w.fonts);
}

// Added layers appended to the units; they need a project.
std::expected<void, AppError> stage_added_layers(UnitWork& w) {
  if (w.selection.added_layers.empty()) return {};
  if (!w.project) return std::unexpected(invalid("Added layers require a project."));
  return append_added_layers(w.units, w.selection.added_layers, w.working.fonts, w.fonts, *w.project);
}

// Image replacements and crops of the units.
std::expected<void, AppError> stage_image_edits(UnitWork& w) {
  return image_edit_units(w.units, w.defs, w.selection, w.project);
}

// The selection's groups checked against the final unit list.
std::expected<void, AppError> stage_groups(UnitWork& w) {
  return validate_groups(w.units, w.selection.groups);
}

// A client error carrying the drawing library's own text; other steps pass their error on.
AppError plain_text(const AppError& e) {
  const auto* config = e.get<app_error::Config>();
  return invalid(config ? config->text : e.message());
}

AppError drawing_error(board_render::SvgError e) {
  if (e.step == board_render::SvgStep::Parse) return plain_text(e.error);
  if (e.step == board_render::SvgStep::Allocate) return invalid("Cannot allocate template pixels.");
  return std::move(e.error);
}

// The part of `raster` inside the slice rectangle, as a frame.
std::expected<Frame, AppError> cut_slice(const board_render::Raster& raster,
                                         const std::array<float, 4>& view_box, float s, FramePng png) {
  const std::int32_t x = nearest_i32(view_box[0] * s);
  const std::int32_t y = nearest_i32(view_box[1] * s);
  const std::uint32_t w = nearest_u32(view_box[2] * s);
  const std::uint32_t h = nearest_u32(view_box[3] * s);
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (w < 1 || w > kMax || h < 1 || h > kMax || std::int64_t{x} + w > kMax ||
      std::int64_t{y} + h > kMax) {
    return std::unexpected(invalid("Invalid template slice."));
  }
  const std::int64_t left = std::max<std::int64_t>(x, 0);
  const std::int64_t top = std::max<std::int64_t>(y, 0);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{x} + w, raster.width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{y} + h, raster.height);
  if (left >= right || top >= bottom) {
    return std::unexpected(invalid("Template slice is outside the raster."));
  }
  const board_render::PixelRect rect{static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                                     static_cast<std::uint32_t>(right - left),
                                     static_cast<std::uint32_t>(bottom - top)};
  Frame frame;
  frame.width = rect.width;
  frame.height = rect.height;
  try {
    if (png == FramePng::Fast) {
      frame.png = board_render::fast_png(raster, rect);
    } else {
      board_render::Raster cut;
      cut.width = rect.width;
      cut.height = rect.height;
      cut.pixels.resize(std::size_t{cut.width} * cut.height * 4);
      const std::size_t row = std::size_t{cut.width} * 4;
      for (std::uint32_t r = 0; r < cut.height; ++r) {
        const std::size_t from = ((std::size_t{rect.y} + r) * raster.width + rect.x) * 4;
        std::memcpy(cut.pixels.data() + r * row, raster.pixels.data() + from, row);
      }
      frame.png = cut.to_png();
    }
  } catch (const AppError& e) {
    return std::unexpected(plain_text(e));
  }
  return frame;
}

}  // namespace

bool has_layer_edits(const Selection& sel) {
  return !sel.layer_edits.empty() || !sel.block_edits.empty() || !sel.added_layers.empty() ||
         !sel.image_crops.empty() || !sel.layer_copies.empty() || !sel.groups.empty();
}

std::expected<void, AppError> check_text_passes(const Page& page, const Manifest& working,
                                                const RenderFonts& fonts, const Selection& sel) {
  for (const Slot& slot : page.text_slots) {
    const auto replaced = sel.replacements.find(slot.id);
    const std::string_view text = replaced == sel.replacements.end() ? slot.text : replaced->second;
    for (const Pass& pass : slot.passes) {
      const bool declared = std::any_of(working.fonts.begin(), working.fonts.end(), [&](const Font& f) {
        return f.path == pass.font_path && f.family == pass.font_family;
      });
      if (!declared) return std::unexpected(invalid("Text pass refers to an undeclared font."));
      if (auto ok = check_glyphs(fonts, pass, text); !ok) return ok;
    }
  }
  return {};
}

std::expected<std::string, AppError> apply_selection(std::string_view source, const Page& page,
                                                     const Manifest& working,
                                                     const RenderFonts& fonts,
                                                     const Selection& sel,
                                                     std::optional<std::string_view> project) {
  // Text slots.
  auto text_replaced = replace_copy(source, page.text_slots, source_text_replacements(sel), fonts);
  if (!text_replaced) return std::unexpected(std::move(text_replaced.error()));
  // Images.
  auto replaced = replace_images(*text_replaced, source_image_replacements(sel), project);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  // Without layer-level edits the page is never cut into units.
  if (!has_layer_edits(sel)) return replaced;

  // Units, measured on the source page.
  auto units = editable_units(source, *replaced, page, fonts);
  if (!units) return std::unexpected(std::move(units.error()));
  UnitWork w{source, working, fonts, sel, project, page, std::move(units->defs), std::move(units->units)};
  // The stages on the units: layer copies, copy texts, block edits, added layers, image edits,
  // then groups.
  for (auto stage : {stage_layer_copies, stage_copy_texts, stage_block_edits, stage_added_layers,
                     stage_image_edits, stage_groups}) {
    if (auto ok = stage(w); !ok) return std::unexpected(std::move(ok.error()));
  }
  // Assembly with the layer edits.
  return assemble_units(w.page, w.defs, w.units, sel.layer_edits);
}

void warm_up_drawing_libraries() {
  try {
    // As the pack warm-up: only where the blank pack is installed, so that a start on a root that
    // has drawn nothing maps none of the drawing libraries. Only the file's presence is asked
    // before the migration; a migration that changes it changes what is warmed, never a result.
    std::error_code ec;
    if (!fs::is_regular_file(root() / std::string(kBlankPackId) / "manifest.json", ec)) return;
    board_render::warm_up_libraries();
  } catch (const std::exception&) {
    // The render that needs the libraries meets the failure itself.
  }
}

void warm_up_rendering() {
  try {
    const fs::path pack_dir = root() / std::string(kBlankPackId);
    std::error_code ec;
    if (!fs::is_regular_file(pack_dir / "manifest.json", ec)) return;
    auto manifest = load_at(pack_dir);
    if (!manifest) return;
    // The first page as a preview draws it: the pack read and checked, its fonts built and kept,
    // the page drawn and encoded.
    if (!manifest->pages.empty()) {
      Selection first;
      first.pack_id = std::string(kBlankPackId);
      first.page_id = manifest->pages.front().id;
      (void)render_scaled(first, std::nullopt, 1.0F / 3.0F, FramePng::Fast);
    }
    // And a few pixels of text, which a blank page has none of.
    auto working = project_fonts(pack_dir, *manifest, std::nullopt);
    if (!working) return;
    constexpr std::string_view kText =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><text x="0" y="7" font-size="8">Ag</text></svg>)";
    (void)board_render::rasterize_svg_exact(kText, working->fonts->db, 8, 8);
  } catch (const std::exception&) {
    // The render that needs what failed here meets the failure itself.
  }
}

std::expected<std::vector<Frame>, AppError> render_at(const Selection& sel,
                                                      std::optional<std::string_view> project,
                                                      float scale, FramePng png) {
  auto manifest = get(sel.pack_id);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  const auto page_it = std::find_if(manifest->pages.begin(), manifest->pages.end(),
                                    [&](const Page& p) { return p.id == sel.page_id; });
  if (page_it == manifest->pages.end()) return std::unexpected(invalid("Unknown template page."));
  const Page& page = *page_it;
  const fs::path pack_dir = root() / sel.pack_id;

  auto working = project_fonts(pack_dir, *manifest, project);
  if (!working) return std::unexpected(std::move(working.error()));
  const RenderFonts& fonts = *working->fonts;
  ZORV_FAIL_POINT("template_render.fonts_ready");

  auto source = page_svg_text(pack_dir, page.svg);
  if (!source) return std::unexpected(std::move(source.error()));
  if (auto ok = validate_page(*source, page, working->manifest, fonts); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check_text_passes(page, working->manifest, fonts, sel); !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  auto final_svg = apply_selection(*source, page, working->manifest, fonts, sel, project);
  if (!final_svg) return std::unexpected(std::move(final_svg.error()));
  // The page text is no longer needed while the page is drawn.
  *source = std::string();
  return draw_page(std::move(*final_svg), page, fonts, scale, png);
}

std::expected<std::vector<Frame>, AppError> draw_page(std::string svg, const Page& page,
                                                      const RenderFonts& fonts, float scale,
                                                      FramePng png) {
  const float s = scale * kPixelsPerUnit;
  const std::uint32_t width = nearest_u32(page.view_box[2] * s);
  const std::uint32_t height = nearest_u32(page.view_box[3] * s);
  if (width < 1 || width > kMaxRenderWidth || height < 1 || height > kMaxRenderHeight) {
    // A page the parser refuses is reported as such before its size: parse it on its own.
    auto parsed = board_render::svg_layer_boxes(svg, fonts.db, std::span<const std::string>());
    if (!parsed) return std::unexpected(drawing_error(std::move(parsed.error())));
    return std::unexpected(invalid("Template render exceeds pixel limits."));
  }
  // The drawing library sets no text on a path: such lines are drawn glyph by glyph.
  svg = flatten_text_paths(svg, fonts);
  auto raster = board_render::rasterize_svg_exact(svg, fonts.db, width, height);
  if (!raster) return std::unexpected(drawing_error(std::move(raster.error())));
  svg = std::string();

  std::vector<Frame> frames;
  frames.reserve(page.slices.size());
  for (const Slice& slice : page.slices) {
    auto frame = cut_slice(*raster, slice.view_box, s, png);
    if (!frame) return std::unexpected(std::move(frame.error()));
    frames.push_back(std::move(*frame));
  }
  return frames;
}

std::expected<std::vector<Frame>, AppError> render_scaled(const Selection& sel,
                                                          std::optional<std::string_view> project,
                                                          float scale, FramePng png) {
  return render_at(sel, project, scale, png);
}

}  // namespace zorv::carousel_templates
