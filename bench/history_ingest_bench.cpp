// A history ingest of 100 exchanges (distillation, absorption of nothing, the compaction check
// and the consolidation step for each) against 100 bare learning model calls to the same
// loopback provider (loopback_model.hpp), which answers "[]" at once; both in each iteration, so
// the machine's load touches them alike. Reports both times and their ratio (ratio, the figure
// of the target: at most 1.3).
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.
// Also the absorption of a distilled reply of 2,000 and 20,000 items into a client's feed,
// beside one feed append per item of the same items (target: at most 2 times the appends, and
// the time per item the same at both sizes).
//
// Run: build/release/history_ingest_bench

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "loopback_model.hpp"

#include "app/services.hpp"
#include "chat/message.hpp"
#include "json/json.hpp"
#include "memory/distill.hpp"
#include "memory/engine.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "core/ids.hpp"
#include "memory/learning_context.hpp"
#include "store/account_boundary.hpp"
#include "types/settings.hpp"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Shared by the stored history, the check on chats_ingested and the loop of bare calls, so that
// both sides are measured over the same number of exchanges.
constexpr std::size_t kPairs = 100;
constexpr std::string_view kKey = "sk-bench-0000000000000000";

// A streamed chat completion in three events: the content "[]", a finish_reason of stop, then the
// [DONE] mark. The empty array gives the distillation nothing to absorb.
std::string empty_array_stream() {
  const Json delta = {{"choices", Json::array({{{"delta", {{"content", "[]"}}}}})}};
  const Json stop = {{"choices", Json::array({{{"delta", Json::object()}, {"finish_reason", "stop"}}})}};
  return "data: " + delta.dump() + "\n\ndata: " + stop.dump() + "\n\ndata: [DONE]\n\n";
}

// Member order matters: the model's callback hands out a view of reply, so reply is built before
// the model and destroyed after it.
struct IngestBench {
  std::string reply = empty_array_stream();
  zorv::bench::LoopbackModel model{[this](std::string_view) -> std::string_view { return reply; }};
  zorv::memory::MemoryEngine engine;

  // Lays out the data root before any benchmark runs: settings that point the openai provider at
  // the loopback model, the key in the environment, then the services, the client's folder and the
  // project's chat history.
  IngestBench() {
    const auto& root = zorv::bench::bench_root();
    Json doc = Json::parse(zorv::types::settings_file_text(zorv::types::Settings{}));
    doc["ai_provider"] = "openai";
    doc["provider_base_urls"] = {{"openai", model.base() + "/v1"}};
    std::ofstream(root / "settings.json") << doc.dump(2);
    ::setenv("OPENAI_API_KEY", std::string(kKey).c_str(), 1);
    zorv::app::install_services();
    std::filesystem::create_directories(zorv::memory::client_dir("c1").value());
    std::vector<zorv::chat::Message> history;
    // Each turn adds a user message and its assistant answer, giving 200 messages in the order
    // user0, assistant0, user1 and so on, which make up the 100 exchanges.
    for (std::size_t i = 0; i < kPairs; ++i) {
      for (const char* role : {"user", "assistant"}) {
        zorv::chat::Message m;
        m.id = std::string(role) + std::to_string(i);
        m.role = role;
        m.content = std::string(role) + " says something about the shoot, number " + std::to_string(i);
        m.timestamp = "2026-01-01T00:00:00Z";
        history.push_back(std::move(m));
      }
    }
    std::filesystem::create_directories(root / "projects" / "p1");
    std::ofstream(root / "projects" / "p1" / "chat-history.json") << zorv::json::to_pretty(history);
  }
};

// One instance for the whole process, built on first use; the benchmarks share its engine, its
// loopback model and its data root.
IngestBench& bench() {
  static IngestBench b;
  return b;
}

// Times both sides back to back within each iteration and sums them separately; any failure ends
// the run with an error rather than reporting a partial figure.
void BM_HistoryIngestAgainstBareCalls(benchmark::State& state) {
  IngestBench& b = bench();
  const std::uint64_t generation = zorv::account_boundary::generation();
  auto context = zorv::memory::LearningContext::compatibility(std::string(kKey), "p1", generation);
  if (!context) {
    state.SkipWithError(context.error().message().c_str());
    return;
  }
  double ingest_s = 0, bare_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto summary = b.engine.distill_history_for_account_generation(kKey, "c1", "p1", generation);
    const auto t1 = Clock::now();
    // Each iteration ingests the same stored history again and must count all 100 exchanges. A
    // pass that skipped some of them would make fewer model calls and flatter the ratio, so it
    // stops the run.
    if (!summary || summary->chats_ingested != kPairs) {
      state.SkipWithError(summary ? "not every pair was ingested" : summary.error().message().c_str());
      return;
    }
    for (std::size_t i = 0; i < kPairs; ++i) {
      // The message is shaped by the learning text helpers and sent with the client distillation
      // purpose and prompt, but carries only "u" and "a" as the exchange.
      std::vector<Json> messages = {
          {{"role", "user"},
           {"content", zorv::memory::learning_message_text(zorv::memory::learning_exchange_text("u", "a"))}}};
      auto r = b.engine.learning_chat(std::move(messages), *context, kKey,
                                      zorv::memory::kLearningDistillPurpose,
                                      zorv::memory::kClientDistillPrompt, 0);
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
    }
    const auto t2 = Clock::now();
    const double ingest = std::chrono::duration<double>(t1 - t0).count();
    const double bare = std::chrono::duration<double>(t2 - t1).count();
    ingest_s += ingest;
    bare_s += bare;
    // Only the ingest counts as the iteration's time; the bare calls show up in the counters
    // alone.
    state.SetIterationTime(ingest);
  }
  // The ratio is taken from the sums, not averaged per iteration: 600 ms of ingest against 500 ms
  // of bare calls in total gives 1.2. A bare sum of zero reports 0 instead of dividing by it.
  const double n = static_cast<double>(state.iterations());
  state.counters["ingest_ms"] = ingest_s / n * 1e3;
  state.counters["bare_ms"] = bare_s / n * 1e3;
  state.counters["ratio"] = bare_s > 0 ? ingest_s / bare_s : 0;
}
// Manual time is needed because the loop body also contains the bare calls, which the wall clock
// would add to the ingest.
BENCHMARK(BM_HistoryIngestAgainstBareCalls)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Every item has a fresh id and a numbered text, so no two are equal, while the kinds repeat in a
// cycle of five: item 7 gets kinds[2], "notes".
std::vector<zorv::types::MemoryItem> reply_items(std::size_t count) {
  static const char* const kinds[] = {"tone", "palette", "notes", "audience", "lighting"};
  std::vector<zorv::types::MemoryItem> items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    items.push_back(zorv::types::MemoryItem{
        zorv::ids::uuid_v4(), "c2", "", kinds[i % 5],
        "the client likes linen textures in summer shoot number " + std::to_string(i),
        std::nullopt, "2026-01-01T00:00:00+00:00"});
  return items;
}

// Empties the folder of c2 and creates it again, so a pass starts without the feed left by an
// earlier one. Callers pause the timer around it. The ingest works on c1 and is not touched.
void clear_c2() {
  const std::filesystem::path dir = zorv::memory::client_dir("c2").value();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
}

// Hands the whole reply to the engine in one absorb_items call, to be set against
// BM_FeedAppendPerItem, which appends the same number of items one at a time.
void BM_AbsorbReply(benchmark::State& state) {
  IngestBench& b = bench();
  const std::uint64_t generation = zorv::account_boundary::generation();
  auto context = zorv::memory::LearningContext::compatibility(std::string(kKey), "", generation);
  if (!context) {
    state.SkipWithError(context.error().message().c_str());
    return;
  }
  const auto items = reply_items(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    clear_c2();
    state.ResumeTiming();
    if (auto absorbed = b.engine.absorb_items(kKey, "c2", items, *context); !absorbed) {
      state.SkipWithError(absorbed.error().message().c_str());
      return;
    }
  }
  // The item count is scaled by the iterations, divided by the measured time and then inverted,
  // which leaves seconds per item: 2,000 items in 0.1 s give 0.00005, or 50 microseconds.
  state.counters["us_per_item"] = benchmark::Counter(
      static_cast<double>(items.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// A single pass at each size; comparing us_per_item at 2,000 and 20,000 shows whether the cost per
// item grows with the feed.
BENCHMARK(BM_AbsorbReply)->Arg(2'000)->Arg(20'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Calls bench() first although it never uses the engine, since that sets up the data root and the
// services.
void BM_FeedAppendPerItem(benchmark::State& state) {
  (void)bench();
  // Built before the loop, so generating ids and texts is not part of the timing.
  const auto items = reply_items(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    clear_c2();
    state.ResumeTiming();
    for (const auto& item : items)
      if (!zorv::memory::append_memory_item_silent("c2", item)) {
        state.SkipWithError("append failed");
        return;
      }
  }
  state.counters["us_per_item"] = benchmark::Counter(
      static_cast<double>(items.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Same sizes and single pass as BM_AbsorbReply, so the two can be compared row by row.
BENCHMARK(BM_FeedAppendPerItem)->Arg(2'000)->Arg(20'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
