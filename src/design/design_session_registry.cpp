/*
 * Keeps the process-wide tables of running design sessions, their threads and the design batches,
 * and stops them on request. Stopping is cooperative: it sets atomic flags that the running code
 * shares, and a session leaves the table when its SessionRegistration is destroyed, which also
 * wakes stop_sessions. The three tables have a mutex each, and the functions here take them one
 * after another, not nested, so no lock order has to be kept. A separate watchdog thread sets the
 * same kind of flags when a session outlives its time limit.
 */
#include "design/design_session_registry.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "registry/origin_guards.hpp"

namespace zorv::design {

namespace {

// Longest single wait in stop_sessions and in the watchdog, so also roughly how late the watchdog
// can notice its stop token.
constexpr std::chrono::milliseconds kWaitSlice{250};
constexpr int kSessionIdDraws = 8;

struct SessionMap {
  std::mutex mutex;
  std::condition_variable left;  // notified each time a session leaves
  // The transparent comparator lets a string_view be looked up without building a std::string.
  std::map<std::string, ActiveSession, std::less<>> sessions;
};

SessionMap& session_map() {
  static SessionMap registry;
  return registry;
}

struct ThreadMap {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> threads;
};

ThreadMap& thread_map() {
  static ThreadMap threads;
  return threads;
}

struct BatchEntry {
  std::uint64_t order = 0;  // when it was added: the oldest finished batch goes first
  std::shared_ptr<BatchState> state;
};

struct BatchMap {
  std::mutex mutex;
  // Counts additions under the mutex; the new value becomes the batch's order, so a larger order
  // means added later.
  std::uint64_t added = 0;
  std::map<std::string, BatchEntry, std::less<>> batches;
};

BatchMap& batch_map() {
  static BatchMap batches;
  return batches;
}

// Hands out shared ownership, so the state stays valid after the lock is released even if the
// batch is dropped from the map meanwhile.
std::shared_ptr<BatchState> find_batch(std::string_view batch_id) {
  auto& b = batch_map();
  const std::lock_guard lock(b.mutex);
  const auto it = b.batches.find(batch_id);
  if (it == b.batches.end()) return nullptr;
  return it->second.state;
}

// Called without the batch lock: cancel_session takes the session registry's.
void cancel_running_batch(BatchState& batch) {
  // The batch's own flag goes first, so code that reacts to a cancelled session already finds the
  // batch cancelled.
  batch.cancelled.store(true);
  for (const std::string& id : batch.session_ids) cancel_session(id);
}

// The answer is a snapshot: the lock is gone on return, and the session may leave right after.
bool is_registered(std::string_view session_id) {
  auto& r = session_map();
  const std::lock_guard lock(r.mutex);
  return r.sessions.contains(session_id);
}

}  // namespace

// Clearing live_ in the source leaves one owner of the registration; otherwise the moved-from
// object would also unregister the session.
SessionRegistration::SessionRegistration(SessionRegistration&& other) noexcept
    : session_id_(std::move(other.session_id_)), cancel_(std::move(other.cancel_)),
      live_(std::exchange(other.live_, false)) {}

// Ends the registration: the session goes first, then its remembered thread. The waiters are
// notified after the erase and with the locks released, so a woken stop_sessions can take the
// mutex and finds the session gone.
SessionRegistration::~SessionRegistration() {
  if (!live_) return;
  auto& r = session_map();
  {
    const std::lock_guard lock(r.mutex);
    if (const auto it = r.sessions.find(session_id_); it != r.sessions.end()) r.sessions.erase(it);
  }
  {
    auto& t = thread_map();
    const std::lock_guard lock(t.mutex);
    if (const auto it = t.threads.find(session_id_); it != t.threads.end()) t.threads.erase(it);
  }
  r.left.notify_all();
}

// Draws again while the id is in also_taken or active, up to kSessionIdDraws times, after which
// the last draw is returned as it is. Nothing is reserved here; register_session makes the binding
// check for an active duplicate.
std::string make_session_id(std::span<const std::string> also_taken) {
  std::string id;
  for (int draw = 0; draw < kSessionIdDraws; ++draw) {
    id = "ds-" + ids::short_id();
    if (std::ranges::find(also_taken, id) == also_taken.end() && !is_registered(id)) break;
  }
  return id;
}

// The duplicate check and the insertion share one lock, so of two threads registering the same id
// one gets the 409. The map entry and the returned registration share one flag, which is how
// cancel_session reaches the running session.
std::expected<SessionRegistration, AppError> register_session(std::string session_id,
                                                               std::string project_id,
                                                               std::uint64_t generation,
                                                               std::optional<std::string> org_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto& r = session_map();
  const std::lock_guard lock(r.mutex);
  if (r.sessions.contains(session_id)) {
    return std::unexpected(AppError::client(
        409, fmt::format("Design session id '{}' is already active.", session_id)));
  }
  // The id is copied here because the return below moves it into the registration.
  r.sessions.emplace(session_id,
                     ActiveSession{std::move(project_id), std::move(org_id), generation, flag});
  return SessionRegistration(std::move(session_id), std::move(flag));
}

// Copies the shared flag under the lock and sets it afterwards; the copy keeps the flag alive if
// the session leaves in between. True means the session was registered, not that it has stopped,
// and repeated calls are harmless.
bool cancel_session(std::string_view session_id) {
  CancelFlag flag;
  {
    auto& r = session_map();
    const std::lock_guard lock(r.mutex);
    const auto it = r.sessions.find(session_id);
    if (it == r.sessions.end()) return false;
    flag = it->second.cancel;
  }
  if (flag) flag->store(true);
  return true;
}

// Works on a copy of the session, so the registry mutex is not held while the origin command
// begins. The caller's project and generation must equal the registered ones, while the
// organisation comes from the registration.
std::expected<SessionLease, AppError> session_origin_lease(std::string_view session_id,
                                                           std::string_view project_id,
                                                           std::uint64_t generation) {
  ActiveSession session;
  {
    auto& r = session_map();
    const std::lock_guard lock(r.mutex);
    const auto it = r.sessions.find(session_id);
    if (it == r.sessions.end()) {
      return std::unexpected(AppError::config("design session is no longer active"));
    }
    session = it->second;
  }
  if (generation != session.generation || project_id != session.project_id) {
    return std::unexpected(
        AppError::config("design session origin no longer matches its admitted project"));
  }
  std::optional<std::string_view> org;
  // This view points into session.org_id, so that string may be moved out only after
  // begin_project_origin_command_at has returned.
  if (session.org_id) org = *session.org_id;
  auto write = registry::begin_project_origin_command_at(project_id, generation, org);
  if (!write) return std::unexpected(std::move(write.error()));
  return SessionLease{std::move(session.org_id), std::move(*write)};
}

// The first thread remembered for a session stays: try_emplace ignores later ones. Blank thread
// ids and sessions that are not registered are passed over.
void remember_session_thread(std::string_view session_id, std::string_view thread_id) {
  if (text::trim(thread_id).empty()) return;
  if (!is_registered(session_id)) return;
  auto& t = thread_map();
  const std::lock_guard lock(t.mutex);
  t.threads.try_emplace(std::string(session_id), std::string(thread_id));
}

std::optional<std::string> session_thread(std::string_view session_id) {
  auto& t = thread_map();
  const std::lock_guard lock(t.mutex);
  const auto it = t.threads.find(session_id);
  if (it == t.threads.end()) return std::nullopt;
  return it->second;
}

// Flags the matching sessions once, then waits until none is left or the limit has passed;
// sessions still present are returned in stop.left. The predicate runs with the registry mutex
// held and runs again on every round, so it must not call functions here that lock that mutex.
SessionStop stop_sessions(const std::function<bool(const ActiveSession&)>& which,
                          std::chrono::nanoseconds limit) {
  SessionStop stop;
  auto& r = session_map();
  const ClockWaitScope clock_wait(r.mutex, r.left);
  std::unique_lock lock(r.mutex);
  // Read before any flag is set, so a session that ends at once cannot see an earlier clock.
  const MonoTime deadline = clock().now_mono() + limit;
  for (auto& [id, session] : r.sessions) {
    if (!which(session)) continue;
    ++stop.flagged;
    if (session.cancel) session.cancel->store(true);
  }
  for (;;) {
    // Rebuilt on each round, so the result names the sessions present at the last look, and a
    // spurious wake-up does no harm.
    stop.left.clear();
    for (const auto& [id, session] : r.sessions) {
      if (which(session)) stop.left.push_back(id);
    }
    if (stop.left.empty()) return stop;
    const MonoTime now = clock().now_mono();
    if (now >= deadline) return stop;
    // Waiting releases the mutex, which the destructor of a leaving session needs. With a limit of
    // 600 ms and nobody leaving, the waits are about 250, 250 and 100 ms.
    r.left.wait_for(lock, std::min<std::chrono::nanoseconds>(deadline - now, kWaitSlice));
  }
}

// Sleeps in slices until the time is up or stop is cancelled. A ttl of zero or less expires at
// once unless stop is already cancelled.
void session_ttl_watchdog(std::chrono::nanoseconds ttl, const CancelFlag& cancel,
                          const CancelFlag& expiry, const CancelToken& stop) {
  const MonoTime deadline = clock().now_mono() + ttl;
  for (;;) {
    if (stop.is_cancelled()) return;
    const auto left = deadline - clock().now_mono();
    if (left <= std::chrono::nanoseconds::zero()) break;
    clock().sleep_for(std::min<std::chrono::nanoseconds>(left, kWaitSlice));
  }
  if (stop.is_cancelled()) return;
  // Expiry first: a driver that sees the cancel flag then reads the expiry flag to tell an
  // expired session from a cancelled one.
  if (expiry) expiry->store(true);
  if (cancel) cancel->store(true);
}

// The thread owns copies of the flags and a token of stop_, so stop_ has to be constructed before
// thread_.
WatchdogGuard::WatchdogGuard(std::chrono::nanoseconds ttl, CancelFlag cancel, CancelFlag expiry)
    : thread_([ttl, cancel = std::move(cancel), expiry = std::move(expiry),
               stop = stop_.token()] { session_ttl_watchdog(ttl, cancel, expiry, stop); }) {}

// Cancelling before joining matters: a plain join would last until the ttl ran out, while now it
// takes about one slice at most.
WatchdogGuard::~WatchdogGuard() {
  stop_.cancel();
  if (thread_.joinable()) thread_.join();
}

// Makes room among the finished batches before adding; running ones are neither counted nor
// dropped. If the limit were 3 with 5 finished, drop would be 5 - 3 + 1 = 3, leaving 2 and a place
// for the new one. The limit must be at least 1, or drop would exceed the list. An existing id is
// replaced and gets a new order.
void add_batch(std::string batch_id, std::shared_ptr<BatchState> state) {
  auto& b = batch_map();
  const std::lock_guard lock(b.mutex);
  std::vector<decltype(b.batches)::iterator> finished;
  for (auto it = b.batches.begin(); it != b.batches.end(); ++it) {
    if (it->second.state->finished.load()) finished.push_back(it);
  }
  if (finished.size() >= kFinishedBatchesKept) {
    std::ranges::sort(finished, {}, [](const auto& it) { return it->second.order; });
    const std::size_t drop = finished.size() - kFinishedBatchesKept + 1;
    // Erasing from a std::map leaves iterators to other elements valid, so the collected ones can
    // be used in turn.
    for (std::size_t i = 0; i < drop; ++i) b.batches.erase(finished[i]);
  }
  b.batches.insert_or_assign(std::move(batch_id), BatchEntry{++b.added, std::move(state)});
}

// Compares the state's address as well as the id, so a caller whose batch was replaced under the
// same id does not remove the newer one.
void remove_batch(std::string_view batch_id, const BatchState& state) {
  auto& b = batch_map();
  const std::lock_guard lock(b.mutex);
  const auto it = b.batches.find(batch_id);
  if (it != b.batches.end() && it->second.state.get() == &state) b.batches.erase(it);
}

bool cancel_batch(std::string_view batch_id) {
  const std::shared_ptr<BatchState> batch = find_batch(batch_id);
  if (!batch || batch->finished.load()) return false;
  cancel_running_batch(*batch);
  return true;
}

std::optional<BatchResults> batch_results(std::string_view batch_id) {
  const std::shared_ptr<BatchState> batch = find_batch(batch_id);
  if (!batch) return std::nullopt;
  BatchResults out;
  {
    // The rows have a mutex of their own in the batch, so copying them does not hold up the batch
    // table.
    const std::lock_guard lock(batch->results_mutex);
    out.rows = batch->results;
  }
  out.finished = batch->finished.load();
  return out;
}

// Zero stands both for an unknown batch and for one without sessions.
std::size_t n_count(std::string_view batch_id) {
  auto& b = batch_map();
  const std::lock_guard lock(b.mutex);
  const auto it = b.batches.find(batch_id);
  return it == b.batches.end() ? 0 : it->second.state->session_ids.size();
}

// Gathers the unfinished batches under the lock and cancels them after releasing it; the shared
// pointers keep them alive until then. The result counts the batches told to stop, which may still
// be running.
std::size_t cancel_batches_of_other_generations(std::uint64_t generation) {
  std::vector<std::shared_ptr<BatchState>> old;
  {
    auto& b = batch_map();
    const std::lock_guard lock(b.mutex);
    for (const auto& [id, entry] : b.batches) {
      if (entry.state->generation != generation && !entry.state->finished.load())
        old.push_back(entry.state);
    }
  }
  for (const auto& batch : old) cancel_running_batch(*batch);
  return old.size();
}

}  // namespace zorv::design
