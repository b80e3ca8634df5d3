// The embedding index, each beside the work it cannot do without:
// - VectorStore::search over 5,000 entries of 1,536 floats, beside a bare dot-product loop over
//   the same floats. Target: at most 1.2 times the loop.
// - save_embedded_entry into a 1,000-entry store (each save replaces one of the entries, so the
//   store keeps its size), beside load_store plus write_atomic of the same file's bytes.
//   Target: at most 1.5 times. The argument is the vector length: 128 (a store of about 2.5 MB,
//   1,000 saves) and 1,536 (about 33 MB a save, 20 saves).
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.
// Run: build/release/vectordb_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_root.hpp"

#include "memory/vectordb.hpp"
#include "store/fsutil.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)

constexpr std::size_t kSearchEntries = 5000;
constexpr std::size_t kSearchDim = 1536;
constexpr std::size_t kSaveEntries = 1000;

std::vector<float> random_vector(std::mt19937& gen, std::size_t dim) {
  std::normal_distribution<float> normal(0, 1);
  std::vector<float> v(dim);
  for (float& x : v) x = normal(gen);
  return v;
}

struct SearchFixture {
  vectordb::VectorStore store;
  std::vector<float> query;
};

const SearchFixture& search_fixture() {
  static const SearchFixture f = [] {
    std::mt19937 gen(7);
    SearchFixture out;
    out.query = random_vector(gen, kSearchDim);
    for (std::size_t n = 0; n < kSearchEntries; ++n) {
      // Some entries lean towards the query, so the search keeps and sorts a few hundred.
      std::vector<float> e = random_vector(gen, kSearchDim);
      if (n % 10 == 0)
        for (std::size_t i = 0; i < kSearchDim; ++i) e[i] += out.query[i];
      out.store.entries.push_back(vectordb::VectorEntry{"m" + std::to_string(n), "text", "note", std::move(e),
                                                        n % 3 == 0 ? 1.0F : 0.5F, "2026-01-01T00:00:00+00:00"});
    }
    return out;
  }();
  return f;
}

void BM_Search(benchmark::State& state) {
  const SearchFixture& f = search_fixture();
  for (auto _ : state) {
    auto hits = f.store.search(f.query, 12);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond);

void BM_BareDotProducts(benchmark::State& state) {
  const SearchFixture& f = search_fixture();
  for (auto _ : state) {
    for (const auto& entry : f.store.entries) {
      float dot = 0;
      for (std::size_t i = 0; i < kSearchDim; ++i) dot += entry.embedding[i] * f.query[i];
      benchmark::DoNotOptimize(dot);
    }
  }
}
BENCHMARK(BM_BareDotProducts)->Unit(benchmark::kMillisecond);

std::string save_entity(std::size_t dim) { return "bench-" + std::to_string(dim); }

// A store of kSaveEntries entries of `dim` floats, written once per length.
void prepare_save(std::size_t dim) {
  const std::string id = save_entity(dim);
  const fs::path dir = bench::bench_root() / "clients" / id;
  if (fs::exists(dir / vectordb::kStoreFile)) return;
  fs::create_directories(dir);
  std::mt19937 gen(11);
  vectordb::VectorStore store;
  for (std::size_t n = 0; n < kSaveEntries; ++n)
    store.entries.push_back(vectordb::VectorEntry{"m" + std::to_string(n), "a remembered statement", "note",
                                                  random_vector(gen, dim), 0.9F, "2026-01-01T00:00:00+00:00"});
  if (!vectordb::save_store(id, store)) std::abort();
}

void BM_SaveEmbeddedEntry(benchmark::State& state) {
  const auto dim = static_cast<std::size_t>(state.range(0));
  prepare_save(dim);
  const std::string id = save_entity(dim);
  std::mt19937 gen(13);
  const std::vector<float> vector = random_vector(gen, dim);
  std::size_t n = 0;
  for (auto _ : state) {
    auto saved = vectordb::save_embedded_entry(id, "m" + std::to_string(n++ % kSaveEntries),
                                               "a remembered statement", 0.9F, "note", vector);
    if (!saved) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveEmbeddedEntry)->Arg(128)->Iterations(kSaveEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveEmbeddedEntry)->Arg(1536)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_LoadAndWriteSameBytes(benchmark::State& state) {
  const auto dim = static_cast<std::size_t>(state.range(0));
  prepare_save(dim);
  const std::string id = save_entity(dim);
  const fs::path path = bench::bench_root() / "clients" / id / vectordb::kStoreFile;
  const std::string bytes = fsutil::read_file_bytes(path).value();
  for (auto _ : state) {
    auto store = vectordb::load_store(id);
    if (!store || store->entries.size() != kSaveEntries) state.SkipWithError("load failed");
    if (!fsutil::write_atomic(path, bytes)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_LoadAndWriteSameBytes)->Arg(128)->Iterations(kSaveEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndWriteSameBytes)->Arg(1536)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
