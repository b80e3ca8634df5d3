#pragma once
// One inotify instance watching one folder (its direct entries, not below), for the watcher
// threads: the paths that changed, woken early by a stop descriptor. The only place that turns
// inotify's errors into AppError.
//
// Events: everything that changes an entry (created, written, closed after writing, attributes,
// moved in or out, deleted) and the folder itself going away. Reads (open, access, close without
// writing) are not watched: the watchers read the files they are told about, and would otherwise
// tell themselves again after every read.
//
// Threads: one owner thread; the descriptor is closed when the object goes.

#include <chrono>
#include <expected>
#include <filesystem>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace zorv::watchers::internal {

class DirWatch {
 public:
  // inotify_init1; the error names the system's reason (EMFILE for the instance limit).
  [[nodiscard]] static std::expected<DirWatch, AppError> create();
  // inotify_add_watch on `dir` (which must exist).
  [[nodiscard]] std::expected<void, AppError> add(const std::filesystem::path& dir);

  struct Round {
    std::vector<std::filesystem::path> paths;  // <dir>/<name>, or <dir> for the folder itself
    std::vector<AppError> errors;              // a lost event queue, the folder gone
    bool stopped = false;                      // `stop_fd` became readable
  };
  // Waits at most `timeout` for events or for `stop_fd`, then drains what is queued.
  Round wait(int stop_fd, std::chrono::milliseconds timeout);

 private:
  explicit DirWatch(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
  std::filesystem::path dir_;
  int wd_ = -1;
};

}  // namespace zorv::watchers::internal
