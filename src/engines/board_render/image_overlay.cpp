/*
 * Decodes and crops a picture, then draws a separately rasterised text layer over it. Both are
 * made for the same clamped width and height, so the layer needs no offset.
 */
#include "board_render/image_overlay.hpp"

#include <algorithm>
#include <string>

#include "board_render/rasterize.hpp"
#include "board_render/text_slides.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace zorv::board_render {

Raster burn_image_overlay(std::span<const std::uint8_t> image, std::string_view title, std::string_view body,
                          float size, float x_position, float y_position, std::uint32_t width, std::uint32_t height,
                          std::string_view style, std::string_view colour) {
  const std::uint32_t w = std::max<std::uint32_t>(width, 1);
  const std::uint32_t h = std::max<std::uint32_t>(height, 1);
  if (w > kMaxOverlaySide || h > kMaxOverlaySide) {
    throw AppError::config("Overlay size " + std::to_string(w) + "x" + std::to_string(h) + " exceeds the " +
                           std::to_string(kMaxOverlaySide) + "-pixel limit of a raster");
  }
  Raster picture = cover_raster(raster_from_image_bytes(image, Rgb{0, 0, 0}), w, h);
  // Returning here spares the font database and a second raster when there is nothing to write.
  if (text::trim(title).empty() && text::trim(body).empty()) return picture;
  const std::string svg = overlay_text_svg(title, body, w, h, size, x_position, y_position, style, colour);
  // Scale 1 keeps one SVG unit to one pixel, matching the w by h picture that composite_over then
  // changes in place.
  const Raster layer = rasterize_svg_with_fontdb(svg, std::nullopt, fontdb::shared_fontdb(), 1.0f);
  composite_over(picture, layer);
  return picture;
}

}  // namespace zorv::board_render
