#pragma once
// An owned POSIX file descriptor, closed when the object goes. Move-only; one owner at a time.

#include <utility>

namespace zorv {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (errors ignored) and takes `fd`.
  void reset(int fd = -1);
  // Closes now; answers 0 or the errno. The descriptor is gone either way (on Linux it is
  // released even when close is interrupted, so there is no retry).
  int close();

 private:
  int fd_ = -1;
};

}  // namespace zorv
