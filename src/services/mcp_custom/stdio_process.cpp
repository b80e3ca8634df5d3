// Children of the stdio pool: the handle of a process group, its SIGKILL and the verified wait.
#include "mcp_custom/stdio.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <spdlog/spdlog.h>

#include "backends/process_tree.hpp"
#include "core/clock_wait.hpp"
#include "core/log.hpp"
#include "mcp_custom/internal/stdio_wait.hpp"
#include "platform/runtime.hpp"

namespace zorv::mcp_custom::stdio {

using internal::unreachable;

// Opens a pidfd, which becomes readable when the child exits. Where the kernel refuses one,
// exit_fd_ stays empty and reap_until falls back to short waits.
ChildGroup::ChildGroup(int pid, process::ChildRecord record)
    : pid_(pid),
      exit_fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
      record_(std::move(record)) {}

// The source gets pid -1, so its destructor signals and waits for nothing. Just one handle may own
// a child, or its group would be killed twice.
ChildGroup::ChildGroup(ChildGroup&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      exit_fd_(std::move(other.exit_fd_)),
      record_(std::move(other.record_)) {}

ChildGroup& ChildGroup::operator=(ChildGroup&& other) noexcept {
  if (this != &other) {
    drop();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    exit_fd_ = std::move(other.exit_fd_);
    record_ = std::move(other.record_);
  }
  return *this;
}

ChildGroup::~ChildGroup() { drop(); }

// Ends a child that was not reaped through reap_until. The group is signalled before waitpid,
// because until then the pid stays reserved; afterwards the same number could name a stranger's
// group. The wait has no deadline.
void ChildGroup::drop() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    record_.kill_tagged();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  record_.remove();
}

// Returns true once the child is reaped, false at the deadline, and an errno on failure, ECHILD
// for an empty handle. A call after the child was reaped skips the loop and returns true.
std::expected<bool, int> ChildGroup::reap_until(MonoTime deadline) {
  if (pid_ <= 0) return std::unexpected(ECHILD);
  auto& clk = zorv::clock();
  std::mutex mu;
  std::condition_variable cv;
  while (!reaped_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      record_.remove();
      break;
    }
    if (r < 0 && errno != EINTR) return std::unexpected(errno);
    const auto now = clk.now_mono();
    // Comes after waitpid, so even a deadline already past allows one attempt.
    if (now >= deadline) return false;
    // Rounded up, so 2.3 ms left gives 3 ms and not a zero wait near the end. The slice caps it so
    // that the clock is read again regularly.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const auto slice = std::min<std::chrono::milliseconds>(left, kClockWaitSlice);
    if (exit_fd_) {
      pollfd pfd{exit_fd_.get(), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(slice.count()));
    } else {
      std::unique_lock lock(mu);
      const ClockWaitScope scope(mu, cv);
      cv.wait_for(lock, std::min<std::chrono::milliseconds>(slice, std::chrono::milliseconds(10)));
    }
  }
  // Other children of ours in the group (none unless the server is one of our own programs).
  int status = 0;
  while (::waitpid(-pid_, &status, WNOHANG) > 0) {
  }
  return true;
}

void begin_process_tree_kill(ChildGroup& child) {
  // After the reap the pid may belong to another process, so nothing is signalled. This function
  // only sends the kill and does not wait.
  if (child.pid() <= 0 || child.reaped()) return;
  if (::kill(-child.pid(), SIGKILL) != 0)
    log::logger("zorv_lib::mcp_custom::stdio")
        ->debug("stdio MCP process-tree kill request returned: {}", os_error_text(errno));
  // What the server started in a session of its own, or forked away from its group, still
  // carries its spawn tag: it ends with the server, not only at the next start.
  child.kill_tagged();
}

std::expected<void, AppError> wait_for_killed_process_tree(MonoTime deadline, ChildGroup& child,
                                                           std::uint32_t pgid) {
  // First the leader is reaped, then the rest of the group must be gone; both steps share the one
  // deadline.
  auto reaped = child.reap_until(deadline);
  if (!reaped)
    return std::unexpected(
        unreachable("could not reap stdio MCP process tree: " + os_error_text(reaped.error())));
  if (!*reaped)
    return std::unexpected(unreachable(
        "stdio MCP process tree did not terminate within " + std::to_string(kKillDeadline.count()) +
        "s"));
  return backends::wait_for_process_tree_exit_until(pgid, deadline);
}

std::expected<void, AppError> terminate_process_tree(ChildGroup& child, std::uint32_t pgid) {
  const auto deadline = zorv::clock().now_mono() + kKillDeadline;
  begin_process_tree_kill(child);
  return wait_for_killed_process_tree(deadline, child, pgid);
}

std::expected<void, AppError> terminate_session_tree_sync(ChildGroup& child, std::uint32_t pgid,
                                                          MonoTime deadline) {
  begin_process_tree_kill(child);
  // Tested after the kill was sent: on the event loop thread the tree has its SIGKILL but the
  // caller gets an error, as its end is not verified. Callers then keep the session so that it can
  // be verified later.
  if (runtime::on_event_loop_thread())
    return std::unexpected(unreachable(
        "cannot synchronously verify stdio MCP process-tree termination on a current-thread "
        "runtime"));
  return wait_for_killed_process_tree(deadline, child, pgid);
}

}  // namespace zorv::mcp_custom::stdio
