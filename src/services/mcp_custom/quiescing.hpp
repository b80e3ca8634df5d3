#pragma once
// The account transitions' MCP steps that this area serves (account::QuiescingSteps): the
// stopping step, which is the kill-all (it advances the pool epoch and kills every pooled stdio
// child), the prune of stdio slots after a settings save, and the list of the configured
// servers' secret accounts, which sign-out, reset and a change of user delete.

namespace zorv::account {
struct QuiescingSteps;
}

namespace zorv::mcp_custom {

// Sets kill_stdio_mcp_processes, prune_stdio_sessions and settings_secret_accounts; other
// members are left alone.
void fill_quiescing_steps(account::QuiescingSteps& steps);

}  // namespace zorv::mcp_custom
