#pragma once
// zorv::backends run registry: the process-wide map of the managed child runs that are running
// now, by run id, with each run's cancel flag and account generation, and the ids cancelled
// before their run started. A run is cancelled by its id (the front end, a stopped turn, a
// timed-out tool call), and an account transition stops every run of another generation and
// waits for it to go before the old account's credentials are purged.
//
// Threads: everything here may be called from any thread. One mutex guards the registry for
// constant-time map work (an eviction scans at most 256 entries); nothing under it throws or
// takes another lock, so it has no place in any lock order. One condition variable wakes the
// transitions' waits whenever a run leaves. Cancel flags are set under the mutex and read
// without it by the run's supervision.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace zorv::backends {

// A run's cancel flag, false at first: its caller creates it, the registry keeps a second
// reference and sets it, the supervision reads it at every poll.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag make_cancel_flag();

// The longest run id backend_cancel_cmd accepts (bytes, after trimming), and how many early
// cancels the registry remembers.
inline constexpr std::size_t kMaxRunIdBytes = 256;
inline constexpr std::size_t kMaxEarlyCancels = 256;

// A run that is registered: destroying it takes the id out of the registry and wakes every
// transition that waits. Move-only; owned by the run and moved into its supervision.
class RunRegistration {
 public:
  RunRegistration(RunRegistration&& other) noexcept;
  RunRegistration& operator=(RunRegistration&& other) noexcept;
  RunRegistration(const RunRegistration&) = delete;
  RunRegistration& operator=(const RunRegistration&) = delete;
  ~RunRegistration();

  const std::string& run_id() const noexcept { return id_; }

  // Keeps the id registered for the rest of the process: for a supervision that could not
  // verify the run's process group gone. Every later transition away from the run's generation
  // then fails, and the id stays taken.
  void retain() noexcept { owned_ = false; }

 private:
  friend std::expected<std::optional<RunRegistration>, AppError> register_run(
      std::string run_id, std::uint64_t generation, CancelFlag flag);
  explicit RunRegistration(std::string id) : id_(std::move(id)), owned_(true) {}
  void release() noexcept;

  std::string id_;
  bool owned_ = false;  // false: moved from or retained
};

// Registers a run under `run_id` (as given, not trimmed) for `generation`, with `flag` (not
// null). None when the id had been cancelled before the run started: the flag is then set and
// the run must not start. Client 409 "Backend run id '{id}' is already active." when a run with
// the id is registered; the early cancels are then left alone.
[[nodiscard]] std::expected<std::optional<RunRegistration>, AppError> register_run(
    std::string run_id, std::uint64_t generation, CancelFlag flag);

// Cancels the run with the trimmed id: sets its flag when it is registered, else remembers the
// id (with the instant of zorv::clock()) so that its run stops as it registers; a full set of
// early cancels drops the one with the earliest instant. False, and nothing changes, for an id
// that is blank or longer than kMaxRunIdBytes after trimming; true otherwise.
bool backend_cancel_cmd(std::string_view run_id);

// The first stopping step of every account transition to `generation`: forgets the early
// cancels, flags every run of another generation and waits (on zorv::clock()) up to
// kTransitionStopLimit for each to leave. Answers how many runs it flagged. Config error "Could
// not stop an account-owned backend process; account transition was cancelled before
// credentials were purged." when some are still registered at the deadline; their flags stay
// set. Blocks the calling thread.
inline constexpr std::chrono::seconds kTransitionStopLimit{10};
[[nodiscard]] std::expected<std::size_t, AppError> terminate_runs_for_account_transition(
    std::uint64_t generation);

// The closing of the application: flags every registered run (as backend_cancel_cmd does, so each
// caller is answered with its run's cancelled result), again for runs that register meanwhile,
// and waits (on the steady clock) up to `limit` for all to leave. Answers how many are still
// registered at the end. Blocks the calling thread.
std::size_t cancel_runs_for_shutdown(std::chrono::milliseconds limit);

// The run id of a tool call that the turn gave one: the trimmed text of
// "__zorv_prepared_run_id", exactly as written, when it is a UUID in one of its four written
// forms (8-4-4-4-12, 32 digits, the first in braces, or it after "urn:uuid:"; hex digits in
// either case). Otherwise a fresh lower-case hyphenated version-4 UUID. Never fails.
std::string prepared_run_id(const nlohmann::json& args);

// Tests only: the registered and the early-cancelled ids now.
struct RunRegistryCounts {
  std::size_t active = 0;
  std::size_t early_cancels = 0;
};
RunRegistryCounts run_registry_counts_for_testing();
// Tests only: takes a retained run out.
void run_registry_remove_for_testing(std::string_view run_id);

}  // namespace zorv::backends
