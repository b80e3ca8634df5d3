// Round trip of a trivial command over the command channel: the client sends one call and waits
// for its answer; the server hands the call to the event loop, which answers ok:null.
// Reports the median and the 99th percentile over 10,000 calls.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "platform/channel.hpp"
#include "platform/runtime.hpp"

namespace {

using namespace zorv;

void BM_ChannelRoundTrip(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path root = tmpl;
  runtime::Runtime rt;
  channel::Server server(root, rt.loop(),
                         {[](shell::Call call) { call.responder().resolve(nullptr); }, nullptr});
  server.start();
  std::thread loop([&] { rt.loop().run(); });
  auto client = channel::Client::connect(root);
  if (!client) {
    state.SkipWithError("no connection");
  } else {
    constexpr int kCalls = 10'000;
    std::vector<double> micros;
    micros.reserve(kCalls);
    for (auto _ : state) {
      micros.clear();
      for (int i = 0; i < kCalls; ++i) {
        std::string line = R"({"id":)" + std::to_string(i) + R"(,"cmd":"noop_cmd","args":{}})";
        auto t0 = std::chrono::steady_clock::now();
        client->send_line(line);
        auto answer = client->read_line();
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(answer);
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
    state.SetItemsProcessed(state.iterations() * kCalls);
  }
  client.reset();
  server.stop();
  rt.loop().quit(0);
  loop.join();
  rt.shutdown();
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_ChannelRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
