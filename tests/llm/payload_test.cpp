#include "llm/payload.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat/model_catalogue.hpp"
#include "llm/images.hpp"

namespace zorv::llm {
namespace {

using Json = nlohmann::json;
using Messages = std::vector<Json>;

const Json kUser = {{"role", "user"}, {"content", "hi"}};
const Json kCallNoBlocks = {
    {"role", "assistant"},
    {"content", ""},
    {"tool_calls", {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "look"}, {"arguments", "{\"a\":1}"}}}}}}};
const std::vector<ToolDef> kTools = {
    {"look", "Looks.", types::FreeJson(Json{{"type", "object"}})}};

struct BodyCase {
  const char* name;
  Provider provider;
  const char* model;
  float temperature;
  Messages messages;
  bool tools;
  std::optional<std::string> effort;
  Json want;
};

Json openai(const char* model, Json extra, Json messages = Json::array({{{"role", "system"}, {"content", "sys"}}, kUser})) {
  Json b = {{"model", model},
            {"messages", std::move(messages)},
            {"stream", true},
            {"stream_options", {{"include_usage", true}}}};
  b.update(extra);
  return b;
}

Json anthropic(Json extra, Json messages = Json::array({kUser})) {
  Json b = {{"model", "claude-opus-4.8"}, {"system", "sys"}, {"messages", std::move(messages)}, {"stream", true}};
  b.update(extra);
  return b;
}

TEST(ChatPayload, BodiesPerProviderModelAndEffort) {
  const Json openai_tools = Json::array(
      {{{"type", "function"}, {"function", {{"name", "look"}, {"description", "Looks."}, {"parameters", {{"type", "object"}}}}}}});
  const Json anthropic_tools =
      Json::array({{{"name", "look"}, {"description", "Looks."}, {"input_schema", {{"type", "object"}}}}});
  const std::vector<BodyCase> cases = {
      {"anthropic medium thinking", Provider::Anthropic, "anthropic/claude-opus-4.8", 0.7F, {kUser}, true, "medium",
       anthropic({{"max_tokens", 12288}, {"thinking", {{"type", "enabled"}, {"budget_tokens", 4096}}}, {"tools", anthropic_tools}})},
      {"anthropic history without blocks keeps thinking off", Provider::Anthropic, "anthropic/claude-opus-4.8", 1.5F,
       {kUser, kCallNoBlocks}, false, "low",
       // No tools offered: the replayed call's tool is declared and calling it forbidden.
       anthropic({{"max_tokens", 8192}, {"temperature", 1.0},
                  {"tools", Json::array({{{"name", "look"}, {"description", ""}, {"input_schema", {{"type", "object"}}}}})},
                  {"tool_choice", {{"type", "none"}}}},
                 Json::array({kUser, {{"role", "assistant"}, {"content", {{{"type", "tool_use"}, {"id", "c1"}, {"name", "look"}, {"input", {{"a", 1}}}}}}}}))},
      {"anthropic no effort", Provider::Anthropic, "anthropic/claude-opus-4.8", 0.7F, {kUser}, false, std::nullopt,
       anthropic({{"max_tokens", 8192}, {"temperature", 0.7}})},
      {"anthropic High is not an effort", Provider::Anthropic, "anthropic/claude-opus-4.8", 0.2F, {kUser}, false, "High",
       anthropic({{"max_tokens", 8192}, {"temperature", 0.2}})},
      {"anthropic high with spaces", Provider::Anthropic, "anthropic/claude-opus-4.8", 0.2F, {kUser}, false, " high ",
       anthropic({{"max_tokens", 16384}, {"thinking", {{"type", "enabled"}, {"budget_tokens", 8192}}}})},
      {"openrouter anthropic model capped", Provider::OpenRouter, "anthropic/claude-opus-4.8", 1.5F, {kUser}, true, std::nullopt,
       openai("anthropic/claude-opus-4.8", {{"temperature", 1.0}, {"tools", openai_tools}})},
      {"openrouter gpt-5 not capped", Provider::OpenRouter, "openai/gpt-5.6-sol", 1.5F, {kUser}, false, std::nullopt,
       openai("openai/gpt-5.6-sol", {{"temperature", 1.5}})},
      {"openrouter dorez: no temperature, effort", Provider::OpenRouter, "openai/gpt-6-dorez:online", 0.7F, {kUser}, false, "low",
       openai("openai/gpt-6-dorez:online", {{"reasoning", {{"enabled", true}, {"effort", "low"}}}})},
      {"openrouter glm 5.3 defaults to low", Provider::OpenRouter, "zhipu/glm-5.3", 0.5F, {kUser}, false, std::nullopt,
       openai("z-ai/glm-5.3", {{"temperature", 0.5}, {"reasoning", {{"enabled", true}, {"effort", "low"}}}})},
      {"openrouter glm 5.3 medium goes as high", Provider::OpenRouter, "zhipu/glm-5.3", 0.5F, {kUser}, false, "medium",
       openai("z-ai/glm-5.3", {{"temperature", 0.5}, {"reasoning", {{"enabled", true}, {"effort", "high"}}}})},
      {"openrouter reasoning model outside the families", Provider::OpenRouter, "deepseek/deepseek-v4.1-flash", 0.5F, {kUser}, false, "high",
       openai("deepseek/deepseek-v4.1-flash", {{"temperature", 0.5}, {"reasoning", {{"enabled", true}}}})},
      {"openai effort field", Provider::OpenAI, "openai/gpt-5.6-sol", 0.5F, {kUser}, false, "low",
       openai("gpt-5.6-sol", {{"temperature", 0.5}, {"reasoning_effort", "low"}})},
      {"xai effort field", Provider::XAi, "xai/grok-4.6", 0.5F, {kUser}, false, "low",
       openai("grok-4.6", {{"temperature", 0.5}, {"reasoning_effort", "low"}})},
      {"deepseek sends no reasoning field", Provider::DeepSeek, "deepseek/deepseek-v4.1-flash", 0.5F, {kUser}, false, "high",
       openai("deepseek-v4.1-flash", {{"temperature", 0.5}})},
      {"effort on a model without reasoning", Provider::OpenAI, "openai/gpt-4o", 0.5F, {kUser}, false, "high",
       openai("gpt-4o", {{"temperature", 0.5}})},
  };
  for (const auto& c : cases) {
    const Json body = build_chat_payload_full(c.provider, c.model, "sys", c.temperature, c.messages,
                                              c.tools ? kTools : std::vector<ToolDef>{}, c.effort);
    EXPECT_EQ(body.dump(), c.want.dump()) << c.name;
  }
}

TEST(ChatPayload, EmptySystemAndMessageConversionInTheOpenAiStyle) {
  const Messages messages = {
      {{"role", "tool"}, {"tool_call_id", "c1"}, {"is_error", true}},
      {{"role", "tool"}, {"content", "r"}},
      {{"role", "assistant"}, {"tool_calls", nullptr}, {"thinking_blocks", {{{"type", "thinking"}}}}, {"x", 1}},
      {{"role", 7}, {"content", {1, 2}}, {"extra", true}},
  };
  const Json body = build_chat_payload_full(Provider::Mistral, "mistral/large", "", 0.25F, messages, {}, std::nullopt);
  const Json want = openai("large", {{"temperature", 0.25}},
                           Json::array({{{"role", "system"}, {"content", ""}},
                                        // Mistral's call ids are nine letters and digits.
                                        {{"role", "tool"}, {"tool_call_id", "z00000000"}, {"content", ""}},
                                        {{"role", "tool"}, {"tool_call_id", nullptr}, {"content", "r"}},
                                        {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", nullptr}},
                                        messages[3]}));
  EXPECT_EQ(body.dump(), want.dump());
  const Json anthropic_body =
      build_chat_payload_full(Provider::Anthropic, "anthropic/claude-opus-4.8", "", 0.25F, {}, {}, std::nullopt);
  EXPECT_EQ(anthropic_body["system"], "");
  EXPECT_EQ(anthropic_body["messages"], Json::array());
}

TEST(ChatPayload, ThinkingBlocksSerialise) {
  ThinkingBlock thinking{ThinkingBlock::Kind::Thinking, "t", "s", ""};
  ThinkingBlock redacted{ThinkingBlock::Kind::Redacted, "", "", "opaque"};
  EXPECT_EQ(thinking_blocks_json({thinking, redacted}).dump(),
            R"([{"signature":"s","thinking":"t","type":"thinking"},{"data":"opaque","type":"redacted_thinking"}])");
}

// A conversation's request bodies built round after round with one cache are the bodies built
// whole, byte for byte: as the history grows, when a message in it changes (a collapsed tool
// result, a number that only changes its type), when its head is dropped, and when the system
// prompt, the provider, the model (images gated) or the offered tools change between calls.
TEST(ChatPayload, BodiesBuiltWithACacheAreTheWholeBodies) {
  const Json image = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}};
  const Json blocks = {{{"type", "thinking"}, {"thinking", "t"}, {"signature", "s"}}};
  auto calls = [](const char* id, const char* name) {
    return Json{{"role", "assistant"}, {"content", "on it"},
                {"tool_calls", {{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", "{\"n\":1}"}}}}}}};
  };
  auto result = [](const char* id, const char* content) {
    return Json{{"role", "tool"}, {"tool_call_id", id}, {"content", content}};
  };
  Messages m = {{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "see"}}, image}}}};
  std::vector<Messages> rounds = {m};
  m.push_back(calls("a", "look"));
  m.push_back(result("a", "ra"));
  rounds.push_back(m);
  Json with_blocks = calls("b", "pin");
  with_blocks["thinking_blocks"] = blocks;
  m.push_back(with_blocks);
  m.push_back(result("b", "rb"));
  m.push_back(result("c", "rc"));
  rounds.push_back(m);
  m[2]["content"] = "[collapsed ra]";
  m.push_back({{"role", "user"}, {"content", "next"}, {"n", 1}});
  rounds.push_back(m);
  m.back()["n"] = 1.0;
  rounds.push_back(m);
  m.back()["n"] = -0.0;
  rounds.push_back(m);
  m.back()["n"] = 0.0;
  m.push_back(calls("d", "look"));
  m.push_back(nullptr);
  rounds.push_back(m);
  m.erase(m.begin(), m.begin() + 3);
  rounds.push_back(m);
  rounds.push_back({});

  struct Call {
    Provider provider;
    const char* model;
    bool tools;
    std::optional<std::string> effort;
  };
  const std::vector<Call> calls_made = {
      {Provider::Anthropic, "anthropic/claude-opus-4.8", true, "high"},
      {Provider::Anthropic, "anthropic/claude-opus-4.8", false, "high"},
      {Provider::Anthropic, "anthropic/claude-opus-4.8", false, std::nullopt},
      {Provider::OpenAI, "openai/gpt-5.6-sol", true, "low"},
      {Provider::DeepSeek, "deepseek/deepseek-v4.1-flash", false, std::nullopt},
      {Provider::Mistral, "mistral/large", true, std::nullopt},
  };
  // One cache per run of calls, one for the whole table: the provider changes under it as well.
  MessageCache shared;
  for (const Call& c : calls_made) {
    SCOPED_TRACE(std::string(c.provider.name()) + " " + c.model + (c.tools ? " with tools" : ""));
    MessageCache cache;
    for (std::size_t r = 0; r < rounds.size(); ++r) {
      const std::vector<ToolDef> tools = c.tools ? kTools : std::vector<ToolDef>{};
      const std::string system = r % 3 == 2 ? "a \"new\" prompt\n" : "sys";
      const std::string want =
          build_chat_payload_full(c.provider, c.model, system, 0.5F, rounds[r], tools, c.effort).dump();
      EXPECT_EQ(chat_body_text(c.provider, c.model, system, 0.5F, rounds[r], tools, c.effort, &cache), want)
          << "round " << r;
      EXPECT_EQ(chat_body_text(c.provider, c.model, system, 0.5F, rounds[r], tools, c.effort, &shared), want)
          << "round " << r << ", shared cache";
      EXPECT_EQ(chat_body_text(c.provider, c.model, system, 0.5F, rounds[r], tools, c.effort, nullptr), want)
          << "round " << r << ", no cache";
    }
  }
}

struct ConversionCase {
  const char* name;
  Messages in;
  Json want;
};

// A tool call; nullptr leaves the id, the name or the arguments out.
Json tool_call(const char* id, const char* name, Json arguments) {
  Json call = {{"type", "function"}, {"function", Json::object()}};
  if (id) call["id"] = id;
  if (name) call["function"]["name"] = name;
  if (!arguments.is_null()) call["function"]["arguments"] = arguments;
  return call;
}

TEST(AnthropicMessages, ConversionTable) {
  const Json png = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBOR"}}}};
  const Json web = {{"type", "image_url"}, {"image_url", {{"url", "https://x.test/a.png"}}}};
  const Json thinking = {{"type", "thinking"}, {"thinking", "t"}, {"signature", "s"}};
  const Json redacted = {{"type", "redacted_thinking"}, {"data", "d"}};
  auto use = [](const char* id, const char* name, Json input) {
    return Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
  };
  auto result = [](const char* id, const char* content, bool error) {
    return Json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}, {"is_error", error}};
  };
  const std::vector<ConversionCase> cases = {
      {"empty", {}, Json::array()},
      {"one user string", {kUser}, Json::array({kUser})},
      {"tool results gathered before the next message",
       {kUser,
        {{"role", "assistant"}, {"tool_calls", {tool_call("a", "f", "{}"), tool_call("b", "g", " ")}}},
        {{"role", "tool"}, {"tool_call_id", "a"}, {"content", "ra"}},
        {{"role", "tool"}, {"tool_call_id", "b"}, {"content", "rb"}, {"is_error", true}},
        {{"role", "user"}, {"content", "next"}}},
       Json::array({kUser,
                    {{"role", "assistant"}, {"content", {use("a", "f", Json::object()), use("b", "g", Json::object())}}},
                    {{"role", "user"}, {"content", {result("a", "ra", false), result("b", "rb", true)}}},
                    {{"role", "user"}, {"content", "next"}}})},
      {"trailing tool messages flushed",
       {{{"role", "tool"}, {"content", {{{"type", "text"}}}}, {"is_error", "yes"}}},
       Json::array({{{"role", "user"}, {"content", {result("", "", false)}}}})},
      {"blocks, text, then calls",
       {{{"role", "assistant"}, {"content", "Let me look."}, {"thinking_blocks", {thinking, redacted}},
         {"tool_calls", {tool_call("a", "f", "{\"q\":1}")}}}},
       Json::array({{{"role", "assistant"},
                     {"content", {thinking, redacted, {{"type", "text"}, {"text", "Let me look."}}, use("a", "f", {{"q", 1}})}}}})},
      {"arguments that are not an object go as an empty object",
       {{{"role", "assistant"},
         {"tool_calls", {tool_call("a", "f", "not json"), tool_call("b", "g", "[1,2]"), tool_call("c", "h", "null"),
                         tool_call(nullptr, nullptr, nullptr)}}}},
       Json::array({{{"role", "assistant"},
                     {"content", {use("a", "f", Json::object()), use("b", "g", Json::object()), use("c", "h", Json::object()),
                                  {{"type", "tool_use"}, {"id", ""}, {"name", ""}, {"input", Json::object()}}}}}})},
      {"images: base64 kept, web dropped",
       {{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "see"}}, png, web, {{"type", "other"}}, {{"type", "text"}}}}}},
       Json::array({{{"role", "user"},
                     {"content", {{{"type", "text"}, {"text", "see"}},
                                  {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBOR"}}}},
                                  {{"type", "text"}, {"text", nullptr}}}}}})},
      {"only a web image", {{{"role", "user"}, {"content", {web}}}}, Json::array({{{"role", "user"}, {"content", Json::array()}}})},
      {"data URL without base64 and an empty media type",
       {{{"role", "user"}, {"content", {{{"type", "image_url"}, {"image_url", {{"url", "data:,abc"}}}},
                                         {{"type", "image_url"}, {"image_url", {{"url", "data:;base64,QQ"}}}}}}}},
       Json::array({{{"role", "user"},
                     {"content", {{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", ""}, {"data", "QQ"}}}}}}}})},
      {"null tool_calls and no text", {{{"role", "assistant"}, {"tool_calls", nullptr}}},
       Json::array({{{"role", "assistant"}, {"content", Json::array()}}})},
      {"no string role is a user; missing content is empty",
       {{{"role", 3}, {"content", "x"}}, {{"role", "assistant"}}, {{"role", "system"}, {"content", 5}}},
       Json::array({{{"role", "user"}, {"content", "x"}}, {{"role", "assistant"}, {"content", ""}}, {{"role", "system"}, {"content", 5}}})},
  };
  for (const auto& c : cases) {
    const std::vector<Json> out = to_anthropic_messages(c.in);
    EXPECT_EQ(Json(out).dump(), c.want.dump()) << c.name;
  }
}

TEST(ImageGate, WhichModelsTakeImages) {
  for (const char* m : {"anthropic/x", "openai/gpt-5.6-sol", "openai/gpt-6-dorez:online", "meta/muse-spark-1.3",
                        "zhipu/glm-5.3-flash-next", "xai/grok-4.6", "moonshot/kimi-k3"})
    EXPECT_TRUE(model_supports_images(m)) << m;
  for (const char* m : {"openai/gpt-6-dorez-pro-max", "deepseek/deepseek-v4.1-flash", "x-ai/grok-4.6", "z-ai/glm-5.3-flash",
                        "zhipu/glm-5.3", "xai/grok-3", "gpt-5", "Anthropic/x", "openai/gpt-4o"})
    EXPECT_FALSE(model_supports_images(m)) << m;
}

// Every model the picker offers, and whether it is sent images: the rows must stay in step with
// the shipped catalogue, so a model added there without a decision here fails this test.
TEST(ImageGate, EveryCatalogueModelIsDecided) {
  const std::map<std::string, bool> sees = {
      {"anthropic/claude-fable-5.1", true},    {"anthropic/claude-fable-5", true},
      {"anthropic/claude-opus-5", true},       {"anthropic/claude-sonnet-5", true},
      {"anthropic/claude-opus-4.8", true},     {"anthropic/claude-opus-4.7", true},
      {"anthropic/claude-sonnet-4.6", true},   {"openai/gpt-6-dorez-pro", true},
      {"openai/gpt-6-dorez", true},            {"openai/gpt-5.6-sol-pro", true},
      {"openai/gpt-5.6-terra-pro", true},      {"openai/gpt-5.6-luna-pro", true},
      {"openai/gpt-5.6-sol", true},            {"openai/gpt-5.6-terra", true},
      {"openai/gpt-5.6-luna", true},           {"zhipu/glm-5.3", false},
      {"zhipu/glm-5.3-flash", true},           {"google/gemini-3.1-pro-preview", true},
      {"google/gemini-3.8-flash", true},       {"google/gemini-3.7-flash", true},
      {"google/gemini-3.5-flash-lite", true},  {"deepseek/deepseek-v4.1-flash", false},
      {"qwen/qwen3.8-2.4t-a95b", false},       {"meta/muse-spark-1.3", true},
      {"meta/muse-glimmer-30b", true},         {"moonshot/kimi-k3", true},
      {"moonshot/kimi-k2.7-code", true},       {"moonshot/kimi-k2.6", true},
      {"xai/grok-4.6", true},                  {"xai/grok-4.5", true},
  };
  const Json image = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}};
  const std::vector<Json> messages = {{{"role", "user"}, {"content", Json::array({image})}}};
  const auto rows = chat::models();
  EXPECT_EQ(rows.size(), sees.size());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const auto decided = sees.find(row.id);
    ASSERT_NE(decided, sees.end()) << "a catalogue model without a decision on images";
    EXPECT_EQ(model_supports_images(row.id), decided->second);
    EXPECT_EQ(model_supports_images(row.id + ":online"), decided->second);
    const auto gated = gate_images_for_model(row.id, messages);
    EXPECT_EQ(gated.has_value(), !decided->second) << "images sent only to the models that see them";
    if (gated) EXPECT_EQ((*gated)[0]["content"][0]["type"], "text");
  }
}

TEST(ImageGate, TextOnlyModelsGetANoteInPlaceOfImages) {
  const Json image = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}};
  const Json text = {{"type", "text"}, {"text", "look"}};
  const std::string note2 = "[2 image(s) not sent: the routed model cannot process images. Describe what you need seen, or suggest switching to a vision-capable model.]";
  const Messages messages = {
      {{"role", "user"}, {"content", "data:image/png;base64,AA"}},
      {{"role", "assistant"}, {"content", {text}}},
      {{"role", "user"}, {"content", {text, image, {{"kind", "x"}}, image}}, {"name", "n"}},
      {{"role", "user"}, {"content", {image}}},
  };
  EXPECT_FALSE(gate_images_for_model("anthropic/claude-opus-4.8", messages)) << "passes untouched";
  EXPECT_FALSE(gate_images_for_model("deepseek/deepseek-v4.1-flash", {messages[0], messages[1]})) << "no image parts";
  EXPECT_FALSE(gate_images_for_model("deepseek/deepseek-v4.1-flash", {}));
  const auto gated = gate_images_for_model("deepseek/deepseek-v4.1-flash", messages);
  ASSERT_TRUE(gated);
  const Json want = Json::array(
      {messages[0], messages[1],
       {{"role", "user"}, {"name", "n"}, {"content", {text, {{"kind", "x"}}, {{"type", "text"}, {"text", note2}}}}},
       {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "[1 image(s) not sent: the routed model cannot process images. Describe what you need seen, or suggest switching to a vision-capable model.]"}}}}}});
  EXPECT_EQ(Json(*gated).dump(), want.dump());

  // The body of a text-only model carries the degraded list; the caller's list is unchanged.
  const Json body = build_chat_payload_full(Provider::DeepSeek, "deepseek/deepseek-v4.1-flash", "", 0.5F, messages, {}, std::nullopt);
  EXPECT_EQ(body["messages"][3], want[2]);
  EXPECT_EQ(messages[2]["content"].size(), 4u);
}

}  // namespace
}  // namespace zorv::llm
