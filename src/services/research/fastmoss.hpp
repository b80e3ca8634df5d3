#pragma once
// The built-in shop-research connector: which server ids name it and which addresses are the
// shop analytics MCP endpoint, the per-workspace token of an MCP server (with the staff
// workspaces' adoption of the older shared token), the "api_key" parameter of an address, the
// per-call authentication of every MCP server, the connector's ten tools and the extras it
// hides, and its tool call through the research service.
//
// Token accounts live in the secret store's namespace "workspace":
//   mcp_token_<org>_<server>  a shop server id's token while an organisation is active (the
//                             active organisation's id trimmed, the server id as passed in)
//   mcp_token_<server>        every other server's token; for a shop server id the token with
//                             no active organisation, and the older shared token
// Values are answered as the store gives them back; callers that send a token as a bearer header
// trim it.
//
// Threads: any; everything but call_shop_tool reads small files on the calling thread and holds
// no lock of its own. call_shop_tool blocks while the research service answers.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "mcp_client/mcp_tool.hpp"
#include "types/text_map.hpp"

namespace zorv::research {

// Where a call to a server goes and the token it sends as its bearer header.
struct CallAuth {
  std::string url;
  std::optional<std::string> token;
};

namespace fastmoss {

// "fastmoss", "shop", "zorv-shop" or "zorv_shop" after ASCII lower-casing (no trimming).
bool is_fastmoss_id(std::string_view server_id);

// Whether the address, lower-cased by ASCII rules, holds "://" + host followed by "/" or "?", or
// ends with "://" + host, for the endpoint's host (build::kFastmossMcpHost). A port after the host
// is another address.
bool is_fastmoss_host(std::string_view url);

// The name of the first organisation of the registry with exactly this id; none when the
// registry cannot be read or has no such organisation.
std::optional<std::string> org_name_for(std::string_view org_id);

// ZORV_FASTMOSS_STAFF_ORG_IDS split at ",", each piece trimmed, empty pieces dropped. Unset or not
// UTF-8: none.
std::vector<std::string> extra_staff_ids();

// An id listed in `staff_ids` exactly, or a name that trimmed and ASCII lower-cased is "pembrast"
// or begins with "pembrast ".
bool is_staff_workspace(std::string_view org_id, std::optional<std::string_view> org_name,
                        std::span<const std::string> staff_ids);

// The token account of the server in the active workspace (see above).
std::string token_secret_name(std::string_view server_id);

// The server's token in the active workspace, as stored; none when it is missing, blank or
// unreadable. A shop server id with an active organisation falls back to the older shared token
// only in a staff workspace, which adopts it: moved to the organisation's account under an
// account write for the current generation (refused: the value is answered and nothing moves).
// Failures of the move are dropped.
std::optional<std::string> token_for_active(std::string_view server_id);

// Stores the trimmed token under token_secret_name, or deletes that account when the token is
// blank; the older shared token is never touched. The secret store's error.
[[nodiscard]] std::expected<void, AppError> set_active_token(std::string_view server_id,
                                                             std::string_view value);

// The address without any "api_key" query parameter (name compared without ASCII case) and
// without empty query pieces; the "?" goes when nothing is left.
std::string strip_api_key(std::string_view url);
// strip_api_key, then "api_key=<trimmed key>" appended as written (not percent-encoded) unless
// the key is blank.
std::string with_fastmoss_api_key(std::string_view url, std::string_view key);

// A shop server id or the endpoint's address: the stored token goes into the address's "api_key"
// (a key written there is replaced, or removed without a token) and no bearer token is sent.
// Every other server: the address unchanged and the token as its bearer token.
CallAuth auth_for_call(std::string_view server_id, std::string_view url,
                       std::optional<std::string> token);

// The ten tools, in catalog order, built fresh; they share one input schema.
std::vector<mcp_client::McpTool> list_shop_tools();

// The extras a shop server's list may hold (music_search, agency_search, hashtag_search,
// video_detail_analysis) stay hidden until the disabled-tools map has an entry for that server
// id; from then on that entry alone decides.
bool hide_unseeded_extra(std::string_view server_id, std::string_view tool,
                         const types::TextMap<std::vector<std::string>>& disabled_tools);

// A research context captured for `expected_generation`, then the call sent to the research
// service (research_proxy::call_research with wait false); their errors unchanged.
[[nodiscard]] std::expected<nlohmann::json, AppError> call_shop_tool(
    std::string_view tool, const nlohmann::json& arguments, std::uint64_t expected_generation,
    const CancelToken& cancel = CancelToken::never());

}  // namespace fastmoss

using fastmoss::hide_unseeded_extra;
using fastmoss::is_fastmoss_id;

}  // namespace zorv::research
