/*
 * Implements the McpClient interface by forwarding each override to a free function of this
 * namespace or of mcp_client. Callers take an epoch and a resolved transport first, then pass both
 * to the listing or tool call at that epoch; the plain listing and the JSON-RPC exchange take a
 * URL and skip the epoch check. The class has no data members, so one shared instance serves the
 * whole process.
 */
#include "mcp_custom/client.hpp"

#include "mcp_client/mcp_client.hpp"
#include "mcp_custom/entry_points.hpp"
#include "mcp_custom/epoch.hpp"
#include "mcp_custom/transport_resolution.hpp"

namespace zorv::mcp_custom {
namespace {

using mcp_client::McpTool;
using mcp_client::NameValue;

class CustomMcpClient final : public mcp_client::McpClient {
 public:
  // Only reads the current value: nothing is held, so there is nothing to give back.
  McpPoolEpoch pool_epoch() const override { return reserve_pool_epoch(); }

  std::optional<ResolvedTransport> resolve_transport(
      const types::McpServerConfig& server) const override {
    // The namespace must be spelled out: inside the class the bare name finds this member and
    // would call itself.
    return mcp_custom::resolve_transport(server);
  }

  std::expected<std::vector<McpTool>, AppError> list_tools_at_epoch(
      std::string_view server_id, const ResolvedTransport& transport,
      const std::optional<std::string>& token, McpPoolEpoch epoch,
      const CancelToken& cancel) const override {
    return mcp_custom::list_tools_at_epoch(server_id, transport, token, epoch, cancel);
  }

  std::expected<std::vector<McpTool>, AppError> list_tools(
      std::string_view url, const std::optional<std::string>& token,
      const CancelToken& cancel) const override {
    // No epoch is involved, so an advance does not end this request; only `cancel` or the time-out
    // does.
    return mcp_client::list_tools(url, token, cancel);
  }

  std::expected<mcp_client::CallToolAnswer, AppError> call_tool_at_epoch(
      std::string_view server_id, const ResolvedTransport& transport, McpPoolEpoch epoch,
      std::string_view tool, const types::FreeJson& arguments,
      const std::optional<std::string>& token, const CancelToken& cancel) const override {
    // The argument order differs from the interface: here the token comes before the epoch.
    return mcp_custom::call_tool_at_epoch(server_id, transport, token, epoch, tool, arguments,
                                          cancel);
  }

  std::expected<types::FreeJson, AppError> rpc(std::string_view url,
                                               const std::optional<std::string>& token,
                                               const std::vector<NameValue>& headers,
                                               std::string_view method,
                                               const types::FreeJson& params,
                                               const CancelToken& cancel) const override {
    return mcp_client::rpc(url, token, headers, method, params, cancel);
  }
};

}  // namespace

std::shared_ptr<const mcp_client::McpClient> custom_mcp_client() {
  static const auto client = std::make_shared<const CustomMcpClient>();
  return client;
}

}  // namespace zorv::mcp_custom
