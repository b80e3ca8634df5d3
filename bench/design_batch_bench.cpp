// What a design batch costs beyond its sessions, beside its yardstick in the same run:
//   Batch64       start_batch of 64 briefs (one agent each: 16 at once) whose session body
//                 answers at once, from the call until the batch has finished: the origin
//                 write, 64 registrations, the batch task, 64 session tasks on the worker pool,
//                 the rows and the finish; goal: at most 1.5x Sequential64
//   Sequential64  64 times register_session, the same instant body, and the end of the
//                 registration, on one thread
// Release build only:
//   ZORV_JOBS=3 scripts/build release && build/release/design_batch_bench
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_project.hpp"
#include "design/design_session_registry.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"
#include "subagents/design_batches.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)

constexpr std::size_t kBriefs = 64;

subagents::SessionOutcome instant(const subagents::SessionRun& run) {
  return subagents::SessionOutcome{"done", run.request.brief, {}};
}

std::vector<std::string> briefs() {
  std::vector<std::string> out;
  for (std::size_t i = 1; i <= kBriefs; ++i)
    out.push_back("Poster variant " + std::to_string(i) + " on the board");
  return out;
}

void ensure_project() {
  static const bool made = [] {
    (void)bench::make_bench_project("p1", "Batch bench");
    return true;
  }();
  (void)made;
}

subagents::BatchRequest batch_request() {
  subagents::BatchRequest r;
  r.project_id = "p1";
  r.briefs = briefs();
  r.agent_count = 1;
  r.generation = account_boundary::generation();
  r.org_id = "o1";
  return r;
}

void Batch64(benchmark::State& state) {
  ensure_project();
  runtime::Runtime rt;
  shell::Application app(rt);
  const subagents::SessionBody body = &instant;
  const subagents::BatchRequest request = batch_request();
  for (auto _ : state) {
    auto started = subagents::start_batch(app.handle(), request, body);
    if (!started) {
      state.SkipWithError(started.error().message().c_str());
      break;
    }
    // Polled at 50 us: a tighter loop copying the rows would compete with the batch for them.
    for (;;) {
      const auto results = design::batch_results(started->batch_id);
      if (!results || results->finished) break;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    benchmark::DoNotOptimize(started);
  }
}
BENCHMARK(Batch64)->Unit(benchmark::kMicrosecond)->UseRealTime();

void Sequential64(benchmark::State& state) {
  ensure_project();
  runtime::Runtime rt;
  shell::Application app(rt);
  const subagents::SessionBody body = &instant;
  const subagents::BatchRequest request = batch_request();
  for (auto _ : state) {
    std::size_t settled = 0;
    for (const std::string& brief : request.briefs) {
      auto registration = design::register_session(design::make_session_id(), request.project_id,
                                                   request.generation, request.org_id);
      if (!registration) {
        state.SkipWithError(registration.error().message().c_str());
        return;
      }
      subagents::SessionRun run;
      run.app = app.handle();
      run.session_id = registration->session_id();
      run.request.project_id = request.project_id;
      run.request.brief = brief;
      run.request.agent_count = 1;
      run.request.generation = request.generation;
      run.request.org_id = request.org_id;
      run.cancel = registration->cancel();
      settled += body(run).status == "done" ? 1 : 0;
    }
    benchmark::DoNotOptimize(settled);
  }
}
BENCHMARK(Sequential64)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
