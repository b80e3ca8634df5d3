/*
 * Sends one ready-made request over plain TCP to a loopback address and returns the status number
 * of the reply. The steps run in a fixed order: resolve the host and keep a loopback address,
 * connect within a limit, set the socket time-outs, send everything, then read just enough of the
 * reply for its status. A failed step ends the call with an AppError; a reply without a readable
 * status is no error and gives 0. The request is sent byte for byte, so the caller must supply the
 * complete message.
 */
#include "hooks/internal/loopback_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "core/fd.hpp"
#include "core/text.hpp"

namespace zorv::hooks::internal {

namespace {

// A resolved address copied out of the resolver's list: `storage` has room for either family,
// `length` is the part in use, and `text` serves the error messages.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string text;  // "ip:port", IPv6 in brackets
};

bool is_loopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // The top byte alone decides, so the whole 127 block counts: 0x7F000001 >> 24 is 0x7F, which
    // is 127. ntohl is needed because the address is stored in network byte order.
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // Matches the one IPv6 loopback address; an IPv4 loopback address mapped into IPv6 does not
    // match.
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

// Treats whatever is not AF_INET as IPv6, so it may be called only for an address that is_loopback
// accepted.
std::string address_text(const sockaddr* sa, std::uint16_t port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(port);
}

// Resolves the name once and hands on the address itself, so the connection goes to the very
// address that was checked and no second lookup can give another.
std::expected<Address, AppError> choose_address(const LoopbackTarget& t) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(t.port);
  if (const int rc = ::getaddrinfo(t.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    // EAI_SYSTEM only says that the cause is in errno; the other codes have texts of their own.
    const std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return std::unexpected(AppError::network("webhook " + t.url + ": resolve: " + reason));
  }
  std::optional<Address> chosen;
  // Takes the first loopback address in the resolver's order and skips the rest, so a name that
  // resolves to both kinds of address is still accepted.
  for (const addrinfo* a = found; a && !chosen; a = a->ai_next) {
    if (!is_loopback(a->ai_addr)) continue;
    Address addr;
    std::memcpy(&addr.storage, a->ai_addr, a->ai_addrlen);
    addr.length = static_cast<socklen_t>(a->ai_addrlen);
    addr.text = address_text(a->ai_addr, t.port);
    chosen = std::move(addr);
  }
  ::freeaddrinfo(found);
  if (!chosen) return std::unexpected(AppError::config("webhook " + t.url + ": no loopback address"));
  return *chosen;
}

AppError io_error(int err) { return AppError::from_errno(err); }

// Connects in non-blocking mode so that poll can bound the wait, then returns the socket in
// blocking mode.
std::expected<Fd, AppError> connect_within(const LoopbackTarget& t, const Address& addr,
                                           std::chrono::milliseconds limit) {
  const auto fail = [&](int err) {
    return std::unexpected(
        AppError::network("webhook " + t.url + ": connect " + addr.text + ": " + std::strerror(err)));
  };
  Fd fd(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    pollfd p{fd.get(), POLLOUT, 0};
    int rc;
    do rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    while (rc < 0 && errno == EINTR);
    if (rc == 0) return fail(ETIMEDOUT);
    if (rc < 0) return fail(errno);
    // poll also reports the socket as writable when the connection failed. SO_ERROR holds the
    // outcome: ECONNREFUSED for a refused connection, 0 for an established one.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(errno);
    if (err) return fail(err);
  }
  // Back to blocking, or send and recv would return EAGAIN at once instead of waiting for up to
  // the time-outs set later.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(io_error(errno));
  return fd;
}

// Splits the milliseconds into whole seconds and microseconds: 1500 gives tv_sec 1 and tv_usec
// 500000. A duration of 0 means no time-out to the socket.
bool set_timeout(int fd, int option, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

// Takes the second piece between white space as the status: "HTTP/1.1 204 No Content" gives 204.
// The first piece is not examined, and 0 stands for "no status found".
std::uint16_t parse_status(std::string_view reply) {
  // The pieces below are views into this copy, so it must live until the number is parsed.
  const std::string text = text::from_utf8_lossy(reply);
  std::size_t pos = 0;
  const auto next_piece = [&]() -> std::string_view {
    std::size_t cp_pos = pos;
    // Skip white space, then take up to the next white space (Unicode white space).
    while (cp_pos < text.size()) {
      // `at` runs ahead by one code point and is adopted only if that character belongs to the
      // run, so `pos` ends on the white space and the next call skips it.
      std::size_t at = cp_pos;
      const char32_t c = text::next_code_point(text, at);
      if (!text::is_white_space(c)) break;
      cp_pos = at;
    }
    const std::size_t start = cp_pos;
    while (cp_pos < text.size()) {
      std::size_t at = cp_pos;
      const char32_t c = text::next_code_point(text, at);
      if (text::is_white_space(c)) break;
      cp_pos = at;
    }
    pos = cp_pos;
    return std::string_view(text).substr(start, cp_pos - start);
  };
  (void)next_piece();
  std::string_view second = next_piece();
  // from_chars takes no leading plus, so one is removed: "+200" reads as 200, "++200" as 0.
  if (!second.empty() && second.front() == '+') second.remove_prefix(1);
  std::uint16_t status = 0;
  const auto [end, ec] = std::from_chars(second.data(), second.data() + second.size(), status);
  // The whole piece must be a number that fits 16 bits: "200x" and "70000" both give 0. No
  // narrower range is imposed, so "7" gives 7.
  if (second.empty() || ec != std::errc() || end != second.data() + second.size()) return 0;
  return status;
}

std::expected<std::uint16_t, AppError> post_to_loopback(const LoopbackTarget& target,
                                                        std::string_view request,
                                                        const LoopbackTimeouts& timeouts) {
  auto addr = choose_address(target);
  if (!addr) return std::unexpected(std::move(addr.error()));
  auto fd = connect_within(target, *addr, timeouts.connect);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // These limits apply to each single send or recv, not to the exchange as a whole.
  if (!set_timeout(fd->get(), SO_RCVTIMEO, timeouts.read) ||
      !set_timeout(fd->get(), SO_SNDTIMEO, timeouts.write))
    return std::unexpected(io_error(errno));
  std::size_t sent = 0;
  while (sent < request.size()) {
    // May accept only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has closed
    // into an EPIPE error; without it SIGPIPE would by default end the process.
    const ssize_t n = ::send(fd->get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
  // The status line may arrive in pieces: read until a line feed, 512 bytes, the end of the
  // reply or the read time-out, whichever comes first. A time-out after some bytes keeps them.
  char buf[512];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::recv(fd->get(), buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (got > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return std::unexpected(io_error(errno));
    }
    // The peer has closed. If nothing came before, parse_status gets an empty text and the result
    // is 0.
    if (n == 0) break;
    const std::string_view chunk(buf + got, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
    // Searching the new chunk is enough, as a line feed in an earlier one would have ended the
    // loop.
    if (chunk.find('\n') != std::string_view::npos) break;
  }
  return parse_status(std::string_view(buf, got));
}

}  // namespace zorv::hooks::internal
