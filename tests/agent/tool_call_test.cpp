/*
 * Runs single tool calls through run_tool_call_bounded and checks the text and error flag the
 * model would get. The fixture replaces the dispatcher with one that records each call and then
 * asks answer_ for a result, so a test shapes the outcome by swapping answer_ or the whole
 * dispatcher. Calls carry an account generation, which has to match the current one both before
 * and after the handler runs. The time-out tests put a fake clock in place and move it from the
 * test thread while the call waits on another, so the handler needs a pool of its own.
 */
#include "agent/tool_call.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/retry.hpp"
#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "llm/sse.hpp"
#include "orchestrator/tool_result.hpp"
#include "platform/runtime.hpp"
#include "research/connectors.hpp"
#include "store/account_boundary.hpp"

namespace zorv::agent {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

llm::ToolCall call_of(std::string name, Json arguments) {
  return llm::ToolCall{"call-1", std::move(name), types::FreeJson(std::move(arguments))};
}

// The default schema is an empty object, which puts no limits on the arguments. A project given
// here becomes the call's default project.
orchestrator::McpToolTarget target_of(std::string server, std::string tool, Json schema = Json::object(),
                                      std::optional<std::string> project = std::nullopt) {
  orchestrator::McpToolTarget t;
  t.server = std::move(server);
  // Reads the member, because the parameter was moved from on the line above.
  t.url = "builtin://" + t.server;
  t.tool = std::move(tool);
  t.project_id = std::move(project);
  t.input_schema = types::FreeJson(std::move(schema));
  return t;
}

// The smallest useful MCP result: a single text block and no isError, which counts as success.
Json text_result(std::string text) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})}};
}

struct RecordedDispatch {
  std::string server, tool;
  Json arguments;
};

// Answers in process with a text the dispatcher does not produce, so the result shows which of the
// two took the call.
class ShopConnectors final : public research::ResearchConnectors {
 public:
  std::expected<Json, AppError> call_shop_tool(std::string_view, const Json&, std::uint64_t,
                                               const CancelToken&) const override {
    return text_result("shop says hi");
  }
};

class ToolCallTest : public ::testing::Test {
 protected:
  ToolCallTest() {
    // The same generation that run() passes. A test that passes another, or moves it during the
    // call, plays an account change.
    account_boundary::set_generation_for_testing(7);
    env_.dispatch = [this](std::string_view server, std::string_view tool, Json arguments,
                           std::uint64_t, std::optional<orchestrator::DesignModelContext>,
                           const CancelToken&)
        -> std::expected<Json, AppError> {
      {
        // The handler may run on a pool thread, so recording takes the lock. It is released before
        // answer_ runs, since an answer may block for long while the test itself needs the lock.
        std::lock_guard lock(mu_);
        dispatched_.push_back({std::string(server), std::string(tool), arguments});
      }
      return answer_(arguments);
    };
    env_.cancel_backend_run = [this](std::string_view id) {
      std::lock_guard lock(mu_);
      cancelled_runs_.emplace_back(id);
    };
    // The schema refuses unlisted properties, and the target is bound to "proj1", which fills
    // fileId when the call names no project.
    targets_["mcp__zorv-design__list_looks"] =
        target_of("zorv-design", "list_looks",
                  Json{{"type", "object"}, {"additionalProperties", false},
                       {"properties", {{"fileId", {{"type", "string"}}}, {"projectId", {{"type", "string"}}}}}},
                  "proj1");
    targets_["mcp__zorv-shop__shop_search"] = target_of("shop", "shop_search");
  }

  // The usual conditions: a 60 s limit, the current generation and a token that is not cancelled.
  ToolRunOutput run(const llm::ToolCall& call) {
    return run_tool_call_bounded(call, targets_, 60s, std::nullopt, 7, CancelToken::never(), env_);
  }

  // Guards the two lists below while handlers write to them.
  std::mutex mu_;
  std::vector<RecordedDispatch> dispatched_;
  std::vector<std::string> cancelled_runs_;
  // Succeeds with "done" unless a test swaps it. The dispatcher looks it up on each call, so a
  // swap takes effect at once.
  std::function<std::expected<Json, AppError>(const Json&)> answer_ = [](const Json&) {
    return std::expected<Json, AppError>(text_result("done"));
  };
  ToolCallEnv env_;
  orchestrator::ToolTargets targets_;
};

std::string design(std::string_view text) { return orchestrator::wrap_tool_result("zorv-design", text); }

TEST_F(ToolCallTest, Routing) {
  const std::string list = "mcp__zorv-design__list_looks";
  // A null answer stands for the default success. The first four rows are settled before the
  // dispatcher. The two isError rows differ in type: the boolean true makes an error, while the
  // text "true" does not and the result passes as a success. A fileId of "a" beside a projectId of
  // "b" is refused, not resolved. An exception thrown by the handler comes back as an error text
  // instead of leaving the call.
  const struct {
    const char* name;
    llm::ToolCall call;
    std::function<std::expected<Json, AppError>(const Json&)> answer;
    std::string text;
    bool is_error;
  } cases[] = {
      {"null arguments without a target", call_of("nothing", Json()), nullptr,
       "Error: the arguments for \"nothing\" were not valid JSON: re-emit the call with a valid JSON "
       "object matching the tool's input schema.",
       true},
      {"page reading without targets", call_of("read_page", Json::object()), nullptr,
       orchestrator::wrap_tool_result("zorv-web", "Error: url is required."), true},
      {"web search without targets", call_of("web_search", Json::object()), nullptr,
       orchestrator::wrap_tool_result("zorv-web", "Error: query is required."), true},
      {"unknown name", call_of("mcp__gone__x", Json::object()), nullptr,
       "Error: no enabled MCP server provides the tool \"mcp__gone__x\" (it may have been removed "
       "or disabled in Settings \u2192 Skills \u2192 MCP).",
       true},
      {"reserved keys pass the schema", call_of(list, Json{{"__zorv_prepared_run_id", "r"}}), nullptr,
       design("done"), false},
      {"isError true", call_of(list, Json::object()),
       [](const Json&) { return std::expected<Json, AppError>(Json{{"isError", true}, {"content", {{{"type", "text"}, {"text", "x"}}}}}); },
       retry::recoverable_tool_error(design("x")), true},
      {"isError as text", call_of(list, Json::object()),
       [](const Json&) { return std::expected<Json, AppError>(Json{{"isError", "true"}, {"content", {{{"type", "text"}, {"text", "x"}}}}}); },
       design("x"), false},
      {"conflicting projects", call_of(list, Json{{"fileId", "a"}, {"projectId", "b"}}), nullptr,
       "The request names conflicting projects. Choose one project and retry.", true},
      {"dispatcher error", call_of(list, Json::object()),
       [](const Json&) { return std::expected<Json, AppError>(std::unexpected(AppError::client(400, "bad look"))); },
       retry::recoverable_tool_error("Error calling \"" + list + "\": request rejected (400): bad look"), true},
      {"failing dispatch task", call_of(list, Json::object()),
       [](const Json&) -> std::expected<Json, AppError> { throw std::runtime_error("boom"); },
       retry::recoverable_tool_error("Error calling \"" + list +
                              "\": stream interrupted: builtin tool task failed: boom"),
       true},
      {"shop research wrapped as zorv-shop", call_of("mcp__zorv-shop__shop_search", Json::object()),
       nullptr, orchestrator::wrap_tool_result("zorv-shop", "shop says hi"), false},
  };
  env_.research = std::make_shared<ShopConnectors>();
  for (const auto& c : cases) {
    // Set again for every row, so that one row's answer does not carry over to the next.
    answer_ = c.answer ? c.answer : [](const Json&) { return std::expected<Json, AppError>(text_result("done")); };
    ToolRunOutput out = run(c.call);
    EXPECT_EQ(out.text, c.text) << c.name;
    EXPECT_EQ(out.is_error, c.is_error) << c.name;
  }
  // The handler sees the reserved key and the bound default project.
  ASSERT_FALSE(dispatched_.empty());
  // The first call to reach the dispatcher is the reserved-key row, as the rows before it end
  // earlier. It sent only the run id, so fileId "proj1" was added from the target.
  EXPECT_EQ(dispatched_.front().arguments, (Json{{"__zorv_prepared_run_id", "r"}, {"fileId", "proj1"}}));

  // An ordinary unknown property is refused by the schema, whereas the reserved key, which the
  // schema does not list either, was let through.
  auto invalid = run(call_of(list, Json{{"other", 1}}));
  EXPECT_TRUE(invalid.is_error);
  EXPECT_NE(invalid.text.find("other"), std::string::npos) << invalid.text;
}

TEST_F(ToolCallTest, AccountMovesBeforeAndDuring) {
  const std::string list = "mcp__zorv-design__list_looks";
  // Generation 6 is passed while 7 is current, so the call is already stale and must end before it
  // reaches the handler.
  auto before = run_tool_call_bounded(call_of(list, Json::object()), targets_, 60s, std::nullopt, 6,
                                      CancelToken::never(), env_);
  EXPECT_EQ(before.text,
            "Error: the account or workspace changed before this tool could run. The stale turn was "
            "stopped without reading or changing the replacement account.");
  EXPECT_TRUE(dispatched_.empty());

  // The handler moves the account from 7 to 8 and then succeeds. The check after the call has to
  // discard that success.
  answer_ = [](const Json&) {
    account_boundary::set_generation_for_testing(8);
    return std::expected<Json, AppError>(text_result("done"));
  };
  auto during = run(call_of(list, Json::object()));
  EXPECT_EQ(during.text,
            "Error: the account or workspace changed while this tool was running. Its result was "
            "discarded.");
  EXPECT_TRUE(during.is_error);
}

TEST_F(ToolCallTest, TimeOutCancelsThePreparedRun) {
  // The start is fixed, so time moves only when the test advances it.
  auto fake = std::make_shared<FakeClock>(SystemTime{} + std::chrono::hours(24 * 365 * 50));
  auto previous = set_clock(fake);
  // The handler blocks here, on a pool thread, which leaves the caller free to notice the
  // time-out.
  runtime::ThreadPool blocking({.name = "test-block", .base_threads = 0, .max_threads = 4});
  env_.blocking = &blocking;
  // Keeps every handler blocked until all rows are done. The three rows hold three threads at
  // once, within the pool's four.
  std::latch release(1);
  answer_ = [&release](const Json&) {
    release.wait();
    return std::expected<Json, AppError>(text_result("late"));
  };
  const std::string list = "mcp__zorv-design__list_looks";
  // The id is kept as Json so that a row can pass a number. Blanks around a UUID are trimmed
  // before the run is cancelled. Text that is no UUID, or the number 42, cancels nothing, but the
  // call times out all the same.
  const struct {
    Json run_id;
    std::vector<std::string> cancelled;
  } cases[] = {
      {" 123e4567-e89b-12d3-a456-426614174000 ", {"123e4567-e89b-12d3-a456-426614174000"}},
      {"not-a-uuid", {}},
      {42, {}},
  };
  for (const auto& c : cases) {
    cancelled_runs_.clear();
    // Runs on its own thread, because this one has to move the clock while the call waits.
    auto pending = std::async(std::launch::async, [&] {
      return run_tool_call_bounded(call_of(list, Json{{"__zorv_prepared_run_id", c.run_id}}), targets_,
                                   60s, std::nullopt, 7, CancelToken::never(), env_);
    });
    // Each step of 61 s exceeds the 60 s limit. It is repeated because a step taken before the
    // call has set its deadline would have no effect, and clock_moved wakes the waiters to look
    // again.
    while (pending.wait_for(5ms) != std::future_status::ready) {
      fake->advance(61s);
      clock_moved();
    }
    auto out = pending.get();
    EXPECT_EQ(out.text, "Error: the tool \"" + list + "\" timed out after 60s.");
    EXPECT_TRUE(out.is_error);
    std::lock_guard lock(mu_);
    EXPECT_EQ(cancelled_runs_, c.cancelled) << c.run_id.dump();
  }
  // The blocked handlers must be let go before the shutdown, or their threads could not finish.
  release.count_down();
  blocking.shutdown();
  set_clock(previous);
}

// A handler that keeps working until its token ends: the call's time-out and the turn's stop both
// reach it, and the model gets the call's own answer at once.
TEST_F(ToolCallTest, TheHandlerStopsWhenTheCallStopsWaiting) {
  auto fake = std::make_shared<FakeClock>(SystemTime{} + std::chrono::hours(24 * 365 * 50));
  auto previous = set_clock(fake);
  const std::string list = "mcp__zorv-design__list_looks";
  // The last field is the reason the handler finds on its token, which tells a time-out from a
  // stop of the turn.
  const struct {
    const char* name;
    bool stop_turn;  // else the fake clock passes the time-out
    std::string text;
    CancelReason seen;
  } cases[] = {
      {"time-out", false, "Error: the tool \"" + list + "\" timed out after 60s.",
       CancelReason::TimedOut},
      {"turn stopped", true, "cancelled", CancelReason::Cancelled},
  };
  for (const auto& c : cases) {
    // A new pool for each row, shut down at the row's end, since the handler uses the row's local
    // variables by reference.
    runtime::ThreadPool blocking({.name = "test-block", .base_threads = 0, .max_threads = 4});
    env_.blocking = &blocking;
    // Above zero once the handler is polling. The test waits for that, so the stop reaches running
    // work and not a call that has yet to start.
    std::atomic<int> polls{0};
    std::promise<CancelReason> ended;
    env_.dispatch = [&](std::string_view, std::string_view, Json, std::uint64_t,
                        std::optional<orchestrator::DesignModelContext>,
                        const CancelToken& cancel) -> std::expected<Json, AppError> {
      // Polls for work that never comes, as a handler waiting on a render or a receipt does.
      while (!cancel.is_cancelled()) {
        ++polls;
        (void)cancel.wait_for(1s);
      }
      // Reports the reason to the test thread. The result returned next comes too late, and the
      // model must not see it.
      ended.set_value(cancel.reason());
      return text_result("late");
    };
    CancelSource turn;
    auto pending = std::async(std::launch::async, [&] {
      // The handler's token is more than a copy of the turn's: in the time-out row the turn is not
      // cancelled, yet the handler has to see TimedOut.
      return run_tool_call_bounded(call_of(list, Json::object()), targets_, 60s, std::nullopt, 7,
                                   turn.token(), env_);
    });
    while (polls.load() == 0) std::this_thread::yield();
    // The stop or the clock step is repeated until the call answers, as in the test above.
    while (pending.wait_for(5ms) != std::future_status::ready) {
      if (c.stop_turn) {
        turn.cancel();
      } else {
        fake->advance(61s);
        clock_moved();
      }
    }
    const ToolRunOutput out = pending.get();
    EXPECT_EQ(out.text, c.text) << c.name;
    EXPECT_TRUE(out.is_error) << c.name;
    auto handler_end = ended.get_future();
    // This waits in real time, not on the fake clock, and sets a limit for a handler that does not
    // react to its token.
    ASSERT_EQ(handler_end.wait_for(60s), std::future_status::ready) << c.name;
    EXPECT_EQ(handler_end.get(), c.seen) << c.name;
    // Ends the pool's work before polls and ended go out of scope.
    blocking.shutdown();
  }
  // The environment still points at the last row's pool, which no longer exists.
  env_.blocking = nullptr;
  set_clock(previous);
}

}  // namespace
}  // namespace zorv::agent
