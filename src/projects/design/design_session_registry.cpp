/*
 * Tracks running design sessions and batches of them in process-wide maps, and lets other threads
 * cancel them or wait for them to end. A session enters through register_session and leaves when
 * its SessionRegistration is destroyed, which also clears its remembered thread and wakes
 * stop_sessions. Cancelling only sets a shared atomic flag that the session's own work has to
 * watch; the ttl watchdog uses the same kind of flag. A small note on disk accompanies each
 * registration, so a later start can find sessions that never unregistered. Each map has its own
 * mutex, and no function here holds two of them at once.
 */
#include "design/design_session_registry.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "registry/origin_guards.hpp"
#include "store/fsutil.hpp"

namespace zorv::design {

namespace {

// The longest single wait or sleep, so the watchdog notices its stop token within about 250 ms
// instead of after the whole ttl.
constexpr std::chrono::milliseconds kWaitSlice{250};
constexpr int kSessionIdDraws = 8;

struct SessionMap {
  std::mutex mutex;
  std::condition_variable left;  // notified each time a session leaves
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
  std::uint64_t added = 0;
  std::map<std::string, BatchEntry, std::less<>> batches;
};

BatchMap& batch_map() {
  static BatchMap batches;
  return batches;
}

// Returns shared ownership, so the state stays valid after the lock is released, even if add_batch
// evicts the batch meanwhile.
std::shared_ptr<BatchState> find_batch(std::string_view batch_id) {
  auto& b = batch_map();
  const std::lock_guard lock(b.mutex);
  const auto it = b.batches.find(batch_id);
  if (it == b.batches.end()) return nullptr;
  return it->second.state;
}

// Called without the batch lock: cancel_session takes the session registry's.
void cancel_running_batch(BatchState& batch) {
  // Set first because the loop cannot reach a session that is not registered yet: cancel_session
  // returns false for it, and its later registration starts with a fresh flag. The id list is read
  // without a lock, so it must not change once the batch is added.
  batch.cancelled.store(true);
  for (const std::string& id : batch.session_ids) cancel_session(id);
}

bool is_registered(std::string_view session_id) {
  auto& r = session_map();
  const std::lock_guard lock(r.mutex);
  return r.sessions.contains(session_id);
}

const std::shared_ptr<spdlog::logger>& registry_log() {
  static const auto l = log::logger("zorv_lib::design");
  return l;
}

std::filesystem::path running_notes_dir() { return fsutil::data_root() / kRunningNotesFolder; }

// The note of a registered session; none for an id that cannot name a file.
std::optional<std::filesystem::path> running_note_path(std::string_view session_id) {
  if (!fsutil::safe_segment(session_id)) return std::nullopt;
  return running_notes_dir() / (std::string(session_id) + ".json");
}

// Failures leave the session running without its note: only its settling at a later start is
// lost, so they are logged rather than refusing the session.
void write_running_note(const std::string& session_id, const ActiveSession& session) {
  const auto path = running_note_path(session_id);
  if (!path) return;
  nlohmann::json note = {{"sessionId", session_id}, {"projectId", session.project_id}};
  if (session.org_id) note["orgId"] = *session.org_id;
  if (auto written = fsutil::write_atomic(*path, note.dump()); !written)
    registry_log()->warn("design session {}: its running note was not written: {}", session_id,
                         written.error().message());
}

}  // namespace

void forget_session_left_running(std::string_view session_id) {
  const auto path = running_note_path(session_id);
  if (!path) return;
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return;
  if (auto removed = fsutil::remove_file_durable(*path); !removed)
    registry_log()->warn("design session {}: its running note was not removed: {}", session_id,
                         removed.error().message());
}

// Notes of sessions running now are listed too, so the result means "left by an earlier run" only
// before this process registers any. The notes stay on disk until forget_session_left_running
// removes them.
std::vector<SessionLeftRunning> sessions_left_running() {
  std::vector<SessionLeftRunning> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(running_notes_dir(), ec);
  if (ec) return out;  // no folder: no session has run since the notes were last cleared
  for (const auto& entry : it) {
    const std::filesystem::path& path = entry.path();
    if (path.extension() != ".json" || fsutil::is_atomic_write_temp(path.filename().string()))
      continue;
    SessionLeftRunning left;
    left.session_id = path.stem().string();
    auto bytes = fsutil::read_file_bytes(path);
    const nlohmann::json note =
        bytes ? json::parse_value_or_discarded(*bytes) : nlohmann::json(nullptr);
    // A note that does not read still names its session; its project is then unknown.
    if (note.is_object()) {
      if (auto p = note.find("projectId"); p != note.end() && p->is_string())
        left.project_id = p->get<std::string>();
      if (auto o = note.find("orgId"); o != note.end() && o->is_string())
        left.org_id = o->get<std::string>();
    }
    out.push_back(std::move(left));
  }
  std::sort(out.begin(), out.end(), [](const SessionLeftRunning& a, const SessionLeftRunning& b) {
    return a.session_id < b.session_id;
  });
  return out;
}

// Taking live_ leaves the moved-from object inert; otherwise its destructor would unregister a
// session the new owner still runs.
SessionRegistration::SessionRegistration(SessionRegistration&& other) noexcept
    : session_id_(std::move(other.session_id_)), cancel_(std::move(other.cancel_)),
      live_(std::exchange(other.live_, false)) {}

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
  // Sent after the erase, so a waiter in stop_sessions that wakes finds the session gone. The note
  // is removed last: if the process dies earlier, a later start still sees the session.
  r.left.notify_all();
  forget_session_left_running(session_id_);
}

// Tries up to 8 ids; if all are taken, the last is returned anyway, and register_session refuses
// it while it is active. An id is not reserved until register_session accepts it.
std::string make_session_id(std::span<const std::string> also_taken) {
  std::string id;
  for (int draw = 0; draw < kSessionIdDraws; ++draw) {
    id = "ds-" + ids::short_id();
    if (std::ranges::find(also_taken, id) == also_taken.end() && !is_registered(id)) break;
  }
  return id;
}

// Keep the returned registration for as long as the session runs, because destroying it
// unregisters the session. It shares the cancel flag with the map entry, which is how
// cancel_session reaches the holder.
std::expected<SessionRegistration, AppError> register_session(std::string session_id,
                                                               std::string project_id,
                                                               std::uint64_t generation,
                                                               std::optional<std::string> org_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const ActiveSession session{std::move(project_id), std::move(org_id), generation, flag};
  {
    auto& r = session_map();
    const std::lock_guard lock(r.mutex);
    if (r.sessions.contains(session_id)) {
      return std::unexpected(AppError::client(
          409, fmt::format("Design session id '{}' is already active.", session_id)));
    }
    r.sessions.emplace(session_id, session);
  }
  // Written after the lock is released, so disk work does not block the registry, and only for an
  // accepted id, so a refused duplicate cannot overwrite the running session's note.
  write_running_note(session_id, session);
  return SessionRegistration(std::move(session_id), std::move(flag));
}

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
  if (session.org_id) org = *session.org_id;
  auto write = registry::begin_project_origin_command_at(project_id, generation, org);
  if (!write) return std::unexpected(std::move(write.error()));
  // The org view points into session.org_id, so the id may be moved out only now that the command
  // has used it.
  return SessionLease{std::move(session.org_id), std::move(*write)};
}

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

// The predicate runs with the registry mutex held, so it must not call cancel_session or anything
// else that locks it. A limit of zero still flags the matching sessions, then returns at once with
// those left.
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
    stop.left.clear();
    for (const auto& [id, session] : r.sessions) {
      if (which(session)) stop.left.push_back(id);
    }
    if (stop.left.empty()) return stop;
    const MonoTime now = clock().now_mono();
    if (now >= deadline) return stop;
    // Waiting releases the mutex, which lets destructors erase their sessions; the list is rebuilt
    // after each wake, so a spurious one does no harm. With a 600 ms limit and no notification the
    // waits are about 250, 250 and 100 ms.
    r.left.wait_for(lock, std::min<std::chrono::nanoseconds>(deadline - now, kWaitSlice));
  }
}

void session_ttl_watchdog(std::chrono::nanoseconds ttl, const CancelFlag& cancel,
                          const CancelFlag& expiry, const CancelToken& stop) {
  const MonoTime deadline = clock().now_mono() + ttl;
  for (;;) {
    if (stop.is_cancelled()) return;
    const auto left = deadline - clock().now_mono();
    if (left <= std::chrono::nanoseconds::zero()) break;
    clock().sleep_for(std::min<std::chrono::nanoseconds>(left, kWaitSlice));
  }
  // Catches a stop that came after the loop's last check, so a session that ended just in time is
  // not marked expired.
  if (stop.is_cancelled()) return;
  // Expiry first: a driver that sees the cancel flag then reads the expiry flag to tell an
  // expired session from a cancelled one.
  if (expiry) expiry->store(true);
  if (cancel) cancel->store(true);
}

// The thread holds its own copies of the flags and the token. stop_ must be declared before
// thread_, because the token is taken while thread_ is being initialised.
WatchdogGuard::WatchdogGuard(std::chrono::nanoseconds ttl, CancelFlag cancel, CancelFlag expiry)
    : thread_([ttl, cancel = std::move(cancel), expiry = std::move(expiry),
               stop = stop_.token()] { session_ttl_watchdog(ttl, cancel, expiry, stop); }) {}

WatchdogGuard::~WatchdogGuard() {
  // Cancelled before joining; otherwise the join would last until the ttl ran out.
  stop_.cancel();
  if (thread_.joinable()) thread_.join();
}

void add_batch(std::string batch_id, std::shared_ptr<BatchState> state) {
  auto& b = batch_map();
  const std::lock_guard lock(b.mutex);
  std::vector<decltype(b.batches)::iterator> finished;
  for (auto it = b.batches.begin(); it != b.batches.end(); ++it) {
    if (it->second.state->finished.load()) finished.push_back(it);
  }
  if (finished.size() >= kFinishedBatchesKept) {
    std::ranges::sort(finished, {}, [](const auto& it) { return it->second.order; });
    // Makes room for the new batch: with exactly kFinishedBatchesKept finished, one is dropped;
    // with two more than that, three are, leaving one below the limit. Running batches are not in
    // the list, so they stay.
    const std::size_t drop = finished.size() - kFinishedBatchesKept + 1;
    for (std::size_t i = 0; i < drop; ++i) b.batches.erase(finished[i]);
  }
  b.batches.insert_or_assign(std::move(batch_id), BatchEntry{++b.added, std::move(state)});
}

void remove_batch(std::string_view batch_id, const BatchState& state) {
  auto& b = batch_map();
  const std::lock_guard lock(b.mutex);
  const auto it = b.batches.find(batch_id);
  // Compares the state's address, so a late removal by an earlier owner leaves a newer batch under
  // the same id alone.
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
    const std::lock_guard lock(batch->results_mutex);
    out.rows = batch->results;
  }
  out.finished = batch->finished.load();
  return out;
}

std::size_t n_count(std::string_view batch_id) {
  auto& b = batch_map();
  const std::lock_guard lock(b.mutex);
  const auto it = b.batches.find(batch_id);
  return it == b.batches.end() ? 0 : it->second.state->session_ids.size();
}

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
  // Runs after the map lock is released, on shared pointers that keep evicted batches alive. A
  // batch already cancelled but not yet finished is flagged and counted again.
  for (const auto& batch : old) cancel_running_batch(*batch);
  return old.size();
}

}  // namespace zorv::design
