// The chat turn's emitters on a real application: a turn scripted through the driver's fake
// model sends its routing, retry and tool-call events with the request id as given, keeps one
// list entry per call and hands every tool-call event to the agent action feed; the tool-input
// emitter and the list rules on their own.
#include "orchestrator/chat_sinks.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_stream.hpp"
#include "hooks/turn_hook_context.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/turn_scripted.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "platform/test_util.hpp"

namespace zorv::orchestrator::turn_test {
namespace {

using SinkJson = nlohmann::json;

class ChatEmitters : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    settings({{"ai_provider", "openrouter"}});
    previous_clock_ = set_clock(clock_);
    previous_random_ = set_random(std::make_shared<ZeroRandom>());
    orch_.set_model_client(model_);
    set_chat_action_feed(&agent::agent_stream::emit_action);
    window_ = app_.create_window(shell::WindowConfig{});
    window_->listen("", [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), SinkJson::parse(payload));
    });
    loop_ = std::make_unique<testutil::LoopThread>(rt_.loop());
  }
  void TearDown() override {
    loop_.reset();
    set_chat_action_feed({});
    set_random(previous_random_);
    set_clock(previous_clock_);
    LlmTest::TearDown();
  }

  TurnInputs sink_inputs() const {
    TurnInputs in;
    in.key = "sk-or-v1-test";
    in.message = "pin the hero shot";
    in.hook_ctx = std::make_shared<hooks::TurnHookContext>("req-1", SinkJson::object());
    in.cancel = std::make_shared<std::atomic<bool>>(false);
    return in;
  }
  // The events of one name, in emission order (the loop runs the posted emits first).
  std::vector<SinkJson> sink_events(std::string_view name) {
    loop_->stop();
    std::lock_guard lock(mutex_);
    std::vector<SinkJson> out;
    for (const auto& [n, payload] : events_)
      if (n == name) out.push_back(payload);
    return out;
  }

  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  std::shared_ptr<ScriptedModel> model_ = std::make_shared<ScriptedModel>(clock_);
  Orchestrator orch_;
  runtime::Runtime rt_{runtime::RuntimeOptions{2}};
  shell::Application app_{rt_};
  std::shared_ptr<shell::Window> window_;
  std::unique_ptr<testutil::LoopThread> loop_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, SinkJson>> events_;
  std::shared_ptr<Clock> previous_clock_;
  std::shared_ptr<Random> previous_random_;
};

TEST_F(ChatEmitters, ADriverTurnSendsItsEventsWithTheRequestIdAsGiven) {
  const struct {
    std::optional<std::string> request_id;
    SinkJson payload_id;
    std::string session_id;
  } cases[] = {
      {std::nullopt, nullptr, "chat:unknown"},
      {std::string(""), "", "chat:unknown"},
      {std::string("r-7"), "r-7", "chat:r-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session_id + (c.request_id ? " id given" : " no id"));
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    loop_ = std::make_unique<testutil::LoopThread>(rt_.loop());
    // A failed attempt (one retry), a round with a tool call that fails (no server offers the
    // tool), then the reply.
    model_->script({fails(AppError(app_error::Server{503})), calls({tool_call("call-1")}),
                    reply("Done.")});
    auto list = std::make_shared<ChatToolEvents>();
    const TurnSinks sinks = chat_turn_sinks(app_.handle(), "client:c1", c.request_id, list, "Scout");
    const TurnOutcome outcome = orch_.run_turn(sink_inputs(), sinks, CancelToken::never());
    ASSERT_TRUE(outcome && outcome->has_value());

    const auto routing = sink_events("chat-routing");
    ASSERT_FALSE(routing.empty());
    for (const auto& p : routing) {
      EXPECT_EQ(p["workspaceId"], "client:c1");
      EXPECT_EQ(p["requestId"], c.payload_id);
      EXPECT_TRUE(p["routing"].contains("routed_model"));
    }
    const auto retries = sink_events("zorv://chat-retry");
    ASSERT_EQ(retries.size(), 1U);
    EXPECT_EQ(retries[0]["requestId"], c.payload_id);
    EXPECT_EQ(retries[0]["retry"]["kind"], "backoff");

    // Started, then finished: two events, one list entry holding the final one.
    const auto calls_sent = sink_events("zorv://tool-call");
    ASSERT_EQ(calls_sent.size(), 2U);
    EXPECT_EQ(calls_sent[0]["call"]["status"], "started");
    EXPECT_NE(calls_sent[1]["call"]["status"], "started");
    for (const auto& p : calls_sent) {
      EXPECT_EQ(p["requestId"], c.payload_id);
      EXPECT_EQ(p["call"]["id"], "call-1");
    }
    {
      std::lock_guard lock(list->mutex);
      ASSERT_EQ(list->events.size(), 1U);
      EXPECT_EQ(calls_sent[1]["call"]["status"], list->events[0].status);
    }
    // The action feed: once per tool-call event, under the session id, with the agent's name.
    const auto actions = sink_events("zorv://subagent-event");
    ASSERT_EQ(actions.size(), 2U);
    for (std::size_t i = 0; i < actions.size(); ++i) {
      EXPECT_EQ(actions[i]["sessionId"], c.session_id);
      EXPECT_EQ(actions[i]["workspaceId"], "client:c1");
      EXPECT_EQ(actions[i]["event"]["agent"]["name"], "Scout");
      EXPECT_EQ(actions[i]["event"]["status"], calls_sent[i]["call"]["status"]);
    }
  }
}

TEST_F(ChatEmitters, CallsSharingAnIdShareOneEntryAtTheFirstPosition) {
  auto list = std::make_shared<ChatToolEvents>();
  const TurnSinks sinks = chat_turn_sinks(app_.handle(), "p1", std::string("r"), list);
  chat::ToolCallEvent a{"a", "zorv-design", "pin", "{}", "started"};
  chat::ToolCallEvent b{"b", "zorv-design", "pin", "{}", "started"};
  chat::ToolCallEvent a_done = a;
  a_done.status = "done";
  a_done.duration_ms = 12;
  chat::ToolCallEvent a_again = a;
  a_again.status = "error";
  for (const auto* e : {&a, &b, &a_done, &a_again}) sinks.on_tool_event(*e);
  {
    std::lock_guard lock(list->mutex);
    ASSERT_EQ(list->events.size(), 2U);
    EXPECT_EQ(list->events[0], a_again);
    EXPECT_EQ(list->events[1], b);
  }
  EXPECT_EQ(sink_events("zorv://tool-call").size(), 4U);
  EXPECT_EQ(sink_events("zorv://subagent-event").size(), 4U);
}

TEST_F(ChatEmitters, ToolInputDeltasCarryTheCallAndThePartialArguments) {
  const auto absent = chat_tool_input_delta_emitter(app_.handle(), "home", std::nullopt);
  const auto empty = chat_tool_input_delta_emitter(app_.handle(), "home", std::string(""));
  absent("call-9", "{\"na");
  empty("call-9", "{\"name\":");
  const auto deltas = sink_events("zorv://tool-input-delta");
  ASSERT_EQ(deltas.size(), 2U);
  EXPECT_EQ(deltas[0], (SinkJson{{"workspaceId", "home"}, {"requestId", nullptr},
                                 {"toolCallId", "call-9"}, {"partialJson", "{\"na"}}));
  EXPECT_EQ(deltas[1]["requestId"], "");
  EXPECT_EQ(deltas[1]["partialJson"], "{\"name\":");

  // A handle that refers to no application: nothing is sent and nothing throws.
  chat_tool_input_delta_emitter(shell::AppHandle{}, "home", std::nullopt)("x", "{");
  EXPECT_EQ(chat_action_session_id(std::string("abc")), "chat:abc");
}

}  // namespace
}  // namespace zorv::orchestrator::turn_test
