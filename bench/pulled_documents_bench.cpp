// Pulled documents, each against its floor measured in the same run:
// - a pulled board of the 4 MB, 5,000-item benchmark board over the same local board, against
//   parsing its text plus save_with_backup of the same bytes (goal: at most 2x);
// - detect_mentions of 5,000 pulled comments against 5,000 stored, against reading the pulled
//   comments document (goal: at most 1.5x);
// - a page of 200 pulled "board" upserts of small boards (replay checks included) beside a
//   20 MiB outbox of other boards, against the same page with an empty outbox (goal: at most 1.5x).
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "bench_signed_in.hpp"
#include "board_fixture.hpp"
#include "outbox_fixture.hpp"

#include "board/board.hpp"
#include "json/json.hpp"
#include "registry/comments.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "sync/batch_apply.hpp"
#include "sync/guest_feedback.hpp"
#include "sync/pulled_documents.hpp"
#include "sync/services.hpp"
#include "sync/session.hpp"
#include "workspace/paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;
using Json = nlohmann::json;

constexpr int kPageProjects = 200;

void prepare() {
  static const bool ready = [] {
    if (!bench::sign_in_bench_root()) std::abort();
    registry::set_neighbours(sync::registry_services());
    (void)sync::set_pulled_appliers(sync::pulled_store_appliers());
    types::Registry r;
    types::Org org;
    org.id = "w1";
    org.name = "Bench";
    org.created_at = "2026-01-01T00:00:00+00:00";
    r.orgs = {org};
    for (int i = -1; i < kPageProjects; ++i) {
      types::Project p;
      p.id = i < 0 ? "big" : "page-" + std::to_string(i);
      p.title = p.id;
      p.status = "Active";
      p.created_at = org.created_at;
      p.updated_at = org.created_at;
      p.org_id = "w1";
      r.projects.push_back(p);
    }
    registry::save_registry_unchecked(r);
    return true;
  }();
  (void)ready;
}

sync_receipts::Scope scope_of(std::string_view ws) {
  return sync_receipts::Scope::create(sync::config().value().base_url, identity::current_user().id,
                                      ws)
      .value();
}

sync::Applied apply(const std::vector<sync::RemoteChange>& batch) {
  const registry::RegistryOwnership owned = registry::lock_registry_ownership();
  auto write = account_boundary::begin_current_write();
  const sync::ReplayOrigin origin(scope_of("w1"), 0);
  return sync::apply_batch_owned("w1", batch, origin);
}

// ---- a large pulled board ---------------------------------------------------------------------

struct BigBoard {
  std::string text;  // pretty, as the store writes it
  Json payload;
  fs::path file;
};

const BigBoard& big_board() {
  static const BigBoard b = [] {
    prepare();
    BigBoard out;
    out.text = json::to_pretty(bench::bench_board());
    out.payload = Json::parse(out.text);
    const fs::path dir = workspace::project_dir_path("big");
    fs::create_directories(dir);
    out.file = board::board_path(dir);
    return out;
  }();
  return b;
}

void BM_PulledBoard5000Items(benchmark::State& state) {
  const BigBoard& b = big_board();
  // Made once: the pull hands over changes it has already read.
  const std::vector<sync::RemoteChange> batch = {
      {1, "w1", "board", "big", "upsert", b.payload, "u2", "Other"}};
  for (auto _ : state) {
    state.PauseTiming();
    if (!fsutil::write_atomic(b.file, b.text)) std::abort();
    state.ResumeTiming();
    const sync::Applied applied = apply(batch);
    if (applied.total != 1) {
      state.SkipWithError("board not applied");
      break;
    }
  }
}
BENCHMARK(BM_PulledBoard5000Items)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ParseBoardAndSaveWithBackupFloor(benchmark::State& state) {
  const BigBoard& b = big_board();
  for (auto _ : state) {
    state.PauseTiming();
    if (!fsutil::write_atomic(b.file, b.text)) std::abort();
    state.ResumeTiming();
    auto board = board::read_board(b.text);
    benchmark::DoNotOptimize(board->items.size());
    if (!fsutil::save_with_backup(b.file, b.text)) std::abort();
  }
}
BENCHMARK(BM_ParseBoardAndSaveWithBackupFloor)->UseRealTime()->Unit(benchmark::kMillisecond);


// ---- mentions of a large pulled comment set ----------------------------------------------------

struct CommentSets {
  std::vector<registry::comments::Comment> stored;
  std::string pulled_text;
};

const CommentSets& comment_sets() {
  static const CommentSets sets = [] {
    CommentSets s;
    Json pulled = Json::array();
    for (int i = 0; i < 10000; ++i) {
      const std::string text = i % 50 == 0 ? "@bench have a look at this take, " + std::to_string(i)
                                            : "The light on the left is a bit hot, frame " +
                                                  std::to_string(i) + " works (Ana, Björn).";
      Json c = {{"id", "c" + std::to_string(i)}, {"user_id", "u" + std::to_string(i % 7)},
                {"user_name", "Teammate"},      {"target_type", "asset"},
                {"target_id", "a.png"},         {"text", text},
                {"timestamp", "2026-01-01T00:00:00Z"}};
      if (i < 5000) {
        s.stored.push_back(
            registry::comments::read(Json{{"comments", Json::array({c})}}.dump())->comments[0]);
      } else {
        pulled.push_back(c);
      }
    }
    s.pulled_text = Json{{"comments", pulled}}.dump(2);
    return s;
  }();
  return sets;
}

void BM_DetectMentions5000Over5000(benchmark::State& state) {
  const CommentSets& s = comment_sets();
  const auto pulled = registry::comments::read(s.pulled_text).value();
  for (auto _ : state) {
    const auto found = sync::guest_feedback::detect_mentions(s.stored, pulled.comments, "u-bench", "Bench");
    benchmark::DoNotOptimize(found.size());
  }
}
BENCHMARK(BM_DetectMentions5000Over5000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadPulledCommentsFloor(benchmark::State& state) {
  const CommentSets& s = comment_sets();
  for (auto _ : state) {
    auto read = registry::comments::read(s.pulled_text);
    benchmark::DoNotOptimize(read->comments.size());
  }
}
BENCHMARK(BM_ReadPulledCommentsFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- a page of board upserts beside a large outbox ---------------------------------------------

std::vector<sync::RemoteChange> board_page(std::int64_t first_seq) {
  std::vector<sync::RemoteChange> page;
  const Json payload = {{"items", Json::array({{{"id", "n1"}, {"kind", "note"}, {"x", 0}, {"y", 0},
                                                {"w", 100}, {"h", 80}, {"z", 0}, {"text", "pulled"}}})},
                       {"updated_at", "2026-03-01T00:00:00Z"}};
  for (int i = 0; i < kPageProjects; ++i)
    page.push_back({first_seq + i, "w1", "board", "page-" + std::to_string(i), "upsert", payload,
                    "u2", "Other"});
  return page;
}

void page_with_outbox(benchmark::State& state, bool big_outbox) {
  prepare();
  const fs::path live = sync::sync_dir().value() / "w1.outbox.jsonl";
  std::error_code ec;
  fs::remove(live, ec);
  if (big_outbox && !fsutil::write_atomic(live, bench::board_outbox_text(std::size_t{20} << 20)))
    std::abort();
  std::int64_t seq = 1'000'000;
  for (auto _ : state) {
    // One batch per change, as the pull hands over document changes.
    const std::vector<sync::RemoteChange> page = board_page(seq);
    seq += kPageProjects;
    // The page's one replay origin, as the pull keeps it.
    const sync::ReplayOrigin origin(scope_of("w1"), 0);
    std::uint32_t total = 0;
    for (const sync::RemoteChange& c : page) {
      const registry::RegistryOwnership owned = registry::lock_registry_ownership();
      auto write = account_boundary::begin_current_write();
      total += sync::apply_batch_owned("w1", std::span(&c, 1), origin).total;
    }
    if (total != kPageProjects) {
      state.SkipWithError("page not applied");
      break;
    }
  }
  fs::remove(live, ec);
}

void BM_BoardPage200Beside20MiBOutbox(benchmark::State& state) { page_with_outbox(state, true); }
BENCHMARK(BM_BoardPage200Beside20MiBOutbox)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BoardPage200EmptyOutboxFloor(benchmark::State& state) { page_with_outbox(state, false); }
BENCHMARK(BM_BoardPage200EmptyOutboxFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
