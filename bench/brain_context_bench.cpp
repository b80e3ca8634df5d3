// The brain block of a client's prompt beside the reads it cannot do without:
// - assemble_context_as (budget 9000, the query "what does the file say", so every document is a
//   candidate for an excerpt) over 120 facts, 3,000 memory items and 40 documents, 20 with
//   cached text and 20 scanned ones without, called once before timing so the text caches are
//   warm;
// - load_profile, read_memory_feed and list_client_documents of the same entity.
// Target: the block at most 2 times the reads.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.
// Run: build/release/brain_context_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"

#include "clients/brain_context.hpp"
#include "clients/documents.hpp"
#include "core/ids.hpp"
#include "json/json.hpp"
#include "memory/feed.hpp"
#include "memory/profile.hpp"
#include "registry/project_store.hpp"
#include "store/fsutil.hpp"
#include "types/memory_item.hpp"
#include "types/profile.hpp"
#include "types/registry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)

constexpr const char* kId = "c1";
constexpr int kFacts = 120;
constexpr int kItems = 3'000;
constexpr int kDocs = 20;
constexpr const char* kQuery = "what does the file say";

const char* const kWords[] = {"linen", "teal",   "studio", "light",  "shoot",  "bold",   "quiet",
                              "sand",  "dusk",   "chrome", "label",  "serif",  "grain",  "coast",
                              "amber", "velvet", "market", "launch", "summer", "archive"};

std::string words(int seed, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[(seed * 7 + i * 13) % 20];
    out += std::to_string((seed + i) % 97);
  }
  return out;
}

void arrange() {
  static const bool done = [] {
    (void)bench::bench_root();
    types::Registry r;
    types::Client c;
    c.id = kId;
    c.name = "Acme";
    c.instagram = "@acme";
    r.clients.push_back(c);
    registry::save_registry_unchecked(r);
    const fs::path dir = fsutil::data_root() / "clients" / kId;
    fs::create_directories(dir);

    types::ClientProfile profile;
    for (int i = 0; i < kFacts; ++i) {
      profile.facts.push_back(types::ProfileFact::create(
          i == 0 ? "identity" : "fact_" + std::to_string(i), words(i, 12), i % 3 ? "auto" : "team",
          i % 10 == 0, "2026-01-01T00:00:00Z"));
    }
    if (!memory::save_profile(kId, profile)) std::abort();

    std::string feed;
    for (int i = 0; i < kItems; ++i) {
      types::MemoryItem m{ids::uuid_v4(),           kId,          "",
                          i % 5 ? "note" : "style", words(i, 18), std::nullopt,
                          "2026-01-01T00:00:00Z"};
      feed += json::to_compact(m) + "\n";
    }
    if (!fsutil::write_atomic(dir / "memory.jsonl", feed)) std::abort();

    for (int i = 0; i < kDocs; ++i) {
      std::string body;
      while (body.size() < 4000) body += words(i + static_cast<int>(body.size()), 10) + ".\n";
      if (!clients::add_client_document(kId, "brief-" + std::to_string(i) + ".txt", body,
                                        std::nullopt))
        std::abort();
      const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2000, '\0');
      if (!clients::add_client_document(kId, "scan-" + std::to_string(i) + ".png", png,
                                        std::nullopt))
        std::abort();
    }
    // The first call fills the text caches (and the empty ones of the scans).
    if (!clients::assemble_context_as(kId, "Acme", "CLIENT", clients::kClientBrainBudget, kQuery,
                                      std::nullopt))
      std::abort();
    return true;
  }();
  (void)done;
}

void BM_AssembleContextAs(benchmark::State& state) {
  arrange();
  for (auto _ : state) {
    auto block = clients::assemble_context_as(kId, "Acme", "CLIENT", clients::kClientBrainBudget,
                                              kQuery, std::nullopt);
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_AssembleContextAs)->Unit(benchmark::kMillisecond);

void BM_ProfileFeedAndDocumentReads(benchmark::State& state) {
  arrange();
  for (auto _ : state) {
    auto profile = memory::load_profile(kId);
    auto feed = memory::read_memory_feed(kId);
    auto docs = clients::list_client_documents(kId);
    benchmark::DoNotOptimize(profile);
    benchmark::DoNotOptimize(feed);
    benchmark::DoNotOptimize(docs);
  }
}
BENCHMARK(BM_ProfileFeedAndDocumentReads)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
