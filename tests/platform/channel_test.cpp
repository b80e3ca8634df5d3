#include "platform/channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "platform/runtime.hpp"
#include "platform/test_util.hpp"
#include "support/deep_json.hpp"

namespace zorv::channel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using shell::Call;
using testutil::eventually;

constexpr auto kWait = std::chrono::milliseconds(5000);

// A server on a temporary data root whose calls run on a loop thread.
class ChannelTest : public ::testing::Test {
 protected:
  void start(Server::Handlers handlers, ServerOptions options = {}) {
    server_ = std::make_unique<Server>(root_.path(), rt_.loop(), std::move(handlers), options);
    ASSERT_EQ(server_->start(), Server::StartResult::Started);
    loop_ = std::make_unique<testutil::LoopThread>(rt_.loop());
  }
  void TearDown() override {
    if (server_) server_->stop();
    loop_.reset();
    rt_.shutdown();
  }
  Client connect() {
    auto c = Client::connect(root_.path());
    if (!c) throw std::runtime_error("no instance");
    return std::move(*c);
  }
  static Json read_json(Client& c) {
    auto line = c.read_line(kWait);
    if (!line) throw std::runtime_error("end of stream");
    return Json::parse(*line);
  }

  testutil::TempDir root_;
  runtime::Runtime rt_{runtime::RuntimeOptions{2, 4, 1000ms}};
  std::unique_ptr<Server> server_;
  std::unique_ptr<testutil::LoopThread> loop_;
};

// Answers every call with its name and arguments.
Server::Handlers echo_handlers() {
  return {[](Call call) {
            if (call.name() == "fail") {
              call.responder().reject(AppError::config("it failed").to_json());
              return;
            }
            call.responder().resolve(Json{{"name", call.name()}, {"args", call.args()}});
          },
          nullptr};
}

TEST_F(ChannelTest, CallRoundTripsWithResultOrRejectionAndDefaultArgs) {
  start(echo_handlers());
  Client c = connect();
  c.send_line(R"({"id":7,"cmd":"list_orgs","args":{"projectId":"p1","n":[1,2]}})");
  EXPECT_EQ(*c.read_line(kWait),
            R"({"id":7,"ok":{"args":{"n":[1,2],"projectId":"p1"},"name":"list_orgs"}})");
  c.send_line(R"({"id":8,"cmd":"fail"})");
  Json err = read_json(c);
  EXPECT_EQ(err["id"], 8);
  EXPECT_EQ(err["err"], AppError::config("it failed").to_json());
  // Missing or null args arrive as an empty object.
  c.send_line(R"({"id":9,"cmd":"x"})");
  EXPECT_EQ(read_json(c)["ok"]["args"], Json::object());
  c.send_line(R"({"id":10,"cmd":"x","args":null})");
  EXPECT_EQ(read_json(c)["ok"]["args"], Json::object());
  // A large id comes back as it went.
  c.send_line(R"({"id":18446744073709551615,"cmd":"x"})");
  EXPECT_EQ(read_json(c)["id"], 18446744073709551615ull);
}

TEST_F(ChannelTest, TheArgumentsInTheCallersKeyOrderForAHandlerThatAsks) {
  start({[](Call call) { call.responder().resolve(call.args_in_sent_order()); }, nullptr});
  Client c = connect();
  c.send_line(R"({"args":{"z":{"b":1,"a":[{"y":1,"x":2}]},"a":null},"cmd":"x","id":1})");
  EXPECT_EQ(*c.read_line(kWait), R"({"id":1,"ok":{"z":{"b":1,"a":[{"y":1,"x":2}]},"a":null}})");
  c.send_line(R"({"id":2,"cmd":"x"})");
  EXPECT_EQ(*c.read_line(kWait), R"({"id":2,"ok":{}})");
}

TEST_F(ChannelTest, CallsReachTheHandlerOnTheLoopThreadInArrivalOrder) {
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<bool> off_loop{false};
  start({[&](Call call) {
           if (!rt_.loop().in_loop_thread()) off_loop = true;
           {
             std::lock_guard lk(mu);
             order.push_back(call.name());
           }
           call.responder().resolve(nullptr);
         },
         nullptr});
  Client a = connect();
  std::string batch;
  for (int i = 0; i < 200; ++i)
    batch += R"({"id":)" + std::to_string(i) + R"(,"cmd":"c)" + std::to_string(i) + "\"}\n";
  batch.pop_back();
  a.send_line(batch);  // one write carrying many lines
  for (int i = 0; i < 200; ++i) EXPECT_EQ(read_json(a)["id"], i);
  std::lock_guard lk(mu);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], "c" + std::to_string(i));
  EXPECT_FALSE(off_loop);
}

TEST_F(ChannelTest, EventsReachEveryClientInOrder) {
  start(echo_handlers());
  Client a = connect();
  Client b = connect();
  ASSERT_TRUE(eventually([&] { return server_->client_count() == 2; }));
  for (int i = 0; i < 100; ++i) server_->broadcast("sync-status", Json{{"n", i}}.dump());
  for (Client* c : {&a, &b}) {
    for (int i = 0; i < 100; ++i) {
      Json e = read_json(*c);
      ASSERT_EQ(e["event"], "sync-status");
      ASSERT_EQ(e["payload"]["n"], i);
    }
  }
}

TEST_F(ChannelTest, MalformedLinesAreAnsweredAndChangeNothing) {
  std::atomic<int> calls{0};
  std::atomic<int> forwards{0};
  start({[&](Call call) {
           ++calls;
           call.responder().resolve("fine");
         },
         [&](Forward) { ++forwards; }});
  struct Case {
    const char* line;
    Json id;
    const char* text;
  };
  const Case cases[] = {
      {"not json", nullptr, "not JSON"},
      {"{\"id\":1,\"cmd\":\"x\"", nullptr, "not JSON"},
      {"{\"id\":1,\"cmd\":\"\xff\"}", nullptr, "not JSON"},
      {"[1,2]", nullptr, "not a JSON object"},
      {"\"text\"", nullptr, "not a JSON object"},
      {R"({"cmd":"x"})", nullptr, "\"id\" is missing"},
      {R"({"id":-1,"cmd":"x"})", nullptr, "non-negative integer"},
      {R"({"id":1.5,"cmd":"x"})", nullptr, "non-negative integer"},
      {R"({"id":"1","cmd":"x"})", nullptr, "non-negative integer"},
      {R"({"id":null,"cmd":"x"})", nullptr, "non-negative integer"},
      {R"({"id":3})", 3, "\"cmd\" must be"},
      {R"({"id":4,"cmd":5})", 4, "\"cmd\" must be"},
      {R"({"id":5,"cmd":""})", 5, "\"cmd\" must be"},
      {R"({"id":6,"cmd":"x","args":[1]})", 6, "\"args\" must be"},
      {R"({"id":7,"cmd":"x","args":"a=1"})", 7, "\"args\" must be"},
      {R"({"id":8,"cmd":"x","dialog":5})", 8, "\"dialog\" must be"},
      {R"({"id":9,"cmd":"x","dialog":["/a",2]})", 9, "\"dialog\" must be"},
      {R"({"forward":{"argv":"zorv"}})", nullptr, "\"forward\" needs"},
      {R"({"forward":{"argv":["zorv",1],"cwd":"/"}})", nullptr, "\"forward\" needs"},
      {R"({"forward":{"argv":[]}})", nullptr, "\"forward\" needs"},
  };
  Client c = connect();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    c.send_line(k.line);
    Json a = read_json(c);
    EXPECT_EQ(a["id"], k.id);
    ASSERT_TRUE(a["err"].is_string());
    EXPECT_NE(a["err"].get<std::string>().find(k.text), std::string::npos) << a["err"];
  }
  // Blank lines are skipped; the connection still serves well-formed calls.
  c.send_line("");
  c.send_line("  \r");
  c.send_line(R"({"id":10,"cmd":"x"})");
  EXPECT_EQ(*c.read_line(kWait), R"({"id":10,"ok":"fine"})");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(forwards, 0);
}

// A call nested to each depth of the table: read and answered up to the readers' limit, refused
// with the limit's text past it, and the connection goes on. Nothing deep is built (ASan).
TEST_F(ChannelTest, LinesReadUpToTheNestingLimitAndPastItAreRefused) {
  start(echo_handlers());
  Client c = connect();
  for (const test::Nesting kind : test::kNestings) {
    for (const std::size_t depth : test::kDepthTable) {
      SCOPED_TRACE(std::string(test::nesting_name(kind)) + " " + std::to_string(depth));
      const std::string value = test::nested(kind, depth - 2);  // inside the line and its args
      c.send_line(R"({"id":1,"cmd":"echo","args":{"v":)" + value + "}}");
      const Json a = read_json(c);
      if (depth <= test::kDeepestRead) {
        EXPECT_EQ(a["id"], 1);
        EXPECT_EQ(a["ok"]["args"]["v"].dump(), value);
      } else {
        EXPECT_TRUE(a["id"].is_null());
        EXPECT_NE(a["err"].get<std::string>().find("recursion limit exceeded"), std::string::npos)
            << a["err"];
      }
    }
  }
}

TEST_F(ChannelTest, OverlongLineIsRefusedAndTheConnectionGoesOn) {
  const std::size_t cap = 100 * 1024;  // more than one read of the server, so lines arrive in parts
  start(echo_handlers(), ServerOptions{.max_line_bytes = cap});
  Client c = connect();
  c.send_line(R"({"id":1,"cmd":"x","args":{"pad":")" + std::string(3 * cap, 'a') + "\"}}");
  Json a = read_json(c);
  EXPECT_TRUE(a["id"].is_null());
  EXPECT_NE(a["err"].get<std::string>().find("longer than 102400 bytes"), std::string::npos);
  // Refused once; the rest of that line is skipped and the next line is read as usual.
  c.send_line(R"({"id":2,"cmd":"x"})");
  EXPECT_EQ(read_json(c)["id"], 2);
  // A line under the limit that arrives in several parts is served.
  std::string pad(cap - 100, 'b');
  c.send_line(R"({"id":3,"cmd":"x","args":{"pad":")" + pad + "\"}}");
  Json big = read_json(c);
  EXPECT_EQ(big["id"], 3);
  EXPECT_EQ(big["ok"]["args"]["pad"], pad);
}

TEST_F(ChannelTest, IdleConnectionsAreClosedBusyOnesAreNot) {
  ServerOptions options;
  options.idle_timeout = 1000ms;
  auto held = std::make_shared<std::optional<shell::Responder>>();
  auto holding = std::make_shared<std::atomic<bool>>(false);
  start({[held, holding](Call call) {
           *held = call.responder();  // answered later, from the test
           holding->store(true);
         },
         nullptr},
        options);
  Client idle = connect();
  Client busy = connect();
  busy.send_line(R"({"id":1,"cmd":"hold"})");
  ASSERT_TRUE(eventually([&] { return holding->load(); }));
  // The idle client sees the end of its stream; the one waiting for an answer is kept.
  EXPECT_EQ(idle.read_line(kWait), std::nullopt);
  ASSERT_TRUE(eventually([&] { return server_->client_count() == 1; }));
  (**held).resolve("late");
  EXPECT_EQ(*busy.read_line(kWait), R"({"id":1,"ok":"late"})");
  EXPECT_EQ(busy.read_line(kWait), std::nullopt) << "idle once answered";
  // The server closes the socket before it forgets the session.
  EXPECT_TRUE(eventually([&] { return server_->client_count() == 0; }));
}

TEST_F(ChannelTest, AnswerFromAWorkerThreadReachesThePeer) {
  start({[&](Call call) {
           rt_.workers().spawn([this, call = std::move(call)]() mutable {
             EXPECT_FALSE(rt_.loop().in_loop_thread());
             call.responder().resolve(Json{{"from", "worker"}});
           });
         },
         nullptr});
  Client c = connect();
  c.send_line(R"({"id":1,"cmd":"chat_stream"})");
  EXPECT_EQ(*c.read_line(kWait), R"({"id":1,"ok":{"from":"worker"}})");
}

TEST_F(ChannelTest, AnAnswerOfMegabytesBetweenEventsArrivesWholeAndInOrder) {
  // Far more than a socket buffer takes at once: the answer waits in its own buffer and the
  // event after it queues behind it; the client gets three whole lines.
  const std::string big = "\"" + std::string(std::size_t{12} << 20, 'b') + "\"";
  start({[&](Call call) {
           server_->broadcast("before", "1");
           call.responder().resolve_json_text(big);
           server_->broadcast("after", "2");
         },
         nullptr});
  Client c = connect();
  c.send_line(R"({"id":7,"cmd":"load"})");
  EXPECT_EQ(*c.read_line(kWait), R"({"event":"before","payload":1})");
  const auto answer = c.read_line(kWait);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), big.size() + 14);
  EXPECT_TRUE(*answer == R"({"id":7,"ok":)" + big + "}") << "the answer's line is not whole";
  EXPECT_EQ(*c.read_line(kWait), R"({"event":"after","payload":2})");
}

// A large answer's value: a JSON string of `n` bytes cut from a block of letters whose length
// divides no read or write size, so that a piece lost, repeated or shifted on the way shows.
const std::string& letter_block() {
  static const std::string block = [] {
    std::string b((std::size_t{1} << 20) + 13, 'a');
    std::uint32_t x = 12345;
    for (char& c : b) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>('a' + (x >> 16) % 26);
    }
    return b;
  }();
  return block;
}

std::string big_answer(std::size_t n) {
  const std::string& block = letter_block();
  std::string s;
  s.reserve(n);
  s += '"';
  while (s.size() < n - 1) s.append(block, 0, std::min(block.size(), n - 1 - s.size()));
  s += '"';
  return s;
}

// Checks a stream that carries `head`, then big_answer(n), then `tail`, piece by piece.
class AnswerChecker {
 public:
  AnswerChecker(std::string head, std::size_t n, std::string tail)
      : head_(std::move(head)), n_(n), tail_(std::move(tail)) {}
  std::size_t total() const { return head_.size() + n_ + tail_.size(); }
  // False at the first byte that differs.
  bool take(const char* p, std::size_t len) {
    while (len > 0) {
      const std::size_t at = seen_;
      std::size_t k;
      bool same;
      if (at < head_.size()) {
        k = std::min(len, head_.size() - at);
        same = std::memcmp(p, head_.data() + at, k) == 0;
      } else if (at == head_.size() || at == head_.size() + n_ - 1) {
        k = 1;
        same = *p == '"';
      } else if (at < head_.size() + n_) {
        const std::size_t i = (at - head_.size() - 1) % letter_block().size();
        k = std::min({len, letter_block().size() - i, head_.size() + n_ - 1 - at});
        same = std::memcmp(p, letter_block().data() + i, k) == 0;
      } else {
        const std::size_t i = at - head_.size() - n_;
        if (i >= tail_.size()) return false;
        k = std::min(len, tail_.size() - i);
        same = std::memcmp(p, tail_.data() + i, k) == 0;
      }
      if (!same) return false;
      seen_ += k;
      p += k;
      len -= k;
    }
    return true;
  }
  std::size_t seen() const { return seen_; }

 private:
  std::string head_;
  std::size_t n_;
  std::string tail_;
  std::size_t seen_ = 0;
};

// A connection of our own, for a reader that sets its own pace and receive buffer.
Fd raw_connection(const std::filesystem::path& socket, int receive_buffer) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw std::runtime_error("socket");
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect");
  return fd;
}

// A line of /proc/self/status in kB.
std::size_t status_kb(std::string_view key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  std::size_t kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::string_view(line).starts_with(key)) kb = std::strtoull(line + key.size(), nullptr, 10);
  std::fclose(f);
  return kb;
}

// Starts a new high-water mark of this process's resident memory; false where it cannot.
bool reset_peak_resident() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

TEST_F(ChannelTest, ASlowButSteadyReaderGetsAHugeAnswerWholeFromOneCopyOfIt) {
  constexpr std::size_t n = std::size_t{300} << 20;
  ServerOptions options;
  options.stall_timeout = 1000ms;
  start({[](Call call) {
          if (call.name() == "big") call.responder().resolve_json_text(big_answer(n));
          else call.responder().resolve("small");
        },
         nullptr},
        options);
  const bool peak_known = reset_peak_resident();
  const std::size_t base_kb = status_kb("VmRSS:");
  Fd fd = raw_connection(server_->endpoint().socket, 64 << 10);
  const std::string call = "{\"id\":1,\"cmd\":\"big\"}\n{\"id\":2,\"cmd\":\"after\"}\n";
  ASSERT_EQ(::send(fd.get(), call.data(), call.size(), MSG_NOSIGNAL), ssize_t(call.size()));
  // The answer of the second call comes after the whole first one, on the same connection.
  AnswerChecker check("{\"id\":1,\"ok\":", n, "}\n{\"id\":2,\"ok\":\"small\"}\n");
  std::vector<char> buf(256 << 10);
  const auto began = std::chrono::steady_clock::now();
  std::size_t since_pause = 0;
  while (check.seen() < check.total()) {
    pollfd p{fd.get(), POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, int(kWait.count())), 0) << "stalled after " << check.seen();
    const ssize_t got = ::recv(fd.get(), buf.data(), buf.size(), 0);
    ASSERT_GT(got, 0) << "the stream ended after " << check.seen() << " of " << check.total();
    ASSERT_TRUE(check.take(buf.data(), std::size_t(got))) << "wrong bytes after " << check.seen();
    // A pause after every mebibyte: the server has to wait for this reader, for longer in all
    // than its stall limit, and only a reader that takes nothing for that long is dropped.
    since_pause += std::size_t(got);
    if (since_pause >= (std::size_t{1} << 20)) {
      since_pause = 0;
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_GT(std::chrono::steady_clock::now() - began, options.stall_timeout);
  EXPECT_EQ(server_->client_count(), 1u);
  if (!peak_known) GTEST_SKIP() << "this system keeps no resettable peak of resident memory";
  // The answer was written once, into a buffer that the channel sent from: no second copy of
  // it was made on the way (a quarter of it stands for what else the process touched).
  const std::size_t peak_kb = status_kb("VmHWM:");
  EXPECT_LT(peak_kb - base_kb, (n + n / 4) >> 10) << "peak " << peak_kb << " kB, base " << base_kb;
}

TEST_F(ChannelTest, AReaderThatTakesNothingIsDroppedAfterTheStallLimitAndOthersAreServed) {
  constexpr std::size_t n = std::size_t{64} << 20;  // far more than the socket buffers hold
  ServerOptions options;
  options.stall_timeout = 300ms;
  start({[](Call call) {
          if (call.name() == "big") call.responder().resolve_json_text(big_answer(n));
          else call.responder().resolve("small");
        },
         nullptr},
        options);
  Client stuck = connect();
  Client other = connect();
  const auto asked = std::chrono::steady_clock::now();
  stuck.send_line(R"({"id":1,"cmd":"big"})");
  // While the stuck reader's answer waits, the others are served.
  other.send_line(R"({"id":2,"cmd":"quick"})");
  EXPECT_EQ(*other.read_line(kWait), R"({"id":2,"ok":"small"})");
  ASSERT_TRUE(eventually([&] { return server_->client_count() == 1; }, kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, options.stall_timeout);
  // What reached the stuck reader's socket before the drop is still there to read; then its
  // caller learns that the answer was cut off, and why.
  try {
    auto line = stuck.read_line(kWait);
    ADD_FAILURE() << "read " << (line ? std::to_string(line->size()) + " bytes" : "the end");
  } catch (const AppError& e) {
    ASSERT_TRUE(e.get<app_error::Io>());
    EXPECT_EQ(e.get<app_error::Io>()->kind, IoKind::UnexpectedEof);
    EXPECT_NE(std::string(e.what()).find("drops a reader that takes nothing for 30 s"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(stuck.read_line(kWait), std::nullopt);
  other.send_line(R"({"id":3,"cmd":"quick"})");
  EXPECT_EQ(*other.read_line(kWait), R"({"id":3,"ok":"small"})");
}

TEST_F(ChannelTest, AnAnswerOverTheCapIsRefusedWithAnErrorAndTheConnectionGoesOn) {
  ServerOptions options;
  options.max_answer_bytes = 1 << 20;
  start({[](Call call) {
          call.responder().resolve_json_text(
              big_answer(std::stoul(call.name().substr(call.name().find('_') + 1))));
        },
         nullptr},
        options);
  Client c = connect();
  struct Case {
    std::size_t size;
    bool sent;
  };
  for (const Case k : {Case{1 << 20, true}, Case{(1 << 20) + 1, false}, Case{8 << 20, false},
                       Case{1000, true}}) {
    SCOPED_TRACE(k.size);
    c.send_line(R"({"id":1,"cmd":"answer_)" + std::to_string(k.size) + "\"}");
    const Json a = read_json(c);
    EXPECT_EQ(a["id"], 1);
    if (k.sent) {
      ASSERT_TRUE(a.contains("ok"));
      EXPECT_EQ(a["ok"].get<std::string>().size(), k.size - 2);
      continue;
    }
    ASSERT_TRUE(a.contains("err")) << a.dump().substr(0, 200);
    const std::string message = a["err"]["message"];
    EXPECT_NE(message.find("answer too large"), std::string::npos) << message;
    EXPECT_NE(message.find("answer_" + std::to_string(k.size) + " is " + std::to_string(k.size) +
                           " bytes, over the limit of 1048576 bytes"),
              std::string::npos)
        << message;
  }
}

TEST_F(ChannelTest, ClientLeavingBeforeItsAnswerDisturbsNobody) {
  std::latch got_call(1);
  std::latch leave(1);
  std::latch answered(1);
  start({[&](Call call) {
           if (call.name() == "slow") {
             got_call.count_down();
             rt_.workers().spawn([&, call = std::move(call)]() mutable {
               leave.wait();
               EXPECT_TRUE(call.responder().resolve(std::string(1 << 20, 'x')));
               answered.count_down();
             });
             return;
           }
           call.responder().resolve(nullptr);
         },
         nullptr});
  {
    Client quitter = connect();
    quitter.send_line(R"({"id":1,"cmd":"slow"})");
    got_call.wait();
  }
  ASSERT_TRUE(eventually([&] { return server_->client_count() == 0; }));
  leave.count_down();
  answered.wait();
  Client other = connect();
  other.send_line(R"({"id":2,"cmd":"quick"})");
  EXPECT_EQ(*other.read_line(kWait), R"({"id":2,"ok":null})");
}

TEST_F(ChannelTest, DialogAnswersTravelWithTheCall) {
  std::mutex mu;
  std::vector<shell::DialogAnswer> seen;
  start({[&](Call call) {
           {
             std::lock_guard lk(mu);
             seen.push_back(call.dialogs()->next());
             seen.push_back(call.dialogs()->next());
           }
           call.responder().resolve(nullptr);
         },
         nullptr});
  Client c = connect();
  c.send_line(R"({"id":1,"cmd":"pick_file","dialog":"/tmp/a.json"})");
  c.send_line(R"({"id":2,"cmd":"pick_images","dialog":["/x.png","/y.png"]})");
  c.send_line(R"({"id":3,"cmd":"pick_file","dialog":null})");
  c.send_line(R"({"id":4,"cmd":"pick_file"})");
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(read_json(c)["id"], i);
  using V = std::vector<std::string>;
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0], shell::DialogAnswer(V{"/tmp/a.json"}));
  EXPECT_EQ(seen[2], shell::DialogAnswer(V{"/x.png", "/y.png"}));
  for (int i : {1, 3, 4, 5, 6, 7}) EXPECT_FALSE(seen[i].has_value()) << i;
}

TEST_F(ChannelTest, ForwardReachesItsHandlerAndTheSenderSeesTheEnd) {
  std::mutex mu;
  std::optional<Forward> got;
  start({nullptr, [&](Forward f) {
           std::lock_guard lk(mu);
           got = std::move(f);
         }});
  Client c = connect();
  c.send_line(R"({"forward":{"argv":["zorv","zorv://open/p1"],"cwd":"/home/u"}})");
  c.shutdown_write();
  EXPECT_FALSE(c.read_line(kWait).has_value()) << "the server closes after taking the message";
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return got.has_value();
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(got->argv, (std::vector<std::string>{"zorv", "zorv://open/p1"}));
  EXPECT_EQ(got->cwd, "/home/u");
}

// Whether another open file description would be refused a write lock on `path`: what a client
// asks of the instance lock, without taking it.
bool write_lock_held(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  const int rc = ::fcntl(fd, F_OFD_GETLK, &fl);
  ::close(fd);
  return rc == 0 && fl.l_type != F_UNLCK;
}

TEST_F(ChannelTest, OneInstancePerDataRootWithPrivateSocket) {
  start(echo_handlers());
  const Endpoint& ep = server_->endpoint();
  struct stat st {};
  ASSERT_EQ(::stat(ep.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(ep.socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The lock a client asks about is the one the instance holds.
  EXPECT_TRUE(write_lock_held(ep.lock));

  Server second(root_.path(), rt_.loop(), echo_handlers());
  EXPECT_EQ(second.start(), Server::StartResult::AlreadyRunning);
  server_->stop();
  EXPECT_FALSE(std::filesystem::exists(ep.socket));
  EXPECT_FALSE(write_lock_held(ep.lock));
  EXPECT_FALSE(Client::connect(root_.path()).has_value());
  EXPECT_EQ(second.start(), Server::StartResult::Started);
  EXPECT_TRUE(Client::connect(root_.path()).has_value());
}

// Sends `line` to `socket` from a forked process, first moved into a pid namespace of its own
// when `nested` (as every local command's private view is), and answers all it read back until
// the server closed; nullopt when the process could not get there. Only system calls run after
// the fork.
std::optional<std::string> call_from_child(const std::filesystem::path& socket, std::string line,
                                           bool nested) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  line += "\n";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // A root caller may make the namespace alone; anyone else makes it inside a user namespace.
    if (nested && ::unshare(CLONE_NEWPID | (::geteuid() == 0 ? 0 : CLONE_NEWUSER)) != 0) ::_exit(3);
    const pid_t peer = ::fork();  // the first process of the new namespace
    if (peer == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
      // A server that refuses may have closed already: the send then fails, or the read
      // finds the connection reset, and both are its end.
      if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0 && errno != EPIPE &&
          errno != ECONNRESET)
        ::_exit(5);
      ::shutdown(fd, SHUT_WR);  // the server closes once it has answered
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == ECONNRESET) break;
        if (n < 0) ::_exit(6);
        if (::write(out[1], buf, static_cast<std::size_t>(n)) != n) ::_exit(7);
      }
      ::_exit(0);
    }
    int status = 0;
    if (peer < 0 || ::waitpid(peer, &status, 0) != peer) ::_exit(8);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 9);
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the peer process ended with status " << status;
    return std::nullopt;
  }
  return got;
}

// A peer inside a pid namespace below ours is what a local command's view is: it is closed
// unread and no call reaches a handler, while a process of our own namespace is served.
TEST_F(ChannelTest, APeerInAPidNamespaceOfItsOwnIsRefusedUnanswered) {
  std::atomic<int> calls{0};
  start({[&](Call call) {
           ++calls;
           call.responder().resolve(Json{{"name", call.name()}});
         },
         nullptr});
  const auto socket = server_->endpoint().socket;
  const std::string request = R"({"id":1,"cmd":"get_secret_cmd","args":{}})";
  EXPECT_EQ(call_from_child(socket, request, false), R"({"id":1,"ok":{"name":"get_secret_cmd"}})" "\n");
  EXPECT_EQ(calls.load(), 1);
  for (int round = 0; round < 3; ++round) EXPECT_EQ(call_from_child(socket, request, true), "");
  EXPECT_EQ(calls.load(), 1);
  Client c = connect();
  c.send_line(R"({"id":2,"cmd":"list_projects"})");
  EXPECT_EQ(read_json(c)["ok"]["name"], "list_projects");
  EXPECT_EQ(calls.load(), 2);
}

TEST(ChannelEndpoint, FitsTheSocketPathLimitAndDependsOnTheCanonicalRoot) {
  testutil::TempDir t;
  std::filesystem::path deep = t.path();
  for (int i = 0; i < 12; ++i) deep /= std::string(30, 'd');
  std::filesystem::create_directories(deep);
  Endpoint e = endpoint_for(deep);
  EXPECT_LE(e.socket.string().size(), sizeof(sockaddr_un{}.sun_path) - 1);
  EXPECT_EQ(endpoint_for(deep / ".." / deep.filename()).socket, e.socket);
  EXPECT_NE(endpoint_for(t.path()).socket, e.socket);
}

TEST(ChannelClient, RemovesAStaleSocketOnlyWhenNoInstanceHoldsTheRoot) {
  testutil::TempDir root;
  Endpoint ep = endpoint_for(root.path());
  std::filesystem::create_directories(ep.dir);
  std::filesystem::permissions(ep.dir, std::filesystem::perms::owner_all);
  // A socket file nobody listens on: what a crashed instance leaves.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, ep.socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(ep.socket));
  EXPECT_FALSE(Client::connect(root.path()).has_value());
  EXPECT_FALSE(std::filesystem::exists(ep.socket));
}

TEST(Responder, AnswersAtMostOnceFromAnyThread) {
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> sent;
  shell::Responder r(
      [&](bool ok, std::string text) {
        std::lock_guard lk(mu);
        sent.emplace_back(ok, std::move(text));
      },
      "cmd");
  std::atomic<int> won{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([r, i, &won] {
      bool first = (i % 2) ? r.resolve(Json(i)) : r.reject(Json("no"));
      if (first) ++won;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(won, 1);
  EXPECT_TRUE(r.answered());
  EXPECT_FALSE(r.resolve(nullptr));
  std::lock_guard lk(mu);
  EXPECT_EQ(sent.size(), 1u);
}

TEST(Responder, DroppedOrUnwritableAnswersStillReachTheCaller) {
  std::vector<std::pair<bool, std::string>> sent;
  auto sink = [&](bool ok, std::string text) { sent.emplace_back(ok, std::move(text)); };
  { shell::Responder dropped(sink, "pick_file"); }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].first);
  EXPECT_EQ(sent[0].second, R"("command pick_file ended without an answer")");

  shell::Responder bad(sink, "x");
  EXPECT_TRUE(bad.resolve(Json(std::string("\xff\xfe"))));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[1].first);
  EXPECT_NE(sent[1].second.find("JSON error: "), std::string::npos);

  // Keys keep the order the code wrote them in.
  shell::Responder ordered(sink, "y");
  nlohmann::ordered_json o;
  o["zeta"] = 1;
  o["alpha"] = 2;
  ordered.resolve(o);
  EXPECT_EQ(sent[2].second, R"({"zeta":1,"alpha":2})");
}

}  // namespace
}  // namespace zorv::channel
