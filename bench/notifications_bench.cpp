// The notification store with 10,000 entries of the active organisation.
// list beside load_or_recover of the file plus the sort of the same list (target: at most 1.3
// times); add_for_account beside one load plus save_with_backup of the same list (at most 1.3
// times; every add also ages the list and writes it back).
// Run: build/release/notifications_bench --benchmark_repetitions=5
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_root.hpp"

#include "core/clock.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "notifications/notifications.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "types/registry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;
using notifications::Notification;

constexpr int kEntries = 10000;

std::vector<Notification> entries() {
  std::vector<Notification> out;
  const SystemTime now = zorv::clock().now_utc();
  for (int i = 0; i < kEntries; ++i)
    out.push_back(Notification{.id = "n" + std::to_string(i),
                               .kind = "chat_done",
                               .title = "Reply ready " + std::to_string(i),
                               .body = "The brief for Acme has a new reply with three looks attached.",
                               .workspace_id = i % 2 ? std::optional<std::string>("w1") : std::nullopt,
                               .org_id = "org1",
                               .created_at = timefmt::rfc3339(now - std::chrono::seconds(kEntries - i))});
  return out;
}

const fs::path& prepare() {
  static const fs::path root = [] {
    const fs::path r = bench::bench_root();
    types::Registry reg;
    reg.orgs.push_back(types::Org{.id = "org1", .name = "Org"});
    (void)fsutil::write_atomic(r / "registry.json", json::to_pretty(reg));
    return r;
  }();
  // Every run starts from the same 10,000 entries.
  std::lock_guard lock(notifications::file_lock());
  (void)notifications::save_items(root, entries());
  return root;
}

std::expected<std::vector<Notification>, AppError> parse(std::string_view bytes) {
  auto v = json::from_text<std::vector<Notification>>(bytes);
  if (!v) return std::unexpected(v.error().to_app_error());
  return std::move(*v);
}

void BM_List(benchmark::State& state) {
  prepare();
  for (auto _ : state) benchmark::DoNotOptimize(notifications::list());
}
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);

void BM_LoadAndSort(benchmark::State& state) {
  const fs::path root = prepare();
  for (auto _ : state) {
    auto items = fsutil::load_or_recover(root / notifications::kFileName, parse);
    auto list = std::move(**items);
    std::stable_sort(list.begin(), list.end(),
                     [](const Notification& a, const Notification& b) { return a.created_at > b.created_at; });
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_LoadAndSort)->Unit(benchmark::kMillisecond);

void BM_Add(benchmark::State& state) {
  prepare();
  for (auto _ : state)
    benchmark::DoNotOptimize(notifications::add_for_account("chat_done", "Reply ready", "Brief for Acme", std::nullopt,
                                                            account_boundary::generation(), std::nullopt));
}
BENCHMARK(BM_Add)->Unit(benchmark::kMillisecond);

void BM_LoadAndSave(benchmark::State& state) {
  const fs::path root = prepare();
  for (auto _ : state) {
    auto items = fsutil::load_or_recover(root / notifications::kFileName, parse);
    auto list = std::move(**items);
    list.push_back(list.back());
    benchmark::DoNotOptimize(fsutil::save_with_backup(root / notifications::kFileName, json::to_pretty(list)));
  }
}
BENCHMARK(BM_LoadAndSave)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
