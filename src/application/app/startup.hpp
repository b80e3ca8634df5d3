#pragma once
// The start-up sequence and the setup step: brings the process up in a fixed order, runs every
// crash-safe recovery before any window, command handler or background task exists, then hands
// the main thread to the shell's event loop. Also the in-process run of `zorv invoke` when no
// instance serves the data root.
//
// The services of other areas that start-up calls are slots of StartupHooks, in the order they
// run. add_area_hooks fills them; a test leaves out what it does not need, and an empty slot is
// skipped.
//
// Failure: a fatal start-up failure is logged at the error level (target "zorv_lib") and printed
// on standard error, and run() returns status 1 (101 when the application context cannot be
// built). Failures of the setup step's side services are warnings and start-up goes on.
// Threads: run() and run_invoke_in_process() on the main thread, once per process.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/periodic.hpp"
#include "core/error.hpp"
#include "platform/native_window.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"

namespace zorv::app {

class Dispatcher;
struct Context;
struct InvokeRequest;

// The outcome of a step whose failure has a rule (fatal, or a warning).
using StepStatus = std::expected<void, AppError>;

struct StartupHooks {
  // ---- before any window or command; a failed StepStatus here ends the process
  // Before the data root's lock: the copy of a legacy installation, which may replace the
  // current folder. A failure ends the start (the next one copies again).
  std::function<StepStatus()> migrate_identity;                              // migrations
  std::function<void()> run_startup_migration;                               // migrations
  std::function<StepStatus()> recover_pending_account_archives;              // account archives
  std::function<StepStatus(std::uint64_t generation)> reconcile_pending_registry_deletes;
  std::function<void()> sweep_store_leftovers;                               // project store
  std::function<StepStatus()> recover_project_purge_transactions;            // project store
  std::function<StepStatus()> repair_trash_placement;                        // project store
  std::function<StepStatus()> refresh_project_mirrors;                       // project store
  std::function<StepStatus()> recover_staged_entity_deletions;               // clients, talent
  // Registry rows kept with an id no command takes go to the pull quarantine (sync); before the
  // project mirrors are written from the rows. A failure is a warning.
  std::function<StepStatus()> quarantine_unreachable_registry_rows;
  std::function<StepStatus()> recover_pending_mcp_config_transaction;        // MCP configuration
  std::function<StepStatus()> recover_pending_sign_out;                      // credential purge
  std::function<void()> reconcile_pending_chat_journals;                     // chat store
  std::function<void()> settle_design_sessions_left_running;                 // design sessions
  std::function<void(const std::filesystem::path& data_root)> run_secret_namespace_migration;
  // A session or sync token that an older version kept in the settings file goes to the secret
  // store before anything rewrites the file (which would drop it); failures are warnings.
  std::function<StepStatus()> move_settings_secrets;
  std::function<void()> start_crash_reporting;  // behind its consent gate
  // Registers the managed Orchestrator and MemoryEngine with the shell and the dispatcher.
  std::function<void(shell::Application& app, Context& context)> register_managed_state;
  // The command families' handlers (the frame's own are registered before).
  std::function<void(Dispatcher& dispatcher)> register_command_handlers;
  // After the handlers: names, at error level, every seam still without its implementation.
  std::function<void(const Dispatcher& dispatcher)> check_seams;

  // ---- the setup step, on the event loop; failures are warnings
  std::function<StepStatus()> warm_up_stored_key;  // only when "settings.json" exists
  std::function<void(const shell::AppHandle& app)> init_notifications;
  std::function<StepStatus()> migrate_old_workspaces;
  std::function<StepStatus()> migrate_orgs;
  // After the organisation migrations: a social-research key that an older key command stored
  // under the server's name moves to the account the tools of the active workspace read;
  // failures are warnings.
  std::function<StepStatus()> move_social_research_key;
  std::function<void()> ensure_identity;
  std::function<void(const shell::AppHandle& app)> spawn_sync;
  std::function<void(const shell::AppHandle& app)> spawn_live_socket;
  std::function<void(const shell::AppHandle& app)> spawn_watchers;
  std::function<void(const shell::AppHandle& app)> set_agent_surface_app_handle;
  std::function<void(const shell::AppHandle& app)> set_agent_gen_app_handle;
  std::function<void(const shell::AppHandle& app)> set_hooks_app_handle;
  std::function<void(const shell::AppHandle& app)> set_run_signals_app_handle;
  std::function<void(const shell::AppHandle& app)> start_scheduler;
  std::function<StepStatus()> purge_expired_trash;
  PeriodicServices periodic;  // started last
  // Makes the drawing libraries and the built-in fonts ready for the first render, on the worker
  // pool (joined with it at shutdown).
  std::function<void()> warm_up_rendering;
  // Its part that reads nothing from the data root (the drawing libraries), on a thread of its
  // own from the moment this process knows it runs the instance; joined before run() returns.
  std::function<void()> warm_up_drawing_libraries;

  // ---- once the application answers commands, on the worker pool (`zorv invoke` run in process
  // leaves it to the application's next start): clean-up that visits every project. It leaves
  // alone what this process writes (files modified since `started`, documents under their
  // stores' locks) and returns soon after `stop` (the runtime's shutdown) has ended.
  std::function<void(const CancelToken& stop, std::chrono::system_clock::time_point started)>
      background_upkeep;

  // ---- when the event loop has ended normally
  std::function<void()> close_crash_reporting;
};

// The application's hooks: the ones filled here and those of add_area_hooks.
StartupHooks default_startup_hooks();

// A start-up failure that ends the process.
struct Fatal {
  int status = 1;
  std::string message;
};

// Checks that the TLS provider (OpenSSL) initialises and can make a TLS client context.
StepStatus check_tls_provider();

// The crypto library's set-up begun on a thread of its own: check_tls_provider, then (when it
// passed) the first fetch of the digest, which builds the library's tables of algorithms.
class CryptoSetUp;
std::shared_ptr<CryptoSetUp> begin_crypto_set_up();

// The start-up's recoveries against the data root: migrations, the account archive recovery, the
// registry lifecycle recoveries, the MCP configuration transaction, the sign-out recovery, the
// secret namespace migration and the move of settings secrets, in that order. Stops at the
// first fatal failure and answers it.
std::optional<Fatal> run_recoveries(const StartupHooks& hooks);

struct RunOptions {
  std::vector<std::string> argv;  // handed to a running instance by a second start
  std::string cwd;
  StartupHooks hooks = default_startup_hooks();
  UpdateSettings update = update_settings_from_env();
  shell::Plugins plugins;  // null members: the shell's defaults
  shell::NativeWindowSource native_windows = shell::native_windows();
  runtime::RuntimeOptions runtime;
  // Replaces the configuration's window entries (tests of the setup step's failure).
  std::optional<std::vector<WindowEntry>> windows;
  // The set-up begun before the call (by the process entry, ahead of its own first steps); null:
  // run begins it.
  std::shared_ptr<CryptoSetUp> crypto;
};

struct RunResult {
  int status = 0;
  bool restart = false;  // the front end asked for a restart: start the process again
};

// The application. A second start on the canonical data root hands its arguments to the running
// instance and answers 0 at once. Otherwise it takes the data root's lock for the life of the
// call, runs the start-up sequence and the event loop, and answers when the loop has ended.
RunResult run(RunOptions options);

// `zorv invoke` when no instance serves the data root: the start-up sequence up to the
// recoveries (no window, channel or background service), then the one command through the
// dispatcher. Prints what invoke_cli prints and answers its status.
int run_invoke_in_process(const InvokeRequest& request, RunOptions options);

}  // namespace zorv::app
