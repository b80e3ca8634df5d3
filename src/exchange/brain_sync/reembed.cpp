/*
 * Embeds memory items one at a time through a single process-wide queue and stores them in their
 * entity's vector index. A push onto an idle queue starts one drain task on the installed runner;
 * while that task lives, later pushes only append. The task takes each job out under the mutex and
 * runs it with the mutex released, so pushing threads never wait for a request. The runner has to
 * be installed before the first push, or the job is dropped.
 */
#include "brain_sync/reembed.hpp"

#include "brain_sync/internal/files.hpp"

#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "brain_sync/state.hpp"
#include "core/log.hpp"
#include "llm/client.hpp"
#include "llm/keys.hpp"
#include "memory/embedding_writes.hpp"
#include "memory/memory_text.hpp"
#include "store/account_boundary.hpp"

namespace zorv::brain_sync {

namespace {

// Owns copies of its strings, because the job outlives the views and the item that the caller
// passed in.
struct Reembed {
  std::string entity_id;
  std::string item_id;
  std::string text;
  std::string kind;
  std::uint64_t generation = 0;
  float importance = 0;
};

void skipped(std::string_view item_id, std::string_view why) {
  internal::brain_log()->debug("brain_sync re-embed {} skipped: {}", item_id, why);
}

void run_one(const Reembed& job, const CancelToken& shutdown, std::chrono::milliseconds budget) {
  std::string key;
  {
    // The key is read inside an account write begun for the job's generation, so a refused write
    // ends the job before any key is read. The scope closes before the request, which may use up
    // the whole budget.
    auto write = account_boundary::begin_write(job.generation);
    if (!write) return;
    try {
      key = llm::active_key();
    } catch (const std::exception&) {
      // No key is the embedding step's concern, not a reason to skip.
    }
  }
  http::ClientOptions options = llm::LlmClient::default_options();
  options.connect_timeout = kReembedConnectTimeout;
  options.total_timeout = budget;
  const llm::LlmClient client(options);
  // Bounds the whole call and also ends it on shutdown, while total_timeout above is the client's
  // own limit. With the default budget of 30 s, a connect that takes 20 s leaves 10 s for the
  // rest.
  const CancelSource bounded = CancelSource::with_timeout(shutdown, budget);
  auto added = vectordb::add_entry_for_account_generation(client, key, job.entity_id, job.item_id,
                                                          job.text, job.kind, job.generation,
                                                          job.importance, bounded.token());
  if (!added) skipped(job.item_id, added.error().message());
}

class Queue {
 public:
  void install(ReembedRunner runner) {
    std::lock_guard lock(mu_);
    runner_ = std::move(runner);
  }

  void push(Reembed job) {
    std::unique_lock lock(mu_);
    if (!runner_.spawn) {
      lock.unlock();
      skipped(job.item_id, "no runtime");
      return;
    }
    // The running job is not counted: with 4096 waiting and one running, the next push is dropped.
    if (waiting_.size() >= kReembedQueueCap) {
      lock.unlock();
      skipped(job.item_id, "queue full");
      return;
    }
    waiting_.push_back(std::move(job));
    // The flag is set here and cleared in drain under the same mutex that guards waiting_, so a
    // job is either seen by the live task or starts a new one.
    if (draining_) return;
    draining_ = true;
    // spawn is copied and called without the mutex, since a runner that ran the task on this very
    // thread would otherwise deadlock in drain.
    auto spawn = runner_.spawn;
    lock.unlock();
    bool started = false;
    try {
      started = spawn([this] { drain(); });
    } catch (const std::exception&) {
    }
    // No task will come for the queue, so the flag is cleared to let the next push try again. What
    // other threads queued meanwhile is dropped too.
    if (!started) {
      lock.lock();
      draining_ = false;
      std::deque<Reembed> dropped = std::exchange(waiting_, {});
      lock.unlock();
      for (const Reembed& d : dropped) skipped(d.item_id, "runtime stopped");
    }
  }

  std::size_t in_flight() {
    std::lock_guard lock(mu_);
    return waiting_.size() + (running_ ? 1 : 0);
  }

 private:
  // One task drains the whole queue, so re-embeds never take more than one thread.
  void drain() {
    for (;;) {
      std::unique_lock lock(mu_);
      // Cleared only on the next round, so that in_flight counts a job until its run has ended.
      running_ = false;
      if (waiting_.empty()) {
        draining_ = false;
        return;
      }
      Reembed job = std::move(waiting_.front());
      waiting_.pop_front();
      running_ = true;
      const CancelToken shutdown = runner_.shutdown;
      const std::chrono::milliseconds budget = runner_.budget;
      lock.unlock();
      try {
        run_one(job, shutdown, budget);
      } catch (const std::exception& e) {
        // An exception leaving the loop would keep draining_ set, and no later push would start a
        // task again.
        skipped(job.item_id, e.what());
      }
    }
  }

  std::mutex mu_;
  ReembedRunner runner_;
  std::deque<Reembed> waiting_;
  bool draining_ = false;
  bool running_ = false;
};

Queue& queue() {
  static Queue q;
  return q;
}

}  // namespace

void install_reembed_runner(ReembedRunner runner) { queue().install(std::move(runner)); }

void spawn_reembed(std::string_view entity_id, const types::MemoryItem& item,
                   std::uint64_t generation) {
  queue().push(Reembed{std::string(entity_id), item.id, item.text, item.kind, generation,
                       memory::signal_of(item.kind, item.text.size())});
}

std::size_t reembeds_in_flight() { return queue().in_flight(); }

}  // namespace zorv::brain_sync
