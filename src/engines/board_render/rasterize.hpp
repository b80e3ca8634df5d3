#pragma once
// zorv::board_render::rasterize_svg: SVG text drawn into a Raster by librsvg on a cairo image
// surface at 96 dpi, text set with a font database (fonts/fontdb). librsvg, cairo and pango are
// loaded on the first call (platform/shared_library); without them every call fails with
// AppError::Config naming the library. Runs on the calling thread; any thread, several at once.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "board_render/raster.hpp"
#include "core/error.hpp"
#include "fonts/fontdb.hpp"

namespace zorv::board_render {

// SVG text beyond this is refused unparsed.
inline constexpr std::size_t kMaxSvgBytes = 512u << 20;

// The document at `scale` (clamped to 0.05..8, NaN read as 0.05), each side rounded up, the
// longer side capped at 4096 pixels (the scale reduced to keep the aspect ratio). Without a
// background the pixels outside all shapes stay transparent. The document is parsed without a
// base, so only data: URIs load: no file or XInclude reference reaches the disk. Text without
// `font-family` is set in the database's default family; a run of text longer than 256
// characters is drawn in pieces after its start (internal/text_runs.hpp), in time linear in
// its length.
// Throws AppError::Config: "SVG parse failed: ...", "SVG render failed: ...",
// "Could not allocate a WxH raster", or the library that could not be loaded.
Raster rasterize_svg_with_fontdb(std::string_view svg, std::optional<Rgb> background,
                                 const fontdb::FontDbHandle& fonts, float scale);

// The same with the shared font database.
Raster rasterize_svg(std::string_view svg, std::optional<Rgb> background, float scale);

// Loads the drawing libraries and draws a small shape and two letters in the system's default
// fonts, so that the first render finds the libraries' own set-up done. Reads no font database of
// ours and no data root; failures are left to the render that meets them. Any thread.
void warm_up_libraries();

// Exact-size drawing and measuring for template pages. Both parse without a base (only data:
// URIs load) with exactly `fonts` (a null handle is a Load failure), text without `font-family`
// set in its default family and long runs of text cut as above, and neither clamps nor caps
// anything. The document's own size is its width and height in pixels at 96 dpi, else its
// viewBox's, else 100 x 100. Any thread, several at once.
enum class SvgStep : std::uint8_t { Load, Parse, Allocate, Draw };
struct SvgError {
  SvgStep step = SvgStep::Parse;
  // Always AppError::Config. Parse: the SVG library's own message (or the kMaxSvgBytes refusal);
  // Load: "SVG rendering is not available: ..."; Allocate: "Could not allocate a WxH raster";
  // Draw: the library's message.
  AppError error;
};

// A transparent width x height raster with the document drawn at its own size under the scale
// width / document width by height / document height (independent factors, no translation).
// A zero side, or one beyond cairo's 32767, is an Allocate failure; a document of no area draws
// nothing.
[[nodiscard]] std::expected<Raster, SvgError> rasterize_svg_exact(std::string_view svg,
                                                                 const fontdb::FontDbHandle& fonts,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height);

// The logical box (stroke left out; for text, the ink of its glyph outlines) of each element
// named in `ids`, in the order of `ids`, from one parse. Coordinates are those of the document's
// own size, the space rasterize_svg_exact scales to its raster (a viewBox is applied). 0 x 0 at
// 0, 0 when nothing of it was drawn (display none, an empty group, an element in defs) or no
// element has the id; an empty id or one holding "#" or NUL names nothing.
struct LayerBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
[[nodiscard]] std::expected<std::vector<LayerBox>, SvgError> svg_layer_boxes(
    std::string_view svg, const fontdb::FontDbHandle& fonts, std::span<const std::string> ids);

}  // namespace zorv::board_render
