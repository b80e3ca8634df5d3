#pragma once
// The two creator-research connectors that serve tools beside the MCP servers: shop research and
// social research. Which server ids name them, their tool catalogs, the per-server token and
// call address of the active workspace, and the calls the tool layer makes to them, behind an
// interface. The connectors themselves are not part of this build yet: the interface in use
// fails every listing and every call with a configuration error and leaves every address
// unchanged; the tokens of MCP servers are real (the secret store's "workspace" namespace).
//
// Token accounts: "mcp_token_<org>_<server>" for the shop-research server while an organisation
// is active (the settings' `active_org_id`, trimmed and non-empty), else "mcp_token_<server>".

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
#include "types/text_map.hpp"

namespace zorv::research {

// "fastmoss", "shop", "zorv-shop" or "zorv_shop", in any case.
bool is_fastmoss_id(std::string_view server_id);
// "monid", "social", "zorv-social" or "zorv_social", in any case.
bool is_monid_id(std::string_view server_id);

// The shop-research server's extra tools (music_search, agency_search, hashtag_search,
// video_detail_analysis) stay hidden until the user's disabled-tools map has an entry for that
// server id; from then on that entry alone decides.
bool hide_unseeded_extra(std::string_view server_id, std::string_view tool,
                         const types::TextMap<std::vector<std::string>>& disabled_tools);

// Where a call to a server goes and the token it sends.
struct CallAuth {
  std::string url;
  std::optional<std::string> token;
};

class ResearchConnectors {
 public:
  virtual ~ResearchConnectors() = default;
  // The shop-research connector's tools/list.
  [[nodiscard]] virtual std::expected<std::vector<mcp_client::McpTool>, AppError>
  list_shop_tools() const;
  // The social-research connector's tools/list.
  [[nodiscard]] virtual std::expected<std::vector<mcp_client::McpTool>, AppError>
  list_social_tools() const;
  // The token stored for the server in the active workspace, if any; blank values and read
  // failures count as none. Under an active organisation the shop-research server's plain
  // account is ignored: only a staff workspace may adopt it, which this build cannot tell yet.
  virtual std::optional<std::string> token_for_active(std::string_view server_id) const;
  // Stores the trimmed token for the active workspace, or deletes it when blank. The settings'
  // read error or the secret store's error.
  [[nodiscard]] virtual std::expected<void, AppError> set_active_token(
      std::string_view server_id, std::string_view value) const;
  // The address and token of a call to the server: the shop-research server gets its key placed
  // in the address; every other server passes through unchanged.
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

// The connectors of this build: Config "research connectors are not available yet" for every
// listing and call; the MCP server tokens of the base class.
std::shared_ptr<const ResearchConnectors> unavailable_connectors();

}  // namespace zorv::research
