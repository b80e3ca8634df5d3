// The loopback code capture with real TCP clients: the request-line rules, the answer pages byte
// for byte, speculative browser connections, ports already taken, a newer attempt on the port,
// the time-outs, and curl following a provider's redirect as a browser would.
#include "account/oauth_loopback.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "platform/runtime.hpp"
#include "support/command_harness.hpp"
#include "support/fake_http.hpp"

namespace zorv::oauth_loopback {
namespace {

using namespace std::chrono_literals;

using zorv::test::loopback_connect;

// One send may take only part of the bytes, so the sent part is cut off and the rest is tried
// again. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
// would end the test process. Errors are not reported here; they show in the answer that the test
// reads next.
void loopback_send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A result of 0 means that the peer closed, and a negative one is an error; both end the loop and
// keep what has arrived. The call blocks until then, so it suits only servers that close after
// answering.
std::string loopback_read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends the request and reads the answer until the server closes.
std::string loopback_exchange(std::uint16_t port, std::string_view request) {
  const int fd = loopback_connect(port);
  // Returned as text so that the caller's comparison with the expected page fails and shows the
  // reason.
  if (fd < 0) return "(no connection)";
  loopback_send_all(fd, request);
  std::string out = loopback_read_to_end(fd);
  ::close(fd);
  return out;
}

// The four bytes skipped are the blank line that ends the headers. A response without it gives an
// empty body.
std::string loopback_body_of(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// The code, or the error's own text (a Client error's text without its display prefix).
std::string loopback_error_text(const std::expected<std::string, AppError>& r) {
  // The prefix keeps a successful code apart from an error whose text happens to be the same.
  if (r) return "(ok) " + *r;
  if (const auto* c = r.error().get<app_error::Client>()) return c->text;
  return r.error().message();
}

// Gives 0 both for success and for errors that are not of the Client kind, so a test that expects
// 400 or 500 also checks the kind.
std::uint16_t loopback_status_of(const std::expected<std::string, AppError>& r) {
  if (r) return 0;
  const auto* c = r.error().get<app_error::Client>();
  return c ? c->status : 0;
}

// ---------------------------------------------------------------------------------------------

TEST(LoopbackRequest, ParsesCodeAndStateByTheRules) {
  struct Case {
    std::string line;
    std::optional<std::string> code, state;
  };
  // Empty values are skipped, so "code=a&code=" keeps a, while of two filled values the later
  // wins. A pair is split at its first equals sign, which makes "code=a=b" yield "a=b", and a
  // second question mark ends the query, so "k?tail" yields k. Names must match in exact case. The
  // method and the path play no part.
  const Case cases[] = {
      {"GET /cb?code=a%2Fb+c&state=s1 HTTP/1.1", "a/b c", "s1"},
      {"POST /anything?state=s&code=x HTTP/1.1", "x", "s"},
      {"GET /cb?code=&state=s HTTP/1.1", std::nullopt, "s"},
      {"GET /cb?code=a&code=b HTTP/1.1", "b", std::nullopt},
      {"GET /cb?code=a&code= HTTP/1.1", "a", std::nullopt},
      {"GET /cb?code=a=b HTTP/1.1", "a=b", std::nullopt},
      {"GET /cb?code=x&state=k?tail HTTP/1.1", "x", "k"},
      {"GET /cb?state HTTP/1.1", std::nullopt, std::nullopt},
      {"GET /cb?State=s&CODE=c HTTP/1.1", std::nullopt, std::nullopt},
      {"GET /cb?%73tate=s HTTP/1.1", std::nullopt, std::nullopt},  // names are not decoded
      {"GET /cb HTTP/1.1", std::nullopt, std::nullopt},
      {"GET", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"GET    /cb?code=spaced\tHTTP/1.1", "spaced", std::nullopt},
      {"GET /?code=c HTTP/1.1\r\nX: /?state=s", "c", std::nullopt},  // first line only
  };
  for (const Case& c : cases) {
    // The line end is added here, so even the empty case reaches the parser as a finished request
    // line.
    const CallbackParams p = parse_callback_from_http_request(c.line + "\r\n");
    EXPECT_EQ(p.code, c.code) << c.line;
    EXPECT_EQ(p.state, c.state) << c.line;
  }
}

TEST(LoopbackRequest, DecodesPercentAndPlus) {
  // Decoding is a single pass: %2B becomes a plus that is not then turned into a space, unlike the
  // bare plus. Broken escapes such as "%zz" or "%4" stay as they are. A lone byte ff is not valid
  // UTF-8 and becomes the three-byte replacement character, while E2 82 AC is a valid sequence and
  // is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"abc%2B1+2", "abc+1 2"}, {"%41%6a", "Aj"},  {"%zz", "%zz"},      {"a%", "a%"},
      {"%4", "%4"},             {"%ff", "\xEF\xBF\xBD"}, {"%E2%82%AC", "\xE2\x82\xAC"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(urlencoding_decode(in), out) << in;
}

TEST(LoopbackPage, ResponseBytesAreExact) {
  // The dash in the heading takes three bytes in UTF-8, so Content-Length must count bytes; a
  // count of characters would be two short and cut the page.
  const std::string body =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Zorv</title>\n"
      "<style>body{font-family:system-ui;display:grid;place-items:center;min-height:100vh;"
      "margin:0;background:#0a0a0b;color:#f5f5f5}\n"
      ".card{text-align:center;padding:2rem}h1{font-size:1.25rem;font-weight:600}"
      "p{color:#a3a3a3;font-size:.9rem}</style></head>\n"
      "<body><div class=\"card\"><h1>Signed in — Zorv</h1><p>Done.</p></div>\n"
      "<script>setTimeout(function(){window.close()},800)</script></body></html>";
  EXPECT_EQ(capture_page("200 OK", "Signed in — Zorv", "Done."),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  const std::string refused = capture_page("400 Bad Request", "Sign-in refused", "No.");
  // Only the success page closes its own tab. The refused page carries no script and stays open.
  EXPECT_EQ(refused.find("<script>"), std::string::npos);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_NE(refused.find("Content-Length: " + std::to_string(loopback_body_of(refused).size()) + "\r\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------------------------

class LoopbackCapture : public ::testing::Test {
 protected:
  // Starts an attempt on the fixture's port and gives its key, which the redirect must bring back
  // as the state.
  std::expected<std::string, AppError> begin(std::optional<std::uint64_t> secs = 60) {
    return capture.begin(port, secs);
  }
  std::future<std::expected<std::string, AppError>> capture_async(
      const std::string& key, std::optional<std::uint64_t> secs = 60) {
    // The async policy forces a separate thread. A deferred call would not start until get(),
    // after the test had already sent its redirect. The key and the limit are copied because the
    // lambda may outlive the caller's variables.
    return std::async(std::launch::async, [this, key, secs] { return capture.capture(key, secs); });
  }
  // The query is inserted as given, so callers do their own percent encoding. The closing blank
  // line makes the request complete.
  static std::string redirect(std::string_view query) {
    return "GET /oauth/google-drive?" + std::string(query) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }

  // The order of these members matters. The task runtime points into the runtime and the capture
  // uses both, so they are built in this order and destroyed in reverse, the capture first.
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
  TaskRuntime task_rt{&rt.blocking(), &rt.timers(), rt.shutdown_token()};
  CodeCapture capture{task_rt};
  // Chosen once per test, so that repeated begin() calls meet on the same port.
  std::uint16_t port = zorv::test::free_loopback_port();
};

TEST_F(LoopbackCapture, RedirectWithTheStateGivesTheCodeAndTheClosingPage) {
  auto key = begin();
  ASSERT_TRUE(key) << key.error().message();
  // The key is 32 bytes written as 64 lower-case hex digits.
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto code = capture_async(*key);
  // The code is sent encoded, so the result also shows that the capture hands out the decoded
  // form: "a%2Fb+c" arrives as "a/b c".
  const std::string response = loopback_exchange(port, redirect("code=a%2Fb+c&state=" + *key));
  EXPECT_EQ(loopback_error_text(code.get()), "(ok) a/b c");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
  EXPECT_EQ(response, capture_page("200 OK", "Signed in to Zorv",
                                   "You can close this tab and return to the app."));
  // One attempt, one capture.
  EXPECT_EQ(loopback_error_text(capture.capture(*key, 1)), std::string(kAttemptGone));
  // A key that no begin() has given out ends in a Client error with status 500.
  EXPECT_EQ(loopback_status_of(capture.capture("unknown", 1)), 500);
}

TEST_F(LoopbackCapture, RedirectsWithoutTheRightStateOrCodeAreRefused) {
  struct Case {
    std::string query;  // {key} is the attempt key
    std::string title;
    std::string error;
  };
  // The state is judged before the code: a usable code with a missing, empty or wrong state is a
  // mismatch, and only the right state leads to the complaint about the code. The upper-case key
  // shows that the comparison is exact even though the key is hex. A provider's error parameter
  // gets no text of its own and counts as a missing code.
  const Case cases[] = {
      {"code=x", "Sign-in refused", std::string(kStateMismatch)},
      {"code=x&state=", "Sign-in refused", std::string(kStateMismatch)},
      {"code=x&state={KEY}", "Sign-in refused", std::string(kStateMismatch)},
      {"code=x&state=other", "Sign-in refused", std::string(kStateMismatch)},
      {"error=access_denied&state={key}", "Sign-in incomplete", std::string(kMissingCode)},
      {"code=&state={key}", "Sign-in incomplete", std::string(kMissingCode)},
  };
  for (const Case& c : cases) {
    // A refused redirect ends its attempt, so each case needs a new key, and the port must be free
    // again by then.
    auto key = begin();
    ASSERT_TRUE(key);
    std::string query = c.query;
    // The placeholder is five characters long, hence the 5. Queries without it are sent unchanged.
    if (auto at = query.find("{key}"); at != std::string::npos) query.replace(at, 5, *key);
    std::string upper = *key;
    // toupper is undefined for negative values, so the character goes through unsigned char first.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (auto at = query.find("{KEY}"); at != std::string::npos) query.replace(at, 5, upper);
    auto code = capture_async(*key);
    const std::string response = loopback_exchange(port, redirect(query));
    const auto got = code.get();
    EXPECT_EQ(loopback_error_text(got), c.error) << c.query;
    // The waiting capture gets the refusal too, with the same 400 as the browser, instead of
    // waiting on for a better redirect.
    EXPECT_EQ(loopback_status_of(got), 400) << c.query;
    EXPECT_TRUE(response.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.query;
    EXPECT_NE(response.find("<h1>" + c.title + "</h1>"), std::string::npos) << c.query;
    EXPECT_EQ(response.find("<script>"), std::string::npos) << c.query;
  }
}

TEST_F(LoopbackCapture, SpeculativeConnectionsEndNothing) {
  // Time-outs too long for a deadline mean no limit.
  constexpr std::uint64_t kLongest = std::numeric_limits<std::uint64_t>::max();
  // The largest 64-bit value would overflow if it were added to a clock reading. It is passed to
  // both begin() and capture(), since each has a limit of its own.
  auto key = begin(kLongest);
  ASSERT_TRUE(key);
  auto code = capture_async(*key, kLongest);
  // A connection that closes without a byte, and one that stays open and silent.
  ::close(loopback_connect(port));
  // Opened before the real connection and kept open, so a listener that served one connection to
  // its end before taking the next would hang here.
  const int idle = loopback_connect(port);
  ASSERT_GE(idle, 0);
  // The real redirect arrives in pieces: the first read holds part of the line.
  const int real = loopback_connect(port);
  ASSERT_GE(real, 0);
  const std::string request = redirect("code=c1&state=" + *key);
  // The first 20 bytes are "GET /oauth/google-dr", which end before the query. A listener that
  // judged the request after one read would find neither code nor state.
  loopback_send_all(real, request.substr(0, 20));
  // Gives the listener a chance to read the first piece alone. That is not certain, but the result
  // must be the same either way.
  std::this_thread::yield();
  loopback_send_all(real, request.substr(20));
  const std::string response = loopback_read_to_end(real);
  ::close(real);
  EXPECT_EQ(loopback_error_text(code.get()), "(ok) c1");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK")) << response;
  // The silent connection was closed with the listener, without a page.
  EXPECT_EQ(loopback_read_to_end(idle), "");
  ::close(idle);
}

TEST_F(LoopbackCapture, APortHeldElsewhereIsNamed) {
  // The listener lives to the end of the test, so the port is still taken when begin() tries it.
  auto held = oauth_loopback::Listener::bind(port);
  ASSERT_TRUE(held);
  auto key = begin();
  ASSERT_FALSE(key);
  EXPECT_EQ(loopback_status_of(key), 500);
  // The text is compared only up to the colon, because the system's own reason follows it and can
  // vary.
  EXPECT_TRUE(key.error().message().find(
                  "Could not listen on 127.0.0.1:" + std::to_string(port) +
                  " for OAuth callback (is another app using this port?): ") !=
              std::string::npos)
      << key.error().message();
}

TEST_F(LoopbackCapture, ASecondBeginOnThePortEndsTheFirstCapture) {
  auto first = begin();
  ASSERT_TRUE(first);
  auto first_code = capture_async(*first);
  // The capture has taken the attempt and waits on its channel.
  while (capture.awaiting_capture(*first)) std::this_thread::yield();
  // Succeeds only if the first attempt's listener has let go of the port by the time the new one
  // binds.
  auto second = begin();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(loopback_error_text(first_code.get()), std::string(kListenerStopped));
  // The first capture used up its attempt even though it ended without a code, so the key cannot
  // be tried again.
  EXPECT_EQ(loopback_error_text(capture.capture(*first, 1)), std::string(kAttemptGone));
  auto second_code = capture_async(*second);
  // The state comes before the code this time; their order in the query does not matter.
  loopback_exchange(port, redirect("state=" + *second + "&code=two"));
  EXPECT_EQ(loopback_error_text(second_code.get()), "(ok) two");
}

// Zero is a real limit and does not mean "no limit". The capture waits its own seconds plus 30, so
// the listener's time-out comes first and its message, which names the seconds, is the one
// returned.
TEST_F(LoopbackCapture, ZeroSecondsEndsTheListenerAtOnce) {
  auto key = begin(0);
  ASSERT_TRUE(key);
  const auto got = capture.capture(*key, 0);
  EXPECT_EQ(loopback_error_text(got), "Timed out waiting for Google sign-in (0s). Try again.");
  EXPECT_EQ(loopback_status_of(got), 408);
  // The port is free again.
  EXPECT_TRUE(oauth_loopback::Listener::bind(port));
}

TEST_F(LoopbackCapture, AFailingRandomSourceBindsNothing) {
  // A false result tells begin() that no random bytes could be had, and without them there is no
  // key.
  set_random_source_for_testing([](std::span<unsigned char>) { return false; });
  auto key = begin();
  // Put back before the first ASSERT, since a failed one leaves the test and the broken source
  // would stay in place for those that follow.
  set_random_source_for_testing({});
  ASSERT_FALSE(key);
  EXPECT_EQ(loopback_status_of(key), 500);
  EXPECT_EQ(key.error().message(),
            "request rejected (500): " + std::string(kCsprngUnavailable));
  EXPECT_TRUE(oauth_loopback::Listener::bind(port));
}

TEST_F(LoopbackCapture, CurlFollowingTheProvidersRedirectIsServed) {
  auto key = begin();
  ASSERT_TRUE(key);
  auto code = capture_async(*key);
  test::FakeHttpServer provider;
  // The provider answers curl's first request with a redirect to the loopback port. Its Location
  // carries the attempt key as the state and an encoded code.
  provider.push(test::FakeResponse::redirect(
      302, "http://127.0.0.1:" + std::to_string(port) + "/oauth/google-drive?state=" + *key +
               "&code=4%2F0Ab-x"));
  // -L makes curl follow the redirect. Its limit of 30 seconds is shorter than the capture's 60,
  // so a stuck curl ends first. The single quotes keep the shell from reading the URL.
  const std::string command = "curl -s -L --max-time 30 '" + provider.url("/authorize") + "'";
  std::string page;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) page.append(buf, n);
    ::pclose(p);
  }
  // The slash was sent as %2F and must arrive decoded.
  EXPECT_EQ(loopback_error_text(code.get()), "(ok) 4/0Ab-x");
  EXPECT_NE(page.find("<h1>Signed in to Zorv</h1>"), std::string::npos) << page;
}

TEST(LoopbackListener, ATaskDroppedUnrunStillEndsAndClosesItsChannel) {
  runtime::Timers timers;
  auto [tx, rx] = make_channel();
  std::shared_ptr<ListenerTask> task;
  {
    // Nothing tells this executor to run its work, so the listener's job is still waiting when the
    // block ends and is destroyed with the executor.
    test::ManualExecutor stopped_pool;
    // Port 0 lets the system pick a free one; the test never connects to it.
    auto listener = Listener::bind(0);
    ASSERT_TRUE(listener);
    // No time limit is given, so a time-out cannot be what ends the task.
    task = ListenerTask::start(
        TaskRuntime{&stopped_pool, &timers, CancelToken::never()}, std::move(*listener),
        [](std::string_view) { return Verdict{"", std::string("never")}; }, std::nullopt,
        AppError::config("timed out"), std::move(tx));
    EXPECT_FALSE(task->finished());
  }
  // Dropping the job must count as finishing. Otherwise the abort() below would have nothing to
  // end its wait.
  EXPECT_TRUE(task->finished());
  task->abort();  // returns at once
  // The zero wait shows that the channel is closed already. It closed without a value, so the
  // verdict function never ran.
  EXPECT_EQ(rx.wait(0s).kind, Receiver::Received::Kind::Closed);
  timers.shutdown();
}

// The listener's time-out and the capture's wait on a fake clock.
class LoopbackCaptureClock : public ::testing::Test {
 protected:
  // set_clock returns the clock that was in use, which the destructor puts back. This relies on
  // fake being declared before previous, because members are initialised in the order of their
  // declaration.
  LoopbackCaptureClock() : previous(set_clock(fake)) {}
  ~LoopbackCaptureClock() override { set_clock(previous); }

  // The time is moved before the waiters are told, so that a thread woken by it reads the new
  // time.
  void advance(std::chrono::seconds d) {
    fake->advance(d);
    clock_moved();
  }

  std::shared_ptr<FakeClock> fake = std::make_shared<FakeClock>(SystemTime(1'700'000'000s));
  std::shared_ptr<Clock> previous;
};

TEST_F(LoopbackCaptureClock, TheListenerTimesOutBeforeTheCaptureGivesUp) {
  // Declared outside the inner block, so that the capture and its listeners are gone before the
  // runtime is shut down.
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
  {
    CodeCapture capture{TaskRuntime{&rt.blocking(), &rt.timers(), rt.shutdown_token()}};
    const std::uint16_t port = zorv::test::free_loopback_port();

    // The listener's own time-out (with its seconds) comes first.
    auto key = capture.begin(port, 60);
    ASSERT_TRUE(key);
    auto got = std::async(std::launch::async, [&] { return capture.capture(*key, 60); });
    // These 100 ms are real time, while the fake clock stands still. They show that the capture is
    // waiting, and give its thread time to start before the clock is moved.
    EXPECT_EQ(got.wait_for(100ms), std::future_status::timeout);
    advance(60s);
    EXPECT_EQ(loopback_error_text(got.get()), "Timed out waiting for Google sign-in (60s). Try again.");

    // A capture whose own wait (its seconds plus 30) runs out first.
    auto longer = capture.begin(port, 1000);
    ASSERT_TRUE(longer);
    // This wait ends after 10 + 30 = 40 seconds on the fake clock, long before the listener's
    // 1000.
    auto waited = std::async(std::launch::async, [&] { return capture.capture(*longer, 10); });
    EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
    // One second short of the 40, so the capture must still be waiting.
    advance(39s);
    EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
    advance(1s);
    const auto out = waited.get();
    // The listener has 960 seconds left at this point, so the text is the capture's own and not
    // the one that names the seconds.
    EXPECT_EQ(loopback_error_text(out), std::string(kCaptureTimedOut));
    EXPECT_EQ(loopback_status_of(out), 408);
  }
  rt.shutdown();
}

}  // namespace
}  // namespace zorv::oauth_loopback
