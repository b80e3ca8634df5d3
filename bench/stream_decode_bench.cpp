// Reading a streamed model reply: a 5 MB chat-completions event stream (content deltas, then
// four tool calls whose argument text arrives in small deltas, the finish, the usage and
// [DONE]) goes through read_event_stream, the real line decoder and accumulators with the
// chat turn's callbacks, against a plain split of the same bytes into lines that also parses
// each event once with the strict reader (json::parse_value), the floor of any reader that
// parses its events.
// Target: the decode at most 1.2x that split and parse.
//
// All read the bytes from memory in the 16 KB pieces libcurl hands over, so no transport is
// timed. BM_Targets runs them in turn (so drift of the machine's speed hits all) and reports
// min, median and max of each in ms and of the ratios taken run by run: ratio_vs_parse (the
// figure of the target, against parse_ms), and for context ratio (against the split alone,
// split_ms) and ratio_vs_nlohmann (against the split with nlohmann's own parse of each event,
// nlohmann_ms). Before timing, one decode checks the reply: the content, the four calls with
// their parsed arguments, the token counts.
// Run: build/release/stream_decode_bench

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "json/json.hpp"
#include "llm/sse.hpp"
#include "llm/stream.hpp"

namespace zorv {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kStreamDecodeBytes = 5u << 20;
constexpr std::size_t kStreamDecodePiece = 16u << 10;
constexpr int kStreamDecodeCalls = 4;

Json stream_decode_chunk(Json delta, Json finish = nullptr) {
  return Json{{"id", "chatcmpl-9bench"},
              {"object", "chat.completion.chunk"},
              {"created", 1760000000},
              {"model", "gpt-6"},
              {"choices", Json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
}

std::string stream_decode_line(const Json& event) { return "data: " + event.dump() + "\n\n"; }

// The reply: about two fifths content, the rest tool-call arguments; each call writes one
// file whose text comes in deltas of a few words.
struct StreamDecodeReply {
  std::string bytes;
  std::size_t content_bytes = 0;
  std::vector<std::string> call_texts;
};

StreamDecodeReply make_stream_decode_reply() {
  static constexpr std::string_view kWords[] = {
      "The ", "carousel ", "opens ", "with ", "the ", "approved ", "hero ", "shot, ", "then ",
      "cuts ", "to ", "the ", "\xC3\xA9t\xC3\xA9 ", "palette ", "and ", "closes ", "on ", "type. "};
  StreamDecodeReply r;
  r.bytes.reserve(kStreamDecodeBytes + (64u << 10));
  std::size_t word = 0;
  const auto next_words = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += kWords[word++ % std::size(kWords)];
    return out;
  };
  while (r.bytes.size() < kStreamDecodeBytes * 2 / 5) {
    const std::string text = next_words(3);
    r.content_bytes += text.size();
    r.bytes += stream_decode_line(stream_decode_chunk({{"content", text}}));
  }
  const std::size_t per_call = (kStreamDecodeBytes - r.bytes.size()) / kStreamDecodeCalls;
  for (int call = 0; call < kStreamDecodeCalls; ++call) {
    const std::string id = "call_" + std::to_string(call);
    const std::string path = "notes/shot-" + std::to_string(call) + ".md";
    const std::size_t until = r.bytes.size() + per_call;
    r.bytes += stream_decode_line(stream_decode_chunk(
        {{"tool_calls", Json::array({{{"index", call}, {"id", id}, {"type", "function"},
                                       {"function", {{"name", "write_file"}, {"arguments", ""}}}}})}}));
    std::string text;
    const auto argument_delta = [&](std::string piece) {
      r.bytes += stream_decode_line(stream_decode_chunk(
          {{"tool_calls", Json::array({{{"index", call}, {"function", {{"arguments", std::move(piece)}}}}})}}));
    };
    argument_delta("{\"path\": \"" + path + "\", \"text\": \"");
    while (r.bytes.size() < until) {
      const std::string words = next_words(2);
      text += words;
      argument_delta(Json(words).dump().substr(1, Json(words).dump().size() - 2));
    }
    argument_delta("\"}");
    r.call_texts.push_back(std::move(text));
  }
  r.bytes += stream_decode_line(stream_decode_chunk(Json::object(), "tool_calls"));
  r.bytes += stream_decode_line(Json{{"id", "chatcmpl-9bench"}, {"choices", Json::array()},
                                     {"usage", {{"prompt_tokens", 1200}, {"completion_tokens", 98000}}}});
  r.bytes += "data: [DONE]\n\n";
  return r;
}

const StreamDecodeReply& stream_decode_reply() {
  static const StreamDecodeReply reply = make_stream_decode_reply();
  return reply;
}

// The reply's bytes in network-sized pieces, then the end.
class StreamDecodeSource final : public llm::ChunkSource {
 public:
  explicit StreamDecodeSource(std::string_view bytes) : bytes_(bytes) {}
  std::expected<http::BodyChunk, http::HttpError> next_chunk(std::chrono::milliseconds) override {
    if (at_ >= bytes_.size()) return http::BodyChunk{http::BodyChunk::Kind::End, {}};
    const std::size_t n = std::min(kStreamDecodePiece, bytes_.size() - at_);
    http::BodyChunk chunk{http::BodyChunk::Kind::Data, std::string(bytes_.substr(at_, n))};
    at_ += n;
    return chunk;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

const std::vector<llm::ToolDef>& stream_decode_tools() {
  static const std::vector<llm::ToolDef> tools = {llm::ToolDef{"write_file", "Writes a file.", {}}};
  return tools;
}

// What the chat turn passes: a chunk callback and the throttled tool-input callback.
std::expected<llm::StreamResult, AppError> stream_decode_once(std::uint64_t& seen) {
  StreamDecodeSource source(stream_decode_reply().bytes);
  llm::StreamOptions options;
  options.on_chunk = [&seen](const llm::StreamChunk& c) { seen += c.content.size(); };
  options.on_tool_input_delta = [&seen](const std::string&, const std::string& args) { seen += args.size(); };
  return llm::read_event_stream(source, llm::Provider::OpenAI, "gpt-6", stream_decode_tools(), options,
                                clock().now_mono());
}

enum class SplitParse { None, Strict, Nlohmann };

// The yardstick: the same pieces cut into lines, the unfinished one carried to the next piece;
// each event's JSON also parsed with the strict reader or with nlohmann's parser.
std::size_t plain_split_once(SplitParse parse = SplitParse::None) {
  StreamDecodeSource source(stream_decode_reply().bytes);
  std::string carry;
  std::size_t lines = 0;
  for (;;) {
    auto chunk = source.next_chunk(std::chrono::milliseconds(0));
    if (chunk->kind == http::BodyChunk::Kind::End) break;
    std::string_view data = chunk->data;
    for (std::size_t lf = data.find('\n'); lf != std::string_view::npos; lf = data.find('\n')) {
      std::string_view line = data.substr(0, lf);
      if (!carry.empty()) {
        carry.append(line);
        line = carry;
      }
      if (!line.empty()) ++lines;
      benchmark::DoNotOptimize(line.data());
      if (parse == SplitParse::Strict && line.starts_with("data: {")) {
        auto event = json::parse_value(line.substr(6));
        benchmark::DoNotOptimize(event);
      } else if (parse == SplitParse::Nlohmann && line.starts_with("data: {")) {
        Json event = Json::parse(line.substr(6), nullptr, false);
        benchmark::DoNotOptimize(event);
      }
      carry.clear();
      data.remove_prefix(lf + 1);
    }
    carry.append(data);
  }
  return lines;
}

void check_stream_decode() {
  const StreamDecodeReply& reply = stream_decode_reply();
  std::uint64_t seen = 0;
  auto r = stream_decode_once(seen);
  if (!r || r->content.size() != reply.content_bytes || r->tool_calls.size() != kStreamDecodeCalls ||
      r->input_tokens != 1200 || r->output_tokens != 98000)
    std::abort();
  for (int i = 0; i < kStreamDecodeCalls; ++i) {
    const Json& args = r->tool_calls[i].arguments.value();
    if (r->tool_calls[i].name != "write_file" || !args.is_object() ||
        args.value("text", std::string()) != reply.call_texts[i])
      std::abort();
  }
}

double stream_decode_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void BM_DecodeAndAccumulate(benchmark::State& state) {
  check_stream_decode();
  for (auto _ : state) {
    std::uint64_t seen = 0;
    auto r = stream_decode_once(seen);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_decode_reply().bytes.size()));
}
BENCHMARK(BM_DecodeAndAccumulate)->Unit(benchmark::kMillisecond);

void BM_PlainLineSplit(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plain_split_once());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_decode_reply().bytes.size()));
}
BENCHMARK(BM_PlainLineSplit)->Unit(benchmark::kMillisecond);

void BM_SplitAndParseEvents(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plain_split_once(SplitParse::Strict));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_decode_reply().bytes.size()));
}
BENCHMARK(BM_SplitAndParseEvents)->Unit(benchmark::kMillisecond);

void BM_SplitAndNlohmannParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plain_split_once(SplitParse::Nlohmann));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_decode_reply().bytes.size()));
}
BENCHMARK(BM_SplitAndNlohmannParse)->Unit(benchmark::kMillisecond);

void BM_Targets(benchmark::State& state) {
  check_stream_decode();
  constexpr int kPairs = 15;
  std::vector<double> decode, split, parse, nlohmann, ratio, ratio_parse, ratio_nlohmann;
  for (auto _ : state) {
    for (int i = 0; i < kPairs; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      std::uint64_t seen = 0;
      auto r = stream_decode_once(seen);
      benchmark::DoNotOptimize(r);
      auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(plain_split_once());
      auto t2 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(plain_split_once(SplitParse::Strict));
      auto t3 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(plain_split_once(SplitParse::Nlohmann));
      auto t4 = std::chrono::steady_clock::now();
      decode.push_back(stream_decode_ms(t1 - t0));
      split.push_back(stream_decode_ms(t2 - t1));
      parse.push_back(stream_decode_ms(t3 - t2));
      nlohmann.push_back(stream_decode_ms(t4 - t3));
      ratio.push_back(decode.back() / split.back());
      ratio_parse.push_back(decode.back() / parse.back());
      ratio_nlohmann.push_back(decode.back() / nlohmann.back());
    }
  }
  const auto report = [&state](const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    state.counters[std::string(name) + "_min"] = v.front();
    state.counters[std::string(name) + "_median"] = v[v.size() / 2];
    state.counters[std::string(name) + "_max"] = v.back();
  };
  report("decode_ms", decode);
  report("split_ms", split);
  report("parse_ms", parse);
  report("nlohmann_ms", nlohmann);
  report("ratio", ratio);
  report("ratio_vs_parse", ratio_parse);
  report("ratio_vs_nlohmann", ratio_nlohmann);
}
BENCHMARK(BM_Targets)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv

BENCHMARK_MAIN();
