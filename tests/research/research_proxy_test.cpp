// Research tool calls against a loopback fake of the research service: the request on the wire,
// how each answer maps to a result or an error, the reply cap and the clean texts, the redirect
// rule, calls that outlive an account or organisation change, and the caller's stop.
#include "research/research_proxy.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "research/research_context.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_http.hpp"
#include "support/signed_in.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::research::research_proxy {
namespace {

using Json = nlohmann::json;
using test::FakeHttpServer;
using test::FakeResponse;
using Result = std::expected<Json, AppError>;

// Shared by shop_call and the wire test, which compares it with the body's "arguments" member, so
// what is sent and what is expected cannot drift apart.
const Json kArguments = {{"q", "lip tint"}};

// A success gives "" instead of touching r.error(), which is undefined on an expected that holds a
// value. A test that wants an error text therefore fails plainly when the call unexpectedly
// succeeds.
std::string message(const Result& r) { return r ? "" : r.error().message(); }

// ESTABLISHED connections of this machine whose far end is 127.0.0.1:`port` (the client side of
// a fake's connections).
int open_connections_to(std::uint16_t port) {
  int open = 0;
  // Both tables are read because a socket is listed by its address family. A table that cannot be
  // opened yields no lines and adds nothing to the count.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      // The kernel writes addresses as hex ADDRESS:PORT, so 0100007F:1F90 has port 0x1F90, which
      // is 8080. State 01 is ESTABLISHED; a socket that has begun to close shows another state and
      // drops out of the count.
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port && state == "01") ++open;
    }
  }
  return open;
}

// Starts each test signed in against its own fake server, with organisation o1 and entity c-1
// active. Tests then capture a context, queue an answer on the server and call; a test that needs
// another state changes it before or after the capture, and that order decides what it proves.
class ResearchProxy : public test::TempRootTest {
 protected:
  // The server member is constructed before this body runs, so its URL already exists for the
  // sign-in. EXPECT is used because gtest's ASSERT macros return from the function, which a
  // constructor does not allow.
  ResearchProxy() {
    test::sign_in_for_sync({.token = "research-token", .server_url = server.url("")});
    EXPECT_TRUE(workspace::update_settings([](types::Settings& s) { s.active_org_id = "o1"; }));
    EXPECT_TRUE(set_current_entity_id("c-1"));
  }
  // Ties the context to the account generation current at this moment. A begin_transition() after
  // the capture makes the context stale, which the staleness tests rely on.
  static ResearchContext capture() {
    auto context = ResearchContext::capture(account_boundary::generation());
    EXPECT_TRUE(context) << context.error().message();
    return std::move(*context);
  }
  // Fixes path, tool, arguments and wait=false, so that tests vary only the context, the queued
  // answer or the stop. The default token never fires.
  static Result shop_call(const ResearchContext& context,
                          const CancelToken& cancel = CancelToken::never()) {
    return call_research(context, kShopCallPath, "shop_search", kArguments, false, cancel);
  }
  FakeHttpServer server;
};

TEST_F(ResearchProxy, TheRequestCarriesTheCallAndTheSessionAlone) {
  struct Case {
    const char* name;
    std::string base_suffix;
    bool entity;
    std::string_view path;
    bool wait;
  };
  // The two rows differ in every varied part at once: slashes after the base, entity or none,
  // path, and wait flag. Between them both values of the entity and wait members are seen on the
  // wire.
  const Case cases[] = {
      {"one trailing slash, an entity, shop", "/", true, kShopCallPath, false},
      {"three trailing slashes, no entity, social", "///", false, kSocialCallPath, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entity is set before the capture so that the row's call runs with it. In the second row
    // it is cleared, and the body must then carry an explicit null.
    ASSERT_TRUE(set_current_entity_id(c.entity ? std::optional<std::string_view>("c-1")
                                               : std::nullopt));
    ResearchContext context = capture();
    // The captured base is replaced to add the slashes. Since the request target must equal c.path
    // exactly, a base ending in "///" must not leave extra slashes in front of the path.
    context.server_base = server.url("") + c.base_suffix;
    // The server's request log grows across rows, so the count is taken first and must rise by
    // exactly one; a repeated request would fail the row.
    const std::size_t before = server.requests().size();
    server.push(FakeResponse::text(200, R"({"result":{"items":[]}})"));
    const Result result = call_research(context, c.path, "find", kArguments, c.wait);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, Json::parse(R"({"items":[]})"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& sent = requests.back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, c.path);
    EXPECT_EQ(sent.header("Authorization"), "Bearer research-token");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    // Parsing with exceptions off turns a malformed body into a discarded value, which fails the
    // comparison below and prints the raw body instead of throwing out of the test.
    const Json body = Json::parse(sent.body, nullptr, false);
    // Whole-object equality: an extra member fails as surely as a missing one, and the client id
    // must be present even when it is null.
    EXPECT_EQ(body, (Json{{"tool", "find"},
                          {"arguments", kArguments},
                          {"wait", c.wait},
                          {"zorv_client_id", c.entity ? Json("c-1") : Json(nullptr)}}))
        << sent.body;
  }
}

TEST_F(ResearchProxy, WithoutASessionTokenNothingIsSent) {
  // The sign-out comes before the capture, which still succeeds, so it is the call itself that
  // refuses, before any request goes out.
  test::sign_out_of_sync();
  const Result result = shop_call(capture());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), std::string("mcp_auth_required"));
  EXPECT_EQ(message(result), "MCP sign-in required: Sign in to Zorv to use shop and social research.");
  // A missing sign-in is not counted as an outage, unlike the 404 and 5xx answers in the mapping
  // table below.
  EXPECT_FALSE(result.error().is_brelm_unavailable());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ResearchProxy, EachAnswerMapsToAResultOrAnError) {
  struct Case {
    const char* name;
    FakeResponse response;
    // Json(nullptr) is an expected null result, while std::nullopt marks an error row. The loop
    // branches on whether the optional is filled, so the two must not be swapped.
    std::optional<Json> value;  // success
    std::string error;          // the display text otherwise
    bool unavailable = false;
  };
  // A chunked empty body announces no length up front, yet must map to the same {"raw": ""} as the
  // plain empty one.
  FakeResponse empty_chunked = FakeResponse::text(200, "");
  empty_chunked.chunked = true;
  // On success an object's "result" member is returned and its siblings dropped; other JSON is
  // returned whole, and anything else becomes {"raw": text}. 401 and 404 are decided by status
  // alone, so a body with "result" cannot turn them into successes. 403 is not an outage unless
  // its text quotes a 5xx status code.
  const Case cases[] = {
      {"result member", FakeResponse::text(200, R"({"result":{"items":[]},"meta":1})"),
       Json::parse(R"({"items":[]})")},
      {"null result", FakeResponse::text(200, R"({"result":null})"), Json(nullptr)},
      {"no result member", FakeResponse::text(201, R"({"items":2})"), Json{{"items", 2}}},
      {"an array", FakeResponse::text(200, "[1,2]"), Json::array({1, 2})},
      {"plain text", FakeResponse::text(200, "plain text"), Json{{"raw", "plain text"}}},
      {"empty", FakeResponse::text(200, ""), Json{{"raw", ""}}},
      {"empty, chunked", empty_chunked, Json{{"raw", ""}}},
      {"not UTF-8", FakeResponse::text(200, "ok\xff"), Json{{"raw", "ok\xEF\xBF\xBD"}}},
      {"401 text", FakeResponse::text(401, "expired"), std::nullopt,
       "MCP sign-in required: expired"},
      {"401 JSON, not parsed", FakeResponse::text(401, R"({"result":1})"), std::nullopt,
       R"(MCP sign-in required: {"result":1})"},
      {"404", FakeResponse::text(404, R"({"result":1})"), std::nullopt,
       "MCP server unreachable: research is not available on this deployment", true},
      {"500", FakeResponse::text(500, "down"), std::nullopt,
       "MCP protocol error: HTTP 500 Internal Server Error: down", true},
      {"403", FakeResponse::text(403, "no"), std::nullopt, "MCP protocol error: HTTP 403 Forbidden: no"},
      {"403 quoting a 5xx", FakeResponse::text(403, "upstream STATUS CODE: 503"), std::nullopt,
       "MCP protocol error: HTTP 403 Forbidden: upstream STATUS CODE: 503", true},
      {"a status without a phrase", FakeResponse::text(599, "x"), std::nullopt,
       "MCP protocol error: HTTP 599: x", true},
  };
  // One context serves the whole table, since nothing between the rows changes the account or
  // organisation and makes it stale.
  const ResearchContext context = capture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.push(c.response);
    const Result result = shop_call(context);
    if (c.value) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, *c.value);
      continue;
    }
    ASSERT_FALSE(result) << result->dump();
    EXPECT_EQ(message(result), c.error);
    EXPECT_EQ(result.error().is_brelm_unavailable(), c.unavailable);
  }
}

// A hostile answer costs neither memory nor clean texts: the read stops at the cap (the body
// here never ends, so only a stopped read answers), and quoted bodies are valid UTF-8 and cut.
TEST_F(ResearchProxy, LongAndDirtyAnswersAreCappedAndCleaned) {
  const ResearchContext context = capture();
  // 17 << 20 is 17825792 bytes, one MiB past the cap of 16777216, so the limit is crossed inside
  // the first block.
  server.push(FakeResponse::endless(200, std::string((std::size_t{17} << 20), 'x')));
  const Result capped = shop_call(context);
  EXPECT_EQ(message(capped), "MCP protocol error: research reply exceeded 16777216 bytes");

  // The explicit length 5 keeps the bytes after the NUL; without it the string would end at "a".
  // The NUL survives in the message, and the two bad bytes become one U+FFFD each.
  server.push(FakeResponse::text(502, std::string("a\0b\xff\xfe", 5)));
  const Result dirty = shop_call(context);
  ASSERT_FALSE(dirty);
  EXPECT_TRUE(text::is_valid_utf8(dirty.error().message()));
  EXPECT_EQ(dirty.error().message(),
            std::string("MCP protocol error: HTTP 502 Bad Gateway: a") + '\0' +
                "b\xEF\xBF\xBD\xEF\xBF\xBD");

  server.push(FakeResponse::endless(500, std::string(std::size_t{1} << 20, 'y')));
  const Result long_error = shop_call(context);
  ASSERT_FALSE(long_error);
  const std::string prefix = "MCP protocol error: HTTP 500 Internal Server Error: ";
  // The quote holds exactly kMaxErrorBodyBytes of the body, then the three-byte ellipsis that
  // marks the cut. The error status still decides the outcome although the body never ends.
  EXPECT_EQ(long_error.error().message(),
            prefix + std::string(http::kMaxErrorBodyBytes, 'y') + "\xE2\x80\xA6");
  EXPECT_TRUE(long_error.error().is_brelm_unavailable());
}

TEST_F(ResearchProxy, ARedirectToAnotherOriginIsNotFollowed) {
  FakeHttpServer elsewhere;
  // The second server has its own port and so another origin. It would answer 200, so a followed
  // redirect would show both as a success and in its request log.
  elsewhere.set_fallback([](const test::RecordedRequest&) { return FakeResponse::text(200, "{}"); });
  // A 307 asks for the same method and body again, so following it would hand the whole call to
  // the other server.
  server.push(FakeResponse::redirect(307, elsewhere.url("/brelm/research/shop/call")));
  const Result result = shop_call(capture());
  EXPECT_EQ(message(result), "MCP protocol error: HTTP 307 Temporary Redirect: ");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(ResearchProxy, AnUnreachableServiceIsUnavailable) {
  ResearchContext context = capture();
  const auto closed_port = test::closed_loopback_port();
  // Nothing answers on this port, so there is no HTTP status to map; the failed connection itself
  // must give the unreachable kind.
  context.server_base = "http://127.0.0.1:" + std::to_string(closed_port.port());
  const Result result = shop_call(context);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), std::string("mcp_unreachable"));
  EXPECT_TRUE(result.error().is_brelm_unavailable());
}

// Adds nothing to the setup; it only groups the stale-context tests under their own suite name.
class ResearchProxyStaleness : public ResearchProxy {};

// The answer is held until the server stops: only the account change can end the call.
TEST_F(ResearchProxyStaleness, AnAccountChangeDuringTheExchangeEndsItUnread) {
  FakeResponse held = FakeResponse::text(200, R"({"result":"late"})");
  held.stall_before_headers = test::kForever;
  server.push(held);
  const ResearchContext context = capture();
  auto call = std::async(std::launch::async, [&] { return shop_call(context); });
  // The transition must come after the request has arrived, otherwise this would repeat the case
  // where the generation moves before the call and nothing is sent.
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
  (void)account_boundary::begin_transition();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Result result = call.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), std::string("config"));
  EXPECT_EQ(message(result), kStaleAccountText);
  EXPECT_FALSE(result.error().is_brelm_unavailable());
}

TEST_F(ResearchProxyStaleness, AnOrganisationSwitchedBeforeTheAnswerDropsIt) {
  // The handler switches the organisation before it returns the answer, so the change falls after
  // the capture and the send but before the reply, with no sleeping or second thread in the test.
  server.set_fallback([](const test::RecordedRequest&) {
    EXPECT_TRUE(workspace::update_settings([](types::Settings& s) { s.active_org_id = "o2"; }));
    return FakeResponse::text(200, R"({"result":"for o1"})");
  });
  const Result result = shop_call(capture());
  EXPECT_EQ(message(result), kStaleWorkspaceText);
  // One request shows that the call did go out and that the dropped answer was not asked for
  // again.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ResearchProxyStaleness, AGenerationMovedBeforeTheCallSendsNothing) {
  // The capture has to precede the transition; captured afterwards, the context would belong to
  // the new generation.
  const ResearchContext context = capture();
  (void)account_boundary::begin_transition();
  const Result result = shop_call(context);
  EXPECT_EQ(message(result), kStaleAccountText);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ResearchProxy, TheCallersStopEndsAStalledCallAndItsConnection) {
  FakeResponse held = FakeResponse::text(200, "{}");
  held.stall_before_headers = test::kForever;
  server.push(held);
  const ResearchContext context = capture();
  CancelSource stop;
  auto call = std::async(std::launch::async, [&] { return shop_call(context, stop.token()); });
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
  // This baseline shows that the counter sees the live connection, without which the zero at the
  // end would prove nothing.
  EXPECT_EQ(open_connections_to(server.port()), 1);
  stop.cancel();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // A stop is not returned as an AppError: get() rethrows the Cancelled exception raised on the
  // other thread.
  try {
    (void)call.get();
    ADD_FAILURE() << "a stopped call answered";
  } catch (const Cancelled& e) {
    EXPECT_EQ(e.reason(), CancelReason::Cancelled);
  }
  // The client closes its end at once; the stalled fake never reads, so its end stays open.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The kernel's table may lag behind the end of the call, so it is polled for up to 30 seconds;
  // the check after the loop gives the verdict.
  while (open_connections_to(server.port()) > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(open_connections_to(server.port()), 0);
}

}  // namespace
}  // namespace zorv::research::research_proxy
