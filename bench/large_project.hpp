#pragma once
// The large project of the chat benchmarks, written once per program into the data root
// (bench_root() must have run): project "p-digest" of organisation "o1" with 10,000 board items
// (every other one a photo of its own image file, every seventh approved), 5,000 image files,
// 2,000 planned posts and 200 looks; its client "c-digest" with 500 profile facts (every third
// pinned) and 5,000 memories. The looks are served by the creative-direction service of the
// workspace neighbours, added to whatever set is installed when the project is prepared.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "json/json.hpp"
#include "memory/entity_files.hpp"
#include "memory/profile.hpp"
#include "memory/feed.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "types/registry.hpp"
#include "workspace/neighbour_services.hpp"

namespace zorv::bench {

inline constexpr int kLargeBoardItems = 10000;
inline constexpr int kLargeAssets = 5000;
inline constexpr int kLargePosts = 2000;
inline constexpr int kLargeLooks = 200;
inline constexpr int kLargeFacts = 500;
inline constexpr int kLargeMemories = 5000;
inline constexpr const char* kLargeOrg = "o1";
inline constexpr const char* kLargeProject = "p-digest";
inline constexpr const char* kLargeProjectCreatedAt = "2026-01-01T00:00:00Z";
inline constexpr const char* kLargeClient = "c-digest";

inline void prepare_large_project() {
  static bool done = false;
  if (done) return;
  namespace fs = std::filesystem;
  types::Registry r;
  r.orgs.push_back(types::Org{kLargeOrg, "Org", kLargeProjectCreatedAt, {}});
  types::Project p;
  p.id = kLargeProject;
  p.title = "Digest";
  p.status = "Active";
  p.created_at = p.updated_at = kLargeProjectCreatedAt;
  p.org_id = kLargeOrg;
  p.client_id = kLargeClient;
  r.projects.push_back(p);
  types::Client c;
  c.id = kLargeClient;
  c.name = "Client";
  c.org_id = kLargeOrg;
  r.clients.push_back(c);
  registry::save_registry_unchecked(r);

  const fs::path dir = registry::project_dir_path(kLargeProject);
  fs::create_directories(dir / "images");
  for (int i = 0; i < kLargeAssets; ++i)
    std::ofstream(dir / "images" / ("shot-" + std::to_string(i) + ".jpg"), std::ios::binary)
        << "jpeg";
  board::Board board;
  for (int i = 0; i < kLargeBoardItems; ++i) {
    board::BoardItem item;
    item.id = "item-" + std::to_string(i);
    item.kind = i % 2 ? "note" : "photo";
    if (i % 2 == 0) item.src = "shot-" + std::to_string(i / 2) + ".jpg";
    if (i % 7 == 0) item.status = "approved";
    board.items.push_back(std::move(item));
  }
  // Written as stored, past the store's item checks: the fixture's items have no size.
  board.version = 1;
  board.updated_at = "2026-05-01T12:00:00+00:00";
  std::ofstream(board::board_path(dir), std::ios::binary) << zorv::json::to_pretty(board);
  nlohmann::json posts = nlohmann::json::array();
  for (int i = 0; i < kLargePosts; ++i)
    posts.push_back({{"id", "post-" + std::to_string(i)}, {"project_id", kLargeProject},
                     {"date", "2026-05-01"}, {"platform", "ig_post"}, {"status", "draft"}});
  std::ofstream(dir / "planner.json", std::ios::binary) << posts.dump(2);

  types::ClientProfile profile;
  for (int i = 0; i < kLargeFacts; ++i) {
    types::ProfileFact f;
    f.key = "fact-" + std::to_string(i);
    f.value = "value of fact " + std::to_string(i);
    f.pinned = i % 3 == 0;
    profile.facts.push_back(std::move(f));
  }
  if (!memory::save_profile(kLargeClient, profile)) std::abort();
  std::vector<types::MemoryItem> feed;
  for (int i = 0; i < kLargeMemories; ++i) {
    types::MemoryItem m;
    m.id = "00000000-0000-4000-8000-000000000000";
    m.client_id = kLargeClient;
    m.kind = "note";
    m.text = "memory text number " + std::to_string(i) + " about the brand's colours";
    m.created_at = "2026-01-01T00:00:" + std::to_string(10 + i % 50) + "Z";
    feed.push_back(std::move(m));
  }
  const memory::KnownIds none;
  (void)memory::write_memory_feed(kLargeClient, feed,
                                  memory::FeedLockState::not_held(none, "bench fixture"), "bench");

  workspace::NeighbourServices ws = workspace::installed_neighbour_services();
  ws.list_directions = [](const std::string&)
      -> workspace::Fallible<std::vector<workspace::DirectionSummary>> {
    std::vector<workspace::DirectionSummary> looks;
    for (int i = 0; i < kLargeLooks; ++i) looks.push_back({"Look " + std::to_string(i), 3});
    return looks;
  };
  workspace::install_neighbour_services(std::move(ws));
  done = true;
}

}  // namespace zorv::bench
