#include "workspace/thumbnails.hpp"

#include "store/fsutil.hpp"
#include "workspace/images.hpp"
#include "workspace/internal/admission.hpp"
#include "workspace/internal/derived.hpp"
#include "workspace/internal/files.hpp"
#include "workspace/paths.hpp"

namespace zorv::workspace {

namespace {

// Steps from the size test on, over an image whose metadata has been read.
std::expected<std::string, AppError> thumbnail_of(const internal::Source& src,
                                                  const fs::path& resolved, std::uint32_t side) {
  if (src.meta.size <= kThumbnailMinBytes) return path_text(resolved);
  const std::uint64_t key = internal::thumbnail_key(src, side);
  const fs::path dir = thumbnail_cache_dir();
  if (auto made = internal::create_dirs(dir); !made) return std::unexpected(made.error());
  prune_stale_conversions(dir);
  const fs::path final_entry = dir / (internal::hex16(key) + ".jpg");
  const fs::path temp_entry = dir / internal::temp_entry_name(key, "jpg");
  if (internal::anything_at(final_entry)) return path_text(final_entry);
  if (!resize_jpeg_file(src.read_path, temp_entry, side, kThumbnailQuality)) {
    std::error_code ec;
    fs::remove(temp_entry, ec);
    return path_text(resolved);
  }
  if (auto moved = internal::rename_entry(temp_entry, final_entry); !moved) {
    return std::unexpected(moved.error());
  }
  return path_text(final_entry);
}

}  // namespace

std::expected<std::string, AppError> thumbnail_path(std::string_view image_path,
                                                    std::uint32_t side) {
  const fs::path resolved = resolve_image_path(image_path);
  if (!internal::file_meta(resolved)) return std::string(image_path);
  auto src = internal::source_at(resolved);
  if (!src) return std::unexpected(src.error());
  return thumbnail_of(*src, resolved, side);
}

std::expected<std::string, AppError> thumbnail_path_admitted(std::string_view image_path,
                                                             std::uint32_t side,
                                                             std::span<const fs::path> roots) {
  auto admitted = internal::admit(image_path, roots);
  if (!admitted) return std::unexpected(admitted.error());
  auto file = internal::open_admitted(admitted->canonical);
  if (!file) {
    // A swapped-in link stays refused; a file that is simply not there shows as given.
    if (file.error().is<app_error::Client>()) return std::unexpected(file.error());
    return std::string(image_path);
  }
  return thumbnail_of(file->source(admitted->resolved.native()), admitted->resolved, side);
}

fs::path thumbnail_cache_dir() { return fsutil::data_root() / ".cache" / "thumbs"; }

}  // namespace zorv::workspace
