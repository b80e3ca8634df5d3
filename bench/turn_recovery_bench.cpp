// save_registry on the 10,000-project registry of large_root.hpp under the application's two
// registry guards, with 1,000 action-journal entries and 1,000 kept replies of about 2 KB (all of
// live projects, so both guards compare every one), against the same save with both files
// absent. Target: at most 1.5 times the save without the files. Reported beside them, with no
// target: the same save with a recovery store of nearly 64 MiB.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.
// Run: build/release/turn_recovery_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench_root.hpp"
#include "large_root.hpp"

#include "actions/action_journal.hpp"
#include "app/action_journal_guards.hpp"
#include "json/json.hpp"
#include "recovery/harness_recovery.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "store/fsutil.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)
namespace fs = std::filesystem;
namespace aj = actions::action_journal;
namespace hr = recovery::harness_recovery;

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

struct Files {
  std::string journal;
  std::string kept_2k;
  std::string kept_64m;
};

hr::HarnessRecoveryStore kept_replies(const types::Registry& reg, std::size_t content_bytes) {
  hr::HarnessRecoveryStore store;
  for (std::size_t i = 0; i < 1000; ++i) {
    const types::Project& p = reg.projects[i * 7];
    chat::HarnessRecoveryRecord r;
    r.key = {std::nullopt, *p.org_id, p.id, p.created_at, "general", "reply-" + std::to_string(i)};
    r.request_id = "request-" + std::to_string(i);
    r.message.id = r.key.message_id;
    r.message.role = "assistant";
    r.message.content = "<action>" + std::string(content_bytes, 'x') + "</action>";
    r.message.timestamp = "2026-03-14T09:30:00.123+00:00";
    r.action_authority = chat::HarnessActionAuthority{"Add the lighting notes to the board",
                                                      chat::ChatTurnKind::User, "gpt-6"};
    r.created_at = r.updated_at = "2026-03-14T09:30:00.123456+00:00";
    store.records.push_back(std::move(r));
  }
  return store;
}

const Files& prepare() {
  static const Files files = [] {
    const fs::path root = bench::bench_root();
    bench::write_large_root(root);
    registry::Neighbours n;
    n.guards = app::journal_transition_guards();
    registry::set_neighbours(n);
    const types::Registry reg = registry::load_registry();

    std::vector<aj::ActionExecutionEntry> entries;
    for (std::size_t i = 0; i < 1000; ++i) {
      const types::Project& p = reg.projects[i * 9];
      aj::ActionExecutionEntry e;
      e.execution_key = "turn-3c7a:message-" + std::to_string(i) + ":action-0";
      e.project_id = p.id;
      e.org_id = p.org_id;
      e.project_created_at = p.created_at;
      e.action = "add_board_note";
      e.action_digest = kDigest;
      e.phase = aj::ActionExecutionPhase::Intent;
      e.created_at = e.updated_at = "2026-03-14T09:30:00.123456+00:00";
      entries.push_back(std::move(e));
    }
    Files out;
    out.journal = json::to_pretty(entries);
    out.kept_2k = json::to_pretty(kept_replies(reg, 2000));
    // Filled to just under the file bound.
    const std::size_t overhead = json::to_pretty(kept_replies(reg, 0)).size();
    out.kept_64m = json::to_pretty(kept_replies(reg, (hr::kMaxStoreBytes - overhead) / 1000 - 1));
    return out;
  }();
  return files;
}

void clear(const fs::path& path) {
  fs::remove(path);
  for (const fs::path& b : fsutil::newest_backups(path)) fs::remove(b);
}

// 0: neither file; 1: the journal and 1,000 replies of 2 KB; 2: the journal and a 64 MiB store;
// 3: the journal alone; 4: the 1,000 replies alone (where the cost of 1 lies).
void BM_SaveRegistry(benchmark::State& state) {
  const Files& files = prepare();
  clear(aj::journal_path());
  clear(hr::recovery_path());
  const std::int64_t arg = state.range(0);
  if (arg == 1 || arg == 2 || arg == 3) {
    if (!fsutil::write_atomic(aj::journal_path(), files.journal)) state.SkipWithError("journal");
  }
  if (arg == 1 || arg == 2 || arg == 4) {
    const std::string& kept = arg == 2 ? files.kept_64m : files.kept_2k;
    if (!fsutil::write_atomic(hr::recovery_path(), kept)) state.SkipWithError("recovery store");
  }
  types::Registry reg = registry::load_registry();
  std::size_t n = 0;
  for (auto _ : state) {
    reg.projects[1].title = "Campaign renamed " + std::to_string(n++);
    const registry::RegistryOwnership owned = registry::lock_registry_ownership();
    registry::save_registry(reg);
  }
}
BENCHMARK(BM_SaveRegistry)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
