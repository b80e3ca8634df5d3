// hooks_recent_cmd's reading of a full 4 MiB firing log against the floor of reading the same
// file and parsing each line with nlohmann::json::parse.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "hooks/hook_registry.hpp"
#include "json/json.hpp"

namespace {

using namespace zorv;

// Compares recent_firings(50) on a nearly full firing log with a plain read and parse of the same
// file. The log is written once, on the first call, and both cases call log_file() before their
// loops, so building it is not timed.
const std::filesystem::path& log_file() {
  static const std::filesystem::path path = [] {
    bench::bench_root();
    const std::filesystem::path p = hooks::log_path();
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    std::size_t bytes = 0;
    // Stops at the first total of at least kLogCap - 512. The last row may pass that mark, but
    // rows are far shorter than 512 bytes, so the file stays under the cap.
    for (int i = 0; bytes < hooks::kLogCap - 512; ++i) {
      // 10 + i % 50 keeps the seconds at two digits, from 10 to 59.
      hooks::FiringRecord row{.ts = "2026-12-28T10:00:" + std::to_string(10 + i % 50) + ".125+00:00",
                              .event = i % 3 ? "tool.before" : "turn.completed",
                              .action = i % 4 ? "log" : "webhook",
                              .status = i % 7 ? "ok" : "error"};
      if (i % 7 == 0) row.detail = nlohmann::json("webhook refused: http://127.0.0.1:9/hook answered 500");
      // Comes second, so it wins where both apply: row 35 has status error but the object as its
      // detail.
      if (i % 5 == 0) row.detail = nlohmann::json{{"tool", "create_note"}, {"ms", i % 900}};
      const std::string line = json::to_compact(row) + "\n";
      out << line;
      bytes += line.size();
    }
    // The stream closes as the lambda returns, so the text is on file before a reader opens it.
    return p;
  }();
  return path;
}

void BM_HooksRecent4MiB(benchmark::State& state) {
  log_file();
  for (auto _ : state) benchmark::DoNotOptimize(hooks::recent_firings(50));
}
BENCHMARK(BM_HooksRecent4MiB)->Unit(benchmark::kMillisecond);

void BM_ReadAndParseLinesFloor(benchmark::State& state) {
  const auto& path = log_file();
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    std::size_t rows = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      // Without a final newline, find gives npos: the line is then the whole rest, and the empty
      // view ends the loop.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.empty()) rows += nlohmann::json::parse(line).size();
    }
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ReadAndParseLinesFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
