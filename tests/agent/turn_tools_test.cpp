/*
 * Exercises the object that agent_turn_tool_slot returns, through its two entry points: gather,
 * which decides the tools a turn offers, and run_round, which runs the tool calls of one model
 * reply. The gather cases are table-driven over a fixed tool list. The round tests share a fixture
 * whose dispatch function picks its behaviour by tool name and whose members collect what a round
 * leaves behind: messages, events, counters, outcomes and ledger rows. Derived fixtures add
 * targets, scope rules, a tool layer or memory hooks in their constructors, since these must be in
 * place before run() is called.
 */
#include "agent/turn_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/claims_verify.hpp"
#include "agent/detached_look.hpp"
#include "agent/tool_ledger.hpp"
#include "agent/turn_memory_hooks.hpp"
#include "core/clock.hpp"
#include "hooks/fire.hpp"
#include "hooks/turn_hook_context.hpp"
#include "llm/sse.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/tool_layer.hpp"
#include "orchestrator/turn_test_util.hpp"
#include "platform/runtime.hpp"
#include "local_shell/admission.hpp"
#include "local_shell/invocation.hpp"
#include "store/account_boundary.hpp"
#include "support/temp_root.hpp"
#include "workspace/scope_overlay.hpp"

namespace zorv::agent {
namespace {

using Json = nlohmann::json;
using orchestrator::McpToolTarget;
using orchestrator::TurnTools;

McpToolTarget tt_target(std::string server, std::string tool) {
  McpToolTarget t;
  t.server = std::move(server);
  t.url = "builtin://" + t.server;
  t.tool = std::move(tool);
  return t;
}

// Wraps the text in the MCP result shape, a content array with one text block, because that is the
// form dispatch has to return.
Json tt_text(std::string text) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})}};
}

// ---- bindings

TEST(TurnToolBindings, RunIdsInternalKeysAndTeamBriefs) {
  orchestrator::ToolTargets targets;
  targets["mcp__zorv-canvas__run_local_shell"] = tt_target("zorv-canvas", "run_local_shell");
  targets["mcp__zorv-design__list_looks"] = tt_target("zorv-design", "list_looks");

  // The model has written a run id of its own here. It must be replaced by a fresh one, and the
  // returned id must be the same value that now stands in the arguments.
  llm::ToolCall shell{"1", "mcp__zorv-canvas__run_local_shell",
                      types::FreeJson(Json{{"__zorv_prepared_run_id", "mine"}, {"cmd", "ls"}})};
  const auto id = install_prepared_run_id(shell, targets);
  ASSERT_TRUE(id);
  EXPECT_NE(*id, "mine");
  EXPECT_EQ(id->size(), 36U);
  EXPECT_EQ(shell.arguments.value()["__zorv_prepared_run_id"], *id);

  // list_looks takes no run id, so nothing is returned. The model's key still has to go: its
  // arguments end as an empty object, not with "mine" left in them.
  llm::ToolCall looks{"2", "mcp__zorv-design__list_looks",
                      types::FreeJson(Json{{"__zorv_prepared_run_id", "mine"}})};
  EXPECT_FALSE(install_prepared_run_id(looks, targets));
  EXPECT_EQ(looks.arguments.value(), Json::object());

  // Matching is by prefix, not by a list of known keys: the made-up __zorv_x is removed as well,
  // while a__zorv_ stays because the prefix is not at its start.
  Json args = {{"__zorv_detached_look_origin", 1}, {"__zorv_x", 2}, {"keep", 3}, {"a__zorv_", 4}};
  strip_internal_keys(args);
  EXPECT_EQ(args, (Json{{"keep", 3}, {"a__zorv_", 4}}));

  const std::string request = "update the board";
  const PageScope scope = PageScope::for_request(request);
  // The brief is bound to the user's own words. The model's "other" is overwritten, and briefs and
  // config disappear, so brief is the one key left.
  llm::ToolCall spawn{"3", "mcp__zorv-canvas__spawn_agents",
                      types::FreeJson(Json{{"brief", "other"}, {"briefs", {"x"}}, {"config", 1}})};
  bind_team_brief(spawn, request, scope);
  EXPECT_EQ(spawn.arguments.value(), (Json{{"brief", request}}));

  // For a batch the briefs array stays but is rebuilt. Neither the entry about the shot list, a
  // page this request does not name, nor the number 7 survives, and the request becomes the single
  // element.
  llm::ToolCall batch{"4", "batch_design",
                      types::FreeJson(Json{{"briefs", {"update the shot list", 7}}})};
  bind_team_brief(batch, request, scope);
  EXPECT_EQ(batch.arguments.value()["briefs"], Json::array({request}));
  EXPECT_EQ(batch.arguments.value()["brief"], request);
}

// ---- the tool set

struct GatherCase {
  // Becomes the suffix of the generated test name, so it must be unique within the table and use
  // just the characters GoogleTest accepts there: letters, digits and underscores.
  const char* name;
  Json metadata;
  chat::ChatTurnKind kind;
  // Travels in the hook context, apart from message, which goes into TurnInputs. Keeping them
  // separate lets a case give a message that asks for a change while no user request backs it.
  std::optional<std::string> user_request;
  std::string message;
  bool web_tools;
  std::vector<std::string> expect_names;  // in order
  // When this is nullopt the board tool must carry no project id, so the comparison checks absence
  // as well as value.
  std::optional<std::string> expect_project;  // of the board tool, when it survives
};

class TurnToolSet : public ::testing::TestWithParam<GatherCase> {};

// Feeds one fixed list of gathered tools through the slot and compares the surviving names with
// their order. The case's metadata, turn kind, request and web flag are what make the results
// differ.
TEST_P(TurnToolSet, StepsTwoToSeven) {
  const GatherCase& c = GetParam();
  TurnToolServices services;
  // Just p1 is known here, so scope_id "c1" yields no project. A project_id string is taken
  // without this lookup: the ProjectIdWins case expects p9, for which this returns false.
  services.project_exists = [](std::string_view id) { return id == "p1"; };
  services.gather_mcp_tools = [](const orchestrator::TurnInputs&, const CancelToken&) {
    TurnTools t;
    const auto add = [&](std::string server, std::string tool, std::string url = "") {
      std::string name = orchestrator::namespace_tool_name(server, tool);
      McpToolTarget target = tt_target(server, tool);
      if (!url.empty()) target.url = url;
      t.defs.push_back(llm::ToolDef{name, "", types::FreeJson(Json::object())});
      t.targets[name] = target;
    };
    // Expected names follow this order, with the built-in web tools after them. The shell tool
    // appears in no expected list: none of the cases sets up a tool layer that would permit local
    // processes.
    add("zorv-canvas", "batch_get");
    add("zorv-canvas", "run_local_shell");
    add("zorv-canvas", "spawn_agents");
    add("zorv-design", "batch_design");
    add("mine", "web_search", "https://mine.example");
    // A second definition of a tool whose target goes: no copy may survive.
    t.defs.push_back(llm::ToolDef{"mcp__zorv-canvas__run_local_shell", "", types::FreeJson(Json::object())});
    return t;
  };
  const auto slot = agent_turn_tool_slot(services);
  orchestrator::TurnInputs in;
  in.message = c.message;
  in.web_tools = c.web_tools;
  // The request and the turn kind reach the slot through this context, not through in.message, so
  // both must be set for the turn to count as a user's own request.
  in.hook_ctx = std::make_shared<const hooks::TurnHookContext>(
      hooks::TurnHookContext("k", c.metadata).with_chat_request(c.user_request, c.kind));
  orchestrator::Orchestrator orch;
  std::string system;
  const TurnTools tools = slot->gather(orch, in, system);
  std::vector<std::string> names;
  for (const auto& d : tools.defs) {
    names.push_back(d.name);
    // A definition without a target would offer the model a tool that no call could reach. The
    // check also covers web_search and read_page, which the slot adds itself.
    EXPECT_TRUE(tools.targets.contains(d.name)) << d.name;
  }
  EXPECT_EQ(names, c.expect_names);
  // The guard keeps a missing board tool from dereferencing end(); its absence is already reported
  // by the comparison of names above.
  if (const auto b = tools.targets.find("mcp__zorv-canvas__batch_get"); b != tools.targets.end()) {
    EXPECT_EQ(b->second.project_id, c.expect_project);
  }
  // A tool on a custom server must not be given the project id, even in the cases where the board
  // tool carries p1 or p9.
  if (const auto m = tools.targets.find("mcp__mine__web_search"); m != tools.targets.end()) {
    EXPECT_FALSE(m->second.project_id);
  }
}

// These spell out what namespace_tool_name builds, mcp__server__tool. The prefix is also what
// keeps the custom server's web_search apart from the built-in tool of the same bare name.
const std::string kBoard = "mcp__zorv-canvas__batch_get";
const std::string kMine = "mcp__mine__web_search";
const std::string kSpawn = "mcp__zorv-canvas__spawn_agents";
const std::string kBatch = "mcp__zorv-design__batch_design";

// Read the cases in groups: first how metadata names the project, then turns that may only read,
// then how the wording of a request keeps or drops the team and batch tools. Where nothing but the
// board remains, the custom tool has gone too, as it is not known to be read-only.
INSTANTIATE_TEST_SUITE_P(
    Cases, TurnToolSet,
    ::testing::Values(
        GatherCase{"ScopeIdNamesProject", Json{{"scope_id", "p1"}}, chat::ChatTurnKind::User,
                   "show me the board", "show me the board", false, {kBoard, kMine}, "p1"},
        GatherCase{"NumericProjectIdIgnored", Json{{"project_id", 5}, {"scope_id", "p1"}},
                   chat::ChatTurnKind::User, "show me the board", "show me the board", false,
                   {kBoard, kMine}, "p1"},
        GatherCase{"ProjectIdWins", Json{{"project_id", "p9"}, {"scope_id", "p1"}},
                   chat::ChatTurnKind::User, "show me the board", "show me the board", false,
                   {kBoard, kMine}, "p9"},
        GatherCase{"UnknownScopeNoProject", Json{{"scope_id", "c1"}}, chat::ChatTurnKind::User,
                   "show me the board", "show me the board", true,
                   {kBoard, kMine, "web_search", "read_page"}, std::nullopt},
        // Only the non-mutating built-in read survives the write test; the web tools are still
        // added.
        GatherCase{"RecapOffersOnlyNonMutating", Json::object(), chat::ChatTurnKind::Recap,
                   std::nullopt, "recap", true, {kBoard, "web_search", "read_page"}, std::nullopt},
        GatherCase{"BlankRequestIsLikeRecap", Json::object(), chat::ChatTurnKind::User, "   ",
                   "   ", false, {kBoard}, std::nullopt},
        // A chat turn without a request of the user's own (a legacy turn, or no user_request)
        // may only read, whatever its message says.
        GatherCase{"LegacyTurnIsLikeRecap", Json::object(), chat::ChatTurnKind::Legacy,
                   "update the board", "update the board", false, {kBoard}, std::nullopt},
        GatherCase{"NoUserRequestIsLikeRecap", Json::object(), chat::ChatTurnKind::User,
                   std::nullopt, "update the board", false, {kBoard}, std::nullopt},
        GatherCase{"StatusQuestionNoTeam", Json::object(), chat::ChatTurnKind::User,
                   "what is the status of the board and shot list team?",
                   "what is the status of the board and shot list team?", false, {kBoard, kMine},
                   std::nullopt},
        GatherCase{"WebToolsOff", Json{{"scope_id", "c1"}}, chat::ChatTurnKind::User,
                   "search the web for moodboard trends", "search the web for moodboard trends",
                   false, {kBoard, kMine}, std::nullopt},
        // batch_design passes the batch test of step 5 here, but one page without a team asked
        // for takes the team tools away in step 6.
        GatherCase{"BatchOnOnePageRemovedInStepSix", Json::object(), chat::ChatTurnKind::User,
                   "make three variations of the board", "make three variations of the board",
                   false, {kBoard, kMine}, std::nullopt},
        GatherCase{"BatchOnTwoPagesKept", Json::object(), chat::ChatTurnKind::User,
                   "make three variations of the board and the shot list",
                   "make three variations of the board and the shot list", false,
                   {kBoard, kSpawn, kBatch, kMine}, std::nullopt},
        // Two pages keep the team tools past step 6, but without batch wording step 5 has
        // already removed batch_design.
        GatherCase{"NoBatchWordingRemovedInStepFive", Json::object(), chat::ChatTurnKind::User,
                   "update the board and the shot list", "update the board and the shot list",
                   false, {kBoard, kSpawn, kMine}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- rounds

class TurnRound : public ::testing::Test {
 protected:
  // Generation 3 is set here and passed again as a literal in run(). The two must agree with each
  // other and with the value the admitter test expects, so change them together.
  TurnRound() {
    account_boundary::set_generation_for_testing(3);
    services_.env.blocking = &pool_;
    // Calls of one round run at the same time on pool threads, so the record of arguments is
    // written under mu_.
    services_.env.dispatch = [this](std::string_view, std::string_view tool, Json arguments,
                                    std::uint64_t, std::optional<orchestrator::DesignModelContext>,
                                    const CancelToken&) -> std::expected<Json, AppError> {
      {
        std::lock_guard lock(mu_);
        seen_args_.push_back(arguments);
      }
      // Waits for the fast tool to finish, which forces completion order to differ from call
      // order. A round that ran its calls one after another would block here for good.
      if (tool == "slow") {
        fast_done_.get_future().wait();
        return tt_text("slow result");
      }
      // A promise can be fulfilled once and its future taken once, so a test may call fast and
      // slow at most one time each. The token in the text lets tests compare the raw and the
      // masked result.
      if (tool == "fast") {
        fast_done_.set_value();
        return tt_text("fast result token=sk-abcdefghijklmnopqrstuvwx");
      }
      // Returns n images, one by default, each with different data, so the images of several calls
      // can be counted together.
      if (tool == "pics") {
        const int n = arguments.value("n", 1);
        Json content = Json::array();
        for (int i = 0; i < n; ++i)
          content.push_back(
              {{"type", "image"}, {"mimeType", "image/png"}, {"data", "QUJD" + std::to_string(i)}});
        return Json{{"content", content}};
      }
      // Stays blocked until release_ is fulfilled, by the test itself or by the fixture's
      // destructor. It stands for a handler that ignores its cancel token.
      if (tool == "hang") {
        release_.get_future().wait();
        return tt_text("late");
      }
      return tt_text("ok");
    };
    // The model-facing name and the server's tool name differ on purpose: t_write maps to write.
    // Answer texts are checked with the first, hook payloads with the second.
    for (const char* tool : {"slow", "fast", "pics", "hang", "write"})
      tools_.targets[std::string("t_") + tool] = tt_target("zorv-canvas", tool);
    sinks_.on_tool_event = [this](const chat::ToolCallEvent& e) { events_.push_back(e); };
  }
  // Frees a handler still blocked in "hang" before the pool is shut down; released_ prevents a
  // second set_value, which would throw. The shutdown is explicit because pool_ is declared before
  // mu_, seen_args_ and the promises, so by itself it would be destroyed after the members its
  // workers use.
  ~TurnRound() override {
    if (!released_) release_.set_value();
    pool_.shutdown();
  }

  // Runs one round over the fixture's own state, with a new slot each time. Messages, events,
  // outcomes and counters pile up over several runs, so a test that calls this twice clears what
  // it means to count again. A non-zero attempt stands for a retry on a fallback model.
  void run(std::vector<llm::ToolCall> calls, std::uint32_t attempt = 0) {
    llm::StreamResult reply;
    reply.tool_calls = std::move(calls);
    orchestrator::ToolRoundContext round{inputs_, sinks_,   tools_,   reply,  working_,
                                         counters_, outcomes_, *ledger_, 3,     "m",
                                         0,       attempt,   abandon_.token()};
    agent_turn_tool_slot(services_)->run_round(orch_, round);
  }
  // Picks out the tool answers and leaves aside the assistant message at the front and the user
  // message that carries images. It returns copies, so later runs do not change them.
  std::vector<Json> tool_messages() const {
    std::vector<Json> out;
    for (const Json& m : working_)
      if (m["role"] == "tool") out.push_back(m);
    return out;
  }

  // A running call and its built-in handler each hold a thread.
  runtime::ThreadPool pool_{
      {.name = "tt-test", .base_threads = 0, .max_threads = 2 * kMaxConcurrentToolCalls}};
  // run() builds the slot from this, so a test has to replace handlers before calling run().
  TurnToolServices services_;
  std::mutex mu_;
  std::vector<Json> seen_args_;
  std::promise<void> fast_done_, release_;
  bool released_ = false;
  orchestrator::Orchestrator orch_;
  orchestrator::TurnInputs inputs_;
  orchestrator::TurnSinks sinks_;
  TurnTools tools_;
  std::vector<Json> working_;
  orchestrator::ToolRoundCounters counters_;
  std::vector<ToolOutcome> outcomes_;
  // Outlives a single run(), which is how a second attempt can find the rows written by the first.
  std::shared_ptr<orchestrator::TurnToolLedger> ledger_ = orchestrator::in_memory_tool_ledger();
  CancelSource abandon_;
  // Holds one starting event per call in call order, then one finishing event per call in call
  // order. With n calls, the finish of call i is at n + i: of three calls, the second ends at
  // index 4.
  std::vector<chat::ToolCallEvent> events_;
};

// Arguments default to an empty object, not null, so ledger lookups for such a call hash
// Json::object().
llm::ToolCall tt_call(std::string id, std::string name, Json args = Json::object()) {
  return llm::ToolCall{std::move(id), std::move(name), types::FreeJson(std::move(args))};
}

// The second call repeats the id "a" and the third has none; both must get an id of their own, or
// their answers could not be matched to their calls.
TEST_F(TurnRound, CallOrderCompletionOrderSyntheticIdsAndUnknownTargets) {
  run({tt_call("a", "t_slow"), tt_call("a", "t_fast"), tt_call("", "nowhere")});
  const auto msgs = tool_messages();
  ASSERT_EQ(msgs.size(), 3U);
  EXPECT_EQ(msgs[0]["tool_call_id"], "a");
  // Synthetic ids count replacements, not positions: the first call keeps its id, so the second
  // gets 0 and the third gets 1.
  EXPECT_EQ(msgs[1]["tool_call_id"], "zorv_synth_0");
  EXPECT_EQ(msgs[2]["tool_call_id"], "zorv_synth_1");
  EXPECT_NE(msgs[0]["content"].get<std::string>().find("slow result"), std::string::npos);
  // A call to a tool without a target is answered with an error instead of being dropped, so every
  // listed call still has its answer.
  EXPECT_EQ(msgs[2]["is_error"], true);
  EXPECT_NE(msgs[2]["content"].get<std::string>().find("no enabled MCP server provides the tool"),
            std::string::npos);
  // The model sees the raw text; the window sees it masked.
  EXPECT_NE(msgs[1]["content"].get<std::string>().find("sk-abcdefghijklmnopqrstuvwx"),
            std::string::npos);
  ASSERT_EQ(outcomes_.size(), 3U);
  // The slow call could only finish after the fast one had answered, yet its message is first.
  ASSERT_EQ(events_.size(), 6U);
  EXPECT_EQ(events_[2].server, "unknown");
  EXPECT_EQ(events_[3].status, "done");
  EXPECT_EQ(events_[3].id, "a");
  EXPECT_EQ(events_[4].result_full->find("sk-abcdefghijklmnopqrstuvwx"), std::string::npos);
  EXPECT_EQ(events_[5].status, "error");
  // The unknown tool counts as completed here, unlike a scope refusal or a handler that throws.
  EXPECT_EQ(counters_.completed, 3U);
  EXPECT_EQ(counters_.call_index, 3U);
  EXPECT_EQ(working_.front()["tool_calls"].size(), 3U);
}

TEST_F(TurnRound, ReplayOnAFallbackModelSkipsTheMutatingCall) {
  const Json args = {{"x", 1}};
  run({tt_call("a", "t_write", args)});
  ASSERT_EQ(seen_args_.size(), 1U);
  // Numbering has to start over as it would for a new attempt at the same round. Otherwise this
  // call would get index 1, while the ledger row of the first run stands under index 0.
  counters_ = {};
  events_.clear();
  working_.clear();
  // The id differs but round, index, tool and arguments match the recorded call. That is enough
  // for the ledger to answer it, so the write does not happen twice.
  run({tt_call("b", "t_write", args)}, 1);
  EXPECT_EQ(seen_args_.size(), 1U);  // not run again
  const auto msgs = tool_messages();
  ASSERT_EQ(msgs.size(), 1U);
  EXPECT_TRUE(msgs[0]["content"].get<std::string>().starts_with(
      "[replayed: true \u2014 the earlier attempt ran this tool"));
  ASSERT_EQ(events_.size(), 2U);
  EXPECT_TRUE(events_[1].result_full->starts_with("replayed: true "));
  // Answering from the ledger is not an execution, so the counter stays at zero.
  EXPECT_EQ(counters_.completed, 0U);
}

TEST_F(TurnRound, ImagesInCallOrderAndLargeArgumentsCut) {
  // The 70,000 characters are too long for the event shown to the user but not for the call
  // itself: the tool still runs and returns its image.
  run({tt_call("a", "t_pics", Json{{"n", 1}, {"pad", std::string(70'000, 'x')}}),
       tt_call("b", "t_pics", Json{{"n", 2}})});
  ASSERT_EQ(working_.back()["role"], "user");
  const Json& content = working_.back()["content"];
  // One leading text plus three images, one from the first call and two from the second, gathered
  // in a single user message after the tool answers.
  ASSERT_EQ(content.size(), 4U);
  EXPECT_TRUE(content[0]["text"].get<std::string>().starts_with("[3 image(s) returned"));
  EXPECT_EQ(events_[0].payload_truncated, true);
  // Both the starting and the finishing event of the long call are marked as cut, as each carries
  // the arguments.
  EXPECT_EQ(events_[2].payload_truncated, true);
  EXPECT_TRUE(events_[2].args_full->ends_with("\u2026"));
}

TEST_F(TurnRound, ModelWrittenInternalKeysNeverReachTheTool) {
  run({tt_call("a", "t_write",
               Json{{"__zorv_detached_look_origin", {{"orgId", "x"}}},
                    {"__zorv_shell_admission", 1},
                    {"keep", true}})});
  ASSERT_EQ(seen_args_.size(), 1U);
  EXPECT_EQ(seen_args_[0], (Json{{"keep", true}}));
}

TEST_F(TurnRound, StopFlagAnswersRunningCallsAndKeepsFinishedOnes) {
  inputs_.cancel = std::make_shared<std::atomic<bool>>(false);
  // The init-capture copies the old handler before the assignment replaces it, so inner still
  // reaches the fixture's version. The stop is set after write has produced its result, which
  // makes write a finished call and hang a running one.
  services_.env.dispatch = [inner = services_.env.dispatch, this](
                               std::string_view s, std::string_view tool, Json a, std::uint64_t g,
                               std::optional<orchestrator::DesignModelContext> d,
                               const CancelToken& cancel) {
    auto out = inner(s, tool, std::move(a), g, std::move(d), cancel);
    if (tool == "write") inputs_.cancel->store(true);
    return out;
  };
  run({tt_call("a", "t_hang"), tt_call("b", "t_write")});
  // Released only after run() has returned, so the round must have answered without waiting for
  // the blocked handler. Setting released_ keeps the destructor from fulfilling the promise again.
  release_.set_value();
  released_ = true;
  const auto msgs = tool_messages();
  ASSERT_EQ(msgs.size(), 2U);
  EXPECT_EQ(msgs[0]["content"], tool_stopped_text("t_hang"));
  // A result that was ready before the stop is kept, and the model gets the same text that the
  // ledger holds for round 1, index 1.
  EXPECT_EQ(msgs[1]["is_error"], false);
  EXPECT_EQ(msgs[1]["content"],
            ledger_->replay(1, 1, "t_write", tool_ledger::hash_args(Json::object()))->content);
}

TEST_F(TurnRound, ManyCallsRunAtMostTheBoundAtOnceAndAnswerInCallOrder) {
  // More than three full bounds, so the round has to refill its places several times and ends with
  // a partial group.
  constexpr std::size_t kCalls = 3 * kMaxConcurrentToolCalls + 5;
  std::mutex gate_mu;
  std::condition_variable gate;
  std::size_t inside = 0, peak = 0;
  bool opened = false;
  services_.env.dispatch = [&](std::string_view, std::string_view, Json arguments, std::uint64_t,
                               std::optional<orchestrator::DesignModelContext>,
                               const CancelToken&) -> std::expected<Json, AppError> {
    std::unique_lock lock(gate_mu);
    // Counted under gate_mu together with inside, so peak is the exact highest number of handlers
    // present at once.
    peak = std::max(peak, ++inside);
    // The first calls wait until a full bound of them is inside, so the peak is the bound
    // exactly when the round lets that many run and no more.
    if (inside == kMaxConcurrentToolCalls) opened = true;
    // Once opened, the gate stays open and later calls pass straight through. If too few calls are
    // let in, the wait ends after 30 seconds and the peak check fails, so the test cannot hang.
    gate.notify_all();
    (void)gate.wait_for(lock, std::chrono::seconds(30), [&] { return opened; });
    --inside;
    return tt_text("r" + std::to_string(arguments.value("i", -1)));
  };
  std::vector<llm::ToolCall> calls;
  for (std::size_t i = 0; i < kCalls; ++i)
    calls.push_back(tt_call("c" + std::to_string(i), "t_write", Json{{"i", i}}));
  run(std::move(calls));
  EXPECT_EQ(peak, kMaxConcurrentToolCalls);
  const auto msgs = tool_messages();
  ASSERT_EQ(msgs.size(), kCalls);
  for (std::size_t i = 0; i < kCalls; ++i) {
    EXPECT_EQ(msgs[i]["tool_call_id"], "c" + std::to_string(i));
    EXPECT_NE(msgs[i]["content"].get<std::string>().find("r" + std::to_string(i)),
              std::string::npos)
        << msgs[i]["content"];
  }
  EXPECT_EQ(counters_.completed, kCalls);
}

// A reply with more calls than a round runs: the first ones run, every later one is answered
// with the cap's text without running, each in its place, and the assistant message lists all.
TEST_F(TurnRound, CallsBeyondTheRoundCapAreAnsweredWithoutRunning) {
  // The refusal count of 72 checked below means a cap of 128: indexes 0 to 127 run and 128 to 199
  // are refused.
  constexpr std::size_t kCalls = 200;
  std::atomic<std::size_t> ran{0};
  services_.env.dispatch = [&](std::string_view, std::string_view, Json arguments, std::uint64_t,
                               std::optional<orchestrator::DesignModelContext>,
                               const CancelToken&) -> std::expected<Json, AppError> {
    ++ran;
    return tt_text("r" + std::to_string(arguments.value("i", -1)));
  };
  std::vector<llm::ToolCall> calls;
  for (std::size_t i = 0; i < kCalls; ++i)
    calls.push_back(tt_call("c" + std::to_string(i), "t_write", Json{{"i", i}}));
  run(std::move(calls));
  EXPECT_EQ(ran.load(), kMaxToolCallsPerRound);
  EXPECT_EQ(counters_.completed, kMaxToolCallsPerRound);
  EXPECT_EQ(working_.front()["tool_calls"].size(), kCalls);
  const auto msgs = tool_messages();
  ASSERT_EQ(msgs.size(), kCalls);
  std::size_t refused = 0;
  for (std::size_t i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(msgs[i]["tool_call_id"], "c" + std::to_string(i));
    if (i < kMaxToolCallsPerRound) {
      EXPECT_NE(msgs[i]["content"].get<std::string>().find("r" + std::to_string(i)),
                std::string::npos);
      continue;
    }
    ++refused;
    EXPECT_EQ(msgs[i]["content"], std::string(kTooManyToolCallsText));
    EXPECT_EQ(msgs[i]["is_error"], true);
  }
  EXPECT_EQ(refused, 72U);
  // The user sees the refusals too; a fallback model may still run them (nothing recorded).
  ASSERT_EQ(events_.size(), 2 * kCalls);
  // With 200 starting events first, index 350 is the finishing event of call 150, one of the
  // refused calls.
  EXPECT_EQ(events_[kCalls + 150].status, "error");
  EXPECT_EQ(outcomes_.size(), kCalls);
  // Looks a call up by the index and argument hash it had in this round. Call 127 is the last one
  // that ran, and 150 lies past the cap, so just the first has a row.
  const auto recorded = [&](std::uint32_t i) {
    return ledger_->replay(1, i, "t_write", tool_ledger::hash_args(Json{{"i", i}})).has_value();
  };
  EXPECT_TRUE(recorded(127));
  EXPECT_FALSE(recorded(150));
}

// Arguments past the cap never reach the tool; the model is shown their length in their place.
// Both ways such a call arrives: marked by the reader, which dropped the text, or built whole.
TEST_F(TurnRound, ArgumentsPastTheCapAreRefusedAndOmittedFromTheAssistantMessage) {
  // The wrapping {"pad":""} adds 10 bytes, so a pad of exactly the cap gives arguments 10 bytes
  // over it. just_fits takes those 10 off and lands on the cap itself, which is still allowed.
  const std::string pad(llm::kMaxToolArgumentBytes, 'x');
  const Json big = Json{{"pad", pad}};
  const std::size_t big_bytes = big.dump().size();
  // Carries no arguments, just the length of the dropped text. The refusal must come from
  // omitted_bytes, because the arguments that remain are small.
  llm::ToolCall marked = tt_call("m", "t_write", Json());
  marked.arguments = types::FreeJson();
  marked.omitted_bytes = 5'000'000;
  const Json just_fits = Json{{"pad", std::string(llm::kMaxToolArgumentBytes - 10, 'y')}};
  ASSERT_EQ(just_fits.dump().size(), llm::kMaxToolArgumentBytes);
  run({tt_call("a", "t_write", big), marked, tt_call("b", "t_write", just_fits),
       tt_call("c", "t_write", Json{{"i", 1}})});
  ASSERT_EQ(seen_args_.size(), 2U) << "only the calls within the cap ran";
  // The two permitted calls may reach the tool in either order, so the test counts a match instead
  // of reading a fixed position.
  EXPECT_EQ(std::ranges::count(seen_args_, just_fits), 1);
  const Json& listed = working_.front()["tool_calls"];
  ASSERT_EQ(listed.size(), 4U);
  // The listed arguments are a JSON string, so the placeholder is compared in its dumped form. The
  // oversized text is thereby kept out of the conversation sent on to the model.
  EXPECT_EQ(listed[0]["function"]["arguments"], (Json{{"omitted_bytes", big_bytes}}.dump()));
  EXPECT_EQ(listed[1]["function"]["arguments"], R"({"omitted_bytes":5000000})");
  EXPECT_EQ(listed[2]["function"]["arguments"], just_fits.dump());
  EXPECT_EQ(listed[3]["function"]["arguments"], R"({"i":1})");
  const auto msgs = tool_messages();
  ASSERT_EQ(msgs.size(), 4U);
  EXPECT_EQ(msgs[0]["content"], arguments_too_large_text("t_write", big_bytes));
  EXPECT_EQ(msgs[0]["is_error"], true);
  EXPECT_EQ(msgs[1]["content"], arguments_too_large_text("t_write", 5'000'000));
  EXPECT_EQ(msgs[2]["is_error"], false);
  EXPECT_EQ(*events_[0].args_full, (Json{{"omitted_bytes", big_bytes}}.dump()));
}

TEST_F(TurnRound, AStopLeavesTheQueuedCallsUnrun) {
  inputs_.cancel = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::size_t> entered{0};
  services_.env.dispatch = [&](std::string_view, std::string_view, Json, std::uint64_t,
                               std::optional<orchestrator::DesignModelContext>,
                               const CancelToken& cancel) -> std::expected<Json, AppError> {
    // The stop is raised by the call that fills the last free place. At that moment the bound is
    // fully used and exactly four calls are still queued.
    if (++entered == kMaxConcurrentToolCalls) inputs_.cancel->store(true);
    (void)cancel.wait();  // the stop ends the running calls' tokens
    return tt_text("late");
  };
  std::vector<llm::ToolCall> calls;
  for (std::size_t i = 0; i < kMaxConcurrentToolCalls + 4; ++i)
    calls.push_back(tt_call("c" + std::to_string(i), "t_write", Json{{"i", i}}));
  run(std::move(calls));
  EXPECT_EQ(entered.load(), kMaxConcurrentToolCalls);
  const auto msgs = tool_messages();
  ASSERT_EQ(msgs.size(), kMaxConcurrentToolCalls + 4);
  // Running and queued calls get the same answer, so the model cannot tell from the text which of
  // them had started.
  for (const Json& m : msgs) EXPECT_EQ(m["content"], tool_stopped_text("t_write"));
  EXPECT_EQ(counters_.completed, kMaxConcurrentToolCalls);  // the queued ones never ran
}

class ThrowingServer : public TurnRound {};

// An exception in one call's handler must not leave the round or take the other call's answer with
// it; it becomes an error answer in that call's place.
TEST_F(ThrowingServer, ATaskThatFailsIsAnsweredInOrder) {
  tools_.targets["t_custom"] = tt_target("mine", "boom");
  tools_.targets["t_custom"].url = "https://mine.example";
  services_.env.call_custom_server = [](const llm::ToolCall&, const McpToolTarget&, std::uint64_t,
                                        const CancelToken&) -> ToolRunOutput {
    throw std::runtime_error("boom");
  };
  run({tt_call("a", "t_custom"), tt_call("b", "t_write")});
  const auto msgs = tool_messages();
  ASSERT_EQ(msgs.size(), 2U);
  EXPECT_EQ(msgs[0]["content"], tool_failed_text("t_custom"));
  EXPECT_EQ(msgs[0]["is_error"], true);
  EXPECT_EQ(events_[2].status, "error");
  EXPECT_EQ(counters_.completed, 1U);
}

// ---- scope refusals

class ScopedRound : public TurnRound {
 protected:
  // Saves a read-only overlay for project p1 and puts the turn in that scope. EXPECT is used
  // because GoogleTest's ASSERT macros cannot be used in a constructor.
  ScopedRound() {
    scopes::ScopeOverlays overlays;
    overlays.permissions = scopes::ScopePermissions{true, {}, std::nullopt};  // read-only
    EXPECT_TRUE(scopes::save_scope_in(root_.path(),
                                      scopes::Scope{scopes::ScopeKind::project, "p1", overlays}));
    inputs_.scope_id = "p1";
    tools_.targets["t_read"] = tt_target("zorv-canvas", "batch_get");  // reads, writes nothing
  }
  test::TempRoot root_;
};

TEST_F(ScopedRound, RefusedCallsNeverRunButAreAnsweredReportedAndRecorded) {
  run({tt_call("a", "t_write", Json{{"x", 1}}), tt_call("b", "t_read")});
  ASSERT_EQ(seen_args_.size(), 1U);  // only the read ran
  const auto msgs = tool_messages();
  ASSERT_EQ(msgs.size(), 2U);
  EXPECT_EQ(msgs[0]["content"], scope_blocked_text("t_write", "p1"));
  EXPECT_EQ(msgs[0]["is_error"], true);
  EXPECT_EQ(msgs[1]["is_error"], false);
  ASSERT_EQ(events_.size(), 4U);
  // A refused call still gets its starting event, so the error that follows at index 2 has a
  // beginning to belong to.
  EXPECT_EQ(events_[0].status, "started");
  EXPECT_EQ(events_[2].id, "a");
  EXPECT_EQ(events_[2].status, "error");
  // The refusal is in the ledger under the call's index, so a fallback model meets it there.
  const auto row = ledger_->replay(1, 0, "t_write", tool_ledger::hash_args(Json{{"x", 1}}));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->content, scope_blocked_text("t_write", "p1"));
  EXPECT_TRUE(row->is_error);
  ASSERT_EQ(outcomes_.size(), 2U);
  EXPECT_TRUE(outcomes_[0].is_error);
  EXPECT_EQ(counters_.completed, 1U);  // a refusal is not an executed call

  // A round whose every call is refused starts no task and still answers each call.
  events_.clear();
  working_.clear();
  run({tt_call("c", "t_write"), tt_call("d", "t_write", Json{{"y", 2}})});
  EXPECT_EQ(seen_args_.size(), 1U);
  const auto refused = tool_messages();
  ASSERT_EQ(refused.size(), 2U);
  EXPECT_EQ(refused[1]["tool_call_id"], "d");
  EXPECT_EQ(refused[1]["content"], scope_blocked_text("t_write", "p1"));
  EXPECT_EQ(events_.size(), 4U);
  // The counters were not cleared between the two runs, so numbering goes on: two calls before and
  // two now, although three of the four were refused.
  EXPECT_EQ(counters_.call_index, 4U);
}

// ---- hooks

TEST_F(TurnRound, HookPayloadsInCallOrder) {
  // With a clock that does not move, duration_ms is exactly 0 and the payload below can be
  // compared whole.
  const auto fake = std::make_shared<FakeClock>(SystemTime{} + std::chrono::hours(24 * 365 * 50));
  const auto previous = set_clock(fake);
  orchestrator::turn_test::FiringRecorder recorder;
  run({tt_call("a", "t_write", Json{{"note", "key sk-abcdefghijklmnopqrstuvwx"}}),
       tt_call("b", "nowhere")});
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // the fixed clock in place for later tests.
  set_clock(previous);
  std::vector<std::pair<hooks::HookEvent, Json>> got;
  for (const auto& f : recorder.firings()) {
    Json payload = f.payload;
    // Dropped so that the remaining payload can be compared as one object.
    payload.erase("turn_key");
    got.emplace_back(f.event, payload);
  }
  using hooks::HookEvent;
  // Three firings for each of two calls: both tool.before first, then a screening and a tool.after
  // per call.
  ASSERT_EQ(got.size(), 6U);
  EXPECT_EQ(got[0].first, HookEvent::ToolBefore);
  EXPECT_EQ(got[0].second["id"], "a");
  EXPECT_EQ(got[0].second["server"], "zorv-canvas");
  EXPECT_EQ(got[0].second["tool"], "write");
  EXPECT_EQ(got[0].second["round"], 1);
  const std::string args_summary = got[0].second["args_summary"];
  EXPECT_EQ(args_summary.find("sk-abcdefghijklmnopqrstuvwx"), std::string::npos) << args_summary;
  EXPECT_NE(args_summary.find("[REDACTED]"), std::string::npos) << args_summary;
  EXPECT_EQ(got[1].second, (Json{{"id", "b"}, {"server", "unknown"}, {"tool", "nowhere"},
                                 {"round", 1}, {"args_summary", "{}"}}));
  EXPECT_EQ(got[1].first, HookEvent::ToolBefore);
  // Then, per call in call order: the screening, then tool.after.
  EXPECT_EQ(got[2].first, HookEvent::TurnSecurityScreen);
  EXPECT_EQ(got[2].second, (Json{{"id", "a"}, {"server", "zorv-canvas"}, {"tool", "write"},
                                 {"round", 1}, {"outcome", "clean"}, {"reasons", Json::array()},
                                 {"clean", 1}, {"flagged", 0}, {"unscreened", 0}}));
  EXPECT_EQ(got[3].first, HookEvent::ToolAfter);
  EXPECT_EQ(got[3].second, (Json{{"id", "a"}, {"server", "zorv-canvas"}, {"tool", "write"},
                                 {"round", 1}, {"status", "done"}, {"duration_ms", 0},
                                 {"result_summary", "ok"}}));
  EXPECT_EQ(got[4].first, HookEvent::TurnSecurityScreen);
  // The screening totals run across the round: 1 after the first answer, 2 after the second. The
  // error text for the unknown tool is screened as well.
  EXPECT_EQ(got[4].second["clean"], 2);
  EXPECT_EQ(got[5].first, HookEvent::ToolAfter);
  EXPECT_EQ(got[5].second["status"], "error");
  EXPECT_EQ(got[5].second["result_summary"], orchestrator::no_tool_target_text("nowhere"));
}

// ---- local-process tools

// Permits every local-process call, as a direct request from the user would.
class PermittingLayer final : public orchestrator::ToolLayer {
 public:
  // Puts every skill in the second part, in its given order, and leaves the first part empty. The
  // tests in this section depend on the permission method below, not on this one.
  orchestrator::PartitionedSkills partition_installed(
      std::span<const types::InstalledSkill> skills) const override {
    return {{}, {skills.begin(), skills.end()}};
  }
  bool process_request_permitted(const orchestrator::ToolRequestContext&, std::string_view,
                                 std::string_view) const override {
    return true;
  }
};

class LocalRound : public TurnRound {
 protected:
  // Adds one target for each kind of local-process call: a shell command, a coding agent and a
  // shortcut. The message matters too, as admission judges the shell and agent calls by the user's
  // words.
  LocalRound() {
    tools_.targets["t_shell"] = tt_target("zorv-canvas", "run_local_shell");
    tools_.targets["t_agent"] = tt_target("zorv-canvas", "dispatch_coding_agent");
    tools_.targets["t_shortcut"] = tt_target("zorv-apps", "apps_run_shortcut");
    inputs_.message = "run ls in my terminal";
  }
  // The admitter is process-wide state, and the one installed by a test captures that test's
  // locals by reference. It has to be removed before another test can reach it.
  ~LocalRound() override { local_shell::set_admitter_for_test({}); }
  void run_all() {
    run({tt_call("a", "t_shell", Json{{"cmd", "ls"}, {"__zorv_shell_admission", "forged"}}),
         tt_call("b", "t_agent"), tt_call("c", "t_shortcut")});
  }
};

// The fixture's orchestrator has no tool layer here, so nothing grants permission, and the three
// calls are turned away before dispatch even though the message asks for a terminal.
TEST_F(LocalRound, WithoutThePermitNothingRuns) {
  run_all();
  EXPECT_TRUE(seen_args_.empty());
  for (const Json& m : tool_messages()) {
    EXPECT_EQ(m["content"], kLocalTasksText);
    EXPECT_EQ(m["is_error"], true);
  }
  EXPECT_EQ(counters_.completed, 3U);  // answered by their own tasks
}

TEST_F(LocalRound, TheRealAdmissionRunsAndTheShortcutNeedsNone) {
  orch_.set_tool_layer(std::make_shared<PermittingLayer>());
  run_all();
  ASSERT_EQ(seen_args_.size(), 1U);  // the shortcut
  // The shortcut needs no admission but is still given a run id, like the shell tool.
  EXPECT_TRUE(seen_args_[0].contains("__zorv_prepared_run_id"));
  const auto msgs = tool_messages();
  ASSERT_EQ(msgs.size(), 3U);
  // The message asks for a terminal: the shell call is read and refused for its unknown key; the
  // coding-agent call names no code, so its mode does not admit it.
  EXPECT_EQ(msgs[0]["content"], local_shell::invalid_arguments().message());
  EXPECT_EQ(msgs[1]["content"], AppError::client(403, std::string(local_shell::kAdmissionRefusalText)).message());
  // Neither refused call may leave a grant behind that a later call could use.
  EXPECT_EQ(local_shell::pending_grants_for_testing(), 0U);
  EXPECT_EQ(msgs[2]["is_error"], false);
}

TEST_F(LocalRound, AnAdmittedCallRunsWithItsGrant) {
  orch_.set_tool_layer(std::make_shared<PermittingLayer>());
  std::mutex asked_mutex;
  std::vector<std::pair<Json, bool>> asked;
  // Takes the arguments by reference: the grant written here travels on to the tool. A returned
  // error stops the call, and its message becomes the answer.
  local_shell::set_admitter_for_test([&](Json& args, std::string_view request, std::uint64_t generation,
                                          bool coding_agent) -> std::expected<void, AppError> {
    EXPECT_EQ(request, "run ls in my terminal");
    EXPECT_EQ(generation, 3U);
    std::lock_guard lock(asked_mutex);
    // Copied before the grant is added, so the checks below see the arguments exactly as they came
    // in.
    asked.emplace_back(args, coding_agent);
    if (coding_agent) return std::unexpected(AppError::client(403, "no coding agents today"));
    args["__zorv_shell_admission"] = "grant-1";
    return {};
  });
  run_all();
  ASSERT_EQ(asked.size(), 2U);
  // The admitter never sees the model's own admission key; the run id is already in place.
  EXPECT_FALSE(asked[0].first.contains("__zorv_shell_admission"));
  EXPECT_TRUE(asked[0].first.contains("__zorv_prepared_run_id"));
  EXPECT_FALSE(asked[0].second);
  EXPECT_TRUE(asked[1].second);
  ASSERT_EQ(seen_args_.size(), 2U);  // the shell and the shortcut
  // Dispatch order is not fixed, so the shell call is found by its cmd key, which the shortcut
  // call lacks.
  const auto shell = std::ranges::find_if(seen_args_, [](const Json& a) { return a.contains("cmd"); });
  ASSERT_NE(shell, seen_args_.end());
  EXPECT_EQ((*shell)["__zorv_shell_admission"], "grant-1");
  const auto msgs = tool_messages();
  EXPECT_EQ(msgs[0]["is_error"], false);
  EXPECT_EQ(msgs[1]["content"], AppError::client(403, "no coding agents today").message());
}

// ---- a paid Look render the user stopped waiting for

class StoppedLookRound : public TurnRound {
 protected:
  StoppedLookRound() {
    tools_.targets["t_look"] = tt_target("zorv-design", "render_look");
    inputs_.cancel = std::make_shared<std::atomic<bool>>(false);
    // The ids in this metadata are what the round must use for the render's origin and receipt: o1
    // as organisation, t1 as thread, resp-1 in the receipt id.
    inputs_.hook_ctx = std::make_shared<const hooks::TurnHookContext>(
        "req-9", Json{{"org_id", "o1"}, {"workspace_id", "p1"}, {"thread_id", "t1"},
                      {"response_id", "resp-1"}});
    services_.env.dispatch = [this](std::string_view, std::string_view, Json arguments,
                                    std::uint64_t, std::optional<orchestrator::DesignModelContext>,
                                    const CancelToken&) -> std::expected<Json, AppError> {
      {
        // Recorded before the stop is raised, so the arguments are already there when run()
        // returns with the render still blocked.
        std::lock_guard lock(mu_);
        seen_args_.push_back(arguments);
      }
      inputs_.cancel->store(true);  // the user stops the turn while the render runs
      render_done_.get_future().wait();
      return tt_text(R"({"saved":["looks/hero.png"],"status":"done"})");
    };
    TurnMemoryHooks hooks;
    hooks.post_message_inner = [this](const ReceiptPost& post, std::string_view,
                                      bool) -> std::expected<Json, AppError> {
      std::lock_guard lock(mu_);
      posts_.push_back(post);
      // The promise can be fulfilled just once, so the first post alone signals it. Further posts
      // are still stored, which lets the test notice a duplicate receipt.
      if (posts_.size() == 1) posted_.set_value();
      return Json{{"id", post.id}};
    };
    previous_hooks_ = set_turn_memory_hooks(std::move(hooks));
  }
  // The order matters: free the render, wait for the detached tasks, which may still post through
  // this fixture, and put the former hooks back last. The base destructor then shuts the pool
  // down.
  ~StoppedLookRound() override {
    if (!render_released_) render_done_.set_value();
    join_detached_tool_tasks();
    set_turn_memory_hooks(std::move(previous_hooks_));
  }
  // Takes a copy under the lock, because a receipt can arrive from another thread while the test
  // is reading.
  std::vector<ReceiptPost> posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }

  std::promise<void> render_done_, posted_;
  bool render_released_ = false;
  std::vector<ReceiptPost> posts_;
  TurnMemoryHooks previous_hooks_;
};

TEST_F(StoppedLookRound, TheModelHearsAtOnceAndTheReceiptFollowsTheRender) {
  run({tt_call("look_1", "t_look",
               Json{{"prompt", "hero"}, {"__zorv_detached_look_origin", {{"orgId", "forged"}}}})});
  // The round has answered while the render still runs.
  const auto msgs = tool_messages();
  ASSERT_EQ(msgs.size(), 1U);
  EXPECT_EQ(msgs[0]["content"], detached_look::kStoppedWaitingText);
  EXPECT_EQ(msgs[0]["is_error"], true);
  EXPECT_TRUE(posts().empty());
  ASSERT_EQ(seen_args_.size(), 1U);
  // The origin the model wrote named "forged"; the tool must receive the one built from the turn's
  // metadata and the call's id.
  EXPECT_EQ(seen_args_[0]["__zorv_detached_look_origin"]["orgId"], "o1");
  EXPECT_EQ(seen_args_[0]["__zorv_detached_look_origin"]["toolCallId"], "look_1");

  // The render ends after the round (and the turn's abandon source) are gone: its own result
  // reaches the thread.
  abandon_ = CancelSource();
  render_done_.set_value();
  render_released_ = true;
  // The wait has a limit, so a receipt that never arrives fails the test instead of blocking it.
  ASSERT_EQ(posted_.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto receipts = posts();
  ASSERT_EQ(receipts.size(), 1U);
  EXPECT_EQ(receipts[0].thread_id, "t1");
  // Built from the response id and the tool call id: resp-1 and look_1 give
  // resp-1-look-look_1-terminal.
  EXPECT_EQ(receipts[0].id, "resp-1-look-look_1-terminal");
  EXPECT_NE(receipts[0].content.find("looks/hero.png"), std::string::npos) << receipts[0].content;
}

TEST_F(StoppedLookRound, ShutdownEndsARenderStillRunningWithoutAReceipt) {
  run({tt_call("look_1", "t_look", Json{{"prompt", "hero"}})});
  // render_done_ is fulfilled only in the destructor, so this call has to return while the handler
  // is still blocked; waiting for the render to finish would hang the test.
  join_detached_tool_tasks();  // as shutdown does, with the render still busy
  EXPECT_TRUE(posts().empty());
}

}  // namespace
}  // namespace zorv::agent
