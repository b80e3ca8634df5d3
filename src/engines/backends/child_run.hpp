#pragma once
// Managed child programs: a prepared run (program, arguments, environment flags, scrub list)
// started as the leader of its own process group under a run id, read into two bounded tails,
// stopped at its time-out or by its cancel flag, killed and reaped as a whole group, verified
// gone before an account-safety deadline, its output scrubbed of known secrets and then of
// secret shapes, and reported only while the account it started under is still current.
// Coding agents, git steps, the local shell and desktop shortcuts all run this one way.
//
// Threads: run_prepared_child and collect_registered_child block their caller (any thread but
// the event loop) until the run is over; every thread and descriptor of a run is gone when
// they return, whatever the outcome. Waits read zorv::clock().

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backends/run_registry.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "platform/process.hpp"

namespace zorv::backends {

// What runs and how. Owned by value and consumed by the run.
struct PreparedChildRun {
  std::string kind;   // the backend id, or "local-shell", "shortcut", "git"
  std::string label;  // shown in errors: the backend title, or "Local command", "Git" …
  // An absolute path, a bare name looked up in the directories of PATH (never the working
  // folder), or a relative path taken against this process's working folder.
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // set on the child in order
  std::vector<std::string> scrub_secrets;                 // masked in the output tails
  // Agent credential variables stay in the child's environment (their values then join the
  // scrub list); otherwise every one is removed.
  bool inherit_agent_credentials = false;
  // The child starts from this process's environment; otherwise from an empty one.
  bool inherit_env = true;
};

// A plain managed child (shell, shortcut, git step): no pairs, no secrets, this process's
// environment without any agent credential.
PreparedChildRun prepared_child(std::string kind, std::string label, std::filesystem::path program,
                                std::vector<std::string> args);

inline constexpr std::size_t kTailBytes = 16384;

// The last bytes of one output stream: at most `max`, starting after a line feed whenever the
// kept part holds one, otherwise exactly the last `max` bytes (possibly inside a character).
class Tail {
 public:
  explicit Tail(std::size_t max = kTailBytes) : max_(max) {}
  void push(std::string_view chunk);
  const std::string& bytes() const noexcept { return bytes_; }
  // The kept bytes as text, each invalid UTF-8 sequence as U+FFFD.
  std::string text() const;

 private:
  std::string bytes_;
  std::size_t max_;
};

struct PreparedChildOutcome {
  std::string stdout_tail;  // scrubbed, then redacted of secret shapes
  std::string stderr_tail;  // scrubbed, then redacted of secret shapes
  std::optional<int> exit_code;  // only when the group leader exited normally
  std::uint64_t duration_ms = 0;
  bool timed_out = false;
  bool cancelled = false;
  bool operator==(const PreparedChildOutcome&) const = default;
};

struct BackendRunResult {
  std::string run_id;
  std::optional<int> exit_code;
  std::string stdout_tail;
  std::string stderr_tail;
  std::uint64_t duration_ms = 0;
  bool timed_out = false;
  bool cancelled = false;
  bool operator==(const BackendRunResult&) const = default;
};

// {"run_id","exit_code" (null when absent),"stdout_tail","stderr_tail","duration_ms",
//  "timed_out","cancelled"}, in that order.
nlohmann::ordered_json to_json(const BackendRunResult& r);

// The handle of a started group leader and its two output pipes. Move-only. Destroying a
// handle whose leader still runs kills the leader and reaps it when it ends within a second.
class StartedChild {
 public:
  // Takes over a child that spawn_piped started (its standard input is closed here).
  explicit StartedChild(process::PipedChild child);
  StartedChild(StartedChild&& other) noexcept;
  StartedChild& operator=(StartedChild&& other) noexcept;
  StartedChild(const StartedChild&) = delete;
  StartedChild& operator=(const StartedChild&) = delete;
  ~StartedChild();

  // The leader's process id, also its process group's id; 0 for an empty handle.
  int pid() const noexcept { return pid_; }
  Fd& stdout_pipe() noexcept { return out_; }
  Fd& stderr_pipe() noexcept { return err_; }
  // The leader has been reaped by its supervision: the handle no longer touches it.
  void mark_reaped() noexcept { reaped_ = true; }

 private:
  void kill_if_running() noexcept;
  int pid_ = 0;
  bool reaped_ = false;
  Fd out_;
  Fd err_;
  process::ChildRecord record_;  // removed after the destructor has killed and reaped the leader
};

// Starts `child` in `working_dir` as the leader of a new process group, standard input from
// /dev/null, both outputs piped, its environment as child_environment() gives it. Config
// error "Failed to launch {label} at {program}: {system text}" when the program cannot be
// found or started or the folder cannot be entered; nothing is left running then. Logs
// "backends: prepared spawn {kind} ({program}) run {run_id}" at info level first.
[[nodiscard]] std::expected<StartedChild, AppError> start_prepared_child(
    const PreparedChildRun& child, const std::filesystem::path& working_dir,
    std::string_view run_id);
// start_prepared_child without its log line, for a caller that logs its own.
[[nodiscard]] std::expected<StartedChild, AppError> launch_prepared_child(
    const PreparedChildRun& child, const std::filesystem::path& working_dir, std::string_view run_id = {});

// The supervision of a started, registered child, on the calling thread: polls every 50 ms for
// the cancel flag, the time-out and the end of the leader (asked without reaping it), then
// kills the whole group, reaps the leader and verifies the group gone within 5 s; waits up to
// 2 s for the outputs to end after a normal end (else logs a warning and reports what was read)
// or 150 ms after a stop, closes them, scrubs both tails with `scrub` (normalised) and then
// redacts their secret shapes (redact_secret_shapes), releases
// the registration and answers the result only when an account write for `generation` opens.
// Failures before the group is verified gone keep the registration for good (the id stays
// taken and transitions away from its generation fail). Callers run it as a job of its own:
// see collect_in_own_job.
[[nodiscard]] std::expected<BackendRunResult, AppError> collect_registered_child(
    StartedChild started, std::string run_id, std::vector<std::string> scrub,
    RunRegistration registration, std::chrono::milliseconds timeout, CancelFlag flag,
    std::uint64_t generation);

// collect_registered_child as a job of its own (the blocking pool's way of block_on_io_job: a
// worker task declares itself long-running, a thread outside the runtime gets a private one),
// awaited; an exception other than AppError becomes Config "Backend process-tree collector
// failed: {what}".
[[nodiscard]] std::expected<BackendRunResult, AppError> collect_in_own_job(
    StartedChild started, std::string run_id, std::vector<std::string> scrub,
    RunRegistration registration, std::chrono::milliseconds timeout, CancelFlag flag,
    std::uint64_t generation);

// The whole run: an account write for `generation` while the run registers and starts (its
// refusal ends the call with nothing registered), the inherited agent credentials added to the
// scrub list when the child keeps them, registration under `run_id` (Client 409 when it is
// active; an id cancelled beforehand answers a cancelled outcome at once, duration 0, nothing
// started), the start, the supervision in its own job, and a second account write before the
// outcome is answered (its refusal drops the outcome). Info log lines for the start and the
// end ("backends: prepared run {id} finished (exit=Some(n)|None, timed_out=…, cancelled=…,
// {ms}ms)"), target "zorv_lib::backends".
[[nodiscard]] std::expected<PreparedChildOutcome, AppError> run_prepared_child(
    PreparedChildRun child, std::chrono::milliseconds timeout,
    const std::filesystem::path& working_dir, std::string run_id, std::uint64_t generation);

}  // namespace zorv::backends
