// The hosted chat proxy's share of a model call, against what it is built on.
// - Stream: a 2 MB event stream of 20,000 content events read by hosted_stream_result and by
//   read_event_stream (the direct path's reader) from the same in-memory 16 KB pieces.
//   Target: at most 1.2x read_event_stream.
// - Body: build_hosted_chat_body for 200 messages with 20 tools, against to_openai_message over
//   the messages plus one compact dump of them. Target: at most 1.3x.
// BM_Targets runs each pair in turn 15 times and reports min, median and max of each time in
// microseconds and of the ratios taken run by run.
// Run: build/release/hosted_chat_bench

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "llm/hosted_body.hpp"
#include "llm/hosted_reply.hpp"
#include "llm/payload.hpp"
#include "llm/stream.hpp"

namespace zorv {
namespace {

using Json = nlohmann::json;

// Times the hosted stream reader and body builder, each beside a simpler counterpart fed with the
// same data. The inputs are function-local statics built on first use, and every read gets a fresh
// source over the shared stream bytes. The read and body functions return a size, which keeps
// their work from being optimised away and lets BM_Targets check that both readers saw the same
// amount of text. BM_Targets then times the four functions in turn and reports the spread of times
// and ratios as counters.
constexpr int kHostedEvents = 20'000;
constexpr std::size_t kHostedPiece = 16u << 10;

// Each event carries 64 bytes of content, so the stream holds 20,000 x 64 = 1,280,000 bytes of
// text. The blank line after each data line ends the event.
const std::string& hosted_stream_bytes() {
  static const std::string bytes = [] {
    std::string out;
    const std::string text(64, 'w');
    for (int i = 0; i < kHostedEvents; ++i) {
      out += "data: ";
      out += Json{{"model", "vendor/model"},
                  {"choices", Json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}}
                 .dump();
      out += "\n\n";
    }
    // The stream closes as a finished reply does: an empty delta with a finish reason, then the
    // [DONE] marker.
    out += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
    return out;
  }();
  return bytes;
}

// Plays the network from memory: it ignores the timeout, never fails, and keeps answering End once
// the bytes are used up. It holds a view, so the bytes must outlive it, and it can be read through
// just once.
class HostedBytesSource final : public llm::ChunkSource {
 public:
  explicit HostedBytesSource(std::string_view bytes) : bytes_(bytes) {}
  std::expected<http::BodyChunk, http::HttpError> next_chunk(std::chrono::milliseconds) override {
    if (at_ >= bytes_.size()) return http::BodyChunk{http::BodyChunk::Kind::End, {}};
    // Pieces are cut by size, not at event borders. A content event is 143 bytes, so the first
    // 16,384-byte piece holds 114 whole events and 82 bytes of the next, and the readers have to
    // join the parts. The last piece is whatever remains.
    const std::size_t n = std::min(kHostedPiece, bytes_.size() - at_);
    http::BodyChunk chunk{http::BodyChunk::Kind::Data, std::string(bytes_.substr(at_, n))};
    at_ += n;
    return chunk;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

std::size_t hosted_read() {
  HostedBytesSource source(hosted_stream_bytes());
  std::size_t seen = 0;
  const llm::OnChunk on_chunk = [&seen](const llm::StreamChunk& c) { seen += c.content.size(); };
  auto r = llm::hosted_stream_result(source, std::nullopt, "vendor/model", {}, on_chunk, clock().now_mono(),
                                     CancelToken::never());
  // A failed read would otherwise pass for a fast one.
  if (!r) std::abort();
  // Adds the text seen chunk by chunk to the text of the final result, so a loss in either place
  // changes the sum.
  return seen + r->content.size();
}

// Must stay the twin of hosted_read, with the same source, the same counting callback and the same
// sum, or the ratio compares different work.
std::size_t direct_read() {
  HostedBytesSource source(hosted_stream_bytes());
  std::size_t seen = 0;
  llm::StreamOptions options;
  options.on_chunk = [&seen](const llm::StreamChunk& c) { seen += c.content.size(); };
  auto r = llm::read_event_stream(source, llm::Provider::OpenAI, "vendor/model", {}, options, clock().now_mono());
  if (!r) std::abort();
  return seen + r->content.size();
}

// Messages go in groups of four: user, assistant, assistant with a tool call, tool result. The
// result names the call just before it, so message 3 answers c2. Of the 200 messages, 50 are calls
// and 50 are results.
const std::vector<Json>& body_messages() {
  static const std::vector<Json> messages = [] {
    std::vector<Json> out;
    for (int i = 0; i < 200; ++i) {
      if (i % 4 == 2) {
        out.push_back(Json{{"role", "assistant"},
                           {"content", "Calling the tool."},
                           {"tool_calls", Json::array({{{"id", "c" + std::to_string(i)},
                                                        {"type", "function"},
                                                        {"function", {{"name", "read_file"}, {"arguments", "{\"p\":1}"}}}}})}});
      } else if (i % 4 == 3) {
        out.push_back(Json{{"role", "tool"}, {"tool_call_id", "c" + std::to_string(i - 1)},
                           {"content", std::string(300, 'r')}});
      } else {
        out.push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(400, 'm')}});
      }
    }
    return out;
  }();
  return messages;
}

const std::vector<llm::ToolDef>& body_tools() {
  static const std::vector<llm::ToolDef> tools = [] {
    std::vector<llm::ToolDef> out;
    for (int i = 0; i < 20; ++i)
      out.push_back({"tool_" + std::to_string(i), "Does thing " + std::to_string(i) + ".",
                     types::FreeJson(Json{{"type", "object"}, {"properties", {{"p", {{"type", "string"}}}}}})});
    return out;
  }();
  return tools;
}

// The dump is part of the measured work because plain_body dumps its list too.
std::size_t hosted_body() {
  const Json body = llm::build_hosted_chat_body("openai/gpt-5", "You are helpful.", body_messages(), 0.7F,
                                                body_tools(), true);
  return body.dump().size();
}

// The floor leaves out the system prompt and the tools, so their cost shows up in the ratio.
std::size_t plain_body() {
  Json list = Json::array();
  for (const Json& m : body_messages()) list.push_back(llm::to_openai_message(m));
  return list.dump().size();
}

double us(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_HostedStream(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hosted_read());
}
BENCHMARK(BM_HostedStream)->Unit(benchmark::kMillisecond);

void BM_HostedBody(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hosted_body());
}
BENCHMARK(BM_HostedBody)->Unit(benchmark::kMicrosecond);

void BM_Targets(benchmark::State& state) {
  // Stops the run if the two readers disagree on the text. It also builds the stream bytes before
  // the first timed read.
  if (hosted_read() != direct_read()) std::abort();
  constexpr int kPairs = 15;
  std::vector<double> hosted, direct, stream_ratio, body, plain, body_ratio;
  for (auto _ : state) {
    for (int i = 0; i < kPairs; ++i) {
      // Each time stamp ends one measurement and starts the next. Running both sides of a pair
      // back to back lets a slow spell of the machine fall on both.
      auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(hosted_read());
      auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(direct_read());
      auto t2 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(hosted_body());
      auto t3 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(plain_body());
      auto t4 = std::chrono::steady_clock::now();
      hosted.push_back(us(t1 - t0));
      direct.push_back(us(t2 - t1));
      body.push_back(us(t3 - t2));
      plain.push_back(us(t4 - t3));
      // The ratio is taken within one round, so the reported median is a median of ratios and not
      // the ratio of two medians.
      stream_ratio.push_back(hosted.back() / direct.back());
      body_ratio.push_back(body.back() / plain.back());
    }
  }
  // Takes the vector by value because it sorts it.
  const auto report = [&state](const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    state.counters[std::string(name) + "_min"] = v.front();
    // With 15 samples this is index 7, the middle one. An even count would give the upper of the
    // two middle values.
    state.counters[std::string(name) + "_median"] = v[v.size() / 2];
    state.counters[std::string(name) + "_max"] = v.back();
  };
  report("hosted_stream_us", hosted);
  report("direct_stream_us", direct);
  report("stream_ratio", stream_ratio);
  report("hosted_body_us", body);
  report("plain_body_us", plain);
  report("body_ratio", body_ratio);
}
// One iteration, since the loop body already makes its own 15 rounds. More iterations would add 15
// samples each to the same vectors.
BENCHMARK(BM_Targets)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv

BENCHMARK_MAIN();
