// The queueing of a whole workspace for its first publication, against its floor measured in the
// same run: a workspace of 1,000 projects, each with a board of 50 items, 20 comments and one shot
// list, queued by queue_existing_org_state, against reading the same documents and try_enqueue of
// the same payloads (rows and documents). The outbox is removed between iterations, untimed.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "bench_signed_in.hpp"

#include "board/board.hpp"
#include "json/json.hpp"
#include "registry/comments.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "shotlist/store.hpp"
#include "store/fsutil.hpp"
#include "sync/bootstrap.hpp"
#include "sync/outbox.hpp"
#include "sync/services.hpp"
#include "types/shotlist.hpp"
#include "workspace/paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;
using nlohmann::json;

// Sizes the fixture and the item counts alike: at three documents a project, 1,000 projects make
// 3,000 files.
constexpr int kProjects = 1000;

// Fills one project's folder with the three documents that the floor benchmark reads back per
// project: the board, the comments and the shot lists. Only the project id differs between
// projects; item, comment and shot list ids repeat, so they are unique only within a project.
void write_documents(const std::string& project_id) {
  const fs::path dir = workspace::project_dir_path(project_id);
  fs::create_directories(dir);
  types::Board board;
  board.version = 1;
  board.updated_at = "2026-05-01T12:00:00.000Z";
  for (int i = 0; i < 50; ++i) {
    types::BoardItem item;
    item.id = "item-" + std::to_string(i);
    item.kind = "note";
    item.text = "A note of some length on the board, number " + std::to_string(i);
    item.x = static_cast<float>(i) * 10.0f;
    item.w = 180.0f;
    item.h = 120.0f;
    board.items.push_back(item);
  }
  (void)fsutil::write_atomic(board::board_path(dir), ::zorv::json::to_pretty(board));
  json comments = json::array();
  for (int i = 0; i < 20; ++i) {
    comments.push_back({{"id", "c" + std::to_string(i)}, {"user_id", "u-bench"},
                        {"user_name", "Bench"}, {"target_type", "project"},
                        {"target_id", project_id}, {"text", "A remark on the cut " + std::to_string(i)},
                        {"resolved", false}, {"timestamp", "2026-05-01T12:00:00+00:00"}});
  }
  (void)fsutil::write_atomic(dir / "comments.json", json{{"comments", comments}}.dump(2));
  // A single list, wrapped in a vector when written because the file holds an array of shot lists.
  types::Shotlist list;
  list.id = "s1";
  list.title = "Day 1";
  (void)fsutil::write_atomic(dir / "shotlists.json",
                             ::zorv::json::to_pretty(std::vector<types::Shotlist>{list}));
}

// Builds the workspace on the first call and hands the same registry to both benchmarks, whichever
// runs first. Each calls it ahead of its loop, so the setup is never timed. The sign-in and the
// neighbours are set before the first document is written.
const types::Registry& prepared() {
  static const types::Registry reg = [] {
    if (!zorv::bench::sign_in_bench_root()) std::abort();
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
      write_documents(p.id);
    }
    registry::save_registry_unchecked(r);
    // Both benchmarks work from the registry as read back from the store, not from the values
    // built above.
    return registry::load_registry();
  }();
  return reg;
}

// Gives each iteration an outbox with nothing left from the one before. The clock runs again on
// return, so whatever follows the call is measured.
void drop_outbox(benchmark::State& state) {
  state.PauseTiming();
  std::error_code ec;
  // With the error code overload a failed removal does not throw, and a file that does not exist
  // yet is no error.
  fs::remove(sync::outbox_path("w1").value(), ec);
  state.ResumeTiming();
}

void BM_QueueExistingOrgState(benchmark::State& state) {
  const types::Registry& reg = prepared();
  for (auto _ : state) {
    drop_outbox(state);
    // Taken after the clock has resumed, so its cost is part of the figure; held to the end of the
    // iteration.
    const registry::RegistryOwnership ownership = registry::lock_registry_ownership();
    if (auto r = sync::queue_existing_org_state(reg, reg.orgs.front()); !r) {
      state.SkipWithError(r.error().what());
      break;
    }
  }
  // Counted in projects, as in the floor benchmark, so the two items-per-second rates compare
  // directly.
  state.SetItemsProcessed(state.iterations() * kProjects);
}
// Wall time, so that waiting on the disk counts as well as CPU time.
BENCHMARK(BM_QueueExistingOrgState)->UseRealTime()->Unit(benchmark::kMillisecond);

// Turns a failed enqueue into an exception, so that one handler around the whole pass below can
// end the benchmark.
void enqueue_or_throw(std::string_view type, std::string_view id, json payload) {
  auto r = sync::try_enqueue("w1", type, id, "upsert", std::move(payload), "s");
  if (!r) throw std::move(r.error());
}

// The same payloads queued by hand: one for the workspace and four for each project, 4,001
// enqueues an iteration.
void BM_ReadAndEnqueueFloor(benchmark::State& state) {
  const types::Registry& reg = prepared();
  for (auto _ : state) {
    drop_outbox(state);
    try {
      enqueue_or_throw("workspace", "w1", ::zorv::json::to_value(reg.orgs.front()));
      for (const types::Project& p : reg.projects) {
        enqueue_or_throw("project", p.id, ::zorv::json::to_value(p));
        const auto comments = registry::comments::load(p.id);
        json list = json::array();
        for (const auto& c : comments.comments) {
          // Each comment goes through its text form and is parsed again, 20 times a project, and
          // this is timed too.
          list.push_back(json::parse(registry::comments::to_json_text(c)));
        }
        enqueue_or_throw("comments", p.id, json{{"comments", std::move(list)}});
        enqueue_or_throw("board", p.id, ::zorv::json::to_value(board::peek_board(p.id)));
        enqueue_or_throw("shotlists", p.id, ::zorv::json::to_value(shotlist::load(p.id)));
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kProjects);
}
BENCHMARK(BM_ReadAndEnqueueFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
