#pragma once
// The two creator-research connectors that serve tools beside the MCP servers, shop research and
// social research, behind one interface: their tool catalogs, the per-server token and call
// address of the active workspace, and the calls the tool layer makes to them. The interface's
// own members stand in for connectors that a test leaves out: every listing and call fails with
// the configuration error "research::{operation}: the research connectors are not installed in
// this process", while tokens and call addresses are the shop connector's (fastmoss::) for every
// server id. builtin_connectors() are the connectors that the application uses.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "mcp_client/mcp_tool.hpp"
#include "research/fastmoss.hpp"
#include "research/monid.hpp"

namespace zorv::research {

class ResearchConnectors {
 public:
  virtual ~ResearchConnectors() = default;
  // The shop-research connector's tools/list.
  [[nodiscard]] virtual std::expected<std::vector<mcp_client::McpTool>, AppError>
  list_shop_tools() const;
  // The social-research connector's tools/list.
  [[nodiscard]] virtual std::expected<std::vector<mcp_client::McpTool>, AppError>
  list_social_tools() const;
  // The token stored for the server in the active workspace, as stored (fastmoss::).
  virtual std::optional<std::string> token_for_active(std::string_view server_id) const;
  // Stores the trimmed token for the active workspace, or deletes it when blank (fastmoss::).
  [[nodiscard]] virtual std::expected<void, AppError> set_active_token(
      std::string_view server_id, std::string_view value) const;
  // The address and bearer token of a call to the server (fastmoss::auth_for_call).
  virtual CallAuth auth_for_call(std::string_view server_id, std::string_view url,
                                 std::optional<std::string> token) const;
  // A shop-research tool call for the expected account generation: its result value.
  [[nodiscard]] virtual std::expected<nlohmann::json, AppError> call_shop_tool(
      std::string_view tool, const nlohmann::json& arguments, std::uint64_t expected_generation,
      const CancelToken& cancel) const;
  // A social-research tool call for the expected account generation: its result value.
  [[nodiscard]] virtual std::expected<nlohmann::json, AppError> call_social_tool(
      std::string_view tool, const nlohmann::json& arguments, std::uint64_t expected_generation,
      const CancelToken& cancel) const;
};

// The connectors of this build: shop research lists fastmoss::list_shop_tools and calls
// fastmoss::call_shop_tool; social research lists monid_tools::list_tools and calls
// monid::call_tool_at with the tool name trimmed, and keeps the token of a social server id in
// the account its tools read (monid::stored_key_for_active, monid::set_key_for_active).
std::shared_ptr<const ResearchConnectors> builtin_connectors();

}  // namespace zorv::research
