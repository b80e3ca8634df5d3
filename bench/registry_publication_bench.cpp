// Registry rows on their way to the outbox, each beside the work it cannot do without:
// - one registry upsert (the row stamped, its outbox line, its intent published) with a stamp
//   store of 20,000 entities with 15 fields each, beside load_unlocked + save_unlocked of that
//   store. Target: at most 1.3 times the load and save.
// - prepare of a save that changes one row of 10,000 projects, 5,000 clients and 2,000 talent,
//   beside save_registry_unchecked of that registry. Target: at most 1.5 times the save. A
//   prepare that looks each row up by scanning its list (row by row, as written down first) runs
//   beside both.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.
// Run: build/release/registry_publication_bench --benchmark_repetitions=5
//      --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "big_registry.hpp"
#include "bench_root.hpp"

#include "account/account_transitions.hpp"
#include "account/secret_store.hpp"
#include "core/error.hpp"
#include "json/json.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "store/fsutil.hpp"
#include "sync/config.hpp"
#include "sync/field_stamps.hpp"
#include "sync/registry_intent.hpp"
#include "sync/registry_publication.hpp"
#include "sync/services.hpp"
#include "workspace/settings_store.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)
using Json = nlohmann::json;
namespace stamps = sync::field_stamps;
namespace intent = sync_registry_intent;

constexpr int kEntities = 20'000;
constexpr int kFields = 15;

void fail(const std::string& what) {
  std::fprintf(stderr, "registry_publication_bench: %s\n", what.c_str());
  std::abort();
}

// A data root signed in to sync (no server answers: nothing here pushes), with sync's services
// of the project store.
void sign_in() {
  static const bool done = [] {
    (void)bench::bench_root();
    registry::set_neighbours(sync::registry_services());
    workspace::install_settings_services();
    if (!workspace::update_settings([](types::Settings& s) {
          s.sync_server_url = "http://127.0.0.1:9";
          s.zorv_server_url = "http://127.0.0.1:9";
        })) {
      fail("settings not written");
    }
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const nlohmann::ordered_json session = {{"token", "bench-token"},
                                            {"user_id", "u-bench"},
                                            {"expires_at", (now + std::chrono::hours(24)).count()}};
    if (!account::set_secret_ns_in(fsutil::data_root(), account::kWorkspaceNamespace,
                                   account::kSessionAccount, session.dump())) {
      fail("session not stored");
    }
    if (!sync::config()) fail("sync is not configured");
    return true;
  }();
  (void)done;
}

// ---- one upsert against a large stamp store ---------------------------------------------------

types::Project upsert_row() {
  types::Project p;
  p.id = "p0";
  p.title = "Campaign shoot";
  p.org_id = "w1";
  p.client_id = "c1";
  p.talent_ids = {"t1", "t2"};
  p.cover = "cover.jpg";
  p.status = "Active";
  p.created_at = "2025-03-01T09:30:00.5+00:00";
  p.updated_at = "2025-04-10T12:00:00+00:00";
  return p;
}

types::Registry upsert_registry() {
  types::Registry r;
  r.orgs.push_back(types::Org{"w1", "Studio", "2025-01-01T00:00:00+00:00", std::nullopt});
  r.projects.push_back(upsert_row());
  return r;
}

void prepare_upsert() {
  static const bool done = [] {
    sign_in();
    stamps::StampStore store;
    for (int e = 0; e < kEntities; ++e) {
      stamps::FieldMap& fields = store.entities["project:p" + std::to_string(e)];
      for (int f = 0; f < kFields; ++f) {
        fields["field_" + std::to_string(f)] = stamps::FieldStamp{
            "2026-01-01T00:00:00.123+00:00", "\"value " + std::to_string(f) + "\"", f % 2 == 0};
      }
    }
    auto lock = registry::neighbours().stamps->lock_store();
    stamps::save_unlocked(store);
    return true;
  }();
  (void)done;
}

// Each round the row has an intent to publish, as after its save (written untimed). The case
// writes its own small registry first: the prepare cases leave a large one.
void BM_RegistryUpsert(benchmark::State& state) {
  prepare_upsert();
  registry::save_registry_unchecked(upsert_registry());
  const types::Project row = upsert_row();
  const intent::Intent pending{"w1", "project", "p0", json::to_value(row)};
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::lock_guard lock(intent::journal_mutex());
      intent::write_intents({pending});
    }
    state.ResumeTiming();
    if (!sync::enqueue_project_upsert_fallible(row)) fail("the upsert was not queued");
  }
}
BENCHMARK(BM_RegistryUpsert)->Unit(benchmark::kMillisecond);

void BM_LoadAndSaveStampStore(benchmark::State& state) {
  prepare_upsert();
  for (auto _ : state) {
    auto lock = registry::neighbours().stamps->lock_store();
    stamps::StampStore store = stamps::load_unlocked();
    stamps::save_unlocked(store);
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_LoadAndSaveStampStore)->Unit(benchmark::kMillisecond);

// ---- prepare of a large save that changes one row ---------------------------------------------

struct Save {
  types::Registry current;
  types::Registry next;
  int round = 0;
  // The next registry of this round: one project renamed.
  const types::Registry& changed() {
    next.projects[5000].title = "Renamed " + std::to_string(++round);
    return next;
  }
};

Save& large_save() {
  static Save s = [] {
    sign_in();
    Save out;
    out.current =
        bench::big_registry({.projects = 10000, .clients = 5000, .talent = 2000, .orgs = 5});
    out.next = out.current;
    return out;
  }();
  return s;
}

void BM_Prepare(benchmark::State& state) {
  Save& s = large_save();
  for (auto _ : state) intent::prepare(s.current, s.changed());
}
BENCHMARK(BM_Prepare)->Unit(benchmark::kMillisecond);

// The same journal, each row of the next registry looked up by a scan of the current list.
void prepare_by_scan(const types::Registry& current, const types::Registry& next) {
  std::lock_guard lock(intent::journal_mutex());
  std::vector<intent::Intent> intents =
      intent::committed(intent::read_intents_at(intent::journal_path()), current);
  const std::pair<const char*, Json> lists[] = {{"workspace", json::to_value(next.orgs)},
                                                {"client", json::to_value(next.clients)},
                                                {"project", json::to_value(next.projects)},
                                                {"talent", json::to_value(next.talents)}};
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& [kind, rows] : lists) {
    for (const Json& row : rows) {
      const auto id = row.find("id");
      if (id == row.end() || !id->is_string()) fail("invalid registry entity id");
      const std::string& entity_id = id->get_ref<const std::string&>();
      if (!seen.emplace(kind, entity_id).second) fail("duplicate registry entity identity");
      const std::optional<Json> before = intent::entity_value(current, kind, entity_id);
      const std::optional<std::string> owner = intent::owner(kind, row);
      if (!owner) continue;
      if (before) {
        if (json::json_equal(*before, row)) continue;
        const std::optional<std::string> old_owner = intent::owner(kind, *before);
        if (old_owner && *old_owner != *owner) fail("registry intent cannot retarget");
      }
      intent::Intent in{*owner, kind, entity_id, row};
      intent::validate_intent(in);
      intents.push_back(std::move(in));
    }
  }
  intent::write_intents(intents);
}

void BM_PrepareByScan(benchmark::State& state) {
  Save& s = large_save();
  for (auto _ : state) prepare_by_scan(s.current, s.changed());
}
BENCHMARK(BM_PrepareByScan)->Unit(benchmark::kMillisecond);

void BM_SaveRegistryUnchecked(benchmark::State& state) {
  Save& s = large_save();
  for (auto _ : state) registry::save_registry_unchecked(s.changed());
}
BENCHMARK(BM_SaveRegistryUnchecked)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
