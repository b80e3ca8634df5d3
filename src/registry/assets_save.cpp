/*
 * Stores image bytes under a filtered name in the project's "images" folder, then queues the file
 * for upload. Both inputs are checked before the disk is touched, and the upload is queued only
 * after the atomic write has succeeded.
 */
#include "registry/assets_save.hpp"

#include <filesystem>
#include <system_error>

#include "core/error.hpp"
#include "registry/internal/files.hpp"
#include "registry/neighbours.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"

namespace zorv::registry {

std::string filter_asset_name(std::string_view requested) {
  std::string out;
  // Works byte by byte, so every byte of a multi-byte character is dropped. "my photo (1).png"
  // becomes "myphoto1.png". Different requests can end up as one name: "a b.png" and "ab.png" both
  // store to "ab.png", and the later one replaces the earlier.
  for (char c : requested) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    if (keep) out.push_back(c);
  }
  return out;
}

std::string save_asset_with_name(std::string_view project_id, std::string_view requested_name,
                                 std::span<const std::uint8_t> bytes) {
  internal::check(fsutil::safe_segment(project_id));
  internal::check(fsutil::safe_segment(requested_name));
  const std::filesystem::path images = project_dir_path(project_id) / "images";
  const std::string name = filter_asset_name(requested_name);
  // A name the filter empties (or leaves as "." or "..") would name the folder itself.
  if (name.empty() || name == "." || name == "..") {
    throw AppError::io(IoKind::InvalidInput, "Invalid asset filename: " + std::string(requested_name));
  }
  std::error_code ec;
  // An existing folder is no error here, so the first save and later ones take the same path.
  std::filesystem::create_directories(images, ec);
  if (ec) throw AppError::from_error_code(ec);
  const std::filesystem::path target = images / name;
  internal::check(fsutil::write_atomic(
      target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  neighbours().uploads->spawn_upload_for_scope(project_id, target);
  return internal::path_text(target);
}

}  // namespace zorv::registry
