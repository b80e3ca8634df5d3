#pragma once
// zorv::sync_engine sync_loop: the background task that keeps every workspace of the signed-in
// account in step with the sync server. It finishes interrupted journals once at start, then on
// every tick: the same recoveries, the initial publication, the media uploads and the outbox of
// each workspace that is not paused (registry order), the pull of the active workspace when its
// live socket is not keeping it current, and a "sync-status" event. Between ticks it waits 4 s,
// doubled after a failing tick up to 60 s.
//
// Every account-scoped step opens its own account write and releases it before any network
// wait; a step whose write is refused (the account changed) ends the tick. Status events go out
// only while such a write is held. Errors never leave the loop: they become log records
// (target "zorv_lib::sync"), the back-off, or a status event.
//
// Stop path: the loop watches the runtime's shutdown token at every wait and between the steps
// of a tick, and its HTTP client carries the token, so a stalled server never holds up the end
// of the process.
//
// Threads: one task; tick() and run() are not to be called from two threads at once. Waits read
// zorv::clock() (a fake clock moves them; call clock_moved() after moving it).

#include <cstdint>

#include "core/cancel.hpp"
#include "net/http.hpp"

namespace zorv::shell {
class AppHandle;
}

namespace zorv::sync_engine {

inline constexpr std::uint64_t kBaseDelaySecs = 4;
inline constexpr std::uint64_t kMaxDelaySecs = 60;

// The wait after a failing tick: twice `delay_secs` while that is below kMaxDelaySecs, else
// kMaxDelaySecs (also for a stored wait out of range).
std::uint64_t next_delay(std::uint64_t delay_secs);

// The options of the loop's client: the sync clients' options (20 s, no redirect to another
// origin) that also end with `shutdown`.
http::ClientOptions sync_loop_client_options(const CancelToken& shutdown);

class SyncLoop {
 public:
  // `start_generation`: the account generation read when the task was started; only the
  // start-up recoveries use it.
  explicit SyncLoop(std::uint64_t start_generation, CancelToken shutdown = CancelToken::never());

  // The five recoveries with the start generation; each failure is a warning and the next runs.
  void run_startup_recoveries();
  // One tick: recoveries, session, publication, push phase, pull phase, status; sets the wait.
  void tick();
  // run_startup_recoveries, then wait and tick until the shutdown token ends.
  void run();

  std::uint64_t delay_secs() const { return delay_secs_; }

 private:
  bool stopping() const { return shutdown_.is_cancelled(); }

  std::uint64_t start_generation_;
  CancelToken shutdown_;
  http::Client client_;
  std::uint64_t delay_secs_ = kBaseDelaySecs;
};

// Keeps the handle for the sync code's events (sync::spawn, the first handle stays), reads the
// account generation once and starts the loop as one long task on the runtime's worker pool,
// watching its shutdown token. Only the first call starts a loop; a handle without a runtime
// starts none.
void spawn(const shell::AppHandle& app);

// Test hook: lets the next spawn start a loop again (the earlier one ends with its runtime).
void reset_spawn_for_testing();

}  // namespace zorv::sync_engine
