// ToolLedger::open, which the start of every turn waits for, on a full ledger file (4 MiB, just
// under the cap) of other turns' lines: realistic entries with JSON-escaped results of a few
// hundred bytes. The yardstick reads the same file and parses each line with
// nlohmann::json::parse.
// Target, measured in the same run (BM_Targets reports the ratio as a counter):
//   open at most 2x the yardstick.
// Run: build/release/tool_ledger_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agent/tool_ledger.hpp"
#include "bench_root.hpp"
#include "json/json.hpp"

namespace {

namespace fs = std::filesystem;
using zorv::agent::tool_ledger::LedgerEntry;
using zorv::agent::tool_ledger::ToolLedger;

// Writes the ledger on the first call and returns the same directory afterwards, so every
// benchmark here reads identical bytes.
const fs::path& ledger_bench_dir() {
  static const fs::path dir = [] {
    fs::path d = zorv::bench::bench_root() / "scope" / ".tool-ledger";
    fs::create_directories(d);
    std::string text;
    std::uint32_t i = 0;
    while (true) {
      // Forty calls make one turn, and the other fields cycle at their own pace. Entry 85 belongs
      // to turn-2 as call 5, attempt 1, tool add_note, with no error.
      LedgerEntry e{
          .turn_id = "turn-" + std::to_string(i / 40) + "-5f1c2a9e-7b7d-4c1e-9a51-2f6b1d0c3e44",
          .attempt = i % 3,
          .call_index = i % 40,
          .tool = i % 2 ? "mcp__zorv-canvas__add_note" : "mcp__zorv-design__render_look",
          .args_hash = "54a65415ad370228851a1da4b31b6fd4",
          .is_error = i % 7 == 0,
          .content = "{\"saved\":[\"looks/look-" + std::to_string(i) +
                     ".png\"],\"status\":\"done\",\"note\":\"Rendered \\\"hero\\\" frame\\nwith "
                     "grain, 35mm, f/2.8; café tones \xE2\x80\x94 warm\",\"cost\":0.04,\"steps\":" +
                     std::string(200, 'x') + "\"}",
          .ts = "2026-12-17T10:00:00.123+00:00"};
      // The quotes and the newline inside `content` are escaped when the entry is written as JSON,
      // so each entry stays on one physical line.
      std::string line = zorv::json::to_compact(e) + "\n";
      // Stops before the line that would pass the cap, leaving the file at or below the limit and
      // less than one entry short of it.
      if (text.size() + line.size() > zorv::agent::tool_ledger::kLedgerCapBytes) break;
      text += line;
      ++i;
    }
    // The temporary stream closes at the end of this statement, so the file is complete before any
    // caller gets the path.
    std::ofstream(d / "ledger.jsonl", std::ios::binary) << text;
    return d;
  }();
  return dir;
}

void read_and_parse_each_line() {
  std::ifstream in(ledger_bench_dir() / "ledger.jsonl", std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  std::size_t start = 0, parsed = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // A last line without a newline runs to the end of the text.
    if (nl == std::string::npos) nl = text.size();
    // With exceptions turned off, a malformed line yields a discarded value, which is left out of
    // `parsed`, and the loop goes on.
    auto v = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                                   text.begin() + static_cast<std::ptrdiff_t>(nl), nullptr, false);
    parsed += !v.is_discarded();
    benchmark::DoNotOptimize(v);
    start = nl + 1;
  }
  benchmark::DoNotOptimize(parsed);
}

void BM_Open(benchmark::State& state) {
  // Fetched before the loop so that a first call writes the file outside the timed part. The turn
  // id opened below matches no entry, as theirs all begin with "turn-".
  const fs::path& dir = ledger_bench_dir();
  for (auto _ : state) benchmark::DoNotOptimize(ToolLedger::open(dir, "the-turn-being-opened"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() *
                                                    fs::file_size(dir / "ledger.jsonl")));
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);

void BM_ReadAndParseEachLine(benchmark::State& state) {
  for (auto _ : state) read_and_parse_each_line();
  state.SetBytesProcessed(static_cast<std::int64_t>(
      state.iterations() * fs::file_size(ledger_bench_dir() / "ledger.jsonl")));
}
BENCHMARK(BM_ReadAndParseEachLine)->Unit(benchmark::kMillisecond);

// Returns the fastest round in nanoseconds. The minimum filters out interruptions, and also a
// first round slowed by creating the ledger file. `rounds` must be at least 1, or the starting
// 1e30 comes back.
template <class Fn>
double ledger_bench_best_ns(Fn&& fn, int rounds) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const auto end = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(end - start).count());
  }
  return best;
}

void BM_Targets(benchmark::State& state) {
  for (auto _ : state) {
    const double open = ledger_bench_best_ns(
        [] { benchmark::DoNotOptimize(ToolLedger::open(ledger_bench_dir(), "the-turn-being-opened")); },
        20);
    const double yardstick = ledger_bench_best_ns(read_and_parse_each_line, 20);
    // Both sides are in nanoseconds, so the units cancel: 30 ms against 20 ms gives 1.5, within
    // the target.
    state.counters["open_vs_parse_each_line"] = open / yardstick;  // target <= 2
  }
}
// One iteration is enough, since it already times 20 rounds of each side; another would only
// overwrite the counter.
BENCHMARK(BM_Targets)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
