#include "mcp_custom/quiescing.hpp"

#include "account/quiescing.hpp"
#include "mcp_custom/epoch.hpp"
#include "mcp_custom/stdio.hpp"
#include "mcp_custom/transport_resolution.hpp"

namespace zorv::mcp_custom {

void fill_quiescing_steps(account::QuiescingSteps& steps) {
  steps.kill_stdio_mcp_processes = [](std::string_view reason) {
    return stdio::invalidate_and_kill_all(reason);
  };
  steps.prune_stdio_sessions = [](const std::vector<types::McpServerConfig>& servers) {
    stdio::prune_stdio_sessions(servers);
    return account::TransitionStatus{};
  };
  steps.settings_secret_accounts = [](const types::Settings& settings) {
    return settings_secret_accounts(settings);
  };
}

}  // namespace zorv::mcp_custom
