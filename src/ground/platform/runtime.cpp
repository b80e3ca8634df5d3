/*
 * Runs jobs on a single-threaded event loop, on thread pools that grow on demand and at set times,
 * and ties these together in one runtime. A job waits in a queue guarded by its owner's mutex and
 * runs outside that lock under run_guarded, so an exception ends the job and not the thread. The
 * timer thread runs no jobs itself: it watches a heap of due times and posts each due run to the
 * timer's executor. Thread-local marks tell a job what kind of thread it is on, which
 * block_on_io_job uses to choose where blocking work goes. Shutdown goes from the timers down to
 * the blocking pool.
 */
#include "platform/runtime.hpp"

#include "core/error.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/log.hpp"

namespace zorv::runtime {

namespace {

using std::chrono::nanoseconds;

// Nothing may escape from here: an exception leaving a thread's main function would end the whole
// process. Cancellation is a normal way for a job to end, so it is logged at debug level only.
void run_guarded(Job& job, const char* where) {
  try {
    job();
  } catch (const Cancelled& e) {
    log::logger("runtime")->debug("{}: job ended: {}", where, e.what());
  } catch (const std::exception& e) {
    log::logger("runtime")->error("{}: job failed: {}", where, e.what());
  } catch (...) {
    log::logger("runtime")->error("{}: job failed with an unknown exception", where);
  }
}

void name_this_thread(const std::string& name) {
  // Linux allows 15 characters plus the terminator and rejects a longer name outright, so
  // "zorv-worker-1000" becomes "zorv-worker-100" instead of leaving the thread unnamed.
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

// Compares before adding, because t + d could overflow for a huge delay; such a timer gets
// MonoTime::max() as its due time. A zero or negative delay means due now.
MonoTime saturating_add(MonoTime t, nanoseconds d) {
  if (d <= nanoseconds::zero()) return t;
  if (d > MonoTime::max() - t) return MonoTime::max();
  return t + d;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Event loop

struct EventLoop::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;
  // Refuses new jobs but lets the queued ones run; `stopped` also throws the queued ones away.
  bool quit = false;
  bool stopped = false;
  bool finished = false;
  int status = 0;
  std::atomic<std::thread::id> loop_thread{};
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}

EventLoop::~EventLoop() { stop(); }

// The lock is released before the refused job is destroyed, since its destructor may run code that
// takes locks of its own or posts again.
bool EventLoop::post(Job job) {
  std::unique_lock lk(impl_->mu);
  if (impl_->quit || impl_->stopped) {
    lk.unlock();
    return false;  // `job` is destroyed here, outside the lock
  }
  impl_->queue.push_back(std::move(job));
  lk.unlock();
  impl_->cv.notify_one();
  return true;
}

namespace {
// True while this thread is inside run() of some loop, whereas in_loop_thread() asks about one
// particular loop.
thread_local bool t_runs_event_loop = false;
}  // namespace

bool on_event_loop_thread() { return t_runs_event_loop; }

// Returns once the queue is empty after quit() or stop(). Calling it again after that returns the
// stored status without running anything.
int EventLoop::run() {
  Impl& s = *impl_;
  std::unique_lock lk(s.mu);
  if (s.finished) return s.status;
  s.loop_thread = std::this_thread::get_id();
  t_runs_event_loop = true;
  std::deque<Job> batch;
  for (;;) {
    s.cv.wait(lk, [&] { return !s.queue.empty() || s.quit || s.stopped; });
    // Tested after the wait instead of `quit`, so jobs queued before quit() still run before the
    // loop ends.
    if (s.queue.empty()) break;
    // Take everything queued so far and run it without the lock; jobs posted meanwhile queue up
    // behind the batch, so arrival order holds.
    batch.swap(s.queue);
    // Jobs may call post() or quit(), which take this same mutex.
    lk.unlock();
    while (!batch.empty()) {
      Job job = std::move(batch.front());
      batch.pop_front();
      run_guarded(job, "event loop");
    }
    lk.lock();
  }
  s.finished = true;
  s.loop_thread = std::thread::id{};
  t_runs_event_loop = false;
  return s.status;
}

// The first call decides the status; later ones change nothing.
void EventLoop::quit(int status) {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->quit) return;
    impl_->quit = true;
    impl_->status = status;
  }
  impl_->cv.notify_all();
}

bool EventLoop::quit_requested() const {
  std::lock_guard lk(impl_->mu);
  return impl_->quit;
}

bool EventLoop::in_loop_thread() const {
  return impl_->loop_thread.load() == std::this_thread::get_id();
}

// Drops what is still queued, but a batch that run() has already taken is run to its end.
// `dropped` is declared outside the locked block so that the jobs are destroyed without the lock.
void EventLoop::stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopped = true;
    dropped.swap(impl_->queue);
  }
  impl_->cv.notify_all();
  if (!dropped.empty())
    log::logger("runtime")->debug("event loop stopped with {} jobs not run", dropped.size());
}

// ---------------------------------------------------------------------------------------------
// Thread pools

namespace {

// Lives on the worker's stack for the length of one job; t_task points to it so that code deep
// inside the job can reach its pool.
struct TaskContext {
  ThreadPool::Impl* pool = nullptr;
  bool is_long = false;
};

thread_local TaskContext* t_task = nullptr;

}  // namespace

struct ThreadPool::Impl : std::enable_shared_from_this<ThreadPool::Impl> {
  PoolOptions opt;
  mutable std::mutex mu;
  std::condition_variable cv;
  // Jobs not yet taken. A notified thread counts as idle until it wakes, and its job stays in here
  // just as long, so comparing queue.size() with `idle` holds at any moment under the lock.
  std::deque<std::pair<Job, TaskKind>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  // Threads busy with a long job. They count in `threads` but not towards the base, so that many
  // are replaced.
  std::size_t long_running = 0;
  bool stopping = false;
  std::unordered_map<std::thread::id, std::thread> live;
  // Handles of threads that have left: a thread cannot join itself, so the next thread start or
  // shutdown() joins them.
  std::vector<std::thread> exited;
  std::uint64_t started = 0;
  // The process whose threads these are: a child forked from it has none of them.
  const pid_t owner = ::getpid();

  explicit Impl(PoolOptions o) : opt(std::move(o)) {}

  // Threads beyond the base that are free for ordinary work.
  bool has_excess_locked() const { return threads - long_running > opt.base_threads; }

  // The caller holds `mu`. A failed start is logged and the count taken back, so callers that need
  // a thread must look at `threads` afterwards.
  void spawn_thread_locked() {
    std::vector<std::thread> done;
    done.swap(exited);
    ++threads;
    std::string name = opt.name + "-" + std::to_string(++started);
    try {
      // The thread shares ownership of the pool state. It blocks on `mu` first, so its handle is
      // in `live` before it can look for it in exit_thread_locked().
      std::thread t([self = shared_from_this(), name] { self->worker_main(name); });
      live.emplace(t.get_id(), std::move(t));
    } catch (const std::system_error& e) {
      --threads;
      log::logger("runtime")->error("{}: cannot start a thread: {}", opt.name, e.what());
    }
    // The exited threads have left their loop; joining them does not need the lock.
    for (auto& t : done) t.join();
  }

  void exit_thread_locked() {
    --threads;
    auto it = live.find(std::this_thread::get_id());
    if (it != live.end()) {
      exited.push_back(std::move(it->second));
      live.erase(it);
    }
  }

  void worker_main(const std::string& name) {
    name_this_thread(name);
    std::unique_lock lk(mu);
    for (;;) {
      while (queue.empty() && !stopping) {
        ++idle;
        if (has_excess_locked()) {
          // A keep_alive of zero skips the wait, so an excess thread leaves as soon as it finds
          // the queue empty.
          bool woke = opt.keep_alive.count() > 0 &&
                      cv.wait_for(lk, opt.keep_alive) == std::cv_status::no_timeout;
          --idle;
          // Checked again after the wait: a job may have arrived at the time-out, or another
          // thread may have left or gone long, making this one part of the base.
          if (!woke && queue.empty() && !stopping && has_excess_locked()) {
            exit_thread_locked();
            return;
          }
        } else {
          // No predicate is needed, as the enclosing loop tests the queue and `stopping` again
          // after every wake-up.
          cv.wait(lk);
          --idle;
        }
      }
      if (stopping) return;
      auto [job, kind] = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
      TaskContext ctx{this, false};
      t_task = &ctx;
      if (kind == TaskKind::Long) declare_long(ctx);
      run_guarded(job, opt.name.c_str());
      job = nullptr;  // release what the job owned before the thread counts as free
      t_task = nullptr;
      lk.lock();
      if (ctx.is_long) --long_running;
    }
  }

  // Called without the lock, from the thread running the job. Only the first call per job counts.
  // If the ordinary threads fall below the base, a replacement starts: with a base of 4 and 4
  // threads, 4 - 1 = 3 brings a fifth. An on-demand pool does so only when more jobs wait than
  // threads are idle.
  void declare_long(TaskContext& ctx) {
    if (ctx.is_long) return;
    ctx.is_long = true;
    std::lock_guard lk(mu);
    ++long_running;
    if (!stopping && threads - long_running < opt.base_threads &&
        (!opt.base_on_demand || queue.size() > idle))
      spawn_thread_locked();
  }

  bool spawn(Job job, TaskKind kind) {
    std::unique_lock lk(mu);
    if (stopping) {
      lk.unlock();
      return false;
    }
    queue.emplace_back(std::move(job), kind);
    // Each idle thread takes one job; start another thread when the queue outgrows them.
    if (queue.size() > idle &&
        ((opt.base_on_demand && threads - long_running < opt.base_threads) ||
         threads < opt.max_threads))
      spawn_thread_locked();
    lk.unlock();
    cv.notify_one();
    return true;
  }

  void shutdown() {
    std::deque<std::pair<Job, TaskKind>> dropped;
    std::vector<std::thread> all;
    {
      std::lock_guard lk(mu);
      // Joining itself would never return. The test comes before any change, so the pool goes on
      // working after the throw.
      if (live.count(std::this_thread::get_id()))
        throw std::logic_error("a thread pool cannot be shut down from one of its own threads");
      stopping = true;
      // Queued jobs are dropped unrun, and destroyed below once the lock is free; running jobs are
      // waited for. A second call finds no handles left to join.
      dropped.swap(queue);
      for (auto& [id, t] : live) all.push_back(std::move(t));
      live.clear();
      for (auto& t : exited) all.push_back(std::move(t));
      exited.clear();
    }
    cv.notify_all();
    dropped.clear();
    // In a forked child the handles name threads of the parent that do not exist here: neither
    // join nor detach can act on them, so the handles are kept, unused, for the child's life.
    if (::getpid() != owner) {
      // Destroying a joinable std::thread calls std::terminate, hence a vector that is never
      // destroyed.
      static auto* const parents_threads = new std::vector<std::thread>();  // never destroyed
      std::move(all.begin(), all.end(), std::back_inserter(*parents_threads));
      return;
    }
    for (auto& t : all) t.join();
  }
};

void declare_long_running() {
  if (t_task && t_task->pool) t_task->pool->declare_long(*t_task);
}

ThreadPlace current_thread_place() {
  if (on_event_loop_thread()) return ThreadPlace::EventLoop;
  if (t_task && t_task->pool)
    return t_task->pool->opt.base_threads > 0 ? ThreadPlace::Worker : ThreadPlace::Blocking;
  return ThreadPlace::Outside;
}

// Blocking the event loop would stall every job behind it, so that is an error. A worker is
// declared long first, which lets its pool replace it; a blocking thread simply runs the job.
// Elsewhere a one-thread pool is made for this call, and the job's exception is passed back to the
// caller.
void block_on_io_job(std::move_only_function<void()> job) {
  switch (current_thread_place()) {
    case ThreadPlace::EventLoop:
      throw std::logic_error("block_on_io must not run on the event loop");
    case ThreadPlace::Worker:
      declare_long_running();
      job();
      return;
    case ThreadPlace::Blocking:
      job();
      return;
    case ThreadPlace::Outside:
      break;
  }
  std::unique_ptr<ThreadPool> own;
  try {
    own = std::make_unique<ThreadPool>(PoolOptions{"builtin-io", 1, 0, std::chrono::milliseconds(0)});
  } catch (const std::exception&) {
    own.reset();
  }
  // A thread that fails to start is only logged by the pool, so the count is checked; otherwise
  // the wait below would never end.
  if (!own || own->thread_count() == 0) throw AppError::config("builtin async runtime");
  std::promise<void> done;
  auto finished = done.get_future();
  if (!own->post([&job, &done] {
        try {
          job();
          done.set_value();
        } catch (...) {
          done.set_exception(std::current_exception());
        }
      })) {
    throw AppError::config("builtin async runtime");
  }
  finished.wait();
  // The thread is joined before get() may rethrow, because its lambda refers to `job` and `done`
  // on this stack.
  own->shutdown();
  finished.get();
}

// Threads started here wait on `mu` until the constructor lets go of it.
ThreadPool::ThreadPool(PoolOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  std::lock_guard lk(impl_->mu);
  if (impl_->opt.base_on_demand) return;
  for (std::size_t i = 0; i < impl_->opt.base_threads; ++i) impl_->spawn_thread_locked();
}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::spawn(Job job, TaskKind kind) { return impl_->spawn(std::move(job), kind); }

void ThreadPool::shutdown() { impl_->shutdown(); }

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->threads;
}

std::size_t ThreadPool::long_running() const {
  std::lock_guard lk(impl_->mu);
  return impl_->long_running;
}

// ---------------------------------------------------------------------------------------------
// Timers

struct TimerHandle::State {
  std::mutex mu;
  std::condition_variable cv;
  // Not owned: the executor must outlive the timer.
  Executor* target = nullptr;
  Job job;
  nanoseconds period{0};  // zero: one-shot
  bool cancelled = false;
  // Set when the run is posted, not when it starts, so it also covers the time spent in the
  // executor's queue.
  bool running = false;
  bool finished = false;
  // Weak, so a handle or a late run does not keep the timer service alive.
  std::weak_ptr<Timers::Impl> owner;

  // The caller holds `mu`. Calling it twice does no harm, which the several paths that can end a
  // timer rely on.
  void finish_locked() {
    running = false;
    finished = true;
    cv.notify_all();
  }
};

namespace {
thread_local const TimerHandle::State* t_timer = nullptr;
}

struct Timers::Impl : std::enable_shared_from_this<Timers::Impl> {
  struct Entry {
    MonoTime due;
    std::uint64_t seq;
    std::shared_ptr<TimerHandle::State> st;
    // Used with std::greater to put the earliest entry on top; equal due times go by `seq`, so
    // they fire in the order they were scheduled.
    bool operator>(const Entry& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  // Lock order: run_timer() holds a timer's own mutex while schedule() takes this one. Code
  // holding this one must therefore release it before locking a timer's state, or the two can
  // deadlock.
  std::mutex mu;
  std::condition_variable cv;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
  std::uint64_t seq = 0;
  bool stopping = false;
  std::thread thread;

  bool schedule(const std::shared_ptr<TimerHandle::State>& st, MonoTime due) {
    {
      std::lock_guard lk(mu);
      if (stopping) return false;
      heap.push(Entry{due, ++seq, st});
    }
    cv.notify_one();
    return true;
  }

  void main() {
    name_this_thread("zorv-timers");
    ClockWaitScope scope(mu, cv);
    std::unique_lock lk(mu);
    while (!stopping) {
      if (heap.empty()) {
        cv.wait_for(lk, kClockWaitSlice);
        continue;
      }
      MonoTime now = clock().now_mono();
      if (heap.top().due <= now) {
        auto st = heap.top().st;
        heap.pop();
        lk.unlock();
        try {
          fire(st);
        } catch (const std::exception& e) {
          log::logger("runtime")->error("timer: cannot start a run: {}", e.what());
          std::lock_guard sl(st->mu);
          st->finish_locked();
        }
        lk.lock();
        continue;
      }
      // The wait is cut to kClockWaitSlice, so clock() is read again at least that often; an
      // earlier timer added meanwhile wakes the thread through `cv`.
      cv.wait_for(lk, std::min<nanoseconds>(heap.top().due - now, kClockWaitSlice));
    }
  }

  // Owns the posted run: if the executor drops it unrun, the timer still ends.
  struct Run {
    std::shared_ptr<TimerHandle::State> st;
    bool ran = false;
    explicit Run(std::shared_ptr<TimerHandle::State> s) : st(std::move(s)) {}
    // The source is marked as run, so only the last holder can end the timer.
    Run(Run&& o) noexcept : st(std::move(o.st)), ran(o.ran) { o.ran = true; }
    Run& operator=(Run&&) = delete;
    ~Run() {
      if (ran || !st) return;
      std::lock_guard lk(st->mu);
      st->finish_locked();
    }
    void operator()() {
      ran = true;
      run_timer(st);
    }
  };

  static void fire(const std::shared_ptr<TimerHandle::State>& st) {
    {
      std::lock_guard lk(st->mu);
      if (st->cancelled) {
        if (!st->running) st->finish_locked();
        return;
      }
      st->running = true;
    }
    // Posted without the state's lock, as that destructor takes it.
    st->target->post(Run(st));  // a refused Run ends the timer in its destructor
  }

  static void run_timer(const std::shared_ptr<TimerHandle::State>& st) {
    {
      std::lock_guard lk(st->mu);
      // Catches a cancel() that came while the run was waiting in the executor's queue.
      if (st->cancelled) {
        st->finish_locked();
        return;
      }
    }
    t_timer = st.get();
    run_guarded(st->job, "timer");
    t_timer = nullptr;
    std::lock_guard lk(st->mu);
    st->running = false;
    // The next run is scheduled only after this one ends, so runs never overlap and the period
    // counts from the end: 100 ms with a 30 ms job gives starts about 130 ms apart.
    if (st->period > nanoseconds::zero() && !st->cancelled) {
      auto owner = st->owner.lock();
      if (owner && owner->schedule(st, saturating_add(clock().now_mono(), st->period))) {
        st->cv.notify_all();
        return;
      }
    }
    st->finish_locked();
  }

  TimerHandle add(nanoseconds delay, nanoseconds period, Executor& target, Job job) {
    auto st = std::make_shared<TimerHandle::State>();
    st->target = &target;
    st->job = std::move(job);
    st->period = period;
    st->owner = weak_from_this();
    if (!schedule(st, saturating_add(clock().now_mono(), delay))) {
      std::lock_guard lk(st->mu);
      st->cancelled = true;
      st->finish_locked();
    }
    return TimerHandle(std::move(st));
  }

  void shutdown() {
    std::vector<std::shared_ptr<TimerHandle::State>> pending;
    {
      std::lock_guard lk(mu);
      if (stopping && !thread.joinable()) return;
      stopping = true;
      while (!heap.empty()) {
        pending.push_back(heap.top().st);
        heap.pop();
      }
    }
    cv.notify_all();
    // Joined without the lock, which the thread needs in order to see `stopping`. A periodic run
    // still in progress ends its timer itself when schedule() refuses it.
    if (thread.joinable()) thread.join();
    for (auto& st : pending) {
      std::lock_guard lk(st->mu);
      st->cancelled = true;
      if (!st->running) st->finish_locked();
    }
  }
};

TimerHandle::TimerHandle(TimerHandle&& o) noexcept : s_(std::move(o.s_)), detached_(o.detached_) {}

// The timer held so far is cancelled unless it was detached.
TimerHandle& TimerHandle::operator=(TimerHandle&& o) noexcept {
  if (this != &o) {
    if (!detached_) cancel();
    s_ = std::move(o.s_);
    detached_ = o.detached_;
  }
  return *this;
}

TimerHandle::~TimerHandle() {
  if (!detached_) cancel();
}

// Does not wait: a job already running goes on to its end, and join() is the way to wait for it. A
// timer with no run posted is finished at once.
void TimerHandle::cancel() {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  s_->cancelled = true;
  if (!s_->running) s_->finish_locked();
}

void TimerHandle::join() {
  // A job that joins its own timer would wait for itself, so that returns at once.
  if (!s_ || t_timer == s_.get()) return;
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->finished; });
}

void TimerHandle::detach() { detached_ = true; }

bool TimerHandle::finished() const {
  if (!s_) return true;
  std::lock_guard lk(s_->mu);
  return s_->finished;
}

Timers::Timers() : impl_(std::make_shared<Impl>()) {
  // The raw pointer is enough because the destructor joins this thread before impl_ is released.
  impl_->thread = std::thread([impl = impl_.get()] { impl->main(); });
}

Timers::~Timers() { shutdown(); }

TimerHandle Timers::after(nanoseconds delay, Executor& target, Job job) {
  return impl_->add(delay, nanoseconds::zero(), target, std::move(job));
}

TimerHandle Timers::every(nanoseconds period, Executor& target, Job job, nanoseconds first_delay) {
  // A zero period would spin; treat it as the shortest period there is.
  return impl_->add(first_delay, std::max(period, nanoseconds(1)), target, std::move(job));
}

void Timers::shutdown() { impl_->shutdown(); }

// ---------------------------------------------------------------------------------------------

namespace {

std::size_t default_workers() {
  // hardware_concurrency() may return 0 when the number is unknown.
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(RuntimeOptions options) {
  std::size_t n = options.worker_threads ? options.worker_threads : default_workers();
  // Most starts answer their first commands on the event loop: the workers come with the work.
  workers_ = std::make_unique<ThreadPool>(
      PoolOptions{"zorv-worker", n, 0, std::chrono::milliseconds(0), /*base_on_demand=*/true});
  // A base of 0 makes all these threads temporary: each starts when jobs outnumber idle threads
  // and leaves after the keep-alive time.
  blocking_ = std::make_unique<ThreadPool>(
      PoolOptions{"zorv-block", 0, options.max_blocking_threads, options.blocking_keep_alive});
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (down_) return;
  down_ = true;
  // Cancelled first, so that running jobs watching the token can end before the joins below wait
  // for them. The timers stop next, as they post to the loop and the pools; the blocking pool goes
  // last and still takes jobs while the workers finish.
  shutdown_.cancel();
  timers_.shutdown();
  loop_.stop();
  workers_->shutdown();
  blocking_->shutdown();
}

}  // namespace zorv::runtime
