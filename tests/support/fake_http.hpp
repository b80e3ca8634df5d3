#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 or another address of this machine (ephemeral port),
// plain or TLS, for tests of HTTP clients.
// It answers scripted responses in order (then the fallback, then 500), records every request,
// and writes bodies byte for byte in the pieces given, with a pause before each piece; it can
// stall before the headers, drop the connection in the middle of a body, or cut it before any
// byte of the answer.
// Starts listening in the constructor; the destructor (or stop()) wakes every stalled answer
// and joins the server's threads. Methods are thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <optional>
#include <vector>

#include "support/test_tls.hpp"

namespace zorv::test {

struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                 // empty for multipart bodies: see parts
  std::vector<RecordedPart> parts;  // multipart/form-data parts, ordered by name
  int remote_port = 0;              // tells connections apart

  // Value of the first header of that name (case-insensitive); "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct BodyPiece {
  std::string bytes;
  std::chrono::milliseconds delay{0};  // waited before writing these bytes
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "text/plain";
  std::vector<BodyPiece> body;
  std::chrono::milliseconds stall_before_headers{0};
  bool chunked = true;          // false: Content-Length framing
  bool close_mid_body = false;  // after the pieces, drop the connection instead of ending the body
  // Cut the connection instead of answering: the client receives not one byte of a response.
  bool cut_connection = false;

  static FakeResponse text(int status, std::string body);
  static FakeResponse redirect(int status, std::string location);
  // `head`, then a body that never ends (chunked, stalled until the server stops): only a client
  // that stops reading after the head gets its answer before its time-out.
  static FakeResponse endless(int status, std::string head);
};

// A loopback listener that never accepts and whose queue is full: connects to it hang in the
// SYN stage, which is how a connect time-out looks without leaving the machine.
class BlackholeListener {
 public:
  BlackholeListener();
  ~BlackholeListener();
  BlackholeListener(const BlackholeListener&) = delete;
  BlackholeListener& operator=(const BlackholeListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// A loopback port that refuses connects for as long as the object lives: it holds a socket
// bound to the port and never listens, so no other listener (another test's fake server, a
// child process) can take the port in between. Keep it in a named variable for the test's
// life; `port()` is not callable on a temporary.
class ClosedLoopbackPort {
 public:
  ClosedLoopbackPort();
  ~ClosedLoopbackPort();
  ClosedLoopbackPort(ClosedLoopbackPort&& other) noexcept;
  ClosedLoopbackPort& operator=(ClosedLoopbackPort&&) = delete;
  ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
  ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;
  std::uint16_t port() const& { return port_; }
  std::uint16_t port() const&& = delete;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

[[nodiscard]] ClosedLoopbackPort closed_loopback_port();

// A loopback port that was free a moment ago, for a listener the test starts itself (a child
// server, the code under test). Nothing holds it; use closed_loopback_port() for a port that
// must refuse connects.
std::uint16_t free_loopback_port();

// A client socket connected to 127.0.0.1:port, or -1 when nothing accepts there. The caller
// closes it.
int loopback_connect(std::uint16_t port);

// A listener on `address` of this machine ("0.0.0.0" or "::" for every address of its family;
// an IPv6 listener takes IPv6 only) that serves nobody: it keeps the first bytes each connection
// sends (up to the end of a request head, read for at most a second) and then closes it, so a
// client that got there fails at once. One thread, joined by the destructor; thread-safe.
class CountingListener {
 public:
  explicit CountingListener(const std::string& address, std::uint16_t port = 0);
  ~CountingListener();
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;
  std::uint16_t port() const { return port_; }
  // What each connection accepted so far sent, in arrival order ("" while still being read).
  std::vector<std::string> received() const;

 private:
  void serve();
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// This machine's addresses of `family` (AF_INET or AF_INET6) outside loopback and, for IPv6,
// outside link-local (which needs a zone), as text without brackets.
std::vector<std::string> own_non_loopback_addresses(int family);

// Long enough to outlast any test; stop() ends it.
inline constexpr std::chrono::milliseconds kForever = std::chrono::hours(1);

class FakeHttpServer {
 public:
  // Listens on `address`, an IPv4 address of this machine (any of 127.0.0.0/8 works).
  explicit FakeHttpServer(std::optional<TestCertificate> tls = std::nullopt,
                          std::string address = "127.0.0.1");
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://<address>:<port>" (or https://) + path
  std::string url(std::string_view path = "/") const;

  void push(FakeResponse r);
  void set_fallback(std::function<FakeResponse(const RecordedRequest&)> fn);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `n` requests arrived; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::string address_;
};

}  // namespace zorv::test
