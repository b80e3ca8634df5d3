#include "platform/peer_namespace.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "core/fd.hpp"

// The pidfd of the process that connected, taken when it connected (Linux 6.5).
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace zorv::peer_namespace {

namespace {

struct NamespaceId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const NamespaceId&) const = default;
};

// Through syscall(): the C library's own declarations of these two lack C linkage here.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
bool process_alive(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0u) == 0; }

std::optional<NamespaceId> pid_namespace_at(const std::string& link) {
  struct stat st{};
  if (::stat(link.c_str(), &st) != 0) return std::nullopt;
  return NamespaceId{st.st_dev, st.st_ino};
}

// A pidfd of the peer: the one the kernel took at connect time where it offers one, else one
// opened now by process id (a peer that has already exited then fails the liveness check, and
// one whose id was reused meanwhile is judged by the process that holds it now).
Fd peer_pidfd(int socket_fd, pid_t pid) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0)
    return Fd(pidfd);
  return Fd(open_pidfd(pid));
}

}  // namespace

bool peer_in_nested_pid_namespace(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return true;
  if (cred.pid == 0) return false;  // not visible from here: no namespace below ours
  static const std::optional<NamespaceId> ours = pid_namespace_at("/proc/self/ns/pid");
  if (!ours) return false;
  const Fd pidfd = peer_pidfd(socket_fd, cred.pid);
  if (pidfd.get() < 0) return true;
  const auto theirs = pid_namespace_at("/proc/" + std::to_string(cred.pid) + "/ns/pid");
  // Still alive after the look: the id named the peer itself, not a process that took it over.
  if (!process_alive(pidfd.get())) return true;
  return !theirs || *theirs != *ours;
}

}  // namespace zorv::peer_namespace
