// Reading an MCP reply body: an event stream (an event name, an id, one data line) carrying a
// tools/call result whose text is 4 MiB, through mcp_client::parse_mcp_body, against
// json::parse_value of the same JSON document.
// Target: parse_mcp_body at most 1.3x parse_value.
//
// BM_Targets runs the two in turn, pair by pair, so drift of the machine's speed hits both, and
// reports min, median and max of each in ms and of the ratios taken pair by pair (ratio, the
// figure of the target). Before timing, one read checks that both give the same value.
// Run: build/release/mcp_client_bench

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "mcp_client/mcp_client.hpp"

namespace zorv {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMcpResultBytes = 4u << 20;

// A tool result of prose with quotes, line breaks and non-ASCII text, as a page reader returns.
std::string mcp_result_document() {
  static constexpr std::string_view kWords[] = {
      "The ", "carousel ", "opens ", "with ", "\"the ", "approved\" ", "hero ", "shot,\n", "then ",
      "cuts ", "to ", "the ", "\xC3\xA9t\xC3\xA9 ", "palette ", "and ", "closes ", "on ", "type. "};
  std::string text;
  text.reserve(kMcpResultBytes + 64);
  for (std::size_t i = 0; text.size() < kMcpResultBytes; ++i) text += kWords[i % std::size(kWords)];
  const Json reply = {{"jsonrpc", "2.0"},
                      {"id", 2},
                      {"result", {{"content", Json::array({{{"type", "text"}, {"text", text}}})},
                                  {"isError", false}}}};
  return reply.dump();
}

double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void report(benchmark::State& state, const char* name, std::vector<double> v) {
  std::ranges::sort(v);
  state.counters[std::string(name) + "_min"] = v.front();
  state.counters[std::string(name) + "_median"] = v[v.size() / 2];
  state.counters[std::string(name) + "_max"] = v.back();
}

void BM_Targets(benchmark::State& state) {
  const std::string document = mcp_result_document();
  const std::string body = "event: message\nid: 1\ndata: " + document + "\n\n";
  {
    auto streamed = mcp_client::parse_mcp_body(body);
    auto plain = json::parse_value(document);
    if (!streamed || !plain || streamed->value() != *plain) {
      state.SkipWithError("parse_mcp_body and parse_value disagree");
      return;
    }
  }
  constexpr int kPairs = 15;
  std::vector<double> mcp, plain, ratio;
  for (auto _ : state) {
    for (int i = 0; i < kPairs; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(mcp_client::parse_mcp_body(body));
      const auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(json::parse_value(document));
      const auto t2 = std::chrono::steady_clock::now();
      mcp.push_back(ms(t1 - t0));
      plain.push_back(ms(t2 - t1));
      ratio.push_back(mcp.back() / plain.back());
    }
  }
  report(state, "parse_mcp_body_ms", mcp);
  report(state, "parse_value_ms", plain);
  report(state, "ratio", ratio);
}
BENCHMARK(BM_Targets)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zorv

BENCHMARK_MAIN();
