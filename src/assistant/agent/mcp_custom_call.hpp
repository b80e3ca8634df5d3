#pragma once
// A tool call to a user-configured MCP server (any server that is neither built-in nor a research
// connector): transient failures retried with back-off for up to 90 seconds, the server's tool
// list refreshed once per call, one more call after a stdio session restarted while serving it,
// and texts the model can act on for sign-in, reachability and every other failure. A successful
// call is counted under the server and tool while the account generation still matches.
//
// Blocking, on the tool call's task; the waits between retries end when the call's cancel token
// ends. Never fails: every failure is an output with `is_error` set.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "agent/tool_call.hpp"
#include "core/cancel.hpp"

namespace zorv::mcp_client {
class McpClient;
}

namespace zorv::agent {

class McpToolsCache;

struct CustomCallServices {
  std::shared_ptr<const mcp_client::McpClient> mcp;  // null: mcp_custom::custom_mcp_client()
  McpToolsCache* cache = nullptr;                     // null: the process-wide cache
  // Waits `delay` unless `cancel` ends first; answers the token's reason (None: the delay
  // passed). Empty: waits on the process clock.
  std::function<CancelReason(std::chrono::milliseconds delay, const CancelToken& cancel)> sleep;
};

ToolRunOutput call_custom_mcp_tool(const llm::ToolCall& call,
                                   const orchestrator::McpToolTarget& target,
                                   std::uint64_t expected_generation, const CancelToken& cancel,
                                   const CustomCallServices& services = {});

// call_custom_mcp_tool as a tool call environment's custom-server call.
CustomServerCall custom_server_call(CustomCallServices services = {});

// Counts one call of `server`.`tool` under an account-scoped write for `generation`: false (and
// nothing counted) when the write cannot be opened or the count cannot be stored.
bool record_mcp_call_guarded(std::string_view server, std::string_view tool,
                             std::uint64_t generation);

}  // namespace zorv::agent
