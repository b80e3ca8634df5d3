// The maker's server proxy (the body of zorv_server_request_cmd: checks, its own client with the
// 60-second time-out, the request, the charset decoding of the answer) against a bare
// http::Client::fetch of the same request, both on a loopback server in the same run, with 1 KiB
// and 1 MiB JSON answers. Every front-end call to the maker's service passes here.
// Target: the proxy at most 1.5x the bare fetch's time for each answer size.
//
// The loopback server is a small keep-alive HTTP/1.1 responder of this program. The bare fetch
// builds its own client per request too, as the proxy does. Run: build/release/server_proxy_bench

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "account/oauth_loopback.hpp"
#include "core/http.hpp"

namespace {

// Answers every request with the body of the size its path names ("/big" 1 MiB, else 1 KiB).
// Connections are served one after the other on one thread: each measured call opens its own and
// closes it when its client goes.
class LoopbackResponder {
 public:
  LoopbackResponder() : small_(json_of(1024)), big_(json_of(1024 * 1024)) {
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
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackResponder() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static std::string json_of(std::size_t bytes) {
    std::string body = "{\"data\":\"";
    body += std::string(bytes - body.size() - 2, 'x');
    body += "\"}";
    return body;
  }
  void accept_loop() {
    while (!stopping_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      serve(c);
      ::close(c);
    }
  }
  void serve(int c) {
    std::string buffered;
    char buf[8192];
    for (;;) {
      const auto end = buffered.find("\r\n\r\n");
      if (end == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        buffered.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      const bool big = buffered.find(" /big") != std::string::npos &&
                       buffered.find(" /big") < buffered.find("\r\n");
      buffered.erase(0, end + 4);
      const std::string& body = big ? big_ : small_;
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
      std::string_view rest = out;
      while (!rest.empty()) {
        const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::string small_, big_;
  std::thread acceptor_;
};

LoopbackResponder& responder() {
  static LoopbackResponder r;
  return r;
}

const char* path_of(std::int64_t big) { return big ? "/big" : "/small"; }

void BM_ServerRequestCmd(benchmark::State& state) {
  const std::string base = responder().base();
  zorv::oauth_loopback::ServerRequest req;
  req.method = "GET";
  req.path = path_of(state.range(0));
  req.bearer = "bench-token";
  req.client_version = "1.0.0";
  req.client_platform = "linux";
  const zorv::oauth_loopback::BaseUrlSource source = [&]() -> std::expected<std::string, zorv::AppError> {
    return base;
  };
  for (auto _ : state) {
    auto got = zorv::oauth_loopback::zorv_server_request(req, source);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(got->size());
  }
}

void BM_BareFetch(benchmark::State& state) {
  const std::string url = responder().base() + path_of(state.range(0));
  for (auto _ : state) {
    zorv::http::ClientOptions options;
    options.total_timeout = std::chrono::seconds(60);
    const zorv::http::Client client(options);
    zorv::http::Request request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer bench-token", true},
                       {"X-Zorv-Client-Version", "1.0.0"},
                       {"X-Zorv-Client-Platform", "linux"}};
    auto got = client.fetch(std::move(request));
    if (!got) {
      state.SkipWithError(got.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(got->body.size());
  }
}

}  // namespace

BENCHMARK(BM_BareFetch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServerRequestCmd)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
