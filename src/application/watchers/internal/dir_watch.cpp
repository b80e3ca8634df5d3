/*
 * Wraps a non-blocking inotify descriptor: create opens it, add ties it to a folder, and wait
 * turns queued kernel events into paths and errors. wait checks each event against the watch
 * descriptor that add stored, so add has to succeed before wait can report paths.
 */
#include "watchers/internal/dir_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorv::watchers::internal {

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

std::expected<DirWatch, AppError> DirWatch::create() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(AppError::from_errno(errno));
  return DirWatch(Fd(fd));
}

std::expected<void, AppError> DirWatch::add(const std::filesystem::path& dir) {
  // IN_ONLYDIR makes the call fail when dir is not a folder.
  const int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), kMask | IN_ONLYDIR);
  if (wd < 0) return std::unexpected(AppError::from_errno(errno));
  dir_ = dir;
  wd_ = wd;
  return {};
}

DirWatch::Round DirWatch::wait(int stop_fd, std::chrono::milliseconds timeout) {
  Round round;
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
  const int ready = ::poll(fds, stop_fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
  if (ready < 0) {
    // A signal ends the round early with nothing in it; the caller simply waits again.
    if (errno != EINTR) round.errors.push_back(AppError::from_errno(errno));
    return round;
  }
  if (stop_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) round.stopped = true;
  if (!(fds[0].revents & POLLIN)) return round;

  alignas(inotify_event) char buf[16384];
  // Reads until EAGAIN, which works because the descriptor is non-blocking; on a blocking one the
  // last read would hang.
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) round.errors.push_back(AppError::from_errno(errno));
      break;
    }
    if (n == 0) break;
    for (const char* p = buf; p < buf + n;) {
      inotify_event ev;
      std::memcpy(&ev, p, sizeof ev);
      const char* name = p + sizeof(inotify_event);
      p += sizeof(inotify_event) + ev.len;
      // An overflow event carries wd -1, so it is tested before the wd comparison.
      if (ev.mask & IN_Q_OVERFLOW) {
        round.errors.push_back(AppError::config("inotify event queue overflowed; events were lost"));
        continue;
      }
      if (ev.wd != wd_) continue;
      if (ev.mask & IN_IGNORED) {
        round.errors.push_back(
            AppError::config("the watched folder " + dir_.string() + " is no longer watched"));
        continue;
      }
      if (ev.len > 0 && name[0] != '\0') {
        // The kernel pads names with NUL bytes up to ev.len, so strnlen finds the real end.
        round.paths.push_back(dir_ / std::string(name, ::strnlen(name, ev.len)));
      } else {
        round.paths.push_back(dir_);
      }
    }
  }
  return round;
}

}  // namespace zorv::watchers::internal
