#pragma once
// zorv::carousel_templates bitmaps: the one gate every template bitmap passes before its pixels
// are looked at, whether embedded in a page's `image` element or supplied by a user. The byte
// cap, the format (from the file's own signature) and the pixel cap (from the header) are all
// checked before any pixel buffer is allocated. Pure functions; any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "carousel_templates/internal/xml_doc.hpp"
#include "core/error.hpp"
#include "platform/image_tool.hpp"

namespace zorv::carousel_templates {

inline constexpr std::uint64_t kBitmapByteCap = 41'943'040;        // 40 MiB
inline constexpr std::uint64_t kBitmapPixelCap = 40'000'000;
inline constexpr std::uint64_t kBitmapDecodeBytes = 536'870'912;  // 512 MiB

enum class BitmapFormat : std::uint8_t { Png, Jpeg };

// Checks `bytes` without decoding pixels: "Bitmap exceeds 40 MiB.", "Bitmap must be PNG or
// JPEG.", the header reader's own text, "Bitmap exceeds 40 million pixels.", in that order.
[[nodiscard]] std::expected<BitmapFormat, AppError> bitmap_info(std::span<const std::uint8_t> bytes);

// bitmap_info, then the whole picture decoded under the 512 MiB limit, its depth and bands kept.
[[nodiscard]] std::expected<image_tool::Picture, AppError> decode_bitmap(
    std::span<const std::uint8_t> bytes);

// A picture of a project's images folder `images`: `name` read through pack_file (nothing outside
// the folder, no link followed, no blocking, at most 40 MiB), then decode_bitmap.
[[nodiscard]] std::expected<image_tool::Picture, AppError> project_bitmap(
    const std::filesystem::path& images, std::string_view name);

// The bitmap bytes of an `image` element (its first `href` by local name, else the XLink one),
// Base64-decoded strictly and accepted by bitmap_info.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, AppError> embedded_bytes(
    const xml::Document& doc, xml::NodeId image);

// embedded_bytes, then decode_bitmap; the bytes are released once decoded.
[[nodiscard]] std::expected<image_tool::Picture, AppError> embedded_image(const xml::Document& doc,
                                                                          xml::NodeId image);

// True when the picture has an alpha band and some pixel's alpha, at 8 bits, is below 255.
bool image_has_transparency(const image_tool::Picture& picture);

// The picture as 8-bit straight-alpha RGBA (grey spread, 16-bit samples scaled, opaque where
// there is no alpha).
image_tool::RgbaPixels to_rgba8(const image_tool::Picture& picture);

}  // namespace zorv::carousel_templates
