/*
 * Reports a design session's progress in two ways: "task" events for single agents, and a stored
 * to-do list with one step per page of the brief. The list is made once by open_swarm_todos, then
 * start_swarm_steps and finish_swarm_step move its steps on as agents begin and report. An agent
 * finds its step through the "role" param that swarm_todo_draft writes and step_id_for_role reads
 * back. Each store call returns a whole record, which replaces the caller's copy before it is
 * announced, so later checks in the same run see the new statuses.
 */
#include "subagents/session_todos.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "agent/page_scope.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"
#include "subagents/roles.hpp"
#include "tasks/task_store.hpp"

namespace zorv::subagents {
namespace {

constexpr std::size_t kTodoTitleChars = 80;
constexpr std::size_t kStepDetailChars = 160;
constexpr std::string_view kTaskUpsertEvent = "task-upsert";

// The logger is fetched on the first call and kept in a function-local static, whose
// initialisation C++ runs once even with several threads.
const std::shared_ptr<spdlog::logger>& todos_log() {
  static const auto l = log::logger("zorv_lib::subagents");
  return l;
}

// Ties a store call to the account generation and organisation the session runs under; the create,
// start and complete calls below each pass one.
tasks::task_store::TaskOrigin origin(std::uint64_t generation,
                                     const std::optional<std::string>& org_id) {
  return {generation, org_id};
}

// Sends the stored record to every window, but only while the account is still the one the
// session started under; the write is ended before the send so no window code runs inside it.
void announce(const shell::AppHandle& app, const tasks::TaskRecord& record,
              std::uint64_t generation) {
  {
    const auto write = account_boundary::begin_write(generation);
    // A refusal ends here quietly: the store already holds the change, and the windows are just
    // not told of it.
    if (!write) return;
  }
  // A failed conversion or send is swallowed because the callers have already stored the change
  // and must go on with the session.
  try {
    // Through the record's text: its keys keep the record's order on the wire.
    app.emit(kTaskUpsertEvent, json::parse_ordered_value_or_discarded(json::to_compact(record)));
  } catch (const std::exception&) {
  }
}

const tasks::TaskStepRecord* find_step(const tasks::TaskRecord& todo, std::string_view step_id) {
  const auto it = std::find_if(todo.steps.begin(), todo.steps.end(),
                               [&](const tasks::TaskStepRecord& s) { return s.id == step_id; });
  return it == todo.steps.end() ? nullptr : &*it;
}

// Lowercasing ASCII letters keeps the length, so comparing sizes first spares two string copies
// for most mismatches.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::to_ascii_lowercase(a) == text::to_ascii_lowercase(b);
}

}  // namespace

void emit_task_record(const shell::AppHandle& app, std::string_view project_id,
                      std::string_view session_id, TaskRecordSet& sent, const AgentSpec& agent,
                      std::string_view status, const TaskFields& fields,
                      std::uint64_t generation) {
  // The cap stops new agents, not new records: with 64 ids in the set, those 64 can still send
  // updates and their final record, while a 65th is refused on each try because it never enters
  // the set.
  if (!sent.contains(agent.id)) {
    if (sent.size() >= kMaxTaskRecords) {
      todos_log()->warn("design session: task record dropped: the {}-record cap is reached",
                        kMaxTaskRecords);
      return;
    }
    sent.insert(agent.id);
  }
  emit_event(app, project_id, session_id, ev_task(agent, status, fields), generation);
}

void mark_agent_running(const shell::AppHandle& app, std::string_view project_id,
                        std::string_view session_id, TaskRecordSet& sent, AgentRunState& state,
                        const std::optional<std::set<std::string>>& planned,
                        std::uint64_t generation) {
  // Read before the flag is set; later calls leave the start time and tool count unset in the
  // record they send.
  const bool first = !state.started;
  state.started = true;
  TaskFields fields;
  if (first) {
    fields.started_at = timefmt::now_rfc3339();
    fields.tool_calls = 0;
  }
  if (planned) {
    // Counting over the planned ids keeps the progress at or below its total: with a, b and c
    // planned and a, c and z created, it shows 2 of 3, and z is not counted.
    const auto written = std::count_if(planned->begin(), planned->end(), [&](const std::string& id) {
      return state.created.contains(id);
    });
    fields.progress = TaskProgress{static_cast<std::uint32_t>(written),
                                   static_cast<std::uint32_t>(planned->size())};
  } else {
    fields.progress = TaskProgress{state.tools_ok, std::nullopt};
  }
  emit_task_record(app, project_id, session_id, sent, state.spec, "running", fields, generation);
}

tasks::TaskStepDraft swarm_todo_draft(std::string_view page,
                                      std::span<const std::string_view> writable_pages) {
  struct Row {
    std::string_view title;
    std::string_view action;
    bool blocking;
  };
  // The row for a page none of the branches names: a general title, no action and no blocking.
  Row row{"Complete the requested work", "", false};
  if (page == "explore") {
    // When "board" is writable the explore step sends its finds there, otherwise it is a plain
    // search. Both forms are blocking, unlike the other rows.
    const bool to_board =
        std::find(writable_pages.begin(), writable_pages.end(), "board") != writable_pages.end();
    row = to_board ? Row{"Find references for the board", "explore_send_to_board", true}
                   : Row{"Search Explore", "explore_search", true};
  } else if (page == "planner") {
    row = {"Update the requested posts", "create_planned_post", false};
  } else if (page == "board") {
    row = {"Build the mood board", "organize_board", false};
  } else if (page == "looks") {
    row = {"Create the requested Look", "create_look", false};
  } else if (page == "brain") {
    row = {"Update the requested client information", "add_memory", false};
  } else if (page == "assets") {
    row = {"Prepare the requested assets", "upload_asset", false};
  } else if (page == "shotlist") {
    row = {"Create the requested shot list", "add_shots", false};
  }
  nlohmann::json params = nlohmann::json::object();
  // This key is the link between step and agent: step_id_for_role compares it with the agent's
  // pipeline role, so renaming it here alone would leave the steps unmatched.
  params["role"] = std::string(page);
  return tasks::TaskStepDraft{std::string(row.title), std::string(row.action),
                              types::FreeJson(std::move(params)), row.blocking};
}

std::optional<tasks::TaskRecord> open_swarm_todos(const shell::AppHandle& app,
                                                  std::string_view project_id,
                                                  std::string_view brief, std::uint64_t generation,
                                                  const std::optional<std::string>& org_id) {
  const agent::PageScope scope = agent::PageScope::for_request(brief);
  tasks::TaskPlanDraft draft;
  draft.title = summarize_text(brief, kTodoTitleChars);
  // Each page of the scope gets a step, in scope order; the writable pages are passed along to
  // shape the explore row, not to filter the list.
  for (std::string_view page : scope.pages) {
    draft.steps.push_back(swarm_todo_draft(page, scope.write_pages));
  }
  std::optional<tasks::TaskRecord> record;
  try {
    record = tasks::task_store::store()->create_task_from_draft(
        std::string(project_id), std::move(draft), std::string(tasks::kSwarmDriver),
        origin(generation, org_id));
  } catch (const std::exception& e) {
    todos_log()->warn("design session: could not create orchestrator todos: {}", e.what());
    return std::nullopt;
  }
  // The catch above returns, so the record is set here.
  announce(app, *record, generation);
  return record;
}

std::optional<std::string> step_id_for_role(const tasks::TaskRecord& todo, std::string_view role) {
  const std::string wanted = pipeline_role(role);
  // The first match wins, so agents whose roles map to the same page share one step.
  for (const tasks::TaskStepRecord& step : todo.steps) {
    const nlohmann::json& params = step.params.value();
    // Step params are free-form JSON, so a step without a string "role" is passed over; get_ref
    // would throw on another type.
    if (!params.is_object()) continue;
    const auto it = params.find("role");
    if (it == params.end() || !it->is_string()) continue;
    if (ascii_iequal(it->get_ref<const std::string&>(), wanted)) return step.id;
  }
  return std::nullopt;
}

void start_swarm_steps(const shell::AppHandle& app, std::string_view project_id,
                       std::optional<tasks::TaskRecord>& todo, std::span<const AgentSpec> agents,
                       std::uint64_t generation, const std::optional<std::string>& org_id) {
  if (!todo) return;
  for (const AgentSpec& agent : agents) {
    const std::optional<std::string> step_id = step_id_for_role(*todo, agent.role);
    if (!step_id) continue;
    const tasks::TaskStepRecord* step = find_step(*todo, *step_id);
    // When two agents of a wave share a page, the second finds the step already running in the
    // record the first one's start returned, and does not start it again.
    if (step && (step->status == "running" || step->status == "done" || step->status == "error")) {
      continue;
    }
    try {
      tasks::TaskRecord updated = tasks::task_store::store()->start_step(
          std::string(project_id), todo->id, *step_id, origin(generation, org_id));
      // Assigned after the store call has returned, so a throw leaves the session's copy as it
      // was.
      todo = std::move(updated);
    } catch (const std::exception& e) {
      todos_log()->warn("design session: start todo {}: {}", agent.id, e.what());
      // A step that cannot be started does not hold back the steps of the agents after it.
      continue;
    }
    announce(app, *todo, generation);
  }
}

void finish_swarm_step(const shell::AppHandle& app, std::string_view project_id,
                       std::optional<tasks::TaskRecord>& todo, const AgentSpec& agent,
                       const AgentReport& report, std::uint64_t generation,
                       const std::optional<std::string>& org_id) {
  if (!todo) return;
  const std::optional<std::string> step_id = step_id_for_role(*todo, agent.role);
  if (!step_id) return;
  // The first report to close a shared step decides its result; later reports for the same page
  // change nothing.
  if (const tasks::TaskStepRecord* step = find_step(*todo, *step_id);
      step && (step->status == "done" || step->status == "error")) {
    return;
  }
  // A "done" report needs some evidence to count: 0 writes with 3 successful tool calls passes,
  // while 0 and 0 closes the step as not ok.
  const bool ok = report.status == "done" && (report.writes != 0 || report.tools_ok != 0);
  std::string detail;
  // A summary of nothing but whitespace counts as missing and gets a fixed text instead.
  if (!text::trim(report.summary).empty()) {
    detail = summarize_text(report.summary, kStepDetailChars);
  } else {
    detail = ok ? "Done." : "No artifacts written.";
  }
  try {
    tasks::TaskRecord updated = tasks::task_store::store()->complete_step(
        std::string(project_id), todo->id, *step_id, ok, detail, std::nullopt,
        origin(generation, org_id));
    todo = std::move(updated);
  } catch (const std::exception& e) {
    todos_log()->warn("design session: complete todo {}: {}", agent.id, e.what());
    // Nothing was stored, so there is nothing to announce.
    return;
  }
  announce(app, *todo, generation);
}

}  // namespace zorv::subagents
