/*
 * Decides which stored secret holds a server's token, puts a shop token into the call's URL, and
 * lists and forwards the shop tools. Secret names all come from one rule, so reading and writing
 * agree; reading alone may fall back from an organisation's secret to the shared one, and only for
 * a staff workspace. Tool calls do not use the URL built here: they capture a context for the
 * expected account generation and go through the research proxy.
 */
#include "research/fastmoss.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "build_config/research_hosts.hpp"
#include "core/text.hpp"
#include "registry/project_store.hpp"
#include "research/internal/workspace_token.hpp"
#include "research/research_context.hpp"
#include "research/research_proxy.hpp"
#include "store/fsutil.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::research::fastmoss {
namespace {

using Json = nlohmann::json;

// list_shop_tools publishes these in this order. Keep the size in step with the names: a size too
// large would leave empty strings at the end, each listed as a nameless tool.
constexpr std::array<std::string_view, 10> kShopTools = {
    "creator_search",           "creator_profile_overview", "creator_product_list",
    "shop_search",              "shop_base_info",           "product_search",
    "search_category_by_words", "product_creator_analysis", "shop_product_list",
    "creator_video_list"};

// None of these is in kShopTools, so list_shop_tools does not offer them; hide_unseeded_extra
// decides on them by exact name.
constexpr std::array<std::string_view, 4> kExtraTools = {"music_search", "agency_search",
                                                         "hashtag_search", "video_detail_analysis"};

constexpr std::string_view kDescriptionPrefix = "Zorv shop research: ";
// Must stay lower case, since the names compared with it are lowered first.
constexpr std::string_view kStaffName = "pembrast";

std::string plain_account(std::string_view server_id) {
  return "mcp_token_" + std::string(server_id);
}

// The one naming rule, for an organisation id already trimmed (empty: none active).
std::string account_for(std::string_view server_id, std::string_view org) {
  // With organisation "o1", server "shop" gives "mcp_token_o1_shop". Any other server id keeps the
  // shared form "mcp_token_<id>" even while an organisation is active.
  if (!is_fastmoss_id(server_id) || org.empty()) return plain_account(server_id);
  return "mcp_token_" + std::string(org) + "_" + std::string(server_id);
}

std::optional<std::string> active_org() {
  return workspace::active_org_in(fsutil::data_root());
}

bool is_api_key_piece(std::string_view piece) {
  // Without "=", find gives npos and the whole piece is the name, so a bare "api_key" matches as
  // "API_KEY=x" does, while "my_api_key=x" does not.
  const std::string_view name = piece.substr(0, piece.find('='));
  return text::to_ascii_lowercase(name) == "api_key";
}

}  // namespace

bool is_fastmoss_id(std::string_view server_id) {
  if (server_id.empty()) return false;
  const std::string lower = text::to_ascii_lowercase(server_id);
  return lower == "fastmoss" || lower == "shop" || lower == "zorv-shop" || lower == "zorv_shop";
}

bool is_fastmoss_host(std::string_view url) {
  const std::string lower = text::to_ascii_lowercase(url);
  // Including "://" and then requiring the end, "/" or "?" keeps out longer host names that merely
  // begin or end with this one. Only the URL is lowered, so the constant must be lower case.
  const std::string at = "://" + std::string(build::kFastmossMcpHost);
  if (lower.ends_with(at)) return true;
  return lower.find(at + "/") != std::string::npos || lower.find(at + "?") != std::string::npos;
}

std::optional<std::string> org_name_for(std::string_view org_id) {
  try {
    const auto loaded = registry::load_registry_shared();
    const auto it = std::ranges::find(loaded->orgs, org_id, &types::Org::id);
    if (it == loaded->orgs.end()) return std::nullopt;
    return it->name;
  } catch (const std::exception&) {
    // An unreadable registry only takes the name out of the staff test.
    return std::nullopt;
  }
}

std::vector<std::string> extra_staff_ids() {
  std::vector<std::string> out;
  const char* raw = std::getenv("ZORV_FASTMOSS_STAFF_ORG_IDS");
  // A value that is not UTF-8 is ignored whole. Otherwise " a, ,b" gives "a" and "b": pieces are
  // trimmed and blank ones dropped.
  if (raw == nullptr || !text::is_valid_utf8(raw)) return out;
  std::string_view rest(raw);
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = text::trim(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

bool is_staff_workspace(std::string_view org_id, std::optional<std::string_view> org_name,
                        std::span<const std::string> staff_ids) {
  // The id match is exact and comes first, so a listed organisation passes even when its name
  // could not be read.
  if (std::ranges::find(staff_ids, org_id) != staff_ids.end()) return true;
  const std::string name = text::to_ascii_lowercase(text::trim(org_name.value_or("")));
  if (name.empty()) return false;
  // Accepts the staff name alone or followed by a space and more text; a longer word that starts
  // with it fails. The size test keeps the index below in range.
  return name == kStaffName ||
         (name.starts_with(kStaffName) && name.size() > kStaffName.size() &&
          name[kStaffName.size()] == ' ');
}

std::string token_secret_name(std::string_view server_id) {
  const std::optional<std::string> org = active_org();
  return account_for(server_id, org ? text::trim(*org) : std::string_view());
}

std::optional<std::string> token_for_active(std::string_view server_id) {
  const std::optional<std::string> active = active_org();
  const std::string_view org = active ? text::trim(*active) : std::string_view();
  const std::string name = account_for(server_id, org);
  // The workspace's own token wins, before the registry or the environment is read.
  if (auto value = internal::stored_token(name)) return value;
  // Without an organisation the name read was already the shared one.
  if (!is_fastmoss_id(server_id) || org.empty()) return std::nullopt;
  const std::string older = plain_account(server_id);
  std::optional<std::string> shared = internal::stored_token(older);
  if (!shared) return std::nullopt;
  const std::optional<std::string> org_name = org_name_for(*active);
  const std::vector<std::string> staff = extra_staff_ids();
  // A shared token exists at this point, but other workspaces get nothing, as if none were stored.
  if (!is_staff_workspace(org, org_name, staff)) return std::nullopt;
  // No result is looked at: the shared token is returned for this call either way.
  internal::adopt_older_token(older, name, *active, *shared);
  return shared;
}

std::expected<void, AppError> set_active_token(std::string_view server_id, std::string_view value) {
  const std::string name = token_secret_name(server_id);
  const std::string_view token = text::trim(value);
  // A blank value deletes the secret instead of storing an empty one. For a shop server in an
  // organisation this touches only that organisation's secret; the shared one stays.
  if (token.empty()) return account::delete_secret(name);
  return account::set_secret_ns_in(fsutil::data_root(), account::kWorkspaceNamespace, name, token);
}

std::string strip_api_key(std::string_view url) {
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, question));
  std::string_view query = url.substr(question + 1);
  // Tracks whether a piece has been kept, so separators are written anew: "u?api_key=k&a=1&&b=2"
  // becomes "u?a=1&b=2", and "u?api_key=k" becomes "u" with no "?" left over.
  bool first = true;
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty() && !is_api_key_piece(piece)) {
      out += first ? '?' : '&';
      out += piece;
      first = false;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string with_fastmoss_api_key(std::string_view url, std::string_view key) {
  // Stripping first keeps a URL from carrying two keys. It also happens with a blank key, so an
  // old key in the URL never stands in for a missing token.
  std::string out = strip_api_key(url);
  const std::string_view trimmed = text::trim(key);
  if (trimmed.empty()) return out;
  out += out.find('?') != std::string::npos ? '&' : '?';
  out += "api_key=";
  out += trimmed;
  return out;
}

CallAuth auth_for_call(std::string_view server_id, std::string_view url,
                       std::optional<std::string> token) {
  // Either test is enough, so a server under another id that points at the shop host is treated
  // alike. The token then travels in the URL and the bearer field stays empty.
  if (is_fastmoss_id(server_id) || is_fastmoss_host(url))
    return CallAuth{with_fastmoss_api_key(url, token.value_or("")), std::nullopt};
  return CallAuth{std::string(url), std::move(token)};
}

std::vector<mcp_client::McpTool> list_shop_tools() {
  // One schema serves every tool. It lists no required members, so it does not say which argument
  // a given tool needs.
  const types::FreeJson schema(Json{{"type", "object"},
                                    {"properties",
                                     {{"unique_id", {{"type", "string"}}},
                                      {"keyword", {{"type", "string"}}},
                                      {"market", {{"type", "string"}}}}}});
  std::vector<mcp_client::McpTool> out;
  out.reserve(kShopTools.size());
  for (std::string_view name : kShopTools) {
    out.push_back(mcp_client::McpTool{std::string(name),
                                      std::string(kDescriptionPrefix) + std::string(name), schema});
  }
  return out;
}

bool hide_unseeded_extra(std::string_view server_id, std::string_view tool,
                         const types::TextMap<std::vector<std::string>>& disabled_tools) {
  if (!is_fastmoss_id(server_id)) return false;
  // Any entry for the server, even an empty list, counts as seeded and ends the hiding; the lookup
  // uses the id as spelled.
  if (disabled_tools.find(std::string(server_id)) != disabled_tools.end()) return false;
  return std::ranges::find(kExtraTools, tool) != kExtraTools.end();
}

std::expected<Json, AppError> call_shop_tool(std::string_view tool, const Json& arguments,
                                             std::uint64_t expected_generation,
                                             const CancelToken& cancel) {
  // Fails when no context can be captured for the expected generation, and the proxy is then not
  // called.
  auto context = ResearchContext::capture(expected_generation);
  if (!context) return std::unexpected(std::move(context.error()));
  return research_proxy::call_research(*context, research_proxy::kShopCallPath, tool, arguments,
                                       false, cancel);
}

}  // namespace zorv::research::fastmoss
