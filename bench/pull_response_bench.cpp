// Reading a pull reply of 100,000 changes with read_pull_response, against json::parse_value of
// the same bytes (goal: at most 1.5x), both in the same run. The changes are the registry and
// document upserts a busy workspace's full replay holds: objects of about 300 bytes as payloads,
// a few deletes without payload, and members the reader does not know.

#include <cstdint>
#include <span>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "sync/wire.hpp"

namespace {

using namespace zorv;
using Json = nlohmann::json;

// Also the cursor of the reply, as sequences run from 1 to this number.
constexpr std::int64_t kChanges = 100'000;

// Builds the reply on first use and keeps it for the process, so both benchmarks read the same
// bytes. They fetch it before their loops, which keeps the building out of the timing.
const std::string& reply_text() {
  static const std::string text = [] {
    static constexpr const char* kTypes[] = {"project", "client", "talent", "board", "comments"};
    Json changes = Json::array();
    for (std::int64_t seq = 1; seq <= kChanges; ++seq) {
      // Ids wrap after 7,919 values, so an id comes back about 12 or 13 times in the reply:
      // sequences 1 and 7,920 both give e1.
      const std::string id = "e" + std::to_string(seq % 7'919);
      Json change = {{"seq", seq},
                     {"workspace_id", "w1"},
                     {"entity_type", kTypes[seq % 5]},
                     {"entity_id", id},
                     {"op", seq % 17 == 0 ? "delete" : "upsert"},
                     {"actor_id", "u-remote-7"},
                     {"actor_name", "Remote Person"},
                     {"created_at", "2026-12-01T10:00:00+00:00"}};
      // Each 17th change is a delete and leaves the payload member out entirely instead of setting
      // it to null. That makes 5,882 deletes, the last at sequence 99,994.
      if (seq % 17 != 0) {
        change["payload"] = {{"id", id},
                             {"org_id", "w1"},
                             {"title", "A title of some length for item " + std::to_string(seq)},
                             {"status", "Active"},
                             {"created_at", "2026-11-30T09:15:00+00:00"},
                             {"tags", Json::array({"one", "two", "three"})},
                             {"budget", 1250.5},
                             {"count", seq},
                             {"notes", std::string(80, 'n')},
                             {"_stamps", {{"title", {{"at", "2026-11-30T09:15:00+00:00"},
                                                     {"by", "u-remote-7"}}}}}};
      }
      changes.push_back(std::move(change));
    }
    return json::dump_compact(Json{{"changes", changes}, {"cursor", kChanges}});
  }();
  return text;
}

void BM_ReadPullResponse100k(benchmark::State& state) {
  const std::string& text = reply_text();
  // A view over the static text, not a copy, so it stays valid for the whole run and adds nothing
  // to the timing.
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  for (auto _ : state) {
    auto reply = sync::read_pull_response(bytes);
    if (!reply) {
      state.SkipWithError(reply.error().message().c_str());
      break;
    }
    // Using the size keeps the compiler from dropping the read as unused work.
    benchmark::DoNotOptimize(reply->changes.size());
  }
  // Reports throughput over the same byte count as the floor, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadPullResponse100k)->UseRealTime()->Unit(benchmark::kMillisecond);

// Parses the same text into a generic value with no typed reading on top, which is the part of the
// cost that read_pull_response is measured against. The parsed value is destroyed in each
// iteration, and that is timed here as it is for the reply above.
void BM_ParseValueFloor(benchmark::State& state) {
  const std::string& text = reply_text();
  for (auto _ : state) {
    auto value = json::parse_value(text);
    if (!value) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(value->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValueFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
