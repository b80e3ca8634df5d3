#include "llm/provider.hpp"

#include <gtest/gtest.h>

#include "llm_test_util.hpp"
#include "net/http.hpp"

namespace zorv::llm {
namespace {

using Json = nlohmann::json;

TEST(Provider, NamesAreMatchedByteForByteAndAnythingElseIsOpenRouter) {
  for (Provider p : kProviders) EXPECT_EQ(Provider::from_str(p.name()), p) << p.name();
  EXPECT_EQ(Provider(Provider::XAi).name(), "xai");
  for (const char* other : {"Anthropic", " anthropic", "anthropic ", "", "claude", "OPENAI"})
    EXPECT_EQ(Provider::from_str(other), Provider::OpenRouter) << other;
}

TEST(Provider, BuiltInBasesAreHttpsWithTheTablesPaths) {
  const BaseTable bases = default_bases();
  const std::array<std::string_view, Provider::kCount> paths = {
      "/api/v1", "/v1", "/v1", "/api/paas/v4", "/v1", "/v1", "/v1", "/v1beta/openai", "/v1",
      "/inference/v1"};
  for (std::size_t i = 0; i < Provider::kCount; ++i) {
    EXPECT_TRUE(bases[i].starts_with("https://")) << bases[i];
    EXPECT_TRUE(bases[i].ends_with(paths[i])) << bases[i];
  }
}

TEST(Provider, AuthHeadersTrimTheKey) {
  http::Request anthropic;
  Provider(Provider::Anthropic).apply_auth(anthropic, "  k1 \n");
  ASSERT_EQ(anthropic.headers.size(), 2u);
  EXPECT_EQ(anthropic.headers[0].name, "x-api-key");
  EXPECT_EQ(anthropic.headers[0].value, "k1");
  EXPECT_EQ(anthropic.headers[1].name, "anthropic-version");
  EXPECT_EQ(anthropic.headers[1].value, "2023-06-01");
  http::Request other;
  Provider(Provider::Mistral).apply_auth(other, "");
  ASSERT_EQ(other.headers.size(), 1u);
  EXPECT_EQ(other.headers[0].name, "Authorization");
  EXPECT_EQ(other.headers[0].value, "Bearer ");
}

TEST(Provider, ModelIdsPerProvider) {
  struct Case {
    Provider provider;
    const char* model;
    const char* want;
  };
  const Case cases[] = {
      {Provider::OpenRouter, "zhipu/glm-5.3:online", "z-ai/glm-5.3:online"},
      {Provider::OpenRouter, "xai/grok-4.6", "x-ai/grok-4.6"},
      {Provider::OpenRouter, "moonshot/kimi-k3", "moonshotai/kimi-k3"},
      {Provider::OpenRouter, "mistral/large", "mistralai/large"},
      {Provider::OpenRouter, "anthropic/claude-opus-4.8", "anthropic/claude-opus-4.8"},
      {Provider::Anthropic, "anthropic/claude-opus-4.8:online", "claude-opus-4.8"},
      {Provider::Anthropic, "claude-x:online:online", "claude-x"},
      {Provider::DeepSeek, "deepseek/deepseek-v4-flash-0731", "deepseek-v4-flash"},
      {Provider::DeepSeek, "deepseek/deepseek-v4-pro", "deepseek-v4-pro"},
      {Provider::Fireworks, "deepseek/deepseek-v4.1-flash", "accounts/fireworks/models/deepseek-v4p1-flash"},
      {Provider::Fireworks, "deepseek/deepseek-v4-flash-x", "accounts/fireworks/models/deepseek-v4-flash-0731"},
      {Provider::Fireworks, "zhipu/glm-5.3", "accounts/fireworks/models/glm-5p3"},
      {Provider::Fireworks, "zhipu/glm-5.3-flash", "accounts/fireworks/models/glm-5p3-flash"},
      {Provider::Fireworks, "qwen/qwen3.8-2.4t-a95b", "accounts/fireworks/models/qwen3p8-2p4t-a95b"},
      {Provider::Fireworks, "meta/muse-glimmer-30b", "accounts/fireworks/models/muse-glimmer-30b"},
      {Provider::Google, "google/gemini-3.7-flash:online", "gemini-3.7-flash"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.provider.map_model(c.model), c.want) << c.provider.name() << " " << c.model;
}

TEST(Provider, WhichProviderServesAModel) {
  struct Case {
    Provider provider;
    const char* model;
    bool want;
  };
  const Case cases[] = {
      {Provider::Fireworks, "qwen/qwen3.8-2.4t-a95b", true},
      {Provider::Fireworks, "meta/muse-glimmer-30b:online", true},
      {Provider::Fireworks, "meta/muse-spark-1.3", false},
      {Provider::Fireworks, "deepseek/deepseek-v4.1-flash", true},
      {Provider::OpenRouter, "openai/gpt-6-dorez:online:online", true},
      {Provider::OpenAI, "openai/gpt-6-dorez:online:online", false},
      {Provider::OpenAI, "openai/gpt-6-dorez", false},
      {Provider::OpenAI, "openai/gpt-5.6-sol:online", true},
      {Provider::Anthropic, "anthropic/claude-opus-4.8", true},
      {Provider::XAi, "x-ai/grok-4.6", false},
      {Provider::OpenRouter, "x-ai/grok-4.6", true},
      {Provider::Mistral, "mistralai/large", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(provider_hosts(c.provider, c.model), c.want) << c.provider.name() << " " << c.model;
}

TEST(Provider, ClampingKeepsServedModelsAndFallsBackInCatalogueOrder) {
  EXPECT_EQ(clamp_model(Provider::XAi, "deepseek/deepseek-old"), kFallbackModel)
      << "retired DeepSeek ids fall back whatever the provider";
  EXPECT_EQ(clamp_model(Provider::DeepSeek, "deepseek/deepseek-v4-pro:online"), "deepseek/deepseek-v4-pro:online");
  EXPECT_EQ(clamp_model(Provider::Anthropic, "deepseek/deepseek-v4.1-flash"), "anthropic/claude-fable-5.1");
  EXPECT_EQ(clamp_model(Provider::Fireworks, "anthropic/claude-opus-4.8"), kFallbackModel);
  EXPECT_EQ(clamp_model(Provider::Anthropic, "anthropic/claude-opus-4.8:online"), "anthropic/claude-opus-4.8:online");
  EXPECT_EQ(clamp_model(Provider::Mistral, "openai/gpt-5.6-sol"), "openai/gpt-5.6-sol")
      << "no catalogue row is a Mistral model";
}

TEST(Provider, CapabilitiesOfModelIds) {
  EXPECT_EQ(effective_provider(Provider::Anthropic, "  sk-or-v1-abc  "), Provider::OpenRouter);
  EXPECT_EQ(effective_provider(Provider::OpenAI, "sk-or-"), Provider::OpenRouter);
  EXPECT_EQ(effective_provider(Provider::Mistral, "sk-or-v1-abc"), Provider::Mistral);
  EXPECT_EQ(effective_provider(Provider::Anthropic, "sk-ant-1"), Provider::Anthropic);

  EXPECT_EQ(model_context_window("google/gemini-3.7-flash:online"), 1000000u);
  EXPECT_EQ(model_context_window("qwen/qwen3.8-2.4t-a95b"), 128000u);
  EXPECT_EQ(model_context_window("xai/grok-4.6"), 256000u);

  for (const char* m : {"openai/gpt-6-dorez:online", "anthropic/x", "z-ai/glm-5.3", "qwen/qwen3.8-x",
                        "moonshot/kimi-k2.7-code", "deepseek/deepseek-v4.1-flash"})
    EXPECT_TRUE(model_supports_reasoning(m)) << m;
  for (const char* m : {"openai/gpt-6-dorez:online:online", "openai/gpt-4o", "moonshot/kimi-k2.5",
                        "google/gemini-2.5-pro", "Anthropic/x", "deepseek/deepseek-v3"})
    EXPECT_FALSE(model_supports_reasoning(m)) << m;

  EXPECT_TRUE(is_glm_53("zhipu/glm-5.3:online:online"));
  EXPECT_TRUE(is_glm_53("z-ai/glm-5.3-flash"));
  EXPECT_FALSE(is_glm_53("zhipu/glm-5.3-flashy"));
  EXPECT_FALSE(is_glm_53("zhipu/glm-5.3-air"));

  EXPECT_EQ(normalize_effort(" medium "), "medium");
  EXPECT_EQ(normalize_effort("max"), std::nullopt);
  EXPECT_EQ(normalize_effort("High"), std::nullopt);
  EXPECT_EQ(normalize_effort(std::nullopt), std::nullopt);
}

class ProviderBase : public test::LlmTest {};

TEST_F(ProviderBase, OverridesAreTrimmedAndBlankOnesFallThrough) {
  settings({{"provider_base_urls", {{"openai", "  http://proxy.test/v9/// "}, {"mistral", "   "}}}});
  EXPECT_EQ(provider_base_url(Provider::OpenAI).value(), "http://proxy.test/v9");
  EXPECT_EQ(Provider(Provider::OpenAI).chat_url().value(), "http://proxy.test/v9/chat/completions");
  EXPECT_EQ(Provider(Provider::OpenAI).models_url().value(), "http://proxy.test/v9/models");
  EXPECT_EQ(provider_base_url(Provider::Mistral).value(), default_bases()[Provider::Mistral]);
  EXPECT_EQ(Provider(Provider::Anthropic).chat_url().value(), "https://api.anthropic.com/v1/messages");

  settings({{"zhipu_base_url", " http://old.test/z/ "}});
  EXPECT_EQ(provider_base_url(Provider::Zhipu).value(), "http://old.test/z");
  EXPECT_EQ(provider_base_url(Provider::DeepSeek).value(), default_bases()[Provider::DeepSeek])
      << "the older override is Zhipu's only";
  settings({{"zhipu_base_url", "http://old.test/z"}, {"provider_base_urls", {{"zhipu", "http://new.test"}}}});
  EXPECT_EQ(provider_base_url(Provider::Zhipu).value(), "http://new.test");
  settings({{"provider_base_urls", {{"openai", "///"}}}});
  EXPECT_EQ(provider_base_url(Provider::OpenAI).value(), "");
}

TEST_F(ProviderBase, AnUnreadableSettingsFileIsTheSettingsError) {
  zorv::test::spit(root() / "settings.json", "{broken");
  EXPECT_FALSE(provider_base_url(Provider::OpenAI));
  EXPECT_FALSE(Provider(Provider::OpenAI).chat_url());
  EXPECT_FALSE(active_provider());
  settings({{"ai_provider", "moonshot"}});
  EXPECT_EQ(active_provider().value(), Provider::Moonshot);
}

}  // namespace
}  // namespace zorv::llm
