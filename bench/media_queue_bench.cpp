// Queuing a 256 MiB file for upload (the copy into the spool with its SHA-256, the payload flush
// and three folder flushes, the queue rewrite) beside the floor it cannot go under: a plain loop
// that reads the same file in 2 MiB pieces, writes them to a new file, hashes them and ends with
// one fsync. Target: at most 1.2 times the floor.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp (choose a disk
// folder: a RAM disk measures neither side's flushes).
// Run: build/release/media_queue_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_root.hpp"
#include "media_workspace.hpp"

#include "core/hash.hpp"
#include "media_sync/context.hpp"
#include "media_sync/queuing.hpp"
#include "store/account_boundary.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)
namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 256u << 20;

const fs::path& source_file() {
  static const fs::path path = [] {
    bench::make_media_workspace("http://127.0.0.1:9");
    const fs::path root = bench::bench_root();
    const fs::path p = root / "source.bin";
    bench::write_patterned_file(p, kFileBytes);
    return p;
  }();
  return path;
}

void BM_QueueUpload(benchmark::State& state) {
  const fs::path& file = source_file();
  auto ctx = media_sync::MediaSyncContext::capture(account_boundary::generation(), "w1");
  if (!ctx || !*ctx) {
    state.SkipWithError("no context");
    return;
  }
  const fs::path activity = bench::bench_root() / "activity";
  for (auto _ : state) {
    auto queued = media_sync::queue_upload_admitted(**ctx, file, "source.bin", std::nullopt,
                                                    std::nullopt, std::nullopt);
    if (!queued) state.SkipWithError(queued.error().message().c_str());
    state.PauseTiming();
    fs::remove_all(activity);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_QueueUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainCopyHashFsync(benchmark::State& state) {
  const fs::path& file = source_file();
  const fs::path target = bench::bench_root() / "plain.copy";
  std::vector<char> buffer(2u << 20);
  for (auto _ : state) {
    const int in = ::open(file.c_str(), O_RDONLY);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    hash::Sha256 digest;
    while (true) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n <= 0) break;
      if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) state.SkipWithError("write");
      digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::fsync(out);
    ::close(out);
    ::close(in);
    benchmark::DoNotOptimize(digest.finish_hex());
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_PlainCopyHashFsync)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
