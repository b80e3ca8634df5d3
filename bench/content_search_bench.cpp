// The content search with no hit, beside the reads it cannot avoid.
// Chats: 200 projects x 10 threads x 200 messages; search_content over the chats scope beside
// list_threads plus load_thread of every context's threads. Target: at most 1.3 times.
// Brain: 100 clients x 2,000 memory items, 100 profile facts and 5 document texts; scan_brain
// beside read_memory_feed, load_profile and reading the texts. Target: at most 1.4 times.
// Run: build/release/content_search_bench --benchmark_repetitions=5
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"

#include "chat/thread_records.hpp"
#include "chat_sync/contexts.hpp"
#include "chat_sync/thread_index.hpp"
#include "chat_sync/transcripts.hpp"
#include "json/json.hpp"
#include "memory/feed.hpp"
#include "memory/profile.hpp"
#include "registry/project_store.hpp"
#include "search/content_search.hpp"
#include "store/fsutil_regular.hpp"
#include "types/memory_item.hpp"
#include "types/profile.hpp"
#include "types/registry.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace zorv;

// Measures two searches that find nothing against the plain reads of the same data, so the gap
// between each pair is the cost of the search itself. The first benchmark to run fills a data root
// through prepare(), and the later ones reuse those files. The chat pair goes over the project
// threads and the brain pair over the clients' feeds, profiles and document texts. Each benchmark
// calls prepare() ahead of its timed loop, so the building is not timed and a filtered run still
// finds its data.
constexpr int kProjects = 200;
constexpr int kThreads = 10;
constexpr int kMessages = 200;
constexpr int kEntities = 100;
constexpr int kItems = 2000;
constexpr int kFacts = 100;
constexpr int kTexts = 5;
// Must stay absent from everything prepare() writes, titles and keys included, or the searches no
// longer measure the no-hit case.
constexpr std::string_view kNeedle = "zqxjvk";

// Words drawn from a vocabulary, so that the texts read like notes and never hold the needle.
std::string words(std::uint32_t& seed, int count) {
  static const char* const kWords[] = {"brand", "voice", "warm", "direct", "palette", "campaign", "launch",
                                       "product", "tone", "calm", "audience", "channel", "social", "print",
                                       "colour", "logo", "grid", "headline", "photo", "studio", "light",
                                       "texture", "season", "review", "Ünïcode", "naïve"};
  std::string out;
  for (int i = 0; i < count; ++i) {
    // The seed is taken by reference, so each call continues one sequence: texts differ from each
    // other, yet every run builds the same ones. Unsigned overflow wraps, which this generator
    // relies on.
    seed = seed * 1664525u + 1013904223u;
    if (i) out += ' ';
    // Takes the upper 16 bits because the low bits of such a generator repeat after short cycles.
    // From seed 105 the first step gives 1188679348, the shift 18137, and 18137 % 26 = 15 picks
    // "logo". The divisor follows the table when words are added.
    out += kWords[(seed >> 16) % (sizeof kWords / sizeof *kWords)];
  }
  return out;
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // anything reads it.
  std::ofstream(path, std::ios::binary) << bytes;
}

void prepare() {
  // A function-local static runs its initialiser once per process, however often the library calls
  // a benchmark to settle its iteration count.
  static const bool done = [] {
    const fs::path root = bench::bench_root();
    std::uint32_t seed = 105;
    types::Registry reg;
    for (int p = 0; p < kProjects; ++p) {
      types::Project row;
      row.id = "p" + std::to_string(p);
      row.title = "Project " + std::to_string(p);
      row.status = "Active";
      // Copied, not moved: row.id still names the folder and the threads below.
      reg.projects.push_back(row);
      const fs::path folder = root / "projects" / row.id;
      std::vector<chat::ChatThread> rows;
      for (int t = 0; t < kThreads; ++t) {
        const std::string id = "t" + std::to_string(t);
        rows.push_back(chat::ChatThread{.id = id, .project_id = row.id, .scope = "project",
                                        .title = words(seed, 3), .created_at = "2026-01-01T00:00:00Z"});
        Json messages = Json::array();
        for (int m = 0; m < kMessages; ++m)
          messages.push_back({{"id", id + "-" + std::to_string(m)},
                              {"role", m % 2 ? "assistant" : "user"},
                              {"content", words(seed, 20)},
                              {"timestamp", "2026-01-01T00:00:00Z"}});
        write(folder / "chats" / (id + ".json"), messages.dump(2));
      }
      // An eleventh index row beside t0 to t9, for which no message file is written here.
      rows.push_back(chat::ChatThread{.id = "general", .project_id = row.id, .scope = "project",
                                      .title = "General", .created_at = "2026-01-01T00:00:00Z"});
      write(folder / "chats" / ".threads.json", json::to_pretty(rows));
    }
    for (int e = 0; e < kEntities; ++e) {
      const std::string id = "c" + std::to_string(e);
      reg.clients.push_back(types::Client{.id = id, .name = "Client " + std::to_string(e)});
      const fs::path folder = root / "clients" / id;
      std::string feed;
      for (int i = 0; i < kItems; ++i) {
        // Compact form keeps each item on one line, as a .jsonl file needs; the newline added
        // after it ends the record.
        feed += json::to_compact(types::MemoryItem{.id = id + "-" + std::to_string(i), .client_id = id,
                                                   .kind = "note", .text = words(seed, 14),
                                                   .created_at = "2026-01-01T00:00:00Z"});
        feed += '\n';
      }
      write(folder / "memory.jsonl", feed);
      types::ClientProfile profile;
      // Facts 0, 3, 6 and so on hold a number and the others six words, so 34 of the 100 values
      // are not strings.
      for (int f = 0; f < kFacts; ++f)
        profile.facts.push_back(types::ProfileFact{.key = "fact_key_" + std::to_string(f),
                                                   .value = f % 3 ? Json(words(seed, 6)) : Json(f),
                                                   .source = "team", .updated_at = "2026-01-01T00:00:00Z",
                                                   .confidence = "team"});
      write(folder / "profile.json", json::to_pretty(profile));
      for (int d = 0; d < kTexts; ++d) write(folder / "documents" / ".doc-text" / ("doc " + std::to_string(d) + ".pdf.txt"), words(seed, 3000));
    }
    // Has to be on disk before the loop below, which takes its contexts from the loaded registry.
    write(root / "registry.json", json::to_pretty(reg));
    // Every context's default thread is made once, before any timing.
    for (const auto& c : search::chat_contexts(*registry::load_registry_shared())) chat_sync::list_threads(c.key);
    return true;
  }();
  (void)done;
}

void BM_SearchChatsNoHit(benchmark::State& state) {
  prepare();
  // Built outside the loop so that its allocation is not timed.
  const std::vector<std::string> scopes{"chats"};
  for (auto _ : state) benchmark::DoNotOptimize(search::search_content(kNeedle, scopes));
}
BENCHMARK(BM_SearchChatsNoHit)->Unit(benchmark::kMillisecond);

void BM_ListAndLoadThreads(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    // The sum gives the loaded threads a use, so the reads cannot be optimised away.
    std::size_t messages = 0;
    for (const auto& c : search::chat_contexts(*registry::load_registry_shared()))
      for (const auto& thread : chat_sync::list_threads(c.key))
        messages += chat_sync::load_thread(c.key, thread.id).size();
    benchmark::DoNotOptimize(messages);
  }
}
BENCHMARK(BM_ListAndLoadThreads)->Unit(benchmark::kMillisecond);

void BM_ScanBrainNoHit(benchmark::State& state) {
  prepare();
  for (auto _ : state) benchmark::DoNotOptimize(search::scan_brain(kNeedle));
}
BENCHMARK(BM_ScanBrainNoHit)->Unit(benchmark::kMillisecond);

void BM_ReadBrainStores(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    // Only a sink for the results: it adds up item counts, fact counts and text bytes, so the
    // total has no unit.
    std::size_t bytes = 0;
    for (const auto& client : registry::load_registry_shared()->clients) {
      bytes += memory::read_memory_feed(client.id)->size();
      bytes += memory::load_profile(client.id)->facts.size();
      // Must match the folder prepare() writes, since directory_iterator throws when the directory
      // does not exist.
      const fs::path dir = bench::bench_root() / "clients" / client.id / "documents" / ".doc-text";
      for (const auto& entry : fs::directory_iterator(dir))
        bytes += fsutil::read_regular_file(entry.path())->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadBrainStores)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
