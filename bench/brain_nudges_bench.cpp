// brain_nudges for a client with 120 pinned facts and 3,000 feed items (500 rejections, 500
// references) and a 2,000-character draft, beside the token work it cannot do without: the
// significant tokens of the draft and of every pinned fact, rejection and reference, once.
// Target: at most 1.5 times that floor. The semantic search is left out of both (it is a
// network call).
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.
// Run: build/release/brain_nudges_bench

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_root.hpp"

#include "app/services.hpp"
#include "core/ids.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/memory_text.hpp"
#include "memory/nudges.hpp"
#include "memory/profile.hpp"
#include "registry/project_store.hpp"
#include "types/memory_item.hpp"
#include "types/profile.hpp"
#include "types/registry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)

constexpr std::string_view kClient = "c1";

const char* const kWords[] = {"lighting", "cobalt",  "warm",    "rooftop", "portrait", "grain",
                              "velvet",   "neon",    "signage", "pastel",  "morning",  "chrome",
                              "studio",   "outdoor", "golden",  "shadow",  "texture",  "linen",
                              "matte",    "glossy",  "festival", "harbour", "copper",  "silver"};

std::string words(std::size_t seed, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (!out.empty()) out += ' ';
    out += kWords[(seed * 7 + i * 13) % std::size(kWords)];
    out += std::to_string((seed + i) % 40);
  }
  return out;
}

std::vector<types::ProfileFact> facts() {
  std::vector<types::ProfileFact> out;
  for (std::size_t i = 0; i < 120; ++i) {
    types::ProfileFact f;
    f.key = i % 10 == 0 ? "dont_" + std::to_string(i) : "fact_" + std::to_string(i);
    f.value = words(i, 12);
    f.source = "team";
    f.pinned = true;
    f.updated_at = "2026-01-01T00:00:00Z";
    out.push_back(std::move(f));
  }
  out[1].key = "palette";
  out[1].value = "#1a2b3c, #ffeedd and #0000ff";
  return out;
}

std::vector<types::MemoryItem> items() {
  std::vector<types::MemoryItem> out;
  for (std::size_t i = 0; i < 3000; ++i) {
    const char* kind = i % 6 == 0 ? "rejected" : i % 6 == 1 ? "reference" : "lighting";
    out.push_back(types::MemoryItem{ids::uuid_v4(), std::string(kClient), "p1", kind,
                                    words(i + 1000, 20), std::nullopt,
                                    "2026-01-01T00:00:00.000+00:00"});
  }
  return out;
}

std::string draft() {
  std::string out;
  for (std::size_t i = 0; out.size() < 2000; ++i) out += words(i * 31, 8) + ". ";
  out.resize(2000);
  return out;
}

void prepare() {
  static const bool done = [] {
    (void)bench::bench_root();
    app::install_services();
    types::Registry reg;
    types::Project p;
    p.id = "p1";
    p.title = "Bench";
    p.status = "Active";
    p.created_at = p.updated_at = "2026-01-01T00:00:00Z";
    p.client_id = std::string(kClient);
    reg.projects.push_back(p);
    registry::save_registry_unchecked(reg);
    fs::create_directories(memory::client_dir(kClient).value());
    if (!memory::save_profile(kClient, types::ClientProfile{facts()})) std::abort();
    for (const types::MemoryItem& item : items())
      if (!memory::append_memory_item_silent(kClient, item)) std::abort();
    return true;
  }();
  (void)done;
}

const std::vector<vectordb::SearchHit> kNoHits;

void BM_BrainNudges(benchmark::State& state) {
  prepare();
  const std::string text = draft();
  const std::vector<std::string> palette = {"#102030", "#abc"};
  const memory::NudgeSearch no_search = [](std::string_view, std::string_view, std::size_t) {
    return kNoHits;
  };
  for (auto _ : state) {
    auto nudges = memory::brain_nudges_with("p1", text, palette, no_search);
    benchmark::DoNotOptimize(nudges);
  }
}
BENCHMARK(BM_BrainNudges)->Unit(benchmark::kMillisecond);

void BM_SigTokensOnce(benchmark::State& state) {
  prepare();
  const std::string text = draft();
  std::vector<std::string> texts;
  for (const types::ProfileFact& f : facts()) texts.push_back(memory::fact_text(f));
  for (const types::MemoryItem& item : items())
    if (item.kind == "rejected" || item.kind == "reference") texts.push_back(item.text);
  for (auto _ : state) {
    auto draft_tokens = memory::sig_tokens(text);
    benchmark::DoNotOptimize(draft_tokens);
    for (const std::string& t : texts) {
      auto tokens = memory::sig_tokens(t);
      benchmark::DoNotOptimize(tokens);
    }
  }
}
BENCHMARK(BM_SigTokensOnce)->Unit(benchmark::kMillisecond);

// The three reads brain_nudges makes before any scoring: the registry, the profile and the
// 3,000-item feed. Shows how much of the nudges' time is the stores rather than the scoring.
void BM_ReadStores(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    auto reg = registry::load_registry_current();
    auto profile = memory::load_profile(std::string(kClient));
    auto feed = memory::read_memory_feed(std::string(kClient));
    benchmark::DoNotOptimize(reg);
    benchmark::DoNotOptimize(profile);
    benchmark::DoNotOptimize(feed);
  }
}
BENCHMARK(BM_ReadStores)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
