#include "platform/process.hpp"

#include "core/fd.hpp"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/clock.hpp"

extern char** environ;

namespace zorv::process {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPollSlice{50};
constexpr std::size_t kWriteChunk = 64 * 1024;

// The one place where OS failures of this module become AppError.
AppError os_failure(int err, std::string_view what) {
  return AppError(app_error::Io{io_kind_from_errno(err), err,
                                std::string(what) + ": " + os_error_text(err)});
}

AppError invalid(std::string text) { return AppError::io(IoKind::InvalidInput, std::move(text)); }

using zorv::Fd;

// Keeps pipe ends off 0..2 so that the child's dup2 onto the standard descriptors can never
// overwrite another pipe end (possible when the caller runs with a standard stream closed).
std::expected<Fd, AppError> above_stdio(int fd) {
  if (fd > 2) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  ::close(fd);
  if (moved < 0) return std::unexpected(os_failure(e, "dup"));
  return Fd(moved);
}

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, AppError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_failure(errno, "pipe"));
  auto r = above_stdio(fds[0]);
  auto w = above_stdio(fds[1]);
  if (!r) return std::unexpected(r.error());
  if (!w) return std::unexpected(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string default_search_path() {
  std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/usr/bin:/bin";
  std::string s(n, '\0');
  ::confstr(_CS_PATH, s.data(), n);
  s.resize(n - 1);
  return s;
}

bool is_executable_file(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::vector<std::string> build_environment(const Options& opts) {
  std::vector<std::string> env;
  if (opts.inherit_env) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (const auto& [name, value] : opts.env) {
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& s) { return s.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

// PATH the program is looked up in: the override when the options set or remove it.
std::string effective_search_path(const Options& opts) {
  for (auto it = opts.env.rbegin(); it != opts.env.rend(); ++it) {
    if (it->first == "PATH") return it->second ? *it->second : default_search_path();
  }
  if (opts.inherit_env) {
    if (const char* p = ::getenv("PATH")) return p;
  }
  return default_search_path();
}

// Writes to the child's stdin without letting a closed reader raise SIGPIPE in this process:
// the signal is blocked for this thread and a SIGPIPE our write caused is consumed.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t len) {
  return write_without_sigpipe(fd, data, len);
}

// What a child is given: its standard streams (-1: /dev/null for stdin), the close-on-exec pipe
// its exec error goes back over, the pipe it waits on before the exec, and its working folder
// (null: the caller's).
struct BoundChild {
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int report_fd = -1;
  int go_fd = -1;
  const char* cwd = nullptr;
  // SIGKILL when the forking thread ends (run()'s children; a piped child outlives its call).
  bool death_signal = true;
};

// Closes every descriptor from 3 up but `keep_a` and `keep_b` (both above 2). Async-signal-safe.
int close_all_but(int keep_a, int keep_b) {
  const unsigned lo = static_cast<unsigned>(std::min(keep_a, keep_b));
  const unsigned hi = static_cast<unsigned>(std::max(keep_a, keep_b));
  if (lo > 3 && ::close_range(3, lo - 1, 0) != 0) return -1;
  if (hi > lo + 1 && ::close_range(lo + 1, hi - 1, 0) != 0) return -1;
  return ::close_range(hi + 1, ~0U, 0);
}

// Forks a child and execs `exe` in it: the leader of a new process group, no blocked signals,
// default dispositions, only its standard streams, and with `death_signal` SIGKILL when the
// thread that forked it ends (run() keeps that thread waiting for the child's whole life, so the
// signal comes only when this process dies, a kill -9 included; posix_spawn cannot ask for it).
// The exec waits for a byte on `go_fd`, which the caller sends once the record names the child's
// group: the program never runs unrecorded, and a caller killed before it sends the byte leaves
// a child that exits without running it. Answers the pid, or -1 with errno.
pid_t fork_bound_child(const char* exe, char* const argv[], char* const envp[],
                       const BoundChild& fds) {
  sigset_t all, old;
  sigfillset(&all);
  // Blocked across the fork: no handler of this process may run in the child before the exec.
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) {
    const int fork_errno = errno;
    // Also set here, so that a stop of the group right after the fork reaches the child.
    if (pid > 0) (void)::setpgid(pid, pid);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = fork_errno;
    return pid;
  }
  // Only async-signal-safe calls from here on: other threads of the caller may hold locks.
  const auto fail = [&fds](int err) {
    [[maybe_unused]] auto n = ::write(fds.report_fd, &err, sizeof err);
    ::_exit(127);
  };
  if (fds.death_signal) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The parent may have died before the signal was asked for: then nothing would send it.
    if (::getppid() != parent) ::_exit(127);
  }
  if (::setpgid(0, 0) != 0) fail(errno);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // An ignored signal stays ignored across exec (SIGPIPE here); the rest are reset by exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  if (fds.stdin_fd >= 0) {
    if (::dup2(fds.stdin_fd, STDIN_FILENO) < 0) fail(errno);
  } else {
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in < 0) fail(errno);
    if (null_in != STDIN_FILENO) {
      if (::dup2(null_in, STDIN_FILENO) < 0) fail(errno);
      ::close(null_in);
    }
  }
  if (::dup2(fds.stdout_fd, STDOUT_FILENO) < 0 || ::dup2(fds.stderr_fd, STDERR_FILENO) < 0)
    fail(errno);
  // Descriptors the caller's process opened without O_CLOEXEC stay out of the child too. Closed
  // before the wait below: a sibling forked meanwhile must not hold this child's go pipe open
  // while it waits on its own (both ends are close-on-exec, the report pipe stays open until the
  // exec).
  if (close_all_but(fds.report_fd, fds.go_fd) != 0) fail(errno);
  if (fds.cwd && ::chdir(fds.cwd) != 0) fail(errno);
  char go = 0;
  ssize_t got;
  do {
    got = ::read(fds.go_fd, &go, 1);
  } while (got < 0 && errno == EINTR);
  // End of file: the parent died (or gave up) before the record was written.
  if (got != 1) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(exe, argv, envp);
  fail(errno);
  return -1;
}

// Lets the child forked on `go` run its program. An error here (the child gone already) shows
// in its exec report.
void release_child(Fd& go) {
  const char byte = 1;
  (void)write_without_sigpipe(go.get(), &byte, 1);
  go.reset();
}

// The errno the child reported before its exec, or 0 when the exec happened (end of file).
int read_exec_report(int fd) {
  int err = 0;
  ssize_t n;
  do {
    n = ::read(fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

}  // namespace

long write_without_sigpipe(int fd, const char* data, std::size_t len) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigemptyset(&pending);
  ::sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, len);
  int e = errno;
  if (n < 0 && e == EPIPE && !was_pending) {
    struct timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = e;
  return n;
}

namespace {

struct Capture {
  Fd fd;
  std::string* buf;
  bool* truncated;
};

// Reads what is available; false at end of file or on a read error.
bool drain(Capture& c, std::size_t cap) {
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    ssize_t n = ::read(c.fd.get(), chunk.data(), chunk.size());
    if (n > 0) {
      std::size_t room = cap - std::min(cap, c.buf->size());
      std::size_t keep = std::min(room, static_cast<std::size_t>(n));
      c.buf->append(chunk.data(), keep);
      if (keep < static_cast<std::size_t>(n)) *c.truncated = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

bool leader_has_exited(pid_t pid) {
  siginfo_t si{};
  // WNOWAIT leaves the zombie in place, so the process group id cannot be reused while we
  // may still signal the group.
  while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // ECHILD: nothing left to wait for
  }
  return si.si_pid == pid;
}

}  // namespace

std::expected<std::filesystem::path, AppError> find_program(
    std::string_view program, std::optional<std::string_view> search_path) {
  if (program.empty() || has_nul(program)) return std::unexpected(invalid("empty or invalid program name"));
  std::string prog(program);
  if (prog.front() == '/') {
    if (is_executable_file(prog)) return std::filesystem::path(prog);
    int e = errno;
    struct stat st{};
    if (::stat(prog.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) e = EACCES;
    return std::unexpected(os_failure(e ? e : ENOENT, prog));
  }
  if (prog.find('/') != std::string::npos) {
    return std::unexpected(invalid("program path must be absolute or a bare name: " + prog));
  }
  std::string dirs = search_path ? std::string(*search_path) : [] {
    const char* p = ::getenv("PATH");
    return p ? std::string(p) : default_search_path();
  }();
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    // Empty and relative entries would search the working directory.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir + (dir.back() == '/' ? "" : "/") + prog;
    if (is_executable_file(candidate)) return std::filesystem::path(candidate);
  }
  return std::unexpected(AppError::io(IoKind::NotFound, "program not found: " + prog));
}

namespace {

// A NUL in an argument, an environment entry or the working folder, or a variable name that is
// empty or holds '=': none of them can reach the child as written.
std::optional<AppError> invalid_run_option(const Options& opts) {
  for (const auto& a : opts.args) {
    if (has_nul(a)) return invalid("argument holds a NUL byte");
  }
  for (const auto& [name, value] : opts.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) ||
        (value && has_nul(*value))) {
      return invalid("invalid environment variable name or value");
    }
  }
  if (opts.cwd && has_nul(opts.cwd->native())) return invalid("invalid working directory");
  return std::nullopt;
}

// The descriptors run() hands its child: output and error pipes, an input pipe when there are
// bytes for it, /dev/null when output is discarded, the pipe its exec error comes back on and
// the one that lets it exec.
struct RunPipes {
  Pipe out;
  Pipe err;
  std::optional<Pipe> in;
  Fd devnull;
  Pipe report;
  Pipe go;
};

std::expected<RunPipes, AppError> open_run_pipes(const Options& opts) {
  RunPipes pipes;
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  pipes.out = std::move(*out_pipe);
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());
  pipes.err = std::move(*err_pipe);
  if (opts.stdin_data) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    pipes.in = std::move(*p);
  }
  if (opts.discard_output) {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_failure(errno, "/dev/null"));
    auto moved = above_stdio(fd);
    if (!moved) return std::unexpected(moved.error());
    pipes.devnull = std::move(*moved);
  }
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  pipes.report = std::move(*report);
  auto go = make_pipe();
  if (!go) return std::unexpected(go.error());
  pipes.go = std::move(*go);
  return pipes;
}

// Starts the program bound to the pipes, its environment tagged with the record, once the record
// names its group. Answers the pid once the exec has happened.
std::expected<pid_t, AppError> start_bound_child(const std::string& exe, const Options& opts,
                                                 RunPipes& pipes, ChildRecord& record) {
  std::vector<std::string> env_strings = build_environment(opts);
  add_spawn_tag(env_strings, record);
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings;
  arg_strings.reserve(opts.args.size() + 1);
  arg_strings.push_back(exe);
  arg_strings.insert(arg_strings.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  argv.reserve(arg_strings.size() + 1);
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  BoundChild child_fds;
  child_fds.stdin_fd = pipes.in ? pipes.in->read.get() : -1;
  child_fds.stdout_fd = opts.discard_output ? pipes.devnull.get() : pipes.out.write.get();
  child_fds.stderr_fd = opts.discard_output ? pipes.devnull.get() : pipes.err.write.get();
  child_fds.report_fd = pipes.report.write.get();
  child_fds.go_fd = pipes.go.read.get();
  child_fds.cwd = opts.cwd ? opts.cwd->c_str() : nullptr;
  const pid_t pid = fork_bound_child(exe.c_str(), argv.data(), envp.data(), child_fds);
  if (pid < 0) return std::unexpected(os_failure(errno, "cannot start " + exe));
  // Removed once the leader has been reaped; a killed instance leaves it to the next start.
  record.started(pid);
  pipes.go.read.reset();
  release_child(pipes.go.write);
  pipes.report.write.reset();
  pipes.devnull.reset();
  if (const int exec_error = read_exec_report(pipes.report.read.get()); exec_error != 0) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_failure(exec_error, "cannot start " + exe));
  }
  return pid;
}

// A started program of run() until it is reaped: the streams it is watched through, its
// deadlines, its stop, and the result they fill. The captures point into the result, so a
// watch stays where it was made.
class ChildWatch {
 public:
  ChildWatch(const Options& opts, pid_t pid, RunPipes& pipes)
      : opts_(opts), pid_(pid), clk_(zorv::clock()) {
    take_streams(pipes);
    start_deadlines();
  }
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  void watch();
  void close_streams();
  std::expected<Result, AppError> reap();

 private:
  void take_streams(RunPipes& pipes);
  void start_deadlines();
  void input_closed();
  void stop_when_due(MonoTime now);
  bool poll_and_serve(MonoTime now);
  void feed_stdin();
  void signal_group(int sig) { ::kill(-pid_, sig); }

  const Options& opts_;
  const pid_t pid_;
  Clock& clk_;
  Result result_;
  Capture out_{};
  Capture err_{};
  Fd in_fd_;
  std::string_view pending_in_;
  Fd exit_fd_;
  std::optional<MonoTime> deadline_;
  std::optional<MonoTime> token_deadline_;
  bool delivery_pending_ = false;
  std::size_t err_cap_ = 0;
  bool terminating_ = false;
  bool killed_ = false;
  MonoTime kill_at_{};
  bool exited_ = false;
};

// Closes this side's write ends and makes the read ends (and the input's write end) the watch's.
void ChildWatch::take_streams(RunPipes& pipes) {
  pipes.out.write.reset();
  pipes.err.write.reset();
  out_ = Capture{opts_.discard_output ? Fd() : std::move(pipes.out.read), &result_.out,
                 &result_.out_truncated};
  err_ = Capture{opts_.discard_output ? Fd() : std::move(pipes.err.read), &result_.err,
                 &result_.err_truncated};
  if (out_.fd) set_nonblocking(out_.fd.get());
  if (err_.fd) set_nonblocking(err_.fd.get());
  if (pipes.in) {
    pipes.in->read.reset();
    in_fd_ = std::move(pipes.in->write);
    set_nonblocking(in_fd_.get());
    pending_in_ = *opts_.stdin_data;
    if (pending_in_.empty()) in_fd_.reset();
  }
  // Wakes poll() the moment the program exits; without it (old kernels) the poll slice bounds
  // the delay. Called directly: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  exit_fd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
}

void ChildWatch::start_deadlines() {
  const auto started = clk_.now_mono();
  if (opts_.timeout) deadline_ = started + *opts_.timeout;
  token_deadline_ = opts_.cancel.deadline();
  if (token_deadline_) {
    deadline_ = deadline_ ? std::min(*deadline_, *token_deadline_) : *token_deadline_;
  }
  // With timeout_after_stdin the deadline moves once the input is delivered.
  delivery_pending_ = opts_.timeout_after_stdin && opts_.timeout && static_cast<bool>(in_fd_);
  err_cap_ = opts_.max_stderr_capture_bytes.value_or(opts_.max_capture_bytes);
}

void ChildWatch::input_closed() {
  if (!delivery_pending_) return;
  delivery_pending_ = false;
  deadline_ = clk_.now_mono() + *opts_.timeout;
  if (token_deadline_) deadline_ = std::min(*deadline_, *token_deadline_);
}

// Watches the program until it has exited with both outputs at end of file, or until it is
// killed.
void ChildWatch::watch() {
  for (;;) {
    if (!exited_) exited_ = leader_has_exited(pid_);
    if (exited_) {
      if (in_fd_) input_closed();
      in_fd_.reset();
      exit_fd_.reset();
    }
    if (exited_ && !out_.fd && !err_.fd) break;

    const auto now = clk_.now_mono();
    if (!terminating_) stop_when_due(now);
    if (terminating_ && (exited_ || now >= kill_at_)) {
      // SIGKILL even when the leader obeyed SIGTERM: what it started may still be running.
      signal_group(SIGKILL);
      killed_ = true;
      break;
    }
    if (!poll_and_serve(now)) break;
  }
}

// Sends SIGTERM once the token has ended or the deadline has passed.
void ChildWatch::stop_when_due(MonoTime now) {
  bool stop = true;
  // The token first: when it has ended, its reason is the one that came first.
  if (auto why = opts_.cancel.reason(); why == CancelReason::Cancelled) {
    result_.cancelled = true;
  } else if (why == CancelReason::TimedOut || (deadline_ && now >= *deadline_)) {
    result_.timed_out = true;
  } else {
    stop = false;
  }
  if (stop) {
    signal_group(SIGTERM);
    terminating_ = true;
    kill_at_ = now + opts_.kill_grace;
  }
}

// Waits one slice (shorter when a deadline comes first) and serves the ready streams; false
// when the wait itself failed and the program was killed.
bool ChildWatch::poll_and_serve(MonoTime now) {
  auto wait = kPollSlice;
  auto until = [&](MonoTime t) {
    auto left = std::chrono::ceil<milliseconds>(t - now);
    wait = std::clamp(left, milliseconds{0}, wait);
  };
  if (terminating_) until(kill_at_);
  else if (deadline_) until(*deadline_);

  std::array<pollfd, 4> pfds{};
  nfds_t n = 0;
  auto add = [&](const Fd& fd, short events) -> int {
    if (!fd) return -1;
    pfds[n] = pollfd{fd.get(), events, 0};
    return static_cast<int>(n++);
  };
  int i_out = add(out_.fd, POLLIN);
  int i_err = add(err_.fd, POLLIN);
  int i_in = add(in_fd_, POLLOUT);
  add(exit_fd_, POLLIN);
  int pr = ::poll(pfds.data(), n, static_cast<int>(wait.count()));
  if (pr < 0) {
    if (errno == EINTR) return true;
    // Cannot wait on the pipes any more; stop the program rather than spin.
    signal_group(SIGKILL);
    killed_ = true;
    return false;
  }
  auto ready = [&](int i) { return i >= 0 && pfds[i].revents != 0; };
  if (ready(i_out) && !drain(out_, opts_.max_capture_bytes)) out_.fd.reset();
  if (ready(i_err) && !drain(err_, err_cap_)) err_.fd.reset();
  if (ready(i_in)) feed_stdin();
  return true;
}

// Writes what the pipe takes of the pending input; closes it once all is written or the program
// stopped reading.
void ChildWatch::feed_stdin() {
  while (!pending_in_.empty()) {
    ssize_t w = write_no_sigpipe(in_fd_.get(), pending_in_.data(),
                                 std::min(pending_in_.size(), kWriteChunk));
    if (w > 0) {
      pending_in_.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // EPIPE: the program stopped reading; anything else is kept for the caller.
    if (w < 0 && errno != EPIPE) result_.stdin_error = os_failure(errno, "write to stdin");
    pending_in_ = {};
  }
  if (pending_in_.empty()) {
    in_fd_.reset();
    input_closed();
  }
}

void ChildWatch::close_streams() {
  if (killed_) {
    // Collect what is already in the pipes; a process that left the group may keep them open,
    // so nothing here waits for end of file.
    if (out_.fd) drain(out_, opts_.max_capture_bytes);
    if (err_.fd) drain(err_, err_cap_);
  }
  out_.fd.reset();
  err_.fd.reset();
  in_fd_.reset();
}

std::expected<Result, AppError> ChildWatch::reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_failure(errno, "waitpid"));
  }
  if (WIFEXITED(status)) {
    result_.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.term_signal = WTERMSIG(status);
  }
  return std::move(result_);
}

}  // namespace

std::expected<Result, AppError> run(std::string_view program, const Options& opts) {
  if (auto bad = invalid_run_option(opts)) return std::unexpected(std::move(*bad));
  auto resolved = find_program(program, effective_search_path(opts));
  if (!resolved) return std::unexpected(resolved.error());
  const std::string exe = resolved->native();
  auto pipes = open_run_pipes(opts);
  if (!pipes) return std::unexpected(pipes.error());
  // Written before the spawn: a kill right after it still leaves the tag to find the child by.
  ChildRecord record = prepare_child_record(exe);
  auto pid = start_bound_child(exe, opts, *pipes, record);
  if (!pid) return std::unexpected(pid.error());
  ChildWatch child(opts, *pid, *pipes);
  child.watch();
  child.close_streams();
  return child.reap();
}

std::expected<PipedChild, AppError> spawn_piped(const std::filesystem::path& exe,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& env,
                                                const PipedOptions& opts) {
  for (const auto& a : args) {
    if (has_nul(a)) return std::unexpected(invalid("argument holds a NUL byte"));
  }
  for (const auto& e : env) {
    if (has_nul(e)) return std::unexpected(invalid("invalid environment variable name or value"));
  }
  if (opts.cwd && has_nul(opts.cwd->native())) return std::unexpected(invalid("invalid working directory"));
  std::optional<Pipe> in_pipe;
  if (!opts.null_stdin) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    in_pipe = std::move(*p);
  }
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  auto go = make_pipe();
  if (!go) return std::unexpected(go.error());

  ChildRecord record = prepare_child_record(exe.native(), opts.run_id);
  std::vector<std::string> env_strings = env;
  add_spawn_tag(env_strings, record);
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings;
  arg_strings.reserve(args.size() + 1);
  arg_strings.push_back(exe.native());
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(arg_strings.size() + 1);
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  BoundChild child_fds;
  child_fds.stdin_fd = in_pipe ? in_pipe->read.get() : -1;
  child_fds.stdout_fd = out_pipe->write.get();
  child_fds.stderr_fd = err_pipe->write.get();
  child_fds.report_fd = report->write.get();
  child_fds.go_fd = go->read.get();
  // A folder that cannot be entered fails the start with chdir's errno.
  child_fds.cwd = opts.cwd ? opts.cwd->c_str() : nullptr;
  // A piped child outlives the thread that starts it.
  child_fds.death_signal = false;
  const pid_t pid = fork_bound_child(exe.c_str(), argv.data(), envp.data(), child_fds);
  if (pid < 0) return std::unexpected(os_failure(errno, exe.native()));
  record.started(pid);
  go->read.reset();
  release_child(go->write);
  report->write.reset();
  if (const int exec_error = read_exec_report(report->read.get()); exec_error != 0) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_failure(exec_error, exe.native()));
  }

  PipedChild child;
  child.pid = pid;
  child.record = std::move(record);
  if (in_pipe) {
    child.stdin_write = std::move(in_pipe->write);
    set_nonblocking(child.stdin_write.get());
  }
  child.stdout_read = std::move(out_pipe->read);
  child.stderr_read = std::move(err_pipe->read);
  set_nonblocking(child.stdout_read.get());
  set_nonblocking(child.stderr_read.get());
  return child;
}

std::expected<void, AppError> spawn_detached(const std::filesystem::path& exe,
                                             const std::vector<std::string>& args,
                                             const DetachedOptions& opts) {
  const std::string prog = exe.native();
  const auto failed = [&](int err) { return os_failure(err, "cannot start " + prog); };
  if (has_nul(prog)) return std::unexpected(invalid("program path contains a NUL byte"));
  const std::string name = exe.filename().native();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) {
    if (has_nul(a)) return std::unexpected(invalid("argument contains a NUL byte"));
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);

  // The exec's errno comes back over this pipe; its end of file (close-on-exec) says the exec
  // happened.
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  Fd devnull;
  if (opts.null_stdin || opts.null_stdout || opts.null_stderr) {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::unexpected(failed(errno));
    auto moved = above_stdio(fd);
    if (!moved) return std::unexpected(moved.error());
    devnull = std::move(*moved);
  }
  const int null_fd = devnull.get();
  const int report_fd = report->write.get();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(failed(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here on: other threads of the caller may hold locks.
    const auto fail = [report_fd](int err) {
      [[maybe_unused]] auto n = ::write(report_fd, &err, sizeof err);
      ::_exit(127);
    };
    if (opts.new_session && ::setsid() < 0) fail(errno);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) fail(errno);
    if (grandchild > 0) ::_exit(0);
    if ((opts.null_stdin && ::dup2(null_fd, STDIN_FILENO) < 0) ||
        (opts.null_stdout && ::dup2(null_fd, STDOUT_FILENO) < 0) ||
        (opts.null_stderr && ::dup2(null_fd, STDERR_FILENO) < 0))
      fail(errno);
    // Close-on-exec rather than closed: the report pipe must stay open until the exec.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);
    ::execv(prog.c_str(), argv.data());
    fail(errno);
  }
  report->write.reset();
  devnull.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report->read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) return std::unexpected(failed(err));
  return {};
}

std::string path_argument(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (p.is_relative() && s.starts_with('-')) return "./" + s;
  return s;
}

}  // namespace zorv::process
