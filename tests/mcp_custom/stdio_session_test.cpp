// The stdio line framing against the fake server's hostile outputs, the child's start (its
// environment, its process group, its standard error in errors) and the verified kill.

#include "mcp_custom/stdio.hpp"

#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "support/deep_json.hpp"
#include "support/fake_stdio.hpp"

namespace zorv::mcp_custom::stdio {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;

// Error texts name the server by its display name and its command.
constexpr std::string_view kFakeName = "Fake server";

std::string text_of(const AppError& e) { return std::string(e.kind()) + ": " + e.message(); }

LiveSession started(std::vector<std::string> args, EnvPairs env = {}) {
  auto session =
      spawn_session(kFakeName, test::fake_stdio_server(), args, env, reserve_pool_epoch());
  if (!session) ADD_FAILURE() << text_of(session.error());
  return std::move(*session);
}

// The reply's id and first text, or the error.
std::string echo_on(LiveSession& session) {
  ExchangeWait wait;
  auto reply = exchange_in(session, "tools/call",
                           {{"name", "echo"}, {"arguments", {{"message", "hi"}}}}, wait);
  if (!reply) return text_of(reply.error());
  const auto text = reply->value(Json::json_pointer("/result/content/0/text"), Json());
  return "id " + (*reply)["id"].dump() + " " + (text.is_string() ? text.get<std::string>() : "?");
}

std::string quoted_fake() { return "\"Fake server\" (" + test::fake_stdio_server() + ")"; }

TEST(StdioFraming, RepliesAreFoundAmongWhatTheServerWritesAndBrokenOutputFails) {
  const std::string unreachable = "mcp_unreachable: MCP server unreachable: stdio MCP server ";
  const std::string protocol = "mcp_protocol: MCP protocol error: stdio MCP server ";
  struct Case {
    std::vector<std::string> args;
    std::string first;   // the first exchange after the handshake (id 2)
    std::string second;  // the next one, when it matters
  };
  const std::vector<Case> cases = {
      {{"--banner"}, "id 2 Echo: hi", "id 3 Echo: hi"},
      {{"--id=string"}, "id \"2\" Echo: hi", ""},
      {{"--id=plus"}, "id \"+2\" Echo: hi", ""},
      {{"--id=zero"}, "id \"02\" Echo: hi", ""},
      {{"--id=fraction"}, "id 2 Echo: hi", ""},
      {{"--id=minus"}, "id 2 Echo: hi", ""},
      {{"--id=empty"}, "id 2 Echo: hi", ""},
      {{"--crlf"}, "id 2 Echo: hi", "id 3 Echo: hi"},
      {{"--no-final-lf=exit"}, "id 2 Echo: hi", unreachable + quoted_fake() + " closed its stdin"},
      {{"--no-final-lf=close"}, "id 2 Echo: hi",
       unreachable + quoted_fake() + " exited without answering \"tools/call\""},
      {{"--line-bytes=8388608"}, "id 2 ?", ""},
      {{"--line-bytes=8388609"}, protocol + quoted_fake() + " sent an oversized message", ""},
      {{"--non-utf8"}, protocol + quoted_fake() + " sent non-UTF-8 output (invalid utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    LiveSession session = started(c.args);
    EXPECT_THAT(echo_on(session), HasSubstr(c.first));
    if (c.second.empty()) continue;
    // The server that exited is gone before the next request is written. Its standard error
    // (and output) can reach end of file while the exiting process has yet to let go of its
    // input, so the wait is for the exit itself.
    if (c.args.front().ends_with("exit")) {
      ASSERT_THAT(session.child.reap_until(clock().now_mono() + 5s), ::testing::Optional(true));
    }
    EXPECT_THAT(echo_on(session), HasSubstr(c.second));
  }
}

// A line nested past the reader's limit may be the reply itself, which then never comes in a
// form that reads: the exchange ends with the limit's text instead of waiting for its deadline.
// Up to the limit the reply reads whole. Nothing deep is built (ASan sees the stack).
TEST(StdioFraming, AReplyReadsUpToTheNestingLimitAndPastItEndsTheExchange) {
  const std::string refused = "mcp_protocol: MCP protocol error: stdio MCP server " +
                              quoted_fake() +
                              " sent a message nested too deep (recursion limit exceeded: more "
                              "than 127 nested arrays and objects at line 1 column ";
  for (const std::string method : {"list", "call"}) {
    for (const test::Nesting kind : test::kNestings) {
      for (const std::size_t depth : test::kDepthTable) {
        SCOPED_TRACE(method + " " + test::nesting_name(kind) + " " + std::to_string(depth));
        LiveSession session = started(
            {"--deep=" + method + ":" + std::to_string(depth) + ":" + test::nesting_name(kind)});
        ExchangeWait wait;
        wait.deadline = clock().now_mono() + 60s;  // a safety net only: the reply ends the wait
        auto reply = method == "list"
                         ? exchange_in(session, "tools/list", Json::object(), wait)
                         : exchange_in(session, "tools/call", {{"name", "echo"}}, wait);
        EXPECT_EQ(wait.interrupted, ExchangeWait::Interrupted::No);
        if (depth > test::kDeepestRead) {
          ASSERT_FALSE(reply);
          EXPECT_THAT(text_of(reply.error()), ::testing::StartsWith(refused));
          continue;
        }
        ASSERT_TRUE(reply) << text_of(reply.error());
        const Json& result = reply->at("result");
        if (method == "list") {
          EXPECT_EQ(result.at("tools").at(0).at("name"), "deep");
          EXPECT_EQ(result.at("tools").at(0).at("inputSchema").dump(),
                    test::nested(kind, depth - 4));
        } else {
          EXPECT_EQ(result.at("structuredContent").dump(), test::nested(kind, depth - 2));
        }
      }
    }
  }
}

TEST(StdioFraming, AnErrorReplyIsAnsweredByRpcResultAndAResultWithAnErrorIsAnError) {
  struct Case {
    std::string flag;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{"--error=message", "tool exploded"},
                                         {"--error=null", "request failed"},
                                         {"--error=nomsg", "request failed"},
                                         {"--error=both", "tool exploded"}}) {
    SCOPED_TRACE(c.flag);
    std::optional<LiveSession> slot = started({c.flag});
    ExchangeWait wait;
    auto reply = exchange_in(*slot, "tools/call", {{"name", "echo"}}, wait);
    ASSERT_TRUE(reply);
    auto result = rpc_result(*reply, slot);
    ASSERT_FALSE(result);
    EXPECT_EQ(text_of(result.error()),
              "mcp_protocol: MCP protocol error: stdio server " + quoted_fake() + ": " + c.message);
  }
  EXPECT_EQ(rpc_result(Json{{"id", 2}}, std::nullopt).value(), Json(nullptr));
}

TEST(StdioSession, TheChildSeesTheInheritedNamesAndTheDeclaredPairsOnly) {
  ::setenv("ZORV_STDIO_NOT_PASSED", "1", 1);
  ::setenv("LANG", "C.UTF-8", 1);
  LiveSession session = started({}, {{"PATH", "/usr/bin:/bin"}, {"TOKEN", "a"}, {"TOKEN", "b"}});
  ExchangeWait wait;
  auto reply = exchange_in(session, "tools/call", {{"name", "env"}}, wait);
  ASSERT_TRUE(reply);
  std::vector<std::string> lines;
  std::string all = (*reply)["result"]["content"][0]["text"];
  for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(all.substr(at, nl - at));
  std::vector<std::string> expected;
  for (const auto name : kInheritedEnvNames) {
    if (name == "PATH") continue;
    if (const char* v = std::getenv(std::string(name).c_str()))
      expected.push_back(std::string(name) + "=" + v);
  }
  expected.push_back("PATH=/usr/bin:/bin");
  expected.push_back("TOKEN=b");
  EXPECT_THAT(lines, ::testing::UnorderedElementsAreArray(expected));
  ::unsetenv("ZORV_STDIO_NOT_PASSED");
}

TEST(StdioSession, AFailingChildShowsItsStandardErrorWithDeclaredValuesBlanked) {
  const std::string noise(400, 'n');
  const auto failed = spawn_session(
      kFakeName, test::fake_stdio_server(),
      {"--stderr-exit=  warning: sekrit-token-value and sekrit and  " + noise + "\n"},
      {{"LONG", "sekrit-token-value"}, {"SHORT", "sekrit"}, {"EMPTY", ""}}, reserve_pool_epoch());
  ASSERT_FALSE(failed);
  const std::string excerpt = "warning: \xE2\x80\xA6 and \xE2\x80\xA6 and  " + noise;
  EXPECT_EQ(text_of(failed.error()),
            "mcp_unreachable: MCP server unreachable: stdio MCP server " + quoted_fake() +
                " exited without answering \"initialize\" \xE2\x80\x94 stderr: " +
                std::string(text::cut_to_chars(excerpt, kStderrExcerptChars)));
}

TEST(StdioSession, TheExcerptKeepsNothingPastTheTailAndBlanksAValueCutByIt) {
  const EnvPairs env = {{"TOKEN", "abcdefgh"}};
  EXPECT_EQ(scrub_declared_env_values("x abcdefgh y abcd", env, true),
            "x \xE2\x80\xA6 y \xE2\x80\xA6");
  EXPECT_EQ(scrub_declared_env_values("x abcdefgh y abcd", env, false), "x \xE2\x80\xA6 y abcd");
  EXPECT_EQ(scrub_declared_env_values("aaaa", {{"A", "aa"}, {"B", "aaa"}}), "\xE2\x80\xA6" "a");

  // Megabytes of standard error while serving: the child never blocks, the tail stays small.
  LiveSession chatty = started({"--stderr-flood=4000000"});
  EXPECT_THAT(echo_on(chatty), HasSubstr("id 2 Echo: hi"));
  EXPECT_LE(chatty.stderr_tail->text().size(), kStderrKeptBytes + 3);
}

TEST(StdioSession, AHandshakeErrorReplyFailsWithTheMemberAsJson) {
  const auto failed = spawn_session(kFakeName, test::fake_stdio_server(), {"--handshake-error"}, {},
                                    reserve_pool_epoch());
  ASSERT_FALSE(failed);
  EXPECT_EQ(text_of(failed.error()), "mcp_protocol: MCP protocol error: MCP handshake with stdio "
                                     "server " + quoted_fake() + " failed: null");
}

TEST(StdioSession, AServerThatNeverAnswersTheHandshakeFailsAfterThirtySecondsOfClock) {
  auto fake = std::make_shared<FakeClock>(SystemTime{});
  const auto previous = set_clock(fake);
  auto start = std::async(std::launch::async, [] {
    return spawn_session(kFakeName, test::fake_stdio_server(), {"--silent=initialize"}, {},
                         reserve_pool_epoch());
  });
  test::advance_while_server_runs(*fake, start, "--silent=initialize");
  set_clock(previous);
  const auto failed = start.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(text_of(failed.error()), "mcp_unreachable: MCP server unreachable: stdio MCP server " +
                                         quoted_fake() + " did not answer within 30s");
}

TEST(StdioProcessTree, TheKillEndsTheWholeGroupAndAReapedLeaderIsNeverSignalledAgain) {
  // A descriptor this process leaves inheritable stays out of the child all the same.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  LiveSession session = started({"--grandchild"});
  ::close(leaked[0]);
  ::close(leaked[1]);
  ExchangeWait wait;
  auto reply = exchange_in(session, "tools/call", {{"name", "pid"}}, wait);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"]["inherited_fds"], Json::array());
  const int grandchild = (*reply)["result"]["grandchild"];
  ASSERT_TRUE(test::process_alive(grandchild));
  ASSERT_TRUE(terminate_process_tree(session.child, session.pgid));
  EXPECT_FALSE(test::process_alive(grandchild));
  EXPECT_FALSE(test::process_alive(session.pgid));
  EXPECT_TRUE(session.child.reaped());
  // Only the probe runs now: the group id may have been given to another program.
  EXPECT_TRUE(terminate_process_tree(session.child, session.pgid));

  const auto no_group = wait_for_killed_process_tree(clock().now_mono() + 1s, session.child, 0);
  ASSERT_FALSE(no_group);
  EXPECT_EQ(no_group.error().message(),
            "Could not verify a managed process tree without its process-group id.");
}

}  // namespace
}  // namespace zorv::mcp_custom::stdio
