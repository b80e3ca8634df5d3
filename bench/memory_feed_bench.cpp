// The memory feed store on a feed of about 5 MiB (some 15,000 items), each beside the work it
// cannot do without:
// - write_memory_feed of the feed's list after 100 items of another writer landed on disk,
//   beside reading and parsing the file, serialising the list it ends with and write_atomic.
//   Target: at most 1.3 times that.
// - append_memory_item_silent of one item into the feed, beside append_jsonl_capped of the same
//   line into a file of the same size. Target: at most 1.2 times that.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.
// Run: build/release/memory_feed_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_root.hpp"

#include "core/ids.hpp"
#include "json/json.hpp"
#include "memory/feed.hpp"
#include "store/fsutil.hpp"
#include "types/memory_item.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)
using types::MemoryItem;

constexpr std::size_t kFeedBytes = 5 * 1024 * 1024 - 64 * 1024;
constexpr int kLanded = 100;

MemoryItem plausible_item(const std::string& entity, int i) {
  return MemoryItem{ids::uuid_v4(), entity, "p1", "lighting",
                    "Soft \"window\" light from the left, warm key at 3200K, item " +
                        std::to_string(i) + " of the brand's look",
                    std::nullopt, "2026-01-01T00:00:00.000+00:00"};
}

std::string text_of(const std::vector<MemoryItem>& items) {
  std::string text;
  for (const MemoryItem& item : items) text += json::to_compact(item) + "\n";
  return text;
}

struct Fixture {
  std::string entity;
  std::vector<MemoryItem> base;        // what the rewriting caller read
  std::vector<MemoryItem> with_landed;  // the base and the 100 items another writer appended
  std::string landed_text;
  fs::path path;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    out.entity = "bench-rewrite";
    std::size_t bytes = 0;
    for (int i = 0; bytes < kFeedBytes; ++i) {
      out.base.push_back(plausible_item(out.entity, i));
      bytes += json::to_compact(out.base.back()).size() + 1;
    }
    out.with_landed = out.base;
    for (int i = 0; i < kLanded; ++i) out.with_landed.push_back(plausible_item(out.entity, -i));
    out.landed_text = text_of(out.with_landed);
    out.path = memory::memory_feed_path_in(bench::bench_root(), out.entity);
    fs::create_directories(out.path.parent_path());
    return out;
  }();
  return f;
}

void BM_WriteMemoryFeed(benchmark::State& state) {
  const Fixture& f = fixture();
  memory::KnownIds known;
  for (const MemoryItem& item : f.base) known.insert(item.id);
  for (auto _ : state) {
    state.PauseTiming();
    if (!fsutil::write_atomic(f.path, f.landed_text)) std::abort();
    state.ResumeTiming();
    auto written =
        memory::write_memory_feed(f.entity, f.base, memory::FeedLockState::held(known), "bench");
    if (!written || written->size() != f.with_landed.size()) std::abort();
  }
}
BENCHMARK(BM_WriteMemoryFeed)->Unit(benchmark::kMillisecond);

void BM_ReadSerialiseWriteAtomic(benchmark::State& state) {
  const Fixture& f = fixture();
  const fs::path path = f.path.parent_path() / "plain.jsonl";
  for (auto _ : state) {
    state.PauseTiming();
    if (!fsutil::write_atomic(path, f.landed_text)) std::abort();
    state.ResumeTiming();
    auto items = memory::read_memory_feed_at(path);
    if (!items || items->size() != f.with_landed.size()) std::abort();
    if (!fsutil::write_atomic(path, text_of(*items))) std::abort();
  }
}
BENCHMARK(BM_ReadSerialiseWriteAtomic)->Unit(benchmark::kMillisecond);

// Both files start at the fixture's size and grow by one line per iteration; the feed is
// trimmed to 4 MiB once it reaches the cap (about once per 5,000 appends), the plain file
// rotated.
void BM_AppendMemoryItemSilent(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string entity = "bench-append";
  if (!fsutil::write_atomic(memory::memory_feed_path_in(bench::bench_root(), entity), f.landed_text))
    std::abort();
  const MemoryItem item = plausible_item(entity, 1);
  for (auto _ : state) {
    if (!memory::append_memory_item_silent(entity, item)) std::abort();
  }
}
BENCHMARK(BM_AppendMemoryItemSilent)->Unit(benchmark::kMicrosecond);

void BM_AppendJsonlCapped(benchmark::State& state) {
  const Fixture& f = fixture();
  const fs::path path = bench::bench_root() / "plain-append.jsonl";
  if (!fsutil::write_atomic(path, f.landed_text)) std::abort();
  const std::string line = json::to_compact(plausible_item("bench-append", 1));
  for (auto _ : state) {
    if (!fsutil::append_jsonl_capped(path, line, memory::kFeedCapBytes, memory::kFeedBackups))
      std::abort();
  }
}
BENCHMARK(BM_AppendJsonlCapped)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
