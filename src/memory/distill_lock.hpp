#pragma once
// zorv::memory entity locks: the per-entity distillation lock that learning, distillation,
// consolidation, memory-feed edits and the deletion of a client or talent hold, and the
// per-entity memory-feed lock that guards the writes of one entity's feed and profile.
//
// Both live in process-wide maps keyed by the entity id; an entry is created on first use and
// kept for the life of the process, so every caller of the same id shares one lock.
//
// The distillation lock has one holder at a time and is not tied to a thread: a DistillHolder
// may be moved to, and released on, another thread (a command takes it and hands it to the
// store's delete, which releases it). acquire() blocks the calling thread without a time limit;
// a pool task that may wait for a long holder declares itself long-running first
// (runtime::declare_long_running), so the pool adds a thread in its place while it waits;
// acquire_until() does that itself and gives up when its token ends.
// Lock order: distillation lock, account write, registry ownership lock, memory-feed lock.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/cancel.hpp"

namespace zorv::memory {

class DistillLock;

// Proof of holding one entity's distillation lock. Move-only; releases the lock exactly once,
// by release() or on destruction. An empty (moved-from or released) holder holds nothing.
class [[nodiscard]] DistillHolder {
 public:
  DistillHolder() = default;
  DistillHolder(DistillHolder&& other) noexcept;
  DistillHolder& operator=(DistillHolder&& other) noexcept;
  DistillHolder(const DistillHolder&) = delete;
  DistillHolder& operator=(const DistillHolder&) = delete;
  ~DistillHolder();

  bool holds() const noexcept { return lock_ != nullptr; }
  void release() noexcept;

 private:
  friend class DistillLock;
  explicit DistillHolder(std::shared_ptr<DistillLock> lock) : lock_(std::move(lock)) {}
  std::shared_ptr<DistillLock> lock_;
};

class DistillLock : public std::enable_shared_from_this<DistillLock> {
 public:
  // Waits until no one holds the lock, then takes it. Any thread.
  DistillHolder acquire();
  // Waits until the lock is free or `stop` ends; an empty holder when `stop` has ended (also when
  // the lock is free at that moment). A pool task that has to wait is declared long-running.
  DistillHolder acquire_until(const CancelToken& stop);
  // Takes the lock when it is free; an empty holder otherwise.
  DistillHolder try_acquire();
  bool held() const;

 private:
  friend class DistillHolder;
  void unlock() noexcept;

  mutable std::mutex mu_;
  std::condition_variable freed_;
  bool held_ = false;
};

// The distillation lock of a client or talent id.
std::shared_ptr<DistillLock> distill_lock(std::string_view entity_id);

// The memory-feed lock of a client or talent id, taken. Held only briefly, around a read-change-
// write of the entity's feed or profile; never while waiting for anything else.
std::unique_lock<std::mutex> lock_memory_feed(std::string_view entity_id);

}  // namespace zorv::memory
