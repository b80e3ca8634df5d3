#pragma once
// The running design sessions and design batches of the process. A session is registered with
// its project, origin organisation and account generation for as long as its SessionRegistration
// lives; every step of a running session takes its origin lease before it touches the project;
// the front end stops a session or a whole batch by id. Also each session's remembered chat
// thread and the session's time-to-live watchdog.
//
// Threads: any thread. The session map, the session-thread map and the batch map each have their
// own mutex, and no operation holds two of them together; none is held while a caller's code,
// the account boundary or a file runs.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "store/account_boundary.hpp"

namespace zorv::design {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The registry record of one running session.
struct ActiveSession {
  std::string project_id;
  std::optional<std::string> org_id;  // the organisation the start request acted in
  std::uint64_t generation = 0;       // the account generation of its admission
  CancelFlag cancel;                  // only ever set to true
};

// Owned by the session's task; ending it takes the session out of the registry, then forgets
// its thread, then wakes every waiter on the registry. Move-only.
class SessionRegistration;
[[nodiscard]] std::expected<SessionRegistration, AppError> register_session(
    std::string session_id, std::string project_id, std::uint64_t generation,
    std::optional<std::string> org_id);

class SessionRegistration {
 public:
  SessionRegistration(SessionRegistration&& other) noexcept;
  SessionRegistration& operator=(SessionRegistration&&) = delete;
  SessionRegistration(const SessionRegistration&) = delete;
  SessionRegistration& operator=(const SessionRegistration&) = delete;
  ~SessionRegistration();

  const std::string& session_id() const { return session_id_; }
  const CancelFlag& cancel() const { return cancel_; }

 private:
  friend std::expected<SessionRegistration, AppError> register_session(
      std::string, std::string, std::uint64_t, std::optional<std::string>);
  SessionRegistration(std::string session_id, CancelFlag cancel)
      : session_id_(std::move(session_id)), cancel_(std::move(cancel)) {}
  std::string session_id_;
  CancelFlag cancel_;
  bool live_ = true;
};

// ---- sessions a previous process left running
//
// Every registered session has a note in kRunningNotesFolder under the data root from its
// registration to the end of its registration; a note found at start-up is a session whose
// process ended before the session did.
inline constexpr std::string_view kRunningNotesFolder = "design-sessions-running";

struct SessionLeftRunning {
  std::string session_id;
  std::string project_id;             // empty when the note could not be read
  std::optional<std::string> org_id;  // the organisation the session acted in
};
// The notes in the folder, by session id; none when it is absent.
std::vector<SessionLeftRunning> sessions_left_running();
// Removes the session's note (durably); nothing when it has none. Failures are logged.
void forget_session_left_running(std::string_view session_id);

// "ds-" and the first 8 characters of a fresh uuid_v4, drawn again (up to 8 times) while the id
// is registered or in `also_taken` (ids drawn for the same start), so a random collision never
// fails a start.
std::string make_session_id(std::span<const std::string> also_taken = {});

// register_session: Client 409 "Design session id '{id}' is already active." for a registered
// id (declared above SessionRegistration).

// Sets the running session's cancel flag; false when no session has that id.
bool cancel_session(std::string_view session_id);

// The session's origin organisation and an open origin write, which the caller holds while it
// touches the project. Config "design session is no longer active" for an unregistered id;
// Config "design session origin no longer matches its admitted project" for another generation
// or project; otherwise the project-origin guard's refusal under the session's own organisation.
struct SessionLease {
  std::optional<std::string> org_id;
  account_boundary::AccountWrite write;
};
[[nodiscard]] std::expected<SessionLease, AppError> session_origin_lease(
    std::string_view session_id, std::string_view project_id, std::uint64_t generation);

// Remembers the chat thread of a registered session (stored as given; a blank one, an
// unregistered session and a session that has a thread already change nothing).
void remember_session_thread(std::string_view session_id, std::string_view thread_id);
std::optional<std::string> session_thread(std::string_view session_id);

// Sets the cancel flag of every registered session that `which` picks, then waits (on the
// registry's condition variable, in slices of at most 250 ms of zorv::clock() time) until none
// of the sessions it picks is registered or `limit` has passed since the flags were set.
// Answers how many were flagged and the ids of those still registered at the end. `which` runs
// under the registry mutex: it only reads the record.
struct SessionStop {
  std::size_t flagged = 0;
  std::vector<std::string> left;
};
SessionStop stop_sessions(const std::function<bool(const ActiveSession&)>& which,
                          std::chrono::nanoseconds limit);

// The time to live of a session.
inline constexpr std::chrono::seconds kSessionTtl{7200};

// Sleeps `ttl` on zorv::clock() in slices of at most 250 ms, then sets `expiry` and after it
// `cancel`. Returns at the next slice without setting either once `stop` ends.
void session_ttl_watchdog(std::chrono::nanoseconds ttl, const CancelFlag& cancel,
                          const CancelFlag& expiry, const CancelToken& stop);

// Runs session_ttl_watchdog on a thread of its own and stops and joins it when it goes away.
class WatchdogGuard {
 public:
  WatchdogGuard(std::chrono::nanoseconds ttl, CancelFlag cancel, CancelFlag expiry);
  WatchdogGuard(const WatchdogGuard&) = delete;
  WatchdogGuard& operator=(const WatchdogGuard&) = delete;
  ~WatchdogGuard();

 private:
  CancelSource stop_;
  std::thread thread_;
};

// ---- design batches

// One brief of a batch and what became of its session.
struct BatchBriefResult {
  std::string brief;
  std::string session_id;
  std::string status;                  // "started", then "settled", "failed" or "cancelled"
  std::optional<std::string> summary;  // none while "started"
  bool operator==(const BatchBriefResult&) const = default;
};

// Shared by the batch registry and the batch's own task.
struct BatchState {
  BatchState(std::vector<std::string> ids, std::uint64_t admitted_generation,
             std::vector<BatchBriefResult> rows)
      : session_ids(std::move(ids)), generation(admitted_generation), results(std::move(rows)) {}
  const std::vector<std::string> session_ids;  // in brief order
  const std::uint64_t generation;              // the account generation of its admission
  std::mutex results_mutex;
  std::vector<BatchBriefResult> results;  // under results_mutex
  std::atomic<bool> cancelled{false};     // set once, never cleared
  std::atomic<bool> finished{false};      // set once every row has its result
};

// How many finished batches stay answerable; running ones always stay.
inline constexpr std::size_t kFinishedBatchesKept = 64;

// Adds the batch under its id (an entry with the same id is replaced). First the oldest finished
// batches are dropped until fewer than kFinishedBatchesKept finished ones are left; a dropped id
// answers as an unknown one.
void add_batch(std::string batch_id, std::shared_ptr<BatchState> state);
// Takes the batch out again while it is still `state` (a start that could not launch its task).
void remove_batch(std::string_view batch_id, const BatchState& state);

// Marks the running batch cancelled, then cancels each of its sessions in order; false when there
// is no such batch or it has finished.
bool cancel_batch(std::string_view batch_id);

struct BatchResults {
  bool finished = false;
  std::vector<BatchBriefResult> rows;
};
// A copy of the batch's rows; none for an unknown batch.
std::optional<BatchResults> batch_results(std::string_view batch_id);

// The number of briefs of the registered batch; 0 for an unknown one.
std::size_t n_count(std::string_view batch_id);

// For an account transition: cancels (as cancel_batch does) every running batch admitted under
// another generation than `generation`. The batch registry's lock is released before any
// session is cancelled. Answers how many batches it cancelled.
std::size_t cancel_batches_of_other_generations(std::uint64_t generation);

}  // namespace zorv::design
