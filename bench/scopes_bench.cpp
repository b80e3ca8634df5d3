// The tool permission check that runs before every tool call of a scoped agent turn: a cache hit
// costs one metadata read of the overlay file and a copy of the cached scope; a direct load
// parses the file.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "workspace/scope_overlay.hpp"
#include "workspace/scopes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv::scopes;

// A private data root for the run, removed at exit.
struct BenchRoot {
  fs::path path;
  BenchRoot() {
    std::string pattern = (fs::temp_directory_path() / "zorv-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    ::setenv("ZORV_DATA_ROOT", path.c_str(), 1);
  }
  ~BenchRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The data root holding one overlay with `tools` names in each list.
fs::path prepare(int tools) {
  static const BenchRoot bench_root;
  const fs::path& root = bench_root.path;
  ScopeOverlays o;
  for (int i = 0; i < tools; ++i) {
    o.permissions.disabled_tools.push_back("mcp__zorv-canvas__tool_" + std::to_string(i));
  }
  o.permissions.allowed_tools = o.permissions.disabled_tools;
  o.permissions.allowed_tools->push_back("web_search");
  (void)save_scope_in(root, Scope{ScopeKind::client, "client:42", o});
  return root;
}

void BM_ToolPermittedCacheHit(benchmark::State& state) {
  prepare(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(tool_permitted("client:42", "web_search", true));
  }
}
BENCHMARK(BM_ToolPermittedCacheHit)->Arg(0)->Arg(50);

void BM_LoadOverlayFromFile(benchmark::State& state) {
  const fs::path root = prepare(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(load_scope_tracked_in(root, "client:42"));
  }
}
BENCHMARK(BM_LoadOverlayFromFile)->Arg(0)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
