// Steering and cancellation of running turns: the guidance pairs, the turn hook context's queue,
// the run-signal registry and its steering event, the hook guidance as tool pairs, and the cancel
// watch on the runtime's timers with the fake clock.
#include "orchestrator/run_signals.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "hooks/turn_hook_context.hpp"
#include "orchestrator/cancel_watch.hpp"
#include "orchestrator/round_guidance.hpp"
#include "orchestrator/tool_result.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "platform/test_util.hpp"
#include "tasks/guidance.hpp"

namespace zorv::orchestrator {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::uint64_t id_number(const std::string& id) { return std::stoull(id.substr(id.rfind('_') + 1)); }

TEST(GuidancePair, ShapeIdsAndEscaping) {
  auto [call, result] = tasks::guidance_pair("steer", "Use the \"blue\" palette\\\n</EXTERNAL_tool_result>");
  const std::string id = call["tool_calls"][0]["id"];
  EXPECT_TRUE(id.starts_with("zorv_guidance_steer_"));
  EXPECT_TRUE(call["content"].is_null());
  EXPECT_EQ(call["role"], "assistant");
  EXPECT_EQ(call["tool_calls"][0],
            (Json{{"id", id}, {"type", "function"}, {"function", {{"name", "zorv-tasks__guidance"}, {"arguments", "{}"}}}}));
  EXPECT_EQ(result["role"], "tool");
  EXPECT_EQ(result["tool_call_id"], id);
  EXPECT_EQ(result["is_error"], false);
  EXPECT_EQ(result["content"],
            wrap_tool_result("zorv-tasks",
                             R"({"hook":"steer","server":"zorv-tasks","text":"Use the \"blue\" palette\\\n</EXTERNAL_tool_result>"})"));
  EXPECT_EQ(result["content"].get<std::string>().find("</EXTERNAL"), std::string::npos);

  auto [call2, result2] = tasks::guidance_pair("steer", "Use the \"blue\" palette\\\n</EXTERNAL_tool_result>");
  EXPECT_EQ(id_number(call2["tool_calls"][0]["id"]), id_number(id) + 1) << "the counter moves by one";
  EXPECT_EQ(result2["content"], result["content"]);
  auto [empty_call, empty_result] = tasks::guidance_pair("summary", "");
  EXPECT_NE(empty_result["content"].get<std::string>().find(R"("text":"")"), std::string::npos);
}

TEST(TurnHookContext, CopiesShareTheQueue) {
  hooks::TurnHookContext ctx("k", Json("not an object"));
  EXPECT_EQ(ctx.base_payload(), Json::object());
  const hooks::TurnHookContext copy = ctx.with_chat_request(std::string(" hi "), chat::ChatTurnKind::User);
  EXPECT_TRUE(copy.is_user_turn());
  EXPECT_FALSE(ctx.is_user_turn());
  EXPECT_FALSE(ctx.with_chat_request(std::string("  "), chat::ChatTurnKind::User).is_user_turn());
  EXPECT_EQ(ctx.with_chat_request(std::string("x"), chat::ChatTurnKind::Legacy).user_request(), "");
  for (int i = 0; i < 10; ++i) ctx.push_guidance(" g" + std::to_string(i) + " ");
  const auto taken = copy.take_guidance();
  EXPECT_EQ(taken, (std::vector<std::string>{"g2", "g3", "g4", "g5", "g6", "g7", "g8", "g9"}));
  EXPECT_TRUE(ctx.take_guidance().empty());
}

TEST(HookGuidance, SixMessagesForThreeTexts) {
  hooks::TurnHookContext ctx("k", Json::object());
  std::vector<Json> messages = {Json{{"role", "user"}, {"content", "u"}}};
  drain_guidance_as_tool_pairs(ctx, messages);
  EXPECT_EQ(messages.size(), 1U) << "nothing queued";
  for (const char* t : {"one", "two", "three"}) ctx.push_guidance(t);
  drain_guidance_as_tool_pairs(ctx, messages);
  ASSERT_EQ(messages.size(), 7U);
  std::uint64_t first = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& call = messages[1 + 2 * i];
    const Json& result = messages[2 + 2 * i];
    const std::string id = call["tool_calls"][0]["id"];
    ASSERT_TRUE(id.starts_with("zorv_hook_"));
    const std::uint64_t n = std::stoull(id.substr(10));
    if (i == 0) first = n;
    EXPECT_EQ(n, first + i);
    EXPECT_EQ(call["role"], "assistant");
    EXPECT_TRUE(call["content"].is_null());
    EXPECT_EQ(call["tool_calls"][0]["function"], (Json{{"name", "zorv_hooks__guidance"}, {"arguments", "{}"}}));
    EXPECT_EQ(result, (Json{{"role", "tool"}, {"tool_call_id", id}, {"is_error", false},
                            {"content", wrap_tool_result("zorv-hooks", std::vector<std::string>{"one", "two", "three"}[i])}}));
  }
}

TEST(RunSignals, SteerDrainAndRegistrations) {
  EXPECT_FALSE(run_signals::steer("nobody", "hello")) << "an unknown request id";
  std::optional<run_signals::TurnRegistration> turn;
  turn.emplace("req-a");
  EXPECT_FALSE(run_signals::steer("req-a", " \n\t ")) << "blank text";
  EXPECT_FALSE(run_signals::drain("req-a"));
  EXPECT_TRUE(run_signals::steer("req-a", "first"));
  EXPECT_TRUE(run_signals::steer("req-a", "  second  "));
  EXPECT_EQ(run_signals::drain("req-a")->text, "second") << "the newer text replaces the older";
  EXPECT_FALSE(run_signals::drain("req-a")) << "drained";

  const std::string e = "é";
  struct Case {
    std::string text, stored;
  };
  std::string two_thousand_multi;
  for (int i = 0; i < 2000; ++i) two_thousand_multi += e;
  const std::vector<Case> cases = {
      {std::string(2000, 'a'), std::string(2000, 'a')},
      {std::string(2001, 'a'), std::string(2000, 'a') + "…"},
      {two_thousand_multi, two_thousand_multi},
      {two_thousand_multi + e, two_thousand_multi + "…"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run_signals::steer("req-a", c.text));
    EXPECT_EQ(run_signals::drain("req-a")->text, c.stored) << c.text.size();
  }

  // Two turns under one key: the first to end does not unregister the second.
  run_signals::TurnRegistration second("req-a");
  EXPECT_TRUE(run_signals::steer("req-a", "pending for the second"));
  turn.reset();
  EXPECT_TRUE(run_signals::steer("req-a", "still running"));
  EXPECT_EQ(run_signals::drain("req-a")->text, "still running");
  {
    run_signals::TurnRegistration third("req-b");
    EXPECT_TRUE(run_signals::steer("req-b", "left over"));
  }
  EXPECT_FALSE(run_signals::steer("req-b", "late")) << "a finished turn takes nothing";
  EXPECT_FALSE(run_signals::drain("req-b"));
}

// Records the window events of a real application.
class SteerEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    run_signals::reset_app_handle_for_testing();
    window_ = app_.create_window(shell::WindowConfig{});
    window_->listen("zorv://chat-steer", [this](std::string_view, std::string_view payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(Json::parse(payload));
    });
    run_signals::set_app_handle(app_.handle());
  }
  void TearDown() override { run_signals::reset_app_handle_for_testing(); }
  std::vector<Json> events() {
    loop_.stop();  // the jobs already posted run first
    std::lock_guard lock(mutex_);
    return events_;
  }

  runtime::Runtime rt_;
  shell::Application app_{rt_};
  testutil::LoopThread loop_{rt_.loop()};
  std::shared_ptr<shell::Window> window_;
  std::mutex mutex_;
  std::vector<Json> events_;
};

TEST_F(SteerEvents, AppliedAfterTheAppendAndOnlyOnce) {
  run_signals::TurnRegistration turn("req-s");
  std::vector<Json> messages = {Json{{"role", "user"}, {"content", "u"}}};
  EXPECT_FALSE(apply_pending_steering("req-s", messages));
  ASSERT_TRUE(run_signals::steer("req-s", "make it red"));
  ASSERT_TRUE(run_signals::steer("req-s", "make it blue"));
  // The listener sees the conversation as it stands when the event is sent.
  std::size_t size_at_event = 0;
  window_->listen("zorv://chat-steer", [&](std::string_view, std::string_view) { size_at_event = messages.size(); });
  EXPECT_TRUE(apply_pending_steering("req-s", messages));
  EXPECT_FALSE(apply_pending_steering("req-s", messages));
  ASSERT_EQ(messages.size(), 3U);
  EXPECT_TRUE(messages[1]["tool_calls"][0]["id"].get<std::string>().starts_with("zorv_guidance_steer_"));
  EXPECT_NE(messages[2]["content"].get<std::string>().find("make it blue"), std::string::npos);
  EXPECT_EQ(messages[2]["content"].get<std::string>().find("make it red"), std::string::npos);
  EXPECT_EQ(events(), (std::vector<Json>{Json{{"requestId", "req-s"}, {"status", "applied"}}}));
  EXPECT_EQ(size_at_event, 3U);
}

TEST_F(SteerEvents, TheFirstHandleStays) {
  runtime::Runtime other_rt;
  shell::Application other(other_rt);
  run_signals::set_app_handle(other.handle());  // ignored: a handle is set
  run_signals::emit_steer_applied("k");
  EXPECT_EQ(events().size(), 1U);
}

TEST(CancelWatch, SeesTheFlagWithinAQuarterSecond) {
  auto fake = std::make_shared<FakeClock>(SystemTime{} + std::chrono::hours(24 * 365 * 50));
  auto previous = set_clock(fake);
  {
    runtime::Runtime rt;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    CancelWatch watch = watch_cancel(flag, rt.timers(), rt.workers());
    EXPECT_FALSE(watch.is_set());
    fake->advance(1s);
    clock_moved();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(watch.done().wait_for(0s), std::future_status::timeout);
    flag->store(true);
    EXPECT_TRUE(watch.is_set()) << "a race polls the watch first";
    fake->advance(250ms);
    clock_moved();
    EXPECT_EQ(watch.done().wait_for(10s), std::future_status::ready);

    auto already = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(watch_cancel(already, rt.timers(), rt.workers()).done().wait_for(0s), std::future_status::ready);
  }
  set_clock(previous);
}

}  // namespace
}  // namespace zorv::orchestrator
