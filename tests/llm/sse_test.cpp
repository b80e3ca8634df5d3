#include "llm/sse.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "llm/llm_test_util.hpp"

namespace zorv::llm {
namespace {

using Json = nlohmann::json;

std::vector<std::string> sse_decode_split(std::string_view bytes, std::vector<std::size_t> cuts) {
  SseLineDecoder d;
  std::vector<std::string> lines;
  std::size_t at = 0;
  cuts.push_back(bytes.size());
  for (std::size_t cut : cuts) {
    auto got = d.push(bytes.substr(at, cut - at)).value();
    for (auto& l : got) lines.push_back(std::move(l));
    at = cut;
  }
  return lines;
}

TEST(SseLineDecoder, SameLinesForEverySplitPoint) {
  const std::string transcripts[] = {
      ": OPENROUTER PROCESSING\n\ndata: {\"a\":\"\xE2\x80\x94\xF0\x9F\x98\x80\"}\r\n\r\ndata: [DONE]\n\n",
      "event: message_start\ndata: {\"type\":\"ping\"}\n\n  data: x  \n\nunfinished",
      // Invalid and cut-off sequences beside whole ones, in every place a chunk can end.
      "data: a\xFF\xC3\n\ndata: \xF0\x9F\x98\ndata: \xC3\xA9\xE2\x80\x94\xED\xA0\x80z\n",
  };
  for (const auto& t : transcripts) {
    const auto whole = sse_decode_split(t, {});
    for (std::size_t i = 0; i <= t.size(); ++i) {
      for (std::size_t j = i; j <= t.size(); j += 3)
        ASSERT_EQ(sse_decode_split(t, {i, j}), whole) << "cuts " << i << "," << j;
    }
  }
  EXPECT_EQ(sse_decode_split(transcripts[1], {}),
            (std::vector<std::string>{"event: message_start", "data: {\"type\":\"ping\"}", "data: x"}));
}

TEST(SseLineDecoder, Utf8AcrossChunksAndInvalidBytes) {
  SseLineDecoder d;
  EXPECT_TRUE(d.push("a\xE2\x80")->empty());
  EXPECT_EQ(d.push("\x94" "b\n"), std::vector<std::string>{"a\xE2\x80\x94" "b"});
  EXPECT_EQ(d.push("x\xFFy\n"), std::vector<std::string>{"x\xEF\xBF\xBDy"});
  // A lead byte followed by a non-continuation is replaced at once, not held.
  EXPECT_EQ(d.push("p\xE2q\n"), std::vector<std::string>{"p\xEF\xBF\xBDq"});

  SseLineDecoder bytewise;
  const std::string input = "data: x\r\n\r\n";
  std::vector<std::string> got;
  for (std::size_t i = 0; i < input.size(); ++i) {
    auto lines = bytewise.push(input.substr(i, 1)).value();
    if (i < 8) {
      EXPECT_TRUE(lines.empty()) << i;
    }
    for (auto& l : lines) got.push_back(l);
  }
  EXPECT_EQ(got, std::vector<std::string>{"data: x"});
}

// A line is limited as the decoder holds it, finished or not, whatever the chunks; a longer
// one is an error at once rather than after its line feed.
TEST(SseLineDecoder, LinesLongerThanTheLimitEndTheStream) {
  constexpr std::size_t kCap = 64;
  const std::string at_cap = "data: " + std::string(kCap - 6, 'x');
  const std::string over = at_cap + "y";
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t piece;  // bytes per push
    bool fails;
  };
  const std::vector<Case> cases = {
      {"at the limit, one push", at_cap + "\n\n", 1000, false},
      {"at the limit, byte by byte", at_cap + "\n", 1, false},
      {"over, its line feed in the same push", over + "\ndata: next\n", 1000, true},
      {"over, no line feed yet", over, 1000, true},
      {"over, byte by byte", "data: a\n" + over, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SseLineDecoder d(kCap);
    std::vector<std::string> lines;
    std::optional<AppError> error;
    for (std::size_t at = 0; at < c.bytes.size() && !error; at += c.piece) {
      auto got = d.push(std::string_view(c.bytes).substr(at, c.piece));
      if (!got) error = got.error();
      else lines.insert(lines.end(), got->begin(), got->end());
    }
    if (!c.fails) {
      EXPECT_FALSE(error);
      EXPECT_EQ(lines, std::vector<std::string>{at_cap});
      continue;
    }
    ASSERT_TRUE(error);
    const auto* stream = error->get<app_error::Stream>();
    ASSERT_NE(stream, nullptr) << error->kind();
    EXPECT_EQ(stream->text, "event-stream line longer than the 64 bytes limit");
  }
  EXPECT_EQ(stream_line_too_long_text(kMaxStreamLineBytes),
            "event-stream line longer than the 16 MiB limit");
}

TEST(ParseSsePayload, Table) {
  struct Case {
    Provider provider;
    const char* event;
    std::optional<std::string> text, reasoning;
    std::optional<std::uint32_t> in, out;
  };
  const Case cases[] = {
      {Provider::Anthropic, R"({"type":"content_block_delta","delta":{"text":"hi"}})", "hi", {}, {}, {}},
      {Provider::Anthropic, R"({"type":"content_block_delta","delta":{"text":"hi","thinking":"t"},"usage":{"output_tokens":3}})", {}, "t", {}, {}},
      {Provider::Anthropic, R"({"type":"message_start","message":{"usage":{"input_tokens":12}}})", {}, {}, 12, {}},
      {Provider::Anthropic, R"({"type":"message_delta","usage":{"output_tokens":34}})", {}, {}, {}, 34},
      {Provider::Anthropic, R"({"type":"content_block_start","delta":{"text":"no"}})", {}, {}, {}, {}},
      {Provider::OpenAI, R"({"choices":[{"delta":{"content":"c","reasoning":"r"}}]})", "c", "r", {}, {}},
      {Provider::DeepSeek, R"({"choices":[{"delta":{"reasoning":null,"reasoning_content":"why"}}]})", {}, {}, {}, {}},
      {Provider::DeepSeek, R"({"choices":[{"delta":{"reasoning_content":"why"}}]})", {}, "why", {}, {}},
      {Provider::OpenAI, R"({"choices":[{"delta":{"content":null}}]})", {}, {}, {}, {}},
      {Provider::OpenAI, R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":7}})", {}, {}, 5, 7},
      {Provider::OpenAI, R"({"usage":{"prompt_tokens":-1,"completion_tokens":1.5}})", {}, {}, {}, {}},
      {Provider::OpenAI, R"({"choices":"x","usage":"y"})", {}, {}, {}, {}},
      {Provider::OpenRouter, R"({"choices":[{"delta":{"content":""}}]})", "", {}, {}, {}},
      // The text comes from a list of choices only; an Anthropic delta only from an object.
      {Provider::OpenAI, R"({"choices":{"0":{"delta":{"content":"c"}}}})", {}, {}, {}, {}},
      {Provider::Anthropic, R"({"type":"content_block_delta","delta":["text"]})", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto d = parse_sse_payload(c.provider, Json::parse(c.event));
    EXPECT_EQ(d.text, c.text) << c.event;
    EXPECT_EQ(d.reasoning, c.reasoning) << c.event;
    EXPECT_EQ(d.input_tokens, c.in) << c.event;
    EXPECT_EQ(d.output_tokens, c.out) << c.event;
  }
}

TEST(AccumulateCitations, Table) {
  struct Case {
    std::vector<const char*> events;
    const char* expected;
  };
  const Case cases[] = {
      {{R"({"choices":[{"delta":{"content":"x"}}]})"}, "null"},
      {{R"({"citations":["u1",7,"u2"]})"}, R"({"citations":["u1","u2"]})"},
      {{R"({"choices":[{"message":{"annotations":[1]},"delta":{"annotations":[2]},"annotations":[3]},{"delta":{"annotations":[4]}}],"annotations":[5]})"},
       R"({"annotations":[1,2,3,4,5]})"},
      {{R"({"annotations":[{"u":"a"}]})", R"({"annotations":[{"u":"a"}],"citations":["c"]})"},
       R"({"annotations":[{"u":"a"},{"u":"a"}],"citations":["c"]})"},
      {{R"({"citations":[7]})"}, "null"},
  };
  for (const auto& c : cases) {
    Json acc;
    for (const char* e : c.events) accumulate_citations(acc, Json::parse(e));
    EXPECT_EQ(acc, Json::parse(c.expected)) << c.events.front();
  }
}

TEST(ParseToolArgs, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {" \n\t", "{}"},
      {"", "{}"},
      {R"({"a": [1, 2, ], })", R"({"a":[1,2]})"},
      {R"({"a": "x,}"})", R"({"a":"x,}"})"},
      {"[1, 2}", "null"},
      {R"({"a": "x\"}", })", R"({"a":"x\"}"})"},
      {"[1,]", "[1]"},
      {"not json", "null"},
      {R"({"a": 1} x)", "null"},
      // Cut off mid-arguments: open strings, arrays and objects are closed.
      {R"({"a": 1)", R"({"a":1})"},
      {R"({"a": "unterminated)", R"({"a":"unterminated"})"},
      {R"({"a": [1, {"b": "x", "c": [true)", R"({"a":[1,{"b":"x","c":[true]}]})"},
      {R"({"a": 1, )", R"({"a":1})"},
      {R"({"a": [1, 2,)", R"({"a":[1,2]})"},
      {R"({"a": {)", R"({"a":{}})"},
      {"[\"x", R"(["x"])"},
      // What the cut left half written goes: a key, a missing value, half a literal.
      {R"({"a": 1, "b)", R"({"a":1})"},
      {R"({"a": 1, "b":)", R"({"a":1})"},
      {R"({"a": 1, "b": tru)", R"({"a":1})"},
      {R"({"a": "x\)", R"({"a":"x"})"},
      {R"({"a": "x\u00)", R"({"a":"x"})"},
      {R"({"a": "x\ud83d)", R"({"a":"x"})"},
      {R"({"a": "x\ud83d\ude)", R"({"a":"x"})"},
      {R"({"a": "\u00e9)", R"({"a":"\u00e9"})"},
      {R"({"a": "x\\)", R"({"a":"x\\"})"},
      {R"({"a": [1, 2}, "b": 3)", "null"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_tool_args(in), Json::parse(out)) << in;
}

TEST(ParseToolArgs, HostileCutTextStaysBounded) {
  // Nesting past the reader's limit, closed or not, is refused rather than built.
  EXPECT_TRUE(parse_tool_args(std::string(200000, '[')).is_null());
  EXPECT_TRUE(parse_tool_args(std::string(200000, '{')).is_null());
  std::string keys;
  for (int i = 0; i < 100; ++i) keys += R"({"a":)";
  Json nested = parse_tool_args(keys);
  for (int i = 0; i < 99; ++i) nested = nested.at("a");
  EXPECT_EQ(nested, Json::object());
  EXPECT_EQ(parse_tool_args("[\"" + std::string(1 << 20, '\\')).at(0).get_ref<const std::string&>().size(),
            std::size_t{1} << 19);
}

std::vector<ToolDef> sse_tools(std::initializer_list<const char*> names) {
  std::vector<ToolDef> out;
  for (const char* n : names) out.push_back(ToolDef{n, "", {}});
  return out;
}

Json sse_openai_fragment(Json element) {
  return Json{{"choices", Json::array({Json{{"delta", Json{{"tool_calls", Json::array({element})}}}}})}};
}

TEST(ToolCallAccumulator, OpenAiFragmentsByIndexAndId) {
  ToolCallAccumulator acc(sse_tools({"read_file", "write"}));
  EXPECT_EQ(acc.ingest(Provider::OpenAI, sse_openai_fragment({{"index", 0}, {"id", "a"}, {"function", {{"name", "read_"}, {"arguments", "{\"p\":"}}}})), 0u);
  EXPECT_EQ(acc.ingest(Provider::OpenAI, sse_openai_fragment({{"index", 0}, {"function", {{"name", "file"}, {"arguments", "1}"}}}})), 0u);
  EXPECT_EQ(acc.ingest(Provider::OpenAI, sse_openai_fragment({{"index", 1}, {"id", "b"}, {"function", {{"name", "write"}}}})), std::nullopt);
  for (int i = 0; i < 2; ++i)
    acc.ingest(Provider::OpenAI, sse_openai_fragment({{"index", 1}, {"function", {{"name", "write"}, {"arguments", "{}"}}}}));
  ASSERT_NE(acc.call_at(0), nullptr);
  EXPECT_EQ(acc.call_at(0)->arguments, "{\"p\":1}");
  auto calls = std::move(acc).finish();
  ASSERT_TRUE(calls) << calls.error().message();
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ((*calls)[0].id, "a");
  EXPECT_EQ((*calls)[0].name, "read_file");
  EXPECT_EQ((*calls)[0].arguments.value(), Json::parse(R"({"p":1})"));
  EXPECT_EQ((*calls)[1].name, "write");
  EXPECT_TRUE((*calls)[1].arguments.value().is_null());  // "{}{}" cannot be repaired
}

TEST(ToolCallAccumulator, FailuresTable) {
  struct Case {
    const char* name;
    Provider provider;
    std::vector<Json> events;
    std::optional<bool> completed;  // none: finish()
    std::optional<std::string> error;
  };
  const auto frag = sse_openai_fragment;
  const auto start = [](int index, const char* id) {
    return Json{{"type", "content_block_start"}, {"index", index},
                {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", "t"}}}};
  };
  const auto partial = [](int index, const char* piece) {
    return Json{{"type", "content_block_delta"}, {"index", index},
                {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}};
  };
  const std::string mixed(kToolCallsMixedUp), unfinished(kToolCallsUnfinished);
  const Case cases[] = {
      {"id a moved to index 1", Provider::OpenAI,
       {frag({{"index", 0}, {"id", "a"}, {"function", {{"name", "t"}}}}),
        frag({{"index", 1}, {"id", "b"}, {"function", {{"name", "t"}}}}),
        frag({{"index", 1}, {"id", "a"}})}, {}, mixed},
      {"no index: ids get 0 and 1", Provider::OpenAI,
       {frag({{"id", "a"}, {"function", {{"name", "t"}}}}), frag({{"id", "b"}, {"function", {{"name", "t"}}}})}, {}, {}},
      {"no id, no index, two open", Provider::OpenAI,
       {frag({{"id", "a"}, {"function", {{"name", "t"}}}}), frag({{"id", "b"}, {"function", {{"name", "t"}}}}),
        frag({{"function", {{"arguments", "{}"}}}})}, {}, mixed},
      {"negative index", Provider::OpenAI, {frag({{"index", -1}, {"id", "a"}})}, {}, mixed},
      {"missing name", Provider::OpenAI, {frag({{"index", 0}, {"id", "a"}})}, {}, mixed},
      {"duplicate id at two indexes via no-index", Provider::OpenAI,
       {frag({{"index", 0}, {"id", "a"}, {"function", {{"name", "t"}}}}),
        frag({{"index", 2}, {"function", {{"name", "t"}}}}), frag({{"index", 2}, {"id", "a"}})}, {}, mixed},
      {"anthropic start twice", Provider::Anthropic, {start(1, "a"), start(1, "b")}, {}, mixed},
      {"anthropic partial without start", Provider::Anthropic, {partial(0, "{}")}, {}, mixed},
      {"ended early with a call", Provider::Anthropic, {start(0, "a"), partial(0, "{}")}, false, unfinished},
      {"same stream with its end", Provider::Anthropic, {start(0, "a"), partial(0, "{}")}, true, {}},
      {"ended early without calls", Provider::OpenAI, {}, false, {}},
  };
  for (const auto& c : cases) {
    ToolCallAccumulator acc(sse_tools({"t"}));
    for (const auto& e : c.events) acc.ingest(c.provider, e);
    auto r = c.completed ? std::move(acc).finish_stream(*c.completed) : std::move(acc).finish();
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is<app_error::Stream>()) << c.name;
      EXPECT_EQ(r.error().get<app_error::Stream>()->text, *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    }
  }
  ToolCallAccumulator by_order(sse_tools({"t"}));
  by_order.ingest(Provider::OpenAI, frag({{"id", "a"}, {"function", {{"name", "t"}}}}));
  by_order.ingest(Provider::OpenAI, frag({{"id", "b"}, {"function", {{"name", "t"}}}}));
  EXPECT_EQ(by_order.call_at(1)->id, "b");
}

TEST(ToolCallAccumulator, UnknownNameIsJoinedAndAnthropicArguments) {
  ToolCallAccumulator acc({});
  for (int i = 0; i < 2; ++i)
    acc.ingest(Provider::OpenAI, sse_openai_fragment({{"index", 0}, {"id", "x"}, {"function", {{"name", "ab"}}}}));
  EXPECT_EQ(acc.call_at(0)->name, "abab");

  ToolCallAccumulator anth(sse_tools({"t"}));
  anth.ingest(Provider::Anthropic, Json::parse(R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"tu","name":"t"}})"));
  EXPECT_EQ(anth.ingest(Provider::Anthropic, Json::parse(R"({"type":"content_block_delta","index":2,"delta":{"partial_json":"{\"q\":"}})")), 2u);
  EXPECT_EQ(anth.ingest(Provider::Anthropic, Json::parse(R"({"type":"content_block_delta","index":0,"delta":{"text":"hi"}})")), std::nullopt);
  anth.ingest(Provider::Anthropic, Json::parse(R"({"type":"content_block_delta","index":2,"delta":{"partial_json":"[1,]}"}})"));
  auto calls = std::move(anth).finish_stream(true);
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ((*calls)[0].arguments.value(), Json::parse(R"({"q":[1]})"));
}

TEST(ThinkingBlockAccumulator, BlocksSignaturesAndRedacted) {
  ThinkingBlockAccumulator acc;
  const char* events[] = {
      R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"lost"}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"a"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"b"}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"ignored"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})",
      R"({"type":"content_block_stop","index":5})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking","data":"opaque"}})",
      R"({"type":"content_block_start","index":2,"content_block":{"type":"thinking"}})",
      R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"no index"}})",
  };
  for (const char* e : events) acc.ingest(Provider::Anthropic, Json::parse(e));
  acc.ingest(Provider::OpenAI, Json::parse(R"({"type":"content_block_start","content_block":{"type":"redacted_thinking"}})"));
  const auto blocks = std::move(acc).finish();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].thinking, "ab");
  EXPECT_EQ(blocks[0].signature, "sig");
  EXPECT_EQ(blocks[1].kind, ThinkingBlock::Kind::Redacted);
  EXPECT_EQ(blocks[1].data, "opaque");
  EXPECT_EQ(blocks[2].thinking, "");  // index 2 open; the delta without index targets 0
}

TEST(StreamEventReaders, ErrorsCompletionAndModel) {
  const std::pair<const char*, std::optional<std::string>> errors[] = {
      {R"({"error":null})", {}},
      {R"({"error":""})", {}},
      {R"({"error":{}})", {}},
      {R"({"error":false})", "provider stream error: provider returned an error"},
      {R"({"error":[]})", "provider stream error: provider returned an error"},
      {R"({"error":"boom"})", "provider stream error: boom"},
      {R"({"error":{"message":"over","code":502}})", "provider stream error: over"},
      {R"({"choices":[{"finish_reason":"error"}]})", "provider stream error: finish_reason=error"},
      {R"({"choices":[{"finish_reason":"stop"}]})", {}},
      // "/choices/0" as a pointer reads it: the member "0" of an object too.
      {R"({"choices":{"0":{"finish_reason":"error"}}})", "provider stream error: finish_reason=error"},
      {R"({"choices":[[{"finish_reason":"error"}]]})", {}},
  };
  for (const auto& [e, want] : errors) EXPECT_EQ(extract_stream_error(Json::parse(e)), want) << e;

  using C = StreamCompletion;
  const std::tuple<bool, const char*, std::optional<C>> verdicts[] = {
      {true, R"({"type":"message_stop"})", C::Complete},
      {true, R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})", C::Complete},
      {true, R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})", C::Incomplete},
      {true, R"({"type":"message_delta","delta":{"stop_reason":null}})", std::nullopt},
      {false, R"({"choices":[{"finish_reason":"tool_calls"}]})", C::Complete},
      {false, R"({"choices":[{"finish_reason":"length"}]})", C::Incomplete},
      {false, R"({"choices":[{"finish_reason":null}]})", std::nullopt},
      {false, R"({"type":"message_stop"})", std::nullopt},
      {false, R"({"choices":{"0":{"finish_reason":"stop"}}})", C::Complete},
  };
  for (const auto& [anth, e, want] : verdicts) EXPECT_EQ(tool_stream_completion(anth, Json::parse(e)), want) << e;

  const std::tuple<bool, Json, std::optional<std::string>> models[] = {
      {false, Json{{"model", " m "}}, " m "},
      {false, Json{{"model", "a\nb"}}, std::nullopt},
      {false, Json{{"model", "a\xC2\x85" "b"}}, std::nullopt},
      {false, Json{{"model", std::string(513, 'm')}}, std::nullopt},
      {false, Json{{"model", std::string(512, 'm')}}, std::string(512, 'm')},
      {false, Json{{"model", "   "}}, std::nullopt},
      {true, Json{{"type", "message_start"}, {"message", {{"model", "claude"}}}}, "claude"},
      {true, Json{{"type", "message_delta"}, {"model", "x"}}, std::nullopt},
  };
  for (const auto& [anth, e, want] : models) EXPECT_EQ(reported_response_model(anth, e), want) << e.dump();
}

class HostedFallbackTest : public test::LlmTest {};

TEST_F(HostedFallbackTest, Table) {
  settings({{"ai_provider", "fireworks"}});
  const std::string key = "fw_own";
  const std::tuple<AppError, std::string, bool> cases[] = {
      {AppError::network("down"), "  ", false},
      {AppError(app_error::Server{503}), key, true},
      {AppError(app_error::Server{404}), key, true},
      {AppError(app_error::Server{500}), key, false},
      {AppError::client(403, "x"), key, true},
      {AppError::client(422, "x"), key, true},
      {AppError::client(400, "set OPENROUTER_API_KEY"), key, true},
      {AppError::client(400, "set openrouter_api_key"), key, false},
      {AppError::network("down"), key, true},
      {AppError::config("anything"), key, true},
      {AppError(app_error::RateLimited{}), key, false},
      {AppError(app_error::EmptyResponse{}), key, false},
      {AppError(app_error::Stream{"FIREWORKS said no"}), key, true},
      {AppError::network("down"), "sk-or-unsaved", false},
  };
  for (const auto& [error, k, want] : cases)
    EXPECT_EQ(hosted_proxy_fallback(error, k), want) << error.message() << " / " << k;
}

TEST(ReplaceLongDashes, OnlyEmDashAndHorizontalBar) {
  EXPECT_EQ(replace_long_dashes("a\xE2\x80\x94" "b\xE2\x80\x95" "c\xE2\x80\x93" "d\xE2\x80\x92"),
            "a - b - c\xE2\x80\x93" "d\xE2\x80\x92");
  EXPECT_EQ(replace_long_dashes("\xE2\x80"), "\xE2\x80");
}

}  // namespace
}  // namespace zorv::llm
