#pragma once
// One project in the bench data root, in the active organisation so that the project guards of
// the board commands admit it: the registry, the settings and the project's images folder.

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_root.hpp"
#include "registry/project_store.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::bench {

// The project's folder; call once per program.
inline std::filesystem::path make_bench_project(const std::string& id, const std::string& title) {
  bench_root();
  types::Registry r;
  r.orgs.push_back(types::Org{"o1", "Org", "2026-01-01T00:00:00Z", {}});
  types::Project p;
  p.id = id;
  p.title = title;
  p.status = "Active";
  p.created_at = p.updated_at = "2026-01-01T00:00:00Z";
  p.org_id = "o1";
  r.projects.push_back(p);
  registry::save_registry_unchecked(r);
  std::ofstream(workspace::settings_file_path()) << R"({"active_org_id":"o1"})";
  const std::filesystem::path dir = bench_root() / "projects" / id;
  std::filesystem::create_directories(dir / "images");
  return dir;
}

}  // namespace zorv::bench
