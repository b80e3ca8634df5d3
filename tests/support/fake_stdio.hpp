#pragma once
// The fake stdio MCP server built with the tests (tests/support/fake_stdio_server_main.cpp; its
// flags are listed there), and what the stdio tests ask of processes.

#include <unistd.h>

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

}  // namespace zorv::test
