// The final reply check of a turn (check_reply_for_request) on generated replies of 50 KB,
// 500 KB and 5 MB: markdown prose with claims of finished work that the turn's tool outcomes
// support, a few that they do not, hedges, plans, questions, numbers, names, code, links and
// non-ASCII text, against the outcomes of a turn that updated and rendered a look, placed
// photos on a board, wrote shots and called an outside tool.
// Targets: time per byte at 5 MB at most 1.2x that at 50 KB; the 5 MB check under 50 ms.
//
// BM_Targets runs the three sizes in turn (so drift of the machine's speed hits all) and
// reports the median of each in ms and in ns per byte, and per_byte_ratio (5 MB over 50 KB, the
// figure of the first target); cpu_ms is the thread's CPU time, which a busy machine disturbs
// less. Before timing, one check of each size must list the same claims.
//
// To time another version of the check side by side, build this file against that version's
// src/assistant/agent/claims_*.cpp (everything else of this build can stay) and run both in turn.
// Run: build/release/reply_check_bench

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <time.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agent/claims_verify.hpp"

namespace zorv::agent {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kReplyCheckSizes[] = {50u << 10, 500u << 10, 5u << 20};
constexpr std::string_view kReplyCheckRequest =
    "Update the Harbor Dusk look, render it, place six photos on the board and add the opening "
    "shots to the shot list.";

std::vector<ToolOutcome> reply_check_outcomes() {
  Json placed = Json::array();
  for (int i = 0; i < 6; ++i) placed.push_back({{"boardItemId", "item-" + std::to_string(i)}});
  return {
      ToolOutcome::ok_with_result("zorv-design", "update_look",
                                  R"({"changed":["palette","grain"],"lookId":"look-7"})"),
      ToolOutcome::ok_with_result("zorv-design", "render_look",
                                  R"({"saved":["r1.png","r2.png","r3.png","r4.png"],"count":4})"),
      ToolOutcome::ok_with_result("zorv-media", "inspo_send_to_board",
                                  Json{{"fileId", "board-harbor"}, {"placed", placed}}.dump()),
      ToolOutcome::ok_with_result("zorv-design", "add_shots", R"({"added":["s1","s2","s3"]})"),
      ToolOutcome::ok_with_result("zorv-design", "open_file",
                                  R"({"fileId":"board-harbor","kinds":{"photo":18}})"),
      ToolOutcome::ok_with_result("notion", "create_page", R"({"id":"pg-41","url":"x"})"),
      ToolOutcome::error_with("zorv-design", "export_carousel", "timed out"),
  };
}

// One paragraph of a long reply; `n` varies names and numbers from one to the next.
std::string reply_check_paragraph(std::size_t n) {
  static constexpr std::string_view kNames[] = {"Harbor Dusk", "Salt Light", "Café Nord",
                                                "Zürich Blue", "Low Tide",   "Amber Pier"};
  const std::string name(kNames[n % std::size(kNames)]);
  const std::string num = std::to_string(n % 97);
  std::string p;
  p += "## Pass " + std::to_string(n) + ": " + name + "\n\n";
  p += "I updated the " + name + " look and rendered 4 images from it. ";
  p += "The palette leans on teal (#2a7f8c) and warm amber, with 35mm framing at f/2.8 and a "
       "soft grain of " + num + "%. ";
  p += "I added 6 photos to the board, and the board now holds 18 photos. ";
  p += "The opening shots are on the shot list: the pier at dawn, the net loft and the "
       "café window \xE2\x80\x94 each with its call time.\n";
  p += "- **Look:** updated palette and grain for `" + name + "`\n";
  p += "- **Board:** pinned references from [the moodboard](https://example.com/boards/" + num +
       "?view=grid) and organized them by light\n";
  p += "- Shots: added 3 shots, although the crane move still needs a location\n\n";
  p += "I couldn't export the carousel because the export timed out. ";
  p += "Should I try the export again, or would you rather adjust the cover slide first? ";
  p += "Let me know if you want a warmer variant; I'll keep the current one as the base. ";
  p += "Shot " + num + " and shot " + std::to_string(n % 89) +
       " share a lens, so the crew can stay on the \xE2\x80\x9Clong\xE2\x80\x9D setup. ";
  p += "The render took " + num + " seconds per frame at 2048\xC3\x97" "1365.\n\n";
  return p;
}

// Claims that the outcomes do not support come first, once, so the verdict is the same at
// every size.
std::string reply_check_reply(std::size_t bytes) {
  std::string r =
      "I created a new carousel for the launch and exported the slides as a PDF. "
      "I also saved three notes to the board.\n\n";
  for (std::size_t n = 0; r.size() < bytes; ++n) r += reply_check_paragraph(n);
  return r;
}

struct ReplyCheckInputs {
  std::vector<ToolOutcome> outcomes = reply_check_outcomes();
  std::vector<std::string> replies;
  ReplyCheckInputs() {
    for (std::size_t size : kReplyCheckSizes) replies.push_back(reply_check_reply(size));
  }
};

const ReplyCheckInputs& reply_check_inputs() {
  static const ReplyCheckInputs inputs;
  return inputs;
}

Verdict reply_check_once(std::size_t i) {
  const ReplyCheckInputs& in = reply_check_inputs();
  return check_reply_for_request(in.replies[i], in.outcomes, kReplyCheckRequest);
}

// The verdict lists some claims but fewer than eight, the most it lists, so every check reads the
// whole reply.
void check_reply_check() {
  const Verdict first = reply_check_once(0);
  if (first.claims.empty() || first.claims.size() >= 8) std::abort();
  for (std::size_t i = 1; i < std::size(kReplyCheckSizes); ++i) {
    if (reply_check_once(i).claims != first.claims) std::abort();
  }
}

void BM_ReplyCheck(benchmark::State& state) {
  check_reply_check();
  const auto i = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(reply_check_once(i));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * reply_check_inputs().replies[i].size()));
}
BENCHMARK(BM_ReplyCheck)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

double reply_check_thread_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double reply_check_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_Targets(benchmark::State& state) {
  check_reply_check();
  constexpr int kRounds = 9;
  constexpr std::size_t kSizes = std::size(kReplyCheckSizes);
  std::vector<double> ms[kSizes];
  std::vector<double> cpu_ms[kSizes];
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t i = 0; i < kSizes; ++i) {
        // The small replies are timed over several checks so that one run is not too short.
        const int reps = static_cast<int>(kReplyCheckSizes[kSizes - 1] / kReplyCheckSizes[i]);
        const double c0 = reply_check_thread_ms();
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r) benchmark::DoNotOptimize(reply_check_once(i));
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = reply_check_thread_ms();
        ms[i].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() / reps);
        cpu_ms[i].push_back((c1 - c0) / reps);
      }
    }
  }
  static constexpr const char* kNames[] = {"50K", "500K", "5M"};
  double per_byte[kSizes];
  for (std::size_t i = 0; i < kSizes; ++i) {
    const double median = reply_check_median(ms[i]);
    per_byte[i] = median * 1e6 / static_cast<double>(reply_check_inputs().replies[i].size());
    state.counters[std::string("ms_") + kNames[i]] = median;
    state.counters[std::string("cpu_ms_") + kNames[i]] = reply_check_median(cpu_ms[i]);
    state.counters[std::string("ns_per_byte_") + kNames[i]] = per_byte[i];
  }
  state.counters["per_byte_ratio"] = per_byte[kSizes - 1] / per_byte[0];
}
BENCHMARK(BM_Targets)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::agent

BENCHMARK_MAIN();
