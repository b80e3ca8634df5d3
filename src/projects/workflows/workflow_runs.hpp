#pragma once
// zorv::workflows run history: the newest 100 runs of a project's board node graph, oldest first,
// kept whole in "workflow-runs.json" of the project folder (pretty, with backups). Each append is
// announced as "zorv://workflow-run" {projectId, run} once the file is written.
//
// One process-wide lock serialises every project's read-change-write, so two racing appends both
// land. Callers hold an account write around append_run. Any thread may call these; failures
// throw AppError.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace zorv::workflows {

inline constexpr std::string_view kRunsFile = "workflow-runs.json";
inline constexpr std::string_view kRunEvent = "zorv://workflow-run";
inline constexpr std::size_t kMaxRuns = 100;
// The largest pretty-printed run stored; far above any real graph's outcomes.
inline constexpr std::size_t kMaxRunBytes = std::size_t{4} << 20;

// One planned node's outcome: status "ok", "error" or "skipped".
struct RunNodeOutcome {
  std::string node_id;
  std::optional<std::string> label;
  std::optional<std::string> kind;
  std::string status;
  std::optional<std::string> error;
  bool operator==(const RunNodeOutcome&) const = default;
};

struct WorkflowRun {
  std::string id;
  std::string kind;  // "template" or "ad_hoc"
  std::optional<std::string> workflow_id;
  std::optional<std::string> workflow_name;
  std::optional<std::string> target_node_id;
  std::string trigger;  // "user" or "agent"
  std::optional<std::string> agent_name;
  std::string started_at;
  std::string finished_at;
  std::uint64_t duration_ms = 0;
  std::string status;  // "ok", "error" or "cancelled"
  std::optional<std::string> error;
  std::vector<RunNodeOutcome> nodes;
  bool operator==(const WorkflowRun&) const = default;

  // A new "ad_hoc" run with a new 8-character id, status "ok", no nodes and no optional keys.
  static WorkflowRun make(std::string trigger, std::string started_at, std::string finished_at,
                          std::uint64_t duration_ms);
};

struct RunStore {
  std::vector<WorkflowRun> runs;
};

// Reading rules: required keys present with the right type, a null optional key absent, other
// keys ignored. Any break is a Json error naming the key.
std::expected<RunNodeOutcome, AppError> outcome_from_json(const nlohmann::json& value);
std::expected<WorkflowRun, AppError> run_from_json(const nlohmann::json& value);
// Keys in record order, absent optional keys left out.
nlohmann::ordered_json to_json(const RunNodeOutcome& outcome);
nlohmann::ordered_json to_json(const WorkflowRun& run);

// Sends one event to every window; called after the file is written.
using EmitRun = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

RunStore load_store(std::string_view project_id);
// Appends the run (the oldest dropped past kMaxRuns) and then emits kRunEvent. A run over
// kMaxRunBytes is Client 413 and writes nothing; a failed write emits nothing.
void append_run(std::string_view project_id, WorkflowRun run, const EmitRun& emit);
// Newest first, at most `limit` when given.
std::vector<WorkflowRun> list_runs(std::string_view project_id, std::optional<std::uint64_t> limit);

}  // namespace zorv::workflows
