// A node render's guarded progress emit (the project guard opened for the render's generation,
// the event built and delivered to a listening window, the guard dropped) for 1,000 records on a
// registry of 2,000 projects, beside registry::get_project alone for the same 1,000 records, in
// the same run. Release build only:
//   cmake --build build/release -j2 --target node_render_progress_bench
//   ZORV_BENCH_DIR=/tmp build/release/node_render_progress_bench --benchmark_repetitions=9
//     --benchmark_enable_random_interleaving=true   (one command line)
// (interleaved: whichever case runs first pays for a cold registry)
// The ratio of the medians:
//   GuardedProgressEmit / GetProjectAlone   (target <= 1.3)
// ProjectGuardAlone (a command's guard, which reads the settings for the active organisation
// each time) and ProgressEmitAlone (the events without a guard) show where the time goes.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/command_guards.hpp"
#include "app/node_render_commands.hpp"
#include "bench_root.hpp"
#include "comfy/render_records.hpp"
#include "large_root.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)

constexpr int kProjects = 2000;
constexpr int kRecords = 1000;

// The studio's data root, and a project half-way down its registry.
const std::string& project_id() {
  static const std::string id = [] {
    bench::write_large_root(bench::bench_root(), kProjects);
    workspace::install_settings_services();
    types::Settings settings;
    settings.active_org_id = bench::kLargeRootOrg;
    if (!workspace::save_settings(settings)) std::abort();
    const auto& projects = registry::load_registry().projects;
    return projects.at(projects.size() / 2).id;
  }();
  return id;
}

// An application with one window whose listener counts what it hears, as a front end would.
struct Listening {
  runtime::Runtime rt{runtime::RuntimeOptions{1}};
  shell::Application app{rt};
  std::shared_ptr<shell::Window> window = app.create_window(shell::WindowConfig{});
  std::size_t heard = 0;
  Listening() {
    window->listen("", [this](std::string_view, std::string_view payload) { heard += payload.size() > 0; });
  }
  ~Listening() { rt.shutdown(); }
};

void GetProjectAlone(benchmark::State& state) {
  const std::string& id = project_id();
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i) benchmark::DoNotOptimize(registry::get_project(id));
  }
}

void ProjectGuardAlone(benchmark::State& state) {
  const std::string& id = project_id();
  const std::uint64_t generation = account_boundary::generation();
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i)
      benchmark::DoNotOptimize(app::begin_active_project_command_at(id, generation).has_value());
  }
}

void GuardedProgressEmit(benchmark::State& state) {
  const std::string& id = project_id();
  Listening listening;
  const shell::AppHandle app = listening.app.handle();
  const std::uint64_t generation = account_boundary::generation();
  const CancelToken run;
  const auto record = comfy::RenderProgress::make("generating", "Rendering step 12 of 30", 0.4f);
  app::NodeProgressGuard guard(id, generation);
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i) app::guarded_node_progress(app, guard, "gen-1", "run-1", run, record, false);
  }
  if (listening.heard != static_cast<std::size_t>(state.iterations()) * kRecords) state.SkipWithError("events lost");
}

// The floor of the guarded emit: the same events delivered without any guard.
void ProgressEmitAlone(benchmark::State& state) {
  const std::string& id = project_id();
  Listening listening;
  const shell::AppHandle app = listening.app.handle();
  const auto record = comfy::RenderProgress::make("generating", "Rendering step 12 of 30", 0.4f);
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i) app::emit_node_progress(app, id, "gen-1", "run-1", record, false);
  }
  if (listening.heard != static_cast<std::size_t>(state.iterations()) * kRecords) state.SkipWithError("events lost");
}

BENCHMARK(GetProjectAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(ProgressEmitAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(ProjectGuardAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(GuardedProgressEmit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
