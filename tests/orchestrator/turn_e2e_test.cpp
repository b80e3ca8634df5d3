// Whole agent turns through the real language-model client against loopback provider fakes, run
// on the worker pool with the chat sinks on a real application: the window events in order, the
// final reply and routing, rate limiting, a context overflow with its shrunk retry, a model that
// is not found, an account switch between rounds, the tool-less request of round 300 to an
// Anthropic-style provider, and abandonment while a reply streams.
#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hooks/turn_hook_context.hpp"
#include "orchestrator/chat_sinks.hpp"
#include "orchestrator/dropped_summaries.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/turn.hpp"
#include "orchestrator/turn_test_util.hpp"
#include "platform/listening_window.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"
#include "support/published_hook.hpp"

namespace zorv::orchestrator::turn_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using zorv::test::BodyPiece;
using zorv::test::FakeResponse;
using zorv::test::RecordedRequest;

FakeResponse e2e_sse(const std::vector<Json>& events, bool done = true) {
  FakeResponse r;
  r.content_type = "text/event-stream";
  for (const Json& e : events) r.body.push_back(BodyPiece{"data: " + e.dump() + "\n\n"});
  if (done) r.body.push_back(BodyPiece{"data: [DONE]\n\n"});
  return r;
}
Json e2e_text_delta(std::string text) {
  return Json{{"choices", Json::array({{{"delta", {{"content", std::move(text)}}}}})}};
}
Json e2e_tool_delta(std::string id, std::string name) {
  return Json{{"choices", Json::array({{{"delta", {{"tool_calls", Json::array({{{"index", 0}, {"id", std::move(id)},
      {"type", "function"}, {"function", {{"name", std::move(name)}, {"arguments", "{}"}}}}})}}}}})}};
}
Json e2e_finish(std::string reason) {
  return Json{{"choices", Json::array({{{"delta", Json::object()}, {"finish_reason", std::move(reason)}}})}};
}
bool e2e_is_summary_request(const RecordedRequest& r) {
  return r.body.find("Summarize this dropped portion") != std::string::npos;
}

// One tool offered to the model; its calls are answered as a name without a server.
class E2eToolSlot final : public TurnToolSlot {
 public:
  TurnTools gather(const Orchestrator&, const TurnInputs&, std::string&) const override {
    TurnTools t;
    t.defs.push_back(llm::ToolDef{"mcp__zorv-design__pin", "Pin an image",
                                  types::FreeJson(Json{{"type", "object"}})});
    return t;
  }
};

class TurnEndToEnd : public TurnModelTest {
 protected:
  void SetUp() override {
    TurnModelTest::SetUp();
    app_ = std::make_unique<testutil::ListeningWindow>();
  }
  void TearDown() override {
    app_.reset();
    TurnModelTest::TearDown();
  }

  TurnInputs e2e_inputs(std::string key, std::string message = "hello there") const {
    TurnInputs in;
    in.key = std::move(key);
    in.message = std::move(message);
    in.hook_ctx = std::make_shared<hooks::TurnHookContext>("req-e2e", Json::object());
    in.cancel = std::make_shared<std::atomic<bool>>(false);
    return in;
  }
  TurnSinks chat_sinks() const {
    return chat_turn_sinks(app_->handle(), "ws-1", std::string("req-e2e"), tool_list_);
  }
  TurnOutcome run_on_pool(TurnInputs in, CancelToken abandon = CancelToken::never(),
                          std::optional<TurnSinks> sinks = std::nullopt) {
    auto future = orch_.execute_inner(std::move(in), sinks ? std::move(*sinks) : chat_sinks(),
                                      app_->runtime().workers(), std::move(abandon));
    if (future.wait_for(540s) != std::future_status::ready) {  // a hang guard only
      ADD_FAILURE() << "the turn did not end";
      return std::nullopt;
    }
    return future.get();
  }
  testutil::ListeningWindow::Events window_events() { return app_->events(); }
  std::vector<RecordedRequest> main_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : srv.requests()) {
      if (!e2e_is_summary_request(r)) out.push_back(r);
    }
    return out;
  }
  static std::vector<std::string> chain_of(llm::Provider provider, std::string_view message) {
    const auto routed = Orchestrator::route_model(message, false, std::nullopt, nullptr, provider);
    return Orchestrator::fallback_chain(provider, llm::clamp_model(provider, routed.first));
  }

  // The turn loop's own check between rounds is what ends these turns, so the production hook
  // that stops running turns the moment the generation moves (left by any fixture that called
  // app::install_services()) is kept out.
  zorv::test::ScopedPublishedHook no_published_hook_{nullptr};
  Orchestrator orch_;
  std::unique_ptr<testutil::ListeningWindow> app_;
  std::shared_ptr<ChatToolEvents> tool_list_ = std::make_shared<ChatToolEvents>();
};

TEST_F(TurnEndToEnd, NotFoundThenRateLimitedThenAStreamedReply) {
  settings({{"ai_provider", "openai"}});
  const auto chain = chain_of(llm::Provider::OpenAI, "hello there");
  ASSERT_GE(chain.size(), 2U);
  srv.push(FakeResponse::text(404, R"({"error":{"message":"model not found"}})"));
  for (int i = 0; i < 4; ++i) srv.push(FakeResponse::text(429, "slow down"));  // the client retries 3 times
  Json usage = {{"choices", Json::array()}, {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3}}}};
  srv.push(e2e_sse({e2e_text_delta("Hel"), e2e_text_delta("lo"), e2e_finish("stop"), usage}));

  const TurnOutcome outcome = run_on_pool(e2e_inputs("sk-test"));
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().message() : "abandoned");
  const TurnResult& r = **outcome;
  EXPECT_EQ(r.reply.content, "Hello");
  EXPECT_EQ(r.reply.model, chain[1]);
  EXPECT_EQ(r.reply.input_tokens, 12U);
  EXPECT_EQ(r.routing, (chat::RoutingInfo{std::nullopt, chain[1], "Succeeded on fallback 1 (attempt 3/300)",
                                          {chain[1]}, 3, 300}));
  const auto requests = main_requests();
  ASSERT_EQ(requests.size(), 6U);
  EXPECT_NE(Json::parse(requests[0].body)["model"], Json::parse(requests[1].body)["model"]);

  const auto events = window_events();
  std::vector<std::string> names;
  for (const auto& [name, payload] : events) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"chat-routing", "zorv://chat-retry", "chat-routing",
                                             "zorv://chat-retry", "chat-stream", "chat-stream"}));
  EXPECT_EQ(events[1].second["retry"]["kind"], "fallback");
  EXPECT_EQ(events[2].second["routing"]["fallbacks_tried"], Json::array({chain[1]}));
  EXPECT_EQ(events[3].second["retry"],
            (Json{{"attempt", 2}, {"maxAttempts", 300}, {"model", chain[1]}, {"kind", "backoff"},
                  {"reason", "rate limited"}, {"waitMs", events[3].second["retry"]["waitMs"]}}));
  EXPECT_EQ(events[4].second, (Json{{"workspaceId", "ws-1"}, {"requestId", "req-e2e"},
                                    {"chunkType", "content"}, {"content", "Hel"}}));
}

TEST_F(TurnEndToEnd, ContextOverflowThenAShrunkRetry) {
  settings({{"ai_provider", "openai"}});
  std::atomic<int> main_calls{0};
  srv.set_fallback([&](const RecordedRequest& req) {
    if (e2e_is_summary_request(req)) return e2e_sse({e2e_text_delta("earlier questions about lenses")});
    if (main_calls++ == 0)
      return FakeResponse::text(400, R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})");
    return e2e_sse({e2e_text_delta("fits now"), e2e_finish("stop")});
  });
  TurnInputs in = e2e_inputs("sk-test");
  for (int i = 0; i < 8; ++i) {
    in.history.push_back(history_message("user", "question " + std::to_string(i)));
    in.history.push_back(history_message("assistant", "answer " + std::to_string(i)));
  }
  const TurnOutcome outcome = run_on_pool(std::move(in));
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().message() : "abandoned");
  EXPECT_EQ((*outcome)->reply.content, "fits now");
  const auto requests = main_requests();
  ASSERT_EQ(requests.size(), 2U);
  const Json first = Json::parse(requests[0].body)["messages"];
  const Json second = Json::parse(requests[1].body)["messages"];
  EXPECT_LT(second.size(), first.size());
  EXPECT_NE(requests[1].body.find("earlier questions about lenses"), std::string::npos);
  const auto events = window_events();
  ASSERT_GE(events.size(), 2U);
  EXPECT_EQ(events[1].second["retry"]["kind"], "context-shrink");
  EXPECT_EQ(events[1].second["retry"]["waitMs"], 0);
}

TEST_F(TurnEndToEnd, AccountSwitchBetweenRoundsEndsTheTurn) {
  settings({{"ai_provider", "openai"}});
  srv.set_fallback([&](const RecordedRequest&) {
    (void)account_boundary::begin_transition();
    return e2e_sse({e2e_tool_delta("call_1", "mcp__zorv-design__pin"), e2e_finish("tool_calls")});
  });
  const TurnOutcome outcome = run_on_pool(e2e_inputs("sk-test"));
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().message(), account_boundary::kRefusal);
  EXPECT_EQ(main_requests().size(), 1U);
  std::lock_guard lock(tool_list_->mutex);
  ASSERT_EQ(tool_list_->events.size(), 1U) << "the round's events, one entry per call";
  EXPECT_EQ(tool_list_->events[0].status, "error");
}

// From round 300 on no tools are offered while the messages still hold the turn's tool calls:
// the request declares the tools they name and forbids calls, which the provider accepts.
TEST_F(TurnEndToEnd, Round300ToAnAnthropicStyleProvider) {
  settings({{"ai_provider", "anthropic"}});
  orch_.set_turn_tool_slot(std::make_shared<E2eToolSlot>());
  std::atomic<int> served{0};
  srv.set_fallback([&](const RecordedRequest& req) {
    // Anthropic's rule: tool_use and tool_result blocks need the tools defined.
    const bool has_tool_blocks = req.body.find(R"("type":"tool_use")") != std::string::npos ||
                                 req.body.find(R"("type":"tool_result")") != std::string::npos;
    if (has_tool_blocks && req.body.find(R"("tools":)") == std::string::npos) {
      return FakeResponse::text(400, R"({"type":"error","error":{"type":"invalid_request_error",)"
                                     R"("message":"tool_use blocks require tools to be defined"}})");
    }
    const std::string id = "toolu_" + std::to_string(served++);
    std::string t = "event: message_start\ndata: " +
                    Json{{"type", "message_start"}, {"message", {{"model", "claude-opus-4-8"}, {"usage", {{"input_tokens", 5}}}}}}.dump() + "\n\n";
    for (const Json& e : {Json{{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}},
                          Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "pinning"}}}},
                          Json{{"type", "content_block_stop"}, {"index", 0}},
                          Json{{"type", "content_block_start"}, {"index", 1},
                               {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", "mcp__zorv-design__pin"}, {"input", Json::object()}}}},
                          Json{{"type", "content_block_stop"}, {"index", 1}},
                          Json{{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}, {"usage", {{"output_tokens", 2}}}},
                          Json{{"type", "message_stop"}}}) {
      t += "data: " + e.dump() + "\n\n";
    }
    FakeResponse r = FakeResponse::text(200, t);
    r.content_type = "text/event-stream";
    return r;
  });
  TurnInputs in = e2e_inputs("sk-ant-test", "pin the images");
  in.model = "anthropic/claude-opus-4.8";
  const TurnOutcome outcome = run_on_pool(std::move(in));
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().message() : "abandoned");
  const TurnResult& r = **outcome;
  EXPECT_EQ(r.reply.content, "pinning");
  ASSERT_EQ(r.reply.tool_calls.size(), 1U) << "returned unexecuted";
  EXPECT_EQ(r.reply.tool_calls[0].id, "toolu_300");

  const auto requests = main_requests();
  ASSERT_EQ(requests.size(), 301U);
  const Json round_299 = Json::parse(requests[299].body);
  EXPECT_EQ(round_299["tools"][0]["name"], "mcp__zorv-design__pin");
  EXPECT_FALSE(round_299.contains("tool_choice"));
  const Json round_300 = Json::parse(requests[300].body);
  EXPECT_EQ(round_300["tool_choice"], (Json{{"type", "none"}}));
  ASSERT_EQ(round_300["tools"].size(), 1U);
  EXPECT_EQ(round_300["tools"][0]["name"], "mcp__zorv-design__pin");
}

TEST_F(TurnEndToEnd, AbandonedWhileAReplyStreams) {
  settings({{"ai_provider", "openai"}});
  FakeResponse stalled = e2e_sse({e2e_text_delta("partial")}, false);
  stalled.body.push_back(BodyPiece{"data: [DONE]\n\n", zorv::test::kForever});
  srv.push(stalled);
  // The fire limit ends once the first chunk has reached the window's sink.
  CancelSource fire_limit;
  TurnSinks sinks = chat_sinks();
  sinks.on_chunk = [&, shown = sinks.on_chunk](const llm::StreamChunk& c) {
    shown(c);
    fire_limit.cancel();
  };
  const TurnOutcome outcome = run_on_pool(e2e_inputs("sk-test"), fire_limit.token(), std::move(sinks));
  EXPECT_FALSE(outcome.has_value()) << "an abandoned turn returns nothing";
  const auto events = window_events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[1].second["content"], "partial");
}

}  // namespace
}  // namespace zorv::orchestrator::turn_test
