#pragma once
// Child processes: runs an outside program from an argument vector (never through a shell),
// feeds it optional standard input, captures its standard output and error while it runs,
// and stops it, with everything it started, at a time-out or when its cancel token ends; or
// starts one detached, to live on without the caller (spawn_detached).
//
// Threads: run() may be called from any thread, concurrently. It blocks the calling thread
// until the program has finished (or been killed) and reaps only its own child. Every
// descriptor it opens is close-on-exec and the child closes all descriptors above 2, so
// concurrent runs never leak pipes into each other. Two things a caller must not do while
// runs are in flight: set SIGCHLD to SIG_IGN (the kernel would reap the child before us)
// or change the environment with setenv() (the child's environment is copied from it).
//
// Failure: a program that cannot be found or started is an AppError (kind "io"); a program
// that started is always a Result, whatever its exit status.
//
// A program started by run() is killed (SIGKILL) when the calling thread ends, so also when this
// process dies, even by kill -9: it never goes on working for an instance that is gone.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "platform/child_records.hpp"

namespace zorv::process {

struct Options {
  // Arguments after the program name. Paths among them go through path_argument().
  std::vector<std::string> args;
  // Bytes written to the child's standard input, which is then closed. Without them the
  // child reads /dev/null.
  std::optional<std::string> stdin_data;
  // Working directory of the child (the caller's when absent).
  std::optional<std::filesystem::path> cwd;
  // Environment: the caller's (or an empty one when inherit_env is false), then these
  // changes in order: a value sets the variable, nullopt removes it.
  bool inherit_env = true;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // When set, the program and its whole process group are killed once this much time has
  // passed (measured on zorv::clock()), and the result says timed_out.
  std::optional<std::chrono::milliseconds> timeout;
  // Bytes kept of each output stream; the rest is read and dropped so the child never
  // blocks on a full pipe.
  std::size_t max_capture_bytes = std::numeric_limits<std::size_t>::max();
  // Bytes kept of standard error when set (max_capture_bytes then counts for standard output
  // alone).
  std::optional<std::size_t> max_stderr_capture_bytes;
  // The time-out counts from the moment stdin_data has been fully written and the pipe closed
  // (also when the program stopped reading), not from the start; a delivery still going on
  // `timeout` after the start ends the run as timed_out too.
  bool timeout_after_stdin = false;
  // Checked about every 50 ms while the program runs. Once it ends, the program and its group
  // are stopped and the result says cancelled, or timed_out when the token's deadline passed
  // (that deadline bounds the run like `timeout`; the earlier of the two counts).
  CancelToken cancel;
  // Time between SIGTERM and SIGKILL when the program is stopped.
  std::chrono::milliseconds kill_grace{2000};
  // Standard output and error go to /dev/null instead of being captured: for a program that
  // leaves a child running with its inherited streams (a clipboard owner), whose capture would
  // wait for that child. The run then ends when the program itself exits.
  bool discard_output = false;
};

struct Result {
  // Exit code when the program exited normally, else nullopt.
  std::optional<int> exit_code;
  // Number of the signal that ended the program (including our own SIGTERM/SIGKILL), else 0.
  int term_signal = 0;
  bool timed_out = false;
  bool cancelled = false;
  std::string out;  // captured standard output
  std::string err;  // captured standard error
  bool out_truncated = false;
  bool err_truncated = false;
  // Why writing stdin_data failed, other than a program that stopped reading (a closed pipe);
  // the rest of the input was dropped and the pipe closed.
  std::optional<AppError> stdin_error;

  // Exited normally with code 0, and was neither timed out nor cancelled.
  bool ok() const noexcept { return exit_code == 0 && !timed_out && !cancelled; }
};

// The absolute path of an executable: an absolute `program` is checked as it is; a bare
// name (no slash) is looked up in the directories of `search_path` (PATH of the process when
// nullopt), skipping empty and relative entries so the working directory is never searched.
// A relative path with a slash is refused (InvalidInput); nothing found is NotFound.
[[nodiscard]] std::expected<std::filesystem::path, AppError> find_program(
    std::string_view program, std::optional<std::string_view> search_path = std::nullopt);

// Runs `program` (resolved with find_program; PATH taken from the overrides in `opts.env`
// when they set it) with `opts`, its group recorded (child_records.hpp; the environment then
// also carries the record's spawn tag) while it runs. Blocks until the program has exited and its output pipes
// are closed (a background child still holding them is waited for, up to the time-out), or
// until it has been killed; a killed run returns what was captured so far.
[[nodiscard]] std::expected<Result, AppError> run(std::string_view program, const Options& opts);

// A program that keeps running while the caller talks to it over its standard streams.
struct PipedChild {
  int pid = -1;  // also its process-group id
  Fd stdin_write;
  Fd stdout_read;
  Fd stderr_read;
  // The group's record (child_records.hpp): keep it until the group has been killed or has ended.
  ChildRecord record;
};

// Where a piped child starts and what its standard input is.
struct PipedOptions {
  // Working folder of the child; the caller's when absent.
  std::optional<std::filesystem::path> cwd;
  // Standard input from /dev/null instead of a pipe (PipedChild::stdin_write stays empty).
  bool null_stdin = false;
  // The backend run the child serves, kept in its group's record.
  std::string run_id;
};

// Starts `exe` (an absolute path, see find_program) with `args` after its name and exactly
// the `env` strings ("NAME=value") as its environment (and the spawn tag of its record while
// recording is on, child_records.hpp), as the leader of a new process group.
// The child gets only its standard streams (every other descriptor is closed in it) and
// default signal dispositions; the caller's ends are close-on-exec and non-blocking. The
// caller owns the child: it must kill and reap it.
// Failure: the operating system's error (kind "io", its errno kept), also when the working
// folder cannot be entered; nothing is left running then.
[[nodiscard]] std::expected<PipedChild, AppError> spawn_piped(
    const std::filesystem::path& exe, const std::vector<std::string>& args,
    const std::vector<std::string>& env, const PipedOptions& opts = {});

// How a detached program is started. Every standard stream either goes to /dev/null or is the
// caller's own.
struct DetachedOptions {
  // The program leads a session (and process group) of its own, away from the caller's
  // terminal; otherwise it stays in the caller's session and process group.
  bool new_session = false;
  bool null_stdin = false;
  bool null_stdout = true;
  bool null_stderr = true;
};

// Starts `exe` (an absolute path, see find_program) with `args` after its name (argv[0] is its
// file name), the caller's environment and working folder, and returns once it is running: a
// double fork, so the program is no child of the caller and nothing is left to reap, and every
// descriptor above 2 is closed in it. The caller keeps no handle: the program's exit status is
// never read and nothing stops it. Blocks only until the exec has happened.
// Failure: fork, the null device or the exec itself (a missing or non-executable program), as
// an Io error "cannot start {exe}: {reason}" carrying the errno.
[[nodiscard]] std::expected<void, AppError> spawn_detached(const std::filesystem::path& exe,
                                                           const std::vector<std::string>& args,
                                                           const DetachedOptions& opts = {});

// write(2) to a pipe whose reader may be gone: EPIPE comes back as an error and no SIGPIPE
// reaches this process. Same result and errno as write(2).
long write_without_sigpipe(int fd, const char* data, std::size_t len);

// A path made safe to pass as a program argument: a relative path whose text begins with
// "-" gets "./" in front so the program cannot read it as an option; other paths are
// returned unchanged. Absolute paths are always safe; callers that can should pass those.
std::string path_argument(const std::filesystem::path& p);

}  // namespace zorv::process
