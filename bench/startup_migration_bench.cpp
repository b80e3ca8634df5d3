// What every start pays for the start-up migration once its one-time work is done, and the copy
// of a legacy installation, each beside its yardstick in the same run:
//   - run_data_repairs over 2,000 scopes with every marker present, against scope_dirs plus the
//     janitor's listings of the same root (the root, every scope folder, every draft's
//     metadata). Target: at most 1.5x. Argument 0: no scope has a "chats" folder; 1: every
//     other scope holds a general thread and a thread list, whose folder the default-thread
//     fold lists at every start (a listing the yardstick does not make).
//   - copy_tree of 10,000 files of 4 KiB in 100 folders, against a recursive
//     std::filesystem::copy of the same tree. Target: at most 1.2x.
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_root.hpp"

#include "migrate/chat_scan.hpp"
#include "migrate/media_fanout.hpp"
#include "migrate/migrate.hpp"
#include "migrate/migrations.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;

constexpr int kScopes = 2000;
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// with_chats: whether every other scope holds a general thread and a thread list.
fs::path make_repairs_root(bool with_chats) {
    const fs::path r = zorv::bench::bench_root() / (with_chats ? "repairs-chats" : "repairs");
    for (int i = 0; i < kScopes; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "p%04d", i);
      const fs::path dir = r / "projects" / id;
      put(dir / "project.json", "{}");
      if (with_chats && i % 2 == 0) {
        put(dir / "chats" / "general.json", R"([{"id":"m1","role":"user","content":"hi","timestamp":"2026-01-01T00:00:00.000Z"}])");
        put(dir / "chats" / ".threads.json", R"([{"id":"general"}])");
      }
    }
    for (const char* marker : {".migrated-home-per-org-v1", ".migrated-notifications-per-org-v1",
                               ".migrated-chat-timestamps-v1", ".migrated-name-dedup-v1",
                               ".migrated-planner-per-project-v1", ".migrated-media-fanout-cleanup-v1"})
      put(r / marker, "2026-01-01T00:00:00+00:00 done\n");
    return r;
}

const fs::path& repairs_root(bool with_chats) {
  static const fs::path plain = make_repairs_root(false);
  static const fs::path chats = make_repairs_root(true);
  return with_chats ? chats : plain;
}

void BM_DataRepairsAllMarked(benchmark::State& state) {
  const fs::path& root = repairs_root(state.range(0) != 0);
  for (auto _ : state) migrate::migrations::run_data_repairs(root, {});
}
BENCHMARK(BM_DataRepairsAllMarked)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DataRepairsYardstick(benchmark::State& state) {
  const fs::path& root = repairs_root(state.range(0) != 0);
  for (auto _ : state) {
    std::size_t n = 0;
    const auto scopes = migrate::migrations::scope_dirs(root);
    for (const auto& e : fs::directory_iterator(root)) n += e.path().native().size();
    for (const fs::path& scope : scopes) {
      for (const auto& e : fs::directory_iterator(scope)) n += e.path().native().size();
      struct stat st {};
      n += ::stat((scope / ".partial" / "current.txt").c_str(), &st) == 0 ? 1 : 0;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DataRepairsYardstick)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

const fs::path& copy_source() {
  static const fs::path src = [] {
    const fs::path s = zorv::bench::bench_root() / "legacy";
    const std::string bytes(4096, 'x');
    for (int f = 0; f < kFolders; ++f)
      for (int i = 0; i < kFilesPerFolder; ++i)
        put(s / ("d" + std::to_string(f)) / ("f" + std::to_string(i) + ".json"), bytes);
    return s;
  }();
  return src;
}

void BM_CopyTree(benchmark::State& state) {
  const fs::path& src = copy_source();
  const fs::path dst = zorv::bench::bench_root() / "copy";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dst);
    state.ResumeTiming();
    auto n = migrate::copy_tree(src, dst, false);
    if (!n || *n != kFolders * kFilesPerFolder) std::abort();
  }
}
BENCHMARK(BM_CopyTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyTreeYardstick(benchmark::State& state) {
  const fs::path& src = copy_source();
  const fs::path dst = zorv::bench::bench_root() / "copy";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dst);
    state.ResumeTiming();
    fs::copy(src, dst, fs::copy_options::recursive);
  }
}
BENCHMARK(BM_CopyTreeYardstick)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
