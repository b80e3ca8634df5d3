#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "llm/keys.hpp"
#include "llm/stream.hpp"
#include "llm_test_util.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"
#include "usage/fireworks_rate.hpp"

namespace zorv::llm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using zorv::test::BodyPiece;
using zorv::test::FakeHttpServer;
using zorv::test::FakeResponse;
using zorv::test::kForever;

const std::vector<Json> kDialectMessages = {{{"role", "user"}, {"content", "hi"}}};

// Cuts a transcript into pieces of `size` bytes (splitting lines and UTF-8 characters), with a
// short pause before every fourth piece.
std::vector<BodyPiece> dialect_pieces(const std::string& transcript, std::size_t size) {
  std::vector<BodyPiece> out;
  for (std::size_t at = 0, n = 0; at < transcript.size(); at += size, ++n)
    out.push_back(BodyPiece{transcript.substr(at, size), n % 4 == 3 ? 2ms : 0ms});
  return out;
}

FakeResponse dialect_stream(const std::string& transcript, std::size_t size = 7) {
  FakeResponse r;
  r.content_type = "text/event-stream";
  r.body = dialect_pieces(transcript, size);
  return r;
}

std::string dialect_lines(std::initializer_list<const char*> payloads) {
  std::string out;
  for (const char* p : payloads) out += std::string(p) + "\n\n";
  return out;
}

class StreamDialect : public test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    BaseTable bases;
    for (Provider p : kProviders) bases[p] = srv.url("/" + std::string(p.name()));
    set_default_bases(bases);
    settings({{"ai_provider", "openai"}});
    usage::fireworks_rate::reset_for_testing();
  }
  void TearDown() override {
    set_hosted_chat_turn_slot({});
    set_default_bases(std::nullopt);
    LlmTest::TearDown();
  }
  std::expected<StreamResult, AppError> call(Provider provider, std::string_view key,
                                             const std::vector<ToolDef>& tools = {}) {
    options.on_chunk = [this](const StreamChunk& c) { chunks.push_back(c.chunk_type + ":" + c.content); };
    return stream_chat_with_tools_inner(client, key, "vendor/model", "sys", kDialectMessages, tools,
                                        options, 0.2F, provider);
  }

  FakeHttpServer srv;
  LlmClient client;
  StreamOptions options;
  std::vector<std::string> chunks;
};

TEST_F(StreamDialect, OpenAiStyleToolCallsAndUsageChunk) {
  const std::string t = dialect_lines({
      R"(data: {"model":"gpt-x","choices":[{"delta":{"role":"assistant","content":"Ca\u2014fé"}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"read_file","arguments":""}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"write","arguments":"{\"x\":"}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"p\":\"é\"}"}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"2}"}}]}}]})",
      R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
      R"(data: {"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":4}})",
      "data: [DONE]"});
  for (std::size_t size : {1u, 7u, 4096u}) {
    srv.push(dialect_stream(t, size));
    chunks.clear();
    options.event_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto r = call(Provider::OpenAI, "sk-test", {ToolDef{"read_file", "", {}}, ToolDef{"write", "", {}}});
    ASSERT_TRUE(r) << size << ": " << r.error().message();
    EXPECT_EQ(r->content, "Ca - f\xC3\xA9");
    EXPECT_EQ(chunks, std::vector<std::string>{"content:Ca - f\xC3\xA9"});
    ASSERT_EQ(r->tool_calls.size(), 2u);
    EXPECT_EQ(r->tool_calls[0].arguments.value(), Json::parse("{\"p\":\"\xC3\xA9\"}"));
    EXPECT_EQ(r->tool_calls[1].name, "write");
    EXPECT_EQ(r->tool_calls[1].arguments.value(), Json::parse(R"({"x":2})"));
    EXPECT_EQ(r->input_tokens, 10u);
    EXPECT_EQ(r->output_tokens, 4u);
    EXPECT_EQ(r->response_model, "gpt-x");
    EXPECT_TRUE(r->first_byte_ms.has_value());
    EXPECT_EQ(options.event_counter->load(), 7u);
  }
}

TEST_F(StreamDialect, OpenRouterCommentsReasoningCitationsAndInStreamError) {
  settings({{"ai_provider", "openrouter"}});
  ASSERT_TRUE(account::set_local_openrouter_key(std::nullopt, "sk-or-v1-own"));
  srv.push(dialect_stream(dialect_lines({
      ": OPENROUTER PROCESSING",
      R"(data: {"choices":[{"delta":{"reasoning":"look\u2015up","content":"See "}}]})",
      R"(data: {"choices":[{"delta":{"content":"[1]","annotations":[{"type":"url_citation","url_citation":{"url":"https://a"}}]}}],"citations":["https://a"]})",
      R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})", "data: [DONE]"})));
  auto r = call(Provider::OpenRouter, "sk-or-v1-own");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(chunks, (std::vector<std::string>{"reasoning:look - up", "content:See ", "content:[1]"}));
  EXPECT_EQ(r->citations.value()["citations"], Json::parse(R"(["https://a"])"));
  EXPECT_EQ(r->citations.value()["annotations"].size(), 1u);

  options.partial_path = root() / "partial.txt";
  srv.push(dialect_stream(dialect_lines({
      R"(data: {"choices":[{"delta":{"content":"half"}}]})",
      R"(data: {"error":{"message":"Provider returned error","code":502}})"})));
  auto e = call(Provider::OpenRouter, "sk-or-v1-own");
  ASSERT_FALSE(e);
  ASSERT_TRUE(e.error().is<app_error::Stream>());
  EXPECT_EQ(e.error().get<app_error::Stream>()->text, "provider stream error: Provider returned error");
  EXPECT_EQ(zorv::test::slurp(root() / "partial.txt"), "half");
}

TEST_F(StreamDialect, DeepSeekReasoningContent) {
  srv.push(dialect_stream(dialect_lines({
      R"(data: {"choices":[{"delta":{"reasoning_content":"th","content":null}}]})",
      R"(data: {"choices":[{"delta":{"reasoning_content":null,"content":"ok"},"finish_reason":"stop"}]})",
      "data: [DONE]"})));
  auto r = call(Provider::DeepSeek, "sk-ds");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->reasoning, "th");
  EXPECT_EQ(r->content, "ok");
}

TEST_F(StreamDialect, AnthropicThinkingToolUseAndError) {
  const std::string t =
      "event: message_start\n" + dialect_lines({
      R"(data: {"type":"message_start","message":{"model":"claude-real","usage":{"input_tokens":9}}})",
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"plan"}})",
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"Zm9v"}})",
      R"(data: {"type":"content_block_stop","index":0})",
      R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking","data":"EmwK"}})",
      R"(data: {"type":"content_block_stop","index":1})",
      "event: ping", R"(data: {"type":"ping"})",
      R"(data: {"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_1","name":"write","input":{}}})",
      R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"a\": 1"}})",
      R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"}"}})",
      R"(data: {"type":"content_block_stop","index":2})",
      R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":21}})",
      R"(data: {"type":"message_stop"})"});
  srv.push(dialect_stream(t, 5));
  auto r = call(Provider::Anthropic, "sk-ant-x", {ToolDef{"write", "", {}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content, "");
  EXPECT_EQ(r->reasoning, "plan");
  ASSERT_EQ(r->thinking_blocks.size(), 2u);
  EXPECT_EQ(r->thinking_blocks[0].signature, "Zm9v");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].arguments.value(), Json::parse(R"({"a":1})"));
  EXPECT_EQ(r->response_model, "claude-real");
  EXPECT_EQ(r->input_tokens, 9u);
  EXPECT_EQ(r->output_tokens, 21u);

  srv.push(dialect_stream(dialect_lines({
      R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"})));
  auto e = call(Provider::Anthropic, "sk-ant-x");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().get<app_error::Stream>()->text, "provider stream error: Overloaded");
}

TEST_F(StreamDialect, DropMidBodyAndStopWhileWaitingForTheHead) {
  FakeResponse dropped = dialect_stream(dialect_lines({R"(data: {"choices":[{"delta":{"content":"par"}}]})"}));
  dropped.close_mid_body = true;
  srv.push(dropped);
  auto d = call(Provider::OpenAI, "sk-test");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is<app_error::Stream>()) << d.error().message();

  FakeResponse stalled = dialect_stream("data: [DONE]\n\n");
  stalled.stall_before_headers = kForever;
  srv.push(stalled);
  options.cancel = std::make_shared<std::atomic<bool>>(false);
  options.partial_path = root() / "partial.txt";
  std::thread stopper([&] {
    ASSERT_TRUE(srv.wait_for_requests(2, 10s));
    options.cancel->store(true);
  });
  auto r = call(Provider::OpenAI, "sk-test");
  stopper.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content, "");
  EXPECT_TRUE(r->tool_calls.empty());
  EXPECT_EQ(zorv::test::slurp(root() / "partial.txt"), "");
  srv.stop();
}

// A line is held until its line feed, and no longer than kMaxStreamLineBytes: one of exactly
// the limit still passes; one byte more ends the attempt at once, without waiting for the rest.
TEST_F(StreamDialect, StreamLinesAreLimited) {
  const auto long_line = [](std::size_t bytes) {  // a line the reader ignores, in 1-MiB pieces
    std::vector<BodyPiece> out;
    for (std::size_t at = 0; at < bytes; at += std::size_t{1} << 20)
      out.push_back(BodyPiece{std::string(std::min(std::size_t{1} << 20, bytes - at), 'x'), 0ms});
    return out;
  };
  const BodyPiece content{R"(data: {"choices":[{"delta":{"content":"ok"}}]})" "\n\n", 0ms};
  FakeResponse at_limit;
  at_limit.content_type = "text/event-stream";
  at_limit.body = long_line(kMaxStreamLineBytes);
  at_limit.body.insert(at_limit.body.end(), {BodyPiece{"\n", 0ms}, content, BodyPiece{"data: [DONE]\n\n", 0ms}});
  FakeResponse over;
  over.content_type = "text/event-stream";
  over.body = {content};
  for (auto& piece : long_line(kMaxStreamLineBytes + 1)) over.body.push_back(std::move(piece));
  over.body.push_back(BodyPiece{"\n", kForever});

  srv.push(std::move(at_limit));
  auto fits = call(Provider::OpenAI, "sk-test");
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->content, "ok");

  srv.push(std::move(over));
  auto ended = call(Provider::OpenAI, "sk-test");
  ASSERT_FALSE(ended);
  const auto* stream = ended.error().get<app_error::Stream>();
  ASSERT_NE(stream, nullptr) << ended.error().message();
  EXPECT_EQ(stream->text, "event-stream line longer than the 16 MiB limit");
  EXPECT_EQ(srv.requests().size(), 2u) << "no retry once the stream is open";
  srv.stop();
}

// A provider that accepts the connection and never answers: each attempt ends after 45 s of
// ticks as a "request timeout" and is retried; the pauses run on a fake clock.
TEST_F(StreamDialect, TheWaitForTheHeadIsBounded) {
  auto fake = std::make_shared<FakeClock>(SystemTime{});
  auto previous = set_clock(fake);
  set_head_wait_tick_for_testing(1ms);
  srv.set_fallback([](const zorv::test::RecordedRequest&) {
    FakeResponse silent = dialect_stream("data: [DONE]\n\n");
    silent.stall_before_headers = kForever;
    return silent;
  });
  auto r = call(Provider::OpenAI, "sk-test");
  set_head_wait_tick_for_testing(std::nullopt);
  set_clock(previous);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<app_error::Network>()) << r.error().message();
  EXPECT_EQ(r.error().get<app_error::Network>()->text, kRequestTimeout);
  EXPECT_EQ(srv.requests().size(), 1u + kStreamRetries);
  srv.stop();
}

// A fake clock on which the stop flag is set during the first pause.
class StopDuringPauseClock final : public Clock {
 public:
  explicit StopDuringPauseClock(StopFlag flag) : flag_(std::move(flag)) {}
  SystemTime now_utc() override { return inner_.now_utc(); }
  MonoTime now_mono() override { return inner_.now_mono(); }
  void sleep_for(std::chrono::nanoseconds d) override {
    ++sleeps;
    flag_->store(true);
    inner_.sleep_for(d);
  }
  int sleeps = 0;

 private:
  FakeClock inner_{SystemTime{}};
  StopFlag flag_;
};

TEST_F(StreamDialect, AStopEndsARetryPause) {
  options.cancel = std::make_shared<std::atomic<bool>>(false);
  options.partial_path = root() / "partial.txt";
  auto stopping = std::make_shared<StopDuringPauseClock>(options.cancel);
  auto previous = set_clock(stopping);
  srv.set_fallback([](const zorv::test::RecordedRequest&) { return FakeResponse::text(503, "busy"); });
  auto r = call(Provider::OpenAI, "sk-test");
  set_clock(previous);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content, "");
  EXPECT_EQ(stopping->sleeps, 1);  // one tick of the pause, then the stop
  EXPECT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(zorv::test::slurp(root() / "partial.txt"), "");
}

TEST_F(StreamDialect, Routing) {
  int hosted_calls = 0;
  set_hosted_chat_turn_slot([&](const LlmClient&, const HostedTurnRequest&) -> std::expected<StreamResult, AppError> {
    ++hosted_calls;
    return std::unexpected(AppError::network("proxy down"));
  });
  // A Fireworks refusal sends nothing and never reaches the hosted proxy.
  signed_in();
  settings({{"ai_provider", "fireworks"}, {"active_org_id", "o1"}});
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) refused = !usage::fireworks_rate::check_forced();
  ASSERT_TRUE(refused);
  auto f = call(Provider::Fireworks, "fw_key");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is<app_error::RateLimited>());
  EXPECT_EQ(hosted_calls, 0);
  EXPECT_TRUE(srv.requests().empty());
  usage::fireworks_rate::reset_for_testing();

  // A failing hosted turn behind a Hosted guard is the result, even with an own key.
  CapturedChatRoute hosted{CapturedChatRoute::Hosted{}};
  ChatRouteGuard guard{hosted, [] { return std::expected<void, AppError>{}; }};
  options.route_guard = &guard;
  auto g = call(Provider::OpenAI, "sk-own");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), AppError::network("proxy down").message());
  EXPECT_EQ(hosted_calls, 1);
  EXPECT_TRUE(srv.requests().empty());
  options.route_guard = nullptr;

  // Without a guard a network failure of the proxy falls back to the provider, with a log line.
  srv.push(dialect_stream(dialect_lines({R"(data: {"choices":[{"delta":{"content":"direct"}}]})", "data: [DONE]"})));
  zorv::test::LogCapture log("zorv_lib::llm", spdlog::level::info);
  auto ok = call(Provider::Fireworks, "fw_key");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->content, "direct");
  EXPECT_EQ(hosted_calls, 2);
  EXPECT_NE(log.text().find("hosted chat proxy unavailable (" + AppError::network("proxy down").message() +
                            "); using the desktop provider path"),
            std::string::npos)
      << log.text();
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].path, "/fireworks/chat/completions");

  // The empty slot is a Config error; with a blank key there is no fall-back.
  set_hosted_chat_turn_slot({});
  auto none = call(Provider::OpenAI, "");
  ASSERT_FALSE(none);
  ASSERT_TRUE(none.error().is<app_error::Config>()) << none.error().message();
  EXPECT_EQ(none.error().get<app_error::Config>()->text, kHostedTurnNotInstalled);
}

}  // namespace
}  // namespace zorv::llm
