#pragma once
// What every account transition needs of the areas around it: the settings command lock,
// the quiescing sequence that stops the old account's running work, and the settings and
// registry access of the transitions. The stopping steps and the MCP configuration services are
// slots that their areas fill at start-up; an empty slot succeeds (an empty account list).
// The settings and registry access is filled by the application wiring (app/services.cpp),
// since those areas sit above this one.
//
// Lock order: the session store's transition lock, then settings_command_lock(), then the
// account boundary's own mutex, the registry's lock and the settings persistence lock, each
// taken only inside its own calls.
//
// Threads: install the slots once at start-up before any command runs (tests may replace them
// between tests); the functions below may then run on any thread. The stopping steps block.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "types/registry.hpp"
#include "types/settings.hpp"

namespace zorv::account {

using TransitionStatus = std::expected<void, AppError>;

// The MCP kill reasons of the quiescing sequence.
inline constexpr std::string_view kKillReasonAccountTransition = "account transition";
inline constexpr std::string_view kKillReasonConfigChange = "MCP configuration change";

// The stopping steps, in the order the sequence runs them, and the MCP configuration services
// the transitions call after them.
struct QuiescingSteps {
  // Managed child runs of other generations, then the running agent turns of older ones:
  // stopped and waited for.
  std::function<TransitionStatus(std::uint64_t generation)> terminate_backend_runs;
  // Every pooled stdio MCP process, with the reason text.
  std::function<TransitionStatus(std::string_view reason)> kill_stdio_mcp_processes;
  // Every registered Frame.io operation.
  std::function<TransitionStatus()> cancel_frameio_operations;
  // Every running design session and batch.
  std::function<TransitionStatus(std::uint64_t generation)> terminate_design_sessions;
  // Restores a journaled MCP configuration change that a crash interrupted (also a start-up
  // step).
  std::function<TransitionStatus()> recover_pending_mcp_config_transaction;
  // The secret-store accounts the configured MCP servers use.
  std::function<std::expected<std::vector<std::string>, AppError>(const types::Settings&)>
      settings_secret_accounts;
  // Ends the pooled stdio sessions of servers that the new list removed, disabled or changed
  // (called after a settings save, while its write or transition is still held).
  std::function<TransitionStatus(const std::vector<types::McpServerConfig>& servers)>
      prune_stdio_sessions;
};

// The settings and registry access of the transitions.
struct TransitionServices {
  std::function<std::expected<types::Settings, AppError>()> get_settings;
  std::function<TransitionStatus(const types::Settings&)> save_settings;
  std::function<TransitionStatus(const types::Settings&)> save_settings_clearing_openrouter_sources;
  std::function<std::expected<std::vector<types::Org>, AppError>()> list_orgs;
  // Drops what other areas cache of the account's data; called right after every transition
  // has advanced the generation. Empty: nothing to drop.
  std::function<void()> drop_account_caches;
};

// Replace the slots (empty members: see above).
void set_quiescing_steps(QuiescingSteps steps);
void set_transition_services(TransitionServices services);

// The process-wide mutex that serialises the settings commands, the organisation switch,
// sign-out, the local reset and the account-changing path of the session store.
std::mutex& settings_command_lock();

// Marks, for its lifetime, that the calling thread holds settings_command_lock() while it runs
// code of other areas (a built-in tool under the MCP call command). In test builds a call of
// settings_command_lock() on that thread stops the process: locking again would deadlock.
class SettingsLockHeldAcrossCalls {
 public:
  SettingsLockHeldAcrossCalls();
  ~SettingsLockHeldAcrossCalls();
  SettingsLockHeldAcrossCalls(const SettingsLockHeldAcrossCalls&) = delete;
  SettingsLockHeldAcrossCalls& operator=(const SettingsLockHeldAcrossCalls&) = delete;
};

// The four stopping steps for the new generation, in order; the first failure is answered.
[[nodiscard]] TransitionStatus run_quiescing_sequence(std::uint64_t generation,
                                                      std::string_view kill_reason);
// The MCP configuration slots (empty: success, no accounts).
[[nodiscard]] TransitionStatus recover_pending_mcp_config_transaction();
[[nodiscard]] std::expected<std::vector<std::string>, AppError> settings_secret_accounts(
    const types::Settings& settings);
// The MCP stopping step alone, and the pruning after a save (empty slots: success).
[[nodiscard]] TransitionStatus kill_stdio_mcp_processes(std::string_view reason);
[[nodiscard]] TransitionStatus prune_stdio_sessions(
    const std::vector<types::McpServerConfig>& servers);

// Settings and registry through the installed services; a missing member answers Config
// "account transitions are not wired to the settings store".
[[nodiscard]] std::expected<types::Settings, AppError> transition_get_settings();
[[nodiscard]] TransitionStatus transition_save_settings(const types::Settings& settings);
[[nodiscard]] TransitionStatus transition_save_settings_clearing_openrouter_sources(
    const types::Settings& settings);
[[nodiscard]] std::expected<std::vector<types::Org>, AppError> transition_list_orgs();
void drop_account_caches();

}  // namespace zorv::account
