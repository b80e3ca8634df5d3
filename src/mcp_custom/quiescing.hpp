#pragma once
// The account transitions' MCP steps that this area serves (account::QuiescingSteps): the
// stopping step, which is the kill-all and so advances the pool epoch, and the list of the
// configured servers' secret accounts, which sign-out, reset and a change of user delete.

namespace zorv::account {
struct QuiescingSteps;
}

namespace zorv::mcp_custom {

// Sets kill_stdio_mcp_processes and settings_secret_accounts; other members are left alone.
void fill_quiescing_steps(account::QuiescingSteps& steps);

}  // namespace zorv::mcp_custom
