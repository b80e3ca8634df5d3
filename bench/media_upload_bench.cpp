// A 64 MiB resumable upload (the intent and digest pass over the file, one create, 32 PATCHes of
// 2 MiB, each acknowledged before the next) beside one PUT of the same bytes, already in memory,
// through the same HTTP client to the same loopback server. Targets: the upload at most 1.5 times
// the PUT, and the upload's peak resident memory at most 8 MiB above where it started
// (BM_UploadPeakMemory's counter peak_rise_mb). The server discards bodies as they arrive, so
// neither side measures it keeping them.
//
// Run: build/release/media_upload_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench_root.hpp"
#include "loopback_http.hpp"
#include "media_workspace.hpp"
#include "peak_memory.hpp"

#include "media_sync/context.hpp"
#include "media_sync/services.hpp"
#include "media_sync/tus_upload.hpp"
#include "net/http.hpp"
#include "store/account_boundary.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)
namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 64u << 20;

// The upload's create and PATCH routes (one upload at a time) and a PUT, each discarding the body.
bench::LoopbackHttp& loopback() {
  static bench::LoopbackHttp l;
  static const bool started = [] {
    static std::uint64_t offset = 0;
    auto discard = [](const httplib::ContentReader& reader) {
      std::uint64_t n = 0;
      reader([&](const char*, std::size_t len) {
        n += len;
        return true;
      });
      return n;
    };
    l.server.Post("/upload/v2", [](const httplib::Request&, httplib::Response& res) {
      offset = 0;
      res.status = 201;
      res.set_header("X-Zorv-Media-Id", "m1");
      res.set_header("X-Zorv-Upload-Complete", "false");
      res.set_header("Location", "/upload/b1");
    });
    l.server.Patch("/upload/b1", [discard](const httplib::Request&, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
      offset += discard(reader);
      res.status = 204;
      res.set_header("Upload-Offset", std::to_string(offset));
    });
    l.server.Put("/put", [discard](const httplib::Request&, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
      (void)discard(reader);
      res.status = 200;
    });
    l.start();
    return true;
  }();
  (void)started;
  return l;
}

const fs::path& source_file() {
  static const fs::path path = [] {
    bench::make_media_workspace(loopback().url());
    const fs::path root = bench::bench_root();
    const fs::path p = root / "source.bin";
    bench::write_patterned_file(p, kFileBytes);
    return p;
  }();
  return path;
}

std::optional<media_sync::MediaSyncContext> context() {
  auto ctx = media_sync::MediaSyncContext::from_config(
      media_sync::SyncConfig{loopback().url(), "tok", account_boundary::generation()}, "w1");
  if (!ctx) return std::nullopt;
  return std::move(*ctx);
}

bool upload_once(media_sync::MediaSyncContext& ctx, const fs::path& file) {
  media_sync::UploadInput in;
  in.file_name = "source.bin";
  in.mime = "application/octet-stream";
  auto id = media_sync::upload_file_for_scope_with_context_and_intent(ctx, file, in);
  return id && *id;
}

void BM_TusUpload(benchmark::State& state) {
  const fs::path& file = source_file();
  auto ctx = context();
  if (!ctx) return state.SkipWithError("no context");
  for (auto _ : state) {
    if (!upload_once(*ctx, file)) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_PlainPut(benchmark::State& state) {
  const fs::path& file = source_file();
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  http::ClientOptions opts;
  opts.total_timeout = std::chrono::seconds(120);
  opts.follow_redirects = false;
  const http::Client client(opts);
  for (auto _ : state) {
    http::Request req;
    req.method = "PUT";
    req.url = loopback().url() + "/put";
    req.headers = {{"Content-Type", "application/offset+octet-stream"}};
    req.body = bytes;
    auto r = client.send(std::move(req));
    if (!r || r->status() != 200) state.SkipWithError("put failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_UploadPeakMemory(benchmark::State& state) {
  const fs::path& file = source_file();
  auto ctx = context();
  if (!ctx) return state.SkipWithError("no context");
  (void)upload_once(*ctx, file);  // the client's pool and the page cache warm
  double rise = 0;
  for (auto _ : state) {
    bench::PeakMemory peak;
    if (!upload_once(*ctx, file)) state.SkipWithError("upload failed");
    rise = std::max(rise, peak.rise_mb());
  }
  state.counters["peak_rise_mb"] = rise;
}

}  // namespace

BENCHMARK(BM_TusUpload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainPut)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
