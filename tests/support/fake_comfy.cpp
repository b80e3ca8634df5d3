/*
 * Puts one public loopback port in front of a fake HTTP server and a fake WebSocket server. The
 * accept thread starts a relay thread for each client; the relay reads the first request head,
 * picks the back end by its target, and then copies bytes both ways. HTTP requests come back into
 * Impl::answer(), WebSocket connections into Impl::preview(). One mutex guards the scripted
 * answers, the handlers, the open descriptors and the thread list, and stop() relies on it to find
 * whatever is still running.
 */
#include "support/fake_comfy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace zorv::test {

namespace {

// Both fields go in as network byte order. Port 0 leaves the choice to the kernel at bind.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A server context holding the test certificate and its key.
SSL_CTX* server_context(const TestCertificate& tls) {
  // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take their own references, so the local
  // pointers can free theirs on return.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  auto pem = [](const std::string& text) {
    return std::unique_ptr<BIO, decltype(&BIO_free)>(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  };
  auto cert_bio = pem(tls.cert_pem);
  auto key_bio = pem(tls.key_pem);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), &X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!ctx || !cert || !key || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("fake comfy server: bad test certificate");
  }
  return ctx;
}

// The path of a request target, without the query.
std::string path_of(std::string_view target) {
  // Without a '?' find() gives npos and the whole target is kept; "/history/7?x=1" gives
  // "/history/7".
  return std::string(target.substr(0, target.find('?')));
}

}  // namespace

struct FakeComfyServer::Impl {
  explicit Impl(const std::optional<TestCertificate>& tls)
      : ws([this](FakeWsConnection& c) { preview(c); }),
        ssl(tls ? server_context(*tls) : nullptr) {
    // The HTTP server's own queue is left empty, so its requests fall through to answer(), which
    // looks answers up by path.
    http.set_fallback([this](const RecordedRequest& r) { return answer(r); });
  }
  ~Impl() { SSL_CTX_free(ssl); }

  FakeHttpServer http;
  FakeWsServer ws;
  SSL_CTX* ssl;
  int listener = -1;
  std::thread acceptor;

  // Guards the members below it. It is not held while a fallback or preview handler runs, so these
  // may call the server's methods.
  mutable std::mutex mu;
  bool stopping = false;
  std::map<std::string, std::deque<FakeResponse>> script;
  std::function<FakeResponse(const RecordedRequest&)> fallback;
  FakeWsServer::Handler preview_handler;
  // Descriptors that stop() may shut down. One leaves the set before it is closed, so stop() can't
  // hit a number that was reused meanwhile.
  std::set<int> open_fds;
  std::vector<std::thread> relays;

  // With two answers pushed for "/prompt", the first two requests to it take them in order and the
  // third goes to the fallback, or gets 404.
  FakeResponse answer(const RecordedRequest& r) {
    std::unique_lock lk(mu);
    if (auto it = script.find(r.path); it != script.end() && !it->second.empty()) {
      FakeResponse next = std::move(it->second.front());
      it->second.pop_front();
      return next;
    }
    auto fn = fallback;
    lk.unlock();
    return fn ? fn(r) : FakeResponse::text(404, "no scripted answer for " + r.path);
  }

  // The handler is copied under the lock and run without it, since it may last as long as its
  // connection.
  void preview(FakeWsConnection& c) {
    FakeWsServer::Handler h;
    {
      std::lock_guard lk(mu);
      h = preview_handler;
    }
    if (h) return h(c);
    while (c.read()) {
    }
  }

  // Answers false once stop() has begun: it has already gone through the set, so a descriptor
  // added later would never be shut down and its relay could block the join. The caller still has
  // to close the descriptor.
  bool track(int fd) {
    std::lock_guard lk(mu);
    if (stopping) return false;
    open_fds.insert(fd);
    return true;
  }
  void untrack_and_close(int fd) {
    {
      std::lock_guard lk(mu);
      open_fds.erase(fd);
    }
    ::close(fd);
  }

  // Ends when stop() shuts the listener down, which makes accept() fail with `stopping` set.
  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) {
        std::lock_guard lk(mu);
        if (stopping) return;
        continue;
      }
      // Checking `stopping`, adding the descriptor and adding the thread happen under one lock. So
      // stop() finds both entries, or this loop sees the flag and closes the connection itself.
      std::lock_guard lk(mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      open_fds.insert(fd);
      relays.emplace_back([this, fd] { relay(fd); });
    }
  }

  // One client connection: TLS ended here when configured, the first request's head read to
  // choose the back end, then bytes copied both ways until either side ends.
  void relay(int front) {
    // Writes to a peer that went away fail with EPIPE instead of a signal for the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    std::unique_ptr<SSL, decltype(&SSL_free)> tls(ssl ? SSL_new(ssl) : nullptr, &SSL_free);
    int back = -1;
    auto read_front = [&](char* buf, int n) {
      return tls ? SSL_read(tls.get(), buf, n) : static_cast<int>(::recv(front, buf, n, 0));
    };
    // One call may take only part of the data, so the loop goes on until all is written or the
    // peer is gone.
    auto write_front = [&](const char* data, int n) {
      while (n > 0) {
        const int w = tls ? SSL_write(tls.get(), data, n)
                          : static_cast<int>(::send(front, data, n, MSG_NOSIGNAL));
        if (w <= 0) return false;
        data += w;
        n -= w;
      }
      return true;
    };
    auto write_back = [&](const char* data, std::size_t n) {
      while (n > 0) {
        const ssize_t w = ::send(back, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
      }
      return true;
    };

    char buf[16384];
    // Holds what is read before the back end is known, including any body bytes that came along;
    // all of it is forwarded after the connect. A head that reaches 65536 bytes without its blank
    // line is routed as it stands.
    std::string head;
    bool ok = !tls || (SSL_set_fd(tls.get(), front) == 1 && SSL_accept(tls.get()) == 1);
    while (ok && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const int n = read_front(buf, sizeof buf);
      if (n <= 0) ok = false;
      else head.append(buf, static_cast<std::size_t>(n));
    }
    if (ok) {
      // For "GET /ws?clientId=1 HTTP/1.1" the first space is at 3, so start is 4 and the next
      // space at 18 gives a target of 14 characters. The choice holds for the whole connection,
      // later kept-alive requests included.
      const std::size_t start = head.find(' ') + 1;
      const std::string_view target(head.data() + start, head.find(' ', start) - start);
      const std::uint16_t to = target.starts_with("/ws") ? ws.port() : http.port();
      back = ::socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in a = loopback(to);
      ok = back >= 0 && track(back) &&
           ::connect(back, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
           write_back(head.data(), head.size());
    }
    bool back_ended = false, front_ended = false;
    while (ok) {
      // Bytes that OpenSSL has already decrypted no longer make the socket readable, so poll()
      // could wait forever on them; they are read first.
      if (!(tls && SSL_pending(tls.get()) > 0)) {
        pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) break;
        if (fds[1].revents) {
          const ssize_t n = ::recv(back, buf, sizeof buf, 0);
          // Only a result of 0 counts as an orderly end. An error leaves the loop with the flag
          // unset, and alone does not start the TLS shutdown below.
          back_ended = n == 0;
          if (n <= 0 || !write_front(buf, static_cast<int>(n))) break;
        }
        if (!fds[0].revents) continue;
      }
      const int n = read_front(buf, sizeof buf);
      front_ended = n == 0;
      if (n <= 0 || !write_back(buf, static_cast<std::size_t>(n))) break;
    }
    // TLS ends with close_notify both ways, whichever end came first: the back end's TCP end
    // (the client's close_notify is then awaited for a moment) or the client's close_notify
    // (which arrives first when the client's WebSocket teardown outruns the back end's). An
    // answer dropped in the middle still ends short of its announced length.
    if (tls && (back_ended || front_ended) && SSL_shutdown(tls.get()) == 0) {
      // A result of 0 means that this side's close_notify is out and the client's has not been
      // read; the second call reads it. The 2000 ms limit keeps a silent client from holding the
      // thread.
      pollfd f = {front, POLLIN, 0};
      if (::poll(&f, 1, 2000) > 0) SSL_shutdown(tls.get());
    }
    if (back >= 0) {
      ::shutdown(back, SHUT_RDWR);
      untrack_and_close(back);
    }
    // Freed while `front` is still open; SSL_set_fd does not hand over the descriptor, so it is
    // closed separately below.
    tls.reset();
    ::shutdown(front, SHUT_RDWR);
    untrack_and_close(front);
  }
};

FakeComfyServer::FakeComfyServer(std::optional<TestCertificate> tls)
    : impl_(std::make_unique<Impl>(tls)), tls_(tls.has_value()) {
  impl_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(impl_->listener, 64) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("fake comfy server: cannot listen on 127.0.0.1");
  // getsockname() has overwritten `a` with the port the kernel chose.
  port_ = ntohs(a.sin_port);
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

FakeComfyServer::~FakeComfyServer() { stop(); }

// The order matters: set the flag and break the connections, join the acceptor so that no relay
// can be added, join the relays, and only then close the listener and stop the back ends. A second
// call returns at once.
void FakeComfyServer::stop() {
  std::vector<std::thread> relays;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    ::shutdown(impl_->listener, SHUT_RDWR);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->acceptor.join();
  {
    // The threads are moved out and joined without the lock, because each relay needs it to
    // untrack its descriptors before it can end.
    std::lock_guard lk(impl_->mu);
    relays = std::move(impl_->relays);
  }
  for (auto& t : relays) t.join();
  ::close(impl_->listener);
  impl_->ws.stop();
  impl_->http.stop();
}

std::string FakeComfyServer::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// The key is cut like a request's path, so a query given here is ignored.
void FakeComfyServer::push(std::string path, FakeResponse r) {
  std::lock_guard lk(impl_->mu);
  impl_->script[path_of(path)].push_back(std::move(r));
}

void FakeComfyServer::set_fallback(std::function<FakeResponse(const RecordedRequest&)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->fallback = std::move(fn);
}

// Connections already under way keep the handler they copied.
void FakeComfyServer::set_preview_handler(FakeWsServer::Handler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->preview_handler = std::move(handler);
}

std::vector<RecordedRequest> FakeComfyServer::requests() const { return impl_->http.requests(); }

// `n` is a total since the server started, not a number of new requests.
bool FakeComfyServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->http.wait_for_requests(n, timeout);
}

std::vector<WsConnectionLog> FakeComfyServer::preview_connections() const {
  return impl_->ws.connections();
}

bool FakeComfyServer::wait_for_preview_connections(std::size_t n,
                                                   std::chrono::milliseconds timeout) const {
  return impl_->ws.wait_for_connections(n, timeout);
}

}  // namespace zorv::test
