/*
 * Provides an McpClient that connects to nothing: it can describe how a configured server would be
 * reached, but listing tools, calling them and raw requests all return errors. Callers share one
 * immutable object that has no fields of its own.
 */
#include "mcp_client/mcp_custom.hpp"

#include "core/text.hpp"
#include "types/mcp_config.hpp"

namespace zorv::mcp_client {
namespace {

constexpr std::string_view kClientMissing = "MCP client is not available yet";

class UnavailableMcpClient final : public McpClient {
 public:
  // Constant because this class has no pool to reset; the epoch arguments of the two methods
  // ending in _at_epoch are ignored.
  McpPoolEpoch pool_epoch() const override { return 0; }

  std::optional<ResolvedTransport> resolve_transport(
      const types::McpServerConfig& server) const override {
    // A stdio transport yields its command and arguments with the last member left empty. Anything
    // else, a transport of another type included, yields the server's URL, so the result is never
    // nullopt.
    if (server.transport) {
      if (const auto* stdio = server.transport->stdio())
        return ResolvedTransport{ResolvedTransport::Stdio{stdio->command, stdio->args, {}}};
    }
    return ResolvedTransport{ResolvedTransport::Http{server.url, {}}};
  }

  std::expected<std::vector<McpTool>, AppError> list_tools_at_epoch(
      std::string_view, const ResolvedTransport&, const std::optional<std::string>&, McpPoolEpoch,
      const CancelToken&) const override {
    // Listing fails as McpUnreachable, whereas tool calls and raw requests fail as a Config error
    // with the same text.
    return std::unexpected(AppError(app_error::McpUnreachable{std::string(kClientMissing)}));
  }

  std::expected<std::vector<McpTool>, AppError> list_tools(
      std::string_view, const std::optional<std::string>&, const CancelToken&) const override {
    return std::unexpected(AppError(app_error::McpUnreachable{std::string(kClientMissing)}));
  }

  std::expected<CallToolAnswer, AppError> call_tool_at_epoch(
      std::string_view, const ResolvedTransport&, McpPoolEpoch, std::string_view,
      const types::FreeJson&, const std::optional<std::string>&,
      const CancelToken&) const override {
    return std::unexpected(AppError::config(std::string(kClientMissing)));
  }

  std::expected<types::FreeJson, AppError> rpc(std::string_view,
                                               const std::optional<std::string>&,
                                               const std::vector<NameValue>&, std::string_view,
                                               const types::FreeJson&,
                                               const CancelToken&) const override {
    return std::unexpected(AppError::config(std::string(kClientMissing)));
  }
};

}  // namespace

std::shared_ptr<const McpClient> unavailable_mcp_client() {
  static const auto client = std::make_shared<const UnavailableMcpClient>();
  return client;
}

}  // namespace zorv::mcp_client
