#include "local_shell/network_keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace zorv::local_shell {

namespace fs = std::filesystem;

namespace {

// How long bubblewrap may take to report its namespaces, and the stack to come up.
constexpr int kStepMillis = 10'000;
// How long the stack may take to end after its exit pipe closed.
constexpr int kStackEndMillis = 2'000;
// bubblewrap's report is a small JSON object; more than this is no report of it.
constexpr std::size_t kMaxInfoBytes = 4096;

std::mutex g_program_mu;
std::optional<fs::path> g_program_override;

long long now_millis() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void say(const std::string& line) {
  const std::string text = "local shell network: " + line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// Waits until `fd` is readable (or closed) before `deadline`; false when the time ran out.
bool readable_before(int fd, long long deadline) {
  for (;;) {
    const long long left = deadline - now_millis();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// The child's side of a fork: default signals, killed with the keeper, `keep` inherited across
// the exec, then the program. Never returns.
[[noreturn]] void exec_child(const std::vector<std::string>& words, std::initializer_list<int> keep,
                             pid_t keeper, bool quiet) {
  ::signal(SIGPIPE, SIG_DFL);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != keeper) ::_exit(127);
  for (int fd : keep) ::fcntl(fd, F_SETFD, 0);
  if (quiet) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
  }
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kNetworkKeeperFailed;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kNetworkKeeperFailed;
  }
  return status_code(status);
}

// Ends a child that is still held before its command: it has run nothing of the caller's.
void end_now(pid_t pid) {
  ::kill(pid, SIGKILL);
  (void)reap(pid);
}

// The sandbox's process id from bubblewrap's report ({"child-pid": N, ...}), read until the
// report is whole or the pipe closes; 0 when there is none.
pid_t read_child_pid(int fd, long long deadline) {
  std::string info;
  char buf[512];
  while (info.size() < kMaxInfoBytes && info.find('}') == std::string::npos) {
    if (!readable_before(fd, deadline)) return 0;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    info.append(buf, static_cast<std::size_t>(n));
  }
  const std::string key = "\"child-pid\":";
  std::size_t at = info.find(key);
  if (at == std::string::npos) return 0;
  at += key.size();
  while (at < info.size() && (info[at] == ' ' || info[at] == '\n' || info[at] == '\t')) ++at;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(info.data() + at, info.data() + info.size(), pid);
  return ec == std::errc() && end != info.data() + at && pid > 0 ? pid : 0;
}

enum class Loopback { Up, Ended, TimedOut };

// Waits until the namespace of `target` has its loopback up: bubblewrap sets it up right after it
// has reported the namespaces, and the stack must not touch the namespace before, or bubblewrap's
// own set-up can fail. The namespace's local routes then hold 127.0.0.1. Ended when `sandbox`
// ended first (reaped, its status in `status`).
Loopback wait_for_loopback(pid_t target, pid_t sandbox, long long deadline, int& status) {
  const std::string routes = "/proc/" + std::to_string(target) + "/net/fib_trie";
  std::string text;
  char buf[4096];
  for (;;) {
    text.clear();
    const int fd = ::open(routes.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t n;
      while (text.size() < (std::size_t{1} << 20) && ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      if (text.find("127.0.0.1") != std::string::npos) return Loopback::Up;
    }
    if (::waitpid(sandbox, &status, WNOHANG) == sandbox) return Loopback::Ended;
    if (now_millis() >= deadline) return Loopback::TimedOut;
    ::usleep(500);
  }
}

struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

}  // namespace

fs::path network_keeper_program() {
  {
    std::lock_guard lock(g_program_mu);
    if (g_program_override) return *g_program_override;
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

void set_network_keeper_program_for_testing(std::optional<fs::path> program) {
  std::lock_guard lock(g_program_mu);
  g_program_override = std::move(program);
}

int network_keeper_main(int argc, char** argv) {
  if (argc < 2) {
    say("usage: " + std::string(kNetworkKeeperFlag) + " SLIRP4NETNS BWRAP [BWRAP ARGUMENTS...]");
    return 2;
  }
  // A write to a child that has ended answers an error here, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  const pid_t keeper = ::getpid();
  Pipe info, block, ready, stop;
  if (!info.open() || !block.open() || !ready.open() || !stop.open()) {
    say(std::string("cannot make a pipe: ") + std::strerror(errno));
    return kNetworkKeeperFailed;
  }

  std::vector<std::string> view = {argv[1], "--info-fd", std::to_string(info.write), "--block-fd",
                                   std::to_string(block.read)};
  for (int i = 2; i < argc; ++i) view.emplace_back(argv[i]);
  const pid_t sandbox = ::fork();
  if (sandbox < 0) {
    say(std::string("cannot start bubblewrap: ") + std::strerror(errno));
    return kNetworkKeeperFailed;
  }
  if (sandbox == 0) exec_child(view, {info.write, block.read}, keeper, false);
  ::close(info.write);
  ::close(block.read);

  // bubblewrap reports its namespaces once they exist and then waits on the block pipe; a view
  // it cannot make ends it first, with its own message on standard error.
  const pid_t target = read_child_pid(info.read, now_millis() + kStepMillis);
  ::close(info.read);
  if (target == 0) {
    ::close(block.write);
    ::kill(sandbox, SIGKILL);
    return reap(sandbox);
  }

  int status = 0;
  if (const Loopback lo = wait_for_loopback(target, sandbox, now_millis() + kStepMillis, status); lo != Loopback::Up) {
    ::close(block.write);
    if (lo == Loopback::Ended) return status_code(status);
    say("the view's network namespace did not come up");
    end_now(sandbox);
    return kNetworkKeeperFailed;
  }

  const std::vector<std::string> stack = {argv[0],
                                          "--configure",
                                          "--mtu=65520",
                                          "--disable-host-loopback",
                                          "--ready-fd=" + std::to_string(ready.write),
                                          "--exit-fd=" + std::to_string(stop.read),
                                          std::to_string(target),
                                          "tap0"};
  const pid_t slirp = ::fork();
  if (slirp < 0) {
    say(std::string("cannot start slirp4netns: ") + std::strerror(errno));
    end_now(sandbox);
    return kNetworkKeeperFailed;
  }
  if (slirp == 0) exec_child(stack, {ready.write, stop.read}, keeper, true);
  ::close(ready.write);
  ::close(stop.read);

  char byte = 0;
  bool up = false;
  if (readable_before(ready.read, now_millis() + kStepMillis)) {
    ssize_t n;
    while ((n = ::read(ready.read, &byte, 1)) < 0 && errno == EINTR) {
    }
    up = n == 1;
  }
  ::close(ready.read);
  if (!up) {
    say("slirp4netns did not bring the network up");
    end_now(sandbox);
    ::close(stop.write);
    end_now(slirp);
    return kNetworkKeeperFailed;
  }
  ssize_t sent;
  while ((sent = ::write(block.write, "1", 1)) < 0 && errno == EINTR) {
  }
  ::close(block.write);

  const int code = reap(sandbox);
  ::close(stop.write);
  for (const long long deadline = now_millis() + kStackEndMillis;;) {
    int status = 0;
    const pid_t got = ::waitpid(slirp, &status, WNOHANG);
    if (got == slirp || (got < 0 && errno != EINTR)) break;
    if (now_millis() >= deadline) {
      end_now(slirp);
      break;
    }
    ::usleep(2'000);
  }
  return code;
}

}  // namespace zorv::local_shell
