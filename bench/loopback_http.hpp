#pragma once
// An HTTP server on 127.0.0.1 (an ephemeral port) for the benchmarks whose peer is a service:
// add the routes to `server`, then start() it; it stops when the object goes.

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace zorv::bench {

class LoopbackHttp {
 public:
  httplib::Server server;

  LoopbackHttp() = default;
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;
  ~LoopbackHttp() {
    if (!thread_.joinable()) return;
    server.stop();
    thread_.join();
  }

  // Returns once the server accepts connections.
  void start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::thread thread_;
  int port_ = 0;
};

}  // namespace zorv::bench
