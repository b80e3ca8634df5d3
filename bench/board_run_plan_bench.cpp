// plan_board_run on a wide workflow graph (10,000 generation nodes: 10 layers of 1,000, each node
// wired into two nodes of the next layer, the last layer into one target) beside Kahn's algorithm
// with a std::priority_queue over the same board, in the same run; both give the same order,
// which is checked before timing. Release build only:
//   ZORV_JOBS=2 scripts/build release && build/release/board_run_plan_bench --benchmark_repetitions=5
// The ratio of the medians:
//   PlanBoardRun / KahnPriorityQueue   (target <= 1.5)

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "node_graph/board_run_plan.hpp"
#include "types/board_records.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)

// With the single target the board holds 10 * 1,000 + 1 = 10,001 nodes, and 9 * 2,000 + 1,000 =
// 19,000 edges.
constexpr int kLayers = 10;
constexpr int kWidth = 1000;

types::Board wide_board() {
  types::Board board;
  auto id = [](int layer, int i) { return "n" + std::to_string(layer) + "-" + std::to_string(i); };
  auto add = [&](std::string node_id) {
    types::BoardItem item;
    item.id = std::move(node_id);
    item.kind = "node";
    item.node.emplace();
    item.node->nodeKind = "generation";
    board.items.push_back(std::move(item));
  };
  for (int l = 0; l < kLayers; ++l)
    for (int i = 0; i < kWidth; ++i) add(id(l, i));
  add("target");
  int n = 0;
  auto wire = [&](std::string from, std::string to) {
    board.edges.push_back({"e" + std::to_string(n++), std::move(from), "out:image", std::move(to), "in:image"});
  };
  // 7 and 1,000 share no factor, so the second wire hits each node of the next layer once, and 6i
  // + 3 is odd, so it never repeats the first wire. Each node past layer 0 thus has two different
  // sources: n1-3 is fed by n0-0 (0 * 7 + 3) and n0-3.
  for (int l = 0; l + 1 < kLayers; ++l)
    for (int i = 0; i < kWidth; ++i) {
      wire(id(l, i), id(l + 1, i));
      wire(id(l, i), id(l + 1, (i * 7 + 3) % kWidth));
    }
  for (int i = 0; i < kWidth; ++i) wire(id(kLayers - 1, i), "target");
  return board;
}

// Built on the first call and kept until exit, so the views and pointers taken into it stay valid.
const types::Board& board() {
  static const types::Board b = wide_board();
  return b;
}

// The yardstick: the same upstream walk, plan edges and step copies, ordered with a heap.
std::vector<node_graph::BoardRunStep> kahn_plan(const types::Board& b, std::string_view target) {
  // Keys and values are views into b's strings, so b must outlive the maps.
  std::unordered_map<std::string_view, std::vector<std::string_view>> sources;
  for (const auto& e : b.edges) sources[e.to].push_back(e.from);
  // Doubles as the visited set: a node is stacked only when first inserted, which ends the walk
  // even on a cycle.
  std::unordered_set<std::string_view> up{target};
  std::vector<std::string_view> stack{target};
  while (!stack.empty()) {
    const auto id = stack.back();
    stack.pop_back();
    if (const auto it = sources.find(id); it != sources.end())
      for (const auto from : it->second)
        if (up.insert(from).second) stack.push_back(from);
  }
  std::unordered_map<std::string_view, const types::BoardItem*> nodes;
  for (const auto& item : b.items)
    if (item.kind == "node" && item.node && up.contains(item.id)) nodes[item.id] = &item;
  std::unordered_map<std::string_view, std::size_t> in_degree;
  std::unordered_map<std::string_view, std::vector<std::string_view>> successors;
  std::unordered_map<std::string_view, std::vector<const types::BoardEdge*>> entering;
  // Nodes without incoming edges need their zero entry here, or they would never be seeded into
  // the heap.
  for (const auto& [id, item] : nodes) in_degree[id] = 0;
  for (const auto& e : b.edges) {
    // An edge from a node outside the plan would hold a count above zero for good, as that source
    // never becomes a step.
    if (!nodes.contains(e.from) || !nodes.contains(e.to)) continue;
    ++in_degree[e.to];
    successors[e.from].push_back(e.to);
    entering[e.to].push_back(&e);
  }
  // std::greater puts the smallest id on top. Ids compare as text, so n0-10 comes before n0-2.
  std::priority_queue<std::string_view, std::vector<std::string_view>, std::greater<>> ready;
  for (const auto& [id, degree] : in_degree)
    if (degree == 0) ready.push(id);
  std::vector<node_graph::BoardRunStep> steps;
  // Nodes on a cycle never reach degree zero and are left out of the steps.
  while (!ready.empty()) {
    const auto id = ready.top();
    ready.pop();
    node_graph::BoardRunStep step{*nodes.at(id), {}};
    // Inputs follow the order of the board's edges, which same_order compares too.
    if (const auto it = entering.find(id); it != entering.end())
      for (const auto* e : it->second) step.inputs.push_back({e->to_port, "image", e->from});
    steps.push_back(std::move(step));
    // Parallel edges are listed once each here and counted once each in in_degree, so the count
    // still ends at zero.
    if (const auto it = successors.find(id); it != successors.end())
      for (const auto next : it->second)
        if (--in_degree[next] == 0) ready.push(next);
  }
  return steps;
}

bool same_order() {
  const auto a = node_graph::plan_board_run(board(), "target");
  const auto b = kahn_plan(board(), "target");
  // The second test requires a step for every board item, so two equally short plans don't pass.
  if (a.size() != b.size() || a.size() != board().items.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].item.id != b[i].item.id || a[i].inputs != b[i].inputs) return false;
  return true;
}

void PlanBoardRun(benchmark::State& state) {
  // An error set before the loop keeps the loop from running, so differing orders give no timing.
  if (!same_order()) state.SkipWithError("orders differ");
  for (auto _ : state) benchmark::DoNotOptimize(node_graph::plan_board_run(board(), "target"));
}
BENCHMARK(PlanBoardRun)->Unit(benchmark::kMillisecond);

void KahnPriorityQueue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kahn_plan(board(), "target"));
}
BENCHMARK(KahnPriorityQueue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
