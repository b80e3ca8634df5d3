/*
 * Routes the tool layer's listings, calls, token access and call addresses to the shop and social
 * research modules. The base class refuses listings and calls, and answers token and address
 * requests through fastmoss. The built-in class overrides the listings and calls, and for tokens
 * checks the server id first, handing ids that are not social back to the base. Neither class has
 * fields, so one shared instance serves all callers.
 */
#include "research/connectors.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "research/monid_tools.hpp"

namespace zorv::research {
namespace {

// Each refusing method passes its own name, so the message tells which operation was reached.
AppError not_installed(std::string_view operation) {
  return AppError::config("research::" + std::string(operation) +
                          ": the research connectors are not installed in this process");
}

// auth_for_call is not overridden, so call addresses come from the base class for social servers
// too.
class BuiltinConnectors final : public ResearchConnectors {
 public:
  std::expected<std::vector<mcp_client::McpTool>, AppError> list_shop_tools() const override {
    // The shop catalog is a plain vector wrapped as a success, so this listing has no error case
    // of its own.
    return fastmoss::list_shop_tools();
  }
  std::expected<nlohmann::json, AppError> call_shop_tool(
      std::string_view tool, const nlohmann::json& arguments, std::uint64_t expected_generation,
      const CancelToken& cancel) const override {
    // The generation is only passed on here; fastmoss::call_shop_tool checks it when it captures
    // its context.
    return fastmoss::call_shop_tool(tool, arguments, expected_generation, cancel);
  }
  std::expected<std::vector<mcp_client::McpTool>, AppError> list_social_tools() const override {
    return monid_tools::list_tools();
  }
  std::expected<nlohmann::json, AppError> call_social_tool(
      std::string_view tool, const nlohmann::json& arguments, std::uint64_t expected_generation,
      const CancelToken& cancel) const override {
    return monid::call_tool_at(text::trim(tool), arguments, expected_generation, cancel);
  }
  // The social server's key lives where its tools read it (monid::key_account_for_active).
  std::optional<std::string> token_for_active(std::string_view server_id) const override {
    // Must use the same test as set_active_token: if the two disagreed, a token would be stored in
    // one account and looked for in another.
    if (monid::is_monid_id(server_id)) return monid::stored_key_for_active();
    // The class qualifier is needed: an unqualified call would dispatch back to this override and
    // recurse without end.
    return ResearchConnectors::token_for_active(server_id);
  }
  std::expected<void, AppError> set_active_token(std::string_view server_id,
                                                 std::string_view value) const override {
    if (monid::is_monid_id(server_id)) return monid::set_key_for_active(value);
    return ResearchConnectors::set_active_token(server_id, value);
  }
};

}  // namespace

std::expected<std::vector<mcp_client::McpTool>, AppError> ResearchConnectors::list_shop_tools()
    const {
  return std::unexpected(not_installed("list_shop_tools"));
}

std::expected<std::vector<mcp_client::McpTool>, AppError> ResearchConnectors::list_social_tools()
    const {
  return std::unexpected(not_installed("list_social_tools"));
}

std::optional<std::string> ResearchConnectors::token_for_active(std::string_view server_id) const {
  return fastmoss::token_for_active(server_id);
}

std::expected<void, AppError> ResearchConnectors::set_active_token(std::string_view server_id,
                                                                   std::string_view value) const {
  return fastmoss::set_active_token(server_id, value);
}

CallAuth ResearchConnectors::auth_for_call(std::string_view server_id, std::string_view url,
                                           std::optional<std::string> token) const {
  return fastmoss::auth_for_call(server_id, url, std::move(token));
}

// The parameters are unnamed because the refusal comes before any of them, cancellation included,
// is looked at.
std::expected<nlohmann::json, AppError> ResearchConnectors::call_shop_tool(
    std::string_view, const nlohmann::json&, std::uint64_t, const CancelToken&) const {
  return std::unexpected(not_installed("call_shop_tool"));
}

std::expected<nlohmann::json, AppError> ResearchConnectors::call_social_tool(
    std::string_view, const nlohmann::json&, std::uint64_t, const CancelToken&) const {
  return std::unexpected(not_installed("call_social_tool"));
}

std::shared_ptr<const ResearchConnectors> builtin_connectors() {
  // Built on the first call, and the language makes that initialisation thread-safe. Every caller
  // gets a pointer to the same const object.
  static const auto connectors = std::make_shared<const BuiltinConnectors>();
  return connectors;
}

}  // namespace zorv::research
