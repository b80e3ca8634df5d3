// The research outbox's whole-file read against its yardstick, in the same run: load_unlocked of
// an 8 MiB queue against reading the file and parsing each line with the JSON record reader.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "paired.hpp"

#include "json/json.hpp"
#include "research/brelm_outbox.hpp"
#include "store/fsutil.hpp"

namespace zorv::bench {
namespace {

using research::brelm_outbox::BrelmOutboxItem;

// Captures of about 40 KiB each with a few jobs between them, 8 MiB in all.
void plant_queue() {
  static const bool planted = [] {
    (void)bench_root();
    std::vector<BrelmOutboxItem> rows;
    std::uint64_t bytes = 0;
    for (int i = 0; bytes < (std::uint64_t{8} << 20); ++i) {
      if (i % 4 == 3) {
        rows.push_back({"job-" + std::to_string(i), "u-bench", "o1",
                        research::monid_jobs::MonidJobRequest{"instagram", "h" + std::to_string(i), "c1"}});
      } else {
        research::monid_persist::MonidCapture c;
        c.provider = "apify";
        c.endpoint = "instagram/profile";
        c.args = nlohmann::json{{"username", "h" + std::to_string(i)}};
        c.args_hash = std::string(64, 'a');
        nlohmann::json items = nlohmann::json::array();
        for (int k = 0; k < 300; ++k)
          items.push_back({{"id", k}, {"caption", "post caption number " + std::to_string(k)}, {"likes", k * 3.5}});
        c.response = nlohmann::json{{"items", items}};
        c.http_ok = true;
        rows.push_back({"cap-" + std::to_string(i), "u-bench", "o1", c});
      }
      bytes = *research::brelm_outbox::serialized_queue_bytes(rows);
    }
    std::lock_guard lock(research::brelm_outbox::file_lock());
    if (!research::brelm_outbox::save_unlocked(rows)) std::abort();
    return true;
  }();
  (void)planted;
}

void BM_LoadAnEightMebibyteQueue(benchmark::State& state) {
  plant_queue();
  const auto path = research::brelm_outbox::queue_path();
  run_paired(
      state,
      [&] {
        return seconds_of([&] {
          std::lock_guard lock(research::brelm_outbox::file_lock());
          auto rows = research::brelm_outbox::load_unlocked();
          if (!rows || rows->empty()) std::abort();
          benchmark::DoNotOptimize(rows);
        });
      },
      [&] {
        return seconds_of([&] {
          auto bytes = fsutil::read_file_bytes(path);
          if (!bytes) std::abort();
          std::vector<BrelmOutboxItem> rows;
          std::string_view rest = *bytes;
          while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            auto row = json::from_text<BrelmOutboxItem>(rest.substr(0, end));
            if (!row) std::abort();
            rows.push_back(std::move(*row));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
          }
          benchmark::DoNotOptimize(rows);
        });
      });
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_LoadAnEightMebibyteQueue)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::bench

BENCHMARK_MAIN();
