#include "research/research_tasks.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "core/log.hpp"
#include "platform/runtime.hpp"

namespace zorv::research {

namespace {

constexpr std::size_t kResearchMaxThreads = 8;

struct ResearchTaskSet {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t running = 0;
  bool stopping = false;
  CancelSource cancel;
  std::unique_ptr<runtime::ThreadPool> pool;
};

ResearchTaskSet& task_set() {
  static ResearchTaskSet set;
  return set;
}

// Leaves the set when the job is destroyed, run or not (a pool that refuses the job drops it).
class Ticket {
 public:
  Ticket() = default;
  Ticket(Ticket&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  Ticket& operator=(Ticket&&) = delete;
  ~Ticket() {
    if (!held_) return;
    ResearchTaskSet& set = task_set();
    {
      std::lock_guard lock(set.mutex);
      --set.running;
    }
    set.changed.notify_all();
  }

 private:
  bool held_ = true;
};

}  // namespace

void spawn_research_task(std::function<void(const CancelToken&)> task) {
  ResearchTaskSet& set = task_set();
  runtime::ThreadPool* pool = nullptr;
  CancelToken token;
  {
    std::lock_guard lock(set.mutex);
    if (set.stopping) return;
    if (!set.pool)
      set.pool = std::make_unique<runtime::ThreadPool>(
          runtime::PoolOptions{"research", 0, kResearchMaxThreads, std::chrono::seconds(10)});
    pool = set.pool.get();
    token = set.cancel.token();
    ++set.running;
  }
  (void)pool->post([ticket = Ticket(), task = std::move(task), token] {
    if (token.is_cancelled()) return;
    try {
      task(token);
    } catch (const std::exception& e) {
      log::logger("research")->debug("research task ended: {}", e.what());
    } catch (...) {
      log::logger("research")->debug("research task ended by an unknown exception");
    }
  });
}

void shutdown_research_tasks() {
  ResearchTaskSet& set = task_set();
  std::unique_ptr<runtime::ThreadPool> pool;
  {
    std::unique_lock lock(set.mutex);
    set.stopping = true;
    set.cancel.cancel();
    set.changed.wait(lock, [&] { return set.running == 0; });
    pool = std::move(set.pool);
  }
  if (pool) pool->shutdown();
}

void wait_research_tasks_for_testing() {
  ResearchTaskSet& set = task_set();
  std::unique_lock lock(set.mutex);
  set.changed.wait(lock, [&] { return set.running == 0; });
}

void reopen_research_tasks_for_testing() {
  ResearchTaskSet& set = task_set();
  std::lock_guard lock(set.mutex);
  set.stopping = false;
  set.cancel = CancelSource();
}

}  // namespace zorv::research
