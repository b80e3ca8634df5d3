/*
 * Runs read_page and fetch_page against a fake HTTP server on the loopback address and compares
 * whole results or error texts. The fixture gives each test its own server, a policy that resolves
 * invented host names without DNS, and a fake clock. Answers are pushed first, in the order in
 * which the requests will take them. Work that has to wait runs on a second thread while the test
 * thread moves the clock.
 */
#include "web/page_reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "support/fake_http.hpp"
#include "web/page_fetch.hpp"

namespace zorv::web {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;

// Loopback is let through because the fake server listens there. The name private.test resolves,
// but to an address that the check refuses, while unlisted names fail to resolve.
AddressPolicy reader_policy() {
  auto loopback = parse_ip_literal("127.0.0.1").value();
  return AddressPolicy{
      [loopback](const IpAddress& a) { return public_ip(a) || a == loopback; },
      [loopback](const std::string& host, std::uint16_t, const CancelToken&) -> ResolveResult {
        if (host == "site.test") return std::vector{loopback};
        if (host == "private.test") return std::vector{parse_ip_literal("10.0.0.5").value()};
        return std::unexpected(std::string("Name or service not known"));
      }};
}

// Back-off waits and the reader's limit run on a fake clock that moves a second every few real
// milliseconds while `work` runs; each request is answered well within one such step.
class PageReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<FakeClock>(SystemTime{} + std::chrono::hours(24 * 365 * 50));
    previous_ = set_clock(clock_);
  }
  // The clock is shared by the whole process, so the earlier one goes back for later tests.
  void TearDown() override { set_clock(previous_); }

  template <class F>
  auto run_with_moving_clock(F work) {
    // The work needs its own thread at once. A deferred task would never become ready, and the
    // loop below would not end.
    auto result = std::async(std::launch::async, std::move(work));
    while (result.wait_for(5ms) != std::future_status::ready) {
      clock_->advance(250ms);
      clock_moved();
    }
    // Hands on the work's result, or rethrows what it threw.
    return result.get();
  }

  std::string url(std::string_view path = "/") const {
    return "http://site.test:" + std::to_string(server_.port()) + std::string(path);
  }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Clock> previous_;
  FakeHttpServer server_;
  AddressPolicy policy_ = reader_policy();
};

TEST_F(PageReaderTest, ReadsTitleAndText) {
  server_.push(FakeResponse::text(
      200, "<html><head><title>Spring &amp; Co</title><script>x()</script></head>"
           "<body><p>First</p><p>Second</p></body></html>"));
  std::string typed = "  " + url("/p") + " ";
  // The title shows up twice, since its text is also part of the page text. No tag between it and
  // the first paragraph breaks the line, hence "CoFirst".
  EXPECT_EQ(read_page(typed, CancelToken::never(), policy_),
            "Title: Spring & Co\nURL: " + url("/p") + "\n\nSpring & CoFirst\nSecond");

  // Without a title the first line is left out. White space is folded here as well, so the JSON
  // loses its indentation but keeps its line breaks.
  server_.push(FakeResponse::text(200, "{\n  \"a\":   1\n}"));
  EXPECT_EQ(read_page(url(), CancelToken::never(), policy_), "URL: " + url() + "\n\n{\n\"a\": 1\n}");
}

TEST_F(PageReaderTest, FailureTexts) {
  server_.push(FakeResponse::text(404, "gone"));
  EXPECT_EQ(read_page(url(), CancelToken::never(), policy_),
            std::unexpected(url() + ": HTTP 404"));
  EXPECT_EQ(server_.requests().size(), 1u) << "a client error is final at once";

  server_.push(FakeResponse::text(200, "<script>only()</script><div></div>"));
  EXPECT_EQ(read_page(url(), CancelToken::never(), policy_),
            std::unexpected(url() + ": no readable text"));

  // One byte over the cap is enough for a refusal.
  FakeResponse huge = FakeResponse::text(200, std::string(kPageBodyCap + 1, 'x'));
  server_.push(huge);
  EXPECT_EQ(read_page(url(), CancelToken::never(), policy_),
            std::unexpected(url() + ": page body refused: response exceeded 4194304 bytes"));

  // A refused literal address gives the bare error, without the URL in front that the other
  // failures carry.
  EXPECT_EQ(read_page("http://192.168.0.1/", CancelToken::never(), policy_),
            std::unexpected(std::string("remote URL resolves to non-public address 192.168.0.1")));
}

TEST_F(PageReaderTest, TransientFailuresAreTriedThreeTimes) {
  for (int i = 0; i < 3; ++i) server_.push(FakeResponse::text(503, "busy"));
  auto page = run_with_moving_clock([&] { return fetch_page(url(), CancelToken::never(), policy_); });
  EXPECT_EQ(page.error, "HTTP 503");
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(server_.requests().size(), 3u);

  // A blank body counts as a failed try even with status 200, so the third answer is the one read.
  server_.push(FakeResponse::text(200, " \n "));
  server_.push(FakeResponse::text(200, ""));
  server_.push(FakeResponse::text(200, "<p>third time</p>"));
  auto text = run_with_moving_clock([&] { return read_page(url(), CancelToken::never(), policy_); });
  EXPECT_EQ(text, "URL: " + url() + "\n\nthird time");

  std::string address = "http://private.test:1/";
  auto refused = run_with_moving_clock([&] { return read_page(address, CancelToken::never(), policy_); });
  EXPECT_EQ(refused, std::unexpected(address +
                                     ": remote host private.test resolves to non-public address 10.0.0.5"));
}

TEST_F(PageReaderTest, TwelveSecondsInAll) {
  // The server never answers, so only the reader's own limit can end this. Twelve seconds take 48
  // clock steps of 250 ms, roughly a quarter of a second in real time.
  FakeResponse stalled = FakeResponse::text(200, "late");
  stalled.stall_before_headers = test::kForever;
  server_.push(stalled);
  auto text = run_with_moving_clock([&] { return read_page(url(), CancelToken::never(), policy_); });
  EXPECT_EQ(text, std::unexpected("reading " + url() + " timed out after 12s"));
}

}  // namespace
}  // namespace zorv::web
