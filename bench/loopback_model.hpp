#pragma once
// Loopback servers for the benchmarks. LoopbackListener accepts connections on 127.0.0.1 one at
// a time. LoopbackModel is a language-model provider on it, a small HTTP/1.1 responder: for each
// request it reads the head and the body that Content-Length announces, asks `reply` for the
// event-stream body of its answer (called on the responder's thread with the whole request text,
// head and body, the moment the request has been read), sends it and closes the connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace zorv::bench {

// A listening socket on 127.0.0.1 with an ephemeral port, whose own thread accepts connections
// one after the other and hands each to `serve`, then closes it.
class LoopbackListener {
 public:
  using Serve = std::function<void(int connection)>;

  explicit LoopbackListener(Serve serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
      std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      while (!stopping_) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        serve_(c);
        ::close(c);
      }
    });
  }
  ~LoopbackListener() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  Serve serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

// One HTTP/1.1 request read from `c`: its head and the body that Content-Length announces;
// nothing when the client goes first.
inline std::optional<std::string> read_request(int c) {
  std::string in;
  char buf[65536];
  std::size_t need = std::string::npos;
  for (;;) {
    const auto end = in.find("\r\n\r\n");
    if (end != std::string::npos && need == std::string::npos) {
      std::size_t length = 0;
      std::string head = in.substr(0, end);
      for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (const auto at = head.find("content-length:"); at != std::string::npos)
        length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
      need = end + 4 + length;
    }
    if (need != std::string::npos && in.size() >= need) return in;
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

// Whether every byte went out before the client went.
inline bool send_all(int c, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class LoopbackModel {
 public:
  // The body of one answer; the view must stay valid until the next call.
  using Reply = std::function<std::string_view(std::string_view request)>;

  explicit LoopbackModel(Reply reply)
      : reply_(std::move(reply)), listener_([this](int c) { serve(c); }) {}

  std::string base() const { return listener_.base(); }

 private:
  // Reads the head and the body it announces, then answers and lets the connection close.
  void serve(int c) {
    const std::optional<std::string> in = read_request(c);
    if (!in) return;
    const std::string_view body = reply_(*in);
    (void)send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
  }

  Reply reply_;
  LoopbackListener listener_;  // last: its thread serves with the members above
};

}  // namespace zorv::bench
