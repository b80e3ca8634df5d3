#pragma once
// zorv::ws_client supervisor: keeps exactly one socket task per joined workspace while a sync
// session exists. Every 5 s it compares the live registry with the registry's organisations:
// entries whose task ended and whose workspace is no longer wanted go, and each wanted
// workspace (a safe file-name segment) without a running task gets one. Tasks are never
// stopped from here: each ends itself and then frees its entry (finish).
//
// Threads: reconcile from any thread (the registry mutex is never held while a task starts);
// spawn once at start-up.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace zorv::shell {
class AppHandle;
}

namespace zorv::ws_client {

inline constexpr std::chrono::seconds kReconcileEvery{5};

// Whether the registry lists an organisation with this id; false when it cannot be read.
bool org_joined(std::string_view workspace_id);

// Starts the socket task of a workspace; false when it could not be started.
using SocketStarter = std::function<bool(const std::string& workspace_id)>;

// One supervisor step: the wanted set (none without a session or with an unreadable registry),
// the idle unwanted entries removed, a task started through `start` for each wanted workspace
// without one. A task that could not be started leaves its entry not running for the next step.
void reconcile(const SocketStarter& start);
// The same, starting the tasks as long tasks of the application's runtime, ended by its
// shutdown token. Starts nothing for a handle without a runtime.
void reconcile(const shell::AppHandle& app);

// Starts the supervisor (reconcile at once, then every kReconcileEvery) as one long task of the
// application's runtime, until its shutdown. Only the first call starts one.
void spawn(const shell::AppHandle& app);

// Test hook: lets the next spawn start a supervisor again.
void reset_spawn_for_testing();

}  // namespace zorv::ws_client
