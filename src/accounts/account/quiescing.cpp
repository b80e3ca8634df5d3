#include "account/quiescing.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace zorv::account {

namespace quiescing_detail {

std::mutex g_slots_mutex;
QuiescingSteps g_steps;
std::shared_ptr<const TransitionServices> g_services = std::make_shared<TransitionServices>();

QuiescingSteps steps_copy() {
  std::lock_guard lock(g_slots_mutex);
  return g_steps;
}

std::shared_ptr<const TransitionServices> services_ref() {
  std::lock_guard lock(g_slots_mutex);
  return g_services;
}

AppError not_wired() {
  return AppError::config("account transitions are not wired to the settings store");
}

}  // namespace quiescing_detail

void set_quiescing_steps(QuiescingSteps steps) {
  std::lock_guard lock(quiescing_detail::g_slots_mutex);
  quiescing_detail::g_steps = std::move(steps);
}

void set_transition_services(TransitionServices services) {
  std::lock_guard lock(quiescing_detail::g_slots_mutex);
  quiescing_detail::g_services = std::make_shared<const TransitionServices>(std::move(services));
}

namespace {
thread_local int t_lock_held_across_calls = 0;
}  // namespace

std::mutex& settings_command_lock() {
  static std::mutex lock;
#ifdef ZORV_FAIL_POINTS
  // The thread holds the lock while other code runs under it: taking it again never returns.
  if (t_lock_held_across_calls > 0) {
    std::fputs("settings_command_lock taken again by the thread that holds it\n", stderr);
    std::abort();
  }
#endif
  return lock;
}

SettingsLockHeldAcrossCalls::SettingsLockHeldAcrossCalls() { ++t_lock_held_across_calls; }
SettingsLockHeldAcrossCalls::~SettingsLockHeldAcrossCalls() { --t_lock_held_across_calls; }

TransitionStatus run_quiescing_sequence(std::uint64_t generation, std::string_view kill_reason) {
  const QuiescingSteps steps = quiescing_detail::steps_copy();
  if (steps.terminate_backend_runs) {
    if (auto r = steps.terminate_backend_runs(generation); !r) return r;
  }
  if (steps.kill_stdio_mcp_processes) {
    if (auto r = steps.kill_stdio_mcp_processes(kill_reason); !r) return r;
  }
  if (steps.cancel_frameio_operations) {
    if (auto r = steps.cancel_frameio_operations(); !r) return r;
  }
  if (steps.terminate_design_sessions) {
    if (auto r = steps.terminate_design_sessions(generation); !r) return r;
  }
  return {};
}

TransitionStatus recover_pending_mcp_config_transaction() {
  const QuiescingSteps steps = quiescing_detail::steps_copy();
  if (!steps.recover_pending_mcp_config_transaction) return {};
  return steps.recover_pending_mcp_config_transaction();
}

std::expected<std::vector<std::string>, AppError> settings_secret_accounts(
    const types::Settings& settings) {
  const QuiescingSteps steps = quiescing_detail::steps_copy();
  if (!steps.settings_secret_accounts) return std::vector<std::string>{};
  return steps.settings_secret_accounts(settings);
}

TransitionStatus kill_stdio_mcp_processes(std::string_view reason) {
  const QuiescingSteps steps = quiescing_detail::steps_copy();
  if (!steps.kill_stdio_mcp_processes) return {};
  return steps.kill_stdio_mcp_processes(reason);
}

TransitionStatus prune_stdio_sessions(const std::vector<types::McpServerConfig>& servers) {
  const QuiescingSteps steps = quiescing_detail::steps_copy();
  if (!steps.prune_stdio_sessions) return {};
  return steps.prune_stdio_sessions(servers);
}

std::expected<types::Settings, AppError> transition_get_settings() {
  const auto services = quiescing_detail::services_ref();
  if (!services->get_settings) return std::unexpected(quiescing_detail::not_wired());
  return services->get_settings();
}

TransitionStatus transition_save_settings(const types::Settings& settings) {
  const auto services = quiescing_detail::services_ref();
  if (!services->save_settings) return std::unexpected(quiescing_detail::not_wired());
  return services->save_settings(settings);
}

TransitionStatus transition_save_settings_clearing_openrouter_sources(
    const types::Settings& settings) {
  const auto services = quiescing_detail::services_ref();
  if (!services->save_settings_clearing_openrouter_sources)
    return std::unexpected(quiescing_detail::not_wired());
  return services->save_settings_clearing_openrouter_sources(settings);
}

std::expected<std::vector<types::Org>, AppError> transition_list_orgs() {
  const auto services = quiescing_detail::services_ref();
  if (!services->list_orgs) return std::unexpected(quiescing_detail::not_wired());
  return services->list_orgs();
}

void drop_account_caches() {
  const auto services = quiescing_detail::services_ref();
  if (services->drop_account_caches) services->drop_account_caches();
}

}  // namespace zorv::account
