/*
 * Runs a blocking WebSocket client on top of an asynchronous stream that belongs to one I/O thread
 * per connection. A connect parses the address, starts that thread and waits while it resolves,
 * connects, does TLS if asked and upgrades. From then on a read loop fills an event queue that
 * receive() drains, while sends, pings and closes are posted to the thread and run one at a time
 * from an outgoing queue. Caller threads and the I/O thread meet in the session's mutex, condition
 * variable and promises. An abort records its reason first and then closes the socket, so the
 * pending operations fail with that reason.
 */
#include "core/websocket.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log.hpp"

namespace zorv::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The parsed address. `host` is what gets resolved and checked against the certificate, while
// `host_header` keeps the IPv6 brackets and a port other than the default.
struct Target {
  bool tls = false;
  std::string host;  // without IPv6 brackets
  std::string port;
  std::string host_header;
  std::string path;
};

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
  auto path_at = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, path_at);
  std::string_view rest = path_at == std::string_view::npos ? std::string_view() : url.substr(path_at);
  // A fragment is never sent to the server. Without a '#', find() answers npos and the whole rest
  // stays.
  rest = rest.substr(0, rest.find('#'));
  // Only the authority is searched, so an '@' in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) return bad("user info is not supported");
  std::string_view host = authority, port;
  // The brackets must be handled before the search for a port colon, because an IPv6 address
  // contains colons itself.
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
  // An empty port, as in "host:", is accepted and later becomes the default of the scheme.
  if (!port.empty()) {
    unsigned n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return bad("bad port");
      n = n * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so n stays at or below 655359 before the test and a long digit
      // string cannot overflow it.
      if (n > 65535) return bad("bad port");
    }
    if (n == 0) return bad("bad port");
  }
  t.host = std::string(host);
  const char* default_port = t.tls ? "443" : "80";
  t.port = port.empty() ? default_port : std::string(port);
  t.host_header = std::string(authority.starts_with('[') ? authority.substr(0, authority.find(']') + 1) : host);
  // The default port is left out: wss with port 443 sends the bare host, wss with port 8443 sends
  // host:8443.
  if (t.port != default_port) t.host_header += ":" + t.port;
  // The request path must begin with '/', so a query that follows the authority directly gets one
  // put in front.
  t.path = rest.empty() ? "/" : (rest[0] == '?' ? "/" + std::string(rest) : std::string(rest));
  return t;
}

// Uses the error code overload, so a host name answers false instead of throwing.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

const std::shared_ptr<spdlog::logger>& ws_log() {
  static const auto l = log::logger("zorv_lib::websocket");
  return l;
}

// Values of Session::aborted. kNotAborted is the only one that a later reason may replace.
enum : int { kNotAborted = 0, kCancelled = 1, kConnectTimedOut = 2, kDeadlinePassed = 3 };

}  // namespace

// Shared by the caller's threads and the I/O thread. Members marked "I/O thread" are touched
// only there; the rest is guarded by `mu`.
struct WebSocket::Session {
  // The work guard keeps ioc.run() from returning while nothing is pending; shutdown() releases
  // it. `ioc` must stay declared before `work`, which is built from its executor.
  Session() : work(ioc.get_executor()) {}
  virtual ~Session() = default;

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  std::chrono::milliseconds connect_timeout{0};
  CancelToken cancel_token;
  CancelRegistration reg;
  // Atomic because callers set it and the I/O thread reads it without holding `mu`.
  std::atomic<int> aborted{kNotAborted};

  std::mutex mu;
  std::condition_variable cv;
  bool connect_done = false;
  std::optional<HttpError> connect_error;
  std::deque<Event> events;
  bool reading_ended = false;
  bool peer_closed = false;
  std::optional<CloseInfo> peer_close;
  std::optional<HttpError> failure;

  // I/O thread.
  struct Op {
    enum class Kind { Text, Binary, Ping, Close } kind;
    std::string data;
    std::uint16_t code = 0;
    // Fulfilled once by written(); the thread inside submit() waits on its future.
    std::shared_ptr<std::promise<std::optional<HttpError>>> done = {};
  };
  // The front element is the operation in flight and stays queued until written(), since the
  // stream reads from its `data`. Appending to a deque leaves references to its elements valid.
  std::deque<Op> outq;
  // True from the start of an operation until the queue runs empty, which keeps a second operation
  // from starting beside the first.
  bool writing = false;

  virtual void start(Target target, ConnectOptions options) = 0;
  virtual void write_front() = 0;
  virtual void close_transport() = 0;

  // run() may be called again after a handler threw, without a restart. It returns normally once
  // the guard is released and the pending handlers are done, and that ends the thread.
  void launch() {
    thread = std::thread([this] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          // A handler threw: keep the loop alive so that waiters still get their answers.
          ws_log()->error("websocket I/O thread: {}", e.what());
        }
      }
    });
  }

  // Ends the I/O thread; derived destructors call it while their streams still exist.
  void shutdown() {
    // The order matters: the cancel hook goes first, then the transport is closed so that pending
    // operations complete, then the guard is released. With a read still pending, run() would not
    // return and join() would hang.
    reg = CancelRegistration();
    asio::post(ioc, [this] { close_transport(); });
    work.reset();
    if (thread.joinable()) thread.join();
  }

  // The first reason wins: a deadline that passes after a connect timeout leaves kConnectTimedOut
  // in place. The close is posted because the socket belongs to the I/O thread.
  void abort(int why) {
    int expected = kNotAborted;
    aborted.compare_exchange_strong(expected, why);
    asio::post(ioc, [this] { close_transport(); });
  }

  // The abort reason outranks `ec`, because an abort surfaces only as a cancelled or closed
  // socket. It also covers the case where a step succeeded and `ec` holds no error at all.
  HttpError map_error(const boost::system::error_code& ec, std::string_view during) const {
    switch (aborted.load()) {
      case kCancelled: return {HttpErrorKind::Cancelled, "websocket cancelled"};
      case kDeadlinePassed: return {HttpErrorKind::Timeout, "websocket timed out: deadline passed"};
      case kConnectTimedOut:
        return {HttpErrorKind::Timeout,
                fmt::format("websocket connect timed out after {} ms", connect_timeout.count())};
      default: break;
    }
    std::string text = fmt::format("{}: {}", during, ec.message());
    if (ec == beast::error::timeout) return {HttpErrorKind::Timeout, fmt::format("{}: timed out", during)};
    if (ec == asio::error::connection_refused || ec == asio::error::host_not_found ||
        ec == asio::error::host_not_found_try_again || ec == asio::error::network_unreachable ||
        ec == asio::error::host_unreachable) {
      return {HttpErrorKind::Connect, std::move(text)};
    }
    if (ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category()) {
      return {HttpErrorKind::Tls, std::move(text)};
    }
    // Compares categories, so it matches the other WebSocket protocol errors of Beast as well as
    // `closed`.
    if (ec.category() == ws::make_error_code(ws::error::closed).category()) {
      return {HttpErrorKind::Protocol, std::move(text)};
    }
    return {HttpErrorKind::Other, std::move(text)};
  }

  // Ends the wait in connect(); an empty `err` means that the connection is ready.
  void finish_connect(std::optional<HttpError> err) {
    {
      std::lock_guard lk(mu);
      connect_done = true;
      connect_error = std::move(err);
    }
    cv.notify_all();
  }

  void push_event(Event e) {
    {
      std::lock_guard lk(mu);
      events.push_back(std::move(e));
    }
    // Threads wait on this one condition variable for different things, such as receive() and
    // close() at once, so waking a single thread could pick the wrong one.
    cv.notify_all();
  }

  // The first ending counts: a close we started ends either through the read or the close.
  void end_reading(std::optional<CloseInfo> close, std::optional<HttpError> err) {
    {
      std::lock_guard lk(mu);
      if (reading_ended) return;
      reading_ended = true;
      // `peer_closed` is what later separates an orderly close from a failure, in receive() as
      // well as in close().
      if (close) {
        peer_closed = true;
        peer_close = std::move(close);
      }
      failure = std::move(err);
    }
    cv.notify_all();
  }

  // Hands the operation to the I/O thread and blocks until written() reports its result. Calling
  // it from a handler would deadlock, because that thread would wait for work only it can run.
  std::expected<void, HttpError> submit(Op op) {
    auto done = std::make_shared<std::promise<std::optional<HttpError>>>();
    auto result = done->get_future();
    op.done = done;
    asio::post(ioc, [this, op = std::move(op)]() mutable {
      outq.push_back(std::move(op));
      // If an operation is in flight, written() starts this one when its turn comes.
      if (!writing) {
        writing = true;
        write_front();
      }
    });
    auto err = result.get();
    if (err) return std::unexpected(std::move(*err));
    return {};
  }

  // Completes the front operation and starts the next. After an error the queue still moves on, so
  // each waiting submitter gets its own answer.
  void written(const boost::system::error_code& ec) {
    auto op = std::move(outq.front());
    outq.pop_front();
    std::optional<HttpError> err;
    if (ec) err = map_error(ec, "websocket send");
    op.done->set_value(std::move(err));
    if (outq.empty()) {
      writing = false;
    } else {
      write_front();
    }
  }
};

namespace {

// The TLS variant has one layer more; get_lowest_layer() reaches the TCP stream in both.
template <bool kTls>
using WsStream = std::conditional_t<kTls, ws::stream<beast::ssl_stream<beast::tcp_stream>>, ws::stream<beast::tcp_stream>>;

// The session over a concrete stream type. Its handlers capture a bare `this`, which holds because
// the destructor joins the I/O thread before the members go away.
template <bool kTls>
class SessionImpl final : public WebSocket::Session {
 public:
  explicit SessionImpl(std::shared_ptr<asio::ssl::context> ssl) : ssl_(std::move(ssl)), resolver_(ioc), timer_(ioc), ws_(make_stream()) {}
  ~SessionImpl() override { shutdown(); }

  // Starts the chain resolve, connect, TLS handshake, upgrade, where each step begins in the
  // handler of the one before. A single timer spans them all, so connect_timeout is the budget for
  // the whole chain.
  void start(Target target, ConnectOptions options) override {
    target_ = std::move(target);
    headers_ = std::move(options.headers);
    timer_.expires_after(connect_timeout);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      // An error here means that the timer was cancelled, because the connect succeeded or failed
      // first.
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
    // The defaulted size lets one callback serve both async_write, which passes a byte count, and
    // async_ping, which does not.
    auto cb = [this](const boost::system::error_code& ec, std::size_t = 0) { written(ec); };
    switch (op.kind) {
      case Op::Kind::Text:
      case Op::Kind::Binary:
        // The text or binary mode sticks to the stream, so it is set again for each message.
        ws_.text(op.kind == Op::Kind::Text);
        ws_.async_write(asio::buffer(op.data), cb);
        break;
      case Op::Kind::Ping: ws_.async_ping(ws::ping_data(op.data.data(), op.data.size()), cb); break;
      case Op::Kind::Close:
        // Tells read() that an aborted read is now expected and is not a failure.
        closing_ = true;
        // The close operation itself reads until the peer's close frame (cancelling our read).
        ws_.async_close(ws::close_reason(static_cast<ws::close_code>(op.code), op.data),
                        [this](const boost::system::error_code& ec) {
                          // On success the peer's close frame has arrived, so its reason can be
                          // read. The ending is recorded before written() wakes the submitter, so
                          // close() finds it in place.
                          if (!ec) {
                            end_reading(peer_reason(), std::nullopt);
                          } else if (ec != ws::error::closed) {
                            end_reading(std::nullopt, map_error(ec, "websocket close"));
                          }
                          // A connection that was already closed counts as a successful send;
                          // close() then judges by how the reading ended.
                          written(ec == ws::error::closed ? boost::system::error_code() : ec);
                          close_transport();
                        });
        break;
    }
  }

  // Runs on the I/O thread and may run more than once, hence the is_open() test. Pending
  // operations complete with an error, which is how an abort reaches their handlers.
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
  // The plain session is built with a null context, so only the TLS branch may dereference `ssl_`.
  WsStream<kTls> make_stream() {
    if constexpr (kTls) {
      return WsStream<kTls>(ioc, *ssl_);
    } else {
      return WsStream<kTls>(ioc);
    }
  }

  // Aborted meanwhile: a step that completed just before the abort must not start the next.
  bool stopped() const { return aborted.load() != kNotAborted; }

  // `ec` may hold no error when the step succeeded but an abort came in between; map_error() then
  // answers with the abort reason.
  void fail_connect(const boost::system::error_code& ec, std::string during) {
    timer_.cancel();
    // The caller may drop the session as soon as this wakes it. The destructor joins this thread,
    // so the close that follows still works on a live object.
    finish_connect(map_error(ec, during));
    close_transport();
  }

  void on_connected(const boost::system::error_code& ec) {
    if (ec || stopped()) return fail_connect(ec, fmt::format("connect to {}:{}", target_.host, target_.port));
    if constexpr (kTls) {
      auto& tls = ws_.next_layer();
      // Server name indication carries DNS names only, so an IP address is left out.
      if (!is_ip_literal(target_.host)) SSL_set_tlsext_host_name(tls.native_handle(), target_.host.c_str());
      // Both settings must precede the handshake: verify_peer demands a valid certificate chain,
      // and the callback matches the certificate with the host asked for.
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

  // Sends the HTTP upgrade. When it succeeds, the connect timer ends, the waiting caller is
  // released and the read loop starts.
  void upgrade() {
    ws_.set_option(ws::stream_base::decorator([headers = headers_](ws::request_type& req) {
      // set() replaces a field of the same name, so of two caller headers with equal names the
      // last one remains.
      for (const auto& h : headers) req.set(h.name, h.value);
    }));
    ws_.async_handshake(response_, target_.host_header, target_.path, [this](const boost::system::error_code& ec) {
      // The server answered with something other than a protocol switch. This case is kept apart
      // so that the error can name the HTTP status.
      if (ec == ws::error::upgrade_declined) {
        timer_.cancel();
        finish_connect(HttpError{HttpErrorKind::Protocol,
                                 fmt::format("websocket upgrade refused (HTTP {})", response_.result_int())});
        close_transport();
        return;
      }
      if (ec || stopped()) return fail_connect(ec, "websocket handshake");
      timer_.cancel();
      // With no idle limit a quiet connection stays open. The first value now bounds the closing
      // handshake, as the opening one is over.
      ws::stream_base::timeout opt{connect_timeout, ws::stream_base::none(), false};
      ws_.set_option(opt);
      // Runs inside the pending read, so pongs arrive only while the read loop is active. Beast
      // answers pings by itself, and close frames are reported through the end of the read.
      ws_.control_callback([this](ws::frame_type kind, beast::string_view payload) {
        if (kind == ws::frame_type::pong) push_event(Event{Event::Kind::Pong, std::string(payload), {}});
      });
      finish_connect(std::nullopt);
      read();
    });
  }

  // Keeps one read pending by starting the next from its own handler, whether or not a caller is
  // in receive(). Messages wait in `events` until they are fetched.
  void read() {
    ws_.async_read(buffer_, [this](const boost::system::error_code& ec, std::size_t) {
      if (!ec) {
        Event e{ws_.got_text() ? Event::Kind::Text : Event::Kind::Binary, beast::buffers_to_string(buffer_.data()), {}};
        // Without this the next message would be appended to the old one.
        buffer_.consume(buffer_.size());
        push_event(std::move(e));
        read();
        return;
      }
      if (ec == ws::error::closed) {
        end_reading(peer_reason(), std::nullopt);
      } else if (closing_ && ec == asio::error::operation_aborted && !stopped()) {
        return;  // our close operation took over the reading
      } else {
        end_reading(std::nullopt, map_error(ec, "websocket receive"));
      }
      close_transport();
    });
  }

  CloseInfo peer_reason() const {
    const auto& r = ws_.reason();
    // 1005 is the RFC 6455 code for a close frame that carried no status.
    return CloseInfo{static_cast<std::uint16_t>(r.code == ws::close_code::none ? 1005 : r.code),
                     std::string(r.reason.data(), r.reason.size())};
  }

  bool closing_ = false;
  // Must stay declared before `ws_`, because make_stream() reads it while `ws_` is being
  // initialised.
  std::shared_ptr<asio::ssl::context> ssl_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  WsStream<kTls> ws_;
  Target target_;
  http::Headers headers_;
  beast::flat_buffer buffer_;
  ws::response_type response_;
};

std::string loggable(const Target& t) { return fmt::format("{}://{}{}", t.tls ? "wss" : "ws", t.host_header, t.path.substr(0, t.path.find('?'))); }

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Session> s) : s_(std::move(s)) {}
// A moved-from object has no session, and the methods dereference `s_`, so it may only be
// destroyed or assigned to.
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
// Dropping the last reference cuts the connection without a close frame and waits for the I/O
// thread; call close() first for an orderly end.
WebSocket::~WebSocket() = default;

// Checks the address and headers before a thread exists, then starts the session and blocks until
// the connect succeeds, fails, times out or is cancelled.
std::expected<WebSocket, HttpError> WebSocket::connect(std::string_view url, ConnectOptions options,
                                                       const CancelToken& cancel) {
  auto target = parse_url(url);
  if (!target) return std::unexpected(target.error());
  // A line break would end the header line early, and a colon in a name would split it in the
  // wrong place.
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
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    // A given CA file takes the place of the system's certificates; it does not add to them.
    if (options.ca_file) {
      ctx->load_verify_file(*options.ca_file, ec);
    } else {
      ctx->set_default_verify_paths(ec);
    }
    if (ec) return std::unexpected(HttpError{HttpErrorKind::Tls, "cannot load trusted certificates: " + ec.message()});
    s = std::make_shared<SessionImpl<true>>(std::move(ctx));
  } else {
    s = std::make_shared<SessionImpl<false>>(nullptr);
  }
  // Set before launch(), since the I/O thread reads the timeout without a lock.
  s->connect_timeout = options.connect_timeout;
  s->cancel_token = cancel;
  s->launch();
  // Posted before the cancel hook is registered, so a close posted by that hook runs after start()
  // and ends the resolve it began.
  asio::post(s->ioc, [raw = s.get(), t = std::move(*target), o = std::move(options)]() mutable {
    raw->start(std::move(t), std::move(o));
  });
  // The hook holds a weak reference, so a registered callback does not keep the session alive.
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
    if (auto d = cancel.deadline(); d && !ended) {
      // Only the time left is carried over to steady_clock: a deadline two seconds ahead becomes
      // now plus two seconds, and a passed one becomes zero.
      auto left = std::max(*d - clock().now_mono(), MonoTime::duration::zero());
      s->cv.wait_until(lk, std::chrono::steady_clock::now() + left, done);
    } else {
      s->cv.wait(lk, done);
    }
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

// Success means that the message was written to the transport, not that the peer has received it.
std::expected<void, HttpError> WebSocket::send_text(std::string_view text) {
  return s_->submit({Session::Op::Kind::Text, std::string(text)});
}

std::expected<void, HttpError> WebSocket::send_binary(std::string_view bytes) {
  return s_->submit({Session::Op::Kind::Binary, std::string(bytes)});
}

std::expected<void, HttpError> WebSocket::ping(std::string_view payload) {
  // 125 bytes is the protocol's limit for the payload of a control frame. The answer arrives later
  // as a Pong event from receive().
  if (payload.size() > 125) return std::unexpected(HttpError{HttpErrorKind::Other, "ping payload exceeds 125 bytes"});
  return s_->submit({Session::Op::Kind::Ping, std::string(payload)});
}

// Queued events come before the ending, so messages that arrived ahead of a close are still
// delivered. A timeout is an event, not an error, and a zero timeout just polls the queue.
std::expected<Event, HttpError> WebSocket::receive(std::chrono::milliseconds timeout) {
  auto& s = *s_;
  const auto limit = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // May fire the deadline and run the abort callback; never while holding mu.
    (void)s.cancel_token.is_cancelled();
    auto until = limit;
    if (auto d = s.cancel_token.deadline()) {
      auto left = std::max(*d - clock().now_mono(), MonoTime::duration::zero());
      // Wakes at the earlier of the two limits. With a 500 ms timeout and 200 ms left to the
      // deadline, the loop comes round after 200 ms and checks the token again.
      until = std::min(until, std::chrono::steady_clock::now() + left);
    }
    std::unique_lock lk(s.mu);
    s.cv.wait_until(lk, until, [&] { return !s.events.empty() || s.reading_ended; });
    if (!s.events.empty()) {
      Event e = std::move(s.events.front());
      s.events.pop_front();
      return e;
    }
    // This state is never reset, so later calls repeat the same ending.
    if (s.reading_ended) {
      if (s.peer_closed) return Event{Event::Kind::Closed, {}, s.peer_close};
      if (s.failure) return std::unexpected(*s.failure);
      return std::unexpected(HttpError{HttpErrorKind::Other, "websocket closed"});
    }
    if (std::chrono::steady_clock::now() >= limit) return Event{Event::Kind::Timeout, {}, {}};
  }
}

// Succeeds if the peer's close frame was seen, even when our own could not be sent because the
// peer closed first.
std::expected<void, HttpError> WebSocket::close(std::uint16_t code, std::string_view reason,
                                                std::chrono::milliseconds wait) {
  // The status code takes two of the 125 bytes that a control frame may carry, which leaves 123.
  if (reason.size() > 123) return std::unexpected(HttpError{HttpErrorKind::Other, "close reason exceeds 123 bytes"});
  auto sent = s_->submit({Session::Op::Kind::Close, std::string(reason), code});
  auto& s = *s_;
  std::unique_lock lk(s.mu);
  if (!sent && !s.peer_closed) return std::unexpected(sent.error());
  if (!s.cv.wait_for(lk, wait, [&] { return s.reading_ended; })) {
    lk.unlock();
    // Closing the socket also ends a receive() that is blocked in another thread.
    s.abort(kCancelled);
    return std::unexpected(HttpError{HttpErrorKind::Timeout,
                                     fmt::format("peer did not answer the close within {} ms", wait.count())});
  }
  if (s.peer_closed) return {};
  return std::unexpected(s.failure.value_or(HttpError{HttpErrorKind::Other, "websocket closed"}));
}

// Empty until the peer's close frame has been read.
std::optional<CloseInfo> WebSocket::peer_close() const {
  std::lock_guard lk(s_->mu);
  return s_->peer_close;
}

// Returns at once; blocked calls end when the I/O thread has closed the socket.
void WebSocket::cancel() { s_->abort(kCancelled); }

}  // namespace zorv::websocket
