// The recovery list and the profile reconciliation, each beside the file work it cannot avoid:
// - recoverable_memories over a 2 MiB removal log, 3 rotated logs of 2 MiB and 3 feed backups of
//   5 MiB, beside read_jsonl of the same seven files. Target: at most 1.3 times that.
// - reconcile_profile of 50 new items into a profile of 120 facts, which caps it back to 120
//   (50 facts set aside and logged), beside load_profile plus save_profile of the same profile.
//   Target: at most 2 times that.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.
// Run: build/release/memory_profile_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_root.hpp"

#include "core/ids.hpp"
#include "json/json.hpp"
#include "memory/feed.hpp"
#include "memory/profile.hpp"
#include "memory/reconcile.hpp"
#include "memory/recovery.hpp"
#include "store/fsutil.hpp"
#include "types/memory_item.hpp"
#include "types/profile.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)
using types::MemoryItem;
using types::ProfileFact;

// write_lines stops only after the line that reaches its target, so a file ends up to one line
// over it; the 16 KiB held back keeps each log below 2 MiB.
constexpr std::size_t kLogBytes = 2 * 1024 * 1024 - 16 * 1024;
constexpr std::size_t kBackupBytes = 5 * 1024 * 1024 - 64 * 1024;

// Each call draws a new id, so two files filled from the same `i` values still share no item. The
// quotes in the text make the JSON writer and parser handle escapes.
MemoryItem plausible_item(const std::string& entity, int i) {
  return MemoryItem{ids::uuid_v4(), entity, "p1", "lighting",
                    "Soft \"window\" light from the left, warm key at 3200K, item " +
                        std::to_string(i) + " of the brand's look",
                    std::nullopt, "2026-01-01T00:00:00.000+00:00"};
}

// Turns `n` into seconds after midnight on 1 February 2026: 3725 gives 2026-02-01T01:02:05. The
// fields have fixed width, so text order is time order. `n` must be non-negative and below 28 *
// 86400, or the day leaves February.
std::string stamp(int n) {
  char at[40];
  std::snprintf(at, sizeof at, "2026-02-%02dT%02d:%02d:%02d.000+00:00", 1 + n / 86400,
                n / 3600 % 24, n / 60 % 60, n % 60);
  return at;
}

// Writes JSON lines of `make(i)` until the file holds about `bytes`.
template <class Make>
void write_lines(const fs::path& path, std::size_t bytes, Make make) {
  std::string text;
  // The size is tested before each line is added, so the text always ends with a whole line.
  for (int i = 0; text.size() < bytes; ++i) text += json::to_compact(make(i)) + "\n";
  if (!fsutil::write_atomic(path, text)) std::abort();
}

struct RecoveryFixture {
  std::string entity = "bench-recovery";
  std::vector<fs::path> logs;
  std::vector<fs::path> backups;
};

// Built on the first call, which both benchmarks make before their timed loops, and then shared
// read-only, so they read the same files.
const RecoveryFixture& recovery_fixture() {
  static const RecoveryFixture f = [] {
    RecoveryFixture out;
    const fs::path dir = bench::bench_root() / "clients" / out.entity;
    int n = 0;
    // Ignores the per-file index and counts in `n`, captured by reference. write_lines copies the
    // lambda, but the copies still share `n`, so stamps keep rising from one log to the next and
    // none repeats.
    const auto removed = [&](int) {
      ++n;
      return memory::RemovedMemory{out.entity, stamp(n), "conflict", plausible_item(out.entity, n)};
    };
    out.logs.push_back(dir / memory::kRemovedMemoriesFile);
    for (const char* s : {"20260101T000000001", "20260101T000000002", "20260101T000000003"})
      out.logs.push_back(dir / (std::string(memory::kRemovedMemoriesFile) + ".bak." + s));
    for (const fs::path& log : out.logs) write_lines(log, kLogBytes, removed);
    for (const char* s : {"20260101T000000001", "20260101T000000002", "20260101T000000003"}) {
      out.backups.push_back(dir / (std::string(memory::kMemoryFeedFile) + ".bak." + s));
      write_lines(out.backups.back(), kBackupBytes, [&](int i) { return plausible_item(out.entity, i); });
    }
    // The live feed is in neither `logs` nor `backups`, so the plain read of seven files leaves it
    // out.
    write_lines(dir / memory::kMemoryFeedFile, 512 * 1024,
                [&](int i) { return plausible_item(out.entity, i); });
    return out;
  }();
  return f;
}

void BM_RecoverableMemories(benchmark::State& state) {
  const RecoveryFixture& f = recovery_fixture();
  for (auto _ : state) {
    auto rows = memory::recoverable_memories(f.entity);
    // The fixture must hold enough distinct removed items to fill the list to its limit; a shorter
    // result means that the files were not read as intended.
    if (!rows || rows->size() != memory::kRecoverableRows) state.SkipWithError("unexpected rows");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_RecoverableMemories)->Unit(benchmark::kMillisecond);

void BM_ReadTheSevenFiles(benchmark::State& state) {
  const RecoveryFixture& f = recovery_fixture();
  for (auto _ : state) {
    // Summing the row counts gives DoNotOptimize a value that depends on every read.
    std::size_t rows = 0;
    for (const fs::path& log : f.logs) rows += memory::read_jsonl<memory::RemovedMemory>(log).size();
    for (const fs::path& backup : f.backups) rows += memory::read_jsonl<MemoryItem>(backup).size();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ReadTheSevenFiles)->Unit(benchmark::kMillisecond);

struct ProfileFixture {
  std::string entity = "bench-profile";
  std::string profile_text;
  fs::path path;
  std::vector<MemoryItem> items;
};

const ProfileFixture& profile_fixture() {
  static const ProfileFixture f = [] {
    ProfileFixture out;
    types::ClientProfile profile;
    const char* families[] = {"brand", "tone", "palette", "lighting", "talent", "casting"};
    // Keys combine a family and the index, as in tone_7 for 7, so all 120 differ. Every tenth fact
    // gets true for the flag, 12 in all.
    for (int i = 0; i < 120; ++i) {
      ProfileFact fact = ProfileFact::create(
          std::string(families[i % 6]) + "_" + std::to_string(i),
          "A plausible fact value of the brand number " + std::to_string(i), "team", i % 10 == 0,
          stamp(i));
      // Gives each fact several values, so loading and saving handle nested entries too.
      for (int h = 0; h < 4; ++h)
        (void)fact.push_value("Earlier value " + std::to_string(h), "doc:brief.pdf", stamp(i + h));
      profile.facts.push_back(std::move(fact));
    }
    out.profile_text = json::to_pretty(profile);
    out.path = bench::bench_root() / "clients" / out.entity / "profile.json";
    for (int i = 0; i < 50; ++i) {
      MemoryItem item = plausible_item(out.entity, i);
      // No kind matches an existing fact key, so the 50 items arrive as additions that push the
      // profile over its cap.
      item.kind = "learned_" + std::to_string(i);
      item.project_id.clear();
      item.source_chat_id = "team";
      // Starts at 00:16:40, after the latest stamp in the profile (122 seconds), so the items are
      // newer than every stored fact.
      item.created_at = stamp(1000 + i);
      out.items.push_back(std::move(item));
    }
    return out;
  }();
  return f;
}

void BM_ReconcileProfileThatCaps(benchmark::State& state) {
  const ProfileFixture& f = profile_fixture();
  for (auto _ : state) {
    state.PauseTiming();
    // Restores the 120 facts outside the timing. Otherwise the second iteration would start with
    // facts learned in the first and measure different work.
    if (!fsutil::write_atomic(f.path, f.profile_text)) std::abort();
    state.ResumeTiming();
    auto changed = memory::reconcile_profile(f.entity, f.items);
    // The expected count is one per item; the facts set aside by the cap do not add to it.
    if (!changed || *changed != 50) state.SkipWithError("reconcile failed");
  }
}
BENCHMARK(BM_ReconcileProfileThatCaps)->Unit(benchmark::kMillisecond);

void BM_LoadAndSaveProfile(benchmark::State& state) {
  const ProfileFixture& f = profile_fixture();
  for (auto _ : state) {
    state.PauseTiming();
    // The same reset as in the reconciliation benchmark, so both sides start from a freshly
    // written, identical file.
    if (!fsutil::write_atomic(f.path, f.profile_text)) std::abort();
    state.ResumeTiming();
    auto profile = memory::load_profile(f.entity);
    if (!profile || !memory::save_profile(f.entity, *profile)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_LoadAndSaveProfile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
