// Session todos against the real file task store in a temporary data root: the per-agent task
// records and their cap, the running record, the swarm to-do list opened from a brief, its steps
// started and finished by agents, announcements that wait for an unchanged account, and failed
// task writes that leave the driver's copy as it was.
#include "subagents/session_todos.hpp"

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "core/clock.hpp"
#include "core/time.hpp"
#include "design/design_session_registry.hpp"
#include "json/json.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"
#include "store/failpoint.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "task_plans/task_file_store.hpp"
#include "tasks/task_store.hpp"

namespace zorv::subagents {
namespace {

using Json = nlohmann::json;
using tasks::TaskRecord;
namespace task_store = tasks::task_store;

// Names both explore and the board, so open_swarm_todos makes two steps from it: step 0 for
// explore, which is blocking, and step 1 for the board. The tests below rely on that order when
// they index the steps.
const std::string kTodoBrief = "search explore for references and add them to the board";

// The position sets the id, name and colour, so agent(3, "board") has the id "agent-3". The role
// decides which step the agent works on.
AgentSpec agent(std::size_t position, std::string role) {
  return AgentSpec{agent_id(position), "Agent " + std::to_string(position), std::move(role),
                   std::string(agent_color(position)), "prompt", std::nullopt};
}

// Sets the fields that decide how a step ends: the status, the two counts that show something was
// produced, and the summary that becomes the step's detail. The other fields keep their defaults.
AgentReport report(std::string status, std::uint32_t writes, std::uint32_t tools_ok,
                   std::string summary = "") {
  AgentReport r;
  r.status = std::move(status);
  r.writes = writes;
  r.tools_ok = tools_ok;
  r.summary = std::move(summary);
  return r;
}

// The file store, with an account transition run right after the next stored change, so that
// the change is on disk before the announcement looks at the account.
class SwitchingStore final : public task_store::Store {
 public:
  // Set by a test just before the call it should affect. One stored change uses it up, so it must
  // be set again for each further switch.
  bool switch_after_next = false;

  // The real store runs first, as the argument of then_switch, so the record is already saved when
  // the account changes. The two step calls below work the same way.
  TaskRecord create_task_from_draft(const std::string& project_id, tasks::TaskPlanDraft draft,
                                    const std::string& driver,
                                    const task_store::TaskOrigin& origin) override {
    return then_switch(real_.create_task_from_draft(project_id, std::move(draft), driver, origin));
  }
  TaskRecord start_step(const std::string& project_id, const std::string& task_id,
                        const std::string& step_id, const task_store::TaskOrigin& origin) override {
    return then_switch(real_.start_step(project_id, task_id, step_id, origin));
  }
  TaskRecord complete_step(const std::string& project_id, const std::string& task_id,
                           const std::string& step_id, bool ok, const std::string& detail,
                           const std::optional<types::ActionUndoSpec>& undo_spec,
                           const task_store::TaskOrigin& origin) override {
    return then_switch(real_.complete_step(project_id, task_id, step_id, ok, detail, undo_spec, origin));
  }

 private:
  // The exchange reads and clears the flag in one step, which limits each arming to one
  // transition. If the real store throws, this is not reached and the flag stays set. The record
  // is returned unchanged either way.
  TaskRecord then_switch(TaskRecord record) {
    if (std::exchange(switch_after_next, false)) (void)account_boundary::begin_transition();
    return record;
  }
  task_plans::FileTaskStore real_;
};

// Puts the switching store in place of the task store and opens a window that collects what is
// announced. Tests then compare three views of a task: the driver's copy, the file on disk and the
// events sent.
class SessionTodosTest : public test::OrgFixture {
 protected:
  SessionTodosTest() {
    arrange("o1");
    // The fixture keeps its own pointer to the store, because tests set switch_after_next on it
    // after it has been installed.
    task_store::set_store(store_);
    window_ = app_.create_window(shell::WindowConfig{});
    // The empty name receives events of different names, so the handler sorts them itself. The
    // lock is needed because the lists filled here are also read by the test body.
    window_->listen("", [this](std::string_view event, std::string_view payload) {
      const std::lock_guard lock(mutex_);
      if (event == "task-upsert") {
        upserts_.push_back(Json::parse(payload));
        // The raw text is kept beside the parsed value because nlohmann::json sorts object keys.
        // Only the text can show that the keys were sent in the record's own order.
        upsert_texts_.emplace_back(payload);
      }
      // Takes just the task out of the session event. An event without one would add a null here,
      // so it would still change the count that the tests check.
      if (event == "zorv://subagent-event") tasks_.push_back(Json::parse(payload)["event"]["task"]);
    });
  }
  // A failed ASSERT returns from a test early and can leave an error armed, so it is disarmed here
  // as well. The store is then taken out so that it does not carry over into the next test.
  ~SessionTodosTest() override {
    failpoint::disarm();
    task_store::set_store(nullptr);
  }

  // Read anew at each use, since an account transition changes the generation. A test that needs
  // the older value has to save it first.
  static std::uint64_t gen() { return account_boundary::generation(); }
  static std::optional<std::string> o1() { return "o1"; }

  // Returns a copy made under the lock, so the caller can look through it while more events
  // arrive.
  std::vector<Json> upserts() {
    const std::lock_guard lock(mutex_);
    return upserts_;
  }
  std::vector<Json> task_events() {
    const std::lock_guard lock(mutex_);
    return tasks_;
  }
  // Reads the task file directly and not through the store, so it proves what was really saved. A
  // missing file gives an empty list. Text that does not parse fails the test and also gives an
  // empty list.
  static std::vector<TaskRecord> on_disk(const std::string& project = "p1") {
    const auto path = task_plans::task_file_path(project);
    if (!path || !std::filesystem::exists(*path)) return {};
    auto list = json::from_text<std::vector<TaskRecord>>(test::slurp(*path));
    EXPECT_TRUE(list.has_value());
    return list ? *list : std::vector<TaskRecord>{};
  }
  static Json as_json(const TaskRecord& r) { return json::to_value(r); }
  static std::vector<std::string> statuses(const TaskRecord& r) {
    std::vector<std::string> out;
    for (const auto& s : r.steps) out.push_back(s.status);
    return out;
  }

  // The declaration order matters. The mutex and the lists come before the application and window,
  // so they are destroyed after them and the listener's captures stay valid. The application takes
  // the runtime, so the runtime must come first.
  std::shared_ptr<SwitchingStore> store_ = std::make_shared<SwitchingStore>();
  std::mutex mutex_;
  std::vector<Json> upserts_;
  std::vector<std::string> upsert_texts_;
  std::vector<Json> tasks_;
  runtime::Runtime rt_{runtime::RuntimeOptions{1}};
  shell::Application app_{rt_};
  std::shared_ptr<shell::Window> window_;
};

// The writable pages change the outcome for explore: with the board writable the step gathers
// references for it, without it the step is a plain search. Both explore steps are blocking, and
// the others here are not.
TEST(SwarmTodoDraft, OneStepPerPage) {
  const std::vector<std::string_view> to_board = {"board"};
  const std::vector<std::string_view> none;
  struct Case {
    std::string page;
    // Points to one of the two lists above, which therefore have to outlive the cases.
    const std::vector<std::string_view>* writable;
    std::string title;
    std::string action;
    bool blocking;
  };
  const Case cases[] = {
      {"explore", &to_board, "Find references for the board", "explore_send_to_board", true},
      {"explore", &none, "Search Explore", "explore_search", true},
      {"planner", &none, "Update the requested posts", "create_planned_post", false},
      {"board", &to_board, "Build the mood board", "organize_board", false},
      {"looks", &none, "Create the requested Look", "create_look", false},
      {"brain", &none, "Update the requested client information", "add_memory", false},
      {"assets", &none, "Prepare the requested assets", "upload_asset", false},
      {"shotlist", &none, "Create the requested shot list", "add_shots", false},
      {"Board", &to_board, "Complete the requested work", "", false},  // names compare exactly
      {"video", &none, "Complete the requested work", "", false},
  };
  for (const Case& c : cases) {
    const tasks::TaskStepDraft d = swarm_todo_draft(c.page, *c.writable);
    EXPECT_EQ(d.title, c.title) << c.page;
    EXPECT_EQ(d.action, c.action) << c.page;
    EXPECT_EQ(d.blocking, c.blocking) << c.page;
    // The page name is stored as given, even for a page with no title of its own. step_id_for_role
    // later finds the step through this "role" value.
    EXPECT_EQ(d.params.value(), (Json{{"role", c.page}})) << c.page;
  }
}

// Steps whose params are null, an array, or hold a role that is not text must be passed over
// without an error. Among the steps that match, the first in the list wins.
TEST(SwarmTodoDraft, StepOfARole) {
  TaskRecord todo;
  for (const auto& [id, params] : std::vector<std::pair<std::string, Json>>{
           {"s0", Json(nullptr)},
           {"s1", Json{{"role", 7}}},
           {"s2", Json{{"role", "explore"}}},
           {"s3", Json{{"role", "BOARD"}}},
           {"s4", Json{{"role", "board"}}},
           {"s5", Json::array({"looks"})}}) {
    tasks::TaskStepRecord s;
    s.id = id;
    s.params = types::FreeJson(params);
    todo.steps.push_back(s);
  }
  // The role asked for is trimmed, compared without regard to case, and "design" and "layout"
  // stand for the board. So " layout " finds s3, whose role is "BOARD", before it reaches s4.
  // "looks" finds nothing, because s5 holds it in an array and not under "role".
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Design", "s3"}, {" layout ", "s3"}, {"board", "s3"}, {"Explore", "s2"},
      {"looks", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [role, step] : cases) EXPECT_EQ(step_id_for_role(todo, role), step) << role;
}

// Follows one list from opening to its last step and counts the announcements on the way: one for
// opening, two for the started steps and two for the finished ones, five in all. Calls that change
// nothing must not add to that count.
TEST_F(SessionTodosTest, OpenStartAndFinishFollowTheTeam) {
  std::optional<TaskRecord> todo = open_swarm_todos(app_.handle(), "p1", kTodoBrief, gen(), o1());
  ASSERT_TRUE(todo);
  EXPECT_EQ(todo->driver, "swarm");
  EXPECT_EQ(todo->title, kTodoBrief);
  ASSERT_EQ(todo->steps.size(), 2u);
  EXPECT_EQ(todo->steps[0].title, "Find references for the board");
  EXPECT_TRUE(todo->steps[0].blocking);
  EXPECT_EQ(todo->steps[0].params.value(), (Json{{"role", "explore"}}));
  EXPECT_EQ(todo->steps[1].title, "Build the mood board");
  EXPECT_EQ(statuses(*todo), (std::vector<std::string>{"pending", "pending"}));
  // The driver's copy, the file and the announcement must hold the same record, so each is
  // compared as a whole and not field by field.
  EXPECT_EQ(on_disk(), std::vector<TaskRecord>{*todo});
  ASSERT_EQ(upserts().size(), 1u);
  EXPECT_EQ(upserts()[0], as_json(*todo));
  {
    const std::lock_guard lock(mutex_);
    EXPECT_TRUE(upsert_texts_[0].starts_with("{\"id\":\"" + todo->id + "\",\"projectId\":\"p1\""))
        << "keys in the record's order: " << upsert_texts_[0];
  }

  // Two board agents of one wave start the board step once; a looks agent has no step.
  const std::vector<AgentSpec> wave = {agent(1, "explore"), agent(2, "Design"), agent(3, "board"),
                                       agent(4, "looks")};
  start_swarm_steps(app_.handle(), "p1", todo, wave, gen(), o1());
  EXPECT_EQ(statuses(*todo), (std::vector<std::string>{"running", "running"}));
  // One announcement from opening plus one for each step started. Four agents start only two
  // steps, because "Design" and "board" share one and "looks" has none.
  EXPECT_EQ(upserts().size(), 3u);
  EXPECT_EQ(upserts().back(), as_json(*todo));
  start_swarm_steps(app_.handle(), "p1", todo, wave, gen(), o1());
  EXPECT_EQ(upserts().size(), 3u) << "running steps are not started again";

  // The first settled board report completes the step; the second changes nothing.
  finish_swarm_step(app_.handle(), "p1", todo, wave[2], report("done", 0, 1, " \n"), gen(), o1());
  // The report had no writes but one completed call, and that is enough for "done". Its summary
  // was only white space, so the detail falls back to "Done.".
  EXPECT_EQ(todo->steps[1].status, "done");
  EXPECT_EQ(todo->steps[1].detail, "Done.");
  // This is the other agent of the shared board step. Its error arrives after the step was
  // settled, so it must not turn a finished step into a failed one.
  finish_swarm_step(app_.handle(), "p1", todo, wave[1], report("error", 0, 0, "late"), gen(), o1());
  EXPECT_EQ(todo->steps[1].status, "done");
  EXPECT_EQ(todo->steps[1].detail, "Done.");
  EXPECT_EQ(upserts().size(), 4u);
  finish_swarm_step(app_.handle(), "p1", todo, wave[3], report("done", 3, 3), gen(), o1());
  EXPECT_EQ(upserts().size(), 4u) << "no step for the looks agent";

  // "done" without a write or a completed call fails the step with its summary, cut to 160.
  const std::string summary(170, 's');
  // Both counts are zero, so the status "done" is not believed. The summary has 170 characters, of
  // which the detail keeps the first 160 and adds an ellipsis.
  finish_swarm_step(app_.handle(), "p1", todo, wave[0], report("done", 0, 0, summary), gen(), o1());
  EXPECT_EQ(todo->steps[0].status, "error");
  EXPECT_EQ(todo->steps[0].detail, std::string(160, 's') + "\u2026");
  EXPECT_EQ(upserts().size(), 5u);
  EXPECT_EQ(upserts().back(), as_json(*todo));
  EXPECT_EQ(on_disk(), std::vector<TaskRecord>{*todo});

  // Nothing happens without a record.
  std::optional<TaskRecord> none;
  // An empty optional is what a failed opening leaves the driver with, so both calls have to
  // accept it and do nothing.
  start_swarm_steps(app_.handle(), "p1", none, wave, gen(), o1());
  finish_swarm_step(app_.handle(), "p1", none, wave[0], report("done", 1, 1), gen(), o1());
  EXPECT_EQ(upserts().size(), 5u);
}

// Checks how the report decides the step's status and detail. Each case begins from the same
// pending step, so the results do not depend on the order of the cases.
TEST_F(SessionTodosTest, FailedStepsAndTheirDetails) {
  // A long brief makes an 80-character title; shots only, so one step.
  const std::string brief = "Fill the shot list " + std::string(62, 'x');
  // The fixed text has 19 characters and the filler 62, which is one more than the title can hold.
  // This is the shortest brief that gets cut.
  ASSERT_EQ(brief.size(), 81u);
  std::optional<TaskRecord> todo = open_swarm_todos(app_.handle(), "p1", brief, gen(), o1());
  ASSERT_TRUE(todo);
  EXPECT_EQ(todo->title, brief.substr(0, 80) + "\u2026");
  ASSERT_EQ(todo->steps.size(), 1u);
  EXPECT_FALSE(todo->steps[0].blocking);

  const AgentSpec shots = agent(1, "shotlist");
  // A step is done only when the status is "done" and at least one count is above zero. The
  // cancelled case has two writes and two completed calls and still fails. A blank summary becomes
  // "No artifacts written." on failure and "Done." on success.
  const struct {
    AgentReport report;
    std::string status;
    std::string detail;
  } cases[] = {
      {report("done", 0, 0, " \t"), "error", "No artifacts written."},
      {report("cancelled", 2, 2), "error", "No artifacts written."},
      {report("done", 1, 0), "done", "Done."},
      {report("done", 0, 1, "Added 6 shots."), "done", "Added 6 shots."},
  };
  for (const auto& c : cases) {
    // finish_swarm_step changes the record it is given, so each case works on a copy and the
    // pending original stays ready for the next.
    std::optional<TaskRecord> copy = todo;
    finish_swarm_step(app_.handle(), "p1", copy, shots, c.report, gen(), o1());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->steps[0].status, c.status) << c.detail;
    EXPECT_EQ(copy->steps[0].detail, c.detail);
    // Put the step back to pending for the next case.
    std::vector<TaskRecord> list = on_disk();
    // The case just run has saved a settled step. The file must hold the pending record again, to
    // agree with the copy that the next case starts from.
    list[0] = *todo;
    test::spit(*task_plans::task_file_path("p1"), json::to_pretty(list));
  }
}

// A change saved under one account must not be announced once another is active. The store makes
// the switch between those two moments, which a test could not time from outside.
TEST_F(SessionTodosTest, AnAccountSwitchedBeforeTheAnnouncementKeepsTheChangeUnsent) {
  store_->switch_after_next = true;
  std::optional<TaskRecord> todo = open_swarm_todos(app_.handle(), "p1", kTodoBrief, kGeneration, o1());
  ASSERT_TRUE(todo) << "the stored record is answered all the same";
  EXPECT_NE(gen(), kGeneration);
  EXPECT_EQ(on_disk(), std::vector<TaskRecord>{*todo});

  // Opened under the new generation without a switch, so this one is announced. It is the second
  // record in the file, which is why the checks below read index 1.
  std::optional<TaskRecord> current = open_swarm_todos(app_.handle(), "p1", kTodoBrief, gen(), o1());
  ASSERT_TRUE(current);
  ASSERT_EQ(upserts().size(), 1u);
  EXPECT_EQ(upserts()[0]["id"], current->id);

  // Saved before the call because the switch makes it out of date. The store still accepts it, as
  // the transition comes only after the step is saved.
  const std::uint64_t before = gen();
  store_->switch_after_next = true;
  start_swarm_steps(app_.handle(), "p1", current, std::vector<AgentSpec>{agent(1, "explore")}, before,
                    o1());
  EXPECT_EQ(current->steps[0].status, "running") << "the copy follows the store";
  EXPECT_EQ(on_disk().at(1), *current);
  // Here gen() is read after the first switch, so the call starts with a current generation. It
  // becomes stale between the save and the announcement, as before.
  store_->switch_after_next = true;
  finish_swarm_step(app_.handle(), "p1", current, agent(1, "explore"), report("done", 1, 1),
                    gen(), o1());
  EXPECT_EQ(current->steps[0].status, "done");
  EXPECT_EQ(on_disk().at(1), *current);
  EXPECT_EQ(upserts().size(), 1u) << "nothing announced after either switch";
}

// Covers three kinds of refusal: a project of another organisation, a failed write and a stale
// generation. In each, the driver's record must stay as it was and no announcement may go out.
TEST_F(SessionTodosTest, FailedTaskCallsWarnAndKeepTheCopy) {
  test::LogCapture log("zorv_lib::subagents", spdlog::level::warn);
  // A project outside the active organisation: no list, and the step calls do nothing.
  EXPECT_FALSE(open_swarm_todos(app_.handle(), "p2", kTodoBrief, gen(), o1()));
  EXPECT_NE(log.text().find("design session: could not create orchestrator todos: "), std::string::npos)
      << log.text();
  EXPECT_TRUE(upserts().empty());

  // A frozen clock: the second list's save makes the one backup of that instant, so the next
  // save's first durable step is its own write, where the error is armed.
  const auto fake = std::make_shared<FakeClock>(SystemTime(std::chrono::seconds(1'800'000'000)));
  const auto previous = set_clock(fake);
  // Puts the earlier clock back when the test ends, also when an ASSERT returns early. Otherwise
  // later tests in the process would run on the frozen clock.
  struct Restore {
    std::shared_ptr<Clock> clock;
    ~Restore() { set_clock(clock); }
  } restore{previous};
  std::optional<TaskRecord> todo = open_swarm_todos(app_.handle(), "p1", kTodoBrief, gen(), o1());
  ASSERT_TRUE(todo);
  // Only the save matters here, so the returned record is not kept. It does add a second
  // announcement, which the final count includes.
  ASSERT_TRUE(open_swarm_todos(app_.handle(), "p1", kTodoBrief, gen(), o1()));
  const TaskRecord opened = *todo;
  // Comparing the whole file byte for byte also catches a partly written or reordered file, which
  // a comparison of records could miss.
  const std::string bytes = test::slurp(*task_plans::task_file_path("p1"));

  // The step number is relative to the steps already taken, so the error hits the next durable
  // step whatever ran before. It is disarmed right after the call, so that later saves are not
  // affected.
  failpoint::arm_error_at_step(failpoint::steps_taken() + 1, EIO);
  start_swarm_steps(app_.handle(), "p1", todo, std::vector<AgentSpec>{agent(1, "explore")}, gen(), o1());
  failpoint::disarm();
  EXPECT_EQ(*todo, opened);
  EXPECT_EQ(test::slurp(*task_plans::task_file_path("p1")), bytes);
  EXPECT_NE(log.text().find("design session: start todo agent-1: "), std::string::npos) << log.text();

  failpoint::arm_error_at_step(failpoint::steps_taken() + 1, EIO);
  // The board step is still pending, since a step can be finished without being started. The
  // report would normally complete it, so only the failed write keeps the record unchanged.
  finish_swarm_step(app_.handle(), "p1", todo, agent(2, "board"), report("done", 1, 1), gen(), o1());
  failpoint::disarm();
  EXPECT_EQ(*todo, opened);
  EXPECT_EQ(test::slurp(*task_plans::task_file_path("p1")), bytes);
  EXPECT_NE(log.text().find("design session: complete todo agent-2: "), std::string::npos) << log.text();

  // A stale generation is refused the same way.
  start_swarm_steps(app_.handle(), "p1", todo, std::vector<AgentSpec>{agent(1, "explore")},
                    gen() - 1, o1());
  EXPECT_EQ(*todo, opened);
  // These are the two openings. Neither the failed writes nor the stale call added an
  // announcement.
  EXPECT_EQ(upserts().size(), 2u);
}

// The cap counts different agents, not events. Agents 1 to 64 fill the set, the 65th is dropped
// with a warning, and an agent already in the set can still send updates.
TEST_F(SessionTodosTest, TaskRecordsStopAtTheSixtyFifthAgent) {
  // Held in a local until the test ends, because the registration ends when this object is
  // destroyed.
  auto session = design::register_session("ds-1", "p1", gen(), "o1");
  ASSERT_TRUE(session.has_value()) << session.error().message();
  test::LogCapture log("zorv_lib::subagents", spdlog::level::warn);
  // The caller owns this set and passes it to each call. emit_task_record adds the agent's id to
  // it and checks the cap against it.
  TaskRecordSet sent;
  for (std::size_t i = 1; i <= 65; ++i) {
    emit_task_record(app_.handle(), "p1", "ds-1", sent, agent(i, "board"), "queued", {}, gen());
  }
  EXPECT_EQ(sent.size(), 64u);
  EXPECT_FALSE(sent.contains("agent-65"));
  EXPECT_EQ(task_events().size(), 64u);
  EXPECT_NE(log.text().find("design session: task record dropped: the 64-record cap is reached"),
            std::string::npos)
      << log.text();
  // Agent 3 is already in the set, so its update goes out as the 65th event. Agent 66 is new and
  // is refused like the 65th agent.
  emit_task_record(app_.handle(), "p1", "ds-1", sent, agent(3, "board"), "done", {}, gen());
  emit_task_record(app_.handle(), "p1", "ds-1", sent, agent(66, "board"), "queued", {}, gen());
  const auto out = task_events();
  ASSERT_EQ(out.size(), 65u) << "a known agent still goes out, a new one does not";
  EXPECT_EQ(out.back()["id"], "agent-3");
  EXPECT_EQ(out.back()["status"], "done");
}

// The first call marks the state as started and sends the start time with a zero call count. The
// second finds it started and leaves both out, so a later record does not replace the first start
// time.
TEST_F(SessionTodosTest, RunningRecordsCarryStartOnceAndTheirProgress) {
  auto session = design::register_session("ds-1", "p1", gen(), "o1");
  ASSERT_TRUE(session.has_value()) << session.error().message();
  TaskRecordSet sent;
  AgentRunState state;
  state.spec = agent(1, "board");
  // With a plan, progress counts the created ids that were planned. Of b, c and d, the plan a, b,
  // c holds two, which gives 2 of 3.
  state.created = {"b", "c", "d"};
  state.tools_ok = 5;
  // Not zero on purpose: the first record must report 0 calls whatever the state holds.
  state.tool_calls = 9;
  const std::optional<std::set<std::string>> planned = std::set<std::string>{"a", "b", "c"};
  mark_agent_running(app_.handle(), "p1", "ds-1", sent, state, planned, gen());
  EXPECT_TRUE(state.started);
  mark_agent_running(app_.handle(), "p1", "ds-1", sent, state, std::nullopt, gen());
  const auto out = task_events();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["status"], "running");
  ASSERT_TRUE(out[0].contains("startedAt"));
  EXPECT_TRUE(timefmt::parse_rfc3339(out[0]["startedAt"].get<std::string>()));
  EXPECT_TRUE(out[0]["startedAt"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(out[0]["toolCalls"], 0);
  EXPECT_EQ(out[0]["progress"], (Json{{"done", 2}, {"planned", 3}}));
  EXPECT_FALSE(out[1].contains("startedAt"));
  EXPECT_FALSE(out[1].contains("toolCalls"));
  // Without a plan there is nothing to match the created ids against, so the completed calls (5)
  // are used as progress and the planned number is null.
  EXPECT_EQ(out[1]["progress"], (Json{{"done", 5}, {"planned", nullptr}}));
  EXPECT_EQ(sent, TaskRecordSet{"agent-1"});
}

}  // namespace
}  // namespace zorv::subagents
