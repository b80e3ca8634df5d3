#include "app/chat_learning.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "memory/engine.hpp"
#include "platform/runtime.hpp"

namespace zorv::app {

namespace {

// Threads of the task set's pool; later tasks queue.
constexpr std::size_t kLearningMaxThreads = 64;

// The process-wide set: the running tasks' stop flags by ticket, and the pool they run on
// (created on first use; a pool of on-demand threads, so a task waiting for an entity's lock
// counts as long-running there).
struct LearningTaskSet {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, memory::LearningStopFlag> running;
  std::uint64_t next_ticket = 0;
  bool stopping = false;
  std::unique_ptr<runtime::ThreadPool> pool;
};

LearningTaskSet& learning_task_set() {
  static LearningTaskSet set;
  return set;
}

// Held by a task's job: leaves the set when the job is destroyed, run or not.
class LearningTaskTicket {
 public:
  explicit LearningTaskTicket(std::uint64_t id) : id_(id) {}
  LearningTaskTicket(LearningTaskTicket&& other) noexcept : id_(std::exchange(other.id_, std::nullopt)) {}
  LearningTaskTicket& operator=(LearningTaskTicket&&) = delete;
  LearningTaskTicket(const LearningTaskTicket&) = delete;
  LearningTaskTicket& operator=(const LearningTaskTicket&) = delete;
  ~LearningTaskTicket() {
    if (!id_) return;
    LearningTaskSet& set = learning_task_set();
    {
      std::lock_guard lock(set.mutex);
      set.running.erase(*id_);
    }
    set.changed.notify_all();
  }

 private:
  std::optional<std::uint64_t> id_;
};

}  // namespace

std::expected<void, AppError> run_learning_task(const LearningTaskInputs& in) {
  const memory::MemoryEngine engine;
  auto learned = engine.distill_turn_with_context(in.context, in.provider_key, in.entity_id,
                                                  in.project_id, in.user_message,
                                                  in.assistant_reply, in.talent);
  if (!learned) return std::unexpected(std::move(learned.error()));
  return {};
}

void spawn_learning_task(LearningTaskInputs inputs) {
  LearningTaskSet& set = learning_task_set();
  runtime::ThreadPool* pool = nullptr;
  std::uint64_t ticket_id = 0;
  {
    std::lock_guard lock(set.mutex);
    if (set.stopping) return;
    if (!set.pool)
      set.pool = std::make_unique<runtime::ThreadPool>(
          runtime::PoolOptions{"learning", 0, kLearningMaxThreads, std::chrono::seconds(10)});
    pool = set.pool.get();
    ticket_id = set.next_ticket++;
    set.running.emplace(ticket_id, inputs.context.stop_flag);
  }
  // Posted without the set's lock: a refused job leaves the set through its ticket at once.
  (void)pool->post([ticket = LearningTaskTicket(ticket_id), in = std::move(inputs)] {
    try {
      // The result reaches nobody: every failure ends the task quietly.
      (void)run_learning_task(in);
    } catch (const std::exception& e) {
      log::logger("zorv_lib")->debug("learning task ended: {}", e.what());
    }
  });
}

void shutdown_learning_tasks() {
  LearningTaskSet& set = learning_task_set();
  std::unique_ptr<runtime::ThreadPool> pool;
  {
    std::unique_lock lock(set.mutex);
    set.stopping = true;
    for (auto& [id, stop] : set.running)
      if (stop) stop->store(true);
    set.changed.wait(lock, [&] { return set.running.empty(); });
    pool = std::move(set.pool);
  }
  if (pool) pool->shutdown();
}

void wait_learning_tasks_for_testing() {
  LearningTaskSet& set = learning_task_set();
  std::unique_lock lock(set.mutex);
  set.changed.wait(lock, [&] { return set.running.empty(); });
}

void reopen_learning_tasks_for_testing() {
  LearningTaskSet& set = learning_task_set();
  std::lock_guard lock(set.mutex);
  set.stopping = false;
}

std::size_t learning_tasks_long_running_for_testing() {
  LearningTaskSet& set = learning_task_set();
  std::lock_guard lock(set.mutex);
  return set.pool ? set.pool->long_running() : 0;
}

}  // namespace zorv::app
