#pragma once
// The WebSocket session as the adapter (websocket.cpp) drives it: the I/O thread, the event
// queue and the waits. Its streams (internal/websocket_stream.hpp) are Beast's templates, the
// costliest code of the build: the plain and the TLS kind each compile in a unit of their own
// (websocket_plain.cpp, websocket_tls.cpp), side by side, and the adapter never sees them.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "net/websocket.hpp"

namespace zorv::websocket {

namespace asio = boost::asio;

namespace detail {

struct Target {
  bool tls = false;
  std::string host;  // without IPv6 brackets
  std::string port;
  std::string host_header;
  std::string path;
};

bool is_ip_literal(const std::string& host);
const std::shared_ptr<spdlog::logger>& ws_log();

enum : int { kNotAborted = 0, kCancelled = 1, kConnectTimedOut = 2, kDeadlinePassed = 3 };

}  // namespace detail

// Shared by the caller's threads and the I/O thread. Members marked "I/O thread" are touched
// only there; the rest is guarded by `mu`.
struct WebSocket::Session {
  Session() : work(ioc.get_executor()) {}
  virtual ~Session() = default;

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  std::chrono::milliseconds connect_timeout{0};
  std::size_t max_queued_bytes = kMaxQueuedBytes;
  CancelToken cancel_token;
  CancelRegistration reg;
  std::atomic<int> aborted{detail::kNotAborted};

  std::mutex mu;
  std::condition_variable cv;
  bool connect_done = false;
  std::optional<HttpError> connect_error;
  std::deque<Event> events;
  std::size_t queued_bytes = 0;  // what `events` holds, counted as queue_cost() does
  bool reading_ended = false;
  bool peer_closed = false;
  std::optional<CloseInfo> peer_close;
  std::optional<HttpError> failure;

  // I/O thread.
  struct Op {
    enum class Kind { Text, Binary, Ping, Close } kind;
    std::string data;
    std::uint16_t code = 0;
    std::shared_ptr<std::promise<std::optional<HttpError>>> done = {};
  };
  std::deque<Op> outq;
  bool writing = false;
  bool flood_refused = false;

  virtual void start(detail::Target target, ConnectOptions options) = 0;
  virtual void write_front() = 0;
  virtual void close_transport() = 0;

  void launch() {
    thread = std::thread([this] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          // A handler threw: keep the loop alive so that waiters still get their answers.
          detail::ws_log()->error("websocket I/O thread: {}", e.what());
        }
      }
    });
  }

  // Ends the I/O thread; derived destructors call it while their streams still exist.
  void shutdown() {
    reg = CancelRegistration();
    asio::post(ioc, [this] { close_transport(); });
    work.reset();
    if (thread.joinable()) thread.join();
  }

  void abort(int why) {
    int expected = detail::kNotAborted;
    aborted.compare_exchange_strong(expected, why);
    asio::post(ioc, [this] { close_transport(); });
  }

  // The error of a failed step, or of the abort that ended it.
  HttpError map_error(const boost::system::error_code& ec, std::string_view during) const;


  void finish_connect(std::optional<HttpError> err) {
    {
      std::lock_guard lk(mu);
      connect_done = true;
      connect_error = std::move(err);
    }
    cv.notify_all();
  }

  static std::size_t queue_cost(const Event& e) { return sizeof(Event) + e.data.size(); }

  // Queues `e` for receive(); false (and `e` dropped) when it would pass max_queued_bytes or the
  // reading has ended. The I/O thread then calls refuse_flood().
  bool push_event(Event e) {
    {
      std::lock_guard lk(mu);
      const std::size_t cost = queue_cost(e);
      if (reading_ended || queued_bytes + cost > max_queued_bytes) return false;
      queued_bytes += cost;
      events.push_back(std::move(e));
    }
    cv.notify_all();
    return true;
  }

  // receive()'s side of push_event(), under `mu`.
  Event pop_event() {
    Event e = std::move(events.front());
    events.pop_front();
    queued_bytes -= queue_cost(e);
    return e;
  }

  // I/O thread: the peer sent more than the reader took. Reading ends with the refusal (after
  // the events already queued) and a close frame with code 1008 goes out behind any send in
  // progress; nobody waits for that close, and a later close() reports the refusal.
  void refuse_flood() {
    if (std::exchange(flood_refused, true)) return;
    end_reading(std::nullopt,
                HttpError{HttpErrorKind::TooLarge,
                          fmt::format("websocket messages waiting to be received exceed {} bytes: the peer "
                                      "sends faster than they are read",
                                      max_queued_bytes)});
    outq.push_back(Op{Op::Kind::Close, "receive queue full", 1008,
                      std::make_shared<std::promise<std::optional<HttpError>>>()});
    if (!writing) {
      writing = true;
      write_front();
    }
  }

  // The first ending counts: a close we started ends either through the read or the close.
  void end_reading(std::optional<CloseInfo> close, std::optional<HttpError> err) {
    {
      std::lock_guard lk(mu);
      if (reading_ended) return;
      reading_ended = true;
      if (close) {
        peer_closed = true;
        peer_close = std::move(close);
      }
      failure = std::move(err);
    }
    cv.notify_all();
  }

  std::expected<void, HttpError> submit(Op op) {
    auto done = std::make_shared<std::promise<std::optional<HttpError>>>();
    auto result = done->get_future();
    op.done = done;
    asio::post(ioc, [this, op = std::move(op)]() mutable {
      outq.push_back(std::move(op));
      if (!writing) {
        writing = true;
        write_front();
      }
    });
    auto err = result.get();
    if (err) return std::unexpected(std::move(*err));
    return {};
  }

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

namespace detail {

// A session over plain TCP; one over TLS that verifies the peer against `ca_file` (else the
// system's trusted certificates), or the error of loading them.
std::shared_ptr<WebSocket::Session> make_plain_session();
std::expected<std::shared_ptr<WebSocket::Session>, HttpError> make_tls_session(
    const std::optional<std::string>& ca_file);

}  // namespace detail
}  // namespace zorv::websocket
