// Shop-research calls of agent turns against a loopback fake of the research service: the call
// goes to the service under the sign-in, and every finished call leaves one capture posted in
// the background, which never changes what the model reads. Sub-agents' calls and calls for an
// account that has moved on post none.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/scheduled_turn.hpp"
#include "agent/tool_call.hpp"
#include "agent/tool_surface.hpp"
#include "agent/turn_tools.hpp"
#include "llm/llm_test_util.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/tool_layer.hpp"
#include "orchestrator/tool_result.hpp"
#include "orchestrator/tool_rules.hpp"
#include "orchestrator/turn_scripted.hpp"
#include "platform/runtime.hpp"
#include "research/connectors.hpp"
#include "research/fastmoss_persist.hpp"
#include "research/research_proxy.hpp"
#include "research/research_tasks.hpp"
#include "store/account_boundary.hpp"
#include "subagents/scoped_exec.hpp"
#include "support/fake_http.hpp"
#include "support/signed_in.hpp"

namespace zorv::agent {
namespace {

using Json = nlohmann::json;
namespace tt = orchestrator::turn_test;
using test::FakeHttpServer;
using test::FakeResponse;

// The raw MCP result the fake service returns. The tests check two forms of it: the wrapped text
// the model reads and the unwrapped JSON in the capture.
constexpr std::string_view kShopResult = R"({"content":[{"type":"text","text":"Tea House, 4.8"}]})";
// The namespaced name the model calls. Captures and service errors carry the bare "shop_search"
// instead.
const std::string kToolName = orchestrator::namespace_tool_name("zorv-shop", "shop_search");

// Joins a scripted model, a signed-in account and a loopback service, so a whole scheduled turn
// runs in process. Tests steer it by replacing the two answer members, which the server's handler
// reads afresh on each request.
class ShopCaptureTurn : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    previous_clock_ = set_clock(clock_);
    account_boundary::set_generation_for_testing(3);
    TurnToolServices services;
    services.gather_mcp_tools = settings_tool_gatherer();
    // The services keep the pool's address, so pool_ has to outlive the orchestrator that uses it.
    // The declaration order below sees to that.
    services.env.blocking = &pool_;
    orch_.set_model_client(model_);
    orch_.set_turn_tool_slot(agent_turn_tool_slot(std::move(services)));
    // The turn is expected to offer shop_search on the strength of this enabled entry, which
    // turn_reading_the_tool checks in the first model request.
    settings({{"ai_provider", "openrouter"},
              {"mcp_servers",
               {{{"id", "zorv-shop"},
                 {"name", "Shop research"},
                 {"url", ""},
                 {"enabled", true},
                 {"created_at", nullptr}}}}});
    // The sign-in names the fake as the server, so calls made for this account reach it.
    test::sign_in_for_sync({.token = "turn-token", .server_url = server_.url("")});
    // Answers by path. A request to an unexpected path gets 418, so it cannot pass for a success.
    server_.set_fallback([this](const test::RecordedRequest& r) {
      if (r.path == research::research_proxy::kShopCallPath) return shop_answer_;
      if (r.path == research::fastmoss_persist::kCapturesPath) return capture_answer_;
      if (r.path == research::research_proxy::kSocialCallPath)
        return FakeResponse::text(200, R"({"result":{"content":[{"type":"text","text":"3 endpoints"}]}})");
      return FakeResponse::text(418, "unexpected");
    });
  }
  void TearDown() override {
    // Captures are posted in the background, so they are drained first, while the clock, the pool
    // and the server are still in place.
    research::wait_research_tasks_for_testing();
    pool_.shutdown();
    set_clock(previous_clock_);
    LlmTest::TearDown();
  }

  // A scheduled turn in which the model calls shop_search once, then replies; what the model
  // read as the tool's result.
  std::string turn_reading_the_tool() {
    // The model keeps its requests across turns, so positions are relative: the first turn of a
    // test uses entries 0 and 1, the second entries 2 and 3.
    const std::size_t asked_before = model_->seen().size();
    model_->script({tt::calls({tt::tool_call("c1", kToolName, Json{{"keyword", "tea"}})}),
                    tt::reply("Found a tea shop.")});
    ScheduledTurnRequest request;
    request.job = FireJob{"job-1", "Shops", "every day at 09:00", "Find tea shops.", "p1"};
    request.fire_id = "fire-1";
    request.preamble = build_fire_preamble(request.job, "fire-1", clock_->now_utc());
    request.key = "sk-or-v1-test";
    request.output = std::make_shared<FireOutput>();
    request.events = std::make_shared<FireEvents>();
    const auto result = run_scheduled_turn(orch_, request);
    EXPECT_TRUE(result) << result.error().message();
    if (result) EXPECT_EQ(result->reply.content, "Found a tea shop.");
    // Once this returns, a capture started by the turn has been posted and captures() can count
    // it.
    research::wait_research_tasks_for_testing();
    const auto seen = model_->seen();
    // A turn with one tool call asks the model twice, once to get the call and once with its
    // result. Any other count would make the indexing below wrong, so the helper stops here.
    if (seen.size() != asked_before + 2U) {
      ADD_FAILURE() << "the model was asked " << seen.size() - asked_before << " times";
      return {};
    }
    const auto& first = seen[asked_before];
    EXPECT_NE(std::ranges::find(first.tools, kToolName), first.tools.end());
    // The tool's answer is the last message of the second request, tied to the call by its id.
    const Json& answer = seen[asked_before + 1].messages.back();
    EXPECT_EQ(answer["tool_call_id"], "c1");
    return answer["content"].get<std::string>();
  }

  // Capture bodies in the order they arrived. Call it after wait_research_tasks_for_testing, or a
  // post still under way is missed.
  std::vector<Json> captures() const {
    std::vector<Json> out;
    for (const auto& r : server_.requests()) {
      if (r.path == research::fastmoss_persist::kCapturesPath) out.push_back(Json::parse(r.body));
    }
    return out;
  }
  std::size_t shop_calls() const {
    std::size_t n = 0;
    // The comparison adds 1 for a matching path and 0 otherwise.
    for (const auto& r : server_.requests()) n += r.path == research::research_proxy::kShopCallPath;
    return n;
  }

  // Declared first and so destroyed last, after the pool and the orchestrator whose work may call
  // it.
  FakeHttpServer server_;
  FakeResponse shop_answer_ = FakeResponse::text(200, std::string(kShopResult));
  FakeResponse capture_answer_ = FakeResponse::text(201, "{}");
  // Has to stand before model_, whose initialiser takes this clock.
  std::shared_ptr<tt::RecordingClock> clock_ = std::make_shared<tt::RecordingClock>();
  std::shared_ptr<tt::ScriptedModel> model_ = std::make_shared<tt::ScriptedModel>(clock_);
  runtime::ThreadPool pool_{{.name = "shop-turn-test", .base_threads = 0, .max_threads = 4}};
  orchestrator::Orchestrator orch_;

 private:
  std::shared_ptr<Clock> previous_clock_;
};

TEST_F(ShopCaptureTurn, AFinishedCallLeavesOneCaptureAndTheModelReadsTheResultUnchanged) {
  const std::string read = turn_reading_the_tool();
  // The model reads the text wrapped under the server's name, while the capture checked below
  // holds the JSON as the service sent it.
  EXPECT_EQ(read, orchestrator::wrap_tool_result(
                      "zorv-shop", orchestrator::tool_result_text(Json::parse(kShopResult))));
  EXPECT_EQ(shop_calls(), 1U);
  const auto posted = captures();
  ASSERT_EQ(posted.size(), 1U);
  EXPECT_EQ(posted[0]["tool"], "shop_search");
  EXPECT_EQ(posted[0]["args"], (Json{{"keyword", "tea"}}));
  EXPECT_EQ(posted[0]["args_hash"], research::fastmoss_persist::args_hash(Json{{"keyword", "tea"}}));
  // The call names no market, yet its capture carries "US".
  EXPECT_EQ(posted[0]["market"], "US");
  EXPECT_EQ(posted[0]["response"], Json::parse(kShopResult));
  EXPECT_EQ(posted[0]["http_ok"], true);

  // The capture endpoint failing changes nothing the model reads.
  capture_answer_ = FakeResponse::text(500, "down");
  EXPECT_EQ(turn_reading_the_tool(), read);
  // The server's log spans both turns, so two means one post from each. The refused post counts
  // too, and it was not sent again.
  EXPECT_EQ(captures().size(), 2U);
}

TEST_F(ShopCaptureTurn, AFailedCallIsCapturedWithItsErrorAlone) {
  shop_answer_ = FakeResponse::text(500, "shop backend down");
  const std::string read = turn_reading_the_tool();
  EXPECT_NE(read.find("Error calling shop research \"shop_search\""), std::string::npos) << read;
  const auto posted = captures();
  ASSERT_EQ(posted.size(), 1U);
  EXPECT_EQ(posted[0]["http_ok"], false);
  ASSERT_TRUE(posted[0]["response"].is_object());
  ASSERT_EQ(posted[0]["response"].size(), 1U);
  // Searched for rather than compared whole, as the service's words may stand inside a longer
  // message.
  EXPECT_NE(posted[0]["response"]["error"].get<std::string>().find("shop backend down"),
            std::string::npos)
      << posted[0].dump();
}

// The call ends after an account switch: the capture is the old account's and is never posted.
class SwitchingShop final : public research::ResearchConnectors {
 public:
  // Succeeds in process after starting the account change, so the missing capture cannot be blamed
  // on a failed call.
  std::expected<Json, AppError> call_shop_tool(std::string_view, const Json&, std::uint64_t,
                                               const CancelToken&) const override {
    (void)account_boundary::begin_transition();
    return Json::parse(kShopResult);
  }
};

// Calls run_tool_call_inner directly, because its environment lets the test put SwitchingShop in
// place of the real connectors.
TEST_F(ShopCaptureTurn, ACaptureOfAnAccountThatMovedOnIsNotPosted) {
  orchestrator::ToolTargets targets;
  orchestrator::McpToolTarget target;
  target.server = "zorv-shop";
  target.tool = "shop_search";
  targets.emplace(kToolName, target);
  ToolCallEnv env;
  env.research = std::make_shared<SwitchingShop>();
  const llm::ToolCall call = tt::tool_call("c1", kToolName, Json{{"keyword", "tea"}});
  // The generation is read while the arguments are evaluated, before the connector runs, so the
  // call belongs to the old account.
  const auto out = run_tool_call_inner(call, targets, std::chrono::seconds(60), std::nullopt,
                                       account_boundary::generation(), CancelToken::never(), env);
  // The inner call still hands back its result after the switch. Only the capture is dropped.
  EXPECT_FALSE(out.is_error) << out.text;
  research::wait_research_tasks_for_testing();
  // SwitchingShop sends nothing itself, so any request here would be the capture.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ShopCaptureTurn, ASubAgentsShopCallLeavesNoCapture) {
  subagents::AgentToolTarget target{"zorv-shop", "shop_search", "", std::nullopt, std::nullopt};
  const llm::ToolCall call = tt::tool_call("c1", kToolName, Json{{"keyword", "tea"}});
  const auto out = subagents::execute_agent_tool_scoped(call, target, "p1",
                                                        account_boundary::generation(), {},
                                                        CancelToken::never());
  EXPECT_FALSE(out.is_error) << out.text;
  // Waits before counting, or a late post could slip past the check for none.
  research::wait_research_tasks_for_testing();
  EXPECT_EQ(shop_calls(), 1U);
  EXPECT_TRUE(captures().empty());
}

// The social-research connector's calls take the same route from a turn and from a sub-agent.
TEST_F(ShopCaptureTurn, SocialCallsOfATurnAndOfASubAgentReachTheService) {
  const std::string name = orchestrator::namespace_tool_name("zorv-social", "discover");
  orchestrator::ToolTargets targets;
  orchestrator::McpToolTarget target;
  target.server = "zorv-social";
  target.tool = "discover";
  targets.emplace(name, target);
  const llm::ToolCall call = tt::tool_call("c1", name, Json{{"query", "street style"}});
  // The environment is left empty, so the built-in connectors take the call to the signed-in
  // service.
  const auto turn = run_tool_call_inner(call, targets, std::chrono::seconds(60), std::nullopt,
                                        account_boundary::generation(), CancelToken::never(), {});
  EXPECT_FALSE(turn.is_error) << turn.text;
  EXPECT_NE(turn.text.find("3 endpoints"), std::string::npos) << turn.text;
  subagents::AgentToolTarget sub_target{"zorv-social", "discover", "", std::nullopt, std::nullopt};
  const auto sub = subagents::execute_agent_tool_scoped(call, sub_target, "p1",
                                                        account_boundary::generation(), {},
                                                        CancelToken::never());
  EXPECT_FALSE(sub.is_error) << sub.text;
  std::size_t social = 0;
  for (const auto& r : server_.requests()) social += r.path == research::research_proxy::kSocialCallPath;
  // One request from the turn and one from the sub-agent, both made with the same call.
  EXPECT_EQ(social, 2U);
  EXPECT_TRUE(captures().empty());
}

}  // namespace
}  // namespace zorv::agent
