#pragma once
// The application's side of the sandbox: one script run for one project (run_execute) — the
// checks, the gathering of the board, looks and planned posts into a job, one worker process
// under hard limits, the reading of its output, and the returned board edits applied under the
// board write lock.
//
// Threads: any thread, concurrently; run_execute blocks the caller for the gathering, at most
// 2.5 s of worker time after the job was delivered, and the ops. Runs share nothing but
// board::board_write_lock(), held only around apply_ops.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "exec_sandbox/job.hpp"

namespace zorv::types {
struct Board;
}

namespace zorv::exec_sandbox::run_controller {

struct ExecOutcome {
  std::vector<std::string> logs;
  std::vector<std::string> applied;      // empty when had_ops is false
  std::vector<nlohmann::json> rejected;  // empty when had_ops is false
  nlohmann::json result;                 // the script's value, "ops" included
  bool had_ops = false;                  // "ops" was an array and apply_ops ran on it
};

// A failure of the run, apart from the worker's own report (an Outcome).
struct RunTimeout {};
struct WorkerError {
  std::string detail;
};
struct ProtocolError {
  std::string detail;
};

// The worker's standard output read as a report, or the protocol error that explains why not.
std::variant<Outcome, ProtocolError> parse_worker_stdout(std::string_view bytes);

using RunResult = std::variant<Outcome, RunTimeout, WorkerError, ProtocolError>;
// Runs one worker process over `job_text` (the compact job) in a fresh temporary folder that is
// gone when this returns. A token that ends with Cancelled kills the worker at once and throws
// Cancelled; nothing of the worker outlives the call.
RunResult run_worker_process(const std::string& job_text, const CancelToken& cancel = {});

// The AppError of a failed run (statuses and texts of the failure table); nullopt for a success.
std::optional<AppError> failure_of(const RunResult& run);

// One script run. Errors: the rejected-request AppError of the failure table; Cancelled is
// thrown when `cancel` is cancelled, and nothing is applied then.
[[nodiscard]] std::expected<ExecOutcome, AppError> run_execute(std::string_view project_id,
                                                               const std::string& script,
                                                               const CancelToken& cancel = {});

// The board snapshot of a job: "fileId", "items", "edges", "groups", "version", "updatedAt".
nlohmann::json board_snapshot(std::string_view project_id, const types::Board& board);

// ---- test hooks
// The program started as the worker instead of the running executable (nullopt: the default).
void set_worker_program_for_tests(std::optional<std::string> program);
// Worker processes started so far by this process.
std::uint64_t worker_starts();

}  // namespace zorv::exec_sandbox::run_controller
