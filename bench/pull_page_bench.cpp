// apply_pull_response of a 2,000-change page of registry upserts (one batch, into a registry of
// 4,000 projects), against apply_batch_owned of the same batch alone under the same locks (goal:
// at most 1.3x). Both start from the same registry and stamps; the page also writes its cursor.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "bench_signed_in.hpp"
#include "big_registry.hpp"

#include "json/json.hpp"
#include "net/http.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/identity.hpp"
#include "sync/batch_apply.hpp"
#include "sync/config.hpp"
#include "sync/cursor.hpp"
#include "sync/field_stamps.hpp"
#include "sync/pending_changes.hpp"
#include "sync/push.hpp"
#include "sync/receipts.hpp"
#include "sync/services.hpp"
#include "sync/wire.hpp"
#include "sync_engine/pull.hpp"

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

const PageData& page_data() {
  static const PageData data = [] {
    if (!bench::sign_in_bench_root()) std::abort();
    registry::set_neighbours(sync::registry_services());
    PageData d;
    bench::RegistrySize size;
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
    const registry::RegistryOwnership owned = registry::lock_registry_ownership();
    auto write = account_boundary::begin_write(config.account_generation);
    const sync::ReplayOrigin origin(
        sync_receipts::Scope::create(config.base_url, identity::current_user().id, d.workspace).value(), 0);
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
    response.changes = d.batch;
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

}  // namespace

BENCHMARK_MAIN();
