/*
 * Plays an MCP server by answering JSON-RPC requests that arrive through the HTTP fake's fallback.
 * For each one, answer() runs the observer, then uses up the next reply scripted for that method,
 * and builds a default reply when none is left. One mutex guards both the scripts and the
 * observer.
 */
#include "support/fake_mcp.hpp"

#include <utility>

namespace zorv::test {
namespace {

std::string method_of(const std::string& body) {
  // With exceptions off, a malformed or empty body parses to a discarded value, which is not an
  // object and so gives "".
  const auto message = nlohmann::json::parse(body, nullptr, false);
  if (!message.is_object()) return {};
  const auto m = message.find("method");
  return m != message.end() && m->is_string() ? m->get<std::string>() : std::string();
}

}  // namespace

FakeMcpServer::FakeMcpServer(std::optional<TestCertificate> tls) : http_(std::move(tls)) {
  http_.set_fallback([this](const RecordedRequest& r) { return answer(r); });
}

void FakeMcpServer::script(const std::string& method, FakeResponse reply) {
  std::lock_guard lk(mu_);
  scripts_[method].push_back(std::move(reply));
}

std::vector<std::string> FakeMcpServer::methods() const {
  std::vector<std::string> out;
  // Bodies without a method still add "", so positions match those in requests().
  for (const auto& r : http_.requests()) out.push_back(method_of(r.body));
  return out;
}

FakeResponse FakeMcpServer::json(const nlohmann::json& message, std::optional<std::string> session) {
  FakeResponse r;
  r.content_type = "application/json";
  r.body = {{message.dump(), {}}};
  r.chunked = false;
  if (session) r.headers.emplace_back("Mcp-Session-Id", std::move(*session));
  return r;
}

FakeResponse FakeMcpServer::events(std::string body, std::optional<std::string> session) {
  FakeResponse r;
  r.content_type = "text/event-stream";
  // Framing stays chunked, unlike json(), which sends a Content-Length.
  r.body = {{std::move(body), {}}};
  if (session) r.headers.emplace_back("Mcp-Session-Id", std::move(*session));
  return r;
}

nlohmann::json FakeMcpServer::result(const nlohmann::json& result, int id) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
}

void FakeMcpServer::on_request(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lk(mu_);
  observer_ = std::move(observer);
}

FakeResponse FakeMcpServer::answer(const RecordedRequest& request) {
  const std::string method = method_of(request.body);
  std::function<void(const RecordedRequest&)> observer;
  {
    // The observer is copied out and called unlocked, because it may call script() or
    // on_request(), which take this mutex. A reply it scripts can already serve the current
    // request.
    std::lock_guard lk(mu_);
    observer = observer_;
  }
  if (observer) observer(request);
  {
    std::lock_guard lk(mu_);
    if (auto it = scripts_.find(method); it != scripts_.end() && !it->second.empty()) {
      FakeResponse r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
  }
  // The id is a constant 1, not copied from the request, so a client that numbers its first
  // request differently needs a scripted reply.
  if (method == "initialize")
    return json(result({{"protocolVersion", "2025-06-18"},
                        {"capabilities", {{"tools", nlohmann::json::object()}}},
                        {"serverInfo", {{"name", "fake-mcp"}, {"version", "1.0.0"}}}},
                       1),
                "fake-session");
  // Notifications expect no JSON-RPC reply, so they get a bare 202 with an empty body.
  if (method.starts_with("notifications/")) {
    FakeResponse r;
    r.status = 202;
    r.chunked = false;
    return r;
  }
  if (method == "tools/list") return json(result({{"tools", nlohmann::json::array()}}));
  if (method == "tools/call")
    return json(result({{"content", {{{"type", "text"}, {"text", "ok"}}}}}));
  // Unknown methods, and the "" of an unreadable body, end here as HTTP 200 carrying a JSON-RPC
  // error.
  return json({{"jsonrpc", "2.0"},
               {"id", 2},
               {"error", {{"code", -32601}, {"message", "Method not found"}}}});
}

}  // namespace zorv::test
