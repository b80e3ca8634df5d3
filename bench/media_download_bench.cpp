// A 256 MiB pulled medium through apply_media_change (the scope check, the streamed download
// into a scratch file with every read and write under the phase lease, its flush, the commit
// into the workspace's media cache with its record) beside a streaming GET of the same bytes
// into a new file, flushed once, through the same HTTP client from the same loopback server.
// The medium is an explore original whose store (a no-op here) leaves it in the cache, so the
// pull writes nothing past the cache; the cached file and its record are removed between
// iterations, untimed, as the GET's file is. Targets: the pull at most 1.2 times the GET, and
// the pull's peak resident memory at most 8 MiB above where it started (BM_PullPeakMemory's
// counter peak_rise_mb). The server sends the body from one 1 MiB block, so neither side
// measures it holding the medium.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp (choose a disk
// folder: a RAM disk measures neither side's flush).
// Run: build/release/media_download_bench --benchmark_repetitions=10 \
//        --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "bench_root.hpp"
#include "loopback_http.hpp"
#include "media_workspace.hpp"
#include "peak_memory.hpp"

#include "media_sync/download.hpp"
#include "media_sync/pull_apply.hpp"
#include "media_sync/services.hpp"
#include "net/http.hpp"
#include "store/fsutil.hpp"
#include "store/account_boundary.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)
namespace fs = std::filesystem;

constexpr std::size_t kMediumBytes = 256u << 20;
constexpr std::size_t kBlockBytes = 1u << 20;
constexpr const char* kName = "explorevault--big.bin";

// "/media/m1" and "/plain" answer the medium.
bench::LoopbackHttp& loopback() {
  static const std::string block = [] {
    std::string b(kBlockBytes, '\0');
    for (std::size_t j = 0; j < b.size(); j += 4096) b[j] = static_cast<char>(j >> 12);
    return b;
  }();
  static bench::LoopbackHttp l;  // after the block: stopped before the block goes
  static const bool started = [] {
    auto serve = [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          kMediumBytes, "application/octet-stream",
          [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            const std::size_t at = offset % block.size();
            return sink.write(block.data() + at, std::min(length, block.size() - at));
          });
    };
    l.server.Get("/media/m1", serve);
    l.server.Get("/plain", serve);
    l.start();
    return true;
  }();
  (void)started;
  return l;
}

// The data root with one active workspace and no project, a session on the loopback, and an
// explore store that takes nothing from the cache.
media_sync::SyncConfig config() {
  static const bool ready = [] {
    media_sync::Services s;
    s.deliver_shared_blob_from_cache = [](const fs::path&, std::string_view, std::string_view,
                                          std::string_view) -> std::expected<void, AppError> {
      return {};
    };
    bench::make_media_workspace(loopback().url(), {}, std::move(s));
    return true;
  }();
  (void)ready;
  return {loopback().url(), "tok", account_boundary::generation()};
}

// One client for both sides; it keeps redirects on its own origin, so the pull uses it as it is.
const http::Client& client() {
  static const http::Client c = [] {
    http::ClientOptions opts;
    opts.total_timeout = std::chrono::seconds(120);
    opts.cross_origin_redirects = false;
    return http::Client(opts);
  }();
  return c;
}

fs::path cached() { return fsutil::media_cache_dir("w1") / kName; }

// True when the medium reached the cache whole.
bool pull_once() {
  static const nlohmann::json payload = {{"id", "m1"}, {"filename", kName}, {"status", "complete"}};
  auto r = media_sync::apply_media_change(config(), client(), "w1", "m1", "upsert", payload);
  std::error_code ec;
  return r && *r && fs::file_size(cached(), ec) == kMediumBytes;
}

void evict() {
  media_sync::clear_cache_media_id(cached());
  std::error_code ec;
  fs::remove(cached(), ec);
}

void BM_PullIntoCache(benchmark::State& state) {
  (void)config();
  evict();
  for (auto _ : state) {
    if (!pull_once()) state.SkipWithError("pull failed");
    state.PauseTiming();
    evict();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMediumBytes));
}

void BM_StreamingGet(benchmark::State& state) {
  (void)config();
  const fs::path target = bench::bench_root() / "plain.get";
  for (auto _ : state) {
    http::Request req;
    req.url = loopback().url() + "/plain";
    req.headers = {{"Authorization", "Bearer tok", true}};
    auto resp = client().send(std::move(req));
    if (!resp || resp->status() != 200) return state.SkipWithError("get failed");
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return state.SkipWithError("open");
    std::size_t total = 0;
    for (;;) {
      auto c = resp->next_chunk(std::chrono::seconds(1));
      if (!c) return state.SkipWithError("body failed");
      if (c->kind == http::BodyChunk::Kind::End) break;
      if (c->kind == http::BodyChunk::Kind::Timeout) continue;
      std::string_view bytes = c->data;
      while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) return state.SkipWithError("write");
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      total += c->data.size();
    }
    ::fsync(fd);
    ::close(fd);
    if (total != kMediumBytes) state.SkipWithError("short body");
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMediumBytes));
}

void BM_PullPeakMemory(benchmark::State& state) {
  (void)config();
  evict();
  (void)pull_once();  // the client's pool and the server's thread warm
  evict();
  double rise = 0;
  for (auto _ : state) {
    bench::PeakMemory peak;
    if (!pull_once()) state.SkipWithError("pull failed");
    rise = std::max(rise, peak.rise_mb());
    evict();
  }
  state.counters["peak_rise_mb"] = rise;
}

}  // namespace

BENCHMARK(BM_PullIntoCache)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamingGet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PullPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
