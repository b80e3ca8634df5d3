// File-store throughput: capped JSON-lines appends (1 and 8 threads, empty log against a log
// at the size cap, so rotation is inside the measurement), a store's save with its backup, and
// write_atomic against a bare
// write plus fsync of the same bytes and against the raw system calls a durable replacement
// needs (which adds the folder flush the bare write lacks).
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_root.hpp"

#include "store/fsutil.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;

constexpr std::uint64_t kCap = 4 * 1024 * 1024;  // the ledgers' cap
constexpr std::size_t kKeep = 2;

using zorv::bench::bench_root;

void fail(benchmark::State& state, const AppError& e) { state.SkipWithError(e.what()); }

// Arg 0: bytes already in the log (0, or just under the cap so rotations happen at once).
void BM_AppendCapped(benchmark::State& state) {
  const fs::path log = bench_root() / "append" / "ledger.jsonl";
  const std::string line(200, 'x');
  if (state.thread_index() == 0) {
    fs::remove_all(log.parent_path());
    fs::create_directories(log.parent_path());
    if (state.range(0) > 0) {
      const std::string fill(static_cast<std::size_t>(state.range(0)), 'f');
      if (auto r = fsutil::write_atomic(log, fill); !r) fail(state, r.error());
    }
  }
  for (auto _ : state) {
    if (auto r = fsutil::append_jsonl_capped(log, line, kCap, kKeep); !r) {
      fail(state, r.error());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size() + 1));
}
BENCHMARK(BM_AppendCapped)
    ->Arg(0)
    ->Arg(kCap - 16 * 1024)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(2.0);

void BM_WriteAtomic(benchmark::State& state) {
  const fs::path target = bench_root() / "atomic" / "doc.json";
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    if (auto r = fsutil::write_atomic(target, bytes); !r) {
      fail(state, r.error());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteAtomic)->Arg(1024)->Arg(1024 * 1024)->UseRealTime()->MinTime(2.0);

// A store's write: the document backed up at most once per two seconds, then replaced; the
// folder flush after the rename is the step whose failure is owed, never answered.
void BM_SaveWithBackup(benchmark::State& state) {
  const fs::path target = bench_root() / "store" / "notifications.json";
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    if (auto r = fsutil::save_with_backup(target, bytes); !r) {
      fail(state, r.error());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SaveWithBackup)->Arg(4096)->UseRealTime()->MinTime(2.0);

// The floor: the same bytes written in place and flushed, with no durability of the rename.
void BM_BareWriteFsync(benchmark::State& state) {
  const fs::path target = bench_root() / "bare" / "doc.json";
  fs::create_directories(target.parent_path());
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0) {
      state.SkipWithError("bare write failed");
      break;
    }
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareWriteFsync)->Arg(1024)->Arg(1024 * 1024)->UseRealTime()->MinTime(2.0);

// The least a durable replacement needs: the same system calls as write_atomic (new file,
// write, flush, rename, folder flush) without the library around them.
void BM_RawDurableReplace(benchmark::State& state) {
  const fs::path dir = bench_root() / "raw";
  fs::create_directories(dir);
  const fs::path tmp = dir / ".tmpRAWRAW";
  const fs::path target = dir / "doc.json";
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) &&
              ::fsync(fd) == 0 && ::rename(tmp.c_str(), target.c_str()) == 0;
    if (fd >= 0) ::close(fd);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dfd >= 0 && ::fsync(dfd) == 0;
    if (dfd >= 0) ::close(dfd);
    if (!ok) {
      state.SkipWithError("raw replace failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawDurableReplace)->Arg(1024)->Arg(1024 * 1024)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
