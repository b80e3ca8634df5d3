// Registry at scale: 10,000 projects (five organisations, a client and two talent chips on
// most), 2,000 clients and 2,000 talent. Measures the tolerant load (the file unchanged, so the
// cached parse is reused; with the cache dropped first; and right after another program replaced
// the file, beside the bare read of its bytes), one load-patch-save cycle under the ownership
// lock (intent journal included), and the project cards of all organisations and of one. Targets:
// with the file unchanged, list_projects of all under 5 ms, of one organisation under 2 ms; the
// first load after the file changed under 50 ms. The reads after a change count their page
// faults ("faults" per read): fresh memory is what makes them slow on a virtual machine.
//
// Every case begins from the same registry file, written again when the case starts, so that the
// cases may run in any order and interleaved (--benchmark_enable_random_interleaving): the
// load-patch-save cycle renames projects, which no other case sees.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp, removed at exit.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "big_registry.hpp"
#include "bench_root.hpp"

#include "core/error.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "registry/registry_cache.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;

constexpr int kProjects = 10000;
constexpr int kClients = 2000;
constexpr int kTalent = 2000;
constexpr int kOrgs = 5;

using zorv::bench::bench_root;

using bench::id_of;

types::Registry big_registry() {
  return bench::big_registry({.projects = kProjects, .clients = kClients, .talent = kTalent,
                              .orgs = kOrgs});
}

// The whole file in one buffer of its size, read straight into it; nothing when it cannot be
// read.
std::optional<std::string> slurp(const fs::path& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  bytes.resize_and_overwrite(static_cast<std::size_t>(st.st_size), [&](char* p, std::size_t n) {
    std::size_t filled = 0;
    while (filled < n) {
      const ssize_t got = ::read(fd, p + filled, n - filled);
      if (got <= 0) break;
      filled += static_cast<std::size_t>(got);
    }
    return filled;
  });
  ::close(fd);
  return bytes;
}

long minor_faults() {
  struct rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

const types::Registry& pristine_registry() {
  static const types::Registry r = big_registry();
  return r;
}

// The state every case starts from: the registry as big_registry() makes it, written again (and
// the cached parse dropped), beside a folder for every project, made once per program. False,
// with the case marked, when the registry cannot be written.
bool begin_case(benchmark::State& state) {
  static const bool folders = [] {
    bench_root();
    // Every project has its folder, as in a real data root.
    for (const types::Project& p : pristine_registry().projects)
      fs::create_directories(bench_root() / "projects" / p.id / "images");
    return true;
  }();
  (void)folders;
  try {
    registry::save_registry_unchecked(pristine_registry());
  } catch (const AppError& e) {
    state.SkipWithError(e.what());
    return false;
  }
  registry::forget_registry_cache();
  return true;
}

void BM_LoadRegistry(benchmark::State& state) {
  if (!begin_case(state)) return;
  for (auto _ : state) {
    types::Registry r = registry::load_registry();
    benchmark::DoNotOptimize(r.projects.data());
  }
}
BENCHMARK(BM_LoadRegistry)->Unit(benchmark::kMillisecond);

void BM_LoadRegistryAfterChange(benchmark::State& state) {
  if (!begin_case(state)) return;
  const long before = minor_faults();
  for (auto _ : state) {
    registry::forget_registry_cache();
    types::Registry r = registry::load_registry();
    benchmark::DoNotOptimize(r.projects.data());
  }
  state.counters["faults"] = benchmark::Counter(static_cast<double>(minor_faults() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LoadRegistryAfterChange)->Unit(benchmark::kMillisecond);

// The first read after another program replaced the file (a sync, a second instance): the file
// is renamed over outside the timing, then one tolerant read. The two texts differ in one title,
// so every read meets a new file with new contents, and the parse it replaces is held by nobody.
void BM_LoadRegistryAfterRewrite(benchmark::State& state) {
  if (!begin_case(state)) return;
  const fs::path path = registry::registry_path();
  const std::optional<std::string> first = slurp(path);
  const std::size_t title = first ? first->find("Campaign shoot 0") : std::string::npos;
  if (title == std::string::npos) {
    state.SkipWithError("the registry file cannot be read or lacks the first title");
    return;
  }
  const std::string texts[2] = {*first, std::string(*first).replace(title, 16, "Campaign shoot X")};
  int n = 0;
  long faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path tmp = path.string() + ".other";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << texts[++n % 2];
    }
    fs::rename(tmp, path);
    const long before = minor_faults();
    state.ResumeTiming();
    types::Registry r = registry::load_registry();
    benchmark::DoNotOptimize(r.projects.data());
    state.PauseTiming();
    faults += minor_faults() - before;
    state.ResumeTiming();
  }
  // Page faults on fresh memory are the kernel's share of a read.
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LoadRegistryAfterRewrite)->Unit(benchmark::kMillisecond);

// The floor under a read after a change: the file's bytes into memory, nothing parsed.
void BM_ReadRegistryFile(benchmark::State& state) {
  if (!begin_case(state)) return;
  const fs::path path = registry::registry_path();
  for (auto _ : state) {
    std::optional<std::string> bytes = slurp(path);
    if (!bytes) {
      state.SkipWithError("the registry file cannot be read");
      break;
    }
    benchmark::DoNotOptimize(bytes->data());
  }
}
BENCHMARK(BM_ReadRegistryFile)->Unit(benchmark::kMillisecond);

void BM_PatchAndSave(benchmark::State& state) {
  if (!begin_case(state)) return;
  int n = 0;
  for (auto _ : state) {
    registry::RegistryOwnership lock = registry::lock_registry_ownership();
    types::Registry r = registry::load_registry();
    r.projects[static_cast<std::size_t>(n % kProjects)].title = "Renamed " + std::to_string(n);
    ++n;
    try {
      registry::save_registry(r);
    } catch (const AppError& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
}
BENCHMARK(BM_PatchAndSave)->Unit(benchmark::kMillisecond);

void BM_ListProjects(benchmark::State& state) {
  if (!begin_case(state)) return;
  const std::optional<std::string> org =
      state.range(0) ? std::optional<std::string>(id_of('o', 0)) : std::nullopt;
  for (auto _ : state) {
    auto cards =
        registry::list_projects(org ? std::optional<std::string_view>(*org) : std::nullopt);
    benchmark::DoNotOptimize(cards->data());
  }
}
BENCHMARK(BM_ListProjects)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The cards alone, from a registry already in memory: what list_projects adds to the load.
void BM_ProjectCards(benchmark::State& state) {
  if (!begin_case(state)) return;
  const types::Registry r = registry::load_registry();
  for (auto _ : state) {
    state.PauseTiming();
    types::Registry copy = r;
    state.ResumeTiming();
    auto cards = registry::project_cards(std::move(copy), std::nullopt);
    benchmark::DoNotOptimize(cards.data());
  }
}
BENCHMARK(BM_ProjectCards)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
