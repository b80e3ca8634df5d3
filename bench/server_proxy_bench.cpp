// The maker's server proxy (the body of zorv_server_request_cmd: checks, its own client with the
// 60-second time-out, the request, the charset decoding of the answer) against a bare
// http::Client::fetch of the same request, both on a loopback server in the same run, with 1 KiB
// and 1 MiB JSON answers. Every front-end call to the maker's service passes here.
// Target: the proxy at most 1.5x the bare fetch's time for each answer size.
//
// The loopback server is a small keep-alive HTTP/1.1 responder of this program. The bare fetch
// builds its own client per request too, as the proxy does. Run: build/release/server_proxy_bench

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "account/oauth_loopback.hpp"
#include "loopback_model.hpp"
#include "net/http.hpp"

namespace {

// Answers every request with the body of the size its path names ("/big" 1 MiB, else 1 KiB).
// Connections are served one after the other on one thread: each measured call opens its own and
// closes it when its client goes.
class LoopbackResponder {
 public:
  LoopbackResponder()
      : small_(json_of(1024)), big_(json_of(1024 * 1024)), listener_([this](int c) { serve(c); }) {}
  std::string base() const { return listener_.base(); }

 private:
  static std::string json_of(std::size_t bytes) {
    std::string body = "{\"data\":\"";
    body += std::string(bytes - body.size() - 2, 'x');
    body += "\"}";
    return body;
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

  std::string small_, big_;
  zorv::bench::LoopbackListener listener_;  // last: its thread serves with the members above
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
