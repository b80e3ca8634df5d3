// The layout gate for 16 agents owning 500 items each on a 10,000-item board, against one pass
// that builds an id map of the board's items (the floor of any gate that looks ids up), and the
// registry's part of the gate alone: each agent's owned ids.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "subagents/claim_placement.hpp"

namespace {

using namespace zorv;

constexpr int kAgents = 16;
constexpr int kOwned = 500;
constexpr int kItems = 10000;

struct GateFixture {
  std::vector<board::BoardItem> items;
  subagents::ClaimRegistry registry;
  std::vector<subagents::AgentSpec> team;

  GateFixture() {
    items.reserve(kItems);
    for (int i = 0; i < kItems; ++i) {
      board::BoardItem item;
      item.id = "node-" + std::to_string(i) + "-abcdef";
      item.kind = "note";
      item.x = static_cast<float>((i % kAgents) * 2000 + (i % 7) * 10);
      item.y = static_cast<float>((i / kAgents) % 50 * 10);
      item.w = 100;
      item.h = (i % 97 == 0) ? 4.0F : 100.0F;  // a few collapsed ones
      items.push_back(std::move(item));
    }
    for (int a = 0; a < kAgents; ++a) {
      const std::string id = subagents::agent_id(static_cast<std::size_t>(a) + 1);
      team.push_back({id, "A", "design", "", "", std::nullopt});
      registry.set_region(id, subagents::Region{static_cast<float>(a * 2000), 0, 1500, 800});
      for (int k = 0; k < kOwned; ++k)
        registry.add(id, items[static_cast<std::size_t>(k * kAgents + a)].id);
    }
  }
};

GateFixture& fixture() {
  static GateFixture f;
  return f;
}

void BM_LayoutGate(benchmark::State& state) {
  GateFixture& f = fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(subagents::validate_layout_gate(f.items, f.registry, f.team));
}
BENCHMARK(BM_LayoutGate)->Unit(benchmark::kMillisecond);

void BM_BoardIdMap(benchmark::State& state) {
  GateFixture& f = fixture();
  for (auto _ : state) {
    std::unordered_map<std::string_view, const board::BoardItem*> by_id;
    by_id.reserve(f.items.size());
    for (const board::BoardItem& item : f.items) by_id.insert_or_assign(item.id, &item);
    benchmark::DoNotOptimize(by_id);
  }
}
BENCHMARK(BM_BoardIdMap)->Unit(benchmark::kMillisecond);

// The registry's share of the gate: every agent's owned ids, as the gate asks for them.
void BM_OwnedIdsOfEveryAgent(benchmark::State& state) {
  GateFixture& f = fixture();
  for (auto _ : state)
    for (const subagents::AgentSpec& a : f.team)
      benchmark::DoNotOptimize(f.registry.claimed_by(a.id));
}
BENCHMARK(BM_OwnedIdsOfEveryAgent)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
