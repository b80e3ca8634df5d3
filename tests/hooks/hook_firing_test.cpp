// Firing the user's hooks: selection by event, scope and filter, the row every action leaves,
// counters, guidance, the compaction notice's payload, the webhook caps, and the webhooks
// delivered to loopback listeners that this test runs (request bytes, answers, time-outs).

#include "hooks/fire.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hooks/hook_registry.hpp"
#include "hooks/turn_hook_context.hpp"
#include "hooks/webhooks.hpp"
#include "json/json.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::hooks {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A loopback listener on an ephemeral port: each connection's request is recorded and answered
// by `answer` (which may sleep, write in pieces, or close at once).
class Listener {
 public:
  using Answer = std::function<void(int fd, const std::string& request)>;
  // The port is left at zero, so the kernel picks a free one at bind; getsockname then reads it
  // back into the same struct for port() and url(). Binding and listening finish before the
  // constructor returns, so a client may connect at once, even before the accept thread runs.
  explicit Listener(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 64);
    // Each connection gets its own worker, so an answer that sleeps does not hold up the next
    // accept.
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // accept4 fails once the destructor has shut the socket down, and that is what ends this
        // thread.
        if (c < 0) return;
        workers_.emplace_back([this, c] {
          std::string req;
          char buf[4096];
          for (;;) {  // headers, then Content-Length bytes
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            // A peer that closes early ends the loop too; whatever arrived is still recorded and
            // answered.
            if (n <= 0) break;
            req.append(buf, static_cast<std::size_t>(n));
            const auto end = req.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            const auto cl = req.find("Content-Length: ");
            // The header name with its colon and blank is 16 characters long, and stoul stops at
            // the carriage return after the digits. A request without the header counts as having
            // no body.
            const std::size_t body = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
            // The 4 is the blank line's "\r\n\r\n". With the headers ending at offset 100 and a
            // body of 20, reading goes on until 124 bytes are in.
            if (req.size() >= end + 4 + body) break;
          }
          {
            // The request is stored before the answer goes out, so a test that has received its
            // answer can read requests() without waiting. The lock ends ahead of the answer, so a
            // slow answer does not block other workers or requests().
            std::lock_guard lock(mu_);
            requests_.push_back(req);
          }
          answer_(c, req);
          ::close(c);
        });
      }
    });
  }
  // Shutting the socket down wakes the blocked accept; without it the join below could wait
  // forever.
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The accept thread is the one that appends to workers_, so it must be finished before the
    // vector is walked. The worker joins then wait for answers still in progress, including any
    // sleep in them.
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/in") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy taken under the lock, since workers may still be appending.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // The text is captured by value because the answer runs after this call has returned.
  // MSG_NOSIGNAL turns a send to a closed peer into an ignored error; otherwise SIGPIPE would end
  // the whole test process.
  static Answer reply(std::string text) {
    return [text](int fd, const std::string&) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); };
  }

 private:
  Answer answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Not guarded by mu_: the accept thread alone appends, and the destructor reads it after joining
  // that thread.
  std::vector<std::thread> workers_;
  // Guards requests_ only.
  std::mutex mu_;
  std::vector<std::string> requests_;
};

class HookFiringTest : public test::TempRootTest {
 protected:
  // The registry is shared by the whole process, so it is reset on both sides of each test to keep
  // one test's state out of the next.
  HookFiringTest() { reset_registry_for_test(); }
  ~HookFiringTest() override {
    // Webhook threads can outlast the run_hooks call that started them, so they are joined before
    // the state they use is reset.
    join_webhook_threads();
    reset_registry_for_test();
  }
  void hooks(std::vector<Hook> list) { save_hooks(list); }
  // recent_firings gives the newest row first; reversing makes r[0] the oldest, so indexes follow
  // the order of firing. The limit of 200 must stay above the largest batch a test counts, which
  // is 128 rows.
  std::vector<FiringRecord> rows() {
    auto r = recent_firings(200);
    std::reverse(r.begin(), r.end());
    return r;
  }
  // Without a scope or filter the hook matches whatever payload its event carries; `enabled` keeps
  // its default, which is on.
  static Hook hook(HookEvent e, HookAction a, std::optional<std::string> scope = std::nullopt,
                   std::optional<HookFilter> filter = std::nullopt) {
    return {.event = e, .action = std::move(a), .scope = std::move(scope), .filter = std::move(filter)};
  }
  static HookAction log_action() { return {.kind = HookAction::Kind::Log}; }
};

// Each case saves a single log hook and fires ToolBefore, so the number of rows tells whether the
// hook was selected.
TEST_F(HookFiringTest, ScopesAndFiltersSelectTheHooks) {
  struct Case {
    const char* what;
    Hook hook;
    Json payload;
    bool fires;
  };
  // The filter's value is compared by type as well as by amount: an integer 1 does not match 1.0,
  // although nlohmann's own == would call them equal. Key order inside objects makes no
  // difference.
  const auto f = [](std::string key, Json equals) { return HookFilter{.key = std::move(key), .equals = std::move(equals)}; };
  // A scope is trimmed and must equal a whole id in the payload: "abc" does not match "abcd", and
  // cron_job_id and scope_id are not among the ids looked at. A blank scope or blank filter key
  // restricts nothing, but a key with other text is not trimmed, so " tool" misses "tool". Dots
  // split a key into object members: "a..b" walks through a member with an empty name, while "a.0"
  // does not index into an array.
  const std::vector<Case> cases = {
      {"no scope", hook(HookEvent::ToolBefore, log_action()), {{"tool", "x"}}, true},
      {"thread scope", hook(HookEvent::ToolBefore, log_action(), "abc"), {{"thread_id", "abc"}}, true},
      {"trimmed scope", hook(HookEvent::ToolBefore, log_action(), " abc "), {{"project_id", "abc"}}, true},
      {"workspace and context ids", hook(HookEvent::ToolBefore, log_action(), "w"), {{"context_id", "w"}}, true},
      {"near miss", hook(HookEvent::ToolBefore, log_action(), "abc"), {{"thread_id", "abcd"}}, false},
      {"a scheduled payload", hook(HookEvent::ToolBefore, log_action(), "abc"), {{"cron_job_id", "abc"}, {"scope_id", "abc"}}, false},
      {"blank scope", hook(HookEvent::ToolBefore, log_action(), "  "), {{"tool", "x"}}, true},
      {"other event", hook(HookEvent::ToolAfter, log_action()), {{"tool", "x"}}, false},
      {"filter", hook(HookEvent::ToolBefore, log_action(), {}, f("tool", "generate")), {{"tool", "generate"}}, true},
      {"filter miss", hook(HookEvent::ToolBefore, log_action(), {}, f("tool", "generate")), {{"tool", "list"}}, false},
      {"blank key", hook(HookEvent::ToolBefore, log_action(), {}, f(" ", 1)), {{"tool", "x"}}, true},
      {"leading blank", hook(HookEvent::ToolBefore, log_action(), {}, f(" tool", "x")), {{"tool", "x"}}, false},
      {"nested", hook(HookEvent::ToolBefore, log_action(), {}, f("a.b", Json::array({1, "x"}))), {{"a", {{"b", {1, "x"}}}}}, true},
      {"numeric piece", hook(HookEvent::ToolBefore, log_action(), {}, f("a.0", 1)), {{"a", {1}}}, false},
      {"integer against float", hook(HookEvent::ToolBefore, log_action(), {}, f("n", 1.0)), {{"n", 1}}, false},
      {"float against float", hook(HookEvent::ToolBefore, log_action(), {}, f("n", 1.5)), {{"n", 1.5}}, true},
      {"objects in any order", hook(HookEvent::ToolBefore, log_action(), {}, f("o", {{"b", 2}, {"a", 1}})), {{"o", {{"a", 1}, {"b", 2}}}}, true},
      {"empty piece", hook(HookEvent::ToolBefore, log_action(), {}, f("a..b", 1)), {{"a", {{"", {{"b", 1}}}}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows from the previous case would otherwise be counted in this one.
    fs::remove(log_path());
    hooks({c.hook});
    run_hooks(nullptr, HookEvent::ToolBefore, c.payload);
    EXPECT_EQ(rows().size(), c.fires ? 1u : 0u);
  }
}

TEST_F(HookFiringTest, EveryActionLeavesItsRow) {
  // A disabled hook leaves no row at all, unlike the unknown action below, which leaves a skipped
  // one.
  Hook disabled = hook(HookEvent::TurnCompleted, log_action());
  disabled.enabled = false;
  hooks({hook(HookEvent::TurnCompleted, log_action()),
         hook(HookEvent::TurnCompleted, {.kind = HookAction::Kind::Count}),
         hook(HookEvent::TurnCompleted, {.kind = HookAction::Kind::Count}), disabled,
         hook(HookEvent::TurnCompleted, {.kind = HookAction::Kind::Unknown}),
         hook(HookEvent::TurnCompleted, {.kind = HookAction::Kind::EmitUi}),
         hook(HookEvent::TurnCompleted, {.kind = HookAction::Kind::InjectGuidance, .text = std::string(2500, 'g')}),
         hook(HookEvent::TurnCompleted, {.kind = HookAction::Kind::InjectGuidance, .text = "   "})});
  // The context's own fields are merged into each payload made from it: {"model":"m"} comes out
  // with thread_id and turn_key added, as the first row's detail shows.
  TurnHookContext ctx("turn-1", Json{{"thread_id", "t"}});
  run_hooks(&ctx, HookEvent::TurnCompleted, ctx.payload({{"model", "m"}}));
  run_hooks(&ctx, HookEvent::TurnCompleted, ctx.payload({{"model", "m"}}));
  const auto r = rows();
  // Eight hooks less the disabled one leave 7 rows per firing, 14 for the two. The second firing
  // therefore starts at r[7], and its two count rows are r[8] and r[9].
  ASSERT_EQ(r.size(), 14u);
  EXPECT_EQ(r[0].action, "log");
  EXPECT_EQ(*r[0].detail, (Json{{"model", "m"}, {"thread_id", "t"}, {"turn_key", "turn-1"}}));
  // The counter belongs to the event, not to the hook: two count hooks on one event take it to 1
  // and 2 in the first firing, then to 3 and 4 in the second.
  EXPECT_EQ(*r[1].detail, (Json{{"count", 1}}));
  EXPECT_EQ(*r[2].detail, (Json{{"count", 2}}));
  EXPECT_EQ(r[3].status, "skipped");
  EXPECT_FALSE(r[3].detail);
  // Nothing in this test supplies an app handle, so the UI action is dropped with a reason instead
  // of failing the firing.
  EXPECT_EQ(*r[4].detail, "no app handle \u2014 dropped");
  EXPECT_EQ(*r[5].detail, (Json{{"queued", true}, {"turn_key", "turn-1"}}));
  EXPECT_EQ(*r[6].detail, "empty guidance \u2014 not queued");
  EXPECT_EQ(*r[8].detail, (Json{{"count", 3}}));
  EXPECT_EQ(*r[9].detail, (Json{{"count", 4}}));
  const auto guidance = ctx.take_guidance();
  // One text per firing: the hook whose text is only blanks queued nothing.
  ASSERT_EQ(guidance.size(), 2u);
  // The 2500 characters are cut to 2000 and an ellipsis is appended, so the queued text is one
  // character longer than the cut.
  EXPECT_EQ(guidance[0], std::string(2000, 'g') + "\u2026");
  EXPECT_EQ(json::from_text<Counts>(test::slurp(counts_path())).value(), (Counts{{"turn.completed", 4}}));

  // The log is cleared so that at(0) is the row of the firing below. With a null context there is
  // no queue to put guidance in, and the row says so.
  fs::remove(log_path());
  hooks({hook(HookEvent::TurnFailed, {.kind = HookAction::Kind::InjectGuidance, .text = "x"})});
  run_hooks(nullptr, HookEvent::TurnFailed, Json::object());
  EXPECT_EQ(*rows().at(0).detail, "guidance requires a turn context \u2014 not queued");
}

TEST_F(HookFiringTest, TheCompactionNoticeNormalisesItsPayload) {
  // Missing fields are filled from the older names: elided takes dropped (5) and keptTail takes
  // kept (7). The incoming keys, even unknown ones such as x, stay in the result.
  EXPECT_EQ(compaction_notice({{"dropped", 5}, {"kept", 7}, {"x", 1}}),
            (Json{{"dropped", 5}, {"kept", 7}, {"x", 1}, {"kind", "unknown"}, {"elided", 5}, {"keptHead", 0},
                  {"keptTail", 7}, {"summaryPresent", false}}));
  // A field that is present but unusable becomes 0 and does not fall back: elided is text, so the
  // result is 0 and not the 4 in dropped. The negative kept_head becomes 0 as well, and
  // summary_present is read under its snake-case name.
  const Json p = compaction_notice({{"elided", "x"}, {"dropped", 4}, {"kind", "budget-elision"}, {"kept_head", -1},
                                    {"summary_present", true}});
  EXPECT_EQ(p["elided"], 0);
  EXPECT_EQ(p["keptHead"], 0);
  EXPECT_EQ(p["summaryPresent"], true);
  EXPECT_EQ(p["kind"], "budget-elision");
  // A payload that is not an object passes through unchanged.
  EXPECT_EQ(compaction_notice("text"), "text");
}

TEST_F(HookFiringTest, WebhooksReachLoopbackListeners) {
  Listener ok(Listener::reply("HTTP/1.1 204 No Content\r\n\r\n"));
  Listener old(Listener::reply("HTTP/1.0 200 OK\r\n\r\n"));
  Listener moved(Listener::reply("HTTP/1.1 301 Moved\r\n\r\n"));
  Listener closes([](int, const std::string&) {});
  // The status code is cut after its first digit and the rest follows 50 ms later, so the client
  // has to go on reading until it has the whole status line.
  Listener split([](int fd, const std::string&) {
    (void)::send(fd, "HTTP/1.1 2", 10, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)::send(fd, "02 Accepted\r\n\r\n", 15, MSG_NOSIGNAL);
  });
  Listener silent([](int, const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); });

  // The keys are given out of order on purpose: the body checked below must have them sorted at
  // both levels.
  const Json payload = {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}};
  auto r = webhook_fire(ok.url("/hook?x=1"), HookEvent::TurnCompleted, payload);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(*r, (Json{{"status", 204}, {"webhook", ok.url("/hook?x=1")}}));
  const std::string req = ok.requests().at(0);
  const std::string head = "POST /hook?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ok.port()) +
                           "\r\nContent-Type: application/json\r\nContent-Length: ";
  EXPECT_EQ(req.substr(0, head.size()), head);
  const std::string body = req.substr(req.find("\r\n\r\n") + 4);
  // The length value starts right where `head` ends and runs to the next line break; it must equal
  // the byte count of the body.
  EXPECT_EQ(req.substr(head.size(), req.find("\r\n", head.size()) - head.size()), std::to_string(body.size()));
  EXPECT_NE(req.find("\r\nConnection: close\r\n\r\n"), std::string::npos);
  // Only the two ends of the body are compared, because the time between them changes from run to
  // run. The second check also pins the UTC offset.
  EXPECT_TRUE(body.starts_with(R"({"event":"turn.completed","fired_at":")")) << body;
  EXPECT_TRUE(body.ends_with(R"(+00:00","payload":{"a":{"b":null,"y":true},"z":1}})")) << body;

  EXPECT_TRUE(webhook_fire(old.url(), HookEvent::TurnCompleted, payload));
  EXPECT_EQ(webhook_fire(split.url(), HookEvent::TurnCompleted, payload).value()["status"], 202);
  r = webhook_fire(moved.url(), HookEvent::TurnCompleted, payload);
  // A redirect is reported as a failure carrying its own status; it is not followed.
  EXPECT_EQ(std::string(r.error().what()), "network: webhook " + moved.url() + " answered HTTP 301");
  r = webhook_fire(closes.url(), HookEvent::TurnCompleted, payload);
  // A connection closed without an answer counts as status 0, a network error, whereas the silent
  // listener below gives an io error.
  EXPECT_EQ(std::string(r.error().what()), "network: webhook " + closes.url() + " answered HTTP 0");
  const auto started = std::chrono::steady_clock::now();
  r = webhook_fire(silent.url(), HookEvent::TurnCompleted, payload);
  EXPECT_TRUE(std::string(r.error().what()).starts_with("io: ")) << r.error().what();
  // The listener stays silent for 1200 ms, so returning within 750 ms shows that the client's own
  // time-out ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(750));
}

TEST_F(HookFiringTest, WebhookAddresses) {
  struct Case {
    std::string url;
    std::string error;
  };
  // Scheme and host are compared exactly, so upper case is refused in either. A port must have
  // digits only and fit 16 bits: 99999, an empty port and "8o" all fail. The refused text is
  // quoted with escapes, as the host containing a quotation mark shows.
  const std::vector<Case> cases = {
      {"https://localhost/h", "webhook url must be http://localhost|127.0.0.1|::1 \u2014 got \"https://localhost/h\""},
      {"HTTP://localhost/h", "webhook url must be http://localhost|127.0.0.1|::1 \u2014 got \"HTTP://localhost/h\""},
      {"http://LOCALHOST/h", "webhook host must be localhost \u2014 refused \"LOCALHOST\""},
      {"http://192.168.1.5/h", "webhook host must be localhost \u2014 refused \"192.168.1.5\""},
      {"http://localhost:99999/h", "webhook url has a bad port: \"http://localhost:99999/h\""},
      {"http://localhost:/h", "webhook url has a bad port: \"http://localhost:/h\""},
      {"http://localhost:8o/h", "webhook url has a bad port: \"http://localhost:8o/h\""},
      {"http://[::1]/h", "webhook url has a bad port: \"http://[::1]/h\""},
      {"http://a\"b/h", "webhook host must be localhost \u2014 refused \"a\\\"b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto r = webhook_fire(c.url, HookEvent::TurnStarted, Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(std::string(r.error().what()), c.error);
  }
  Listener ok(Listener::reply("HTTP/1.1 200 OK\r\n\r\n"));
  // A plus sign before the port is accepted, and the Host header carries the parsed number without
  // it.
  EXPECT_TRUE(webhook_fire("http://localhost:+" + std::to_string(ok.port()) + "/x", HookEvent::TurnStarted, {}));
  EXPECT_NE(ok.requests().at(0).find("Host: localhost:" + std::to_string(ok.port()) + "\r\n"), std::string::npos);
}

TEST_F(HookFiringTest, BatchesKeepTheirCapsAndDeadline) {
  Listener ok(Listener::reply("HTTP/1.1 200 OK\r\n\r\n"));
  // Answers a byte at a time, each within the read time-out, so the delivery outlives the batch.
  Listener slow([](int fd, const std::string&) {
    const std::string reply = "HTTP/1.1 200 OK\r\n";
    for (std::size_t i = 0; i < reply.size(); ++i) {
      (void)::send(fd, &reply[i], 1, MSG_NOSIGNAL);
      // Three pauses of 300 ms make 900 ms, past the 750 ms deadline of the batch, though no
      // single gap is long enough to trip the read time-out.
      if (i < 3) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  std::vector<Hook> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(hook(HookEvent::ToolBefore, {.kind = HookAction::Kind::Webhook, .url = ok.url()}));
  hooks(ten);
  run_hooks(nullptr, HookEvent::ToolBefore, Json::object());
  join_webhook_threads();
  auto r = rows();
  ASSERT_EQ(r.size(), 10u);
  // With a cap of 8, two of the ten hooks are refused. Their rows come first because they are
  // written without waiting for a delivery.
  EXPECT_EQ(r[0].status, "skipped");
  EXPECT_EQ(*r[0].detail, (Json{{"cap", 8}, {"reason", "per-event webhook cap"}}));
  EXPECT_EQ(r[1].status, "skipped");
  for (std::size_t i = 2; i < 10; ++i) EXPECT_EQ(r[i].status, "ok") << i;
  EXPECT_EQ(ok.requests().size(), 8u);

  // A delivery that outlives the deadline: one deadline row, none later.
  fs::remove(log_path());
  hooks({hook(HookEvent::ToolBefore, {.kind = HookAction::Kind::Webhook, .url = "http://127.0.0.1:" + std::to_string(slow.port()) + "/"})});
  run_hooks(nullptr, HookEvent::ToolBefore, Json::object());
  join_webhook_threads();
  r = rows();
  // The slow delivery ends after the deadline row is written and must not add a second row for the
  // same hook.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(*r[0].detail, (Json{{"deadline_ms", 750}, {"reason", "aggregate event deadline"}}));

  // Full counters: every webhook of the firing is skipped and nothing connects.
  fs::remove(log_path());
  // Raising the counter by hand stands for a full house without needing real deliveries. The same
  // amount is taken off afterwards, and before the other counter is raised, so each firing meets
  // just one full counter.
  webhook_batches_in_flight() += kMaxInFlight;
  run_hooks(nullptr, HookEvent::ToolBefore, Json::object());
  webhook_batches_in_flight() -= kMaxInFlight;
  webhooks_in_flight() += kMaxInFlight;
  run_hooks(nullptr, HookEvent::ToolBefore, Json::object());
  join_webhook_threads();
  webhooks_in_flight() -= kMaxInFlight;
  r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(*r[0].detail, (Json{{"cap", 16}, {"reason", "global webhook batch capacity"}}));
  EXPECT_EQ(*r[1].detail, (Json{{"cap", 16}, {"reason", "global webhook capacity"}}));
  // The single request is the one from the deadline firing above; the two skipped firings did not
  // connect.
  EXPECT_EQ(slow.requests().size(), 1u);

  // Many firings at once never take a counter above its cap.
  fs::remove(log_path());
  hooks({hook(HookEvent::ToolBefore, {.kind = HookAction::Kind::Webhook, .url = ok.url()}),
         hook(HookEvent::ToolBefore, {.kind = HookAction::Kind::Webhook, .url = ok.url()})});
  std::atomic<bool> stop{false};
  // Only the sampler writes the peaks, so its separate read and store cannot lose an update. It
  // can miss a short spike, so the peaks are lower bounds.
  std::atomic<std::uint64_t> peak_batches{0}, peak_deliveries{0};
  std::thread sampler([&] {
    while (!stop) {
      peak_batches = std::max<std::uint64_t>(peak_batches, webhook_batches_in_flight());
      peak_deliveries = std::max<std::uint64_t>(peak_deliveries, webhooks_in_flight());
    }
  });
  std::vector<std::thread> firers;
  for (int i = 0; i < 64; ++i) firers.emplace_back([] { run_hooks(nullptr, HookEvent::ToolBefore, Json::object()); });
  for (auto& t : firers) t.join();
  join_webhook_threads();
  // Set after the webhook threads are joined, so the sampler watches the counters for the whole
  // run.
  stop = true;
  sampler.join();
  EXPECT_LE(peak_batches.load(), kMaxInFlight);
  EXPECT_LE(peak_deliveries.load(), kMaxInFlight);
  // 64 firings of two webhooks give 128 rows, one for each webhook whether it was delivered or
  // refused.
  EXPECT_EQ(rows().size(), 128u);
  // Each place taken must be given back on every path; a leaked one would shrink the capacity for
  // later firings.
  EXPECT_EQ(webhook_batches_in_flight().load(), 0u);
  EXPECT_EQ(webhooks_in_flight().load(), 0u);
}

TEST_F(HookFiringTest, ACrashDuringACountLeavesTheOldCountersOrTheNew) {
  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::create_directories(counts_path().parent_path());
    test::spit(counts_path(), R"({"turn.completed": 41})");
    // Comes after the counts file is written, so that state kept from an earlier run cannot stand
    // in for the 41 on disk.
    reset_registry_for_test();
    hooks({hook(HookEvent::TurnCompleted, {.kind = HookAction::Kind::Count})});
  };
  sweep.operation = [&] { run_hooks(nullptr, HookEvent::TurnCompleted, Json::object()); };
  sweep.check = [&](const test::CrashPoint&) {
    // The file must still parse after the crash: a half-written or missing one fails here, before
    // the number is looked at.
    const auto counts = json::from_text<Counts>(test::slurp(counts_path()));
    ASSERT_TRUE(counts);
    const std::uint64_t n = counts->at("turn.completed");
    // 41 means the crash came before the new file took effect, 42 after it; any other value would
    // be a lost or doubled count.
    EXPECT_TRUE(n == 41 || n == 42) << n;
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 0u);
}

}  // namespace
}  // namespace zorv::hooks
