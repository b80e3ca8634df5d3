// The list of folder flushes owed by changes that already took effect.
#include "store/internal/owed_flush.hpp"

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "store/fsutil.hpp"
#include "store/internal/fs_posix.hpp"

namespace zorv::fsutil::internal {

namespace {

std::mutex g_owed_lock;
std::vector<fs::path> g_owed;           // guarded by g_owed_lock
// Lets paid and pay_owed_flushes return without the lock when nothing is owed. It is written only
// under g_owed_lock, so it cannot fall out of step with the list.
std::atomic<bool> g_any_owed{false};    // g_owed is not empty

void owe(const fs::path& dir, int err) {
  log::logger("fsutil")->error(
      "flushing folder {} failed after its change took effect ({}); the change stands and the "
      "folder is flushed again before the next write",
      dir.string(), os_error_text(err));
  std::lock_guard lock(g_owed_lock);
  // A folder is listed once however often its flush fails, since one later flush covers all its
  // changes.
  if (std::none_of(g_owed.begin(), g_owed.end(), [&](const fs::path& p) { return same_path(p, dir); }))
    g_owed.push_back(dir);
  g_any_owed.store(true, std::memory_order_release);
}

// A successful flush of `dir` pays what it owed.
void paid(const fs::path& dir) {
  if (!g_any_owed.load(std::memory_order_acquire)) return;
  std::lock_guard lock(g_owed_lock);
  std::erase_if(g_owed, [&](const fs::path& p) { return same_path(p, dir); });
  g_any_owed.store(!g_owed.empty(), std::memory_order_release);
}

}  // namespace

// Returns nothing on purpose: the change is already visible, so a failed flush becomes a debt
// instead of an error.
void settle_dir(const fs::path& dir) {
  if (int err = sync_dir(dir)) return owe(dir, err);
  paid(dir);
}

void settle_dir_fd(int dir_fd, const fs::path& shown) {
  if (int err = sync_dir_fd(dir_fd, shown)) return owe(shown, err);
  paid(shown);
}

void pay_owed_flushes() {
  if (!g_any_owed.load(std::memory_order_acquire)) return;
  std::lock_guard lock(g_owed_lock);
  // Returning true drops the folder from the list. The lock is held throughout, so this must call
  // sync_dir and not settle_dir, whose owe or paid would lock the same mutex again.
  std::erase_if(g_owed, [](const fs::path& dir) {
    const int err = sync_dir(dir);
    // A folder that is gone has no entries left to flush.
    if (err == 0 || err == ENOENT || err == ENOTDIR) return true;
    log::logger("fsutil")->warn("owed flush of folder {} failed again ({})", dir.string(),
                                os_error_text(err));
    return false;
  });
  g_any_owed.store(!g_owed.empty(), std::memory_order_release);
}

std::size_t owed_flushes_for_testing() {
  std::lock_guard lock(g_owed_lock);
  return g_owed.size();
}

void forget_owed_flushes_for_testing() {
  std::lock_guard lock(g_owed_lock);
  g_owed.clear();
  g_any_owed.store(false, std::memory_order_release);
}

}  // namespace zorv::fsutil::internal
