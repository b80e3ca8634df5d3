// The write phase of a brand analysis (write_brand_batches: the feed read once, the duplicate
// tests, the appends and the profile's reconcile) with a batch of 300 new items against a feed of
// 10,000 items, beside what it cannot do without: read_memory_feed and 300 append_memory_item
// into the same feed. Target: at most 1.3 times that.
//
// Each iteration starts both from the same feed file and an empty profile (untimed).
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.
// Run: build/release/brand_write_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench_root.hpp"
#include "paired.hpp"

#include "brand_analyzer/analysis.hpp"
#include "core/ids.hpp"
#include "json/json.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "types/memory_item.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)
using types::MemoryItem;

constexpr int kFeedItems = 10'000;
constexpr int kBatchItems = 300;
constexpr std::string_view kEntity = "bench-brand";
constexpr std::array<std::string_view, 12> kKinds = {
    "lighting", "composition", "camera", "color_palette", "styling", "casting",
    "tone_of_voice", "messaging", "positioning", "do", "dont", "product_link"};

MemoryItem item(std::string_view kind, std::string text) {
  return MemoryItem{ids::short_id(), std::string(kEntity), "", std::string(kind), std::move(text),
                    std::string("brand_analysis"), "2026-01-01T00:00:00.000+00:00"};
}

struct Fixture {
  fs::path dir;
  std::string feed_text;
  std::vector<MemoryItem> batch;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    (void)zorv::bench::bench_root();
    out.dir = memory::client_dir(kEntity).value();
    fs::create_directories(out.dir);
    for (int i = 0; i < kFeedItems; ++i)
      out.feed_text += json::to_compact(item(kKinds[static_cast<std::size_t>(i) % kKinds.size()],
                                             "Stored observation " + std::to_string(i) +
                                                 ": soft window light from the left, warm key")) +
                       "\n";
    for (int i = 0; i < kBatchItems; ++i)
      out.batch.push_back(item(kKinds[static_cast<std::size_t>(i) % kKinds.size()],
                               "New observation " + std::to_string(i) +
                                   ": a low camera, a wide lens and the sea behind"));
    return out;
  }();
  return f;
}

void reset_files(const Fixture& f) {
  if (!fsutil::write_atomic(f.dir / memory::kMemoryFeedFile, f.feed_text)) std::abort();
  std::error_code ec;
  fs::remove(f.dir / memory::kProfileFile, ec);
}

void BM_BrandWritePhase(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::uint64_t generation = account_boundary::generation();
  zorv::bench::run_paired(
      state,
      [&] {
        reset_files(f);
        std::vector<MemoryItem> batch = f.batch;
        return zorv::bench::seconds_of([&] {
          auto written = brand_analyzer::write_brand_batches(kEntity, {}, batch, generation, "");
          if (!written || *written != kBatchItems) std::abort();
        });
      },
      [&] {
        reset_files(f);
        return zorv::bench::seconds_of([&] {
          auto read = memory::read_memory_feed(kEntity);
          if (!read || read->size() != kFeedItems) std::abort();
          for (const MemoryItem& i : f.batch)
            if (!memory::append_memory_item(kEntity, i)) std::abort();
        });
      });
}
BENCHMARK(BM_BrandWritePhase)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
