/*
 * Keeps the granted-folder list in a file chosen by the active organisation, which is looked up on
 * each call. The lenient load turns a failure into an empty list, the checked load reports it, and
 * saving runs the checked load before it writes the whole list.
 */
#include "workspace/fs_mounts.hpp"

#include "store/fsutil.hpp"
#include "workspace/internal/active_org.hpp"
#include "workspace/internal/files.hpp"

namespace zorv::workspace {

std::filesystem::path fs_mounts_path_in(const std::filesystem::path& root) {
  const auto dir = root / "fs-mounts";
  if (auto org = active_org_in(root)) return dir / (*org + ".json");
  return dir / "local.json";
}

std::vector<FsMount> load_fs_mounts() {
  auto loaded = fsutil::load_or_recover(fs_mounts_path_in(fsutil::data_root()),
                                        internal::parser<std::vector<FsMount>>());
  // The outer test catches a failed read, the inner one a load that gave no document.
  if (!loaded || !*loaded) return {};
  return std::move(**loaded);
}

std::expected<std::vector<FsMount>, AppError> load_fs_mounts_checked() {
  auto loaded = fsutil::load_present_or_err(fs_mounts_path_in(fsutil::data_root()),
                                            internal::parser<std::vector<FsMount>>());
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::vector<FsMount>{};
  return std::move(**loaded);
}

std::expected<void, AppError> save_fs_mounts(const std::vector<FsMount>& mounts) {
  const auto path = fs_mounts_path_in(fsutil::data_root());
  // With nothing at the path there are no grants to lose, so a first save skips the check.
  if (internal::anything_at(path)) {
    if (auto current = load_fs_mounts_checked(); !current) return std::unexpected(current.error());
  }
  return fsutil::write_atomic(path, json::to_pretty(mounts));
}

}  // namespace zorv::workspace
