#pragma once
// Who a file or folder is, for the sweeps that remove what an earlier process made: its device
// and inode, and its birth time where the file system keeps one (an inode number is handed out
// again once its file is gone; a birth time tells the new one apart).

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>

namespace zorv::fsutil::internal {

struct FileIdentity {
  std::uint64_t dev = 0, ino = 0, born_s = 0, born_ns = 0;
  bool operator==(const FileIdentity&) const = default;
  bool same_file(const FileIdentity& other) const {
    const bool births = born_s + born_ns != 0 && other.born_s + other.born_ns != 0;
    return dev == other.dev && ino == other.ino &&
           (!births || (born_s == other.born_s && born_ns == other.born_ns));
  }
};

// statx of `path` relative to `dirfd` with `flags` (AT_EMPTY_PATH for an open descriptor,
// AT_SYMLINK_NOFOLLOW for a name); none with errno set when it fails.
inline std::optional<FileIdentity> identity_of(int dirfd, const char* path, int flags) {
  struct statx sx {};
  if (::statx(dirfd, path, flags, STATX_INO | STATX_BTIME | STATX_TYPE, &sx) != 0) return std::nullopt;
  FileIdentity id;
  id.dev = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  id.ino = sx.stx_ino;
  if (sx.stx_mask & STATX_BTIME) {
    id.born_s = static_cast<std::uint64_t>(sx.stx_btime.tv_sec);
    id.born_ns = sx.stx_btime.tv_nsec;
  }
  return id;
}

}  // namespace zorv::fsutil::internal
