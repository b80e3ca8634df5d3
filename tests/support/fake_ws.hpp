#pragma once
// A scriptable WebSocket server (Boost.Beast) on 127.0.0.1 (ephemeral port), plain or TLS.
// Each accepted connection runs the test's handler on its own thread with blocking calls; the
// handler is the script (read, send, ping, close, drop). An optional upgrade decision, asked
// once per connection with its handshake, may refuse the upgrade with an HTTP status and body
// (the handler then does not run) or accept it naming a subprotocol. What every connection saw
// (handshake, the client's close frame, pongs, a refusal) is recorded after its handler returns.
// The destructor (or stop()) breaks every open connection and joins all threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_tls.hpp"

namespace zorv::test {

struct WsHandshake {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(std::string_view name) const;  // "" when absent
};

// How the server answers one upgrade request.
struct WsUpgrade {
  std::uint16_t refuse_status = 0;  // non-zero: answer with this status and refuse_body instead
  std::string refuse_body;
  std::string subprotocol;  // accepted: named in the response's Sec-WebSocket-Protocol ("" = none)

  static WsUpgrade accept(std::string subprotocol = {}) { return {0, {}, std::move(subprotocol)}; }
  static WsUpgrade refuse(std::uint16_t status, std::string body = {}) { return {status, std::move(body), {}}; }
};

struct WsMessage {
  bool text = true;
  std::string data;
};

struct WsClose {
  std::uint16_t code = 0;
  std::string reason;
};

// The server side of one connection; used only by its handler's thread.
class FakeWsConnection {
 public:
  virtual ~FakeWsConnection() = default;
  virtual const WsHandshake& handshake() const = 0;
  // The next message; nullopt once the client closed (see client_close()) or the link broke.
  virtual std::optional<WsMessage> read() = 0;
  virtual bool send_text(std::string_view text) = 0;
  virtual bool send_binary(std::string_view bytes) = 0;
  virtual bool ping(std::string_view payload) = 0;
  // Sends a close frame and waits for the client's (then in client_close()).
  virtual bool close(std::uint16_t code, std::string_view reason) = 0;
  // Breaks the TCP connection without a close frame (a TCP end without TLS close_notify).
  virtual void drop() = 0;
  // Makes drop(), and the ends below that break the connection as it does, send a TCP reset
  // instead of FIN.
  virtual void reset_on_drop() = 0;
  // From now on the closing handshake ends abruptly: once the client's close frame is answered
  // (read() returns nullopt), the TCP connection is broken at once as drop() does, without TLS
  // close_notify and without waiting for the client's end.
  virtual void drop_after_close() = 0;
  // Sends a close frame and breaks the TCP connection at once as drop() does: the client's
  // answer is neither awaited nor read.
  virtual bool close_and_drop(std::uint16_t code, std::string_view reason) = 0;
  virtual std::optional<WsClose> client_close() const = 0;
};

struct WsConnectionLog {
  WsHandshake handshake;
  std::optional<WsClose> client_close;
  std::vector<std::string> pongs;  // payloads of pongs the client sent
  std::uint16_t refused_status = 0;  // the status the upgrade was refused with, 0 when accepted
};

class FakeWsServer {
 public:
  using Handler = std::function<void(FakeWsConnection&)>;
  // Called on the connection's thread; several connections may ask at once.
  using UpgradeDecision = std::function<WsUpgrade(const WsHandshake&)>;

  // Without a decision every upgrade is accepted with no subprotocol.
  explicit FakeWsServer(Handler handler, std::optional<TestCertificate> tls = std::nullopt,
                        UpgradeDecision decide = {});
  ~FakeWsServer();
  FakeWsServer(const FakeWsServer&) = delete;
  FakeWsServer& operator=(const FakeWsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>" (or wss://) + path
  std::string url(std::string_view path = "/") const;

  std::vector<WsConnectionLog> connections() const;
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const;

  void stop();

  // Echoes every message with its kind until the client closes. A text message
  // "close <code> <reason>" is answered by a close frame with that code and reason instead.
  static Handler echo();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace zorv::test
