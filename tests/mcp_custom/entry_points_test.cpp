// The entry points: the epoch frame around every route, and the HTTP route raced against the
// epoch, against the scripted fake and the npm peers.

#include "mcp_custom/entry_points.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "mcp_custom/epoch.hpp"
#include "mcp_custom/internal/epoch_frame.hpp"
#include "support/fake_mcp.hpp"
#include "support/mcp_peer.hpp"

namespace zorv::mcp_custom {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using mcp_client::ResolvedTransport;
using test::FakeMcpServer;

// The text in the form text_of gives it, with the error kind in front, so one comparison checks
// both kind and message.
constexpr std::string_view kStale =
    "config: account changed while a pooled MCP request was in flight";

std::string text_of(const AppError& e) { return std::string(e.kind()) + ": " + e.message(); }

// Reduces a result to one string: the caller's word on success, the error text otherwise. Listings
// and calls, whose value types differ, can then be compared with the same expected text.
template <class T>
std::string outcome_text(const std::expected<T, AppError>& r, std::string ok) {
  return r ? ok : text_of(r.error());
}

ResolvedTransport http_at(std::string url) {
  return ResolvedTransport{ResolvedTransport::Http{std::move(url), {}}};
}

// ---------------------------------------------------------------------------------------------
// The frame

TEST(McpEpochFrame, TheEpochIsComparedBeforeAndAfterTheRouteAndWatchedDuringIt) {
  // Says when the epoch moves relative to the route: not at all, after the reservation but before
  // the frame is entered, or while the route is running.
  enum class Advance { Never, Before, InRoute };
  const struct {
    const char* name;
    Advance advance;
    bool route_fails;
    std::string expected;
  } cases[] = {
      {"current epoch, result", Advance::Never, false, "ok 7"},
      {"current epoch, error", Advance::Never, true, "mcp_protocol: MCP protocol error: boom"},
      {"stale before the route", Advance::Before, false, std::string(kStale)},
      {"advance after the result", Advance::InRoute, false, std::string(kStale)},
      {"advance after the error", Advance::InRoute, true, std::string(kStale)},
  };
  for (const auto& c : cases) {
    const McpPoolEpoch epoch = reserve_pool_epoch();
    // The epoch was reserved just above, so this advance leaves it one step behind and the frame
    // must refuse without running the route.
    if (c.advance == Advance::Before) epoch_signal().advance();
    bool ran = false;
    bool token_ended = false;
    // The caller's own token never ends, so a cancelled token inside the route can only come from
    // the epoch.
    auto out = internal::at_epoch(epoch, CancelToken::never(),
                                  [&](const CancelToken& token) -> std::expected<int, AppError> {
      ran = true;
      if (c.advance == Advance::InRoute) epoch_signal().advance();
      // Read right after the advance: the route's token must already be cancelled at that point,
      // which is what lets a long request stop early.
      token_ended = token.is_cancelled();
      if (c.route_fails) return std::unexpected(AppError(app_error::McpProtocol{"boom"}));
      return 7;
    });
    // After an advance in the route, neither its 7 nor its "boom" gets out. The second comparison
    // replaces both with the stale error.
    EXPECT_EQ(out ? "ok " + std::to_string(*out) : text_of(out.error()), c.expected) << c.name;
    EXPECT_EQ(ran, c.advance != Advance::Before) << c.name;
    // In the "stale before the route" case the flag stays false because the body that sets it
    // never ran.
    EXPECT_EQ(token_ended, c.advance == Advance::InRoute) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Routes

TEST(McpEntryPoints, AStaleEpochSendsNothingOnEitherRoute) {
  FakeMcpServer server;
  // One transport of each kind, so that the refusal is shown to come before either route is chosen
  // or started.
  const ResolvedTransport transports[] = {
      http_at(server.url()),
      ResolvedTransport{ResolvedTransport::Stdio{"mcp-server", {}, {}}},
  };
  // Reserved before the kill-all, which advances the epoch, so this value is out of date for the
  // whole loop.
  const McpPoolEpoch stale = reserve_pool_epoch();
  ASSERT_TRUE(stdio::invalidate_and_kill_all("MCP configuration change"));
  for (const auto& transport : transports) {
    // For the stdio transport, the stale text also shows that no start was attempted, since a
    // program that cannot be started gives an mcp_unreachable error instead.
    EXPECT_EQ(outcome_text(list_tools_at_epoch("srv", transport, "tok", stale), "listed"), kStale);
    EXPECT_EQ(outcome_text(call_tool_at_epoch("srv", transport, "tok", stale, "echo",
                                              types::FreeJson(Json{{"message", "hi"}})),
                           "called"),
              kStale);
  }
  // Not even a handshake request may have reached the HTTP server.
  EXPECT_TRUE(server.requests().empty());
}

TEST(McpEntryPoints, AStdioProgramThatDoesNotExistFailsToStartInBothRoutes) {
  // The second field is the server's display name; the error quotes it as "Missing" and puts the
  // program in brackets after it.
  const ResolvedTransport stdio{
      ResolvedTransport::Stdio{"zorv-no-such-mcp-server", {"--stdio"}, {}}, "Missing"};
  const McpPoolEpoch epoch = reserve_pool_epoch();
  // Listing and calling share this text, so a failed start reads the same whichever route met it
  // first.
  const std::string failed =
      "mcp_unreachable: MCP server unreachable: failed to start \"Missing\" "
      "(zorv-no-such-mcp-server): program not found: zorv-no-such-mcp-server";
  EXPECT_EQ(outcome_text(list_tools_at_epoch("srv", stdio, std::nullopt, epoch), "listed"), failed);
  EXPECT_EQ(outcome_text(call_tool_at_epoch("srv", stdio, std::nullopt, epoch, "echo",
                                            types::FreeJson(Json::object())),
                         "called"),
            failed);
}

TEST(McpEntryPoints, AnHttpCallAnswersTheWholeResultAndAnIsErrorResultFails) {
  FakeMcpServer server;
  // The "extra" member shows that the result is passed on whole and not cut down to its content.
  const Json tool_result = {{"content", {{{"type", "text"}, {"text", "done"}}}}, {"extra", 1}};
  server.script("tools/call", FakeMcpServer::json(FakeMcpServer::result(tool_result)));
  const Json failed_result = {{"isError", true},
                              {"content", {{{"type", "text"}, {"text", "no such file"}}}}};
  // Two replies are now scripted for the same method and are served in order: the first call gets
  // "done", the second gets the isError result.
  server.script("tools/call", FakeMcpServer::json(FakeMcpServer::result(failed_result)));
  const McpPoolEpoch epoch = reserve_pool_epoch();
  auto done = call_tool_at_epoch("srv", http_at(server.url()), std::nullopt, epoch, "write",
                                 types::FreeJson(Json{{"path", "a"}}));
  ASSERT_TRUE(done) << done.error().message();
  // A successful call holds either a tool result or a restart notice. Over HTTP it must be the
  // result.
  const auto* value = std::get_if<types::FreeJson>(&*done);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->value(), tool_result);
  auto failed = call_tool_at_epoch("srv", http_at(server.url()), std::nullopt, epoch, "write",
                                   types::FreeJson(Json{{"path", "a"}}));
  // The request itself succeeded; isError alone turns the reply into an error, with the first
  // content text as its message.
  EXPECT_EQ(outcome_text(failed, "called"), "mcp_protocol: MCP protocol error: no such file");
}

// A reply that never comes: only the epoch advance can end the call, since the clock that
// bounds each POST stands still.
TEST(McpEntryPoints, AnAdvanceEndsAStalledHttpRequestWithTheStaleError) {
  auto fake_clock = std::make_shared<FakeClock>(SystemTime(std::chrono::seconds(1'700'000'000)));
  // Installed before the requests start, so their time limits are measured on a clock that nobody
  // moves.
  auto previous = set_clock(fake_clock);
  for (const bool listing : {true, false}) {
    FakeMcpServer server;
    test::FakeResponse stalled = FakeMcpServer::json(FakeMcpServer::result(Json::object()));
    // Only the listing or the call stalls; the handshake requests before it are answered normally.
    stalled.stall_before_headers = test::kForever;
    server.script(listing ? "tools/list" : "tools/call", stalled);
    const McpPoolEpoch epoch = reserve_pool_epoch();
    // The call runs on a thread of its own because it cannot return until this thread advances the
    // epoch.
    auto outcome = std::async(std::launch::async, [&] {
      return listing ? outcome_text(list_tools_at_epoch("srv", http_at(server.url()), "t", epoch),
                                    "listed")
                     : outcome_text(call_tool_at_epoch("srv", http_at(server.url()), "t", epoch,
                                                       "echo", types::FreeJson(Json::object())),
                                    "called");
    });
    // The MCP handshake takes two requests, initialize and the initialized notification. The third
    // is the stalled one, so the advance is sure to hit a request that is already under way.
    ASSERT_TRUE(server.http().wait_for_requests(3, 10s));
    EXPECT_EQ(outcome.wait_for(100ms), std::future_status::timeout);  // stalled until the advance
    epoch_signal().advance();
    // The ten seconds are real time and only keep a broken build from hanging here; the call
    // should end as soon as the epoch moves.
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), kStale);
    // The stalled reply is still pending, so the server is stopped before the next round builds a
    // new one.
    server.http().stop();
  }
  set_clock(previous);
}

// ---------------------------------------------------------------------------------------------
// The npm peers

class McpEntryPointPeers : public ::testing::TestWithParam<test::McpPeerKind> {};

// Makes the same listing and call twice with one reserved epoch, first while it is current and
// then after a kill-all. Only the epoch differs, so the peer still being reachable must not help
// the second pair.
TEST_P(McpEntryPointPeers, ListsAndCallsAtTheCurrentEpochAndNothingAtAStaleOne) {
  const test::McpPeer peer(GetParam());
  ASSERT_EQ(peer.failure(), "");
  const ResolvedTransport transport = http_at(peer.url());

  const McpPoolEpoch epoch = reserve_pool_epoch();
  auto tools = list_tools_at_epoch("peer", transport, std::nullopt, epoch);
  ASSERT_TRUE(tools) << tools.error().message();
  std::vector<std::string> names;
  for (const auto& tool : *tools) names.push_back(tool.name);
  EXPECT_NE(std::ranges::find(names, "echo"), names.end());
  auto echoed = call_tool_at_epoch("peer", transport, std::nullopt, epoch, "echo",
                                   types::FreeJson(Json{{"message", "at epoch"}}));
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(std::get<types::FreeJson>(*echoed).value().at("content").at(0).at("text"),
            "Echo: at epoch");

  // This kill-all is used for its epoch advance: HTTP requests have no pooled child, yet they must
  // become stale as well.
  ASSERT_TRUE(stdio::invalidate_and_kill_all("account transition"));
  EXPECT_EQ(outcome_text(list_tools_at_epoch("peer", transport, std::nullopt, epoch), "listed"),
            kStale);
  EXPECT_EQ(outcome_text(call_tool_at_epoch("peer", transport, std::nullopt, epoch, "echo",
                                            types::FreeJson(Json{{"message", "stale"}})),
                         "called"),
            kStale);
}

INSTANTIATE_TEST_SUITE_P(Servers, McpEntryPointPeers,
                         ::testing::Values(test::McpPeerKind::Everything,
                                           test::McpPeerKind::SdkJson),
                         [](const auto& info) {
                           return info.param == test::McpPeerKind::Everything ? "ServerEverything"
                                                                              : "SdkJsonReplies";
                         });

}  // namespace
}  // namespace zorv::mcp_custom
