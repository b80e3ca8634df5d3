// Listing 2,000 documents of one client, beside its floor: one directory listing with a stat per
// entry plus reading and parsing the three side files (what any listing must do).
// Target: list_client_documents at most 1.3 times the floor.
// Run: build/release/documents_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "clients/documents.hpp"

namespace {

namespace fs = std::filesystem;
// Times the client document listing against the least file work such a listing needs. documents()
// builds one folder on first use, holding the files, their text copies and three JSON side files,
// and both benchmarks read that folder. The floor walks it with plain system calls, while the
// other benchmark asks list_client_documents for client c1.
constexpr int kDocs = 2000;

const fs::path& documents() {
  // Both benchmarks call this before their loops, so creating the files is not timed.
  static const fs::path docs = [] {
    const fs::path d = zorv::bench::bench_root() / "clients" / "c1" / "documents";
    fs::create_directories(d / ".doc-text");
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    nlohmann::ordered_json ingest = nlohmann::ordered_json::object();
    nlohmann::ordered_json skipped = nlohmann::ordered_json::object();
    for (int i = 0; i < kDocs; ++i) {
      // Odd numbers become PDFs and even ones images: "Brief 1.pdf", "photo 2.png".
      const std::string name = (i % 2 ? "Brief " : "photo ") + std::to_string(i) + (i % 2 ? ".pdf" : ".png");
      std::ofstream(d / name) << "bytes of " << name;
      std::ofstream(d / ".doc-text" / (name + ".txt")) << "text";
      meta[name] = i % 2 ? "Campaign brief" : "Photography / shoot";
      // Every third document counts as ingested (667 of them) and every even one as skipped
      // (1,000), so multiples of six stand in both side files.
      if (i % 3 == 0) ingest[name] = i;
      if (i % 2 == 0) skipped[name] = "image";
    }
    std::ofstream(d / ".doc-meta.json") << meta.dump(2);
    std::ofstream(d / ".doc-ingest.json") << ingest.dump(2);
    std::ofstream(d / ".doc-status.json") << nlohmann::ordered_json{{"skipped", skipped}, {"failed", nlohmann::ordered_json::object()}}.dump(2);
    return d;
  }();
  return docs;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_ListingFloor(benchmark::State& state) {
  const fs::path& docs = documents();
  for (auto _ : state) {
    std::size_t n = 0;
    for (const char* side : {".doc-meta.json", ".doc-ingest.json", ".doc-status.json"}) {
      auto parsed = nlohmann::json::parse(slurp(docs / side));
      n += parsed.size();
    }
    DIR* dir = ::opendir(docs.c_str());
    // The walk also meets the dot entries, the side files and the text folder, a handful beyond
    // the 2,000 documents.
    while (const dirent* e = ::readdir(dir)) {
      struct stat st {};
      // Resolving the name against the open directory avoids building a full path for each entry.
      // The sizes go into n so that the work has a used result.
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) n += static_cast<std::size_t>(st.st_size);
    }
    ::closedir(dir);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ListingFloor)->Unit(benchmark::kMillisecond);

void BM_ListClientDocuments(benchmark::State& state) {
  documents();
  for (auto _ : state) {
    auto listed = zorv::clients::list_client_documents("c1");
    // Exactly 2,000 are expected: the side files and the text folder share the directory but must
    // not be listed.
    if (!listed || listed->size() != kDocs) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListClientDocuments)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
