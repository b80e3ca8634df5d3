/*
 * Turns a ws or wss address and its options into a running Session, then acts as the caller's side
 * of it. connect() checks its input, launches the session, posts start() to the session's io
 * context and waits for connect_done. After that, sends, pings and closes go through submit(),
 * while receive() takes events from the session's queue. The two sides meet under the session's mu
 * and cv, and reading_ended with peer_closed or failure tells how the connection ended. The cancel
 * token is polled with mu released, because polling can run the abort callback.
 */
#include "net/websocket.hpp"

#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "net/internal/websocket_session.hpp"

namespace zorv::websocket {
namespace detail {

// Parses the text without any name lookup. It takes the bare form that Target::host holds: "::1"
// is a literal, "[::1]" is not.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

const std::shared_ptr<spdlog::logger>& ws_log() {
  static const auto l = log::logger("zorv_lib::websocket");
  return l;
}

}  // namespace detail

namespace {

using detail::Target;
using detail::kCancelled;
using detail::kDeadlinePassed;
using detail::ws_log;

std::expected<Target, HttpError> parse_url(std::string_view url) {
  auto bad = [&](std::string why) {
    return std::unexpected(HttpError{HttpErrorKind::Other, "invalid websocket address: " + why});
  };
  Target t;
  if (url.starts_with("wss://")) {
    t.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return bad("scheme must be ws or wss");
  }
  // The authority is cut off first, so that an "@" or ":" inside the path or query is not taken
  // for user info or a port.
  auto path_at = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, path_at);
  std::string_view rest = path_at == std::string_view::npos ? std::string_view() : url.substr(path_at);
  // A fragment is not part of a request. Without a "#", find() returns npos and the whole rest
  // stays.
  rest = rest.substr(0, rest.find('#'));
  if (authority.find('@') != std::string_view::npos) return bad("user info is not supported");
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 bracket");
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("junk after IPv6 address");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return bad("missing host");
  if (!port.empty()) {
    unsigned n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return bad("bad port");
      n = n * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so n stays at most 65535 * 10 + 9 and cannot overflow however
      // long the port is.
      if (n > 65535) return bad("bad port");
    }
    if (n == 0) return bad("bad port");
  }
  t.host = std::string(host);
  const char* default_port = t.tls ? "443" : "80";
  t.port = port.empty() ? default_port : std::string(port);
  t.host_header = std::string(authority.starts_with('[') ? authority.substr(0, authority.find(']') + 1) : host);
  if (t.port != default_port) t.host_header += ":" + t.port;
  t.path = rest.empty() ? "/" : (rest[0] == '?' ? "/" + std::string(rest) : std::string(rest));
  return t;
}

// Leaves out the query, which can carry a token, so that it does not reach the log.
std::string loggable(const Target& t) { return fmt::format("{}://{}{}", t.tls ? "wss" : "ws", t.host_header, t.path.substr(0, t.path.find('?'))); }

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Session> s) : s_(std::move(s)) {}
// A moved-from WebSocket has a null s_, which the member functions dereference unchecked; it may
// only be assigned to or destroyed.
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

std::expected<WebSocket, HttpError> WebSocket::connect(std::string_view url, ConnectOptions options,
                                                       const CancelToken& cancel) {
  auto target = parse_url(url);
  if (!target) return std::unexpected(target.error());
  if (options.max_message_bytes == 0) {
    // Beast reads a message of any size under a limit of 0.
    return std::unexpected(HttpError{HttpErrorKind::Other, "websocket message cap must be positive"});
  }
  // A line break would end the header line early and a colon would move the end of the name, so
  // the request would carry other headers than the caller gave.
  for (const auto& h : options.headers) {
    if (h.name.empty() || h.name.find_first_of(":\r\n") != std::string::npos ||
        h.value.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(HttpError{HttpErrorKind::Other, "invalid header name or value: " + h.name});
    }
  }
  if (ws_log()->should_log(spdlog::level::debug)) {
    std::string hs;
    for (const auto& h : options.headers) {
      hs += fmt::format("{}{}: {}", hs.empty() ? "" : ", ", h.name, http::is_sensitive_header(h) ? "[redacted]" : h.value);
    }
    ws_log()->debug("connect {} [{}]", loggable(*target), hs);
  }

  std::shared_ptr<Session> s;
  if (target->tls) {
    auto made = detail::make_tls_session(options.ca_file);
    if (!made) return std::unexpected(std::move(made.error()));
    s = std::move(*made);
  } else {
    s = detail::make_plain_session();
  }
  // These fields are set before launch() and the post, so the session's work finds them in place
  // without taking mu.
  s->connect_timeout = options.connect_timeout;
  s->max_queued_bytes = options.max_queued_bytes;
  s->cancel_token = cancel;
  s->launch();
  // The handler sits in the session's own io context, so a shared_ptr here would make the session
  // own itself until the handler ran. The target and options are moved out and must not be used
  // below.
  asio::post(s->ioc, [raw = s.get(), t = std::move(*target), o = std::move(options)]() mutable {
    raw->start(std::move(t), std::move(o));
  });
  // The weak pointer keeps the token's callback from prolonging the session's life. The token's
  // reason decides whether map_error() later reports Timeout or Cancelled.
  std::weak_ptr<Session> weak = s;
  s->reg = cancel.on_cancel([weak, cancel] {
    if (auto live = weak.lock())
      live->abort(cancel.reason() == CancelReason::TimedOut ? kDeadlinePassed : kCancelled);
  });

  for (;;) {
    // Noticing a passed deadline aborts the connect (never while holding mu); after that the
    // abort ends the wait.
    const bool ended = cancel.is_cancelled();
    std::unique_lock lk(s->mu);
    auto done = [&] { return s->connect_done; };
    // The deadline is on clock()'s time, so the time left is carried over to steady_clock, with a
    // passed deadline counting as zero. Once the token has ended, the wait has no limit: a
    // deadline in the past would make this loop spin until the abort finished.
    if (auto d = cancel.deadline(); d && !ended) {
      auto left = std::max(*d - clock().now_mono(), MonoTime::duration::zero());
      s->cv.wait_until(lk, std::chrono::steady_clock::now() + left, done);
    } else {
      s->cv.wait(lk, done);
    }
    // The wait ran out at the deadline; the next round's is_cancelled() notices that and aborts
    // the connect.
    if (!s->connect_done) continue;
    if (s->connect_error) {
      auto err = *s->connect_error;
      lk.unlock();
      ws_log()->debug("connect failed: {}", err.text);
      return std::unexpected(std::move(err));
    }
    break;
  }
  return WebSocket(std::move(s));
}

std::expected<void, HttpError> WebSocket::send_text(std::string_view text) {
  return s_->submit({Session::Op::Kind::Text, std::string(text)});
}

std::expected<void, HttpError> WebSocket::send_binary(std::string_view bytes) {
  return s_->submit({Session::Op::Kind::Binary, std::string(bytes)});
}

std::expected<void, HttpError> WebSocket::ping(std::string_view payload) {
  // The protocol limits a control frame's payload to 125 bytes.
  if (payload.size() > 125) return std::unexpected(HttpError{HttpErrorKind::Other, "ping payload exceeds 125 bytes"});
  return s_->submit({Session::Op::Kind::Ping, std::string(payload)});
}

std::expected<Event, HttpError> WebSocket::receive(std::chrono::milliseconds timeout) {
  auto& s = *s_;
  // Fixed once, so that wake-ups and further rounds do not extend the caller's timeout.
  const auto limit = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // May fire the deadline and run the abort callback; never while holding mu.
    (void)s.cancel_token.is_cancelled();
    // Wakes at the earlier of the two ends. With a timeout of 1000 ms and a deadline in 200 ms, it
    // wakes after 200 ms and the next round polls the token.
    auto until = limit;
    if (auto d = s.cancel_token.deadline()) {
      auto left = std::max(*d - clock().now_mono(), MonoTime::duration::zero());
      until = std::min(until, std::chrono::steady_clock::now() + left);
    }
    std::unique_lock lk(s.mu);
    s.cv.wait_until(lk, until, [&] { return !s.events.empty() || s.reading_ended; });
    // The order matters: queued events go out before the end is reported, and a peer's close frame
    // outranks a failure that followed it.
    if (!s.events.empty()) return s.pop_event();
    if (s.reading_ended) {
      if (s.peer_closed) return Event{Event::Kind::Closed, {}, s.peer_close};
      if (s.failure) return std::unexpected(*s.failure);
      return std::unexpected(HttpError{HttpErrorKind::Other, "websocket closed"});
    }
    // Only the caller's own limit yields a Timeout event; waking for the token's deadline goes
    // round again.
    if (std::chrono::steady_clock::now() >= limit) return Event{Event::Kind::Timeout, {}, {}};
  }
}

std::expected<void, HttpError> WebSocket::close(std::uint16_t code, std::string_view reason,
                                                std::chrono::milliseconds wait) {
  // The close code takes 2 of the 125 bytes of a control frame, leaving 123 for the reason.
  if (reason.size() > 123) return std::unexpected(HttpError{HttpErrorKind::Other, "close reason exceeds 123 bytes"});
  auto sent = s_->submit({Session::Op::Kind::Close, std::string(reason), code});
  auto& s = *s_;
  std::unique_lock lk(s.mu);
  // A close that could not be sent because the reading already ended reports how it ended.
  if (!sent && !s.reading_ended) return std::unexpected(sent.error());
  // Waits for the end of reading, however it came about; peer_closed then separates an answered
  // close from a broken connection. The lock is released before abort(), as for the token's
  // callback.
  if (!s.cv.wait_for(lk, wait, [&] { return s.reading_ended; })) {
    lk.unlock();
    s.abort(kCancelled);
    return std::unexpected(HttpError{HttpErrorKind::Timeout,
                                     fmt::format("peer did not answer the close within {} ms", wait.count())});
  }
  if (s.peer_closed) return {};
  return std::unexpected(s.failure.value_or(HttpError{HttpErrorKind::Other, "websocket closed"}));
}

std::optional<CloseInfo> WebSocket::peer_close() const {
  std::lock_guard lk(s_->mu);
  return s_->peer_close;
}

void WebSocket::cancel() { s_->abort(kCancelled); }

}  // namespace zorv::websocket

