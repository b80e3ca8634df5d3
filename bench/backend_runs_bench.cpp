// The backends' per-run text and bookkeeping costs, each beside a yardstick in the same run:
// - redact_secret_shapes of a 16 KiB output tail that holds 20 secret shapes (vendor tokens,
//   JSON web tokens, key assignments, a key block) beside redaction::redact_secrets on the same
//   text;
// - 8 threads, each registering, cancelling and releasing 100,000 runs of distinct ids, beside
//   the same operations on one std::mutex and a std::unordered_map.
// Release build only:
//   ZORV_JOBS=3 scripts/build release && build/release/backend_runs_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// The ratios of the medians (targets):
//   RedactSecretShapes / RedactSecrets                 <= 1.5
//   RunRegistryEightThreads / MutexMapEightThreads     <= 2

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backends/redact.hpp"
#include "backends/run_registry.hpp"
#include "core/redaction.hpp"

namespace {

// Build-tool output of 16 KiB with 20 secrets spread through it.
const std::string& tail_text() {
  static const std::string text = [] {
    const std::vector<std::string> shapes = {
        "sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWx",
        "ghp_16CharactersOrMoreOfToken0123",
        "github_pat_11ABCDEFG0123456789_abcdefghijkl",
        "AKIAIOSFODNN7EXAMPLE0000",
        "xoxb-1234567890-0987654321-AbCdEfGhIjKl",
        "AIzaSyA-1234567890abcdefghijklmnop",
        "ya29.a0AfH6SMBx1234567890abcdefgh",
        "hf_AbCdEfGhIjKlMnOpQrStUvWxYz",
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
        "password=hunter2hunter2",
        R"("api_key": "0123456789abcdef")",
        "client_secret: s3cr3t-value-here",
        "token=abcdefghijklmnopqrstuvwxyz",
        "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----",
        "secret_key=AbCdEfGhIjKlMnOp",
        "ASIAIOSFODNN7EXAMPLE1111",
        "xapp-1-A0123456789-0123456789012-abcdef",
        "access_token=eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.",
        "gho_AbCdEfGhIjKlMnOpQrStUvWxYz01",
        "refresh_token: 1//0gAbCdEfGhIjKlMnOpQr",
    };
    const std::string line =
        "    Compiling zorv-core v0.1.0 (/home/user/src/zorv/core) in 1.24 s, 312 files checked\n";
    std::string out;
    std::size_t next = 0;
    while (out.size() < 16 * 1024) {
      out += line;
      if (next < shapes.size() && out.size() > (next + 1) * 780) out += "  env " + shapes[next++] + "\n";
    }
    out.resize(16 * 1024);
    return out;
  }();
  return text;
}

// How many markers a redaction left.
std::size_t markers(const std::string& out) {
  std::size_t n = 0;
  for (std::size_t at = out.find("[REDACTED]"); at != std::string::npos;
       at = out.find("[REDACTED]", at + 1))
    ++n;
  return n;
}

void RedactSecretShapes(benchmark::State& state) {
  const std::string& text = tail_text();
  if (markers(zorv::backends::redact_secret_shapes(text)) != 20) {
    state.SkipWithError("the tail does not hold 20 secret shapes");
    return;
  }
  for (auto _ : state) {
    std::string out = zorv::backends::redact_secret_shapes(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void RedactSecrets(benchmark::State& state) {
  const std::string& text = tail_text();
  for (auto _ : state) {
    std::string out = zorv::redaction::redact_secrets(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

constexpr int kThreads = 8;
constexpr int kRunsPerThread = 100'000;

const std::vector<std::vector<std::string>>& run_ids() {
  static const std::vector<std::vector<std::string>> ids = [] {
    std::vector<std::vector<std::string>> all(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      all[t].reserve(kRunsPerThread);
      for (int i = 0; i < kRunsPerThread; ++i)
        all[t].push_back("5b0e8a1c-3f2d-4c6b-" + std::to_string(t) + "-" + std::to_string(i));
    }
    return all;
  }();
  return ids;
}

template <class Work>
void on_eight_threads(benchmark::State& state, Work work) {
  const auto& ids = run_ids();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { work(ids[t]); });
    for (auto& thread : threads) thread.join();
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kRunsPerThread);
}

void RunRegistryEightThreads(benchmark::State& state) {
  on_eight_threads(state, [](const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      const zorv::backends::CancelFlag flag = zorv::backends::make_cancel_flag();
      auto registration = zorv::backends::register_run(id, 1, flag);
      if (!registration || !*registration) std::abort();
      if (!zorv::backends::backend_cancel_cmd(id) || !flag->load()) std::abort();
    }
  });
}

// The yardstick: the same three steps on one mutex and one hash map.
struct MutexMap {
  std::mutex mu;
  std::unordered_map<std::string, zorv::backends::CancelFlag> runs;
};

void MutexMapEightThreads(benchmark::State& state) {
  MutexMap map;
  on_eight_threads(state, [&map](const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      const zorv::backends::CancelFlag flag = zorv::backends::make_cancel_flag();
      {
        const std::lock_guard lock(map.mu);
        if (!map.runs.emplace(id, flag).second) std::abort();
      }
      {
        const std::lock_guard lock(map.mu);
        const auto it = map.runs.find(id);
        if (it == map.runs.end()) std::abort();
        it->second->store(true);
      }
      {
        const std::lock_guard lock(map.mu);
        map.runs.erase(id);
      }
      if (!flag->load()) std::abort();
    }
  });
}

BENCHMARK(RedactSecretShapes);
BENCHMARK(RedactSecrets);
BENCHMARK(RunRegistryEightThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MutexMapEightThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
