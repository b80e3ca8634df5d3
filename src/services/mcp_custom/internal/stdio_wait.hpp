#pragma once
// Helpers of the stdio pool's sources: error builders, and the stop of a blocking wait on a
// stdio child: a descriptor that becomes readable when the pool epoch moves away from the
// request's or its cancel token ends, so that one poll() waits on the child's pipe and on both
// at once.

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/fd.hpp"
#include "mcp_client/mcp_client.hpp"
#include "mcp_custom/epoch.hpp"
#include "mcp_custom/stdio.hpp"

namespace zorv::mcp_custom::stdio::internal {

inline AppError unreachable(std::string text) {
  return AppError(app_error::McpUnreachable{std::move(text)});
}
inline AppError protocol(std::string text) {
  return AppError(app_error::McpProtocol{std::move(text)});
}
// A value as messages quote it (a method name), in double quotes.
inline std::string named(std::string_view text) { return "\"" + std::string(text) + "\""; }
// The session's server as messages name it: its display name and its command.
inline std::string shown(const LiveSession& session) {
  return mcp_client::shown_stdio_server(session.name, session.command);
}

// How long a failing child's standard error may take to reach the tail after its group was
// killed (the pipe closes with the last member).
inline constexpr std::chrono::milliseconds kStderrSettle{200};

class StopWatch {
 public:
  StopWatch(McpPoolEpoch epoch, const CancelToken& cancel)
      : epoch_(epoch), cancel_(cancel), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    subscription_ = epoch_signal().subscribe([this] { signal(); });
    registration_ = cancel_.on_cancel([this] { signal(); });
  }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

  bool epoch_moved() const { return !epoch_is_current(epoch_); }
  bool cancelled() const { return cancel_.is_cancelled(); }

  // A wait for exchange_in, ending at `deadline` or at either stop.
  ExchangeWait wait(std::optional<MonoTime> deadline) const {
    ExchangeWait w;
    w.deadline = deadline;
    w.wake_fd = fd_.get();
    w.stopped = [this] { return epoch_moved() || cancelled(); };
    return w;
  }

 private:
  void signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
  }

  McpPoolEpoch epoch_;
  CancelToken cancel_;
  Fd fd_;
  // Declared after fd_: both unregister before the descriptor closes.
  EpochSubscription subscription_;
  CancelRegistration registration_;
};

}  // namespace zorv::mcp_custom::stdio::internal
