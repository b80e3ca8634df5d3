#pragma once
// zorv::memory entity locks: the per-entity distillation (learning) lock that learning,
// distillation, consolidation, memory-feed edits and the deletion of a client or talent hold;
// the per-entity disk barrier that every writer of the entity's memory feed holds for one
// read-merge-write or one append; and the per-entity lock of the brain's small files (profile,
// proposals, state, document side files), held for one load-change-save.
//
// All three live in process-wide maps keyed by the entity id; an entry is created on first use
// and kept for the life of the process, so every caller of the same id shares one lock.
//
// The distillation lock has one holder at a time and is not tied to a thread: a DistillHolder
// may be moved to, and released on, another thread (a command takes it and hands it to the
// store's delete, which releases it). acquire() blocks the calling thread without a time limit;
// a pool task that may wait for a long holder declares itself long-running first
// (runtime::declare_long_running), so the pool adds a thread in its place while it waits;
// acquire_until() does that itself and gives up when its token ends.
//
// Lock order, wherever several are taken: distillation lock, account write, registry ownership
// lock, disk barrier (feed_disk_lock), brain_file_lock, the JSON-lines lock of the file store
// (and the audit log's seen-keys lock). The two blocking mutexes are never held across a model
// call, a network call or a wait for the distillation lock, and no one takes the distillation
// lock while holding either of them.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/cancel.hpp"

namespace zorv::memory {

class DistillLock;

// The blocking mutex of the disk barrier and of brain_file_lock. In test builds each one marks
// the thread that holds it, so that work which must never run under either (the brain operation
// log, which takes its own state lock before them) can refuse instead of deadlocking one day.
// Lock and unlock on the same thread.
class EntityMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mu_;
};

// True while the calling thread holds a disk barrier or a brain_file_lock (test builds; always
// false otherwise).
bool thread_holds_entity_lock() noexcept;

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
  // How many callers are waiting in acquire() or acquire_until() now (tests and diagnostics).
  std::size_t waiters() const;

 private:
  friend class DistillHolder;
  void unlock() noexcept;

  mutable std::mutex mu_;
  std::condition_variable freed_;
  bool held_ = false;
  std::size_t waiters_ = 0;
};

// The distillation lock of a client or talent id.
std::shared_ptr<DistillLock> distill_lock(std::string_view entity_id);

// The disk barrier of a client or talent id: the shared handle of the entity's blocking mutex.
// Held for one synchronous read-merge-write or one append of the feed (and by the deletion while
// it stages the entity folder); never across an asynchronous wait. Callers lock it themselves:
//   std::lock_guard barrier(*feed_disk_lock(id));
std::shared_ptr<EntityMutex> feed_disk_lock(std::string_view entity_id);

// The lock of the entity's small brain files (profile, proposals, state, document side files):
// taken after the disk barrier, for one load-change-save, never across a model call or a wait
// for the distillation lock.
std::shared_ptr<EntityMutex> brain_file_lock(std::string_view entity_id);

}  // namespace zorv::memory
