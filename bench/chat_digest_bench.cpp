// The project section digest of a large project (10,000 board items, 5,000 assets, 2,000 planned
// posts, 200 looks; its client with 500 facts and 5,000 memories) beside the reads it cannot
// avoid on the same project: load_board, list_project_assets, planner::list, load_profile and
// read_memory_feed. Target: the digest takes at most 1.3 times the reads.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"

#include "app/chat_context.hpp"
#include "board/board.hpp"
#include "memory/entity_files.hpp"
#include "planner/planner.hpp"
#include "registry/assets.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "workspace/neighbour_services.hpp"

namespace {

namespace fs = std::filesystem;
using zorv::bench::bench_root;

constexpr int kDigestBoardItems = 10000;
constexpr int kDigestAssets = 5000;
constexpr int kDigestPosts = 2000;
constexpr int kDigestLooks = 200;
constexpr int kDigestFacts = 500;
constexpr int kDigestMemories = 5000;
constexpr const char* kDigestProject = "p-digest";
constexpr const char* kDigestClient = "c-digest";

void prepare_digest_project() {
  static bool done = false;
  if (done) return;
  using namespace zorv;  // NOLINT(google-build-using-namespace)
  types::Registry r;
  r.orgs.push_back(types::Org{"o1", "Org", "2026-01-01T00:00:00Z", {}});
  types::Project p;
  p.id = kDigestProject;
  p.title = "Digest";
  p.status = "Active";
  p.created_at = p.updated_at = "2026-01-01T00:00:00Z";
  p.org_id = "o1";
  p.client_id = kDigestClient;
  r.projects.push_back(p);
  types::Client c;
  c.id = kDigestClient;
  c.name = "Client";
  c.org_id = "o1";
  r.clients.push_back(c);
  registry::save_registry_unchecked(r);

  const fs::path dir = registry::project_dir_path(kDigestProject);
  fs::create_directories(dir / "images");
  for (int i = 0; i < kDigestAssets; ++i)
    std::ofstream(dir / "images" / ("shot-" + std::to_string(i) + ".jpg"), std::ios::binary) << "jpeg";
  board::Board board;
  for (int i = 0; i < kDigestBoardItems; ++i) {
    board::BoardItem item;
    item.id = "item-" + std::to_string(i);
    item.kind = i % 2 ? "note" : "photo";
    if (i % 2 == 0) item.src = "shot-" + std::to_string(i / 2) + ".jpg";
    if (i % 7 == 0) item.status = "approved";
    board.items.push_back(std::move(item));
  }
  board::save_board(dir, board);
  nlohmann::json posts = nlohmann::json::array();
  for (int i = 0; i < kDigestPosts; ++i)
    posts.push_back({{"id", "post-" + std::to_string(i)}, {"project_id", kDigestProject},
                     {"date", "2026-05-01"}, {"platform", "ig_post"}, {"status", "draft"}});
  std::ofstream(dir / "planner.json", std::ios::binary) << posts.dump(2);

  types::ClientProfile profile;
  for (int i = 0; i < kDigestFacts; ++i) {
    types::ProfileFact f;
    f.key = "fact-" + std::to_string(i);
    f.value = "value of fact " + std::to_string(i);
    f.pinned = i % 3 == 0;
    profile.facts.push_back(std::move(f));
  }
  memory::save_profile(kDigestClient, profile);
  std::vector<types::MemoryItem> feed;
  for (int i = 0; i < kDigestMemories; ++i) {
    types::MemoryItem m;
    m.id = "00000000-0000-4000-8000-000000000000";
    m.client_id = kDigestClient;
    m.kind = "note";
    m.text = "memory text number " + std::to_string(i) + " about the brand's colours";
    m.created_at = "2026-01-01T00:00:" + std::to_string(10 + i % 50) + "Z";
    feed.push_back(std::move(m));
  }
  memory::write_memory_feed(kDigestClient, feed);

  workspace::NeighbourServices ws;
  ws.list_directions = [](const std::string&)
      -> workspace::Fallible<std::vector<workspace::DirectionSummary>> {
    std::vector<workspace::DirectionSummary> looks;
    for (int i = 0; i < kDigestLooks; ++i) looks.push_back({"Look " + std::to_string(i), 3});
    return looks;
  };
  workspace::install_neighbour_services(std::move(ws));
  done = true;
}

void BM_ProjectSectionDigest(benchmark::State& state) {
  bench_root();
  prepare_digest_project();
  for (auto _ : state) benchmark::DoNotOptimize(zorv::app::project_section_digest(kDigestProject));
}
BENCHMARK(BM_ProjectSectionDigest)->Unit(benchmark::kMillisecond);

void BM_ReadsTheDigestCannotAvoid(benchmark::State& state) {
  bench_root();
  prepare_digest_project();
  using namespace zorv;  // NOLINT(google-build-using-namespace)
  for (auto _ : state) {
    benchmark::DoNotOptimize(board::load_board(registry::project_dir_path(kDigestProject)));
    benchmark::DoNotOptimize(registry::list_project_assets(kDigestProject));
    benchmark::DoNotOptimize(planner::list("o1"));
    benchmark::DoNotOptimize(memory::load_profile(kDigestClient));
    benchmark::DoNotOptimize(memory::read_memory_feed(kDigestClient));
  }
}
BENCHMARK(BM_ReadsTheDigestCannotAvoid)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
