#include "support/quiet_fork.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace zorv::test {

namespace {

// The state letter of /proc/self/task/<tid>/stat, or '?' when it cannot be read (the thread
// ended meanwhile). The command name in parentheses may hold spaces, so the state is read after
// its last ')'.
char thread_state(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string line;
  if (!std::getline(in, line)) return '?';
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

bool others_asleep() {
  const std::string self = std::to_string(::syscall(SYS_gettid));
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename() == self) continue;
    const char state = thread_state(it->path() / "stat");
    if (state == 'R' || state == 'D') return false;
  }
  return true;
}

}  // namespace

pid_t quiet_fork() {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Two looks in a row, so that a thread caught between two short sleeps is not taken for idle.
  for (int quiet = 0; quiet < 2 && std::chrono::steady_clock::now() < limit;) {
    if (others_asleep()) {
      ++quiet;
      std::this_thread::yield();
    } else {
      quiet = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return ::fork();
}

}  // namespace zorv::test
