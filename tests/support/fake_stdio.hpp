#pragma once
// The fake stdio MCP server built with the tests (tests/support/fake_stdio_server_main.cpp; its
// flags are listed there), and what the stdio tests ask of processes.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/clock_wait.hpp"

namespace zorv::test {

// The fake's absolute path: next to the running test binary.
inline std::string fake_stdio_server() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fake_stdio_server")
      .native();
}

// True while `pid` is a process that is more than a zombie.
inline bool process_alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

// The process group of `pid`; 0 when it cannot be read.
inline int group_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  char state = 0;
  int parent = 0, group = 0;
  if (close == std::string::npos || std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &parent, &group) != 3)
    return 0;
  return group;
}

// Calls `visit(pid, parent, group)` for every process that is more than a zombie until it
// answers true; answers that pid, or -1 when no call did.
template <class Visit>
int find_live_process(Visit visit) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().native();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    char state = 0;
    long parent = 0, group = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %ld %ld", &state, &parent, &group) != 3 ||
        state == 'Z' || state == 'X')
      continue;
    const int pid = std::stoi(name);
    if (visit(pid, parent, group)) return pid;
  }
  return -1;
}

// True while some process of group `pgid` is more than a zombie.
inline bool group_alive(int pgid) {
  return find_live_process([&](int, long, long group) { return group == pgid; }) >= 0;
}

// A process, more than a zombie, whose command line has the argument `arg` (and whose parent is
// `parent`, when given): its pid, or -1 when there is none.
inline int process_with_argument(std::string_view arg, long parent_pid = -1) {
  return find_live_process([&](int pid, long parent, long) {
    if (parent_pid >= 0 && parent != parent_pid) return false;
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    for (std::string word; std::getline(cmdline, word, '\0');)
      if (word == arg) return true;
    return false;
  });
}

// True once `pid` is gone, a zombie, exiting, or has a SIGKILL pending: a kill was sent.
inline bool kill_sent_to(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto close = stat.rfind(')');
  char state = 0;
  unsigned long flags = 0;
  if (close == std::string::npos ||
      std::sscanf(stat.c_str() + close + 2, "%c %*d %*d %*d %*d %*d %lu", &state, &flags) != 2)
    return true;
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  if (state == 'Z' || state == 'X' || (flags & kExiting) != 0) return true;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
    const unsigned long long pending = std::stoull(line.substr(7), nullptr, 16);
    if ((pending & (1ULL << (SIGKILL - 1))) != 0) return true;
  }
  return false;
}

// Moves `clock` a second every 20 ms until `done` is ready, while the fake server started with
// the argument `arg` runs. Once a kill was sent to it the clock stands still: the kill's
// verification waits on the same clock, and its 5 s must not pass while a loaded machine is
// still ending the process.
template <class Future>
void advance_while_server_runs(FakeClock& clock, Future& done, std::string_view arg) {
  int pid = -1;
  bool killed = false;
  while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (pid < 0) pid = process_with_argument(arg, ::getpid());
    if (pid < 0 || killed || (killed = kill_sent_to(pid))) continue;
    clock.advance(std::chrono::seconds(1));
    clock_moved();
  }
}

}  // namespace zorv::test
