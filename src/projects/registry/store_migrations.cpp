#include "registry/store_migrations.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "registry/internal/files.hpp"
#include "registry/internal/outside.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "types/legacy_workspace.hpp"

namespace zorv::registry {

namespace {

namespace fs = std::filesystem;

// The legacy workspace a folder holds, or nothing.
std::optional<types::Workspace> legacy_workspace(const fs::path& dir) {
  std::optional<std::string> text;
  try {
    text = internal::read_file(dir / ".workspace.json");
  } catch (const AppError&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  auto ws = json::from_text<types::Workspace>(*text);
  if (!ws) return std::nullopt;
  return std::move(*ws);
}

// The entries of a folder, listed before anything moves; nothing when it cannot be listed.
std::vector<fs::path> list_dir(const fs::path& dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  return entries;
}

bool store_id(const std::string& id) {
  try {
    internal::check_store_id(id);
    return true;
  } catch (const AppError&) {
    return false;
  }
}

// The avatar kept in the settings for `org`, when it is one to copy onto an organisation
// without one.
const types::WorkspaceAvatar* avatar_to_copy(const types::Org& org,
                                             const types::Settings& settings) {
  if (org.avatar) return nullptr;
  auto it = settings.workspace_avatars.find(org.id);
  if (it == settings.workspace_avatars.end()) return nullptr;
  if (text::trim(it->second.shape).empty() || text::trim(it->second.palette).empty())
    return nullptr;
  return &it->second;
}

// True when migrate_orgs would change `reg`.
bool org_migration_changes(const types::Registry& reg, const types::Settings& settings) {
  if (reg.orgs.empty()) return true;
  const auto unattached = [](const auto& row) { return !row.org_id; };
  if (std::any_of(reg.clients.begin(), reg.clients.end(), unattached) ||
      std::any_of(reg.projects.begin(), reg.projects.end(), unattached))
    return true;
  return std::any_of(reg.orgs.begin(), reg.orgs.end(), [&](const types::Org& org) {
    return avatar_to_copy(org, settings) != nullptr;
  });
}

}  // namespace

std::uint32_t migrate_old_workspaces() {
  RegistryOwnership lock = lock_registry_ownership();
  // Every start asks; only a registry without projects is copied to be changed.
  if (!load_registry_shared()->projects.empty()) return 0;
  types::Registry reg = load_registry();

  const fs::path root = fsutil::data_root();
  std::uint32_t count = 0;
  auto add = [&](const types::Workspace& ws) {
    types::Project row;
    row.id = ws.id;
    row.title = ws.name;
    row.status = "Active";
    row.created_at = ws.created_at;
    row.updated_at = ws.updated_at;
    internal::check(
        fsutil::write_atomic(projects_dir() / ws.id / "project.json", json::to_pretty(row)));
    reg.projects.push_back(std::move(row));
    ++count;
  };

  // A run cut short after moving folders left them under the projects root, unregistered, and
  // nothing else would ever register them: they still carry their ".workspace.json".
  for (const fs::path& dir : list_dir(root / "projects")) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    std::optional<types::Workspace> ws = legacy_workspace(dir);
    if (!ws || ws->id != text::from_utf8_lossy(dir.filename().native()) || !store_id(ws->id))
      continue;
    add(*ws);
  }

  for (const fs::path& entry : list_dir(root)) {
    std::error_code ec;
    if (!fs::is_directory(entry, ec)) continue;
    const std::string name = text::from_utf8_lossy(entry.filename().native());
    if (name == "clients" || name == "projects" || name == ".DS_Store") continue;
    std::optional<types::Workspace> ws = legacy_workspace(entry);
    if (!ws) continue;
    const fs::path dest = projects_dir() / ws->id;
    if (!store_id(ws->id)) continue;
    if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) continue;
    // A failed move leaves the workspace's files where they are; the project then starts in a
    // new folder of its own.
    (void)fsutil::rename_durable(entry, dest);
    add(*ws);
  }
  if (count == 0) return 0;
  save_registry(reg);
  return count;
}

void migrate_orgs() {
  RegistryOwnership lock = lock_registry_ownership();
  const types::Settings settings = internal::read_settings().value_or(types::default_settings());
  // Every start asks, and after the first one nothing changes: the shared parse answers that
  // without a copy of the whole registry.
  if (!org_migration_changes(*load_registry_shared(), settings)) return;
  types::Registry reg = load_registry();
  bool changed = false;

  std::string default_id;
  if (!reg.orgs.empty()) {
    default_id = reg.orgs.front().id;
  } else {
    types::Org org;
    org.id = ids::short_id();
    org.name = "My Workspace";
    org.created_at = timefmt::now_rfc3339();
    default_id = org.id;
    reg.orgs.push_back(std::move(org));
    changed = true;
  }
  for (types::Client& c : reg.clients) {
    if (!c.org_id) {
      c.org_id = default_id;
      changed = true;
    }
  }
  for (types::Project& p : reg.projects) {
    if (!p.org_id) {
      p.org_id = default_id;
      changed = true;
    }
  }

  bool copied = false;
  for (types::Org& org : reg.orgs) {
    if (const types::WorkspaceAvatar* avatar = avatar_to_copy(org, settings)) {
      org.avatar = *avatar;
      copied = true;
    }
  }
  if (!changed && !copied) return;
  save_registry(reg);
  for (const types::Org& org : reg.orgs) {
    if (org.avatar) neighbours().outbox->enqueue_org_upsert(org);
  }
}

}  // namespace zorv::registry
