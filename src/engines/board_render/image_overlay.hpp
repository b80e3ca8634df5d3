#pragma once
// zorv::board_render::burn_image_overlay: headline and body text burned into an image cropped to
// a slide, the picture of a carousel image slide with overlay copy. Runs on the calling thread;
// reads only the shared font database.

#include <cstdint>
#include <span>
#include <string_view>

#include "board_render/raster.hpp"

namespace zorv::board_render {

// The slide side above which an overlay is refused: the text layer is rasterised within this cap,
// so a larger slide would come back without its text.
inline constexpr std::uint32_t kMaxOverlaySide = 4096;

// The image (decoded on black) cover-cropped to width x height (0 read as 1), with the text layer
// of overlay_text_svg drawn over it at scale 1; the cropped image alone when title and body are
// both blank. Throws AppError::Config: the decode and rasterise errors unchanged, and
// "Overlay size WxH exceeds the 4096-pixel limit of a raster" before any work for larger slides.
Raster burn_image_overlay(std::span<const std::uint8_t> image, std::string_view title, std::string_view body,
                          float size, float x_position, float y_position, std::uint32_t width, std::uint32_t height,
                          std::string_view style, std::string_view colour);

}  // namespace zorv::board_render
