// search_registry on a generated registry of 1,534 artifacts (about 2.8 MB), after first use,
// beside its yardstick: a bare pass that lower-cases the six searched members of every artifact
// and tests the query tokens. Target: search at most 2x the bare pass of the same run. The
// first use (index build: accounting verdicts and lower-cased members) is reported on its own.

#include <chrono>
#include <fmt/format.h>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "tools/registry.hpp"
#include "tools/registry_search.hpp"

namespace {

using Json = nlohmann::json;

constexpr int kArtifacts = 1534;

// Everything follows from i, with no random source, so each run searches the same bytes. Artifact
// 14, for example, gets the id gen-shotlist-14, the title "shotlist look tool" (14 % 12 = 2 and 14
// / 12 = 1), the kind tool and the status live.
std::string generated_snapshot() {
  const std::vector<std::string> words = {"board", "look", "shotlist", "planner", "render", "prompt",
                                          "agent", "canvas", "export", "palette", "frame", "asset"};
  Json list = Json::array();
  for (int i = 0; i < kArtifacts; ++i) {
    // Whole words are added until 1,700 bytes are reached, so a text ends at 1,715 bytes at most:
    // 1,699 plus "shotlist detail ".
    std::string text;
    while (text.size() < 1700) text += words[(i + text.size()) % words.size()] + " detail ";
    list.push_back(Json{{"id", fmt::format("gen-{}-{}", words[i % words.size()], i)},
                        {"kind", i % 3 ? "tool" : "prompt"},
                        {"title", fmt::format("{} {} tool", words[i % 12], words[(i / 12) % 12])},
                        {"description", fmt::format("Works with the {} and the {} of a project.",
                                                    words[(i + 3) % 12], words[(i + 5) % 12])},
                        {"text", text},
                        {"category", words[(i + 7) % 12]},
                        {"tags", {words[i % 12], "built-in"}},
                        {"status", i % 5 ? "live" : "reference"}});
  }
  return Json{{"artifacts", list}}.dump();
}

// Built on the first call and then kept, so both cases work on the same bytes and pay for the
// generation before their timed part.
const std::string& snapshot() {
  static const std::string s = generated_snapshot();
  return s;
}

// The words must stay the same as tokens in BM_BareLowercasePass, or the two cases no longer do
// comparable work.
const Json kQuery{{"query", "render the planner board"}, {"limit", 8}};

void BM_SearchRegistry(benchmark::State& state) {
  zorv::first_party_mcp::replace_snapshot_for_testing(snapshot());
  // The first search is timed by hand before the loop, which keeps the index build out of the
  // reported mean.
  const auto t0 = std::chrono::steady_clock::now();
  (void)zorv::first_party_mcp::search_registry(kQuery);
  const auto first = std::chrono::steady_clock::now() - t0;
  for (auto _ : state) benchmark::DoNotOptimize(zorv::first_party_mcp::search_registry(kQuery));
  state.counters["first_use_ms"] = std::chrono::duration<double, std::milli>(first).count();
  state.counters["snapshot_mb"] = static_cast<double>(snapshot().size()) / 1e6;
}
BENCHMARK(BM_SearchRegistry)->Unit(benchmark::kMillisecond);

void BM_BareLowercasePass(benchmark::State& state) {
  zorv::first_party_mcp::replace_snapshot_for_testing(snapshot());
  const std::vector<Json>& raw = zorv::first_party_mcp::raw_artifacts();
  const std::vector<std::string> tokens = {"render", "the", "planner", "board"};
  for (auto _ : state) {
    long hits = 0;
    for (const Json& a : raw) {
      // The tags become one string, "board built-in " for artifact 0, so that they are lower-cased
      // and searched as a single member.
      std::string tags;
      for (const Json& t : a["tags"]) tags += t.get<std::string>() + " ";
      for (const std::string& m : {a["id"].get<std::string>(), a["title"].get<std::string>(),
                                  a["description"].get<std::string>(), a["text"].get<std::string>(),
                                  a["category"].get<std::string>(), tags}) {
        const std::string lower = zorv::unicode::to_lower_full(m);
        // A token counts once per member however often it occurs: the description of artifact 0,
        // "Works with the planner and the prompt of a project.", adds 2, for "the" and "planner".
        for (const std::string& tok : tokens) hits += lower.find(tok) != std::string::npos;
      }
    }
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_BareLowercasePass)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
