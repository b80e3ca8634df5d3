#pragma once
// The zorv-cron tools: the agent's scheduled jobs (create, list, get, fire log, patch, delete,
// run now) and the watches on a background job's output (add, list, remove). Each handler reads
// and checks its arguments, builds the scheduler's input record, calls one scheduler operation
// through the `CronOps` seam and shapes the answer, with the notes that steer the model away
// from polling.
//
// The seam is filled once at start-up with the scheduler's own operations; tests put recording
// fakes in its place. A member left empty makes its tool answer Config
// op_not_installed_text(tool) before any argument is read.
//
// Handlers run on the dispatcher's blocking pool under its account write; every operation takes
// the scheduler's own write and store lock. Argument errors are Client 400 texts that begin with
// a snake-case code; the scheduler's and resolve_project's errors pass through unchanged.
// Results are JSON objects with sorted keys; records travel whole in their value form.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cron/cron_inputs.hpp"
#include "cron/cron_store.hpp"
#include "cron/job_ops.hpp"
#include "cron/schedule.hpp"
#include "cron/watch_record.hpp"

namespace zorv::first_party_mcp::cron_tools {

// The scheduler operations the tools call, each throwing its AppError.
struct CronOps {
  std::function<cron::CreatedJob(const cron::CronJobInput&)> create_job;
  std::function<cron::CronJob(std::string_view id)> get_job;
  std::function<std::vector<cron::CronJobView>()> list_jobs;
  std::function<std::vector<cron::FireRecord>(std::string_view id,
                                              std::optional<std::uint64_t> limit)>
      job_runs;
  std::function<cron::CronJob(std::string_view id, const cron::CronPatchInput&)> patch_job;
  std::function<bool(std::string_view id)> delete_job;
  std::function<std::string(std::string_view id)> run_now;  // the new fire's id
  std::function<cron::WatchRecord(const cron::WatchAddInput&)> watch_add;
  std::function<std::vector<cron::WatchRecord>()> list_watches;
  std::function<std::size_t(const std::optional<std::string>& id,
                            const std::optional<std::string>& job_id)>
      watch_remove;
};

// Replaces the whole seam (an empty CronOps empties it). Any thread; a call already running
// keeps the operations it started with.
void set_cron_ops(CronOps ops);
// True when every member of the seam is set.
bool cron_ops_installed();
// "\"{tool}\" (zorv-cron): the scheduler's operation is not installed in this process. Nothing
// was executed or changed."
std::string op_not_installed_text(std::string_view tool);

// The "schedule" member of the tool arguments as a Schedule, unchecked (intervals, fields and
// instants are the scheduler's to check). Client 400 missing_schedule without the key;
// invalid_schedule with the reader's own description for any value that does not read, null
// included.
cron::Schedule parse_schedule(const nlohmann::json& args);

// {"deduped", "job", "note"}
nlohmann::json h_cron_create(const nlohmann::json& args);
// {"count", "jobs"}
nlohmann::json h_cron_list(const nlohmann::json& args);
// {"job"}
nlohmann::json h_cron_get(const nlohmann::json& args);
// {"count", "runs"}
nlohmann::json h_cron_runs(const nlohmann::json& args);
// {"job"}
nlohmann::json h_cron_patch(const nlohmann::json& args);
// {"deleted"}: false for an id that names no job.
nlohmann::json h_cron_delete(const nlohmann::json& args);
// {"fireId", "jobId", "note", "status": "started"}
nlohmann::json h_cron_run_now(const nlohmann::json& args);
// {"note", "watch"}
nlohmann::json h_watch_add(const nlohmann::json& args);
// {"count", "watches"}
nlohmann::json h_watch_list(const nlohmann::json& args);
// {"removed"}
nlohmann::json h_watch_remove(const nlohmann::json& args);

}  // namespace zorv::first_party_mcp::cron_tools
