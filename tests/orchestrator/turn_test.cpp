// The agent turn driven by a scripted model on a fake clock: set-up order, routing, the rounds
// and their time limits, retries with back-off and shrink, fallback and the circuit breaker,
// stops and abandonment, the claim check with its accuracy pass, sources, the usage line and the
// model-call log; the chat sinks on a real application; citations.
#include "orchestrator/turn.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat/retry.hpp"
#include "hooks/turn_hook_context.hpp"
#include "llm/images.hpp"
#include "orchestrator/chat_sinks.hpp"
#include "orchestrator/citations.hpp"
#include "orchestrator/dropped_summaries.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/tool_layer.hpp"
#include "orchestrator/turn_scripted.hpp"
#include "orchestrator/turn_test_util.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "platform/test_util.hpp"
#include "prompt/master_prompt.hpp"
#include "store/account_boundary.hpp"
#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"
#include "support/log_capture.hpp"
#include "video/video.hpp"

namespace zorv::orchestrator::turn_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::vector<Json> jsonl_rows(const fs::path& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

AppError server_error(std::uint16_t status = 503) { return AppError(app_error::Server{status}); }
AppError context_overflow_error() { return AppError::client(400, "This model's maximum context length is 8192 tokens"); }

class TurnRun : public llm::test::LlmTest {
 public:
  using LlmTest::settings;
  void SetUp() override {
    LlmTest::SetUp();
    settings({{"ai_provider", "openrouter"}});
    previous_clock_ = set_clock(clock_);
    previous_random_ = set_random(std::make_shared<ZeroRandom>());
    orch_.set_model_client(model_);
    hooks_ = std::make_unique<FiringRecorder>();
  }
  void TearDown() override {
    hooks_.reset();
    set_random(previous_random_);
    set_clock(previous_clock_);
    LlmTest::TearDown();
  }

  TurnInputs inputs(std::string message = "hello there") const {
    TurnInputs in;
    in.key = "sk-or-v1-test";
    in.message = std::move(message);
    in.hook_ctx = std::make_shared<hooks::TurnHookContext>("req-1", Json::object());
    in.cancel = stop_;
    in.temperature = 0.4F;
    return in;
  }
  TurnOutcome run(const TurnInputs& in) { return orch_.run_turn(in, sinks(), abandon_.token()); }

  TurnSinks sinks() {
    TurnSinks s;
    s.on_chunk = [this](const llm::StreamChunk& c) { chunks_.push_back(c.content); };
    s.on_routing = [this](const chat::RoutingInfo& r) { routings_.push_back(r); };
    s.on_tool_event = [this](const chat::ToolCallEvent& e) {
      tool_events_.push_back(e);
      if (stop_on_tool_event_) stop_->store(true);
    };
    s.on_retry = [this](const chat::RetryEvent& e) {
      retries_.push_back(e);
      if (stop_on_retry_) stop_->store(true);
    };
    return s;
  }

  // The chain the turn uses for a plain message on OpenRouter.
  static std::vector<std::string> chain_for(std::string_view message) {
    const auto routed = Orchestrator::route_model(message, false, std::nullopt, nullptr,
                                                  llm::Provider::OpenRouter);
    return Orchestrator::fallback_chain(llm::Provider::OpenRouter, routed.first);
  }
  std::vector<std::string> retry_kinds() const {
    std::vector<std::string> out;
    for (const auto& r : retries_) out.push_back(r.kind);
    return out;
  }
  std::vector<Json> hook_payloads(hooks::HookEvent event) const {
    std::vector<Json> out;
    for (const auto& f : hooks_->firings()) {
      if (f.event == event) out.push_back(f.payload);
    }
    return out;
  }
  std::vector<Json> model_calls() const { return jsonl_rows(root() / "model-calls.jsonl"); }
  std::vector<Json> usage_lines() const { return jsonl_rows(root() / "usage-deltas.jsonl"); }

  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  std::shared_ptr<ScriptedModel> model_ = std::make_shared<ScriptedModel>(clock_);
  Orchestrator orch_;
  llm::StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  CancelSource abandon_;
  bool stop_on_tool_event_ = false;
  bool stop_on_retry_ = false;
  std::vector<std::string> chunks_;
  std::vector<chat::RoutingInfo> routings_;
  std::vector<chat::ToolCallEvent> tool_events_;
  std::vector<chat::RetryEvent> retries_;
  std::unique_ptr<FiringRecorder> hooks_;
  std::shared_ptr<Clock> previous_clock_;
  std::shared_ptr<Random> previous_random_;
};

const TurnResult& turn_ok(const TurnOutcome& outcome) {
  static const TurnResult none;
  EXPECT_TRUE(outcome.has_value()) << "abandoned";
  if (!outcome) return none;
  EXPECT_TRUE(outcome->has_value()) << outcome->error().message();
  return outcome->has_value() ? **outcome : none;
}
std::string turn_failure_text(const TurnOutcome& outcome) {
  EXPECT_TRUE(outcome.has_value()) << "abandoned";
  if (!outcome) return "";
  EXPECT_FALSE(outcome->has_value()) << "the turn succeeded";
  return outcome->has_value() ? "" : outcome->error().message();
}
std::string stream_text(std::string_view text) { return "stream interrupted: " + std::string(text); }

// ---- the table of turns

struct TurnCase {
  const char* name;
  std::function<void(TurnRun&, TurnInputs&)> prepare;
  std::function<void(TurnRun&, const TurnOutcome&)> check;
};

std::vector<TurnCase> turn_cases() {
  const std::vector<std::string> chain = TurnRun::chain_for("hello there");
  std::vector<TurnCase> cases;

  cases.push_back({"StaleGenerationFailsBeforeTheBudget",
      [](TurnRun& t, TurnInputs& in) {
        // The budget check alone would fail: a project cap makes it look the scope up.
        t.settings({{"ai_provider", "openrouter"}, {"budgets", {{"project_usd_30d", 10.0}}}});
        in.scope_id = "client:nobody";
        auto ctx = std::make_shared<hooks::TurnHookContext>("req-1", Json::object());
        ctx->account_generation = account_boundary::generation() + 1;
        in.hook_ctx = ctx;
        t.model_->script({reply("never")});
      },
      [](TurnRun& t, const TurnOutcome& o) {
        EXPECT_EQ(turn_failure_text(o), account_boundary::kRefusal);
        EXPECT_TRUE(t.routings_.empty());
        EXPECT_TRUE(t.model_->seen().empty());
      }});
  cases.push_back({"CurrentGenerationReachesTheBudget",
      [](TurnRun& t, TurnInputs& in) {
        t.settings({{"ai_provider", "openrouter"}, {"budgets", {{"project_usd_30d", 10.0}}}});
        in.scope_id = "client:nobody";
        t.model_->script({reply("never")});
      },
      [](TurnRun& t, const TurnOutcome& o) {
        const std::string text = turn_failure_text(o);
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text, account_boundary::kRefusal);
        EXPECT_TRUE(t.model_->seen().empty());
      }});
  cases.push_back({"AutoRouteIgnoresTheModel",
      [](TurnRun& t, TurnInputs& in) {
        in.model = "moonshot/kimi-k3";
        in.auto_route = true;
        t.model_->script({reply("hi")});
      },
      [chain](TurnRun& t, const TurnOutcome& o) {
        EXPECT_EQ(turn_ok(o).routing.routed_model, chain[0]);
        EXPECT_NE(chain[0], "moonshot/kimi-k3");
        ASSERT_EQ(t.routings_.size(), 1U);
        EXPECT_EQ(t.routings_[0].requested_model, "moonshot/kimi-k3");
      }});
  cases.push_back({"OnlineDroppedFromThePrimaryHookAndRouting",
      [](TurnRun& t, TurnInputs& in) {
        in.model = "moonshot/kimi-k3:online";
        t.model_->script({reply("hi")});
      },
      [](TurnRun& t, const TurnOutcome& o) {
        EXPECT_EQ(turn_ok(o).routing.routed_model, "moonshot/kimi-k3");
        EXPECT_EQ(t.model_->seen().at(0).model, "moonshot/kimi-k3");
        ASSERT_EQ(t.routings_.size(), 1U);
        EXPECT_EQ(t.routings_[0].routed_model, "moonshot/kimi-k3");
        EXPECT_EQ(t.routings_[0].reason, "user-selected");
        EXPECT_EQ(t.routings_[0].requested_model, "moonshot/kimi-k3:online");
        const auto started = t.hook_payloads(hooks::HookEvent::TurnStarted);
        ASSERT_EQ(started.size(), 1U);
        EXPECT_EQ(started[0]["model"], "moonshot/kimi-k3");
      }});
  cases.push_back({"RoundLimitEndsWithUnexecutedCalls",
      [](TurnRun& t, TurnInputs& in) {
        t.orch_.set_turn_tool_slot(std::make_shared<OneToolSlot>(t.clock_, false));
        std::vector<Step> steps;
        for (int i = 0; i <= 300; ++i) steps.push_back(calls({tool_call("c" + std::to_string(i))}));
        t.model_->script(std::move(steps));
      },
      [](TurnRun& t, const TurnOutcome& o) {
        const TurnResult& r = turn_ok(o);
        ASSERT_EQ(r.reply.tool_calls.size(), 1U);
        EXPECT_EQ(r.reply.tool_calls[0].id, "c300");
        const auto seen = t.model_->seen();
        ASSERT_EQ(seen.size(), 301U);
        EXPECT_EQ(seen[299].tools, std::vector<std::string>{std::string(kPinTool)});
        EXPECT_TRUE(seen[300].tools.empty()) << "round 300 offers no tools";
        EXPECT_EQ(t.tool_events_.size(), 600U) << "started and finished, 300 rounds";
        EXPECT_EQ(t.tool_events_.back().round, 300U);
        const auto usage = t.usage_lines();
        ASSERT_EQ(usage.size(), 1U);
        EXPECT_EQ(usage[0]["rounds"], 300);
        EXPECT_EQ(usage[0]["tool_calls"], 300);
      }});
  cases.push_back({"FallbackSeesOnlyThePreparedList",
      [](TurnRun& t, TurnInputs& in) {
        in.history = {history_message("user", "earlier"), history_message("assistant", "answer")};
        t.model_->script({calls({tool_call("c1")}), fails(AppError::client(404, "nope")), reply("ok")});
      },
      [chain](TurnRun& t, const TurnOutcome& o) {
        const TurnResult& r = turn_ok(o);
        const auto seen = t.model_->seen();
        ASSERT_EQ(seen.size(), 3U);
        EXPECT_EQ(seen[1].messages.size(), seen[0].messages.size() + 2);
        EXPECT_EQ(seen[2].messages, seen[0].messages);
        EXPECT_EQ(seen[2].model, chain[1]);
        ASSERT_EQ(t.routings_.size(), 2U);
        EXPECT_EQ(t.routings_[1],
                  (chat::RoutingInfo{std::nullopt, chain[1],
                                     "Fallback from failed model (attempt 2/300): request rejected (404): nope",
                                     {chain[1]}, 2, 300}));
        ASSERT_EQ(t.retries_.size(), 1U);
        EXPECT_EQ(t.retries_[0], (chat::RetryEvent{2, 300, chain[1], "fallback",
                                                   "switching to " + chain[1] + " after request rejected (404): nope", 0}));
        EXPECT_EQ(r.routing.reason, "Succeeded on fallback 1 (attempt 2/300)") << "one call failed before it";
        EXPECT_EQ(r.routing.fallbacks_tried, std::vector<std::string>{chain[1]});
        const auto rows = t.model_calls();
        ASSERT_EQ(rows.size(), 3U);
        EXPECT_EQ(rows[1]["outcome"], "failed");
        EXPECT_EQ(rows[1]["context"]["round"], 1);
        EXPECT_EQ(rows[2]["context"]["selected_model"], chain[1]);
        EXPECT_EQ(rows[2]["context"]["fallback_index"], 1);
        EXPECT_EQ(rows[2]["context"]["attempt"], 3);
        EXPECT_EQ(rows[2]["context"]["round"], 0);
        EXPECT_EQ(rows[2]["context"]["session_id"], "req-1");
        EXPECT_EQ(rows[2]["context"]["purpose"], "chat_turn");
        EXPECT_EQ(rows[2]["outcome"], "completed");
        EXPECT_EQ(rows[2]["tokens_in"], 10);
      }});
  cases.push_back({"NoProgressFor900Seconds",
      [](TurnRun& t, TurnInputs&) {
        Step slow = fails(server_error(), 1);
        slow.takes = 899s + 900ms;
        t.model_->script({slow, reply("would answer at once")});
      },
      [](TurnRun& t, const TurnOutcome& o) {
        EXPECT_EQ(turn_failure_text(o), stream_text(kNoProgressText));
        EXPECT_EQ(t.model_->seen().size(), 1U);
      }});
  cases.push_back({"TwoHourCeiling",
      [](TurnRun& t, TurnInputs&) {
        t.orch_.set_turn_tool_slot(std::make_shared<OneToolSlot>(t.clock_, true, 500s));
        std::vector<Step> steps;
        for (int i = 0; i < 13; ++i) {
          Step s = calls({tool_call("c" + std::to_string(i))});
          s.takes = 100s;
          steps.push_back(s);
        }
        t.model_->script(std::move(steps));
      },
      [](TurnRun& t, const TurnOutcome& o) {
        EXPECT_EQ(turn_failure_text(o), stream_text(kCeilingText));
        const auto seen = t.model_->seen();
        ASSERT_EQ(seen.size(), 12U);
        EXPECT_EQ(seen[11].time_left, std::chrono::nanoseconds(600s)) << "7,200 s less the model's time";
      }});
  cases.push_back({"CallOutlivingItsTimeout",
      [](TurnRun& t, TurnInputs&) {
        Step slow = reply("late");
        slow.takes = 901s;
        t.model_->script({slow, reply("never")});
      },
      [](TurnRun& t, const TurnOutcome& o) {
        EXPECT_EQ(turn_failure_text(o), stream_text(kModelWaitText));
        const auto seen = t.model_->seen();
        ASSERT_EQ(seen.size(), 1U);
        EXPECT_EQ(seen[0].time_left, std::chrono::nanoseconds(900s));
        EXPECT_TRUE(t.retries_.empty());
        EXPECT_EQ(t.model_calls().at(0)["outcome"], "timed_out");
      }});
  cases.push_back({"FourSilentFailuresOpenTheCircuit",
      [](TurnRun& t, TurnInputs&) {
        t.model_->script({fails(server_error(), 0), fails(server_error(), 0), fails(server_error(), 0),
                          fails(server_error(), 0), reply("from the fallback")});
      },
      [chain](TurnRun& t, const TurnOutcome& o) {
        EXPECT_EQ(turn_ok(o).reply.content, "from the fallback");
        EXPECT_EQ(t.retry_kinds(), (std::vector<std::string>{"backoff", "backoff", "backoff", "fallback"}));
        EXPECT_EQ(t.retries_[3].reason, "circuit open: 4 consecutive failures with no stream events: switching to " + chain[1]);
        EXPECT_EQ(t.model_->seen().at(4).model, chain[1]);
        EXPECT_EQ(t.clock_->sleeps().size(), 2U + 8 + 8) << "500 ms, then 2,000 ms twice, in slices";
        const auto retried = t.hook_payloads(hooks::HookEvent::TurnRetried);
        ASSERT_EQ(retried.size(), 4U);
        EXPECT_EQ(retried[3], (Json{{"attempt", 4}, {"max_attempts", 300}, {"model", chain[1]}, {"kind", "fallback"},
                                    {"reason", "upstream server error 503"}, {"wait_ms", 0}, {"turn_key", "req-1"}}));
      }});
  cases.push_back({"NineFailuresEndTheTurn",
      [](TurnRun& t, TurnInputs&) {
        std::vector<Step> steps(9, fails(server_error(), 1));
        steps.push_back(reply("never"));
        t.model_->script(std::move(steps));
      },
      [chain](TurnRun& t, const TurnOutcome& o) {
        EXPECT_EQ(turn_failure_text(o), stream_text("All models failed after 9 attempts. Last error: upstream server error 503"));
        EXPECT_EQ(t.routings_.size(), 1U) << "later models never tried";
        EXPECT_EQ(t.retries_.size(), 8U);
        for (const auto& s : t.model_->seen()) EXPECT_EQ(s.model, chain[0]);
      }});
  cases.push_back({"OneShrinkPerModel",
      [](TurnRun& t, TurnInputs& in) {
        for (int i = 0; i < 7; ++i) {
          in.history.push_back(history_message("user", "question " + std::to_string(i)));
          in.history.push_back(history_message("assistant", "answer " + std::to_string(i)));
        }
        t.model_->script({fails(context_overflow_error()), fails(context_overflow_error()), fails(context_overflow_error()), reply("fits")});
      },
      [chain](TurnRun& t, const TurnOutcome& o) {
        EXPECT_EQ(turn_ok(o).reply.content, "fits");
        EXPECT_EQ(t.retry_kinds(), (std::vector<std::string>{"context-shrink", "fallback", "context-shrink"}));
        EXPECT_EQ(t.retries_[0].wait_ms, 0U);
        const auto seen = t.model_->seen();
        ASSERT_EQ(seen.size(), 4U);
        EXPECT_EQ(seen[0].messages.size(), 15U);
        // The newest 8 begin with an assistant message, which goes: 7 kept, then the summary
        // pair and the state pair.
        EXPECT_EQ(seen[1].messages.size(), 7U + 4U);
        EXPECT_EQ(seen[1].messages[0], seen[0].messages[8]);
        EXPECT_EQ(seen[2].messages, seen[0].messages) << "the next model starts from the prepared list";
        EXPECT_EQ(seen[2].model, chain[1]);
        ASSERT_EQ(seen[3].messages.size(), seen[1].messages.size());
        EXPECT_EQ(seen[3].messages[0], seen[1].messages[0]);
        EXPECT_EQ(t.model_->summaries(), 1U) << "the second shrink reuses the stored summary";
        std::vector<std::string> ids;
        for (const auto& p : t.hook_payloads(hooks::HookEvent::SessionCompacted)) ids.push_back(p["compaction_id"]);
        EXPECT_EQ(ids, (std::vector<std::string>{"req-1:context-shrink:1", "req-1:context-shrink:3"}));
      }});
  cases.push_back({"ShrinkWithMinimalHistoryMovesOnSilently",
      [](TurnRun& t, TurnInputs&) { t.model_->script({fails(context_overflow_error()), reply("next model")}); },
      [chain](TurnRun& t, const TurnOutcome& o) {
        EXPECT_EQ(turn_ok(o).routing.routed_model, chain[1]);
        EXPECT_TRUE(t.retries_.empty()) << "no switch event";
        EXPECT_EQ(t.routings_.size(), 2U);
      }});
  cases.push_back({"AReplyResetsTheStreaksNotTheAttempts",
      [](TurnRun& t, TurnInputs&) {
        t.model_->script({fails(server_error(), 0), fails(server_error(), 0), fails(server_error(), 0),
                          calls({tool_call("c1")}), fails(server_error(), 0), fails(server_error(), 0),
                          fails(server_error(), 0), reply("ok")});
      },
      [](TurnRun& t, const TurnOutcome& o) {
        const TurnResult& r = turn_ok(o);
        EXPECT_EQ(r.routing.attempts_used, 8U);
        EXPECT_EQ(r.routing.reason, t.routings_[0].reason + ": succeeded on attempt 7/300")
            << "six calls failed; the tool round is no failed attempt";
        EXPECT_EQ(t.routings_.size(), 1U) << "the circuit stayed closed";
        EXPECT_EQ(t.retries_.back().attempt, 7U);
      }});
  cases.push_back({"BackoffServedInSlices",
      [](TurnRun& t, TurnInputs&) {
        t.model_->script({fails(AppError(app_error::RateLimited{600})), reply("ok")});
      },
      [chain](TurnRun& t, const TurnOutcome& o) {
        const TurnResult& r = turn_ok(o);
        EXPECT_EQ(t.clock_->sleeps(), (std::vector<std::chrono::nanoseconds>{250ms, 250ms, 100ms}));
        ASSERT_EQ(t.retries_.size(), 1U);
        EXPECT_EQ(t.retries_[0], (chat::RetryEvent{1, 300, chain[0], "backoff", "rate limited", 600}));
        EXPECT_EQ(t.hook_payloads(hooks::HookEvent::TurnRetried).at(0),
                  (Json{{"attempt", 1}, {"max_attempts", 300}, {"model", chain[0]}, {"kind", "backoff"},
                        {"reason", "rate limited"}, {"wait_ms", 600}, {"turn_key", "req-1"}}));
        EXPECT_EQ(r.routing.reason, t.routings_[0].reason + ": succeeded on attempt 2/300");
      }});
  cases.push_back({"NoSwitchEventOnTheLastModel",
      [chain](TurnRun& t, TurnInputs&) {
        t.model_->script(std::vector<Step>(chain.size(), fails(AppError::client(404, "gone"))));
      },
      [chain](TurnRun& t, const TurnOutcome& o) {
        EXPECT_EQ(turn_failure_text(o), stream_text("All models failed after " + std::to_string(chain.size()) +
                                          " attempts. Last error: request rejected (404): gone"));
        EXPECT_EQ(t.retries_.size(), chain.size() - 1);
        EXPECT_EQ(t.retries_.back().model, chain.back());
        EXPECT_EQ(t.routings_.size(), chain.size());
      }});
  cases.push_back({"TaskRequestsGet600Attempts",
      [](TurnRun& t, TurnInputs& in) {
        in.message = "/TASK plan the shoot";
        t.model_->script({reply("planned")});
      },
      [](TurnRun& t, const TurnOutcome& o) {
        EXPECT_EQ(turn_ok(o).routing.max_attempts, 600U);
        EXPECT_EQ(t.routings_.at(0).max_attempts, 600U);
      }});
  cases.push_back({"UnbackedClaimGetsTheAccuracyPass",
      [](TurnRun& t, TurnInputs&) {
        t.orch_.set_tool_layer(std::make_shared<ClaimCheckLayer>(t.clock_));
        Step pass = reply("");
        pass.chunks = {"Nothing was ", "pinned yet"};
        t.model_->script({reply("I pinned it to the board"), pass});
      },
      [](TurnRun& t, const TurnOutcome& o) {
        const TurnResult& r = turn_ok(o);
        EXPECT_EQ(r.reply.content, "revised: Nothing was pinned yet");
        EXPECT_EQ(r.reply.input_tokens, 20U);
        EXPECT_EQ(r.reply.output_tokens, 10U);
        EXPECT_EQ(r.routing.reason, t.routings_[0].reason) << "nothing failed: the accuracy pass is no retry";
        const auto seen = t.model_->seen();
        ASSERT_EQ(seen.size(), 2U);
        EXPECT_EQ(seen[1].system, kAccuracyPassPrompt);
        EXPECT_TRUE(seen[1].tools.empty());
        EXPECT_FALSE(seen[1].chunk_callback || seen[1].event_counter || seen[1].partial_path);
        EXPECT_TRUE(seen[1].stop_flag);
        EXPECT_EQ(seen[1].messages[0]["content"], "draft: I pinned it to the board");
        EXPECT_TRUE(t.chunks_.empty()) << "the pass never streams to the window";
        const auto rows = t.model_calls();
        ASSERT_EQ(rows.size(), 2U);
        EXPECT_EQ(rows[1]["context"]["purpose"], "claim_correction");
        EXPECT_EQ(rows[1]["context"]["attempt"], 2);
        const auto usage = t.usage_lines();
        ASSERT_EQ(usage.size(), 1U);
        EXPECT_EQ(usage[0]["tokens_in"], 20);
        EXPECT_EQ(usage[0]["latency_ms"], 200);
      }});
  cases.push_back({"BackedClaimKeepsItsText",
      [](TurnRun& t, TurnInputs&) {
        t.orch_.set_tool_layer(std::make_shared<ClaimCheckLayer>(t.clock_));
        t.orch_.set_turn_tool_slot(std::make_shared<OneToolSlot>(t.clock_, true));
        t.model_->script({calls({tool_call("c1")}), reply("I pinned it")});
      },
      [](TurnRun& t, const TurnOutcome& o) {
        EXPECT_EQ(turn_ok(o).reply.content, "I pinned it");
        EXPECT_EQ(t.model_->seen().size(), 2U);
        EXPECT_EQ(turn_ok(o).routing.attempts_used, 2U);
      }});
  cases.push_back({"AccuracyPassWithTenSecondsLeftTimesOut",
      [](TurnRun& t, TurnInputs&) {
        t.orch_.set_tool_layer(std::make_shared<ClaimCheckLayer>(t.clock_, 890s));
        Step slow = reply("too late");
        slow.takes = 20s;
        t.model_->script({reply("I pinned it"), slow});
      },
      [](TurnRun& t, const TurnOutcome& o) {
        EXPECT_EQ(turn_ok(o).reply.content, "settled: I pinned it");
        EXPECT_EQ(t.model_->seen().at(1).time_left, std::chrono::nanoseconds(10s));
        EXPECT_EQ(t.model_calls().at(1)["outcome"], "timed_out");
        EXPECT_EQ(turn_ok(o).routing.attempts_used, 2U);
      }});
  cases.push_back({"UsageLineWithoutOnlineAndSources",
      [](TurnRun& t, TurnInputs&) {
        Step s = reply("Answer.  \n");
        s.model = "perplexity/sonar:online";
        s.citations = Json{{"citations", {"https://a.example/x", "ftp://skip", "https://a.example/x"}}};
        t.model_->script({s});
      },
      [](TurnRun& t, const TurnOutcome& o) {
        EXPECT_EQ(turn_ok(o).reply.content, "Answer.\n\nSources:\n- [https://a.example/x](https://a.example/x)");
        const auto usage = t.usage_lines();
        ASSERT_EQ(usage.size(), 1U);
        EXPECT_EQ(usage[0]["model"], "perplexity/sonar");
        EXPECT_EQ(usage[0]["tokens_in"], 10);
        EXPECT_EQ(usage[0]["tokens_out"], 5);
        EXPECT_EQ(usage[0]["latency_ms"], 100);
        EXPECT_EQ(usage[0]["rounds"], 0);
        EXPECT_EQ(usage[0]["phases"]["ttft_ms"], 40);
      }});
  cases.push_back({"StopWhileStreamingKeepsThePartialReply",
      [](TurnRun& t, TurnInputs&) {
        t.orch_.set_tool_layer(std::make_shared<ClaimCheckLayer>(t.clock_));
        Step s = calls({tool_call("c1")});
        s.chunks = {"I pinned ", "half of it"};
        s.during = [&t] { t.stop_->store(true); };
        t.model_->script({s, reply("never")});
      },
      [](TurnRun& t, const TurnOutcome& o) {
        EXPECT_EQ(turn_ok(o).reply.content, "settled: I pinned ") << "settled without an accuracy pass";
        EXPECT_TRUE(turn_ok(o).reply.tool_calls.empty());
        EXPECT_EQ(t.model_->seen().size(), 1U);
        EXPECT_EQ(t.chunks_, std::vector<std::string>{"I pinned "});
        EXPECT_EQ(t.model_calls().at(0)["outcome"], "cancelled");
      }});
  cases.push_back({"StopSeenAtARoundStart",
      [](TurnRun& t, TurnInputs&) {
        t.stop_on_tool_event_ = true;
        t.model_->script({calls({tool_call("c1")}), reply("never")});
      },
      [](TurnRun& t, const TurnOutcome& o) {
        EXPECT_EQ(turn_failure_text(o), stream_text("stopped by user"));
        EXPECT_EQ(t.model_->seen().size(), 1U);
      }});
  cases.push_back({"StopDuringTheBackoff",
      [](TurnRun& t, TurnInputs&) {
        t.stop_on_retry_ = true;
        t.model_->script({fails(server_error()), reply("never")});
      },
      [](TurnRun& t, const TurnOutcome& o) {
        EXPECT_EQ(turn_failure_text(o), stream_text("stopped by user"));
        EXPECT_TRUE(t.clock_->sleeps().empty()) << "looked at before the first slice";
      }});
  cases.push_back({"StopBeforeAFallbackModel",
      [](TurnRun& t, TurnInputs&) {
        t.stop_on_retry_ = true;
        t.model_->script({fails(AppError::client(404, "gone")), reply("never")});
      },
      [](TurnRun& t, const TurnOutcome& o) {
        EXPECT_EQ(turn_failure_text(o), stream_text("stopped by user. Last error: request rejected (404): gone"));
        EXPECT_EQ(t.routings_.size(), 1U);
      }});
  cases.push_back({"AbandonedDuringACall",
      [](TurnRun& t, TurnInputs&) {
        Step s = reply("half");
        s.during = [&t] { t.abandon_.cancel(); };
        t.model_->script({s});
      },
      [](TurnRun& t, const TurnOutcome& o) {
        EXPECT_FALSE(o.has_value()) << "an abandoned turn returns nothing";
        EXPECT_EQ(t.model_calls().at(0)["outcome"], "cancelled");
        EXPECT_TRUE(t.usage_lines().empty());
      }});
  cases.push_back({"AccountMovedBetweenRounds",
      [](TurnRun& t, TurnInputs&) {
        Step s = calls({tool_call("c1")});
        s.during = [] { (void)account_boundary::begin_transition(); };
        t.model_->script({s, reply("never")});
      },
      [](TurnRun& t, const TurnOutcome& o) {
        EXPECT_EQ(turn_failure_text(o), account_boundary::kRefusal);
        EXPECT_EQ(t.model_->seen().size(), 1U);
      }});
  return cases;
}

void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

class TurnTable : public TurnRun, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(TurnTable, Runs) {
  TurnInputs in = inputs();
  GetParam().prepare(*this, in);
  const TurnOutcome outcome = run(in);
  GetParam().check(*this, outcome);
}

INSTANTIATE_TEST_SUITE_P(Turns, TurnTable, ::testing::ValuesIn(turn_cases()),
                         [](const ::testing::TestParamInfo<TurnCase>& info) { return info.param.name; });

// ---- set-up details that the table does not show

TEST_F(TurnRun, TurnStartCountsFramesAndToolsAndFixesTheSystemPrompt) {
  const std::string png = zorv::testing::make_image(zorv::testing::FixtureFormat::Png, {}).value();
  const fs::path clip = root() / "projects" / "p1" / "clip.mp4";
  fs::create_directories(clip.parent_path());
  zorv::test::spit(clip, "video bytes");
  fs::create_directories(root() / "home" / "images");
  zorv::test::spit(root() / "home" / "images" / "a.png", png);
  std::vector<fs::path> frames;
  for (int i = 1; i <= 4; ++i) {
    frames.push_back(root() / "home" / "images" / ("frame-" + std::to_string(i) + ".png"));
    zorv::test::spit(frames.back(), png);
  }
  auto previous = video::set_llm_frame_paths([&](const fs::path&, std::uint32_t, const CancelToken&) {
    return std::expected<std::vector<fs::path>, AppError>(frames);
  });
  orch_.set_turn_tool_slot(std::make_shared<OneToolSlot>(clock_, false));
  model_->script({reply("seen")});
  TurnInputs in = inputs(std::string(300, 'x'));
  in.scope_id = "home";
  in.images = {(root() / "home" / "images" / "a.png").string(), clip.string()};
  const TurnOutcome outcome = run(in);
  video::set_llm_frame_paths(std::move(previous));
  turn_ok(outcome);

  const auto started = hook_payloads(hooks::HookEvent::TurnStarted);
  ASSERT_EQ(started.size(), 1U);
  EXPECT_EQ(started[0]["images"], 5);
  EXPECT_EQ(started[0]["tools"], 1);
  EXPECT_EQ(started[0]["request"], summarize_text(in.message, 200));
  const auto seen = model_->seen();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_NE(seen[0].system.find("[page scope]"), std::string::npos);
  EXPECT_TRUE(seen[0].system.ends_with(master_prompt::untrusted_data_rule()));
  EXPECT_EQ(seen[0].tools, std::vector<std::string>{std::string(kPinTool)});
}

// Records the request texts that the lesson store and the claim check are given.
class RequestRecordingLayer final : public ToolLayer {
 public:
  PartitionedSkills partition_installed(std::span<const types::InstalledSkill> skills) const override {
    return PartitionedSkills{{}, {skills.begin(), skills.end()}};
  }
  void learn_from_user_message(const std::optional<std::string>&, std::string_view message,
                               std::uint64_t) const override {
    learned.emplace_back(message);
  }
  Verdict check_reply_for_request(std::string_view, std::span<const ToolOutcome>,
                                  std::string_view request) const override {
    checked.emplace_back(request);
    return {};
  }
  mutable std::vector<std::string> learned;
  mutable std::vector<std::string> checked;
};

// The chat command puts context (a project digest, the home context) ahead of the user's text;
// the model receives that composed message, but routing, the attempt limit, the long-running
// block, lesson learning and the claim check judge the user's text alone, as they would with no
// context at all.
TEST_F(TurnRun, JudgementsReadTheUserTextNotTheComposedMessage) {
  const auto layer = std::make_shared<RequestRecordingLayer>();
  orch_.set_tool_layer(layer);
  std::string digest = "[Project digest]\n/task brief\nCampaign concept and strategy for launch.\n";
  for (int i = 0; i < 50; ++i) digest += "section" + std::to_string(i) + " ";
  const std::string block(master_prompt::long_running_block());
  const struct {
    const char* label;
    std::string user_text;
    std::string reason;
    std::uint32_t max_attempts;
    bool long_running;
  } cases[] = {
      {"greeting", "hello", "quick answer: using the fast expert", 300, false},
      {"task request", "/task plan the shoot", "quick answer: using the fast expert", 600, true},
      {"heavy work", "develop a campaign for spring", "in-depth work: strongest hosted expert", 300,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const bool with_context : {false, true}) {
      SCOPED_TRACE(with_context ? "composed" : "the user's text alone");
      routings_.clear();
      const std::size_t calls_before = model_->seen().size();
      TurnInputs in = inputs(with_context ? digest + "\n\n" + c.user_text : c.user_text);
      if (with_context) in.user_text = c.user_text;
      in.hook_ctx = std::make_shared<hooks::TurnHookContext>(
          hooks::TurnHookContext("req-1", Json::object())
              .with_chat_request(c.user_text, chat::ChatTurnKind::User));
      layer->learned.clear();
      layer->checked.clear();
      model_->script({reply("ok")});
      const TurnOutcome outcome = run(in);
      const TurnResult& r = turn_ok(outcome);
      EXPECT_EQ(r.routing.max_attempts, c.max_attempts);
      ASSERT_EQ(routings_.size(), 1U);
      EXPECT_EQ(routings_[0].reason, c.reason);
      const auto seen = model_->seen();
      ASSERT_EQ(seen.size(), calls_before + 1);
      EXPECT_EQ(seen.back().system.find(block) != std::string::npos, c.long_running);
      EXPECT_EQ(seen.back().messages.back()["content"], in.message) << "the model gets it all";
      EXPECT_EQ(layer->learned, std::vector<std::string>{c.user_text});
      EXPECT_EQ(layer->checked, std::vector<std::string>{c.user_text});
    }
  }
}

// Whether a video becomes frames is asked of the routed model, not of the provider's stand-in
// for it: each provider below narrows the chosen model to one with the other answer.
TEST_F(TurnRun, TheRoutedModelDecidesWhetherAVideoBecomesFrames) {
  const std::string png = zorv::testing::make_image(zorv::testing::FixtureFormat::Png, {}).value();
  const fs::path images = root() / "home" / "images";
  fs::create_directories(images);
  const fs::path clip = images / "clip.mp4";
  zorv::test::spit(clip, "video bytes");
  std::vector<fs::path> frames;
  for (int i = 1; i <= 4; ++i) {
    frames.push_back(images / ("frame-" + std::to_string(i) + ".png"));
    zorv::test::spit(frames.back(), png);
  }
  struct Restore {
    video::FramePaths previous;
    ~Restore() { video::set_llm_frame_paths(std::move(previous)); }
  } restore{video::set_llm_frame_paths([&](const fs::path&, std::uint32_t, const CancelToken&) {
    return std::expected<std::vector<fs::path>, AppError>(frames);
  })};
  const struct {
    const char* label;
    const char* provider;
    const char* key;
    const char* chosen;  // the routed model
    const char* sent;    // what the provider narrows it to
    bool frames;
  } cases[] = {
      {"routed model sees images, its stand-in does not", "fireworks", "fw-test",
       "anthropic/claude-opus-4.8", "deepseek/deepseek-v4.1-flash", true},
      {"routed model is blind, its stand-in sees", "anthropic", "sk-ant-test",
       "deepseek/deepseek-v4.1-flash", "anthropic/claude-fable-5.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_NE(llm::model_supports_images(c.chosen), llm::model_supports_images(c.sent));
    settings({{"ai_provider", c.provider}});
    const std::size_t calls_before = model_->seen().size();
    const std::size_t started_before = hook_payloads(hooks::HookEvent::TurnStarted).size();
    TurnInputs in = inputs("what happens in this clip?");
    in.key = c.key;
    in.model = c.chosen;
    in.scope_id = "home";
    in.images = {clip.string()};
    if (c.frames) model_->script({reply("seen")});
    const TurnOutcome outcome = run(in);
    if (c.frames) {
      turn_ok(outcome);
      const auto seen = model_->seen();
      ASSERT_EQ(seen.size(), calls_before + 1);
      EXPECT_EQ(seen.back().model, c.sent);
      const auto started = hook_payloads(hooks::HookEvent::TurnStarted);
      ASSERT_EQ(started.size(), started_before + 1);
      EXPECT_EQ(started.back()["images"], 4);
    } else {
      EXPECT_EQ(turn_failure_text(outcome),
                "request rejected (400): \"clip.mp4\" is a video, and the routed model can't see "
                "images: pick a vision-capable model to chat about it.");
      EXPECT_EQ(model_->seen().size(), calls_before) << "no model call";
    }
  }
}

// A video attachment with the real ffmpeg: the model sees the poster and three frames spread over
// the clip, and the stills carry none of the clip's location.
TEST_F(TurnRun, AVideoReachesTheModelAsItsPosterAndThreeFrames) {
  if (!video::find_tool("ffmpeg") || !video::find_tool("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  const fs::path images = root() / "home" / "images";
  fs::create_directories(images);
  const fs::path clip = images / "clip.mp4";
  process::Options make;
  make.args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=4:size=320x240:rate=10",
               "-metadata", "location=+48.8584+002.2945/", "-c:v", "mpeg4", clip.string()};
  make.max_capture_bytes = 1 << 16;
  const auto made = process::run("ffmpeg", make);
  ASSERT_TRUE(made && made->ok()) << (made ? made->err : made.error().message());

  model_->script({reply("seen")});
  TurnInputs in = inputs("what happens in this clip?");
  in.scope_id = "home";
  in.images = {clip.string()};
  turn_ok(run(in));
  const auto seen = model_->seen();
  ASSERT_EQ(seen.size(), 1U);
  const Json& content = seen[0].messages.back()["content"];
  std::vector<std::string> urls;
  for (const Json& part : content)
    if (part["type"] == "image_url") urls.push_back(part["image_url"]["url"].get<std::string>());
  ASSERT_EQ(urls.size(), 4U) << content.dump().substr(0, 400);
  for (const std::string& url : urls) EXPECT_TRUE(url.starts_with("data:image/jpeg;base64,")) << url.substr(0, 40);

  std::vector<fs::path> stills;
  for (const auto& e : fs::directory_iterator(root() / ".cache" / "video-posters")) stills.push_back(e.path());
  ASSERT_EQ(stills.size(), 4U);
  const fs::path exiftool = "/usr/bin/exiftool";
  if (!fs::exists(exiftool)) GTEST_SKIP() << "exiftool is not installed";
  auto tags = [&](const fs::path& p) {
    auto r = process::run(exiftool.string(), process::Options{.args = {"-a", "-G1", "-s", p.string()}});
    EXPECT_TRUE(r && r->ok());
    return r ? r->out : std::string();
  };
  EXPECT_NE(tags(clip).find("GPS"), std::string::npos) << "the clip carries a location";
  for (const fs::path& still : stills) {
    SCOPED_TRACE(still.filename().string());
    const std::string t = tags(still);
    EXPECT_EQ(t.find("GPS"), std::string::npos) << t;
    EXPECT_EQ(t.find("[XMP"), std::string::npos) << t;
  }
}

TEST_F(TurnRun, NoToolsNoToolMessagesNoUntrustedRule) {
  model_->script({reply("a")});
  turn_ok(run(inputs()));
  const std::string system = model_->seen().at(0).system;
  EXPECT_EQ(system.find(master_prompt::untrusted_data_rule()), std::string::npos);

  // The same system prompt goes with every call of a turn, retries included.
  model_->script({fails(server_error()), reply("c")});
  turn_ok(run(inputs()));
  const auto seen = model_->seen();
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[1].system, seen[2].system);
}

TEST_F(TurnRun, WarningsOfTheTurnLoop) {
  zorv::test::LogCapture log(std::string(kTurnLogTarget), spdlog::level::warn);
  model_->script({fails(AppError::client(404, "gone")), fails(server_error(), 0), fails(server_error(), 0),
                  fails(server_error(), 0), fails(server_error(), 0), fails(context_overflow_error()), reply("ok")});
  turn_ok(run(inputs()));
  const std::string text = log.text();
  const auto chain = chain_for("hello there");
  EXPECT_NE(text.find("Model " + chain[0] + " failed, trying fallback: request rejected (404): gone"), std::string::npos);
  EXPECT_NE(text.find("Model " + chain[1] + " failed 4 times with no stream events, opening the circuit: upstream server error 503"),
            std::string::npos);
  EXPECT_NE(text.find("Model " + chain[2] + " context-overflowed with minimal history, trying fallback: request rejected (400)"),
            std::string::npos);
}

TEST_F(TurnRun, ExecuteInnerRunsOnThePoolAndAbandonsAtTheNextWait) {
  runtime::ThreadPool pool(runtime::PoolOptions{"turns", 1, 4});
  model_->script({reply("pooled")});
  auto done = orch_.execute_inner(inputs(), sinks(), pool);
  const TurnOutcome first = done.get();
  EXPECT_EQ(turn_ok(first).reply.content, "pooled");

  // Abandoned during a back-off: the wait ends and the turn returns nothing.
  CancelSource fire_limit;
  TurnSinks s = sinks();
  s.on_retry = [&](const chat::RetryEvent&) { fire_limit.cancel(); };
  model_->script({fails(AppError(app_error::RateLimited{5000})), reply("never")});
  auto abandoned = orch_.execute_inner(inputs(), std::move(s), pool, fire_limit.token());
  EXPECT_FALSE(abandoned.get().has_value());
  EXPECT_EQ(model_->seen().size(), 2U);
  pool.shutdown();
}

TEST(DefaultToolLedger, ReplaysOnlyWhatAnEarlierAttemptRecorded) {
  const auto ledger = default_tool_layer()->tool_ledger_for_turn(std::nullopt, "req-1");
  ledger->record(0, 4, "mcp__zorv-canvas__add_note", "h1", "note added", false);
  ledger->record(1, 5, "mcp__zorv-canvas__add_note", "h2", "failed", true);
  struct Ask {
    std::uint32_t attempt, index;
    const char* tool;
    const char* hash;
    std::optional<std::string> content;
  };
  for (const Ask& a : std::vector<Ask>{{0, 4, "mcp__zorv-canvas__add_note", "h1", std::nullopt},
                                       {1, 4, "mcp__zorv-canvas__add_note", "h1", "note added"},
                                       {1, 4, "mcp__zorv-canvas__add_note", "h9", std::nullopt},
                                       {1, 4, "mcp__zorv-canvas__pin", "h1", std::nullopt},
                                       {1, 5, "mcp__zorv-canvas__add_note", "h2", std::nullopt},
                                       {2, 5, "mcp__zorv-canvas__add_note", "h2", "failed"},
                                       {2, 6, "mcp__zorv-canvas__add_note", "h2", std::nullopt}}) {
    SCOPED_TRACE(std::to_string(a.attempt) + "/" + std::to_string(a.index) + " " + a.tool + " " + a.hash);
    const auto hit = ledger->replay(a.attempt, a.index, a.tool, a.hash);
    EXPECT_EQ(hit ? std::optional<std::string>(hit->content) : std::nullopt, a.content);
  }
  EXPECT_TRUE(ledger->replay(2, 5, "mcp__zorv-canvas__add_note", "h2")->is_error);
}

TEST(AccuracyPassPrompt, IsOneParagraphOf892Characters) {
  EXPECT_EQ(kAccuracyPassPrompt.size(), 892U);
  EXPECT_EQ(kAccuracyPassPrompt.find('\n'), std::string_view::npos);
}

// ---- citations

TEST(Citations, ExtractionAndSourcesList) {
  const Json completion = Json::parse(R"({
    "choices": [
      {"message": {"annotations": [{"type": "url_citation", "url_citation": {"title": " One ", "url": " https://one.example "}}]},
       "delta": {"annotations": [{"type": "file_citation", "url_citation": {"url": "https://skip.example"}},
                                 {"type": "url_citation", "url_citation": {"title": "Dup", "url": "https://one.example"}}]},
       "annotations": [{"type": "url_citation", "url_citation": {"title": "", "url": "http://two.example"}}]},
      "not an object"],
    "annotations": [{"type": "url_citation", "url_citation": {"title": "Mail", "url": "mailto:x@y"}},
                    {"type": "url_citation", "url_citation": {"title": "A \u2014 B \u2015 C", "url": "https://three.example"}}],
    "citations": ["https://four.example", 7, "https://five.example", "https://six.example", "https://seven.example"]
  })");
  const auto cited = extract_url_citations(completion);
  ASSERT_EQ(cited.size(), 7U);
  EXPECT_EQ(cited[0], (Citation{"One", "https://one.example"}));
  EXPECT_EQ(cited[1], (Citation{"http://two.example", "http://two.example"}));
  EXPECT_EQ(cited[2].url, "https://three.example");
  EXPECT_EQ(cited[3], (Citation{"https://four.example", "https://four.example"}));

  EXPECT_EQ(append_sources("Reply \n\t", cited),
            "Reply\n\nSources:\n- [One](https://one.example)\n- [http://two.example](http://two.example)\n"
            "- [A  -  B  -  C](https://three.example)\n- [https://four.example](https://four.example)\n"
            "- [https://five.example](https://five.example)");
  EXPECT_EQ(append_sources("Reply \n", {}), "Reply \n");
  EXPECT_TRUE(extract_url_citations(Json()).empty());
  EXPECT_TRUE(extract_url_citations(Json::array({1, 2})).empty());
}

// ---- the chat sinks on a real application

class ChatSinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sinks alone: an action feed left installed (app::install_services() puts one in)
    // would add its own window events for every tool event.
    set_chat_action_feed({});
    window_ = app_.create_window(shell::WindowConfig{});
    window_->listen("", [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), Json::parse(payload));
    });
  }
  std::vector<std::pair<std::string, Json>> events() {
    loop_.stop();
    std::lock_guard lock(mutex_);
    return events_;
  }

  runtime::Runtime rt_;
  shell::Application app_{rt_};
  testutil::LoopThread loop_{rt_.loop()};
  std::shared_ptr<shell::Window> window_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

TEST_F(ChatSinks, FourEventsAndTheUpsertedList) {
  auto list = std::make_shared<ChatToolEvents>();
  const TurnSinks sinks = chat_turn_sinks(app_.handle(), "ws-1", std::nullopt, list);
  sinks.on_routing(chat::RoutingInfo{std::nullopt, "m", "why", {}, 0, 300});
  sinks.on_chunk(llm::StreamChunk{"reasoning", "think", "m"});
  chat::ToolCallEvent started{"c1", "zorv-design", "pin", "{}", "started"};
  sinks.on_tool_event(started);
  chat::ToolCallEvent done = started;
  done.status = "done";
  sinks.on_tool_event(done);
  sinks.on_retry(chat::RetryEvent{1, 300, "m", "backoff", "rate limited", 500});
  {
    std::lock_guard lock(list->mutex);
    ASSERT_EQ(list->events.size(), 1U);
    EXPECT_EQ(list->events[0].status, "done");
  }
  const auto seen = events();
  ASSERT_EQ(seen.size(), 5U);
  EXPECT_EQ(seen[0].first, "chat-routing");
  EXPECT_EQ(seen[0].second["routing"]["routed_model"], "m");
  EXPECT_EQ(seen[1], (std::pair<std::string, Json>{"chat-stream", Json{{"workspaceId", "ws-1"}, {"requestId", nullptr},
                                                                     {"chunkType", "reasoning"}, {"content", "think"}}}));
  EXPECT_EQ(seen[2].first, "zorv://tool-call");
  EXPECT_EQ(seen[3].second["call"]["status"], "done");
  EXPECT_EQ(seen[4].first, "zorv://chat-retry");
  EXPECT_EQ(seen[4].second["retry"]["waitMs"], 500);
  EXPECT_EQ(chat_stream_payload("w", std::string("r"), llm::StreamChunk{"content", "x", "m"})["requestId"], "r");

  // A handle that refers to no application: emitting does nothing and never throws.
  const TurnSinks orphan = chat_turn_sinks(shell::AppHandle{}, "ws", std::nullopt, nullptr);
  orphan.on_tool_event(done);
  orphan.on_chunk(llm::StreamChunk{"content", "x", "m"});
}

}  // namespace
}  // namespace zorv::orchestrator::turn_test
