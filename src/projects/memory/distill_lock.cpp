/*
 * Hands out the locks that serialise work on one entity, looked up by id in three separate tables,
 * so the same id gives three independent locks. The distillation lock is a flag under a mutex with
 * a condition variable, which lets a waiter give up when a stop token fires. Its ownership travels
 * in a movable holder that frees the lock on destruction, and an empty holder means it was not
 * obtained. The entity mutexes wrap a mutex and, with ZORV_FAIL_POINTS, count how many the thread
 * holds.
 */
#include "memory/distill_lock.hpp"

#include <map>

#include "platform/runtime.hpp"

namespace zorv::memory {

namespace {

// One entry per id for the life of the process; std::less<> finds by string_view.
template <class Entry>
class KeyedEntries {
 public:
  std::shared_ptr<Entry> get(std::string_view id) {
    // Guards only the table. The caller locks the returned entry afterwards, so waiting for one
    // entity never blocks the lookup of another.
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) it = entries_.emplace(std::string(id), std::make_shared<Entry>()).first;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
};

KeyedEntries<DistillLock>& distill_locks() {
  static KeyedEntries<DistillLock> locks;
  return locks;
}

KeyedEntries<EntityMutex>& feed_barriers() {
  static KeyedEntries<EntityMutex> locks;
  return locks;
}

KeyedEntries<EntityMutex>& brain_file_locks() {
  static KeyedEntries<EntityMutex> locks;
  return locks;
}

#if defined(ZORV_FAIL_POINTS) && ZORV_FAIL_POINTS
// How many entity mutexes this thread holds.
thread_local unsigned entity_locks_held = 0;
#endif

}  // namespace

void EntityMutex::lock() {
  mu_.lock();
#if defined(ZORV_FAIL_POINTS) && ZORV_FAIL_POINTS
  ++entity_locks_held;
#endif
}

bool EntityMutex::try_lock() {
  if (!mu_.try_lock()) return false;
#if defined(ZORV_FAIL_POINTS) && ZORV_FAIL_POINTS
  ++entity_locks_held;
#endif
  return true;
}

void EntityMutex::unlock() {
#if defined(ZORV_FAIL_POINTS) && ZORV_FAIL_POINTS
  // The check keeps the unsigned count from wrapping below zero.
  if (entity_locks_held > 0) --entity_locks_held;
#endif
  mu_.unlock();
}

bool thread_holds_entity_lock() noexcept {
#if defined(ZORV_FAIL_POINTS) && ZORV_FAIL_POINTS
  return entity_locks_held > 0;
#else
  // Without fail points nothing is counted, so false here does not show that the thread holds no
  // lock.
  return false;
#endif
}

DistillHolder::DistillHolder(DistillHolder&& other) noexcept : lock_(std::move(other.lock_)) {}

DistillHolder& DistillHolder::operator=(DistillHolder&& other) noexcept {
  if (this != &other) {
    // Frees the lock held so far before taking over the other; without the self-check an
    // assignment to itself would give up its own lock.
    release();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

DistillHolder::~DistillHolder() { release(); }

void DistillHolder::release() noexcept {
  if (lock_) {
    // Unlocks before dropping the pointer, which may be the last one keeping the lock object
    // alive.
    lock_->unlock();
    lock_.reset();
  }
}

DistillHolder DistillLock::acquire() {
  std::unique_lock lock(mu_);
  ++waiters_;
  freed_.wait(lock, [&] { return !held_; });
  --waiters_;
  held_ = true;
  return DistillHolder(shared_from_this());
}

DistillHolder DistillLock::acquire_until(const CancelToken& stop) {
  {
    std::lock_guard lock(mu_);
    // A stop wins even when the lock is free.
    if (stop.is_cancelled()) return DistillHolder();
    if (!held_) {
      held_ = true;
      return DistillHolder(shared_from_this());
    }
  }
  runtime::declare_long_running();
  // Registered while `mu_` is not held: the wake-up takes it, and dropping the registration
  // waits for a wake-up that is running.
  CancelRegistration wake = stop.on_cancel([this] {
    // Taking the mutex means the stop cannot fall between a waiter's check of the condition and
    // its sleep, where the notification would be lost.
    std::lock_guard lock(mu_);
    freed_.notify_all();
  });
  // Declared after `wake` and so destroyed before it: the mutex is released by the time the
  // registration is dropped.
  std::unique_lock lock(mu_);
  ++waiters_;
  freed_.wait(lock, [&] { return !held_ || stop.is_cancelled(); });
  --waiters_;
  if (stop.is_cancelled()) return DistillHolder();
  held_ = true;
  return DistillHolder(shared_from_this());
}

DistillHolder DistillLock::try_acquire() {
  std::lock_guard lock(mu_);
  if (held_) return DistillHolder();
  held_ = true;
  return DistillHolder(shared_from_this());
}

bool DistillLock::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t DistillLock::waiters() const {
  std::lock_guard lock(mu_);
  return waiters_;
}

void DistillLock::unlock() noexcept {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  // Every waiter looks: one whose wait was stopped leaves without taking the lock.
  freed_.notify_all();
}

std::shared_ptr<DistillLock> distill_lock(std::string_view entity_id) {
  return distill_locks().get(entity_id);
}

std::shared_ptr<EntityMutex> feed_disk_lock(std::string_view entity_id) {
  return feed_barriers().get(entity_id);
}

std::shared_ptr<EntityMutex> brain_file_lock(std::string_view entity_id) {
  return brain_file_locks().get(entity_id);
}

}  // namespace zorv::memory
