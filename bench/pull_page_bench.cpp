// apply_pull_response of a 2,000-change page of registry upserts (one batch, into a registry of
// 4,000 projects), against apply_batch_owned of the same batch alone under the same locks (goal:
// at most 1.3x). Both start from the same registry and stamps; the page also writes its cursor.
//
// A pull of 10,000 changes (project upserts, pages of 100) from a loopback server, whole pulls
// as the sync engine makes them (recovery passes, request, cursor), in a registry of 100 and of
// 10,000 projects, each with its folder: BM_PullOverHttp/<projects> against parsing and applying
// the same pages (BM_ParseAndApplyPages/<projects>; goal: at most 3x, and the same cost at both
// sizes beyond what the applying itself costs). BM_DocumentIntentPass/<projects> is the full
// project-document intent pass over the registry, which every pull used to run.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "bench_signed_in.hpp"
#include "big_registry.hpp"
#include "loopback_http.hpp"

#include "core/time.hpp"
#include "json/json.hpp"
#include "net/http.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/identity.hpp"
#include "sync/batch_apply.hpp"
#include "sync/config.hpp"
#include "sync/cursor.hpp"
#include "sync/doc_intent.hpp"
#include "sync/field_stamps.hpp"
#include "sync/pending_changes.hpp"
#include "sync/push.hpp"
#include "sync/receipts.hpp"
#include "sync/services.hpp"
#include "sync/tombstones.hpp"
#include "sync/wire.hpp"
#include "sync_engine/pull.hpp"
#include "workspace/paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;
using Json = nlohmann::json;

constexpr int kChanges = 2000;

struct PageData {
  types::Registry start;
  std::string workspace;
  std::vector<sync::RemoteChange> batch;
};

// Besides building the data, this signs in and sets the registry's neighbours, once per process.
// pull_data() calls it for that effect alone, so code that needs the services must go through one
// of the two.
const PageData& page_data() {
  static const PageData data = [] {
    if (!bench::sign_in_bench_root()) std::abort();
    registry::set_neighbours(sync::registry_services());
    PageData d;
    bench::RegistrySize size;
    // Twice as many projects as changes: with i * 2 below, the batch touches positions 0, 2, ...
    // 3,998 and leaves every other project alone.
    size.projects = 2 * kChanges;
    size.clients = 100;
    size.talent = 100;
    size.orgs = 1;
    d.start = bench::big_registry(size);
    d.workspace = d.start.orgs[0].id;
    for (int i = 0; i < kChanges; ++i) {
      types::Project p = d.start.projects[static_cast<std::size_t>(i * 2)];
      p.title = "Pulled " + std::to_string(i);
      Json payload = json::to_value(p);
      payload["_stamps"] = {{"title", "2027-01-01T00:00:00+00:00"}};
      d.batch.push_back({20'000 + i, d.workspace, "project", p.id, "upsert", payload, "u2", "Other"});
    }
    return d;
  }();
  return data;
}

// Returns the registry, the stamps and the cursor to the same start for both benchmarks. The
// cursor has to go as well, because apply_pull_response writes one and the next iteration would
// otherwise find it. Files that are not there are no error here.
void reset(const PageData& d) {
  registry::save_registry_unchecked(d.start);
  std::error_code ec;
  fs::remove(sync::field_stamps::store_path(), ec);
  fs::remove(sync::cursor_path(d.workspace).value(), ec);
}

void BM_ApplyBatchOwned2000Upserts(benchmark::State& state) {
  const PageData& d = page_data();
  const sync::SyncConfig config = sync::config().value();
  for (auto _ : state) {
    state.PauseTiming();
    reset(d);
    state.ResumeTiming();
    // The same order as a batch needs elsewhere: registry ownership first, then the account write,
    // released in reverse at the end of the iteration and inside the timing.
    const registry::RegistryOwnership owned = registry::lock_registry_ownership();
    auto write = account_boundary::begin_write(config.account_generation);
    const sync::ReplayOrigin origin(
        sync_receipts::Scope::create(config.base_url, identity::current_user().id, d.workspace).value(), 0);
    // A smaller total means that changes were skipped, which would make the time look better than
    // it is.
    if (sync::apply_batch_owned(d.workspace, d.batch, origin).total != kChanges) {
      state.SkipWithError("batch not applied");
      break;
    }
  }
}
BENCHMARK(BM_ApplyBatchOwned2000Upserts)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ApplyPullResponse2000Upserts(benchmark::State& state) {
  const PageData& d = page_data();
  const sync::SyncConfig config = sync::config().value();
  const http::Client client(sync::sync_client_options());
  for (auto _ : state) {
    state.PauseTiming();
    reset(d);
    sync::PullResponse response;
    // The response is moved into the call below, so each iteration needs its own copy of the
    // batch. Copying is done while the timer is paused.
    response.changes = d.batch;
    // The cursor is the sequence of the last change, 20,000 + 1,999 = 21,999.
    response.cursor = d.batch.back().seq;
    state.ResumeTiming();
    const auto applied = sync_engine::apply_pull_response(config, client, d.workspace, 1,
                                                          std::move(response));
    if (!applied || applied->total != kChanges) {
      state.SkipWithError(applied ? "page not applied" : applied.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_ApplyPullResponse2000Upserts)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- whole pulls ------------------------------------------------------------------------------

constexpr int kPulled = 10000;
// Also the number of distinct projects a pull touches, since each page upserts the first 100. A
// registry passed to pull_data() must hold at least that many projects.
constexpr int kPerPage = 100;

// One fixture per registry size. The pages are kept as serialised text, so the HTTP and the
// parse-only benchmarks read identical bytes.
struct PullData {
  types::Registry start;
  std::string workspace;
  std::vector<std::string> pages;  // the body of each page, by page number
};

// Builds the fixture for a size on first use and keeps it. The returned reference stays valid when
// another size is added later, because a std::map does not move its elements.
const PullData& pull_data(int projects) {
  static std::map<int, PullData> all;
  auto found = all.find(projects);
  if (found != all.end()) return found->second;
  (void)page_data();  // signed in, with the sync services
  PullData d;
  bench::RegistrySize size;
  size.projects = projects;
  size.clients = 10;
  size.talent = 10;
  size.orgs = 1;
  d.start = bench::big_registry(size);
  d.workspace = d.start.orgs[0].id;
  for (const types::Project& p : d.start.projects) {
    // Gives each project a folder on disk, so that work which looks at project folders grows with
    // the registry size.
    fs::create_directories(workspace::project_dir_path(p.id) / "images");
  }
  for (int page = 0; page < kPulled / kPerPage; ++page) {
    sync::PullResponse r;
    for (int k = 0; k < kPerPage; ++k) {
      // Sequences start at 1 and run on across pages: page 0 holds 1 to 100, page 99 holds 9,901
      // to 10,000. page_body() relies on this to find a page from a cursor.
      const int seq = page * kPerPage + k + 1;
      // The same 100 projects return on each page, so a project is upserted 100 times in one pull,
      // each time with a new title.
      types::Project p = d.start.projects[static_cast<std::size_t>(k)];
      p.title = "Pulled " + std::to_string(seq);
      Json payload = json::to_value(p);
      char at[64];
      // Turns the sequence into a time of day, so that later changes carry later stamps. Sequence
      // 10,000 becomes 02:46:40: 10,000 / 3,600 = 2, 166 % 60 = 46 and 10,000 % 60 = 40.
      std::snprintf(at, sizeof at, "2027-01-01T%02d:%02d:%02d+00:00", seq / 3600, seq / 60 % 60,
                    seq % 60);
      payload["_stamps"] = {{"title", at}};
      r.changes.push_back({seq, d.workspace, "project", p.id, "upsert", payload, "u2", "Other"});
    }
    r.cursor = r.changes.back().seq;
    d.pages.push_back(json::to_compact(r));
  }
  return all.emplace(projects, std::move(d)).first->second;
}

// Clears the cursor as well as the registry and the stamps, so that the next pull starts again
// from the first page. The project folders are left in place.
void reset_pull(const PullData& d) {
  registry::save_registry_unchecked(d.start);
  std::error_code ec;
  fs::remove(sync::field_stamps::store_path(), ec);
  fs::remove(sync::cursor_path(d.workspace).value(), ec);
}

// Maps a cursor to the page after it: since 0 gives page 0, since 100 gives page 1 with sequences
// 101 to 200. At 10,000 the index is 100, past the last page, and the reply has no changes and
// returns the same cursor. A cursor that is not a multiple of 100 gets that empty reply too.
std::string page_body(const PullData& d, std::int64_t since) {
  const std::int64_t page = since / kPerPage;
  if (since % kPerPage == 0 && page < static_cast<std::int64_t>(d.pages.size())) {
    return d.pages[static_cast<std::size_t>(page)];
  }
  return R"({"changes":[],"cursor":)" + std::to_string(since) + "}";
}

// `graves` tombstones of rows the pull does not name, standing in the workspace.
void stand_tombstones(const PullData& d, int graves) {
  std::error_code ec;
  // Removed even when no tombstones are wanted, so that a run without them does not inherit those
  // of an earlier run.
  fs::remove(sync::tombstones::tombstones_path(d.workspace), ec);
  if (graves == 0) return;
  sync::tombstones::TombstoneSet set;
  const std::string now = timefmt::now_rfc3339();
  for (int i = 0; i < graves; ++i) {
    // Alternates the two types: gone-0 is a project, gone-1 a client.
    set.put({i % 2 ? "client" : "project", "gone-" + std::to_string(i),
             "2026-06-01T00:00:00+00:00", now});
  }
  sync::tombstones::save(d.workspace, set);
}

// Shared body of the HTTP benchmarks. Each iteration starts from reset files and pulls until the
// server has nothing left, with the cursor on disk carrying the position from one call to the
// next.
void pull_over_http(benchmark::State& state, int projects, int graves) {
  const PullData& d = pull_data(projects);
  bench::LoopbackHttp server;
  // The handler only reads the fixture, which lives until the process ends, so it needs no lock of
  // its own.
  server.server.Get("/pull", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(page_body(d, std::stoll(req.get_param_value("since"))), "application/json");
  });
  server.start();
  sync::SyncConfig config = sync::config().value();
  // The rest of the signed-in configuration is kept; only the address is pointed at the loopback
  // server, whose url is taken after start().
  config.base_url = server.url();
  const http::Client client(sync::sync_client_options());
  for (auto _ : state) {
    state.PauseTiming();
    reset_pull(d);
    stand_tombstones(d, graves);
    state.ResumeTiming();
    std::size_t total = 0;
    // Makes 101 calls: 100 that bring changes and a last one that finds the empty reply, as a pull
    // that has caught up does.
    for (int i = 0; i <= kPulled / kPerPage; ++i) {
      auto applied = sync_engine::pull_and_apply_with_reset(config, client, d.workspace, false);
      if (!applied) {
        state.SkipWithError(applied.error().message().c_str());
        // Returns instead of breaking, because a break would leave only the inner loop and the
        // total check below would then report a different error.
        return;
      }
      total += applied->total;
    }
    if (total != static_cast<std::size_t>(kPulled)) {
      state.SkipWithError(("applied " + std::to_string(total)).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kPulled);
}
void BM_PullOverHttp(benchmark::State& state) {
  pull_over_http(state, static_cast<int>(state.range(0)), 0);
}
BENCHMARK(BM_PullOverHttp)->Arg(100)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same pull of 10,000 changes at 100 projects with this many tombstones standing (goal: at
// most 1.1x BM_PullOverHttp/100).
void BM_PullOverHttpTombstones(benchmark::State& state) {
  pull_over_http(state, 100, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_PullOverHttpTombstones)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor for BM_PullOverHttp at the same size: the same page texts and the same reset, but no
// server and no request, with the position kept in a local variable.
void BM_ParseAndApplyPages(benchmark::State& state) {
  const PullData& d = pull_data(static_cast<int>(state.range(0)));
  const sync::SyncConfig config = sync::config().value();
  const http::Client client(sync::sync_client_options());
  for (auto _ : state) {
    state.PauseTiming();
    reset_pull(d);
    state.ResumeTiming();
    std::size_t total = 0;
    std::int64_t since = 0;
    for (const std::string& body : d.pages) {
      auto response = sync::read_pull_response(std::span(
          reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
      if (!response) {
        state.SkipWithError(response.error().message().c_str());
        return;
      }
      // Copied out before the response is moved into the call below; reading it afterwards would
      // use a moved-from object.
      const std::int64_t cursor = response->cursor;
      auto applied = sync_engine::apply_pull_response(config, client, d.workspace, since,
                                                      std::move(*response));
      if (!applied) {
        state.SkipWithError(applied.error().message().c_str());
        return;
      }
      total += applied->total;
      // Moves on only after the page was applied, so each page is applied with the cursor of the
      // one before it.
      since = cursor;
    }
    if (total != static_cast<std::size_t>(kPulled)) {
      state.SkipWithError(("applied " + std::to_string(total)).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kPulled);
}
BENCHMARK(BM_ParseAndApplyPages)->Arg(100)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DocumentIntentPass(benchmark::State& state) {
  const PullData& d = pull_data(static_cast<int>(state.range(0)));
  // Reset once, outside the loop, so repeated passes run over the registry as the earlier ones
  // left it.
  reset_pull(d);
  for (auto _ : state) {
    benchmark::DoNotOptimize(sync_doc_intent::reconcile_pending_at(account_boundary::generation()));
  }
}
BENCHMARK(BM_DocumentIntentPass)->Arg(100)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
