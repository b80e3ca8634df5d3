/*
 * Starts a child program in its own process group, supervises it to its end and turns its output
 * into a masked result. run_prepared_child is the full path: it registers the run, starts the
 * child, and hands both to collect_in_own_job, which runs collect_registered_child as a separate
 * job. The collector owns the pipes and the registration; it watches, kills the group, reaps the
 * leader, verifies the group is gone, drains the pipes and only then builds the result. The order
 * matters, because the process id must stay reserved until the group kill and the registration
 * must outlast every process of the group. Account writes bracket the run at its start and before
 * its result is handed out.
 */
#include "backends/child_run.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backends/child_env.hpp"
#include "backends/process_tree.hpp"
#include "backends/redact.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/runtime.hpp"
#include "store/account_boundary.hpp"

namespace zorv::backends {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// With eight full reads per wake-up this makes 8 * 8192 = 65536 bytes from one stream before the
// other gets its turn.
constexpr std::size_t kReadBuffer = 8192;
// Reads of one stream per wake-up: a pipe's capacity, so the other stream and the poll's own
// checks keep their turn while a child writes without pause.
constexpr int kReadsPerWake = 8;
// The longest wait between two looks at the cancel flag, which has no descriptor that could end
// the poll early.
constexpr milliseconds kPollInterval{50};
constexpr milliseconds kReapProbe{10};
// One budget for both steps after the group kill: if reaping the leader takes 4 s, 1 s is left to
// verify the group.
constexpr std::chrono::seconds kAccountSafety{5};
constexpr std::chrono::seconds kDrainGrace{2};
constexpr milliseconds kSettle{150};

constexpr const char* kReapDeadline =
    "Backend process tree did not terminate before the account-safety deadline.";

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::logger("zorv_lib::backends");
  return l;
}

// A descriptor that becomes readable when `pid` ends (-1 where the kernel has none): wakes the
// waits at once instead of at their next slice.
Fd pid_fd(int pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

struct Reader {
  Fd fd;
  Tail tail;
};
using Readers = std::array<Reader, 2>;

bool any_open(const Readers& readers) { return readers[0].fd || readers[1].fd; }

// Reads what the open pipes give within `wait`, returning early once something arrived or
// `wake` became readable. A pipe is closed at its end or on a read error (which only ends that
// tail early). With nothing to wait on, sleeps on the clock.
void pump(Readers& readers, int wake, nanoseconds wait) {
  std::array<pollfd, 3> pfds{};
  // Runs parallel to pfds and maps a slot back to its reader, since a closed pipe shifts the later
  // ones down. The slot of `wake` keeps a null owner, so it ends the poll but is not read.
  std::array<Reader*, 3> owner{};
  nfds_t n = 0;
  for (auto& r : readers) {
    if (!r.fd) continue;
    owner[n] = &r;
    pfds[n++] = pollfd{r.fd.get(), POLLIN, 0};
  }
  if (wake >= 0) pfds[n++] = pollfd{wake, POLLIN, 0};
  if (n == 0) {
    if (wait.count() > 0) zorv::clock().sleep_for(wait);
    return;
  }
  // Rounded up, because a remainder of 0.3 ms would otherwise become a zero wait and make the
  // caller's loop spin. The cap of one minute keeps the value within an int; callers loop against
  // their own deadlines, so an early return costs them nothing.
  const auto ms = std::max<long long>(0, std::chrono::ceil<milliseconds>(wait).count());
  if (::poll(pfds.data(), n, static_cast<int>(std::min<long long>(ms, 60'000))) <= 0) return;
  std::array<char, kReadBuffer> buf;
  for (nfds_t i = 0; i < n; ++i) {
    Reader* r = owner[i];
    if (r == nullptr || pfds[i].revents == 0) continue;
    for (int reads = 0; reads < kReadsPerWake;) {
      const ssize_t got = ::read(r->fd.get(), buf.data(), buf.size());
      if (got > 0) {
        r->tail.push(std::string_view(buf.data(), static_cast<std::size_t>(got)));
        // A short read means the pipe was emptied for now, so the loop stops without asking again.
        // Only full buffers count towards the limit per wake-up.
        if (static_cast<std::size_t>(got) < buf.size()) break;
        ++reads;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // Reached on a read of 0, the end of the stream, or on an error other than the two handled
      // above. The reset drops this pipe from later polls; left in, a pipe at its end would wake
      // each of them at once.
      r->fd.reset();
      break;
    }
  }
}

std::string path_text(const std::filesystem::path& p) { return text::from_utf8_lossy(p.native()); }

std::string exit_text(const std::optional<int>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

// The system's text of a failed lookup or start.
std::string launch_reason(const AppError& e) {
  // Prefers the system's own wording: an error number first, then the not-found kind as ENOENT,
  // then the stored text. Errors that are not Io give their general message.
  if (const auto* io = e.get<app_error::Io>()) {
    if (io->os_code != 0) return os_error_text(io->os_code);
    if (io->kind == IoKind::NotFound) return os_error_text(ENOENT);
    return io->text;
  }
  return e.message();
}

// The absolute path the child starts from: a bare name from the directories of PATH, a
// relative path against this process's working folder (the child may start elsewhere).
std::expected<std::filesystem::path, AppError> program_path(const std::filesystem::path& program) {
  // Three cases: "/usr/bin/git" is taken as it is, "git" is searched for in PATH, and "tools/git"
  // is joined to this process's working folder.
  if (program.is_absolute()) return program;
  if (program.native().find('/') == std::string::npos) return process::find_program(program.native());
  std::error_code ec;
  auto absolute = std::filesystem::absolute(program, ec);
  if (ec) return std::unexpected(AppError::from_error_code(ec));
  return absolute;
}

}  // namespace

PreparedChildRun prepared_child(std::string kind, std::string label, std::filesystem::path program,
                                std::vector<std::string> args) {
  PreparedChildRun run;
  run.kind = std::move(kind);
  run.label = std::move(label);
  run.program = std::move(program);
  run.args = std::move(args);
  run.inherit_env = true;
  run.inherit_agent_credentials = false;
  return run;
}

void Tail::push(std::string_view chunk) {
  bytes_.append(chunk);
  if (bytes_.size() <= max_) return;
  // The cut drops the excess and then moves on past the next line feed, so the tail begins with a
  // whole line. With a maximum of 5, "abcd\nef" has 2 bytes too many; the line feed at index 4
  // moves the cut to 5 and leaves "ef". Without a line feed, "abcdefg" keeps "cdefg".
  std::size_t cut = bytes_.size() - max_;
  if (const auto lf = bytes_.find('\n', cut); lf != std::string::npos) cut = lf + 1;
  bytes_.erase(0, cut);
}

std::string Tail::text() const { return text::from_utf8_lossy(bytes_); }

nlohmann::ordered_json to_json(const BackendRunResult& r) {
  nlohmann::ordered_json j;
  j["run_id"] = r.run_id;
  j["exit_code"] = r.exit_code ? nlohmann::ordered_json(*r.exit_code) : nlohmann::ordered_json();
  j["stdout_tail"] = r.stdout_tail;
  j["stderr_tail"] = r.stderr_tail;
  j["duration_ms"] = r.duration_ms;
  j["timed_out"] = r.timed_out;
  j["cancelled"] = r.cancelled;
  return j;
}

StartedChild::StartedChild(process::PipedChild child)
    : pid_(child.pid),
      out_(std::move(child.stdout_read)),
      err_(std::move(child.stderr_read)),
      record_(std::move(child.record)) {
  child.stdin_write.reset();
}

StartedChild::StartedChild(StartedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      reaped_(other.reaped_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      record_(std::move(other.record_)) {}

StartedChild& StartedChild::operator=(StartedChild&& other) noexcept {
  if (this != &other) {
    // The child held so far has to be ended before its id is overwritten, or nothing would be left
    // to kill and reap it.
    kill_if_running();
    pid_ = std::exchange(other.pid_, 0);
    reaped_ = other.reaped_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    record_ = std::move(other.record_);
  }
  return *this;
}

StartedChild::~StartedChild() { kill_if_running(); }

// Looks first without reaping, so the id still belongs to this child when the signal is sent. Does
// nothing for an empty or already reaped handle.
void StartedChild::kill_if_running() noexcept {
  if (pid_ <= 0 || reaped_) return;
  const int pid = std::exchange(pid_, 0);
  // Zeroed because with WNOHANG a child that still runs gives success and no process id; si_pid
  // then stays 0 and differs from pid.
  siginfo_t si{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return;  // no child of ours any more
  if (si.si_pid != pid) {
    ::kill(pid, SIGKILL);
    // SIGKILL takes effect a moment later, so this waits up to a second for the end. Without a
    // descriptor the code goes straight to the single attempt at reaping below.
    if (Fd ended = pid_fd(pid)) {
      pollfd p{ended.get(), POLLIN, 0};
      while (::poll(&p, 1, 1000) < 0 && errno == EINTR) {
      }
    }
  }
  // WNOHANG keeps a destructor from hanging on a process that is slow to die; only an interrupted
  // call is repeated.
  while (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
  }
}

std::expected<StartedChild, AppError> start_prepared_child(const PreparedChildRun& child,
                                                           const std::filesystem::path& working_dir,
                                                           std::string_view run_id) {
  // Resolved here only to log the path; launch_prepared_child resolves it again and reports the
  // error if the lookup failed.
  const auto exe = program_path(child.program);
  logger()->info("backends: prepared spawn {} ({}) run {}", child.kind, path_text(exe ? *exe : child.program),
                 run_id);
  return launch_prepared_child(child, working_dir, run_id);
}

std::expected<StartedChild, AppError> launch_prepared_child(const PreparedChildRun& child,
                                                            const std::filesystem::path& working_dir,
                                                            std::string_view run_id) {
  const auto exe = program_path(child.program);
  const std::string shown = path_text(exe ? *exe : child.program);
  const auto failed = [&](const AppError& e) {
    return AppError::config("Failed to launch " + child.label + " at " + shown + ": " + launch_reason(e));
  };
  if (!exe) return std::unexpected(failed(exe.error()));
  process::PipedOptions opts;
  if (!working_dir.empty()) opts.cwd = working_dir;
  opts.null_stdin = true;
  opts.run_id = std::string(run_id);
  auto spawned = process::spawn_piped(
      *exe, child.args,
      child_environment(child.inherit_env, child.env, child.inherit_agent_credentials), opts);
  if (!spawned) return std::unexpected(failed(spawned.error()));
  return StartedChild(std::move(*spawned));
}

std::expected<BackendRunResult, AppError> collect_registered_child(
    StartedChild started, std::string run_id, std::vector<std::string> scrub_list,
    RunRegistration registration, std::chrono::milliseconds timeout, CancelFlag flag,
    std::uint64_t generation) {
  auto& clk = zorv::clock();
  const auto start = clk.now_mono();
  const int pid = started.pid();
  // Kept where nanosecond arithmetic on the clock cannot overflow (a century is no limit).
  timeout = std::clamp(timeout, milliseconds{0}, milliseconds{std::chrono::hours(24 * 365 * 100)});
  // Until the group is verified gone, a failure keeps the run registered for good, so that no
  // account transition goes ahead while a process of it may live.
  const auto unverified = [&](AppError e) {
    // The failure paths up to the verified state go through here, since a plain return would let
    // the registration end with the function.
    registration.retain();
    return std::unexpected(std::move(e));
  };
  // Must come before any kill(-pid): with pid 0 that call would signal this process's own group.
  if (pid <= 0)
    return unverified(AppError::config("Backend process exited before its process tree was registered."));

  Readers readers{Reader{std::move(started.stdout_pipe()), Tail{}},
                  Reader{std::move(started.stderr_pipe()), Tail{}}};
  Fd ended = pid_fd(pid);
  // Tells the catch block whether processes of the group may still be alive.
  bool verified = false;
  try {
    bool cancelled = false;
    bool timed_out = false;
    std::optional<int> exit_code;
    for (;;) {
      // Cancel is tested first, then the time-out, then the end of the leader. A run that is both
      // cancelled and over time is therefore stopped as cancelled, and a time-out of 0 stops the
      // run before the leader is looked at.
      if (flag->load()) {
        cancelled = true;
        break;
      }
      const auto ran = clk.now_mono() - start;
      if (ran >= timeout) {
        timed_out = true;
        break;
      }
      // WNOWAIT leaves the leader a zombie, so its group id cannot name another group before
      // the group kill below.
      siginfo_t si{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        // Saved before the kill, which may overwrite errno.
        const int err = errno;
        ::kill(-pid, SIGKILL);
        return unverified(AppError::config("Could not inspect backend process-tree state: " + os_error_text(err)));
      }
      if (si.si_pid == pid) {
        // A leader ended by a signal leaves the exit code empty.
        if (si.si_code == CLD_EXITED) exit_code = si.si_status;
        break;
      }
      // `ran` is below the time-out here, so the wait is positive: with 20 ms left it is 20 ms,
      // otherwise 50 ms at most.
      pump(readers, ended.get(), std::min<nanoseconds>(kPollInterval, timeout - ran));
    }

    // Every end kills the whole group, a normal exit included: what stayed in it goes too.
    const auto deadline = clk.now_mono() + kAccountSafety;
    ::kill(-pid, SIGKILL);
    if (clk.now_mono() >= deadline) return unverified(AppError::config(kReapDeadline));
    int status = 0;
    for (;;) {
      // This ends the zombie state and frees the process id, so it has to follow the group kill.
      // The pipes are still read between attempts, which keeps the last output.
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        return unverified(AppError::config("Could not reap backend process tree: " + os_error_text(err)));
      }
      const auto now = clk.now_mono();
      if (now >= deadline) return unverified(AppError::config(kReapDeadline));
      pump(readers, ended.get(), std::min<nanoseconds>(kReapProbe, deadline - now));
    }
    // From here the id may be given to another process, so the handle's destructor must leave it
    // alone.
    started.mark_reaped();
    ended.reset();
    // Covers a leader that ended by itself between the stop decision and the kill: if it exited
    // with 3 just after the time-out was seen, the result has timed_out set and exit code 3.
    if (!exit_code && WIFEXITED(status)) exit_code = WEXITSTATUS(status);

    if (auto gone = wait_for_process_tree_exit_until(static_cast<std::uint64_t>(pid), deadline); !gone)
      return unverified(gone.error());
    // From here an exception no longer retains the registration, as the group is known to be gone.
    verified = true;

    // A descendant that left the group may hold a pipe open for ever: after the grace (or the
    // settle time of a stopped run) our read ends are closed, so nothing of the run outlives
    // this call.
    if (!timed_out && !cancelled) {
      // Ends early once both pipes are closed; the 2 s are only used up when something still holds
      // a write end.
      const auto grace_end = clk.now_mono() + kDrainGrace;
      while (any_open(readers)) {
        const auto now = clk.now_mono();
        if (now >= grace_end) {
          logger()->warn("backends: stream readers did not drain within grace period");
          break;
        }
        pump(readers, -1, std::min<nanoseconds>(kPollInterval, grace_end - now));
      }
    } else {
      const auto settle_end = clk.now_mono() + kSettle;
      // Runs the full 150 ms even when both pipes have ended, since pump then sleeps on the clock.
      for (auto now = clk.now_mono(); now < settle_end; now = clk.now_mono())
        pump(readers, -1, settle_end - now);
    }
    for (auto& r : readers) r.fd.reset();

    BackendRunResult result;
    result.run_id = std::move(run_id);
    result.exit_code = exit_code;
    // The known secrets first, whole, then whatever else looks like one.
    result.stdout_tail = redact_secret_shapes(scrub(readers[0].tail.text(), scrub_list));
    result.stderr_tail = redact_secret_shapes(scrub(readers[1].tail.text(), scrub_list));
    result.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<milliseconds>(clk.now_mono() - start).count());
    result.timed_out = timed_out;
    {
      // Moving the registration into a local ends it at the closing brace, before the flag is read
      // again. A cancel that arrived during reaping or draining is thus still reported, possibly
      // next to a normal exit code.
      const RunRegistration done = std::move(registration);
    }
    result.cancelled = cancelled || flag->load();

    // A run that outlived its account is not reported.
    auto write = account_boundary::begin_write(generation);
    if (!write) return std::unexpected(write.error());
    // The write was opened only to ask whether the generation is still accepted, so it is given
    // back at once.
    write->release();
    return result;
  } catch (...) {
    if (!verified) {
      // The loop may have thrown before the group kill, so it is sent here too. The handle's
      // destructor then sees to the leader if it was not reaped.
      if (started.pid() > 0) ::kill(-pid, SIGKILL);
      registration.retain();
    }
    throw;
  }
}

std::expected<BackendRunResult, AppError> collect_in_own_job(
    StartedChild started, std::string run_id, std::vector<std::string> scrub_list,
    RunRegistration registration, std::chrono::milliseconds timeout, CancelFlag flag,
    std::uint64_t generation) {
  // Stays empty unless the job ran to its end, which the check after the try block relies on.
  std::optional<std::expected<BackendRunResult, AppError>> out;
  try {
    // Capturing by reference works because the call waits for the job; the arguments are moved out
    // inside it.
    runtime::block_on_io_job([&] {
      out.emplace(collect_registered_child(std::move(started), std::move(run_id), std::move(scrub_list),
                                           std::move(registration), timeout, std::move(flag),
                                           generation));
    });
  } catch (const AppError& e) {
    // Passed on unchanged, ahead of the general handlers that would wrap it in a Config error.
    return std::unexpected(e);
  } catch (const std::exception& e) {
    return std::unexpected(AppError::config(std::string("Backend process-tree collector failed: ") + e.what()));
  } catch (...) {
    return std::unexpected(AppError::config("Backend process-tree collector failed: unknown failure"));
  }
  if (!out) return std::unexpected(AppError::config("Backend process-tree collector failed: the job did not run"));
  return std::move(*out);
}

std::expected<PreparedChildOutcome, AppError> run_prepared_child(
    PreparedChildRun child, std::chrono::milliseconds timeout,
    const std::filesystem::path& working_dir, std::string run_id, std::uint64_t generation) {
  // Held until the child has started, so registration and start fall under the same account write.
  // The early returns below give it up on their way out.
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::unexpected(write.error());
  if (child.inherit_agent_credentials) {
    for (auto& value : inherited_agent_auth_secrets()) child.scrub_secrets.push_back(std::move(value));
  }
  // Has to follow the inherited values, so that they are normalised too; the collector expects a
  // finished list.
  normalize_scrub_secrets(child.scrub_secrets);

  const CancelFlag flag = make_cancel_flag();
  auto registered = register_run(run_id, generation, flag);
  if (!registered) return std::unexpected(registered.error());
  // Two layers: an error means the registration was refused, while a success without a value means
  // the id had been cancelled beforehand.
  if (!*registered) {
    PreparedChildOutcome early;
    early.cancelled = true;
    return early;
  }
  auto started = start_prepared_child(child, working_dir, run_id);
  if (!started) return std::unexpected(started.error());
  // Released before the long wait, so the write is not held for as long as the child runs.
  write->release();

  // run_id and flag are passed as copies; the log line at the end still needs the id.
  auto result = collect_in_own_job(std::move(*started), run_id, std::move(child.scrub_secrets),
                                   std::move(**registered), timeout, flag, generation);
  if (!result) return std::unexpected(result.error());

  // The collector's own check is already over by now, so the generation is asked about again
  // before the outcome leaves.
  auto again = account_boundary::begin_write(generation);
  if (!again) return std::unexpected(again.error());
  logger()->info("backends: prepared run {} finished (exit={}, timed_out={}, cancelled={}, {}ms)", run_id,
                 exit_text(result->exit_code), result->timed_out, result->cancelled,
                 result->duration_ms);
  again->release();
  PreparedChildOutcome outcome;
  outcome.stdout_tail = std::move(result->stdout_tail);
  outcome.stderr_tail = std::move(result->stderr_tail);
  outcome.exit_code = result->exit_code;
  outcome.duration_ms = result->duration_ms;
  outcome.timed_out = result->timed_out;
  outcome.cancelled = result->cancelled;
  return outcome;
}

}  // namespace zorv::backends
