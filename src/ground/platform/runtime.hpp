#pragma once
// The asynchronous runtime: the main event loop, the worker pool (which grows while long tasks hold
// its threads), the blocking pool, and one-shot and periodic timers. Cancellation (the shutdown
// token) is core/cancel.hpp.
//
// Threads: every thread started here is joined by Runtime::shutdown() (also run by the destructor);
// call it from a thread that is not one of the runtime's own. A job that throws is logged (target
// "runtime") and its thread goes on; no exception leaves a runtime thread.
//
// Time: deadlines and timers read the monotonic time of zorv::clock(). Install a fake clock before
// creating a Runtime; after moving a fake clock, call clock_moved() so that waiting timers and
// token waits look at the new time at once (they also re-check on their own about once a second).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/clock_wait.hpp"

namespace zorv::runtime {

// A unit of work. Move-only: it may own a responder, a socket, a promise.
using Job = std::move_only_function<void()>;

// Somewhere jobs run. post() hands the job over and returns true, or returns false once the
// executor has stopped (the job is then destroyed on the calling thread, unrun).
class Executor {
 public:
  virtual ~Executor() = default;
  virtual bool post(Job job) = 0;
};

// Runs `f` on `ex` and gives its result (or its exception) through a future. When `ex` refuses the
// job the future reports std::future_errc::broken_promise.
template <class F>
auto submit(Executor& ex, F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  std::packaged_task<R()> task(std::forward<F>(f));
  auto fut = task.get_future();
  ex.post([t = std::move(task)]() mutable { t(); });
  return fut;
}

// The runtime's cancel tokens, its shutdown token among them, are the ones of core/cancel.hpp;
// clock_moved() (core/clock_wait.hpp) wakes timers and token waits alike. These names keep the
// runtime:: spellings working.
using zorv::cancel_reason_text;
using zorv::CancelReason;
using zorv::CancelSource;
using zorv::CancelToken;
using zorv::Cancelled;
using zorv::clock_moved;

// ---------------------------------------------------------------------------------------------
// The main event loop: one thread (the one that calls run()) runs the posted jobs one after
// another in the order they were posted.

class EventLoop final : public Executor {
 public:
  EventLoop();
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Any thread. Refused once quit has been requested.
  bool post(Job job) override;
  // Runs jobs on the calling thread until quit; the jobs posted before quit() still run. Returns
  // the status given to quit(). A second call returns that status at once.
  int run();
  // Ends run() with `status` after the jobs already posted. Any thread; the first status wins.
  void quit(int status);
  bool quit_requested() const;
  bool in_loop_thread() const;
  // Drops the jobs that have not run (without running them) and refuses new ones. For shutdown.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True on a thread while it runs an EventLoop (for checks that blocking work stays off the loop).
bool on_event_loop_thread();

// ---------------------------------------------------------------------------------------------
// Thread pools. The worker pool keeps `base_threads` threads for ordinary tasks: a task that
// declares itself long-running (a chat turn) gets a thread added in its place while it runs, so
// long tasks never starve short ones. The blocking pool starts threads on demand up to
// `max_threads` and lets idle ones end after `keep_alive`.

enum class TaskKind : std::uint8_t { Short, Long };

struct PoolOptions {
  std::string name;                     // thread name prefix, at most 12 characters
  std::size_t base_threads = 0;         // started at once and kept
  std::size_t max_threads = 0;          // limit of on-demand growth (0: no on-demand growth)
  std::chrono::milliseconds keep_alive{10'000};  // idle time after which an extra thread ends
  // The base threads start one by one as jobs find no idle thread (each then kept), instead of
  // all at once: a process that runs few jobs starts few threads.
  bool base_on_demand = false;
};

class ThreadPool final : public Executor {
 public:
  explicit ThreadPool(PoolOptions options);
  ~ThreadPool() override;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  bool post(Job job) override { return spawn(std::move(job), TaskKind::Short); }
  // Any thread. A Long task counts as declared long from its start.
  bool spawn(Job job, TaskKind kind = TaskKind::Short);
  // Stops taking jobs, drops the queued ones, waits for the running ones and joins every thread.
  void shutdown();

  std::size_t thread_count() const;
  std::size_t long_running() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Called from inside a pool task: from now until it returns, the task counts as long-running and
// the pool adds a thread in its place. No effect when called elsewhere or a second time.
void declare_long_running();

// Where the calling thread stands: on the event loop, in a worker-pool task (a pool with base
// threads), in a blocking-pool task (a pool that only grows on demand), or outside the runtime.
enum class ThreadPlace : std::uint8_t { EventLoop, Worker, Blocking, Outside };
ThreadPlace current_thread_place();

// Runs `job` to completion for a caller that must wait for input and output: a worker-pool task
// first declares itself long-running (so the pool keeps serving short work) and runs it on its own
// thread; a blocking-pool task just runs it; any other thread runs it on a private
// single-threaded executor created for the call and waits (AppError Config "builtin async
// runtime" when that executor cannot be created). Never on the event loop (std::logic_error).
void block_on_io_job(std::move_only_function<void()> job);

// block_on_io_job for a callable with a result: answers its value or rethrows its exception.
template <class F>
auto block_on_io(F&& op) -> std::invoke_result_t<std::decay_t<F>&> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  std::packaged_task<R()> task(std::forward<F>(op));
  auto fut = task.get_future();
  block_on_io_job([&task] { task(); });
  return fut.get();
}

// ---------------------------------------------------------------------------------------------
// Timers. A timer posts its job to an executor when it is due. A periodic timer's next run is
// counted from the end of the previous one, so runs never overlap.

class TimerHandle {
 public:
  TimerHandle() = default;
  TimerHandle(TimerHandle&&) noexcept;
  TimerHandle& operator=(TimerHandle&&) noexcept;
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;
  // Cancels the timer unless detached.
  ~TimerHandle();

  // No run starts after this; a run in progress finishes. Any thread.
  void cancel();
  // Waits until the timer is over: cancelled or (one-shot) run, and no run in progress. Waits
  // forever for a periodic timer that is not cancelled. Returns at once inside the timer's own run.
  void join();
  // Lets the timer run on without this handle until the runtime shuts down.
  void detach();
  bool finished() const;

  struct State;

 private:
  friend class Timers;
  explicit TimerHandle(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  bool detached_ = false;
};

class Timers {
 public:
  Timers();
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs `job` on `target` once, `delay` (clock time) from now. `target` must outlive the timer.
  [[nodiscard]] TimerHandle after(std::chrono::nanoseconds delay, Executor& target, Job job);
  // Runs `job` on `target` after `first_delay`, then again `period` after the end of each run.
  [[nodiscard]] TimerHandle every(std::chrono::nanoseconds period, Executor& target, Job job,
                                  std::chrono::nanoseconds first_delay = {});
  // Ends every timer (none runs again) and joins the timer thread.
  void shutdown();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------

struct RuntimeOptions {
  std::size_t worker_threads = 0;        // 0: one per core (at least 2)
  std::size_t max_blocking_threads = 128;
  std::chrono::milliseconds blocking_keep_alive{10'000};
};

// Owns the loop, the pools and the timers. The loop runs on whichever thread calls loop().run().
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  EventLoop& loop() { return loop_; }
  ThreadPool& workers() { return *workers_; }
  ThreadPool& blocking() { return *blocking_; }
  Timers& timers() { return timers_; }

  // Ends when shutdown begins; long work should watch it (or a child of it).
  CancelToken shutdown_token() const { return shutdown_.token(); }
  // Cancels the shutdown token, stops the timers and the loop, joins both pools. Idempotent.
  void shutdown();
  // Cancels the shutdown token alone: long work stops while the pools still run, so that its
  // callers are answered before the teardown. Any thread.
  void stop_long_work() { shutdown_.cancel(); }

 private:
  CancelSource shutdown_;
  EventLoop loop_;
  Timers timers_;
  std::unique_ptr<ThreadPool> workers_;
  std::unique_ptr<ThreadPool> blocking_;
  bool down_ = false;
};

}  // namespace zorv::runtime
