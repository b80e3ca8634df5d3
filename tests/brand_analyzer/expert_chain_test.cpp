// The provider of a brand analysis and its model list, and the expert chain against a scripted
// OpenAI-form provider on 127.0.0.1 (each model id answering blank text, 429, 500, 400, an
// empty answer or a good reply), on the installed fake clock with every pause recorded.

#include "brand_analyzer/expert_chain.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "brand_analyzer/account_waits.hpp"
#include "brand_analyzer/brand_records.hpp"
#include "brand_analyzer/scripted_model.hpp"
#include "core/clock_wait.hpp"
#include "llm/llm_test_util.hpp"
#include "llm/provider.hpp"
#include "llm/stream.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/log_capture.hpp"

namespace zorv::brand_analyzer {
namespace expert_chain_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using llm::Provider;
using test::FakeResponse;
using Strings = std::vector<std::string>;
using Millis = std::vector<std::chrono::milliseconds>;

using brand_test::kOwnKey;
using brand_test::PauseDriver;
using brand_test::blank_text;
using brand_test::empty_answer;
using brand_test::good;
using brand_test::sent_id;

// ---- provider and model list

class BrandProviderTest : public llm::test::LlmTest {};

TEST_F(BrandProviderTest, TheProviderAndItsChainOfModels) {
  const std::string fallback(kBrandFallbackModel);
  Strings experts, online_experts;
  for (std::string_view m : BRAND_EXPERT_MODELS) {
    experts.emplace_back(m);
    online_experts.push_back(std::string(m) + ":online");
  }
  experts.push_back(fallback);
  online_experts.push_back(fallback);
  struct Case {
    const char* ai_provider;
    const char* key;
    bool online;
    Provider provider;
    Strings models;
  };
  const Case cases[] = {
      {"openrouter", "sk-or-v1-k", true, Provider::OpenRouter, online_experts},
      {"fireworks", "fw_k", false, Provider::Fireworks,
       {"qwen/qwen3.8-2.4t-a95b", "meta/muse-glimmer-30b", fallback}},
      {"fireworks", "fw_k", true, Provider::Fireworks,
       {"qwen/qwen3.8-2.4t-a95b:online", "meta/muse-glimmer-30b:online", fallback}},
      {"zhipu", "k", false, Provider::Zhipu, {"zhipu/glm-5.3", "zhipu/glm-5.3-flash"}},
      {"moonshot", "k", true, Provider::Moonshot, {"moonshot/kimi-k3:online"}},
      {"deepseek", "k", false, Provider::DeepSeek, {fallback}},
      {"anthropic", "sk-ant-k", false, Provider::Anthropic, {fallback}},
      {"openai", " sk-or-v1-k ", false, Provider::OpenRouter, experts},
      {"openai", "sk-k", false, Provider::OpenAI, {fallback}},
      {"no such provider", "k", false, Provider::OpenRouter, experts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ai_provider) + " " + c.key);
    settings({{"ai_provider", c.ai_provider}});
    const auto provider = brand_provider(c.key);
    ASSERT_TRUE(provider) << provider.error().message();
    EXPECT_EQ(*provider, c.provider);
    EXPECT_EQ(expert_model_ids(*provider, c.online), c.models);
  }
  // The fallback alone for Anthropic becomes a model Anthropic serves.
  const std::string anthropic = llm::clamp_model(Provider::Anthropic, kBrandFallbackModel);
  EXPECT_TRUE(anthropic.starts_with("anthropic/")) << anthropic;
  EXPECT_EQ(experts_for(Provider::Google), std::vector<std::string_view>{});
}

TEST_F(BrandProviderTest, AnUnreadableSettingsFileIsItsError) {
  test::spit(root() / "settings.json", "{ not json");
  const auto provider = brand_provider("sk-or-v1-k");
  ASSERT_FALSE(provider);
  EXPECT_NE(provider.error().message().find("could not be read"), std::string::npos)
      << provider.error().message();
}

TEST(ChainBackoff, DoublesTwiceEachStepUpToEightSeconds) {
  EXPECT_EQ(chain_backoff(0), 500ms);
  EXPECT_EQ(chain_backoff(1), 2000ms);
  EXPECT_EQ(chain_backoff(2), 8000ms);
  EXPECT_EQ(chain_backoff(5), 8000ms);
  EXPECT_EQ(chain_backoff(1000), 8000ms);
}

// ---- the chain

class ExpertChainTest : public brand_test::ScriptedModelTest {
 protected:
  std::expected<llm::StreamResult, AppError> run(const BrandAnalyzer& analyzer,
                                                 const CancelToken& cancel = CancelToken::never()) {
    const ExpertChainRequest request{kOwnKey, "system", messages, generation, 0.3F, false,
                                     Provider::OpenRouter};
    return run_brand_expert_chain(analyzer.llm(), analyzer.deadline(), request, cancel);
  }
};

TEST_F(ExpertChainTest, BlankTextIsTriedSixTimesOnTheBackOffThenTheNextModelAtOnce) {
  script(BRAND_EXPERT_MODELS[0], always(blank_text()));
  script(BRAND_EXPERT_MODELS[1], always(good("Northwind is a ferry line.")));
  test::LogCapture log(std::string(kBrandLogTarget), spdlog::level::warn);
  const BrandAnalyzer analyzer;
  PauseDriver driver(*fake);
  const auto result = run(analyzer);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->content, "Northwind is a ferry line.");
  EXPECT_EQ(driver.recorded(), (Millis{500ms, 2000ms, 8000ms, 8000ms, 8000ms}));
  Strings expected(6, sent_id(BRAND_EXPERT_MODELS[0]));
  expected.push_back(sent_id(BRAND_EXPERT_MODELS[1]));
  EXPECT_EQ(sent_models(), expected);
  EXPECT_NE(log.text().find("Brand analysis model moonshot/kimi-k3 empty (lap 1 try 6)"), std::string::npos)
      << log.text();
  // The request of every try is the same one.
  const Json body = Json::parse(srv.requests().back().body);
  EXPECT_EQ(body["messages"].back(), messages[0]);
  EXPECT_NEAR(body["temperature"].get<double>(), 0.3, 1e-6);
}

TEST_F(ExpertChainTest, ATransientErrorIsRetriedOnTheBackOff) {
  for (const int status : {429, 500}) {
    SCOPED_TRACE(status);
    {
      std::lock_guard lock(mu);
      counts.clear();
    }
    // The client repeats a transient answer three times itself: each try of the chain is four
    // requests. Two failed tries, then an answer.
    script(BRAND_EXPERT_MODELS[0], [status](std::size_t nth) {
      return nth < 8 ? FakeResponse::text(status, "{\"error\":{\"message\":\"busy\"}}") : good("fine");
    });
    const std::size_t before = srv.requests().size();
    const BrandAnalyzer analyzer;
    PauseDriver driver(*fake);
    const auto result = run(analyzer);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->content, "fine");
    EXPECT_EQ(driver.recorded(), (Millis{500ms, 2000ms}));
    EXPECT_EQ(srv.requests().size() - before, 9U);
  }
}

TEST_F(ExpertChainTest, TheEmptyResponseErrorMovesToTheNextModelAtOnce) {
  script(BRAND_EXPERT_MODELS[0], always(empty_answer()));
  script(BRAND_EXPERT_MODELS[1], always(good("second")));
  const BrandAnalyzer analyzer;
  PauseDriver driver(*fake);
  const auto result = run(analyzer);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->content, "second");
  EXPECT_EQ(driver.recorded(), Millis{});
  EXPECT_EQ(sent_models(), (Strings{sent_id(BRAND_EXPERT_MODELS[0]), sent_id(BRAND_EXPERT_MODELS[1])}));
}

// Every model refuses (400, not transient): one try per model and lap, the laps 2 s and then
// 8 s apart, and the exhaustion names the last refusal.
TEST_F(ExpertChainTest, WhenEveryTryFailsTheLapsRunOutWithTheLastFailure) {
  test::LogCapture log(std::string(kBrandLogTarget), spdlog::level::warn);
  const BrandAnalyzer analyzer;
  PauseDriver driver(*fake);
  const auto result = run(analyzer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "stream interrupted: All models failed for brand analysis: request rejected (400): "
            "{\"error\":{\"message\":\"no deepseek/deepseek-v4.1-flash\"}}");
  EXPECT_TRUE(result.error().is<app_error::Stream>());
  EXPECT_EQ(driver.recorded(), (Millis{2000ms, 8000ms, 8000ms, 8000ms, 8000ms}));
  Strings lap;
  for (std::string_view m : BRAND_EXPERT_MODELS) lap.push_back(sent_id(m));
  lap.push_back(sent_id(kBrandFallbackModel));
  Strings expected;
  for (int i = 0; i < 6; ++i) expected.insert(expected.end(), lap.begin(), lap.end());
  EXPECT_EQ(sent_models(), expected);
  const std::string text = log.text();
  EXPECT_NE(text.find("Brand analysis chain lap 2 after 2000ms (request rejected (400): "), std::string::npos) << text;
  EXPECT_NE(text.find("Brand analysis chain lap 6 after 8000ms"), std::string::npos);
  EXPECT_NE(text.find("Brand analysis model zhipu/glm-5.3 failed (lap 6 try 1): request rejected (400)"),
            std::string::npos);
}

TEST_F(ExpertChainTest, PastTheDeadlineTheFirstTryStillRunsAndTheNextEndsTheCall) {
  const BrandAnalyzer analyzer;
  fake->advance(kAnalysisBudget + 1s);
  const auto result = analyzer.chat_experts(kOwnKey, "system", messages, generation, 0.3F, false,
                                            Provider::OpenRouter);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "stream interrupted: Brand analysis retry budget exhausted: request rejected (400): "
            "{\"error\":{\"message\":\"no moonshotai/kimi-k3\"}}");
  EXPECT_EQ(sent_models(), Strings{sent_id(BRAND_EXPERT_MODELS[0])});
}

// The peer holds its answer; a transition meanwhile aborts the request, and the next try's
// account test ends the call with the boundary's refusal.
TEST_F(ExpertChainTest, AnAccountSwitchDuringACompletionEndsTheCall) {
  FakeResponse held = good("too late");
  held.stall_before_headers = test::kForever;
  script(BRAND_EXPERT_MODELS[0], always(held));
  test::LogCapture log(std::string(kBrandLogTarget), spdlog::level::warn);
  const BrandAnalyzer analyzer;
  auto call = std::async(std::launch::async, [&] {
    return analyzer.chat_experts(kOwnKey, "system", messages, generation, 0.3F, false,
                                 Provider::OpenRouter);
  });
  ASSERT_TRUE(srv.wait_for_requests(1, 30s));
  (void)account_boundary::begin_transition();
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready) << "the held request was not abandoned";
  const auto result = call.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), account_boundary::kRefusal);
  EXPECT_EQ(sent_models(), Strings{sent_id(BRAND_EXPERT_MODELS[0])});
  EXPECT_NE(log.text().find("Brand analysis model moonshot/kimi-k3 failed (lap 1 try 1): " +
                            std::string(kAccountChangedText)),
            std::string::npos)
      << log.text();
}

TEST_F(ExpertChainTest, AnAccountSwitchOrTheCommandsCancelDuringABackOff) {
  script(BRAND_EXPERT_MODELS[0], always(blank_text()));
  for (const bool switch_account : {true, false}) {
    SCOPED_TRACE(switch_account ? "account switch" : "command cancel");
    { auto transition = account_boundary::begin_transition(); }
    generation = account_boundary::generation();
    CancelSource command;
    const BrandAnalyzer analyzer;
    const ExpertChainRequest request{kOwnKey, "system", messages, generation, 0.3F, false,
                                     Provider::OpenRouter};
    const std::size_t before = srv.requests().size();
    // Nothing moves the clock: only the switch or the cancel ends the first back-off.
    auto actor = std::async(std::launch::async, [&] {
      ASSERT_TRUE(test::eventually([] { return clock_waits_active() > 0; }));
      if (switch_account) (void)account_boundary::begin_transition();
      else command.cancel();
    });
    if (switch_account) {
      const auto result =
          run_brand_expert_chain(analyzer.llm(), analyzer.deadline(), request, command.token());
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), kAccountChangedText);
    } else {
      EXPECT_THROW((void)run_brand_expert_chain(analyzer.llm(), analyzer.deadline(), request,
                                                command.token()),
                   Cancelled);
    }
    actor.get();
    EXPECT_EQ(srv.requests().size() - before, 1U) << "no try after the first pause";
  }
}

}  // namespace expert_chain_test
}  // namespace zorv::brand_analyzer
