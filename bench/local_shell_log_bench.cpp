// Reading the newest 200 lines of a full audit log (2 MiB of lines of about 300 bytes) beside
// reading the same file and parsing every line of it.
// Target: ReadNewest200 / ReadAndParseAll <= 0.2 (medians).
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.
// Run: build/release/local_shell_log_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"

#include "local_shell/audit_log.hpp"
#include "store/fsutil.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)

const std::filesystem::path& full_log() {
  static const std::filesystem::path path = [] {
    (void)bench::bench_root();
    const auto p = local_shell::shell_log_path();
    std::filesystem::create_directories(p.parent_path());
    std::string text;
    for (int i = 0; text.size() < local_shell::kShellLogCapBytes - 400; ++i) {
      text += nlohmann::ordered_json{{"args", {"check", "-j4", "--target=build/out-" + std::to_string(i)}},
                                     {"at", "2026-12-29T13:40:00.125+00:00"},
                                     {"command", "make"},
                                     {"detail", "exit Some(0) in " + std::to_string(1000 + i) + "ms"},
                                     {"outcome", "completed"},
                                     {"workdir", "/home/user/Projects/client-acme/site"}}
                  .dump();
      text += '\n';
    }
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }();
  return path;
}

void ReadNewest200(benchmark::State& state) {
  (void)full_log();
  for (auto _ : state) {
    auto lines = local_shell::read_shell_log(200);
    if (lines.size() != 200) state.SkipWithError("expected 200 lines");
    benchmark::DoNotOptimize(lines);
  }
}

void ReadAndParseAll(benchmark::State& state) {
  const auto& path = full_log();
  for (auto _ : state) {
    auto bytes = fsutil::read_file_bytes(path);
    std::size_t parsed = 0;
    std::string_view rest(*bytes);
    while (!rest.empty()) {
      const auto lf = rest.find('\n');
      auto value = nlohmann::json::parse(rest.substr(0, lf), nullptr, false);
      parsed += value.is_discarded() ? 0 : 1;
      rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    }
    benchmark::DoNotOptimize(parsed);
  }
}

}  // namespace

BENCHMARK(ReadNewest200)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadAndParseAll)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
