/*
 * Checks how read_event_stream turns a provider's event stream into a whole reply or an error,
 * with no network and no real waiting. ScriptedSource plays a list of steps as body chunks and
 * moves a fake clock as it goes, while EndlessSource serves events until the reader stops asking.
 * The fixture installs that clock and keeps the options and the reported chunks, which carry over
 * between the streams of one test. Plain scripts go through run(); tests that need a hook on the
 * source, or an endless body, call the reader directly.
 */
#include "llm/stream.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "llm/hosted_reply.hpp"
#include "llm/llm_test_util.hpp"
#include "store/account_boundary.hpp"
#include "store/failpoint.hpp"
#include "support/deep_json.hpp"
#include "support/file_bytes.hpp"

namespace zorv::llm {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A body scripted step by step; each step first moves the fake clock.
struct ScriptStep {
  // Tick is a wait that runs out without bytes: it moves the clock by the reader's own tick and
  // ignores both `data` and `advance`.
  enum Kind { Data, Tick, End, Fail } kind = Data;
  // The bytes of a Data step, or the error text of a Fail step; the other kinds do not read it.
  std::string data;
  std::chrono::milliseconds advance{0};
};

// Once the script is used up, each further wait times out, so a stream without an End or Fail step
// can finish only by the reader's own decision: a watchdog or a stop. The clock is held by
// reference and must outlive the source.
class ScriptedSource final : public ChunkSource {
 public:
  ScriptedSource(FakeClock& clock, std::deque<ScriptStep> steps)
      : clock_(clock), steps_(std::move(steps)) {}
  // Each call moves the fake clock first, so the reader sees the chunk as arriving after that much
  // time. A timeout costs the whole tick the reader asked for, which lets minutes of silence pass
  // at once.
  std::expected<http::BodyChunk, http::HttpError> next_chunk(std::chrono::milliseconds tick) override {
    // Counts every call, timeouts and the silence after the script included, so a test can work
    // out the tick length from it.
    ++waits;
    if (steps_.empty()) {  // silence for ever
      clock_.advance(tick);
      return http::BodyChunk{http::BodyChunk::Kind::Timeout, {}};
    }
    ScriptStep s = std::move(steps_.front());
    steps_.pop_front();
    if (s.kind == ScriptStep::Tick) {
      clock_.advance(tick);
      return http::BodyChunk{http::BodyChunk::Kind::Timeout, {}};
    }
    clock_.advance(s.advance);
    // The hook runs after the clock has moved but before the chunk is handed over. On its nth call
    // the reader has therefore handled chunks 1 to n-1 and not yet the nth. Timeouts return
    // earlier and do not call it.
    if (on_step) on_step();
    switch (s.kind) {
      case ScriptStep::End: return http::BodyChunk{http::BodyChunk::Kind::End, {}};
      case ScriptStep::Fail: return std::unexpected(http::HttpError{http::HttpErrorKind::Protocol, s.data});
      default: return http::BodyChunk{http::BodyChunk::Kind::Data, std::move(s.data)};
    }
  }
  std::size_t waits = 0;
  std::function<void()> on_step;

 private:
  FakeClock& clock_;
  std::deque<ScriptStep> steps_;
};

// The bytes go out as given, so a test can cut an event anywhere or send lines that are no event
// at all.
ScriptStep sdata(std::string bytes, std::chrono::milliseconds advance = 0ms) {
  return ScriptStep{ScriptStep::Data, std::move(bytes), advance};
}
// Builds one complete event in a chunk of its own; the blank line ends it. dump() writes non-ASCII
// text as raw UTF-8 and object keys in sorted order.
ScriptStep sevent(const Json& event, std::chrono::milliseconds advance = 0ms) {
  return sdata("data: " + event.dump() + "\n\n", advance);
}
ScriptStep send_() { return ScriptStep{ScriptStep::End, {}, 0ms}; }

// Wraps a delta in the one-choice envelope that the OpenAI-style dialects share.
Json oa_delta(Json delta) { return Json{{"choices", Json::array({Json{{"delta", std::move(delta)}}})}}; }
Json oa_finish(const char* reason) {
  return Json{{"choices", Json::array({Json{{"delta", Json::object()}, {"finish_reason", reason}}})}};
}

// The fake clock is installed for the whole process side of the reader through set_clock, so it
// has to be put back after each test.
class StreamReadTest : public test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    // set_clock hands back the clock it replaces, which TearDown needs to restore.
    previous_ = set_clock(fake_);
    // The reader takes the start of the call from here. A test that runs several streams on one
    // clock has to set it again where elapsed time matters, since the clock keeps what earlier
    // streams added.
    started_ = fake_->now_mono();
  }
  void TearDown() override {
    set_clock(previous_);
    LlmTest::TearDown();
  }
  // Plays one script through the reader with the shared `options`. Only on_chunk is replaced on
  // each run; the partial path, the cancel flag and the other callbacks stay as the test set them.
  std::expected<StreamResult, AppError> run(Provider provider, std::deque<ScriptStep> steps,
                                            std::vector<ToolDef> tools = {}) {
    ScriptedSource source(*fake_, std::move(steps));
    options.on_chunk = [this](const StreamChunk& c) {
      // Entries look like "content:abc". They pile up over several runs, so a test that compares
      // them after a second run clears the list first.
      chunks.push_back(c.chunk_type + ":" + c.content);
      // Reported chunks carry the model that was asked for, even where the stream names another
      // one, as the OpenAI test's stream does.
      EXPECT_EQ(c.model, "vendor/model");
    };
    auto r = read_event_stream(source, provider, "vendor/model", tools, options, started_);
    // The source dies with this call, so its count is copied out for the test.
    waits = source.waits;
    return r;
  }
  std::string partial() const { return zorv::test::slurp(root() / "partial.txt"); }

  std::shared_ptr<FakeClock> fake_ = std::make_shared<FakeClock>(SystemTime{});
  std::shared_ptr<Clock> previous_;
  MonoTime started_;
  StreamOptions options;
  std::vector<std::string> chunks;
  std::size_t waits = 0;
};

// Gives any outcome as text so that one comparison covers them all. Success and errors of another
// kind come back in parentheses, so a failed check shows what happened instead.
std::string stream_error_text(const std::expected<StreamResult, AppError>& r) {
  if (r) return "(success)";
  if (const auto* s = r.error().get<app_error::Stream>()) return s->text;
  return std::string("(") + r.error().kind() + ")";
}

TEST_F(StreamReadTest, WatchdogTexts) {
  {  // no bytes at all
    auto r = run(Provider::OpenAI, {});
    // The script is empty, so each wait times out. 90 waits that add up to 45 s mean the reader
    // asks for ticks of 500 ms.
    EXPECT_EQ(stream_error_text(r), "idle timeout after 45s. 0 bytes received");
    EXPECT_EQ(waits, 90u);
  }
  {  // keep-alive comments and non-JSON data keep bytes coming but no event
    // The stream before has already moved the clock by 45 s, so the call's start is set anew.
    started_ = fake_->now_mono();
    std::deque<ScriptStep> steps = {sevent(oa_delta({{"content", "hello"}}))};
    // One line each second keeps the 45 s idle watchdog quiet, and 200 lines are more than the 120
    // needed, so the script cannot run out first.
    for (int i = 0; i < 200; ++i) steps.push_back(sdata(i % 2 ? ": OPENROUTER PROCESSING\n\n" : "data: nope\n\n", 1000ms));
    auto r = run(Provider::OpenRouter, std::move(steps));
    // Only the 5 bytes of "hello" count as received; the comments and the lines that are not JSON
    // add nothing.
    EXPECT_EQ(stream_error_text(r), "no stream events for 120s (heartbeat-only stall). 5 bytes received");
    EXPECT_EQ(fake_->now_mono() - started_, 120s);
  }
  {  // a healthy stream still going at 900 s
    started_ = fake_->now_mono();
    std::deque<ScriptStep> steps;
    // A gap of 10 s stays well under both stall limits, so only the hard cap is left to end the
    // stream.
    for (int i = 0; i < 200; ++i) steps.push_back(sevent(oa_delta({{"content", "ab"}}), 10s));
    auto r = run(Provider::OpenAI, std::move(steps));
    // The 90th event arrives at 90 x 10 s = 900 s and is still counted: 90 x 2 bytes = 180.
    EXPECT_EQ(stream_error_text(r), "stream exceeded the 900s hard cap. 180 bytes received");
  }
}

TEST_F(StreamReadTest, OpenAiDialectWholeResult) {
  options.partial_path = root() / "partial.txt";
  options.event_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<std::pair<std::string, std::string>> deltas;
  options.on_tool_input_delta = [&](const std::string& id, const std::string& args) {
    deltas.emplace_back(id, args);
  };
  const std::string frag0 = Json{{"choices", Json::array({Json{{"delta", {{"tool_calls", Json::array({Json{{"index", 0}, {"id", "call_1"}, {"type", "function"}, {"function", {{"name", "read_file"}, {"arguments", ""}}}}})}}}}})}}.dump();
  // Later fragments carry neither id nor name, so the reader can join them to their call only by
  // `index`. The three pieces make {"path":"f"}.
  const auto args = [](const char* piece) {
    return Json{{"choices", Json::array({Json{{"delta", {{"tool_calls", Json::array({Json{{"index", 0}, {"function", {{"arguments", piece}}}}})}}}}})}};
  };
  // Split lines and a split em dash across chunks.
  const std::string text_event = "data: " + oa_delta({{"content", "a\xE2\x80\x94" "b"}}).dump() + "\n\n";
  // The dash is three bytes long and the cut falls after its first, so neither chunk holds valid
  // UTF-8 at the cut. The reader has to put the line back together before it parses the text.
  const std::size_t dash_at = text_event.find("\xE2\x80\x94") + 1;
  auto r = run(Provider::OpenAI,
               {sevent(Json{{"model", "provider/real"}, {"choices", Json::array({Json{{"delta", {{"role", "assistant"}, {"content", ""}}}}})}}),
                sevent(oa_delta({{"reasoning", "think\xE2\x80\x95"}, {"content", "x"}})),
                sdata(text_event.substr(0, dash_at)), sdata(text_event.substr(dash_at)),
                sdata("data: " + frag0 + "\n\n"),
                sevent(args("{\"pa"), 40ms), sevent(args("th\":"), 40ms), sevent(args("\"f\"}"), 40ms),
                sevent(Json{{"model", "other"}, {"choices", Json::array({Json{{"delta", Json::object()}, {"finish_reason", "tool_calls"}}})}}),
                sevent(Json{{"choices", Json::array()}, {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 22}}}}),
                sdata("data: [DONE]\n\n"), sdata("data: {\"choices\":[]}"), send_()},
               {ToolDef{"read_file", "", {}}});
  ASSERT_TRUE(r) << r.error().message();
  // "x" and the split event joined, with the long dash in "a—b" replaced by " - ". The horizontal
  // bar in the reasoning gets the same replacement.
  EXPECT_EQ(r->content, "xa - b");
  EXPECT_EQ(r->reasoning, "think - ");
  // The empty first content is reported too. Within one event reasoning goes out before content,
  // although dump() put the "content" key first.
  EXPECT_EQ(chunks, (std::vector<std::string>{"content:", "reasoning:think - ", "content:x", "content:a - b"}));
  // The first model named by the stream stays; the later "other" does not replace it.
  EXPECT_EQ(r->response_model, "provider/real");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].id, "call_1");
  EXPECT_EQ(r->tool_calls[0].arguments.value(), Json::parse(R"({"path":"f"})"));
  // The usage comes in an event whose `choices` is empty, after the finish reason, so the reader
  // must neither stop at the finish nor skip events without a choice.
  EXPECT_EQ(r->input_tokens, 11u);
  EXPECT_EQ(r->output_tokens, 22u);
  EXPECT_TRUE(r->citations.value().is_null());
  EXPECT_EQ(r->first_byte_ms, 0u);
  // Only the three argument fragments move the clock: 3 x 40 ms. The first chunk arrives at 0 ms,
  // hence first_byte_ms of 0.
  EXPECT_EQ(r->duration_ms, 120u);
  EXPECT_FALSE(r->hosted_job_id);
  // Nine JSON events: the role, the reasoning, the split text, four tool fragments, the finish and
  // the usage. The split one counts once, and [DONE] does not count.
  EXPECT_EQ(options.event_counter->load(), 9u);   // the unterminated last line is never handled
  EXPECT_EQ(partial(), "xa - b");
  // The empty first fragment reports, the one 40 ms later is held back, the next (80 ms) too;
  // 120 ms after the first the whole text goes out.
  EXPECT_EQ(deltas, (std::vector<std::pair<std::string, std::string>>{{"call_1", ""}, {"call_1", "{\"path\":\"f\"}"}}));
  // The ledger entry takes over the model the provider named, not the one asked for, and the
  // stream's duration as its latency.
  const auto ledger = to_model_call_response(*r);
  EXPECT_EQ(ledger.model, "provider/real");
  EXPECT_EQ(ledger.tokens_in, 11u);
  EXPECT_EQ(ledger.latency_ms, 120u);
}

TEST_F(StreamReadTest, OpenRouterReasoningCitationsAndDeepSeek) {
  auto r = run(Provider::OpenRouter,
               {sdata(": OPENROUTER PROCESSING\n\n"),
                sevent(Json{{"choices", Json::array({Json{{"delta", {{"reasoning", "r"}, {"content", "see"}, {"annotations", Json::array({Json{{"type", "url_citation"}}})}}}}})}, {"citations", Json::array({"https://a", 3})}}),
                sevent(oa_finish("stop")), send_()});
  ASSERT_TRUE(r) << r.error().message();
  // Both sources of citations end up in one object. The number 3 in `citations` is dropped because
  // only strings are kept there.
  EXPECT_EQ(r->citations.value(), Json::parse(R"({"annotations":[{"type":"url_citation"}],"citations":["https://a"]})"));
  chunks.clear();
  // DeepSeek sends its reasoning under `reasoning_content`. This stream has no finish reason and
  // no [DONE]; the end of the body is enough to complete the reply.
  auto d = run(Provider::DeepSeek, {sevent(oa_delta({{"reasoning_content", "why"}, {"content", "ok"}})), send_()});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->reasoning, "why");
  EXPECT_EQ(chunks, (std::vector<std::string>{"reasoning:why", "content:ok"}));
}

TEST_F(StreamReadTest, AnthropicDialectWholeResult) {
  const char* events[] = {
      R"({"type":"message_start","message":{"model":"claude-x","usage":{"input_tokens":12}}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})",
      R"({"type":"ping"})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"SIG"}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking","data":"opaque"}})",
      R"({"type":"content_block_stop","index":1})",
      R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"Done"}})",
      R"({"type":"content_block_stop","index":2})",
      R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"toolu_1","name":"write","input":{}}})",
      R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
      R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"[1,]}"}})",
      R"({"type":"content_block_stop","index":3})",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":34}})",
      R"({"type":"message_stop"})",
  };
  std::deque<ScriptStep> steps;
  // The "event:" line carries a meaningless name on purpose of the check: the reader has to go by
  // the `type` inside the JSON.
  for (const char* e : events) steps.push_back(sdata(std::string("event: x\ndata: ") + e + "\n\n"));
  steps.push_back(send_());
  auto r = run(Provider::Anthropic, std::move(steps), {ToolDef{"write", "", {}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content, "Done");
  EXPECT_EQ(r->reasoning, "hm");
  EXPECT_EQ(r->response_model, "claude-x");
  // The two token counts come from different events: input from message_start, output from
  // message_delta.
  EXPECT_EQ(r->input_tokens, 12u);
  EXPECT_EQ(r->output_tokens, 34u);
  // The thinking block and the redacted one are both kept, in stream order, the first with its
  // signature and the second with its opaque data. The redacted block adds nothing to `reasoning`.
  ASSERT_EQ(r->thinking_blocks.size(), 2u);
  EXPECT_EQ(r->thinking_blocks[0].signature, "SIG");
  EXPECT_EQ(r->thinking_blocks[1].data, "opaque");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  // The two pieces join to {"a":[1,]}, which is not valid JSON. The reader repairs the trailing
  // comma instead of failing the call.
  EXPECT_EQ(r->tool_calls[0].arguments.value(), Json::parse(R"({"a":[1]})"));
  EXPECT_TRUE(r->citations.value().is_null());
}

TEST_F(StreamReadTest, ErrorsAndEndings) {
  options.partial_path = root() / "partial.txt";
  // 150 bytes are too few to set off a rewrite while the stream runs, so finding them in the file
  // proves the write made when the stream ends in an error.
  const std::string big(150, 'x');
  {  // in-stream error: the partial file catches up first
    auto r = run(Provider::OpenRouter, {sevent(oa_delta({{"content", big}})),
                                        sevent(Json{{"error", {{"message", "upstream overloaded"}, {"code", 502}}}})});
    EXPECT_EQ(stream_error_text(r), "provider stream error: upstream overloaded");
    EXPECT_EQ(partial(), big);
  }
  {  // a drop mid-body
    auto r = run(Provider::OpenAI, {sevent(oa_delta({{"content", "abc"}})),
                                    ScriptStep{ScriptStep::Fail, "connection closed mid-body", 0ms}});
    EXPECT_EQ(stream_error_text(r), "connection closed mid-body");
    // The text of the stream before is gone: each call starts the file afresh.
    EXPECT_EQ(partial(), "abc");
  }
  {  // "data:" without the space
    // A line without the space after the colon is not taken as an event, so this body counts as
    // holding no reply at all.
    auto r = run(Provider::OpenAI, {sdata("data:" + oa_delta({{"content", "abc"}}).dump() + "\n\n"), send_()});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<app_error::EmptyResponse>());
  }
  {  // finish_reason "length", then [DONE], with an open tool call
    const Json call = Json{{"choices", Json::array({Json{{"delta", {{"tool_calls", Json::array({Json{{"index", 0}, {"id", "c"}, {"function", {{"name", "t"}, {"arguments", "{"}}}}})}}}}})}};
    auto r = run(Provider::OpenAI, {sevent(call), sevent(oa_finish("length")), sdata("data: [DONE]\n\n"), send_()},
                 {ToolDef{"t", "", {}}});
    // The arguments stop at "{" and the finish reason is not the one for tool calls, so the call
    // is reported as unfinished rather than returned or repaired.
    EXPECT_EQ(stream_error_text(r), std::string(kToolCallsUnfinished));
  }
  {  // blank content without tools
    // Content of white space alone counts as empty, and reasoning does not make up for it.
    auto r = run(Provider::OpenAI, {sevent(oa_delta({{"content", " \n "}, {"reasoning", "deep"}})), send_()});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<app_error::EmptyResponse>());
  }
}

// A streamed event or tool call nested past the JSON readers' limit ends the call with a stream
// error naming the limit; nothing deep is built, copied or walked (ASan sees the stack).
TEST_F(StreamReadTest, DeepEventsAndToolArgumentsAreRefused) {
  const std::string limit = "recursion limit exceeded: more than 127 nested arrays and objects";
  struct Case {
    const char* name;
    Provider provider;
    // The limit applies to the whole event, so these levels come off the value's depth. For
    // annotations they are the event, `choices`, the choice and `delta`: 4. Tool-call arguments
    // travel as a string and are parsed on their own, hence 0.
    int outer;  // levels of the event around the value
    // Events are put together as text, so the test itself never builds a deep JSON value.
    std::string (*event)(const std::string& value);
    std::vector<std::string> ending;
    std::string refusal;  // the stream error's text before the limit's
  };
  const std::vector<std::string> oa_end = {oa_finish("tool_calls").dump(), "[DONE]"};
  const Case cases[] = {
      {"annotations", Provider::OpenRouter, 4,
       [](const std::string& v) { return R"({"choices":[{"delta":{"content":"x","annotations":)" + v + "}}]}"; },
       oa_end, "stream event refused: "},
      {"anthropic tool input", Provider::Anthropic, 2,
       [](const std::string& v) {
         return R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":"t","input":)" +
                v + "}}";
       },
       {R"({"type":"content_block_stop","index":0})",
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":1}})",
        R"({"type":"message_stop"})"},
       "stream event refused: "},
      {"tool-call arguments", Provider::OpenAI, 0,
       [](const std::string& v) {
         return R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"t","arguments":)" +
                Json(v).dump() + "}}]}}]}";
       },
       oa_end, "tool call `t` arguments refused: "},
  };
  // The event under test comes first, then the case's normal ending, so a value that is accepted
  // leads to a complete reply.
  const auto run_case = [&](const Case& c, const std::string& value) {
    std::deque<ScriptStep> steps = {sdata("data: " + c.event(value) + "\n\n")};
    for (const std::string& e : c.ending) steps.push_back(sdata("data: " + e + "\n\n"));
    steps.push_back(send_());
    return run(c.provider, std::move(steps), {ToolDef{"t", "", {}}});
  };
  // Depths of the whole event (of the arguments' text for a tool call), the table's and far past.
  std::vector<std::size_t> depths(std::begin(zorv::test::kDepthTable), std::end(zorv::test::kDepthTable));
  depths.insert(depths.end(), std::begin(zorv::test::kDeepLevels), std::end(zorv::test::kDeepLevels));
  for (const Case& c : cases) {
    for (const zorv::test::Nesting kind : zorv::test::kNestings) {
      for (const std::size_t depth : depths) {
        SCOPED_TRACE(std::string(c.name) + " " + zorv::test::nesting_name(kind) + " " + std::to_string(depth));
        // The subtraction is unsigned, so each depth in the tables has to be at least the largest
        // `outer`, 4; a smaller one would wrap to a huge number.
        const std::string value = zorv::test::nested(kind, depth - c.outer);
        const auto r = run_case(c, value);
        if (c.outer == 0 && value.size() > kMaxToolArgumentBytes) {
          // Arguments past their own cap are dropped unread instead: nothing deep is parsed.
          ASSERT_TRUE(r) << r.error().message();
          ASSERT_EQ(r->tool_calls.size(), 1u);
          EXPECT_EQ(r->tool_calls[0].omitted_bytes, value.size());
          continue;
        }
        if (depth > zorv::test::kDeepestRead) {
          const std::string text = stream_error_text(r);
          // The column differs with the kind of nesting and the case, so only the text before it
          // is compared.
          EXPECT_TRUE(text.starts_with(c.refusal + limit + " at line 1 column ")) << text.substr(0, 200);
          continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        // The annotations case, the one with 4 outer levels, carries no tool call; the other two
        // carry one.
        ASSERT_EQ(r->tool_calls.size(), c.outer == 4 ? 0u : 1u);
        if (c.outer == 0) {
          EXPECT_EQ(r->tool_calls[0].arguments.value().dump(), value);
        }
      }
    }
  }
}

// A body that never ends: event after event from `make` (given its number), each in a chunk of
// its own. It ends after `limit` events so that a reader that never stops fails instead of hanging.
class EndlessSource final : public ChunkSource {
 public:
  EndlessSource(std::function<std::string(std::size_t)> make, std::size_t limit = 100'000)
      : make_(std::move(make)), limit_(limit) {}
  // The tick is ignored and the clock stands still, so no watchdog can end this stream. Only the
  // reader's cap, a stop or `limit_` can.
  std::expected<http::BodyChunk, http::HttpError> next_chunk(std::chrono::milliseconds) override {
    if (served == limit_) return http::BodyChunk{http::BodyChunk::Kind::End, {}};
    return http::BodyChunk{http::BodyChunk::Kind::Data, "data: " + make_(served++) + "\n\n"};
  }
  // The number of events handed out so far, which is also the number given to the next one,
  // starting at 0. Tests read it to see how soon the reader stopped.
  std::size_t served = 0;

 private:
  std::function<std::string(std::size_t)> make_;
  std::size_t limit_;
};

// What a reply holds counts against one cap, whatever part of the reply grows: content,
// reasoning, tool calls, reasoning signatures, citations, or all of them a little. Past it the
// stream ends with a stream error, the partial file within the cap.
TEST_F(StreamReadTest, AReplyPastItsCapEndsTheStream) {
  constexpr std::size_t kCap = 1000;
  set_reply_cap_for_testing(kCap);
  struct Reset {
    // A destructor takes the small cap away even when an ASSERT leaves the test early; otherwise
    // later tests would run with it.
    ~Reset() { set_reply_cap_for_testing(std::nullopt); }
  } reset;
  options.partial_path = root() / "partial.txt";
  const std::string piece(100, 'p');
  const auto oa_call = [](std::size_t n, const std::string& args) {
    Json fragment = {{"index", 0}, {"function", {{"arguments", args}}}};
    // Only the first fragment names the call; the following ones just add to its arguments.
    if (n == 0) {
      fragment["id"] = "c1";
      fragment["function"]["name"] = "t";
    }
    return oa_delta({{"tool_calls", Json::array({fragment})}}).dump();
  };
  struct Case {
    const char* name;
    Provider provider;
    std::function<std::string(std::size_t)> event;
  };
  const Case cases[] = {
      {"content", Provider::OpenAI, [&](std::size_t) { return oa_delta({{"content", piece}}).dump(); }},
      {"reasoning", Provider::OpenRouter,
       [&](std::size_t) { return oa_delta({{"reasoning", piece}}).dump(); }},
      {"tool arguments", Provider::OpenAI, [&](std::size_t n) { return oa_call(n, piece); }},
      {"tool names", Provider::OpenAI,
       [&](std::size_t) {
         return oa_delta({{"tool_calls", Json::array({{{"index", 0}, {"function", {{"name", piece}}}}})}}).dump();
       }},
      {"signatures", Provider::Anthropic,
       [&](std::size_t n) {
         if (n == 0)
           return std::string(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})");
         return Json{{"type", "content_block_delta"}, {"index", 0},
                     {"delta", {{"type", "signature_delta"}, {"signature", piece}}}}.dump();
       }},
      {"citations", Provider::OpenRouter,
       [&](std::size_t) {
         return oa_delta({{"annotations", Json::array({{{"type", "url_citation"}, {"url", piece}}})}}).dump();
       }},
      {"all of them", Provider::OpenRouter,
       [&](std::size_t n) {
         if (n % 3 == 0) return oa_delta({{"content", piece}}).dump();
         if (n % 3 == 1) return oa_delta({{"reasoning", piece}}).dump();
         // The first tool fragment of this mix is event 2, so that one is passed on as number 0 to
         // get its id and name. Events 5, 8 and so on are continuations.
         return oa_call(n == 2 ? 0 : 1, piece);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the size check below could measure the file of the case before.
    std::filesystem::remove(root() / "partial.txt");
    EndlessSource source(c.event);
    auto r = read_event_stream(source, c.provider, "vendor/model", {ToolDef{"t", "", {}}}, options,
                               started_);
    EXPECT_EQ(stream_error_text(r), std::string(kReplyTooLarge));
    // With 100 bytes in each event the cap of 1000 is passed after about ten; 30 leaves room for
    // events that add little, such as the start of the thinking block.
    EXPECT_LT(source.served, 30U) << "ended soon after the cap";
    if (std::filesystem::exists(root() / "partial.txt")) EXPECT_LE(partial().size(), kCap);
  }
  {  // a reply of exactly the cap is whole
    std::deque<ScriptStep> steps;
    // 10 x 100 bytes is exactly the cap, which is still allowed; only going past it ends the
    // stream.
    for (int i = 0; i < 10; ++i) steps.push_back(sevent(oa_delta({{"content", piece}})));
    steps.push_back(sevent(oa_finish("stop")));
    steps.push_back(send_());
    auto r = run(Provider::OpenAI, std::move(steps));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->content.size(), kCap);
    EXPECT_EQ(partial(), r->content);
  }
  {  // content without end: the partial file holds what the cap let in
    EndlessSource source([&](std::size_t) { return oa_delta({{"content", piece}}).dump(); });
    auto r = read_event_stream(source, Provider::OpenAI, "vendor/model", {}, options, started_);
    EXPECT_EQ(stream_error_text(r), std::string(kReplyTooLarge));
    // The eleventh piece would make 1100 bytes. It is left out whole, so the file holds the first
    // ten and no part of the next.
    EXPECT_EQ(partial(), [&] {
      std::string ten;
      for (int i = 0; i < 10; ++i) ten += piece;
      return ten;
    }());
  }
}

// A call whose argument text is longer than the argument cap is never parsed: the reader gives it
// without arguments and with the text's length, from the event stream and from a whole reply.
TEST_F(StreamReadTest, ToolArgumentsPastTheirCapAreDroppedUnread) {
  // A deep text of that length: parsing it would be refused, so it shows it is never read.
  const std::string over = std::string(kMaxToolArgumentBytes + 1 - 2, '[') + "1]";
  // The text around the x's takes 8 bytes, 6 before and 2 after, so this is exactly as long as the
  // cap allows. With `over` one byte longer, the two calls sit on either side of the limit.
  const std::string fits = "{\"a\":\"" + std::string(kMaxToolArgumentBytes - 8, 'x') + "\"}";
  ASSERT_EQ(fits.size(), kMaxToolArgumentBytes);
  const auto call = [](int index, const char* id, const std::string& args) {
    return oa_delta({{"tool_calls", Json::array({{{"index", index}, {"id", id},
                                                  {"function", {{"name", "t"}, {"arguments", args}}}}})}});
  };
  auto r = run(Provider::OpenAI,
               {sevent(call(0, "big", over)), sevent(call(1, "fits", fits)),
                sevent(oa_finish("tool_calls")), send_()},
               {ToolDef{"t", "", {}}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->tool_calls.size(), 2U);
  EXPECT_EQ(r->tool_calls[0].omitted_bytes, over.size());
  EXPECT_TRUE(r->tool_calls[0].arguments.value().is_null());
  // An omitted length is set only for dropped arguments, so its absence tells a parsed call from a
  // dropped one.
  EXPECT_EQ(r->tool_calls[1].omitted_bytes, std::nullopt);
  EXPECT_EQ(r->tool_calls[1].arguments.value().dump(), fits);

  // The same two calls as a whole reply, where they sit under `message` instead of `delta`. Both
  // paths have to apply the same limit.
  const Json reply = {{"choices", Json::array({{{"message", {{"tool_calls", Json::array({
      {{"id", "big"}, {"function", {{"name", "t"}, {"arguments", over}}}},
      {{"id", "fits"}, {"function", {{"name", "t"}, {"arguments", fits}}}}})}}}}})}};
  const std::vector<ToolCall> hosted = parse_hosted_tool_calls(reply);
  ASSERT_EQ(hosted.size(), 2U);
  EXPECT_EQ(hosted[0].omitted_bytes, over.size());
  EXPECT_TRUE(hosted[0].arguments.value().is_null());
  EXPECT_EQ(hosted[1].arguments.value().dump(), fits);
}

TEST_F(StreamReadTest, StopAndPartialFile) {
  options.partial_path = root() / "partial.txt";
  options.cancel = std::make_shared<std::atomic<bool>>(true);
  {  // stopped before the first chunk: an empty partial file
    auto r = run(Provider::OpenAI, {sevent(oa_delta({{"content", "never"}}))});
    // A stop counts as success even with no content, unlike a stream that ends empty.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content, "");
    EXPECT_TRUE(std::filesystem::exists(root() / "partial.txt"));
    EXPECT_EQ(partial(), "");
  }
  options.cancel->store(false);
  {  // the file is rewritten only once 201 more bytes have come; a stop mid-reply keeps the text
    const Json call = Json{{"choices", Json::array({Json{{"delta", {{"tool_calls", Json::array({Json{{"index", 0}, {"id", "c"}, {"function", {{"name", "t"}, {"arguments", "{}"}}}}})}}}}})}};
    ScriptedSource source(*fake_, {sevent(oa_delta({{"content", std::string(200, 'a')}})),
                                   sevent(oa_delta({{"content", "b"}})),
                                   sevent(call), sevent(oa_delta({{"content", "c"}}))});
    int step = 0;
    source.on_step = [&] {
      ++step;
      const auto seen = std::filesystem::exists(root() / "partial.txt") ? partial().size() : 0;
      if (step == 2) {  // 200 bytes: not yet rewritten
        EXPECT_EQ(seen, 0u);
      }
      if (step == 3) {  // 201 bytes
        EXPECT_EQ(seen, 201u);
      }
      // The stop is set while the chunk with "c" is on its way. That chunk is still handled, so
      // the reply ends in "bc"; the flag is seen before the next wait.
      if (step == 4) options.cancel->store(true);
    };
    std::filesystem::remove(root() / "partial.txt");
    auto r = read_event_stream(source, Provider::OpenAI, "vendor/model", {ToolDef{"t", "", {}}}, options, started_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->content, std::string(200, 'a') + "bc");
    // A stopped reply gives up its tool calls, even this one, whose arguments "{}" were already
    // complete.
    EXPECT_TRUE(r->tool_calls.empty());
    // Only one byte came after the rewrite at 201, so this text is there thanks to the last write
    // made on the stop.
    EXPECT_EQ(partial(), r->content);
  }
}

// A full disk while the partial file is rewritten never ends the call; the last write at the
// end of the stream brings the file up to date.
TEST_F(StreamReadTest, AFailedPartialWriteNeverEndsTheCall) {
  options.partial_path = root() / "partial.txt";
  // The count starts over so that step 2 is counted from this stream's first file operation.
  failpoint::reset_steps();
  failpoint::arm_error_at_step(2, ENOSPC);  // the write step of the first rewrite
  // 250 bytes are enough to set off a rewrite at the first chunk, which is the one that hits the
  // error.
  ScriptedSource source(*fake_, {sevent(oa_delta({{"content", std::string(250, 'a')}})),
                                 sevent(oa_delta({{"content", "b"}})), send_()});
  std::uint64_t steps_after_first = 0;
  int step = 0;
  source.on_step = [&] {
    if (++step == 2) {
      steps_after_first = failpoint::steps_taken();
      // The failed attempt leaves no file behind, not even a partly written one.
      EXPECT_FALSE(std::filesystem::exists(root() / "partial.txt"));
    }
  };
  auto r = read_event_stream(source, Provider::OpenAI, "vendor/model", {}, options, started_);
  // Disarmed before the checks, since an ASSERT that leaves the test early would skip it.
  failpoint::disarm();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GE(steps_after_first, 2u);  // the rewrite was attempted and failed
  EXPECT_EQ(partial(), std::string(250, 'a') + "b");
}

// The partial file grows by the new text only while it holds what was written before; a file
// removed meanwhile (the cache emptied) gets the whole text again, not only what came since.
TEST_F(StreamReadTest, APartialFileRemovedMidReplyGetsTheWholeText) {
  options.partial_path = root() / "partial.txt";
  const std::string a(250, 'a');
  const std::string b(250, 'b');
  const std::string c(250, 'c');
  // Each piece is long enough to set off a write of its own, so the hook can look at the file
  // after each one.
  ScriptedSource source(*fake_, {sevent(oa_delta({{"content", a}})), sevent(oa_delta({{"content", b}})),
                                 sevent(oa_delta({{"content", c}})), send_()});
  int step = 0;
  source.on_step = [&] {
    ++step;
    if (step == 2) {
      EXPECT_EQ(partial(), a);
      std::filesystem::remove(root() / "partial.txt");
    }
    if (step == 3) {
      // Had the reader only added the new text, the file would hold just the b's here.
      EXPECT_EQ(partial(), a + b);
    }
  };
  auto r = read_event_stream(source, Provider::OpenAI, "vendor/model", {}, options, started_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(partial(), a + b + c);
}

// The partial-reply file of a turn bound to an account: once the generation moves on, neither
// the rewrites nor the last write of a stream that ends, fails or is stopped touch the file.
TEST_F(StreamReadTest, ThePartialFileIsNotWrittenOnceTheAccountChanged) {
  const std::string first(250, 'a');
  const struct {
    const char* name;
    ScriptStep last;
    bool stop;
  } cases[] = {
      {"the stream ends", send_(), false},
      {"the stream fails", ScriptStep{ScriptStep::Fail, "connection closed mid-body", 0ms}, false},
      {"the turn is stopped", ScriptStep{ScriptStep::Tick, {}, 0ms}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root() / "partial.txt");
    account_boundary::set_generation_for_testing(5);
    options.partial_path = root() / "partial.txt";
    // Binds the stream to generation 5, the current one, so writing is allowed until the hook
    // moves on to 6.
    options.account_generation = 5;
    options.cancel = std::make_shared<std::atomic<bool>>(false);
    ScriptedSource source(*fake_, {sevent(oa_delta({{"content", first}})),
                                   sevent(oa_delta({{"content", std::string(250, 'b')}})), c.last});
    int step = 0;
    source.on_step = [&] {
      if (++step != 2) return;
      EXPECT_EQ(partial(), first) << "written while the account was current";
      // The change comes before the 250 b's are handed over. They would normally set off a
      // rewrite, so both that write and the last one have to be held back.
      account_boundary::set_generation_for_testing(6);
      if (c.stop) options.cancel->store(true);
    };
    (void)read_event_stream(source, Provider::OpenAI, "vendor/model", {}, options, started_);
    EXPECT_EQ(partial(), first);
  }
}

}  // namespace
}  // namespace zorv::llm
