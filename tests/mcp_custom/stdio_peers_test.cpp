// The stdio route of the entry points against real npm MCP servers started as pooled children:
// server-everything ("dist/index.js stdio") and server-filesystem ("dist/index.js <folder>").

#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp_custom/entry_points.hpp"
#include "mcp_custom/stdio.hpp"
#include "support/fake_stdio.hpp"
#include "support/mcp_peer.hpp"
#include "support/temp_root.hpp"

namespace zorv::mcp_custom {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using mcp_client::ResolvedTransport;

std::string peer_error(const AppError& e) { return std::string(e.kind()) + ": " + e.message(); }

// Finds node and both peer scripts, and empties the process-wide pool before and after each test,
// so a first call always has to start a child.
class StdioPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = test::node_path();
    ASSERT_NE(node_, "") << "node is not installed: run scripts/setup";
    everything_ = test::npm_peer_script("@modelcontextprotocol/server-everything");
    filesystem_ = test::npm_peer_script("@modelcontextprotocol/server-filesystem");
    ASSERT_NE(everything_, "") << "run scripts/setup";
    ASSERT_NE(filesystem_, "") << "run scripts/setup";
    ASSERT_TRUE(stdio::invalidate_and_kill_all("MCP configuration change"));
  }
  void TearDown() override { EXPECT_TRUE(stdio::invalidate_and_kill_all("account transition")); }

  // Both peers are node scripts, so the program is node and the script path goes first in args.
  // Changing args or env makes a different child configuration.
  ResolvedTransport transport(std::vector<std::string> args, stdio::EnvPairs env = {}) const {
    return ResolvedTransport{ResolvedTransport::Stdio{node_, std::move(args), std::move(env)}};
  }

  // "respawned: N", "completed: <first text>" or the error.
  static std::string call(std::string_view id, const ResolvedTransport& t, std::string_view tool,
                          Json arguments, McpPoolEpoch epoch = reserve_pool_epoch(),
                          const CancelToken& cancel = CancelToken::never()) {
    // The default epoch argument is evaluated anew at every call, so a test that passes none works
    // at the epoch current at that moment.
    auto answer = call_tool_at_epoch(id, t, std::nullopt, epoch, tool,
                                     types::FreeJson(std::move(arguments)), cancel);
    if (!answer) return peer_error(answer.error());
    // A restart notice means that a child was started and its tools listed, but the requested tool
    // was not run; the caller has to ask again.
    if (const auto* restart = std::get_if<mcp_client::McpRestartNotice>(&*answer))
      return "respawned: " + std::to_string(restart->tools.size());
    const auto& result = std::get<types::FreeJson>(*answer).value();
    // A result without a text at that place gives null here and is then shown as its full JSON.
    const auto text = result.value(Json::json_pointer("/content/0/text"), Json());
    return "completed: " + (text.is_string() ? text.get<std::string>() : result.dump());
  }

  // Identifies the pooled child without sending it anything. It gives -1 when the slot is busy or
  // holds no session, and reads the session only under the slot's lock.
  static int pgid_of(std::string_view id) {
    const auto entry = stdio::slot_for(id);
    if (!entry->try_lock()) return -1;
    const int pgid = entry->session ? static_cast<int>(entry->session->pgid) : -1;
    entry->unlock();
    return pgid;
  }

  std::string node_, everything_, filesystem_;
};

TEST_F(StdioPeers, ServerEverythingRestartsOnceThenEchoesOnTheSameChild) {
  const auto everything = transport({everything_, "stdio"});
  // The pool is empty, so the first call answers with a restart notice and no echo.
  EXPECT_THAT(call("every", everything, "echo", {{"message", "hi"}}),
              ::testing::StartsWith("respawned: "));
  const int pgid = pgid_of("every");
  EXPECT_EQ(call("every", everything, "echo", {{"message", "hi"}}), "completed: Echo: hi");
  // The same group id after another call, and after the listing below, proves that the child was
  // reused.
  EXPECT_EQ(pgid_of("every"), pgid);
  auto tools = list_tools_at_epoch("every", everything, std::nullopt, reserve_pool_epoch());
  ASSERT_TRUE(tools) << peer_error(tools.error());
  EXPECT_TRUE(std::ranges::any_of(*tools, [](const auto& t) { return t.name == "get-env"; }));
  EXPECT_EQ(pgid_of("every"), pgid);
}

// Sets a variable in this process that is neither inherited by name nor declared. The exact
// comparison at the end fails if it reaches the child.
TEST_F(StdioPeers, GetEnvShowsTheInheritedNamesAndTheDeclaredPairsOnly) {
  ::setenv("ZORV_STDIO_PEER_HIDDEN", "x", 1);
  const auto everything =
      transport({everything_, "stdio"}, {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"K", "v"}});
  ASSERT_THAT(call("env", everything, "get-env", Json::object()),
              ::testing::StartsWith("respawned: "));
  const std::string shown = call("env", everything, "get-env", Json::object());
  ASSERT_THAT(shown, ::testing::StartsWith("completed: "));
  // The tool's text is itself a JSON object of the child's environment, so the "completed: "
  // prefix is cut off before parsing.
  const Json env = Json::parse(shown.substr(std::string("completed: ").size()));
  Json expected = Json::object();
  // An inherited name that is not set in this process is not expected in the child either.
  for (const auto name : stdio::kInheritedEnvNames)
    if (const char* v = std::getenv(std::string(name).c_str())) expected[std::string(name)] = v;
  // Written after the loop because a declared pair wins over the inherited value of the same name.
  expected["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  expected["K"] = "v";
  EXPECT_EQ(env, expected);
  ::unsetenv("ZORV_STDIO_PEER_HIDDEN");
}

TEST_F(StdioPeers, TheFilesystemServersAccessDeniedFailsAndAnyChangeStartsANewChild) {
  const test::TempRoot root;
  const auto inside = root.path() / "inside";
  const auto other = root.path() / "other";
  std::filesystem::create_directories(inside);
  std::filesystem::create_directories(other);
  const auto fs_at = [&](const std::filesystem::path& dir, stdio::EnvPairs env = {}) {
    return transport({filesystem_, dir.string()}, std::move(env));
  };
  // The forbidden path does not matter yet: this call only starts the child. The second, identical
  // call is the one that reaches the tool and is denied, as /etc/hostname lies outside the allowed
  // folder.
  ASSERT_THAT(call("fs", fs_at(inside), "read_text_file", {{"path", "/etc/hostname"}}),
              ::testing::StartsWith("respawned: "));
  EXPECT_THAT(call("fs", fs_at(inside), "read_text_file", {{"path", "/etc/hostname"}}),
              ::testing::StartsWith("mcp_protocol: MCP protocol error: Access denied"));
  // Each entry differs from the one before it in a single way: another folder, then two added env
  // pairs, then the same pairs in another order. Order alone is enough to need a new child.
  const std::vector<ResolvedTransport> changes = {
      fs_at(other), fs_at(other, {{"A", "1"}, {"B", "2"}}),
      fs_at(other, {{"B", "2"}, {"A", "1"}})};
  for (const auto& changed : changes) {
    // Read anew in each round, since the child to be replaced is the one started by the previous
    // round.
    const int before = pgid_of("fs");
    EXPECT_THAT(call("fs", changed, "list_allowed_directories", Json::object()),
                ::testing::StartsWith("respawned: "));
    EXPECT_FALSE(test::group_alive(before));
  }
}

TEST_F(StdioPeers, AnEpochAdvanceDuringALongOperationEndsItAtOnceWithNothingLeft) {
  const auto everything = transport({everything_, "stdio"});
  ASSERT_THAT(call("long", everything, "echo", {{"message", "x"}}),
              ::testing::StartsWith("respawned: "));
  const int pgid = pgid_of("long");
  // Reserved before the thread starts, so the kill-all below is certain to outdate it.
  const McpPoolEpoch epoch = reserve_pool_epoch();
  auto running = std::async(std::launch::async, [&] {
    return call("long", everything, "trigger-long-running-operation",
                {{"duration", 30}, {"steps", 3}}, epoch);
  });
  // Gives the request time to reach the server, so the advance meets a running operation that
  // would otherwise last 30 s.
  std::this_thread::sleep_for(500ms);
  // The kill-all waits at most 5 s for the busy slot: it succeeds only when the call let go.
  ASSERT_TRUE(stdio::invalidate_and_kill_all("account transition"));
  EXPECT_EQ(running.get(), "config: account changed while a pooled MCP request was in flight");
  // Ending the call is not enough: the server that was still working on it must be gone too.
  EXPECT_FALSE(test::group_alive(pgid));
}

TEST_F(StdioPeers, ACancelledLongOperationLeavesTheChildAndTheNextEchoGetsItsOwnReply) {
  const auto everything = transport({everything_, "stdio"});
  ASSERT_THAT(call("cancel", everything, "echo", {{"message", "x"}}),
              ::testing::StartsWith("respawned: "));
  const int pgid = pgid_of("cancel");
  CancelSource stop;
  auto running = std::async(std::launch::async, [&] {
    // The operation lasts 1 s and is cancelled after about 200 ms. The 1200 ms pause that follows
    // lets its reply arrive before the echo is sent.
    return call("cancel", everything, "trigger-long-running-operation",
                {{"duration", 1}, {"steps", 2}}, reserve_pool_epoch(), stop.token());
  });
  std::this_thread::sleep_for(200ms);
  stop.cancel();
  EXPECT_THAT(running.get(), ::testing::HasSubstr("cancelled"));
  // The late reply of the long operation comes first and is dropped by its id.
  std::this_thread::sleep_for(1200ms);
  // Taking the next line as the answer would return the long operation's text here; matching by
  // request id gives the echo its own reply.
  EXPECT_EQ(call("cancel", everything, "echo", {{"message", "after"}}), "completed: Echo: after");
  // Cancelling one caller must not cost the others their child, so the group is still the same.
  EXPECT_EQ(pgid_of("cancel"), pgid);
}

}  // namespace
}  // namespace zorv::mcp_custom
