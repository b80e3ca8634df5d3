#pragma once
// Crash and I/O-failure sweeps over durable operations (test build only: needs the fail points
// of store/failpoint.hpp).
//
// Crash sweep: for N = 1, 2, 3 ... the harness runs `setup` in the test process, forks, and the
// child runs `operation` with a crash armed before its Nth durable step (every write, flush,
// rename, remove, folder creation and folder flush of the file store is one step). The child
// ends with _exit (or SIGKILL): no destructors, no flushing. The parent then runs `recover`
// (what start-up would do) and `check` (EXPECT_... on the files). The sweep ends with the first
// N that the operation finishes without reaching; that run is checked too, with completed set.
//
//   test::CrashSweep sweep;
//   sweep.setup = [&] { reset_files(); write_old_content(); };
//   sweep.operation = [&] { test::ok_or_throw(fsutil::save_with_backup(doc, next)); };
//   sweep.recover = [&](const test::CrashPoint&) { (void)fsutil::load_or_recover(doc, parse); };
//   sweep.check = [&](const test::CrashPoint& at) { EXPECT_TRUE(is_old_or_new(doc)); };
//   test::run_crash_sweep(sweep);   // answers the step count of a complete run
//
// run_crash_at_point does the same for one named point (ZORV_FAIL_POINT("name")).
//
// run_recovery_crash_sweep kills the recovery too: for every step N before which the operation
// can die (every `stride`th step: forks of a sanitized process are slow) and every `stride`th
// step M of the recovery that follows it (starting at a step that turns with N, so that every
// recovery step is killed somewhere in the sweep), the child runs `recover` and dies before its
// Mth step; the parent then runs `recover` and `check` as start-up would the next time.
// `recover` is required.
//
// Fault-then-crash sweep: a disk error first, then a crash. For every step k of a complete run
// (every `stride`th) and each errno in `errors`, the child's kth durable step fails with that
// errno and the child dies before a later step n: each of the kFaultCrashWindow steps after the
// fault, and when the fault ends the operation (it throws), every `stride`th step of the rest of
// what the failed run does (its roll-back and clean-up) and one past its end; when the operation
// carries on, only the window (crashes further on are the plain crash sweep's, and the sweep
// stays linear in the length of the operation instead of quadratic). How far a faulted run gets is measured in-process first,
// as is the step count of a complete run. The parent runs `recover` and `check` after every
// run, with fault_step and fault_error set; `completed` says the operation ended by itself.

// Fault sweep: in-process, for k = 1, 2, 3 ... and each errno in `errors` (ENOSPC, EIO), the kth
// durable step fails with that errno instead of acting (a write writes half its bytes first).
// `check` sees the failure the operation reported, so a test can demand that the error comes
// back and the old content stays.
//
// Rules for operations: keep the child single-threaded, and report failure by throwing (an
// AppError through ok_or_throw, or any std::exception); the parent records it as a test
// failure together with the step. Keep setup, recover and check in the parent.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store/failpoint.hpp"
#include "store/fsutil.hpp"

namespace zorv::test {

// Throws the error of a failed Status.
void ok_or_throw(const fsutil::Status& status);

struct CrashPoint {
  std::uint64_t step = 0;  // the child died before this durable step (0 for a named point)
  bool completed = false;  // the operation ran to its end
  std::string point;       // the named point, for run_crash_at_point
  std::uint64_t fault_step = 0;  // run_fault_crash_sweep: the step that failed first (0: none)
  int fault_error = 0;           // with this errno
};

struct CrashSweep {
  std::function<void()> setup;
  std::function<void()> operation;
  std::function<void(const CrashPoint&)> recover;  // optional
  std::function<void(const CrashPoint&)> check;
  failpoint::Kill kill = failpoint::Kill::Exit;
  std::uint64_t max_steps = 10000;
  // run_crash_sweep kills before steps 1, 1 + stride, 1 + 2 * stride ...: long operations sample
  // their kill points, since every point costs a fork of a sanitized process.
  std::uint64_t stride = 1;
  // A child still running after this long is killed and fails the test: a hung run must not
  // stop the whole test run.
  std::chrono::seconds child_limit{180};
  // One share of a long sweep, so that it can run as several tests (which the test shards deal
  // out apart): counted in the order the sweep reaches them from 0, the kill points of the
  // operation (run_crash_sweep, run_recovery_crash_sweep, each with all its recovery points) or
  // the faulted steps (run_fault_crash_sweep, each with all its kill points) whose number is
  // `part` modulo `parts`. The shares of one sweep together run every point the whole sweep
  // runs; each share also runs the complete run that ends the sweep.
  std::uint64_t part = 0;
  std::uint64_t parts = 1;
};

// Answers the number of durable steps of a complete run of the operation (with a stride, the
// last kill point that the operation ended before, less one); a share answers the same.
std::uint64_t run_crash_sweep(const CrashSweep& sweep);

// Answers the number of (N, M) runs; `operation_steps`, when given, gets the number of durable
// steps of the complete run of the operation that ended the sweep.
std::uint64_t run_recovery_crash_sweep(const CrashSweep& sweep, std::uint64_t stride = 1,
                                       std::uint64_t* operation_steps = nullptr);

inline constexpr std::uint64_t kFaultCrashWindow = 8;

// Answers the number of (k, n) runs.
std::uint64_t run_fault_crash_sweep(const CrashSweep& sweep, std::uint64_t stride = 1,
                                    std::vector<int> errors = {EIO});

// One run that dies at the hit-th reach of `point`. Answers false (with a test failure) when the
// operation finished without reaching it.
bool run_crash_at_point(const CrashSweep& sweep, std::string_view point, std::uint64_t hit = 1);

struct FaultPoint {
  std::uint64_t step = 0;  // the step that failed
  int error = 0;           // with this errno
  bool completed = false;  // the operation never reached the step: nothing was injected
};

struct FaultSweep {
  std::function<void()> setup;
  std::function<void()> operation;
  // `failure` is what the operation threw, or nothing when it succeeded.
  std::function<void(const FaultPoint&, const std::optional<AppError>& failure)> check;
  std::vector<int> errors{ENOSPC, EIO};
  std::uint64_t max_steps = 10000;
};

// Answers the number of durable steps of a complete run of the operation.
std::uint64_t run_fault_sweep(const FaultSweep& sweep);

}  // namespace zorv::test
