#pragma once
// The sandbox worker: the body of `zorv --exec-sandbox-worker` (one job read from standard input,
// one result line written to standard output) and the run of one job in the ECMAScript engine
// with the `zorv` and `console` globals. The engine and everything that calls it live in the
// engine module (internal/engine_module.hpp), opened on the first job: only a worker loads it.
//
// Runaway computation: the engine has no loop-iteration counter, so the worker's own limit stands
// in for it: a watchdog thread asks the engine to stop once the host context's deadline has passed,
// and the interrupted run is reported as "timeout" (loops and regular-expression backtracking
// alike, before the parent's kill). The script_error of an iteration limit therefore never occurs
// here. The watchdog only requests the interrupt; the engine, the host functions and the host
// context stay on the calling thread.
//
// Threads: eval_job runs on the calling thread, which must not be evaluating another job; it may
// be called again afterwards on any thread.

#include <functional>

#include "exec_sandbox/job.hpp"

namespace zorv::exec_sandbox {

inline constexpr std::string_view kPrelude =
    "Math.random = () => zorv.random(); Date.now = () => 0;";

struct EvalHooks {
  // Called once the engine's context exists, before any script runs.
  std::function<void()> context_ready;
  // Off only in tests that watch the host functions' own deadline checks: without the watchdog a
  // script that never calls the host runs until it ends.
  bool stop_at_deadline = true;
};

// Runs the job's script and gives its outcome. The host context is installed for the run and the
// slot is empty again when this returns, whatever the outcome. Without the engine module the
// outcome is the script error "sandbox setup failed: " and the loader's reason.
Outcome eval_job(const Job& job, const EvalHooks& hooks = {});

// The worker process: 0 once the result line was written, 2 with a line on standard error when
// the job is unusable. Caps the process's address space while the job runs.
int worker_stdio();

}  // namespace zorv::exec_sandbox
