#pragma once
// A scripted MCP server over HTTP on 127.0.0.1 (plain or TLS), on FakeHttpServer: it answers
// each JSON-RPC method with the replies scripted for it, in order, then with the method's
// default, and records every request with its headers in the order they arrived.
// Defaults: "initialize" a result with the session id "fake-session"; a notification 202 with
// no body; "tools/list" no tools; "tools/call" one text "ok"; any other method a JSON-RPC error.
// Thread-safe; stops (and joins) with the object.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http.hpp"
#include "support/test_tls.hpp"

namespace zorv::test {

class FakeMcpServer {
 public:
  explicit FakeMcpServer(std::optional<TestCertificate> tls = std::nullopt);

  // The endpoint: http://127.0.0.1:<port>/mcp (https:// with TLS).
  std::string url() const { return http_.url("/mcp"); }
  FakeHttpServer& http() { return http_; }

  // The next request of `method` gets `reply` (each scripted reply is used once).
  void script(const std::string& method, FakeResponse reply);

  // Called with every request as it arrives, before it is answered, on the server's thread.
  void on_request(std::function<void(const RecordedRequest&)> observer);

  std::vector<RecordedRequest> requests() const { return http_.requests(); }
  // The "method" member of every request body, in order ("" for a body that names none).
  std::vector<std::string> methods() const;

  // 200 with one JSON document; `session` adds the Mcp-Session-Id header.
  static FakeResponse json(const nlohmann::json& message,
                           std::optional<std::string> session = std::nullopt);
  // 200 with a text/event-stream body written as given.
  static FakeResponse events(std::string body, std::optional<std::string> session = std::nullopt);
  // The JSON-RPC reply {"jsonrpc":"2.0","id":id,"result":result}.
  static nlohmann::json result(const nlohmann::json& result, int id = 2);

 private:
  FakeResponse answer(const RecordedRequest& request);

  mutable std::mutex mu_;
  std::map<std::string, std::deque<FakeResponse>, std::less<>> scripts_;
  std::function<void(const RecordedRequest&)> observer_;
  FakeHttpServer http_;  // last: stops before the scripts go
};

}  // namespace zorv::test
