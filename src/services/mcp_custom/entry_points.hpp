#pragma once
// The two operations through which the rest of the system lists and calls the tools of a
// user-configured MCP server: `list_tools_at_epoch` and `call_tool_at_epoch`, at the pool epoch
// the caller reserved when it resolved the server's transport. Whatever the route, no result is
// handed back for an epoch that is no longer current: the epoch is compared before anything
// starts (a stale one sends nothing), watched while the request runs (an advance ends an HTTP
// exchange where it stands) and compared again at the end (a moved epoch discards the outcome);
// each time the answer is the stale-account error.
//
// HTTP transports go through mcp_client, stdio transports through the pooled child of the
// server's slot (mcp_custom/stdio.hpp); a stdio call that had to start the child lists its tools
// instead and answers McpRestartNotice.
//
// Calls block the calling thread and end when `cancel` ends; any thread may call. The arguments
// are borrowed for the call only.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "mcp_client/mcp_custom.hpp"
#include "mcp_client/mcp_tool.hpp"
#include "mcp_client/transport.hpp"
#include "types/free_json.hpp"

namespace zorv::mcp_custom {

// Completed: the tools/call result, whole (null when the reply had none). Respawned: the tool
// list of a stdio child that had to be started for the call (the tool was not called); never
// from HTTP.
using ToolCallOutcome = mcp_client::CallToolAnswer;

// The tools the server advertises, in its order. `server_id` names the stdio pool's slot;
// `token` is the HTTP bearer token.
[[nodiscard]] std::expected<std::vector<mcp_client::McpTool>, AppError> list_tools_at_epoch(
    std::string_view server_id, const mcp_client::ResolvedTransport& transport,
    const std::optional<std::string>& token, mcp_client::McpPoolEpoch epoch,
    const CancelToken& cancel = CancelToken::never());

// One tools/call of `tool` with `arguments`, passed on unchanged. A result whose "isError" is
// true fails with McpProtocol (mcp_client::call_tool_with_headers).
[[nodiscard]] std::expected<ToolCallOutcome, AppError> call_tool_at_epoch(
    std::string_view server_id, const mcp_client::ResolvedTransport& transport,
    const std::optional<std::string>& token, mcp_client::McpPoolEpoch epoch, std::string_view tool,
    const types::FreeJson& arguments, const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::mcp_custom
