// The Boost.Asio side of the loopback listeners: binding, the task that serves connections until
// one delivers a request line, the time-out and the abort.
#include "account/oauth_loopback.hpp"

#include <array>
#include <condition_variable>
#include <list>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "core/log.hpp"
#include "platform/runtime.hpp"

namespace zorv::oauth_loopback {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace internal {

struct ListenerState {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

}  // namespace internal

Listener::Listener() : s_(std::make_unique<internal::ListenerState>()) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::expected<Listener, std::string> Listener::bind(std::uint16_t port) {
  Listener l;
  boost::system::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  auto& a = l.s_->acceptor;
  if (a.open(ep.protocol(), ec); ec) return std::unexpected(ec.message());
  // As other listeners of the platform: a port whose last connection is in TIME_WAIT binds again.
  if (a.set_option(tcp::acceptor::reuse_address(true), ec); ec)
    return std::unexpected(ec.message());
  if (a.bind(ep, ec); ec) return std::unexpected(ec.message());
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec)
    return std::unexpected(ec.message());
  return l;
}

std::expected<std::uint16_t, std::string> Listener::local_port() const {
  boost::system::error_code ec;
  const auto ep = s_->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  return ep.port();
}

namespace {

// Runs a timer's job where it fires: the job only posts into an io_context.
class ListenerInlineExecutor final : public runtime::Executor {
 public:
  bool post(runtime::Job job) override {
    job();
    return true;
  }
};

ListenerInlineExecutor& listener_inline_executor() {
  static ListenerInlineExecutor ex;
  return ex;
}

}  // namespace

namespace internal {

struct ListenerConnection {
  explicit ListenerConnection(asio::io_context& ioc) : socket(ioc) {}
  tcp::socket socket;
  std::string received;
  std::array<char, 2048> chunk{};
};

}  // namespace internal

using internal::ListenerConnection;

struct ListenerTask::Impl : std::enable_shared_from_this<ListenerTask::Impl> {
  std::unique_ptr<internal::ListenerState> listener;
  Judge judge;
  AppError timeout_error = AppError::config("");
  Sender sender;
  runtime::TimerHandle timer;
  CancelRegistration on_shutdown;

  // I/O side (only touched by handlers running in the io_context).
  bool decided = false;
  std::list<std::shared_ptr<ListenerConnection>> connections;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool ended = false;

  asio::io_context& ioc() { return listener->ioc; }

  void close_all() {
    boost::system::error_code ec;
    listener->acceptor.close(ec);
    for (auto& c : connections) c->socket.close(ec);
    connections.clear();
  }

  // Decides once: closes the listener and every other connection, delivers the outcome.
  void decide(std::optional<Outcome> outcome) {
    if (decided) return;
    decided = true;
    close_all();
    if (outcome) sender.send(std::move(*outcome));
    timer.cancel();
  }

  void accept() {
    auto conn = std::make_shared<ListenerConnection>(ioc());
    listener->acceptor.async_accept(
        conn->socket, [self = shared_from_this(), conn](const boost::system::error_code& ec) {
          if (self->decided) return;
          if (ec) {
            if (ec == asio::error::operation_aborted) return;
            self->decide(Outcome(std::unexpected(
                AppError::client(500, "OAuth accept failed: " + ec.message()))));
            return;
          }
          self->connections.push_back(conn);
          self->read(conn);
          self->accept();
        });
  }

  void drop(const std::shared_ptr<ListenerConnection>& conn) {
    boost::system::error_code ec;
    conn->socket.close(ec);
    connections.remove(conn);
  }

  void read(const std::shared_ptr<ListenerConnection>& conn) {
    const std::size_t room = kRequestBufferBytes - conn->received.size();
    conn->socket.async_read_some(
        asio::buffer(conn->chunk.data(), std::min(room, conn->chunk.size())),
        [self = shared_from_this(), conn](const boost::system::error_code& ec, std::size_t n) {
          if (self->decided) return;
          // A connection that ends or fails before a whole line (a browser's speculative one)
          // gets no page and decides nothing.
          if (ec) {
            self->drop(conn);
            return;
          }
          conn->received.append(conn->chunk.data(), n);
          if (conn->received.find('\n') == std::string::npos &&
              conn->received.size() < kRequestBufferBytes) {
            self->read(conn);
            return;
          }
          self->answer(conn);
        });
  }

  void answer(const std::shared_ptr<ListenerConnection>& conn) {
    connections.remove(conn);
    Verdict verdict = judge(conn->received);
    decided = true;
    close_all();
    timer.cancel();
    auto response = std::make_shared<std::string>(std::move(verdict.response));
    auto outcome = std::make_shared<Outcome>(std::move(verdict.outcome));
    asio::async_write(conn->socket, asio::buffer(*response),
                      [self = shared_from_this(), conn, response, outcome](
                          const boost::system::error_code&, std::size_t) {
                        boost::system::error_code ignored;
                        conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
                        conn->socket.close(ignored);
                        self->sender.send(std::move(*outcome));
                      });
  }

  void run() {
    try {
      accept();
      ioc().run();
    } catch (const std::exception& e) {
      log::logger("zorv_lib::oauth")->error("sign-in listener failed: {}", e.what());
    }
    finish();
  }

  void finish() {
    {
      boost::system::error_code ec;
      listener->acceptor.close(ec);
      connections.clear();
    }
    timer.cancel();
    Sender gone = std::move(sender);  // unsent: the channel closes
    (void)gone;
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  }

  // Any thread: ends the serving without an outcome.
  void request_close() {
    // Weak: a handler left queued after the task ended must not keep its io_context alive.
    asio::post(ioc(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->decide(std::nullopt);
    });
  }
};

namespace {

// The task's job. A job that a stopping pool drops unrun still ends its task, so that nobody
// waits for it forever.
class ListenerJob {
 public:
  explicit ListenerJob(std::shared_ptr<ListenerTask::Impl> impl) : impl_(std::move(impl)) {}
  ListenerJob(ListenerJob&& other) noexcept : impl_(std::move(other.impl_)) {}
  ListenerJob& operator=(ListenerJob&&) = delete;
  ~ListenerJob() {
    if (impl_) impl_->finish();
  }
  void operator()() {
    auto impl = std::move(impl_);
    // Waiting for a browser can take minutes: the pool puts a thread in this one's place.
    runtime::declare_long_running();
    impl->run();
  }

 private:
  std::shared_ptr<ListenerTask::Impl> impl_;
};

}  // namespace

std::shared_ptr<ListenerTask> ListenerTask::start(const TaskRuntime& rt, Listener listener,
                                                  Judge judge,
                                                  std::optional<std::chrono::nanoseconds> timeout,
                                                  AppError timeout_error, Sender sender) {
  auto impl = std::make_shared<Impl>();
  impl->listener = std::move(listener.s_);
  impl->judge = std::move(judge);
  impl->timeout_error = std::move(timeout_error);
  impl->sender = std::move(sender);
  auto task = std::make_shared<ListenerTask>(impl);

  if (timeout && rt.timers) {
    std::weak_ptr<Impl> weak = impl;
    impl->timer = rt.timers->after(*timeout, listener_inline_executor(), [weak] {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->ioc(), [weak] {
        if (auto s = weak.lock()) s->decide(Outcome(std::unexpected(s->timeout_error)));
      });
    });
  }
  {
    std::weak_ptr<Impl> weak = impl;
    impl->on_shutdown = rt.shutdown.on_cancel([weak] {
      if (auto self = weak.lock()) self->request_close();
    });
  }
  if (!rt.tasks || !rt.tasks->post(ListenerJob(impl))) impl->finish();
  return task;
}

ListenerTask::~ListenerTask() { abort(); }

void ListenerTask::abort() {
  if (!impl_) return;
  if (!finished()) impl_->request_close();
  join();
}

bool ListenerTask::finished() const {
  std::lock_guard lk(impl_->mu);
  return impl_->ended;
}

void ListenerTask::join() {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->ended; });
}

}  // namespace zorv::oauth_loopback
