#pragma once
// The MCP client of user-configured servers as the tool side of an agent turn reaches it: resolving
// a server entry to its transport, the stdio pool's epoch, tool listings and tool calls over the
// pooled stdio sessions or over HTTP, and single JSON-RPC exchanges. An interface, so that tests
// script it in process.
//
// The process's client is mcp_custom::custom_mcp_client() (src/mcp_custom, an area above this
// one), the default wherever a caller is given none.
//
// Implementations are immutable after construction and callable from any thread; calls block
// the calling thread and end early when their cancel token ends.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "mcp_client/mcp_client.hpp"
#include "mcp_client/mcp_tool.hpp"
#include "mcp_client/transport.hpp"
#include "types/free_json.hpp"

namespace zorv::types {
struct McpServerConfig;
}

namespace zorv::mcp_client {

// A stdio session that was restarted while it served a call answers with the tool list of the
// new session instead of a result (the call may have to be made again, or not at all).
struct McpRestartNotice {
  std::vector<McpTool> tools;
};

// What a tool call answers: the tool's result value, or a restart notice.
using CallToolAnswer = std::variant<types::FreeJson, McpRestartNotice>;

class McpClient {
 public:
  virtual ~McpClient() = default;

  // The current value of the stdio pool's epoch signal.
  virtual McpPoolEpoch pool_epoch() const = 0;

  // The entry's transport with its secret values (stdio: command, arguments, environment; HTTP:
  // URL and headers), or nothing for an entry without a transport, which is reached over HTTP at
  // its url without extra headers.
  virtual std::optional<ResolvedTransport> resolve_transport(
      const types::McpServerConfig& server) const = 0;

  // The server's tools, in its order, from a tools/list exchange over its transport at `epoch`.
  // Failures: McpUnreachable, McpProtocol, McpAuthRequired.
  [[nodiscard]] virtual std::expected<std::vector<McpTool>, AppError> list_tools_at_epoch(
      std::string_view server_id, const ResolvedTransport& transport,
      const std::optional<std::string>& token, McpPoolEpoch epoch,
      const CancelToken& cancel) const = 0;

  // The tools of an HTTP server at `url`.
  [[nodiscard]] virtual std::expected<std::vector<McpTool>, AppError> list_tools(
      std::string_view url, const std::optional<std::string>& token,
      const CancelToken& cancel) const = 0;

  // One tools/call over the transport at `epoch`. A child process that cannot be started fails
  // with McpUnreachable "failed to start {server}: {reason}" (the server as shown_stdio_server
  // shows it).
  [[nodiscard]] virtual std::expected<CallToolAnswer, AppError> call_tool_at_epoch(
      std::string_view server_id, const ResolvedTransport& transport, McpPoolEpoch epoch,
      std::string_view tool, const types::FreeJson& arguments,
      const std::optional<std::string>& token, const CancelToken& cancel) const = 0;

  // One JSON-RPC 2.0 exchange over HTTP: the result value. A reply with an error status fails
  // with the detail "HTTP {status} from {url}: {reply}".
  [[nodiscard]] virtual std::expected<types::FreeJson, AppError> rpc(
      std::string_view url, const std::optional<std::string>& token,
      const std::vector<NameValue>& headers, std::string_view method,
      const types::FreeJson& params, const CancelToken& cancel) const = 0;
};

}  // namespace zorv::mcp_client
