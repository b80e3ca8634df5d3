#pragma once
// zorv::carousel_templates render: a Selection drawn into finished slides. The pack and its page
// are loaded and checked again, the selection's edits are applied to the page text in their fixed
// order (text slots, images, then, only for layer-level edits, the paint-unit stages ending in
// assembly), the final page is drawn once into one transparent raster and each slice is cut from
// it as a straight-alpha PNG. Reads the pack (and, with a project, its fonts and images); writes
// nothing. Synchronous and CPU-bound; any thread, several renders at once (a fast frame's PNG is
// compressed on up to three further threads, joined before the render returns).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "carousel_templates/manifest.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "carousel_templates/selection.hpp"
#include "core/error.hpp"

namespace zorv::carousel_templates {

// One finished slide: an 8-bit RGBA PNG with straight alpha, and its pixel size.
struct Frame {
  std::string png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// How a frame's PNG is written: Fast for frames shown and let go (previews; thumbnails, which are
// small), several times faster and larger (board_render::fast_png); Small for frames kept as files
// (exports, saved slides), every filter tried at zlib's default level (Raster::to_png). The
// pixels are the same.
enum class FramePng { Fast, Small };

// How the carousel tools write the frames they keep as slide files: Small. At slide size Fast's
// files are 1.7 to 3.3 times the size of Small's (the blank pack's pages, a photographic and a flat
// template page, a page with added layers), too large for files a deck keeps.
inline constexpr FramePng kKeptFramePng = FramePng::Small;

// The full-page raster's limits, in pixels.
inline constexpr std::uint32_t kMaxRenderWidth = 6000;
inline constexpr std::uint32_t kMaxRenderHeight = 2500;
// Pixels per page unit at scale 1: the 32-bit float nearest 4/3.
inline constexpr float kPixelsPerUnit = 1.3333334F;

// The frames of the selection's page at `scale` (1 for slides, the float nearest 1/3 for
// previews, 0.125 for thumbnails), one per slice in slice order; a page without slices gives
// none. The selection's slice_index does not limit the output. `project` names the project whose
// fonts, images and added layers the selection may use. Refusals are client errors (400) with
// their fixed texts, among them "Unknown template page.", "Text pass refers to an undeclared
// font.", "Template render exceeds pixel limits.", "Invalid template slice." and "Template slice
// is outside the raster."; errors of the pack store, the fonts, validation and the edit stages
// pass through unchanged. No frame comes back when any step fails.
[[nodiscard]] std::expected<std::vector<Frame>, AppError> render_scaled(
    const Selection& selection, std::optional<std::string_view> project, float scale,
    FramePng png = FramePng::Fast);

// The body of render_scaled, step by step.
[[nodiscard]] std::expected<std::vector<Frame>, AppError> render_at(
    const Selection& selection, std::optional<std::string_view> project, float scale,
    FramePng png = FramePng::Fast);

// Makes ready what the first render of a process would otherwise wait for: the drawing
// libraries, and, when the blank pack is installed, its font set (built as render_scaled builds
// it, and kept) and the rest of a render's first use, by drawing the pack's first page at the
// preview scale and a few pixels of text. Writes nothing to the data root.
// Never throws; a failure is left for the render that meets it. Any thread.
void warm_up_rendering();

// Only the drawing libraries' part of that, when the blank pack is installed: it reads no pack,
// so a process that starts an instance runs it before its start-up repairs and migration. Never
// throws. Any thread.
void warm_up_drawing_libraries();

// True when the selection carries any layer edit, block edit, added layer, image crop, layer
// copy or group. Text and image replacements alone are not layer-level.
bool has_layer_edits(const Selection& selection);

// Every pass of every slot of `page` names a font of the working manifest by path and family
// ("Text pass refers to an undeclared font.") and has the glyphs of the slot's text as the
// selection has it (its replacement, else the slot's own text).
[[nodiscard]] std::expected<void, AppError> check_text_passes(const Page& page,
                                                              const Manifest& working,
                                                              const RenderFonts& fonts,
                                                              const Selection& selection);

// Steps after the edits: the final page SVG `svg` parsed with exactly `fonts` (a refusal with the
// parser's text), drawn once into a transparent raster of the page's view box at scale x 4/3
// pixels per unit (1..6000 by 1..2500, else "Template render exceeds pixel limits."), and one
// frame cut from it per slice of `page`, clipped to the raster, written as `png` says.
[[nodiscard]] std::expected<std::vector<Frame>, AppError> draw_page(std::string svg,
                                                                    const Page& page,
                                                                    const RenderFonts& fonts,
                                                                    float scale,
                                                                    FramePng png = FramePng::Fast);

// The final page SVG: `source` (the page text as read from the pack) with the selection applied
// in order. Text slots and image replacements first; without layer-level edits that text is the
// answer, so the page is never cut into units. Otherwise the paint units of the page go through
// layer copies, their texts, block edits, added layers ("Added layers require a project."
// without one), image edits and groups, and are assembled with the layer edits. The first
// failing stage ends it with that stage's error.
[[nodiscard]] std::expected<std::string, AppError> apply_selection(
    std::string_view source, const Page& page, const Manifest& working, const RenderFonts& fonts,
    const Selection& selection, std::optional<std::string_view> project);

}  // namespace zorv::carousel_templates
