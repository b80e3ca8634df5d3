// The feed's consolidation, each beside its yardstick:
// - consolidate over 3,000 unpinned entries of 3 kinds, beside the literal pairwise reference
//   (every pair's bodies and token sets computed afresh). Target: at most 0.1 times that; the
//   two plans must hash equal (checked once, the program aborts otherwise).
// - a consolidation run (maybe_consolidate_feed reaching its threshold) of 100 actions (50
//   folded pairs: 50 removes and 50 rewrites) on a feed of 5,000 rows, beside one
//   write_memory_feed of the same list. Target: at most 2 times that.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.
// Run: build/release/memory_consolidation_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_root.hpp"
#include "support/consolidation_reference.hpp"

#include "core/ids.hpp"
#include "json/json.hpp"
#include "memory/compaction.hpp"
#include "memory/consolidation.hpp"
#include "memory/feed.hpp"
#include "memory/learning_context.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "types/memory_item.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)
using memory::ConsolidationAction;
using memory::ConsolidationEntry;
using types::MemoryItem;

// A memory-like sentence of 6 to 11 words from a vocabulary of 400, sometimes with a marker.
std::string sentence(std::mt19937& rng) {
  static const std::vector<std::string> vocabulary = [] {
    std::vector<std::string> out;
    const char* stems[] = {"light", "tone", "frame", "colour", "grain", "shadow", "texture", "mood",
                           "angle", "lens", "palette", "contrast", "warmth", "depth", "focus",
                           "motion", "styling", "finish", "layout", "accent"};
    const char* ends[] = {"soft", "harsh", "muted", "bright", "cool", "warm", "wide", "tight",
                          "still", "fluid", "matte", "gloss", "rough", "clean", "dense", "sparse",
                          "bold", "quiet", "deep", "pale"};
    for (const char* s : stems)
      for (const char* e : ends) out.push_back(std::string(e) + s);
    return out;
  }();
  std::string text;
  const int words = 6 + static_cast<int>(rng() % 6);
  for (int w = 0; w < words; ++w) {
    if (w) text += ' ';
    text += vocabulary[rng() % vocabulary.size()];
  }
  if (rng() % 3 == 0) text += " (chat " + std::to_string(rng() % 40) + ")";
  return text;
}

std::string plan_digest(const std::vector<ConsolidationAction>& plan) {
  std::string text;
  for (const ConsolidationAction& a : plan) {
    if (const auto* r = std::get_if<ConsolidationAction::Remove>(&a.step)) {
      text += "-" + std::to_string(r->index) + ";";
    } else if (const auto* w = std::get_if<ConsolidationAction::Rewrite>(&a.step)) {
      text += "~" + std::to_string(w->index) + ":" + w->text + ";";
    }
  }
  return std::to_string(std::hash<std::string>{}(text)) + "/" + std::to_string(plan.size());
}

const std::vector<ConsolidationEntry>& planning_entries() {
  static const std::vector<ConsolidationEntry> entries = [] {
    std::mt19937 rng(3000);
    const char* kinds[] = {"palette", "lighting", "composition"};
    std::vector<ConsolidationEntry> out;
    for (int i = 0; i < 3000; ++i) {
      out.push_back({kinds[i % 3], sentence(rng), "2026-01-" + std::to_string(10 + rng() % 20) + "T00:00:00+00:00",
                     false});
    }
    // Restatements of earlier entries, so that the plan folds something.
    for (int i = 0; i + 3 < 3000; i += 29) out[i + 3].text = out[i].text + " (doc " + std::to_string(i) + ")";
    return out;
  }();
  return entries;
}

void check_plans_once() {
  static const bool checked = [] {
    const auto fast = memory::consolidate(planning_entries(), 5000);
    const auto slow = test::reference_consolidate(planning_entries(), 5000);
    if (plan_digest(fast) != plan_digest(slow) || fast.empty()) std::abort();
    return true;
  }();
  (void)checked;
}

void BM_Consolidate(benchmark::State& state) {
  check_plans_once();
  std::size_t actions = 0;
  for (auto _ : state) {
    auto plan = memory::consolidate(planning_entries(), 5000);
    actions = plan.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["actions"] = static_cast<double>(actions);
  state.SetLabel(plan_digest(memory::consolidate(planning_entries(), 5000)));
}
BENCHMARK(BM_Consolidate)->Unit(benchmark::kMillisecond);

void BM_ConsolidateLiteralReference(benchmark::State& state) {
  check_plans_once();
  for (auto _ : state) {
    auto plan = test::reference_consolidate(planning_entries(), 5000);
    benchmark::DoNotOptimize(plan);
  }
  state.SetLabel(plan_digest(test::reference_consolidate(planning_entries(), 5000)));
}
BENCHMARK(BM_ConsolidateLiteralReference)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- The run -----------------------------------------------------------------------------------

constexpr std::uint64_t kGeneration = 7;
constexpr int kRows = 5000;
constexpr int kFoldedPairs = 50;

struct RunFixture {
  std::string entity = "bench-run";
  std::vector<MemoryItem> rows;
  std::string feed_text;
  fs::path dir;
};

const RunFixture& run_fixture() {
  static const RunFixture f = [] {
    RunFixture out;
    std::mt19937 rng(5000);
    const char* kinds[] = {"palette", "lighting", "composition", "camera", "styling",
                           "finish",  "direction", "tone",       "material", "posing"};
    // Rows of six words of their own and a shared sentence: never two shared tokens in eight,
    // so only the planned pairs fold.
    for (int i = 0; i < kRows; ++i) {
      std::string text;
      for (int w = 0; w < 6; ++w) text += "r" + std::to_string(i) + "w" + std::to_string(w) + " ";
      const std::string shared = sentence(rng);
      text += shared.substr(0, shared.find(' ', shared.find(' ') + 1));
      out.rows.push_back(MemoryItem{ids::uuid_v4(), out.entity, "p1", kinds[i % 10], text,
                                    std::nullopt, "2026-01-01T00:00:00.000+00:00"});
    }
    // Each pair: a row restated later with a marker of its own (one remove, one rewrite).
    for (int p = 0; p < kFoldedPairs; ++p) {
      MemoryItem& first = out.rows[static_cast<std::size_t>(p * 97)];
      MemoryItem& again = out.rows[static_cast<std::size_t>(p * 97 + 50)];
      first.kind = again.kind;
      first.text = again.text + " (first " + std::to_string(p) + ")";
      again.text += " (again " + std::to_string(p) + ")";
      again.created_at = "2026-02-01T00:00:00.000+00:00";
    }
    for (const MemoryItem& item : out.rows) out.feed_text += json::to_compact(item) + "\n";
    std::vector<ConsolidationEntry> entries;
    for (const MemoryItem& item : out.rows) entries.push_back(memory::consolidation_entry_of(item));
    if (memory::consolidate(entries, 10000).size() != 2 * kFoldedPairs) std::abort();
    out.dir = bench::bench_root() / "clients" / out.entity;
    fs::create_directories(out.dir);
    account_boundary::set_generation_for_testing(kGeneration);
    if (!memory::set_compaction_cap(out.entity, 10000)) std::abort();
    return out;
  }();
  return f;
}

void reset_feed(const RunFixture& f) {
  std::error_code ec;
  fs::remove_all(f.dir / ".memory-history", ec);
  if (!fsutil::write_atomic(memory::memory_feed_path_in(bench::bench_root(), f.entity), f.feed_text))
    std::abort();
  if (!memory::save_consolidation_state(f.entity, {9, ""})) std::abort();
}

void BM_ConsolidationRun(benchmark::State& state) {
  const RunFixture& f = run_fixture();
  memory::LearningContext context;
  context.stop_flag = std::make_shared<std::atomic<bool>>(false);
  context.account_generation = kGeneration;
  for (auto _ : state) {
    state.PauseTiming();
    reset_feed(f);
    state.ResumeTiming();
    if (!memory::maybe_consolidate_feed(context, f.entity, 1, kGeneration)) std::abort();
  }
  if (memory::read_memory_feed(f.entity).value().size() != kRows - kFoldedPairs) std::abort();
}
BENCHMARK(BM_ConsolidationRun)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteMemoryFeedOfTheList(benchmark::State& state) {
  const RunFixture& f = run_fixture();
  memory::KnownIds known;
  for (const MemoryItem& item : f.rows) known.insert(item.id);
  for (auto _ : state) {
    state.PauseTiming();
    reset_feed(f);
    state.ResumeTiming();
    auto written = memory::write_memory_feed(f.entity, f.rows, memory::FeedLockState::held(known),
                                             "bench");
    if (!written || written->size() != f.rows.size()) std::abort();
  }
}
BENCHMARK(BM_WriteMemoryFeedOfTheList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
