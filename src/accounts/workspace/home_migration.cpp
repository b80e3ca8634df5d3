/*
 * Moves the entries directly under home into a subfolder named after the active organisation.
 * run_home_per_org_migration checks the marker and the organisation, calls migrate_home_to_per_org
 * and writes the marker only after that call succeeds. The move lists, then chooses, then renames.
 */
#include "workspace/home_migration.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/time.hpp"
#include "store/fsutil.hpp"
#include "types/registry.hpp"
#include "workspace/internal/active_org.hpp"
#include "workspace/internal/files.hpp"
#include "workspace/paths.hpp"

namespace zorv::workspace {

namespace {

namespace fs = std::filesystem;

auto logger() { return log::logger("zorv_lib::workspace"); }

// Ids of the registry's organisations; an unreadable registry is an error, since without it
// another organisation's keyed home could not be told from a legacy entry.
std::expected<std::set<std::string>, AppError> org_ids(const fs::path& root) {
  auto registry =
      fsutil::load_or_recover(root / "registry.json", internal::parser<types::Registry>());
  if (!registry) return std::unexpected(registry.error());
  std::set<std::string> ids;
  if (*registry) {
    for (const auto& org : (*registry)->orgs) ids.insert(org.id);
  }
  return ids;
}

}  // namespace

void run_home_per_org_migration(const fs::path& root) {
  const fs::path marker = root / kHomeMigrationMarker;
  if (internal::anything_at(marker)) return;
  auto org = active_org_in(root);
  // Without an active organisation there is no target; no marker is written, so a later call tries
  // again.
  if (!org) return;
  auto moved = migrate_home_to_per_org(root, *org);
  if (!moved) {
    logger()->warn("home: per-workspace migration deferred: {}", moved.error().message());
    return;
  }
  // Moving nothing is a success too and also leads to the marker, after which later calls return
  // at once.
  const std::string line = timefmt::now_rfc3339() + " home-per-org org=" + *org +
                           " moved=" + std::to_string(*moved) + "\n";
  (void)fsutil::write_marker(marker, line);
  if (*moved > 0) logger()->info("home: moved {} entr(ies) into the {} home", *moved, *org);
}

std::expected<std::uint64_t, AppError> migrate_home_to_per_org(const fs::path& root,
                                                               std::string_view org_id) {
  // The id becomes a folder name below home, so it is checked before a path is built from it.
  if (auto ok = fsutil::safe_segment(org_id); !ok) return std::unexpected(ok.error());
  const fs::path legacy = root / "home";
  std::error_code ec;
  if (!fs::is_directory(legacy, ec)) return 0;
  const fs::path keyed = legacy / org_id;

  std::vector<std::pair<fs::path, fs::path>> moves;
  // Entries are collected before the first rename, so the listing does not walk a directory that
  // is being changed.
  std::vector<fs::path> entries;
  fs::directory_iterator it(legacy, ec);
  if (ec) return std::unexpected(internal::os_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends what the listing can give
    // The target lies inside the listed folder and cannot be moved into itself.
    if (it->path().filename() == org_id) continue;
    entries.push_back(it->path());
  }
  if (entries.empty()) return 0;

  auto others = org_ids(root);
  if (!others) return std::unexpected(others.error());
  for (auto& from : entries) {
    std::error_code dir_ec;
    // A folder named after another registered organisation is its keyed home and stays; a plain
    // file with such a name is moved.
    if (others->contains(from.filename().native()) && fs::is_directory(from, dir_ec)) continue;
    fs::path to = keyed / from.filename();
    moves.emplace_back(std::move(from), std::move(to));
  }
  if (moves.empty()) return 0;

  // Made only once there is something to move.
  if (auto made = internal::create_dirs(keyed); !made) return std::unexpected(made.error());
  std::uint64_t count = 0;
  for (const auto& [from, to] : moves) {
    // A name already taken in the target is neither overwritten nor counted.
    if (internal::anything_at(to)) {
      logger()->warn("home: {} already exists in the keyed home — leaving the older copy at {}",
                     path_text(to), path_text(from));
      continue;
    }
    // A failed rename ends the run, but earlier moves stay; the next run lists only what is still
    // outside the keyed home.
    if (auto r = fsutil::rename_durable(from, to); !r) return std::unexpected(r.error());
    ++count;
  }
  return count;
}

}  // namespace zorv::workspace
