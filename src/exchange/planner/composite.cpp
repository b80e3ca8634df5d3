#include "planner/composite.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <system_error>

#include "core/log.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"

namespace zorv::planner {

namespace {

namespace fs = std::filesystem;

bool composite_missing(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
}

bool has_dot_dot(const fs::path& p) {
  return std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c == ".."; });
}

// True when `inner` has more components than `outer` and begins with all of them.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator of the folder
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

// The folders whose composites this organisation may remove: its live projects' folders and
// its home folder. A composite named by a teammate's pulled change could otherwise point into
// another organisation's project.
bool in_org_folders(std::string_view org_id, const fs::path& path) {
  const fs::path root = fsutil::data_root();
  if (!strictly_inside(path, root)) return false;
  if (fsutil::safe_segment(org_id) && strictly_inside(path, root / "home" / std::string(org_id)))
    return true;
  for (const std::string& id : registry::project_ids_in_org(org_id)) {
    try {
      if (strictly_inside(path, registry::project_dir_path(id))) return true;
    } catch (const std::exception&) {
      // An id that names no folder holds nothing to remove.
    }
  }
  return false;
}

}  // namespace

void cleanup_composite(std::string_view org_id, const std::vector<PlannedPost>& posts,
                       const std::optional<std::string>& superseded) {
  if (!superseded) return;
  try {
    const fs::path path(*superseded);
    if (!path.has_filename() || !path.filename().string().starts_with("planner-")) return;
    if (has_dot_dot(path) || !in_org_folders(org_id, path)) return;
    const bool named = std::any_of(posts.begin(), posts.end(), [&](const PlannedPost& p) {
      const auto it = p.find("composed_path");
      return it != p.end() && it->is_string() && it->get_ref<const std::string&>() == *superseded;
    });
    if (named) return;
    if (composite_missing(path)) return;
    if (auto removed = fsutil::remove_file_durable(path); !removed) {
      if (composite_missing(path)) return;  // removed by someone else meanwhile
      log::logger("zorv_lib::planner")
          ->warn("planner: couldn't remove superseded composite {}: {}", *superseded,
                 removed.error().message());
    }
  } catch (const std::exception& e) {
    log::logger("zorv_lib::planner")
        ->warn("planner: couldn't remove superseded composite {}: {}", *superseded, e.what());
  }
}

}  // namespace zorv::planner
