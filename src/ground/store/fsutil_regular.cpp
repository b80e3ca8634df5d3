/*
 * Opens a path without following a final link, checks the open descriptor rather than the path,
 * then reads to the end of the file into a buffer that grows to at most one byte beyond the cap.
 */
#include "store/fsutil_regular.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "core/fd.hpp"

namespace zorv::fsutil {

std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::size_t max_bytes) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::nullopt;
  // The extra byte tells a file over the cap from one that just fills it; at the largest size_t
  // the addition would wrap to 0.
  const std::size_t limit =
      max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
  std::string bytes;
  // The measured size plus one byte, so that an unchanged file ends in one short read.
  bytes.resize(std::min(static_cast<std::size_t>(st.st_size) + 1, limit));
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (got >= limit) break;
      // Reached when the file holds more than fstat measured: a measured size of 0 gives buffers
      // of 1, 4096, then 8192 bytes.
      bytes.resize(std::min(std::max<std::size_t>(got * 2, 4096), limit));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

}  // namespace zorv::fsutil
