/*
 * Closes owned descriptors: reset() then adopts another, close() reports errno but counts EINTR as
 * success.
 */
#include "core/fd.hpp"

#include <cerrno>

#include <unistd.h>

namespace zorv {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return errno;
  return 0;
}

}  // namespace zorv
