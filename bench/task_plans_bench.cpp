// The task store, each case beside the work it cannot do without:
// - advance through FileTaskStore on a task file of 12 tasks of 12 steps each (the task advanced
//   has every step running, so each call rewrites the same state), beside read_owned_tasks and
//   write_tasks of the same file. Target: at most 1.3 times that.
// - parse_task_plan of a reply of about 1 MiB: 64 KiB of prose, one envelope whose object fills
//   the rest (12 steps with long params), 64 KiB of prose; beside json::parse_outside of the
//   object alone. Target: at most 1.5 times that.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.
// Run: build/release/task_plans_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "bench_project.hpp"

#include "json/json.hpp"
#include "store/account_boundary.hpp"
#include "task_plans/task_file_store.hpp"
#include "tasks/task_plan.hpp"
#include "tasks/task_rules.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)

struct StoreFixture {
  task_plans::FileTaskStore store;
  tasks::TaskOwner owner;
  std::filesystem::path path;
  std::string task_id;
  tasks::task_store::TaskOrigin origin;
};

StoreFixture& store_fixture() {
  static StoreFixture f = [] {
    StoreFixture out;
    bench::make_bench_project("p1", "Bench");
    out.origin = {account_boundary::generation(), "o1"};
    out.owner = {"p1", "2026-01-01T00:00:00Z", "o1"};
    out.path = *task_plans::task_file_path("p1");
    std::string plan = R"(<task>{"title":"Campaign","steps":[)";
    for (int i = 0; i < 12; ++i)
      plan += std::string(i ? "," : "") +
              R"({"title":"Step of the plan","action":"create_look","params":{"role":"explore","count":3}})";
    plan += "]}</task>";
    std::vector<tasks::TaskRecord> list;
    for (int i = 0; i < 12; ++i) {
      auto draft = tasks::parse_task_plan(plan);
      list.push_back(tasks::mint_task_record(out.owner, *draft, "m" + std::to_string(i), std::nullopt, ""));
    }
    for (tasks::TaskStepRecord& s : list.back().steps) {
      s.status = "running";
      s.started_at = list.back().created_at;
    }
    out.task_id = list.back().id;
    if (!tasks::write_tasks(out.path, list)) std::abort();
    return out;
  }();
  return f;
}

void BM_AdvanceThroughStore(benchmark::State& state) {
  StoreFixture& f = store_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.store.advance("p1", f.task_id, f.origin));
}
BENCHMARK(BM_AdvanceThroughStore)->Unit(benchmark::kMicrosecond);

void BM_ReadAndWriteTaskFile(benchmark::State& state) {
  StoreFixture& f = store_fixture();
  for (auto _ : state) {
    auto list = tasks::read_owned_tasks(f.path, f.owner);
    if (!list || !tasks::write_tasks(f.path, *list)) state.SkipWithError("read or write failed");
  }
}
BENCHMARK(BM_ReadAndWriteTaskFile)->Unit(benchmark::kMicrosecond);

struct Reply {
  std::string text;
  std::string object;
};

const Reply& reply() {
  static const Reply r = [] {
    constexpr std::size_t kTotal = 1024 * 1024;
    constexpr std::size_t kProse = 64 * 1024;
    Reply out;
    std::string prose;
    while (prose.size() < kProse) prose += "The look leans on soft window light and warm skin tones. ";
    const std::size_t param_bytes = (kTotal - 2 * kProse) / 12 - 200;
    std::string long_text;
    while (long_text.size() < param_bytes) long_text += "brief notes { with } \\\"quotes\\\" and [brackets] ";
    out.object = R"({"title":"Campaign","steps":[)";
    for (int i = 0; i < 12; ++i)
      out.object += std::string(i ? "," : "") + R"({"title":"Step","action":"create_look","params":{"notes":")" +
                    long_text + R"(","count":3}})";
    out.object += "]}";
    out.text = prose + "\n<task>\n" + out.object + "\n</task>\n" + prose;
    return out;
  }();
  return r;
}

void BM_ParseTaskPlan(benchmark::State& state) {
  const Reply& r = reply();
  for (auto _ : state) {
    auto draft = tasks::parse_task_plan(r.text);
    if (!draft) state.SkipWithError("no plan");
    benchmark::DoNotOptimize(draft);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.text.size()));
}
BENCHMARK(BM_ParseTaskPlan)->Unit(benchmark::kMicrosecond);

void BM_ParseObjectAlone(benchmark::State& state) {
  const Reply& r = reply();
  for (auto _ : state) {
    auto value = json::parse_outside(r.object);
    if (!value) state.SkipWithError("no value");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.object.size()));
}
BENCHMARK(BM_ParseObjectAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
