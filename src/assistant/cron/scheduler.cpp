/*
 * Starts due and manually requested jobs as agent turns on the worker pool and records how each
 * ended. A tick or run_now claims a job, then launch saves a pending mark, registers and announces
 * the fire and hands it to a worker. The worker runs the turn, posts its text, records the outcome
 * and lifts the claim. Runtime, runner and claims sit in one state guarded by its mutex. At start,
 * marks left by an earlier run are settled before the timer begins.
 */
#include "cron/scheduler.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "agent/scheduled_turn.hpp"
#include "chat/thread_records.hpp"
#include "chat_sync/posting.hpp"
#include "core/cancel.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "cron/fire_registry.hpp"
#include "cron/job_ops.hpp"
#include "cron/watches.hpp"
#include "platform/runtime.hpp"
#include "store/account_boundary.hpp"
#include "store/failpoint.hpp"
#include "sync/config.hpp"

namespace zorv::cron {

namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& sched_log() {
  static const auto l = log::logger("zorv_lib::cron");
  return l;
}

struct SchedulerState {
  std::atomic<bool> started{false};
  std::mutex mu;
  // Not owned. Null until start or a test attaches one, and without it run_now refuses.
  runtime::Runtime* rt = nullptr;
  // When set, it replaces the orchestrator path for fires launched from then on.
  FireTurnRunner runner;
  FireOrchestrators orchestrators;
  // Jobs whose fire has not finished its finishing step (or could not record its outcome).
  std::multiset<std::string, std::less<>> unsettled;
};

SchedulerState& state() {
  static SchedulerState s;
  return s;
}

// Rounding down keeps the nanoseconds from going negative before 1970: half a second before the
// epoch becomes -1 s and 500000000 ns.
timefmt::WideInstant wide_instant(SystemTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return timefmt::WideInstant{
      secs.time_since_epoch().count(),
      static_cast<std::int32_t>(std::chrono::nanoseconds(t - secs).count())};
}

// Erases one entry, not all with this id: fire_job can add a second mark for a job already marked,
// and that one must last until its own fire settles.
void settle(const std::string& job_id) {
  SchedulerState& s = state();
  std::lock_guard lock(s.mu);
  if (auto it = s.unsettled.find(job_id); it != s.unsettled.end()) s.unsettled.erase(it);
}

// Marks the job unsettled for a new fire unless one is in flight or unsettled: the check and the
// mark are one step, so that a tick and manual runs racing on one job start one fire.
bool claim(const std::string& job_id) {
  SchedulerState& s = state();
  std::lock_guard lock(s.mu);
  if (s.unsettled.find(job_id) != s.unsettled.end() || job_in_flight(job_id)) return false;
  // Whoever claims owes a settle, which comes at the end of run_fire, or in launch when no worker
  // takes the fire.
  s.unsettled.insert(job_id);
  return true;
}

// What the worker needs, copied at launch, so later edits to the stored job do not reach a running
// fire. `output` and `stop` are shared with the handle in the fire registry.
struct Fire {
  CronJob job;
  std::string fire_id;
  SystemTime fired_at;
  bool manual = false;
  // The account generation at launch. The outcome is written only if it is still accepted when the
  // turn ends.
  std::uint64_t generation = 0;
  std::shared_ptr<agent::FireOutput> output;
  std::shared_ptr<std::atomic<bool>> stop;
  CancelToken shutdown;
  FireTurnRunner runner;
};

void run_fire(const Fire& fire) {
  const std::string preamble = agent::build_fire_preamble(
      agent::FireJob{fire.job.id, fire.job.name, fire.job.humanized, fire.job.prompt,
                     fire.job.scope_id},
      fire.fire_id, fire.fired_at);
  // A placeholder: the runner's answer or one of the handlers below replaces it.
  std::expected<FireTurn, AppError> result = std::unexpected(AppError::config("no turn ran"));
  ZORV_FAIL_POINT("cron.fire_running");
  {
    // The process is ending: the turn stops as a user's stop does.
    const auto stop_at_shutdown = fire.shutdown.on_cancel([stop = fire.stop] {
      if (stop) stop->store(true);
    });
    // An AppError or standard exception becomes a failed result, so the steps after the turn still
    // run and the failure is recorded like any other.
    try {
      result = fire.runner(fire.job, fire.fire_id, preamble, fire.output, fire.stop);
    } catch (const AppError& e) {
      result = std::unexpected(e);
    } catch (const std::exception& e) {
      result = std::unexpected(AppError::config(e.what()));
    }
  }
  // Read before posting and saving, so their time does not count as part of the fire.
  const SystemTime finished_at = clock().now_utc();
  const std::optional<std::string> error =
      result ? std::nullopt : std::optional(result.error().message());
  fire.output->finish(result ? std::string("ok") : "error: " + *error);

  // Checked before posting and recording, so a turn cut short is not taken for a finished one even
  // if the runner returned text. The claim stays and no fire-finished event is sent.
  if (fire.shutdown.is_cancelled()) {
    // Its pending mark stays: the next start records it as interrupted.
    sched_log()->info("cron: fire {} ended by shutdown; the next start records it", fire.fire_id);
    return;
  }
  // Stays true when the account has changed: there is nothing left to record, so the claim can go.
  bool settled = true;
  bool delivered = false;
  // Opened with the generation from launch, not the current one, so a result is not written into
  // an account switched to during the turn.
  auto write = account_boundary::begin_write(fire.generation);
  if (!write) {
    sched_log()->warn(
        "cron: fire {} finished under a stale account generation \u2014 outcome and delivery "
        "dropped",
        fire.fire_id);
  } else {
    // Posted before recording because the outcome carries `delivered`. A reply of white space
    // alone is not posted, and a failed post leaves the fire's `ok` true.
    if (result && !text::trim(result->text).empty()) delivered = deliver_fire_result(fire.job, *result);
    const FireOutcome outcome{.fire_id = fire.fire_id,
                              .error = error,
                              .fired_at = wide_instant(fire.fired_at),
                              .finished_at = wide_instant(finished_at),
                              .ok = result.has_value(),
                              .delivered = delivered,
                              .manual = fire.manual};
    auto recorded = record_outcome_in(store_path(), fire.job.id, outcome);
    if (!recorded) {
      // The store still shows the job as it was before this outcome. Keeping the claim stops later
      // ticks from starting it again on that old state.
      settled = false;
      sched_log()->warn("cron: could not record fire outcome for {}: {}", fire.job.id,
                        recorded.error().message());
    } else if (*recorded && !(*recorded)->enabled &&
               (*recorded)->consecutive_failures >= agent::kAutoDisableFailures) {
      // Not sent when the job was deleted during the turn. A one-shot job is disabled by its own
      // fire too, so the failure count is checked as well.
      sync::emit_app(kCronEvent, nlohmann::json{{"kind", "job-auto-disabled"},
                                                {"jobId", fire.job.id},
                                                {"fireId", fire.fire_id},
                                                {"ts", timefmt::rfc3339(finished_at)}});
    }
  }
  // Sent even when the outcome was dropped or could not be saved, so listeners see the end of the
  // fire they saw start.
  sync::emit_app(kCronEvent, nlohmann::json{{"kind", "fire-finished"},
                                            {"jobId", fire.job.id},
                                            {"fireId", fire.fire_id},
                                            {"outcome", result ? "ok" : "error"},
                                            {"detail", error ? nlohmann::json(*error) : nullptr},
                                            {"delivered", delivered},
                                            {"ts", timefmt::rfc3339(finished_at)}});
  // Held over posting, recording and the events, and released before the claim is lifted, so a new
  // fire of this job starts after this one's write is over.
  if (write) write->release();
  if (settled) settle(fire.job.id);
}

}  // namespace

// Can outlast the turn: it is true until the outcome has been handled, and stays true when saving
// it failed.
bool job_unsettled(std::string_view job_id) {
  SchedulerState& s = state();
  std::lock_guard lock(s.mu);
  return s.unsettled.find(job_id) != s.unsettled.end();
}

namespace {

// Returns once the fire is handed over, without waiting for the turn. `claimed` tells whether the
// caller already holds the job's mark; if not, one is added below without a check.
std::string launch(const CronJob& job, bool manual, bool claimed) {
  const std::string fire_id = "fire-" + ids::uuid_v4().substr(0, 8);
  const SystemTime now = clock().now_utc();
  {
    // The store is loaded again because `job` may be an older copy, and saving the whole file from
    // old data would undo changes made since. If the job is gone, nothing is saved and no warning
    // is logged.
    std::lock_guard lock(store_lock());
    const fs::path path = store_path();
    auto loaded = load_store(path);
    fsutil::Status marked;
    if (!loaded) {
      marked = std::unexpected(std::move(loaded.error()));
    } else {
      for (CronJob& j : loaded->jobs) {
        if (j.id != job.id) continue;
        // Saved before the turn starts, so that a process ending in the middle leaves a trace for
        // the next start to record.
        j.pending_fire = PendingFire{fire_id, timefmt::rfc3339(now), manual};
        marked = write_store(path, *loaded);
        break;
      }
    }
    // The fire goes on without its mark; what is lost is the record should the process end during
    // the turn.
    if (!marked)
      sched_log()->warn("cron: could not mark fire started for {}: {}", job.id,
                        marked.error().message());
  }
  auto fire = std::make_shared<Fire>(Fire{.job = job,
                                          .fire_id = fire_id,
                                          .fired_at = now,
                                          .manual = manual,
                                          .generation = account_boundary::generation(),
                                          .output = std::make_shared<agent::FireOutput>(),
                                          .stop = std::make_shared<std::atomic<bool>>(false)});
  runtime::Runtime* rt = nullptr;
  {
    SchedulerState& s = state();
    std::lock_guard lock(s.mu);
    if (!claimed) s.unsettled.insert(job.id);
    rt = s.rt;
    if (s.runner) {
      fire->runner = s.runner;
    } else {
      // The factory is copied, so replacing it later does not affect this fire. It is called on
      // the worker, outside the state's mutex, and an empty one means the plain orchestrator.
      fire->runner = [make = s.orchestrators](const CronJob& j, std::string_view id,
                                              std::string_view preamble,
                                              std::shared_ptr<agent::FireOutput> output,
                                              std::shared_ptr<std::atomic<bool>> stop) {
        const auto orchestrator = make ? make() : plain_fire_orchestrator();
        return run_agent_turn(*orchestrator, j, id, preamble, std::move(output), std::move(stop));
      };
    }
  }
  if (rt) fire->shutdown = rt->shutdown_token();
  // Registered and announced before the worker gets the fire. A quick turn could otherwise send
  // fire-finished ahead of fire-started.
  register_fire(fire_id, std::make_shared<FireHandle>(FireHandle{
                             job.id, job.scope_id, job.thread_id, fire->output, fire->stop}));
  sync::emit_app(kCronEvent, nlohmann::json{{"kind", "fire-started"},
                                            {"jobId", job.id},
                                            {"fireId", fire_id},
                                            {"ts", timefmt::rfc3339(now)}});
  // The lambda's shared pointer keeps the fire alive after this function returns.
  const bool spawned = rt && rt->workers().spawn([fire] { run_fire(*fire); }, runtime::TaskKind::Long);
  if (!spawned) {
    // No pool takes it (the process is ending): the fire ends at once, its pending mark kept.
    fire->output->finish("error: the scheduler is not running");
    settle(job.id);
  }
  return fire_id;
}

}  // namespace

// Makes no claim, so unlike run_now it does not refuse a job that already has a fire.
std::string fire_job(const CronJob& job, bool manual) { return launch(job, manual, false); }

// The account write is held until the launch returns, so the job read and the generation stored in
// the fire belong to one account.
std::string run_now(std::string_view job_id) {
  auto write = account_boundary::begin_current_write();
  if (!write) throw std::move(write.error());
  const CronJob job = get_job_in(store_path(), job_id);
  {
    SchedulerState& s = state();
    std::lock_guard lock(s.mu);
    // Checked before claiming: throwing afterwards would leave a mark that no fire lifts.
    if (!s.rt) throw AppError::config("cron: the scheduler is not running in this process");
  }
  if (!claim(job.id))
    throw AppError::client(
        409, fmt::format("already_running: job \"{}\" has a fire in flight.", job.name));
  return launch(job, true, true);
}

void tick_once(SystemTime now) {
  if (!account_boundary::begin_current_write()) return;
  const fs::path path = store_path();
  std::vector<CronJob> due;
  std::vector<WatchRecord> watches;
  {
    // One read serves the due jobs and the watch scan: the scan finds each watch again by id
    // before it changes it, so the fires started in between change nothing it relies on.
    std::lock_guard lock(store_lock());
    auto loaded = load_store(path);
    if (!loaded) return;
    // Copied, because due_jobs points into the loaded store, which is gone after this block.
    for (const CronJob* job : due_jobs(*loaded, wide_instant(now))) due.push_back(*job);
    watches = active_watches(*loaded);
  }
  // Runs with store_lock released, since launch takes it itself for every job.
  for (const CronJob& job : due) {
    // A job that is still busy is passed over; no second fire is queued for it.
    if (claim(job.id)) (void)launch(job, false, true);
  }
  scan_active_watches(path, now, watches);
}

void start(runtime::Runtime& rt, FireOrchestrators orchestrators) {
  SchedulerState& s = state();
  // Later calls do nothing, so a second timer is not started.
  if (s.started.exchange(true)) return;
  {
    std::lock_guard lock(s.mu);
    s.rt = &rt;
    s.orchestrators = std::move(orchestrators);
  }
  // Has to come before the first tick, whose launches write new pending marks that would be taken
  // for leftovers and recorded as interrupted.
  reconcile_interrupted_fires_in(store_path());
  rt.timers()
      .every(kTickPeriod, rt.workers(), [] { tick_once(clock().now_utc()); },
             std::chrono::nanoseconds(0))
      .detach();
}

// Reports failure through its result and the log instead of throwing, so run_fire can still record
// the outcome.
bool deliver_fire_result(const CronJob& job, const FireTurn& turn) {
  chat::ChatPost post;
  post.project_id = job.scope_id;
  post.thread_id = job.thread_id;
  post.role = "assistant";
  post.content = fmt::format("[Cron: {}]\n\n{}", job.name, text::trim(turn.text));
  post.model = turn.model;
  post.tool_outcomes = turn.tool_outcomes;
  try {
    (void)chat_sync::post_message(post);
    return true;
  } catch (const AppError& e) {
    sched_log()->warn("cron: could not deliver fire result for {}: {}", job.id, e.message());
  } catch (const std::exception& e) {
    sched_log()->warn("cron: could not deliver fire result for {}: {}", job.id, e.what());
  }
  return false;
}

void set_fire_orchestrators(FireOrchestrators orchestrators) {
  SchedulerState& s = state();
  std::lock_guard lock(s.mu);
  s.orchestrators = std::move(orchestrators);
}

// An empty runner brings back the orchestrator path.
void set_fire_turn_runner_for_testing(FireTurnRunner runner) {
  SchedulerState& s = state();
  std::lock_guard lock(s.mu);
  s.runner = std::move(runner);
}

// Lets a test launch fires without start, and so without the timer or the settling of old marks.
void attach_runtime_for_testing(runtime::Runtime* rt) {
  SchedulerState& s = state();
  std::lock_guard lock(s.mu);
  s.rt = rt;
}

// The test runner is left as it is; clear it through its own setter.
void reset_scheduler_for_testing() {
  SchedulerState& s = state();
  std::lock_guard lock(s.mu);
  s.started = false;
  s.rt = nullptr;
  s.orchestrators = nullptr;
  s.unsettled.clear();
}

}  // namespace zorv::cron
