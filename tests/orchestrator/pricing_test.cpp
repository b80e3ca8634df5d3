// The model price list against a loopback fake of OpenRouter's models endpoint.
#include "orchestrator/pricing.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat/spend_records.hpp"
#include "llm/client.hpp"
#include "llm/llm_test_util.hpp"
#include "support/fake_http.hpp"

namespace zorv::orchestrator {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::FakeResponse;

FakeResponse json_answer(int status, const Json& body) {
  FakeResponse r = FakeResponse::text(status, body.dump());
  r.content_type = "application/json";
  return r;
}

class PricingTest : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    llm::BaseTable bases = llm::default_bases();
    bases[llm::Provider::OpenRouter] = srv.url("/or/api/v1");
    llm::set_default_bases(bases);
  }
  void TearDown() override {
    llm::set_default_bases(std::nullopt);
    LlmTest::TearDown();
  }

  test::FakeHttpServer srv;
  Orchestrator orchestrator{std::make_shared<const llm::LlmClient>(
      llm::LlmClient::default_options(), std::chrono::milliseconds(500))};
};

TEST_F(PricingTest, CardsFromTheModelList) {
  const Json body = {
      {"data",
       Json::array({
           {{"id", "z-ai/glm-5.3"}, {"pricing", {{"prompt", "0.000002"}, {"completion", "0.00001"}}}},
           {{"id", "deepseek/deepseek-v4.1-flash"}, {"pricing", {{"completion", "0.000005"}}}},
           {{"id", "openai/gpt-5.6-sol"}, {"pricing", {{"completion", "0.0000049"}}}},
           {{"id", "not/in-the-catalogue"}, {"pricing", {{"completion", "0.1"}}}},
           {{"id", "anthropic/claude-opus-4.8"}, {"pricing", {{"completion", "0.000015"}}}},
           {{"id", 7}},
           {{"id", "xai/grok-4.6"}, {"pricing", {{"completion", "0"}}}},
           {{"id", "xai/grok-4.5"}},
       })}};
  srv.push(json_answer(200, body));
  auto prices = orchestrator.fetch_pricing("  sk-or-key  ");
  ASSERT_TRUE(prices) << prices.error().message();

  struct Want {
    const char* id;
    const char* source;
    const char* tier;
  } want[] = {{"zhipu/glm-5.3", "zhipu", "$$"},
              {"deepseek/deepseek-v4.1-flash", "deepseek", "$$"},
              {"openai/gpt-5.6-sol", "openai", "$"},
              {"anthropic/claude-opus-4.8", "anthropic", "$$$"},
              {"xai/grok-4.6", "xai", "-"},
              {"xai/grok-4.5", "xai", "-"}};
  ASSERT_EQ(prices->size(), std::size(want));
  for (std::size_t i = 0; i < prices->size(); ++i) {
    EXPECT_EQ((*prices)[i].id, want[i].id);
    EXPECT_EQ((*prices)[i].source, want[i].source);
    EXPECT_EQ((*prices)[i].cost_tier, want[i].tier) << want[i].id;
  }
  EXPECT_EQ(prices->front().name, "GLM-5.3");
  EXPECT_NEAR(prices->front().typical_cost, 0.011, 1e-12);
  EXPECT_NEAR(prices->front().heavy_cost, 0.036, 1e-12);

  const auto requests = srv.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/or/api/v1/models");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-or-key");
}

TEST_F(PricingTest, BearerOnlyWithAKeyAndNoDataIsEmpty) {
  srv.push(json_answer(200, Json{{"object", "list"}}));
  srv.push(json_answer(200, Json{{"data", "none"}}));
  auto none = orchestrator.fetch_pricing("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto blank = orchestrator.fetch_pricing(" \t ");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  for (const auto& r : srv.requests()) EXPECT_FALSE(r.has_header("Authorization"));
}

TEST_F(PricingTest, FailedAnswers) {
  struct Case {
    FakeResponse answer;
    const char* kind;
    std::uint16_t status;  // for client errors
  } cases[] = {
      {json_answer(401, Json{{"error", "no"}}), "client", 401},
      {json_answer(500, Json{{"error", "down"}}), "client", 500},
      {FakeResponse::text(200, "<html>models</html>"), "json", 0},
  };
  for (auto& c : cases) {
    srv.push(c.answer);
    auto r = orchestrator.fetch_pricing("k");
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().kind(), c.kind);
    if (const auto* client = r.error().get<app_error::Client>()) {
      EXPECT_EQ(client->status, c.status);
      EXPECT_EQ(client->text, "Cannot fetch pricing");
    } else {
      EXPECT_EQ(r.error().message().rfind("json: ", 0), 0u) << r.error().message();
    }
  }
}

TEST_F(PricingTest, SettingsOverrideWithoutTrailingSlashes) {
  settings({{"provider_base_urls", {{"openrouter", "  " + srv.url("/custom///") + "  "}}}});
  srv.push(json_answer(200, Json{{"data", Json::array()}}));
  ASSERT_TRUE(orchestrator.fetch_pricing("k"));
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].path, "/custom/models");
}

TEST_F(PricingTest, AHostThatNeverAnswersTimesOut) {
  FakeResponse stalled = json_answer(200, Json{{"data", Json::array()}});
  stalled.stall_before_headers = test::kForever;
  srv.push(stalled);
  auto r = orchestrator.fetch_pricing("k");
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().kind(), "network");
  srv.stop();
}

}  // namespace
}  // namespace zorv::orchestrator
