// Project document intents, each against its floor measured in the same run:
// - persist of the 4 MB "Board records" board while signed in (intent, document, outbox line,
//   intent removed) against save_with_backup of the same bytes;
// - a recovery pass over 2,000 projects without intent files against one registry read plus
//   6,000 failed opens (three documents per project).
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "bench_signed_in.hpp"
#include "board_fixture.hpp"

#include "json/json.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "sync/doc_intent.hpp"
#include "sync/services.hpp"
#include "workspace/paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;
using zorv::bench::bench_root;

constexpr int kProjects = 2000;

// The bench root signed in, with kProjects projects of workspace w1, each with its folder and
// nothing waiting to be published (p0 takes the board, whose saves publish themselves).
bool prepared() {
  static const bool ok = [] {
    const bool signed_in = zorv::bench::sign_in_bench_root();
    registry::set_neighbours(sync::registry_services());
    types::Registry r;
    r.orgs.push_back(types::Org{"w1", "Studio", "2026-01-01T00:00:00+00:00", {}});
    for (int i = 0; i < kProjects; ++i) {
      types::Project p;
      p.id = "p" + std::to_string(i);
      p.title = "Project " + std::to_string(i);
      p.status = "Active";
      p.created_at = p.updated_at = "2026-01-01T00:00:00+00:00";
      p.org_id = "w1";
      r.projects.push_back(p);
      fs::create_directories(workspace::project_dir_path(p.id) / "images");
    }
    registry::save_registry_unchecked(r);
    return signed_in;
  }();
  return ok;
}

const std::string& board_text() {
  static const std::string text = json::to_pretty(zorv::bench::bench_board());
  return text;
}

void BM_PersistBoard(benchmark::State& state) {
  if (!prepared()) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    try {
      sync_doc_intent::persist("p0", "board", board_text());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(board_text().size()));
}
BENCHMARK(BM_PersistBoard)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same save as it was first written (persist_general: the bytes parsed into a tree for the
// intent and the outbox line), for comparison in the same run.
void BM_PersistBoardGeneral(benchmark::State& state) {
  if (!prepared()) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    try {
      sync_doc_intent::persist_general("p0", "board", board_text());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(board_text().size()));
}
BENCHMARK(BM_PersistBoardGeneral)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SaveWithBackupFloor(benchmark::State& state) {
  if (!prepared()) {
    state.SkipWithError("set-up failed");
    return;
  }
  const fs::path file = workspace::project_dir_path("p1") / "board.json";
  for (auto _ : state) {
    if (auto saved = fsutil::save_with_backup(file, board_text()); !saved) {
      state.SkipWithError(saved.error().what());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(board_text().size()));
}
BENCHMARK(BM_SaveWithBackupFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RecoveryPass(benchmark::State& state) {
  if (!prepared()) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(sync_doc_intent::reconcile_pending_at(account_boundary::generation()));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kProjects);
}
BENCHMARK(BM_RecoveryPass)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RegistryReadAndFailedOpensFloor(benchmark::State& state) {
  if (!prepared()) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::vector<std::string> missing;
  for (int i = 0; i < kProjects; ++i) {
    const fs::path dir = workspace::project_dir_path("p" + std::to_string(i));
    for (const char* kind : {"board", "comments", "shotlists"})
      missing.push_back((dir / (std::string(".sync-intent-") + kind + ".json")).string());
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry::load_registry());
    for (const std::string& path : missing) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      benchmark::DoNotOptimize(fd);
    }
  }
  state.SetItemsProcessed(state.iterations() * kProjects);
}
BENCHMARK(BM_RegistryReadAndFailedOpensFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
