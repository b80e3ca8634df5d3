/*
 * Keeps workspaces as folders directly under the data root, each recognised by the record file
 * inside it. Creating writes that record last and listing parses the records back, so a half-made
 * folder stays out of the list. Deleting a workspace and rewriting its brief share one chain of
 * checks: the id must be a single path segment, must name no other store or project, and must lead
 * to a real directory with a record. Nothing is cached between calls; the disk is read again each
 * time.
 */
#include "workspace/workspaces.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"
#include "types/registry.hpp"
#include "workspace/internal/files.hpp"
#include "workspace/paths.hpp"

namespace zorv::workspace {

namespace {

// Entries of the data root that belong to other stores. Workspace ids are eight hex digits,
// so none of these can be one; refusing them keeps a crafted id from removing a store.
constexpr std::array<std::string_view, 27> kRootEntries = {"projects",
                                                           "clients",
                                                           "home",
                                                           "trash",
                                                           "scopes",
                                                           "activity",
                                                           "fs-mounts",
                                                           "workflows",
                                                           "carousel-templates",
                                                           "planner",
                                                           "thread-summaries",
                                                           "inbox",
                                                           "hooks",
                                                           "explore",
                                                           "renders",
                                                           "orgs",
                                                           "workspace",
                                                           "registry.json",
                                                           "settings.json",
                                                           "hooks.json",
                                                           "notifications.json",
                                                           "pricing-cache.json",
                                                           "harness-recovery.json",
                                                           "mcp-tool-calls.json",
                                                           "chat-undo.json",
                                                           "chat-undo-consumed.json",
                                                           "action-executions.json"};

AppError not_a_workspace(std::string_view id) {
  return AppError::io(IoKind::InvalidInput, text::debug_quote(id) + " is not a workspace");
}

// Refuses ids that name a store of the data root (every hidden entry included) or a project.
std::expected<void, AppError> refuse_foreign_id(const fs::path& root, std::string_view id) {
  // The list is compared exactly and with letter case. The leading dot covers hidden entries of
  // the root, which the list does not name.
  if (id.starts_with('.') || std::ranges::find(kRootEntries, id) != kRootEntries.end()) {
    return std::unexpected(not_a_workspace(id));
  }
  auto registry =
      fsutil::load_or_recover(root / "registry.json", internal::parser<types::Registry>());
  // Without a readable registry a project cannot be told from a workspace.
  if (!registry) return std::unexpected(registry.error());
  // An empty optional means that no registry was loaded, so there is no project to clash with and
  // the id passes.
  if (*registry) {
    for (const auto& p : (*registry)->projects) {
      if (p.id == id) {
        return std::unexpected(AppError::io(
            IoKind::InvalidInput, text::debug_quote(id) + " is a project, not a workspace"));
      }
    }
  }
  return {};
}

// A folder (not a link to one) that holds a workspace record file.
std::expected<void, AppError> require_workspace_folder(const fs::path& folder,
                                                       std::string_view id) {
  struct stat st {};
  // lstat does not follow links, so a symlink to a workspace folder fails the directory test
  // below. A missing folder answers with the system error, a folder without a record with "is not
  // a workspace".
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(internal::os_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(not_a_workspace(id));
  const fs::path record = folder / kWorkspaceRecordFile;
  // The record must itself be a regular file, not a link to one. Its content is not parsed, so a
  // workspace with a damaged record can still be deleted although list_workspaces leaves it out.
  if (::lstat(record.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(not_a_workspace(id));
  }
  return {};
}

}  // namespace

std::expected<std::vector<types::Workspace>, AppError> list_workspaces() {
  auto root = workspaces_root();
  if (!root) return std::unexpected(root.error());
  std::vector<types::Workspace> out;
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A separate error code keeps a failed check of one entry from ending the loop, which stops
    // once `ec` is set.
    std::error_code dir_ec;
    if (!fs::is_directory(it->path(), dir_ec)) continue;
    auto bytes = internal::read_file(it->path() / kWorkspaceRecordFile);
    if (!bytes) continue;
    auto record = json::from_text<types::Workspace>(*bytes);
    if (record) out.push_back(std::move(*record));
  }
  // Times are compared as text, so "2024-05-02T08:00:00Z" comes before "2024-05-01T09:00:00Z".
  // That equals time order as long as the records use the same offset and precision.
  std::ranges::stable_sort(out, [](const types::Workspace& a, const types::Workspace& b) {
    return a.updated_at > b.updated_at;
  });
  return out;
}

std::expected<types::Workspace, AppError> create_workspace(std::string_view name,
                                                           std::string_view description) {
  auto root = workspaces_root();
  if (!root) return std::unexpected(root.error());
  std::vector<std::string> names;
  // The names can be moved out because the list is dropped right after. A folder whose record
  // cannot be read is not listed, so it does not reserve its name.
  if (auto existing = list_workspaces()) {
    for (auto& w : *existing) names.push_back(std::move(w.name));
  }
  const std::string display = fsutil::unique_display_name(name, names);
  // The first group of a hyphenated UUID has eight hex digits: "3f2a9c1e-..." gives "3f2a9c1e".
  const std::string id = ids::uuid_v4().substr(0, 8);
  const fs::path dir = *root / id;
  for (const fs::path& sub :
       {dir, dir / "images", dir / "exports", dir / ".telemetry", dir / ".partial"}) {
    if (auto made = internal::create_dirs(sub); !made) return std::unexpected(made.error());
  }
  const std::string now = timefmt::now_rfc3339();
  // Name "Brand" and description "Shoes" give the heading "# Brand", a blank line, "Shoes", a
  // blank line and the creation line.
  const std::string brief =
      "# " + display + "\n\n" + std::string(description) + "\n\n_Created: " + now + "_\n";
  if (auto w = fsutil::write_atomic(dir / kBriefFile, brief); !w) return std::unexpected(w.error());

  // One `now` fills both time fields and the brief, so they agree exactly in a new workspace.
  types::Workspace record{id, display, std::string(description), now, now, path_text(dir)};
  // Once this file is in place, list_workspaces shows the folder and require_workspace_folder
  // accepts it. Writing it earlier would expose a workspace without its brief.
  if (auto w = fsutil::write_atomic(dir / kWorkspaceRecordFile, json::to_pretty(record)); !w) {
    return std::unexpected(w.error());
  }
  return record;
}

// The segment check has to come first because the id is joined to the root afterwards, and the
// folder check has to come last before the recursive removal.
std::expected<void, AppError> delete_workspace(std::string_view id) {
  if (auto ok = fsutil::safe_segment(id); !ok) return ok;
  auto root = workspaces_root();
  if (!root) return std::unexpected(root.error());
  if (auto ok = refuse_foreign_id(*root, id); !ok) return ok;
  const fs::path folder = workspace_dir_in(*root, id);
  if (auto ok = require_workspace_folder(folder, id); !ok) return ok;
  return fsutil::remove_dir_all_durable(folder);
}

// Runs the same checks as delete_workspace, then replaces the brief. The record is not rewritten,
// so `updated_at` and the place in the list stay as they were.
std::expected<void, AppError> update_brief(std::string_view id, std::string_view content) {
  if (auto ok = fsutil::safe_segment(id); !ok) return ok;
  auto root = workspaces_root();
  if (!root) return std::unexpected(root.error());
  if (auto ok = refuse_foreign_id(*root, id); !ok) return ok;
  const fs::path folder = workspace_dir_in(*root, id);
  // Only a workspace that exists gets a brief: an unknown id makes no folder.
  if (auto ok = require_workspace_folder(folder, id); !ok) return ok;
  return fsutil::write_atomic(folder / kBriefFile, content);
}

}  // namespace zorv::workspace
