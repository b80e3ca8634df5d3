#pragma once
// A data root with organisations o1 and o2 and the projects p1 (in o1), p2 (in o2) and p3 (in
// none), optionally clients c1 (in o1) and c2 (in o2), with a chosen active organisation, for
// the tests of the guarded commands.

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::test {

// With an active organisation, the registry holds o1 and o2 and the settings name `active`;
// without one, the registry holds no organisation (so none is active) and the projects keep
// their organisation ids all the same. For any fixture with a private data root.
inline void arrange_orgs(const std::optional<std::string>& active) {
  types::Registry r;
  if (active) {
    for (const char* id : {"o1", "o2"})
      r.orgs.push_back(types::Org{id, std::string("Org ") + id, "2026-01-01T00:00:00Z", {}});
  }
  for (const auto& [id, org] : {std::pair{"p1", "o1"}, std::pair{"p2", "o2"},
                                std::pair{"p3", ""}}) {
    types::Project p;
    p.id = id;
    p.title = std::string("Title ") + id;
    p.status = "Active";
    p.created_at = "2026-01-01T00:00:00Z";
    p.updated_at = "2026-01-01T00:00:00Z";
    if (*org) p.org_id = org;
    r.projects.push_back(p);
  }
  registry::save_registry_unchecked(r);
  // A whole settings record through the settings writer: the strict read quarantines a file
  // that lacks required fields, and the first organisation of the registry is then the active
  // one whatever `active` says.
  types::Settings settings;
  settings.active_org_id = active;
  if (auto saved = workspace::save_settings_raw(settings); !saved) {
    throw std::runtime_error("org fixture: cannot write the settings: " + saved.error().message());
  }
  auto read = workspace::get_settings_retrying();
  if (!read) throw std::runtime_error("org fixture: the settings do not read back: " + read.error().message());
  const auto now_active = workspace::active_org_in(fsutil::data_root());
  if (read->active_org_id != active || now_active != active) {
    throw std::runtime_error("org fixture: asked for active organisation \"" + active.value_or("(none)") +
                             "\", the data root has \"" + now_active.value_or("(none)") + "\"");
  }
}

// A settings file that neither parses nor has a backup to fall back on (the settings writer
// keeps backups, so the ones arrange_orgs() left are removed): the strict read fails.
inline void break_settings() {
  for (const auto& backup : fsutil::newest_backups(workspace::settings_file_path())) std::filesystem::remove(backup);
  std::ofstream(workspace::settings_file_path()) << "{not json";
}

// arrange_orgs() plus client c1 of o1 and client c2 of o2.
inline void arrange_orgs_with_clients(const std::optional<std::string>& active) {
  arrange_orgs(active);
  types::Registry r = registry::load_registry_current();
  for (const auto& [id, org] : {std::pair{"c1", "o1"}, std::pair{"c2", "o2"}}) {
    types::Client c;
    c.id = id;
    c.name = std::string("Client ") + id;
    c.org_id = org;
    r.clients.push_back(c);
  }
  registry::save_registry_unchecked(r);
}

class OrgFixture : public TempRootTest {
 protected:
  static constexpr std::uint64_t kGeneration = 7;

  OrgFixture() { account_boundary::set_generation_for_testing(kGeneration); }

  static void arrange(const std::optional<std::string>& active) { arrange_orgs(active); }
  static void arrange_with_clients(const std::optional<std::string>& active) {
    arrange_orgs_with_clients(active);
  }
};

}  // namespace zorv::test
