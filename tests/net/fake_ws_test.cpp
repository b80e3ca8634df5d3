/*
 * Checks that a WebSocket test server decides each upgrade on its own: one callback looks at the
 * handshake and either accepts it, accepts it with a subprotocol, or refuses it with a status and
 * a text. The requests go out over a bare loopback socket, so the test compares the raw bytes of
 * each answer as well as the server's own log of the connection. What the callbacks record is held
 * in an atomic or behind a mutex until the test reads it at the end.
 */
#include "support/fake_ws.hpp"
#include "support/fake_http.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorv::test {
namespace {

using namespace std::chrono_literals;

// Sends an upgrade request by hand and returns what the server answered: the head of a 101,
// or a refusal in full (the server ends that connection).
std::string raw_upgrade(std::uint16_t port, const std::string& target) {
  const int fd = loopback_connect(port);
  if (fd < 0) return "connect failed";
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Protocol: zorv, zorv.jwt.abc\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  // A 101 leaves the connection open, so the blank line after its head is the only sign to stop. A
  // refusal is read until recv returns 0, which is what brings its body into the result.
  for (;;) {
    if (got.starts_with("HTTP/1.1 101") && got.find("\r\n\r\n") != std::string::npos) break;
    pollfd p{fd, POLLIN, 0};
    // The 5 s bound holds for each wait, not for the whole answer. When it passes, the part
    // received so far is returned and shows up in the failure message.
    if (::poll(&p, 1, 5000) <= 0) break;
    char buf[4096];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST(FakeWsServer, UpgradeIsDecidedPerConnection) {
  std::mutex mu;
  std::vector<std::string> offered;  // the protocols each decision saw
  std::atomic<int> handled{0};
  FakeWsServer srv(
      [&](FakeWsConnection& c) {
        ++handled;
        while (c.read()) {
        }
      },
      std::nullopt,
      [&](const WsHandshake& hs) {
        {
          std::lock_guard lk(mu);
          offered.push_back(hs.header("Sec-WebSocket-Protocol"));
        }
        if (hs.target == "/plain") return WsUpgrade::accept();
        if (hs.target == "/zorv") return WsUpgrade::accept("zorv");
        return WsUpgrade::refuse(403, "not a member");
      });

  struct Case {
    const char* target;
    const char* status_line;
    const char* contains;  // in the answer
    const char* absent;    // not in the answer
    std::uint16_t refused_status;
  };
  // The client offers "zorv, zorv.jwt.abc". The CRLF straight after "zorv" in the first case rules
  // out an echo of the whole offer, and "jwt" must not appear in the answer at all.
  const Case cases[] = {
      {"/zorv", "HTTP/1.1 101", "Sec-WebSocket-Protocol: zorv\r\n", "jwt", 0},
      {"/plain", "HTTP/1.1 101", "Sec-WebSocket-Accept:", "Sec-WebSocket-Protocol", 0},
      {"/ws?workspace_id=w1", "HTTP/1.1 403", "\r\n\r\nnot a member", "Upgrade", 403},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& k = cases[i];
    SCOPED_TRACE(k.target);
    const std::string answer = raw_upgrade(srv.port(), k.target);
    EXPECT_TRUE(answer.starts_with(k.status_line)) << answer;
    EXPECT_NE(answer.find(k.contains), std::string::npos) << answer;
    EXPECT_EQ(answer.find(k.absent), std::string::npos) << answer;
    // Connections add up over the loop, so case i waits for i + 1 of them. Without the wait,
    // back() could still be the entry of the case before.
    ASSERT_TRUE(srv.wait_for_connections(i + 1, 5s));
    const auto log = srv.connections().back();
    EXPECT_EQ(log.handshake.target, k.target);
    EXPECT_EQ(log.refused_status, k.refused_status);
  }
  // The refused connection never reached the script.
  EXPECT_EQ(handled.load(), 2);
  // Three requests made the same offer, so three equal entries mean one decision for each
  // connection, the refused one included.
  std::lock_guard lk(mu);
  EXPECT_EQ(offered, std::vector<std::string>(3, "zorv, zorv.jwt.abc"));
}

}  // namespace
}  // namespace zorv::test
