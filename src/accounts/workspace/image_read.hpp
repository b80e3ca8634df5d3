#pragma once
// Image reading for models, image engines and the front end: a reference (a path, possibly
// recorded under another data root) becomes a file, is admitted only when it lies inside the
// application's data folders once links are resolved, is converted to PNG when its format is
// not one receivers read, is shrunk to a bounded JPEG when over the byte or pixel cap, is copied
// without its metadata when it is a JPEG with EXIF, XMP or IPTC blocks (a photo's GPS position
// stays on the machine), and comes back as a base64 data URL ("data:<type>;base64,<bytes>").
//
// Admission reads the very file it checked: the canonical path is opened component by
// component without following any link, and everything after that (metadata, the pixel check,
// conversions, the bytes) goes through that open file. A link swapped in after the check is
// refused like a path outside the roots.
//
// No locks; safe from any thread. Each conversion blocks the caller while the image tool runs.
// Failures are AppError values: Client 403 "image path is outside the app data directories",
// Client 400 "path contains a NUL byte" (before any lookup), Config "\"<name>\" is not a file."
// for a folder, FIFO or device (before any read), Io for a missing or unreadable file, Config
// for a conversion or shrink that fails.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zorv::workspace {

namespace fs = std::filesystem;

struct ImageReadLimits {
  std::optional<std::uint32_t> max_side_px;  // an image with a longer side is shrunk
  std::uint64_t max_bytes = 0;               // a larger file is shrunk
};

inline constexpr std::uint64_t kImageReadMaxBytes = 3145728;  // 3 MiB
inline constexpr std::uint32_t kImageShrinkSide = 1792;
inline constexpr std::uint8_t kImageShrinkQuality = 85;
// For the front end, reference images and analysis.
inline constexpr ImageReadLimits kFrontEndImageLimits{std::nullopt, kImageReadMaxBytes};
// For images sent to the chat model.
inline constexpr ImageReadLimits kModelImageLimits{kImageShrinkSide, kImageReadMaxBytes};

inline constexpr std::string_view kOutsideRootsText =
    "image path is outside the app data directories";

// read_image_base64_in over allowed_image_roots() with the front-end or the model limits.
[[nodiscard]] std::expected<std::string, AppError> read_image_base64(std::string_view path);
[[nodiscard]] std::expected<std::string, AppError> read_image_base64_for_ai(std::string_view path);
// The data URL of the image at `path` (see resolve_image_path), admitted under one of `roots`.
[[nodiscard]] std::expected<std::string, AppError> read_image_base64_in(
    std::string_view path, std::span<const fs::path> roots, const ImageReadLimits& limits);

// The canonical path of a media file the reference names (resolved as images are), admitted
// only inside allowed_image_roots() once links are resolved: for work that hands the file to
// another program. The same failures as the image reads.
[[nodiscard]] std::expected<fs::path, AppError> admit_media_path(std::string_view reference);

// The path as written when anything exists there; else the same path rebased onto the data
// root at its first "/projects/" (then "/clients/") when that exists; else the path as written.
fs::path resolve_image_path(std::string_view path);
// A path-shaped reference (or a name that exists in the working folder): resolve_image_path;
// a bare file name: that name in the scope's image folder, or unchanged when the scope has none.
fs::path resolve_chat_image_ref(std::string_view scope_id, std::string_view reference);
// The data root, then (when the system has a per-user data folder) the data folders of earlier
// versions, "ZORV" and "Quillmora" in it. They need not exist.
std::vector<fs::path> allowed_image_roots();
// The path with its longest existing prefix canonicalised and the missing names appended; the
// path unchanged when nothing of it can be canonicalised or what is left ends in "..".
fs::path canonicalize_existing_prefix(const fs::path& path);

}  // namespace zorv::workspace
