/*
 * Stores an image as the project's cover, records its name in the project's registry row, and then
 * tells the outbox and the upload queue. The file write and the registry update share one hold of
 * the ownership lock, while the notifications run after it is released.
 */
#include "registry/cover.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/error.hpp"
#include "core/time.hpp"
#include "registry/internal/files.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"

namespace zorv::registry {

std::string set_project_cover(std::string_view project_id, std::string_view file_name,
                              std::span<const std::uint8_t> bytes) {
  internal::check_store_id(project_id);
  internal::check(fsutil::safe_segment(file_name));
  const std::size_t dot = file_name.rfind('.');
  // Only the extension of the given name survives: "photo.JPG" gives "cover.JPG", and "photo"
  // gives "cover.png".
  const std::string cover =
      "cover." +
      (dot == std::string_view::npos ? std::string("png") : std::string(file_name.substr(dot + 1)));

  std::filesystem::path file;
  types::Project changed;
  {
    RegistryOwnership lock = lock_registry_ownership();
    // Loaded under the lock, so the later save does not write back rows that another lock holder
    // has changed since.
    types::Registry reg = load_registry();
    auto row = std::find_if(reg.projects.begin(), reg.projects.end(),
                            [&](const types::Project& p) { return p.id == project_id; });
    if (row == reg.projects.end()) {
      throw AppError::client(404, "Project " + std::string(project_id) + " not found");
    }
    const std::filesystem::path images = project_dir_path(project_id) / "images";
    std::error_code ec;
    std::filesystem::create_directories(images, ec);
    if (ec) throw AppError::from_error_code(ec);
    internal::check(fsutil::safe_segment(cover));
    file = images / cover;
    // Written before the row is saved: if the write fails, the exception leaves the stored
    // registry as it was.
    internal::check(fsutil::write_atomic(
        file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    row->cover = cover;
    row->updated_at = timefmt::now_rfc3339();
    // The registry goes out of scope with this block, so the outbox gets a copy that includes the
    // new cover and time.
    changed = *row;
    save_registry(reg);
  }
  neighbours().outbox->enqueue_project_upsert(changed);
  neighbours().uploads->spawn_upload_for_scope(project_id, file);
  return cover;
}

}  // namespace zorv::registry
