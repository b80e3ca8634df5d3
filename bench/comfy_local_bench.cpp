// A user-run ComfyUI server's two heavy streams, each beside its yardstick in the same run:
// - PreviewFlood: 1,000 preview frames of 200 KiB a second for 5 s from a loopback WebSocket peer
//   into comfy::spawn_preview_stream (BM_PreviewFlood_Stream), beside the same flood read by a
//   bare websocket::WebSocket that decodes nothing (BM_PreviewFlood_NoDecode). Counters:
//   decodes_per_s (previews delivered; target at most about 4), cpu_s (the process's CPU time
//   less the peer's sending thread), peak_MB, and frames / flood_s to show the flood ran.
// - ViewDownload: a 20 MiB image from "/view" of a loopback server through comfy::download_image,
//   beside `curl -s -o /dev/null` of the same URL run as a process (BM_ViewDownload_Curl: wall
//   time of the process; curl_own_s is curl's own time_total, the transfer without the program's
//   start). BM_ViewDownload_Ours is a running program's download (the allocator still holds the
//   pages of the last body) and reports peak_MB of one download; BM_ViewDownload_OursFreshPages
//   hands the heap back before each one, so it also pays the first touch of 20 MiB, which curl
//   writing to /dev/null never does. Target: ours at least 0.8x curl's bytes_per_second, peak_MB
//   under twice the body (40 MiB).
// Release build only:
//   ZORV_JOBS=2 scripts/build release
//   mkdir -p /tmp/benchroot
//   ZORV_BENCH_DIR=/tmp/benchroot build/release/comfy_local_bench --benchmark_repetitions=3

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <exception>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "bench_root.hpp"
#include "comfy/local_job.hpp"
#include "comfy/preview_stream.hpp"
#include "core/hash.hpp"
#include "loopback_model.hpp"
#include "net/websocket.hpp"
#include "peak_memory.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using zorv::bench::LoopbackListener;
using zorv::bench::PeakMemory;
using zorv::bench::send_all;
using SteadyClock = std::chrono::steady_clock;

constexpr int kFramesPerSecond = 1000;
constexpr auto kFloodTime = 5s;
constexpr std::size_t kFrameBytes = 200 << 10;
constexpr std::size_t kViewBytes = 20 << 20;

double process_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double thread_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The request head, lower-cased; empty when the peer left first.
std::string read_head(int c) {
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return {};
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

std::string header_value(const std::string& head, std::string_view name) {
  std::string lower = head;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto at = lower.find("\r\n" + std::string(name) + ":");
  if (at == std::string::npos) return {};
  auto from = at + 3 + name.size();
  while (from < head.size() && head[from] == ' ') ++from;
  return head.substr(from, head.find("\r\n", from) - from);
}

// One preview frame as the server sends it in a WebSocket binary message: event 1, format 1,
// then a JPEG's first bytes and noise, 200 KiB in all, behind its unmasked frame header.
std::string preview_message() {
  std::string payload(kFrameBytes, '\0');
  std::mt19937 rng(11);
  for (auto& b : payload) b = static_cast<char>(rng());
  const unsigned char head[] = {0, 0, 0, 1, 0, 0, 0, 1, 0xff, 0xd8, 0xff, 0xe0};
  std::copy(std::begin(head), std::end(head), payload.begin());
  std::string msg = {static_cast<char>(0x82), static_cast<char>(127)};
  for (int shift = 56; shift >= 0; shift -= 8)
    msg += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xff);
  return msg + payload;
}

// A loopback WebSocket server that floods each connection with preview frames on schedule, then
// closes it. Connections are served one after the other.
class FloodPeer {
 public:
  FloodPeer() : message_(preview_message()), listener_([this](int c) { serve(c); }) {}

  std::string url() const {
    std::string base = listener_.base();
    return "ws://" + base.substr(7) + "/ws?clientId=bench";
  }
  std::string http_base() const { return listener_.base(); }
  bool done() const { return done_.load(); }
  void reset() { done_ = false; }
  double sender_cpu_s() const { return sender_cpu_.load(); }
  double flood_s() const { return flood_s_.load(); }
  int frames() const { return frames_.load(); }

 private:
  void serve(int c) {
    const double cpu0 = thread_cpu_s();
    const std::string head = read_head(c);
    const std::string key = header_value(head, "sec-websocket-key");
    if (key.empty()) {
      done_ = true;
      return;
    }
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    const std::string accept =
        zorv::hash::base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
    send_all(c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
    const auto start = SteadyClock::now();
    const int total = kFramesPerSecond * static_cast<int>(kFloodTime / 1s);
    int sent = 0;
    for (; sent < total; ++sent) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * sent / kFramesPerSecond));
      if (!send_all(c, message_)) break;
    }
    flood_s_ = std::chrono::duration<double>(SteadyClock::now() - start).count();
    frames_ = sent;
    const char close[] = {static_cast<char>(0x88), 2, 0x03, static_cast<char>(0xe8)};
    send_all(c, std::string_view(close, sizeof close));
    ::shutdown(c, SHUT_WR);
    // Until the client's close frame and end: what it sends after the flood is not counted.
    char buf[256];
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    sender_cpu_ = thread_cpu_s() - cpu0;
    done_ = true;
  }

  std::string message_;
  std::atomic<bool> done_{false};
  std::atomic<double> sender_cpu_{0};
  std::atomic<double> flood_s_{0};
  std::atomic<int> frames_{0};
  LoopbackListener listener_;  // last: its thread serves with the members above
};

// Runs one flood through `read` (which returns the number of previews it saw) and reports it.
template <class Read>
void flood(benchmark::State& state, Read read) {
  (void)zorv::bench::bench_root();
  FloodPeer peer;
  double decodes = 0, cpu = 0, peak = 0, seconds = 0;
  int frames = 0;
  for (auto _ : state) {
    peer.reset();
    PeakMemory mem;
    const double cpu0 = process_cpu_s();
    const int previews = read(peer);
    cpu = process_cpu_s() - cpu0 - peer.sender_cpu_s();
    peak = mem.rise_mb();
    seconds = peer.flood_s();
    frames = peer.frames();
    decodes = seconds > 0 ? previews / seconds : 0;
  }
  state.counters["decodes_per_s"] = decodes;
  state.counters["cpu_s"] = cpu;
  state.counters["peak_MB"] = peak;
  state.counters["frames"] = frames;
  state.counters["flood_s"] = seconds;
}

void BM_PreviewFlood_Stream(benchmark::State& state) {
  flood(state, [](FloodPeer& peer) {
    int previews = 0;
    zorv::comfy::PreviewStream stream = zorv::comfy::spawn_preview_stream(peer.http_base(), "bench");
    while (!peer.done() || !stream.closed()) {
      if (stream.take().preview) ++previews;
      std::this_thread::sleep_for(20ms);
    }
    return previews;
  });
}

void BM_PreviewFlood_NoDecode(benchmark::State& state) {
  flood(state, [](FloodPeer& peer) {
    {
      auto ws = zorv::websocket::WebSocket::connect(peer.url());
      if (!ws) return 0;
      for (;;) {
        auto ev = ws->receive(250ms);
        if (!ev || ev->kind == zorv::websocket::Event::Kind::Closed) break;
      }
    }
    while (!peer.done()) std::this_thread::sleep_for(20ms);
    return 0;
  });
}

BENCHMARK(BM_PreviewFlood_Stream)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PreviewFlood_NoDecode)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A loopback server answering every request with the same 20 MiB PNG-headed body, one connection
// after the other, each closed after its answer.
class ViewServer {
 public:
  ViewServer() : body_(png_body()), listener_([this](int c) { serve(c); }) {}
  std::string base() const { return listener_.base(); }

 private:
  static std::string png_body() {
    std::string b(kViewBytes, '\0');
    std::mt19937 rng(5);
    for (auto& ch : b) ch = static_cast<char>(rng());
    // Signature and an IHDR of 4096x4096 RGBA.
    const unsigned char head[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13,
                                  'I', 'H', 'D', 'R', 0, 0, 0x10, 0, 0, 0, 0x10, 0, 8, 6, 0, 0, 0};
    std::copy(std::begin(head), std::end(head), b.begin());
    return b;
  }
  void serve(int c) {
    if (read_head(c).empty()) return;
    send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body_.size()) + "\r\n\r\n");
    send_all(c, body_);
  }

  std::string body_;
  LoopbackListener listener_;  // last
};

ViewServer& view_server() {
  (void)zorv::bench::bench_root();
  static ViewServer server;
  return server;
}

const nlohmann::json& view_entry() {
  static const nlohmann::json e = {{"filename", "big.png"}, {"subfolder", ""}, {"type", "output"}};
  return e;
}

long minor_faults() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

bool download_once(const std::string& base) {
  try {
    auto out = zorv::comfy::download_image(base, view_entry(), 0);
    benchmark::DoNotOptimize(out.bytes.data());
    return out.bytes.size() == kViewBytes;
  } catch (const std::exception&) {
    return false;
  }
}

// Peak memory of one download (with the heap handed back first), then the timed downloads:
// after the first, the allocator keeps the pages of the last body, as a running program does.
void BM_ViewDownload_Ours(benchmark::State& state) {
  const std::string base = view_server().base();
  double peak = 0;
  {
    PeakMemory mem;
    if (!download_once(base)) state.SkipWithError("download failed");
    peak = mem.rise_mb();
  }
  const long faults = minor_faults();
  for (auto _ : state)
    if (!download_once(base)) state.SkipWithError("download failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kViewBytes));
  state.counters["page_faults"] = benchmark::Counter(static_cast<double>(minor_faults() - faults),
                                                     benchmark::Counter::kAvgIterations);
  state.counters["peak_MB"] = peak;
  state.counters["body_MB"] = static_cast<double>(kViewBytes) / (1 << 20);
}

// Every download on pages new to the process: the heap is handed back before each one, so the
// time includes the first touch of the body's 20 MiB (costly in a virtual machine).
void BM_ViewDownload_OursFreshPages(benchmark::State& state) {
  const std::string base = view_server().base();
  const long faults = minor_faults();
  for (auto _ : state) {
    state.PauseTiming();
    ::malloc_trim(0);
    state.ResumeTiming();
    if (!download_once(base)) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kViewBytes));
  state.counters["page_faults"] = benchmark::Counter(static_cast<double>(minor_faults() - faults),
                                                     benchmark::Counter::kAvgIterations);
}

// curl's standard output (the -w text) of one run; empty when it failed.
std::string run_curl(const std::string& url) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const char* argv[] = {"curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", url.c_str(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "curl", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {};
  return text;
}

void BM_ViewDownload_Curl(benchmark::State& state) {
  const std::string url = view_server().base() + "/view?filename=big.png&subfolder=&type=output";
  double own = 0;
  for (auto _ : state) {
    const std::string text = run_curl(url);
    if (text.empty()) {
      state.SkipWithError("curl failed");
      break;
    }
    own += std::stod(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kViewBytes));
  state.counters["curl_own_s"] = state.iterations() ? own / static_cast<double>(state.iterations()) : 0;
  state.counters["curl_own_MBps"] =
      own > 0 ? static_cast<double>(state.iterations() * kViewBytes) / (1 << 20) / own : 0;
}

BENCHMARK(BM_ViewDownload_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ViewDownload_OursFreshPages)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ViewDownload_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
