// Queueing one local change for sync: try_enqueue of a 2 KB change while signed in, against its
// floor, the three steps it cannot do without (the sync configuration, the current user and the
// capped append of the same line), run one after the other by hand. The ratio of the two is the
// queueing's own overhead (the tenant check, the account write, building the line, the local
// mutation note, the outbox path).
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "bench_signed_in.hpp"

#include "account/account_transitions.hpp"
#include "account/secret_store.hpp"
#include "core/clock.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "sync/config.hpp"
#include "sync/outbox.hpp"
#include "workspace/settings_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;
using zorv::bench::bench_root;

// Signs the bench root in once.
bool signed_in() {
  static const bool ok = zorv::bench::sign_in_bench_root();
  return ok;
}

const std::string& two_kb() {
  static const std::string text(2048, 'p');
  return text;
}

void BM_TryEnqueue(benchmark::State& state) {
  if (!signed_in()) {
    state.SkipWithError("sign-in failed");
    return;
  }
  for (auto _ : state) {
    auto queued = sync::try_enqueue("bench-enqueue", "board", "b1", "upsert",
                                    nlohmann::json{{"text", two_kb()}}, "Saved the board");
    if (!queued || !*queued) {
      state.SkipWithError(queued ? "not queued" : queued.error().what());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TryEnqueue)->UseRealTime();

void BM_ConfigUserAppendFloor(benchmark::State& state) {
  if (!signed_in()) {
    state.SkipWithError("sign-in failed");
    return;
  }
  const fs::path path = bench_root() / "activity" / "bench-floor.outbox.jsonl";
  fs::create_directories(path.parent_path());
  const identity::User me = identity::current_user();
  const std::string line = sync::outbox_line(sync::OutboxChange{
      "bench-floor", "board", "b1", "upsert", nlohmann::json{{"text", two_kb()}}, me.id, me.name,
      "Saved the board"});
  for (auto _ : state) {
    auto cfg = sync::config();
    benchmark::DoNotOptimize(cfg);
    identity::User user = identity::current_user();
    benchmark::DoNotOptimize(user);
    if (auto r = fsutil::append_jsonl_capped(path, line, sync::kOutboxCap, fsutil::kKeepAllBackups);
        !r) {
      state.SkipWithError(r.error().what());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfigUserAppendFloor)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
