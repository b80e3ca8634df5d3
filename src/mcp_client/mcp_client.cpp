/*
 * Answers the MCP request functions with one fixed McpUnreachable error and sends nothing over the
 * network. The short forms list_tools and call_tool forward to the versions with headers, so a
 * change there reaches both, and parse_tools unwraps its value for parse_tools_value. Only
 * truncation, failure conversion and the shared default Exchange do work of their own.
 */
#include "mcp_client/mcp_client.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace zorv::mcp_client {
namespace {

// std::unexpected converts to std::expected with any value type, which lets one helper serve
// functions returning JSON, a PostReply or a tool list.
std::unexpected<AppError> not_built() {
  return std::unexpected(AppError(app_error::McpUnreachable{"MCP HTTP client is not built yet"}));
}

}  // namespace

AppError mcp_error(const Failure& failure) {
  return AppError(app_error::McpProtocol{failure.detail});
}

// Initialised once, on first use, even if threads race for it; the reference stays valid until
// static objects are destroyed at exit.
const Exchange& mcp_exchange() {
  static const Exchange exchange;
  return exchange;
}

// The parameters are unnamed because none is read: a cancelled token gets the same error as a live
// one.
std::expected<types::FreeJson, AppError> rpc(std::string_view, const std::optional<std::string>&,
                                             const std::vector<NameValue>&, std::string_view,
                                             const types::FreeJson&, const CancelToken&,
                                             const Exchange&) {
  return not_built();
}

std::expected<PostReply, AppError> mcp_post(std::string_view, const std::optional<std::string>&,
                                            const std::vector<NameValue>&,
                                            const std::optional<std::string>&, std::string_view,
                                            const CancelToken&, const Exchange&) {
  return not_built();
}

std::expected<types::FreeJson, AppError> parse_mcp_body(std::string_view, const Exchange&) {
  return not_built();
}

std::string truncate(std::string_view text, std::size_t max_chars) {
  return text::truncate_chars_with_ellipsis(text, max_chars);
}

std::expected<std::vector<McpTool>, AppError> list_tools_with_headers(
    std::string_view, const std::optional<std::string>&, const std::vector<NameValue>&,
    const CancelToken&, const Exchange&) {
  return not_built();
}

// Passes no extra headers and leaves the exchange to its default.
std::expected<std::vector<McpTool>, AppError> list_tools(std::string_view url,
                                                         const std::optional<std::string>& token,
                                                         const CancelToken& cancel) {
  return list_tools_with_headers(url, token, {}, cancel);
}

std::expected<types::FreeJson, AppError> call_tool_with_headers(
    std::string_view, const std::optional<std::string>&, const std::vector<NameValue>&,
    std::string_view, const types::FreeJson&, const CancelToken&, const Exchange&) {
  return not_built();
}

std::expected<types::FreeJson, AppError> call_tool(std::string_view url,
                                                   const std::optional<std::string>& token,
                                                   std::string_view tool,
                                                   const types::FreeJson& arguments,
                                                   const CancelToken& cancel) {
  return call_tool_with_headers(url, token, {}, tool, arguments, cancel);
}

std::vector<McpTool> parse_tools(const types::FreeJson& result) {
  return parse_tools_value(result.value());
}

// Gives an empty list whatever the JSON holds, so parse_tools does too.
std::vector<McpTool> parse_tools_value(const nlohmann::json&) { return {}; }

}  // namespace zorv::mcp_client
