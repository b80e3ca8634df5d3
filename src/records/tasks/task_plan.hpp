#pragma once
// zorv::tasks task plans: the plan envelope of an assistant reply ("<task>", one JSON object,
// "</task>") read into a TaskPlanDraft, and the records a draft or a reply without a usable plan
// becomes. Pure apart from the clock and the random ids; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/task_records.hpp"
#include "tasks/task_rules.hpp"
#include "types/free_json.hpp"

namespace zorv::tasks {

// A plan envelope holds at most this many usable steps; later ones are not looked at.
inline constexpr std::size_t kMaxPlanSteps = 12;
inline constexpr std::string_view kUntitledTask = "Untitled task";
inline constexpr std::string_view kInvalidPlanTitle = "Invalid task plan";
inline constexpr std::string_view kInvalidPlanSummary = "The task plan contained no usable steps.";
// The driver of a design session's to-do task.
inline constexpr std::string_view kSwarmDriver = "swarm";

struct TaskStepDraft {
  std::string title;
  std::string action;
  types::FreeJson params;  // null when the plan gives none
  bool blocking = false;
};

struct TaskPlanDraft {
  std::string title;
  std::vector<TaskStepDraft> steps;
};

// The first envelope of `text`: only JSON white space between "<task>" and the object, any
// Unicode white space between the object and "</task>". The title is trimmed ("Untitled task"
// when blank); a step needs an object with non-blank "title" and "action" texts (kept trimmed),
// "params" is copied, "blocking" counts only as the JSON value true. None without a usable step.
// Never fails.
std::optional<TaskPlanDraft> parse_task_plan(std::string_view text);

// A new running task of `owner` with one pending step per draft, created and updated now.
TaskRecord mint_task_record(const TaskOwner& owner, TaskPlanDraft draft,
                            std::optional<std::string> source_message_id,
                            std::optional<std::string> source_thread_id, std::string driver);

// The dismissed "error" record kept for a turn whose reply carried no usable plan.
TaskRecord invalid_plan_record(const TaskOwner& owner, std::optional<std::string> source_message_id,
                               std::optional<std::string> source_thread_id);

}  // namespace zorv::tasks
