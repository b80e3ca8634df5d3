#pragma once
// A scriptable in-process MCP client for the tool-surface and custom-call tests: listings and
// calls answer from queues (the last answer of a queue repeats), and every request is counted.
// `during_request` runs inside each request, on the requesting thread.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_client/mcp_custom.hpp"
#include "types/mcp_config.hpp"

namespace zorv::test {

inline mcp_client::McpTool fake_mcp_tool(std::string name, std::string description = "d") {
  return mcp_client::McpTool{std::move(name), std::move(description),
                             types::FreeJson(nlohmann::json{{"type", "object"}})};
}

class FakeMcpClient final : public mcp_client::McpClient {
 public:
  using Listing = std::expected<std::vector<mcp_client::McpTool>, AppError>;
  using Call = std::expected<mcp_client::CallToolAnswer, AppError>;
  using Rpc = std::expected<types::FreeJson, AppError>;

  mcp_client::McpPoolEpoch epoch = 7;
  // Keyed by server id (list_tools_at_epoch) or URL (list_tools). No queue: McpUnreachable.
  mutable std::map<std::string, std::deque<Listing>> listings;
  mutable std::deque<Call> calls;
  mutable std::deque<Rpc> rpcs;
  std::function<void()> during_request;

  // What was asked.
  mutable std::mutex mu;
  mutable std::map<std::string, int> listed;  // by server id or URL
  mutable int called = 0;
  mutable int rpc_called = 0;
  mutable int epoch_reads = 0;
  mutable nlohmann::json last_params;

  mcp_client::McpPoolEpoch pool_epoch() const override {
    std::lock_guard lock(mu);
    ++epoch_reads;
    return epoch;
  }
  std::optional<mcp_client::ResolvedTransport> resolve_transport(
      const types::McpServerConfig& server) const override {
    if (!server.transport) return std::nullopt;
    if (const auto* stdio = server.transport->stdio())
      return mcp_client::ResolvedTransport{
          mcp_client::ResolvedTransport::Stdio{stdio->command, stdio->args, {{"K", "v"}}},
          server.name};
    return mcp_client::ResolvedTransport{
        mcp_client::ResolvedTransport::Http{"https://own.example", {{"X-Key", "v"}}}, server.name};
  }
  Listing list_tools_at_epoch(std::string_view server_id, const mcp_client::ResolvedTransport&,
                              const std::optional<std::string>&, mcp_client::McpPoolEpoch,
                              const CancelToken&) const override {
    return list(std::string(server_id));
  }
  Listing list_tools(std::string_view url, const std::optional<std::string>&,
                     const CancelToken&) const override {
    return list(std::string(url));
  }
  Call call_tool_at_epoch(std::string_view, const mcp_client::ResolvedTransport&,
                          mcp_client::McpPoolEpoch, std::string_view,
                          const types::FreeJson&, const std::optional<std::string>&,
                          const CancelToken&) const override {
    if (during_request) during_request();
    std::lock_guard lock(mu);
    ++called;
    return next(calls, Call(std::unexpected(AppError::config("no call scripted"))));
  }
  Rpc rpc(std::string_view, const std::optional<std::string>&,
          const std::vector<mcp_client::NameValue>&, std::string_view method,
          const types::FreeJson& params, const CancelToken&) const override {
    if (during_request) during_request();
    std::lock_guard lock(mu);
    ++rpc_called;
    last_params = params.value();
    last_params["method"] = std::string(method);
    return next(rpcs, Rpc(std::unexpected(AppError::config("no rpc scripted"))));
  }

  int listed_count(const std::string& key) const {
    std::lock_guard lock(mu);
    const auto it = listed.find(key);
    return it == listed.end() ? 0 : it->second;
  }

 private:
  template <class T>
  static T next(std::deque<T>& queue, T fallback) {
    if (queue.empty()) return fallback;
    T front = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return front;
  }
  Listing list(const std::string& key) const {
    if (during_request) during_request();
    std::lock_guard lock(mu);
    ++listed[key];
    auto it = listings.find(key);
    if (it == listings.end() || it->second.empty())
      return std::unexpected(AppError(app_error::McpUnreachable{"no listing scripted"}));
    Listing front = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return front;
  }
};

}  // namespace zorv::test
