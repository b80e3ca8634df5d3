/*
 * Hands out the planner's single process-wide mutex and builds the paths of its project and
 * unassigned files.
 */
#include "planner/planner.hpp"

#include <utility>

#include "core/error.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"

namespace zorv::planner {

namespace fs = std::filesystem;

std::unique_lock<std::mutex> write_lock() {
  static std::mutex m;
  return std::unique_lock(m);
}

fs::path project_file(std::string_view project_id) {
  return registry::project_dir_path(project_id) / kProjectFile;
}

// Only builds the path; unlike unassigned_path in buckets.cpp, it does not create the folder.
fs::path unassigned_file(std::string_view org_id) {
  if (auto safe = fsutil::safe_segment(org_id); !safe) throw std::move(safe.error());
  return fsutil::data_root() / "planner" / (std::string(org_id) + ".json");
}

}  // namespace zorv::planner
