#pragma once
// The bench data root as media sync sees it: one workspace "w1", active, holding `projects`
// (their org_id set to it), and the services slot holding `s` with a session on `server`
// (token "tok", the current account generation). Call once per program, before timing.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_root.hpp"

#include "media_sync/services.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::bench {

inline void make_media_workspace(std::string server, const std::vector<std::string>& projects = {},
                                 media_sync::Services s = {}) {
  (void)bench_root();
  types::Registry r;
  r.orgs = {types::Org{.id = "w1", .name = "One", .created_at = "c-w1"}};
  for (const auto& id : projects) {
    types::Project p;
    p.id = id;
    p.title = id;
    p.status = "Active";
    p.created_at = p.updated_at = "2026-01-01T00:00:00Z";
    p.org_id = "w1";
    r.projects.push_back(std::move(p));
  }
  registry::save_registry_unchecked(r);
  workspace::install_settings_services();
  (void)workspace::update_settings([](types::Settings& st) { st.active_org_id = "w1"; });
  s.config = [server = std::move(server)] {
    return std::optional<media_sync::SyncConfig>(
        media_sync::SyncConfig{server, "tok", account_boundary::generation()});
  };
  (void)media_sync::install_services(std::move(s));
}

}  // namespace zorv::bench
