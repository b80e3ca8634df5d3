#include "store/account_boundary.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.hpp"

namespace zorv::account_boundary {

namespace {

// Threads that opened writes still live, so a transition begun on such a thread can be refused
// instead of deadlocking. A guard counts for the thread that opened it for its whole life, also
// after being moved elsewhere: its opener must not begin a transition before it ends. A fixed table keeps opening a write allocation-free; when it
// is full, writes are simply not tracked (no detection for them).
struct OwnerSlot {
  std::thread::id thread;
  std::size_t count = 0;
};
constexpr int kSlots = 64;

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t generation = 1;
  std::size_t active_writes = 0;
  bool transitioning = false;
  std::array<OwnerSlot, kSlots> owners{};

  // The watch lives under the same mutex: creation and publication cannot interleave, so the
  // watch never keeps a generation older than the current one.
  bool watch_exists = false;
  std::uint64_t watch_value = 0;
  std::uint64_t watch_version = 0;
  std::condition_variable watch_cv;
};

State& state() {
  static State s;
  return s;
}

// The waiters of GenerationWaitScope, notified after a publication with the state's lock
// released (lock order: this registry, then each waiter's mutex).
struct GenerationWaiters {
  std::mutex mu;
  std::vector<std::pair<std::mutex*, std::condition_variable*>> list;
  std::vector<const std::function<void()>*> callbacks;
};

std::atomic<GenerationPublished> g_published_hook{nullptr};

GenerationWaiters& generation_waiters() {
  static GenerationWaiters w;
  return w;
}

void notify_generation_waiters() {
  auto& w = generation_waiters();
  std::lock_guard lk(w.mu);
  for (auto& [mu, cv] : w.list) {
    std::lock_guard l(*mu);
    cv->notify_all();
  }
  for (const std::function<void()>* callback : w.callbacks) (*callback)();
}

int claim_slot(State& s) {
  auto self = std::this_thread::get_id();
  int free_slot = -1;
  for (int i = 0; i < kSlots; ++i) {
    if (s.owners[i].count > 0 && s.owners[i].thread == self) {
      ++s.owners[i].count;
      return i;
    }
    if (s.owners[i].count == 0 && free_slot < 0) free_slot = i;
  }
  if (free_slot >= 0) {
    s.owners[free_slot] = {self, 1};
  }
  return free_slot;
}

void drop_slot(State& s, int slot) {
  if (slot >= 0 && s.owners[slot].count > 0) --s.owners[slot].count;
}

bool thread_holds_write(State& s) {
  auto self = std::this_thread::get_id();
  for (const auto& o : s.owners)
    if (o.count > 0 && o.thread == self) return true;
  return false;
}

AppError refusal() { return AppError::config(kRefusal); }

}  // namespace

std::expected<AccountWrite, AppError> open_write(std::uint64_t expected, bool only_try) {
  State& s = state();
  std::unique_lock lk(s.mu, std::defer_lock);
  if (only_try) {
    if (!lk.try_lock()) return std::unexpected(refusal());
  } else {
    lk.lock();
  }
  if (s.transitioning || s.generation != expected) return std::unexpected(refusal());
  ++s.active_writes;
  int slot = claim_slot(s);
  return AccountWrite(expected, slot);
}

AccountWrite::AccountWrite(AccountWrite&& other) noexcept
    : generation_(other.generation_), live_(other.live_), slot_(other.slot_) {
  other.live_ = false;
  other.slot_ = -1;
}

AccountWrite& AccountWrite::operator=(AccountWrite&& other) noexcept {
  if (this != &other) {
    release();
    generation_ = other.generation_;
    live_ = other.live_;
    slot_ = other.slot_;
    other.live_ = false;
    other.slot_ = -1;
  }
  return *this;
}

AccountWrite::~AccountWrite() { release(); }

void AccountWrite::release() noexcept {
  if (!live_) return;
  live_ = false;
  State& s = state();
  {
    std::lock_guard lk(s.mu);
    if (s.active_writes > 0) --s.active_writes;
    drop_slot(s, slot_);
    slot_ = -1;
  }
  s.cv.notify_all();
}

AccountTransition::AccountTransition(AccountTransition&& other) noexcept
    : generation_(other.generation_), live_(other.live_) {
  other.live_ = false;
}

AccountTransition::~AccountTransition() {
  if (!live_) return;
  State& s = state();
  {
    std::lock_guard lk(s.mu);
    s.transitioning = false;
  }
  s.cv.notify_all();
}

std::uint64_t generation() {
  State& s = state();
  std::lock_guard lk(s.mu);
  return s.generation;
}

GenerationReceiver subscribe_generation() {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (!s.watch_exists) {
    s.watch_exists = true;
    s.watch_value = s.generation;
  }
  return GenerationReceiver(s.watch_version);
}

std::uint64_t GenerationReceiver::current() const {
  State& s = state();
  std::lock_guard lk(s.mu);
  return s.watch_value;
}

bool GenerationReceiver::has_changed() {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (s.watch_version == seen_version_) return false;
  seen_version_ = s.watch_version;
  return true;
}

bool GenerationReceiver::wait_changed(std::chrono::milliseconds timeout) {
  State& s = state();
  std::unique_lock lk(s.mu);
  if (!s.watch_cv.wait_for(lk, timeout, [&] { return s.watch_version != seen_version_; }))
    return false;
  seen_version_ = s.watch_version;
  return true;
}

GenerationWaitScope::GenerationWaitScope(std::mutex& mu, std::condition_variable& cv)
    : entry_(&mu, &cv) {
  auto& w = generation_waiters();
  std::lock_guard lk(w.mu);
  w.list.push_back(entry_);
}

GenerationWaitScope::~GenerationWaitScope() {
  auto& w = generation_waiters();
  std::lock_guard lk(w.mu);
  auto it = std::find(w.list.begin(), w.list.end(), entry_);
  if (it != w.list.end()) w.list.erase(it);
}

GenerationCallbackScope::GenerationCallbackScope(std::function<void()> on_published)
    : on_published_(std::move(on_published)) {
  auto& w = generation_waiters();
  std::lock_guard lk(w.mu);
  w.callbacks.push_back(&on_published_);
}

GenerationCallbackScope::~GenerationCallbackScope() {
  auto& w = generation_waiters();
  std::lock_guard lk(w.mu);
  std::erase(w.callbacks, &on_published_);
}

GenerationBoundCancel::GenerationBoundCancel(std::uint64_t generation, const CancelToken& parent)
    : source_(parent),
      receiver_(subscribe_generation()),
      scope_([this] {
        changed_.store(true);
        source_.cancel();
      }) {
  // A publication after the receiver was taken but before the callback was registered reached
  // only the receiver.
  if (receiver_.current() != generation || receiver_.has_changed()) {
    changed_.store(true);
    source_.cancel();
  }
}

bool GenerationBoundCancel::changed() {
  if (changed_.load()) return true;
  if (receiver_.has_changed()) changed_.store(true);
  return changed_.load();
}

std::expected<AccountWrite, AppError> begin_write(std::uint64_t expected) {
  return open_write(expected, false);
}

std::expected<AccountWrite, AppError> try_begin_write(std::uint64_t expected) {
  return open_write(expected, true);
}

std::expected<AccountWrite, AppError> begin_current_write() { return begin_write(generation()); }

std::expected<AccountTransition, AppError> begin_transition_matching(
    std::optional<std::uint64_t> expected) {
  State& s = state();
  std::unique_lock lk(s.mu);
  if (thread_holds_write(s)) {
    log::logger("account_boundary")
        ->error("account transition refused: the calling thread holds an account-scoped write");
    return std::unexpected(AppError::config(
        "an account transition cannot begin while this thread holds an account-scoped write"));
  }
  s.cv.wait(lk, [&] { return !s.transitioning; });
  if (expected && *expected != s.generation) return std::unexpected(refusal());
  s.transitioning = true;
  s.generation += 1;
  if (s.generation == 0) s.generation = 1;
  if (s.watch_exists) {
    s.watch_value = s.generation;
    ++s.watch_version;
    s.watch_cv.notify_all();
  }
  const std::uint64_t published = s.generation;
  lk.unlock();
  notify_generation_waiters();
  if (const GenerationPublished hook = g_published_hook.load()) hook(published);
  lk.lock();
  s.cv.wait(lk, [&] { return s.active_writes == 0; });
  return AccountTransition(s.generation);
}

void set_generation_published_hook(GenerationPublished hook) { g_published_hook.store(hook); }

bool generation_published_hook_installed() { return g_published_hook.load() != nullptr; }

AccountTransition begin_transition() {
  auto t = begin_transition_matching(std::nullopt);
  if (!t) {
    if (t.error().message() == kRefusal) {
      log::logger("account_boundary")->critical("an unconditional account transition cannot be stale");
      std::abort();
    }
    throw t.error();
  }
  return std::move(*t);
}

std::size_t active_writes_for_testing() {
  State& s = state();
  std::lock_guard lk(s.mu);
  return s.active_writes;
}

bool transitioning_for_testing() {
  State& s = state();
  std::lock_guard lk(s.mu);
  return s.transitioning;
}

std::unique_lock<std::mutex> hold_mutex_for_testing() { return std::unique_lock(state().mu); }

void set_generation_for_testing(std::uint64_t g, bool watch_follows) {
  State& s = state();
  std::lock_guard lk(s.mu);
  s.generation = g == 0 ? 1 : g;
  // The watch keeps the current generation, as after a transition, so that a watch an earlier
  // test made does not hold an older one; receivers see no publication.
  if (s.watch_exists && watch_follows) s.watch_value = s.generation;
}

}  // namespace zorv::account_boundary
