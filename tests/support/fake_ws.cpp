/*
 * Runs a blocking WebSocket server for tests: one thread drives the io_context, which does nothing
 * but accept sockets, and each accepted socket gets a worker thread that does the TLS handshake,
 * the HTTP upgrade and then the handler. When the handler is done, the worker copies what the
 * connection saw into a shared log, which connections() and wait_for_connections() read. One mutex
 * guards the log, the worker list, the open descriptors and the stop flag. Shutdown has a fixed
 * order: no more accepting, then the sockets are broken, then the workers are joined.
 */
#include "support/fake_ws.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace zorv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

std::string WsHandshake::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Field names compare without regard to case, lengths must match too, and the first match
    // wins. The unsigned char parameters keep tolower() defined for bytes above 127.
    if (std::ranges::equal(k, name, [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); }))
      return v;
  }
  return {};
}

namespace {

// The transport under a connection: the socket or the TLS stream, whose teardown after the
// closing handshake (found by argument-dependent lookup) either is Beast's or breaks TCP at once.
template <class Base>
class Layer : public Base {
 public:
  // Takes whatever the transport takes, since ws::stream hands its own constructor arguments down:
  // a socket, or a socket and a TLS context.
  template <class... Args>
  explicit Layer(Args&&... args) : Base(std::forward<Args>(args)...) {}

  bool abrupt_end = false;  // the closing handshake ends with break_tcp()
  bool reset = false;       // break_tcp() resets the connection instead of sending FIN

  // Ends TCP under TLS, so the client gets no close_notify; the descriptor stays open until the
  // connection's thread closes it.
  void break_tcp() {
    auto& sock = beast::get_lowest_layer(*this);
    if (reset) {
      // A connect() to AF_UNSPEC dissolves the connection with a reset (Linux).
      sockaddr unspec{};
      unspec.sa_family = AF_UNSPEC;
      ::connect(sock.native_handle(), &unspec, sizeof unspec);
    } else {
      beast::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_both, ignored);
    }
  }
};

template <class Base>
void teardown(beast::role_type role, Layer<Base>& layer, beast::error_code& ec) {
  if (layer.abrupt_end) return layer.break_tcp();
  using beast::websocket::teardown;
  // The cast picks Beast's overload for the bare transport; with `layer` itself the call would
  // come back here and recurse without end.
  teardown(role, static_cast<Base&>(layer), ec);
}

template <bool kTls>
using ServerStream = ws::stream<Layer<std::conditional_t<kTls, asio::ssl::stream<tcp::socket>, tcp::socket>>>;

template <bool kTls>
class Conn final : public FakeWsConnection {
 public:
  Conn(tcp::socket sock, asio::ssl::context* ssl) : ws_(make(std::move(sock), ssl)) {}

  // Refused and Accepted connections are logged; a Failed one leaves no entry.
  enum class Upgrade { Accepted, Refused, Failed };

  Upgrade accept(const FakeWsServer::UpgradeDecision& decide) {
    beast::error_code ec;
    if constexpr (kTls) {
      ws_.next_layer().handshake(asio::ssl::stream_base::server, ec);
      if (ec) return Upgrade::Failed;
    }
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    // The request is read here, not by ws_.accept(), so that the decision can see it before an
    // answer goes out; the parsed request is passed on below.
    bhttp::read(ws_.next_layer(), buf, req, ec);
    if (ec) return Upgrade::Failed;
    hs_.target = std::string(req.target());
    for (const auto& f : req) hs_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    const WsUpgrade up = decide ? decide(hs_) : WsUpgrade::accept();
    if (up.refuse_status != 0) {
      // Noted before the write, whose error is not looked at: a refusal is logged even if the
      // client has already gone.
      refused_status_ = up.refuse_status;
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(up.refuse_status), req.version()};
      res.set(bhttp::field::content_type, "text/plain");
      res.keep_alive(false);
      res.body() = up.refuse_body;
      res.prepare_payload();
      bhttp::write(ws_.next_layer(), res, ec);
      return Upgrade::Refused;
    }
    if (!up.subprotocol.empty()) {
      // Must be set before ws_.accept(), which builds the response and runs the decorator on it.
      ws_.set_option(ws::stream_base::decorator(
          [p = up.subprotocol](ws::response_type& res) { res.set(bhttp::field::sec_websocket_protocol, p); }));
    }
    // Beast calls this from inside a read, so a pong is recorded only while the handler is
    // reading. It captures `this`, so the Conn must stay where it was built.
    ws_.control_callback([this](ws::frame_type kind, beast::string_view payload) {
      if (kind == ws::frame_type::pong) pongs_.emplace_back(payload);
    });
    // Also fails for a request that is not a WebSocket upgrade, once the decision has accepted it.
    ws_.accept(req, ec);
    return ec ? Upgrade::Failed : Upgrade::Accepted;
  }

  std::uint16_t refused_status() const { return refused_status_; }

  const WsHandshake& handshake() const override { return hs_; }

  std::optional<WsMessage> read() override {
    beast::flat_buffer b;
    beast::error_code ec;
    ws_.read(b, ec);
    // Only this error means that a close frame came and ws_.reason() is filled; after a broken
    // link close_ stays empty.
    if (ec == ws::error::closed) note_close();
    if (ec) return std::nullopt;
    return WsMessage{ws_.got_text(), beast::buffers_to_string(b.data())};
  }

  bool send_text(std::string_view text) override {
    beast::error_code ec;
    // The kind stays set on the stream until changed, so both senders set it each time.
    ws_.text(true);
    ws_.write(asio::buffer(text.data(), text.size()), ec);
    return !ec;
  }

  bool send_binary(std::string_view bytes) override {
    beast::error_code ec;
    ws_.binary(true);
    ws_.write(asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  bool ping(std::string_view payload) override {
    beast::error_code ec;
    // A control frame holds at most 125 bytes; a longer payload throws while ping_data is built,
    // and serve() then ends the connection.
    ws_.ping(ws::ping_data(payload.data(), payload.size()), ec);
    return !ec;
  }

  bool close(std::uint16_t code, std::string_view reason) override {
    beast::error_code ec;
    // Returns once the client's own close frame has come; messages that arrive in the meantime are
    // discarded.
    ws_.close(ws::close_reason(static_cast<ws::close_code>(code), reason), ec);
    if (!ec) note_close();
    return !ec;
  }

  void drop() override { ws_.next_layer().break_tcp(); }

  void reset_on_drop() override {
    // What was written before the reset must leave at once, not wait behind Nagle's rule for
    // an acknowledgement, or the reset discards it.
    beast::error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);
    ws_.next_layer().reset = true;
  }

  // Just sets the flag: teardown() reads it when Beast has finished the closing handshake,
  // whichever side began it.
  void drop_after_close() override { ws_.next_layer().abrupt_end = true; }

  bool close_and_drop(std::uint16_t code, std::string_view reason) override {
    // An unmasked close frame of at most 125 payload bytes: the code, then the reason.
    if (reason.size() > 123) return false;
    // 0x88 is a final frame with the close opcode, and the code goes high byte first. Code 1001
    // with reason "bye" gives 88 05 03 E9 62 79 65: length 2 + 3 = 5.
    std::string frame{'\x88', static_cast<char>(2 + reason.size()), static_cast<char>(code >> 8),
                      static_cast<char>(code & 0xff)};
    frame += reason;
    beast::error_code ec;
    // Written below the WebSocket layer but still through TLS where there is any, so ws_ does not
    // know that a close frame went out. The connection is dropped even if this write fails.
    asio::write(ws_.next_layer(), asio::buffer(frame), ec);
    drop();
    return !ec;
  }

  std::optional<WsClose> client_close() const override { return close_; }
  const std::vector<std::string>& pongs() const { return pongs_; }
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

 private:
  static ServerStream<kTls> make(tcp::socket sock, asio::ssl::context* ssl) {
    // Decided at compile time, because the plain transport has no constructor that takes a TLS
    // context.
    if constexpr (kTls) {
      return ServerStream<kTls>(std::move(sock), *ssl);
    } else {
      return ServerStream<kTls>(std::move(sock));
    }
  }

  void note_close() {
    const auto& r = ws_.reason();
    close_ = WsClose{static_cast<std::uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())};
  }

  ServerStream<kTls> ws_;
  WsHandshake hs_;
  std::optional<WsClose> close_;
  std::vector<std::string> pongs_;
  std::uint16_t refused_status_ = 0;
};

}  // namespace

struct FakeWsServer::Impl {
  Handler handler;
  UpgradeDecision decide;
  std::optional<asio::ssl::context> ssl;
  asio::io_context ioc;
  // Declared after ioc, which it is built on and must not outlive.
  tcp::acceptor acceptor{ioc};
  std::thread accept_thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  // Finished threads stay here too, until stop() joins them.
  std::vector<std::thread> workers;
  std::vector<int> live_fds;  // shut down by stop() to break blocking calls
  std::vector<WsConnectionLog> logs;

  // Keeps one accept pending, which is also what keeps ioc.run() going. When it does not start
  // another, run() is out of work and the accept thread ends.
  void accept_next() {
    acceptor.async_accept([this](const beast::error_code& ec, tcp::socket sock) {
      if (ec) return;
      std::lock_guard lk(mu);
      if (stopping) return;
      // Noted under the same lock as the check of `stopping`, so stop() either keeps the
      // connection from starting or finds its descriptor here. It is read before the socket is
      // moved away.
      live_fds.push_back(sock.native_handle());
      workers.emplace_back([this, s = std::move(sock)]() mutable {
        if (ssl) {
          serve<true>(std::move(s));
        } else {
          serve<false>(std::move(s));
        }
      });
      // Called with the lock held: async_accept only starts the operation and never runs its
      // handler from within the call.
      accept_next();
    });
  }

  template <bool kTls>
  void serve(tcp::socket sock) {
    Conn<kTls> conn(std::move(sock), ssl ? &*ssl : nullptr);
    const auto upgrade = conn.accept(decide);
    if (upgrade == Conn<kTls>::Upgrade::Accepted) {
      try {
        handler(conn);
      } catch (const std::exception&) {
        // A failed script ends its connection; the test sees it in the client's results.
      }
    }
    if (upgrade != Conn<kTls>::Upgrade::Failed) {
      std::lock_guard lk(mu);
      logs.push_back({conn.handshake(), conn.client_close(), conn.pongs(), conn.refused_status()});
    }
    // The descriptor leaves the list and is closed under one lock. Otherwise stop() could shut
    // down a number that the system had meanwhile given to another socket.
    std::lock_guard lk(mu);
    std::erase(live_fds, conn.socket().native_handle());
    beast::error_code ignored;
    conn.socket().close(ignored);
    cv.notify_all();
  }
};

FakeWsServer::FakeWsServer(Handler handler, std::optional<TestCertificate> tls, UpgradeDecision decide)
    : impl_(std::make_unique<Impl>()) {
  // The handler, decision and TLS context are read by the workers without a lock, so they are set
  // before accepting starts.
  impl_->handler = std::move(handler);
  impl_->decide = std::move(decide);
  if (tls) {
    tls_ = true;
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain(asio::buffer(tls->cert_pem));
    impl_->ssl->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  auto& a = impl_->acceptor;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  a.open(ep.protocol());
  a.bind(ep);
  a.listen();
  port_ = a.local_endpoint().port();
  // An accept must be pending before run() starts, or run() would return at once for lack of work.
  impl_->accept_next();
  impl_->accept_thread = std::thread([this] { impl_->ioc.run(); });
}

FakeWsServer::~FakeWsServer() { stop(); }

// Must not be called from a handler or decision, whose own thread it would join. A second call
// returns at once.
void FakeWsServer::stop() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  // The acceptor is closed on the thread that uses it, which cancels the pending accept. After the
  // join no new worker can appear.
  asio::post(impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
  impl_->accept_thread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(impl_->mu);
    // Shut down but not closed: the descriptor still belongs to its worker, whose blocked call now
    // returns with an error.
    for (int fd : impl_->live_fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(impl_->workers);
  }
  // Joined without the lock, which each worker needs to finish. A handler that waits on something
  // other than its connection holds this up.
  for (auto& t : workers) t.join();
}

std::string FakeWsServer::url(std::string_view path) const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<WsConnectionLog> FakeWsServer::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->logs;
}

bool FakeWsServer::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // Counts the log entries since the server started, not those added during the wait.
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->logs.size() >= n; });
}

FakeWsServer::Handler FakeWsServer::echo() {
  return [](FakeWsConnection& c) {
    while (auto m = c.read()) {
      // "close 4001 bye" leaves "4001 bye": the space is at 4, the code is 4001 and the reason
      // "bye". "close 1000" has no space and gives an empty reason. A code that is not a number
      // makes stoi throw, and serve() ends the connection without a close frame.
      if (m->text && m->data.starts_with("close ")) {
        std::string_view rest(m->data);
        rest.remove_prefix(6);
        auto space = rest.find(' ');
        auto code = static_cast<std::uint16_t>(std::stoi(std::string(rest.substr(0, space))));
        c.close(code, space == std::string_view::npos ? std::string_view() : rest.substr(space + 1));
        return;
      }
      bool ok = m->text ? c.send_text(m->data) : c.send_binary(m->data);
      if (!ok) return;
    }
  };
}

}  // namespace zorv::test
