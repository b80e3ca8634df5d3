// The push side of sync, each against its floor measured in the same run:
// - persist_ack of 200 acknowledgements onto a receipts file of 500,000 sequences, against
//   reading the same file and write_atomic of its bytes (goal: at most 1.5x);
// - read_outbox_segment of a 20 MiB segment, against json::parse_value of each of its lines
//   (goal: at most 1.3x).
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "outbox_fixture.hpp"

#include "json/json.hpp"
#include "store/fsutil.hpp"
#include "sync/outbox.hpp"
#include "sync/push.hpp"
#include "sync/receipts.hpp"
#include "sync/session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;

constexpr std::string_view kServer = "https://sync.example.test";
constexpr std::int64_t kSequences = 500'000;
constexpr std::int64_t kEntities = 5'000;

// The receipts file of (kServer, u1, w1) with kSequences sequences, the last kEntities of them
// each the latest of its own entity.
const fs::path& receipts_file() {
  static const fs::path path = [] {
    (void)bench::bench_root();
    const auto where = sync_receipts::scope_path(kServer, "u1", "w1").value();
    sync_receipts::Record record;
    record.scope_sha256 = where.digest;
    for (std::int64_t s = 1; s <= kSequences; ++s) record.sequences.push_back(s);
    for (std::int64_t e = 0; e < kEntities; ++e)
      record.latest.push_back({kSequences - kEntities + 1 + e, "planned_post",
                               "e" + std::to_string(1'000'000 + e), "upsert"});
    std::sort(record.latest.begin(), record.latest.end(), [](const auto& a, const auto& b) {
      return a.entity_id < b.entity_id;
    });
    fs::create_directories(where.path.parent_path());
    if (!fsutil::write_atomic(where.path, json::to_compact(record))) std::abort();
    return where.path;
  }();
  return path;
}

std::int64_t g_next_seq = kSequences + 1;

void BM_PersistAck200(benchmark::State& state) {
  (void)receipts_file();
  for (auto _ : state) {
    std::vector<sync_receipts::Ack> acks;
    for (int i = 0; i < 200; ++i, ++g_next_seq)
      acks.push_back({g_next_seq, "planned_post", "e" + std::to_string(1'000'000 + i % kEntities),
                      "upsert"});
    if (auto r = sync_receipts::persist_ack(kServer, "u1", "w1", acks); !r) {
      state.SkipWithError(r.error().what());
      break;
    }
  }
}
BENCHMARK(BM_PersistAck200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadAndWriteAtomicFloor(benchmark::State& state) {
  const fs::path copy = receipts_file().parent_path() / "floor.json";
  for (auto _ : state) {
    auto bytes = fsutil::read_file_bytes(receipts_file());
    if (!bytes || !fsutil::write_atomic(copy, *bytes)) {
      state.SkipWithError("floor failed");
      break;
    }
  }
}
BENCHMARK(BM_ReadAndWriteAtomicFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

// A 20 MiB segment of ordinary changes (board-like payloads of about 1 KiB).
const fs::path& segment_file() {
  static const fs::path path = [] {
    (void)bench::bench_root();
    const fs::path p = sync::sync_dir().value() / "w1.outbox.sending";
    const std::string text = bench::board_outbox_text(std::size_t{20} << 20);
    if (!fsutil::write_atomic(p, text)) std::abort();
    return p;
  }();
  return path;
}

void BM_ReadOutboxSegment20MiB(benchmark::State& state) {
  (void)segment_file();
  for (auto _ : state) {
    auto changes = sync::read_outbox_segment("w1", segment_file());
    if (!changes) {
      state.SkipWithError(changes.error().what());
      break;
    }
    benchmark::DoNotOptimize(changes->size());
  }
}
BENCHMARK(BM_ReadOutboxSegment20MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ParseValueOfEachLineFloor(benchmark::State& state) {
  (void)segment_file();
  for (auto _ : state) {
    auto bytes = fsutil::read_file_bytes(segment_file());
    if (!bytes) {
      state.SkipWithError("read failed");
      break;
    }
    std::vector<nlohmann::json> values;
    std::string_view all(*bytes);
    for (std::size_t start = 0; start < all.size();) {
      const std::size_t cut = all.find('\n', start);
      const std::size_t stop = cut == std::string_view::npos ? all.size() : cut;
      if (stop > start) values.push_back(json::parse_value(all.substr(start, stop - start)).value());
      start = stop + 1;
    }
    benchmark::DoNotOptimize(values.size());
  }
}
BENCHMARK(BM_ParseValueOfEachLineFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
