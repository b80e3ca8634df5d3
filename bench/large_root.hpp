#pragma once
// A data root at the scale of a busy studio: one organisation with `projects` projects, each
// folder as the stores write it (created by create_project_inner: images, exports, .telemetry,
// .partial, BRIEF.md, the media policy and project.json; a chat thread saved by the thread
// store; two images), and the registry naming them all. One project is created through the
// stores and its folder copied for the others (project.json rewritten for each row), so that
// writing 10,000 projects takes seconds instead of one registry save per project.
//
// ZORV_DATA_ROOT must name `root` while it is written (bench_root() or setenv).

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_sync/transcripts.hpp"
#include "json/json.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "types/registry.hpp"

namespace zorv::bench {

inline constexpr int kLargeRootProjects = 10000;
inline constexpr const char* kLargeRootOrg = "o-studio";

inline void write_large_root(const std::filesystem::path& root,
                             int projects = kLargeRootProjects) {
  namespace fs = std::filesystem;
  fs::create_directories(root);
  types::Registry seed;
  seed.orgs.push_back(types::Org{kLargeRootOrg, "Studio", "2026-01-01T00:00:00Z", {}});
  registry::save_registry_unchecked(seed);

  const types::Project model = registry::create_project_inner("Campaign 0", kLargeRootOrg, false);
  const fs::path model_dir = registry::project_dir_path(model.id);
  std::vector<nlohmann::json> thread;
  for (int i = 0; i < 4; ++i)
    thread.push_back({{"id", "m" + std::to_string(i)},
                      {"role", i % 2 ? "assistant" : "user"},
                      {"content", "a message about the shoot, number " + std::to_string(i)},
                      {"timestamp", "2026-01-01T00:00:0" + std::to_string(i) + ".000Z"}});
  chat_sync::save_thread(model.id, "general", thread, {});
  for (const char* name : {"shot-1.jpg", "shot-2.jpg"})
    std::ofstream(model_dir / "images" / name, std::ios::binary) << "jpeg";

  types::Registry r = registry::load_registry();
  for (int i = 1; i < projects; ++i) {
    types::Project p = model;
    p.id = model.id + "-" + std::to_string(i);
    p.title = "Campaign " + std::to_string(i);
    const fs::path dir = registry::project_dir_path(p.id);
    fs::copy(model_dir, dir, fs::copy_options::recursive);
    std::ofstream(dir / "project.json", std::ios::binary | std::ios::trunc) << json::to_pretty(p);
    r.projects.push_back(std::move(p));
  }
  registry::save_registry_unchecked(r);
}

}  // namespace zorv::bench
