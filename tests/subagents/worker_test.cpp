// One design worker run against a scripted model on loopback: nudges and the finish, the round
// limit, narration batches, model failures through the ladder and the chain, cancellation and a
// failed lease, and failures of the session's own services.
#include "subagents/worker.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "llm/hosted_turn.hpp"
#include "orchestrator/orchestrator.hpp"
#include "store/account_boundary.hpp"
#include "support/board_files.hpp"
#include "orchestrator/turn_test_util.hpp"
#include "support/fake_http.hpp"

namespace zorv::subagents {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using test::BodyPiece;
using test::FakeResponse;

// Turns each event into its own `data:` frame closed by a blank line, in the order given, and ends
// the stream with a `[DONE]` frame. Since each frame is a separate BodyPiece, a test decides how
// the model's text is split by how many events it passes in.
FakeResponse worker_sse(const std::vector<Json>& events) {
  FakeResponse r;
  r.content_type = "text/event-stream";
  for (const Json& e : events) r.body.push_back(BodyPiece{"data: " + e.dump() + "\n\n"});
  r.body.push_back(BodyPiece{"data: [DONE]\n\n"});
  return r;
}
FakeResponse worker_says(std::string text) {
  return worker_sse({Json{{"choices", Json::array({{{"delta", {{"content", std::move(text)}}}}})}}});
}
// The arguments travel as JSON text inside the JSON event, hence args.dump(): {"nodeId":"a"} is
// sent as a string, not as an object. The round-limit test compares the echoed call against that
// same string.
FakeResponse worker_tool_reply(std::string id, std::string name, Json args) {
  return worker_sse({Json{{"choices",
                    Json::array({{{"delta",
                                   {{"tool_calls",
                                     Json::array({{{"index", 0},
                                                   {"id", std::move(id)},
                                                   {"type", "function"},
                                                   {"function",
                                                    {{"name", std::move(name)},
                                                     {"arguments", args.dump()}}}}})}}}}})}}});
}

// Holds one complete set of inputs and hooks that describe a run able to succeed: the lease is
// granted, the tool answers at once and five rounds are allowed. A test changes just the parts it
// is about and then calls run_one_agent.
class WorkerTest : public orchestrator::turn_test::TurnModelTest {
 protected:
  void SetUp() override {
    TurnModelTest::SetUp();
    settings({{"ai_provider", "openai"}});
    // The parallel tests run several workers on these same hooks, so emit can be entered from many
    // threads at once and the event list needs the mutex.
    hooks_.emit = [this](Json e) {
      const std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    };
    hooks_.origin_lease = [](std::string_view, std::string_view,
                             std::uint64_t) -> std::expected<void, AppError> { return {}; };
    // note_saved_ starts false and no test here sets it, so a run that requires a board note finds
    // it missing each time it asks.
    hooks_.note_satisfied = [this](const BoardNoteRequirement&, const std::set<std::string>&) {
      return note_saved_.load();
    };
    // The tool is entered twice under one name, as a definition in the list and as the key of its
    // target. Both entries have to carry the same name. The set is filled while still mutable and
    // then kept through a pointer to const, since workers share it.
    auto tools = std::make_shared<SharedTools>();
    tools->tools.push_back(llm::ToolDef{"get_node_info", "", types::FreeJson(Json::object())});
    tools->targets.emplace("get_node_info", AgentToolTarget{"zorv-design", "get_node_info", "",
                                                            std::nullopt, std::nullopt});
    with_tools_ = tools;
    in_.provider = llm::Provider::OpenAI;
    in_.key = "sk-test";
    in_.model = "openai/gpt-4o";
    in_.task = "Lay out the board.";
    in_.base_system_prompt = "You are Ada.";
    in_.session_id = "ds-s1";
    in_.project_id = "p1";
    in_.generation = account_boundary::generation();
    in_.agent = AgentSpec{"agent-1", "Ada", "board", "", "", std::nullopt};
    in_.tools = with_tools_;
    in_.claims = ClaimRegistry::make();
    // Both flags are held by shared pointer, so a copy of in_ given to another worker still points
    // at the same two flags. The failed-lease test and the parallel test depend on this: one store
    // reaches every copy.
    in_.cancel = std::make_shared<std::atomic<bool>>(false);
    in_.expired = std::make_shared<std::atomic<bool>>(false);
    in_.round_limit = 5;
    // The result names the call it answers, so a test can tell from "info of c1" that the text
    // sent back to the model belongs to call c1.
    in_.execute = [](const llm::ToolCall& call, const AgentToolTarget&, std::string_view,
                     std::uint64_t, const RegionContext&, const CancelToken&) {
      ScopedToolResult r;
      r.text = "info of " + call.id;
      return r;
    };
  }
  // Returns every request recorded so far in this test, not just those of the last run. Tests that
  // loop over cases therefore take a count before each run and compare the difference.
  std::vector<Json> bodies() const {
    std::vector<Json> out;
    for (const auto& r : srv.requests()) out.push_back(Json::parse(r.body));
    return out;
  }
  // Picks the narration deltas out of the recorded events in the order they were emitted, one
  // string for each batch, so both the text and the places where it was cut can be checked.
  std::vector<std::string> narration() {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Json& e : events_)
      if (e["kind"] == "narration") out.push_back(e["delta"].get<std::string>());
    return out;
  }

  std::mutex mutex_;
  std::vector<Json> events_;
  std::atomic<bool> note_saved_{false};
  std::shared_ptr<const SharedTools> with_tools_;
  WorkerSessionHooks hooks_;
  WorkerInputs in_;
};

TEST_F(WorkerTest, TextAnswersAreNudgedAtMostOnceThenFinish) {
  struct Case {
    const char* name;
    bool tools;
    bool note_required;
    std::vector<std::string> answers;
    std::size_t requests;
    std::string status;
    std::string summary;
    std::string nudge;  // the last user message of the second request, when there is one
  };
  const std::vector<Case> cases = {
      {"tools nudge, then done", true, false, {"I will plan.", "  All set.  "}, 2, "done",
       "All set.", std::string(kUseToolsNudge)},
      {"no tools: never nudged", false, false, {"Just text."}, 1, "done", "Just text.", ""},
      {"a missing note after one reminder", true, true, {"Thinking.", "Still thinking."}, 2,
       "error", std::string(kNoteNotSaved), std::string(kDirectionNoteReminder)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the fallback so that only the pushed answers are scripted. Each case pushes exactly
    // as many answers as it expects requests.
    srv.set_fallback({});
    for (const std::string& a : c.answers) srv.push(worker_says(a));
    // "No tools" is an empty tool set, not a null pointer.
    in_.tools = c.tools ? with_tools_ : std::make_shared<const SharedTools>();
    in_.note = c.note_required ? std::optional(BoardNoteRequirement{}) : std::nullopt;
    const std::size_t before = srv.requests().size();
    const AgentReport report = run_one_agent(in_, hooks_);
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(report.summary, c.summary);
    const std::vector<Json> sent = bodies();
    ASSERT_EQ(sent.size() - before, c.requests);
    if (c.requests == 2) {
      const Json& messages = sent.back()["messages"];
      EXPECT_EQ(messages.back(), (Json{{"role", "user"}, {"content", c.nudge}}));
      // The model's own first text has to stay in the history ahead of the nudge; otherwise the
      // nudge would answer something the model can't see.
      EXPECT_EQ(messages[messages.size() - 2]["role"], "assistant");
    }
  }
}

// With a limit of 1, the first request offers tools and call c1 is executed, which uses up the
// round. The second request offers none, yet the scripted model still asks for c2. That call is
// not executed: tool_calls stays at 1 and the run ends as done.
TEST_F(WorkerTest, AtTheRoundLimitNoToolsAreOfferedAndTheAnswerEndsTheRun) {
  in_.round_limit = 1;
  srv.push(worker_tool_reply("c1", "get_node_info", Json{{"nodeId", "a"}}));
  srv.push(worker_tool_reply("c2", "get_node_info", Json{{"nodeId", "b"}}));
  const AgentReport report = run_one_agent(in_, hooks_);
  EXPECT_EQ(report.status, "done");
  EXPECT_EQ(report.rounds, 1U);
  EXPECT_EQ(report.tool_calls, 1U);
  const std::vector<Json> sent = bodies();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_TRUE(sent[0].contains("tools"));
  // Leaving the field out and sending an empty array both count as offering no tools.
  EXPECT_FALSE(sent[1].contains("tools") && !sent[1]["tools"].empty());
  const Json& messages = sent[1]["messages"];
  ASSERT_GE(messages.size(), 3U) << messages.dump();
  const Json& assistant = messages[messages.size() - 2];
  const Json& answer = messages.back();
  // The Json() default makes a missing path compare as null, so the check fails with the dumped
  // messages instead of throwing.
  EXPECT_EQ(assistant.value("/tool_calls/0/function/arguments"_json_pointer, Json()),
            R"({"nodeId":"a"})")
      << messages.dump();
  EXPECT_EQ(answer.value("role", ""), "tool");
  EXPECT_EQ(answer.value("content", ""), "info of c1");
}

TEST_F(WorkerTest, NarrationIsBatchedAtTwoHundredCharactersAndTheRestFlushed) {
  // With 199 characters the first piece is held back and leaves together with "yz" as one batch of
  // 201. With 200 the first piece goes out by itself and "yz" follows as the flushed rest.
  for (const std::size_t length : {199U, 200U}) {
    SCOPED_TRACE(length);
    {
      // Events stay in the fixture between passes; without clearing them, the second pass would
      // also see the batch of the first.
      const std::lock_guard lock(mutex_);
      events_.clear();
    }
    // Without tools a text answer ends the run with no nudge, so one scripted reply is enough for
    // each pass.
    in_.tools = std::make_shared<const SharedTools>();
    srv.push(worker_sse({Json{{"choices", Json::array({{{"delta", {{"content", std::string(length, 'x')}}}}})}},
                  Json{{"choices", Json::array({{{"delta", {{"content", "yz"}}}}})}}}));
    ASSERT_EQ(run_one_agent(in_, hooks_).status, "done");
    const std::vector<std::string> batches = narration();
    if (length == 199) {
      // Neither push reaches a batch on a clock that stands still: all goes out at the end.
      EXPECT_EQ(batches, (std::vector<std::string>{std::string(199, 'x') + "yz"}));
    } else {
      EXPECT_EQ(batches, (std::vector<std::string>{std::string(200, 'x'), "yz"}));
    }
  }
}

TEST_F(WorkerTest, ModelFailuresEndInTheAllModelsFailedSummaryOrTheStopText) {
  // Every model of the chain is missing: each moves on, and the last ends the run.
  const auto chain = orchestrator::Orchestrator::fallback_chain(in_.provider, in_.model);
  srv.set_fallback([](const test::RecordedRequest&) {
    return FakeResponse::text(404, R"({"error":{"message":"model not found"}})");
  });
  const AgentReport report = run_one_agent(in_, hooks_);
  EXPECT_EQ(report.status, "error");
  EXPECT_TRUE(report.summary.starts_with(
      "All models failed after " + std::to_string(chain.size()) + " attempts. Last error: "))
      << report.summary;
  std::vector<std::string> models;
  for (const Json& b : bodies()) models.push_back(b["model"].get<std::string>());
  EXPECT_EQ(models.size(), chain.size());
  // The server's error text is part of the summary, so its length has to be bounded. size() counts
  // bytes, not characters.
  EXPECT_LE(report.summary.size(), 400U + 3U);
}

TEST_F(WorkerTest, ACancelBeforeARetryWaitEndsWithTheRightSummary) {
  for (const bool expired : {false, true}) {
    SCOPED_TRACE(expired);
    // The flags outlive a pass, and a cancel left over from the previous one would stop this run
    // before it asked the model anything.
    in_.cancel->store(false);
    in_.expired->store(false);
    const std::size_t before = srv.requests().size();
    srv.set_fallback([&](const test::RecordedRequest&) {
      // The session stops while the model is being asked; the answer asks for a wait.
      if (expired) in_.expired->store(true);
      // The time-limit flag is stored before this one. A worker that sees the cancel can then
      // already read why it was stopped and choose between the time-limit and the stopped summary.
      in_.cancel->store(true);
      FakeResponse r = FakeResponse::text(500, "busy");
      r.headers.emplace_back("Retry-After", "20");
      return r;
    });
    const AgentReport report = run_one_agent(in_, hooks_);
    EXPECT_EQ(report.status, "cancelled");
    EXPECT_EQ(report.summary, expired ? kTimeLimitSummary : kStoppedSummary);
    EXPECT_LE(srv.requests().size() - before, 4U) << "no pass after the cancel";
  }
}

// A fake clock that stops the session the first time the worker sleeps one wait slice.
class SteppedClock final : public Clock {
 public:
  // Wraps the fixture's own fake clock instead of keeping a time of its own, so time slept through
  // this wrapper also shows on fake_.
  SteppedClock(std::shared_ptr<FakeClock> inner, std::function<void()> on_slice)
      : inner_(std::move(inner)), on_slice_(std::move(on_slice)) {}
  SystemTime now_utc() override { return inner_->now_utc(); }
  MonoTime now_mono() override { return inner_->now_mono(); }
  // Time moves first and the callback runs afterwards, so the stop arrives at the end of the first
  // slice. Only sleeps of exactly 250 ms count as slices; other lengths pass through uncounted.
  // The post-increment lets the callback run once, when the count was still 0.
  void sleep_for(std::chrono::nanoseconds d) override {
    inner_->sleep_for(d);
    if (d == 250ms && slices_++ == 0) on_slice_();
  }
  int slices() const { return slices_.load(); }

 private:
  std::shared_ptr<FakeClock> inner_;
  std::function<void()> on_slice_;
  std::atomic<int> slices_{0};
};

TEST_F(WorkerTest, ACancelDuringARetryWaitIsSeenWithinOneSlice) {
  for (const bool expired : {false, true}) {
    SCOPED_TRACE(expired);
    in_.cancel->store(false);
    in_.expired->store(false);
    // The callback holds references to this pass's loop variable and to the fixture. The plain
    // fake clock is put back right after the run, so nothing calls the callback once the pass is
    // over.
    auto stepped = std::make_shared<SteppedClock>(fake_, [&] {
      if (expired) in_.expired->store(true);
      in_.cancel->store(true);
    });
    set_clock(stepped);
    srv.set_fallback([](const test::RecordedRequest&) { return FakeResponse::text(500, "busy"); });
    const AgentReport report = run_one_agent(in_, hooks_);
    set_clock(fake_);
    EXPECT_EQ(report.status, "cancelled");
    EXPECT_EQ(report.summary, expired ? kTimeLimitSummary : kStoppedSummary);
    // A worker that looked at the flag only after the full wait would sleep further slices and
    // raise this count. Exactly 1 means it checked between slices.
    EXPECT_EQ(stepped->slices(), 1) << "the wait goes on after the flag was set";
  }
}

// A proxy (hosted, or the provider itself) that accepts the stream and then sends only
// keep-alive comments, for longer than the test waits. The turn's clock stands still, so the
// stream never stalls: only the session's time limit, reached while the reply streams, can end
// the run, and it ends it at once with the limit's text on either path.
TEST_F(WorkerTest, TheSessionTimeLimitEndsAHeartbeatOnlyStreamOnEitherPath) {
  srv.set_fallback([](const test::RecordedRequest&) {
    FakeResponse r;
    r.content_type = "text/event-stream";
    // A line that starts with a colon is a comment in an event stream and carries no data, so the
    // reply stays open without any content. 12000 pieces at 10 ms each make 120 s, twice the 60 s
    // bound checked below.
    for (int i = 0; i < 12000; ++i) r.body.push_back(BodyPiece{": keep-alive\n\n", 10ms});
    return r;
  });
  for (const bool hosted : {true, false}) {
    SCOPED_TRACE(hosted ? "hosted" : "direct");
    in_.cancel->store(false);
    in_.expired->store(false);
    if (hosted) {
      settings({{"ai_provider", "openrouter"}, {"active_org_id", "o1"}});
      signed_in(true, srv.url("/hosted"), "session-token");
      // The slot is global to the process, not part of the fixture. It is filled for the hosted
      // pass and emptied at the end of each pass, so the direct pass and later tests do not
      // inherit it.
      llm::set_hosted_chat_turn_slot(&llm::hosted_chat_turn);
      in_.provider = llm::Provider::OpenRouter;
      // The hosted pass carries no provider key; the signed-in session above stands in its place.
      in_.key = "";
    } else {
      settings({{"ai_provider", "openai"}});
      signed_in(false);
      in_.provider = llm::Provider::OpenAI;
      in_.key = "sk-test";
    }
    const std::size_t before = srv.requests().size();
    // The fake clock moves only when something sleeps on it, so an unchanged reading after the run
    // proves that no back-off was waited out.
    const MonoTime started = fake_->now_mono();
    // run_one_agent blocks this thread until the run ends, so the flags have to be raised from
    // another one.
    std::thread watchdog([&] {
      // The session's watchdog at its limit, once the reply has begun to stream: the time-limit
      // flag first, then the cancel flag.
      ASSERT_TRUE(srv.wait_for_requests(before + 1, 10s));
      // This is a real sleep, long enough for about ten keep-alive pieces, so the limit falls
      // while the reply is being read and not while it is being opened.
      std::this_thread::sleep_for(100ms);
      in_.expired->store(true);
      in_.cancel->store(true);
    });
    // Real time is measured because the fake clock stands still and could not show a run that
    // hangs.
    const auto real_start = std::chrono::steady_clock::now();
    const AgentReport report = run_one_agent(in_, hooks_);
    const auto real_taken = std::chrono::steady_clock::now() - real_start;
    watchdog.join();
    EXPECT_EQ(report.status, "cancelled");
    EXPECT_EQ(report.summary, kTimeLimitSummary);
    EXPECT_EQ(srv.requests().size() - before, 1U) << "no attempt after the limit";
    EXPECT_EQ(fake_->now_mono(), started) << "ended by the limit, not by a stall or back-off";
    // The keep-alive stream runs for two minutes; a run still reading it is stuck, not slow.
    EXPECT_LT(real_taken, 60s);
    llm::set_hosted_chat_turn_slot({});
  }
}

// The refused lease makes the first run set the shared cancel flag itself. The second agent has
// hooks that would grant its lease, but its inputs are a copy with the same flag, so it stops too.
// The empty request list shows that neither of them reached the model.
TEST_F(WorkerTest, AFailedLeaseCancelsTheSessionForTheOtherAgents) {
  WorkerSessionHooks refused = hooks_;
  refused.origin_lease = [](std::string_view, std::string_view,
                            std::uint64_t) -> std::expected<void, AppError> {
    return std::unexpected(AppError::config("design session is no longer active"));
  };
  srv.set_fallback([](const test::RecordedRequest&) { return worker_says("hi"); });
  const AgentReport first = run_one_agent(in_, refused);
  EXPECT_EQ(first.status, "cancelled");
  EXPECT_TRUE(in_.cancel->load());
  WorkerInputs other = in_;
  other.agent.id = "agent-2";
  const AgentReport second = run_one_agent(other, hooks_);
  EXPECT_EQ(second.status, "cancelled");
  EXPECT_EQ(second.summary, kStoppedSummary);
  EXPECT_TRUE(srv.requests().empty());
}

// The exception has to become a report and must not leave run_one_agent. The parallel tests call
// it directly in a thread's function, where an escaping exception would terminate the whole
// process.
TEST_F(WorkerTest, AnExceptionFromAHookEndsTheRunInError) {
  hooks_.emit = [](Json) { throw std::runtime_error("event path broke"); };
  srv.set_fallback([](const test::RecordedRequest&) { return worker_says("hi"); });
  const AgentReport report = run_one_agent(in_, hooks_);
  EXPECT_EQ(report.status, "error");
  EXPECT_EQ(report.summary, "event path broke");
}

// The first model answers 404, which gives round 0, attempt 1, fallback 0, failed. The next model
// completes round 0 as attempt 2 with a tool call, then round 1 as attempt 3 with the final text.
// Attempts thus count on across rounds, and the model that worked is kept instead of starting the
// chain again.
TEST_F(WorkerTest, EveryModelCallIsRecordedWithItsRoundAttemptFallbackAndOutcome) {
  const auto chain = orchestrator::Orchestrator::fallback_chain(in_.provider, in_.model);
  // The script needs a second model to fall back to; with a chain of one, the 404 would already
  // end the run.
  ASSERT_GE(chain.size(), 2U);
  in_.model_context.model = "openai/gpt-4o";
  srv.push(FakeResponse::text(404, R"({"error":{"message":"model not found"}})"));
  srv.push(worker_tool_reply("c1", "get_node_info", Json{{"nodeId", "a"}}));
  srv.push(worker_says("Finished."));
  ASSERT_EQ(run_one_agent(in_, hooks_).status, "done");

  std::vector<Json> rows;
  std::ifstream ledger(root() / usage::kModelCallsFile, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(ledger), std::istreambuf_iterator<char>()};
  // Only lines closed by a newline are parsed, so a last line without one would not be counted as
  // a row.
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    rows.push_back(Json::parse(text.substr(start, nl - start)));
  ASSERT_EQ(rows.size(), 3U);
  struct Row {
    std::uint32_t round;
    std::uint32_t attempt;
    std::uint64_t fallback;
    const char* outcome;
  };
  const Row expected[] = {{0, 1, 0, "failed"}, {0, 2, 1, "completed"}, {1, 3, 1, "completed"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& c = rows[i]["context"];
    EXPECT_EQ(c["purpose"], "team_worker");
    EXPECT_EQ(c["agent_id"], "agent-1");
    EXPECT_EQ(c["scope_id"], "p1");
    EXPECT_EQ(c["selected_model"], "openai/gpt-4o");
    EXPECT_EQ(c["requested_model"], chain[expected[i].fallback]);
    EXPECT_EQ(c["round"], expected[i].round);
    EXPECT_EQ(c["attempt"], expected[i].attempt);
    EXPECT_EQ(c["fallback_index"], expected[i].fallback);
    EXPECT_EQ(rows[i]["outcome"], expected[i].outcome);
  }
}

// Sixteen workers of one session wait on slow tool calls; one cancel stops them all.
TEST_F(WorkerTest, ParallelRunsOnOneCancelFlagAllEndSoonAfterIt) {
  // The model answers every request with another tool call, so no run can finish by itself with a
  // text.
  srv.set_fallback([](const test::RecordedRequest&) {
    return worker_tool_reply("c", "get_node_info", Json{{"nodeId", "a"}});
  });
  std::atomic<int> waiting{0};
  in_.execute = [&waiting](const llm::ToolCall&, const AgentToolTarget&, std::string_view,
                           std::uint64_t, const RegionContext&, const CancelToken& cancel) {
    // Counts the calls that have begun, which tells the test when the workers are inside the tool.
    // The wait is on the token handed to the call, so it can end early once the session is
    // cancelled.
    ++waiting;
    cancel.wait_for(10s);
    ScopedToolResult r;
    r.text = "late";
    return r;
  };
  constexpr int kRuns = 16;
  // Both vectors get their full size before any thread starts, and each thread writes only its own
  // index. That is why no lock is needed, as long as they are read after the joins.
  std::vector<AgentReport> reports(kRuns);
  std::vector<std::chrono::steady_clock::time_point> ended(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    // The index is captured by value because the loop changes it while the threads are starting.
    runs.emplace_back([&, i] {
      WorkerInputs mine = in_;
      mine.agent.id = "agent-" + std::to_string(i + 1);
      reports[i] = run_one_agent(mine, hooks_);
      ended[i] = std::chrono::steady_clock::now();
    });
  }
  // The cancel is held back until all sixteen calls are waiting, so it meets every run in the
  // middle of a tool call. The deadline keeps a run that never gets there from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (waiting.load() < kRuns && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(waiting.load(), kRuns);
  const auto cancelled_at = std::chrono::steady_clock::now();
  in_.cancel->store(true);
  for (std::thread& t : runs) t.join();
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].status, "cancelled");
    EXPECT_EQ(reports[i].summary, kStoppedSummary);
    // The calls would wait 10 s; 3 s tells a stopped run from one that waited, even on a
    // machine loaded enough to stall a thread for half a second.
    EXPECT_LT(ended[i] - cancelled_at, 3s);
  }
}

// Four agents on one board, two of them trying to move into each other's items: the moves that
// stay in their own claims land, the others are refused, and no two board writes overlap.
TEST_F(WorkerTest, FourWorkersOnOneBoardKeepToTheirClaims) {
  constexpr int kAgents = 4;
  board::Board board;
  // The regions are 100 wide and start 200 apart, so they never touch. Agent 3, for example, owns
  // 400 to 500 and its item starts at 410; moved to 440 with a width of 20 it ends at 460, still
  // inside.
  for (int a = 0; a < kAgents; ++a) {
    board::BoardItem item;
    item.id = "item-" + std::to_string(a + 1);
    item.kind = "photo";
    item.x = 200.0F * static_cast<float>(a) + 10.0F;
    item.y = 10;
    item.w = 20;
    item.h = 20;
    board.items.push_back(item);
    in_.claims->set_region("agent-" + std::to_string(a + 1),
                           Region{200.0F * static_cast<float>(a), 0, 100, 100});
    in_.claims->add("agent-" + std::to_string(a + 1), item.id);
  }
  // The board has to be stored before the runs start, since the tool reads it back by project id.
  test::put_board("p1", board);
  auto tools = std::make_shared<SharedTools>();
  tools->tools.push_back(llm::ToolDef{"move_nodes", "", types::FreeJson(Json::object())});
  tools->targets.emplace("move_nodes",
                         AgentToolTarget{"zorv-design", "move_nodes", "", std::nullopt, std::nullopt});
  in_.tools = tools;
  in_.agent.role = "layout";

  // Agent n moves its own item right by 30, then agents 1 and 2 try each other's item.
  srv.set_fallback([](const test::RecordedRequest& request) {
    const Json body = Json::parse(request.body);
    const std::string system = body["messages"][0].value("content", "");
    // All agents share one server script, so the agent is recognised by the digit after the first
    // "agent-" in its system prompt. One character is read, which limits this script to
    // single-digit agent numbers.
    const std::size_t at = system.find("agent-");
    const int n = std::stoi(system.substr(at + 6, 1));
    // The number of tool messages in the history tells the step, so the script needs no state of
    // its own. A refused move is answered with a tool message too, which is what takes agents 1
    // and 2 on to their closing text.
    int tool_answers = 0;
    for (const Json& m : body["messages"]) tool_answers += m.value("role", "") == "tool" ? 1 : 0;
    if (tool_answers == 0) {
      const float x = 200.0F * static_cast<float>(n - 1) + 40.0F;
      return worker_tool_reply("own", "move_nodes",
                               Json{{"moves", Json::array({Json{{"nodeId", "item-" + std::to_string(n)},
                                                                {"x", x}, {"y", 10}}})}});
    }
    if (tool_answers == 1 && n <= 2) {
      const int other = n == 1 ? 2 : 1;
      return worker_tool_reply("theirs", "move_nodes",
                               Json{{"moves", Json::array({Json{{"nodeId", "item-" + std::to_string(other)},
                                                                {"x", 5}, {"y", 5}}})}});
    }
    return worker_says("Done moving.");
  });
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  in_.execute = [&](const llm::ToolCall& call, const AgentToolTarget&, std::string_view project,
                    std::uint64_t, const RegionContext&, const CancelToken&) {
    // Reading, changing and writing back happen under one lock. Otherwise two workers could read
    // the same board, and the later write would undo the other's move.
    const std::lock_guard lock(board::board_write_lock());
    if (++inside > 1) overlapped = true;
    board::Board now = board::peek_board(project);
    for (const Json& move : call.arguments.value()["moves"]) {
      for (board::BoardItem& item : now.items) {
        if (move["nodeId"] != item.id) continue;
        item.x = move["x"].get<float>();
        item.y = move["y"].get<float>();
      }
    }
    test::put_board(project, now);
    // The pause comes while the lock is still held, so the other workers' writes have time to pile
    // up behind it.
    std::this_thread::sleep_for(5ms);
    --inside;
    ScopedToolResult r;
    r.text = "moved";
    return r;
  };
  std::vector<AgentReport> reports(kAgents);
  std::vector<std::thread> runs;
  for (int a = 0; a < kAgents; ++a) {
    runs.emplace_back([&, a] {
      WorkerInputs mine = in_;
      mine.agent.id = "agent-" + std::to_string(a + 1);
      // The scripted model learns from this sentence which agent is asking, so the id has to be in
      // the prompt as well as in the spec.
      mine.base_system_prompt = "You are " + mine.agent.id + ".";
      reports[a] = run_one_agent(mine, hooks_);
    });
  }
  for (std::thread& t : runs) t.join();

  EXPECT_FALSE(overlapped.load());
  for (int a = 0; a < kAgents; ++a) {
    SCOPED_TRACE(a);
    EXPECT_EQ(reports[a].status, "done");
    // Only a move that landed counts as a write, while tool_calls also counts the refused one:
    // agents 1 and 2 show two calls and one write each.
    EXPECT_EQ(reports[a].writes, 1U);
    EXPECT_EQ(reports[a].tool_calls, a < 2 ? 2U : 1U);
  }
  const board::Board after = board::peek_board("p1");
  for (const board::BoardItem& item : after.items) {
    const int owner = std::stoi(item.id.substr(5));
    SCOPED_TRACE(item.id);
    // The expected positions are 40, 240, 440 and 640. A foreign move that got through would leave
    // 5, so it can't be mistaken for a good result. The values are whole numbers that a float
    // holds exactly, so no tolerance is needed.
    EXPECT_EQ(item.x, 200.0F * static_cast<float>(owner - 1) + 40.0F);
    EXPECT_TRUE(rect_inside(Region{item.x, item.y, item.w, item.h},
                            *in_.claims->region_of("agent-" + std::to_string(owner))));
  }
}

}  // namespace
}  // namespace zorv::subagents
