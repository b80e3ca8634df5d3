#pragma once
// The thumbnail cache: small JPEG versions of images in data_root()/".cache"/"thumbs", named by
// a 64-bit key of the image path, size, modification time and requested side, made once per
// image version and side, and pruned once 30 days old.
//
// No locks: two requests for one image and side each write their own temporary file and rename
// it onto the same name. Each miss blocks the caller while the image tool runs.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "workspace/image_read.hpp"

namespace zorv::workspace {

inline constexpr std::uint64_t kThumbnailMinBytes =
    98304;  // images up to this size show as they are
inline constexpr std::uint32_t kDefaultThumbnailSide = 512;
inline constexpr std::uint8_t kThumbnailQuality = 82;

// The path to show for an image: the given text when the image (after resolve_image_path)
// cannot be found, the image's own path when it is at most 96 KiB or cannot be converted, else
// the cached thumbnail whose longer side is at most `side`. Io errors when the cache folder
// cannot be made, the metadata fails for the key, or the finished thumbnail cannot be moved.
[[nodiscard]] std::expected<std::string, AppError> thumbnail_path(std::string_view image_path,
                                                                  std::uint32_t side);

// thumbnail_path for a path from outside: first admitted under `roots` as image reading admits
// paths (403 outside them), then made from the file that was admitted.
[[nodiscard]] std::expected<std::string, AppError> thumbnail_path_admitted(
    std::string_view image_path, std::uint32_t side, std::span<const fs::path> roots);

// data_root()/".cache"/"thumbs". Creates nothing.
fs::path thumbnail_cache_dir();

}  // namespace zorv::workspace
