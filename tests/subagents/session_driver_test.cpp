// The design session driver over a temporary data root, with the planner answered by the
// loopback model fake and every agent run by a recording runner that answers scripted reports:
// the early ends and their texts, the failed claim placement, the tool-less session, the
// outcome rules, the final learning, and a driver failure after the claims were placed.
#include "subagents/session_driver.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "board/board.hpp"
#include "design/design_session_registry.hpp"
#include "orchestrator/turn_test_util.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "llm/provider.hpp"
#include "memory/distill.hpp"
#include "memory/learning_context.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "subagents/agent_writes.hpp"
#include "subagents/settling.hpp"
#include "support/board_files.hpp"
#include "memory/feed.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"
#include "support/mock_llm.hpp"
#include "design/design_session_log.hpp"
#include "task_plans/task_file_store.hpp"
#include "tasks/task_store.hpp"
#include "workspace/paths.hpp"

namespace zorv::subagents {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The account generation that SetUp installs and also gives to the registration and the request. A
// session carries on while they agree, so a test moves the account by installing kGeneration + 1.
constexpr std::uint64_t kGeneration = 7;
// The wording matters: this brief passes the check for a design change and reaches the planner,
// while "What is on the board?" is refused before any model call.
constexpr std::string_view kBrief = "spawn a team of agents to design the board";

// Builds the planner's reply as JSON text. It carries no ids: the agents are numbered by their
// place in the list, so plan_of({"Alpha", "Beta"}) makes Alpha agent-1 and Beta agent-2, the ids
// that scripted answers use.
std::string plan_of(const std::vector<std::string>& names) {
  Json agents = Json::array();
  for (const std::string& name : names)
    agents.push_back({{"name", name}, {"role", "board"}, {"prompt", name + " works on the board"}});
  return Json{{"agents", agents}}.dump();
}

// One tool is enough to keep a session from counting as tool-less. The key in targets and the
// ToolDef's name must be the same string, because the name a model calls is what leads to the
// server and its tool.
SharedTools one_board_tool() {
  SharedTools tools;
  tools.targets["mcp__zorv-canvas__add_note"] = {"zorv-canvas", "add_note", "", std::nullopt, std::nullopt};
  tools.tools.push_back(llm::ToolDef{"mcp__zorv-canvas__add_note", "d", {}});
  return tools;
}

// A report that counts as work, since it has a write and a created id. A plain AgentReport{"done",
// ...} has neither, and the session then counts that agent among those that produced no artifacts.
AgentReport produced(std::string summary) {
  AgentReport r{"done", std::move(summary)};
  r.writes = 1;
  r.created = {"made-by-agent"};
  return r;
}

// Holds one registered session and everything a run of it needs. Tests change run_, seams_ or
// answers_ and then call run(); the window's listener and the runner fill sent_ and runs_, which
// the tests read through the locking helpers below.
class SessionDriverTest : public orchestrator::turn_test::TurnModelTest {
 protected:
  void SetUp() override {
    TurnModelTest::SetUp();
    // The session's watchdog sleeps on zorv::clock(): the fake clock, whose sleeps move it,
    // would end every session at once. The watchdog test puts it back.
    fake_clock_ = set_clock(nullptr);
    // These sessions keep no to-do list: the application's task store, which an earlier test of
    // the process may have installed, is taken out for the test's life.
    previous_task_store_ = tasks::task_store::set_store(nullptr);
    // Has to come before the registration, which is admitted for this same generation.
    account_boundary::set_generation_for_testing(kGeneration);
    test::arrange_orgs("o1");
    settings({{"ai_provider", "openai"}, {"active_org_id", "o1"}});
    // Session id, project, generation and organisation are repeated in run_ further down; the two
    // sets have to match for the driver to accept the session as the one that was registered.
    auto registration = design::register_session("ds-1", "p1", kGeneration, "o1");
    ASSERT_TRUE(registration.has_value()) << registration.error().message();
    registration_.emplace(std::move(*registration));
    window_ = app_.create_window(shell::WindowConfig{});
    // The listener gets board-synced as well as the session's own events, which lets a test check
    // the order between the two kinds.
    window_->listen("", [this](std::string_view name, std::string_view payload) {
      const std::lock_guard lock(mutex_);
      // With exceptions turned off, text that is not JSON gives a discarded value instead of a
      // parse exception inside the listener.
      Json body = Json::parse(payload, nullptr, false);
      // Takes the event out of its envelope, so that the helpers can read kind and status at the
      // top level.
      if (name == "zorv://subagent-event") body = body["event"];
      sent_.emplace_back(std::string(name), std::move(body));
    });
    run_.app = app_.handle();
    run_.session_id = "ds-1";
    // The run shares the registration's flag, so cancelling the registered session stops the run.
    // A test that puts its own flag here cuts that link for its run.
    run_.cancel = registration_->cancel();
    run_.request.provider = llm::Provider::OpenAI;
    run_.request.key = "sk-test";
    run_.request.project_id = "p1";
    run_.request.brief = std::string(kBrief);
    run_.request.generation = kGeneration;
    run_.request.org_id = "o1";
    seams_.pool = &rt_.workers();
    // Answers in place of asking the project's tool servers, so no server has to run.
    seams_.gather_tools = [](std::span<const types::McpServerConfig>) { return one_board_tool(); };
    // Answers for an agent in three steps: a scripted report for its id, else an error for the
    // reviewer, else a productive report. With the reviewer failing by default, the session's
    // summary is made from the agents' own lines unless a case scripts a review.
    seams_.runner = [this](const WorkerInputs& in) {
      const std::lock_guard lock(mutex_);
      runs_.push_back(in.agent.id);
      // The lookup is by agent id, not by name: "agent-2", not "Beta". The report is copied out
      // while the lock is held.
      if (const auto it = answers_.find(in.agent.id); it != answers_.end()) return it->second;
      if (in.agent.id == "reviewer") return AgentReport{"error", "no review"};
      return produced(in.agent.name + " finished");
    };
  }
  // Undoes SetUp from the session outwards. The clock and the task store belong to the whole
  // process, so both go back before the base class takes down its own state.
  void TearDown() override {
    registration_.reset();
    set_clock(fake_clock_);
    tasks::task_store::set_store(previous_task_store_);
    TurnModelTest::TearDown();
  }

  // Runs the driver on the test's own thread and returns when the session has ended, so the
  // recorded events can be checked right after it.
  SessionOutcome run() { return run_design_session(run_, seams_); }

  // The session's own events (kind first), in the order sent.
  std::vector<Json> events(std::string_view kind = "") {
    // The matches are copied under the lock, and the assertions then work on the copy without
    // holding it.
    const std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& [name, body] : sent_)
      if (name == "zorv://subagent-event" && (kind.empty() || body.value("kind", "") == kind))
        out.push_back(body);
    return out;
  }
  // One list for both sorts of event: a session event appears as its kind, another event under its
  // own name. A normal run thus ends in "board-synced", "session-done".
  std::vector<std::string> names() {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, body] : sent_)
      out.push_back(name == "zorv://subagent-event" ? body.value("kind", "") : name);
    return out;
  }
  // The agent ids in the order in which the runner was called; an empty list means that no agent
  // was started.
  std::vector<std::string> agent_runs() {
    const std::lock_guard lock(mutex_);
    return runs_;
  }

  // Declared before the runtime whose tasks call the runner.
  std::mutex mutex_;
  // Event name and body in order of arrival. It grows over several runs in one test, so loops that
  // check exact counts clear it first.
  std::vector<std::pair<std::string, Json>> sent_;
  std::vector<std::string> runs_;
  // Scripted reports by agent id. An id that is missing here gets the runner's default answer.
  std::map<std::string, AgentReport> answers_;
  runtime::Runtime rt_{runtime::RuntimeOptions{2}};
  shell::Application app_{rt_};
  std::shared_ptr<shell::Window> window_;
  // Optional so that a test can move the registration out and TearDown can end it ahead of the
  // other members.
  std::optional<design::SessionRegistration> registration_;
  SessionRun run_;
  DriverSeams seams_;
  // What SetUp displaced, kept so that TearDown can put it back; the watchdog test also takes its
  // start times from this clock.
  std::shared_ptr<Clock> fake_clock_;
  std::shared_ptr<tasks::task_store::Store> previous_task_store_;
};

// Each case breaks one half of the session's origin and leaves the other intact, so both checks
// are proved separately. Silent means that not even a session-done is sent.
TEST_F(SessionDriverTest, AMovedAccountOrWorkspaceEndsTheSessionSilently) {
  struct Case {
    const char* name;
    std::uint64_t generation_now;
    std::optional<std::string> org;
  };
  for (const Case& c : {Case{"generation moved", kGeneration + 1, "o1"},
                        Case{"another organisation", kGeneration, "o2"}}) {
    SCOPED_TRACE(c.name);
    account_boundary::set_generation_for_testing(c.generation_now);
    run_.request.org_id = c.org;
    const SessionOutcome out = run();
    EXPECT_EQ(out.status, "cancelled");
    EXPECT_EQ(out.summary, kOriginMoved);
    EXPECT_EQ(out.evidence, SessionEvidence{});
    EXPECT_TRUE(events().empty());
    // Put back before the next case, whose organisation must be the only difference.
    account_boundary::set_generation_for_testing(kGeneration);
  }
  // The origin is checked before the planner is asked, so neither case costs a model call.
  EXPECT_EQ(model_calls(), 0U);
}

// Three ends before an agent exists, ordered by how far the session gets: the flag is already set,
// the brief is refused, the planner's call fails. Only the last one reaches the model, hence the
// 0, 0 and 1 in calls.
TEST_F(SessionDriverTest, EarlyEndsSendOnlyTheirSessionDone) {
  struct Case {
    const char* name;
    std::string brief;
    bool cancel_first;
    std::optional<zorv::test::FakeResponse> planner;
    std::string status;
    std::string summary_prefix;
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"cancelled before planning", std::string(kBrief), true, std::nullopt, "cancelled",
       std::string(kStoppedByUser), 0},
      {"no design change", "What is on the board?", false, std::nullopt, "failed",
       std::string(kNoDesignChange), 0},
      {"planner configuration error", std::string(kBrief), false,
       zorv::test::FakeResponse::text(401, R"({"error": "bad key"})"), "failed",
       "Design session could not start: Your API key was rejected (401).", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count runs on over the cases, so each case compares the difference.
    const std::size_t calls_before = model_calls();
    {
      const std::lock_guard lock(mutex_);
      sent_.clear();
    }
    run_.request.brief = c.brief;
    // A fresh flag for each case, since a flag that the first case left set would cancel the next
    // ones too.
    run_.cancel = std::make_shared<std::atomic<bool>>(c.cancel_first);
    // A reply is queued just for the case that makes a call.
    if (c.planner) srv.push(*c.planner);
    const SessionOutcome out = run();
    EXPECT_EQ(out.status, c.status);
    // Compared as a prefix, because the text may go on after the part that the case fixes.
    EXPECT_TRUE(out.summary.starts_with(c.summary_prefix)) << out.summary;
    EXPECT_EQ(names(), std::vector<std::string>{"session-done"});
    const auto done = events("session-done");
    ASSERT_EQ(done.size(), 1U);
    EXPECT_EQ(done[0]["status"], c.status);
    EXPECT_EQ(model_calls() - calls_before, c.calls);
    // The refusal comes before the to-do list.
    const auto todo = task_plans::task_file_path("p1");
    EXPECT_FALSE(todo && std::filesystem::exists(*todo));
  }
  EXPECT_TRUE(agent_runs().empty());
}

// A clock whose time moves only for the thread that sleeps on it (the session's watchdog) until
// `cancel` is set: the other threads, the planner's stream among them (its 900 s cap reads this
// clock too), see the time of the start until then. On a clock that every thread sees move, the
// stream could find its cap passed while the watchdog was still on its way to two hours.
class SleeperOnlyClock final : public Clock {
 public:
  SleeperOnlyClock(SystemTime utc, MonoTime mono, design::CancelFlag cancel)
      : utc_(utc), mono_(mono), cancel_(std::move(cancel)) {}
  SystemTime now_utc() override { return utc_ + seen(); }
  MonoTime now_mono() override { return mono_ + seen(); }
  // Returns at once and adds the asked time to moved_, so a limit is reached whether the caller
  // sleeps once for two hours or in many short slices. The calling thread becomes the sleeper, the
  // one that sees the time move.
  void sleep_for(std::chrono::nanoseconds d) override {
    const std::lock_guard lock(mutex_);
    sleeper_ = std::this_thread::get_id();
    moved_ += d;
  }

 private:
  // Picks the time for the calling thread. After two hours of sleeps the watchdog reads start + 2
  // h while the planner's thread still reads start + 0; once cancel is set, both read start + 2 h.
  std::chrono::nanoseconds seen() {
    const std::lock_guard lock(mutex_);
    if (std::this_thread::get_id() == sleeper_ || cancel_->load()) return moved_;
    return std::chrono::nanoseconds::zero();
  }

  const SystemTime utc_;
  const MonoTime mono_;
  const design::CancelFlag cancel_;
  std::mutex mutex_;
  // A default id equals that of no running thread, so before the first sleep every thread reads
  // the start time.
  std::thread::id sleeper_;
  // Both clock readings add this same amount, so UTC and monotonic time move together.
  std::chrono::nanoseconds moved_{0};
};

TEST_F(SessionDriverTest, TheWatchdogsStopReadsTheTimeLimit) {
  // The watchdog's two hours pass at once; the planner's call waits for it.
  set_clock(std::make_shared<SleeperOnlyClock>(fake_clock_->now_utc(), fake_clock_->now_mono(), run_.cancel));
  // Holds the planner's reply back until the watchdog has set the flag, so the stop arrives in the
  // middle of a model call.
  srv.set_fallback([this](const zorv::test::RecordedRequest&) {
    // The real steady clock bounds the wait to ten seconds, so a watchdog that does not fire fails
    // the test instead of hanging it. The session's clock stands still for this thread until the
    // cancel, so a bound read from it would not run out.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!run_.cancel->load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    return zorv::test::FakeResponse::text(500, "late");
  });
  const SessionOutcome out = run();
  // The status is the same as for a user's stop, and the flag alone does not tell who set it. The
  // summary makes the difference: a flag set from outside reads kStoppedByUser, the watchdog's
  // reads kStoppedByTimeLimit.
  EXPECT_EQ(out.status, "cancelled");
  EXPECT_EQ(out.summary, kStoppedByTimeLimit);
  EXPECT_EQ(names(), std::vector<std::string>{"session-done"});
}

// The agents are announced before their claims are placed, so a failed placement has to close each
// one again, or a reader of the events would see them queued for good.
TEST_F(SessionDriverTest, AFailedClaimPlacementClosesEveryAnnouncedAgentAsFailed) {
  reply_with(plan_of({"Alpha", "Beta", "Gamma"}));
  // A board that cannot be read: the placement's load fails.
  const auto dir = workspace::project_dir_path("p1");
  // Makes a directory where the board file belongs; reading it as a file fails on every run,
  // without any change of permissions.
  std::filesystem::create_directories(board::board_path(dir));

  const SessionOutcome out = run();

  EXPECT_EQ(out.status, "failed");
  EXPECT_TRUE(out.summary.starts_with("Could not set up agent claims: ")) << out.summary;
  EXPECT_EQ(events("spawn").size(), 3U);
  std::vector<std::string> terminal;
  for (const Json& e : events("task")) {
    // The announcement itself sends a queued record for an agent; what is left after the skip are
    // the closing records.
    if (e["task"].value("status", "") == "queued") continue;
    EXPECT_EQ(e["task"].value("status", ""), "failed");
    EXPECT_EQ(e["task"].value("outcome", ""), kFailedBeforeStart);
    terminal.push_back(e["task"].value("id", e["task"].value("agentId", "")));
  }
  // Three spawns and three closing records: none is left open.
  EXPECT_EQ(terminal.size(), 3U);
  EXPECT_EQ(events("session-done").size(), 1U);
  EXPECT_EQ(names().back(), "session-done");
  EXPECT_TRUE(agent_runs().empty());
}

// Runs the same two-agent plan with different reports and checks the status and the summary that
// come of them. The cases share one fixture, so the loop resets what was recorded and scripted
// before each run.
TEST_F(SessionDriverTest, OutcomeRules) {
  struct Case {
    const char* name;
    // Overrides by agent id; agents that are not listed finish with a productive report, and the
    // reviewer with an error.
    std::map<std::string, AgentReport> answers;
    bool no_tools;
    std::string status;
    std::vector<std::string> summary_parts;  // in this order
    std::vector<std::string> not_in_summary;
  };
  // The report still has a write and a created id, so the failed status in its case can come from
  // loop_stopped and not from missing work.
  AgentReport looped = produced("kept trying");
  looped.loop_stopped = true;
  // The first case also shows that a report is trimmed: "  left done \n" becomes the line "Alpha:
  // left done". A valid review replaces the agents' lines, which is why "Alpha:" must be absent in
  // the second.
  const std::vector<Case> cases = {
      {"two reports, no review", {{"agent-1", produced("  left done \n")}, {"agent-2", produced("right done")}},
       false, "done", {"Alpha: left done\nBeta: right done\n", std::string(kNothingVerified)}, {}},
      {"a review message", {{"reviewer", AgentReport{"done", R"({"summary":"All tidy."})"}}},
       false, "done", {"All tidy.\n"}, {"Alpha:"}},
      {"no tools", {}, true, "done",
       {std::string(kNoToolsSummary) + "\nAlpha: Alpha finished\nBeta: Beta finished"}, {}},
      {"a loop breaker", {{"agent-2", looped}}, false, "failed",
       {"Beta: kept trying\n", std::string(kLoopBreakerLine)}, {}},
      {"nothing produced", {{"agent-1", AgentReport{"done", "talked"}}, {"agent-2", AgentReport{"done", "talked"}}},
       false, "failed", {"Warning: 2 of 2 agents produced no artifacts"}, {}},
      {"an agent error", {{"agent-1", AgentReport{"error", "model failed"}}}, false, "failed",
       {"Alpha: model failed"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const std::lock_guard lock(mutex_);
      sent_.clear();
      runs_.clear();
      // Replaced under the lock that the runner takes when it reads the map.
      answers_ = c.answers;
    }
    const std::size_t calls_before = model_calls();
    reply_with(plan_of({"Alpha", "Beta"}));
    // Holds a reference to the current case, which is fine as the run ends within this pass and
    // the next pass installs a new function.
    seams_.gather_tools = [&c](std::span<const types::McpServerConfig>) {
      return c.no_tools ? SharedTools{} : one_board_tool();
    };

    const SessionOutcome out = run();

    EXPECT_EQ(out.status, c.status);
    // Each search starts behind the previous match, so the parts must appear in their order
    // without overlapping; a part that is missing leaves the position where it was.
    std::size_t at = 0;
    for (const std::string& part : c.summary_parts) {
      const auto found = out.summary.find(part, at);
      EXPECT_NE(found, std::string::npos) << "'" << part << "' in '" << out.summary << "'";
      if (found != std::string::npos) at = found + part.size();
    }
    for (const std::string& part : c.not_in_summary)
      EXPECT_EQ(out.summary.find(part), std::string::npos) << out.summary;
    // Added once, however many agents stopped at a breaker.
    EXPECT_EQ(out.summary.find(kLoopBreakerLine), out.summary.rfind(kLoopBreakerLine));
    // The missing tools are told once, in the planner's voice, and not at all when a tool exists.
    std::vector<std::string> narration;
    for (const Json& e : events("narration"))
      if (e.value("agentId", "") == "planner" && e.value("delta", "") == kNoToolsNarration)
        narration.push_back(e.value("delta", ""));
    EXPECT_EQ(narration.size(), c.no_tools ? 1U : 0U);
    // Exactly one start and one end; the claims are released with one more board-synced.
    EXPECT_EQ(events("session-started").size(), 1U);
    ASSERT_EQ(events("session-done").size(), 1U);
    EXPECT_EQ(names().back(), "session-done");
    const auto all = names();
    EXPECT_EQ(std::count(all.begin(), all.end(), "board-synced"), 2);
    // A project without a client: the planner's call is the only model call.
    EXPECT_EQ(model_calls() - calls_before, 1U);
  }
}

// Runs a client's session twice, once to its end and once cancelled during the final learning,
// then once more without the client. The passes build on each other: what the first learnt is
// still stored when the second starts.
TEST_F(SessionDriverTest, AClientsSessionLearnsFromCorrectionsAndAtTheEnd) {
  // p1 belongs to client c1; the session's key is the active key, so learning can be captured.
  test::arrange_orgs_with_clients("o1");
  settings({{"ai_provider", "openai"}, {"active_org_id", "o1"}});
  types::Registry reg = registry::load_registry_current();
  for (types::Project& p : reg.projects)
    if (p.id == "p1") p.client_id = "c1";
  registry::save_registry_unchecked(reg);
  secret("openai_api_key", "sk-test");
  memory::LearningServices services;
  // Chooses the model for learning calls: the default one, fitted to the provider. The other two
  // arguments do not matter here.
  services.route_model = [](const std::optional<std::string>&, std::string_view, llm::Provider provider) {
    return llm::clamp_model(provider, std::string(memory::kDefaultLearningModel));
  };
  // Installed for the whole process, so the test's last statement takes it out again.
  memory::set_learning_services(std::move(services));

  // A note an agent wrote earlier, since rewritten by the user.
  board::Board b;
  board::BoardItem note;
  note.id = "note-1";
  note.kind = "note";
  note.text = "the user's words";
  note.x = 5000;
  note.y = 5000;
  note.w = 100;
  note.h = 100;
  b.items = {note};
  test::put_board("p1", std::move(b));
  // The stamp keeps the text as the agent left it. It differs from the text on the board, and this
  // difference is what the session learns as a correction.
  save_agent_writes("p1", {{"note-1", AgentWriteStamp{"the agent's words", "2026-01-01T00:00:00+00:00", "Alpha"}}});

  for (const bool cancel_while_learning : {false, true}) {
    SCOPED_TRACE(cancel_while_learning);
    std::vector<std::string> distilled;  // the user message of each learning call
    // One handler serves the planner and the learning call. It tells them apart by the first
    // message: the distilling prompt means learning, anything else gets the plan.
    srv.set_fallback([&](const zorv::test::RecordedRequest& r) {
      const Json body = Json::parse(r.body, nullptr, false);
      const bool learning = body.is_object() && body.contains("messages") &&
                            body["messages"][0].value("content", "") == memory::kClientDistillPrompt;
      std::string reply = plan_of({"Alpha", "Beta"});
      if (learning) {
        distilled.push_back(body["messages"][1].value("content", ""));
        // Sets the flag when the agents have already finished, the latest moment at which a stop
        // can still change the outcome.
        if (cancel_while_learning) run_.cancel->store(true);
        // A valid but empty list, so the final learning adds no row and the feed shows what the
        // correction alone brought.
        reply = "[]";
      }
      zorv::test::FakeResponse out = zorv::test::FakeResponse::text(200, orchestrator::turn_test::sse_reply(reply));
      out.content_type = "text/event-stream";
      return out;
    });
    // The handler sets the flag in the second pass, so each run needs its own.
    run_.cancel = std::make_shared<std::atomic<bool>>(false);

    const SessionOutcome out = run();

    // One distilling call per session, in the first pass too, where the rewritten note is learnt
    // as well.
    ASSERT_EQ(distilled.size(), 1U);
    // The final learning reads the session as a short chat: the brief is the user's part, and the
    // agents' results, with role and name, are the assistant's.
    EXPECT_NE(distilled[0].find("User: Design-session brief: " + std::string(kBrief) +
                                "\n\nAssistant: Alpha (board): Alpha finished\nBeta (board): Beta finished"),
              std::string::npos)
        << distilled[0];
    // A stop during learning wins over the finished work: the session ends as cancelled, with
    // empty evidence.
    EXPECT_EQ(out.status, cancel_while_learning ? "cancelled" : "done");
    if (cancel_while_learning) {
      EXPECT_EQ(out.summary, kStoppedByUser);
      EXPECT_EQ(out.evidence, SessionEvidence{});
    }
    // The last one is taken because sent_ holds the events of both passes.
    EXPECT_EQ(events("session-done").back()["status"], out.status);
  }
  // The first session learnt the rewrite as one correction row; the second found nothing new.
  std::vector<std::string> corrections;
  // A feed that cannot be read counts as empty, so the comparison below fails with a clear
  // difference.
  for (const auto& item : memory::read_memory_feed("c1").value_or(std::vector<types::MemoryItem>{}))
    if (item.kind == "correction") corrections.push_back(item.source_chat_id.value_or(""));
  // The id is made of the project and the item, which is what lets a later session recognise a
  // correction it has already stored.
  EXPECT_EQ(corrections, std::vector<std::string>{"correction:p1:note-1"});

  // Without a client nothing reaches the memory engine, at the start or the end.
  reg = registry::load_registry_current();
  for (types::Project& p : reg.projects)
    if (p.id == "p1") p.client_id.reset();
  registry::save_registry_unchecked(reg);
  const std::size_t calls_before = model_calls();
  run_.cancel = std::make_shared<std::atomic<bool>>(false);
  // The learning services are still installed, so it is the missing client that keeps learning
  // from starting.
  EXPECT_EQ(run().status, "done");
  EXPECT_EQ(model_calls() - calls_before, 1U);  // the planner's
  memory::set_learning_services({});
}

// The mock-llm peer's rules: the planner's call (its user message starts "Design brief:") gets a
// team of two board agents; every other call, a closing line of prose.
constexpr const char* kSessionRules = R"yaml(streaming:
  chunkSize: 20
  chunkIntervalMs: 1
rules:
  - path: "/v1/chat/completions"
    method: POST
    match: "@"
    response:
      status: 200
      content: |
        {"id": "c1", "object": "chat.completion", "created": 1, "model": "{{jmes request body.model}}",
         "choices": [{"message": {"role": "assistant", "content": "Finished my section."}, "finish_reason": "stop"}]}
  - path: "/v1/chat/completions"
    method: POST
    match: "contains(body.messages[-1].content, 'Design brief:')"
    response:
      status: 200
      content: |
        {"id": "c2", "object": "chat.completion", "created": 1, "model": "{{jmes request body.model}}",
         "choices": [{"message": {"role": "assistant", "content": "{\"agents\": [{\"name\": \"Left\", \"role\": \"board\", \"prompt\": \"the left half\"}, {\"name\": \"Right\", \"role\": \"board\", \"prompt\": \"the right half\"}]}"}, "finish_reason": "stop"}]}
)yaml";

// Runs the whole path with real HTTP calls to a separate process. The fixture's scripted runner is
// taken out, so the agents' replies pass through the worker loop as well.
TEST_F(SessionDriverTest, ATwoAgentSessionAgainstTheMockLlmPeer) {
  const auto node = zorv::test::node_program();
  // A machine without node skips the test, while a node without the peer's package fails it below,
  // as that is a setup that was left half done.
  if (!node) GTEST_SKIP() << "node is not installed, so the mock-llm peer cannot run";
  const std::filesystem::path main = zorv::test::mock_llm_main();
  ASSERT_TRUE(std::filesystem::exists(main)) << main << " is missing: run npm ci in tests/peers";
  const std::filesystem::path folder = root() / "peer";
  std::filesystem::create_directories(folder);
  // The rules must be on disk before the peer is started, since it is given just the folder.
  zorv::test::spit(folder / "mock-llm.yaml", kSessionRules);
  zorv::test::MockLlm peer(*node, main, folder);
  ASSERT_TRUE(peer.ready()) << "mock-llm did not start:\n" << peer.output();
  // Sends the provider's calls to the peer's address; the provider in the request has to be the
  // same one for this to take effect.
  settings({{"ai_provider", "mistral"}, {"active_org_id", "o1"}, {"provider_base_urls", {{"mistral", peer.base()}}}});
  run_.request.provider = llm::Provider::Mistral;
  run_.request.key = "test-key";
  seams_.runner = nullptr;  // the real worker loop

  const SessionOutcome out = run();

  // The agents only talked: nothing was produced.
  EXPECT_EQ(out.status, "failed") << out.summary;
  EXPECT_EQ(events("session-started").size(), 1U);
  EXPECT_EQ(events("agent-done").size(), 2U);
  ASSERT_EQ(events("session-done").size(), 1U);
  // The claims are released (board-synced) after the last agent settled.
  const auto all = names();
  // Searched from the end, a smaller distance means a later event. For agent-done, board-synced,
  // session-done the distances are 2 and 1, and 1 < 2 passes. The count of two agent-done events
  // above makes sure that there is one to find.
  const auto last_done = std::find(all.rbegin(), all.rend(), "agent-done");
  const auto last_synced = std::find(all.rbegin(), all.rend(), "board-synced");
  EXPECT_LT(last_synced - all.rbegin(), last_done - all.rbegin());
  const auto logs = design::load_logs_admitted("p1");
  ASSERT_TRUE(logs) << logs.error().message();
  // The session's events form one log under its project, not one for each agent.
  ASSERT_EQ(logs->size(), 1U);
  std::vector<std::string> logged;
  for (const auto& record : (*logs)[0].events) logged.push_back(record.event.value("kind", ""));
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "session-started"), 1);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "session-done"), 1);
}

// Two agents finish, then the reviewer throws. The claims are on the board by then, so the failure
// path has to take them off before it reports the end.
TEST_F(SessionDriverTest, AFailureAfterTheClaimsReleasesThemBeforeTheFailedSessionDone) {
  reply_with(plan_of({"Alpha", "Beta"}));
  seams_.runner = [this](const WorkerInputs& in) {
    {
      const std::lock_guard lock(mutex_);
      runs_.push_back(in.agent.id);
    }
    // Thrown rather than returned: an error report would be an ordinary outcome, which the driver
    // handles itself.
    if (in.agent.id == "reviewer") throw std::runtime_error("review crashed");
    return produced("ok");
  };
  // The task takes over the registration and ends it. The optional is emptied afterwards, so that
  // TearDown does not find a moved-from object in it.
  design::SessionRegistration registration = std::move(*registration_);
  registration_.reset();

  // Goes through the task wrapper instead of run(), as it is the wrapper that gives an exception
  // its failed session-done and drops the registration.
  run_session_task(design_session_body(seams_), run_, std::move(registration));

  const auto all = names();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), "session-done");
  ASSERT_GE(all.size(), 2U);
  // Directly before the end, so whoever reacts to session-done already sees a board without the
  // claims.
  EXPECT_EQ(all[all.size() - 2], "board-synced");
  const auto done = events("session-done");
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0]["status"], "failed");
  EXPECT_EQ(done[0]["summary"], kSessionTaskFailed);
  EXPECT_FALSE(design::cancel_session("ds-1"));  // unregistered
}

// The limit depends on the brief alone. It doubles from 300 to 600 for a /task request or a long
// direction.
TEST(ModelAttemptLimit, TaskRequestsAndHeavyDirectionsGetTwiceTheAttempts) {
  std::string forty_words;
  for (int i = 0; i < 40; ++i) forty_words += "word ";
  // The command may follow blanks, be in capitals and end at a tab, but it must be a whole word:
  // "/tasks" keeps the lower limit.
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"/task put notes on the board", 600}, {"  /TASK\tnotes", 600}, {forty_words, 600},
      {"add a note to the board", 300},      {"/tasks on the board", 300},
  };
  for (const auto& [brief, limit] : cases) EXPECT_EQ(model_attempt_limit(brief), limit) << brief;
}

}  // namespace
}  // namespace zorv::subagents
