// One tool round of a design worker: the loop-breaker stops and the note nudge, routing, the
// claim and region refusals, the folding back of results into counters, events and messages,
// and the cancellation of a call that is still running.
#include "subagents/tool_round.hpp"
#include "agent/turn_tools.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "chat/retry.hpp"
#include "support/board_files.hpp"
#include "support/temp_root.hpp"

namespace zorv::subagents {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Leaves omitted_bytes at its default, so a call made here counts as having arrived with its
// arguments; the test of dropped arguments sets that field itself afterwards.
llm::ToolCall round_call(std::string id, std::string name, Json args) {
  return llm::ToolCall{std::move(id), std::move(name), types::FreeJson(std::move(args))};
}

// x and y are the left and top edge and w and h the size, in board units: item "a" at x 10 with
// width 20 ends at x 30. The region checks below depend on that right edge, not on x alone.
board::BoardItem round_item(std::string id, float x, float y, float w, float h) {
  board::BoardItem i;
  i.id = std::move(id);
  i.kind = "photo";
  i.x = x;
  i.y = y;
  i.w = w;
  i.h = h;
  return i;
}

// Coordinates stay doubles, so that a fraction such as 80.4 reaches the region check as written in
// the test.
Json round_move(std::string_view id, double x, double y) {
  return Json{{"moves", Json::array({Json{{"nodeId", id}, {"x", x}, {"y", y}}})}};
}

// is_error keeps its default, which the tests rely on to be false; a failing answer is made by
// setting it on the result.
ScopedToolResult round_ok(std::string text) {
  ScopedToolResult r;
  r.text = std::move(text);
  return r;
}

// Drives run_tool_round with everything outside it replaced: the hooks record what they are given
// and answer from flags, and execution records the tool name and asks answer_. Because state_ and
// the claims live in the fixture, consecutive calls of round() behave as consecutive rounds of one
// run. A test that wants a new run assigns a fresh RoundState.
class ToolRoundTest : public test::TempRootTest {
 protected:
  ToolRoundTest() {
    auto tools = std::make_shared<SharedTools>();
    auto route = [&](std::string server, std::string tool) {
      // Each tool is entered twice under the same name, as a definition and as a route. A name in
      // neither list, such as "nope" or "mystery_tool", therefore stands for a call that can't be
      // routed.
      tools->tools.push_back(llm::ToolDef{tool, "", types::FreeJson(Json::object())});
      tools->targets.emplace(tool, AgentToolTarget{std::move(server), tool, "", std::nullopt,
                                                   std::nullopt});
    };
    for (const char* t : {"move_nodes", "update_styles", "get_node_info", "duplicate_nodes"})
      route("zorv-design", t);
    route("zorv-canvas", "add_note");
    tools_ = tools;

    // Shares its lock with events(), which copies the list, so a test can read events while
    // another thread might still be emitting.
    hooks_.emit = [this](Json e) {
      const std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    };
    // Accepts every lease until a test sets lease_refused_. The flag is read at call time, so it
    // can be set after the fixture is built.
    hooks_.origin_lease = [this](std::string_view, std::string_view,
                                 std::uint64_t) -> std::expected<void, AppError> {
      if (lease_refused_) return std::unexpected(AppError::config("session gone"));
      return {};
    };
    hooks_.note_satisfied = [this](const BoardNoteRequirement&, const std::set<std::string>&) {
      return note_saved_;
    };
    // The refit must be asked for with the board write lock already held by the calling thread.
    // The expectation sits in the hook, so each test that causes a refit checks it as well.
    hooks_.fit_claim_frame = [this](std::string_view, const Region&,
                                    const std::vector<std::string>& owned)
        -> std::expected<void, AppError> {
      EXPECT_TRUE(board::board_write_lock().held_here());
      fitted_.push_back(owned);
      return {};
    };

    // The run id is also the prefix of the call ids in events: the first call of a run is "run-1".
    run_.run_id = "run";
    run_.session_id = "ds-s1";
    run_.project_id = "p1";
    run_.generation = 3;
    run_.agent.id = "agent-1";
    run_.agent.name = "Ada";
    run_.agent.role = "board";
    run_.tools = tools_;
    run_.claims = ClaimRegistry::make();
    // The flag is shared, so a test can raise it from another thread while a round is running, and
    // can read it afterwards to see whether the round raised it.
    run_.cancel = std::make_shared<std::atomic<bool>>(false);
    // Above the four rounds that the longest test here plays on one state, so the limit itself
    // does not end a run.
    run_.round_limit = 10;
    // A plain pointer into the fixture. hooks_ is declared before run_ and so is destroyed after
    // it.
    run_.hooks = &hooks_;
    // Copies answer_ under the lock but calls the copy outside it. A slow answer would otherwise
    // block emit and events() for as long as it runs.
    run_.execute = [this](const llm::ToolCall& call, const AgentToolTarget&, std::string_view,
                          std::uint64_t, const RegionContext&, const CancelToken& cancel) {
      std::function<ScopedToolResult(const llm::ToolCall&, const CancelToken&)> answer;
      {
        const std::lock_guard lock(mutex_);
        executed_.push_back(call.name);
        answer = answer_;  // a cancelled call may still run it after the test moved on
      }
      // Without an answer_ a call succeeds and its text names its id, for example "ok c1".
      return answer ? answer(call, cancel) : round_ok("ok " + call.id);
    };
  }

  // Returns nullopt when the run may go on and a RoundEnding when it is over. Messages, counters
  // and call numbering carry over in state_ from one call to the next.
  std::optional<RoundEnding> round(std::vector<llm::ToolCall> calls, std::string text = "") {
    return run_tool_round(run_, state_, text, calls);
  }
  // Returns a copy taken under the lock, in the order of emission. The default kind leaves out the
  // "phase" events, so indexes into the result count action events alone.
  std::vector<Json> events(std::string_view kind = "action") {
    const std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const Json& e : events_)
      if (e["kind"] == kind) out.push_back(e);
    return out;
  }
  // Collects the answers of all rounds since state_ was last reset, so with two calls a round,
  // index 2 is the first answer of the second round.
  std::vector<Json> tool_messages() const {
    std::vector<Json> out;
    for (const Json& m : state_.messages)
      if (m["role"] == "tool") out.push_back(m);
    return out;
  }
  // The region (0, 0, 100 x 100) with item "a" of the agent at (10, 10), 20 x 20.
  void own_region_with_item() {
    // Item "b" also lies inside the region but is not claimed here. A test can hand it to another
    // agent to show that position alone gives no right to change an item.
    test::put_board("p1", board::Board{.items = {round_item("a", 10, 10, 20, 20),
                                                 round_item("b", 50, 50, 10, 10)}});
    run_.claims->set_region("agent-1", Region{0, 0, 100, 100});
    run_.claims->add("agent-1", "a");
  }

  // Locals the execution threads reach: declared before anything that starts them.
  std::mutex mutex_;
  std::vector<Json> events_;
  // Holds names of calls that reached execution, so a refused or stopped call shows by its
  // absence.
  std::vector<std::string> executed_;
  // One entry for each refit, holding the ids that the hook was given as owned.
  std::vector<std::vector<std::string>> fitted_;
  std::function<ScopedToolResult(const llm::ToolCall&, const CancelToken&)> answer_;
  bool lease_refused_ = false;
  bool note_saved_ = false;
  std::shared_ptr<const SharedTools> tools_;
  WorkerSessionHooks hooks_;
  RoundRun run_;
  // Everything that one run accumulates. Assigning a new RoundState starts over without touching
  // the claims, the hooks or the recorded events.
  RoundState state_;
};

TEST_F(ToolRoundTest, TheAssistantMessageCarriesCompactArgumentsAndNullForEmptyText) {
  // The arguments go out as a string of compact JSON, not as an object. Keys come out sorted, as
  // nlohmann::json keeps its objects: the input order b, a becomes {"a":[1,2],"b":1}.
  const Json with_text = assistant_tool_message(
      "moving", {round_call("c1", "move_nodes", Json{{"b", 1}, {"a", Json::array({1, 2})}})});
  EXPECT_EQ(with_text["content"], "moving");
  EXPECT_EQ(with_text["tool_calls"][0],
            (Json{{"id", "c1"},
                  {"type", "function"},
                  {"function", Json{{"name", "move_nodes"}, {"arguments", R"({"a":[1,2],"b":1})"}}}}));
  EXPECT_TRUE(assistant_tool_message("", {})["content"].is_null());
}

TEST_F(ToolRoundTest, ARepeatedWriteRoundIsAnsweredWithTheStopAndEndsTheRun) {
  own_region_with_item();
  // The very same calls go in twice, one routable write and one call without a route. The
  // unroutable one does not keep the round from being recognised as a repeat.
  const auto calls = std::vector{round_call("c1", "move_nodes", round_move("a", 12, 12)),
                                 round_call("c2", "nope", Json::object())};
  ASSERT_EQ(round(calls), std::nullopt);
  const auto ending = round(calls);

  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(ending->kind, RoundEnding::Kind::error);
  EXPECT_EQ(ending->summary, kRepeatedRoundMessage);
  EXPECT_TRUE(state_.report.loop_stopped);
  // One entry for two rounds: the first round ran the move, the second was answered without
  // running it. "nope" ran in neither.
  EXPECT_EQ(executed_, std::vector<std::string>{"move_nodes"});
  // Stopped and refused calls are counted too: two rounds of two calls make 4.
  EXPECT_EQ(state_.report.tool_calls, 4U);
  EXPECT_EQ(state_.report.rounds, 2U);
  const std::vector<Json> all = events();
  ASSERT_GE(all.size(), 2U);
  // The stopped round closes with one error event for each of its calls. Their ids go on from the
  // first round, which used up run-1 and run-2.
  const std::vector<Json> stopped(all.end() - 2, all.end());
  EXPECT_EQ(stopped[0]["server"], "zorv-design");
  EXPECT_EQ(stopped[0]["write"], true);
  EXPECT_EQ(stopped[0]["callId"], "run-3");
  // A call without a route has no server to name, so its event carries "mcp" instead.
  EXPECT_EQ(stopped[1]["server"], "mcp");
  EXPECT_EQ(stopped[1]["tool"], "nope");
  EXPECT_EQ(stopped[1]["callId"], "run-4");
  for (const Json& e : stopped) {
    EXPECT_EQ(e["status"], "error");
    EXPECT_EQ(e["round"], 2);
    EXPECT_EQ(e["summary"], kRepeatedRoundMessage);
  }
  const std::vector<Json> answers = tool_messages();
  // The stopped calls still get a tool message each, so every call id in the assistant message has
  // an answer. Indexes 2 and 3 belong to the second round.
  ASSERT_EQ(answers.size(), 4U);
  EXPECT_EQ(answers[2]["content"], kRepeatedRoundMessage);
  EXPECT_EQ(answers[2]["is_error"], true);
}

TEST_F(ToolRoundTest, AReadStreakStopNudgesOnceForAMissingNoteThenEndsTheRun) {
  struct Case {
    const char* name;
    bool note_required;
    bool note_saved;
    int nudges;
  };
  for (const Case& c : {Case{"note missing", true, false, 1}, Case{"note saved", true, true, 0},
                        Case{"no note asked", false, false, 0}}) {
    SCOPED_TRACE(c.name);
    // Without a fresh state the nudged flag and the report of the previous case would carry over
    // and the expected numbers would not hold.
    state_ = RoundState{};
    run_.note = c.note_required ? std::optional(BoardNoteRequirement{}) : std::nullopt;
    note_saved_ = c.note_saved;
    // Each round asks for another node, so no round repeats the one before and the stop seen here
    // must come from the streak of reads.
    auto read = [](int n) {
      return std::vector{round_call("r", "get_node_info", Json{{"nodeId", "n" + std::to_string(n)}})};
    };
    ASSERT_EQ(round(read(1)), std::nullopt);
    ASSERT_EQ(round(read(2)), std::nullopt);
    // Two read rounds pass and the third trips the stop. Only a required note that is still
    // unsaved turns that first stop into a reminder instead of an ending.
    std::optional<RoundEnding> ending = round(read(3));
    if (c.nudges == 1) {
      ASSERT_EQ(ending, std::nullopt);
      EXPECT_TRUE(state_.nudged);
      // The reminder is a user message and comes last, after the answers to the round's calls.
      EXPECT_EQ(state_.messages.back(),
                (Json{{"role", "user"}, {"content", std::string(kDirectionNoteReminder)}}));
      // One more read after the reminder ends the run, although the note is still missing: the
      // nudge is given once.
      ending = round(read(4));
    }
    ASSERT_TRUE(ending.has_value());
    EXPECT_EQ(ending->summary, kNoProgressMessage);
    EXPECT_TRUE(state_.report.loop_stopped);
    // Only reads 1 and 2 count as successes. The third, and in the nudge case the fourth, were
    // answered by the stop.
    EXPECT_EQ(state_.report.tools_ok, 2U);
  }
}

TEST_F(ToolRoundTest, AnUnresolvedCallSkipsTheReadStreakAndOnlyThatCallIsRefused) {
  // Four rounds go through, one more than the streak of plain reads in the test above survives,
  // because each also holds a call that can't be resolved.
  for (int n = 1; n <= 4; ++n) {
    ASSERT_EQ(round({round_call("r", "get_node_info", Json{{"nodeId", "n" + std::to_string(n)}}),
                     round_call("u", "mystery_tool", Json::object())}),
              std::nullopt);
  }
  EXPECT_EQ(executed_.size(), 4U);
  EXPECT_EQ(state_.report.tool_calls, 8U);
  EXPECT_EQ(state_.report.tools_ok, 4U);
  // Answers keep the order of the calls, so index 1 is the unresolved call of the first round.
  const Json refused = tool_messages()[1];
  EXPECT_EQ(refused["content"], unroutable_tool_message("mystery_tool"));
  EXPECT_EQ(refused["is_error"], true);
}

// A call whose arguments the reader dropped for their length never runs; the model is shown
// that length in their place.
TEST_F(ToolRoundTest, ACallWithArgumentsPastTheCapIsRefusedAndShownByItsLength) {
  // Arguments are null and omitted_bytes is set: that pair is how a call looks once its arguments
  // were dropped.
  llm::ToolCall big = round_call("big", "get_node_info", Json());
  big.omitted_bytes = 2'000'000;
  ASSERT_EQ(round({big, round_call("r", "get_node_info", Json{{"nodeId", "n1"}})}), std::nullopt);
  // Both calls name the same tool, so it is the single entry that shows that one of them did not
  // run.
  EXPECT_EQ(executed_, (std::vector<std::string>{"get_node_info"}));
  EXPECT_EQ(state_.messages.front()["tool_calls"][0]["function"]["arguments"],
            R"({"omitted_bytes":2000000})");
  const Json refused = tool_messages()[0];
  EXPECT_EQ(refused["content"], agent::arguments_too_large_text("get_node_info", 2'000'000));
  EXPECT_EQ(refused["is_error"], true);
}

TEST_F(ToolRoundTest, WritesAreHeldToTheClaimAndTheRegion) {
  struct Case {
    const char* name;
    std::string tool;
    Json args;
    std::string refusal;  // empty: the call runs
  };
  const std::vector<Case> cases = {
      {"another agent's item", "move_nodes", round_move("b", 60, 60),
       "Error: nodes [b] are outside your claim: you may only modify your own claimed nodes: "
       "[a, c]."},
      {"0.4 outside passes", "move_nodes", round_move("a", 80.4, 80), ""},
      {"0.6 outside is refused", "move_nodes", round_move("a", 80.6, 10),
       "Error: nodes [a] would land outside your canvas region (x 0, y 0, 100 x 100): keep every "
       "node fully inside your own region: move it back or work smaller."},
      {"a duplicate lands outside", "duplicate_nodes",
       Json{{"nodes", Json::array({Json{{"nodeId", "a"}, {"offsetX", 200}}})}},
       "Error: nodes [a] would land outside your canvas region (x 0, y 0, 100 x 100): keep every "
       "node fully inside your own region: move it back or work smaller."},
  };
  own_region_with_item();
  // A second own id shows that the refusal lists the whole claim, "[a, c]". "c" is not on the
  // board, so the list comes from the claim.
  run_.claims->add("agent-1", "c");
  run_.claims->add("agent-2", "b");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    executed_.clear();
    // The report runs on over the cases, so each compares with the count before its own round.
    const std::uint32_t writes = state_.report.writes;
    // A refusal is an answer to the model, not an end of the run: nullopt is expected in the
    // refused cases too.
    ASSERT_EQ(round({round_call("c", c.tool, c.args)}), std::nullopt);
    const Json answer = tool_messages().back();
    const Json event = events().back();
    if (c.refusal.empty()) {
      EXPECT_EQ(executed_.size(), 1U);
      EXPECT_EQ(state_.report.writes, writes + 1);
      EXPECT_EQ(event["status"], "done");
      continue;
    }
    EXPECT_TRUE(executed_.empty());
    EXPECT_EQ(state_.report.writes, writes);
    EXPECT_EQ(answer["content"], c.refusal);
    EXPECT_EQ(answer["is_error"], true);
    EXPECT_EQ(event["status"], "error");
    EXPECT_EQ(event["write"], true);
    // The event carries the refusal through summarize_text with a limit of 300, while the model's
    // message above holds it in full.
    EXPECT_EQ(event["summary"], summarize_text(c.refusal, 300));
  }
}

TEST_F(ToolRoundTest, TheRegionIsPrintedInWholeNumbers) {
  test::put_board("p1", board::Board{.items = {round_item("a", 10, 10, 20, 20)}});
  // Each bound is rounded to the nearest whole number: 12.5 becomes 13, 99.6 and 100.49 both
  // become 100, and -0.4 must print as 0, not as -0.
  run_.claims->set_region("agent-1", Region{-0.4F, 12.5F, 99.6F, 100.49F});
  run_.claims->add("agent-1", "a");
  // The target x of 500 is far outside; the call is made only to provoke the message that prints
  // the region.
  round({round_call("c", "move_nodes", round_move("a", 500, 10))});
  EXPECT_NE(tool_messages().back()["content"].get<std::string>().find("(x 0, y 13, 100 x 100)"),
            std::string::npos);
}

TEST_F(ToolRoundTest, TheFrameIsRefittedUnlessEveryTargetIsAClaimFrame) {
  own_region_with_item();
  run_.claims->add("agent-1", "ds-frame");
  const Json styles_of_frame = Json{{"updates", Json::array({Json{{"nodeId", "ds-frame"}, {"styles", Json{{"opacity", 1}}}}})}};
  ASSERT_EQ(round({round_call("c1", "update_styles", styles_of_frame)}), std::nullopt);
  // Styling the frame alone asks for no refit. The next call moves an ordinary item and asks for
  // exactly one.
  EXPECT_TRUE(fitted_.empty());
  ASSERT_EQ(round({round_call("c2", "move_nodes", round_move("a", 20, 20))}), std::nullopt);
  ASSERT_EQ(fitted_.size(), 1U);
  // The owned ids handed over include the frame's own id next to the item's.
  EXPECT_EQ(fitted_[0], (std::vector<std::string>{"a", "ds-frame"}));
}

TEST_F(ToolRoundTest, AnExecutedWriteFoldsIntoCountersEventsAndAnswers) {
  own_region_with_item();
  // Fails the second of two calls on the same item, so a success and a failure are folded in one
  // round and can be told apart in each counter.
  answer_ = [](const llm::ToolCall& call, const CancelToken&) {
    ScopedToolResult r = round_ok("moved");
    if (call.id == "c2") {
      r.is_error = true;
      r.text = "Error: node a is locked";
    }
    return r;
  };
  ASSERT_EQ(round({round_call("c1", "move_nodes", round_move("a", 20, 20)),
                   round_call("c2", "move_nodes", round_move("a", 30, 30))}),
            std::nullopt);
  EXPECT_EQ(state_.report.writes, 1U);
  EXPECT_EQ(state_.report.tools_ok, 1U);
  // The id of the successful write ends up in created, even though the call was a move.
  EXPECT_EQ(state_.report.created, (std::set<std::string>{"a"}));

  const std::vector<Json> actions = events();
  // Two events for each call, a start and an end. The first call's end stands at index 1, before
  // the second call's error at index 3.
  ASSERT_EQ(actions.size(), 4U);
  EXPECT_EQ(actions[0]["status"], "started");
  EXPECT_EQ(actions[0]["callId"], "run-1");
  EXPECT_EQ(actions[0]["nodeIds"], Json::array({"a"}));
  EXPECT_EQ(actions[1]["status"], "done");
  EXPECT_TRUE(actions[1].contains("durationMs"));
  EXPECT_EQ(actions[3]["status"], "error");
  EXPECT_EQ(actions[3]["callId"], "run-2");
  EXPECT_EQ(events("phase").size(), 2U);

  const std::vector<Json> answers = tool_messages();
  EXPECT_EQ(answers[0]["content"], "moved");
  EXPECT_EQ(answers[0]["is_error"], false);
  // A failed text is passed through retry::recoverable_tool_error before the model sees it, while
  // the successful text above arrives unchanged.
  EXPECT_EQ(answers[1]["content"], retry::recoverable_tool_error("Error: node a is locked"));
  EXPECT_EQ(answers[1]["is_error"], true);
}

TEST_F(ToolRoundTest, CallIdsRunOnAcrossRounds) {
  ASSERT_EQ(round({round_call("a", "get_node_info", Json{{"nodeId", "x"}}),
                   round_call("b", "get_node_info", Json{{"nodeId", "y"}})}),
            std::nullopt);
  ASSERT_EQ(round({round_call("c", "add_note", Json{{"text", "hello"}})}), std::nullopt);
  // The first round used run-1 and run-2. Numbering does not restart with the round, so a call id
  // names one call within the whole run.
  EXPECT_EQ(events().back()["callId"], "run-3");
  EXPECT_EQ(events().back()["round"], 2);
}

TEST_F(ToolRoundTest, OnlyTwoOrMoreWalkedIdsGiveWalkEvents) {
  for (const std::vector<std::string>& walked :
       {std::vector<std::string>{"i1"}, std::vector<std::string>{"i1", "i2"}}) {
    SCOPED_TRACE(walked.size());
    {
      const std::lock_guard lock(mutex_);
      events_.clear();
    }
    // Takes the ids by value, since the fixture keeps the lambda beyond this loop pass.
    answer_ = [walked](const llm::ToolCall&, const CancelToken&) {
      ScopedToolResult r = round_ok("listed");
      r.payload_ids = walked;
      return r;
    };
    // The node asked for differs between the passes, i1 and then i2. state_ is not reset here, so
    // the same call twice would be a repeated round.
    round({round_call("w", "get_node_info", Json{{"nodeId", walked.back()}})});
    std::vector<Json> walks;
    for (const Json& e : events())
      if (e["status"] == "walk") walks.push_back(e);
    // Index 1 is the event that ends the call, after its start. A missing itemIds also has size 0,
    // so the single-id pass accepts an absent or an empty list.
    EXPECT_EQ(events().at(1)["itemIds"].size(), walked.size() == 1 ? 0U : 2U);
    ASSERT_EQ(walks.size(), walked.size() == 1 ? 0U : 2U);
    if (walks.empty()) continue;
    EXPECT_EQ(walks[0]["summary"], "i1");
    EXPECT_EQ(walks[1]["summary"], "i2");
    EXPECT_FALSE(walks[0].contains("callId"));
  }
}

TEST_F(ToolRoundTest, ImagesOfARoundFollowItsToolMessagesInOneCappedMessage) {
  struct Case {
    int per_call;
    std::size_t kept;
    const char* dropped;  // the text part after the lead, or null
  };
  for (const Case& c : {Case{2, 4, nullptr}, Case{10, 16, "[4 more image(s) dropped: cap is 16 per round]"}}) {
    SCOPED_TRACE(c.per_call);
    // With a fresh state the messages are exactly four: the assistant's, two tool answers and the
    // one with the images.
    state_ = RoundState{};
    answer_ = [&c](const llm::ToolCall& call, const CancelToken&) {
      ScopedToolResult r = round_ok("rendered");
      // Call id and index go into each address, so the last kept image tells where the cap fell.
      for (int i = 0; i < c.per_call; ++i)
        r.image_urls.push_back("data:image/png;base64," + call.id + std::to_string(i));
      return r;
    };
    ASSERT_EQ(round({round_call("x", "get_node_info", Json{{"nodeId", "p"}}),
                     round_call("y", "get_node_info", Json{{"nodeId", "q"}})}),
              std::nullopt);
    ASSERT_EQ(state_.messages.size(), 4U);
    EXPECT_EQ(state_.messages[1]["tool_call_id"], "x");
    EXPECT_EQ(state_.messages[2]["tool_call_id"], "y");
    const Json& content = state_.messages[3]["content"];
    EXPECT_EQ(content[0]["text"], "[" + std::to_string(c.kept) +
                                      " image(s) returned by the tool call(s) above: analyze them "
                                      "as the tool result.]");
    std::size_t images = 0;
    for (const Json& part : content) images += part["type"] == "image_url" ? 1 : 0;
    EXPECT_EQ(images, c.kept);
    // The index skips the lead text and, if present, the note on dropped images: 4 - 1 + 1 = 4 in
    // the first case, 16 - 1 + 1 + 1 = 17 in the second. There the 16 kept images are ten of x and
    // six of y, so the last is y5.
    EXPECT_EQ(content[c.kept - 1 + 1 + (c.dropped ? 1 : 0)]["image_url"]["url"],
              c.kept == 4 ? "data:image/png;base64,y1" : "data:image/png;base64,y5");
    if (c.dropped) EXPECT_EQ(content[1]["text"], c.dropped);
  }
}

TEST_F(ToolRoundTest, ARefusedLeaseCancelsTheSessionBeforeTheCallRuns) {
  lease_refused_ = true;
  const auto ending = round({round_call("c", "get_node_info", Json{{"nodeId", "n"}})});
  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(ending->kind, RoundEnding::Kind::cancelled);
  // The round itself raises the shared flag here, so whatever else watches it learns that the
  // session is over.
  EXPECT_TRUE(run_.cancel->load());
  EXPECT_TRUE(executed_.empty());
}

// A slow move holds the board lock while it rewrites the board; cancelling the session returns
// the round at once, and the board is the old one or the new one, never a half-written one.
TEST_F(ToolRoundTest, CancellingDuringASlowWriteReturnsAtOnceAndTheCallFinishesItsWrite) {
  own_region_with_item();
  // A local of the test that the call's thread reaches by reference. The thread last touches it
  // before the cancel, so it may outlive the round without needing it again.
  std::atomic<bool> inside{false};
  answer_ = [&inside](const llm::ToolCall&, const CancelToken& cancel) {
    const std::lock_guard lock(board::board_write_lock());
    inside = true;
    // Wakes when the cancel arrives; the 5 seconds are only a ceiling should it never come.
    cancel.wait_for(5s);
    std::this_thread::sleep_for(100ms);  // the write takes its time after the cancel too
    test::put_board("p1", board::Board{.items = {round_item("a", 20, 20, 20, 20)}});
    return round_ok("moved");
  };
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    while (!inside) std::this_thread::sleep_for(5ms);
    // Waits a little after the call is inside, so that the cancel meets a round that is already
    // waiting for its result.
    std::this_thread::sleep_for(100ms);
    // Taken before the flag is raised, so the measured delay covers the whole reaction. It is read
    // only after the join, which makes the plain variable usable across the threads.
    cancelled_at = std::chrono::steady_clock::now();
    run_.cancel->store(true);
  });
  const auto ending = round({round_call("c", "move_nodes", round_move("a", 20, 20))});
  const auto returned = std::chrono::steady_clock::now();
  canceller.join();

  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(ending->kind, RoundEnding::Kind::cancelled);
  EXPECT_LT(returned - cancelled_at, 250ms);
  // The abandoned call leaves no answer and no counted write, although its change still reaches
  // the board later.
  EXPECT_EQ(tool_messages().size(), 0U);
  EXPECT_EQ(state_.report.writes, 0U);
  // Read without the lock, while the call may still be at work: 10 is the old position, 20 the new
  // one.
  const float x_now = board::peek_board("p1").items.front().x;
  EXPECT_TRUE(x_now == 10.0F || x_now == 20.0F);
  {
    const std::lock_guard lock(board::board_write_lock());  // released by the call's thread
    EXPECT_LT(std::chrono::steady_clock::now() - returned, 2s);
  }
  // Getting the lock meant waiting for the call's thread to let go of it, and that happens after
  // its put_board, so now only the new position is possible.
  EXPECT_EQ(board::peek_board("p1").items.front().x, 20.0F);
}

}  // namespace
}  // namespace zorv::subagents
