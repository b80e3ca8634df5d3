#pragma once
// The zorv executable started from a benchmark: fresh data roots, the program beside the
// benchmark, started with its output thrown away, and its exit awaited.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/channel.hpp"

extern char** environ;

namespace zorv::bench {

namespace fs = std::filesystem;

inline fs::path beside_me(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }
inline fs::path zorv_binary() { return beside_me("zorv"); }

inline fs::path fresh_root() {
  std::string tmpl = (fs::temp_directory_path() / "zorv-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Removes a root this program made, with the lock file its channel left in the shared channel
// folder (kept there by design; thousands of them from earlier runs slow every start's lookups
// in that folder).
inline void remove_root(const fs::path& root) {
  std::error_code ec;
  const fs::path lock = zorv::channel::endpoint_for(root).lock;
  fs::remove_all(root, ec);
  fs::remove(lock, ec);
}

// Starts the program (zorv unless named) with `args`, its output thrown away; ZORV_DATA_ROOT
// names `root`.
inline pid_t spawn(const fs::path& root, const std::vector<std::string>& args,
                   const fs::path& program = zorv_binary()) {
  ::setenv("ZORV_DATA_ROOT", root.c_str(), 1);
  const std::string bin = program.string();
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + bin);
  return pid;
}

// The exit status; `cpu_seconds`, when given, receives the processor time the process used.
inline int wait_for(pid_t pid, double* cpu_seconds = nullptr) {
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  if (cpu_seconds) {
    const auto secs = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    *cpu_seconds = secs(ru.ru_utime) + secs(ru.ru_stime);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zorv::bench
