// The brain graph and the context selection, each beside the work it cannot do without:
// - add_edge_in of a new edge into a file of 10,000 edges, beside reading the file, taking the
//   revision snapshot and write_atomic of the new bytes. Target: at most 1.3 times that.
//   Both files grow by one line per iteration, so every snapshot is a new revision.
// - hops_among over 2,000 ids and 20,000 edges, beside building a plain hash adjacency of the
//   same edges. Target: at most 1.5 times that.
// - select_for_context_hops over 5,000 items and a query of 20 terms, beside lower-casing every
//   text and one substring pass per term. Target: at most 3 times that.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.
// Run: build/release/brain_graph_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_root.hpp"

#include "core/ids.hpp"
#include "core/unicode.hpp"
#include "json/json.hpp"
#include "memory/brain_graph.hpp"
#include "memory/brain_retrieval.hpp"
#include "memory/revisions.hpp"
#include "store/fsutil.hpp"
#include "types/memory_item.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)
using brain_graph::BrainEdge;
using types::MemoryItem;

constexpr int kFileEdges = 10'000;
constexpr int kIds = 2'000;
constexpr int kGraphEdges = 20'000;
// The select benchmark indexes fixed positions up to all[11 * 97], which is all[1067], so this
// must stay above 1,067.
constexpr int kItems = 5'000;

// The strings are taken by value and moved into the edge. Every call draws a new id, while the
// timestamp is the same for all edges.
BrainEdge plausible_edge(std::string from, std::string to, std::string rel) {
  return BrainEdge{ids::uuid_v4(), std::move(from), std::move(to), std::move(rel),
                   "2026-01-01T00:00:00.123+00:00"};
}

// Built once, on the first call, so both file benchmarks start from the same bytes. The 10,000
// sources are all fresh ids, but the targets cycle through ref-0 to ref-699, so each target is
// shared by 14 or 15 edges. Every third line, from the first on, is CAUSED.
const std::string& file_text() {
  static const std::string text = [] {
    std::string out;
    for (int i = 0; i < kFileEdges; ++i)
      out += json::to_compact(plausible_edge(ids::uuid_v4(), "ref-" + std::to_string(i % 700),
                                             i % 3 ? "APPROVED" : "CAUSED")) +
             "\n";
    return out;
  }();
  return text;
}

void BM_AddEdgeIn(benchmark::State& state) {
  const fs::path& root = bench::bench_root();
  const std::string entity = "bench-add";
  // The library may call this function several times, for trial runs and repetitions, and i
  // restarts at zero each time. Rewriting the file puts each call back at 10,000 edges and removes
  // the "new-0", "new-1" and later sources of the call before.
  if (!fsutil::write_atomic(brain_graph::graph_path_in(root, entity), file_text())) std::abort();
  int i = 0;
  for (auto _ : state) {
    auto added = brain_graph::add_edge_in(root, entity, "new-" + std::to_string(i++), "ref-1",
                                          "INSPIRED_BY");
    if (!added) std::abort();
  }
}
BENCHMARK(BM_AddEdgeIn)->Unit(benchmark::kMillisecond);

void BM_ReadSnapshotWriteAtomic(benchmark::State& state) {
  const fs::path& root = bench::bench_root();
  // An entity of its own keeps this file and its growth apart from the one BM_AddEdgeIn writes.
  const std::string entity = "bench-plain";
  const fs::path path = brain_graph::graph_path_in(root, entity);
  if (!fsutil::write_atomic(path, file_text())) std::abort();
  int i = 0;
  for (auto _ : state) {
    auto text = fsutil::read_file_bytes(path);
    if (!text) std::abort();
    // Must come before write_atomic: at this point the file still holds the text without the new
    // line.
    if (!memory::snapshot_before_write_in(root, entity, memory::kGraphStore, "edge-add"))
      std::abort();
    *text += json::to_compact(plausible_edge("new-" + std::to_string(i++), "ref-1", "INSPIRED_BY"));
    *text += '\n';
    if (!fsutil::write_atomic(path, *text)) std::abort();
  }
}
BENCHMARK(BM_ReadSnapshotWriteAtomic)->Unit(benchmark::kMillisecond);

struct Graph {
  std::vector<BrainEdge> edges;
  // Holds the row ids only; the "ref-" targets of edges are left out.
  brain_graph::IdSet ids;
};

// Memory rows linked to each other and to judged items and references outside the set.
const Graph& graph() {
  static const Graph g = [] {
    Graph out;
    // A fixed seed repeats the same sequence of draws on every run, so the links keep their shape
    // although the row ids themselves are new.
    std::mt19937 random(3);
    std::vector<std::string> rows;
    for (int i = 0; i < kIds; ++i) rows.push_back(ids::uuid_v4());
    out.ids.insert(rows.begin(), rows.end());
    const char* rels[] = {"CAUSED", "APPROVED", "INSPIRED_BY", "PRECEDENT_FOR", "REJECTED"};
    for (int e = 0; e < kGraphEdges; ++e) {
      // About half the edges end at a row and the rest at one of ref-0 to ref-9999. Nothing rules
      // out an edge from a row to itself or a repeated pair.
      std::string to = random() % 2 ? rows[random() % kIds] : "ref-" + std::to_string(random() % 10'000);
      out.edges.push_back(plausible_edge(rows[random() % kIds], std::move(to), rels[random() % 5]));
    }
    return out;
  }();
  return g;
}

void BM_HopsAmong(benchmark::State& state) {
  const Graph& g = graph();
  for (auto _ : state) benchmark::DoNotOptimize(brain_graph::hops_among(g.edges, g.ids));
}
BENCHMARK(BM_HopsAmong)->Unit(benchmark::kMillisecond);

void BM_PlainHashAdjacency(benchmark::State& state) {
  const Graph& g = graph();
  for (auto _ : state) {
    // Declared inside the loop so that each iteration pays for building and freeing the whole map.
    std::unordered_map<std::string, std::vector<std::string>> adjacency;
    for (const BrainEdge& e : g.edges) {
      // Each edge is stored from both ends, so 20,000 edges give 40,000 entries, with keys for the
      // "ref-" targets too.
      adjacency[e.from_id].push_back(e.to_id);
      adjacency[e.to_id].push_back(e.from_id);
    }
    benchmark::DoNotOptimize(adjacency);
  }
}
BENCHMARK(BM_PlainHashAdjacency)->Unit(benchmark::kMillisecond);

const std::vector<std::string>& words() {
  static const std::vector<std::string> w = {
      "window", "light",   "warm",    "linen",   "velvet",  "amber",   "coral",    "denim",
      "matte",  "pearl",   "harbour", "studio",  "flash",   "tripod",  "glow",     "Straße",
      "knit",   "scarves", "gallery", "prints",  "Ölfarbe", "shadows", "backdrop", "kelvin",
      "colour", "palette", "texture", "grain",   "portrait", "outdoor", "morning", "evening"};
  return w;
}

const std::vector<MemoryItem>& items() {
  static const std::vector<MemoryItem> all = [] {
    std::mt19937 random(5);
    std::vector<MemoryItem> out;
    const char* kinds[] = {"notes", "lighting", "palette", "dont", "styling", "identity", "avoid"};
    for (int i = 0; i < kItems; ++i) {
      std::string text;
      // Gives 12 to 31 words per text.
      const int length = 12 + static_cast<int>(random() % 20);
      for (int w = 0; w < length; ++w) text += words()[random() % words().size()] + " ";
      // Every fourth item carries "p1", the value the select benchmark passes, which makes 1,250
      // of 5,000. Every ninth carries "client" and the others no value.
      out.push_back(MemoryItem{ids::uuid_v4(), "c1", i % 4 ? "" : "p1", kinds[random() % 7],
                               std::move(text),
                               i % 9 ? std::nullopt : std::optional<std::string>("client"),
                               "2026-01-01T00:00:00+00:00"});
    }
    return out;
  }();
  return all;
}

// There are 32 words and 7 shares no factor with 32, so the 20 steps (0, 7, 14, 21, 28, 3 and on)
// never land on the same word twice. Step 12 gives index 20, "Ölfarbe", so the query has a term
// outside ASCII. Changing the number of words can break this.
std::string query_of_20_terms() {
  std::string q;
  for (int i = 0; i < 20; ++i) q += words()[(i * 7) % words().size()] + " ";
  return q;
}

void BM_SelectForContextHops(benchmark::State& state) {
  const std::vector<MemoryItem>& all = items();
  const std::string query = query_of_20_terms();
  // Stops the run if parsing merges or drops a term, since both sides are meant to work on 20.
  if (brain_retrieval::parse_query(query).terms.size() != 20) std::abort();
  std::vector<brain_retrieval::SemanticHit> hits;
  // Twelve hits spread over items 0, 97, 194 up to 1067, with values rising from 0 to 0.55.
  for (int i = 0; i < 12; ++i) hits.emplace_back(all[i * 97].id, 0.05F * i);
  std::vector<brain_graph::HopPair> edges;
  // Links items 0 and 1, 50 and 51, up to 4950 and 4951: 100 pairs.
  for (int i = 0; i + 1 < kItems; i += 50) edges.emplace_back(all[i].id, all[i + 1].id);
  const brain_graph::IdSet demoted = {all[3].id, all[30].id};
  const auto limits = brain_retrieval::RetrievalLimits::for_prompt(6000);
  for (auto _ : state)
    benchmark::DoNotOptimize(brain_retrieval::select_for_context_hops(
        all, query, hits, std::string_view("p1"), limits, edges, demoted));
}
BENCHMARK(BM_SelectForContextHops)->Unit(benchmark::kMillisecond);

void BM_LowerAndOnePassPerTerm(benchmark::State& state) {
  const std::vector<MemoryItem>& all = items();
  // Parsed before the loop, so the floor does not include the cost of parsing the query.
  const auto terms = brain_retrieval::parse_query(query_of_20_terms()).terms;
  for (auto _ : state) {
    std::size_t hits = 0;
    std::vector<std::string> lowered;
    lowered.reserve(all.size());
    for (const MemoryItem& item : all) lowered.push_back(unicode::to_lower_full(item.text));
    // Each term scans all the texts, 100,000 searches per iteration. Each search adds 0 or 1, and
    // handing the sum to DoNotOptimize keeps the compiler from dropping the scans.
    for (const std::string& term : terms)
      for (const std::string& text : lowered) hits += text.find(term) != std::string::npos;
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_LowerAndOnePassPerTerm)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
