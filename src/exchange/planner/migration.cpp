/*
 * Splits per-organisation planner files into per-project ones at start-up. The entry point checks
 * a marker, runs the split, turns its failures into a warning and writes the marker only after
 * success. The split gathers the usable project ids, lists the organisation files, then handles
 * them one at a time, saving the project files before it shrinks the organisation file. That
 * order, together with the check for ids already present, lets a run that stopped halfway be
 * repeated without losing or doubling posts.
 */
#include "planner/migration.hpp"

#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "planner/post.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "types/registry.hpp"

namespace zorv::planner {

namespace {

namespace fs = std::filesystem;

auto logger() { return log::logger("zorv_lib::planner"); }

bool anything_at(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

std::string post_text(const PlannedPost& post, const char* key) {
  const auto it = post.find(key);
  return it != post.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::expected<std::vector<PlannedPost>, AppError> read_project_posts(const fs::path& file) {
  auto loaded = fsutil::load_or_recover(file, read_bucket_bytes);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return *loaded ? std::move(**loaded) : std::vector<PlannedPost>{};
}

std::expected<types::Registry, AppError> parse_registry(std::string_view bytes) {
  auto r = json::from_text<types::Registry>(bytes);
  if (!r) return std::unexpected(r.error().to_app_error());
  return std::move(*r);
}

}  // namespace

std::expected<std::uint64_t, AppError> migrate_org_planner_to_projects(const fs::path& root) {
  const fs::path folder = root / "planner";
  // Zero is a success, so the caller still writes the marker and later starts skip the work.
  if (!anything_at(folder)) return 0;

  auto registry = fsutil::load_or_recover(root / "registry.json", parse_registry);
  if (!registry) return std::unexpected(std::move(registry.error()));
  // Registry rows may have come from a pull: an id that is not a single path segment would name
  // a file outside the projects folder, so its posts stay where they are.
  std::set<std::string, std::less<>> project_ids;
  // Without a registry file the set stays empty, and every post stays in its organisation file.
  if (*registry) {
    for (const types::Project& p : (*registry)->projects)
      if (fsutil::safe_segment(p.id)) project_ids.insert(p.id);
  }

  // The names are collected before anything is saved, because whether a directory iterator sees
  // files added during its walk is unspecified.
  std::vector<fs::path> files;
  {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(AppError::from_error_code(ec));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return std::unexpected(AppError::from_error_code(ec));
      const fs::path& p = it->path();
      if (p.extension() == ".json") files.push_back(p);
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops before its
    // own check can see the error.
    if (ec) return std::unexpected(AppError::from_error_code(ec));
  }

  std::uint64_t placed = 0;
  for (const fs::path& file : files) {
    auto loaded = fsutil::load_or_recover(file, read_bucket_bytes);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded || (*loaded)->empty()) continue;
    std::vector<PlannedPost> stay;
    std::map<std::string, std::vector<PlannedPost>> groups;
    for (PlannedPost& post : **loaded) {
      // Copied out before the post is moved into a group, since the move empties the post.
      const std::string project_id = post_text(post, "project_id");
      if (project_ids.contains(project_id)) groups[project_id].push_back(std::move(post));
      else stay.push_back(std::move(post));
    }
    for (auto& [project_id, group] : groups) {
      const fs::path dir = root / "projects" / project_id;
      if (!anything_at(dir)) {
        if (auto made = fsutil::create_dir_all(dir); !made)
          return std::unexpected(std::move(made.error()));
      }
      const fs::path target = dir / "planner.json";
      auto own = read_project_posts(target);
      if (!own) return std::unexpected(std::move(own.error()));
      std::set<std::string> ids;
      for (const PlannedPost& p : *own) ids.insert(post_text(p, "id"));
      for (PlannedPost& p : group) {
        // The copy already in the project file wins. If it holds ids 1 and 2 and the group brings
        // 2 and 3, only 3 is appended and `placed` grows by one.
        if (!ids.insert(post_text(p, "id")).second) continue;
        own->push_back(std::move(p));
        ++placed;
      }
      if (auto saved = fsutil::save_with_backup(target, to_pretty(*own)); !saved)
        return std::unexpected(std::move(saved.error()));
    }
    // Must come after the project files are saved: a stop in between leaves a post in both places,
    // which the id check settles on the next run, whereas the reverse order could lose it.
    if (auto saved = fsutil::save_with_backup(file, to_pretty(stay)); !saved)
      return std::unexpected(std::move(saved.error()));
  }
  return placed;
}

void run_per_project_migration(const fs::path& root) {
  const fs::path marker = root / std::string(kPerProjectMarker);
  if (anything_at(marker)) return;
  // Only a starting value, as the type needs one; the call or one of the handlers below replaces
  // it.
  std::expected<std::uint64_t, AppError> placed = std::unexpected(AppError::config(""));
  try {
    placed = migrate_org_planner_to_projects(root);
  } catch (const AppError& e) {
    placed = std::unexpected(e);
  } catch (const std::exception& e) {
    placed = std::unexpected(AppError::config(e.what()));
  }
  // With no marker written, the next start tries the split again.
  if (!placed) {
    logger()->warn("planner: per-project migration deferred: {}", placed.error().message());
    return;
  }
  (void)fsutil::write_marker(marker, timefmt::now_rfc3339() + " planner-split-per-project placed=" +
                                         std::to_string(*placed) + "\n");
  if (*placed > 0) logger()->info("planner: moved {} post(s) into per-project files", *placed);
}

}  // namespace zorv::planner
