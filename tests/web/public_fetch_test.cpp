/*
 * Checks fetching that is restricted to public addresses: the address ranges, the URL check made
 * before a connection, the same checks on redirect targets, and the capped reading of bodies. The
 * network tests talk to fake servers on loopback through invented host names, which an injected
 * policy resolves without DNS. Each test has its own servers and pushes answers in the order in
 * which the requests will take them. A body is read by moving the response out of the result of
 * public_get.
 */
#include "web/public_fetch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/url.hpp"
#include "support/fake_http.hpp"
#include "support/temp_root.hpp"
#include "support/test_tls.hpp"
#include "web/page_reader.hpp"

namespace zorv::web {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;

// Unparsable text is recorded as a failure and a default address returned, because the fatal
// ASSERT macros cannot be used in a function that returns a value.
IpAddress ip(const char* text) {
  auto a = parse_ip_literal(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddress{});
}

// Public addresses plus 127.0.0.1, where the fakes listen; "*.test" names resolve as below.
AddressPolicy fake_net_policy() {
  return AddressPolicy{
      [](const IpAddress& a) { return public_ip(a) || a == ip("127.0.0.1"); },
      [](const std::string& host, std::uint16_t, const CancelToken&) -> ResolveResult {
        if (host == "site.test" || host == "other.test") return std::vector{ip("127.0.0.1")};
        // Allowed addresses stand on both sides of 10.0.0.7. The host must still be refused as a
        // whole, whatever the position of the bad address.
        if (host == "mixed.test") {
          return std::vector{ip("2001:4860::8888"), ip("10.0.0.7"), ip("8.8.8.8"), ip("127.0.0.1")};
        }
        if (host == "private.test") return std::vector{ip("10.0.0.5")};
        // A lookup that succeeds with no addresses is a case of its own, with another error text
        // than a failed lookup.
        if (host == "empty.test") return std::vector<IpAddress>{};
        return std::unexpected(std::string("Name or service not known"));
      }};
}

std::string site_url(const FakeHttpServer& server, std::string_view path = "/") {
  return "http://site.test:" + std::to_string(server.port()) + std::string(path);
}

TEST(PublicIp, Ranges) {
  const struct {
    const char* address;
    bool is_public;
  } cases[] = {
      {"8.8.8.8", true},          {"127.0.0.1", false},       {"0.1.2.3", false},
      {"10.255.0.1", false},      {"100.64.0.1", false},      {"100.128.0.1", true},
      {"169.254.1.1", false},     {"172.31.255.255", false},  {"172.32.0.0", true},
      {"192.0.0.8", false},       {"192.0.2.1", false},       {"192.88.99.1", false},
      {"192.168.1.1", false},     {"198.19.255.255", false},  {"198.20.0.1", true},
      {"198.51.100.7", false},    {"203.0.113.9", false},     {"223.255.255.255", true},
      {"224.0.0.1", false},       {"255.255.255.255", false}, {"::", false},
      {"::1", false},             {"::ffff:8.8.8.8", false},  {"::8.8.8.8", false},
      {"64:ff9b::808:808", false}, {"fc00::1", false},        {"fe80::1", false},
      {"ff02::1", false},         {"2001:1ff::1", false},     {"2001:200::1", true},
      {"2001:db8::1", false},     {"2002::1", false},         {"2606:4700::1111", true},
      {"3fff::1", true},          {"4000::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(public_ip(ip(c.address)), c.is_public) << c.address;
}

// No policy is passed, so loopback is refused here. Other spellings of an IPv4 address must not
// slip past the check: 2130706433 is 127 * 2^24 + 1, and in 0x7f.1 the last part fills the
// remaining three bytes, so both mean 127.0.0.1. An accepted URL is trimmed at its ends but
// otherwise returned as typed, with its capitals and the space in its path.
TEST(NormalizeUrl, RefusesBeforeAnyConnection) {
  const struct {
    const char* input;
    std::expected<std::string, std::string> out;
  } cases[] = {
      {"   ", std::unexpected("url is required")},
      {"ftp://example.com/x", std::unexpected("only http(s) URLs can be read (got \"ftp\")")},
      {"wss://example.com/x", std::unexpected("only http(s) URLs can be read (got \"wss\")")},
      {"http://user@example.com/", std::unexpected("credentials in remote URLs are not allowed")},
      {"http://:secret@example.com/", std::unexpected("credentials in remote URLs are not allowed")},
      {"http://127.0.0.1/", std::unexpected("remote URL resolves to non-public address 127.0.0.1")},
      {"http://[::1]:8080/", std::unexpected("remote URL resolves to non-public address ::1")},
      {"http://2130706433/", std::unexpected("remote URL resolves to non-public address 127.0.0.1")},
      {"http://0x7f.1/", std::unexpected("remote URL resolves to non-public address 127.0.0.1")},
      {"http://[::ffff:8.8.8.8]/",
       std::unexpected("remote URL resolves to non-public address ::ffff:8.8.8.8")},
      {"http://exa mple.com/", std::unexpected("invalid URL: forbidden character")},
      {"  HTTP://Example.com/a b  ", std::string("HTTP://Example.com/a b")},
      {"https://8.8.8.8/", std::string("https://8.8.8.8/")},
  };
  for (const auto& c : cases) {
    auto got = normalize_url(c.input);
    if (c.out) {
      EXPECT_EQ(got, c.out) << c.input;
    } else {
      // Reading error() of a result that holds a value is undefined, so the test has to stop here.
      ASSERT_FALSE(got) << c.input;
      // The expected text only has to be the start of the error, which may go on with details.
      EXPECT_EQ(got.error().substr(0, c.out.error().size()), c.out.error()) << c.input;
    }
  }
}

TEST(PublicGet, RedirectsAreFollowedHereWithEveryCheck) {
  FakeHttpServer server;
  const AddressPolicy policy = fake_net_policy();
  // Eight redirects are the most that are followed. The request to "/" gets the first one, the
  // request to /hop8 gets the page, which makes nine requests in all.
  for (int i = 1; i <= 8; ++i) server.push(FakeResponse::redirect(302, "/hop" + std::to_string(i)));
  server.push(FakeResponse::text(200, "done"));
  auto got = public_get(site_url(server), {}, 10s, 5s, CancelToken::never(), policy);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->final_url, site_url(server, "/hop8"));
  EXPECT_EQ(response_bytes_limited(std::move(got->response), 100), "done");

  // It is the number of hops that ends this loop, not the repeated address. Eight redirects are
  // followed and the ninth is refused, which also uses up the queue, so nothing is left over for
  // the cases below.
  for (int i = 0; i < 9; ++i) server.push(FakeResponse::redirect(301, site_url(server, "/again")));
  got = public_get(site_url(server), {}, 10s, 5s, CancelToken::never(), policy);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "remote URL exceeded 8 redirects");

  // Each answer meets the first request, so the error comes from checking its target. The targets
  // are checked as strictly as a typed URL, and every address of a resolved name counts. Statuses
  // 300 and 304 without a Location header are errors too, not pages.
  const struct {
    FakeResponse answer;
    std::string error;
  } refusals[] = {
      {FakeResponse::redirect(302, "http://10.0.0.1/admin"),
       "remote URL resolves to non-public address 10.0.0.1"},
      {FakeResponse::redirect(307, "http://mixed.test/"),
       "remote host mixed.test resolves to non-public address 10.0.0.7"},
      {FakeResponse::redirect(302, "http://nowhere.test/"),
       "could not resolve nowhere.test: Name or service not known"},
      {FakeResponse::redirect(302, "http://empty.test/"), "empty.test resolved to no addresses"},
      {FakeResponse::redirect(302, "gopher://x/"), "only http(s) URLs can be read (got \"gopher\")"},
      {FakeResponse::redirect(302, "http://[zz]/"), "invalid redirect destination: "},
      {FakeResponse::redirect(302, "/caf\xc3\xa9"), "redirect Location was not valid text"},
      {FakeResponse::text(304, ""), "redirect response had no Location header"},
      {FakeResponse::text(300, ""), "redirect response had no Location header"},
  };
  for (const auto& r : refusals) {
    // The server keeps its requests across the rows, so only the growth since this point tells
    // what the row caused.
    std::size_t before = server.requests().size();
    server.push(r.answer);
    got = public_get(site_url(server), {}, 10s, 5s, CancelToken::never(), policy);
    ASSERT_FALSE(got) << r.error;
    EXPECT_EQ(got.error().substr(0, r.error.size()), r.error);
    EXPECT_EQ(server.requests().size(), before + 1) << "no request after the refused hop";
  }
}

// Followed here, a redirect keeps the rule of the HTTP client's own following: never from https
// down to http; another origin (here another port) is fine, as nothing secret goes along.
TEST(PublicGet, RedirectsNeverDropFromHttpsToHttp) {
  // The folder holds the CA file and has to outlive the requests that use it.
  test::TempRoot root;
  const test::TestCertificate cert = test::make_test_certificate({"site.test"});
  const std::filesystem::path ca = root.path() / "ca.pem";
  // The temporary stream closes at the end of this statement, so the certificate is written out
  // before a request needs it.
  std::ofstream(ca) << cert.cert_pem;
  AddressPolicy policy = fake_net_policy();
  // Makes the client accept the test certificate for site.test, which both https servers present.
  policy.ca_file = ca.string();
  FakeHttpServer secure(cert);
  FakeHttpServer other_port(cert);
  FakeHttpServer plain;
  // A fallback answers when no pushed answer is waiting, so an answer pushed below goes first.
  other_port.set_fallback([](const test::RecordedRequest&) { return FakeResponse::text(200, "moved"); });
  // A forbidden step down to http would find a good page here and so show up as a success, not as
  // some connection error.
  plain.set_fallback([](const test::RecordedRequest&) { return FakeResponse::text(200, "in clear"); });
  const auto at = [](const FakeHttpServer& server, const char* scheme) {
    return std::string(scheme) + "://site.test:" + std::to_string(server.port()) + "/page";
  };

  secure.push(FakeResponse::redirect(302, at(other_port, "https")));
  auto got = public_get(at(secure, "https"), {}, 10s, 5s, CancelToken::never(), policy);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->final_url, at(other_port, "https"));
  EXPECT_EQ(response_bytes_limited(std::move(got->response), 100), "moved");

  // Down to http at once, and after a hop to the other port.
  secure.push(FakeResponse::redirect(301, at(plain, "http")));
  got = public_get(at(secure, "https"), {}, 10s, 5s, CancelToken::never(), policy);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "redirect from https to http is not allowed");
  // The first hop stays on https and is allowed. The refusal must come at the second, so the rule
  // has to hold along the whole chain and not just for the starting URL.
  secure.push(FakeResponse::redirect(307, at(other_port, "https")));
  other_port.push(FakeResponse::redirect(302, at(plain, "http")));
  got = public_get(at(secure, "https"), {}, 10s, 5s, CancelToken::never(), policy);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "redirect from https to http is not allowed");
  // This has to stand before the next block, which sends a request to the plain server itself.
  EXPECT_TRUE(plain.requests().empty());

  // Up from http is fine.
  plain.push(FakeResponse::redirect(302, at(other_port, "https")));
  got = public_get(at(plain, "http"), {}, 10s, 5s, CancelToken::never(), policy);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(response_bytes_limited(std::move(got->response), 100), "moved");
}

TEST(PublicGet, StatusesComeBackAndHeadersAreSent) {
  FakeHttpServer server;
  // A relative target replaces the last segment of the current path: from /dir/start,
  // "sub/page?q=1" leads to /dir/sub/page?q=1.
  server.push(FakeResponse::redirect(302, "sub/page?q=1"));
  server.push(FakeResponse::text(404, "missing"));
  auto got = public_get(site_url(server, "/dir/start"), {{"X-Probe", "1"}}, 10s, 5s,
                        CancelToken::never(), fake_net_policy());
  ASSERT_TRUE(got) << got.error();
  // An error status such as 404 is a normal result for the caller to judge. Only redirects,
  // refusals and failed transport are handled inside the call.
  EXPECT_EQ(got->response.status(), 404);
  EXPECT_EQ(got->final_url, site_url(server, "/dir/sub/page?q=1"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/dir/sub/page?q=1");
  // The caller's headers go along on the hop after a redirect as well.
  EXPECT_EQ(requests[1].header("X-Probe"), "1");
  // The Host header carries the name from the URL and the port, not the loopback address that the
  // name resolved to.
  EXPECT_EQ(requests[1].header("Host"), "site.test:" + std::to_string(server.port()));
}

TEST(PublicGet, TimedOutBeforeAHopAndTransportFailures) {
  const auto closed_port = test::closed_loopback_port();
  auto got = public_get("http://site.test:" + std::to_string(closed_port.port()) + "/", {},
                        10s, 5s, CancelToken::never(), fake_net_policy());
  ASSERT_FALSE(got);
  // Only the start is compared, as the text after it describes the transport failure.
  EXPECT_TRUE(got.error().starts_with("request failed: ")) << got.error();
  // With no time allowed at all, the answer is the timeout text and not a failed connection.
  got = public_get("http://site.test/", {}, 0ms, 5s, CancelToken::never(), fake_net_policy());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "request timed out after 0s");
}

TEST(ResponseBytesLimited, CapHoldsForDeclaredAndStreamedBodies) {
  FakeHttpServer server;
  const AddressPolicy policy = fake_net_policy();
  // Queues one answer, fetches it and reads its body under the given cap. The answer is taken by
  // value, so the streamed one below can be used twice.
  auto fetch_with_cap = [&](FakeResponse answer, std::uint64_t cap) {
    server.push(std::move(answer));
    auto got = public_get(site_url(server), {}, 10s, 5s, CancelToken::never(), policy);
    EXPECT_TRUE(got);
    return response_bytes_limited(std::move(got->response), cap);
  };
  // The cap itself is still allowed: five bytes pass under a cap of 5 and six do not.
  EXPECT_EQ(fetch_with_cap(FakeResponse::text(200, "12345"), 5), "12345");
  EXPECT_EQ(fetch_with_cap(FakeResponse::text(200, "123456"), 5),
            std::unexpected(std::string("response exceeded 5 bytes")));
  FakeResponse streamed;
  // Two pieces of three bytes, the second 20 ms later. The first fits under a cap of 5, so the
  // excess shows only while the body is being read.
  streamed.body = {{"123", {}}, {"456", 20ms}};
  EXPECT_EQ(fetch_with_cap(streamed, 5), std::unexpected(std::string("response exceeded 5 bytes")));
  EXPECT_EQ(fetch_with_cap(streamed, 6), "123456");

  // The generic collector: errors pass through by their own text.
  int calls = 0;
  auto failing = collect_stream_limited(
      [&]() -> std::expected<std::optional<std::string>, std::string> {
        // The first call yields two bytes and the second fails. The bytes already collected are
        // given up and the error comes back unchanged.
        if (calls++ == 0) return std::optional<std::string>("ab");
        return std::unexpected(std::string("connection reset"));
      },
      10);
  EXPECT_EQ(failing, std::unexpected(std::string("connection reset")));
}

}  // namespace
}  // namespace zorv::web
