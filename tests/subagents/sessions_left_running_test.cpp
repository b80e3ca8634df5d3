// Sessions a previous process left running, settled at start-up: the running notes that
// registration keeps, the closing entry of an unfinished log, the interrupted to-do tasks, and a
// second settling that changes nothing.

#include "subagents/sessions_left_running.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "design/design_session_log.hpp"
#include "design/design_session_registry.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "subagents/session_events.hpp"
#include "subagents/session_todos.hpp"
#include "support/file_bytes.hpp"
#include "task_plans/task_file_store.hpp"
#include "tasks/task_store.hpp"
#include "workspace/paths.hpp"

namespace zorv::subagents {
namespace {

using Json = nlohmann::json;
namespace task_store = tasks::task_store;

constexpr const char* kLeftRunningBrief = "add a mood board to the board";

class SessionsLeftRunningTest : public test::OrgFixture {
 protected:
  SessionsLeftRunningTest() {
    arrange("o1");
    task_store::set_store(std::make_shared<task_plans::FileTaskStore>());
  }
  ~SessionsLeftRunningTest() override { task_store::set_store(nullptr); }

  static std::uint64_t gen() { return account_boundary::generation(); }

  static void record(const std::string& session, const Json& event) {
    auto write = account_boundary::begin_write(gen());
    ASSERT_TRUE(write);
    ASSERT_TRUE(design::append_event_admitted("p1", session, event));
  }
  // A to-do task of the session with its board step running, as a wave leaves it.
  tasks::TaskRecord running_todo() {
    std::optional<tasks::TaskRecord> todo = open_swarm_todos(app_.handle(), "p1", kLeftRunningBrief, gen(), "o1");
    EXPECT_TRUE(todo);
    const std::vector<AgentSpec> wave = {
        AgentSpec{"agent-1", "Left", "board", "#8B5CF6", "prompt", std::nullopt}};
    start_swarm_steps(app_.handle(), "p1", todo, wave, gen(), "o1");
    EXPECT_EQ(todo->steps.at(0).status, "running");
    return *todo;
  }
  static std::filesystem::path log_file() { return *workspace::design_sessions_path("p1"); }
  static std::filesystem::path task_file() { return *task_plans::task_file_path("p1"); }
  static std::vector<std::string> kinds(const std::string& session) {
    std::vector<std::string> out;
    const auto logs = design::load_logs_admitted("p1");
    for (const auto& log : *logs) {
      if (log.session_id != session) continue;
      for (const auto& r : log.events) out.push_back(r.event.value("kind", ""));
    }
    return out;
  }

  runtime::Runtime rt_{runtime::RuntimeOptions{1}};
  shell::Application app_{rt_};
};

TEST_F(SessionsLeftRunningTest, ARegisteredSessionHasANoteUntilItsRegistrationEnds) {
  {
    auto registration = design::register_session("ds-noted", "p1", gen(), "o1");
    ASSERT_TRUE(registration);
    const auto left = design::sessions_left_running();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].session_id, "ds-noted");
    EXPECT_EQ(left[0].project_id, "p1");
    EXPECT_EQ(left[0].org_id, "o1");
  }
  EXPECT_TRUE(design::sessions_left_running().empty());
}

TEST_F(SessionsLeftRunningTest, TheProcessEndedMidSessionAndDuringPlanning) {
  // Each note stands for a session whose process ended: its registration is kept alive here only
  // so that its end cannot remove the note before the settling reads it.
  auto working = design::register_session("ds-working", "p1", gen(), "o1");
  auto planning = design::register_session("ds-planning", "p1", gen(), "o1");
  auto finished = design::register_session("ds-finished", "p1", gen(), "o1");
  ASSERT_TRUE(working && planning && finished);
  record("ds-working", ev_session_started(kLeftRunningBrief, 1));
  record("ds-finished", ev_session_started(kLeftRunningBrief, 1));
  record("ds-finished", ev_session_done({"done", "Finished.", {}}, 10));
  // The planning session has no log yet: its to-do task is its only trace.
  const tasks::TaskRecord first = running_todo();
  const tasks::TaskRecord second = running_todo();

  settle_sessions_left_running();

  EXPECT_EQ(kinds("ds-working"), (std::vector<std::string>{"session-started", "session-done"}));
  const auto logs = *design::load_logs_admitted("p1");
  ASSERT_EQ(logs.size(), 2u) << "no log is made for the session that logged nothing";
  const Json& closing = logs[0].events.back().event;
  EXPECT_EQ(closing.value("status", ""), "interrupted");
  EXPECT_EQ(closing.value("summary", ""), kInterruptedSessionSummary);
  EXPECT_EQ(closing.value("orgId", ""), "o1");
  EXPECT_EQ(kinds("ds-finished"), (std::vector<std::string>{"session-started", "session-done"}));
  EXPECT_EQ(logs[1].events.back().event.value("status", ""), "done") << "a finished log is kept";

  for (const tasks::TaskRecord& task : task_store::store()->load_tasks("p1", {gen(), "o1"})) {
    SCOPED_TRACE(task.id);
    EXPECT_TRUE(task.id == first.id || task.id == second.id);
    EXPECT_EQ(task.status, "interrupted");
    for (const auto& step : task.steps) {
      EXPECT_EQ(step.status, "pending");
      EXPECT_EQ(step.started_at, std::nullopt);
    }
  }
  EXPECT_TRUE(design::sessions_left_running().empty());

  // Once: the notes are gone, and settling notes left behind again changes no file.
  const std::string log_text = test::slurp(log_file());
  const std::string task_text = test::slurp(task_file());
  for (const char* id : {"ds-working", "ds-planning", "ds-finished"}) {
    ASSERT_TRUE(fsutil::write_atomic(fsutil::data_root() / design::kRunningNotesFolder /
                                         (std::string(id) + ".json"),
                                     R"({"sessionId":")" + std::string(id) +
                                         R"(","projectId":"p1","orgId":"o1"})"));
  }
  settle_sessions_left_running();
  EXPECT_EQ(test::slurp(log_file()), log_text);
  EXPECT_EQ(test::slurp(task_file()), task_text);
  EXPECT_TRUE(design::sessions_left_running().empty());
}

}  // namespace
}  // namespace zorv::subagents
