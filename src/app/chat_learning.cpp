#include "app/chat_learning.hpp"

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/account_boundary.hpp"
#include "core/log.hpp"
#include "llm/client.hpp"
#include "memory/absorption.hpp"
#include "memory/distill_lock.hpp"
#include "memory/engine.hpp"

namespace zorv::app {

namespace {

using LearningJson = nlohmann::json;

struct LearningTaskEntry {
  std::thread thread;
  memory::LearningStopFlag stop;
  bool finished = false;
};

// The process-wide set. Finished threads are joined by the next spawn, wait or shutdown.
struct LearningTaskSet {
  std::mutex mutex;
  std::condition_variable changed;
  std::list<LearningTaskEntry> tasks;
  bool stopping = false;

  // Under `mutex`: takes the threads of finished tasks out of the set, to be joined outside it.
  std::vector<std::thread> take_finished_locked() {
    std::vector<std::thread> done;
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->finished) {
        done.push_back(std::move(it->thread));
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
    return done;
  }
};

LearningTaskSet& learning_task_set() {
  static LearningTaskSet set;
  return set;
}

void join_learning_threads(std::vector<std::thread>& threads) {
  for (std::thread& t : threads)
    if (t.joinable()) t.join();
}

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
  // 13. Consolidation takes the entity's lock itself.
  return context.guarded([&](const CancelToken&) {
    return memory::maybe_consolidate_feed(in.entity_id, items.size(), context.account_generation);
  });
}

void spawn_learning_task(LearningTaskInputs inputs) {
  LearningTaskSet& set = learning_task_set();
  std::vector<std::thread> done;
  {
    std::lock_guard lock(set.mutex);
    done = set.take_finished_locked();
    if (!set.stopping) {
      set.tasks.emplace_back();
      auto entry = std::prev(set.tasks.end());
      entry->stop = inputs.context.stop_flag;
      try {
        entry->thread = std::thread([entry, in = std::move(inputs)] {
          try {
            // The result reaches nobody: every failure ends the task quietly.
            (void)run_learning_task(in);
          } catch (const std::exception& e) {
            log::logger("zorv_lib")->debug("learning task ended: {}", e.what());
          }
          LearningTaskSet& tasks = learning_task_set();
          {
            std::lock_guard done_lock(tasks.mutex);
            entry->finished = true;
          }
          tasks.changed.notify_all();
        });
      } catch (const std::system_error& e) {
        set.tasks.erase(entry);
        log::logger("zorv_lib")->warn("learning task not started: {}", e.what());
      }
    }
  }
  join_learning_threads(done);
}

void shutdown_learning_tasks() {
  LearningTaskSet& set = learning_task_set();
  std::unique_lock lock(set.mutex);
  set.stopping = true;
  for (LearningTaskEntry& task : set.tasks)
    if (task.stop) task.stop->store(true);
  set.changed.wait(lock, [&] {
    for (const LearningTaskEntry& task : set.tasks)
      if (!task.finished) return false;
    return true;
  });
  std::vector<std::thread> done = set.take_finished_locked();
  lock.unlock();
  join_learning_threads(done);
}

void wait_learning_tasks_for_testing() {
  LearningTaskSet& set = learning_task_set();
  std::unique_lock lock(set.mutex);
  set.changed.wait(lock, [&] {
    for (const LearningTaskEntry& task : set.tasks)
      if (!task.finished) return false;
    return true;
  });
  std::vector<std::thread> done = set.take_finished_locked();
  lock.unlock();
  join_learning_threads(done);
}

void reopen_learning_tasks_for_testing() {
  LearningTaskSet& set = learning_task_set();
  std::lock_guard lock(set.mutex);
  set.stopping = false;
}

}  // namespace zorv::app
