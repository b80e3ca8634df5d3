#pragma once
// WebSocket client (ws:// and wss://) over Boost.Beast; TLS through OpenSSL with SNI and
// certificate and host-name verification always on. Never goes through a proxy.
//
// Each open WebSocket owns one I/O thread that reads continuously, answers the peer's pings (a
// Pong with the same payload, sent by the session whatever the reader does) and queues what
// arrives; receive(timeout) pulls from that queue. send_*(), ping() and close() may
// be called from any thread (they are serialised and wait until the frame is written); one
// thread at a time may call receive(). Failures are http::HttpError values, as for HTTP.
// What a peer can make the client hold is capped (ConnectOptions::max_message_bytes and
// max_queued_bytes below). A server that declines the upgrade fails connect() with a Protocol
// error whose `status` is the HTTP status it answered.
// Handshake headers marked sensitive (see http::is_sensitive_header) are never logged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "net/http.hpp"

namespace zorv::websocket {

using http::HttpError;
using http::HttpErrorKind;

// One message (the default of ConnectOptions::max_message_bytes): a larger one fails the
// connection (close code 1009, a receive error).
inline constexpr std::size_t kMaxMessageBytes = std::size_t{16} << 20;
// The messages and pongs received but not yet taken by receive(), each counted with its
// bookkeeping (the default of ConnectOptions::max_queued_bytes). A peer that sends more than
// that ahead of the reader is refused: the event that would pass the cap is dropped, the client
// closes with code 1008, and receive() returns a TooLarge error once it has handed out the
// events queued before.
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;

struct ConnectOptions {
  // Name resolution, TCP connect, TLS and the upgrade handshake together.
  std::chrono::milliseconds connect_timeout{30'000};
  http::Headers headers;  // added to the upgrade request (Authorization, Origin, ...)
  // Trust the certificate authorities of this PEM file instead of the system's.
  std::optional<std::string> ca_file;
  // Must be positive: connect() refuses 0 rather than read messages of any size.
  std::size_t max_message_bytes = kMaxMessageBytes;
  std::size_t max_queued_bytes = kMaxQueuedBytes;
};

struct CloseInfo {
  std::uint16_t code = 0;  // 1005 when the peer's close frame carried no code
  std::string reason;
};

struct Event {
  // Ping: the peer's ping, already answered; it tells the reader that the peer is alive.
  enum class Kind : std::uint8_t { Text, Binary, Ping, Pong, Closed, Timeout };
  Kind kind = Kind::Timeout;
  std::string data;                // message bytes, or the ping's or pong's payload
  std::optional<CloseInfo> close;  // for Closed: what the peer sent
};

class WebSocket {
 public:
  // Opens the connection and completes the upgrade. The token ending (now or later) ends the
  // connection as cancel() does; its errors are then Cancelled, or Timeout once the token's
  // deadline has passed.
  static std::expected<WebSocket, HttpError> connect(std::string_view url, ConnectOptions options = {},
                                                     const CancelToken& cancel = CancelToken::never());

  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  // Drops the connection without a close handshake; call close() first for a clean end.
  ~WebSocket();

  std::expected<void, HttpError> send_text(std::string_view text);
  std::expected<void, HttpError> send_binary(std::string_view bytes);
  std::expected<void, HttpError> ping(std::string_view payload = {});

  // The next event in arrival order: a message, a ping or a pong, Closed once the peer's close frame came
  // (and on every later call, however the connection ended after it), or Timeout when nothing
  // came within `timeout`. An error when the connection failed, was cancelled or was refused for
  // flooding (after the events queued before it).
  std::expected<Event, HttpError> receive(std::chrono::milliseconds timeout);

  // Sends a close frame and waits up to `wait` for the peer's answer. Events received before
  // stay readable with receive(); messages the peer sends after our close frame are dropped.
  // Once the close frames are exchanged the close has succeeded, however the connection ends
  // after them (the peer may drop TCP or TLS without a goodbye); a peer's close frame that came
  // first counts as the answer. A time-out drops the connection.
  std::expected<void, HttpError> close(std::uint16_t code = 1000, std::string_view reason = {},
                                       std::chrono::milliseconds wait = std::chrono::seconds(5));

  // The peer's close frame, once it arrived.
  std::optional<CloseInfo> peer_close() const;

  // Ends the connection at once from any thread; waits in progress return Cancelled.
  void cancel();

  struct Session;  // internal

 private:
  explicit WebSocket(std::shared_ptr<Session> s);
  std::shared_ptr<Session> s_;
};

}  // namespace zorv::websocket
