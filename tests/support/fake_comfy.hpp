#pragma once
// A fake ComfyUI server on one 127.0.0.1 port, plain or TLS: the HTTP routes and the preview
// WebSocket ("/ws?clientId=…") answer on the same address, as they do for a client that builds
// both from one base URL ("http://" / "ws://", or "https://" / "wss://" with the test CA).
// HTTP answers are scripted per path (queued answers, then the fallback, then 404); requests and
// their multipart parts are recorded; answers stall and drop mid-body as FakeResponse says. Each
// preview connection runs the preview handler on its own thread, as FakeWsServer does.
// Inside, a relay on the public port hands every connection, by the target of its first request,
// to a FakeHttpServer or a FakeWsServer on private loopback ports; with TLS the relay ends TLS
// with the test certificate. The destructor (or stop()) breaks every connection and joins all
// threads. Methods are thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http.hpp"
#include "support/fake_ws.hpp"
#include "support/test_tls.hpp"

namespace zorv::test {

class FakeComfyServer {
 public:
  explicit FakeComfyServer(std::optional<TestCertificate> tls = std::nullopt);
  ~FakeComfyServer();
  FakeComfyServer(const FakeComfyServer&) = delete;
  FakeComfyServer& operator=(const FakeComfyServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https://), without a trailing "/": the server address a
  // user would configure.
  std::string base() const;

  // Queues `r` for the next request whose path (without the query) is `path`, such as "/prompt"
  // or "/history/<id>".
  void push(std::string path, FakeResponse r);
  // Answers requests for which no answer is queued; without one they get 404.
  void set_fallback(std::function<FakeResponse(const RecordedRequest&)> fn);
  // Runs for every preview connection; the default one waits until the client closes.
  void set_preview_handler(FakeWsServer::Handler handler);

  // HTTP requests in arrival order (preview connections are not among them).
  std::vector<RecordedRequest> requests() const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  std::vector<WsConnectionLog> preview_connections() const;
  bool wait_for_preview_connections(std::size_t n, std::chrono::milliseconds timeout) const;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace zorv::test
