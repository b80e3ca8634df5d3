/*
 * Cleans up after design sessions whose process ended under them. For each note the registry still
 * holds, it adds the missing closing event to the session's log, interrupts the project's
 * unfinished swarm tasks, and then drops the note. The two steps log the failures they are handed
 * and return, so a log that cannot be closed does not keep the tasks from being interrupted.
 */
#include "subagents/sessions_left_running.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "design/design_session_log.hpp"
#include "design/design_session_registry.hpp"
#include "store/account_boundary.hpp"
#include "subagents/session_events.hpp"
#include "subagents/team_records.hpp"
#include "tasks/task_plan.hpp"
#include "tasks/task_rules.hpp"
#include "tasks/task_store.hpp"

namespace zorv::subagents {
namespace {

const std::shared_ptr<spdlog::logger>& left_log() {
  static const auto l = log::logger("zorv_lib::subagents");
  return l;
}

// A missing "kind", or one that is not a string, simply compares as no match.
bool has_session_done(const design::DesignSessionLog& log) {
  return std::any_of(log.events.begin(), log.events.end(),
                     [](const design::DesignSessionEventRecord& r) {
                       const auto kind = r.event.find("kind");
                       return kind != r.event.end() && *kind == "session-done";
                     });
}

// A session that recorded nothing has no log to close.
void close_log(const design::SessionLeftRunning& left) {
  // This write stays open over the load, the check and the append, and its generation is the one
  // stamped on the event.
  auto write = account_boundary::begin_current_write();
  if (!write) {
    left_log()->warn("design session {}: its log was not closed: {}", left.session_id,
                     write.error().message());
    return;
  }
  auto logs = design::load_logs_admitted(left.project_id);
  if (!logs) {
    left_log()->warn("design session {}: its log was not closed: {}", left.session_id,
                     logs.error().message());
    return;
  }
  const auto log = std::find_if(logs->begin(), logs->end(), [&](const design::DesignSessionLog& l) {
    return l.session_id == left.session_id;
  });
  if (log == logs->end() || has_session_done(*log)) return;
  nlohmann::json event = ev_session_done(
      SessionOutcome{"interrupted", std::string(kInterruptedSessionSummary), SessionEvidence{}}, 0);
  event["accountGeneration"] = write->generation();
  // A session without an organisation gets an explicit null, so the key is there either way.
  event["orgId"] = left.org_id ? nlohmann::json(*left.org_id) : nlohmann::json(nullptr);
  if (auto recorded = design::append_event_admitted(left.project_id, left.session_id, event);
      !recorded) {
    left_log()->warn("design session {}: its log was not closed: {}", left.session_id,
                     recorded.error().message());
  }
}

void interrupt_todos(const design::SessionLeftRunning& left) {
  try {
    const tasks::task_store::TaskOrigin origin{account_boundary::generation(), left.org_id};
    const auto store = tasks::task_store::store();
    for (const tasks::TaskRecord& task : store->load_tasks(left.project_id, origin)) {
      // Tasks are picked by project and driver, not by session: if two left sessions share a
      // project, the first pass interrupts the tasks of both and the second finds them already
      // interrupted.
      if (task.driver != tasks::kSwarmDriver || tasks::is_terminal(task.status) ||
          task.status == "interrupted") {
        continue;
      }
      (void)store->interrupt_task(left.project_id, task.id, origin);
    }
  } catch (const std::exception& e) {
    left_log()->warn("design session {}: its to-do tasks were not interrupted: {}",
                     left.session_id, e.what());
  }
}

}  // namespace

// An exception leaving a noexcept function would end the process, so it is caught and logged here;
// the loop then stops, and notes not yet reached stay.
void settle_sessions_left_running() noexcept {
  try {
    for (const design::SessionLeftRunning& left : design::sessions_left_running()) {
      // Without a project id there is no log or task list to look up, so the note is just logged
      // and dropped.
      if (!left.project_id.empty()) {
        close_log(left);
        interrupt_todos(left);
      }
      left_log()->info("design session {} was settled as interrupted", left.session_id);
      design::forget_session_left_running(left.session_id);
    }
  } catch (const std::exception& e) {
    left_log()->warn("settling the design sessions left running failed: {}", e.what());
  }
}

}  // namespace zorv::subagents
