/*
 * Stores an uploaded cover image and points the project row at it. The upload record is prepared
 * first; then, under the ownership lock, the row is found, the image written and the registry
 * saved. Only after the release are the project row and the upload queued.
 */
#include "registry/cover.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/error.hpp"
#include "core/time.hpp"
#include "registry/internal/files.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/change_intents.hpp"
#include "store/fsutil.hpp"

namespace zorv::registry {

std::string set_project_cover(std::string_view project_id, std::string_view file_name,
                              std::span<const std::uint8_t> bytes) {
  internal::check_store_id(project_id);
  internal::check(fsutil::safe_segment(file_name));
  const std::size_t dot = file_name.rfind('.');
  // "photo.JPG" gives "cover.JPG", "a.tar.gz" gives "cover.gz" and "photo" gives "cover.png".
  const std::string cover =
      "cover." +
      (dot == std::string_view::npos ? std::string("png") : std::string(file_name.substr(dot + 1)));

  internal::check(fsutil::safe_segment(cover));
  const std::filesystem::path images = project_dir_path(project_id) / "images";
  const std::filesystem::path file = images / cover;
  // The upload is recorded before the registry lock and the write, and queued after both.
  const std::shared_ptr<MediaUploads> uploads = neighbours().uploads;
  auto upload = uploads->prepare_upload_for_scope(project_id, file);
  if (!upload) throw std::move(upload.error());
  types::Project changed;
  {
    RegistryOwnership lock = lock_registry_ownership();
    types::Registry reg = load_registry();
    auto row = std::find_if(reg.projects.begin(), reg.projects.end(),
                            [&](const types::Project& p) { return p.id == project_id; });
    if (row == reg.projects.end()) {
      // The image has not been written at this point, so the prepared record is withdrawn before
      // the error leaves.
      upload->discard();
      throw AppError::client(404, "Project " + std::string(project_id) + " not found");
    }
    std::error_code ec;
    fsutil::create_private_dirs(images, ec);
    if (ec) {
      upload->discard();
      throw AppError::from_error_code(ec);
    }
    // A failed write leaves the record to be settled by what reached the disk, once the lock
    // is gone.
    internal::check(fsutil::write_atomic(
        file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    // Set only after the image is on disk, so a failed write never leaves the row naming it.
    row->cover = cover;
    row->updated_at = timefmt::now_rfc3339();
    // `row` points into reg, which ends with this block; the queueing below needs its own copy.
    changed = *row;
    save_registry(reg);
  }
  neighbours().outbox->enqueue_project_upsert(changed);
  uploads->publish_upload(project_id, file, std::move(*upload));
  return cover;
}

}  // namespace zorv::registry
