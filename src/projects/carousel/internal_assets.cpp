/*
 * Keeps a project's list of file names as a JSON file that is read whole and rewritten whole on
 * registration. Registration goes through the listing function, so a stored name that fails the
 * segment check stops new registrations as well as reads. The listing must stay free of
 * write_lock(): registration calls it while already holding that mutex, and a std::mutex cannot be
 * taken twice by one thread.
 */
#include "carousel/internal_assets.hpp"

#include <algorithm>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "carousel/store.hpp"
#include "core/error.hpp"
#include "json/json.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"

namespace zorv::carousel {

namespace {

std::filesystem::path assets_path(std::string_view project_id) {
  return registry::project_dir_path(project_id) / std::string(kInternalAssetsFile);
}

}  // namespace

std::vector<std::string> internal_asset_filenames(std::string_view project_id) {
  const std::filesystem::path path = assets_path(project_id);
  auto loaded = fsutil::load_or_recover(path, [](std::string_view bytes) -> std::expected<std::vector<std::string>, AppError> {
    auto read = json::from_text<std::vector<std::string>>(bytes);
    if (!read) return std::unexpected(read.error().to_app_error());
    return std::move(*read);
  });
  if (!loaded) throw std::move(loaded.error());
  // Two layers are unwrapped here: the outer one was a failure and has been thrown, the inner one
  // is empty when there was nothing usable to load.
  std::vector<std::string> names = loaded->has_value() ? std::move(**loaded) : std::vector<std::string>{};
  for (const std::string& name : names) {
    if (auto ok = fsutil::safe_segment(name); !ok) throw std::move(ok.error());
  }
  return names;
}

void register_internal_asset(std::string_view project_id, std::string_view file_name) {
  if (auto ok = fsutil::safe_segment(file_name); !ok) throw std::move(ok.error());
  const std::lock_guard<std::mutex> held(write_lock());
  std::vector<std::string> names = internal_asset_filenames(project_id);
  // Registering "a.png" twice leaves one entry at its first position.
  if (std::find(names.begin(), names.end(), file_name) == names.end()) names.emplace_back(file_name);
  const fsutil::Status saved = fsutil::save_with_backup(assets_path(project_id), json::to_compact(names));
  if (!saved) throw saved.error();
}

}  // namespace zorv::carousel
