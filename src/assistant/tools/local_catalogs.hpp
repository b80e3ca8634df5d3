#pragma once
// The tool definitions of the local-machine tools, kept in code: the granted-folder server
// (zorv-fs), the desktop-applications server (zorv-apps) and the local shell tool that the
// zorv-canvas list ends with. Constant data built on each call; any thread.

#include <vector>

#include "mcp_client/mcp_tool.hpp"

namespace zorv::first_party_fs {
// fs_list, fs_read, fs_search, fs_write, in this order.
std::vector<mcp_client::McpTool> tool_catalog();
}  // namespace zorv::first_party_fs

namespace zorv::first_party_mcp {
// apps_list, apps_reveal_in_finder, apps_open_in, apps_run_shortcut, in this order.
std::vector<mcp_client::McpTool> dazazoz10a_apps_catalog();
// The zorv-canvas definition of dispatch_coding_agent.
mcp_client::McpTool dispatch_coding_agent_tool();
}  // namespace zorv::first_party_mcp

namespace zorv::local_shell {
// The run_local_shell definition.
mcp_client::McpTool tool();
}  // namespace zorv::local_shell
