// Request bodies that replay tool exchanges the model did not make itself (guidance pairs, calls
// of another provider): Mistral's nine-character call ids and Anthropic's rule that tool blocks
// need declared tools.
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/payload.hpp"
#include "llm/provider.hpp"

namespace zorv::llm {
namespace {

using Json = nlohmann::json;

Json call_of(const std::string& id, const std::string& name) {
  return {{"role", "assistant"},
          {"content", nullptr},
          {"tool_calls", Json::array({{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", "{}"}}}}})}};
}
Json result_of(const std::string& id) {
  return {{"role", "tool"}, {"tool_call_id", id}, {"content", "done"}, {"is_error", false}};
}

const std::vector<Json> kReplayed = {
    {{"role", "user"}, {"content", "hi"}},
    call_of("zorv_guidance_summary_0", "zorv-tasks__guidance"), result_of("zorv_guidance_summary_0"),
    call_of("AbC123xyz", "read_file"),                          result_of("AbC123xyz"),
    call_of("z00000000", "read_file"),                          result_of("z00000000"),
    call_of("zorv_hook_3", "zorv_hooks__guidance"),             result_of("zorv_hook_3"),
    {{"role", "user"}, {"content", "go on"}},
};

TEST(ReplayedExchanges, MistralGetsNineCharacterIdsPairedUp) {
  const std::vector<Json> stored = kReplayed;
  const Json body = build_chat_payload_full(Provider::Mistral, "mistral/large", "sys", 0.5F, kReplayed, {}, std::nullopt);
  EXPECT_EQ(kReplayed, stored) << "the caller's messages keep their ids";
  const std::regex pattern("^[A-Za-z0-9]{9}$");
  std::vector<std::string> call_ids, result_ids;
  for (const Json& m : body["messages"]) {
    if (m.contains("tool_calls")) call_ids.push_back(m["tool_calls"][0]["id"]);
    if (m.contains("tool_call_id")) result_ids.push_back(m["tool_call_id"]);
  }
  ASSERT_EQ(call_ids.size(), 4U);
  EXPECT_EQ(call_ids, result_ids);
  for (const auto& id : call_ids) EXPECT_TRUE(std::regex_match(id, pattern)) << id;
  EXPECT_EQ(std::set<std::string>(call_ids.begin(), call_ids.end()).size(), 4U) << "distinct";
  EXPECT_EQ(call_ids[1], "AbC123xyz") << "valid ids are kept";
  EXPECT_EQ(call_ids[2], "z00000000");

  const Json other = build_chat_payload_full(Provider::OpenAI, "openai/gpt-5.6-sol", "sys", 0.5F, kReplayed, {}, std::nullopt);
  EXPECT_EQ(other["messages"][3]["tool_call_id"], "zorv_guidance_summary_0") << "other providers unchanged";
}

TEST(ReplayedExchanges, AnthropicDeclaresTheToolsItReplaysWhenOfferedNone) {
  const Json body = build_chat_payload_full(Provider::Anthropic, "anthropic/claude-opus-4.8", "sys", 0.5F, kReplayed, {}, std::nullopt);
  ASSERT_TRUE(body.contains("tools"));
  std::vector<std::string> names;
  for (const Json& t : body["tools"]) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["input_schema"], (Json{{"type", "object"}}));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"zorv-tasks__guidance", "read_file", "zorv_hooks__guidance"}));
  EXPECT_EQ(body["tool_choice"], (Json{{"type", "none"}}));

  const std::vector<ToolDef> offered = {ToolDef{"write", "w", {}}};
  const Json with_tools = build_chat_payload_full(Provider::Anthropic, "anthropic/claude-opus-4.8", "sys", 0.5F, kReplayed, offered, std::nullopt);
  EXPECT_EQ(with_tools["tools"].size(), 1U) << "offered tools are sent as they are";
  EXPECT_FALSE(with_tools.contains("tool_choice"));

  const std::vector<Json> plain = {{{"role", "user"}, {"content", "hi"}}};
  const Json none = build_chat_payload_full(Provider::Anthropic, "anthropic/claude-opus-4.8", "sys", 0.5F, plain, {}, std::nullopt);
  EXPECT_FALSE(none.contains("tools"));
  EXPECT_FALSE(none.contains("tool_choice"));
}

}  // namespace
}  // namespace zorv::llm
