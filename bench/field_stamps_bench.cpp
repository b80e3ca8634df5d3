// Field stamps, each beside the work it cannot do without:
// - try_stamp_outgoing_global of a 15-field payload against a store of 20,000 entities with
//   15 fields each, beside load_unlocked + save_unlocked of that store. Target: at most 1.2
//   times the load and save.
// - merge_incoming of a talent with 500 holds (each with its hold stamp) against 500 local
//   holds, beside json::dump_compact of every entry of both arrays. Target: at most 2 times
//   the dumps.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.
// Run: build/release/field_stamps_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"

#include "json/json.hpp"
#include "registry/neighbours.hpp"
#include "sync/field_stamps.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)
using Json = nlohmann::json;
namespace stamps = sync::field_stamps;

constexpr int kEntities = 20'000;
constexpr int kFields = 15;
constexpr int kHolds = 500;

std::string field_name(int f) { return "field_" + std::to_string(f); }

// The payload of entity 0 at `round`: every field a short text that changes with the round.
Json payload_of(int round) {
  Json p = Json::object();
  for (int f = 0; f < kFields; ++f) {
    p[field_name(f)] = "value " + std::to_string(f) + " of round " + std::to_string(round);
  }
  return p;
}

void prepare_store() {
  static const bool done = [] {
    (void)bench::bench_root();
    stamps::StampStore store;
    for (int e = 0; e < kEntities; ++e) {
      stamps::FieldMap& fields = store.entities["project:p" + std::to_string(e)];
      for (int f = 0; f < kFields; ++f) {
        fields[field_name(f)] = stamps::FieldStamp{"2026-01-01T00:00:00.123+00:00",
                                                   "\"value " + std::to_string(f) + "\"", f % 2 == 0};
      }
    }
    auto lock = registry::neighbours().stamps->lock_store();
    stamps::save_unlocked(store);
    return true;
  }();
  (void)done;
}

void BM_TryStampOutgoingGlobal(benchmark::State& state) {
  prepare_store();
  int round = 0;
  for (auto _ : state) {
    Json payload = payload_of(++round);
    stamps::try_stamp_outgoing_global("project", "p0", payload);
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_TryStampOutgoingGlobal)->Unit(benchmark::kMillisecond);

void BM_LoadAndSaveStore(benchmark::State& state) {
  prepare_store();
  for (auto _ : state) {
    auto lock = registry::neighbours().stamps->lock_store();
    stamps::StampStore store = stamps::load_unlocked();
    stamps::save_unlocked(store);
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_LoadAndSaveStore)->Unit(benchmark::kMillisecond);

Json holds_of(const char* state_text) {
  Json holds = Json::array();
  for (int h = 0; h < kHolds; ++h) {
    holds.push_back(Json{{"project_id", "project-" + std::to_string(h)},
                         {"from", "2026-" + std::to_string(1 + h % 12) + "-01"},
                         {"to", "2026-12-31"},
                         {"state", state_text}});
  }
  return holds;
}

struct HoldMerge {
  stamps::StampStore store;
  Json local;
  Json incoming;
};

const HoldMerge& hold_merge() {
  static const HoldMerge m = [] {
    HoldMerge out;
    out.local = Json{{"id", "t1"}, {"name", "Ada"}, {"holds", holds_of("pencilled")}};
    out.incoming = Json{{"id", "t1"}, {"name", "Ada"}, {"holds", holds_of("confirmed")}};
    Json times = Json::object();
    stamps::FieldMap& fields = out.store.entities["talent:t1"];
    for (const Json& entry : out.local["holds"]) {
      const std::string key = "holds." + entry["project_id"].get<std::string>();
      fields[key] = stamps::FieldStamp{"2026-01-01T00:00:00+00:00", json::dump_compact(entry), true};
      times[key] = "2026-01-02T00:00:00+00:00";
    }
    out.incoming["_stamps"] = times;
    return out;
  }();
  return m;
}

// Every pulled hold is newer than its local stamp, as on the first pull after both sides edited:
// each merge starts from the same stored stamps, and is handed its own copy of the payload as the
// registry apply hands over the copy it makes of each change (the copies are not timed).
void BM_MergeTalentHolds(benchmark::State& state) {
  const HoldMerge& m = hold_merge();
  for (auto _ : state) {
    state.PauseTiming();
    stamps::StampStore store = m.store;
    Json incoming = m.incoming;
    state.ResumeTiming();
    stamps::StampMerge merged = stamps::merge_incoming(store, "talent", "t1", &m.local,
                                                       std::move(incoming),
                                                       "2026-05-01T00:00:00+00:00");
    benchmark::DoNotOptimize(merged);
    state.PauseTiming();
    store = {};
    merged = {};
    incoming = {};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MergeTalentHolds)->Unit(benchmark::kMicrosecond);

void BM_DumpHoldEntries(benchmark::State& state) {
  const HoldMerge& m = hold_merge();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const Json& entry : m.local["holds"]) bytes += json::dump_compact(entry).size();
    for (const Json& entry : m.incoming["holds"]) bytes += json::dump_compact(entry).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_DumpHoldEntries)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
