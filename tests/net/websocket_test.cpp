#include "net/websocket.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "support/node_script.hpp"
#include "support/fake_http.hpp"
#include "support/fake_ws.hpp"
#include "support/log_capture.hpp"

namespace zorv::websocket {
namespace {

using namespace std::chrono_literals;
using test::FakeWsConnection;
using test::FakeWsServer;
using Clock = std::chrono::steady_clock;
using Kind = Event::Kind;

// Receives until something other than a Timeout arrives (or the wait is over).
Event next(WebSocket& w, std::chrono::milliseconds wait = 5s) {
  auto e = w.receive(wait);
  EXPECT_TRUE(e) << e.error().text;
  return e ? *e : Event{};
}

// The checks that must hold against any conforming server: our fake and a real one.
void check_echo_session(const std::string& url) {
  auto w = WebSocket::connect(url);
  ASSERT_TRUE(w) << w.error().text;
  ASSERT_TRUE(w->send_text("héllo ✓"));
  const std::string binary("\x00\xff\x10\r\n\x80", 6);
  ASSERT_TRUE(w->send_binary(binary));
  auto t = next(*w);
  EXPECT_EQ(t.kind, Kind::Text);
  EXPECT_EQ(t.data, "héllo ✓");
  auto b = next(*w);
  EXPECT_EQ(b.kind, Kind::Binary);
  EXPECT_TRUE(b.data == binary);

  ASSERT_TRUE(w->ping("p-1"));
  auto pong = next(*w);
  EXPECT_EQ(pong.kind, Kind::Pong);
  EXPECT_EQ(pong.data, "p-1");

  // The server closes with our chosen code; the client reports it, and keeps reporting it.
  ASSERT_TRUE(w->send_text("close 4001 going away"));
  auto closed = next(*w);
  ASSERT_EQ(closed.kind, Kind::Closed);
  ASSERT_TRUE(closed.close);
  EXPECT_EQ(closed.close->code, 4001);
  EXPECT_EQ(closed.close->reason, "going away");
  EXPECT_EQ(next(*w).kind, Kind::Closed);
  ASSERT_TRUE(w->peer_close());
  EXPECT_EQ(w->peer_close()->code, 4001);
  EXPECT_FALSE(w->send_text("too late"));
}

TEST(WebSocket, EchoPingAndServerCloseAgainstTheFake) {
  FakeWsServer srv(FakeWsServer::echo());
  check_echo_session(srv.url("/echo"));
}

TEST(WebSocket, HandshakeCarriesPathQueryAndHeaders) {
  FakeWsServer srv(FakeWsServer::echo());
  ConnectOptions o;
  o.headers = {{"Authorization", "Bearer t0k"}, {"X-Client", "zorv"}};
  auto w = WebSocket::connect(srv.url("/socket?room=7&x=%20"), o);
  ASSERT_TRUE(w) << w.error().text;
  ASSERT_TRUE(w->close(1000, "done"));
  ASSERT_TRUE(srv.wait_for_connections(1, 5s));
  auto hs = srv.connections().at(0).handshake;
  EXPECT_EQ(hs.target, "/socket?room=7&x=%20");
  EXPECT_EQ(hs.header("Authorization"), "Bearer t0k");
  EXPECT_EQ(hs.header("X-Client"), "zorv");
  EXPECT_EQ(hs.header("Host"), "127.0.0.1:" + std::to_string(srv.port()));
}

TEST(WebSocket, ClientCloseSendsItsCodeAndReason) {
  FakeWsServer srv(FakeWsServer::echo());
  auto w = WebSocket::connect(srv.url());
  ASSERT_TRUE(w) << w.error().text;
  ASSERT_TRUE(w->send_text("last words"));
  std::this_thread::sleep_for(100ms);  // let the echo arrive before the close goes out
  auto closed_ok = w->close(4000, "bye");
  EXPECT_TRUE(closed_ok) << closed_ok.error().text;
  ASSERT_TRUE(w->peer_close());
  EXPECT_EQ(w->peer_close()->code, 4000);  // the server answers with the code it got
  ASSERT_TRUE(srv.wait_for_connections(1, 5s));
  auto log = srv.connections().at(0);
  ASSERT_TRUE(log.client_close);
  EXPECT_EQ(log.client_close->code, 4000);
  EXPECT_EQ(log.client_close->reason, "bye");
  // A message that arrived before the close stays readable (it was queued during the pause).
  auto e = next(*w, 1s);
  EXPECT_EQ(e.kind, Kind::Text);
  EXPECT_EQ(e.data, "last words");
  EXPECT_EQ(next(*w, 1s).kind, Kind::Closed);
}

TEST(WebSocket, AnswersTheServersPing) {
  FakeWsServer srv([](FakeWsConnection& c) {
    c.ping("from-server");
    c.send_text("pinged");
    while (c.read()) {
    }
  });
  auto w = WebSocket::connect(srv.url());
  ASSERT_TRUE(w) << w.error().text;
  // The reader sees the ping in its place among the messages; the session has answered it.
  auto ping = next(*w);
  EXPECT_EQ(ping.kind, Kind::Ping);
  EXPECT_EQ(ping.data, "from-server");
  auto text = next(*w);
  EXPECT_EQ(text.kind, Kind::Text);
  EXPECT_EQ(text.data, "pinged");
  ASSERT_TRUE(w->close());
  ASSERT_TRUE(srv.wait_for_connections(1, 5s));
  EXPECT_EQ(srv.connections().at(0).pongs, std::vector<std::string>{"from-server"});
}

// Past the cap a message fails the connection (the peer gets 1009); up to it, it arrives whole.
TEST(WebSocket, MessageCapIsTheConnectOption) {
  constexpr std::size_t kCap = 1000;
  struct Case {
    const char* name;
    std::size_t size;
    bool text;
  };
  const Case cases[] = {{"text at the cap", kCap, true}, {"text over the cap", kCap + 1, true},
                        {"binary over the cap", kCap + 1, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeWsServer srv([&](FakeWsConnection& c) {
      const std::string body(k.size, 'm');
      if (!(k.text ? c.send_text(body) : c.send_binary(body))) return;
      while (c.read()) {
      }
    });
    ConnectOptions o;
    o.max_message_bytes = kCap;
    auto w = WebSocket::connect(srv.url(), o);
    ASSERT_TRUE(w) << w.error().text;
    auto e = w->receive(5s);
    if (k.size <= kCap) {
      ASSERT_TRUE(e) << e.error().text;
      EXPECT_EQ(e->data.size(), k.size);
      EXPECT_TRUE(w->close());
      ASSERT_TRUE(srv.wait_for_connections(1, 5s));
      continue;
    }
    EXPECT_FALSE(e) << static_cast<int>(e->kind);
    ASSERT_TRUE(srv.wait_for_connections(1, 5s));
    auto seen = srv.connections().at(0).client_close;
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->code, 1009);
  }

  // A cap of 0 would let Beast read messages of any size.
  ConnectOptions none;
  none.max_message_bytes = 0;
  auto refused = WebSocket::connect("ws://127.0.0.1:1/", none);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("message cap"), std::string::npos) << refused.error().text;
}

TEST(WebSocket, ReceiveTimesOutAndCancelEndsAWait) {
  FakeWsServer srv([](FakeWsConnection& c) {
    while (c.read()) {
    }
  });
  CancelSource source;
  auto w = WebSocket::connect(srv.url(), {}, source.token());
  ASSERT_TRUE(w) << w.error().text;
  auto t0 = Clock::now();
  auto quiet = w->receive(100ms);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->kind, Kind::Timeout);
  EXPECT_GE(Clock::now() - t0, 90ms);

  auto canceller = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    source.cancel();
    return Clock::now();
  });
  auto r = w->receive(10s);
  auto returned = Clock::now();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Cancelled);
  EXPECT_LT(returned - canceller.get(), 1s);
  EXPECT_FALSE(w->send_text("after cancel"));
}

TEST(WebSocket, ConnectFailuresAreClassified) {
  test::BlackholeListener blackhole;
  test::FakeHttpServer plain_http;
  plain_http.push(test::FakeResponse::text(404, "no sockets here"));
  FakeWsServer refusing(
      [](FakeWsConnection& c) {
        while (c.read()) {
        }
      },
      std::nullopt, [](const test::WsHandshake& hs) {
    return hs.target == "/member" ? test::WsUpgrade::accept() : test::WsUpgrade::refuse(403, "not a member");
  });
  auto url = [](std::uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port) + "/"; };

  // `status` is set only for an upgrade the server answered and declined.
  struct Case {
    const char* name;
    std::string url;
    HttpErrorKind kind;
    const char* text;
    int status;
  };
  const auto closed_port = test::closed_loopback_port();
  const Case cases[] = {
      {"refused", url(closed_port.port()), HttpErrorKind::Connect, "refused", 0},
      {"connect time-out", url(blackhole.port()), HttpErrorKind::Timeout, "timed out after 300 ms", 0},
      {"not a websocket", plain_http.url("/").replace(0, 4, "ws"), HttpErrorKind::Protocol,
       "websocket upgrade refused (HTTP 404)", 404},
      {"upgrade declined", refusing.url("/other"), HttpErrorKind::Protocol, "websocket upgrade refused (HTTP 403)",
       403},
      {"bad scheme", "http://127.0.0.1/", HttpErrorKind::Other, "scheme", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ConnectOptions o;
    o.connect_timeout = 300ms;
    auto t0 = Clock::now();
    auto w = WebSocket::connect(k.url, o);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, k.kind) << w.error().text;
    EXPECT_NE(w.error().text.find(k.text), std::string::npos) << w.error().text;
    EXPECT_EQ(w.error().status, k.status) << w.error().text;
    EXPECT_LT(Clock::now() - t0, 5s);
  }
  // The same server upgrades another connection.
  auto member = WebSocket::connect(refusing.url("/member"));
  ASSERT_TRUE(member) << member.error().text;
  EXPECT_TRUE(member->close());
}

TEST(WebSocket, CancelWhileConnectingReturnsPromptly) {
  test::BlackholeListener blackhole;
  CancelSource source;
  auto canceller = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(150ms);
    source.cancel();
    return Clock::now();
  });
  auto w = WebSocket::connect("ws://127.0.0.1:" + std::to_string(blackhole.port()) + "/", {}, source.token());
  auto returned = Clock::now();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, HttpErrorKind::Cancelled) << w.error().text;
  EXPECT_LT(returned - canceller.get(), 1s);
}

// A token whose deadline passes ends the wait as a time-out, not as a cancel: while connecting
// (the connect time-out, 30 s by default, is far off) and while receiving.
TEST(WebSocket, TokenDeadlineEndsWaitsAsATimeOut) {
  test::BlackholeListener blackhole;
  FakeWsServer srv([](FakeWsConnection& c) {
    while (c.read()) {
    }
  });
  {
    SCOPED_TRACE("connect");
    auto source = CancelSource::with_timeout(CancelToken{}, 300ms);
    auto t0 = Clock::now();
    auto w = WebSocket::connect("ws://127.0.0.1:" + std::to_string(blackhole.port()) + "/", {}, source.token());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, HttpErrorKind::Timeout) << w.error().text;
    EXPECT_NE(w.error().text.find("deadline"), std::string::npos) << w.error().text;
    EXPECT_LT(Clock::now() - t0, 5s);
  }
  {
    SCOPED_TRACE("receive");
    // The deadline is on a fake clock that passes it only once the connect is done, however
    // long a loaded machine takes to connect; the receive under way then notices it.
    auto fake = std::make_shared<FakeClock>(SystemTime(std::chrono::seconds(1'700'000'000)));
    struct Restore {
      std::shared_ptr<zorv::Clock> previous;
      ~Restore() { set_clock(previous); }
    } restore{set_clock(fake)};
    auto source = CancelSource::with_timeout(CancelToken{}, 300ms);
    auto w = WebSocket::connect(srv.url(), {}, source.token());
    ASSERT_TRUE(w) << w.error().text;
    auto mover = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(100ms);
      fake->advance(1s);
    });
    auto t0 = Clock::now();
    auto r = w->receive(10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout) << r.error().text;
    EXPECT_NE(r.error().text.find("deadline"), std::string::npos) << r.error().text;
    EXPECT_LT(Clock::now() - t0, 5s);
  }
}

TEST(WebSocket, DroppedConnectionIsAnErrorNotAClose) {
  FakeWsServer srv([](FakeWsConnection& c) {
    c.send_text("before");
    c.drop();
  });
  auto w = WebSocket::connect(srv.url());
  ASSERT_TRUE(w) << w.error().text;
  EXPECT_EQ(next(*w).data, "before");
  auto r = w->receive(5s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().kind, HttpErrorKind::Cancelled);
  EXPECT_FALSE(w->peer_close());
}

TEST(WebSocket, ConcurrentSendersKeepTheirOwnOrder) {
  FakeWsServer srv(FakeWsServer::echo());
  auto w = WebSocket::connect(srv.url());
  ASSERT_TRUE(w) << w.error().text;
  constexpr int kSenders = 4, kEach = 50;
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        auto msg = std::to_string(s) + ":" + std::to_string(i);
        bool ok = (i % 2) ? w->send_binary(msg).has_value() : w->send_text(msg).has_value();
        if (!ok) ++failures;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(failures, 0);
  std::map<int, int> next_of;
  for (int n = 0; n < kSenders * kEach; ++n) {
    auto e = next(*w);
    ASSERT_TRUE(e.kind == Kind::Text || e.kind == Kind::Binary);
    auto colon = e.data.find(':');
    int s = std::stoi(e.data.substr(0, colon)), i = std::stoi(e.data.substr(colon + 1));
    EXPECT_EQ(i, next_of[s]++) << e.data;
    EXPECT_EQ(e.kind, (i % 2) ? Kind::Binary : Kind::Text);
  }
}

class WssTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = test::make_test_certificate();
    ca_path_ = std::filesystem::temp_directory_path() / ("zorv-ws-ca-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(ca_path_) << cert_.cert_pem;
  }
  void TearDown() override { std::filesystem::remove(ca_path_); }
  test::TestCertificate cert_;
  std::filesystem::path ca_path_;
};

TEST_F(WssTest, VerifiedTlsEchoByNameAndAddress) {
  FakeWsServer srv(FakeWsServer::echo(), cert_);
  ConnectOptions o;
  o.ca_file = ca_path_.string();
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto w = WebSocket::connect("wss://" + host + ":" + std::to_string(srv.port()) + "/tls", o);
    ASSERT_TRUE(w) << w.error().text;
    ASSERT_TRUE(w->send_text("over tls"));
    EXPECT_EQ(next(*w).data, "over tls");
    EXPECT_TRUE(w->close(1000, ""));
  }
}

TEST_F(WssTest, UntrustedCertificateIsRefused) {
  FakeWsServer srv(FakeWsServer::echo(), cert_);
  auto w = WebSocket::connect(srv.url("/"));  // system trust store only
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, HttpErrorKind::Tls) << w.error().text;
}

// Over plain TCP and over TLS: a peer that ends the connection right after the closing
// handshake, without TLS close_notify and without waiting for our end, by FIN or by a reset.
class WebSocketEnd : public WssTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::optional<test::TestCertificate> tls() const {
    return GetParam() ? std::optional(cert_) : std::nullopt;
  }
  ConnectOptions options() const {
    ConnectOptions o;
    if (GetParam()) o.ca_file = ca_path_.string();
    return o;
  }
};

// Once the close frames are exchanged the close has succeeded, and the peer's close frame is
// a Closed event, however the connection ends after them.
TEST_P(WebSocketEnd, DroppedConnectionAfterTheCloseFramesIsAClose) {
  struct Case {
    const char* name;
    FakeWsServer::Handler peer;
    bool send_go;        // the client sends "go" before closing (the peer closes on it)
    bool receive_first;  // the client reads the peer's close before its own close()
    std::uint16_t peer_code;
    // Also with a reset. Not when the peer's close and reset may come while our close frame is
    // being written: that write fails and the unread close frame behind it is lost.
    bool reset_too;
  };
  const Case cases[] = {
      {"our close answered, then dropped",
       [](FakeWsConnection& c) {
         c.drop_after_close();
         while (c.read()) {
         }
       },
       false, false, 4000, true},
      {"the peer's close frame with the drop, read before our close",
       [](FakeWsConnection& c) { c.close_and_drop(4001, "gone"); }, false, true, 4001, true},
      {"the peer's close frame with the drop, as we close",
       [](FakeWsConnection& c) {
         if (c.read()) c.close_and_drop(4001, "gone");
       },
       true, false, 4001, false},
  };
  for (const auto& k : cases) {
    for (const bool reset : {false, true}) {
      if (reset && !k.reset_too) continue;
      SCOPED_TRACE(std::string(k.name) + (reset ? ", reset" : ", FIN"));
      FakeWsServer srv(
          [&](FakeWsConnection& c) {
            if (reset) c.reset_on_drop();
            k.peer(c);
          },
          tls());
      auto w = WebSocket::connect(srv.url(), options());
      ASSERT_TRUE(w) << w.error().text;
      if (k.send_go) {
        ASSERT_TRUE(w->send_text("go"));
      }
      if (k.receive_first) {
        auto e = next(*w);
        ASSERT_EQ(e.kind, Kind::Closed);
        ASSERT_TRUE(e.close);
        EXPECT_EQ(e.close->code, k.peer_code);
      }
      auto closed = w->close(4000, "bye");
      EXPECT_TRUE(closed) << closed.error().text;
      ASSERT_TRUE(w->peer_close());
      EXPECT_EQ(w->peer_close()->code, k.peer_code);
      EXPECT_EQ(next(*w, 1s).kind, Kind::Closed);
      ASSERT_TRUE(srv.wait_for_connections(1, 5s));
      if (k.peer_code == 4000) {
        auto seen = srv.connections().at(0).client_close;
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->code, 4000);
        EXPECT_EQ(seen->reason, "bye");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebSocketEnd, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// The messages and pongs that receive() has not taken are capped, each counted with its
// bookkeeping: a peer that sends more ahead of the reader is refused with a close (1008), and
// the reader gets the events queued before the refusal, then the refusal.
TEST(WebSocket, PeerFloodingAheadOfTheReaderIsRefused) {
  constexpr std::size_t kCap = 64 << 10;
  struct Case {
    const char* name;
    std::size_t size;  // of each message
    int sent;
  };
  const Case cases[] = {{"4 KiB messages", 4 << 10, 24}, {"empty messages", 0, 2000}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeWsServer srv([&](FakeWsConnection& c) {
      for (int i = 0; i < k.sent; ++i) {
        if (!c.send_binary(std::string(k.size, static_cast<char>(i)))) return;
      }
      while (c.read()) {
      }
    });
    ConnectOptions o;
    o.max_queued_bytes = kCap;
    auto w = WebSocket::connect(srv.url(), o);
    ASSERT_TRUE(w) << w.error().text;
    ASSERT_TRUE(srv.wait_for_connections(1, 30s));  // the refusal went out while nobody read
    auto seen = srv.connections().at(0).client_close;
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->code, 1008);

    int got = 0;
    std::expected<Event, HttpError> e;
    while ((e = w->receive(1s))) {
      ASSERT_EQ(e->kind, Kind::Binary) << got;
      ASSERT_EQ(e->data, std::string(k.size, static_cast<char>(got)));
      ++got;
    }
    EXPECT_GT(got, 0);
    EXPECT_LT(got, k.sent);
    if (k.size > 0) {
      EXPECT_LE(got * k.size, kCap);
      EXPECT_GE((got + 2) * k.size, kCap);
    }
    EXPECT_EQ(e.error().kind, HttpErrorKind::TooLarge) << e.error().text;
    EXPECT_NE(e.error().text.find(std::to_string(kCap) + " bytes"), std::string::npos) << e.error().text;
    EXPECT_FALSE(w->send_text("more"));
    auto closed = w->close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, HttpErrorKind::TooLarge) << closed.error().text;
  }
}

// The cap counts what waits, not what passed: a reader that keeps up takes more than the cap.
TEST(WebSocket, ReaderThatKeepsUpTakesMoreThanTheQueueCap) {
  constexpr std::size_t kCap = 64 << 10;
  constexpr int kRounds = 4, kEach = 12;
  const std::string chunk(4 << 10, 'y');
  ASSERT_GT(kRounds * kEach * chunk.size(), kCap);
  FakeWsServer srv([&](FakeWsConnection& c) {
    for (int r = 0; r < kRounds; ++r) {
      for (int i = 0; i < kEach; ++i) {
        if (!c.send_binary(chunk)) return;
      }
      if (!c.read()) return;  // the reader took this round
    }
    while (c.read()) {
    }
  });
  ConnectOptions o;
  o.max_queued_bytes = kCap;
  auto w = WebSocket::connect(srv.url(), o);
  ASSERT_TRUE(w) << w.error().text;
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kEach; ++i) {
      auto e = next(*w);
      ASSERT_EQ(e.kind, Kind::Binary) << r << "/" << i;
      ASSERT_EQ(e.data.size(), chunk.size());
    }
    ASSERT_TRUE(w->send_text("next"));
  }
  auto closed = w->close();
  EXPECT_TRUE(closed) << closed.error().text;
}

TEST(WebSocket, SensitiveHandshakeHeadersAreNotLogged) {
  FakeWsServer srv(FakeWsServer::echo());
  test::LogCapture captured("zorv_lib::websocket", spdlog::level::trace);
  ConnectOptions o;
  o.headers = {{"Authorization", "Bearer secret-1"},
               {"X-Visible", "shown"},
               {"Sec-WebSocket-Protocol", "zorv, zorv.jwt.secret-3"}};
  auto w = WebSocket::connect(srv.url("/?token=secret-2"), o);
  ASSERT_TRUE(w) << w.error().text;
  const std::string text = captured.text();
  EXPECT_NE(text.find("shown"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

// A WebSocket server of the `ws` package for Node.js, when both are installed
// (scripts/setup installs Debian's node-ws).
class NodeWsServer {
 public:
  NodeWsServer() : peer_(kScript) {}
  const std::string& problem() const { return peer_.problem(); }
  std::string url(std::string_view path) const {
    return "ws://127.0.0.1:" + std::to_string(peer_.port()) + std::string(path);
  }

 private:
  static constexpr const char* kScript = R"JS(
      const { WebSocketServer } = require('ws');
      const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
      wss.on('listening', () => process.stdout.write('port ' + wss.address().port + '\n'));
      wss.on('connection', (sock) => {
        sock.on('message', (data, isBinary) => {
          const s = data.toString();
          if (!isBinary && s.startsWith('close ')) {
            const [, code, ...reason] = s.split(' ');
            sock.close(Number(code), reason.join(' '));
            return;
          }
          sock.send(data, { binary: isBinary });
        });
      });
      process.stdin.on('end', () => process.exit(0));
      process.stdin.resume();
    )JS";

  test::NodeScriptPeer peer_;
};

bool node_on_path() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((std::filesystem::path(dir) / "node").c_str(), X_OK) == 0) return true;
  }
  return false;
}

TEST(WebSocket, EchoPingAndServerCloseAgainstNodeWs) {
  if (!node_on_path()) GTEST_SKIP() << "node is not installed";
  NodeWsServer node;
  if (!node.problem().empty()) GTEST_SKIP() << node.problem();
  check_echo_session(node.url("/real"));
}

}  // namespace
}  // namespace zorv::websocket
