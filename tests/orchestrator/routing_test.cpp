#include "orchestrator/routing.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "first_party_mcp/tables.hpp"
#include "orchestrator/orchestrator.hpp"

namespace zorv::orchestrator {
namespace {

using Json = nlohmann::json;
using llm::Provider;

std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " w" : "w") + std::to_string(i);
  return s;
}

TEST(HeavyDirectionTest, PhrasesAndWordCount) {
  const struct {
    std::string message;
    bool heavy;
  } cases[] = {
      {"Build me a CAMPAIGN", true},
      {"art-direct the shoot", true},
      {"Describe this MOODBOARD", true},
      {"fix the typo", false},
      {"ÉCRIS UNE STRATEGY", true},
      {"\u0130MPLEMENT IT", false},  // full lower-casing: "i\u0307mplement"
      {"\u0130STANBUL CAMPA\u0130GN", false},
      {"\u0130STANBUL CAMPAIGN", true},
      {words(40), true},
      {words(39), false},
      // Runs of non-white-space count as words, whatever separates them.
      {words(39) + "\u3000w", true},
      {words(39) + " \t\n ", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Orchestrator::is_heavy_direction(c.message), c.heavy) << c.message;
}

TEST(RouteModelTest, Table) {
  const Json chat_luna = {{"chat", "openai/gpt-5.6-luna"}};
  const Json chat_empty = {{"chat", ""}, {"expand", "x/y"}};
  const Json chat_number = {{"chat", 5}};
  const Json not_object = Json::array({"openai/gpt-5.6-luna"});
  const struct {
    const char* label;
    Provider provider;
    std::string message;
    bool images;
    std::optional<std::string> choice;
    const Json* per_task;
    std::string model;
    std::string reason;
  } cases[] = {
      {"user choice wins unchanged", Provider::Mistral, "compile this", true,
       "anthropic/claude-opus-4.8", &chat_luna, "anthropic/claude-opus-4.8", "user-selected"},
      {"an empty choice is a choice", Provider::OpenRouter, "hi", false, "", nullptr, "",
       "user-selected"},
      {"expand keywords before the heavy test", Provider::Anthropic, "Describe this moodboard",
       false, std::nullopt, nullptr, "anthropic/claude-sonnet-4.6", "expansion: fast hosted model"},
      {"export is compile", Provider::Anthropic, "Export the deck as PDF", false, std::nullopt,
       nullptr, "anthropic/claude-opus-4.8", "compilation: strongest hosted model"},
      {"rewrite all holds 'write a'", Provider::Anthropic, "Rewrite all captions", false,
       std::nullopt, nullptr, "anthropic/claude-sonnet-4.6", "expansion: fast hosted model"},
      {"images beat keywords", Provider::Google, "compile this", true, std::nullopt, nullptr,
       "google/gemini-3.7-flash", "image analysis: vision lane"},
      {"per-task entry for the intent", Provider::Anthropic, "What time is it?", false,
       std::nullopt, &chat_luna, "openai/gpt-5.6-luna", "your default for chat tasks"},
      {"empty per-task entry is ignored", Provider::Anthropic, "What time is it?", false,
       std::nullopt, &chat_empty, "anthropic/claude-sonnet-4.6",
       "quick answer: using the fast expert"},
      {"per-task entry that is not a string", Provider::Anthropic, "What time is it?", false,
       std::nullopt, &chat_number, "anthropic/claude-sonnet-4.6",
       "quick answer: using the fast expert"},
      {"per-task map that is not an object", Provider::Anthropic, "What time is it?", false,
       std::nullopt, &not_object, "anthropic/claude-sonnet-4.6",
       "quick answer: using the fast expert"},
      {"40 words are heavy", Provider::OpenAI, words(40), false, std::nullopt, nullptr,
       "openai/gpt-5.6-sol", "in-depth work: strongest hosted expert"},
      {"39 words are not", Provider::OpenAI, words(39), false, std::nullopt, nullptr,
       "openai/gpt-5.6-luna", "quick answer: using the fast expert"},
      // Full Unicode lower-casing: U+0130 becomes "i" and a combining dot above, so the word
      // is not "describe" (one-to-one mapping would make it so).
      {"full lower-casing keeps the dot of U+0130", Provider::Anthropic, "DESCR\u0130BE IT",
       false, std::nullopt, nullptr, "anthropic/claude-sonnet-4.6",
       "quick answer: using the fast expert"},
      {"full lower-casing of a keyword", Provider::Anthropic, "EXPORT \u0130STANBUL", false,
       std::nullopt, nullptr, "anthropic/claude-opus-4.8", "compilation: strongest hosted model"},
      {"openrouter takes the first candidate", Provider::OpenRouter, "compile a schema", false,
       std::nullopt, nullptr, "deepseek/deepseek-v4.1-flash",
       "compilation: strongest hosted model"},
      {"fireworks vision skips what it does not host", Provider::Fireworks, "look", true,
       std::nullopt, nullptr, "qwen/qwen3.8-2.4t-a95b", "image analysis: vision lane"},
      {"deepseek picks from the candidates", Provider::DeepSeek, "hi", true, std::nullopt, nullptr,
       "deepseek/deepseek-v4.1-flash", "image analysis: vision lane"},
      {"zhipu strongest", Provider::Zhipu, "plan the campaign", false, std::nullopt, nullptr,
       "zhipu/glm-5.3", "in-depth work: strongest hosted expert"},
  };
  for (const auto& c : cases) {
    const auto [model, reason] =
        Orchestrator::route_model(c.message, c.images, c.choice, c.per_task, c.provider);
    EXPECT_EQ(model, c.model) << c.label;
    EXPECT_EQ(reason, c.reason) << c.label;
  }
}

TEST(RouteModelTest, FirstAllowedExpert) {
  const std::vector<std::string_view> zhipu_only = {"zhipu/glm-5.3", "moonshot/kimi-k3"};
  EXPECT_EQ(Orchestrator::first_allowed_expert(Provider::Fireworks, kVisionCandidates),
            "qwen/qwen3.8-2.4t-a95b");
  EXPECT_EQ(Orchestrator::first_allowed_expert(Provider::Moonshot, zhipu_only),
            "moonshot/kimi-k3");
  // Nothing hosted: the last resort, whatever the provider.
  EXPECT_EQ(Orchestrator::first_allowed_expert(Provider::Anthropic, kVisionCandidates),
            "deepseek/deepseek-v4.1-flash");
  EXPECT_EQ(Orchestrator::first_allowed_expert(Provider::Fireworks, zhipu_only),
            "deepseek/deepseek-v4.1-flash");
  EXPECT_EQ(Orchestrator::first_allowed_expert(Provider::Mistral, {}),
            "deepseek/deepseek-v4.1-flash");
}

TEST(FallbackChainTest, Table) {
  using Chain = std::vector<std::string>;
  const struct {
    Provider provider;
    std::string primary;
    Chain chain;
  } cases[] = {
      {Provider::Zhipu, "zhipu/glm-5.3", {"zhipu/glm-5.3", "zhipu/glm-5.3-flash"}},
      {Provider::Fireworks,
       "deepseek/deepseek-v4.1-flash",
       {"deepseek/deepseek-v4.1-flash", "qwen/qwen3.8-2.4t-a95b", "meta/muse-glimmer-30b"}},
      // A primary the provider does not host still comes first.
      {Provider::Zhipu,
       "openai/gpt-5.6-sol",
       {"openai/gpt-5.6-sol", "zhipu/glm-5.3", "zhipu/glm-5.3-flash"}},
      {Provider::Mistral, "mistral/mistral-large-latest", {"mistral/mistral-large-latest"}},
      // Three fallbacks at most; the catalogue comes after every candidate list.
      {Provider::OpenRouter,
       "anthropic/claude-opus-4.8",
       {"anthropic/claude-opus-4.8", "deepseek/deepseek-v4.1-flash", "moonshot/kimi-k3",
        "qwen/qwen3.8-2.4t-a95b"}},
      {Provider::Anthropic,
       "anthropic/claude-opus-4.8",
       {"anthropic/claude-opus-4.8", "anthropic/claude-fable-5.1", "anthropic/claude-fable-5",
        "anthropic/claude-opus-5"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Orchestrator::fallback_chain(c.provider, c.primary), c.chain) << c.primary;
}

TEST(CompactionModelTest, PerProvider) {
  EXPECT_EQ(Orchestrator::compaction_model(Provider::Zhipu), "zhipu/glm-5.3-flash");
  // A direct provider that does not serve it gets its clamped form.
  EXPECT_EQ(Orchestrator::compaction_model(Provider::Anthropic), "anthropic/claude-fable-5.1");
  EXPECT_EQ(Orchestrator::compaction_model(Provider::OpenRouter), "zhipu/glm-5.3-flash");
  EXPECT_EQ(Orchestrator::compaction_model(Provider::Fireworks), "deepseek/deepseek-v4.1-flash");
}

TEST(RequestPredicatesTest, ComplexRequest) {
  const struct {
    std::string message;
    bool complex;
  } cases[] = {
      {"Explain the plan", true},
      {"an explanation", true},
      {"ANALYZE my feed", true},
      {"Create A Direction", true},
      {"hello there", false},
      {std::string(600, 'a'), true},
      {std::string(500, 'a'), false},
      {std::string(501, 'a'), true},
      // Bytes of the lower-cased UTF-8 text.
      {[] { std::string s; for (int i = 0; i < 251; ++i) s += "\u00c9"; return s; }(), true},
      {[] { std::string s; for (int i = 0; i < 250; ++i) s += "\u00c9"; return s; }(), false},
      // U+0130 (two bytes) lower-cases to three: 167 of them make 501 bytes, 166 make 498.
      {[] { std::string s; for (int i = 0; i < 167; ++i) s += "\u0130"; return s; }(), true},
      {[] { std::string s; for (int i = 0; i < 166; ++i) s += "\u0130"; return s; }(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Orchestrator::is_complex_request_static(c.message), c.complex) << c.message;
}

TEST(RequestPredicatesTest, BatchRequested) {
  const struct {
    std::string text;
    bool batch;
  } cases[] = {
      {"Make VARIATIONS of this", true},
      // Only ASCII letters are lower-cased: U+0130 inside the word hides it.
      {"Make VAR\u0130ATIONS of this", false},
      {"three Alternatives", true},
      {"several designs please", true},
      {"Multiple Designs", true},
      {"one design", false},
  };
  for (const auto& c : cases) EXPECT_EQ(batch_requested(c.text), c.batch) << c.text;
}

McpToolTarget tool_target(std::string server, std::string tool,
                          std::optional<orchestrator::DesignModelContext> context = std::nullopt) {
  McpToolTarget t;
  t.server = std::move(server);
  t.tool = std::move(tool);
  t.design_context = std::move(context);
  return t;
}

TEST(InheritDesignModelContextTest, OnlyBuiltInTeamTools) {
  const orchestrator::DesignModelContext earlier{"xai/grok-4.5"};
  ToolTargets targets;
  targets["mcp__zorv-canvas__spawn_agents"] = tool_target("zorv-canvas", "spawn_agents");
  targets["mcp__zorv-canvas__batch_design"] = tool_target("zorv-canvas", "batch_design");
  targets["team"] = tool_target("zorv-design", "ns__spawn_agents");
  targets["mcp__zorv-canvas__organize_board"] =
      tool_target("zorv-canvas", "organize_board", earlier);
  targets["mcp__mine__spawn_agents"] = tool_target("mine", "spawn_agents");
  targets["mcp__zorv-canvas__spawn_agents_v2"] = tool_target("zorv-canvas", "spawn_agents_v2");

  const orchestrator::DesignModelContext chosen{"anthropic/claude-opus-4.8"};
  inherit_design_model_context(targets, chosen);

  EXPECT_EQ(targets["mcp__zorv-canvas__spawn_agents"].design_context, chosen);
  EXPECT_EQ(targets["mcp__zorv-canvas__batch_design"].design_context, chosen);
  EXPECT_EQ(targets["team"].design_context, chosen);
  EXPECT_EQ(targets["mcp__zorv-canvas__organize_board"].design_context, earlier);
  EXPECT_FALSE(targets["mcp__mine__spawn_agents"].design_context);
  EXPECT_FALSE(targets["mcp__zorv-canvas__spawn_agents_v2"].design_context);
}

TEST(InheritDesignModelContextTest, SessionRoutesFromTheContext) {
  const orchestrator::DesignModelContext none;
  const orchestrator::DesignModelContext chosen{"anthropic/claude-opus-4.8"};
  // A choice wins over the brief, then is narrowed to what the provider serves.
  EXPECT_EQ(chosen.route_model("plan a campaign", Provider::Anthropic), "anthropic/claude-opus-4.8");
  EXPECT_EQ(chosen.route_model("hi", Provider::Fireworks), "deepseek/deepseek-v4.1-flash");
  EXPECT_EQ(none.route_model("plan a campaign", Provider::Anthropic), "anthropic/claude-opus-4.8");
  EXPECT_EQ(none.route_model("hi", Provider::Anthropic), "anthropic/claude-sonnet-4.6");
  EXPECT_TRUE(first_party_mcp::is_builtin("zorv-apps"));
  EXPECT_FALSE(first_party_mcp::is_builtin("Zorv-apps"));
}

}  // namespace
}  // namespace zorv::orchestrator
