/*
 * Carries SIGTERM and SIGINT out of signal context through a pipe: the handler writes the signal
 * number as one byte, and a thread blocked in poll reads it and runs the callback as ordinary
 * code. The pipe's write end and the previous actions are process globals, so a second live object
 * would overwrite them.
 */
#include "platform/shutdown_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "core/error.hpp"

namespace zorv::platform {

namespace shutdown_signals_detail {

// The write end of the live object's pipe, for the handler (async-signal-safe use only).
std::atomic<int> g_signal_pipe{-1};
struct sigaction g_previous_term {};
struct sigaction g_previous_int {};

constexpr unsigned char kWake = 0;  // not a signal number: the destructor's wake-up

extern "C" void on_shutdown_signal(int sig) {
  // write may change errno, which the interrupted code could be about to read.
  const int saved = errno;
  const int fd = g_signal_pipe.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace shutdown_signals_detail

ShutdownSignals::ShutdownSignals(std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)) {
  namespace d = shutdown_signals_detail;
  int fds[2];
  // Non-blocking, so a full pipe makes the handler's write fail instead of stalling the thread it
  // interrupted.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw AppError::from_errno(errno);
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  d::g_signal_pipe.store(write_fd_);
  thread_ = std::thread([this] { watch(); });
  struct sigaction sa {};
  sa.sa_handler = d::on_shutdown_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, &d::g_previous_term);
  ::sigaction(SIGINT, &sa, &d::g_previous_int);
}

ShutdownSignals::~ShutdownSignals() {
  namespace d = shutdown_signals_detail;
  ::sigaction(SIGTERM, &d::g_previous_term, nullptr);
  ::sigaction(SIGINT, &d::g_previous_int, nullptr);
  // Pipe bytes keep their order, so signals queued before this byte are still handed over first.
  const unsigned char wake = d::kWake;
  [[maybe_unused]] ssize_t n = ::write(write_fd_, &wake, 1);
  // The descriptors close only after the join, since the thread polls and reads one of them.
  if (thread_.joinable()) thread_.join();
  d::g_signal_pipe.store(-1);
  ::close(read_fd_);
  ::close(write_fd_);
}

void ShutdownSignals::watch() {
  for (;;) {
    pollfd p{read_fd_, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      // poll is not restarted after a signal, even with SA_RESTART.
      if (errno == EINTR) continue;
      return;
    }
    unsigned char byte = 0;
    const ssize_t n = ::read(read_fd_, &byte, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0 || byte == shutdown_signals_detail::kWake) return;
    if (on_signal_) on_signal_(byte);
  }
}

}  // namespace zorv::platform
