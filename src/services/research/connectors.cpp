#include "research/connectors.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "core/text.hpp"
#include "store/fsutil.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::research {
namespace {

bool lower_is_one_of(std::string_view id, const std::array<std::string_view, 4>& names) {
  const std::string lower = text::to_lower(id);
  return std::ranges::find(names, lower) != names.end();
}

AppError not_available() { return AppError::config("research connectors are not available yet"); }

std::string plain_token_account(std::string_view server_id) {
  return "mcp_token_" + std::string(server_id);
}

// The account set_active_token writes: per organisation for the shop-research server while one
// is active.
std::expected<std::string, AppError> active_token_account(std::string_view server_id) {
  if (!is_fastmoss_id(server_id)) return plain_token_account(server_id);
  auto settings = workspace::get_settings();
  if (!settings) return std::unexpected(std::move(settings.error()));
  const std::string_view org =
      settings->active_org_id ? text::trim(*settings->active_org_id) : std::string_view();
  if (org.empty()) return plain_token_account(server_id);
  return "mcp_token_" + std::string(org) + "_" + std::string(server_id);
}

std::optional<std::string> stored_token(const std::string& account) {
  auto value = account::get_secret(account);
  if (!value || !*value || text::trim(**value).empty()) return std::nullopt;
  return std::string(text::trim(**value));
}

}  // namespace

bool is_fastmoss_id(std::string_view server_id) {
  return lower_is_one_of(server_id, {"fastmoss", "shop", "zorv-shop", "zorv_shop"});
}

bool hide_unseeded_extra(std::string_view server_id, std::string_view tool,
                         const types::TextMap<std::vector<std::string>>& disabled_tools) {
  if (!is_fastmoss_id(server_id)) return false;
  if (disabled_tools.find(std::string(server_id)) != disabled_tools.end()) return false;
  return tool == "music_search" || tool == "agency_search" || tool == "hashtag_search" ||
         tool == "video_detail_analysis";
}

bool is_monid_id(std::string_view server_id) {
  return lower_is_one_of(server_id, {"monid", "social", "zorv-social", "zorv_social"});
}

std::expected<std::vector<mcp_client::McpTool>, AppError> ResearchConnectors::list_shop_tools()
    const {
  return std::unexpected(not_available());
}

std::expected<std::vector<mcp_client::McpTool>, AppError> ResearchConnectors::list_social_tools()
    const {
  return std::unexpected(not_available());
}

std::optional<std::string> ResearchConnectors::token_for_active(std::string_view server_id) const {
  auto account = active_token_account(server_id);
  if (!account) return std::nullopt;
  return stored_token(*account);
}

std::expected<void, AppError> ResearchConnectors::set_active_token(std::string_view server_id,
                                                                   std::string_view value) const {
  auto account = active_token_account(server_id);
  if (!account) return std::unexpected(std::move(account.error()));
  const std::string_view token = text::trim(value);
  if (token.empty()) return account::delete_secret(*account);
  return account::set_secret_ns_in(fsutil::data_root(), account::kWorkspaceNamespace, *account,
                                   token);
}

CallAuth ResearchConnectors::auth_for_call(std::string_view, std::string_view url,
                                           std::optional<std::string> token) const {
  return CallAuth{std::string(url), std::move(token)};
}

std::expected<nlohmann::json, AppError> ResearchConnectors::call_shop_tool(
    std::string_view, const nlohmann::json&, std::uint64_t, const CancelToken&) const {
  return std::unexpected(not_available());
}

std::expected<nlohmann::json, AppError> ResearchConnectors::call_social_tool(
    std::string_view, const nlohmann::json&, std::uint64_t, const CancelToken&) const {
  return std::unexpected(not_available());
}

std::shared_ptr<const ResearchConnectors> unavailable_connectors() {
  static const auto connectors = std::make_shared<const ResearchConnectors>();
  return connectors;
}

}  // namespace zorv::research
