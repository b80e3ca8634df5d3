/*
 * Supplies loopback endpoints for network tests: a listener that never accepts, a port kept
 * closed, a listener that records raw request heads, and a scripted HTTP or HTTPS server built on
 * httplib. In the scripted server a request is recorded, given the next queued answer, the
 * fallback's or a 500, and then sent piece by piece with the delays the answer asks for. Handler
 * threads and the test share this state under one mutex; its condition variable announces both new
 * requests and the stop. Stopping has to wake paused answers before it joins the server thread.
 */
#include "support/fake_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <httplib.h>
#include <openssl/pem.h>

namespace zorv::test {

namespace {

// Header names compare without regard to case. The parameters are unsigned char because tolower()
// is undefined for negative values other than EOF.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

}  // namespace

namespace {

// The port stays 0, so bind() picks a free one; code that connects fills it in first.
sockaddr_in loopback_any_port() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Gives the port in host byte order, and is meaningful only after bind().
std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Shuts down, both ways, this process's end of the connection from 127.0.0.1:`remote_port` to
// 127.0.0.1:`local_port` (the server's socket of a request under way).
void cut_server_socket(std::uint16_t local_port, int remote_port) {
  // The caller knows the connection only by its ports, so the descriptor is looked for among all
  // those the process has open, through Linux's /proc/self/fd.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // std::stoi throws on a name without digits, so only purely numeric names go on.
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    const int fd = std::stoi(name);
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    // Files and pipes fail the first call and listening sockets the second, so only connected IPv4
    // sockets reach the port comparison.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        local.sin_family != AF_INET ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    // The order of the ports tells the two ends apart when the client lives in this process too.
    // With the server on 8000 and the client on 50000, the server's end has local 8000 and peer
    // 50000, the client's the reverse, so the client's is left alone.
    if (ntohs(local.sin_port) == local_port && ntohs(peer.sin_port) == remote_port) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
}

}  // namespace

// Nothing ever accepts from this socket. With a backlog of 0 the queue fills after very few
// connections, and a later connect hangs instead of being refused.
BlackholeListener::BlackholeListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  auto a = loopback_any_port();
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0) {
    throw std::runtime_error("blackhole listener: cannot listen on 127.0.0.1");
  }
  port_ = bound_port(fd_);
  a.sin_port = htons(port_);
  // Fill the accept queue (and then some); later SYNs are dropped.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, since a connect that finds the queue full would otherwise hang the
    // constructor. The results are ignored: some of these are expected to stay pending.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers_.push_back(c);
  }
  // Gives the fillers' handshakes time to take their places in the queue before a test connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

BlackholeListener::~BlackholeListener() {
  for (int c : fillers_) ::close(c);
  ::close(fd_);
}

// The socket is bound but never listens, so connects to the port are refused for as long as the
// object holds it.
ClosedLoopbackPort::ClosedLoopbackPort() {
  // No SO_REUSEADDR: a bound socket without it keeps every other bind off the port.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback_any_port();
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("closed loopback port: cannot bind 127.0.0.1");
  }
  port_ = bound_port(fd_);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
ClosedLoopbackPort::ClosedLoopbackPort(ClosedLoopbackPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

ClosedLoopbackPort::~ClosedLoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

ClosedLoopbackPort closed_loopback_port() { return ClosedLoopbackPort{}; }

// The port is released on return and is then open to any bind. Where it must stay closed, keep the
// object from closed_loopback_port() instead.
std::uint16_t free_loopback_port() {
  const ClosedLoopbackPort held;
  return held.port();
}

// Answers a connected descriptor that the caller must close, or -1.
int loopback_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  auto a = loopback_any_port();
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A ':' in the address selects IPv6. Port 0 asks for a free port, read back after the bind.
CountingListener::CountingListener(const std::string& address, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (address.find(':') != std::string::npos) {
    family = AF_INET6;
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) != 1)
      throw std::runtime_error("counting listener: no IPv6 address: " + address);
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
      throw std::runtime_error("counting listener: no IPv4 address: " + address);
    length = sizeof a;
  }
  fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Keeps an IPv6 listener on "::" from taking IPv4 connections as well, which would also clash
  // with an IPv4 listener on the same port.
  if (family == AF_INET6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(fd_, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    // Taken before close(), which may change errno.
    const std::string reason = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("counting listener: cannot listen on " + address + ": " + reason);
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                   : reinterpret_cast<sockaddr_in&>(bound).sin_port);
  // Started last, when the socket, the wake pipe and the port are all in place.
  thread_ = std::thread([this] { serve(); });
}

// The byte in the pipe wakes serve() from a poll without a time limit. The descriptors are closed
// only after the join, since the thread uses them until then.
CountingListener::~CountingListener() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// A connection still being read shows as an empty string, so the size counts connections and not
// finished requests.
std::vector<std::string> CountingListener::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

// Serves one connection at a time, so a silent client delays the next one by up to a second.
void CountingListener::serve() {
  for (;;) {
    pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) continue;
    if (waits[1].revents != 0) return;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The slot is taken before anything is read, so a client that connects and sends nothing is
    // counted too. The index stays valid because the list only grows.
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      index = received_.size();
      received_.emplace_back();
    }
    std::string bytes;
    // A fixed end for the whole read, not a limit per read: a client that sends one byte at a time
    // can't extend it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (bytes.find("\r\n\r\n") == std::string::npos && bytes.size() < 65536) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // The wake byte is never read out of the pipe, so after it ends this loop the outer poll
      // sees it as well and serve() returns.
      pollfd readable[2] = {{c, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(readable, 2, static_cast<int>(left.count())) <= 0 || readable[1].revents != 0)
        break;
      char buffer[4096];
      const ssize_t n = ::read(c, buffer, sizeof buffer);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      // Whatever arrived is kept, even when the second ran out or the client closed before the
      // blank line.
      received_[index] = std::move(bytes);
    }
    ::close(c);
  }
}

// A family other than AF_INET is read as IPv6. The list is empty when the interfaces can't be
// read.
std::vector<std::string> own_non_loopback_addresses(int family) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != family) continue;
    if ((it->ifa_flags & IFF_LOOPBACK) != 0 || (it->ifa_flags & IFF_UP) == 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    } else {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      // A link-local address is of no use without its interface's scope, which the text form made
      // here does not carry.
      if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    }
    if (std::ranges::find(out, std::string(text)) == out.end()) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

// The first match wins. A missing header and an empty one both give "", and has_header() tells
// them apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const auto& h) { return iequals(h.first, name); });
}

// Not chunked, so the length of the single piece is announced up front.
FakeResponse FakeResponse::text(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body.push_back({std::move(body), {}});
  r.chunked = false;
  return r;
}

FakeResponse FakeResponse::redirect(int status, std::string location) {
  FakeResponse r = text(status, "");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// The head goes out, then the second piece waits in pause(). stop() ends that wait with false, so
// the piece is dropped and the body stays unfinished.
FakeResponse FakeResponse::endless(int status, std::string head) {
  FakeResponse r;
  r.status = status;
  r.body = {{std::move(head), {}}, {"never sent", kForever}};
  return r;
}

struct FakeHttpServer::Impl {
  explicit Impl(const std::optional<TestCertificate>& tls) : server(make_server(tls)) {}

  // SSLServer derives from Server, so the rest of the code treats both alike.
  static std::unique_ptr<httplib::Server> make_server(const std::optional<TestCertificate>& tls) {
    if (!tls) return std::make_unique<httplib::Server>();
    auto read_bio = [](const std::string& pem) {
      return std::unique_ptr<BIO, decltype(&BIO_free)>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    };
    auto cert_bio = read_bio(tls->cert_pem);
    auto key_bio = read_bio(tls->key_pem);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), &X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!cert || !key) throw std::runtime_error("fake http server: bad test certificate");
    // The server takes its own references.
    return std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  }

  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::uint16_t port = 0;  // set before the first request

  // Guards the members below it. The condition variable serves both pause() and
  // wait_for_requests(), so each waits with its own predicate.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::deque<FakeResponse> script;
  std::function<FakeResponse(const RecordedRequest&)> fallback;
  std::vector<RecordedRequest> recorded;

  // Sleeps `d` unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d) {
    // wait_for() answers the predicate, true when stopping, hence the negation: an undisturbed 100
    // ms pause gives true. Without a delay the call doesn't wait but still reports a stop.
    std::unique_lock lk(mu);
    if (d.count() <= 0) return !stopping;
    return !cv.wait_for(lk, d, [&] { return stopping; });
  }

  // Runs on httplib's worker threads, so several calls can be under way at once.
  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    rec.path = req.path;
    rec.remote_port = req.remote_port;
    for (const auto& [k, v] : req.headers) {
      // httplib adds these itself; they did not come from the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;
    for (const auto& [name, f] : req.files) {
      rec.parts.push_back({f.name, f.filename, f.content_type, f.content});
    }

    FakeResponse r;
    {
      // The request is recorded and the queue read under one lock, so queued answers go out in the
      // order of the log. The fallback runs unlocked and may call this server's methods; it finds
      // its own request already recorded.
      std::unique_lock lk(mu);
      recorded.push_back(rec);
      if (!script.empty()) {
        r = std::move(script.front());
        script.pop_front();
      } else if (fallback) {
        auto fn = fallback;
        lk.unlock();
        r = fn(rec);
        lk.lock();
      } else {
        r = FakeResponse::text(500, "no scripted response");
      }
    }
    // Comes before the stall, so a waiting test learns of a request whose answer is still held
    // back.
    cv.notify_all();

    if (r.cut_connection) {
      cut_server_socket(port, req.remote_port);
      res.status = 503;  // never reaches the client: the socket is shut down
      return;
    }
    if (!pause(r.stall_before_headers)) {
      res.status = 503;
      return;
    }
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);

    // httplib calls the content provider after handle() has returned, so the pieces are shared
    // with the lambda instead of living on this stack.
    auto pieces = std::make_shared<std::vector<BodyPiece>>(std::move(r.body));
    const bool close_mid_body = r.close_mid_body;
    // False makes httplib give the body up: the server stopped, the client went away, or the
    // answer asks to end early, in which case its pieces have been written first.
    auto write_all = [this, pieces, close_mid_body](httplib::DataSink& sink) {
      for (const auto& p : *pieces) {
        if (!pause(p.delay)) return false;
        if (!p.bytes.empty() && !sink.write(p.bytes.data(), p.bytes.size())) return false;
      }
      if (close_mid_body) return false;
      return true;
    };
    if (r.chunked) {
      res.set_chunked_content_provider(r.content_type, [write_all](size_t, httplib::DataSink& sink) {
        if (!write_all(sink)) return false;
        // Sends the closing chunk. When write_all() fails it is left out, which is how the client
        // can tell that the body was cut.
        sink.done();
        return true;
      });
    } else {
      // Pieces of 3 and 5 bytes announce 8, or 9 with close_mid_body, of which 8 are sent.
      size_t total = 0;
      for (const auto& p : *pieces) total += p.bytes.size();
      // Announce one byte more than is sent so that the body really ends early.
      if (close_mid_body) ++total;
      // Reached by answers such as text(404, ""). The delays of empty pieces are not waited for
      // here.
      if (total == 0) {
        res.set_content("", r.content_type);
        return;
      }
      res.set_content_provider(total, r.content_type,
                               [write_all, total](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The call at offset 0 writes the whole body at once, so a later
                                 // call has nothing to write.
                                 if (offset != 0) return offset < total;
                                 return write_all(sink);
                               });
    }
  }
};

FakeHttpServer::FakeHttpServer(std::optional<TestCertificate> tls, std::string address)
    : impl_(std::make_unique<Impl>(tls)), tls_(tls.has_value()), address_(std::move(address)) {
  // One handler takes all these methods and paths; HEAD comes through Get in httplib.
  auto& s = *impl_->server;
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  s.Get(".*", h);
  s.Post(".*", h);
  s.Put(".*", h);
  s.Patch(".*", h);
  s.Delete(".*", h);
  s.Options(".*", h);
  s.set_tcp_nodelay(true);
  s.set_keep_alive_max_count(1000);
  // An idle kept-alive connection occupies a worker thread, for at most these 2 seconds.
  s.set_keep_alive_timeout(2);
  int port = s.bind_to_any_port(address_);
  if (port <= 0) throw std::runtime_error("fake http server: cannot bind " + address_);
  port_ = static_cast<std::uint16_t>(port);
  // handle() needs the port to find the socket it cuts, so it is stored before the server thread
  // starts.
  impl_->port = port_;
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it.
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() { stop(); }

// The flag and the wake-up come first: a handler sleeping in pause() would otherwise hold up the
// join for its full delay. A second call finds the thread already joined and skips the rest.
void FakeHttpServer::stop() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) {
    impl_->server->stop();
    impl_->thread.join();
  }
}

std::string FakeHttpServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://" + address_ + ":" + std::to_string(port_) +
         std::string(path);
}

// Answers are taken in the order pushed, whatever path is requested.
void FakeHttpServer::push(FakeResponse r) {
  std::lock_guard lk(impl_->mu);
  impl_->script.push_back(std::move(r));
}

void FakeHttpServer::set_fallback(std::function<FakeResponse(const RecordedRequest&)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->fallback = std::move(fn);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->recorded;
}

// `n` counts from the server's start, as the log is never cleared. False means that the time ran
// out first.
bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->recorded.size() >= n; });
}

}  // namespace zorv::test
