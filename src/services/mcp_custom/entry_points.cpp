/*
 * Sends a listing or a tool call to the stdio pool or over HTTP, depending on which form the
 * transport holds. Both functions wrap that choice in a lambda and run it through at_epoch, which
 * supplies the cancel token the request has to use. The HTTP route also carries the transport's
 * display name into its error texts.
 */
#include "mcp_custom/entry_points.hpp"

#include <utility>

#include "mcp_client/mcp_client.hpp"
#include "mcp_custom/internal/epoch_frame.hpp"
#include "mcp_custom/stdio.hpp"

namespace zorv::mcp_custom {

using internal::at_epoch;

namespace {

// The MCP exchange with the server's name for its error texts.
mcp_client::Exchange exchange_for(const mcp_client::ResolvedTransport& transport) {
  // A copy, because mcp_exchange() hands out a shared constant and the name differs per server.
  mcp_client::Exchange exchange = mcp_client::mcp_exchange();
  exchange.server_name = transport.name;
  return exchange;
}

}  // namespace

std::expected<std::vector<mcp_client::McpTool>, AppError> list_tools_at_epoch(
    std::string_view server_id, const mcp_client::ResolvedTransport& transport,
    const std::optional<std::string>& token, McpPoolEpoch epoch, const CancelToken& cancel) {
  // The work gets `raced`, not `cancel`: passing the caller's token on would leave a running HTTP
  // exchange unaffected by an epoch advance.
  return at_epoch(epoch, cancel, [&](const CancelToken& raced)
                      -> std::expected<std::vector<mcp_client::McpTool>, AppError> {
    if (const auto* stdio = transport.stdio())
      return stdio::list_tools_at(server_id, transport.name, stdio->command, stdio->args,
                                  stdio->env, epoch, raced);
    // The variant has two forms, so http() is not null once stdio() was; a third form would need
    // its own branch before this dereference.
    const auto* http = transport.http();
    return mcp_client::list_tools_with_headers(http->url, token, http->headers, raced,
                                               exchange_for(transport));
  });
}

std::expected<ToolCallOutcome, AppError> call_tool_at_epoch(
    std::string_view server_id, const mcp_client::ResolvedTransport& transport,
    const std::optional<std::string>& token, McpPoolEpoch epoch, std::string_view tool,
    const types::FreeJson& arguments, const CancelToken& cancel) {
  return at_epoch(epoch, cancel,
                  [&](const CancelToken& raced) -> std::expected<ToolCallOutcome, AppError> {
    if (const auto* stdio = transport.stdio())
      return stdio::call_tool_at(server_id, transport.name, stdio->command, stdio->args,
                                 stdio->env, epoch, tool, arguments, raced);
    const auto* http = transport.http();
    auto result = mcp_client::call_tool_with_headers(http->url, token, http->headers, tool,
                                                     arguments, raced, exchange_for(transport));
    if (!result) return std::unexpected(std::move(result.error()));
    // HTTP yields a bare result value, wrapped here as the completed alternative; the stdio route
    // already returns the variant.
    return ToolCallOutcome(std::move(*result));
  });
}

}  // namespace zorv::mcp_custom
