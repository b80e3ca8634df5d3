#include "support/crash_harness.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>

#include <gtest/gtest.h>

#include "store/internal/owed_flush.hpp"
#include "support/quiet_fork.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define ZORV_PURGE_BEFORE_FORK 1
#endif
#endif

namespace zorv::test {

namespace {

constexpr int kCompletedStatus = 0;
constexpr int kThrewStatus = 87;

enum class Ending { Completed, Crashed, Failed };

struct ChildResult {
  Ending ending = Ending::Failed;
  std::string detail;
  std::uint64_t steps = 0;  // Completed: the durable steps the child took
};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Forks; the child arms the crash with `arm`, runs `body` and _exits.
ChildResult run_child(const CrashSweep& sweep, const std::function<void()>& arm,
                      const std::function<void()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {Ending::Failed, "pipe failed"};
#ifdef ZORV_PURGE_BEFORE_FORK
  // The address sanitizer keeps freed memory in its quarantine (up to 256 MB): every page of it
  // is copied into the child's page tables, written copy-on-write and torn down at its exit.
  // Handing it back first makes a sweep's fork and exit cheap.
  __sanitizer_purge_allocator();
#endif
  const pid_t pid = quiet_fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return {Ending::Failed, "fork failed"};
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    failpoint::disarm();
    failpoint::reset_steps();
    fsutil::internal::forget_owed_flushes_for_testing();
    arm();
    try {
      body();
    } catch (const std::exception& e) {
      write_all(pipe_fds[1], e.what());
      ::_exit(kThrewStatus);
    } catch (...) {
      write_all(pipe_fds[1], "unknown exception");
      ::_exit(kThrewStatus);
    }
    write_all(pipe_fds[1], std::to_string(failpoint::steps_taken()));
    ::_exit(kCompletedStatus);
  }
  ::close(pipe_fds[1]);
  // The child's report comes through the pipe; its end comes with the child's exit. A child that
  // hangs (a deadlock after a kill point, a peer that never answers) is killed after a limit, so
  // one hung run fails its test instead of stopping the whole run. The exit is also watched while
  // reading: a process the child started may still hold the pipe open.
  const auto deadline = std::chrono::steady_clock::now() + sweep.child_limit;
  std::string message;
  char buf[512];
  int status = 0;
  bool open = true;
  // Reads what the pipe holds within `wait_ms`; false once nothing came in that time.
  const auto read_some = [&](int wait_ms) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      message.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      open = false;
    }
    return true;
  };
  for (;;) {
    if (open) (void)read_some(100);
    const pid_t w = ::waitpid(pid, &status, open ? WNOHANG : 0);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      ::close(pipe_fds[0]);
      return {Ending::Failed, "waitpid failed"};
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ::close(pipe_fds[0]);
      return {Ending::Failed, "child still running after " + std::to_string(sweep.child_limit.count()) +
                                  " s: killed"};
    }
  }
  // What the child wrote just before it ended may still be in the pipe.
  while (open && read_some(0)) {
  }
  ::close(pipe_fds[0]);
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case kCompletedStatus: return {Ending::Completed, {}, std::strtoull(message.c_str(), nullptr, 10)};
      case failpoint::kCrashExitStatus: return {Ending::Crashed, {}};
      case kThrewStatus: return {Ending::Failed, "operation failed: " + message};
      default: return {Ending::Failed, "child exited with " + std::to_string(WEXITSTATUS(status))};
    }
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && sweep.kill == failpoint::Kill::Signal)
    return {Ending::Crashed, {}};
  if (WIFSIGNALED(status)) return {Ending::Failed, "child killed by signal " + std::to_string(WTERMSIG(status))};
  return {Ending::Failed, "child ended oddly"};
}

// Records how many kill points a sweep ran as a property of the running test (shown in the XML
// report: --gtest_output=xml).
void record_kill_points(const char* sweep, std::uint64_t runs) {
  static int sequence = 0;
  if (!::testing::UnitTest::GetInstance()->current_test_info()) return;
  ::testing::Test::RecordProperty(std::string(sweep) + "_" + std::to_string(++sequence),
                                  std::to_string(runs));
}

// Whether the index-th kill point of a sweep (counted from 0 in the order the sweep reaches
// them) is in this run's share.
bool in_part(const CrashSweep& sweep, std::uint64_t index) {
  return sweep.parts <= 1 || index % sweep.parts == sweep.part % sweep.parts;
}

// The first of the kill points 1, 1 + stride, ... that a run of `steps` durable steps ends before.
std::uint64_t first_kill_point_past(std::uint64_t steps, std::uint64_t stride) {
  return steps == 0 ? 1 : 1 + ((steps - 1) / stride + 1) * stride;
}

void after(const CrashSweep& sweep, const CrashPoint& at) {
  if (sweep.recover) sweep.recover(at);
  if (sweep.check) sweep.check(at);
}

}  // namespace

void ok_or_throw(const fsutil::Status& status) {
  if (!status) throw status.error();
}

std::uint64_t run_crash_sweep(const CrashSweep& sweep) {
  std::uint64_t runs = 0;
  const std::uint64_t stride = std::max<std::uint64_t>(sweep.stride, 1);
  std::uint64_t index = 0;
  for (std::uint64_t n = 1; n <= sweep.max_steps; n += stride, ++index) {
    if (!in_part(sweep, index)) continue;
    SCOPED_TRACE("crash before durable step " + std::to_string(n));
    if (sweep.setup) sweep.setup();
    ChildResult r =
        run_child(sweep, [&] { failpoint::arm_crash_at_step(n, sweep.kill); }, sweep.operation);
    if (r.ending == Ending::Failed) {
      ADD_FAILURE() << r.detail;
      return n - 1;
    }
    const bool completed = r.ending == Ending::Completed;
    after(sweep, CrashPoint{n, completed, {}});
    if (completed) {
      record_kill_points("crash_sweep", runs);
      // A share may end past the first kill point the operation finishes before: the whole
      // sweep's answer comes from the steps the complete run took.
      return sweep.parts > 1 ? first_kill_point_past(r.steps, stride) - 1 : n - 1;
    }
    ++runs;
  }
  ADD_FAILURE() << "the operation did not finish within " << sweep.max_steps << " steps";
  return sweep.max_steps;
}

std::uint64_t run_recovery_crash_sweep(const CrashSweep& sweep, std::uint64_t stride,
                                       std::uint64_t* operation_steps) {
  stride = std::max<std::uint64_t>(stride, 1);
  std::uint64_t runs = 0;
  std::uint64_t index = 0;
  std::uint64_t steps = 0;
  for (std::uint64_t n = 1; n <= sweep.max_steps; n += stride, ++index) {
    if (!in_part(sweep, index)) continue;
    // The operation dies before step n (or completes, which ends the sweep).
    const auto crash_operation = [&]() -> std::optional<bool> {
      if (sweep.setup) sweep.setup();
      ChildResult r =
          run_child(sweep, [&] { failpoint::arm_crash_at_step(n, sweep.kill); }, sweep.operation);
      if (r.ending == Ending::Failed) {
        ADD_FAILURE() << "operation crash before step " << n << ": " << r.detail;
        return std::nullopt;
      }
      if (r.ending == Ending::Completed) steps = r.steps;
      return r.ending == Ending::Completed;
    };
    const std::optional<bool> completed = crash_operation();
    if (!completed) return runs;
    if (*completed) {
      record_kill_points("recovery_crash_sweep", runs);
      if (operation_steps) *operation_steps = steps;
      return runs;
    }
    // Recovery steps m = first, first + stride, ...: the first one turns with n, so that the
    // sweep as a whole still kills the recovery at every step.
    const std::uint64_t first = 1 + (n - 1) / stride % stride;
    for (std::uint64_t m = first; m <= sweep.max_steps; m += stride) {
      SCOPED_TRACE("operation crashed before step " + std::to_string(n) +
                   ", recovery before step " + std::to_string(m));
      if (m > first && !crash_operation().has_value()) return runs;
      const CrashPoint at{n, false, {}};
      ChildResult r = run_child(sweep, [&] { failpoint::arm_crash_at_step(m, sweep.kill); },
                                [&] { sweep.recover(at); });
      if (r.ending == Ending::Failed) {
        ADD_FAILURE() << r.detail;
        return runs;
      }
      ++runs;
      after(sweep, at);
      if (r.ending == Ending::Completed) break;
    }
  }
  ADD_FAILURE() << "the operation did not finish within " << sweep.max_steps << " steps";
  return runs;
}

std::uint64_t run_fault_crash_sweep(const CrashSweep& sweep, std::uint64_t stride,
                                    std::vector<int> errors) {
  stride = std::max<std::uint64_t>(stride, 1);
  // The length of a complete run, for the range of k.
  if (sweep.setup) sweep.setup();
  failpoint::disarm();
  failpoint::reset_steps();
  try {
    sweep.operation();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the operation failed without any fault: " << e.what();
    return 0;
  }
  const std::uint64_t total = failpoint::steps_taken();
  std::uint64_t runs = 0;
  std::uint64_t index = 0;
  for (int error : errors) {
    for (std::uint64_t k = 1; k <= total; k += stride) {
      if (!in_part(sweep, index++)) continue;
      // How far a run with this fault gets, and whether the fault ends it (in-process, as the
      // length of a complete run above).
      if (sweep.setup) sweep.setup();
      failpoint::disarm();
      failpoint::reset_steps();
      failpoint::arm_error_at_step(k, error);
      bool failed = false;
      try {
        sweep.operation();
      } catch (const std::exception&) {
        failed = true;
      }
      const std::uint64_t reached = failpoint::steps_taken();
      failpoint::disarm();
      // A failed run is killed at every step of the window after the fault, then at every
      // `stride`th step of the rest of its roll-back and clean-up, and once past its end; a run
      // that carried on, within the window only.
      const std::uint64_t window_end = k + kFaultCrashWindow;
      const std::uint64_t last =
          std::min(sweep.max_steps, failed ? reached + 1 : std::min(reached, window_end));
      std::vector<std::uint64_t> kill_points;
      for (std::uint64_t n = k + 1; n <= last; n += (n < window_end ? 1 : stride)) {
        kill_points.push_back(n);
      }
      if (failed && !kill_points.empty() && kill_points.back() != last) kill_points.push_back(last);
      for (const std::uint64_t n : kill_points) {
        SCOPED_TRACE("errno " + std::to_string(error) + " at durable step " + std::to_string(k) +
                     ", crash before step " + std::to_string(n));
        if (sweep.setup) sweep.setup();
        ChildResult r = run_child(
            sweep,
            [&] {
              failpoint::arm_error_at_step(k, error);
              failpoint::arm_crash_at_step(n, sweep.kill);
            },
            [&] {
              try {
                sweep.operation();
              } catch (const std::exception&) {
                // The fault may end the operation; what it left is checked all the same.
              }
            });
        if (r.ending == Ending::Failed) {
          ADD_FAILURE() << r.detail;
          return runs;
        }
        ++runs;
        const bool completed = r.ending == Ending::Completed;
        CrashPoint at{n, completed, {}};
        at.fault_step = k;
        at.fault_error = error;
        after(sweep, at);
        if (completed) break;
      }
    }
  }
  record_kill_points("fault_crash_sweep", runs);
  return runs;
}

bool run_crash_at_point(const CrashSweep& sweep, std::string_view point, std::uint64_t hit) {
  SCOPED_TRACE("crash at point " + std::string(point) + " hit " + std::to_string(hit));
  if (sweep.setup) sweep.setup();
  ChildResult r = run_child(
      sweep, [&] { failpoint::arm_crash_at_point(std::string(point), hit, sweep.kill); },
      sweep.operation);
  if (r.ending == Ending::Failed) {
    ADD_FAILURE() << r.detail;
    return false;
  }
  if (r.ending == Ending::Completed) {
    ADD_FAILURE() << "the operation finished without reaching " << point;
    return false;
  }
  after(sweep, CrashPoint{0, false, std::string(point)});
  return true;
}

std::uint64_t run_fault_sweep(const FaultSweep& sweep) {
  std::uint64_t total = 0;
  for (int error : sweep.errors) {
    for (std::uint64_t k = 1;; ++k) {
      SCOPED_TRACE("errno " + std::to_string(error) + " at durable step " + std::to_string(k));
      if (k > sweep.max_steps) {
        ADD_FAILURE() << "the operation did not finish within " << sweep.max_steps << " steps";
        return sweep.max_steps;
      }
      // Each run starts as a fresh process would: no folder flush owed by the run before.
      fsutil::internal::forget_owed_flushes_for_testing();
      if (sweep.setup) sweep.setup();
      std::optional<AppError> failure;
      std::uint64_t taken = 0;
      {
        struct Disarm {
          ~Disarm() { failpoint::disarm(); }
        } disarm_on_exit;
        failpoint::disarm();
        failpoint::reset_steps();
        failpoint::arm_error_at_step(k, error);
        try {
          sweep.operation();
        } catch (const AppError& e) {
          failure = e;
        }
        taken = failpoint::steps_taken();
      }
      const bool completed = taken < k;
      if (sweep.check) sweep.check(FaultPoint{k, error, completed}, failure);
      fsutil::internal::forget_owed_flushes_for_testing();
      if (completed) {
        total = taken;
        break;
      }
    }
  }
  return total;
}

}  // namespace zorv::test
