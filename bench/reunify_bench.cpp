// The chat thread repairs at scale, each beside its yardstick in the same run:
// - backfill_timestamps_in_file of 50,000 messages, every tenth without a time, beside one read
//   and parse of the same file, a pretty dump and save_with_backup (target: at most 1.3 times);
// - merge_into_general of a 20,000-message general thread and a 20,000-message split thread,
//   beside reading both files, a stable sort of the merged list by message time and one save
//   (target: at most 1.5 times).
// Files are laid down again before every iteration, outside the timing.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"

#include "json/json.hpp"
#include "migrate/chat_scan.hpp"
#include "migrate/reunify.hpp"
#include "store/fsutil.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace zorv;
namespace mm = zorv::migrate::migrations;

// Message i at second 2 * i + offset of the day (so two threads interleave), about 200 bytes.
Json bench_message(const std::string& prefix, int i, int offset, bool timed) {
  Json m{{"id", prefix + std::to_string(i)},
         {"role", i % 2 ? "assistant" : "user"},
         {"content", std::string(120, static_cast<char>('a' + i % 26))},
         {"model", "model-x"}};
  if (timed) {
    const int s = 2 * i + offset;
    char ts[40];
    std::snprintf(ts, sizeof ts, "2026-01-%02dT%02d:%02d:%02d.250Z", 1 + s / 86400, (s / 3600) % 24,
                  (s / 60) % 60, s % 60);
    m["timestamp"] = ts;
  }
  return m;
}

std::string thread_text(const std::string& prefix, int n, int offset, int untimed_every) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i)
    list.push_back(bench_message(prefix, i, offset, untimed_every == 0 || i % untimed_every != 0));
  return list.dump();
}

fs::path chats_dir() {
  const fs::path dir = zorv::bench::bench_root() / "projects" / "p1" / "chats";
  fs::create_directories(dir);
  return dir;
}

void lay(const fs::path& path, const std::string& text) {
  if (!fsutil::write_atomic(path, text)) std::abort();
}

// A fresh chats folder holding general, the split thread "side" and a thread list of both.
void lay_fold(const fs::path& chats, const std::string& general, const std::string& split) {
  fs::remove_all(chats);
  fs::create_directories(chats);
  lay(chats / "general.json", general);
  lay(chats / "side.json", split);
  lay(chats / ".threads.json", R"([{"id":"general","title":"General"},{"id":"side"}])");
}

void BM_BackfillTimestamps(benchmark::State& state) {
  const std::string text = thread_text("m", 50'000, 0, 10);
  const fs::path file = chats_dir() / "backfill.json";
  for (auto _ : state) {
    state.PauseTiming();
    lay(file, text);
    state.ResumeTiming();
    if (!mm::backfill_timestamps_in_file(file, std::nullopt)) std::abort();
  }
}
BENCHMARK(BM_BackfillTimestamps)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BackfillYardstick(benchmark::State& state) {
  const std::string text = thread_text("m", 50'000, 0, 10);
  const fs::path file = chats_dir() / "yardstick.json";
  for (auto _ : state) {
    state.PauseTiming();
    lay(file, text);
    state.ResumeTiming();
    std::vector<Json> messages = mm::read_json_array(file);
    Json doc = Json::array();
    doc.get_ref<Json::array_t&>() = std::move(messages);
    if (!fsutil::save_with_backup(file, json::dump_pretty(doc))) std::abort();
  }
}
BENCHMARK(BM_BackfillYardstick)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MergeIntoGeneral(benchmark::State& state) {
  const std::string general = thread_text("g", 20'000, 0, 0);
  const std::string split = thread_text("s", 20'000, 1, 0);
  const fs::path chats = chats_dir();
  for (auto _ : state) {
    state.PauseTiming();
    lay_fold(chats, general, split);
    state.ResumeTiming();
    const auto report = mm::merge_into_general(chats.parent_path(), {{"side", chats / "side.json"}}, false);
    if (!report || report->messages_added != 20'000) std::abort();
  }
}
BENCHMARK(BM_MergeIntoGeneral)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MergeYardstick(benchmark::State& state) {
  const std::string general = thread_text("g", 20'000, 0, 0);
  const std::string split = thread_text("s", 20'000, 1, 0);
  const fs::path chats = chats_dir();
  for (auto _ : state) {
    state.PauseTiming();
    lay_fold(chats, general, split);
    state.ResumeTiming();
    std::vector<Json> merged = mm::read_json_array(chats / "general.json");
    std::vector<Json> more = mm::read_json_array(chats / "side.json");
    std::move(more.begin(), more.end(), std::back_inserter(merged));
    // Each message's time read once, then a stable sort of (time, message) pairs.
    std::vector<std::pair<SystemTime, std::size_t>> keys;
    keys.reserve(merged.size());
    for (std::size_t i = 0; i < merged.size(); ++i) keys.emplace_back(*mm::message_timestamp(merged[i]), i);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Json doc = Json::array();
    for (const auto& k : keys) doc.push_back(std::move(merged[k.second]));
    if (!fsutil::save_with_backup(chats / "general.json", json::dump_pretty(doc))) std::abort();
  }
}
BENCHMARK(BM_MergeYardstick)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
