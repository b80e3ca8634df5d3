#pragma once
// Orderly shutdown on SIGTERM and SIGINT: while a ShutdownSignals lives, those signals no longer
// end the process at once; each one that arrives is handed to `on_signal` on a thread of the
// object's own, which asks the owner to stop (the application quits its event loop, then tears
// down in order: channel closed and its socket removed, running work finished or cancelled,
// data-root lock released).
//
// One object at a time per process; create and destroy it on one thread. The previous handlers
// come back when it goes. `on_signal` runs on the object's thread and must not throw.

#include <functional>
#include <thread>

namespace zorv::platform {

class ShutdownSignals {
 public:
  explicit ShutdownSignals(std::function<void(int signal)> on_signal);
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

 private:
  void watch();

  std::function<void(int)> on_signal_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread thread_;
};

}  // namespace zorv::platform
