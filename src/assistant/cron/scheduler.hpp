#pragma once
// The scheduler: settles the fires an earlier run left pending, then ticks every 2 seconds
// (counted from the end of the previous tick, the first at once) on the runtime's timers; each
// tick fires every due job that has no fire in flight. A fire is one unattended agent turn on the
// runtime's worker pool: registered with its pending mark saved, announced ("fire-started"),
// run under the fire limit, marked finished in its output, then, under an account write of the
// generation it started with, its report posted into the job's thread and its outcome recorded,
// and announced ("job-auto-disabled" when the failure limit struck, then "fire-finished").
//
// A job stays out of the tick from its fire's start until that fire's finishing step is over,
// and for the rest of the process when its outcome could not be recorded (its pending fire is
// settled at the next start): a job whose due time was not moved on is not fired again and again.
// At shutdown every running fire is stopped and ends without delivering or recording; the next
// start records it as interrupted.
//
// Threads: any. Locks: an account write, then store_lock, then the registry of fires, then an
// output; the scheduler's own set of unsettled jobs is taken before the registry (a job's check
// and mark are one step) and never while store_lock is held.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "cron/cron_store.hpp"
#include "cron/unattended_turn.hpp"

namespace zorv::runtime {
class Runtime;
}

namespace zorv::cron {

inline constexpr std::chrono::seconds kTickPeriod{2};

// Once per process (later calls return at once): settles the pending fires, then starts the tick
// on `rt`'s timers and runs fires on its worker pool, each turn on an Orchestrator that
// `orchestrators` makes (none: plain_fire_orchestrator). `rt` must outlive the scheduler's work.
void start(runtime::Runtime& rt, FireOrchestrators orchestrators = {});

// One tick at `now`: nothing while an account transition runs; else each due job, in store
// order, that has no fire in flight gets a fire, then the active watches are scanned at `now`
// (scan_active_watches). Never fails.
void tick_once(SystemTime now);

// Starts a fire of `job` (a copy) and returns its fire id ("fire-" and 8 hex digits) at once; the
// fire runs on the worker pool. Never fails: a pending mark that cannot be saved is a warning.
std::string fire_job(const CronJob& job, bool manual);

// A manual fire, under an account write held until the fire is spawned. Errors: the account
// boundary's refusal, cron_not_found (404), 409 `already_running: job "{name}" has a fire in
// flight.`, and a config error when the scheduler was not started in this process.
std::string run_now(std::string_view job_id);

// Posts "[Cron: {name}]", two line feeds and the trimmed answer into the job's thread, with the
// turn's model and tool outcomes. False (a warning) when posting fails.
bool deliver_fire_result(const CronJob& job, const FireTurn& turn);

// True from a fire's start until its finishing step is over; for good when its outcome could not
// be recorded.
bool job_unsettled(std::string_view job_id);

// ---- for tests

// The Orchestrators of the fires that follow (start() sets them).
void set_fire_orchestrators(FireOrchestrators orchestrators);
// The turn a fire runs (run_agent_turn by default); empty restores it.
using FireTurnRunner = std::function<std::expected<FireTurn, AppError>(
    const CronJob& job, std::string_view fire_id, std::string_view preamble,
    std::shared_ptr<agent::FireOutput> output, std::shared_ptr<std::atomic<bool>> stop)>;
void set_fire_turn_runner_for_testing(FireTurnRunner runner);
// Fires run on `rt` without start()'s settling and ticks.
void attach_runtime_for_testing(runtime::Runtime* rt);
// Forgets start(), the runtime and the unsettled jobs (the runtime's shutdown ends its tick).
void reset_scheduler_for_testing();

}  // namespace zorv::cron
