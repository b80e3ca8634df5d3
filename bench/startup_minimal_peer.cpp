// The yardstick of startup_bench: the least a program linked against the same libcurl and
// OpenSSL as zorv can do to answer on zorv's command channel. It starts both libraries as zorv
// does, holds the instance lock and listens on the socket (creating the private folder), as zorv
// does, so that a client meets both programs the same way; it answers every request line
// {"id":N,...} with {"id":N,"ok":null} and ends after answering the exit command. No zorv code:
// only the C and C++ runtimes, libcurl and OpenSSL.
//
//   startup_minimal_peer SOCKET_PATH LOCK_PATH

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <curl/curl.h>
#include <openssl/ssl.h>

namespace {

// The number after "id": in a request line; "null" when there is none.
std::string request_id(const std::string& line) {
  const std::size_t at = line.find("\"id\":");
  if (at == std::string::npos) return "null";
  std::size_t i = at + 5;
  std::size_t j = i;
  while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
  return j > i ? line.substr(i, j - i) : "null";
}

bool send_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Serves one connection; true when it asked this program to end.
bool serve(int fd) {
  std::string buf;
  char chunk[4096];
  bool exit_asked = false;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return exit_asked;
    buf.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      const std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!send_all(fd, "{\"id\":" + request_id(line) + ",\"ok\":null}\n")) return exit_asked;
      if (line.find("\"plugin:process|exit\"") != std::string::npos) exit_asked = true;
    }
    if (exit_asked) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: startup_minimal_peer SOCKET_PATH LOCK_PATH\n");
    return 2;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  if (OPENSSL_init_ssl(0, nullptr) != 1) return 1;

  const std::string path = argv[1];
  const std::string dir = path.substr(0, path.rfind('/'));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return 1;
  const int lock = ::open(argv[2], O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  struct flock whole{};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (lock < 0 || ::fcntl(lock, F_OFD_SETLK, &whole) != 0) return 1;
  const int srv = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (srv < 0 || path.size() >= sizeof addr.sun_path) return 1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  if (::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  ::chmod(path.c_str(), 0600);
  if (::listen(srv, 16) != 0) return 1;
  for (;;) {
    const int fd = ::accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    const bool done = serve(fd);
    ::close(fd);
    if (done) break;
  }
  ::unlink(path.c_str());
  ::close(srv);
  ::close(lock);
  curl_global_cleanup();
  return 0;
}
