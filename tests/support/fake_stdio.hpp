#pragma once
// The fake stdio MCP server built with the tests (tests/support/fake_stdio_server_main.cpp; its
// flags are listed there), and what the stdio tests ask of processes.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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

// True while some process of group `pgid` is more than a zombie.
inline bool group_alive(int pgid) {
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
    if (std::sscanf(stat.c_str() + close + 2, "%c %ld %ld", &state, &parent, &group) == 3 &&
        group == pgid && state != 'Z' && state != 'X')
      return true;
  }
  return false;
}

}  // namespace zorv::test
