/*
 * Runs the HTTP client against scripted servers on loopback and compares what the caller gets with
 * what the server recorded. A test queues its responses first, in the order the requests will take
 * them, then calls send, which returns once the headers are in and leaves the body to be pulled in
 * chunks, or fetch, which returns the body as well. A piece or header stall of kForever plays a
 * server that goes silent, so only a time-out, a deadline or a cancellation can end such a wait.
 * The later tests repeat the redirect and host name rules over TLS with a certificate made for the
 * test.
 */
#include "net/http.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "net/url.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"

namespace zorv::http {
namespace {

using namespace std::chrono_literals;
using test::BlackholeListener;
using test::BodyPiece;
using test::FakeHttpServer;
using test::FakeResponse;
using test::kForever;
using test::RecordedRequest;
using Clock = std::chrono::steady_clock;

std::string url_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Pulls the body to its end; the error if the body failed.
struct Drained {
  std::vector<std::string> chunks;
  // Empty when the body reached its end. After a failure, chunks still holds what arrived before
  // it, so a test can check both.
  std::optional<HttpError> error;
  std::string joined() const {
    std::string s;
    for (const auto& c : chunks) s += c;
    return s;
  }
};

// The wait bounds each chunk, not the whole body. A wait that runs out becomes an error of kind
// Other, so a test that expects Timeout, Cancelled or Protocol cannot pass just because this
// helper gave up; it needs the client itself to report the failure.
Drained drain(Response& r, std::chrono::milliseconds per_wait = 5s) {
  Drained d;
  for (;;) {
    auto c = r.next_chunk(per_wait);
    if (!c) {
      d.error = c.error();
      return d;
    }
    if (c->kind == BodyChunk::Kind::End) return d;
    if (c->kind == BodyChunk::Kind::Timeout) {
      d.error = HttpError{HttpErrorKind::Other, "test: no data within the wait"};
      return d;
    }
    d.chunks.push_back(std::move(c->data));
  }
}

class HttpTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the queue of responses and the list
  // of recorded requests start out empty every time.
  FakeHttpServer srv;
};

TEST_F(HttpTest, SendsMethodHeadersAndBodyAndAnswersAnyStatus) {
  ClientOptions o;
  // X-Mode is set here and again in the request, so the server shows which of the two wins.
  // User-Agent is set only here and has to come through unchanged.
  o.default_headers = {{"User-Agent", "zorv-test"}, {"X-Mode", "default"}};
  Client c(o);
  FakeResponse answer = FakeResponse::text(404, "nope");
  answer.headers.emplace_back("X-Reply", "yes");
  srv.push(answer);

  Request req;
  req.method = "PUT";
  req.url = srv.url("/items/7?x=1");
  req.headers = {{"X-Mode", "request"}, {"Content-Type", "application/json"}};
  req.body = R"({"a":1})";
  auto r = c.fetch(req);
  ASSERT_TRUE(r) << r.error().text;
  // A 404 is still a successful fetch: the result's error side is for exchanges that failed, not
  // for statuses the caller may not like.
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "nope");
  // The response carried "X-Reply"; asking for it in lower case checks that the lookup ignores
  // case.
  EXPECT_EQ(r->header("x-reply"), "yes");

  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/items/7?x=1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("User-Agent"), "zorv-test");
  EXPECT_EQ(seen[0].header("X-Mode"), "request");  // the request's header replaces the default
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // libcurl can add "Expect: 100-continue" by itself and then hold the body back while it waits
  // for the server's go-ahead.
  EXPECT_FALSE(seen[0].has_header("Expect"));
}

TEST_F(HttpTest, PostWithoutContentTypeIsNotLabelledAsForm) {
  Client c;
  srv.push(FakeResponse::text(200, ""));
  Request req;
  req.method = "POST";
  req.url = srv.url("/raw");
  // libcurl labels a plain POST body application/x-www-form-urlencoded unless told otherwise. A
  // body that looks like a form field makes the point: with no type given by the caller, none may
  // be sent.
  req.body = "a=b";
  ASSERT_TRUE(c.fetch(req));
  EXPECT_FALSE(srv.requests().at(0).has_header("Content-Type"));
}

TEST_F(HttpTest, HeadersArriveBeforeTheBody) {
  Client c;
  FakeResponse stalled;
  stalled.headers.emplace_back("X-Early", "1");
  // The second piece never comes, so send can return here only if it does not wait for the end of
  // the body.
  stalled.body = {{"first", 0ms}, {"never", kForever}};
  srv.push(stalled);

  auto r = c.send(get(srv.url("/s")));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->header("X-Early"), "1");
  auto first = r->next_chunk(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, BodyChunk::Kind::Data);
  EXPECT_EQ(first->data, "first");
  // A wait that runs out is a value of kind Timeout, not an error, and the response can be read
  // again after it. Only the cancel below turns the next read into a failure.
  auto idle = r->next_chunk(100ms);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->kind, BodyChunk::Kind::Timeout);

  r->cancel();
  auto after = r->next_chunk(5s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, HttpErrorKind::Cancelled);
}

TEST_F(HttpTest, TimeOutsNameWhatTimedOut) {
  BlackholeListener blackhole;
  FakeResponse no_headers;
  no_headers.stall_before_headers = kForever;
  // One response is enough for two cases: the connect case goes to the blackhole's port and never
  // takes anything from this server's queue.
  srv.push(no_headers);

  struct Case {
    const char* name;
    std::string url;
    ClientOptions opts;
  };
  // The two cases hit different phases. The first may take 300 ms to connect but 10 s in all; the
  // second connects at once and then runs into a 300 ms limit on the whole exchange.
  ClientOptions connect_limit;
  connect_limit.connect_timeout = 300ms;
  connect_limit.total_timeout = 10s;  // only a bound should the kernel ever accept the connection
  ClientOptions total_limit;
  total_limit.total_timeout = 300ms;
  const Case cases[] = {
      {"connect", url_of(blackhole.port()), connect_limit},
      {"header wait", srv.url("/stall"), total_limit},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(k.opts);
    auto t0 = Clock::now();
    auto r = c.send(get(k.url));
    auto took = Clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout) << r.error().text;
    EXPECT_NE(r.error().text.find("timed out"), std::string::npos) << r.error().text;
    EXPECT_NE(r.error().text.find("after "), std::string::npos) << r.error().text;
    // The lower bound sits 50 ms under the 300 ms limits to leave room for timer rounding, and
    // shows that the client really waited. The upper bound of 5 s is below the connect case's 10 s
    // total, so passing it means that the connect limit ended the wait.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(to_app_error(r.error()).kind(), std::string("network"));
  }
}

TEST_F(HttpTest, TotalTimeOutCoversAStalledBody) {
  FakeResponse r;
  r.body = {{"partial", 0ms}, {"rest", kForever}};
  srv.push(r);
  ClientOptions o;
  // The limit keeps running after send has returned. At 400 ms it fires well inside drain's 5 s
  // wait, so the failure comes from the client as a Timeout error and not from the helper as
  // Other.
  o.total_timeout = 400ms;
  Client c(o);
  auto resp = c.send(get(srv.url("/body")));
  ASSERT_TRUE(resp) << resp.error().text;
  auto d = drain(*resp);
  EXPECT_EQ(d.joined(), "partial");
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->kind, HttpErrorKind::Timeout) << d.error->text;
}

TEST_F(HttpTest, RequestTimeOutReplacesTheClients) {
  FakeResponse slow;
  slow.stall_before_headers = kForever;
  srv.push(slow);
  ClientOptions o;
  // With 60 s on the client and 200 ms on the request, an end within 5 s can only come from the
  // request's own value.
  o.total_timeout = 60s;
  Client c(o);
  Request req = get(srv.url("/slow"));
  req.timeout = 200ms;
  auto t0 = Clock::now();
  auto r = c.send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout);
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST_F(HttpTest, RefusedConnectionIsAConnectError) {
  Client c;
  const auto closed_port = test::closed_loopback_port();
  auto r = c.send(get(url_of(closed_port.port())));
  ASSERT_FALSE(r);
  // A closed port answers at once, so this must be told apart from a time-out by its kind, and the
  // text must still say that the connection was refused.
  EXPECT_EQ(r.error().kind, HttpErrorKind::Connect) << r.error().text;
  EXPECT_NE(r.error().text.find("refused"), std::string::npos) << r.error().text;
}

TEST_F(HttpTest, CancellationEndsAWaitPromptly) {
  BlackholeListener blackhole;
  FakeResponse no_headers;
  no_headers.stall_before_headers = kForever;
  // Only the second case takes this response; the first never gets as far as this server.
  srv.push(no_headers);
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {{"while connecting", url_of(blackhole.port())}, {"while waiting for headers", srv.url("/")}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    CancelSource source;
    // The pause lets send get into its wait before the cancel arrives. The future returned by
    // std::async blocks in its destructor until the task is done, and it is declared after source,
    // so the task cannot outlive the source it refers to, even when an ASSERT leaves the test
    // early.
    auto canceller = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(150ms);
      source.cancel();
      return Clock::now();
    });
    auto r = c.send(get(k.url), source.token());
    auto returned = Clock::now();
    auto cancelled_at = canceller.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Cancelled) << r.error().text;
    // The cancel time is read after cancel() has returned, so send may already be back by then and
    // the difference may be slightly negative. That is why only an upper bound is checked.
    EXPECT_LT(returned - cancelled_at, 1s);
  }
}

// A client-wide token (a background task's shutdown) ends requests whose callers pass none,
// before the headers and in the middle of a body alike.
TEST_F(HttpTest, ClientTokenEndsItsRequestsAndTheirBodies) {
  FakeResponse no_headers;
  no_headers.stall_before_headers = kForever;
  srv.push(no_headers);
  FakeResponse stalled_body;
  stalled_body.body = {{"partial", 0ms}, {"rest", kForever}};
  srv.push(stalled_body);
  // The source is taken by reference. Each block below declares its source before the future, and
  // the future's destructor waits for the task, so the reference stays valid on every way out.
  const auto cancel_soon = [](CancelSource& source) {
    return std::async(std::launch::async, [&source] {
      std::this_thread::sleep_for(150ms);
      source.cancel();
      return Clock::now();
    });
  };
  {
    CancelSource source;
    ClientOptions o;
    o.cancel = source.token();
    Client c(o);
    auto canceller = cancel_soon(source);
    auto r = c.send(get(srv.url("/headers")));
    const auto returned = Clock::now();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Cancelled) << r.error().text;
    EXPECT_LT(returned - canceller.get(), 1s);
  }
  {
    CancelSource source;
    ClientOptions o;
    o.cancel = source.token();
    Client c(o);
    auto resp = c.send(get(srv.url("/body")));
    ASSERT_TRUE(resp) << resp.error().text;
    // Started only after the headers are in, so that the cancel falls into the body wait. Started
    // before send, it could end the request early and repeat the block above.
    auto canceller = cancel_soon(source);
    auto d = drain(*resp);
    const auto returned = Clock::now();
    EXPECT_EQ(d.joined(), "partial");
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->kind, HttpErrorKind::Cancelled) << d.error->text;
    EXPECT_LT(returned - canceller.get(), 1s);
  }
}

TEST_F(HttpTest, CancelledTokenAndPassedDeadlineStopBeforeSending) {
  Client c;
  CancelSource cancelled;
  cancelled.cancel();
  // Nothing is queued on the server. A request that did go out would be answered with the server's
  // 500 for a missing script, and send would then succeed and fail the assertion below.
  auto r1 = c.send(get(srv.url("/a")), cancelled.token());
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().kind, HttpErrorKind::Cancelled);

  // A deadline 1 ms in the past has already run out when send looks at the token. It counts as
  // Timeout, while the token cancelled by hand above counts as Cancelled.
  CancelSource late(CancelToken{}, clock().now_mono() - 1ms);
  auto r2 = c.send(get(srv.url("/b")), late.token());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind, HttpErrorKind::Timeout);
}

TEST_F(HttpTest, DeadlineEndsTheBodyWait) {
  FakeResponse r;
  r.body = {{"x", 0ms}, {"y", kForever}};
  srv.push(r);
  Client c;
  // The time limit belongs to the token here, not to the client. It is far below the 10 s given to
  // drain, so the pending chunk wait has to end with an error of kind Timeout although the caller
  // was willing to wait longer.
  auto source = CancelSource::with_timeout(CancelToken{}, 300ms);
  auto resp = c.send(get(srv.url("/")), source.token());
  ASSERT_TRUE(resp) << resp.error().text;
  auto d = drain(*resp, 10s);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->kind, HttpErrorKind::Timeout) << d.error->text;
}

TEST_F(HttpTest, RedirectsFollowedOrNot) {
  for (bool follow : {true, false}) {
    SCOPED_TRACE(follow ? "follow" : "do not follow");
    // Each pass needs its own server: when the redirect is not followed, the second response stays
    // in the queue and would answer the next pass.
    FakeHttpServer s;
    s.push(FakeResponse::redirect(302, "/b"));
    s.push(FakeResponse::text(200, "landed"));
    ClientOptions o;
    o.follow_redirects = follow;
    Client c(o);
    auto r = c.fetch(get(s.url("/a")));
    ASSERT_TRUE(r) << r.error().text;
    if (follow) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "landed");
      EXPECT_EQ(r->url, s.url("/b"));
      // The headers belong to the last answer only. The Location of the 302 on the way must not
      // show up among those of the 200.
      EXPECT_EQ(r->header("Location"), std::nullopt);
      EXPECT_EQ(s.requests().size(), 2u);
    } else {
      EXPECT_EQ(r->status, 302);
      EXPECT_EQ(r->header("Location"), "/b");
      EXPECT_EQ(s.requests().size(), 1u);
    }
  }
}

TEST_F(HttpTest, SameOriginOnlyClientsStopAtARedirectToAnotherOrigin) {
  FakeHttpServer other;
  other.set_fallback([](const RecordedRequest&) { return FakeResponse::text(200, "elsewhere"); });
  srv.push(FakeResponse::redirect(302, "/moved"));  // same origin: followed
  // A 307 keeps the method and the body, so following it would post the same request, with its
  // x-api-key header, to the other server.
  srv.push(FakeResponse::redirect(307, other.url("/steal")));
  ClientOptions o;
  o.cross_origin_redirects = false;
  Client c(o);
  Request post;
  post.method = "POST";
  post.url = srv.url("/start");
  post.headers = {{"x-api-key", "secret"}};
  post.body = "{}";
  auto r = c.fetch(post);
  ASSERT_TRUE(r) << r.error().text;
  // The hop that was not taken is no error: the 307 itself is the answer, and its Location tells
  // the caller where it pointed.
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(r->header("Location"), other.url("/steal"));
  ASSERT_EQ(srv.requests().size(), 2u);
  EXPECT_EQ(srv.requests()[1].path, "/moved");
  EXPECT_TRUE(other.requests().empty()) << "nothing, the key included, reaches the other host";

  // The client stays usable, and a default client still follows across origins.
  srv.push(FakeResponse::text(200, "again"));
  EXPECT_EQ(c.fetch(get(srv.url("/x")))->body, "again");
  srv.push(FakeResponse::redirect(307, other.url("/ok")));
  EXPECT_EQ(Client().fetch(get(srv.url("/y")))->body, "elsewhere");
}

TEST_F(HttpTest, HostOverrideKeepsTheHostName) {
  ClientOptions o;
  // The name is under .test, a domain reserved for testing, so the request reaches this server
  // only through the override. The override changes where the connection goes, while the Host
  // header keeps the name and port of the URL.
  o.host_overrides = {{"api.example.test", srv.port(), "127.0.0.1"}};
  Client c(o);
  srv.push(FakeResponse::text(200, "ok"));
  auto url = "http://api.example.test:" + std::to_string(srv.port()) + "/v1";
  auto r = c.fetch(get(url));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(srv.requests().at(0).header("Host"), "api.example.test:" + std::to_string(srv.port()));
}

TEST_F(HttpTest, StreamedBodyKeepsEveryByteAcrossSplitCharacters) {
  // "é" is C3 A9 and "€" is E2 82 AC: both are cut between two writes, as are CRLF pairs.
  const std::vector<std::string> pieces = {
      ": keep-alive\r\n\r\n", "data: caf\xC3", "\xA9\r", "\ndata: 5 \xE2\x82", "\xAC\r\n\r\n", "data: [DONE]\n\n"};
  FakeResponse r;
  r.content_type = "text/event-stream";
  // The 30 ms goes before each piece, so the pieces tend to reach the client as separate reads and
  // not as one.
  for (const auto& p : pieces) r.body.push_back({p, 30ms});
  srv.push(r);

  Client c;
  auto resp = c.send(get(srv.url("/events")));
  ASSERT_TRUE(resp) << resp.error().text;
  EXPECT_EQ(resp->header("Content-Type"), "text/event-stream");
  auto d = drain(*resp);
  ASSERT_FALSE(d.error) << d.error->text;
  std::string want;
  for (const auto& p : pieces) want += p;
  // Chunks are raw bytes that may end inside a character, so only the joined text can be compared.
  // A client that decoded or repaired each chunk would damage the split characters here.
  EXPECT_EQ(d.joined(), want);
  // The pauses keep the pieces apart, so the caller really did reassemble split characters.
  EXPECT_GE(d.chunks.size(), 3u);
}

TEST_F(HttpTest, ConnectionDroppedMidBodyIsAnError) {
  // The two framings notice a cut in different ways: a chunked body lacks its closing chunk, and
  // one with a content length has fewer bytes than announced. Both must end in a Protocol error,
  // after the bytes that did arrive have been handed over.
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    FakeResponse r;
    r.chunked = chunked;
    r.body = {{"half of it", 0ms}};
    r.close_mid_body = true;
    srv.push(r);
    Client c;
    auto resp = c.send(get(srv.url("/cut")));
    ASSERT_TRUE(resp) << resp.error().text;
    auto d = drain(*resp);
    EXPECT_EQ(d.joined(), "half of it");
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->kind, HttpErrorKind::Protocol) << d.error->text;
  }
}

TEST_F(HttpTest, LargeBodyReadSlowlyArrivesWhole) {
  // More than the client buffers before pausing the transfer, so pause and resume both run.
  std::string big(3 << 20, '\0');
  // The i / 7 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 and byte 256 is
  // 36. Neighbouring 256 KiB pieces also begin differently, the first with 0 and the second with
  // 73, so a lost, doubled or swapped piece changes the result.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  FakeResponse r;
  for (size_t off = 0; off < big.size(); off += 256 << 10) r.body.push_back({big.substr(off, 256 << 10), 0ms});
  srv.push(r);
  Client c;
  auto resp = c.send(get(srv.url("/big")));
  ASSERT_TRUE(resp) << resp.error().text;
  // Nobody reads during this time, so the transfer runs ahead and fills the client's buffer before
  // drain begins to empty it.
  std::this_thread::sleep_for(300ms);
  auto d = drain(*resp);
  ASSERT_FALSE(d.error) << d.error->text;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 3 MiB, as
  // EXPECT_EQ would.
  EXPECT_TRUE(d.joined() == big);
}

TEST_F(HttpTest, FetchRefusesABodyOverTheLimit) {
  srv.push(FakeResponse::text(200, std::string(100, 'x')));
  Client c;
  // The body has 100 bytes and the limit is 10. The caller gets an error and no shortened body
  // that could pass for the whole.
  auto r = c.fetch(get(srv.url("/")), CancelToken::never(), 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::TooLarge);
}

TEST_F(HttpTest, ReadIntoBytesReplacesTheBufferWithTheWholeBody) {
  // Over the client's pause threshold, so the body arrives in several pieces.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  struct Case {
    const char* name;
    bool chunked;
    // Without a value the read has no upper bound.
    std::optional<std::size_t> cap;
    bool cut;
    std::optional<HttpErrorKind> error;
  };
  // The cap is inclusive: a body of 3145728 bytes passes with a cap of 3145728 and fails with
  // 3145727. The chunked case announces no length up front, so there the excess can only be
  // noticed while reading.
  const Case cases[] = {
      {"length exactly at the cap", false, big.size(), false, std::nullopt},
      {"chunked, no cap", true, std::nullopt, false, std::nullopt},
      {"one byte over the cap", false, big.size() - 1, false, HttpErrorKind::TooLarge},
      {"chunked over the cap", true, big.size() - 1, false, HttpErrorKind::TooLarge},
      {"dropped mid-body", true, big.size(), true, HttpErrorKind::Protocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResponse r;
    r.chunked = c.chunked;
    r.close_mid_body = c.cut;
    // The cut case sends half, 1572864 bytes or six pieces of 256 KiB, and then drops the
    // connection. Its cap is the full size, so the cap cannot be what fails.
    const std::size_t sent = c.cut ? big.size() / 2 : big.size();
    for (size_t off = 0; off < sent; off += 256 << 10)
      r.body.push_back({big.substr(off, std::min<size_t>(256 << 10, sent - off)), 0ms});
    srv.push(r);
    Client client;
    auto resp = client.send(get(srv.url("/bytes")));
    ASSERT_TRUE(resp) << resp.error().text;
    // The old content must be gone afterwards. An implementation that appended would leave "old"
    // in front and fail the comparison.
    std::vector<std::uint8_t> out = {'o', 'l', 'd'};
    auto read = resp->read_all_into(out, c.cap);
    if (c.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, *c.error) << read.error().text;
      // After a cut, the buffer holds exactly the bytes that arrived. What it holds after TooLarge
      // is left open, so callers should not build on it.
      if (c.cut) {
        EXPECT_TRUE(std::string(out.begin(), out.end()) == big.substr(0, sent));
      }
      continue;
    }
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_TRUE(std::string(out.begin(), out.end()) == big);
  }
}

TEST_F(HttpTest, MultipartPartsArriveAsSent) {
  srv.push(FakeResponse::text(200, "stored"));
  Client c;
  Request req;
  req.method = "POST";
  req.url = srv.url("/upload");
  // The explicit length is needed because the data holds a zero byte, where a plain C string would
  // end. Written out there are 15 bytes; the 16th is the literal's own closing zero, so the part
  // also ends in one. The dashes and CRLF look like pieces of a multipart boundary.
  const std::string binary("\x89PNG\r\n\x1a\n\0\xff--x\r\n", 16);
  req.form = {{"image", binary, "pic.png", "image/png"}, {"prompt", "a red fox, \"quoted\"\r\nline two", {}, {}}};
  auto r = c.fetch(req);
  ASSERT_TRUE(r) << r.error().text;
  auto seen = srv.requests().at(0);
  // rfind with position 0 can match only at the very start, so this is a prefix test; the boundary
  // after it is not fixed.
  EXPECT_EQ(seen.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u) << seen.header("Content-Type");
  ASSERT_EQ(seen.parts.size(), 2u);
  EXPECT_EQ(seen.parts[0].name, "image");
  EXPECT_EQ(seen.parts[0].filename, "pic.png");
  EXPECT_EQ(seen.parts[0].content_type, "image/png");
  EXPECT_TRUE(seen.parts[0].content == binary);
  EXPECT_EQ(seen.parts[1].name, "prompt");
  EXPECT_EQ(seen.parts[1].filename, "");
  EXPECT_EQ(seen.parts[1].content, "a red fox, \"quoted\"\r\nline two");
}

TEST_F(HttpTest, OneClientServesConcurrentCallers) {
  srv.set_fallback([](const test::RecordedRequest& q) {
    FakeResponse r;
    // The 50 ms pause makes the six transfers overlap, and each body names its own path, so an
    // answer handed to the wrong caller would show.
    r.body = {{"for " + q.path, 50ms}};
    return r;
  });
  Client c;
  constexpr int kCallers = 6;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kCallers; ++i) {
    results.push_back(std::async(std::launch::async, [&c, this, i] {
      auto r = c.fetch(get(srv.url("/n" + std::to_string(i))));
      return r ? r->body : "error: " + r.error().text;
    }));
  }
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(results[i].get(), "for /n" + std::to_string(i));
}

TEST_F(HttpTest, SequentialRequestsReuseTheConnection) {
  Client c;
  for (int i = 0; i < 3; ++i) {
    srv.push(FakeResponse::text(200, "ok"));
    ASSERT_TRUE(c.fetch(get(srv.url("/r"))));
  }
  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The remote port is the client's end of the connection as the server saw it. The same port on
  // consecutive requests means that the same connection was used.
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);
}

// A request that must not run twice never rides a pooled connection, which may have died: a
// connection cut before its answer fails it once, and libcurl does not send it again.
// Idempotent requests keep the pool.
TEST_F(HttpTest, ARequestThatIsNotIdempotentIsSentOnceOverANewConnection) {
  Client c;
  FakeResponse cut;
  cut.cut_connection = true;
  for (const char* method : {"POST", "PATCH"}) {
    SCOPED_TRACE(method);
    // The server's list grows over both methods, so positions are counted from here. The POST pass
    // adds four requests, 0 to 3, and the PATCH pass then starts with before at 4.
    const std::size_t before = srv.requests().size();
    srv.push(FakeResponse::text(200, "ok"));
    ASSERT_TRUE(c.fetch(get(srv.url("/warm"))));  // leaves a connection in the pool
    srv.push(FakeResponse::text(200, "ok"));
    Request once;
    once.method = method;
    once.url = srv.url("/once");
    once.body = "x";
    ASSERT_TRUE(c.fetch(once));
    srv.push(cut);
    auto r = c.fetch(once);  // sent again, it would be answered 500 "no scripted response"
    ASSERT_FALSE(r) << r->status;
    const auto seen = srv.requests();
    // Three requests since the start of this pass: the warm-up, the one that was answered and the
    // one that was cut. A second try after the cut would make it four.
    ASSERT_EQ(seen.size(), before + 3);
    // The warm-up had left a connection free to use, so a different port shows that the client
    // passed it over. The next line checks the same against the connection of the first answered
    // request.
    EXPECT_NE(seen[before + 1].remote_port, seen[before].remote_port);
    EXPECT_NE(seen[before + 2].remote_port, seen[before + 1].remote_port);
    // Shows that the failure did not harm the client, and leaves a connection that the GET after
    // the loop can pick up.
    srv.push(FakeResponse::text(200, "ok"));
    ASSERT_TRUE(c.fetch(get(srv.url("/after"))));
  }
  // A GET takes the connection the previous one left.
  srv.push(FakeResponse::text(200, "ok"));
  ASSERT_TRUE(c.fetch(get(srv.url("/again"))));
  const auto seen = srv.requests();
  EXPECT_EQ(seen[seen.size() - 1].remote_port, seen[seen.size() - 2].remote_port);
}

TEST_F(HttpTest, HeaderWithLineBreakIsRefusedBeforeSending) {
  Client c;
  Request req = get(srv.url("/"));
  // Written out as it stands, this value would end its own line and begin a second header,
  // X-Injected. The request has to fail before anything is sent, which the empty request list
  // confirms.
  req.headers = {{"X-Note", "a\r\nX-Injected: 1"}};
  auto r = c.send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Other);
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(HttpTest, SensitiveValuesNeverReachTheLog) {
  // Set up before the client exists, and at the lowest level, so that it catches everything the
  // client logs from its construction on.
  test::LogCapture captured("zorv_lib::http", spdlog::level::trace);

  ClientOptions o;
  o.default_headers = {{"X-Api-Key", "secret-default-1"}, {"X-Visible", "plain-value"}};
  Client c(o);
  srv.push(FakeResponse::text(200, "ok"));
  Request req = get(srv.url("/v1?key=secret-query-2&x=1"));
  req.url.replace(0, 7, "http://user:secret-userinfo-3@");
  // Authorization and Cookie have to be recognised by name. X-Custom means nothing by its name, so
  // the third value, true, marks it as sensitive.
  req.headers = {{"Authorization", "Bearer secret-bearer-4"},
                 {"Cookie", "sid=secret-cookie-5"},
                 {"X-Custom", "secret-marked-6", true}};
  auto r = c.fetch(req);

  ASSERT_TRUE(r) << r.error().text;
  // The secrets did travel: they just were not logged.
  EXPECT_EQ(srv.requests().at(0).header("Authorization"), "Bearer secret-bearer-4");
  const std::string text = captured.text();
  // Proves that headers were logged at all; with an empty log the search for secrets would pass
  // without testing anything. Every secret in this test contains the word "secret", so one search
  // covers them all.
  EXPECT_NE(text.find("plain-value"), std::string::npos) << text;
  EXPECT_NE(text.find("Authorization: [redacted]"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST(Https, VerifiesTheUrlsHostNameAlsoThroughAnOverride) {
  auto cert = test::make_test_certificate({"api.example.test"});
  FakeHttpServer tls_srv(cert);
  tls_srv.set_fallback([](const test::RecordedRequest&) { return FakeResponse::text(200, "secure"); });
  // The process id keeps test runs that happen at the same time from writing to each other's file.
  auto ca = std::filesystem::temp_directory_path() / ("zorv-http-ca-" + std::to_string(::getpid()) + ".pem");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a client reads it.
  std::ofstream(ca) << cert.cert_pem;
  const auto port = tls_srv.port();
  const auto at = [&](const char* host) { return "https://" + std::string(host) + ":" + std::to_string(port) + "/"; };

  struct Case {
    const char* name;
    std::string url;
    bool trust;
    std::optional<HttpErrorKind> error;
  };
  const Case cases[] = {
      {"name in the certificate, reached through the override", at("api.example.test"), true, std::nullopt},
      {"address in the certificate", at("127.0.0.1"), true, std::nullopt},
      {"name not in the certificate", at("other.example.test"), true, HttpErrorKind::Tls},
      {"authority not trusted", at("api.example.test"), false, HttpErrorKind::Tls},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ClientOptions o;
    // Both names lead to the same address and port, so the connection itself works in every case
    // and the difference lies in the certificate check. The URL's name is what gets checked, not
    // the address the override put in its place.
    o.host_overrides = {{"api.example.test", port, "127.0.0.1"}, {"other.example.test", port, "127.0.0.1"}};
    if (k.trust) o.ca_file = ca.string();
    Client c(o);
    auto r = c.fetch(get(k.url));
    if (k.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *k.error) << r.error().text;
    } else {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->body, "secure");
    }
  }
  std::filesystem::remove(ca);
}

TEST(RedirectRule, NeverDownToHttpAndWithinTheOriginWhereAsked) {
  struct Case {
    const char* from;
    const char* to;
    bool any_origin;
    bool same_origin;
  };
  // The second row counts as the same origin because letter case and the default port 443 make no
  // difference. Going from http to https is allowed but leaves the origin. Going from https to
  // http is refused in both scopes, on the same port too, and so is a target that is not http or
  // https.
  const Case cases[] = {
      {"https://a.test/x", "https://a.test/y?q", true, true},
      {"https://a.test/x", "https://A.TEST:443/y", true, true},
      {"https://a.test/x", "https://a.test:8443/y", true, false},
      {"https://a.test/x", "https://b.test/y", true, false},
      {"https://a.test/x", "http://a.test/y", false, false},
      {"https://a.test:8443/x", "http://a.test:8443/y", false, false},
      {"http://a.test/x", "https://a.test/y", true, false},
      {"http://a.test/x", "http://a.test:81/y", true, false},
      {"http://a.test/x", "ws://a.test/y", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    const auto from = url::parse(c.from);
    const auto to = url::parse(c.to);
    ASSERT_TRUE(from && to);
    EXPECT_EQ(redirect_permitted(*from, *to, RedirectScope::AnyOrigin), c.any_origin);
    EXPECT_EQ(redirect_permitted(*from, *to, RedirectScope::SameOrigin), c.same_origin);
  }
}

// The client's own following keeps the rule: a redirect from https to http is never followed,
// one to another port only by a client that may leave the origin; the 3xx is then the answer.
TEST(Https, RedirectsFollowTheRedirectRule) {
  const auto cert = test::make_test_certificate({"localhost"});
  // Both TLS servers use one certificate, so they differ only in their port. A refused hop between
  // them is then a matter of origin and not of trust.
  FakeHttpServer start(cert);
  FakeHttpServer other_port(cert);
  FakeHttpServer plain;
  other_port.set_fallback([](const RecordedRequest&) { return FakeResponse::text(200, "other port"); });
  plain.set_fallback([](const RecordedRequest&) { return FakeResponse::text(200, "in clear"); });
  auto ca = std::filesystem::temp_directory_path() /
            ("zorv-http-redirect-ca-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(ca) << cert.cert_pem;

  struct Case {
    const char* name;
    std::string location;
    bool cross_origin;
    int status;        // of the answer
    std::string body;  // of a followed redirect
  };
  const Case cases[] = {
      {"https to http, any origin", plain.url("/x"), true, 307, ""},
      {"https to http, same origin", plain.url("/x"), false, 307, ""},
      {"another port, any origin", other_port.url("/x"), true, 200, "other port"},
      {"another port, same origin", other_port.url("/x"), false, 307, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This server stays up for all cases and its list keeps growing, so each case looks at the
    // difference: 1 when the redirect was followed, 0 when it was not.
    const std::size_t other_before = other_port.requests().size();
    start.push(FakeResponse::redirect(307, c.location));
    ClientOptions o;
    o.cross_origin_redirects = c.cross_origin;
    o.ca_file = ca.string();
    Request post;
    post.method = "POST";
    post.url = start.url("/start");
    post.body = "the user's text";
    auto r = Client(o).fetch(post);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, c.status);
    if (c.status == 307) EXPECT_EQ(r->header("Location"), c.location);
    else EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(other_port.requests().size() - other_before, c.status == 307 ? 0u : 1u);
  }
  // Checked once after the loop, which covers all cases: the POST body would have been readable on
  // the wire had a single one of them followed the redirect to http.
  EXPECT_TRUE(plain.requests().empty()) << "nothing goes out in clear";
  std::filesystem::remove(ca);
}

TEST(HttpErrorText, KindNamesAndNetworkMapping) {
  EXPECT_STREQ(http_error_kind_name(HttpErrorKind::TooLarge), "too_large");
  // A time-out becomes a Network error, and its text is passed on unchanged, so the detail of what
  // timed out is kept.
  auto e = to_app_error({HttpErrorKind::Timeout, "operation timed out after 5 ms"});
  ASSERT_TRUE(e.is<app_error::Network>());
  EXPECT_EQ(e.get<app_error::Network>()->text, "operation timed out after 5 ms");
}

}  // namespace
}  // namespace zorv::http
