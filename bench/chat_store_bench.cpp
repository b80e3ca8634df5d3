// The chat thread store at scale: a 5,000-message thread (about 1 KB each). Measures save_thread
// with the whole list plus one new message, and load_thread of it, beside the same transcript
// read, parsed, pretty-printed and written with write_atomic by nlohmann alone. Target: each chat
// store operation at most 3 times its nlohmann-only yardstick.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"

#include "chat_sync/contexts.hpp"
#include "chat_sync/transcripts.hpp"
#include "store/fsutil.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace zorv;

constexpr int kMessages = 5000;

Json bench_message(int i) {
  char ts[40];
  std::snprintf(ts, sizeof ts, "2026-01-01T%02d:%02d:%02d.000Z", (i / 3600) % 24, (i / 60) % 60,
                i % 60);
  return Json{{"id", "m" + std::to_string(i)},
              {"role", i % 2 ? "assistant" : "user"},
              {"content", std::string(900, static_cast<char>('a' + i % 26))},
              {"timestamp", ts},
              {"model", "model-x"},
              {"revision_id", "r" + std::to_string(i)}};
}

const std::vector<Json>& thread_messages() {
  static const std::vector<Json> list = [] {
    std::vector<Json> out;
    for (int i = 0; i < kMessages; ++i) out.push_back(bench_message(i));
    return out;
  }();
  return list;
}

fs::path prepare_thread() {
  bench::bench_root();
  fs::create_directories(fsutil::data_root() / "projects" / "bench");
  chat_sync::save_thread("bench", "t1", thread_messages(), {});
  return chat_sync::thread_path(chat_sync::context_dir("bench"), "t1");
}

void BM_SaveThreadWholeList(benchmark::State& state) {
  prepare_thread();
  int next = kMessages;
  for (auto _ : state) {
    std::vector<Json> list = thread_messages();
    list.push_back(bench_message(next++));
    chat_sync::save_thread("bench", "t1", std::move(list), {});
  }
}
BENCHMARK(BM_SaveThreadWholeList)->Unit(benchmark::kMillisecond);

void BM_NlohmannReadParsePrettyWrite(benchmark::State& state) {
  const fs::path path = prepare_thread();
  for (auto _ : state) {
    std::string bytes;
    {
      std::FILE* f = std::fopen(path.c_str(), "rb");
      char buf[65536];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
      std::fclose(f);
    }
    Json doc = Json::parse(bytes);
    doc.push_back(bench_message(kMessages));
    (void)fsutil::write_atomic(path.parent_path() / "copy.json", doc.dump(2));
  }
}
BENCHMARK(BM_NlohmannReadParsePrettyWrite)->Unit(benchmark::kMillisecond);

void BM_LoadThread(benchmark::State& state) {
  prepare_thread();
  for (auto _ : state) benchmark::DoNotOptimize(chat_sync::load_thread("bench", "t1"));
}
BENCHMARK(BM_LoadThread)->Unit(benchmark::kMillisecond);

void BM_NlohmannReadParse(benchmark::State& state) {
  const fs::path path = prepare_thread();
  for (auto _ : state) {
    std::string bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
    benchmark::DoNotOptimize(Json::parse(bytes));
  }
}
BENCHMARK(BM_NlohmannReadParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
