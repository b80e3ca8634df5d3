#pragma once
// zorv::tasks task records: a task plan of a project (TaskRecord) with its steps
// (TaskStepRecord), the answer of advancing a task (AdvanceDirective, written as an object tagged
// by `kind`: "run" with `task` and `step`, "done" with `task`, "stopped" with `task` and
// `reason`) and what the steps of one reply's task have executed (TaskSourceExecution).
//
// One JSON form for the task file, the command replies and the "task-upsert" event: camel-case
// keys in declaration order; `orgId`, `sourceMessageId`, `sourceThreadId`, `summary`, a step's
// `detail`, `startedAt`, `finishedAt` read missing or null as absent and are written as null;
// `projectCreatedAt` and `driver` read missing as "" (`driver` is left out when empty); the
// three flags read missing as false; a step's `params` (any JSON) reads missing as null,
// `blocking` as false; `undoSpec` reads null as absent and is left out when absent. A record
// that lacks a required key, repeats a key or holds a wrong type does not read. Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "types/action_undo_spec.hpp"
#include "types/free_json.hpp"

namespace zorv::tasks {

struct TaskStepRecord {
  std::string id;
  std::uint32_t n = 0;
  std::string title;
  std::string action;
  types::FreeJson params;
  bool blocking = false;
  std::string status;
  std::optional<std::string> detail;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<types::ActionUndoSpec> undo_spec;
  bool operator==(const TaskStepRecord&) const = default;
};

struct TaskRecord {
  std::string id;
  std::string project_id;
  std::optional<std::string> org_id;
  std::string project_created_at;
  std::string title;
  std::optional<std::string> source_message_id;
  std::optional<std::string> source_thread_id;
  std::string status;
  std::optional<std::string> summary;
  std::string created_at;
  std::string updated_at;
  std::vector<TaskStepRecord> steps;
  std::string driver;
  bool cancel_requested = false;
  bool dismissed = false;
  bool invalid_plan = false;
  bool operator==(const TaskRecord&) const = default;
};

struct AdvanceDirective {
  enum class Kind { Run, Done, Stopped };
  Kind kind = Kind::Run;
  TaskRecord task;
  std::optional<TaskStepRecord> step;  // Run only
  std::string reason;                  // Stopped only
  bool operator==(const AdvanceDirective&) const = default;
};

struct TaskSourceExecution {
  bool task_plan_valid = true;
  std::vector<std::string> execution_keys;
  bool operator==(const TaskSourceExecution&) const = default;
};

}  // namespace zorv::tasks

template <> struct zorv::json::Describe<zorv::tasks::TaskStepRecord> {
  using S = zorv::tasks::TaskStepRecord;
  static constexpr std::string_view name = "TaskStepRecord";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &S::id), field("n", &S::n), field("title", &S::title),
      field("action", &S::action), field("params", &S::params, Default()),
      field("blocking", &S::blocking, Default()), field("status", &S::status),
      field("detail", &S::detail, Default()), field("startedAt", &S::started_at, Default()),
      field("finishedAt", &S::finished_at, Default()),
      field("undoSpec", &S::undo_spec, Default(), OmitWhenAbsent()));
};

template <> struct zorv::json::Describe<zorv::tasks::TaskRecord> {
  using T = zorv::tasks::TaskRecord;
  static constexpr std::string_view name = "TaskRecord";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("projectId", &T::project_id),
      field("orgId", &T::org_id, Default()),
      field("projectCreatedAt", &T::project_created_at, Default()), field("title", &T::title),
      field("sourceMessageId", &T::source_message_id, Default()),
      field("sourceThreadId", &T::source_thread_id, Default()), field("status", &T::status),
      field("summary", &T::summary, Default()), field("createdAt", &T::created_at),
      field("updatedAt", &T::updated_at), field("steps", &T::steps),
      field("driver", &T::driver, Default(),
            OmitWhen([](const std::string& d) { return d.empty(); })),
      field("cancelRequested", &T::cancel_requested, Default()),
      field("dismissed", &T::dismissed, Default()),
      field("invalidPlan", &T::invalid_plan, Default()));
};

template <> struct zorv::json::Describe<zorv::tasks::TaskSourceExecution> {
  using X = zorv::tasks::TaskSourceExecution;
  static constexpr std::string_view name = "TaskSourceExecution";
  static constexpr auto fields = ::zorv::json::field_table(
      field("taskPlanValid", &X::task_plan_valid), field("executionKeys", &X::execution_keys));
};

template <> struct zorv::json::Describe<zorv::tasks::AdvanceDirective> {
  static void write_json(Writer& w, const zorv::tasks::AdvanceDirective& v);
};
