#pragma once
// The session's streams: Beast's WebSocket stream over plain TCP or over TLS. Included only by
// websocket_plain.cpp and websocket_tls.cpp, one instantiation each.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/internal/websocket_session.hpp"

namespace zorv::websocket {

namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

namespace detail {

// The transport under the WebSocket stream: Beast's TCP or TLS stream, with the teardown below.
template <class Base>
class Transport : public Base {
 public:
  using Base::Base;
};

template <class Base>
struct ForgivingTeardown {
  Base& stream;
  beast::role_type role;
  int step = 0;

  // Over TLS the steps of Beast's own teardown are taken here (close_notify, then the TCP end):
  // clang does not match the TLS stream's friend declaration of its teardown with the
  // definition, and calls to it are ambiguous or refused.
  template <class Self>
  void operator()(Self& self, boost::system::error_code = {}) {
    if constexpr (std::is_same_v<Base, beast::tcp_stream>) {
      if (step++ > 0) return self.complete({});
      using beast::websocket::async_teardown;
      async_teardown(role, stream, std::move(self));
    } else {
      switch (step++) {
        case 0: return stream.async_shutdown(std::move(self));
        case 1: return beast::websocket::async_teardown(role, stream.next_layer().socket(), std::move(self));
        default: return self.complete({});
      }
    }
  }
};

// Beast tears the transport down once the closing handshake is over: our close frame sent and
// the peer's read, or a protocol failure answered with our close frame. Its own teardown (TLS
// close_notify both ways, then the TCP end) runs in full here, but its failure is no failure of
// the WebSocket: a peer that drops TCP right after its close frame, without TLS close_notify
// ("stream truncated") or with a reset, has ended the connection cleanly. Beast still reports a
// protocol failure after a teardown that succeeded. (Found by argument-dependent lookup; more
// specialised than Beast's own overloads for the base.)
template <class Base, class Handler>
auto async_teardown(beast::role_type role, Transport<Base>& stream, Handler&& handler) {
  return asio::async_compose<Handler, void(boost::system::error_code)>(
      ForgivingTeardown<Base>{stream, role}, handler, stream);
}

template <bool kTls>
using WsStream = ws::stream<Transport<std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>>>;

template <bool kTls>
class SessionImpl final : public WebSocket::Session {
 public:
  explicit SessionImpl(std::shared_ptr<asio::ssl::context> ssl) : ssl_(std::move(ssl)), resolver_(ioc), timer_(ioc), ws_(make_stream()) {}
  ~SessionImpl() override { shutdown(); }

  void start(Target target, ConnectOptions options) override {
    target_ = std::move(target);
    headers_ = std::move(options.headers);
    max_message_bytes_ = options.max_message_bytes;
    timer_.expires_after(connect_timeout);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      abort(kConnectTimedOut);
    });
    resolver_.async_resolve(target_.host, target_.port,
                            [this](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
                              if (ec || stopped()) return fail_connect(ec, "resolve " + target_.host);
                              beast::get_lowest_layer(ws_).async_connect(
                                  results, [this](const boost::system::error_code& ec2, const tcp::endpoint&) {
                                    on_connected(ec2);
                                  });
                            });
  }

  void write_front() override {
    auto& op = outq.front();
    auto cb = [this](const boost::system::error_code& ec, std::size_t = 0) { written(ec); };
    switch (op.kind) {
      case Op::Kind::Text:
      case Op::Kind::Binary:
        ws_.text(op.kind == Op::Kind::Text);
        ws_.async_write(asio::buffer(op.data), cb);
        break;
      case Op::Kind::Ping: ws_.async_ping(ws::ping_data(op.data.data(), op.data.size()), cb); break;
      case Op::Kind::Close:
        closing_ = true;
        // The close operation itself reads until the peer's close frame (cancelling our read).
        // It succeeds once that frame is in; when our read had the peer's close frame first,
        // the connection may end under our answer, and the close has succeeded all the same.
        ws_.async_close(ws::close_reason(static_cast<ws::close_code>(op.code), op.data),
                        [this](const boost::system::error_code& ec) {
                          const bool closed = !ec || peer_close_seen_;
                          if (closed) {
                            end_reading(peer_reason(), std::nullopt);
                          } else if (ec != ws::error::closed) {
                            end_reading(std::nullopt, map_error(ec, "websocket close"));
                          }
                          written(closed || ec == ws::error::closed ? boost::system::error_code() : ec);
                          close_transport();
                        });
        break;
    }
  }

  void close_transport() override {
    timer_.cancel();
    resolver_.cancel();
    auto& sock = beast::get_lowest_layer(ws_).socket();
    boost::system::error_code ignored;
    if (sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    }
  }

 private:
  WsStream<kTls> make_stream() {
    if constexpr (kTls) {
      return WsStream<kTls>(ioc, *ssl_);
    } else {
      return WsStream<kTls>(ioc);
    }
  }

  // Aborted meanwhile: a step that completed just before the abort must not start the next.
  bool stopped() const { return aborted.load() != kNotAborted; }

  void fail_connect(const boost::system::error_code& ec, std::string during) {
    timer_.cancel();
    finish_connect(map_error(ec, during));
    close_transport();
  }

  void on_connected(const boost::system::error_code& ec) {
    if (ec || stopped()) return fail_connect(ec, fmt::format("connect to {}:{}", target_.host, target_.port));
    if constexpr (kTls) {
      auto& tls = ws_.next_layer();
      if (!is_ip_literal(target_.host)) SSL_set_tlsext_host_name(tls.native_handle(), target_.host.c_str());
      tls.set_verify_mode(asio::ssl::verify_peer);
      tls.set_verify_callback(asio::ssl::host_name_verification(target_.host));
      tls.async_handshake(asio::ssl::stream_base::client, [this](const boost::system::error_code& ec2) {
        if (ec2 || stopped()) return fail_connect(ec2, "TLS handshake with " + target_.host);
        upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    ws_.set_option(ws::stream_base::decorator([headers = headers_](ws::request_type& req) {
      for (const auto& h : headers) req.set(h.name, h.value);
    }));
    ws_.async_handshake(response_, target_.host_header, target_.path, [this](const boost::system::error_code& ec) {
      if (ec == ws::error::upgrade_declined) {
        timer_.cancel();
        const int status = static_cast<int>(response_.result_int());
        finish_connect(
            HttpError{HttpErrorKind::Protocol, fmt::format("websocket upgrade refused (HTTP {})", status), status});
        close_transport();
        return;
      }
      if (ec || stopped()) return fail_connect(ec, "websocket handshake");
      timer_.cancel();
      ws::stream_base::timeout opt{connect_timeout, ws::stream_base::none(), false};
      ws_.set_option(opt);
      ws_.read_message_max(max_message_bytes_);
      // Runs inside Beast's read, where the stream takes no new operation: a refusal is posted.
      ws_.control_callback([this](ws::frame_type kind, beast::string_view payload) {
        if (kind == ws::frame_type::close) {
          peer_close_seen_ = true;
          return;
        }
        // Beast answers a ping itself, with a Pong of the same payload, once this returns.
        const auto got = kind == ws::frame_type::ping ? Event::Kind::Ping : Event::Kind::Pong;
        if (!push_event(Event{got, std::string(payload), {}})) asio::post(ioc, [this] { refuse_flood(); });
      });
      finish_connect(std::nullopt);
      read();
    });
  }

  void read() {
    ws_.async_read(buffer_, [this](const boost::system::error_code& ec, std::size_t) {
      if (!ec) {
        Event e{ws_.got_text() ? Event::Kind::Text : Event::Kind::Binary, beast::buffers_to_string(buffer_.data()), {}};
        buffer_.consume(buffer_.size());
        if (!push_event(std::move(e))) return refuse_flood();
        read();
        return;
      }
      if (ec == ws::error::closed) {
        end_reading(peer_reason(), std::nullopt);
      } else if (closing_ && ec == asio::error::operation_aborted && !stopped()) {
        return;  // our close operation took over the reading
      } else if (peer_close_seen_) {
        // The peer's close frame came and the connection ended while we answered it.
        end_reading(peer_reason(), std::nullopt);
      } else {
        end_reading(std::nullopt, map_error(ec, "websocket receive"));
      }
      close_transport();
    });
  }

  CloseInfo peer_reason() const {
    const auto& r = ws_.reason();
    return CloseInfo{static_cast<std::uint16_t>(r.code == ws::close_code::none ? 1005 : r.code),
                     std::string(r.reason.data(), r.reason.size())};
  }

  bool closing_ = false;
  bool peer_close_seen_ = false;  // the peer's close frame reached our read
  std::shared_ptr<asio::ssl::context> ssl_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  WsStream<kTls> ws_;
  Target target_;
  http::Headers headers_;
  std::size_t max_message_bytes_ = kMaxMessageBytes;
  beast::flat_buffer buffer_;
  ws::response_type response_;
};

}  // namespace detail
}  // namespace zorv::websocket
