// crash_privacy::prepare_event of a small event under a grant, beside its yardstick in the same
// run: one read and JSON parse of the same "settings.json" (what the consent check reads at
// every capture). Release build only:
//   ZORV_JOBS=3 scripts/build release && build/release/crash_consent_bench
// The ratio: PrepareEvent / ReadAndParseSettings (target <= 1.5), also the counter "ratio" of
// PairedPrepareOverYardstick, which times the two back to back in every iteration.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "crash_report/crash_privacy.hpp"
#include "paired.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"

namespace zorv {
namespace {

using nlohmann::ordered_json;

// A settings file as a user's grows: the opt-out among a few dozen other members.
void arrange() {
  static const bool done = [] {
    ordered_json settings = ordered_json::object();
    settings["telemetry_crash_opt_out"] = false;
    settings["zorv_server_url"] = "https://sync.example.test";
    settings["active_org_id"] = "studio";
    for (int i = 0; i < 40; ++i) settings["preference_" + std::to_string(i)] = "value of preference " + std::to_string(i);
    std::ofstream(bench::bench_root() / "settings.json", std::ios::binary) << settings.dump(2);
    if (!crash_privacy::allow(account_boundary::generation(), crash_privacy::revoke())) std::abort();
    return true;
  }();
  (void)done;
}

ordered_json small_event() {
  return ordered_json{{"event_id", "0a1b2c3d4e5f40718293a4b5c6d7e8f9"},
                      {"level", "warning"},
                      {"message", {{"formatted", "memory feed for c1 holds an unparseable line"}}},
                      {"extra", ordered_json::object()}};
}

void yardstick() {
  auto bytes = fsutil::read_file_bytes(fsutil::data_root() / "settings.json");
  if (!bytes) std::abort();
  benchmark::DoNotOptimize(nlohmann::json::parse(*bytes, nullptr, false));
}

void measured(const ordered_json& event) {
  auto stamped = crash_privacy::prepare_event(event);
  if (!stamped) std::abort();
  benchmark::DoNotOptimize(stamped);
}

void ReadAndParseSettings(benchmark::State& state) {
  arrange();
  for (auto _ : state) yardstick();
}
BENCHMARK(ReadAndParseSettings)->Unit(benchmark::kMicrosecond);

// prepare_event takes the event by value: the copy of the small event is part of the timing.
void PrepareEvent(benchmark::State& state) {
  arrange();
  const ordered_json event = small_event();
  for (auto _ : state) measured(event);
}
BENCHMARK(PrepareEvent)->Unit(benchmark::kMicrosecond);

void PairedPrepareOverYardstick(benchmark::State& state) {
  arrange();
  const ordered_json event = small_event();
  bench::run_paired(
      state, [&] { return bench::seconds_of([&] { measured(event); }); },
      [&] { return bench::seconds_of(yardstick); });
}
BENCHMARK(PairedPrepareOverYardstick)->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace
}  // namespace zorv

BENCHMARK_MAIN();
