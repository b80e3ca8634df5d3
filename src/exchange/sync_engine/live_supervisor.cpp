/*
 * Brings the live registry in line with the joined workspaces in steps that can be repeated
 * freely. A step claims an entry's running flag under REG's mutex before it starts the task, so
 * overlapping steps cannot start two for one workspace. The flag is given back by the task through
 * finish, or by the step itself when the start failed.
 */
#include "sync_engine/live_supervisor.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "registry/orgs.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "sync/config.hpp"
#include "sync_engine/live_registry.hpp"
#include "sync_engine/live_socket.hpp"

namespace zorv::ws_client {
namespace {

std::atomic<bool> g_spawned{false};

// The joined workspaces in registry order; none without a session or a readable registry.
std::vector<std::string> wanted_workspaces() {
  std::vector<std::string> ids;
  const std::optional<sync::SyncConfig> config = sync::config();
  if (!config) return ids;
  auto write = account_boundary::begin_write(config->account_generation);
  if (!write) return ids;
  try {
    for (const types::Org& org : registry::list_orgs()) ids.push_back(org.id);
  } catch (const std::exception&) {
    // Drops a list cut short by the error, so the result is the full registry or nothing.
    ids.clear();
  }
  return ids;
}

}  // namespace

bool org_joined(std::string_view workspace_id) {
  try {
    const auto orgs = registry::list_orgs();
    return std::any_of(orgs.begin(), orgs.end(),
                       [&](const types::Org& org) { return org.id == workspace_id; });
  } catch (const std::exception&) {
    return false;
  }
}

void reconcile(const SocketStarter& start) {
  const std::vector<std::string> wanted = wanted_workspaces();
  std::vector<std::string> to_start;
  {
    std::lock_guard lock(reg::REG.mu);
    // A running entry stays even when unwanted, because its task still uses it and frees it at the
    // end.
    std::erase_if(reg::REG.orgs, [&](const auto& item) {
      return !item.second.running &&
             std::find(wanted.begin(), wanted.end(), item.first) == wanted.end();
    });
    for (const std::string& id : wanted) {
      if (!fsutil::safe_segment(id)) continue;
      OrgEntry& entry = reg::REG.orgs[id];
      if (entry.running) continue;
      entry.running = true;
      to_start.push_back(id);
    }
  }
  for (const std::string& id : to_start) {
    bool started = false;
    try {
      started = start(id);
    } catch (const std::exception&) {
      // A starter that throws is treated like one that returned false, so the remaining workspaces
      // still get their turn.
      started = false;
    }
    if (started) continue;
    std::lock_guard lock(reg::REG.mu);
    // Looked up again because the mutex was free during the start and the entry may be gone.
    if (auto it = reg::REG.orgs.find(id); it != reg::REG.orgs.end()) it->second.running = false;
  }
}

void reconcile(const shell::AppHandle& app) {
  runtime::Runtime* rt = app.runtime();
  if (rt == nullptr) return;
  reconcile([rt](const std::string& id) {
    return rt->workers().spawn(
        [id, shutdown = rt->shutdown_token()] {
          run_org_socket(id, SocketTaskOptions{.shutdown = shutdown});
        },
        runtime::TaskKind::Long);
  });
}

void spawn(const shell::AppHandle& app) {
  runtime::Runtime* rt = app.runtime();
  // The runtime is tested first, so a call without one does not use up the single start.
  if (rt == nullptr || g_spawned.exchange(true)) return;
  (void)rt->workers().spawn(
      [app, shutdown = rt->shutdown_token()] {
        do {
          reconcile(app);
        } while (shutdown.wait_for(kReconcileEvery) == CancelReason::None);
      },
      runtime::TaskKind::Long);
}

void reset_spawn_for_testing() { g_spawned.store(false); }

}  // namespace zorv::ws_client
