#include "app/chat_learning.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "llm/client.hpp"
#include "memory/consolidation.hpp"
#include "memory/distill_lock.hpp"
#include "memory/engine.hpp"
#include "platform/runtime.hpp"
#include "store/account_boundary.hpp"

namespace zorv::app {

namespace {

using LearningJson = nlohmann::json;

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

std::string learning_exchange_text(std::string_view user_message, std::string_view assistant_reply) {
  std::string out = "User: ";
  out += user_message;
  out += "\n\nAssistant: ";
  out += assistant_reply;
  return out;
}

std::string learning_message_text(std::string_view exchange) {
  std::string out = "Exchange to analyze:\n\n";
  out += exchange;
  out += "\n\nReturn the JSON array.";
  return out;
}

std::expected<void, AppError> run_learning_task(const LearningTaskInputs& in) {
  const memory::LearningContext& context = in.context;
  // 1. The task's own engine around its own model client.
  memory::MemoryEngine engine;
  engine.set_llm_client(std::make_shared<llm::LlmClient>());
  // 2 to 4. The entity's lock, waited for under the context's guard.
  if (auto ok = context.check_current(); !ok) return ok;
  auto held = memory::acquire_distill_lock_guarded(context, in.entity_id);
  if (!held) return std::unexpected(std::move(held.error()));
  memory::DistillHolder holder = std::move(*held);
  // 5.
  if (auto ok = context.check_current(); !ok) return ok;
  // 6 to 8.
  std::vector<LearningJson> messages;
  messages.push_back(LearningJson{
      {"role", "user"},
      {"content", learning_message_text(learning_exchange_text(in.user_message, in.assistant_reply))}});
  const std::string_view prompt = in.talent ? kTalentDistillPrompt : kClientDistillPrompt;
  auto reply = engine.learning_chat(std::move(messages), context, in.provider_key,
                                    kLearningDistillFeature, prompt, 0);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // 9. Still the account the turn ran in.
  {
    auto write = account_boundary::begin_write(context.account_generation);
    if (!write) return std::unexpected(std::move(write.error()));
  }
  // 10 to 12.
  const std::vector<types::MemoryItem> items =
      memory::MemoryEngine::parse_distilled(reply->content, in.entity_id, in.project_id);
  if (auto ok = engine.absorb_items(in.provider_key, in.entity_id, items, context); !ok) return ok;
  holder.release();
  // 13. Consolidation waits for the entity's lock itself, as a guarded step of the context.
  return memory::maybe_consolidate_feed(context, in.entity_id, items.size(),
                                        context.account_generation);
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
