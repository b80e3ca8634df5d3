// The usage commands with the managed orchestrator's price fetch against a loopback fake of
// OpenRouter's models list.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/usage_commands.hpp"
#include "llm/client.hpp"
#include "llm/provider.hpp"
#include "orchestrator/orchestrator.hpp"
#include "support/command_harness.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::FakeResponse;

// The body is already serialised JSON, so the content type that FakeResponse::text sets is
// replaced to match it.
FakeResponse pricing_list(const Json& body) {
  FakeResponse r = FakeResponse::text(200, body.dump());
  r.content_type = "application/json";
  return r;
}

// Prices are decimal strings in dollars per token: 0.000002 is 2 dollars per million prompt tokens
// and 0.00001 is 10 per million completion tokens. The first test expects this entry back as
// "zhipu/glm-5.3" in tier "$$", so the "z-ai/" prefix must be rewritten on the way.
const Json kOneModel = {
    {"data",
     Json::array({{{"id", "z-ai/glm-5.3"},
                   {"pricing", {{"prompt", "0.000002"}, {"completion", "0.00001"}}}}})}};

// Fills in the orchestrator alone; the other context fields keep their defaults.
Context pricing_context() {
  Context c;
  c.orchestrator = std::make_shared<orchestrator::Orchestrator>(
      std::make_shared<const llm::LlmClient>(llm::LlmClient::default_options(),
                                             std::chrono::milliseconds(500)));
  return c;
}

class UsagePricingTest : public zorv::test::TempRootTest {
 protected:
  void SetUp() override {
    workspace::install_settings_services();
    register_usage_commands(harness_.dispatcher());
    UsageCommandHooks hooks;
    hooks.get_settings = [] { return workspace::get_settings(); };
    hooks.get_api_key = []() -> std::expected<std::optional<std::string>, AppError> {
      // A fixed key lets the test recognise it in the Authorization header that the server
      // records.
      return std::optional<std::string>("sk-or-stored");
    };
    hooks.fetch_pricing = fetch_pricing_through_orchestrator;
    // The hooks outlive a single test, so the earlier ones are kept for TearDown to put back.
    previous_ = set_usage_command_hooks(std::move(hooks));
    // Starts from the default table and replaces one entry, which leaves the other providers'
    // bases as they were.
    llm::BaseTable bases = llm::default_bases();
    bases[llm::Provider::OpenRouter] = srv_.url("/api/v1");
    llm::set_default_bases(bases);
  }
  void TearDown() override {
    // Drops the override while srv_ still exists, so no later test is sent to a server that has
    // gone.
    llm::set_default_bases(std::nullopt);
    set_usage_command_hooks(previous_);
  }

  test::CommandAnswer call(const std::string& name, Json args = Json::object()) {
    return harness_.call(name, std::move(args));
  }

  test::FakeHttpServer srv_;
  // Built with the fixture, before SetUp redirects OpenRouter. The tests therefore rely on the
  // base being looked up after the client is constructed.
  test::CommandHarness harness_{pricing_context()};
  UsageCommandHooks previous_;
};

TEST_F(UsagePricingTest, PricesFromTheFakeAndTheCache) {
  // Replies are used in the order pushed, so each command that fetches needs its own push first.
  srv_.push(pricing_list(kOneModel));
  auto fetched = call("fetch_pricing_cmd");
  ASSERT_TRUE(fetched.ok) << fetched.text;
  ASSERT_EQ(fetched.value.size(), 1u);
  EXPECT_EQ(fetched.value[0]["id"], "zhipu/glm-5.3");
  EXPECT_EQ(fetched.value[0]["cost_tier"], "$$");
  EXPECT_EQ(srv_.requests().at(0).header("Authorization"), "Bearer sk-or-stored");

  // The session-cost query stores the list it priced with; an empty list leaves it alone.
  const fs::path cache = root() / "pricing-cache.json";
  srv_.push(pricing_list(kOneModel));
  ASSERT_TRUE(call("get_session_cost_cmd").ok);
  const std::string stored = zorv::test::slurp(cache);
  EXPECT_EQ(Json::parse(stored)[0]["id"], "zhipu/glm-5.3");
  // A 200 reply without "data" yields no models. The query must still succeed, and the cache must
  // keep its exact bytes.
  srv_.push(pricing_list(Json{{"object", "list"}}));
  ASSERT_TRUE(call("get_session_cost_cmd").ok);
  EXPECT_EQ(zorv::test::slurp(cache), stored);

  srv_.push(FakeResponse::text(401, "no"));
  auto refused = call("fetch_pricing_cmd");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["message"], "request rejected (401): Cannot fetch pricing");
}

TEST_F(UsagePricingTest, AHostThatNeverAnswersDoesNotHoldTheQueries) {
  FakeResponse stalled = pricing_list(kOneModel);
  stalled.stall_before_headers = test::kForever;
  // The fallback serves every request here because nothing is pushed, so both commands below meet
  // the stall.
  srv_.set_fallback([stalled](const test::RecordedRequest&) { return stalled; });
  // Usage statistics must come back even when prices can't be fetched; the direct fetch below
  // reports the same stall as a network error.
  auto stats = call("get_usage_stats_cmd", {{"days", 3}});
  ASSERT_TRUE(stats.ok) << stats.text;
  EXPECT_EQ(stats.value["days"], 3);
  auto fetched = call("fetch_pricing_cmd");
  EXPECT_FALSE(fetched.ok);
  EXPECT_EQ(fetched.value["kind"], "network");
  srv_.stop();
}

TEST(UsagePricingWithoutOrchestrator, AnswersNotInstalled) {
  zorv::test::TempRoot root;
  test::CommandHarness harness;  // no managed state
  register_usage_commands(harness.dispatcher());
  UsageCommandHooks hooks;
  hooks.get_api_key = []() -> std::expected<std::optional<std::string>, AppError> {
    return std::optional<std::string>();
  };
  hooks.fetch_pricing = fetch_pricing_through_orchestrator;
  // The checks below are EXPECTs, which don't leave the test early, so the restore on its last
  // line runs even when one fails.
  UsageCommandHooks previous = set_usage_command_hooks(std::move(hooks));
  auto fetched = harness.call("fetch_pricing_cmd", Json::object());
  EXPECT_FALSE(fetched.ok);
  EXPECT_EQ(fetched.value["message"],
            "fetch_pricing: the managed orchestrator is not installed in this process");
  set_usage_command_hooks(previous);
}

}  // namespace
}  // namespace zorv::app
