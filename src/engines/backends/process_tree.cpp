#include "backends/process_tree.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>

namespace zorv::backends {

namespace {

constexpr std::chrono::milliseconds kProbeInterval{10};

std::mutex probe_mutex;
std::function<int(int)> test_probe;

AppError unverified(std::string why) {
  return AppError::config("Could not verify managed process-tree termination: " + why);
}

// True when some process of `pgid` is still more than a zombie. Field 3 of /proc/<pid>/stat is
// the state and field 5 the group; the name in field 2 is parenthesised and may hold spaces.
bool live_member_in(int pgid) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().native();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    char state = 0;
    long parent = 0, group = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %ld %ld", &state, &parent, &group) != 3) continue;
    if (group == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// 0 while the group is present, else the errno of the probe.
int probe(int pgid) {
  {
    const std::lock_guard lock(probe_mutex);
    if (test_probe) return test_probe(pgid);
  }
  if (::kill(-pgid, 0) == 0) return live_member_in(pgid) ? 0 : ESRCH;
  const int err = errno;
  // The group's leader may hold the id as a zombie of another parent: only live members count.
  if (err == EPERM && !live_member_in(pgid)) return ESRCH;
  return err;
}

}  // namespace

std::expected<void, AppError> wait_for_process_tree_exit_until(std::uint64_t process_group_id,
                                                               MonoTime deadline) {
  if (process_group_id == 0)
    return std::unexpected(
        AppError::config("Could not verify a managed process tree without its process-group id."));
  auto& clk = zorv::clock();
  for (;;) {
    const auto now = clk.now_mono();
    if (now >= deadline)
      return std::unexpected(AppError::config(
          "Managed process tree did not terminate before the account-safety deadline."));
    if (process_group_id > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return std::unexpected(unverified("process group id exceeds i32"));
    const int err = probe(static_cast<int>(process_group_id));
    if (err == ESRCH) return {};
    if (err != 0 && err != EPERM) return std::unexpected(unverified(os_error_text(err)));
    clk.sleep_for(std::min<std::chrono::nanoseconds>(kProbeInterval, deadline - now));
  }
}

void set_process_group_probe_for_test(std::function<int(int pgid)> probe) {
  const std::lock_guard lock(probe_mutex);
  test_probe = std::move(probe);
}

}  // namespace zorv::backends
