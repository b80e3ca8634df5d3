/*
 * Keeps one small file per folder under creation and, at start-up, uses those files to find
 * folders that no registry row claims. The file name alone carries the kind and the id, so the
 * sweep does not read the contents. Marking can fail with an exception, because the folder must
 * not be made without its mark; unmarking only logs. The sweep holds the ownership lock from
 * loading the registry to the last removal, so its view of the rows stays valid.
 */
#include "registry/internal/creation_marks.hpp"

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "registry/internal/entity_store.hpp"
#include "registry/internal/files.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"

namespace zorv::registry::internal {

namespace creation_marks_detail {

namespace fs = std::filesystem;

constexpr std::string_view kMarksDir = ".creating";
constexpr std::string_view kProjectPrefix = "project-";
constexpr std::string_view kEntityPrefix = "entity-";

fs::path marks_dir() { return fsutil::data_root() / std::string(kMarksDir); }

// Kind and id are packed into one file name: an entity "1a2b3c4d" becomes "entity-1a2b3c4d". The
// sweep splits it again by the same prefixes, so the two must change together.
fs::path mark_path(CreationKind kind, std::string_view id) {
  const std::string_view prefix = kind == CreationKind::Project ? kProjectPrefix : kEntityPrefix;
  return marks_dir() / (std::string(prefix) + std::string(id));
}

}  // namespace creation_marks_detail

void mark_creating(CreationKind kind, std::string_view id) {
  check_store_id(id);
  check(fsutil::write_atomic(creation_marks_detail::mark_path(kind, id), std::string(id) + "\n"));
}

// Failures arrive in two ways, as a returned status and as an exception; both end in a warning,
// because the row is already saved or the folder is gone.
void unmark_creating(CreationKind kind, std::string_view id) noexcept {
  try {
    const fs::path mark = creation_marks_detail::mark_path(kind, id);
    if (auto removed = fsutil::remove_file_durable(mark); !removed) {
      log::logger("projects")->warn("creation mark {} stays: {}", path_text(mark),
                                    removed.error().message());
    }
  } catch (const std::exception& e) {
    log::logger("projects")->warn("creation mark of {} stays: {}", std::string(id), e.what());
  }
}

}  // namespace zorv::registry::internal

namespace zorv::registry {

std::uint32_t remove_unfinished_creations() {
  namespace fs = std::filesystem;
  using namespace internal::creation_marks_detail;
  std::vector<std::string> names;
  // A missing marks folder gives no names, and the function returns before it takes the lock or
  // loads the registry.
  if (DIR* d = ::opendir(marks_dir().c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
  }
  if (names.empty()) return 0;
  std::sort(names.begin(), names.end());
  RegistryOwnership lock = lock_registry_ownership();
  const types::Registry reg = load_registry();
  std::uint32_t removed = 0;
  for (const std::string& name : names) {
    const fs::path mark = marks_dir() / name;
    if (fsutil::is_atomic_write_temp(name)) {
      // A mark cut short: its folder was never made.
      internal::check(fsutil::remove_file_durable(mark));
      continue;
    }
    const bool project = name.starts_with(kProjectPrefix);
    const bool entity = name.starts_with(kEntityPrefix);
    const std::string id =
        project ? name.substr(kProjectPrefix.size())
                : entity ? name.substr(kEntityPrefix.size()) : std::string();
    // The id is about to form a path that is removed recursively, so an unknown prefix, an empty
    // id or an unsafe segment is skipped.
    if (id.empty() || !fsutil::safe_segment(id)) {
      log::logger("projects")->warn("unknown creation mark {} left in place",
                                    internal::path_text(mark));
      continue;
    }
    bool named = false;
    if (project) {
      named = std::any_of(reg.projects.begin(), reg.projects.end(),
                          [&](const types::Project& p) { return p.id == id; });
    } else {
      // Clients and talents share one folder root and one kind of mark, so a row of either sort
      // protects the folder.
      named = std::any_of(reg.clients.begin(), reg.clients.end(),
                          [&](const types::Client& c) { return c.id == id; }) ||
              std::any_of(reg.talents.begin(), reg.talents.end(),
                          [&](const types::Talent& t) { return t.id == id; });
    }
    if (!named) {
      const fs::path folder = project ? projects_dir() / id : internal::entities_root() / id;
      if (internal::entry_exists(folder)) {
        internal::check(fsutil::remove_dir_all_durable(folder));
        ++removed;
        log::logger("projects")->warn("removed {} of a creation that never finished",
                                      internal::path_text(folder));
      }
    }
    // Last on purpose: if removing the folder throws, the mark survives and the next start tries
    // again. A mark whose row exists loses only the mark.
    internal::check(fsutil::remove_file_durable(mark));
  }
  return removed;
}

}  // namespace zorv::registry
