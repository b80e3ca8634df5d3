// Command selection and a full immediate dispatch. Selection must not allocate: the
// "allocs/lookup" counter stays 0.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "platform/call.hpp"
#include "platform/runtime.hpp"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// Counting replacements of the global allocation functions; GCC cannot see that these two
// pair up and warns about free() on memory from operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using zorv::app::find_command;

void BM_FindCommand(benchmark::State& state) {
  std::vector<std::string> names;
  for (const auto& c : zorv::app::command_table()) names.emplace_back(c.name);
  // Misses of every kind: wrong length, right length but absent, one byte off.
  names.emplace_back("list_org");
  names.emplace_back(std::string(37, 'a'));
  names.emplace_back("task_execution_keys_for_source_cmE");
  std::size_t i = 0;
  long lookups = 0;
  const long before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(find_command(names[i]));
    if (++i == names.size()) i = 0;
    ++lookups;
  }
  state.counters["allocs/lookup"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(lookups);
}
BENCHMARK(BM_FindCommand);

// Only immediate commands are dispatched here, so nothing is ever posted.
class InlineExecutor : public zorv::runtime::Executor {
 public:
  bool post(zorv::runtime::Job job) override {
    job();
    return true;
  }
};

void BM_DispatchImmediate(benchmark::State& state) {
  InlineExecutor executor;
  zorv::app::Dispatcher dispatcher({}, {executor, executor, executor});
  dispatcher.register_handler("task_execution_keys_for_source_cmd",
                              [](const zorv::app::Args&) { return nlohmann::ordered_json(); });
  const nlohmann::json args = {{"projectId", "p"},
                               {"sourceMessageId", "m"},
                               {"expectedAccountGeneration", 1},
                               {"expectedOrgId", "o"}};
  for (auto _ : state) {
    std::string answer;
    dispatcher.invoke(zorv::shell::Call(
        "task_execution_keys_for_source_cmd", args,
        zorv::shell::Responder([&](bool, std::string t) { answer = std::move(t); },
                               "task_execution_keys_for_source_cmd")));
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_DispatchImmediate);

}  // namespace

BENCHMARK_MAIN();
