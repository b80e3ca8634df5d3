// A 2 GiB Frame.io download from a loopback TLS server: download_to_temp against Client::send of
// the same request with its chunks written to a file and synced.

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_root.hpp"
#include "frameio/frameio_download.hpp"
#include "net/http.hpp"
#include "paired.hpp"
#include "store/fsutil_file.hpp"
#include "support/test_tls.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using bench::seconds_of;

// The braces make the shift a std::size_t one; 2 << 30 in a 32-bit int would overflow. The body is
// never held whole: the server repeats one block of kBlockBytes until 2 GiB have gone out.
constexpr std::size_t kBodyBytes = std::size_t{2} << 30;
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

// The destructor stops the server before joining, because listen_after_bind returns only after
// stop, and a std::thread destroyed while joinable ends the process. Only then does block go,
// which the content provider reads from the server's own threads.
struct TlsPeer {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  std::string block = std::string(kBlockBytes, 'z');
  ~TlsPeer() {
    if (!server) return;
    server->stop();
    if (thread.joinable()) thread.join();
  }
};

// Starts the server once, on the first call. p is static, so the lambdas reach it without a
// capture.
TlsPeer& peer() {
  static TlsPeer p;
  static const bool started = [] {
    const auto cert = test::make_test_certificate({"dl.frame.io"});
    const fs::path dir = bench::bench_root();
    const fs::path ca = dir / "ca.pem";
    std::ofstream(ca) << cert.cert_pem;
    std::ofstream(dir / "key.pem") << cert.key_pem;
    p.server = std::make_unique<httplib::SSLServer>(ca.c_str(), (dir / "key.pem").c_str());
    p.server->Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kBodyBytes, "application/octet-stream",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // httplib calls this again with a higher offset until the full
                                 // length is sent. At offset 1,572,864 at is 524,288, so at most
                                 // the remaining 524,288 bytes of the block are written and the
                                 // next call starts at a block boundary.
                                 const std::size_t at = offset % kBlockBytes;
                                 return sink.write(p.block.data() + at, std::min(length, kBlockBytes - at));
                               });
    });
    p.port = p.server->bind_to_any_port("127.0.0.1");
    p.thread = std::thread([] { p.server->listen_after_bind(); });
    while (!p.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The override sends dl.frame.io to the loopback port, so the URL keeps the name the
    // certificate was made for, and ca_file lets the client accept that certificate.
    frameio::DownloadConfig c;
    c.host_overrides = {{"dl.frame.io", static_cast<std::uint16_t>(p.port), "127.0.0.1"}};
    c.ca_file = ca.string();
    frameio::set_download_config_for_testing(c);
    return true;
  }();
  (void)started;
  return p;
}

std::string big_url() { return "https://dl.frame.io:" + std::to_string(peer().port) + "/big"; }

// The same request through the client, every chunk written as it comes, synced at the end.
std::uint64_t plain_download(const fs::path& out) {
  // Reads the config that peer() installed, so peer() must have run before this point.
  const auto cfg = frameio::download_config();
  http::ClientOptions o;
  o.follow_redirects = false;
  o.connect_timeout = cfg.connect_timeout;
  o.total_timeout = cfg.total_timeout;
  o.host_overrides = cfg.host_overrides;
  o.ca_file = cfg.ca_file;
  const http::Client client(o);
  http::Request req;
  req.url = big_url();
  auto resp = client.send(std::move(req));
  if (!resp) std::abort();
  auto fd = fsutil::create_new_file(out, 0666);
  if (!fd) std::abort();
  std::uint64_t total = 0;
  for (;;) {
    auto chunk = resp->next_chunk(std::chrono::milliseconds(1000));
    if (!chunk) std::abort();
    // A timeout only means that no chunk came within the second; the loop asks again until End.
    if (chunk->kind == http::BodyChunk::Kind::Timeout) continue;
    if (chunk->kind == http::BodyChunk::Kind::End) break;
    total += chunk->data.size();
    if (!fsutil::write_whole(*fd, chunk->data, out)) std::abort();
  }
  if (!fsutil::sync_file(*fd, out)) std::abort();
  return total;
}

void DownloadOf2GiBFromLoopbackTls(benchmark::State& state) {
  (void)peer();
  const fs::path a = bench::bench_root() / "a.tmp";
  const fs::path b = bench::bench_root() / "b.tmp";
  const auto url = frameio::validate_download_url(big_url());
  if (!url) std::abort();
  bench::run_paired(
      state,
      [&] {
        // The old file is removed outside seconds_of, so its deletion is not timed.
        fs::remove(a);
        return seconds_of([&] {
          auto n = frameio::download_to_temp(*url, a);
          if (!n || *n != kBodyBytes) std::abort();
        });
      },
      [&] {
        fs::remove(b);
        return seconds_of([&] { benchmark::DoNotOptimize(plain_download(b)); });
      });
  fs::remove(a);
  fs::remove(b);
}
BENCHMARK(DownloadOf2GiBFromLoopbackTls)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
}  // namespace zorv

BENCHMARK_MAIN();
