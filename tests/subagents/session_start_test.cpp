// Session start and the stops: the start's refusals (none leaves a session registered), the
// launched task with its thread and its terminal event when the body throws, and the stops of an
// account transition and of the process end on a test clock.
#include "subagents/session_start.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "design/design_session_log.hpp"
#include "design/design_session_registry.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "registry/origin_guards.hpp"
#include "store/account_boundary.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/log_capture.hpp"

namespace zorv::subagents {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kStartBrief = "Build a moodboard on the board";

// How many sessions are registered. Flags them as a side effect: call it where that no longer
// matters.
std::size_t registered_sessions() {
  return design::stop_sessions([](const design::ActiveSession&) { return true; }, 0ns).left.size();
}

// Whether the session is registered, without flagging it.
bool registered(const std::string& id) {
  auto lease = design::session_origin_lease(id, "", 0);
  return lease.has_value() || lease.error().message() != "design session is no longer active";
}

// Released by the test; a body waiting on it ignores its cancel flag.
struct StartGate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

class SessionStartTest : public test::OrgFixture {
 protected:
  SessionStartTest() {
    arrange("o1");
    window_ = app_.create_window(shell::WindowConfig{});
    window_->listen("zorv://subagent-event", [this](std::string_view, std::string_view payload) {
      const std::lock_guard lock(mutex_);
      sent_.push_back(Json::parse(payload));
    });
  }

  static SessionRequest request(std::string project = "p1", std::optional<std::string> org = "o1",
                                std::uint64_t generation = kGeneration) {
    SessionRequest r;
    r.project_id = std::move(project);
    r.brief = kStartBrief;
    r.agent_count = 2;
    r.generation = generation;
    r.org_id = std::move(org);
    r.model_context.model = "gpt-test";
    return r;
  }
  std::vector<Json> sent() {
    const std::lock_guard lock(mutex_);
    return sent_;
  }
  std::mutex mutex_;
  std::vector<Json> sent_;
  runtime::Runtime rt_{runtime::RuntimeOptions{2}};
  shell::Application app_{rt_};
  std::shared_ptr<shell::Window> window_;
};

TEST_F(SessionStartTest, RefusalsStartNothingAndLeaveNoSessionRegistered) {
  const auto origin_refusal = registry::begin_project_origin_command_at("p2", kGeneration, "o2");
  ASSERT_FALSE(origin_refusal.has_value());
  struct Case {
    const char* name;
    SessionRequest request;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"project of another organisation", request("p2", "o2"),
                   origin_refusal.error().message()});
  cases.push_back({"origin organisation no longer active", request("p1", "o2"),
                   registry::begin_project_origin_command_at("p1", kGeneration, "o2")
                       .error()
                       .message()});
  cases.push_back({"stale generation", request("p1", "o1", kGeneration - 1),
                   registry::begin_project_origin_command_at("p1", kGeneration - 1, "o1")
                       .error()
                       .message()});
  SessionRequest question = request();
  question.brief = "What is on the board? Explain the layout to me.";
  cases.push_back({"no design change", question, std::string(kNoDesignChange)});
  SessionRequest blank_thread = request();
  blank_thread.thread_id = " \t ";
  cases.push_back({"blank thread", blank_thread,
                   AppError::client(400, "A design session thread id is required.").message()});

  std::atomic<int> bodies{0};
  for (const Case& c : cases) {
    auto started = start_session(app_.handle(), c.request, [&](const SessionRun&) {
      ++bodies;
      return SessionOutcome{"done", "ok", {}};
    });
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(started.error().message(), c.message) << c.name;
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(bodies.load(), 0);
  EXPECT_EQ(registered_sessions(), 0u);
  EXPECT_TRUE(sent().empty());
}

TEST_F(SessionStartTest, TheTaskRunsTheBodyWithTheRequestAndItsThreadThenUnregisters) {
  test::LogCapture log("zorv_lib::subagents", spdlog::level::info);
  StartGate gate;
  std::promise<SessionRun> seen;
  SessionRequest r = request();
  r.thread_id = "thread-a";
  auto started = start_session(app_.handle(), r, [&](const SessionRun& run) {
    seen.set_value(run);
    gate.opened.wait();
    return SessionOutcome{"done", "three words", {}};
  });
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const std::string id = *started;
  EXPECT_EQ(id.size(), 11u);
  EXPECT_EQ(id.rfind("ds-", 0), 0u);

  const SessionRun run = seen.get_future().get();
  EXPECT_EQ(run.session_id, id);
  EXPECT_EQ(run.request.project_id, "p1");
  EXPECT_EQ(run.request.brief, kStartBrief);
  EXPECT_EQ(run.request.agent_count, 2u);
  EXPECT_EQ(run.request.org_id, "o1");
  EXPECT_EQ(run.request.generation, kGeneration);
  EXPECT_EQ(run.request.model_context.model, "gpt-test");
  ASSERT_TRUE(run.cancel);
  EXPECT_FALSE(run.cancel->load());
  EXPECT_EQ(design::session_thread(id), "thread-a");

  gate.open.set_value();
  ASSERT_TRUE(test::eventually([&] { return !registered(id); }));
  EXPECT_EQ(design::session_thread(id), std::nullopt);
  EXPECT_TRUE(test::eventually([&] {
    return log.text().find("design session finished: status=done, summary_len=11") !=
           std::string::npos;
  })) << log.text();
  EXPECT_TRUE(sent().empty()) << "a body that ends normally sends its own events";
}

TEST_F(SessionStartTest, ABodyThatThrowsEndsWithOneFailedSessionDoneAndNoRegistration) {
  test::LogCapture log("zorv_lib::subagents", spdlog::level::info);
  auto started = start_session(app_.handle(), request(), [](const SessionRun&) -> SessionOutcome {
    throw std::runtime_error("driver bug");
  });
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(test::eventually([&] { return !registered(*started); }));
  ASSERT_TRUE(test::eventually([&] {
    return log.text().find("design session finished") != std::string::npos;
  }));
  const auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["sessionId"], *started);
  EXPECT_EQ(out[0]["event"]["kind"], "session-done");
  EXPECT_EQ(out[0]["event"]["status"], "failed");
  EXPECT_EQ(out[0]["event"]["summary"], std::string(kSessionTaskFailed));
  EXPECT_EQ(out[0]["event"]["durationMs"], 0);
  EXPECT_EQ(out[0]["event"]["evidence"]["boardItems"], 0);
  const std::string text = log.text();
  EXPECT_NE(text.find("design session task panicked"), std::string::npos) << text;
  EXPECT_NE(text.find("design session finished: status=failed, summary_len=54"),
            std::string::npos)
      << text;
  // The failure was recorded in the session's log as well.
  auto logs = design::load_logs_admitted("p1");
  ASSERT_TRUE(logs.has_value());
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ(logs->front().events.back().event["status"], "failed");
}

// The stops run on a test clock installed before the runtime: it moves only when a test moves it.
class SessionStopTest : public test::InstalledFakeClock, public SessionStartTest {
 protected:
  // A session whose body ends as soon as its flag is set, counting its end in `ended`.
  std::string cooperative(std::atomic<int>& ended, std::uint64_t generation = kGeneration) {
    auto id = start_session(app_.handle(), request("p1", "o1", generation),
                            [&ended](const SessionRun& run) {
                              while (!run.cancel->load()) std::this_thread::sleep_for(1ms);
                              ++ended;
                              return SessionOutcome{"cancelled", "stopped", {}};
                            });
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }
  // A session whose body ignores its flag until the gate opens, then notes whether it was set.
  std::string stubborn(const StartGate& gate, std::atomic<bool>& flagged,
                       std::uint64_t generation = kGeneration) {
    auto id = start_session(app_.handle(), request("p1", "o1", generation),
                            [opened = gate.opened, &flagged](const SessionRun& run) {
                              opened.wait();
                              flagged = run.cancel->load();
                              return SessionOutcome{"done", "late", {}};
                            });
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }
  // Moves the test clock on in steps of one second until `stop` has answered; answers how far.
  template <class T>
  std::chrono::nanoseconds clock_until_ready(std::future<T>& stop) {
    const MonoTime start = clock().now_mono();
    while (stop.wait_for(10ms) != std::future_status::ready) {
      fake->advance(1s);
      clock_moved();
    }
    return clock().now_mono() - start;
  }
};

TEST_F(SessionStopTest, ATransitionWaitsForTheOldSessionsAndLeavesTheNewGenerationRunning) {
  EXPECT_EQ(terminate_sessions_for_account_transition(kGeneration + 1), 0u) << "nothing running";

  // Declared before the sessions whose bodies use them.
  StartGate gate;
  std::atomic<int> ended{0};
  std::atomic<bool> fresh_flagged{true};
  const std::string old_a = cooperative(ended);
  const std::string old_b = cooperative(ended);
  account_boundary::set_generation_for_testing(kGeneration + 1);
  const std::string fresh = stubborn(gate, fresh_flagged, kGeneration + 1);

  // The clock never moves here: the stop can only end because both old sessions left.
  auto stopped = terminate_sessions_for_account_transition(kGeneration + 1);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  EXPECT_EQ(*stopped, 2u);
  EXPECT_EQ(ended.load(), 2);
  EXPECT_FALSE(design::cancel_session(old_a));
  EXPECT_FALSE(design::cancel_session(old_b));
  EXPECT_EQ(terminate_sessions_for_account_transition(kGeneration + 1), 0u)
      << "the new generation's session is not asked to stop";
  EXPECT_TRUE(design::session_origin_lease(fresh, "p1", kGeneration + 1).has_value());

  gate.open.set_value();
  EXPECT_TRUE(test::eventually([&] { return !registered(fresh); }));
  EXPECT_FALSE(fresh_flagged.load());
}

TEST_F(SessionStopTest, ASessionIgnoringItsFlagFailsTheTransitionAfterFiveSecondsOfClock) {
  StartGate gate;
  std::atomic<int> ended{0};
  std::atomic<bool> flagged{false};
  (void)cooperative(ended);
  const std::string ignores = stubborn(gate, flagged);
  account_boundary::set_generation_for_testing(kGeneration + 1);

  auto stop = std::async(std::launch::async,
                         [] { return terminate_sessions_for_account_transition(kGeneration + 1); });
  ASSERT_TRUE(test::eventually([&] { return ended.load() == 1; }));
  fake->advance(4s);
  clock_moved();
  EXPECT_EQ(stop.wait_for(100ms), std::future_status::timeout) << "4 s of clock is not enough";
  // Not before 5 s of clock; how far past depends on when the waiter next runs.
  const auto waited = clock_until_ready(stop) + 4s;
  EXPECT_GE(waited, 5s);
  const auto stopped = stop.get();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), std::string(kSessionsDidNotStop));
  EXPECT_TRUE(stopped.error().is<app_error::Config>());

  gate.open.set_value();
  EXPECT_TRUE(test::eventually([&] { return !registered(ignores); }));
  EXPECT_TRUE(flagged.load()) << "the session that did not stop stays flagged";
}

TEST_F(SessionStopTest, TheProcessEndFlagsEverySessionAndLogsTheOnesLeft) {
  test::LogCapture log("zorv_lib::subagents", spdlog::level::warn);
  StartGate gate;
  std::atomic<int> ended{0};
  std::atomic<bool> flagged{false};
  (void)cooperative(ended);
  const std::string ignores = stubborn(gate, flagged);
  account_boundary::set_generation_for_testing(kGeneration + 1);
  (void)cooperative(ended, kGeneration + 1);

  auto stop = std::async(std::launch::async, [] { return stop_sessions_for_shutdown(); });
  ASSERT_TRUE(test::eventually([&] { return ended.load() == 2; }))
      << "every generation stops at the process end";
  (void)clock_until_ready(stop);
  EXPECT_EQ(stop.get(), std::vector<std::string>{ignores});
  EXPECT_NE(log.text().find("design session " + ignores + " was still running"),
            std::string::npos)
      << log.text();
  gate.open.set_value();
  EXPECT_TRUE(test::eventually([&] { return !registered(ignores); }));
  EXPECT_TRUE(flagged.load());
}

}  // namespace
}  // namespace zorv::subagents
